// Fuzz target of the layer-4 block codec: every input is decoded from an exact-size heap copy as a
// block of a channel with the short and with the long header, at the largest and a small block size.
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "wire/L4Packets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 2 * L4_MAX_BLOCK)
        return 0;
    RTS_UI8 *p = (RTS_UI8 *)malloc(size != 0 ? size : 1);
    memcpy(p, data, size);
    RTS_UI16 usChannel = 0;
    RTS_UI8 byFlags = 0;
    if (L4BlockPeek(p, (RTS_UI32)size, &usChannel, &byFlags)) {
        for (RTS_UI32 h : {4u, 8u}) {
            for (RTS_UI32 nMax : {L4_MAX_BLOCK, 64u}) {
                L4_BLOCK b;
                if (L4BlockDecode(p, (RTS_UI32)size, h, nMax, &b) == L4BlockCheck::Ok &&
                    (b.usChannelId != usChannel || b.byFlags != byFlags || size > nMax || size < h))
                    abort();
            }
        }
    }
    free(p);
    return 0;
}
