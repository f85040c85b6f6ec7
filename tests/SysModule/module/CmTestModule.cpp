// A loadable test component. It enters through "ComponentEntry", reports the hooks it receives on
// standard output and, as the environment variable CM_TEST_MODULE_MODE asks, fails CH_INIT2
// ("fail_init2"), crashes in every CH_COMM_CYCLE ("crash_cycle") or stays pending in CH_EXIT for a
// few calls ("pending_exit"); "crash_init2" crashes in CH_INIT2.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include "CmpItf.h"

namespace {

constexpr CMPID kCmpId = 0x7E01;
PF_GET_API2 s_pfGetAPI2 = nullptr;
int s_pendingExits = 3;

bool Mode(const char *pszMode)
{
    const char *pszValue = getenv("CM_TEST_MODULE_MODE");
    return pszValue != nullptr && strcmp(pszValue, pszMode) == 0;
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
        break;
    }
    case CH_INIT2:
        printf("CmTestModule: CH_INIT2\n");
        if (Mode("fail_init2"))
            return ERR_FAILED;
        if (Mode("crash_init2")) {
            volatile int *pNull = nullptr;
            *pNull = 2;
        }
        break;
    case CH_INIT_FINISHED:
        printf("CmTestModule: CH_INIT_FINISHED\n");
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
