// Classes (a class id owned by a component that makes its objects), registered instances, the
// kernel locks over SysSem and the manager's debug output.
#include <cstring>
#include "CMState.h"
#include "ComponentFrame.h"
#include "CmpMemPool.h"
#include "SysOut.h"
#include "SysSem.h"

namespace cm {

// Links class ids to the components that make their objects, and keeps a list of the objects that
// were registered. A component announces a class during its entry, when its record does not yet
// carry its id, so the class gets its record afterwards through AttachClassEntries. Creating and
// deleting then go through that record to the component's own functions. The instance list has its
// own recursive lock, which is released before hooks and delete functions are called. The kernel
// locks work only while the manager's hook has them enabled.
void AttachClassEntries(COMPONENT_RECORD *pCmp)
{
    for (ClassEntry *pClass : S().classes)
        if (pClass->cmpId == pCmp->CmpId)
            pClass->pCmp = pCmp;
}

// Instance entries hold plain pointers to these objects, so no instance entry may be used for its
// class once this has run.
void ClearClassEntries()
{
    for (ClassEntry *pClass : S().classes)
        delete pClass;
    S().classes.clear();
}

void ClearInstances()
{
    std::lock_guard<std::recursive_mutex> lock(S().instanceLock);
    S().instances.clear();
}

namespace {

// Linear search by class id. CMAddClassEntry reuses an existing entry, so an id occurs once in the
// list.
ClassEntry *FindClass(CLASSID classId)
{
    for (ClassEntry *pClass : S().classes)
        if (pClass->classId == classId)
            return pClass;
    return nullptr;
}

} // namespace
} // namespace cm

using namespace cm;

extern "C" {

// Registering an id a second time keeps the same entry and handle but changes its owner, so the
// last component to register a class makes its objects.
RTS_HANDLE CMAddClassEntry(CMPID cmpId, CLASSID classId)
{
    ClassEntry *pClass = FindClass(classId);
    if (pClass == nullptr) {
        pClass = new (std::nothrow) ClassEntry{nullptr, classId, cmpId};
        if (pClass == nullptr)
            return RTS_INVALID_HANDLE;
        // push_back can throw when memory runs out. The exception is turned into the invalid
        // handle here, so that it does not leave a C interface, and the new entry is freed.
        try {
            S().classes.push_back(pClass);
        } catch (...) {
            delete pClass;
            return RTS_INVALID_HANDLE;
        }
    }
    pClass->classId = classId;
    pClass->cmpId = cmpId;
    /* Null while the owning component is still being entered: it gets its record when its entry returned. */
    pClass->pCmp = CMGetComponent(cmpId);
    return pClass;
}

// Answers null when the class is unknown, its owner has no record yet or the owner has no create
// function. In these cases *pResult keeps its old value.
RTS_HANDLE CMCreateInstance(CLASSID classId, RTS_RESULT *pResult)
{
    ClassEntry *pClass = FindClass(classId);
    if (pClass == nullptr || pClass->pCmp == nullptr || pClass->pCmp->pfCreateInstance == nullptr)
        return nullptr;
    return pClass->pCmp->pfCreateInstance(classId, pResult);
}

// Works for registered instances only, as the class is found through the instance list. The entry
// stays in the list; taking it out is the work of CMUnregisterInstance.
RTS_RESULT CMDeleteInstance(RTS_HANDLE hInstance)
{
    ClassEntry *pClass = nullptr;
    {
        // The lock covers the search alone. The component's delete function runs without it, so it
        // can take its own locks or unregister the instance without holding up other threads.
        std::lock_guard<std::recursive_mutex> lock(S().instanceLock);
        bool bFound = false;
        for (const InstanceEntry &e : S().instances) {
            if (e.hInstance == hInstance) {
                // An instance may have been registered before its class, which left pClass null.
                // The class is then looked up again by id.
                pClass = e.pClass != nullptr ? e.pClass : FindClass(e.classId);
                bFound = true;
                break;
            }
        }
        if (!bFound)
            return ERR_PARAMETER;
    }
    if (pClass == nullptr || pClass->pCmp == nullptr || pClass->pCmp->pfDeleteInstance == nullptr)
        return ERR_FAILED;
    return pClass->pCmp->pfDeleteInstance(hInstance);
}

// With the class id given, the instance list is not needed, so this also deletes objects that were
// not registered.
RTS_RESULT CMDeleteInstance2(CLASSID classId, RTS_HANDLE hInstance)
{
    ClassEntry *pClass = FindClass(classId);
    if (pClass == nullptr)
        return ERR_PARAMETER;
    if (pClass->pCmp == nullptr || pClass->pCmp->pfDeleteInstance == nullptr)
        return ERR_FAILED;
    return pClass->pCmp->pfDeleteInstance(hInstance);
}

RTS_RESULT CMRegisterInstance(CLASSID classId, RTS_UI32 ulInstanceId, RTS_HANDLE hInstance)
{
    if (!S().bListsCreated)
        return ERR_FAILED;
    {
        std::lock_guard<std::recursive_mutex> lock(S().instanceLock);
        try {
            // New entries go to the front, so when two instances share class and instance id,
            // CMGetInstance finds the newer one.
            S().instances.push_front(InstanceEntry{FindClass(classId), classId, ulInstanceId, hInstance});
        } catch (...) {
            return ERR_NOMEMORY;
        }
    }
    CMCallHook(CH_ON_REGISTER_INSTANCE, classId, reinterpret_cast<RTS_UINTPTR>(hInstance), 0);
    return ERR_OK;
}

// The hook is called while the entry is still listed, so its receivers can still look the instance
// up.
RTS_RESULT CMUnregisterInstance(RTS_HANDLE hInstance)
{
    if (!S().bListsCreated)
        return ERR_FAILED;
    CLASSID classId = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(S().instanceLock);
        auto &list = S().instances;
        auto it = list.begin();
        while (it != list.end() && it->hInstance != hInstance)
            ++it;
        if (it == list.end())
            return ERR_FAILED;
        classId = it->classId;
    }
    CMCallHook(CH_ON_UNREGISTER_INSTANCE, classId, reinterpret_cast<RTS_UINTPTR>(hInstance), 0);
    // The list may have changed while the hook ran without the lock, so the search starts afresh.
    // If the entry is gone by then, the answer is still ERR_OK.
    std::lock_guard<std::recursive_mutex> lock(S().instanceLock);
    auto &list = S().instances;
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->hInstance == hInstance) {
            list.erase(it);
            break;
        }
    }
    return ERR_OK;
}

RTS_HANDLE CMGetInstance(CLASSID classId, RTS_UI32 ulInstanceId, RTS_RESULT *pResult)
{
    std::lock_guard<std::recursive_mutex> lock(S().instanceLock);
    for (const InstanceEntry &e : S().instances) {
        if (e.classId == classId && e.instanceId == ulInstanceId) {
            if (pResult != nullptr)
                *pResult = ERR_OK;
            return e.hInstance;
        }
    }
    if (pResult != nullptr)
        *pResult = ERR_FAILED;
    return nullptr;
}

// Asks each registered instance for the interface and stores every pointer it gets in a block of
// the caller's pool. The blocks must be large enough for one pointer.
RTS_RESULT CMGetInstanceList(ITFID itfId, RTS_HANDLE hPool)
{
    if (!S().bListsCreated)
        return ERR_FAILED;
    typedef void *(*PF_QUERY_INTERFACE)(void *pInstance, ITFID itfId, RTS_RESULT *pResult);
    std::lock_guard<std::recursive_mutex> lock(S().instanceLock);
    for (const InstanceEntry &e : S().instances) {
        if (e.hInstance == nullptr || e.hInstance == RTS_INVALID_HANDLE)
            continue;
        // A handle is read as the address of a table of pointers whose fifth entry, index 4, is
        // the interface query. Instances registered here must have that layout.
        auto pfQuery = reinterpret_cast<PF_QUERY_INTERFACE>(static_cast<void **>(e.hInstance)[4]);
        if (pfQuery == nullptr)
            continue;
        void *pItf = pfQuery(e.hInstance, itfId, nullptr);
        if (pItf == nullptr)
            continue;
        RTS_RESULT r = ERR_OK;
        void *pBlock = MemPoolGetBlock2(hPool, 1, "CM", &r);
        if (pBlock == nullptr)
            return ERR_NOMEMORY;
        std::memcpy(pBlock, &pItf, sizeof(pItf));
        MemPoolAddUsedBlock(pBlock);
    }
    return ERR_FAILED;
}

RTS_HANDLE CMLockCreate(RTS_RESULT *pResult)
{
    if (pResult != nullptr)
        *pResult = ERR_OK;
    return SysSemCreate(pResult);
}

// An invalid handle counts as already deleted, so clean-up code can call this without a test.
RTS_RESULT CMLockDelete(RTS_HANDLE hLock)
{
    if (!RtsHandleValid(hLock))
        return ERR_OK;
    return SysSemDelete(hLock);
}

// The enable flag is tested before the handle, so a call made too early gets ERR_NOTINITIALIZED
// even with an invalid handle.
RTS_RESULT CMLockEnter(RTS_HANDLE hLock)
{
    if (!S().bLockEnabled.load())
        return ERR_NOTINITIALIZED;
    if (!RtsHandleValid(hLock))
        return ERR_NOT_SUPPORTED;
    return SysSemEnter(hLock);
}

RTS_RESULT CMLockLeave(RTS_HANDLE hLock)
{
    if (!S().bLockEnabled.load())
        return ERR_NOTINITIALIZED;
    if (!RtsHandleValid(hLock))
        return ERR_NOT_SUPPORTED;
    return SysSemLeave(hLock);
}

RTS_RESULT CMDebugOutArg(const char *pszFormat, va_list pargList)
{
    if (pszFormat == nullptr)
        return ERR_PARAMETER;
    return SysOutVPrintf(pszFormat, pargList);
}

RTS_RESULT CMDebugOut(const char *pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    const RTS_RESULT r = CMDebugOutArg(pszFormat, args);
    va_end(args);
    return r;
}

// Does nothing and reports success, so callers need no special case.
RTS_RESULT CMProfiling(RTS_UINTPTR, RTS_UINTPTR, RTS_UINTPTR, RTS_UINTPTR, RTS_UINTPTR, RTS_UINTPTR)
{
    return ERR_OK;
}

} // extern "C"
