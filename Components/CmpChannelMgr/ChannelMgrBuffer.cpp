// Channel records: sizing the ring and the receive buffer, initialising a channel, its status and
// info snapshots, peer-address matching and the meta packets' checksum and sending.
#include "ChannelMgrInternal.h"
#include "CmpChecksum.h"
#include "CmpRouter.h"
#include "CmpSettings.h"
#include "SysSem.h"
#include "SysTime.h"

#include <string.h>

namespace {

// Payload bytes that fit in a message's first block: the block size less a header of 24 bytes from
// L4_VERSION_CURRENT on, or 20 before it. A block no larger than its header yields 0, which
// callers must handle before dividing.
RTS_UI32 FirstBlockData(RTS_UI16 usMaxBlockSize, RTS_UI16 usVersion)
{
    RTS_UI32 over = usVersion >= L4_VERSION_CURRENT ? 24u : 20u;
    return usMaxBlockSize > over ? usMaxBlockSize - over : 0u;
}

/* Buffer size and ring for a memory size: the ring doubles while the usable size still grows. */
RTS_UI32 SizeForMemory(RTS_UI32 ulMem, RTS_UI32 ulData, RTS_UI32 *pRing)
{
    // Each slot costs 16 bytes, so a larger ring raises the data bound but lowers the memory
    // bound. With 488 data bytes per block and L4_FIXED_SIZE + 4096 bytes of memory, rings 2, 4
    // and 8 give 976, 1952 and 3904; ring 16 leaves only 3840, so the result is 3904 with ring 8.
    RTS_UI32 best = 0, bestRing = 2;
    for (RTS_UI32 ring = 2; ring <= 0x8000u; ring *= 2) {
        RTS_UI64 overhead = 16ull * ring + L4_FIXED_SIZE;
        RTS_UI64 memBound = ulMem > overhead ? ulMem - overhead : 0;
        // Widened to 64 bits because the product can exceed 32 bits at large rings.
        RTS_UI64 dataBound = static_cast<RTS_UI64>(ulData) * ring;
        RTS_UI64 v = memBound < dataBound ? memBound : dataBound;
        // Also ends the first pass when nothing fits, returning size 0 with ring 2.
        if (v <= best)
            break;
        best = static_cast<RTS_UI32>(v);
        bestRing = ring;
    }
    *pRing = bestRing;
    return best;
}

} // namespace

ChannelMgrModule g_l4;

// Without a created lock the guard does nothing. The outcome is kept in held_, so leaving always
// matches what was entered.
L4Lock::L4Lock() : held_(g_l4.hLock != RTS_INVALID_HANDLE && g_l4.hLock != nullptr)
{
    if (held_)
        SysSemEnter(g_l4.hLock);
}
L4Lock::~L4Lock() { Leave(); }
// Clearing held_ lets a caller release early without the destructor leaving a second time.
void L4Lock::Leave()
{
    if (held_)
        SysSemLeave(g_l4.hLock);
    held_ = false;
}

// The atomic read-modify-write keeps concurrent changes to other flag bits from being lost.
void L4SetFlag(CHANNEL_BUFFER *p, RTS_UI16 f, bool bSet)
{
    if (bSet)
        __atomic_fetch_or(&p->usFlags, f, __ATOMIC_ACQ_REL);
    else
        __atomic_fetch_and(&p->usFlags, static_cast<RTS_UI16>(~f), __ATOMIC_ACQ_REL);
}

extern "C" {

// Memory needed for a wanted buffer size, the counterpart of SizeForMemory. For 4000 bytes at
// block size 512 and the current version, 488 bytes per block make 9 blocks, rounded up to ring
// 16: L4_FIXED_SIZE + 256 + 4000.
RTS_UI32 NetworkGetChBufferSize(RTS_UI32 ulBufferSize, RTS_UI16 usMaxBlockSize, RTS_UI16 usVersion, RTS_I32 *piRing)
{
    RTS_UI32 d = FirstBlockData(usMaxBlockSize, usVersion);
    RTS_UI32 ring = 2;
    if (d > 0) {
        RTS_UI32 blocks = ulBufferSize / d + (ulBufferSize % d != 0 ? 1 : 0);
        while (ring < blocks && ring < 0x8000u)
            ring *= 2;
    }
    if (piRing != nullptr)
        *piRing = static_cast<RTS_I32>(ring);
    return L4_FIXED_SIZE + 16u * ring + ulBufferSize;
}

// Lays out the caller's memory as fixed record, ring slots of 16 bytes, then receive buffer.
// Returns the usable buffer size, which may be less than requested, or 0 if the channel is
// refused; every refusal comes before the first write to the memory.
RTS_UI32 NetworkInitChannelBuffer(void *pMemory, RTS_HANDLE hRouter, RTS_UI32 ulMemSize, RTS_UI16 usChannelId,
                                  const PEER_ADDRESS *pPeer, RTS_UI8 byFlags, RTS_UI32 ulRequestedSize,
                                  RTS_UI16 usMaxBlockSize, RTS_UI16 usVersion, RTS_UI32 ulSessionId)
{
    if (pMemory == nullptr || pPeer == nullptr)
        return 0;
    if ((reinterpret_cast<RTS_UINTPTR>(pMemory) & 3u) != 0) {
        LogAdd(nullptr, CMPID_CmpChannelMgr, LOG_ERROR, ERR_PARAMETER, 0,
               "pChBuffer not aligned on a <boundary>%d</boundary> boundary. Refusing to create the channel", 4);
        return 0;
    }
    if (pPeer->nCount > MAX_NODEADDR_LEN || (pPeer->nCount > 0 && pPeer->pAddress == nullptr) || ulMemSize < L4_FIXED_SIZE)
        return 0;
    // Zero means the caller has no limit of its own, so the router's maximum for this peer is
    // used.
    if (usMaxBlockSize == 0) {
        RTS_UI16 s = 0;
        if (RouterGetMaxMessageSize(hRouter, pPeer, &s) != ERR_OK || s == 0)
            return 0;
        usMaxBlockSize = s;
    }
    if (usMaxBlockSize > L4_MAX_BLOCK)
        usMaxBlockSize = L4_MAX_BLOCK;
    RTS_UI32 ring = 2;
    RTS_UI32 size = SizeForMemory(ulMemSize, FirstBlockData(usMaxBlockSize, usVersion), &ring);
    // Only the buffer shrinks to the request; the ring keeps the size chosen for the memory.
    if (size > ulRequestedSize)
        size = ulRequestedSize;
    if (size == 0)
        return 0;

    CHANNEL_BUFFER *p = static_cast<CHANNEL_BUFFER *>(pMemory);
    memset(p, 0, L4_FIXED_SIZE + 16u * ring);
    p->byRelOffset = 0;
    p->byAddrWords = static_cast<RTS_UI8>(pPeer->nCount);
    if (pPeer->nCount > 0)
        memcpy(p->peerAddress, pPeer->pAddress, 2u * pPeer->nCount);
    p->usChannelId = usChannelId;
    p->hRouter = hRouter;
    p->ulBufferSize = size;
    p->usRingSize = static_cast<RTS_UI16>(ring);
    p->usMaxBlockSize = usMaxBlockSize;
    p->usFlags = byFlags;
    if (pPeer->nType == PEER_ADDRESS_RELATIVE)
        p->usFlags |= CHF_RELATIVE;
    // A new channel has no transfer under way, so these two bits are dropped even if byFlags
    // carries them.
    p->usFlags &= static_cast<RTS_UI16>(~(CHF_SENDING | CHF_DELIVERY_PENDING));

    RTS_I32 window = L4_WINDOW_SETTING_DEFAULT, rto = L4_RTO_SETTING_DEFAULT_MS, print = -1;
    if (SettgGetIntValue("CmpChannelMgr", "WindowSize", &window, L4_WINDOW_SETTING_DEFAULT, 0) == ERR_OK)
        g_l4.bFixedWindow = true;
    if (SettgGetIntValue("CmpChannelMgr", "RetransmissionTimeout", &rto, L4_RTO_SETTING_DEFAULT_MS, 0) == ERR_OK)
        g_l4.bFixedRto = true;
    SettgGetIntValue("CmpChannelMgr", "RtoPrintInterval", &print, -1, 0);
    g_l4.iRtoPrintInterval = print;
    if (window < 1)
        window = 1;
    if (window > L4_WINDOW_SETTING_MAX)
        window = L4_WINDOW_SETTING_MAX;
    p->usWindow = static_cast<RTS_UI16>(window);
    // Zero or negative timeouts fall back to the default.
    p->ulRto = rto > 0 ? static_cast<RTS_UI32>(rto) : static_cast<RTS_UI32>(L4_RTO_SETTING_DEFAULT_MS);
    p->pRecvBuffer = reinterpret_cast<RTS_UI8 *>(p) + L4_FIXED_SIZE + 16u * ring;
    memset(p->pRecvBuffer, 0, size);
    p->ulOldestUnacked = 1;
    p->ulNextBlock = 1;
    RTS_UI32 now = SysTimeGetMs();
    // Both times start at the present, so idle intervals count from creation rather than from
    // zero.
    p->ulLastSend = now;
    p->ulLastReceive = now;
    p->usVersion = usVersion;
    p->ulSessionId = ulSessionId;
    return size;
}

RTS_RESULT NetworkGetStatus(CHANNEL_BUFFER *p, RTS_UI16 *pusStatus, RTS_UI8 *pbyScale, RTS_UI32 *pulDone, RTS_UI32 *pulTotal)
{
    if (p == nullptr || pusStatus == nullptr || pbyScale == nullptr || pulDone == nullptr || pulTotal == nullptr)
        return ERR_PARAMETER;
    L4Lock lock;
    bool server = (L4Flags(p) & CHF_SERVER) != 0;
    // Idle states keep this total, which the scaling below turns into 0x1FFFFFFF with scale 3.
    RTS_UI32 done = 0, total = 0xFFFFFFFFu;
    if ((L4Flags(p) & CHF_SENDMODE) != 0) {
        if (p->pSendMessage != nullptr) {
            *pusStatus = 16;
            done = p->ulBytesSent;
            total = p->ulSendSize;
        } else {
            *pusStatus = server ? 0x1000 : 1;
        }
    } else if (p->ulBytesStored == 0) {
        *pusStatus = server ? 1 : 0x1000;
    } else {
        *pusStatus = 17;
        done = p->ulBytesStored;
        total = p->ulRecvSize;
    }
    *pbyScale = 0;
    // Large totals are reported in units of 8 bytes: 0x40000000 becomes 0x08000000 with scale 3.
    // Both numbers shift together, so their ratio holds.
    if (total > 0x3FFFFFFFu) {
        *pbyScale = 3;
        done >>= 3;
        total >>= 3;
    }
    *pulDone = done;
    *pulTotal = total;
    return ERR_OK;
}

RTS_RESULT NetworkGetChannelInfo(CHANNEL_BUFFER *p, void *pBuffer, RTS_UI64 *pulSize)
{
    if (p == nullptr || pBuffer == nullptr || pulSize == nullptr || *pulSize < L4_CHANNEL_INFO_SIZE)
        return ERR_PARAMETER;
    memset(pBuffer, 0, L4_CHANNEL_INFO_SIZE);
    *pulSize = L4_CHANNEL_INFO_SIZE;
    L4Lock lock;
    // Copies only the fields declared before usVersion, so moving members across that point
    // changes what callers receive.
    memcpy(pBuffer, p, offsetof(CHANNEL_BUFFER, usVersion));
    return ERR_OK;
}

// Bytes 4 to 7 are counted as zero whatever they hold, so the result is the same before and after
// the checksum is stored. A 12-byte packet feeds 4 real bytes, 4 zeros, then the last 4; a 6-byte
// one feeds 4 real bytes and 2 zeros.
RTS_UI32 L4MetaChecksum(const RTS_UI8 *pPacket, RTS_UI32 ulSize)
{
    static const RTS_UI8 zero[4] = {};
    RTS_UI32 crc = CRC32Init();
    crc = CRC32Update2(crc, pPacket, ulSize < 4 ? ulSize : 4);
    if (ulSize > 4)
        crc = CRC32Update2(crc, zero, ulSize < 8 ? ulSize - 4 : 4);
    if (ulSize > 8)
        crc = CRC32Update2(crc, pPacket + 8, ulSize - 8);
    return CRC32Finish2(crc);
}

RTS_RESULT NetworkSendMetaPkg(RTS_HANDLE hRouter, const PEER_ADDRESS *pPeer, RTS_UI8 *pPacket, RTS_UI32 ulSize)
{
    if (pPacket == nullptr || pPeer == nullptr || ulSize < sizeof(L4_META_PACKET))
        return ERR_PARAMETER;
    // Written into the caller's packet, which must therefore be writable.
    L4MetaPutChecksum(pPacket, L4MetaChecksum(pPacket, ulSize));
    return RouterSend2(hRouter, pPeer, ROUTER_SERVICE_CHANNEL, 0, 1, pPacket, ulSize, 1);
}

int ChannelBufferMatchesAddress(const CHANNEL_BUFFER *p, const PEER_ADDRESS *pAddr)
{
    if (p == nullptr || pAddr == nullptr || pAddr->nCount != p->byAddrWords)
        return 0;
    if (pAddr->nCount > MAX_NODEADDR_LEN) {
        LogAdd(nullptr, CMPID_CmpChannelMgr, LOG_ERROR, ERR_FAILED, 0,
               "ChannelBufferMatchesAddress: length of peeraddress exceeds MAX_NODEADDR_LEN");
        return 0;
    }
    // Relative addresses never match, on either side, even when their words are equal.
    if (pAddr->nType != PEER_ADDRESS_ABSOLUTE || (L4Flags(p) & CHF_RELATIVE) != 0)
        return 0;
    return pAddr->nCount == 0 || memcmp(p->peerAddress, pAddr->pAddress, 2u * pAddr->nCount) == 0;
}

// The result points into the channel record, so it must not outlive it.
PEER_ADDRESS ChannelBufferPeer(const CHANNEL_BUFFER *p)
{
    PEER_ADDRESS a = {};
    a.nType = (L4Flags(p) & CHF_RELATIVE) != 0 ? PEER_ADDRESS_RELATIVE : PEER_ADDRESS_ABSOLUTE;
    a.nOffset = p->byRelOffset;
    a.nCount = p->byAddrWords;
    a.pAddress = p->peerAddress;
    return a;
}

} // extern "C"
