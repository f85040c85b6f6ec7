// Direct connection: loading the runtime module, binding its functions, the project identity
// check, the symbol table and variable lists. Every call that touches the runtime's symbols or
// values runs inside one SymEnterAccess/SymLeaveAccess pair.
#include "PLCComDirect.h"
#include "OwnedText.h"
#include "LogClasses.h"
#include "SysModule.h"
#include "SysSem.h"
#include "SysTimeRtc.h"
#include "ComponentFrame.h"

#include <string.h>

#include <string>

namespace {

/* A joined module path must stay below this length. */
constexpr size_t kMaxModulePath = 260;

// The pointer must come from DefineVarList of this class; the cast checks nothing, and null stays
// null for the callers to test.
DirectVarList *List(void *p) { return static_cast<DirectVarList *>(p); }

/* The runtime's access lock for one scope. Only a module that exports both halves is locked: a
   lock that could never be released would stop the runtime. */
class RuntimeAccess {
public:
    // Keeping the leave function only when both halves exist lets the one member also tell whether
    // the lock was taken.
    RuntimeAccess(PFSymEnterAccess pfEnter, PFSymLeaveAccess pfLeave)
        : m_pfLeave(pfEnter != nullptr && pfLeave != nullptr ? pfLeave : nullptr)
    {
        if (m_pfLeave != nullptr)
            pfEnter();
    }
    // Runs on every way out of the scope, so the early returns in the methods below need no
    // release of their own.
    ~RuntimeAccess()
    {
        if (m_pfLeave != nullptr)
            m_pfLeave();
    }
    // A copy would release the same lock a second time.
    RuntimeAccess(const RuntimeAccess &) = delete;
    RuntimeAccess &operator=(const RuntimeAccess &) = delete;

private:
    PFSymLeaveAccess m_pfLeave;
};

/* The caller's semaphore for one scope, when one is given. */
class CallerLock {
public:
    // A null or invalid handle means no lock. ReadVarList relies on this when it passes
    // RTS_INVALID_HANDLE.
    explicit CallerLock(RTS_HANDLE hSem) : m_hSem(RtsHandleValid(hSem) ? hSem : nullptr)
    {
        if (m_hSem != nullptr)
            SysSemEnter(m_hSem);
    }
    ~CallerLock()
    {
        if (m_hSem != nullptr)
            SysSemLeave(m_hSem);
    }
    CallerLock(const CallerLock &) = delete;
    CallerLock &operator=(const CallerLock &) = delete;

private:
    RTS_HANDLE m_hSem;
};

// Looks up one exported function. If it is missing, the pointer keeps its earlier value and
// loading goes on, so each method tests the pointers it needs.
template <typename F> void Bind(RTS_HANDLE hModule, const char *pszName, F *pf)
{
    void *p = nullptr;
    if (SysModuleGetFunctionPointer(hModule, pszName, &p) == ERR_OK && p != nullptr)
        *pf = reinterpret_cast<F>(p);
}

// Frees the value buffers and both arrays. It also copes with a half-built list from DefineVarList
// and with entries never fetched, which are null. Clearing the pointers makes a second call
// harmless.
void FreeValues(DirectVarList *l)
{
    if (l->ppValues != nullptr)
        for (RTS_UI64 i = 0; i < l->ulCount; i++)
            delete[] reinterpret_cast<RTS_UI8 *>(l->ppValues[i]);
    delete[] l->ppValues;
    delete[] l->pulCapacity;
    l->ppValues = nullptr;
    l->pulCapacity = nullptr;
}

} // namespace

// The lock lasts to the end of the enclosing block, so the place of this line decides what is
// covered. It fits once per block because the variable's name is fixed.
#define ACCESS RuntimeAccess access_(m_pfSymEnterAccess, m_pfSymLeaveAccess)

// A failed load does not throw; it shows in m_iInitStatus. The result of the project check is
// dropped on purpose: the call records the current identity, so if it stores 42, a later check
// that again finds 42 answers PLCCOM_OK and not a change.
CPLCComDirect::CPLCComDirect(const PlcConfig *pConfig, const PlcDeviceDesc *pDevice, RTS_HANDLE hLogger)
    : CPLCComBase(pConfig, pDevice, hLogger)
{
    Log(LOG_COM, 0, "CPLCComDirect: ->::CPLCComDirect(pConfig=0x%p, hLogger=0x%x)", static_cast<const void *>(pConfig),
        static_cast<unsigned>(reinterpret_cast<RTS_UINTPTR>(hLogger)));
    LoadModule();
    CheckProjectIds();
    Log(LOG_COM, 0, "CPLCComDirect: <-::CPLCComDirect()");
}

void CPLCComDirect::LoadModule()
{
    RTS_RESULT r = ERR_OK;
    m_hModule = SysModuleLoad(QUORVANE_MODULE_NAME, &r);
    // The second try, from the configured directory, is made only when loading by the bare name
    // gave no module.
    if (!RtsHandleValid(m_hModule) && m_pszDllDirectory != nullptr && m_pszDllDirectory[0] != '\0') {
        /* The directory is taken as it stands: it must end in its own separator. */
        const std::string path = std::string(m_pszDllDirectory) + QUORVANE_MODULE_NAME;
        // A joined path of 259 characters is still tried, one of 260 is not; the error of the
        // first try then stands.
        if (path.size() < kMaxModulePath)
            m_hModule = SysModuleLoad2(QUORVANE_MODULE_NAME, path.c_str(), &r);
    }
    // A valid handle with an error result also counts as a failure, and that module is unloaded
    // again before the handle is reset.
    if (!RtsHandleValid(m_hModule) || r != ERR_OK) {
        if (RtsHandleValid(m_hModule))
            SysModuleUnload(m_hModule);
        m_hModule = RTS_INVALID_HANDLE;
        Log(LOG_COM, 1, "CPLCComDirect: Can not load RTS <%s>, LastError=%ld", QUORVANE_MODULE_NAME,
            static_cast<long>(r != ERR_OK ? r : ERR_FAILED));
        m_iInitStatus = PLCCOMSTATUS_NO_DLL_FOUND;
        return;
    }
    // Nothing is bound after a failed load, since the method has returned by then. A missing
    // export does not change the status set at the end.
    Bind(m_hModule, "SymGetAllSymbols", &m_pfSymGetAllSymbols);
    Bind(m_hModule, "SymDefineVarList", &m_pfSymDefineVarList);
    Bind(m_hModule, "SymDeleteVarList", &m_pfSymDeleteVarList);
    Bind(m_hModule, "SymGetValueList", &m_pfSymGetValueList);
    Bind(m_hModule, "SymReadVarList", &m_pfSymReadVarList);
    Bind(m_hModule, "SymWriteVarList", &m_pfSymWriteVarList);
    Bind(m_hModule, "CtrlControllerStatus", &m_pfCtrlControllerStatus);
    Bind(m_hModule, "CtrlGetIdentity", &m_pfCtrlGetIdentity);
    Bind(m_hModule, "SymGetIdentity", &m_pfSymGetIdentity);
    Bind(m_hModule, "SymEnterAccess", &m_pfSymEnterAccess);
    Bind(m_hModule, "SymLeaveAccess", &m_pfSymLeaveAccess);
    Log(LOG_COM, 0, "CPLCComDirect: RTS Symbol-Interface loaded successfully!");
    m_iInitStatus = PLCCOMSTATUS_OK;
}

CPLCComDirect::~CPLCComDirect()
{
    Log(LOG_COM, 0, "CPLCComDirect: ->::~CPLCComDirect");
    Close();
    Log(LOG_COM, 0, "CPLCComDirect: <-::~CPLCComDirect");
    /* The module stays loaded for the life of the process; the table built from it goes. */
    FreeSymbolTable();
}

// A changed project is no obstacle to opening: the check has already recorded the new identity. A
// missing project or missing functions still fail.
long CPLCComDirect::Open()
{
    long r = CheckProjectIds();
    return r == PLCCOM_PROJECT_CHANGED ? PLCCOM_OK : r;
}

// Compares the runtime's identity with the recorded one and stores the new one, so a change is
// reported once. With 5 recorded and 7 found, the first call answers PLCCOM_PROJECT_CHANGED and
// the next PLCCOM_OK.
long CPLCComDirect::CheckProjectIds()
{
    if (m_pfSymGetAllSymbols == nullptr)
        return PLCCOM_FAILED;
    {
        // The inner block gives the lock back before the method returns. Callers run this check
        // before taking the lock themselves, so the two never nest.
        ACCESS;
        QuorvaneSymbol *pSymbols = nullptr;
        RTS_UI64 count = 0;
        if (m_pfSymGetAllSymbols(&pSymbols, &count) == 0 || pSymbols == nullptr || count == 0)
            return PLCCOM_NO_PROJECT;
    }
    RTS_UI64 id;
    // The identity from the symbol side goes first; the controller's is used only when that
    // function is not exported.
    if (m_pfSymGetIdentity != nullptr)
        id = m_pfSymGetIdentity();
    else if (m_pfCtrlGetIdentity != nullptr)
        id = m_pfCtrlGetIdentity();
    else
        return PLCCOM_FAILED;
    if (id == m_ulProjectId)
        return PLCCOM_OK;
    m_ulProjectId = id;
    return id != 0 ? PLCCOM_PROJECT_CHANGED : PLCCOM_NO_PROJECT;
}

long CPLCComDirect::GetProjectName(char *, RTS_UI64) { return PLCCOM_FAILED; }

// Only the low byte of the runtime's status is passed on: 0x0103 gives 3. On failure the output is
// left unwritten.
long CPLCComDirect::GetPlcStatus(RTS_I32 *piStatus)
{
    if (piStatus == nullptr || m_pfCtrlControllerStatus == nullptr)
        return PLCCOM_FAILED;
    *piStatus = static_cast<RTS_I32>(m_pfCtrlControllerStatus() & 0xFF);
    return PLCCOM_OK;
}

// Reads no table; GetSymbols builds it on demand. Unlike Open, this passes PLCCOM_PROJECT_CHANGED
// on to the caller.
long CPLCComDirect::LoadSymbols() { return CheckProjectIds(); }

void CPLCComDirect::FreeSymbolTable()
{
    if (m_pSymbols != nullptr) {
        for (RTS_UI64 i = 0; i < m_ulNumOfSymbols; i++)
            SymbolEntryFree(&m_pSymbols[i]);
        delete[] m_pSymbols;
    }
    // The null pointer is what makes the next GetSymbols build the table again.
    m_pSymbols = nullptr;
    m_ulNumOfSymbols = 0;
}

// Pointers handed out by GetSymbols point into this table and must not be used after this call.
long CPLCComDirect::DeleteSymbols()
{
    FreeSymbolTable();
    return PLCCOM_OK;
}

// Copies the runtime's symbols into a table the object owns; the caller only borrows it. Any
// project check result other than PLCCOM_OK, a change included, ends in PLCCOM_FAILED.
long CPLCComDirect::GetSymbols(SymbolEntry **ppSymbols, RTS_UI64 *pulNumOfSymbols)
{
    if (pulNumOfSymbols == nullptr || CheckProjectIds() != PLCCOM_OK)
        return PLCCOM_FAILED;
    if (m_pfSymGetAllSymbols == nullptr)
        return PLCCOM_FAILED;
    ACCESS;
    QuorvaneSymbol *pRecords = nullptr;
    RTS_UI64 count = 0;
    if (m_pfSymGetAllSymbols(&pRecords, &count) != 1 || pRecords == nullptr)
        return PLCCOM_NO_SYMBOLS_READ;
    if (m_pSymbols == nullptr && count != 0) {
        SymbolEntry *table = new (std::nothrow) SymbolEntry[count]();
        if (table == nullptr)
            return PLCCOM_NO_MEMORY;
        for (RTS_UI64 i = 0; i < count; i++) {
            const QuorvaneSymbol &s = pRecords[i];
            SymbolEntry &e = table[i];
            // The texts are copied so that the table does not depend on the runtime's records once
            // the lock is released. A missing text becomes an empty one.
            e.pszName = TextDup(s.pszName != nullptr ? s.pszName : "");
            e.pszType = TextDup(s.pszType != nullptr ? s.pszType : "");
            e.ulTypeId = GetTypeIdByName(e.pszType, s.ulSize);
            e.usArea = s.usArea;
            e.ulOffset = s.ulOffset;
            e.ulSize = s.ulSize;
            // The access word is split into its two bytes: 0x0203 gives 3 here and 2 in
            // cAccessHigh.
            e.cAccess = static_cast<RTS_UI8>(s.usAccess & 0xFF);
            e.cAccessHigh = static_cast<RTS_UI8>(s.usAccess >> 8);
            e.bySwapSize = 0;
        }
        // The table is published only when every entry is filled.
        m_pSymbols = table;
        m_ulNumOfSymbols = count;
    }
    if (ppSymbols != nullptr)
        *ppSymbols = m_pSymbols;
    *pulNumOfSymbols = m_ulNumOfSymbols;
    return PLCCOM_OK;
}

/* ---- variable lists ---- */

void *CPLCComDirect::DefineVarList(const char **ppszNames, RTS_UI64 ulCount, RTS_I32, RTS_UI64 ulFlags,
                                   RTS_I64 *plResult)
{
    // Every exit goes through here, so the optional result is written on success and failure
    // alike.
    auto done = [&](DirectVarList *l, RTS_I64 r) -> void * {
        if (plResult != nullptr)
            *plResult = r;
        return l;
    };
    // One of these bits is enough to refuse: flags of 5 contain 4 and are rejected, flags of 1
    // pass.
    if ((ulFlags & (2 | 4 | 8)) != 0)
        return done(nullptr, PLCCOM_NOT_SUPPORTED);
    // A changed project fails the call as well. The check has stored the new identity by then, so
    // a repeated call can get past it.
    if (ppszNames == nullptr || ulCount == 0 || CheckProjectIds() != PLCCOM_OK || m_pfSymDefineVarList == nullptr)
        return done(nullptr, PLCCOM_FAILED);
    RTS_UI64 h;
    {
        ACCESS;
        h = m_pfSymDefineVarList(ppszNames, ulCount);
    }
    if (h == 0)
        return done(nullptr, PLCCOM_FAILED);
    // Both arrays start zeroed: a null entry means that no buffer has been made for that value
    // yet.
    DirectVarList *l = new (std::nothrow) DirectVarList{h, ulCount, new (std::nothrow) VarValue *[ulCount](),
                                                        new (std::nothrow) RTS_UI64[ulCount]()};
    // The runtime already holds its list at this point. As the caller gets no handle to it, it has
    // to be deleted here along with whatever was allocated.
    if (l == nullptr || l->ppValues == nullptr || l->pulCapacity == nullptr) {
        if (l != nullptr)
            FreeValues(l);
        delete l;
        ACCESS;
        if (m_pfSymDeleteVarList != nullptr)
            m_pfSymDeleteVarList(h);
        return done(nullptr, PLCCOM_NO_MEMORY);
    }
    return done(l, PLCCOM_OK);
}

// Also frees the value buffers, so pointers obtained from GetVarListValues end with the list.
long CPLCComDirect::DeleteVarList(void *pVarList, RTS_I32)
{
    DirectVarList *l = List(pVarList);
    if (l == nullptr)
        return PLCCOM_FAILED;
    FreeValues(l);
    if (l->hRuntimeList != 0 && m_pfSymDeleteVarList != nullptr) {
        ACCESS;
        m_pfSymDeleteVarList(l->hRuntimeList);
    }
    delete l;
    return PLCCOM_OK;
}

// The read happens within the call, so nothing is left to wait for: the done flag is set at once
// and stays 1 even if the read then fails.
long CPLCComDirect::SendVarList(void *pVarList, RTS_HANDLE, RTS_HANDLE hSem, RTS_I32 *piDone, RTS_I32, RTS_UI64 *)
{
    DirectVarList *l = List(pVarList);
    if (l == nullptr || l->hRuntimeList == 0)
        return PLCCOM_INVALID_PARAMETER;
    if (piDone != nullptr)
        *piDone = 1;
    if (m_pfSymReadVarList == nullptr)
        return PLCCOM_FAILED;
    // The caller's semaphore is taken before the runtime's lock, and the destructors release them
    // in reverse. Keep this order, as mixing it elsewhere could deadlock.
    CallerLock lock(hSem);
    ACCESS;
    return m_pfSymReadVarList(l->hRuntimeList) != 0 ? PLCCOM_OK : PLCCOM_FAILED;
}

// Reads and then copies; each step takes the runtime's lock for itself, so it is free in between.
long CPLCComDirect::ReadVarList(void *pVarList, VarValue ***pppValues, RTS_UI64 *pulCount)
{
    long r = SendVarList(pVarList, RTS_INVALID_HANDLE, RTS_INVALID_HANDLE, nullptr, 0, nullptr);
    return r != PLCCOM_OK ? r : GetVarListValues(pVarList, pppValues, pulCount);
}

// Copies the current values into buffers kept by the list. The array returned belongs to the list,
// and the next call overwrites its content. The count is zeroed first, so a failure after the
// parameter check leaves 0.
long CPLCComDirect::GetVarListValues(void *pVarList, VarValue ***pppValues, RTS_UI64 *pulCount)
{
    DirectVarList *l = List(pVarList);
    if (l == nullptr || l->hRuntimeList == 0 || l->ppValues == nullptr || pppValues == nullptr || pulCount == nullptr)
        return PLCCOM_INVALID_PARAMETER;
    *pulCount = 0;
    if (m_pfSymGetValueList == nullptr)
        return PLCCOM_FAILED;
    ACCESS;
    const QuorvaneValue *values = m_pfSymGetValueList(l->hRuntimeList);
    if (values == nullptr)
        return PLCCOM_FAILED;
    // Taken once, so all values of one call carry the same time.
    const RTS_UI64 now = SysTimeRtcGet(nullptr);
    for (RTS_UI64 i = 0; i < l->ulCount; i++) {
        const QuorvaneValue &v = values[i];
        // A reference to the list's own entry, so a buffer allocated below is stored in the list
        // directly.
        RTS_UI8 *&buf = reinterpret_cast<RTS_UI8 *&>(l->ppValues[i]);
        if (buf == nullptr) {
            buf = new (std::nothrow) RTS_UI8[v.ulLength + 15]();
            // Buffers made so far stay in the list, to be used by a later call or freed with it.
            if (buf == nullptr)
                return PLCCOM_NO_MEMORY;
            // Only the value's bytes are counted, not the extra ones: a length of 4 allocates 19
            // bytes and records 4.
            l->pulCapacity[i] = v.ulLength;
        }
        /* The buffer keeps its first size: a value that grew is cut, never written past it. */
        const RTS_UI64 n = v.ulLength < l->pulCapacity[i] ? v.ulLength : l->pulCapacity[i];
        // The time fills bytes 0 to 7, so the byte set next directly follows it.
        memcpy(buf, &now, sizeof(now));
        buf[8] = 1;
        // With a recorded capacity of 4 and a new length of 6, four bytes are copied.
        if (n != 0 && v.pbyValue != nullptr)
            memcpy(buf + VARVALUE_HEADER_SIZE, v.pbyValue, n);
    }
    *pppValues = l->ppValues;
    *pulCount = l->ulCount;
    return PLCCOM_OK;
}

// Copies the caller's values into the runtime's own value storage and then has the runtime write
// the list, all under one lock.
long CPLCComDirect::WriteVarList(void *pVarList, RTS_UI64 ulCount, const void *const *ppValues, const RTS_UI64 *pulSizes)
{
    DirectVarList *l = List(pVarList);
    if (l == nullptr || l->hRuntimeList == 0 || ppValues == nullptr)
        return PLCCOM_INVALID_PARAMETER;
    if (m_pfSymGetValueList == nullptr || m_pfSymWriteVarList == nullptr)
        return PLCCOM_FAILED;
    ACCESS;
    QuorvaneValue *values = m_pfSymGetValueList(l->hRuntimeList);
    if (values == nullptr)
        return PLCCOM_FAILED;
    /* Only the values the caller gave are read, each no further than the size it gave. */
    const RTS_UI64 n = ulCount < l->ulCount ? ulCount : l->ulCount;
    for (RTS_UI64 i = 0; i < n; i++) {
        // The smaller of the two sizes counts: a length of 4 and a given size of 2 copy 2 bytes.
        // Without pulSizes, each buffer must hold the full length.
        RTS_UI64 bytes = values[i].ulLength;
        if (pulSizes != nullptr && pulSizes[i] < bytes)
            bytes = pulSizes[i];
        if (ppValues[i] != nullptr && values[i].pbyValue != nullptr && bytes != 0)
            memcpy(values[i].pbyValue, ppValues[i], bytes);
    }
    return m_pfSymWriteVarList(l->hRuntimeList) != 0 ? PLCCOM_OK : PLCCOM_FAILED;
}

// Writes through a temporary list that is deleted whether or not the write worked. The reason for
// a failed definition is not passed on.
long CPLCComDirect::WriteVars(const char **ppszNames, RTS_UI64 ulCount, const void *const *ppValues,
                              const RTS_UI64 *pulSizes)
{
    void *l = DefineVarList(ppszNames, ulCount, 0, 0, nullptr);
    if (l == nullptr)
        return PLCCOM_FAILED;
    long r = WriteVarList(l, ulCount, ppValues, pulSizes);
    DeleteVarList(l, 0);
    return r;
}

// This connection offers none of these three services; the output pointers are left unwritten.
long CPLCComDirect::SendService(const RTS_UI8 *, RTS_UI64, RTS_UI8 **, RTS_UI64 *) { return PLCCOM_FAILED; }
long CPLCComDirect::GetPrjInfo3(PlcPrjInfo **) { return PLCCOM_NOT_SUPPORTED; }
long CPLCComDirect::GetDeviceInfo(PlcDeviceInfo **) { return PLCCOM_NOT_SUPPORTED; }
