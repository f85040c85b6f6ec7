// Linux part of SysModule: modules are opened with the dynamic loader, bound at once and with their
// own symbols first, so a module's internal names never resolve to the executable's.
#include <dlfcn.h>
#include <stdio.h>
#include <string>
#include "SysModule.h"
#include "ComponentIds.h"
#include "LogClasses.h"
#include "LogCalls.h"
#include "ComponentFrame.h"

namespace {

/* The address sanitizer cannot follow a module bound with its own symbols first, so sanitizer
   builds bind in the usual order. */
#if defined(__SANITIZE_ADDRESS__)
constexpr int kLoaderFlags = RTLD_NOW;
#else
// RTLD_NOW resolves a module's undefined symbols inside dlopen, so a missing one fails the load in
// Open rather than a later call.
constexpr int kLoaderFlags = RTLD_NOW | RTLD_DEEPBIND;
#endif

// The result pointer is optional for callers, so results of the load functions go through this
// null check.
void SetResult(RTS_RESULT *pResult, RTS_RESULT result)
{
    if (pResult != nullptr)
        *pResult = result;
}

// dlerror hands out its message once and clears it, so call this once per failure; a second call
// would give "unknown error".
const char *LoaderError()
{
    const char *pszError = dlerror();
    return pszError != nullptr ? pszError : "unknown error";
}

// Common path of both load functions. pszSuccessFormat must take a string and then a pointer,
// because the file and the handle are passed to it in that order.
RTS_HANDLE Open(const char *pszFile, const char *pszSuccessFormat, RTS_RESULT *pResult)
{
    dlerror();
    void *hModule = dlopen(pszFile, kLoaderFlags);
    if (hModule == nullptr) {
        // The message is copied because its storage belongs to the loader, and it is needed for
        // both the console line and the log entry.
        const std::string error = LoaderError();
        printf("dlopen(%s):%s\n", pszFile, error.c_str());
        fflush(stdout);
        LogAdd(nullptr, CMPID_SysModule, LOG_ERROR, ERR_FAILED, 0, "%s", error.c_str());
        SetResult(pResult, ERR_FAILED);
        return RTS_INVALID_HANDLE;
    }
    LogAdd(nullptr, CMPID_SysModule, LOG_DEBUG, ERR_OK, 0, pszSuccessFormat, pszFile, hModule);
    SetResult(pResult, ERR_OK);
    return static_cast<RTS_HANDLE>(hModule);
}

} // namespace

extern "C" RTS_RESULT SysModuleOSHookFunction(RTS_UI32, RTS_UINTPTR, RTS_UINTPTR)
{
    return ERR_OK;
}

extern "C" RTS_HANDLE SysModuleLoad(const char *pszModuleName, RTS_RESULT *pResult)
{
    if (pszModuleName == nullptr) {
        SetResult(pResult, ERR_PARAMETER);
        return RTS_INVALID_HANDLE;
    }
    std::string file;
    try {
        // Plain concatenation: "Foo" becomes "libFoo.so". An exception from the string turns into
        // ERR_NOMEMORY here instead of leaving a C interface.
        file = std::string("lib") + pszModuleName + ".so";
    } catch (...) {
        SetResult(pResult, ERR_NOMEMORY);
        return RTS_INVALID_HANDLE;
    }
    return Open(file.c_str(), "SysModuleLoad: %s: %p", pResult);
}

extern "C" RTS_HANDLE SysModuleLoad2(const char *pszModuleName, const char *pszPath, RTS_RESULT *pResult)
{
    if (pszModuleName == nullptr || pszPath == nullptr) {
        SetResult(pResult, ERR_PARAMETER);
        return RTS_INVALID_HANDLE;
    }
    return Open(pszPath, "SysModuleLoad2: %s: %p", pResult);
}

extern "C" RTS_RESULT SysModuleUnload(RTS_HANDLE hModule)
{
    if (!RtsHandleValid(hModule))
        return ERR_PARAMETER;
    dlerror();
    // The loader counts references, so a module opened twice stays loaded until its second
    // dlclose.
    if (dlclose(hModule) != 0) {
        LogAdd(nullptr, CMPID_SysModule, LOG_DEBUG, ERR_FAILED, 0, "ERROR: SysModuleUnload: dlclose:%s", LoaderError());
        return ERR_FAILED;
    }
    return ERR_OK;
}

extern "C" RTS_RESULT SysModuleGetFunctionPointer(RTS_HANDLE hModule, const char *pszFunctionName, void **ppFunction)
{
    if (!RtsHandleValid(hModule) || pszFunctionName == nullptr || pszFunctionName[0] == '\0' || ppFunction == nullptr)
        return ERR_PARAMETER;
    // Drops any stale message, so that what dlerror returns after dlsym belongs to this lookup.
    dlerror();
    void *pFunction = dlsym(hModule, pszFunctionName);
    const char *pszError = dlerror();
    // A symbol can exist and still have the value null, in which case dlerror reports nothing.
    // Both cases count as failure, so a caller that gets ERR_OK has a non-null pointer.
    if (pFunction == nullptr || pszError != nullptr) {
        LogAdd(nullptr, CMPID_SysModule, LOG_ERROR, ERR_FAILED, 0, "SysModuleGetFunctionPointer: dlsym:%s",
               pszError != nullptr ? pszError : "symbol is null");
        *ppFunction = nullptr;
        return ERR_FAILED;
    }
    *ppFunction = pFunction;
    return ERR_OK;
}
