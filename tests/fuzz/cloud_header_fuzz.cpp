// Fuzz target of the cloud packet header codec: every input is decoded from an exact-size heap
// copy, written again (the bytes must come back unchanged) and its tag body opened and walked as
// the receiving side checks it.
#include <stdlib.h>
#include <string.h>

#include "CmpBinTagUtil.h"
#include "wire/EdgePacketHeader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 0x10000u)
        return 0;
    RTS_UI8 *p = (RTS_UI8 *)malloc(size != 0 ? size : 1);
    memcpy(p, data, size);
    EdgePacketHeader h;
    if (EdgePacketHeaderDecode(p, (RTS_UI32)size, &h)) {
        RTS_UI8 out[EDGE_PACKET_HEADER_LEN];
        EdgePacketHeaderEncode(h, out);
        if (memcmp(out, p, sizeof(out)) != 0)
            abort();
        const RTS_UI32 nHeader = EdgePacketHeaderLength(h);
        if (nHeader >= EDGE_PACKET_HEADER_LEN && (RTS_UI64)nHeader + h.ulServiceLength <= size) {
            BTAG_READER r;
            if (BTagReaderInit(&r, p + nHeader, h.ulServiceLength) == ERR_OK) {
                for (int i = 0; i < 64; i++) {
                    RTS_I32 state = 0;
                    if (BTagReaderMoveNext(&r, &state) != ERR_OK || state != BTAG_STATE_TAG)
                        break;
                    BTagReaderSkipContent(&r);
                    BTagReaderMoveNext(&r, &state);
                }
            }
        }
    }
    free(p);
    return 0;
}
