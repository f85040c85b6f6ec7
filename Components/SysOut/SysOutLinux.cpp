// SysOut on Linux: formatted output to the process's standard output stream.
#include "SysOut.h"
#include "ComponentIds.h"
#include "SysOsLog.h"

#include <stdio.h>

// Does the actual printing for SysOut through vprintf and refreshes the component's log at
// CH_INIT2 and on a settings change with parameter 1.
static SysOsLog s_log{CMPID_SysOut};

extern "C" RTS_RESULT SysOutVPrintf(const char *pszFormat, va_list pargList)
{
    if (pszFormat == nullptr)
        return ERR_PARAMETER;
    // vprintf returns the number of characters, so an empty text gives 0 and still counts as
    // success.
    if (vprintf(pszFormat, pargList) < 0) {
        printf("ERROR: SysOutVPrintf: vprintf results in unknown error");
        return ERR_FAILED;
    }
    return ERR_OK;
}

extern "C" RTS_RESULT SysOutOSHookFunction(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR)
{
    switch (ulHook) {
    case CH_INIT2:
        s_log.Refresh();
        break;
    case CH_SETTINGS_CHANGED:
        if (ulParam1 == 1)
            s_log.Refresh();
        break;
    default:
        break;
    }
    return ERR_OK;
}
