// C interface of the client library for the online device, application and file services: plain
// forwarders over handler handles. A null handle answers 1; the backup and restore functions refuse
// a progress callback with 9, since the library reports no progress.
#pragma once

#include "KelvorinthCApi.h"
#include "PLCComBase.h"
#include "SymbolStorage.h"

#ifdef __cplusplus
extern "C" {
#endif

// Declares the flat C functions with which a program drives a controller through one handler
// handle: status and reset, applications, files, retain data, project information, backup and
// echo. The handle goes first in each call, the function value is the result code, and data comes
// back through pointer parameters. The extern "C" block, seen by C++ compilers only, gives the
// names C linkage, so that C code can link to them; it also rules out overloads, so a variant
// needs a name of its own, as KelvorinthGetApplicationInfo2 has.
RTS_INTPTR KelvorinthGetPlcStatus(RTS_HANDLE hKelvorinth, RTS_I32 *plStatus);
RTS_INTPTR KelvorinthSetPlcStatus(RTS_HANDLE hKelvorinth, RTS_UI32 ulStatus);
RTS_INTPTR KelvorinthResetPlc(RTS_HANDLE hKelvorinth, RTS_UI32 ulResetCommand);
// The caller passes the address of a char ** variable and of a 64-bit count. With a null handle
// neither is written, so set both to null and zero beforehand if they are read without looking at
// the result.
RTS_INTPTR KelvorinthGetApplicationList(RTS_HANDLE hKelvorinth, char ***pppszApplications,
                                        RTS_UI64 *pulNumOfApplications);
RTS_INTPTR KelvorinthCheckApplicationFileConsistency(RTS_HANDLE hKelvorinth, const char *pszApplication,
                                                     RTS_I32 *plBootprojectResult, RTS_I32 *plArchiveResult);
RTS_INTPTR KelvorinthCheckHostApplicationFileConsistency(RTS_HANDLE hKelvorinth, const char *pszHostApplicationFile,
                                                         RTS_I64 *plComparisonResult, PlcAppInfo **ppAppInfo2);
RTS_INTPTR KelvorinthGetApplicationStatus(RTS_HANDLE hKelvorinth, RTS_I32 *plStatus, const char *pszApplication);
RTS_INTPTR KelvorinthSetApplicationStatus(RTS_HANDLE hKelvorinth, RTS_UI32 ulStatus, const char *pszApplication);
RTS_INTPTR KelvorinthResetApplication(RTS_HANDLE hKelvorinth, RTS_UI32 ulResetCommand, const char *pszApplication);
RTS_INTPTR KelvorinthGetResetOriginDeviceConfig(RTS_HANDLE hKelvorinth, RTS_UI32 *pulConfigOptions,
                                                RTS_UI32 *pulRights, RTS_UI32 *pulThird);
RTS_INTPTR KelvorinthResetOriginDevice(RTS_HANDLE hKelvorinth, RTS_UI32 ulConfig, RTS_UI32 *pulResults);
// Takes neither options nor a place for results, unlike KelvorinthResetOriginDevice, where the
// caller supplies both.
RTS_INTPTR KelvorinthResetOriginDeviceByConfig(RTS_HANDLE hKelvorinth);
RTS_INTPTR KelvorinthGetDeviceOperationMode(RTS_HANDLE hKelvorinth, RTS_I32 *plMode);
RTS_INTPTR KelvorinthSetDeviceOperationMode(RTS_HANDLE hKelvorinth, RTS_I32 lMode);
RTS_INTPTR KelvorinthUploadFile(RTS_HANDLE hKelvorinth, const char *pszPlcFile, const char *pszHostFile);
RTS_INTPTR KelvorinthDownloadFile(RTS_HANDLE hKelvorinth, const char *pszHostFile, const char *pszPlcFile);
RTS_INTPTR KelvorinthRenameFile(RTS_HANDLE hKelvorinth, const char *pszOldName, const char *pszNewName);
RTS_INTPTR KelvorinthDeleteFile(RTS_HANDLE hKelvorinth, const char *pszFile);
RTS_INTPTR KelvorinthReloadBootproject(RTS_HANDLE hKelvorinth);
RTS_INTPTR KelvorinthRegisterBootApplication(RTS_HANDLE hKelvorinth, const char *pszApplication);
RTS_INTPTR KelvorinthReloadBootApplication(RTS_HANDLE hKelvorinth, const char *pszApplication);
RTS_INTPTR KelvorinthSaveRetains(RTS_HANDLE hKelvorinth, RTS_UI8 *pbyRetains, RTS_UI64 ulLength,
                                 const char *pszApplication);
RTS_INTPTR KelvorinthRestoreRetains(RTS_HANDLE hKelvorinth, RTS_UI8 *pbyRetains, RTS_UI64 ulLength,
                                    const char *pszApplication);
RTS_INTPTR KelvorinthGetProjectInfo(RTS_HANDLE hKelvorinth, PlcPrjInfo **ppPrjInfo);
// Each record comes back as a pointer: pass the addresses of two pointer variables, not of two
// records.
RTS_INTPTR KelvorinthGetApplicationInfo(RTS_HANDLE hKelvorinth, const char *pszApplication, PlcPrjInfo **ppPrjInfo,
                                        PlcAppInfo **ppAppInfo);
RTS_INTPTR KelvorinthGetApplicationInfo2(RTS_HANDLE hKelvorinth, const char *pszApplication, PlcPrjInfo **ppPrjInfo,
                                         PlcAppInfo **ppAppInfo);
// Pass null for pfProgress. The two flags are 32-bit integers rather than bool, which keeps the
// signature the same for C and C++ callers.
RTS_INTPTR KelvorinthBackupIECApplications(RTS_HANDLE hKelvorinth, const char *pszBackupFilePath, void *pfProgress,
                                           RTS_UI32 bForceBackup, RTS_UI32 bCreateTbf);
RTS_INTPTR KelvorinthRestoreIECApplications(RTS_HANDLE hKelvorinth, const char *pszRestoreFilePath, void *pfProgress,
                                            RTS_UI32 bStartBootprojects);
RTS_INTPTR KelvorinthSendPlcEcho(RTS_HANDLE hKelvorinth, RTS_UI32 *pulSendDataLen, RTS_UI32 *pulReceiveDataLen);

#ifdef __cplusplus
}
#endif
