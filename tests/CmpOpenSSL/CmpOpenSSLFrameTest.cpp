// The component frame in a process of its own each time: entry and classes, the hook run from
// start to stop, the state every export checks and its two texts, the provider registration that
// makes the component operational, safe mode without a provider, a library that allocated before
// start-up, and the legacy algorithms.
#include <gtest/gtest.h>

#include "OpenSSLTestRuntime.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace {

const char *const kNotValid = "%s: CmpOpenSSL not a valid state for this function. Not allowed to call this function.";
const char *const kSafeMode = "Component not correctly initialized. Switching to safe mode.";
const char *const kNoLegacy = "CmpOpenSSL: Legacy provider not available, DES and old PKCS#12 ciphers are disabled.";

std::string StateText(const char *pszFormat, const char *pszName)
{
    char text[160];
    snprintf(text, sizeof(text), pszFormat, pszName);
    return text;
}

SCENARIO(FrameLifecycle)
{
    StartRuntime();
    FakeProvider provider;
    /* Before start-up a registration changes nothing, and the library is not touched. */
    SCHECK_EQ(CryptoRegisterProvider(&provider.record), ERR_FAILED);
    SCHECK_EQ(CryptoRegisterProvider(nullptr), ERR_PARAMETER);
    RTS_UI32 shortRecord[2] = {8, 0};
    SCHECK_EQ(CryptoRegisterProvider(shortRecord), ERR_PARAMETER);
    SCHECK_EQ(FakeProvider::pieces, 0);

    COMPONENT_INIT_RECORD rec = {};
    rec.pfCMAddClassEntry = RecordingManager::AddClass;
    rec.pfCMRegisterAPI = RecordingManager::RegisterApi;
    SCHECK_EQ(CmpOpenSSL__Entry(&rec), ERR_OK);
    SCHECK_EQ(rec.CmpId, CMPID_CmpOpenSSL);
    SCHECK(RecordingManager::classes == (std::vector<CLASSID>{103, 108, 319, 534}));
    SCHECK_EQ(rec.pfGetVersion(), 0x03051514u);
    SCHECK_EQ(CmpOpenSSLGetState(), CMPOPENSSL_STATE_LOADED);

    SCHECK_EQ(rec.pfHookFunction(CH_INIT, 0, 0), ERR_OK);
    SCHECK_EQ(CmpOpenSSLGetState(), CMPOPENSSL_STATE_INITIALIZED);
    CRYPTO_malloc_fn m = nullptr;
    CRYPTO_realloc_fn re = nullptr;
    CRYPTO_free_fn f = nullptr;
    CRYPTO_get_mem_functions(&m, &re, &f);
    SCHECK(m == OpenSSL_wrapper_malloc && re == OpenSSL_wrapper_realloc && f == OpenSSL_wrapper_free);
    SCHECK_EQ(CountLines(kNoLegacy), 0);
    EVP_CIPHER *des = EVP_CIPHER_fetch(nullptr, "DES-CBC", nullptr);
    SCHECK(des != nullptr);
    EVP_CIPHER_free(des);

    /* Initialised is not operational: exports refuse with the state text naming them. */
    RTS_UI8 data[8];
    RtsByteString bs = {};
    bs.pByData = data;
    bs.ui32MaxLen = sizeof(data);
    SCHECK_EQ(CryptoGenerateRandomNumber(8, &bs), ERR_FAILED);
    SCHECK_EQ(CountLines(StateText(kNotValid, "CryptoGenerateRandomNumber")), 1);
    SCHECK_EQ(TlsRandCheckStatus(), 0);

    /* The provider's 8-byte pieces seed the generator (384 bits), and the component is up. */
    SCHECK_EQ(CryptoRegisterProvider(&provider.record), ERR_OK);
    SCHECK_EQ(FakeProvider::pieces, 6);
    SCHECK_EQ(CmpOpenSSLGetState(), CMPOPENSSL_STATE_OPERATIONAL);
    SCHECK(CmpOpenSSLGetEntropyProvider() == &provider.itf);
    FakeProvider second;
    SCHECK_EQ(CryptoRegisterProvider(&second.record), ERR_FAILED);
    SCHECK_EQ(FakeProvider::pieces, 6);
    SCHECK(CmpOpenSSLGetEntropyProvider() == &provider.itf);
    SCHECK_EQ(TlsRandCheckStatus(), 1);
    SCHECK_EQ(CryptoGenerateRandomNumber(8, &bs), ERR_OK);
    SCHECK_EQ(bs.ui32Len, 8u);

    SCHECK_EQ(rec.pfHookFunction(CH_PRE_INIT2, 0, 0), ERR_OK);
    SCHECK_EQ(CmpOpenSSLGetLogFilter().CmpId, CMPID_CmpOpenSSL);
    const int debugShown = (CmpOpenSSLGetLogFilter().uClassFilter & LOG_DEBUG) != 0 ? 1 : 0;
    SCHECK_EQ(CountLines(std::string("Using ") + OpenSSL_version(OPENSSL_VERSION) + "."), debugShown);
    SCHECK_EQ(rec.pfHookFunction(CH_INIT3, 0, 0), ERR_OK);

    /* Exports: the application table first (flag 1), then the C functions (flag 0). */
    RecordingManager::exports.clear();
    SCHECK_EQ(rec.pfExportFunctions(), ERR_OK);
    const auto &ex = RecordingManager::exports;
    SCHECK(!ex.empty() && ex[0].second == 1 && ex[0].first == "cmptlscreatecontext");
    SCHECK(std::find(ex.begin(), ex.end(), std::make_pair(std::string(), 1)) != ex.end());
    for (const char *name : {"TlsRandAdd", "TlsRandCheckStatus", "CryptoRegisterProvider"})
        SCHECK(std::find(ex.begin(), ex.end(), std::make_pair(std::string(name), 0)) != ex.end());
    SCHECK_EQ(rec.pfImportFunctions(), ERR_OK);

    /* TLS socket instances: the common head, a reference per answered query; nothing else. */
    RTS_RESULT r = 77;
    SCHECK(rec.pfCreateInstance(108, &r) == nullptr);
    SCHECK_EQ(r, 77u);
    auto *inst = static_cast<CmpOpenSSLSocketInstance *>(rec.pfCreateInstance(103, &r));
    SCHECK(inst != nullptr);
    if (inst != nullptr) {
        SCHECK_EQ(r, ERR_OK);
        SCHECK_EQ(inst->head.ClassId, 103u);
        SCHECK_EQ(inst->head.iRefCount, 1);
        SCHECK(inst->head.QueryInterface(inst, 0, &r) == inst);
        SCHECK_EQ(inst->head.iRefCount, 2);
        /* The socket interface: the instance pointer, then the TLS socket operations. */
        SCHECK(inst->head.QueryInterface(inst, ITFID_ISysSocket_TLS, &r) == &inst->pInstance);
        SCHECK_EQ(r, ERR_OK);
        SCHECK(inst->pInstance == inst);
        SCHECK(inst->apfSlots[0] != nullptr && inst->apfSlots[CMPOPENSSL_SOCKET_SLOTS - 1] != nullptr);
        SCHECK(inst->head.QueryInterface(inst, 7, &r) == nullptr);
        SCHECK_EQ(r, ERR_NOT_SUPPORTED);
        SCHECK_EQ(inst->head.Release(inst), 2);
        SCHECK_EQ(inst->head.AddRef(inst), 3);
        SCHECK_EQ(inst->head.AddRef(nullptr), 0);
        inst->head.hObject = reinterpret_cast<RTS_HANDLE>(42); /* the application's socket handle */
        SCHECK_EQ(rec.pfDeleteInstance(inst), ERR_OK);
        SCHECK_EQ(rec.pfDeleteInstance(inst), ERR_PARAMETER); /* not in use any more */
    }
    /* More than the eight static blocks: the pool grows by one each time. */
    std::vector<RTS_HANDLE> many;
    for (int i = 0; i < 10; i++)
        many.push_back(rec.pfCreateInstance(103, &r));
    for (RTS_HANDLE h : many) {
        SCHECK(h != nullptr);
        rec.pfDeleteInstance(h);
    }

    /* A task leaving its body releases its library state through the task-leave event. */
    RTS_HANDLE hLeave = EventCreate(0x10005, CMPID_SysTask, &r);
    EVENT_PARAM param = {};
    param.EventId = 0x10005;
    param.CmpIdProvider = CMPID_SysTask;
    SCHECK_EQ(EventPost(hLeave, &param), ERR_OK);

    SCHECK_EQ(rec.pfHookFunction(CH_EXIT_COMM, 0, 0), ERR_OK);
    SCHECK_EQ(rec.pfHookFunction(CH_EXIT3, 0, 0), ERR_OK);
    SCHECK_EQ(CmpOpenSSLGetState(), CMPOPENSSL_STATE_EXITING);
    SCHECK_EQ(rec.pfHookFunction(CH_EXIT2, 0, 0), ERR_OK);
    SCHECK_EQ(rec.pfHookFunction(CH_EXIT, 0, 0), ERR_OK);
    SCHECK_EQ(CmpOpenSSLCacheEntries(nullptr), 0u);
    SCHECK_EQ(PoolLeaks(), 0);
    /* Exiting: exports refuse; the state never falls back. */
    SCHECK_EQ(CryptoGenerateRandomNumber(8, &bs), ERR_FAILED);
    CmpOpenSSLSetState(CMPOPENSSL_STATE_OPERATIONAL);
    SCHECK_EQ(CmpOpenSSLGetState(), CMPOPENSSL_STATE_EXITING);
    EventDelete(hLeave);
    SCENARIO_END();
}

SCENARIO(SafeModeWithoutProvider)
{
    StartRuntime();
    SCHECK_EQ(BringUp(nullptr), ERR_FAILED); /* CH_PRE_INIT2 */
    SCHECK_EQ(CountLines(kSafeMode), 1);
    SCHECK_EQ(CmpOpenSSLGetState(), CMPOPENSSL_STATE_ERROR);
    for (RTS_UI32 hook : {CH_INIT2, CH_INIT3, CH_COMM_CYCLE, CH_EXIT3, CH_EXIT2, CH_EXIT})
        SCHECK_EQ(CmpOpenSSL__HookFunction(hook, 0, 0), ERR_FAILED);
    const char *const kError = "%s: CmpOpenSSL in error state. Not allowed to call this function.";
    RTS_UI8 data[8];
    RtsByteString bs = {};
    bs.pByData = data;
    bs.ui32MaxLen = sizeof(data);
    SCHECK_EQ(CryptoGenerateRandomNumber(8, &bs), ERR_FAILED);
    SCHECK_EQ(CountLines(StateText(kError, "CryptoGenerateRandomNumber")), 1);
    SCHECK_EQ(TlsRandCheckStatus(), 0); /* never reported as seeded */
    SCHECK_EQ(CountLines(StateText(kError, "TlsRandCheckStatus")), 1);
    TlsRandAdd(data, sizeof(data), 8.0);
    SCHECK_EQ(CountLines(StateText(kError, "TlsRandAdd")), 1);
    FakeProvider late;
    SCHECK_EQ(CryptoRegisterProvider(&late.record), ERR_FAILED);
    SCHECK_EQ(CountLines(StateText(kError, "CryptoRegisterProvider")), 1);
    SCHECK_EQ(FakeProvider::pieces, 0);
    SCHECK_EQ(CmpOpenSSLGetState(), CMPOPENSSL_STATE_ERROR);
    SCENARIO_END();
}

SCENARIO(LibraryAllocatedFirst)
{
    StartRuntime();
    void *p = OPENSSL_malloc(16);
    OPENSSL_free(p);
    SCHECK_EQ(BringUp(nullptr), ERR_FAILED); /* CH_INIT */
    SCHECK_EQ(CountLines("CmpOpenSSLInitMemory: Failed to init the memorysystem of OpenSSL"), 1);
    SCHECK_EQ(CmpOpenSSLMemoryHooksInstalled(), 0u);
    /* A second CH_INIT is refused as a start-up failure. */
    SCHECK_EQ(CmpOpenSSL__HookFunction(CH_INIT, 0, 0), ERR_FAILED);
    SCHECK_EQ(CountLines("CmpOpenSSL: Startup of component failed."), 1);
    SCHECK_EQ(CmpOpenSSLGetState(), CMPOPENSSL_STATE_ERROR);
    SCENARIO_END();
}

SCENARIO(WithoutLegacyProvider)
{
    StartRuntime();
    FakeProvider provider;
    SCHECK_EQ(BringUp(&provider), ERR_OK);
    SCHECK_EQ(CountLines(kNoLegacy), 1);
    EVP_CIPHER *des = EVP_CIPHER_fetch(nullptr, "DES-CBC", nullptr);
    SCHECK(des == nullptr);
    EVP_CIPHER_free(des);
    EVP_CIPHER *aes = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
    SCHECK(aes != nullptr);
    EVP_CIPHER_free(aes);
    SCHECK_EQ(TakeDown(), ERR_OK);
    SCENARIO_END();
}

void ExpectScenario(const char *pszName, const std::vector<std::string> &env = {})
{
    ScenarioOutcome o = RunScenario(pszName, env);
    EXPECT_EQ(o.status, 0) << o.output;
}

TEST(CmpOpenSSLFrame, StartToStopInOneProcess) { ExpectScenario("FrameLifecycle"); }
TEST(CmpOpenSSLFrame, SafeModeWithoutProvider) { ExpectScenario("SafeModeWithoutProvider"); }
TEST(CmpOpenSSLFrame, LibraryThatAllocatedFirstFailsStartUp) { ExpectScenario("LibraryAllocatedFirst"); }
TEST(CmpOpenSSLFrame, WithoutLegacyProviderOneLineAndNoDes)
{
    ExpectScenario("WithoutLegacyProvider", {"OPENSSL_MODULES=/nonexistent-module-dir"});
}

} // namespace
