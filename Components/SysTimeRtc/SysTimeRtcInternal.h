// Shared between the parts of SysTimeRtc: the log filter, the shell imports and the clock seam.
#pragma once

#include "SysTimeRtc.h"
#include "SysOsLog.h"
#include "SysSocket.h" /* PLCSHELL_* records of the command shell */

#include <sys/time.h>
#include <time.h>

/* Years a date from application code may name: 32-bit seconds since 1970 end in 2106. */
#define SYSTIMERTC_FIRST_YEAR 1970
#define SYSTIMERTC_LAST_YEAR 2106

extern SysOsLog g_sysTimeRtcLog;
extern COMPONENT_INIT_RECORD g_sysTimeRtcCm;

extern PF_PLCSHELL_REGISTER g_pfRtcShellRegister;
extern PF_PLCSHELL_UNREGISTER g_pfRtcShellUnregister;
extern PF_PLCSHELL_APPEND g_pfRtcShellAppend;

void SysTimeRtcShellRegister(void);
void SysTimeRtcShellUnregister(void);

/* Everything that changes the machine's clock goes through this table, so that tests can put a
   recording fake in its place. */
typedef struct tagSYSTIMERTC_CLOCK_OPS {
    int (*pfSetTimeOfDay)(const struct timeval *pTv);
    int (*pfOpenDevice)(const char *pszPath);                     /* write-only; -1 and errno on failure */
    int (*pfSetHardwareTime)(int fd, const struct tm *pUtc);      /* RTC_SET_TIME */
    int (*pfCloseDevice)(int fd);
    RTS_I32 (*pfExecuteCommand)(const char *pszCommand, RTS_RESULT *pResult);
} SYSTIMERTC_CLOCK_OPS;

/* Null restores the real operations. */
void SysTimeRtcSetClockOps(const SYSTIMERTC_CLOCK_OPS *pOps);
/* The driver's status file read by SysTimeRtcControl; null restores "/proc/driver/rtc". */
void SysTimeRtcSetStatusFile(const char *pszPath);
/* The hardware-clock device file in use (read from the settings at CH_INIT). */
const char *SysTimeRtcGetDeviceFile(void);

/* The 32-bit range check of a 64-bit time: stores the low 32 bits, 0, 52 or 53 with log lines. */
RTS_RESULT SysTimeRtcCheckRange(RTS_I64 t, RTS_UI32 *pul);
