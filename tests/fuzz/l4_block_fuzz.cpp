// Fuzz target of the layer-4 codecs: every input is decoded from an exact-size heap copy as a block
// of a channel with the short and with the long header, at the largest and a small block size, and as
// each meta packet (open request, open reply, close).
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
    const RTS_UI32 n = (RTS_UI32)size;
    L4_BLOCK peeked;
    if (L4BlockPeek(p, n, &peeked)) {
        for (RTS_UI32 h : {4u, 8u}) {
            for (RTS_UI32 nMax : {L4_MAX_BLOCK, 64u}) {
                L4_BLOCK b;
                if (L4BlockDecode(p, n, h, nMax, &b) == L4BlockCheck::Ok &&
                    (b.usChannelId != peeked.usChannelId || b.byFlags != peeked.byFlags || size > nMax || size < h))
                    abort();
                L4_BLOCK rest = peeked;
                if (L4BlockDecodeRest(p, n, h, nMax, &rest) == L4BlockCheck::Ok && memcmp(&rest, &b, sizeof(b)) != 0)
                    abort();
            }
        }
    }
    L4_OPEN_CHANNEL_REQUEST request;
    if (L4OpenRequestDecode(p, n, &request) && size < L4_OPEN_REQUEST_MIN)
        abort();
    L4_OPEN_CHANNEL_REPLY reply;
    if (L4OpenReplyDecode(p, n, &reply) && (size < L4OpenReplySize(reply.h.usVersion) || reply.h.usVersion > L4_VERSION_CURRENT))
        abort();
    L4_CLOSE_CHANNEL close;
    if (L4CloseDecode(p, n, &close) && size < L4CloseSize(close.h.usVersion))
        abort();
    free(p);
    return 0;
}
