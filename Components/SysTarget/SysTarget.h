// Who this device is: node name, device and vendor names, target type, id and version, serial
// number, the fixed operating-system and processor ids, and the check of an identity a peer asks for.
#pragma once

#include "ComponentModel.h"

#define SYSTARGET_VERSION 0x0305151Eu /* 3.5.21.30 */

#define SYSTARGET_TYPE 0x1007u
#define SYSTARGET_ID 0x103u
#define SYSTARGET_TARGET_VERSION 0x04120000u /* 4.18.0.0 */
#define SYSTARGET_OS_ID 5u
#define SYSTARGET_PROCESSOR_ID 2u
#define SYSTARGET_VERSION_MASK_DEFAULT 0xFFFF0000u
#define SYSTARGET_VERSION_COMPAT_MASK_DEFAULT 0xFFFFFF00u

#define SYSTARGET_NAME_CHARS 100   /* UTF-16 units of the default device and vendor names */
#define SYSTARGET_SERIAL_SIZE 65   /* bytes of the serial number with its terminator */
#define SYSTARGET_NODENAME_MAX 49  /* characters of a node name that SysTargetSetNodeName accepts */

/* Container marker: its presence means the adapters do not identify the device. */
#define SYSTARGET_CONTAINER_MARKER "/conf/pelmoracontrol/.docker_initialized"

/* Events of provider CMPID_SysTarget */
#define EVT_SysTarget_NodeNameChanging 0x10001u
#define EVT_SysTarget_NodeNameChanged 0x10002u
#define EVT_SysTarget_QueryIdentity 0x10003u
#define EVTPARAMID_SysTarget_NodeName 1
#define EVTVERSION_SysTarget_NodeName 1
#define EVTPARAMID_SysTarget_Identity 2
#define EVTVERSION_SysTarget_Identity 1

typedef struct tagTARGET_IDENT {
    RTS_UI32 ulTargetType;
    RTS_UI32 ulTargetId;
    RTS_UI32 ulTargetVersion;
} TARGET_IDENT;

/* Parameter of the node-name events; a listener of "changing" may set the result. */
typedef struct tagNODENAME_EVENT_PARAM {
    const RTS_WCHAR *pwszNodeName;
    RTS_RESULT result;
} NODENAME_EVENT_PARAM;

/* Parameter of the identity event: filled before the post and read back after it. */
typedef struct tagTARGET_IDENTITY_PARAM {
    RTS_UI32 ulTargetType;
    RTS_UI32 ulTargetId;
    RTS_UI32 ulTargetVersion;
    RTS_UI32 ulReserved;
    char szDeviceName[200];
    char szVendorName[200];
    char szSerialNumber[SYSTARGET_SERIAL_SIZE];
} TARGET_IDENTITY_PARAM;

#ifdef __cplusplus
static_assert(sizeof(TARGET_IDENT) == 12);
static_assert(offsetof(TARGET_IDENTITY_PARAM, szDeviceName) == 16);
static_assert(offsetof(TARGET_IDENTITY_PARAM, szVendorName) == 216);
static_assert(offsetof(TARGET_IDENTITY_PARAM, szSerialNumber) == 416);
extern "C" {
#endif

COMPONENT_FRAME_DECLARE(SysTarget)
RTS_RESULT SysTargetOSHookFunction(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2);

/* Name functions: *pnLength is the buffer's capacity in UTF-16 units on entry and the full value's
   length plus one on return; with a null buffer only the size is returned. */
RTS_RESULT SysTargetGetNodeName(RTS_WCHAR *pwszName, RTS_SIZE *pnLength);
RTS_RESULT SysTargetGetConfiguredNodeName(RTS_WCHAR *pwszName, RTS_SIZE *pnLength);
RTS_RESULT SysTargetSetNodeName(const RTS_WCHAR *pwszName);
RTS_RESULT SysTargetGetDeviceName(RTS_WCHAR *pwszName, RTS_SIZE *pnLength);
RTS_RESULT SysTargetGetVendorName(RTS_WCHAR *pwszName, RTS_SIZE *pnLength);
RTS_RESULT SysTargetGetType(RTS_UI32 *pulType);
RTS_RESULT SysTargetGetId(RTS_UI32 *pulId);
RTS_RESULT SysTargetGetVersion(RTS_UI32 *pulVersion);
RTS_RESULT SysTargetGetOperatingSystemId(RTS_UI32 *pulId);
RTS_RESULT SysTargetGetProcessorId(RTS_UI32 *pulId);
RTS_RESULT SysTargetGetDeviceMask(RTS_UI16 *pusMask);
/* Null ppszSerial: only the size; *ppszSerial null: the component's own text; else a copy into
   the caller's buffer of *pnLength bytes. */
RTS_RESULT SysTargetGetSerialNumber(char **ppszSerial, RTS_UI32 *pnLength);
RTS_RESULT SysTargetCheckIdent(const TARGET_IDENT *pIdent, const TARGET_IDENT *pTarget);
RTS_RESULT SysTargetGetAPI(void *pApi);
/* The 12 upper-case hex digits of the first non-zero hardware address (12 inside a container). */
RTS_RESULT SysTargetGetAdapterSerialNumber(char *pszSerial, RTS_UI32 *pnLength);

/* Functions for controller application code. */
typedef struct { RTS_WCHAR *pwszName; RTS_UI32 *pnMaxLength; RTS_RESULT SysTargetGetNodeName; } systargetgetnodename_struct;
typedef struct { void *pReserved; RTS_WCHAR *pwszName; RTS_UI32 *pnMaxLength; RTS_RESULT SysTargetGetNodeName2; } systargetgetnodename2_struct;
typedef struct { RTS_WCHAR *pwszName; RTS_UI32 *pnMaxLength; RTS_RESULT SysTargetGetDeviceName; } systargetgetdevicename_struct;
typedef struct { void *pReserved; RTS_WCHAR *pwszName; RTS_UI32 *pnMaxLength; RTS_RESULT SysTargetGetDeviceName2; } systargetgetdevicename2_struct;
typedef struct { RTS_WCHAR *pwszName; RTS_UI32 *pnMaxLength; RTS_RESULT SysTargetGetVendorName; } systargetgetvendorname_struct;
typedef struct { void *pReserved; RTS_WCHAR *pwszName; RTS_UI32 *pnMaxLength; RTS_RESULT SysTargetGetVendorName2; } systargetgetvendorname2_struct;
typedef struct { RTS_UI32 *pulType; RTS_RESULT SysTargetGetType; } systargetgettype_struct;
typedef struct { void *pReserved; RTS_UI32 *pulType; RTS_RESULT SysTargetGetType2; } systargetgettype2_struct;
typedef struct { RTS_UI32 *pulId; RTS_RESULT SysTargetGetId; } systargetgetid_struct;
typedef struct { void *pReserved; RTS_UI32 *pulId; RTS_RESULT SysTargetGetId2; } systargetgetid2_struct;
typedef struct { RTS_UI32 *pulVersion; RTS_RESULT SysTargetGetVersion; } systargetgetversion_struct;
typedef struct { void *pReserved; RTS_UI32 *pulVersion; RTS_RESULT SysTargetGetVersion2; } systargetgetversion2_struct;
typedef struct { RTS_UI32 *pulId; RTS_RESULT SysTargetGetProcessorId; } systargetgetprocessorid_struct;
typedef struct { RTS_UI32 *pulId; RTS_RESULT SysTargetGetOperatingSystemId; } systargetgetoperatingsystemid_struct;
typedef struct { char **ppszSerial; RTS_UI32 *pnLength; RTS_RESULT SysTargetGetSerialNumber; } systargetgetserialnumber_struct;
void systargetgetnodename(systargetgetnodename_struct *p);
void systargetgetnodename2(systargetgetnodename2_struct *p);
void systargetgetdevicename(systargetgetdevicename_struct *p);
void systargetgetdevicename2(systargetgetdevicename2_struct *p);
void systargetgetvendorname(systargetgetvendorname_struct *p);
void systargetgetvendorname2(systargetgetvendorname2_struct *p);
void systargetgettype(systargetgettype_struct *p);
void systargetgettype2(systargetgettype2_struct *p);
void systargetgetid(systargetgetid_struct *p);
void systargetgetid2(systargetgetid2_struct *p);
void systargetgetversion(systargetgetversion_struct *p);
void systargetgetversion2(systargetgetversion2_struct *p);
void systargetgetprocessorid(systargetgetprocessorid_struct *p);
void systargetgetoperatingsystemid(systargetgetoperatingsystemid_struct *p);
void systargetgetserialnumber(systargetgetserialnumber_struct *p);

#ifdef __cplusplus
}
#endif
