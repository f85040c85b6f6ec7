// Fuzz target of SDO frames as the SDO client receives them: the input's first bytes choose a read or a
// write (and its mode) and the buffer size, the rest is cut into response frames (a length byte, then 8
// bytes) put on the net's receive queue, each followed by one step of the transfer. The buffer is an
// exact-size heap block, so a byte written past it is found.
#include "CanFuzzSystem.h"

#include <string.h>

namespace {

void Check(bool b)
{
    if (!b)
        abort();
}

bool Final(RTS_UI16 s) { return s == SDO_STATE_DONE || s == SDO_STATE_TIMEOUT || (s >= 93 && s <= 99); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    canfuzz::System &s = canfuzz::Start();
    if (size < 3)
        return 0;
    const bool bRead = (data[0] & 1) != 0;
    const RTS_UI32 ulBuffer = (static_cast<RTS_UI32>(data[1]) | (static_cast<RTS_UI32>(data[2]) << 8)) % 1100u;
    RTS_UI8 *buffer = static_cast<RTS_UI8 *>(malloc(ulBuffer != 0 ? ulBuffer : 1));
    for (RTS_UI32 i = 0; i < ulBuffer; i++)
        buffer[i] = static_cast<RTS_UI8>(i * 7);
    SDOTransfer t{};
    t.byNodeId = 7;
    t.usIndex = 0x1F50;
    t.bySubIndex = 1;
    t.byCrcVariant = (data[0] >> 5) & 1;
    t.pData = buffer;
    t.ulDataLength = ulBuffer;
    t.hCan = s.h;
    if (bRead) {
        t.abyReadMode[0] = (data[0] >> 1) & 1;
        t.abyReadMode[1] = 21;
    } else {
        t.usMode = (data[0] >> 1) & 3;
    }
    auto step = [&] { return bRead ? SDO_Read2(&t, 0) : SDO_Write2(&t, 0); };
    step();
    for (size_t k = 3; k + 1 <= size && !Final(t.usState); k += 9) {
        RTS_I16 r = 0;
        CL2Message *m = CL2_MsgAlloc(0, &r);
        if (m == nullptr)
            break;
        /* Mostly the server's identifier; bit 4 of the length byte sends it from another node. */
        m->ulId = (data[k] & 0x10) ? 0x588 : 0x587;
        m->byLength = data[k] & 0x0F;
        m->byNetId = 0;
        const size_t n = size - k - 1 < 8 ? size - k - 1 : 8;
        memset(m->abyData, 0, 8);
        memcpy(m->abyData, data + k + 1, n);
        CL2_MsgPutRQueue(0, m);
        step();
    }
    if (!Final(t.usState)) {
        /* Ends the transfer as a time-out would: the abort frame goes out and the receiver goes. */
        t.usState = SDO_STATE_ABORT;
        step();
    }
    Check(Final(t.usState));
    if (bRead)
        Check(t.ulDataLength <= ulBuffer && t.ulBytesDone <= ulBuffer);
    free(buffer);
    return 0;
}
