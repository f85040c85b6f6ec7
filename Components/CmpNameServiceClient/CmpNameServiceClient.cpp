// Entry of CmpNameServiceClient: the export table, the setting and the hooks.
#include "CmpNameServiceClient.h"
#include "NSClientInternal.h"
#include "CmpSettings.h"
#include "ComponentFrame.h"
#include "ComponentIds.h"
#include "SysSem.h"
#include "ComponentLimits.h"

/* Limits: the setting or constant, its default, what happens when the limit is reached. */
[[maybe_unused]] static constexpr ComponentLimit kComponentLimits[] = {
    {"CmpNameServiceClient.ScanTimeSeconds", NS_DEFAULT_SCAN_TIME_S,
     "0, negative values and values above 100 are taken as the default"},
    {"NS_MAX_PENDING_REQUESTS", NS_MAX_PENDING_REQUESTS,
     "a further request is refused with ERR_NUMPENDING"},
};

static const EXPORT_TABLE_ROW s_exports[] = {
    EXPORT_ROW(NSResolveName),        EXPORT_ROW(NSResolveName3),          EXPORT_ROW(NSResolveAddress),
    EXPORT_ROW(NSResolveAddress2),    EXPORT_ROW(NSResolveAddress3),       EXPORT_ROW(NSResolveBlkDrvAddress2),
    EXPORT_ROW(NSResolveBlkDrvAddress3), EXPORT_ROW(NSResolveAll),         EXPORT_ROW(NSResolveAll2),
    EXPORT_ROW(NSResolveAll3),        EXPORT_ROW(NSAdjustResolveTimeout),  EXPORT_ROW(NSClientHandleData),
    EXPORT_ROW(NSCancelResolve),      EXPORT_TABLE_END,
};
static const EXPORT_TABLE_ROW s_appExports[] = {EXPORT_TABLE_END};

// NSClientClear enters the lock, so the table is emptied in CH_EXIT3 while the lock still exists,
// and CH_EXIT2 deletes it afterwards.
static RTS_RESULT CmpNameServiceClientHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR)
{
    switch (ulHook) {
    case CH_INIT2: {
        RTS_I32 seconds = NS_DEFAULT_SCAN_TIME_S;
        // The result is not tested: seconds already holds the default, and the range check below
        // covers whatever value is read.
        SettgGetIntValue("CmpNameServiceClient", "ScanTimeSeconds", &seconds, NS_DEFAULT_SCAN_TIME_S, 0);
        /* 0, negative and values above 100 s are taken as the default. */
        if (seconds <= 0 || seconds > 100)
            seconds = NS_DEFAULT_SCAN_TIME_S;
        RTS_RESULT r = ERR_OK;
        g_ns.hLock = SysSemCreate(&r);
        // Returning here skips NSClientInit, so bInitialized stays 0 and Register refuses
        // requests. The null handle makes NSClientClear and CH_EXIT2 skip the lock.
        if (!RtsHandleValid(g_ns.hLock)) {
            g_ns.hLock = nullptr;
            return r != ERR_OK ? r : ERR_FAILED;
        }
        // Runs after the lock exists, because it sets the flag that lets the other functions enter
        // the lock. seconds is within 1 to 100 here, so the cast keeps its value.
        NSClientInit(static_cast<RTS_UI32>(seconds));
        return r;
    }
    case CH_COMM_CYCLE:
        // A sweep ends at most one request, so three that expire together take three cycles.
        NSClientSweep();
        break;
    case CH_EXIT3:
        NSClientClear();
        break;
    case CH_EXIT2:
        if (g_ns.hLock != nullptr)
            SysSemDelete(g_ns.hLock);
        // Cleared so that a repeated CH_EXIT2 does not delete the same handle twice.
        g_ns.hLock = nullptr;
        break;
    default:
        break;
    }
    return ERR_OK;
}

COMPONENT_FRAME(CmpNameServiceClient, .pAppExports = s_appExports, .pExports = s_exports,
                .pfHook = CmpNameServiceClientHook);
