// Driver side of the CAN layer 2: registration of mini drivers, the transmit pump, acknowledgements,
// received frames and the net's message pool.
#include "CanL2Internal.h"
#include "CmpTiqCallback.h"

namespace cl2 {

// One slot per net number, null while the number is free. CL2_CmdRegister2 fills a slot and
// refuses one in use; CL2_CmdUnRegister clears it before the Net is deleted.
Net *g_nets[CL2_MAX_NETS] = {};

namespace {

constexpr RTS_UI64 kClassicSlot = 24; /* a classic message rounded to 8 bytes */
constexpr RTS_UI64 kFdSlot = 88;

// Bits 4 to 6 of byLength hold the application priority. 0 becomes MBM_PRIO_URGENT and 1 to 7
// become queue priorities 0 to 6: byLength 0x38 gives 3 and so queue priority 2.
RTS_UI8 QueuePriority(const CL2Message *m)
{
    const RTS_UI8 p = (m->byLength >> 4) & 7;
    return p == 0 ? static_cast<RTS_UI8>(MBM_PRIO_URGENT) : static_cast<RTS_UI8>(p - 1);
}

// Queues that are still null are skipped, so a net that was only partly built can be passed too.
// The status record lies in the Net, so the driver's pointer to it ends here.
void DeleteNet(Net *n)
{
    for (MBM_HXCHG *ph : {&n->hTxQueue, &n->hRxQueue, &n->hPool}) {
        if (*ph != nullptr)
            MBM_XChgDelete2(*ph, 1);
        *ph = nullptr;
    }
    delete[] n->pIdEvents;
    delete n;
}

/* Hands a message that went out back as an echo to the receivers that want it, else releases it. */
RTS_UI16 Echo(Net *n, CL2Message *m)
{
    const bool b29 = (m->ulId & CL2_ID_29BIT) != 0;
    // 11-bit IDs are looked up one by one in n->echo. 29-bit IDs have no such lookup and go on as
    // soon as ulReceivers is not 0.
    if ((b29 && n->ulReceivers.load() == 0) || (!b29 && !n->echo.Test(m->ulId))) {
        MBM_MsgRelease(m);
        return CL2_OK;
    }
    // The mark is what CL2_IsTransmitMessage reports to the application later.
    m->ulId |= CL2_ID_TRANSMIT;
    return QueueReceived(n, m);
}

} // namespace

// Takes over the caller's reference in both outcomes: the receive queue keeps it, or it is
// released when queuing fails. Callers must not touch the message afterwards.
RTS_UI16 QueueReceived(Net *n, CL2Message *m)
{
    RTS_UI16 usEvent = 0;
    const RTS_UI32 id = m->ulId & CL2_ID_MASK_11;
    const IdEvent *pTable = __atomic_load_n(&n->pIdEvents, __ATOMIC_ACQUIRE);
    if ((m->ulId & CL2_ID_29BIT) == 0 && n->ulIdEvents.load() != 0 && pTable != nullptr &&
        __atomic_load_n(&pTable[id].usRefs, __ATOMIC_RELAXED) != 0)
        usEvent = __atomic_load_n(&pTable[id].usEvent, __ATOMIC_RELAXED);
    // Once the message is in the queue another thread may take and release it, so a second
    // reference keeps it alive until the event has been posted.
    if (usEvent != 0)
        MBM_MsgAddRef(m);
    const RTS_UI16 code = MBM_MsgSend(m, 0, n->hRxQueue);
    if (usEvent != 0) {
        CB_PostEvent(usEvent, CL2_ID_EVENT_CLASS, reinterpret_cast<void *>(static_cast<RTS_UINTPTR>(id)));
        MBM_MsgRelease(m);
    }
    if (code != MBM_OK)
        MBM_MsgRelease(m); /* not queued: nobody else holds it */
    return code;
}

// Hands messages to the driver until it takes no more or the queue is empty, all under netLock so
// that the order holds. pWriter is a new message from CL2_Write, or null when only the queue is to
// be worked off.
RTS_UI16 Pump(Net *n, CL2Message *pWriter)
{
    std::lock_guard<std::recursive_mutex> g(n->netLock);
    CL2Message *m = pWriter;
    bool bFromWriter = m != nullptr;
    // With messages already waiting the new one joins the queue and is not offered to the driver,
    // otherwise it would overtake them. A later pump sends it.
    if (m != nullptr && MBM_XChgMsgLeft(n->hTxQueue, nullptr) != 0)
        return MBM_MsgSend(m, QueuePriority(m), n->hTxQueue);
    for (;;) {
        if (m == nullptr) {
            m = static_cast<CL2Message *>(MBM_MsgReceive(n->hTxQueue, nullptr, nullptr));
            if (m == nullptr)
                return CL2_OK;
        }
        // Without a send function queued messages can never leave, so they are released one after
        // the other. The writer's own message is not released, since the error code leaves it with
        // the writer.
        if (n->cmds.pfSend == nullptr) {
            if (bFromWriter)
                return CL2_ERR_NET;
            MBM_MsgRelease(m);
            m = nullptr;
            continue;
        }
        RTS_I16 sErr = 0;
        const RTS_UI8 bTook = n->cmds.pfSend(n->byNet, m, (m->byLength >> 4) & 7, &sErr);
        if (sErr != 0) {
            if (bFromWriter)
                return static_cast<RTS_UI16>(sErr);
            MBM_MsgRelease(m);
            m = nullptr;
            continue;
        }
        // Refused without an error, so the driver has no room now. The message was first in line
        // and goes back as urgent instead of with its own priority, then the pump stops until the
        // next call.
        if (bTook == 0) {
            const RTS_UI16 code = MBM_MsgSend(m, MBM_PRIO_URGENT, n->hTxQueue);
            if (code != MBM_OK && !bFromWriter)
                MBM_MsgRelease(m);
            return code;
        }
        // From here on messages come from the queue and have no caller to return to, so the
        // failure branches must release them.
        m = nullptr;
        bFromWriter = false;
    }
}

/* Grows the net's message pool by half when fewer than a quarter of its messages are free. */
void GrowPool(Net *n)
{
    const RTS_UI64 total = n->ulPoolMessages.load();
    const RTS_UI64 free = MBM_XChgMsgLeft(n->hPool, nullptr);
    // With 100 messages the pool grows when 24 are free (96 < 100) but not with 25; it then has
    // 150. From 700 messages on it stays as it is, and a total of 0 or 1 gives no half to add.
    if (free * 4 < total && total < 700 && total / 2 > 0 && MBM_XChgExtendH(n->hPool, total / 2) == MBM_OK)
        n->ulPoolMessages += total / 2;
}

} // namespace cl2

using namespace cl2;

extern "C" {

// Builds pool and queues, enters the net in g_nets, then lets the driver register. Each failure
// undoes the steps before it and leaves *ppStatus null. The commands are copied, so pCmds need not
// outlive the call.
RTS_UI16 CL2_CmdRegister2(RTS_UI8 byNet, const CL2DriverCommands *pCmds, CL2_PF_FDINIT *ppfFdInit, RTS_UI64 ulTxQueue,
                          CL2NetStatus **ppStatus)
{
    if (ppStatus != nullptr)
        *ppStatus = nullptr;
    if (byNet >= CL2_MAX_NETS)
        return CL2_ERR_NET_ID;
    if (pCmds == nullptr)
        return CL2_ERR_RANGE;
    if (g_nets[byNet] != nullptr)
        return CL2_ERR_NET_ID;
    auto *n = new (std::nothrow) Net;
    if (n == nullptr)
        return CL2_ERR_NO_MEMORY;
    n->byNet = byNet;
    n->cmds = *pCmds;
    if (ppfFdInit != nullptr && *ppfFdInit != nullptr)
        n->pfFdInit = *ppfFdInit;
    const RTS_UI64 count = ulTxQueue == 0 ? CL2_DEFAULT_TX_QUEUE : ulTxQueue;
    /* With an FD init function the messages are built FD-sized, so that CL2_FdMsgAlloc can use them. */
    RTS_I16 code = 0;
    n->hPool = MBM_XChgCreateH(count, n->pfFdInit != nullptr ? kFdSlot : kClassicSlot, 0, 0, 0, 0, &code);
    if (n->hPool == nullptr) {
        DeleteNet(n);
        return CL2_ERR_NO_MEMORY;
    }
    n->ulPoolMessages = count;
    n->hTxQueue = MBM_XChgCreateH(0, 0, CL2_PRIORITIES, 0, 0, 0, &code);
    if (n->hTxQueue != nullptr)
        n->hRxQueue = MBM_XChgCreateH(0, 0, 1, 0, 0, 0, &code);
    if (n->hRxQueue == nullptr) {
        DeleteNet(n);
        return static_cast<RTS_UI16>(code);
    }
    if (n->cmds.pfRegister == nullptr) {
        DeleteNet(n);
        return CL2_ERR_NET;
    }
    // The slot is filled before pfRegister runs, so the net is already entered while the driver
    // registers. If the driver refuses, the slot is cleared before the Net is deleted.
    g_nets[byNet] = n;
    const RTS_UI16 r = n->cmds.pfRegister(byNet);
    if (r != CL2_OK) {
        g_nets[byNet] = nullptr;
        DeleteNet(n);
        return r;
    }
    if (ppStatus != nullptr)
        *ppStatus = &n->status;
    return CL2_OK;
}

RTS_UI16 CL2_CmdRegister(RTS_UI8 byNet, const CL2DriverCommands *pCmds, RTS_UI64 ulTxQueue, CL2NetStatus **ppStatus)
{
    return CL2_CmdRegister2(byNet, pCmds, nullptr, ulTxQueue, ppStatus);
}

RTS_UI16 CL2_CmdUnRegister(RTS_UI8 byNet)
{
    Net *n = NetOf(byNet);
    if (n == nullptr)
        return CL2_ERR_NET_ID;
    if (n->cmds.pfDispose != nullptr)
        n->cmds.pfDispose(byNet);
    g_nets[byNet] = nullptr;
    {
        /* Queued messages go back to their handles' pools first. */
        std::lock_guard<std::mutex> g(n->rxLock);
        EmptyQueue(n->hTxQueue);
        EmptyQueue(n->hRxQueue);
        DisposeClosedHandles(n);
    }
    // Stands outside the block because the guard has to unlock rxLock before the Net that contains
    // this mutex is deleted.
    DeleteNet(n);
    return CL2_OK;
}

RTS_UI64 CL2_GetTxQueueLength(RTS_UI8 byNet, RTS_I16 *pResult)
{
    if (byNet >= CL2_MAX_NETS) {
        SetResult(pResult, CL2_ERR_NET_ID);
        return 0;
    }
    Net *n = NetOf(byNet);
    if (n == nullptr) {
        SetResult(pResult, CL2_ERR_NET);
        return 0;
    }
    SetResult(pResult, CL2_OK);
    return MBM_XChgMsgLeft(n->hTxQueue, nullptr);
}

CL2Message *CL2_MsgAlloc(RTS_UI8 byNet, RTS_I16 *pResult)
{
    Net *n = NetOf(byNet);
    if (n == nullptr) {
        SetResult(pResult, CL2_ERR_NET_ID);
        return nullptr;
    }
    return static_cast<CL2Message *>(MBM_MsgReceive(n->hPool, nullptr, pResult));
}

// Needs a net registered with an FD init function, because only then were the pool's messages
// built in FD size.
CL2Message *CL2_FdMsgAlloc(RTS_UI8 byNet, RTS_I16 *pResult)
{
    Net *n = NetOf(byNet);
    if (n == nullptr || n->pfFdInit == nullptr) {
        SetResult(pResult, CL2_ERR_NET_ID);
        return nullptr;
    }
    auto *m = static_cast<CL2Message *>(MBM_MsgReceive(n->hPool, nullptr, pResult));
    if (m != nullptr)
        m->byFd = 1;
    return m;
}

RTS_UI8 *CL2_MsgGetData(CL2Message *pMsg) { return reinterpret_cast<RTS_UI8 *>(pMsg); }

RTS_UI16 CL2_MsgFree(RTS_UI8 byNet, CL2Message *pMsg)
{
    if (byNet >= CL2_MAX_NETS)
        return CL2_ERR_NET_ID;
    return MBM_MsgRelease(pMsg);
}

// Pumps first, even with a message to acknowledge, so the next frame goes out before the echo is
// handled. With a message the result is that of the echo, and the pump's code is dropped.
RTS_UI16 CL2_MsgSendAcknIRQ(RTS_UI8 byNet, CL2Message *pMsg)
{
    Net *n = NetOf(byNet);
    if (n == nullptr)
        return CL2_ERR_NET_ID;
    const RTS_UI16 r = Pump(n, nullptr);
    return pMsg == nullptr ? r : Echo(n, pMsg);
}

// With a message it only handles the echo; the driver has to call again with null to start the
// pump.
RTS_UI16 CL2_MsgSendAcknNoIRQ(RTS_UI8 byNet, CL2Message *pMsg)
{
    Net *n = NetOf(byNet);
    if (n == nullptr)
        return CL2_ERR_NET_ID;
    return pMsg == nullptr ? Pump(n, nullptr) : Echo(n, pMsg);
}

RTS_UI16 CL2_MsgPutRQueue(RTS_UI8 byNet, CL2Message *pMsg)
{
    if (pMsg == nullptr)
        return CL2_ERR_MESSAGE;
    Net *n = NetOf(byNet);
    if (n == nullptr)
        return CL2_ERR_NET_ID;
    // An 11-bit frame that n->recv does not list is released and counts as success. 29-bit frames
    // are queued without this test.
    if ((pMsg->ulId & CL2_ID_29BIT) == 0 && !n->recv.Test(pMsg->ulId)) {
        MBM_MsgRelease(pMsg);
        return CL2_OK;
    }
    return QueueReceived(n, pMsg);
}

CL2Message *CL2_MsgClone(RTS_UI8 byNet, CL2Message *pMsg, RTS_I16 *pResult)
{
    if (byNet >= CL2_MAX_NETS) {
        SetResult(pResult, CL2_ERR_NET_ID);
        return nullptr;
    }
    return static_cast<CL2Message *>(MBM_MsgClone(pMsg, pResult));
}

RTS_UI32 CL2_GetSupplierVersion(RTS_UI32) { return 1; }

} // extern "C"
