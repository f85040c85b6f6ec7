// Entry of CmpOpenSSL: component functions, the hook sequence that starts and stops the library,
// the TLS socket instances and the dispatch of every hook to the crypto API's handler.
#include "OpenSSLInternal.h"
#include "CertStoreInternal.h"
#include "OpenSSLPort.h"
#include "Tls.h"
#include "IecCryptoRecords.h"
#include "X509Shell.h"
#include "PkiBackup.h"
#include "X509CertService.h"
#include "CmpEventMgr.h"
#include "CmpMemPool.h"
#include "SysCrypto.h"
#include "ComponentFrame.h"
#include "ComponentIds.h"
#include "ComponentLimits.h"
#include "CryptoApiInternal.h"

#include <openssl/crypto.h>
#include <openssl/opensslv.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <thread>

/* Limits: the setting or constant, its default, what happens when the limit is reached. */
[[maybe_unused]] static constexpr ComponentLimit kComponentLimits[] = {
    {"SECURITY.RSAMinKeyLen", CRYPTO_RSA_MIN_KEY_BITS_DEFAULT,
     "a shorter RSA key is neither made nor used (ERR_CRYPTO_LENGTH; a certificate asked for with one: ERR_PARAMETER)"},
    {"CRYPTO_RSA_MAX_KEY_BITS", CRYPTO_RSA_MAX_KEY_BITS,
     "a longer RSA key is not made (ERR_CRYPTO_LENGTH; a certificate asked for with one: ERR_PARAMETER)"},
    {"CRYPTO_MAX_STORED_KEY", CRYPTO_MAX_STORED_KEY,
     "a larger file in the key folders is not read as a key"},
    {"CMPOPENSSL_CACHE_WAIT_MS", CMPOPENSSL_CACHE_WAIT_MS,
     "a large block request that finds only busy cached blocks waits this long, then gets a new block"},
    {"CMPOPENSSL_ENTROPY_WAIT_MS", CMPOPENSSL_ENTROPY_WAIT_MS,
     "entropy still missing after this long: the wait is announced on the console, once"},
};

namespace {

constexpr RTS_UI32 kTaskLeaveEvent = 0x10005; /* posted by a task that leaves its body */
constexpr RTS_UI32 kInstancePoolBlocks = 8;
constexpr CLASSID kClasses[] = {CLASSID_CCmpOpenSSL_TlsSocket, CLASSID_CCmpOpenSSL_108, CLASSID_CCmpOpenSSL_319,
                                CLASSID_CCmpOpenSSL_534};

/* Functions of components outside this process; they stay null unless a loaded module offers them,
   and the features that use them stay inactive. */
constexpr const char *kOptionalImports[] = {
    "DMArchiveLogAdd2", "DMPackageClose", "DMPackageBackupDirectory", "DMPackageCreate",
    "IecTaskCallIecFuncWithParams", "UserMgrObjectSetUsedRights", "UserMgrAddOnlineAccessError",
    "UserMgrHasUserAccessRights", "UserMgrHasAccessRights", "UserMgrHandleAsymmetricLoginProtocol",
    "UserMgrObjectRemove", "UserMgrObjectOpen", "UserMgrObjectAdd", "PlcShellAppend", "PlcShellUnregister",
    "PlcShellRegister", "AuditLogAdd",
};

struct Module {
    COMPONENT_INIT_RECORD cm;
    void *apfImports[sizeof(kOptionalImports) / sizeof(kOptionalImports[0])];
    RTS_HANDLE hInstancePool;
    RTS_HANDLE hTaskLeaveEvent;
    OSSL_PROVIDER *pLegacy;
    OSSL_PROVIDER *pDefault;
};
constinit Module s = {};

/* Task-leave handlers may still run in tasks that started posting before the handler was removed:
   the library's per-thread state is released only while the library is up, and the final cleanup
   waits until every such handler has returned. */
std::atomic<bool> s_bThreadStopAllowed{false};
std::atomic<int> s_iThreadStopsRunning{0};
alignas(8) RTS_UI8 s_instanceMemory[MEMPOOL_STATIC_MEMORY_SIZE(kInstancePoolBlocks, sizeof(CmpOpenSSLSocketInstance))];

/* Application-code functions of the component (IecCryptoExports.cpp). */
constexpr const EXPORT_TABLE_ROW *s_appExports = g_CmpOpenSSLIecExports;
const EXPORT_TABLE_ROW s_exports[] = {
    EXPORT_ROW(TlsRandAdd),
    EXPORT_ROW(TlsRandCheckStatus),
    EXPORT_ROW(CryptoRegisterProvider),
    EXPORT_TABLE_END,
};

RTS_I32 InstanceAddRef(RTS_HANDLE hInstance)
{
    if (hInstance == nullptr)
        return 0;
    return __atomic_add_fetch(&static_cast<CLASS_INSTANCE_HEAD *>(hInstance)->iRefCount, 1, __ATOMIC_ACQ_REL);
}

RTS_I32 InstanceRelease(RTS_HANDLE hInstance)
{
    if (hInstance == nullptr)
        return 0;
    return __atomic_sub_fetch(&static_cast<CLASS_INSTANCE_HEAD *>(hInstance)->iRefCount, 1, __ATOMIC_ACQ_REL);
}

void TaskLeaveHandler(EVENT_PARAM *pParam)
{
    /* Posted by the ending task itself: the library's state of this very thread is released. */
    if (pParam == nullptr || pParam->EventId != kTaskLeaveEvent)
        return;
    s_iThreadStopsRunning.fetch_add(1);
    if (s_bThreadStopAllowed.load())
        OPENSSL_thread_stop();
    s_iThreadStopsRunning.fetch_sub(1);
}

/* No task-leave handler releases thread state any more once this returns. */
void EndThreadStops()
{
    s_bThreadStopAllowed.store(false);
    for (int i = 0; i < 2000 && s_iThreadStopsRunning.load() != 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

/* Legacy algorithms (DES, old PKCS#12 ciphers) need their own provider; loading any provider
   explicitly also means the default one must be loaded by name. */
void LoadProviders()
{
    s.pLegacy = OSSL_PROVIDER_load(nullptr, "legacy");
    if (s.pLegacy == nullptr)
        LogAdd2(CmpOpenSSLGetLogFilter(), LOG_WARNING, ERR_NOT_SUPPORTED, 0,
                "CmpOpenSSL: Legacy provider not available, DES and old PKCS#12 ciphers are disabled.");
    s.pDefault = OSSL_PROVIDER_load(nullptr, "default");
    if (s.pDefault == nullptr)
        LogAdd2(CmpOpenSSLGetLogFilter(), LOG_ERROR, ERR_FAILED, 0, "CmpOpenSSL: Default provider not available.");
}

void UnloadProviders()
{
    if (s.pLegacy != nullptr)
        OSSL_PROVIDER_unload(s.pLegacy);
    if (s.pDefault != nullptr)
        OSSL_PROVIDER_unload(s.pDefault);
    s.pLegacy = nullptr;
    s.pDefault = nullptr;
}

RTS_RESULT HookInit()
{
    OpenSSLPortProbeAtomics();
    if (CmpOpenSSLGetState() != CMPOPENSSL_STATE_LOADED) {
        LogAdd2(CmpOpenSSLGetLogFilter(), LOG_ERROR, ERR_FAILED, 0, "CmpOpenSSL: Startup of component failed.");
        CmpOpenSSLSetState(CMPOPENSSL_STATE_ERROR);
        return ERR_FAILED;
    }
    CmpOpenSSLClearProvider();
    RTS_RESULT result = CmpOpenSSLInitMemory();
    if (result == ERR_OK) {
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS, nullptr);
        LoadProviders();
    }
    CmpOpenSSLSetState(CMPOPENSSL_STATE_INITIALIZED);
    if (CmpOpenSSLMemoryHooksInstalled() != 0) {
        RTS_RESULT r = CmpOpenSSLCreateBioMethods();
        if (result == ERR_OK)
            result = r;
    }
    return result;
}

RTS_RESULT HookPreInit2()
{
    CmpOpenSSLRebuildLogFilter();
    if (CmpOpenSSLGetState() != CMPOPENSSL_STATE_OPERATIONAL) {
        LogAdd2(CmpOpenSSLGetLogFilter(), LOG_ERROR, ERR_FAILED, 0, "Component not correctly initialized. Switching to safe mode.");
        CmpOpenSSLSetState(CMPOPENSSL_STATE_ERROR);
        return ERR_FAILED;
    }
    LogAdd2(CmpOpenSSLGetLogFilter(), LOG_DEBUG, ERR_OK, 0, "Using %s.", OpenSSL_version(OPENSSL_VERSION));
    RTS_RESULT r = ERR_OK;
    RTS_HANDLE h = MemPoolCreateStatic(sizeof(CmpOpenSSLSocketInstance), sizeof(s_instanceMemory), s_instanceMemory, &r);
    if (h == RTS_INVALID_HANDLE || h == nullptr)
        return r != ERR_OK ? r : ERR_NOMEMORY;
    s.hInstancePool = h;
    return ERR_OK;
}

RTS_RESULT HookInit3()
{
    RTS_RESULT r = ERR_OK;
    RTS_HANDLE h = EventOpen(kTaskLeaveEvent, CMPID_SysTask, &r);
    if (h != RTS_INVALID_HANDLE && h != nullptr) {
        s.hTaskLeaveEvent = h;
        s_bThreadStopAllowed.store(true);
        EventRegisterCallbackFunction(h, TaskLeaveHandler, 0);
    }
    CmpOpenSSLReadMemorySettings();
    CmpOpenSSLBackupHook(CH_INIT3);
    return ERR_OK;
}

RTS_RESULT HookExit3()
{
    s_bThreadStopAllowed.store(false);
    if (s.hTaskLeaveEvent != nullptr) {
        EventUnregisterCallbackFunction(s.hTaskLeaveEvent, TaskLeaveHandler);
        EventClose(s.hTaskLeaveEvent);
        s.hTaskLeaveEvent = nullptr;
    }
    CmpOpenSSLSetState(CMPOPENSSL_STATE_EXITING);
    CmpOpenSSLBackupHook(CH_EXIT3);
    X509AsyncJobsReleaseAbandoned(); /* the job manager ended its workers at CH_EXIT_TASKS */
    return ERR_OK;
}

RTS_RESULT HookExit2()
{
    SysCryptoSetProviderSink(nullptr);
    CmpOpenSSLFreeBioMethods();
    if (CmpOpenSSLMemoryHooksInstalled() != 0) {
        EndThreadStops();
        UnloadProviders();
        OPENSSL_thread_stop();
        /* Final for this process: the library cannot be started again afterwards. */
        OPENSSL_cleanup();
    }
    CmpOpenSSLExitMemory();
    if (s.hInstancePool != nullptr) {
        MemPoolDelete(s.hInstancePool, CMPOPENSSL_MEM_TAG);
        s.hInstancePool = nullptr;
    }
    return ERR_OK;
}

RTS_RESULT OwnHookStep(RTS_UI32 ulHook, RTS_UINTPTR ulParam1)
{
    switch (ulHook) {
    case CH_INIT:
        /* The entropy source hands its provider record over at CH_POST_INIT. */
        SysCryptoSetProviderSink(CryptoRegisterProvider);
        return HookInit();
    case CH_PRE_INIT2:
        return HookPreInit2();
    case CH_INIT3:
        return HookInit3();
    case CH_EXIT3:
        return HookExit3();
    case CH_EXIT2:
        return HookExit2();
    case CH_SETTINGS_CHANGED:
        if (ulParam1 == 1)
            CmpOpenSSLRebuildLogFilter();
        return ERR_OK;
    default:
        return ERR_OK;
    }
}

} // namespace

extern "C" {

static RTS_RESULT CmpOpenSSLImports(void)
{
    for (size_t i = 0; i < sizeof(kOptionalImports) / sizeof(kOptionalImports[0]); i++)
        s.apfImports[i] = CmpImportOptional<void *>(s.cm, kOptionalImports[i]);
    return ERR_OK;
}

void *CmpOpenSSLGetOptionalImport(const char *pszName)
{
    for (size_t i = 0; pszName != nullptr && i < sizeof(kOptionalImports) / sizeof(kOptionalImports[0]); i++) {
        if (strcmp(kOptionalImports[i], pszName) == 0)
            return s.apfImports[i];
    }
    return nullptr;
}

static RTS_RESULT CmpOpenSSLHook(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2)
{
    if (CmpOpenSSLGetState() == CMPOPENSSL_STATE_ERROR)
        return ERR_FAILED;
    /* TLS contexts and connections go back before the library stops (CH_EXIT2), and are closed
       after the task-leave handler is unregistered (CH_EXIT3). */
    if (ulHook == CH_EXIT2)
        CmpOpenSSLTlsHook(ulHook);
    RTS_RESULT r = OwnHookStep(ulHook, ulParam1);
    if (r != ERR_OK)
        return r;
    if (ulHook != CH_EXIT2) {
        r = CmpOpenSSLTlsHook(ulHook);
        if (r != ERR_OK)
            return r;
    }
    /* The other parts of the component follow: the certificate store, its online service, the
       shell commands, then the crypto API. */
    X509CertStoreHook(ulHook, ulParam1, ulParam2);
    /* The certificate online service: its user-management objects and its start and stop. */
    X509SrvHook(ulHook);
    X509ShellHook(ulHook, ulParam1, ulParam2);
    return CmpOpenSSLCryptoInit(ulHook, ulParam1, ulParam2);
}

RTS_HANDLE CmpOpenSSLQueryInterface(RTS_HANDLE hInstance, ITFID iid, RTS_RESULT *pResult)
{
    auto *pInst = static_cast<CmpOpenSSLSocketInstance *>(hInstance);
    if (pInst != nullptr && iid == ITFID_ISysSocket_TLS) {
        CmpOpenSSLFillSocketInterface(&pInst->pInstance, pInst);
        InstanceAddRef(pInst);
        if (pResult != nullptr)
            *pResult = ERR_OK;
        return &pInst->pInstance;
    }
    if (pInst == nullptr || iid != 0) {
        if (pResult != nullptr)
            *pResult = ERR_NOT_SUPPORTED;
        return nullptr;
    }
    pInst->head.ulReserved = 0;
    pInst->head.AddRef = InstanceAddRef;
    pInst->head.Release = InstanceRelease;
    pInst->head.QueryInterface = CmpOpenSSLQueryInterface;
    pInst->head.ClassId = CLASSID_CCmpOpenSSL_TlsSocket;
    InstanceAddRef(pInst);
    if (pResult != nullptr)
        *pResult = ERR_OK;
    return pInst;
}

RTS_HANDLE CmpOpenSSL__CreateInstance(CLASSID cid, RTS_RESULT *pResult)
{
    if (cid != CLASSID_CCmpOpenSSL_TlsSocket)
        return nullptr;
    if (s.hInstancePool == nullptr) {
        if (pResult != nullptr)
            *pResult = ERR_NOTINITIALIZED;
        return nullptr;
    }
    RTS_RESULT r = ERR_OK;
    void *pBlock = MemPoolGetBlock2(s.hInstancePool, 1, CMPOPENSSL_MEM_TAG, &r);
    if (pBlock == nullptr) {
        if (pResult != nullptr)
            *pResult = r != ERR_OK ? r : ERR_NOMEMORY;
        return nullptr;
    }
    MemPoolAddUsedBlock(pBlock);
    return CmpOpenSSLQueryInterface(pBlock, 0, pResult);
}

RTS_RESULT CmpOpenSSL__DeleteInstance(RTS_HANDLE hInstance)
{
    if (hInstance == nullptr || s.hInstancePool == nullptr)
        return ERR_PARAMETER;
    if (MemPoolIsValidBlock(s.hInstancePool, hInstance) != ERR_OK)
        return ERR_PARAMETER;
    MemPoolUnlock(s.hInstancePool);
    InstanceRelease(hInstance);
    MemPoolRemoveUsedBlock(hInstance);
    MemPoolPutBlock(hInstance);
    return ERR_OK;
}

static constexpr const EXPORT_TABLE_ROW *s_moreExports[] = {g_CryptoApiExports, g_X509CertStoreExports};

COMPONENT_FRAME(CmpOpenSSL, .pCm = &s.cm, .ulVersion = CMPOPENSSL_VERSION, .pAppExports = s_appExports,
                .pExports = s_exports, .moreExports = s_moreExports, .pfImports = CmpOpenSSLImports,
                .pfHook = CmpOpenSSLHook, .classes = kClasses, .classesRequired = true,
                .pfCreateInstance = CmpOpenSSL__CreateInstance, .pfDeleteInstance = CmpOpenSSL__DeleteInstance);

} // extern "C"
