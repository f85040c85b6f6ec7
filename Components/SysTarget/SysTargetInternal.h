// Shared between the parts of SysTarget: the module state and the operating-system seam.
#pragma once

#include "SysTarget.h"
#include "SysSocket.h"
#include "CmpOpenSSL.h"

/* What the identity reads from the machine; tests put fakes in its place. */
typedef struct tagSYSTARGET_OS_OPS {
    int (*pfGetHostName)(char *pszName, RTS_SIZE nSize);
    const char *pszContainerMarker;
    ADAPTER_INFO *(*pfGetFirstAdapter)(RTS_RESULT *pResult);
    ADAPTER_INFO *(*pfGetNextAdapter)(ADAPTER_INFO *pPrev, RTS_RESULT *pResult);
    RTS_RESULT (*pfGenerateRandom)(RTS_UI32 ulBytes, RtsByteString *pRandom);
} SYSTARGET_OS_OPS;

/* Null restores the real operations. */
void SysTargetSetOsOps(const SYSTARGET_OS_OPS *pOps);
const SYSTARGET_OS_OPS *SysTargetGetOsOps(void);
/* Forgets the serial number, the adapter serial and the identity query (a fresh process). */
void SysTargetResetState(void);

/* The first adapter with a hardware address other than zero, or null. */
ADAPTER_INFO *SysTargetFirstAdapterWithAddress(void);
int SysTargetInContainer(void);

/* Hooks of the portable part */
void SysTargetInit2(void);
void SysTargetInit3(void);
void SysTargetExit3(void);
void SysTargetExit2(void);

/* Own exports reached through the import step, so that an overloading export takes their place. */
typedef RTS_RESULT (*PF_SYSTARGET_SETNODENAME)(const RTS_WCHAR *pwszName);
typedef RTS_RESULT (*PF_SYSTARGET_GETU32)(RTS_UI32 *pulValue);
typedef RTS_RESULT (*PF_SYSTARGET_GETNAME)(RTS_WCHAR *pwszName, RTS_SIZE *pnLength);
extern PF_SYSTARGET_SETNODENAME g_pfSysTargetSetNodeName;
extern PF_SYSTARGET_GETU32 g_pfSysTargetGetVersion;
extern PF_SYSTARGET_GETU32 g_pfSysTargetGetId;
extern PF_SYSTARGET_GETU32 g_pfSysTargetGetType;
extern PF_SYSTARGET_GETNAME g_pfSysTargetGetConfiguredNodeName;
