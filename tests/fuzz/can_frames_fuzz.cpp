// Fuzz target of CAN frames as the SocketCAN driver reads them and the layer 2 hands them on: the
// input's first byte picks the flags of an array receiver's entries, the rest is cut into socket reads
// (16 bytes, a shorter remainder last) that go through the driver's receive path into the net's queue
// and out to a receiver of every kind, which are then read empty and checked.
#include "CanFuzzSystem.h"
#include "SocketCanInternal.h"

namespace {

constexpr RTS_UI32 kFlags[4] = {0, CL2_ID_RTR, CL2_ID_TRANSMIT, CL2_ID_RTR | CL2_ID_TRANSMIT};

void Check(bool b)
{
    if (!b)
        abort();
}

/* Reads a queued receiver empty; every message must be one the receiver asked for. */
void Drain(CL2_HRECEIVER rx, RTS_UI32 ulMask, RTS_UI32 ulValue)
{
    for (;;) {
        RTS_I16 r = 0;
        CL2Message *m = CL2_Read(rx, nullptr, &r);
        if (m == nullptr)
            return;
        Check(m->byLength <= 8 && (m->ulId & ulMask) == ulValue);
        CL2_FreeMessage(m);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    canfuzz::System &s = canfuzz::Start();
    if (size == 0)
        return 0;
    socketcan::g_if[0].pStatus = s.pStatus;
    socketcan::g_if[0].byNet = 0;
    RTS_I16 r = 0;
    CL2_HRECEIVER all = CL2_CreateMaskReceiver(s.h, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, &r);
    CL2_HRECEIVER ext = CL2_CreateMaskReceiver(s.h, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, &r);
    CL2_HRECEIVER newest = CL2_CreateSingleIdReceiver(s.h, 0x123, 0, 0, 0, 1, 0, 0, &r);
    CL2_HRECEIVER single = CL2_CreateSingleIdReceiver(s.h, 0x7FF, 0, 0, 0, 0, 0, 0, &r);
    CL2_HRECEIVER area = CL2_CreateIdAreaReceiver(s.h, 0, 0, 0, &r);
    CL2_RegisterIdArea(area, 0x100, 0x1FF, 0, 0, 0, 1, 0, 1);
    CL2ArrayEntry entries[3] = {{0x001 | kFlags[data[0] & 3], nullptr},
                                {0x200 | kFlags[(data[0] >> 2) & 3], nullptr},
                                {0x7FE | kFlags[(data[0] >> 4) & 3], nullptr}};
    CL2_HRECEIVER array = CL2_CreateArrayReceiver(s.h, entries, 3, 0, 0, &r);
    Check(all != nullptr && ext != nullptr && newest != nullptr && single != nullptr && area != nullptr && array != nullptr);

    for (size_t k = 1; k < size; k += CANFRAME_SIZE) {
        const size_t n = size - k < CANFRAME_SIZE ? size - k : CANFRAME_SIZE;
        std::vector<RTS_UI8> read(data + k, data + k + n); /* an exact-size copy of one read */
        socketcan::OnReceived(0, read.data(), read.size());
    }

    Drain(all, 0, 0);
    Drain(ext, CL2_ID_29BIT, CL2_ID_29BIT);
    Drain(single, 0xFFFFFFFFu, 0x7FF);
    Drain(area, CL2_ID_29BIT | 0x700, 0x100);
    RTS_UI64 count = 0;
    CL2Message *m = CL2_Read(newest, &count, &r);
    Check(count <= 2 && (m == nullptr || m->ulId == 0x123));
    if (m != nullptr)
        CL2_FreeMessage(m);
    for (RTS_UI64 i = 0; i < 3; i++) {
        CL2Message *e = CL2_ReadArrayReceiver(array, i, &count, &r);
        if (e == nullptr)
            continue;
        /* Found by its 11-bit identifier, carrying the entry's flags. */
        const RTS_UI32 flags = entries[i].ulId & (CL2_ID_RTR | CL2_ID_TRANSMIT);
        Check((e->ulId & CL2_ID_MASK_11) == (entries[i].ulId & CL2_ID_MASK_11) && (e->ulId & flags) == flags &&
              (e->ulId & CL2_ID_29BIT) == 0);
        CL2_FreeMessage(e);
    }
    for (CL2_HRECEIVER rx : {all, ext, newest, single, area, array})
        Check(CL2_DeleteReceiver(rx) == CL2_OK);
    return 0;
}
