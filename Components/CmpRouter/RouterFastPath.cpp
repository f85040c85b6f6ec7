// Datagrams passed on to another node without the router lock: a copy of what routing reads is
// published under a sequence count whenever interfaces or addresses change, and read against it.
#include "RouterInternal.h"

#include <string.h>

namespace {

/* What forwarding reads of one interface slot. */
struct FastSlot {
    ROUTER_NETWORK *pSlot; /* null: no interface registered in the slot */
    PF_ROUTER_DRIVER_SEND pfSend;
    RTS_UI64 hDriver;
    RTS_UI64 hNetwork;
    RTS_UI32 nPartWords;
    RTS_I32 iLinkOffset;
    RTS_UI32 nLinkLength;
    RTS_UI32 nAddrBits;
    RTS_UI16 usBlkDrvType;
    RTS_UI8 byLinkMask;
    RTS_UI8 reserved[5];
};

/* What forwarding reads of one instance. */
struct FastInstance {
    NODE_ADDRESS ownAddr;
    NETWORK_ADDRESS parentLinkAddr;
    RTS_I32 iParallelOffset;
    RTS_UI32 nSubnets; /* slots 1..nSubnets are the subnets; 0 also when the instance does not exist */
};

constexpr size_t kSlotWords = sizeof(FastSlot) / 8;
constexpr size_t kInstanceWords = sizeof(FastInstance) / 8;
static_assert(sizeof(FastSlot) % 8 == 0 && sizeof(FastInstance) % 8 == 0);
/* Slot 0 is the main net, slot 1 + j subnet j. */
constexpr RTS_UI32 kSlots = 1 + ROUTER_MAX_SUBNETS;

struct alignas(64) SendCount {
    RTS_I32 n;
};

/* Static storage: it outlives the instance array, so that a reader holding an old copy never
   touches freed memory before it has found its copy outdated. Words are accessed atomically only:
   stored with release after the count turned odd and loaded with acquire before the count is read
   again, so a reader that saw any word of a newer copy sees the count changed. */
struct FastRoutes {
    alignas(64) RTS_UI64 seq; /* odd while a copy is being written */
    RTS_UI64 instances[ROUTER_MAX_INSTANCES][kInstanceWords];
    RTS_UI64 slots[ROUTER_MAX_INSTANCES][kSlots][kSlotWords];
    SendCount sending[ROUTER_MAX_INSTANCES][kSlots];
};
FastRoutes g_fast;

/* The pins of the threads that send; a thread takes one for its lifetime at its first send. */
constexpr RTS_UI32 kPins = 64;
struct alignas(64) Pin {
    const ROUTER_NETWORK *pSlot; /* the slot the thread's send is inside, or null */
    RTS_UI32 bTaken;
};
Pin g_pins[kPins];

/* The thread's pin (plain thread-local data, reached without a guard on every send), and the
   object that gives it back when the thread ends, made at the thread's first send. */
thread_local Pin *t_pPin = nullptr;
thread_local bool t_bPinTried = false;
struct PinRelease {
    PinRelease() = default;
    PinRelease(const PinRelease &) = delete;
    PinRelease &operator=(const PinRelease &) = delete;
    ~PinRelease()
    {
        if (t_pPin != nullptr)
            __atomic_store_n(&t_pPin->bTaken, 0, __ATOMIC_RELEASE);
        t_pPin = nullptr;
    }
};

Pin *ThreadPin()
{
    if (t_pPin == nullptr && !t_bPinTried) {
        t_bPinTried = true;
        thread_local PinRelease release;
        for (Pin &p : g_pins) {
            RTS_UI32 free = 0;
            if (__atomic_compare_exchange_n(&p.bTaken, &free, 1, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) {
                t_pPin = &p;
                break;
            }
        }
    }
    return t_pPin;
}

template <typename T, size_t N>
void StoreWords(RTS_UI64 (&words)[N], const T &v)
{
    static_assert(sizeof(T) == 8 * N);
    RTS_UI64 tmp[N];
    memcpy(tmp, &v, sizeof(T));
#pragma GCC unroll 16
    for (size_t i = 0; i < N; i++)
        __atomic_store_n(&words[i], tmp[i], __ATOMIC_RELEASE);
}

template <typename T, size_t N>
T LoadWords(const RTS_UI64 (&words)[N])
{
    static_assert(sizeof(T) == 8 * N);
    RTS_UI64 tmp[N];
#pragma GCC unroll 16
    for (size_t i = 0; i < N; i++)
        tmp[i] = __atomic_load_n(&words[i], __ATOMIC_ACQUIRE);
    T v;
    memcpy(&v, tmp, sizeof(T));
    return v;
}

FastSlot SlotCopy(const ROUTER_NETWORK &s)
{
    FastSlot f = {};
    if (!s.bRegistered)
        return f;
    f.pSlot = const_cast<ROUTER_NETWORK *>(&s);
    f.pfSend = s.info.pfSend;
    f.hDriver = s.info.hDriver;
    f.hNetwork = s.hNetwork;
    f.nPartWords = s.nPartWords;
    f.iLinkOffset = s.iLinkOffset;
    f.nLinkLength = s.info.networkAddr.nLength;
    f.nAddrBits = s.info.nAddrBitLength;
    f.usBlkDrvType = s.info.usBlkDrvType;
    f.byLinkMask = s.byLinkMask;
    return f;
}

/* Whether the first n words of an address in a datagram are the words of an own address: a word
   loop, as addresses are a few words long. */
bool SameWords(const RTS_UI8 *pBytes, const RTS_UI16 *pWords, RTS_UI32 n)
{
    for (RTS_UI32 i = 0; i < n; i++) {
        RTS_UI16 w;
        memcpy(&w, pBytes + 2 * i, 2);
        if (w != pWords[i])
            return false;
    }
    return true;
}

/* The slot of a network handle in the copy; false for a handle no slot can have. */
bool SlotIndex(RTS_UI64 hNetwork, RTS_UI32 *piInstance, RTS_UI32 *piSlot)
{
    if ((hNetwork >> 32) != 0)
        return false;
    const RTS_UI32 i = static_cast<RTS_UI32>(hNetwork >> 16), j = static_cast<RTS_UI32>(hNetwork & 0xFFFFu);
    if (i >= ROUTER_MAX_INSTANCES || (j != ROUTER_MAINNET_INDEX && j >= ROUTER_MAX_SUBNETS))
        return false;
    *piInstance = i;
    *piSlot = j == ROUTER_MAINNET_INDEX ? 0 : 1 + j;
    return true;
}

} // namespace

RTS_I32 *RouterSendCount(const ROUTER_NETWORK *pSlot)
{
    RTS_UI32 i = 0, k = 0;
    if (!SlotIndex(pSlot->hNetwork, &i, &k))
        return nullptr;
    return &g_fast.sending[i][k].n;
}

bool RouterPinSlot(const ROUTER_NETWORK *pSlot)
{
    Pin *p = ThreadPin();
    if (p == nullptr || __atomic_load_n(&p->pSlot, __ATOMIC_RELAXED) != nullptr)
        return false;
    /* Sequentially consistent, as the count it stands for (see RouterForwardUnlocked). */
    (void)__atomic_exchange_n(&p->pSlot, pSlot, __ATOMIC_SEQ_CST);
    return true;
}

void RouterUnpinSlot(void)
{
    __atomic_store_n(&t_pPin->pSlot, nullptr, __ATOMIC_RELEASE);
}

bool RouterSlotPinnedByOthers(const ROUTER_NETWORK *pSlot)
{
    const Pin *own = t_pPin;
    for (const Pin &p : g_pins) {
        if (&p != own && __atomic_load_n(&p.pSlot, __ATOMIC_SEQ_CST) == pSlot)
            return true;
    }
    return false;
}

void RouterPublishRoutes(void)
{
    const RTS_UI64 s = __atomic_load_n(&g_fast.seq, __ATOMIC_RELAXED);
    __atomic_store_n(&g_fast.seq, s + 1, __ATOMIC_RELAXED);
    const FastSlot none = {};
    for (RTS_I32 i = 0; i < ROUTER_MAX_INSTANCES; i++) {
        const ROUTER_INSTANCE *pInst = g_router.bInitialized ? RouterInstance(i) : nullptr;
        FastInstance fi = {};
        RTS_UI32 nSubnets = 0;
        if (pInst != nullptr) {
            fi.ownAddr = pInst->ownAddr;
            fi.parentLinkAddr = pInst->parentLinkAddr;
            fi.iParallelOffset = g_router.iParallelOffset;
            nSubnets = pInst->nSubnets > 0 ? static_cast<RTS_UI32>(pInst->nSubnets) : 0;
            fi.nSubnets = nSubnets;
        }
        StoreWords(g_fast.instances[i], fi);
        StoreWords(g_fast.slots[i][0], pInst != nullptr ? SlotCopy(pInst->mainNet) : none);
        for (RTS_UI32 j = 0; j < ROUTER_MAX_SUBNETS; j++)
            StoreWords(g_fast.slots[i][1 + j], j < nSubnets ? SlotCopy(pInst->pSubnets[j]) : none);
    }
    /* Sequentially consistent: an unregistration that publishes and then reads a send count sees
       every send that found this copy's predecessor still current (see RouterForwardUnlocked). */
    __atomic_store_n(&g_fast.seq, s + 2, __ATOMIC_SEQ_CST);
}

bool RouterForwardUnlocked(RTS_UI64 hNetwork, const PEER_ADDRESS &rx, RTS_UI8 *pData, RTS_UI32 ulSize)
{
    /* Only an absolute unicast that keeps a hop count after the decrement; everything else (and
       everything that would end in an error) takes the locked path, which decides it as before. */
    const RTS_UI32 hops = RouterHopCount(pData);
    if (rx.nType != PEER_ADDRESS_ABSOLUTE || rx.nCount == 0 || hops < 2)
        return false;
    RTS_UI32 iInst = 0, iRxSlot = 0;
    if (!SlotIndex(hNetwork, &iInst, &iRxSlot))
        return false;
    const RTS_UI64 s1 = __atomic_load_n(&g_fast.seq, __ATOMIC_ACQUIRE);
    if ((s1 & 1) != 0)
        return false;
    if (__atomic_load_n(&g_fast.slots[iInst][iRxSlot][0], __ATOMIC_ACQUIRE) == 0)
        return false; /* no interface registered under the handle */
    const FastInstance inst = LoadWords<FastInstance>(g_fast.instances[iInst]);
    const NODE_ADDRESS &own = inst.ownAddr;
    if (own.nCount > MAX_NODEADDR_LEN)
        return false;
    const RTS_UI8 *pRx = reinterpret_cast<const RTS_UI8 *>(rx.pAddress);
    if (rx.nCount == own.nCount && SameWords(pRx, own.address, own.nCount))
        return false; /* for this instance */
    const bool below = rx.nCount > own.nCount && SameWords(pRx, own.address, own.nCount);
    RTS_UI32 iNext = 0;
    NETWORK_ADDRESS link;
    FastSlot next;
    if (below) {
        /* A subnet of this instance; a parallel instance takes the locked path. */
        const RTS_UI8 *pRest = pRx + 2 * own.nCount;
        const RTS_I32 n = pRest[0] >> 4;
        if (n >= inst.iParallelOffset || static_cast<RTS_UI32>(n) >= inst.nSubnets)
            return false;
        iNext = 1 + static_cast<RTS_UI32>(n);
        next = LoadWords<FastSlot>(g_fast.slots[iInst][iNext]);
        if (next.pSlot == nullptr || rx.nCount < own.nCount + next.nPartWords ||
            !RouterLinkFromReceiver(pRest, 2 * (rx.nCount - own.nCount), next.iLinkOffset, next.nLinkLength, next.byLinkMask, &link))
            return false;
    } else {
        /* Towards the parent or a sibling on the main net, never back up the main net it came from. */
        if (iRxSlot == 0)
            return false;
        next = LoadWords<FastSlot>(g_fast.slots[iInst][0]);
        if (next.pSlot == nullptr)
            return false;
        if (inst.parentLinkAddr.nLength > 0) {
            if (inst.parentLinkAddr.nLength > NETWORK_ADDRESS_MAX_LEN)
                return false;
            link = inst.parentLinkAddr;
        } else if (!RouterLinkFromReceiver(pRx, 2 * rx.nCount, next.iLinkOffset, next.nLinkLength, next.byLinkMask, &link)) {
            return false;
        }
    }
    /* The datagram passed the acceptance rules when it was received; a unicast's do not depend on
       the hop count, so they hold for it on the way out too. */
    if (next.pfSend == nullptr || RouterIsLinkBroadcast(&link, next.nAddrBits, next.usBlkDrvType) != ERR_OK)
        return false;
    /* Pinned before the copy is checked once more: an unregistration publishes a new copy before it
       waits for the slot's sends, so either it sees this send or this send sees the new copy. */
    RTS_I32 *pSending = nullptr;
    if (!RouterPinSlot(next.pSlot)) {
        pSending = &g_fast.sending[iInst][iNext].n;
        __atomic_add_fetch(pSending, 1, __ATOMIC_SEQ_CST);
    }
    /* Datagrams already waiting in the busy queue go first: this one is queued behind them there. */
    if (__atomic_load_n(&g_fast.seq, __ATOMIC_SEQ_CST) != s1 || __atomic_load_n(&next.pSlot->nQueued, __ATOMIC_RELAXED) > 0) {
        if (pSending != nullptr)
            __atomic_sub_fetch(pSending, 1, __ATOMIC_RELEASE);
        else
            RouterUnpinSlot();
        return false;
    }
    RouterSetHopField(pData, hops - 1);
    ROUTER_DEFERRED_SEND send = {next.pSlot, pSending, next.pfSend, next.hDriver, next.hNetwork, link, pData, ulSize, 1};
    RouterFinishSend(&send);
    return true;
}
