// Entry of CmpGwClientCommDrvShm: the component frame, the registration as the gateway client's
// "SharedMemory" driver, slot reservation and handshake with the gateway, the mailbox transfers
// and the poll thread that reports readiness.
#include "CmpGwClientCommDrvShm.h"
#include "CmpLog.h"
#include "ComponentFrame.h"
#include "ComponentIds.h"
#include "ComponentLimits.h"
#include "GwShmService.h"
#include "LogClasses.h"
#include "SysEvent.h"
#include "SysSem.h"
#include "SysTask.h"
#include "SysTime.h"

#include <atomic>
#include <string.h>

/* Limits: the setting or constant, its default, what happens when the limit is reached. */
[[maybe_unused]] static constexpr ComponentLimit kComponentLimits[] = {
    {"gwshm::kSlots", gwshm::kSlots,
     "no free slot in the gateway's service object: a further connect fails with ERR_NUMPENDING"},
    {"gwshm::kMailboxSize", gwshm::kMailboxSize,
     "a longer send moves this many bytes; the rest follows in later messages"},
    {"gwshm::kMaxBaseName", gwshm::kMaxBaseName,
     "a longer base name: the connect fails with ERR_PARAMETER"},
    {"GWCLIENTSHM_GIVE_UP_MS", GWCLIENTSHM_GIVE_UP_MS,
     "a connect the gateway has not accepted this long after the mailboxes were made is given up: its end-connect "
     "fails with ERR_FAILED"},
    {"GWCLIENTSHM_HANDSHAKE_CYCLES", GWCLIENTSHM_HANDSHAKE_CYCLES,
     "the pending connects take their next handshake step every this many communication cycles"},
    {"GWCLIENTSHM_POLL_MS", GWCLIENTSHM_POLL_MS,
     "the poll thread looks for room and data in the mailboxes this often"},
    {"GWCLIENTSHM_STOP_WAIT_MS", GWCLIENTSHM_STOP_WAIT_MS,
     "at the end of communication the poll thread, which looks again every GWCLIENTSHM_POLL_MS, is waited for this long "
     "before it is forced; a poll thread that fails while it is asked to end is not started again"},
};

#define GWCSHM_LOG(cls, err, ...) LogAdd(nullptr, CMPID_CmpGwClientCommDrvShm, (cls), (err), 0, __VA_ARGS__)

using namespace gwshm;

namespace {

COMPONENT_INIT_RECORD s_cm;

enum : RTS_UI32 { kPhaseNone = 0, kPhaseWaiting = 1, kPhaseConnected = 2 };

/* What this process keeps per slot of the service object. */
struct ClientSlot {
    bool bOwned = false;   /* reserved by this process */
    /* The mailboxes this process made (they go with it) and their descriptors for the transfers */
    RTS_HANDLE hToGateway = RTS_INVALID_HANDLE;
    RTS_HANDLE hToClient = RTS_INVALID_HANDLE;
    ShmFile toGateway;
    ShmFile toClient;
    RTS_UI32 phase = 0;
    bool bFailed = false;
    bool bPendingConnect = false; /* begin-connect done, end-connect not yet */
    RTS_UI32 ulCreated = 0;       /* ms, when the mailboxes were created */
    GW_ASYNC_RESULT async = {};   /* copy of the caller's record */
    bool bCanSendReported = false;
    bool bDataReported = false;
};

struct ClientState {
    RTS_HANDLE hLock = RTS_INVALID_HANDLE;
    Service service;
    RTS_HANDLE hDriver = RTS_INVALID_HANDLE;
    RTS_HANDLE hPollTask = RTS_INVALID_HANDLE;
    PF_GW_CLIENT_CONNECTION_READY pfReady = nullptr;
    RTS_UI32 ulCycle = 0;
    bool bBaseFixed = false;
    char szBase[kMaxBaseName + 1] = {};
    ClientSlot slots[kSlots];
};
ClientState s_c;
/* The poll thread is asked to end: its exception handler, which may run while the thread is forced,
   starts no new one. */
std::atomic<bool> s_bPollStopping{false};

RTS_WCHAR s_wszName[] = {'S', 'h', 'a', 'r', 'e', 'd', 'M', 'e', 'm', 'o', 'r', 'y', 0};
GW_COMM_DRIVER_PARAMETER s_params[1];

void ClearState() { s_c = ClientState{}; }

void Lock() { SysSemEnter(s_c.hLock); }
void Unlock() { SysSemLeave(s_c.hLock); }

/* The slot of a connection handle. The service record changes under the lock (a connect opens it,
   the exit closes it), so whether it is open is asked there, by the caller. */
bool SlotOf(RTS_HANDLE hConnection, RTS_UI32 *pSlot)
{
    RTS_UINTPTR v = (RTS_UINTPTR)hConnection;
    if (v >= kSlots || !RtsHandleValid(s_c.hLock))
        return false;
    *pSlot = (RTS_UI32)v;
    return true;
}

/* The slot is no longer this process's: its lock goes (after its last state change), so that the
   gateway and other clients see it handed back. */
void ReleaseSlot(RTS_UI32 slot)
{
    s_c.slots[slot] = ClientSlot{};
    gwshm::Unlock(s_c.service.file, LockRange::Slot, slot);
}

void DeleteMailboxes(ClientSlot &s)
{
    FileClose(s.toGateway);
    FileClose(s.toClient);
    if (RtsHandleValid(s.hToGateway))
        SysSharedMemoryDelete(s.hToGateway);
    if (RtsHandleValid(s.hToClient))
        SysSharedMemoryDelete(s.hToClient);
    s.hToGateway = s.hToClient = RTS_INVALID_HANDLE;
}

/* A new mailbox; one left by an earlier connection on this slot is removed and made anew. The
   transfers go through the descriptor f. */
RTS_HANDLE CreateMailbox(const char *pszName, ShmFile &f)
{
    RTS_SIZE size = kMailboxSize;
    RTS_RESULT r = ERR_OK;
    RTS_HANDLE h = SysSharedMemoryCreate(pszName, nullptr, &size, &r);
    if (RtsHandleValid(h) && r == ERR_DUPLICATE) {
        SysSharedMemoryDelete(h);
        size = kMailboxSize;
        h = SysSharedMemoryCreate(pszName, nullptr, &size, &r);
    }
    if (RtsHandleValid(h) && (size < kMailboxSize || !FileOpen(f, pszName))) {
        SysSharedMemoryDelete(h);
        h = RTS_INVALID_HANDLE;
    }
    return RtsHandleValid(h) ? h : RTS_INVALID_HANDLE;
}

/* The base name for a connect: the value given, or the process's name, or the default. */
RTS_RESULT ChooseBaseName(GW_PARAMETER_LIST *pParameters)
{
    const char *pszValue = nullptr;
    if (pParameters != nullptr && pParameters->nCount > 0) {
        if (pParameters->nCount > 1 || pParameters->pValues == nullptr)
            return ERR_PARAMETER;
        const GW_PARAMETER_VALUE &v = pParameters->pValues[0];
        if (v.ulParameterId != 0 || v.ulType != GW_PARAM_TYPE_STRING)
            return ERR_PARAMETER;
        pszValue = static_cast<const char *>(v.pValue);
        if (pszValue != nullptr && pszValue[0] == 0)
            pszValue = nullptr;
    }
    if (pszValue == nullptr) {
        if (!s_c.bBaseFixed)
            strcpy(s_c.szBase, kDefaultBaseName);
        s_c.bBaseFixed = true;
        return ERR_OK;
    }
    if (s_c.bBaseFixed)
        return strcmp(s_c.szBase, pszValue) == 0 ? ERR_OK : ERR_PARAMETER;
    if (strlen(pszValue) > kMaxBaseName)
        return ERR_PARAMETER;
    strcpy(s_c.szBase, pszValue);
    s_c.bBaseFixed = true;
    return ERR_OK;
}

bool HeaderValid(const Service &s)
{
    RTS_UI8 b[GWSHM_HEADER_SIZE];
    GwShmServiceHeader h;
    return FileRead(s.file, 0, b, sizeof(b)) && GwShmServiceHeaderDecode(b, sizeof(b), &h) == GwShmDecode::Ok;
}

/* Opens the gateway's service object once per process and checks it. */
bool OpenService()
{
    if (!ServiceValid(s_c.service)) {
        RTS_SIZE size = kServiceSize;
        RTS_RESULT r = ERR_OK;
        RTS_HANDLE h = SysSharedMemoryOpen(s_c.szBase, nullptr, &size, &r);
        if (!RtsHandleValid(h)) {
            GWCSHM_LOG(LOG_ERROR, r, "Could not open service channel sharedmemory <name>%s</name>", s_c.szBase);
            return false;
        }
        if (SysSharedMemoryGetPointer(h, &r) == nullptr) {
            GWCSHM_LOG(LOG_ERROR, r, "Could not get pointer to sharedmemory");
            SysSharedMemoryClose(h);
            return false;
        }
        if (!FileOpen(s_c.service.file, s_c.szBase)) {
            GWCSHM_LOG(LOG_ERROR, ERR_NO_OBJECT, "Could not open service channel sharedmemory <name>%s</name>", s_c.szBase);
            SysSharedMemoryClose(h);
            return false;
        }
        s_c.service.hMap = h;
    }
    return HeaderValid(s_c.service);
}

/* Sets a connect's event and calls its callback, outside the lock, on a copy of its record taken
   under the lock: once the event is set, end-connect may clear the slot. */
void Complete(GW_ASYNC_RESULT *p)
{
    if (RtsHandleValid(p->hEvent))
        SysEventSet(p->hEvent);
    if (p->pfCallback != nullptr)
        p->pfCallback(p);
}

/* The connect of a slot ends as failed: mailboxes gone, slot free again. */
void Fail(RTS_UI32 slot, RTS_UI32 fromState)
{
    ClientSlot &s = s_c.slots[slot];
    s.bFailed = true;
    DeleteMailboxes(s);
    SwapState(s_c.service, slot, fromState, kFree);
    s.phase = kPhaseNone;
}

/* One slot of the handshake step (under the lock); true when the connect completed. */
bool HandshakeSlot(RTS_UI32 slot, RTS_UI32 now)
{
    if (slot >= kSlots)
        return false;
    ClientSlot &s = s_c.slots[slot];
    if (!s.bOwned || !s.bPendingConnect)
        return false;
    /* Ended as failed and completed once: it waits for its end-connect, which deletes the event. */
    if (s.bFailed && s.phase == kPhaseNone)
        return false;
    RTS_UI32 state = 0;
    if (!GetState(s_c.service, slot, &state))
        state = kRefused;
    if (s.phase == kPhaseNone && state == kReserved) {
        char toGateway[kMaxBaseName + 32], toClient[kMaxBaseName + 32];
        MailboxNames(s_c.szBase, slot, toGateway, toClient);
        s.hToGateway = CreateMailbox(toGateway, s.toGateway);
        if (!RtsHandleValid(s.hToGateway))
            GWCSHM_LOG(LOG_ERROR, ERR_FAILED, "Could not create sharedmemory to Gateway");
        s.hToClient = RtsHandleValid(s.hToGateway) ? CreateMailbox(toClient, s.toClient) : RTS_INVALID_HANDLE;
        if (RtsHandleValid(s.hToGateway) && !RtsHandleValid(s.hToClient))
            GWCSHM_LOG(LOG_ERROR, ERR_FAILED, "Could not create sharedmemory to GwClient");
        if (!RtsHandleValid(s.hToClient)) {
            Fail(slot, kReserved);
            return true;
        }
        ClearMailboxRecords(s_c.service, slot);
        s.ulCreated = now;
        if (!SwapState(s_c.service, slot, kReserved, kWaiting)) {
            Fail(slot, kReserved);
            return true;
        }
        s.phase = kPhaseWaiting;
        return false;
    }
    if (s.phase == kPhaseNone) {
        /* The reservation was taken from us (another process or a foreign value). */
        Fail(slot, state);
        return true;
    }
    if (s.phase != kPhaseWaiting)
        return false;
    if (state == kAccepted) {
        s.bFailed = false;
        s.phase = kPhaseConnected;
        return true;
    }
    if (state == kRefused || !GwShmStateValid(state)) {
        Fail(slot, state);
        return true;
    }
    if (now - s.ulCreated > GWCLIENTSHM_GIVE_UP_MS) {
        /* Give up; should the gateway accept just now, the connection stands. */
        if (SwapState(s_c.service, slot, kWaiting, kFree)) {
            s.bFailed = true;
            DeleteMailboxes(s);
            s.phase = kPhaseNone;
            return true;
        }
        if (GetState(s_c.service, slot, &state) && state == kAccepted) {
            s.bFailed = false;
            s.phase = kPhaseConnected;
            return true;
        }
        Fail(slot, state);
        return true;
    }
    return false;
}

void HandshakeStep()
{
    if (!RtsHandleValid(s_c.hLock))
        return;
    bool done[kSlots] = {};
    GW_ASYNC_RESULT records[kSlots] = {};
    const RTS_UI32 now = SysTimeGetMs();
    Lock();
    if (!ServiceValid(s_c.service)) {
        Unlock();
        return;
    }
    for (RTS_UI32 i = 0; i < kSlots; i++) {
        done[i] = HandshakeSlot(i, now);
        if (done[i])
            records[i] = s_c.slots[i].async;
    }
    Unlock();
    for (RTS_UI32 i = 0; i < kSlots; i++)
        if (done[i])
            Complete(&records[i]);
    Lock();
    for (RTS_UI32 i = 0; i < kSlots && ServiceValid(s_c.service); i++) {
        RTS_UI32 state = 0;
        if (GetState(s_c.service, i, &state) && state == kRefused) {
            DeleteMailboxes(s_c.slots[i]);
            SwapState(s_c.service, i, kRefused, kFree);
        }
    }
    Unlock();
}

/* ---- poll thread ---- */

RTS_RESULT PollException(RTS_HANDLE hTask, RTS_UI32 ulException, CPU_CONTEXT *pContext);

void PollOnce()
{
    bool canSend[kSlots] = {}, data[kSlots] = {};
    Lock();
    for (RTS_UI32 i = 0; i < kSlots && ServiceValid(s_c.service); i++) {
        ClientSlot &s = s_c.slots[i];
        GwShmSlotRecord rec;
        if (!s.bOwned || s.phase != kPhaseConnected || ReadSlot(s_c.service, i, &rec) != GwShmDecode::Ok ||
            rec.ulState != kAccepted)
            continue;
        if (!s.bCanSendReported && rec.toGateway.ulPresent == 0)
            canSend[i] = s.bCanSendReported = true;
        if (!s.bDataReported && rec.toClient.ulPresent == 1)
            data[i] = s.bDataReported = true;
    }
    PF_GW_CLIENT_CONNECTION_READY pf = s_c.pfReady;
    RTS_HANDLE hDriver = s_c.hDriver;
    Unlock();
    if (pf == nullptr)
        return;
    for (RTS_UI32 i = 0; i < kSlots; i++) {
        if (canSend[i])
            pf(hDriver, (RTS_HANDLE)(RTS_UINTPTR)i, GW_READY_WRITABLE);
        if (data[i])
            pf(hDriver, (RTS_HANDLE)(RTS_UINTPTR)i, GW_READY_READABLE);
    }
}

RTS_RESULT PollBody(TASK_BODY_PARAM *pParam)
{
    SysTaskEnter(pParam->hTask);
    while (!pParam->bExit) {
        PollOnce();
        SysTaskWaitSleep(pParam->hTask, GWCLIENTSHM_POLL_MS);
    }
    SysTaskLeave(pParam->hTask);
    SysTaskEnd(pParam->hTask, 0);
    return ERR_OK;
}

void StartPoll()
{
    s_bPollStopping.store(false);
    RTS_RESULT r = ERR_OK;
    RTS_HANDLE h = SysTaskCreate2("GwClientCommDrvShm", "Communication", PollBody, nullptr, GWCLIENTSHM_POLL_PRIORITY, 0, 0,
                                  PollException, &r);
    if (!RtsHandleValid(h)) {
        s_c.hPollTask = RTS_INVALID_HANDLE;
        GWCSHM_LOG(LOG_ERROR, r, "Could not create the poll thread");
        return;
    }
    s_c.hPollTask = h;
    SysTaskResume(h);
}

RTS_RESULT PollException(RTS_HANDLE, RTS_UI32 ulException, CPU_CONTEXT *pContext)
{
    CPU_CONTEXT c = pContext != nullptr ? *pContext : CPU_CONTEXT{};
    GWCSHM_LOG(LOG_EXCEPTION, ulException, "*EXCEPTION* <task>%s</task> <IP>0x%x</IP> <BP>0x%x</BP> <SP>0x%x</SP>",
               "GwClientCommDrvShm", static_cast<unsigned>(c.IP), static_cast<unsigned>(c.BP), static_cast<unsigned>(c.SP));
    if (!s_bPollStopping.load())
        StartPoll();
    return ERR_OK;
}

void StopPoll()
{
    if (!RtsHandleValid(s_c.hPollTask))
        return;
    s_bPollStopping.store(true);
    SysTaskSetExit(s_c.hPollTask);
    SysTaskExit(s_c.hPollTask, GWCLIENTSHM_STOP_WAIT_MS);
    s_c.hPollTask = RTS_INVALID_HANDLE;
}

/* ---- hooks ---- */

void Init3()
{
    RTS_RESULT r = ERR_OK;
    s_c.hLock = SysSemCreate(&r);
    if (!RtsHandleValid(s_c.hLock)) {
        s_c.hLock = RTS_INVALID_HANDLE;
        return;
    }
    const char *names = "ShmBaseName";
    RTS_UI32 i = 0;
    for (; names[i] != 0 && i + 1 < GW_COMM_DRIVER_PARAM_NAME_UNITS; i++)
        s_params[0].wszName[i] = static_cast<RTS_UI8>(names[i]);
    s_params[0].wszName[i] = 0;
    s_params[0].ulParameterId = 0;
    s_params[0].ulType = GW_PARAM_TYPE_STRING;
    s_params[0].pDefault = kDefaultBaseName;
    static GW_CLIENT_COMM_DRIVER ops = {GwClientCommDrvShmBeginConnect, GwClientCommDrvShmEndConnect, GwClientCommDrvShmSend,
                                        GwClientCommDrvShmReceive, GwClientCommDrvShmClose};
    GW_CLIENT_COMM_DRIVER_INFO info = {};
    info.hDriver = RTS_INVALID_HANDLE;
    info.guid = GW_GUID_CLIENT_DRIVER_SHM;
    info.pwszName = s_wszName;
    info.nParameters = 1;
    info.pParameters = s_params;
    info.ulAttributes = GW_CLIENT_DRIVER_ATTRIBUTES;
    auto pfRegister = CmpImportOptional<PF_GW_CLIENT_REGISTER_COMM_DRV>(s_cm, "GWClientRegisterCommDrv");
    s_c.pfReady = CmpImportOptional<PF_GW_CLIENT_CONNECTION_READY>(s_cm, "GWClientConnectionReady");
    if (pfRegister == nullptr || pfRegister(&ops, &info, &s_c.hDriver) != ERR_OK)
        GWCSHM_LOG(LOG_ERROR, ERR_FAILED, "Failed to register with the gwclient");
}

void Exit3()
{
    if (!RtsHandleValid(s_c.hLock))
        return;
    Lock();
    for (RTS_UI32 i = 0; i < kSlots; i++) {
        ClientSlot &s = s_c.slots[i];
        if (!s.bOwned)
            continue;
        DeleteMailboxes(s);
        /* A connect nobody ended: its event goes with the driver. */
        if (s.bPendingConnect && RtsHandleValid(s.async.hEvent))
            SysEventDelete(s.async.hEvent);
        RTS_UI32 state = 0;
        if (ServiceValid(s_c.service) && GetState(s_c.service, i, &state) && state != kFree)
            SwapState(s_c.service, i, state, kClientClosed);
        ReleaseSlot(i);
    }
    FileClose(s_c.service.file);
    if (RtsHandleValid(s_c.service.hMap))
        SysSharedMemoryClose(s_c.service.hMap);
    s_c.service.hMap = RTS_INVALID_HANDLE;
    Unlock();
}

} // namespace

extern "C" {

RTS_RESULT GwClientCommDrvShmBeginConnect(GW_PARAMETER_LIST *pParameters, RTS_HANDLE *phConnection, GW_ASYNC_RESULT *pAsyncResult)
{
    if (pAsyncResult == nullptr) {
        GWCSHM_LOG(LOG_ERROR, ERR_FAILED, "Synchronous calls to BeginConnect not yet supported");
        return ERR_FAILED;
    }
    if (!RtsHandleValid(s_c.hLock))
        return ERR_FAILED;
    Lock();
    RTS_RESULT r = ChooseBaseName(pParameters);
    if (r == ERR_OK && !OpenService())
        r = ERR_FAILED;
    Unlock();
    if (r == ERR_FAILED)
        GWCSHM_LOG(LOG_ERROR, ERR_FAILED, "Service shared memory not available");
    if (r != ERR_OK)
        return r;
    RTS_RESULT rEvent = ERR_OK;
    RTS_HANDLE hEvent = SysEventCreate(nullptr, &rEvent);
    if (!RtsHandleValid(hEvent))
        return ERR_FAILED;
    Lock();
    /* A slot is this process's while it holds the slot's lock: a slot whose lock another client
       holds is taken, whatever its state shows, and the lock tells the gateway this client lives.
       Only a slot that shows free is tried, so that the lock is never seen on another's slot. */
    RTS_UI32 slot = kSlots;
    for (RTS_UI32 i = 0; i < kSlots && slot == kSlots; i++) {
        RTS_UI32 state = 0;
        if (s_c.slots[i].bOwned || !GetState(s_c.service, i, &state) || state != kFree ||
            !TryLock(s_c.service.file, LockRange::Slot, i))
            continue;
        if (SwapState(s_c.service, i, kFree, kReserved))
            slot = i;
        else
            gwshm::Unlock(s_c.service.file, LockRange::Slot, i);
    }
    if (slot == kSlots) {
        Unlock();
        SysEventDelete(hEvent);
        return ERR_NUMPENDING;
    }
    ClientSlot &s = s_c.slots[slot];
    s = ClientSlot{};
    s.bOwned = true;
    s.bPendingConnect = true;
    pAsyncResult->ulRequestId = slot;
    pAsyncResult->hEvent = hEvent;
    s.async = *pAsyncResult;
    Unlock();
    if (phConnection != nullptr)
        *phConnection = RTS_INVALID_HANDLE;
    return ERR_PENDING;
}

RTS_RESULT GwClientCommDrvShmEndConnect(GW_ASYNC_RESULT *pAsyncResult, RTS_HANDLE *phConnection)
{
    if (pAsyncResult == nullptr || !RtsHandleValid(s_c.hLock))
        return ERR_PARAMETER;
    RTS_UI32 slot = pAsyncResult->ulRequestId;
    Lock();
    bool bKnown = slot < kSlots && s_c.slots[slot].bOwned && s_c.slots[slot].bPendingConnect &&
                  RtsHandleValid(s_c.slots[slot].async.hEvent) && s_c.slots[slot].async.hEvent == pAsyncResult->hEvent;
    RTS_HANDLE hEvent = bKnown ? s_c.slots[slot].async.hEvent : RTS_INVALID_HANDLE;
    Unlock();
    if (!bKnown)
        return ERR_PARAMETER;
    SysEventWait(hEvent, -1);
    SysEventDelete(hEvent);
    Lock();
    ClientSlot &s = s_c.slots[slot];
    s.async.hEvent = RTS_INVALID_HANDLE;
    s.bPendingConnect = false;
    bool bFailed = s.bFailed || s.phase != kPhaseConnected;
    if (bFailed) {
        RTS_UI32 state = 0;
        if (GetState(s_c.service, slot, &state) && state == kReserved)
            SwapState(s_c.service, slot, kReserved, kFree);
        DeleteMailboxes(s);
        ReleaseSlot(slot);
    }
    Unlock();
    if (bFailed)
        return ERR_FAILED;
    if (phConnection != nullptr)
        *phConnection = (RTS_HANDLE)(RTS_UINTPTR)slot;
    return ERR_OK;
}

RTS_RESULT GwClientCommDrvShmSend(RTS_HANDLE hConnection, const RTS_UI8 *pData, RTS_UI32 ulLength, RTS_UI32 *pulSent)
{
    if (pulSent != nullptr)
        *pulSent = 0;
    RTS_UI32 slot = 0;
    if (!SlotOf(hConnection, &slot))
        return ERR_CONNECTION_LOST;
    Lock();
    if (!ServiceValid(s_c.service)) {
        Unlock();
        return ERR_CONNECTION_LOST;
    }
    ClientSlot &s = s_c.slots[slot];
    RTS_RESULT r = s.bOwned && s.phase == kPhaseConnected
                       ? MailboxSend(s_c.service, slot, GwShmDirection::ToGateway, s.toGateway, pData, ulLength, pulSent)
                       : ERR_PENDING;
    if (r == ERR_OK)
        s.bCanSendReported = false;
    Unlock();
    return r;
}

RTS_RESULT GwClientCommDrvShmReceive(RTS_HANDLE hConnection, GW_COMM_BUFFER *pBuffer, RTS_UI32 ulRoom)
{
    if (pBuffer == nullptr)
        return ERR_PARAMETER;
    pBuffer->ulCount = 0;
    RTS_UI32 slot = 0;
    if (!SlotOf(hConnection, &slot))
        return ERR_CONNECTION_LOST;
    Lock();
    if (!ServiceValid(s_c.service)) {
        Unlock();
        return ERR_CONNECTION_LOST;
    }
    ClientSlot &s = s_c.slots[slot];
    RTS_RESULT r = s.bOwned && s.phase == kPhaseConnected
                       ? MailboxReceive(s_c.service, slot, GwShmDirection::ToClient, s.toClient, pBuffer->pData, ulRoom,
                                        &pBuffer->ulCount)
                       : ERR_PENDING;
    if (r == ERR_OK)
        s.bDataReported = false;
    Unlock();
    return r;
}

RTS_RESULT GwClientCommDrvShmClose(RTS_HANDLE hConnection)
{
    RTS_UI32 slot = 0;
    if (!SlotOf(hConnection, &slot))
        return ERR_PARAMETER;
    Lock();
    if (!ServiceValid(s_c.service)) {
        Unlock();
        return ERR_PARAMETER;
    }
    ClientSlot &s = s_c.slots[slot];
    if (s.bOwned && !s.bPendingConnect) {
        DeleteMailboxes(s);
        /* Only a connection the gateway still holds is handed back; a slot it closed (and maybe
           gave to another client) is left alone. */
        SwapState(s_c.service, slot, kAccepted, kClientClosed);
        ReleaseSlot(slot);
    }
    Unlock();
    return ERR_OK;
}

static RTS_RESULT CmpGwClientCommDrvShmHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR)
{
    switch (ulHook) {
    case CH_INIT:
        ClearState();
        break;
    case CH_INIT3:
        Init3();
        break;
    case CH_INIT_COMM:
        if (RtsHandleValid(s_c.hLock))
            StartPoll();
        break;
    case CH_COMM_CYCLE:
        if (++s_c.ulCycle % GWCLIENTSHM_HANDSHAKE_CYCLES == 0)
            HandshakeStep();
        break;
    case CH_EXIT_COMM:
        StopPoll();
        break;
    case CH_EXIT3:
        Exit3();
        break;
    case CH_EXIT2:
        s_c.bBaseFixed = false;
        s_c.szBase[0] = 0;
        if (RtsHandleValid(s_c.hLock))
            SysSemDelete(s_c.hLock);
        s_c.hLock = RTS_INVALID_HANDLE;
        break;
    default:
        break;
    }
    return ERR_OK;
}

COMPONENT_FRAME(CmpGwClientCommDrvShm, .pCm = &s_cm, .pfHook = CmpGwClientCommDrvShmHook);

} // extern "C"
