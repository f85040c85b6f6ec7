// Entry of CmpGwCommDrvShm: the component frame with its class, the service object of the
// shared-memory transport (owned while this gateway runs), the accept, disconnect and gone-client
// step of the communication cycle with the slots shared by local processes in turn, and the driver's
// send, receive and close functions.
#include "CmpGwCommDrvShm.h"
#include "CmpGateway.h"
#include "CmpLog.h"
#include "ComponentFrame.h"
#include "ComponentIds.h"
#include "ComponentLimits.h"
#include "GiveWay.h"
#include "GwShmService.h"
#include "GwShmSlotHolders.h"
#include "LogClasses.h"
#include "SysSem.h"
#include "SysTime.h"

#include <string.h>

/* Limits: the setting or constant, its default, what happens when the limit is reached. */
[[maybe_unused]] static constexpr ComponentLimit kComponentLimits[] = {
    {"GWSHM_SLOT_COUNT", GWSHM_SLOT_COUNT, "no free slot: a further client's connect fails on its side"},
    {"GWSHM_MAILBOX_SIZE", GWSHM_MAILBOX_SIZE, "a longer send moves this many bytes; the rest follows in later messages"},
    {"GWCOMMDRVSHM_LIVENESS_CHECK_MS", GWCOMMDRVSHM_LIVENESS_CHECK_MS,
     "the slots are looked at for clients that are gone this often; a gone client's slot is freed then, with one "
     "log line"},
    {"GWCOMMDRVSHM_UNHELD_GRACE_MS", GWCOMMDRVSHM_UNHELD_GRACE_MS,
     "a slot left reserved, or refused, with no client holding its lock this long is freed, with one log line"},
    {"GWCOMMDRVSHM_TENURE_MS", GWCOMMDRVSHM_TENURE_MS,
     "the slots of one local process (the holder of their locks) count as one address: the last free slot is refused "
     "to a process holding as many as any (one log line per GWCOMMDRVSHM_REFUSAL_LOG_MS, \"no free slot\"); with no "
     "slot free, the slot held longest past this time of a process holding the most, if it holds more than one, gives "
     "way, so that a newcomer finds one (one log line per GWCOMMDRVSHM_REFUSAL_LOG_MS); one whose tool then waits for "
     "an answer owed keeps it until that answer, at most GWCOMMDRVSHM_HOLD_MAX_MS after its request arrived"},
    {"GWCOMMDRVSHM_HOLD_MAX_MS", GWCOMMDRVSHM_HOLD_MAX_MS, "the slot gives way as if no answer were owed"},
    {"GWCOMMDRVSHM_REFUSAL_LOG_MS", GWCOMMDRVSHM_REFUSAL_LOG_MS,
     "one refusal line and one give-way line per interval; those between are counted in the next line"},
};

#define GWSHM_LOG(cls, err, ...) LogAdd(nullptr, CMPID_CmpGwCommDrvShm, (cls), (err), 0, __VA_ARGS__)

using namespace gwshm;

namespace {

COMPONENT_INIT_RECORD s_cm;

/* What the gateway knows of a slot's client between two looks. */
struct SlotWatch {
    bool bClientLocks = false; /* the client of this occupancy was seen holding the slot's lock */
    bool bLockedBeforeAccept = false; /* ... while it reserved the slot or waited to be accepted */
    bool bUnheld = false;      /* no lock held at the last look, since ulUnheldSince */
    RTS_UI32 ulUnheldSince = 0;
    RTS_UI32 ulPid = 0;        /* the process holding its lock at the accept; 0: none found */
    RTS_UI32 ulKey = 0;        /* the slot whose address the gateway counts it under */
    RTS_UI64 ullGivenAt = 0;   /* ms of the accept */
};

/* Refusals and slots given way since the last line of their kind, and when that line was written. */
struct ShareLog {
    RTS_UI32 ulCount = 0;
    RTS_UI32 ulLast = 0;
    bool bLogged = false;
    /* Counts one more; true when a line is due now, with *pulCount the count it reports (this one
       included), which then starts again. */
    bool Due(RTS_UI32 *pulCount)
    {
        ulCount++;
        const RTS_UI32 now = SysTimeGetMs();
        /* every give-way and refusal line of the gateway and its drivers draws from one budget */
        if ((bLogged && now - ulLast < GWCOMMDRVSHM_REFUSAL_LOG_MS) || !GWShareLogLine())
            return false;
        ulLast = now;
        bLogged = true;
        *pulCount = ulCount;
        ulCount = 0;
        return true;
    }
};

struct GwShmState {
    RTS_HANDLE hLock = RTS_INVALID_HANDLE;
    Service service;
    SlotWatch watch[kSlots];
    RTS_UI32 ulLastLook = 0;
    RTS_UI64 ullDriverIndex = 0;
    /* The mailboxes of each slot, through their descriptors only */
    ShmFile toGateway[kSlots];
    ShmFile toClient[kSlots];
    char szBase[kMaxBaseName + 1] = {};
    ShareLog refusals;
    ShareLog givenWay;
};
GwShmState s_st;

void ClearState() { s_st = GwShmState{}; }

/* Removes the object only while its name still reaches it (never an object another gateway made
   under that name); the owner lock goes with the descriptor. */
void CloseService()
{
    if (RtsHandleValid(s_st.service.hMap)) {
        ShmFile named;
        const bool bOurs = FileOpen(named, s_st.szBase) && SameObject(named, s_st.service.file);
        FileClose(named);
        if (bOurs)
            SysSharedMemoryDelete(s_st.service.hMap);
        else
            SysSharedMemoryClose(s_st.service.hMap);
    }
    s_st.service.hMap = RTS_INVALID_HANDLE;
    FileClose(s_st.service.file);
}

void Lock() { SysSemEnter(s_st.hLock); }
void Unlock() { SysSemLeave(s_st.hLock); }

/* Connection handles are slot indexes. */
bool SlotOf(RTS_HANDLE hConnection, RTS_UI32 *pSlot)
{
    RTS_UINTPTR v = (RTS_UINTPTR)hConnection;
    if (v >= kSlots || !ServiceValid(s_st.service))
        return false;
    *pSlot = (RTS_UI32)v;
    return true;
}

void CloseMailboxes(RTS_UI32 slot)
{
    FileClose(s_st.toGateway[slot]);
    FileClose(s_st.toClient[slot]);
}

bool OpenMailbox(ShmFile &f, const char *pszName)
{
    if (!FileOpen(f, pszName)) {
        GWSHM_LOG(LOG_ERROR, ERR_NO_OBJECT, "Could not open sharedmem");
        return false;
    }
    return true;
}

RTS_UI64 NowMs()
{
    RTS_UI64 us = 0;
    SysTimeGetUs(&us);
    return us / 1000;
}

/* Under the driver lock: the key a newly accepted slot of process ulPid is counted under, the one
   its process's other slots have, else the lowest that no accepted slot has (its own if free). */
RTS_UI32 KeyFor(RTS_UI32 slot, RTS_UI32 ulPid)
{
    bool used[kSlots] = {};
    for (RTS_UI32 k = 0; k < kSlots; k++) {
        RTS_UI32 state = 0;
        if (k == slot || !GetState(s_st.service, k, &state) || state != kAccepted)
            continue;
        if (ulPid != 0 && s_st.watch[k].ulPid == ulPid)
            return s_st.watch[k].ulKey;
        used[s_st.watch[k].ulKey] = true;
    }
    if (!used[slot])
        return slot;
    for (RTS_UI32 k = 0; k < kSlots; k++)
        if (!used[k])
            return k;
    return slot;
}

/* Under the driver lock: whether slot, the last free one, is refused to its process ulPid as it
   holds as many slots as any process (slots whose lock holder is unknown count apart). */
bool LastSlotRefused(RTS_UI32 slot, RTS_UI32 ulPid, RTS_UI32 *pulHeld)
{
    RTS_UI32 free = 0, mine = 0, most = 0;
    RTS_UI32 counts[kSlots] = {};
    for (RTS_UI32 k = 0; k < kSlots; k++) {
        RTS_UI32 state = 0;
        if (!GetState(s_st.service, k, &state))
            continue;
        free += state == kFree ? 1 : 0;
        if (k == slot || state != kAccepted || s_st.watch[k].ulPid == 0)
            continue;
        const RTS_UI32 c = ++counts[s_st.watch[k].ulKey];
        most = c > most ? c : most;
        mine += s_st.watch[k].ulPid == ulPid ? 1 : 0;
    }
    *pulHeld = mine;
    return free == 0 && ulPid != 0 && most > 0 && mine >= most;
}

/* Opens the mailboxes of a slot a client prepared and reports the new connection. */
void Accept(RTS_UI32 slot)
{
    /* Who holds the slot's lock: the slots of one process count as one address. */
    RTS_UI32 pids[kSlots] = {};
    GwShmFindSlotHolders(s_st.service.file, pids);
    char toGateway[kMaxBaseName + 32], toClient[kMaxBaseName + 32];
    MailboxNames(s_st.szBase, slot, toGateway, toClient);
    Lock();
    const bool bHeld = HeldElsewhere(s_st.service.file, LockRange::Slot, slot);
    if (!bHeld && s_st.watch[slot].bLockedBeforeAccept) {
        /* Its client held the lock while it prepared the slot and holds it no more: it died before
           this accept. Not accepted; the slot is free again at once. */
        const bool bFreed = SwapState(s_st.service, slot, kWaiting, kFree);
        s_st.watch[slot] = SlotWatch{};
        Unlock();
        if (bFreed)
            GWSHM_LOG(LOG_WARNING, ERR_CONNECTION_LOST, "Slot %u of <name>%s</name> freed: its client is gone (state %u)",
                      (unsigned)slot, s_st.szBase, (unsigned)kWaiting);
        return;
    }
    const RTS_UI32 ulPid = bHeld ? pids[slot] : 0;
    RTS_UI32 held = 0;
    if (LastSlotRefused(slot, ulPid, &held)) {
        /* The last free slot is kept for a process holding fewer: this one uses what it has. */
        const bool bRefused = SwapState(s_st.service, slot, kWaiting, kRefused);
        s_st.watch[slot] = SlotWatch{};
        RTS_UI32 count = 0;
        const bool bLog = bRefused && s_st.refusals.Due(&count);
        Unlock();
        if (bLog)
            GWSHM_LOG(LOG_WARNING, ERR_NUMPENDING,
                      "GWCommDrvShm: no free slot: local process %u holds %u of %u slots, the last is kept for another; %u "
                      "turned away since the last report",
                      (unsigned)ulPid, (unsigned)held, (unsigned)kSlots, (unsigned)count);
        return;
    }
    /* A new occupancy: whether its client holds the slot's lock is learnt afresh. */
    s_st.watch[slot] = SlotWatch{};
    s_st.watch[slot].bClientLocks = bHeld;
    s_st.watch[slot].ulPid = ulPid;
    s_st.watch[slot].ulKey = KeyFor(slot, ulPid);
    s_st.watch[slot].ullGivenAt = NowMs();
    const RTS_UI32 key = s_st.watch[slot].ulKey;
    bool bOpen = OpenMailbox(s_st.toGateway[slot], toGateway) && OpenMailbox(s_st.toClient[slot], toClient);
    Unlock();
    bool bOk = bOpen && GWClientConnect2(s_st.ullDriverIndex, (RTS_HANDLE)(RTS_UINTPTR)slot, GW_LOCAL_SLOT_ADDRESS(key)) == ERR_OK;
    Lock();
    if (bOk && !SwapState(s_st.service, slot, kWaiting, kAccepted)) {
        /* The client gave up meanwhile: it is not there to talk to. */
        bOk = false;
        Unlock();
        GWClientDisconnect(s_st.ullDriverIndex, (RTS_HANDLE)(RTS_UINTPTR)slot);
        Lock();
    }
    if (!bOk) {
        CloseMailboxes(slot);
        SwapState(s_st.service, slot, kWaiting, kRefused);
    }
    Unlock();
}

/* Frees the slots whose client is gone (under the driver lock), every
   GWCOMMDRVSHM_LIVENESS_CHECK_MS: a client that held the slot's lock and holds it no more (its
   process ended without handing the slot back: the kernel dropped its lock), and a slot left
   reserved or refused with no lock held for GWCOMMDRVSHM_UNHELD_GRACE_MS (a client that holds no
   lock and is gone; a live one hands such a slot back well before). Accepted slots are marked in
   disconnected for the caller to report. */
void FreeGoneClients(bool (&disconnected)[kSlots])
{
    const RTS_UI32 now = SysTimeGetMs();
    if (now - s_st.ulLastLook < GWCOMMDRVSHM_LIVENESS_CHECK_MS)
        return;
    s_st.ulLastLook = now;
    for (RTS_UI32 i = 0; i < kSlots; i++) {
        SlotWatch &w = s_st.watch[i];
        RTS_UI32 state = 0;
        if (!GetState(s_st.service, i, &state))
            continue;
        if (state == kFree)
            w = SlotWatch{};
        if (state != kReserved && state != kAccepted && state != kRefused)
            continue;
        if (HeldElsewhere(s_st.service.file, LockRange::Slot, i)) {
            w.bClientLocks = state != kReserved ? true : w.bClientLocks;
            w.bUnheld = false;
            continue;
        }
        if (!w.bUnheld) {
            w.bUnheld = true;
            w.ulUnheldSince = now;
        }
        const bool bLockDropped = w.bClientLocks && state != kReserved;
        const bool bLeft = state != kAccepted && now - w.ulUnheldSince >= GWCOMMDRVSHM_UNHELD_GRACE_MS;
        if (!bLockDropped && !bLeft)
            continue;
        CloseMailboxes(i);
        if (!SwapState(s_st.service, i, state, kFree))
            continue;
        w = SlotWatch{};
        disconnected[i] = disconnected[i] || state == kAccepted;
        GWSHM_LOG(LOG_WARNING, ERR_CONNECTION_LOST, "Slot %u of <name>%s</name> freed: its client is gone (state %u)",
                  (unsigned)i, s_st.szBase, (unsigned)state);
    }
}

/* With no slot free, the slot held longest past GWCOMMDRVSHM_TENURE_MS of the process holding the
   most, when it holds more than one, gives way, so that a further local process finds a slot; one
   whose tool waits for an answer owed since before its tenure ended keeps it until that answer. */
void GiveWayWhenFull()
{
    GiveWayEntry entries[kSlots] = {};
    RTS_UI32 counts[kSlots] = {};
    RTS_UI32 most = 0;
    bool bFree = false;
    Lock();
    for (RTS_UI32 k = 0; k < kSlots; k++) {
        RTS_UI32 state = 0;
        if (!GetState(s_st.service, k, &state))
            continue;
        bFree = bFree || state == kFree;
        if (state != kAccepted || s_st.watch[k].ulPid == 0)
            continue;
        entries[k] = GiveWayEntry{true, s_st.watch[k].ulKey, s_st.watch[k].ullGivenAt, 0};
        const RTS_UI32 c = ++counts[s_st.watch[k].ulKey];
        most = c > most ? c : most;
    }
    Unlock();
    if (bFree || most < 2)
        return;
    const RTS_UI64 now = NowMs();
    for (RTS_UI32 k = 0; k < kSlots; k++) {
        if (!entries[k].bOccupied || counts[entries[k].ullAddress] != most)
            continue;
        RTS_UI32 flags = 0, owedMs = 0;
        GWClientActivity(s_st.ullDriverIndex, (RTS_HANDLE)(RTS_UINTPTR)k, &flags, &owedMs);
        const RTS_UI64 since = now > owedMs ? now - owedMs : 0;
        if ((flags & GW_CLIENT_WAITING) != 0 && since < entries[k].ullGivenAt + GWCOMMDRVSHM_TENURE_MS)
            entries[k].ullHeldUntil = since + GWCOMMDRVSHM_HOLD_MAX_MS;
    }
    /* A key no slot has stands for the newcomer that finds no slot. */
    const GiveWayChoice choice =
        GiveWayPick(kSlots, kSlots, now, GWCOMMDRVSHM_TENURE_MS, [&](size_t k) { return entries[k]; });
    if (choice.verdict != GiveWayVerdict::Take)
        return;
    const RTS_UI32 slot = static_cast<RTS_UI32>(choice.index);
    const RTS_UI32 ulPid = s_st.watch[slot].ulPid;
    GWClientDisconnect(s_st.ullDriverIndex, (RTS_HANDLE)(RTS_UINTPTR)slot);
    GwCommDrvShmClose((RTS_HANDLE)(RTS_UINTPTR)slot);
    Lock();
    RTS_UI32 count = 0;
    const bool bLog = s_st.givenWay.Due(&count);
    Unlock();
    if (bLog)
        GWSHM_LOG(LOG_WARNING, ERR_NUMPENDING,
                  "GWCommDrvShm: no free slot: local process %u gave up slot %u, held longest of the %u it holds (%u)",
                  (unsigned)ulPid, (unsigned)slot, (unsigned)most, (unsigned)count);
}

void CycleStep()
{
    if (!ServiceValid(s_st.service) || !RtsHandleValid(s_st.hLock))
        return;
    bool closed[kSlots] = {};
    Lock();
    for (RTS_UI32 i = 0; i < kSlots; i++) {
        RTS_UI32 state = 0;
        if (!GetState(s_st.service, i, &state))
            continue;
        if (state == kClientClosed) {
            CloseMailboxes(i);
            closed[i] = SwapState(s_st.service, i, kClientClosed, kFree);
            s_st.watch[i] = SlotWatch{};
        } else if (state == kFree) {
            s_st.watch[i].bLockedBeforeAccept = false;
        } else if ((state == kReserved || state == kWaiting) && HeldElsewhere(s_st.service.file, LockRange::Slot, i)) {
            /* A client that holds the lock while it prepares the slot: should the lock be gone at
               the accept, so is the client. */
            s_st.watch[i].bLockedBeforeAccept = true;
        }
    }
    const RTS_UI32 ulLook = s_st.ulLastLook;
    FreeGoneClients(closed);
    const bool bLooked = s_st.ulLastLook != ulLook;
    Unlock();
    for (RTS_UI32 i = 0; i < kSlots; i++)
        if (closed[i])
            GWClientDisconnect(s_st.ullDriverIndex, (RTS_HANDLE)(RTS_UINTPTR)i);
    for (RTS_UI32 i = 0; i < kSlots; i++) {
        RTS_UI32 state = 0;
        Lock();
        bool bWaiting = GetState(s_st.service, i, &state) && state == kWaiting;
        Unlock();
        if (bWaiting)
            Accept(i);
    }
    if (bLooked)
        GiveWayWhenFull();
}

/* Fills a new service object: the two magic words, 0, 10, every slot free (all zero). */
bool FillService()
{
    RTS_UI8 b[kServiceSize] = {};
    RTS_UI8 header[GWSHM_HEADER_SIZE];
    GwShmServiceHeaderEncode(header);
    memcpy(b, header, sizeof(header));
    return FileWrite(s_st.service.file, 0, b, sizeof(b));
}

/* Takes the owner lock of an object of that name another gateway left behind: false while a
   running gateway holds it. The lock (on old) is kept until this gateway owns the new object. */
bool TakeOverStale(ShmFile &old)
{
    if (!FileOpen(old, s_st.szBase))
        return true; /* none there, or not ours to open: as before, the create decides */
    if (TryLock(old, LockRange::Owner))
        return true;
    FileClose(old);
    return false;
}

/* Whether the object now under the name may be removed and made anew: its owner lock is held
   through old (taken now when old holds another object's or none), so no running gateway has it. An
   object gone meanwhile, or not this user's to open, is left to the create to decide. */
bool OwnsNamed(ShmFile &old)
{
    ShmFile named;
    if (!FileOpen(named, s_st.szBase))
        return true;
    if (FileValid(old) && SameObject(named, old)) {
        FileClose(named);
        return true;
    }
    FileClose(old);
    if (TryLock(named, LockRange::Owner)) {
        old = named;
        return true;
    }
    FileClose(named);
    return false;
}

void LogHeldElsewhere()
{
    GWSHM_LOG(LOG_ERROR, ERR_DUPLICATE,
              "Shared memory <name>%s</name> is held by another running gateway: the shared-memory driver stays inactive",
              s_st.szBase);
}

void Init3()
{
    if (!RtsHandleValid(s_st.hLock))
        return;
    ShmFile old;
    if (!TakeOverStale(old)) {
        LogHeldElsewhere();
        return;
    }
    RTS_SIZE size = kServiceSize;
    RTS_RESULT r = ERR_OK;
    RTS_HANDLE h = SysSharedMemoryCreate(s_st.szBase, nullptr, &size, &r);
    if (RtsHandleValid(h) && r == ERR_DUPLICATE) {
        /* Left by an earlier run or another process: removed and made anew, owner-only, once its
           owner lock is this gateway's (a gateway that started just now may have made it since the
           first look). While this process's client side holds it, the delete unlinks nothing and
           it is reused. */
        if (!OwnsNamed(old)) {
            SysSharedMemoryClose(h);
            LogHeldElsewhere();
            return;
        }
        SysSharedMemoryDelete(h);
        size = kServiceSize;
        h = SysSharedMemoryCreate(s_st.szBase, nullptr, &size, &r);
    }
    if (!RtsHandleValid(h) || size < kServiceSize) {
        if (RtsHandleValid(h))
            SysSharedMemoryDelete(h);
        FileClose(old);
        GWSHM_LOG(LOG_ERROR, r, "Could not create sharedmem");
        return;
    }
    if (SysSharedMemoryGetPointer(h, &r) == nullptr) {
        SysSharedMemoryDelete(h);
        FileClose(old);
        GWSHM_LOG(LOG_ERROR, r, "Could not get pointer to sharedmem");
        return;
    }
    s_st.service.hMap = h;
    bool bOpen = FileOpen(s_st.service.file, s_st.szBase);
    if (bOpen && SameObject(s_st.service.file, old)) {
        /* Reused in place: the lock taken on the old descriptor is the owner's lock. */
        FileClose(s_st.service.file);
        s_st.service.file = old;
        old = ShmFile{};
    } else if (bOpen && !TryLock(s_st.service.file, LockRange::Owner)) {
        /* Another gateway made it its own meanwhile: not ours to fill or delete. */
        FileClose(old);
        FileClose(s_st.service.file);
        SysSharedMemoryClose(s_st.service.hMap);
        s_st.service.hMap = RTS_INVALID_HANDLE;
        LogHeldElsewhere();
        return;
    }
    FileClose(old);
    if (!bOpen || !FillService()) {
        CloseService();
        GWSHM_LOG(LOG_ERROR, ERR_NO_OBJECT, "Could not create sharedmem");
        return;
    }
    static GW_COMM_DRIVER ops = {GwCommDrvShmSend, GwCommDrvShmReceive, GwCommDrvShmClose};
    if (GWRegisterCommDrv(&ops, &s_st.ullDriverIndex) != ERR_OK) {
        CloseService();
        GWSHM_LOG(LOG_ERROR, ERR_FAILED, "GWCommDrvShm: Failed to register with the gateway");
        return;
    }
    GWSHM_LOG(LOG_INFO, ERR_OK, "Listening for connections on SharedMemory: <name>%s</name>", s_st.szBase);
}

void Exit3()
{
    if (!ServiceValid(s_st.service))
        return;
    Lock();
    for (RTS_UI32 i = 0; i < kSlots; i++) {
        RTS_UI32 state = 0;
        if (GetState(s_st.service, i, &state) && state != kFree)
            SetState(s_st.service, i, kRefused);
        /* A slot whose record could not be read may still hold descriptors. */
        CloseMailboxes(i);
    }
    CloseService();
    Unlock();
}

} // namespace

extern "C" {

RTS_RESULT GwCommDrvShmSend(RTS_HANDLE hConnection, const RTS_UI8 *pData, RTS_UI32 ulLength, RTS_UI32 *pulSent)
{
    if (pulSent != nullptr)
        *pulSent = 0;
    RTS_UI32 slot = 0;
    if (!SlotOf(hConnection, &slot))
        return ERR_CONNECTION_LOST;
    Lock();
    RTS_RESULT r = MailboxSend(s_st.service, slot, GwShmDirection::ToClient, s_st.toClient[slot], pData, ulLength, pulSent);
    Unlock();
    return r;
}

RTS_RESULT GwCommDrvShmReceive(RTS_HANDLE hConnection, GW_COMM_BUFFER *pBuffer)
{
    if (pBuffer == nullptr)
        return ERR_PARAMETER;
    RTS_UI32 room = pBuffer->ulCount;
    pBuffer->ulCount = 0;
    RTS_UI32 slot = 0;
    if (!SlotOf(hConnection, &slot))
        return ERR_CONNECTION_LOST;
    Lock();
    RTS_RESULT r = MailboxReceive(s_st.service, slot, GwShmDirection::ToGateway, s_st.toGateway[slot], pBuffer->pData, room,
                                   &pBuffer->ulCount);
    Unlock();
    return r;
}

RTS_RESULT GwCommDrvShmClose(RTS_HANDLE hConnection)
{
    RTS_UI32 slot = 0;
    if (!SlotOf(hConnection, &slot))
        return ERR_PARAMETER;
    Lock();
    CloseMailboxes(slot);
    /* Only a connection still held (or being accepted) is refused: a slot already handed back, or
       freed as its client was gone and maybe taken by a new client, is left alone. */
    if (!SwapState(s_st.service, slot, kAccepted, kRefused))
        SwapState(s_st.service, slot, kWaiting, kRefused);
    Unlock();
    return ERR_OK;
}

static RTS_RESULT CmpGwCommDrvShmHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR)
{
    switch (ulHook) {
    case CH_INIT:
        ClearState();
        break;
    case CH_INIT2: {
        strcpy(s_st.szBase, kDefaultBaseName);
        RTS_RESULT r = ERR_OK;
        s_st.hLock = SysSemCreate(&r);
        if (!RtsHandleValid(s_st.hLock))
            s_st.hLock = RTS_INVALID_HANDLE;
        break;
    }
    case CH_INIT3:
        Init3();
        break;
    case CH_COMM_CYCLE:
        CycleStep();
        break;
    case CH_EXIT3:
        Exit3();
        break;
    case CH_EXIT2:
        if (RtsHandleValid(s_st.hLock))
            SysSemDelete(s_st.hLock);
        s_st.hLock = RTS_INVALID_HANDLE;
        s_st.szBase[0] = 0;
        break;
    default:
        break;
    }
    return ERR_OK;
}

static constexpr CLASSID s_classes[] = {GWCOMMDRVSHM_CLASSID};
COMPONENT_FRAME(CmpGwCommDrvShm, .pCm = &s_cm, .pfHook = CmpGwCommDrvShmHook, .classes = s_classes);

} // extern "C"
