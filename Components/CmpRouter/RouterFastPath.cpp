// Datagrams passed on to another node without the router lock: a copy of what routing reads,
// published under a sequence count whenever interfaces or addresses change and read against it, and
// the pins that keep an interface from being taken out while a send is inside its driver.
#include "RouterInternal.h"
#include "ComponentIds.h"

#include <linux/membarrier.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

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
};

/* What forwarding reads of one instance. */
struct FastInstance {
    RTS_UI32 nOwnWords;
    RTS_UI16 ownWords[MAX_NODEADDR_LEN];
    RTS_UI32 nParentLinkLength; /* 0 while unknown */
    RTS_UI64 parentLink;        /* the parent's link address bytes */
    RTS_I32 iParallelOffset;
    RTS_UI32 nSubnets; /* slots 1..nSubnets are the subnets; 0 also when the instance does not exist */
};
static_assert(sizeof(RTS_UI64) == NETWORK_ADDRESS_MAX_LEN);

/* Slot 0 is the main net, slot 1 + j subnet j. */
constexpr RTS_UI32 kSlots = 1 + ROUTER_MAX_SUBNETS;

struct alignas(64) SendCount {
    RTS_I32 n;
};

/* Static storage: it outlives the instance array, so that a reader holding an old copy never
   touches freed memory before it has found its copy outdated. Every field is accessed atomically:
   stored with release after the count turned odd and loaded with acquire before the count is read
   again, so a reader that saw any field of a newer copy sees the count changed. */
struct FastRoutes {
    alignas(64) RTS_UI64 seq; /* odd while a copy is being written */
    FastInstance instances[ROUTER_MAX_INSTANCES];
    FastSlot slots[ROUTER_MAX_INSTANCES][kSlots];
    SendCount sending[ROUTER_MAX_INSTANCES][kSlots];
};
FastRoutes g_fast;

template <typename T>
void Put(T &field, T value)
{
    __atomic_store_n(&field, value, __ATOMIC_RELEASE);
}

template <typename T>
T Get(const T &field)
{
    return __atomic_load_n(&field, __ATOMIC_ACQUIRE);
}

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

void PutSlot(FastSlot &f, const ROUTER_NETWORK *pSlot)
{
    const bool in = pSlot != nullptr && pSlot->bRegistered;
    Put(f.pSlot, in ? const_cast<ROUTER_NETWORK *>(pSlot) : nullptr);
    Put(f.pfSend, in ? pSlot->info.pfSend : nullptr);
    Put(f.hDriver, in ? pSlot->info.hDriver : 0);
    Put(f.hNetwork, in ? pSlot->hNetwork : 0);
    Put(f.nPartWords, in ? pSlot->nPartWords : 0);
    Put(f.iLinkOffset, in ? pSlot->iLinkOffset : 0);
    Put(f.nLinkLength, in ? pSlot->info.networkAddr.nLength : 0);
    Put(f.nAddrBits, in ? pSlot->info.nAddrBitLength : 0);
    Put(f.usBlkDrvType, in ? pSlot->info.usBlkDrvType : static_cast<RTS_UI16>(0));
    Put(f.byLinkMask, in ? pSlot->byLinkMask : static_cast<RTS_UI8>(0));
}

/* Whether the first n words of an address in a datagram are the own address words of a copy: a
   word loop, as addresses are a few words long. */
bool SameWords(const RTS_UI8 *pBytes, const RTS_UI16 *pWords, RTS_UI32 n)
{
    for (RTS_UI32 i = 0; i < n; i++) {
        if (RouterAddressWord(pBytes, i) != Get(pWords[i]))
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

namespace {

/* With the system's process-wide memory barrier, a pin is set by a plain store: the thread that
   waits for sends makes every thread of the process pass a full barrier before it reads the pins,
   so the cost lies with the rare unregistration, not with every datagram. Without it, a pin is set
   by a sequentially consistent exchange. */
RTS_UI32 g_bBarrierByWaiter = 0;

RTS_I32 SystemBarrier(RTS_I32 iCommand)
{
    return static_cast<RTS_I32>(syscall(__NR_membarrier, iCommand, 0, 0));
}

PF_ROUTER_PROCESS_BARRIER g_pfBarrier = SystemBarrier;

RTS_I32 CallBarrier(RTS_I32 iCommand)
{
    const PF_ROUTER_PROCESS_BARRIER pf = __atomic_load_n(&g_pfBarrier, __ATOMIC_ACQUIRE);
    return pf(iCommand);
}

/* False when the barrier was to be passed and failed (the system may refuse it later on, as when
   a filter is put on the process while it runs): pins are set by the exchange from then on. */
bool BarrierAllThreads(void)
{
    if (!__atomic_load_n(&g_bBarrierByWaiter, __ATOMIC_RELAXED))
        return true;
    if (CallBarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0)
        return true;
    RTS_UI32 on = 1;
    if (__atomic_compare_exchange_n(&g_bBarrierByWaiter, &on, 0u, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
        LogAdd(nullptr, CMPID_CmpRouter, LOG_WARNING, ERR_FAILED, 0,
               "Router: the process-wide memory barrier failed; sends are pinned by an exchange from now on");
    return false;
}

} // namespace

void RouterSetProcessBarrier(PF_ROUTER_PROCESS_BARRIER pfBarrier)
{
    __atomic_store_n(&g_pfBarrier, pfBarrier != nullptr ? pfBarrier : SystemBarrier, __ATOMIC_RELEASE);
}

void RouterFastPathStart(bool bTryBarrier)
{
    const bool ok = bTryBarrier && CallBarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0;
    __atomic_store_n(&g_bBarrierByWaiter, ok ? 1u : 0u, __ATOMIC_RELAXED);
}

bool RouterPinSlot(const ROUTER_NETWORK *pSlot)
{
    Pin *p = ThreadPin();
    if (p == nullptr || __atomic_load_n(&p->pSlot, __ATOMIC_RELAXED) != nullptr)
        return false;
    /* As the sequentially consistent count it stands for (see RouterForwardUnlocked): a store that
       the waiter's barrier orders before this thread's next load, or an exchange. */
    if (__atomic_load_n(&g_bBarrierByWaiter, __ATOMIC_RELAXED)) {
        __atomic_store_n(&p->pSlot, pSlot, __ATOMIC_RELAXED);
        __atomic_signal_fence(__ATOMIC_SEQ_CST);
    } else {
        (void)__atomic_exchange_n(&p->pSlot, pSlot, __ATOMIC_SEQ_CST);
    }
    return true;
}

void RouterUnpinSlot(void)
{
    __atomic_store_n(&t_pPin->pSlot, nullptr, __ATOMIC_RELEASE);
}

bool RouterSlotPinnedByOthers(const ROUTER_NETWORK *pSlot)
{
    const Pin *own = t_pPin;
    /* A pin set by a plain store before the barrier failed may not be visible to this thread yet:
       the caller looks again after its pause, when the stores have long reached every thread. */
    if (!BarrierAllThreads())
        return true;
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
    for (RTS_I32 i = 0; i < ROUTER_MAX_INSTANCES; i++) {
        const ROUTER_INSTANCE *pInst = g_router.bInitialized ? RouterInstance(i) : nullptr;
        FastInstance &fi = g_fast.instances[i];
        const RTS_UI32 nSubnets = pInst != nullptr && pInst->nSubnets > 0 ? static_cast<RTS_UI32>(pInst->nSubnets) : 0;
        const NODE_ADDRESS own = pInst != nullptr ? pInst->ownAddr : NODE_ADDRESS{};
        const NETWORK_ADDRESS parent = pInst != nullptr ? pInst->parentLinkAddr : NETWORK_ADDRESS{};
        Put(fi.nOwnWords, own.nCount);
        for (RTS_UI32 k = 0; k < MAX_NODEADDR_LEN; k++)
            Put(fi.ownWords[k], own.address[k]);
        RTS_UI64 link = 0;
        memcpy(&link, parent.address, sizeof(link));
        Put(fi.nParentLinkLength, parent.nLength);
        Put(fi.parentLink, link);
        Put(fi.iParallelOffset, g_router.iParallelOffset);
        Put(fi.nSubnets, nSubnets);
        PutSlot(g_fast.slots[i][0], pInst != nullptr ? &pInst->mainNet : nullptr);
        for (RTS_UI32 j = 0; j < ROUTER_MAX_SUBNETS; j++)
            PutSlot(g_fast.slots[i][1 + j], j < nSubnets ? &pInst->pSubnets[j] : nullptr);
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
    RTS_UI32 iInst = 0, iRxSlot = 0, iNext = 0;
    if (!SlotIndex(hNetwork, &iInst, &iRxSlot))
        return false;
    const RTS_UI64 s1 = __atomic_load_n(&g_fast.seq, __ATOMIC_ACQUIRE);
    if ((s1 & 1) != 0)
        return false;
    if (Get(g_fast.slots[iInst][iRxSlot].pSlot) == nullptr)
        return false; /* no interface registered under the handle */
    const FastInstance &inst = g_fast.instances[iInst];
    const RTS_UI32 nOwn = Get(inst.nOwnWords);
    if (nOwn > MAX_NODEADDR_LEN)
        return false;
    const RTS_UI8 *pRx = reinterpret_cast<const RTS_UI8 *>(rx.pAddress);
    if (rx.nCount < nOwn || !SameWords(pRx, inst.ownWords, nOwn)) {
        /* Towards the parent or a sibling on the main net, never back up the main net it came from. */
        iNext = 0;
        if (iRxSlot == 0)
            return false;
    } else if (rx.nCount == nOwn) {
        return false; /* for this instance */
    } else {
        /* A subnet of this instance; a parallel instance takes the locked path. */
        const RTS_I32 n = pRx[2 * nOwn] >> 4;
        if (n >= Get(inst.iParallelOffset) || static_cast<RTS_UI32>(n) >= Get(inst.nSubnets))
            return false;
        iNext = 1 + static_cast<RTS_UI32>(n);
    }
    const FastSlot &next = g_fast.slots[iInst][iNext];
    ROUTER_NETWORK *const pNext = Get(next.pSlot);
    if (pNext == nullptr)
        return false;
    NETWORK_ADDRESS link;
    const RTS_UI32 nParentLink = iNext == 0 ? Get(inst.nParentLinkLength) : 0;
    if (nParentLink > 0) {
        if (nParentLink > NETWORK_ADDRESS_MAX_LEN)
            return false;
        const RTS_UI64 bytes = Get(inst.parentLink);
        link.nLength = nParentLink;
        memcpy(link.address, &bytes, sizeof(bytes));
    } else {
        /* the next hop's link address inside the receiver: below this instance after the own words */
        const RTS_UI32 nSkip = iNext == 0 ? 0 : nOwn;
        if (iNext != 0 && rx.nCount < nOwn + Get(next.nPartWords))
            return false;
        if (!RouterLinkFromReceiver(pRx + 2 * nSkip, 2 * (rx.nCount - nSkip), Get(next.iLinkOffset), Get(next.nLinkLength),
                                    Get(next.byLinkMask), &link))
            return false;
    }
    /* The datagram passed the acceptance rules when it was received; a unicast's do not depend on
       the hop count, so they hold for it on the way out too. */
    const PF_ROUTER_DRIVER_SEND pfSend = Get(next.pfSend);
    if (pfSend == nullptr || RouterIsLinkBroadcast(&link, Get(next.nAddrBits), Get(next.usBlkDrvType)) != ERR_OK)
        return false;
    const RTS_UI64 hDriver = Get(next.hDriver), hNext = Get(next.hNetwork);
    /* Pinned before the copy is checked once more: an unregistration publishes a new copy before it
       waits for the slot's sends, so either it sees this send or this send sees the new copy. */
    RTS_I32 *pSending = nullptr;
    if (!RouterPinSlot(pNext)) {
        pSending = &g_fast.sending[iInst][iNext].n;
        __atomic_add_fetch(pSending, 1, __ATOMIC_SEQ_CST);
    }
    /* Datagrams already waiting in the busy queue go first: this one is queued behind them there. */
    if (__atomic_load_n(&g_fast.seq, __ATOMIC_SEQ_CST) != s1 || __atomic_load_n(&pNext->nQueued, __ATOMIC_RELAXED) > 0) {
        if (pSending != nullptr)
            __atomic_sub_fetch(pSending, 1, __ATOMIC_RELEASE);
        else
            RouterUnpinSlot();
        return false;
    }
    RouterSetHopField(pData, hops - 1);
    ROUTER_DEFERRED_SEND send = {pNext, pSending, pfSend, hDriver, hNext, link, pData, ulSize, 1};
    RouterFinishSend(&send);
    return true;
}
