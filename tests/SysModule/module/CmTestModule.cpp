// A loadable test component. It enters through "ComponentEntry", reports the hooks it receives on
// standard output and, as the environment variable CM_TEST_MODULE_MODE asks, fails CH_INIT2
// ("fail_init2"), crashes in every CH_COMM_CYCLE ("crash_cycle") or stays pending in CH_EXIT for a
// few calls ("pending_exit"); "crash_init2" crashes in CH_INIT2. "log" logs one entry in CH_INIT_SYSTEM
// (before the loggers exist) and one entry of each class through its filter record in CH_INIT2;
// "write" sets [CmTestModule] Written=7 and tries a value with a line break in CH_INIT_FINISHED.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include "ComponentModel.h"
#include "CmpLog.h"

namespace {

constexpr CMPID kCmpId = 0x7E01;
PF_GET_API2 s_pfGetAPI2 = nullptr;
int s_pendingExits = 3;

bool Mode(const char *pszMode)
{
    const char *pszValue = getenv("CM_TEST_MODULE_MODE");
    return pszValue != nullptr && strcmp(pszValue, pszMode) == 0;
}

template <typename T> T Import(const char *pszName)
{
    void *pf = nullptr;
    if (s_pfGetAPI2 == nullptr || s_pfGetAPI2(pszName, &pf, 0, 0, 0) != 0)
        return nullptr;
    return reinterpret_cast<T>(pf);
}

typedef RTS_RESULT (*PF_LOG_ADD)(RTS_HANDLE, CMPID, RTS_UI32, RTS_RESULT, RTS_UI32, const char *, ...);
typedef LOG_FILTER_RECORD (*PF_LOG_GET_FILTER2)(RTS_HANDLE, CMPID, RTS_RESULT *);
typedef RTS_RESULT (*PF_LOG_ADD2)(LOG_FILTER_RECORD, RTS_UI32, RTS_RESULT, RTS_UI32, const char *, ...);
typedef RTS_RESULT (*PF_SET_INT)(const char *, const char *, RTS_I32, RTS_I32);
typedef RTS_RESULT (*PF_SET_STRING)(const char *, const char *, const char *, RTS_I32);

void LogEveryClass(void)
{
    auto pfGetFilter2 = Import<PF_LOG_GET_FILTER2>("LogGetFilter2");
    auto pfLogAdd2 = Import<PF_LOG_ADD2>("LogAdd2");
    if (pfGetFilter2 == nullptr || pfLogAdd2 == nullptr)
        return;
    RTS_RESULT r = 0;
    LOG_FILTER_RECORD filter = pfGetFilter2(nullptr, kCmpId, &r);
    static const RTS_UI32 s_classes[] = {LOG_INFO, LOG_WARNING, LOG_ERROR, LOG_EXCEPTION, LOG_DEBUG};
    for (RTS_UI32 cls : s_classes)
        pfLogAdd2(filter, cls, 0, 7, "class %u through the filter", (unsigned)cls);
}

void WriteSettings(void)
{
    auto pfSetInt = Import<PF_SET_INT>("SettgSetIntValue");
    auto pfSetString = Import<PF_SET_STRING>("SettgSetStringValue");
    if (pfSetInt == nullptr || pfSetString == nullptr)
        return;
    printf("CmTestModule: SettgSetIntValue %d\n", (int)pfSetInt("CmTestModule", "Written", 7, 10));
    printf("CmTestModule: SettgSetStringValue %d\n", (int)pfSetString("CmTestModule", "Broken", "a\nb=1", 6));
}

RTS_UI32 GetVersion(void)
{
    return RTS_MAKE_VERSION(1, 0, 0, 7);
}

RTS_RESULT Hook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR)
{
    switch (ulHook) {
    case CH_INIT_SYSTEM: {
        /* Proves that the executable's manager functions reach a module. */
        typedef RTS_RESULT (*PF_CORE_VERSION)(RTS_UI32 *);
        void *pf = nullptr;
        RTS_UI32 version = 0;
        if (s_pfGetAPI2 != nullptr && s_pfGetAPI2("CMGetCoreVersion", &pf, 0, 0, 0) == 0 && pf != nullptr)
            reinterpret_cast<PF_CORE_VERSION>(pf)(&version);
        printf("CmTestModule: CH_INIT_SYSTEM core 0x%08x\n", (unsigned)version);
        if (Mode("log")) {
            auto pfLogAdd = Import<PF_LOG_ADD>("LogAdd");
            if (pfLogAdd != nullptr)
                pfLogAdd(nullptr, kCmpId, LOG_INFO, 0, 6, "entry logged before the loggers exist");
        }
        break;
    }
    case CH_INIT2:
        printf("CmTestModule: CH_INIT2\n");
        if (Mode("log"))
            LogEveryClass();
        if (Mode("fail_init2"))
            return ERR_FAILED;
        if (Mode("crash_init2")) {
            volatile int *pNull = nullptr;
            *pNull = 2;
        }
        break;
    case CH_INIT_FINISHED:
        printf("CmTestModule: CH_INIT_FINISHED\n");
        if (Mode("write"))
            WriteSettings();
        break;
    case CH_COMM_CYCLE:
        if (Mode("crash_cycle")) {
            volatile int *pNull = nullptr;
            *pNull = 1;
        }
        break;
    case CH_EXIT:
        printf("CmTestModule: CH_EXIT\n");
        if (Mode("pending_exit") && s_pendingExits-- > 0)
            return ERR_PENDING;
        break;
    default:
        break;
    }
    fflush(stdout);
    return ERR_OK;
}

} // namespace

extern "C" __attribute__((visibility("default"))) RTS_RESULT ComponentEntry(COMPONENT_INIT_RECORD *pInitStruct)
{
    if (pInitStruct == nullptr)
        return ERR_PARAMETER;
    pInitStruct->CmpId = kCmpId;
    pInitStruct->pfGetVersion = GetVersion;
    pInitStruct->pfHookFunction = Hook;
    s_pfGetAPI2 = pInitStruct->pfCMGetAPI2;
    return ERR_OK;
}
