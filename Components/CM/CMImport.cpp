// Export tables and import by name: for every request the components are asked, in list order, to
// offer their tables, and the first matching row (or the last one with "OverloadableFunctions")
// is handed to the importer after its signature and version were checked.
#include <cstring>
#include "CMState.h"
#include "CMUtils.h"
#include "LogClasses.h"

namespace cm {
namespace {

/* The request in progress; requests are served one at a time. */
struct Request {
    // Recursive, because an export function called under this lock may itself resolve a function.
    std::recursive_mutex lock;
    char szName[CM_MAX_API_NAME] = {0};
    // CMRegisterAPI2 ignores offers while this is false, so tables registered outside a search
    // change nothing.
    bool bInProgress = false;
    bool bCaseInsensitive = false;
    API_RESOLVE_INFO info = {nullptr, 0, 0, 0};
    /* the first matching row offered by the component being asked */
    bool bRecorded = false;
    void *pfFunction = nullptr;
    RTS_UI32 ulSignature = 0;
    RTS_UI32 ulVersion = 0;
};

Request &R()
{
    static Request request;
    return request;
}

// 0 on either side means unchecked. On a mismatch the offered value replaces the requested one, so
// that CMGetAPI3 can report it to the importer.
RTS_RESULT CheckSignature(RTS_UI32 found, RTS_UI32 *pRequested)
{
    if (found == 0 || *pRequested == 0 || found == *pRequested)
        return ERR_OK;
    *pRequested = found;
    return ERR_INVALID_SIGNATURE;
}

// Only the major part counts: a request for 3.5 accepts 3.9 but not 4.0. For external libraries a
// requested major of 0 accepts any version.
RTS_RESULT CheckVersion(RTS_UI32 options, RTS_UI32 found, RTS_UI32 *pRequested)
{
    if (found == 0 || *pRequested == 0 || RTS_VERSION_MAJOR(found) == RTS_VERSION_MAJOR(*pRequested))
        return ERR_OK;
    if ((options & CM_IMPORT_EXTERNAL_LIB_FUNCTION) && RTS_VERSION_MAJOR(*pRequested) == 0)
        return ERR_OK;
    *pRequested = found;
    return ERR_INVALID_VERSION;
}

} // namespace
} // namespace cm

using namespace cm;

extern "C" {

// Called back from a component's export function during a search. ERR_OK is also the answer for a
// row that does not match or comes too late, as later rows of the same component cannot replace
// the recorded one.
RTS_RESULT CMRegisterAPI2(const char *pszName, void *pfFunction, int bExternalLibrary, RTS_UI32 ulSignatureId, RTS_UI32 ulVersion)
{
    Request &r = R();
    if (!r.bInProgress || r.bRecorded || pszName == nullptr)
        return ERR_OK;
    bool bMatch = std::strcmp(pszName, r.szName) == 0;
    if (!bMatch && bExternalLibrary && r.bCaseInsensitive)
        bMatch = CMUtlStrICmp(pszName, r.szName) == 0;
    if (bMatch) {
        r.bRecorded = true;
        r.pfFunction = pfFunction;
        r.ulSignature = ulSignatureId;
        r.ulVersion = ulVersion;
    }
    return ERR_OK;
}

// Two call forms: with pfFunction set, pExpTable is the function's name and cmpIdOrSignature its
// signature, with version 0 and so no version check; otherwise it is a table that must end with a
// row whose pfFunction is null.
RTS_RESULT CMRegisterAPI(const void *pExpTable, void *pfFunction, int bExternalLibrary, RTS_UI32 cmpIdOrSignature)
{
    if (pExpTable == nullptr)
        return ERR_NOTINITIALIZED;
    if (pfFunction != nullptr)
        return CMRegisterAPI2(static_cast<const char *>(pExpTable), pfFunction, bExternalLibrary, cmpIdOrSignature, 0);
    for (const auto *pRow = static_cast<const EXPORT_TABLE_ROW *>(pExpTable); pRow->pfFunction != nullptr; ++pRow)
        CMRegisterAPI2(pRow->pszName, pRow->pfFunction, bExternalLibrary, pRow->ulSignature, pRow->ulVersion);
    return ERR_OK;
}

RTS_RESULT CMGetAPI3(const char *pszName, void **ppfFunction, int importOptions, RTS_UI32 *pulSignatureId, RTS_UI32 *pulVersion)
{
    if (pszName == nullptr)
        return ERR_PARAMETER;
    Request &r = R();
    /* One lock order for the whole manager: the component list before the request. An import pass
       holds the list while components' imports call in here, so a request taking its own lock
       first and the list after could deadlock against it. */
    std::lock_guard<std::recursive_mutex> listLock(S().listLock);
    std::lock_guard<std::recursive_mutex> requestLock(r.lock);
    r.bRecorded = false;
    // The name and its terminator must fit szName for the copy below.
    if (std::strlen(pszName) >= CM_MAX_API_NAME)
        return ERR_BUFFERSIZE;
    /* A nested request (a provider resolving while being asked) keeps the outer one intact. */
    struct Saved {
        char szName[CM_MAX_API_NAME];
        bool bInProgress;
        bool bCaseInsensitive;
        API_RESOLVE_INFO info;
    } saved;
    std::memcpy(saved.szName, r.szName, sizeof(saved.szName));
    saved.bInProgress = r.bInProgress;
    saved.bCaseInsensitive = r.bCaseInsensitive;
    saved.info = r.info;
    std::strcpy(r.szName, pszName);
    const RTS_UI32 options = static_cast<RTS_UI32>(importOptions);
    r.bCaseInsensitive = (options & CM_IMPORT_EXTERNAL_LIB_FUNCTION) != 0;
    r.info.pszAPIName = r.szName;
    r.info.importOptions = options;
    r.info.ulSignatureId = pulSignatureId != nullptr ? *pulSignatureId : 0;
    r.info.ulVersion = pulVersion != nullptr ? *pulVersion : 0;
    // The caller's values may be overwritten after a mismatch, so these copies keep the original
    // request for checking the next component.
    RTS_UI32 requestedSignature = r.info.ulSignatureId;
    RTS_UI32 requestedVersion = r.info.ulVersion;

    RTS_RESULT result = ERR_FAILED;
    void *pfCandidate = nullptr;
    bool bSearch = true;
    bool bFromProvider = false;
    // Only external library requests ask the provider. ERR_OK settles the request even with a null
    // function, ERR_NOT_SUPPORTED ends the search, and any other answer falls through to the
    // components.
    if (r.bCaseInsensitive && S().pfSysTargetGetAPI != nullptr) {
        CM_TARGET_API_REQUEST request = {r.info, nullptr};
        const RTS_RESULT providerResult = S().pfSysTargetGetAPI(&request);
        if (providerResult == ERR_OK) {
            pfCandidate = request.pfFunction;
            bSearch = false;
            bFromProvider = true;
        } else if (providerResult == ERR_NOT_SUPPORTED) {
            result = providerResult;
            bSearch = false;
        }
    }
    if (bSearch) {
        // A copy, so an export function that changes the component list does not break the loop.
        const std::vector<COMPONENT_RECORD *> components = S().components;
        for (COMPONENT_RECORD *pCmp : components) {
            r.bRecorded = false;
            r.bInProgress = true;
            if (pCmp->pfExportFunctions == nullptr)
                continue;
            pCmp->pfExportFunctions();
            r.bInProgress = false;
            if (!r.bRecorded)
                continue;
            RTS_UI32 sig = requestedSignature;
            RTS_UI32 ver = requestedVersion;
            RTS_RESULT check = CheckSignature(r.ulSignature, &sig);
            if (check == ERR_OK)
                check = CheckVersion(options, r.ulVersion, &ver);
            // A mismatch does not end the search; a later component may still fit and turn the
            // result into ERR_OK.
            if (check != ERR_OK) {
                result = check;
                if (pulSignatureId != nullptr)
                    *pulSignatureId = sig;
                if (pulVersion != nullptr)
                    *pulVersion = ver;
                continue;
            }
            // A match from such a component is a reserve: taken only for external requests with
            // _CEXT in the name while nothing else was found, and replaced by a later ordinary
            // match.
            if (pCmp->usFlags & CM_FLAG_CMODULE) {
                if (pfCandidate == nullptr && r.bCaseInsensitive && std::strstr(pszName, "_CEXT") != nullptr)
                    pfCandidate = r.pfFunction;
                continue;
            }
            pfCandidate = r.pfFunction;
            // If A and B both offer the name in that order, setting 0 stops at A, while any other
            // value goes on and ends with B. A match from id 0x7A ends the search in both cases.
            if (S().overloadableFunctions == 0 || pCmp->CmpId == 0x7Au)
                break;
        }
    }
    r.bInProgress = false;
    if (pfCandidate != nullptr || bFromProvider)
        result = ERR_OK;
    // Written on failure too, so the importer then finds null here.
    if (ppfFunction != nullptr)
        *ppfFunction = pfCandidate;
    if (result != ERR_OK) {
        // An optional function that is missing gives ERR_OK and no log entry, so the importer has
        // to test the pointer.
        if (options & CM_IMPORT_OPTIONAL_FUNCTION)
            result = ERR_OK;
        else
            Log(CMPID_CM, LOG_ERROR, ERR_FAILED, 22, "Failed to resolve <name>%s</name>", pszName);
    }
    std::memcpy(r.szName, saved.szName, sizeof(r.szName));
    r.bInProgress = saved.bInProgress;
    r.bCaseInsensitive = saved.bCaseInsensitive;
    r.info = saved.info;
    // After the outermost request the name is null again and CMGetAPIToResolve answers
    // ERR_NOTINITIALIZED.
    if (!r.bInProgress)
        r.info = {nullptr, 0, 0, 0};
    return result;
}

// Both numbers are passed by value, so what CMGetAPI3 writes back on a mismatch does not reach the
// caller.
RTS_RESULT CMGetAPI2(const char *pszName, void **ppfFunction, int importOptions, RTS_UI32 ulSignatureId, RTS_UI32 ulVersion)
{
    return CMGetAPI3(pszName, ppfFunction, importOptions, &ulSignatureId, &ulVersion);
}

RTS_RESULT CMGetAPI(const char *pszName, void **ppfFunction, RTS_UI32 ulSignatureId)
{
    return CMGetAPI2(pszName, ppfFunction, 0, ulSignatureId, 0);
}

// pszAPIName points into the request's own buffer, so the copy is of use only while that request
// is served.
RTS_RESULT CMGetAPIToResolve(API_RESOLVE_INFO *pInfo)
{
    if (pInfo == nullptr)
        return ERR_PARAMETER;
    Request &r = R();
    if (r.info.pszAPIName == nullptr)
        return ERR_NOTINITIALIZED;
    *pInfo = r.info;
    return ERR_OK;
}

RTS_RESULT CMReleaseAPI(void *)
{
    return ERR_OK;
}

} // extern "C"

// The pass goes on after a failure and answers ERR_FAILED once the remaining components were
// tried.
RTS_RESULT cm::ImportFunctions(RTS_UI16 usFlagMask)
{
    RTS_RESULT result = ERR_OK;
    std::lock_guard<std::recursive_mutex> lock(S().listLock);
    const std::vector<COMPONENT_RECORD *> components = S().components;
    for (COMPONENT_RECORD *pCmp : components) {
        const bool bSelected = usFlagMask == (CM_FLAG_ADDED | CM_FLAG_READDED) ? (pCmp->usFlags & usFlagMask) != 0
                                                                                : (pCmp->usFlags & usFlagMask) == usFlagMask;
        if (!bSelected || pCmp->pfImportFunctions == nullptr)
            continue;
        if (pCmp->pfImportFunctions() != ERR_OK) {
            pCmp->usState = CM_STATE_DISABLED;
            Log(CMPID_CM, LOG_ERROR, ERR_FAILED, 22, "Import function(s) failed of <name>%s</name>", pCmp->pszName);
            result = ERR_FAILED;
        }
    }
    return result;
}

extern "C" RTS_RESULT CMImportFunctions(void)
{
    return ImportFunctions(CM_FLAG_ADDED | CM_FLAG_READDED);
}
