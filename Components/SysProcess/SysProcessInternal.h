// Shared between the parts of SysProcess.
#pragma once

#include "SysProcess.h"
#include "SysOsLog.h"

extern SysOsLog g_sysProcessLog;

/* The allow list for controller application code, built at CH_INIT2 and freed at CH_EXIT2. */
RTS_RESULT SysProcessAllowListLoad(void);
void SysProcessAllowListFree(void);
/* The base priority of [SysProcess], applied at CH_INIT. */
void SysProcessApplyBasePriority(void);
