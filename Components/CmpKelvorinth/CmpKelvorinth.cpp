// Entry and hooks of the client library's component: the running state the handlers check, the
// hook listeners and the instance pool.
#include "CmpKelvorinth.h"
#include "KelvorinthCApi.h"
#include "BackupDescription.h"
#include "BackupHostPaths.h"
#include "ComponentFrame.h"
#include "ComponentIds.h"
#include "ComponentLimits.h"
#include "CmpMemPool.h"
#include "CycVarList.h"
#include "Kelvorinth.h"
#include "KelvorinthServiceQueue.h"
#include "PLCComGateway3.h"
#include "PLCComYOVA3.h"
#include "SdbReader.h"
#include "SimValueMemory.h"
#include "ListCharge.h"
#include "SimVarList.h"
#include "XmlSymbolParser.h"

#include <atomic>

/* Limits: the setting or constant, its default, what happens when the limit is reached. */
[[maybe_unused]] static constexpr ComponentLimit kComponentLimits[] = {
    {"CMPKELVORINTH_MAX_LISTENERS", CMPKELVORINTH_MAX_LISTENERS,
     "a further hook listener is refused with ERR_FAILED"},
    {"CYCLIST_MAX_LISTS", CYCLIST_MAX_LISTS,
     "a further cyclic list of a handler is not defined: its define fails"},
    {"KELV_ASYNC_QUEUE_SLOTS", KELV_ASYNC_QUEUE_SLOTS,
     "a further asynchronous service while every slot is taken is refused with RESULT_NOT_FOUND"},
    {"KELV_SCAN_WAIT_MS", KELV_SCAN_WAIT_MS,
     "a scan still running this long after its handler's deletion began is detached: its later reports reach no one"},
    {"KELV_MAX_PARAMETER_SLOTS", KELV_MAX_PARAMETER_SLOTS,
     "a larger \"parameters\" count of a controller's configuration is read as this, with a warning"},
    {"PLCCOMGW3_DEFAULT_BUFFER_SIZE", PLCCOMGW3_DEFAULT_BUFFER_SIZE,
     "a gateway connection configured with buffer size 0 asks for this"},
    {"PLCCOMGW3_MIN_BUFFER_SIZE", PLCCOMGW3_MIN_BUFFER_SIZE,
     "a smaller configured buffer of a gateway connection is raised to it"},
    {"PLCCOMGW3_RESOLVE_WAIT_MS", PLCCOMGW3_RESOLVE_WAIT_MS,
     "a gateway name resolve still running after this long is not waited for any more"},
    {"PLCCOMYOVA3_DEFAULT_BUFFER_SIZE", PLCCOMYOVA3_DEFAULT_BUFFER_SIZE,
     "a local-router connection configured with buffer size 0 asks for this"},
    {"PLCCOMYOVA3_MIN_BUFFER_SIZE", PLCCOMYOVA3_MIN_BUFFER_SIZE,
     "a smaller configured buffer of a local-router connection is raised to it"},
    {"PLCCOMYOVA3_LOCAL_RESOLVE_MIN_MS", PLCCOMYOVA3_LOCAL_RESOLVE_MIN_MS,
     "the own node not answering an empty address within this or the connection's longer time-out: the open fails"},
    {"PLCCOMYOVA3_RESOLVE_WAIT_MS", PLCCOMYOVA3_RESOLVE_WAIT_MS,
     "a local-router name or address resolve still running after this long is not waited for any more"},
    {"BACKUP_MAX_DEPTH", BACKUP_MAX_DEPTH,
     "deeper directories on the controller are not walked by a backup, with one log line each"},
    {"BACKUP_LINE_MAX", BACKUP_LINE_MAX,
     "longer lines of a backup description are read cut to it"},
    {"CmpKelvorinth.SymbolExpansionBudget", XMLSYM_DEFAULT_EXPANSION_BUDGET,
     "an XML symbol configuration whose arrays and structures expand to more symbols is refused like a broken file "
     "(-512), before anything is built, with one log line naming the file and the budget"},
    {"SDB_MAX_VALUE_SIZE", SDB_MAX_VALUE_SIZE,
     "a binary symbol file naming a larger variable is refused as broken, by the simulation and the legacy symbol layer alike"},
    {"SDB_OWNED_PER_FILE_BYTE", SDB_OWNED_PER_FILE_BYTE,
     "a binary symbol file whose reading would build more bytes per byte of the file (the reader's slots and records, the "
     "user's symbols, names, type list and shared type texts, each allocation with its overhead), beyond the slack, is "
     "refused as broken; refused variable sections build nothing"},
    {"SDB_OWNED_SLACK", SDB_OWNED_SLACK, "the slack of that budget"},
    {"SIM_MAX_VALUE_MEMORY", SIM_MAX_VALUE_MEMORY,
     "a symbol file whose variables together need more value memory in a simulation (binary or XML) is refused like a "
     "broken file, before that memory is allocated, with one log line naming the file and the bound"},
    {"KELV_MAX_LIST_BYTES", KELV_MAX_LIST_BYTES,
     "a variable list that would hold more where it is built (the connection's records and values of any connection "
     "kind, the handler's names, per-entry arrays and reference copies): each entry its fixed cost, each variable it "
     "names its value bytes once however many entries name it, is refused at its definition or growth like one naming "
     "an unknown variable, with one log line"},
    {"KELV_MAX_ALL_LISTS_BYTES", KELV_MAX_ALL_LISTS_BYTES,
     "the same for what all variable lists of the process hold together"},
    {"XMLSYM_NAME_BYTES_PER_SYMBOL", XMLSYM_NAME_BYTES_PER_SYMBOL,
     "names of the expanded symbols taking more than this many bytes each on average are refused the same way"},
    {"XMLSYM_OWNED_PER_FILE_BYTE", XMLSYM_OWNED_PER_FILE_BYTE,
     "an XML symbol configuration whose reading would build more bytes per byte of the file (the XML library's open "
     "elements, names and largest element, the reader's types, variables and their symbols), beyond the slack, is "
     "refused like a broken file (-512) as the element that passes it arrives, with one log line naming the bound"},
    {"XMLSYM_OWNED_SLACK", XMLSYM_OWNED_SLACK, "the slack of that budget"},
    {"XMLSYM_ITEM_BYTES_MAX", XMLSYM_ITEM_BYTES_MAX,
     "an XML symbol configuration with a longer tag, comment or other item is refused the same way"},
};

namespace {

// Ties the client library to the runtime's start and stop: the hook function moves a state value
// from startup to running, passes two of the hooks on to registered listeners and owns a memory
// pool for instances. CH_INIT2 creates the pool and CH_EXIT2 deletes it, so instances can be
// created only between the two. An instance is a pool block that owns one handler, made and
// released through the C interface. State, listener table and pool handle are shared by all
// functions below; the state is atomic, and pool blocks are handed out under the pool's lock.
COMPONENT_INIT_RECORD s_cm;
std::atomic<RTS_UI32> s_ulState{CMPKELVORINTH_STATE_STARTUP};
// Zero until the first communication cycle, then 1. It makes the change to running a single
// attempt per start instead of one in each cycle.
RTS_UI32 s_ulFirstCycle = 0;

// Filled from the front: entries below s_ulListeners are in use, and no function removes a single
// one.
PF_CMPKELVORINTH_HOOK s_apfListeners[CMPKELVORINTH_MAX_LISTENERS];
RTS_UI32 s_ulListeners = 0;

alignas(16) RTS_UI8 s_poolBuffer[CMPKELVORINTH_POOL_BUFFER_SIZE];
// Valid only while the pool is fully usable, so a validity test of this handle is enough to know
// whether instances can be created.
RTS_HANDLE s_hPool = RTS_INVALID_HANDLE;

// A pool block is cast directly to an instance, so an instance larger than a block would write
// into its neighbour. Growing the structure too far stops the build here.
static_assert(sizeof(CmpKelvorinthInstance) <= CMPKELVORINTH_POOL_BLOCK_SIZE);

/* The component exports nothing: its functions are called directly. */
const EXPORT_TABLE_ROW s_noExports[] = {EXPORT_TABLE_END};

// Calls listeners in the order they were registered. What they return, if anything, is not looked
// at, so a listener cannot stop the hook or the listeners after it.
void CallListeners(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2)
{
    for (RTS_UI32 i = 0; i < s_ulListeners; i++)
        if (s_apfListeners[i] != nullptr)
            s_apfListeners[i](ulHook, ulParam1, ulParam2);
}

// Publishes the pool handle only after both the pool and its sync object exist; on any failure
// s_hPool keeps its former value and the caller gets an error code.
RTS_RESULT CreatePool()
{
    RTS_RESULT r = ERR_OK;
    RTS_HANDLE h = MemPoolCreateStatic(CMPKELVORINTH_POOL_BLOCK_SIZE, sizeof(s_poolBuffer), s_poolBuffer, &r);
    // An invalid handle must not be reported as success: if the pool call left r at ERR_OK,
    // ERR_NOMEMORY is returned instead.
    if (!RtsHandleValid(h))
        return r != ERR_OK ? r : ERR_NOMEMORY;
    if (r == ERR_OK)
        r = MemPoolCreateSyncObject(h);
    // Reached with a valid handle, so the half-made pool has to be deleted before the error goes
    // back.
    if (r != ERR_OK) {
        MemPoolDelete(h, CMPKELVORINTH_NAME);
        return r;
    }
    s_hPool = h;
    return ERR_OK;
}

void DeletePool()
{
    RTS_HANDLE h = s_hPool;
    // The shared handle is withdrawn before the pool goes, so that a new create call finds no pool
    // instead of one being deleted. A second DeletePool then does nothing.
    s_hPool = RTS_INVALID_HANDLE;
    if (RtsHandleValid(h))
        MemPoolDelete(h, CMPKELVORINTH_NAME);
}

} // namespace

extern "C" {

RTS_HANDLE CmpKelvorinth__CreateInstance(CLASSID, RTS_RESULT *pResult)
{
    // Creation by class through the component frame is refused; instances come from
    // CmpKelvorinthCreateInstance, which needs no class id.
    if (pResult != nullptr)
        *pResult = ERR_NOTIMPLEMENTED;
    return nullptr;
}

RTS_RESULT CmpKelvorinth__DeleteInstance(RTS_HANDLE) { return ERR_NOTIMPLEMENTED; }

// Unknown hooks are answered with ERR_OK; the only error that can leave this function is a failed
// pool creation in CH_INIT2.
static RTS_RESULT CmpKelvorinthHook(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2)
{
    switch (ulHook) {
    case CH_INIT:
    case CH_EXIT_COMM:
        // Clearing the counter along with the state lets the next communication cycle move the
        // state to running again.
        s_ulFirstCycle = 0;
        s_ulState = CMPKELVORINTH_STATE_STARTUP;
        break;
    case CH_INIT2: {
        // The pool comes before the listeners, so a listener may already create instances when it
        // is called. If the pool fails, no listener hears of this hook.
        RTS_RESULT r = CreatePool();
        if (r != ERR_OK)
            return r;
        CallListeners(ulHook, ulParam1, ulParam2);
        break;
    }
    case CH_EXIT2:
        // The pool is gone before the listeners are called: a listener that asks for an instance
        // at this hook gets ERR_NO_OBJECT.
        DeletePool();
        CallListeners(ulHook, ulParam1, ulParam2);
        break;
    case CH_COMM_CYCLE:
        if (s_ulFirstCycle < 1) {
            s_ulFirstCycle++;
            // The exchange succeeds only if the state is still startup. If CH_SAFEMODE came before
            // the first cycle, the counter goes from 0 to 1, the comparison fails and safe mode
            // stays. The local variable is needed because a failed exchange writes the state it
            // found into it.
            RTS_UI32 ulStartup = CMPKELVORINTH_STATE_STARTUP;
            s_ulState.compare_exchange_strong(ulStartup, CMPKELVORINTH_STATE_RUNNING);
        }
        break;
    case CH_SAFEMODE:
        s_ulState = CMPKELVORINTH_STATE_SAFEMODE;
        break;
    default:
        break;
    }
    return ERR_OK;
}

static constexpr CLASSID s_classes[] = {CMPKELVORINTH_CLASSID};
COMPONENT_FRAME(CmpKelvorinth, .pCm = &s_cm, .ulVersion = CMPKELVORINTH_VERSION, .pAppExports = s_noExports, .pExports = s_noExports,
                .pfHook = CmpKelvorinthHook, .classes = s_classes,
                .pfCreateInstance = CmpKelvorinth__CreateInstance,
                .pfDeleteInstance = CmpKelvorinth__DeleteInstance);

RTS_RESULT CmpKelvorinthRegisterHook(PF_CMPKELVORINTH_HOOK pfListener)
{
    // The same function registered twice takes two slots and is called twice; a null one takes a
    // slot too, but is skipped when the listeners are called.
    if (s_ulListeners >= CMPKELVORINTH_MAX_LISTENERS)
        return ERR_FAILED;
    s_apfListeners[s_ulListeners++] = pfListener;
    return ERR_OK;
}

RTS_UI32 CmpKelvorinthGetState(void) { return s_ulState; }

// Overwrites any state without a check. A value other than startup set before the first cycle
// survives that cycle.
void CmpKelvorinthSetState(RTS_UI32 ulState) { s_ulState = ulState; }

CmpKelvorinthInstance *CmpKelvorinthCreateInstance(RTS_RESULT *pResult)
{
    // Working on a copy makes sure that lock and unlock get the same handle, even if s_hPool is
    // withdrawn in between.
    RTS_HANDLE hPool = s_hPool;
    if (!RtsHandleValid(hPool)) {
        if (pResult != nullptr)
            *pResult = ERR_NO_OBJECT;
        // Failure is returned as RTS_INVALID_HANDLE, so testing the result for null is not enough.
        // CmpKelvorinthDeleteInstance refuses both values.
        return static_cast<CmpKelvorinthInstance *>(RTS_INVALID_HANDLE);
    }
    MemPoolLock(hPool);
    auto *p = static_cast<CmpKelvorinthInstance *>(MemPoolGetBlock2(hPool, 1, CMPKELVORINTH_NAME, nullptr));
    if (p == nullptr) {
        MemPoolUnlock(hPool);
        if (pResult != nullptr)
            *pResult = ERR_NO_OBJECT;
        return static_cast<CmpKelvorinthInstance *>(RTS_INVALID_HANDLE);
    }
    p->hKelvorinth = KelvorinthCreateFromConfig(nullptr, nullptr, nullptr);
    if (p->hKelvorinth == nullptr) {
        // The block is not on the used list yet, so putting it back is all the cleanup needed; the
        // lock must still be released on this path.
        MemPoolPutBlock(p);
        MemPoolUnlock(hPool);
        if (pResult != nullptr)
            *pResult = ERR_NO_OBJECT;
        return static_cast<CmpKelvorinthInstance *>(RTS_INVALID_HANDLE);
    }
    KelvorinthSetClientInfo(p->hKelvorinth, CMPKELVORINTH_CLIENT_PRODUCT, CMPKELVORINTH_CLIENT_VENDOR,
                            CMPKELVORINTH_CLIENT_VERSION, CMPKELVORINTH_CLIENT_TYPE);
    // Marks sText as unset, as CmpKelvorinthDeleteInstance would otherwise release a string that
    // was never made.
    p->bText = 0;
    // Comes last, so that the used list holds only blocks with a handler and a defined text flag.
    MemPoolAppendUsedBlock(p);
    MemPoolUnlock(hPool);
    if (pResult != nullptr)
        *pResult = ERR_OK;
    return p;
}

RTS_RESULT CmpKelvorinthDeleteInstance(CmpKelvorinthInstance *pInstance)
{
    if (pInstance == nullptr || pInstance == RTS_INVALID_HANDLE)
        return ERR_PARAMETER;
    // The text and the handler belong to the instance and must go before the block does, since the
    // pool knows nothing of them.
    if (pInstance->bText) {
        CMStringDelete(&pInstance->sText);
        pInstance->bText = 0;
    }
    KelvorinthDelete(pInstance->hKelvorinth);
    pInstance->hKelvorinth = nullptr;
    RTS_HANDLE hPool = s_hPool;
    if (RtsHandleValid(hPool))
        MemPoolLock(hPool);
    // Off the used list first, then back to the pool; both steps run under the pool lock when
    // there is a pool, so that a concurrent create does not see the block in between.
    MemPoolRemoveUsedBlock(pInstance);
    MemPoolPutBlock(pInstance);
    if (RtsHandleValid(hPool))
        MemPoolUnlock(hPool);
    return ERR_OK;
}

} // extern "C"

void CmpKelvorinthResetListenersForTests()
{
    // Only the listener table is emptied; the state, the cycle counter and the pool stay as they
    // are.
    s_ulListeners = 0;
    for (auto &pf : s_apfListeners)
        pf = nullptr;
}
