// Fuzz target of the CAN client block driver's frames. The input, as an exact-size heap copy, is
// decoded as a notification frame on each identifier the driver listens to and on two it does not, and
// its length is judged as a fetched datagram; what decodes must say what its bytes say. Then it is cut
// into frames (identifier byte, length byte, 8 data bytes) that go through the layer 2 to a channel's
// notification receiver and are taken by the driver's own reader, after which the channel's peers
// must be a list of distinct other nodes.
#include <stdlib.h>
#include <string.h>

#include "BlkDrvCanInternal.h"
#include "CanFuzzSystem.h"
#include "wire/SdoFrames.h"

namespace {

void Check(bool b)
{
    if (!b)
        abort();
}

} // namespace

/* The driver's reader on one channel of node 5, over the fuzz system's handle. */
void ThroughTheDriver(const uint8_t *data, size_t size)
{
    canfuzz::System &s = canfuzz::Start();
    static canclient::Channel *pCh = nullptr;
    if (pCh == nullptr) {
        RTS_I16 r = 0;
        canclient::g_can.hPeerPool = MBM_PoolCreateH(1, sizeof(canclient::Peer), 0, &r);
        pCh = new canclient::Channel{};
        pCh->byNode = 5;
        pCh->hCan = s.h;
        pCh->hReceiver = CL2_CreateIdAreaReceiver(s.h, 0, 0, 0, &r);
        Check(canclient::g_can.hPeerPool != nullptr && pCh->hReceiver != nullptr &&
              CL2_RegisterIdArea(pCh->hReceiver, CANCLIENT_FRAME_ID_BASE + 1, 0xFF, 0, 1, 0, 1, 0, 1) == CL2_OK);
    }
    canclient::Channel &ch = *pCh;
    for (size_t k = 0; k + 10 <= size; k += 10) {
        RTS_I16 r = 0;
        CL2Message *m = CL2_MsgAlloc(0, &r);
        if (m == nullptr)
            break;
        m->ulId = CANCLIENT_FRAME_ID_BASE + data[k];
        m->byLength = data[k + 1] & 0x0F;
        m->byNetId = 0;
        memcpy(m->abyData, data + k + 2, 8);
        CL2_MsgPutRQueue(0, m);
        canclient::TakeNotifications(ch, 1000);
    }
    canclient::NodeBits seen{};
    while (canclient::Peer *p = ch.pPeers) {
        Check(p->byNode >= 1 && p->byNode <= 127 && p->byNode != ch.byNode && !seen.Test(p->byNode) &&
              ch.knownPeers.Test(p->byNode) && p->ulLastHeard == 1000);
        seen.Set(p->byNode);
        ch.pPeers = p->pNext;
        MBM_PoolPutBlock(p);
    }
    ch.knownPeers = canclient::NodeBits{};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ThroughTheDriver(data, size);
    RTS_UI8 *p = static_cast<RTS_UI8 *>(malloc(size != 0 ? size : 1));
    memcpy(p, data, size);
    const RTS_UI32 n = static_cast<RTS_UI32>(size);
    for (RTS_UI32 id = CANCLIENT_FRAME_ID_BASE; id <= CANCLIENT_FRAME_ID_BASE + 0x80; id++) {
        CanClientNotify note;
        const CanClientFrameResult r = CanClientDecodeNotify(id, p, n, &note);
        const bool bIdOk = id > CANCLIENT_FRAME_ID_BASE && id <= CANCLIENT_FRAME_ID_BASE + 0x7F;
        if (!bIdOk) {
            Check(r == CANCLIENT_FRAME_IDENTIFIER);
            continue;
        }
        if (n != 8) {
            Check(r == CANCLIENT_FRAME_LENGTH);
            continue;
        }
        if (r != CANCLIENT_FRAME_OK) {
            Check(r == CANCLIENT_FRAME_CONTENT && note.kind == CANCLIENT_NOTIFY_INVALID);
            continue;
        }
        Check(note.byNode == id - CANCLIENT_FRAME_ID_BASE && note.byFor == p[3] && p[0] == CANCLIENT_NOTIFY_BYTE0);
        switch (note.kind) {
        case CANCLIENT_NOTIFY_PRESENCE: Check(note.byFor == 0 && p[6] == CANCLIENT_MARK0); break;
        case CANCLIENT_NOTIFY_DATAGRAM: Check(note.byFor != 0 && p[7] == CANCLIENT_MARK1); break;
        case CANCLIENT_NOTIFY_PERMANENT: Check(note.byFor == 0 && p[6] == 0 && p[7] == 0); break;
        default: abort();
        }
    }
    /* The announce frame is never taken for a notification. */
    RTS_UI8 announce[8];
    CanClientAnnounce(announce);
    CanClientNotify note;
    Check(CanClientDecodeNotify(0x81, announce, 8, &note) == CANCLIENT_FRAME_CONTENT);
    const CanClientDatagramResult d = CanClientCheckDatagram(n, 512);
    Check(d == (n == 0 ? CANCLIENT_DATAGRAM_EMPTY : n > 512 ? CANCLIENT_DATAGRAM_TOO_LONG : CANCLIENT_DATAGRAM_OK));
    free(p);
    return 0;
}
