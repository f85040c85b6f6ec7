// The component list: adding, loading, entering, initialising, exiting, unloading and removing
// components, the start-up passes over the static table and the configuration, lookups and the
// component log lines.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include "CMState.h"
#include "CMUtils.h"
#include "LogClasses.h"
#include "CmpSettings.h"
#include "SysModule.h"

namespace cm {

namespace {

// Keeps the list of component records and moves each record through its states. A module or table
// row becomes a template, which CMAddComponent copies to the heap; the copy's address is the
// component handle. The entry is called before the copy by CMLoadComponent3 and after it at
// start-up. CMInitComponent leads from ADDED to RUNNING, CMExitComponent back to ADDED, and
// CMUnloadComponent, which needs ADDED, removes the record. The list is searched and changed under
// the recursive listLock. Removed records wait in a retired list until FreeRetired, so old handles
// still point at existing memory.
bool StartsWith(const char *pszName, const char *pszPrefix)
{
    return std::strncmp(pszName, pszPrefix, std::strlen(pszPrefix)) == 0;
}

// Compares addresses only and does not read through pCmp, so it can be asked about a handle whose
// record may be gone. The caller holds listLock, as for the two searches below.
bool IsInList(COMPONENT_RECORD *pCmp)
{
    for (COMPONENT_RECORD *p : S().components)
        if (p == pCmp)
            return true;
    return false;
}

// Finds a record in any state, even a disabled one, and compares case-sensitively. With equal
// names the one added first wins.
COMPONENT_RECORD *FindByName(const char *pszName)
{
    for (COMPONENT_RECORD *p : S().components)
        if (p->pszName != nullptr && std::strcmp(p->pszName, pszName) == 0)
            return p;
    return nullptr;
}

// Sees only records in state ADDED. CMAddComponent tests for duplicates with it, so a name already
// entered or running does not block a new record of that name.
COMPONENT_RECORD *FindAddedByName(const char *pszName)
{
    for (COMPONENT_RECORD *p : S().components)
        if (p->usState == CM_STATE_ADDED && p->pszName != nullptr && std::strcmp(p->pszName, pszName) == 0)
            return p;
    return nullptr;
}

/* Module names from the configuration become file names; only plain names are accepted so that a
   name can never reach another directory. */
bool IsPlainModuleName(const char *pszName)
{
    if (pszName == nullptr || pszName[0] == '\0')
        return false;
    for (const char *p = pszName; *p != '\0'; ++p) {
        const char c = *p;
        // Dots, slashes, hyphens and spaces all fail this test, so "CmpLog_2" passes and
        // "CmpLog.so" does not.
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    }
    return true;
}

// Undoes what CMAddComponent allocated: the name came from strdup and needs free, the record came
// from new and needs delete. A static name belongs to the caller and is left alone.
void FreeRecord(COMPONENT_RECORD *pCmp)
{
    if (!pCmp->bStaticName)
        std::free(pCmp->pszName);
    delete pCmp;
}

} // namespace

bool IsCoreName(const char *pszName)
{
    for (const char *const *ppsz = kCoreComponentNames; *ppsz != nullptr; ++ppsz)
        if (std::strcmp(*ppsz, pszName) == 0)
            return true;
    return false;
}

// Hands the component the manager's functions and takes back its id and its own functions. Only a
// failure changes the state, to DISABLED; after a success the caller sets the next state. It works
// on a template as well as on a listed record.
RTS_RESULT CallComponentEntry(COMPONENT_RECORD *pCmp, bool bLog)
{
    COMPONENT_INIT_RECORD init;
    // Zeroed first so that a function the component does not supply stays null, which the callers
    // test before using it.
    std::memset(&init, 0, sizeof(init));
    init.pfCMRegisterAPI = CMRegisterAPI;
    init.pfCMGetAPI = CMGetAPI;
    init.pfCMCallHook = CMCallHook;
    init.pfCMAddClassEntry = CMAddClassEntry;
    init.pfCMCreateInstance = CMCreateInstance;
    init.pfCMRegisterAPI2 = CMRegisterAPI2;
    init.pfCMGetAPI2 = CMGetAPI2;
    init.pfCMDeleteInstance2 = CMDeleteInstance2;
    if (pCmp->pfEntry == nullptr || pCmp->pfEntry(&init) != ERR_OK) {
        pCmp->usState = CM_STATE_DISABLED;
        if (bLog)
            Log(CMPID_CM, LOG_ERROR, ERR_FAILED, 16, "Init function failed of <cmp>%s</cmp>", pCmp->pszName);
        return ERR_FAILED;
    }
    // The record learns its id only here, after the entry has returned. Classes registered during
    // the entry therefore find no record and need AttachClassEntries later.
    pCmp->CmpId = init.CmpId;
    pCmp->pfExportFunctions = init.pfExportFunctions;
    pCmp->pfImportFunctions = init.pfImportFunctions;
    pCmp->pfGetVersion = init.pfGetVersion;
    pCmp->pfCreateInstance = init.pfCreateInstance;
    pCmp->pfDeleteInstance = init.pfDeleteInstance;
    pCmp->pfHookFunction = init.pfHookFunction;
    pCmp->ulVersion = pCmp->pfGetVersion != nullptr ? pCmp->pfGetVersion() : 0;
    if (bLog) {
        const RTS_UI32 v = pCmp->ulVersion;
        Log(CMPID_CM, LOG_INFO, ERR_OK, 15, "%s<cmp>%s</cmp> init, <id>0x%08x</id> <version>%d.%d.%d.%d</version>",
            (pCmp->usFlags & CM_FLAG_DYNAMIC) ? "Dynamic: " : "", pCmp->pszName, (unsigned)pCmp->CmpId,
            (int)RTS_VERSION_MAJOR(v), (int)RTS_VERSION_MINOR(v), (int)RTS_VERSION_SP(v), (int)RTS_VERSION_PATCH(v));
    }
    return ERR_OK;
}

// After this, handles of removed components are invalid, so it may run only when nobody uses them
// any more.
void FreeRetired()
{
    std::lock_guard<std::recursive_mutex> lock(S().listLock);
    for (COMPONENT_RECORD *p : S().retired)
        FreeRecord(p);
    S().retired.clear();
}

} // namespace cm

using namespace cm;

extern "C" {

// Loads a module and finds its "ComponentEntry" function. On success the caller owns the module
// and must release it through UnloadDynamicComponent.
RTS_RESULT LoadDynamicComponent(const char *pszName, const char *pszPath, RTS_HANDLE *phModule, PF_COMPONENT_ENTRY *ppfEntry)
{
    if (pszName == nullptr || phModule == nullptr || ppfEntry == nullptr)
        return ERR_PARAMETER;
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE hModule = RTS_INVALID_HANDLE;
    if (pszPath != nullptr) {
        hModule = SysModuleLoad2(pszName, pszPath, &result);
        // A platform without loading by path answers ERR_NOTIMPLEMENTED, and only then is the
        // module loaded by its name alone. Any other failure with a path ends in ERR_FAILED.
        if (result == ERR_NOTIMPLEMENTED)
            pszPath = nullptr;
    }
    if (pszPath == nullptr) {
        if (!IsPlainModuleName(pszName)) {
            Log(CMPID_CM, LOG_ERROR, ERR_PARAMETER, 12, "Refused module name <cmp>%s</cmp>: only letters, digits and '_'",
                pszName);
            return ERR_PARAMETER;
        }
        hModule = SysModuleLoad(pszName, &result);
    }
    if (hModule == RTS_INVALID_HANDLE)
        return ERR_FAILED;
    *phModule = hModule;
    void *pfEntry = nullptr;
    if (SysModuleGetFunctionPointer(hModule, "ComponentEntry", &pfEntry) != ERR_OK || pfEntry == nullptr) {
        // A module without the entry function is no component. It is released at once and the
        // handle reset, so the caller has nothing to clean up.
        SysModuleUnload(hModule);
        *phModule = RTS_INVALID_HANDLE;
        return ERR_FAILED;
    }
    *ppfEntry = reinterpret_cast<PF_COMPONENT_ENTRY>(pfEntry);
    return ERR_OK;
}

RTS_RESULT UnloadDynamicComponent(const char *, RTS_HANDLE hModule)
{
    SysModuleUnload(hModule);
    return ERR_OK;
}

// Counts only records in state ADDED or ENTERED. For a RUNNING or DISABLED component the answer is
// ERR_FAILED although its record is in the list.
RTS_RESULT CMIsComponentLoaded(const char *pszName)
{
    if (pszName == nullptr)
        return ERR_PARAMETER;
    std::lock_guard<std::recursive_mutex> lock(S().listLock);
    for (COMPONENT_RECORD *p : S().components)
        if ((p->usState == CM_STATE_ADDED || p->usState == CM_STATE_ENTERED) && p->pszName != nullptr &&
            std::strcmp(p->pszName, pszName) == 0)
            return ERR_OK;
    return ERR_FAILED;
}

// Copies the template, so it may live on the caller's stack. Its name is copied as well unless
// bStaticName is set, in which case the string must outlive the record.
RTS_HANDLE CMAddComponent(const COMPONENT_RECORD *pTemplate, RTS_RESULT *pResult)
{
    auto fail = [pResult](RTS_RESULT r) {
        if (pResult != nullptr)
            *pResult = r;
        return RTS_INVALID_HANDLE;
    };
    if (pTemplate == nullptr || pTemplate->pszName == nullptr)
        return fail(ERR_PARAMETER);
    if (!S().bListsCreated)
        return fail(ERR_FAILED);
    std::lock_guard<std::recursive_mutex> lock(S().listLock);
    if (FindAddedByName(pTemplate->pszName) != nullptr)
        return fail(ERR_DUPLICATE);
    auto *pCmp = new (std::nothrow) COMPONENT_RECORD(*pTemplate);
    if (pCmp == nullptr)
        return fail(ERR_NOMEMORY);
    // A record added again by the second static pass carries READDED in place of ADDED, so the two
    // marks stay exclusive.
    if (!(pCmp->usFlags & CM_FLAG_READDED))
        pCmp->usFlags |= CM_FLAG_ADDED;
    if (!pCmp->bStaticName) {
        pCmp->pszName = strdup(pTemplate->pszName);
        if (pCmp->pszName == nullptr) {
            delete pCmp;
            return fail(ERR_NOMEMORY);
        }
    }
    S().components.push_back(pCmp);
    S().numAdded++;
    if (pResult != nullptr)
        *pResult = ERR_OK;
    return pCmp;
}

// Takes the record out of the list without freeing it and without calling any hook. Other code,
// such as the snapshot in CMCallComponentEntries, may still hold the pointer, so the record moves
// to the retired list. An unknown handle gives ERR_PARAMETER.
RTS_RESULT CMRemoveComponent(RTS_HANDLE hComponent)
{
    if (hComponent == RTS_INVALID_HANDLE || hComponent == nullptr)
        return ERR_PARAMETER;
    if (!S().bListsCreated)
        return ERR_FAILED;
    std::lock_guard<std::recursive_mutex> lock(S().listLock);
    auto &list = S().components;
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (*it == hComponent) {
            list.erase(it);
            S().retired.push_back(static_cast<COMPONENT_RECORD *>(hComponent));
            return ERR_OK;
        }
    }
    return ERR_PARAMETER;
}

// Loads, enters, exports, imports and lists one component, in that order. A name already in the
// list gives back the existing handle with ERR_OK, whatever state it is in. The new component has
// run no init hooks yet; that is the work of CMInitComponent.
RTS_HANDLE CMLoadComponent3(const char *pszName, const char *pszPath, RTS_UI16 usFlags, RTS_RESULT *pResult)
{
    auto fail = [pResult](RTS_RESULT r) {
        if (pResult != nullptr)
            *pResult = r;
        return RTS_INVALID_HANDLE;
    };
    if (pszName == nullptr)
        return fail(ERR_PARAMETER);
    {
        std::lock_guard<std::recursive_mutex> lock(S().listLock);
        if (COMPONENT_RECORD *pExisting = FindByName(pszName)) {
            if (pResult != nullptr)
                *pResult = ERR_OK;
            return pExisting;
        }
    }
    COMPONENT_RECORD tmpl;
    std::memset(&tmpl, 0, sizeof(tmpl));
    tmpl.hModule = RTS_INVALID_HANDLE;
    RTS_RESULT result = LoadDynamicComponent(pszName, pszPath, &tmpl.hModule, &tmpl.pfEntry);
    if (result != ERR_OK)
        return fail(result);
    tmpl.pszName = const_cast<char *>(pszName);
    tmpl.usState = CM_STATE_ADDED;
    tmpl.usFlags = static_cast<RTS_UI16>(usFlags | CM_FLAG_DYNAMIC);
    result = CallComponentEntry(&tmpl, true);
    // Exports come before imports, so the component can import functions it has registered itself.
    // The first failure skips the remaining steps.
    if (result == ERR_OK && tmpl.pfExportFunctions != nullptr)
        result = tmpl.pfExportFunctions();
    if (result == ERR_OK && tmpl.pfImportFunctions != nullptr)
        result = tmpl.pfImportFunctions();
    if (result != ERR_OK) {
        UnloadDynamicComponent(pszName, tmpl.hModule);
        return fail(result);
    }
    // CMInitComponent accepts only ADDED, so the record goes into the list in that state although
    // its entry has already been called.
    tmpl.usState = CM_STATE_ADDED;
    CMCallHook(CH_ON_LOAD_COMPONENT, reinterpret_cast<RTS_UINTPTR>(pszName), 0, 0);
    // bStaticName is 0 in the template, so the list gets its own copy of pszName and the caller
    // may release the string.
    RTS_HANDLE hCmp = CMAddComponent(&tmpl, &result);
    if (hCmp == RTS_INVALID_HANDLE) {
        UnloadDynamicComponent(pszName, tmpl.hModule);
        return fail(result);
    }
    CMLogComponent(static_cast<COMPONENT_RECORD *>(hCmp), LOG_INFO);
    if (pResult != nullptr)
        *pResult = ERR_OK;
    return hCmp;
}

RTS_HANDLE CMLoadComponent(const char *pszName, RTS_RESULT *pResult)
{
    return CMLoadComponent3(pszName, nullptr, CM_FLAG_DYNAMIC, pResult);
}

RTS_HANDLE CMLoadComponent2(const char *pszName, RTS_UI16 usFlags, RTS_RESULT *pResult)
{
    return CMLoadComponent3(pszName, nullptr, usFlags, pResult);
}

// Catches a component loaded later up with those that went through the start-up sequence. All the
// hooks are called even if one reports an error, and the first error is returned; the component
// ends up RUNNING in either case.
RTS_RESULT CMInitComponent(RTS_HANDLE hComponent)
{
    if (hComponent == RTS_INVALID_HANDLE || hComponent == nullptr)
        return ERR_PARAMETER;
    auto *pCmp = static_cast<COMPONENT_RECORD *>(hComponent);
    if (pCmp->usState != CM_STATE_ADDED)
        return ERR_FAILED;
    Log(CMPID_CM, LOG_INFO, ERR_OK, 49, "Call <cmp>%s</cmp> init hooks", pCmp->pszName);
    // CMLoadComponent3 entered the component before its record was in the list, so classes from
    // that entry are still without an owner record until now.
    AttachClassEntries(pCmp);
    RTS_RESULT first = ERR_OK;
    RTS_UI32 deferral = 0;
    static const RTS_UI32 kHooks[] = {CH_INIT, CH_INIT2, CH_PRE_INIT3, CH_INIT3, CH_INIT_SYSTEM_TASKS,
                                      CH_INIT_TASKS, CH_INIT_COMM, CH_INIT_FINISHED};
    for (RTS_UI32 hook : kHooks) {
        if (pCmp->pfHookFunction == nullptr)
            break;
        // Only CH_INIT gets a parameter, the address of a variable the component may write to. Its
        // value is not used afterwards.
        const RTS_UINTPTR p1 = hook == CH_INIT ? reinterpret_cast<RTS_UINTPTR>(&deferral) : 0;
        const RTS_RESULT r = pCmp->pfHookFunction(hook, p1, 0);
        if (first == ERR_OK && r != ERR_OK)
            first = r;
    }
    pCmp->usState = CM_STATE_ENTERED;
    CMCallHook(CH_ON_IMPORT, reinterpret_cast<RTS_UINTPTR>(pCmp->pszName), 0, 0);
    pCmp->usState = CM_STATE_RUNNING;
    return first;
}

// The reverse of CMInitComponent: the import release is announced first, then the exit hooks run
// from CH_EXIT_COMM to CH_EXIT. States 3 to 5 are accepted, so a disabled component can be exited
// too. Hook errors do not stop the sequence; the first one is returned.
RTS_RESULT CMExitComponent(RTS_HANDLE hComponent)
{
    if (hComponent == RTS_INVALID_HANDLE || hComponent == nullptr)
        return ERR_PARAMETER;
    auto *pCmp = static_cast<COMPONENT_RECORD *>(hComponent);
    if (pCmp->usState < CM_STATE_DISABLED || pCmp->usState > CM_STATE_RUNNING)
        return ERR_FAILED;
    Log(CMPID_CM, LOG_INFO, ERR_OK, 50, "Call <cmp>%s</cmp> exit hooks", pCmp->pszName);
    CMCallHook(CH_ON_IMPORT_RELEASE, reinterpret_cast<RTS_UINTPTR>(pCmp->pszName), 0, 0);
    // Set before the hooks run and kept whatever they answer, so CMUnloadComponent accepts the
    // component afterwards.
    pCmp->usState = CM_STATE_ADDED;
    RTS_RESULT first = ERR_OK;
    static const RTS_UI32 kHooks[] = {CH_EXIT_COMM, CH_EXIT_TASKS, CH_EXIT_SYSTEM_TASKS, CH_EXIT3, CH_EXIT2, CH_EXIT};
    for (RTS_UI32 hook : kHooks) {
        if (pCmp->pfHookFunction == nullptr)
            break;
        const RTS_RESULT r = pCmp->pfHookFunction(hook, 0, 0);
        if (first == ERR_OK && r != ERR_OK)
            first = r;
    }
    return first;
}

// The release hook goes out while the module is still loaded, so that others can drop its
// functions before its code disappears.
RTS_RESULT CMUnloadComponent(RTS_HANDLE hComponent)
{
    if (hComponent == RTS_INVALID_HANDLE || hComponent == nullptr)
        return ERR_PARAMETER;
    auto *pCmp = static_cast<COMPONENT_RECORD *>(hComponent);
    if (pCmp->usState != CM_STATE_ADDED)
        return ERR_FAILED;
    CMCallHook(CH_ON_IMPORT_RELEASE, reinterpret_cast<RTS_UINTPTR>(pCmp->pszName), 0, 0);
    // Components from application code are marked dynamic but have no module, so the handle is
    // tested as well as the flag.
    if ((pCmp->usFlags & CM_FLAG_DYNAMIC) && pCmp->hModule != RTS_INVALID_HANDLE) {
        UnloadDynamicComponent(pCmp->pszName, pCmp->hModule);
        pCmp->hModule = RTS_INVALID_HANDLE;
    }
    pCmp->usState = CM_STATE_UNLOADED;
    // The line is written only when the last hook recorded was CH_COMM_CYCLE. Unloads during
    // start-up or shutdown stay out of the log.
    if (S().lastHook.load() == CH_COMM_CYCLE)
        CMLogComponent(pCmp, LOG_INFO);
    return CMRemoveComponent(pCmp);
}

// Before the lists exist, or for a null name, the result is ERR_PARAMETER; a name that is not
// found gives ERR_FAILED.
RTS_HANDLE CMGetComponentByName(const char *pszName, RTS_RESULT *pResult)
{
    RTS_RESULT result = ERR_PARAMETER;
    RTS_HANDLE h = RTS_INVALID_HANDLE;
    if (pszName != nullptr && S().bListsCreated) {
        std::lock_guard<std::recursive_mutex> lock(S().listLock);
        COMPONENT_RECORD *p = FindByName(pszName);
        result = p != nullptr ? ERR_OK : ERR_FAILED;
        if (p != nullptr)
            h = p;
    }
    if (pResult != nullptr)
        *pResult = result;
    return h;
}

RTS_RESULT CMGetCmpId(const char *pszName, CMPID *pCmpId)
{
    if (pszName == nullptr || pCmpId == nullptr)
        return ERR_PARAMETER;
    std::lock_guard<std::recursive_mutex> lock(S().listLock);
    COMPONENT_RECORD *p = FindByName(pszName);
    if (p == nullptr)
        return ERR_FAILED;
    *pCmpId = p->CmpId;
    return ERR_OK;
}

// Id 0 is the manager itself. Listed components come next, and only an id that is not listed gets
// a made-up name from its 0x1000 bit.
RTS_RESULT CMGetCmpName(CMPID cmpId, char *pszName, RTS_SIZE nSize)
{
    if (pszName == nullptr)
        return ERR_PARAMETER;
    if (cmpId == 0)
        return CMUtlSafeStrCpy(pszName, nSize, "CM");
    {
        std::lock_guard<std::recursive_mutex> lock(S().listLock);
        for (COMPONENT_RECORD *p : S().components)
            if (p->CmpId == cmpId && p->pszName != nullptr)
                return CMUtlSafeStrCpy(pszName, nSize, p->pszName);
    }
    if (cmpId & 0x1000u) {
        if (cmpId == 0x1000u)
            return CMUtlSafeStrCpy(pszName, nSize, "IEC");
        char szText[21];
        // For example, 0x1234 has the bit 0x1000 set and becomes "IEC=0x00001234", 14 characters
        // plus the closing zero. An id such as 0x8001 lacks the bit and gives ERR_FAILED when it
        // is not listed.
        std::snprintf(szText, sizeof(szText), "IEC=0x%08lx", (unsigned long)cmpId);
        return CMUtlSafeStrCpy(pszName, nSize, szText);
    }
    return ERR_FAILED;
}

COMPONENT_RECORD *CMGetComponent(CMPID cmpId)
{
    std::lock_guard<std::recursive_mutex> lock(S().listLock);
    for (COMPONENT_RECORD *p : S().components)
        if (p->CmpId == cmpId)
            return p;
    return nullptr;
}

// This is the count of successful adds. CMRemoveComponent does not lower it, so after a removal it
// can exceed the length of the list.
int CMGetNumOfComponents(void)
{
    return S().numAdded;
}

COMPONENT_RECORD *CMGetComponentByIndex(int iIndex)
{
    std::lock_guard<std::recursive_mutex> lock(S().listLock);
    // Both bounds are needed because numAdded can be larger than the list. An index is valid only
    // until the next removal, which moves later records down by one.
    if (iIndex < 0 || iIndex >= S().numAdded || static_cast<size_t>(iIndex) >= S().components.size())
        return nullptr;
    return S().components[static_cast<size_t>(iIndex)];
}

COMPONENT_RECORD *CMGetFirstComponent(RTS_RESULT *pResult)
{
    std::lock_guard<std::recursive_mutex> lock(S().listLock);
    COMPONENT_RECORD *p = S().components.empty() ? nullptr : S().components.front();
    if (pResult != nullptr)
        *pResult = p != nullptr ? ERR_OK : ERR_NO_OBJECT;
    return p;
}

// Finds pPrev again on every call, so the list may grow between two steps. A pPrev that is last or
// no longer listed gives null and ERR_NO_OBJECT, which ends a walk early if its current record was
// removed.
COMPONENT_RECORD *CMGetNextComponent(COMPONENT_RECORD *pPrev, RTS_RESULT *pResult)
{
    std::lock_guard<std::recursive_mutex> lock(S().listLock);
    COMPONENT_RECORD *pNext = nullptr;
    auto &list = S().components;
    // Written as i + 1 < size() because size() - 1 would wrap to a huge number on an empty list.
    for (size_t i = 0; i + 1 < list.size(); ++i) {
        if (list[i] == pPrev) {
            pNext = list[i + 1];
            break;
        }
    }
    if (pResult != nullptr)
        *pResult = pNext != nullptr ? ERR_OK : ERR_NO_OBJECT;
    return pNext;
}

RTS_RESULT CMGetCoreVersion(RTS_UI32 *pulVersion)
{
    if (pulVersion == nullptr)
        return ERR_PARAMETER;
    *pulVersion = CM_CORE_VERSION;
    return ERR_OK;
}

// Looks for each core component in the static table first and loads a module only when no row
// fits. One failure does not stop the pass; the first error is returned at the end.
RTS_RESULT CMAddCoreComponents(const char *const *ppszCoreList, const STATIC_COMPONENT_ROW *pTable)
{
    RTS_RESULT passResult = ERR_OK;
    for (; ppszCoreList != nullptr && *ppszCoreList != nullptr; ++ppszCoreList) {
        const char *pszCore = *ppszCoreList;
        if (CMIsComponentLoaded(pszCore) == ERR_OK)
            continue;
        COMPONENT_RECORD tmpl;
        std::memset(&tmpl, 0, sizeof(tmpl));
        tmpl.hModule = RTS_INVALID_HANDLE;
        // A table may hold a variant of a core component: for the core name "Abc" the rows "Abc",
        // "AbcEmbedded" and "AbcFlash" all fit, and the first with an entry wins. The record still
        // gets the plain name "Abc".
        const std::string embedded = std::string(pszCore) + "Embedded";
        const std::string flash = std::string(pszCore) + "Flash";
        for (const STATIC_COMPONENT_ROW *pRow = pTable; pRow != nullptr && pRow->pszName != nullptr && pRow->pszName[0] != '\0';
             ++pRow) {
            if (pRow->pfEntry != nullptr && (std::strcmp(pRow->pszName, pszCore) == 0 || embedded == pRow->pszName ||
                                             flash == pRow->pszName)) {
                tmpl.pfEntry = pRow->pfEntry;
                tmpl.usFlags = CM_FLAG_STATIC | CM_FLAG_SYSTEM;
                break;
            }
        }
        if (tmpl.pfEntry == nullptr) {
            // The manager cannot be loaded as a module of its own, so its linked-in entry is used
            // when the table has no row for it.
            if (std::strcmp(pszCore, "CM") == 0) {
                tmpl.pfEntry = CM__Entry;
                tmpl.usFlags = CM_FLAG_STATIC | CM_FLAG_SYSTEM;
            } else {
                const RTS_RESULT r = LoadDynamicComponent(pszCore, nullptr, &tmpl.hModule, &tmpl.pfEntry);
                if (r != ERR_OK) {
                    if (passResult == ERR_OK)
                        passResult = r;
                    continue;
                }
                tmpl.usFlags = CM_FLAG_DYNAMIC | CM_FLAG_SYSTEM;
            }
        }
        tmpl.pszName = const_cast<char *>(pszCore);
        // Core names are used without a copy, so the strings of the list must live as long as the
        // records.
        tmpl.bStaticName = 1;
        tmpl.usState = CM_STATE_ADDED;
        RTS_RESULT r = ERR_OK;
        CMAddComponent(&tmpl, &r);
        if (r != ERR_OK && passResult == ERR_OK)
            passResult = r;
    }
    return passResult;
}

// Walks the table up to a row with a null or empty name. The system pass takes only rows with
// flags, "Sys" names and "CmpMemGC"; the other pass takes all rows and relies on the checks below
// to skip what is present.
RTS_RESULT CMAddStaticComponents(const STATIC_COMPONENT_ROW *pTable, int bSystemPass, int bOnlyMissing)
{
    RTS_RESULT passResult = ERR_OK;
    for (const STATIC_COMPONENT_ROW *pRow = pTable; pRow != nullptr && pRow->pszName != nullptr && pRow->pszName[0] != '\0';
         ++pRow) {
        const bool bSysName = StartsWith(pRow->pszName, "Sys");
        const bool bMemGC = std::strcmp(pRow->pszName, "CmpMemGC") == 0;
        if (bSystemPass && pRow->ulFlags == 0 && !bSysName && !bMemGC)
            continue;
        if (bOnlyMissing) {
            std::lock_guard<std::recursive_mutex> lock(S().listLock);
            if (COMPONENT_RECORD *p = FindByName(pRow->pszName)) {
                // The component is there already, so it is only marked: flags 0x101 become 0x201,
                // with READDED in place of ADDED.
                p->usFlags = static_cast<RTS_UI16>((p->usFlags | CM_FLAG_READDED) & ~CM_FLAG_ADDED);
                continue;
            }
        }
        if (CMIsComponentLoaded(pRow->pszName) == ERR_OK)
            continue;
        COMPONENT_RECORD tmpl;
        std::memset(&tmpl, 0, sizeof(tmpl));
        tmpl.hModule = RTS_INVALID_HANDLE;
        tmpl.pszName = const_cast<char *>(pRow->pszName);
        tmpl.bStaticName = 1;
        if (pRow->pfEntry != nullptr) {
            tmpl.pfEntry = pRow->pfEntry;
            tmpl.usFlags = bSystemPass ? (CM_FLAG_STATIC | CM_FLAG_SYSTEM) : CM_FLAG_STATIC;
        } else {
            const RTS_RESULT r = LoadDynamicComponent(pRow->pszName, nullptr, &tmpl.hModule, &tmpl.pfEntry);
            if (r != ERR_OK) {
                if (passResult == ERR_OK)
                    passResult = r;
                continue;
            }
            // A row without an entry function is loaded as a module, and the handle shows which of
            // the two flags fits.
            tmpl.usFlags = tmpl.hModule != RTS_INVALID_HANDLE ? CM_FLAG_DYNAMIC : CM_FLAG_STATIC;
            if (pRow->ulFlags != 0 || bSysName)
                tmpl.usFlags |= CM_FLAG_SYSTEM;
        }
        tmpl.usState = CM_STATE_ADDED;
        if (bOnlyMissing)
            tmpl.usFlags |= CM_FLAG_READDED;
        if (bMemGC)
            tmpl.usFlags |= CM_FLAG_SYSTEM;
        RTS_RESULT r = ERR_OK;
        CMAddComponent(&tmpl, &r);
        if (r != ERR_OK && passResult == ERR_OK)
            passResult = r;
    }
    return passResult;
}

// Reads the keys Component.0, Component.1 and so on, and loads each named module. Its result
// differs from the table passes: the last error is returned, not the first.
RTS_RESULT CMAddSettingsComponents(void)
{
    RTS_RESULT passResult = ERR_OK;
    for (int n = 0;; ++n) {
        char szKey[32];
        std::snprintf(szKey, sizeof(szKey), "%s.%d", "Component", n);
        // Room for 31 characters and the closing zero. A longer name is reported and skipped.
        char szName[32] = {0};
        RTS_I32 len = static_cast<RTS_I32>(sizeof(szName));
        const RTS_RESULT r = SettgGetStringValue("ComponentManager", szKey, szName, &len, "", 0);
        if (r == ERR_BUFFERSIZE) {
            /* A cut name would load some other module. */
            Log(CMPID_CM, LOG_ERROR, r, 12, "*** Error: Component <cmp>%s</cmp> NOT loaded", szName);
            passResult = r;
            continue;
        }
        if (r != ERR_OK || szName[0] == '\0') {
            // Numbering may start at 0, 1 or 2, so the first two keys may be missing. From 2 on,
            // the first gap ends the list: with 1, 2 and 4 set, the loop stops at 3 and key 4 is
            // not read.
            if (n > 1)
                break;
            continue;
        }
        {
            std::lock_guard<std::recursive_mutex> lock(S().listLock);
            if (FindByName(szName) != nullptr)
                continue;
        }
        COMPONENT_RECORD tmpl;
        std::memset(&tmpl, 0, sizeof(tmpl));
        tmpl.hModule = RTS_INVALID_HANDLE;
        const RTS_RESULT loadResult = LoadDynamicComponent(szName, nullptr, &tmpl.hModule, &tmpl.pfEntry);
        if (loadResult != ERR_OK) {
            Log(CMPID_CM, LOG_ERROR, loadResult, 12, "*** Error: Component <cmp>%s</cmp> NOT loaded", szName);
            passResult = loadResult;
            continue;
        }
        // szName is a local of this round. That works because bStaticName is 0 and CMAddComponent
        // makes its own copy.
        tmpl.pszName = szName;
        tmpl.usFlags = CM_FLAG_DYNAMIC;
        if (StartsWith(szName, "Sys"))
            tmpl.usFlags |= CM_FLAG_SYSTEM;
        tmpl.usState = CM_STATE_ADDED;
        RTS_RESULT addResult = ERR_OK;
        if (CMAddComponent(&tmpl, &addResult) == RTS_INVALID_HANDLE) {
            UnloadDynamicComponent(szName, tmpl.hModule);
            passResult = addResult;
        }
    }
    return passResult;
}

// Calls the entry of every listed component still in state ADDED. Failed ones are left DISABLED,
// and the rest go on.
RTS_RESULT CMCallComponentEntries(void)
{
    RTS_RESULT result = ERR_OK;
    std::vector<COMPONENT_RECORD *> snapshot;
    {
        std::lock_guard<std::recursive_mutex> lock(S().listLock);
        // An entry may call back into the manager and change the list, so the loop runs over a
        // copy and without the lock. Components added meanwhile are not entered in this call, and
        // removed ones still exist as retired records.
        snapshot = S().components;
    }
    for (COMPONENT_RECORD *pCmp : snapshot) {
        if (pCmp->usState != CM_STATE_ADDED)
            continue;
        // Without an entry there is nothing to start, so the record is dropped.
        if (pCmp->pfEntry == nullptr) {
            CMUnloadComponent(pCmp);
            continue;
        }
        if (CallComponentEntry(pCmp, false) != ERR_OK) {
            result = ERR_FAILED;
            continue;
        }
        // The record now has its id, so the classes registered during the entry can be given their
        // owner.
        AttachClassEntries(pCmp);
        pCmp->usState = CM_STATE_ENTERED;
    }
    return result;
}

void CMLogComponent(const COMPONENT_RECORD *pCmp, RTS_UI32 ulLogClass)
{
    if (pCmp == nullptr)
        return;
    std::string prefix;
    if (pCmp->usState == CM_STATE_DISABLED)
        prefix = "[DISABLED] ";
    else if (pCmp->usState == CM_STATE_UNLOADED)
        prefix = "[UNLOADED] ";
    // The system mark hides the module kind: a dynamic system component is shown as
    // "System|Dynamic: " even if it has the C-module or IEC flag.
    if (pCmp->usFlags & CM_FLAG_SYSTEM) {
        prefix += (pCmp->usFlags & CM_FLAG_DYNAMIC) ? "System|Dynamic: " : "System: ";
    } else if (pCmp->usFlags & CM_FLAG_DYNAMIC) {
        if (pCmp->usFlags & CM_FLAG_CMODULE)
            prefix += "C-Module|";
        else if (pCmp->usFlags & CM_FLAG_IEC)
            prefix += "IEC|";
        prefix += "Dynamic: ";
    }
    if (prefix.size() > 60)
        prefix.resize(60);
    const RTS_UI32 v = pCmp->ulVersion;
    Log(CMPID_CM, ulLogClass, ERR_OK, 10, "%s<cmp>%s</cmp>, <id>0x%08x</id> <ver>%d.%d.%d.%d</ver>", prefix.c_str(),
        pCmp->pszName != nullptr ? pCmp->pszName : "", (unsigned)pCmp->CmpId, (int)RTS_VERSION_MAJOR(v),
        (int)RTS_VERSION_MINOR(v), (int)RTS_VERSION_SP(v), (int)RTS_VERSION_PATCH(v));
}

void CMLogComponentList(void)
{
    // Each pair is a mask and the value wanted under it, which sorts the log: static system,
    // dynamic system, other static, other dynamic. A record with flags 0x10A gives 0 under mask
    // 0x5 and 0x2 under 0x6, so only the last pass prints it.
    static const RTS_UI16 kPasses[][2] = {{0x5, 0x5}, {0x6, 0x6}, {0x5, 0x1}, {0x6, 0x2}};
    std::lock_guard<std::recursive_mutex> lock(S().listLock);
    for (const auto &pass : kPasses)
        for (COMPONENT_RECORD *p : S().components)
            if ((p->usFlags & pass[0]) == pass[1])
                CMLogComponent(p, LOG_INFO);
}

/* ---- One-record functions for application code ---- */

void cmaddcomponent(cmaddcomponent_struct *p)
{
    // An application component has no module and no entry function; its id and version come
    // straight from the caller. Its name is copied, so the string may be released afterwards.
    if (p == nullptr)
        return;
    p->cmaddcomponent = RTS_INVALID_HANDLE;
    RTS_RESULT result = ERR_PARAMETER;
    if (p->pszComponent != nullptr) {
        COMPONENT_RECORD tmpl;
        std::memset(&tmpl, 0, sizeof(tmpl));
        tmpl.hModule = RTS_INVALID_HANDLE;
        tmpl.pszName = const_cast<char *>(p->pszComponent);
        tmpl.CmpId = p->cmpId;
        tmpl.ulVersion = p->ulVersion;
        tmpl.usState = CM_STATE_ADDED;
        tmpl.usFlags = CM_FLAG_DYNAMIC | CM_FLAG_IEC;
        p->cmaddcomponent = CMAddComponent(&tmpl, &result);
        if (result == ERR_OK)
            CMLogComponent(static_cast<COMPONENT_RECORD *>(p->cmaddcomponent), LOG_INFO);
    }
    if (p->pResult != nullptr)
        *p->pResult = result;
}

void cmaddcomponent2(cmaddcomponent2_struct *p)
{
    if (p == nullptr)
        return;
    // The result pointer is optional, so every answer goes through this helper.
    auto setResult = [p](RTS_RESULT r) {
        if (p->pResult != nullptr)
            *p->pResult = r;
    };
    p->cmaddcomponent2 = RTS_INVALID_HANDLE;
    if (p->pszComponent == nullptr || p->pCmpId == nullptr) {
        setResult(ERR_PARAMETER);
        return;
    }
    CMPID newId = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(S().listLock);
        // A name already in the list is reported as ERR_DUPLICATE, yet the caller still gets the
        // existing handle and id and can go on with them.
        if (COMPONENT_RECORD *pExisting = FindByName(p->pszComponent)) {
            *p->pCmpId = pExisting->CmpId;
            p->cmaddcomponent2 = pExisting;
            setResult(ERR_DUPLICATE);
            return;
        }
        /* At most one round over the 4096 ids; when all are taken the add is refused. */
        for (int tries = 0; tries < 0x1000 && newId == 0; ++tries) {
            const CMPID candidate = S().nextAppCmpId;
            // Ids run from 0x8000 to 0x8FFF and then start again: after 0x8FFF comes 0x8000. The
            // counter moves on even when an id is taken, so a freed id is not handed out again at
            // once.
            S().nextAppCmpId = candidate >= 0x8FFFu ? 0x8000u : candidate + 1;
            bool bTaken = false;
            for (COMPONENT_RECORD *pc : S().components)
                bTaken = bTaken || pc->CmpId == candidate;
            if (!bTaken)
                newId = candidate;
        }
    }
    if (newId == 0) {
        setResult(ERR_OUT_OF_LIMITS);
        return;
    }
    *p->pCmpId = newId;
    // The lock is released by now, but the counter has already passed newId, so another caller
    // gets a different one. cmaddcomponent writes the result itself through the same pResult.
    cmaddcomponent_struct add = {p->pszComponent, newId, p->ulVersion, p->pResult, RTS_INVALID_HANDLE};
    cmaddcomponent(&add);
    p->cmaddcomponent2 = add.cmaddcomponent;
}

void cmremovecomponent(cmremovecomponent_struct *p)
{
    if (p == nullptr)
        return;
    if (p->hComponent == nullptr || p->hComponent == RTS_INVALID_HANDLE) {
        p->CMRemoveComponent = ERR_PARAMETER;
        return;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(S().listLock);
        auto *pCmp = static_cast<COMPONENT_RECORD *>(p->hComponent);
        // Only a record still in the list may be written to; a stale handle is just compared and
        // then refused by CMRemoveComponent.
        if (IsInList(pCmp)) {
            // Set before logging so that the line carries the "[UNLOADED]" prefix. No state is
            // required beforehand and no exit hook is called.
            pCmp->usState = CM_STATE_UNLOADED;
            CMLogComponent(pCmp, LOG_INFO);
        }
    }
    p->CMRemoveComponent = CMRemoveComponent(p->hComponent);
}

} // extern "C"
