// C interface of the client library: plain functions over handler handles (the address of the
// handler object) for C callers such as the cloud connection. Every handler made here carries an
// adapter that turns its notifications and questions into calls of registered C functions.
#pragma once

#include "RtsTypes.h"
#include "PlcConfig.h"

#include <stdarg.h>

#ifdef __cplusplus
#include "KelvorinthWrapperCallback.h"
extern "C" {
#else
// C callers get the function types from this branch, while C++ gets them from
// KelvorinthWrapperCallback.h. A changed signature has to be changed in both places, or C and C++
// code would disagree about the arguments of a callback.
typedef void (*PF_KELV_STATE_CHANGED)(RTS_HANDLE hKelvorinth, RTS_UINTPTR ulData);
// Unlike the state function, this one returns an answer to the library. It carries no user data,
// so a callback has only the handle to find its own context.
typedef RTS_INTPTR (*PF_KELV_QUERY)(RTS_HANDLE hKelvorinth, RTS_UINTPTR ulValue1, RTS_UINTPTR ulValue2,
                                    RTS_INTPTR lDefault);
// Same as PF_KELV_QUERY with the registered user data pointer as an extra last argument. The two
// types are not interchangeable, and each has its own registration function.
typedef RTS_INTPTR (*PF_KELV_QUERY2)(RTS_HANDLE hKelvorinth, RTS_UINTPTR ulValue1, RTS_UINTPTR ulValue2,
                                     RTS_INTPTR lDefault, void *pUserData);
// The two char buffers are writable and each comes with its own size, so an implementation must
// keep its text and the zero byte within that size.
typedef RTS_INTPTR (*PF_KELV_REQUEST_CREDENTIALS)(RTS_HANDLE hKelvorinth, RTS_UI32 ulKind, char *pszUser,
                                                  RTS_UI64 ulUserSize, char *pszPassword, RTS_UI64 ulPasswordSize,
                                                  void *pUserData);
// Like the credentials request it fills two sized buffers, but it has no ulKind argument and
// returns flags through pulFlags.
typedef RTS_INTPTR (*PF_KELV_REQUEST_NEW_USER)(RTS_HANDLE hKelvorinth, char *pszUser, RTS_UI64 ulUserSize,
                                               char *pszPassword, RTS_UI64 ulPasswordSize, RTS_UI32 *pulFlags,
                                               void *pUserData);
// State function with user data, taken by KelvorinthSetStateChangedCallback and the registrations
// after it. KelvorinthSetCallbacks takes the older form without that pointer.
typedef void (*PF_KELV_STATE_CHANGED2)(RTS_HANDLE hKelvorinth, RTS_UINTPTR ulData, void *pUserData);
// Has the same signature as PF_KELV_STATE_CHANGED2, so the compiler accepts one for the other. The
// difference lies in what ulData carries.
typedef void (*PF_KELV_PERIODIC)(RTS_HANDLE hKelvorinth, RTS_UINTPTR ulData, void *pUserData);
#endif

// The structures are used only through pointers here, so a declaration is enough. It must stand at
// file scope: in C, a struct first named inside a parameter list would be a separate type, local
// to that prototype.
struct tagPlcDeviceInfo;
struct tagSerialLineSettings;

/* Version of the library, 3.5.21.30. */
#define KELVORINTH_ITF_VERSION 0x0305151Eu
/* Log settings of a handler given a log file at creation. */
#define KELVORINTH_ITF_LOG_FILTER 0x1002Fu

/* ---- creation and deletion: a handle, or null ---- */
RTS_HANDLE KelvorinthCreateFromConfig(PlcConfig *pPlcConfig, PlcDeviceDesc *pDeviceDesc, const char *pszLogFile);
// Null means either that memory ran out or that the INI file led to no configuration, and the two
// cannot be told apart.
RTS_HANDLE KelvorinthCreateFromIniById(RTS_UI64 ulId, const char *pszIniFile, const char *pszLogFile);
// Follows the same rules as the creation by id, with the entry chosen by name.
RTS_HANDLE KelvorinthCreateFromIniByName(const char *pszPlcName, const char *pszIniFile, const char *pszLogFile);
// Needs no configuration from the caller. The value of it is stored in the handler's own
// configuration, and a null pszLogFile leaves logging as it is.
RTS_HANDLE KelvorinthCreate(RTS_UI32 it, const char *pszLogFile);
// Every non-null handle from the functions above is released here, once. The call can block while
// a running scan is given time to end. Returns 1 for a null handle, otherwise 0.
RTS_INTPTR KelvorinthDelete(RTS_HANDLE hKelvorinth);

/* ---- connection ---- */
RTS_INTPTR KelvorinthConnect(RTS_HANDLE hKelvorinth, RTS_UI64 ulTimeout, RTS_HANDLE hEvent, RTS_UI32 bLoadSymbols);
// Also takes the event given to KelvorinthConnect away from the adapter, so a later connect has to
// pass it again.
RTS_INTPTR KelvorinthDisconnect(RTS_HANDLE hKelvorinth);

/* ---- callback registration ---- */
RTS_INTPTR KelvorinthSetCallbacks(RTS_HANDLE hKelvorinth, PF_KELV_STATE_CHANGED pfState, PF_KELV_QUERY pfQuery);
// The registrations answer 1 for a null handle. From this one on, each function is paired with a
// user data pointer of its own.
RTS_INTPTR KelvorinthSetStateChangedCallback(RTS_HANDLE hKelvorinth, PF_KELV_STATE_CHANGED2 pfState,
                                             void *pStateUserData, PF_KELV_QUERY2 pfQuery, void *pQueryUserData);
RTS_INTPTR KelvorinthSetCallbacks3(RTS_HANDLE hKelvorinth, PF_KELV_STATE_CHANGED2 pfState, void *pStateUserData,
                                   PF_KELV_QUERY2 pfQuery, void *pQueryUserData,
                                   PF_KELV_REQUEST_CREDENTIALS pfCredentials, void *pCredentialsUserData);
// The later forms extend the earlier ones by one function and its user data each, so this one
// covers all four.
RTS_INTPTR KelvorinthSetCallbacks4(RTS_HANDLE hKelvorinth, PF_KELV_STATE_CHANGED2 pfState, void *pStateUserData,
                                   PF_KELV_QUERY2 pfQuery, void *pQueryUserData,
                                   PF_KELV_REQUEST_CREDENTIALS pfCredentials, void *pCredentialsUserData,
                                   PF_KELV_REQUEST_NEW_USER pfNewUser, void *pNewUserUserData);

/* ---- application-state watch: the function gets the handler's ApplicationStateWatch as data ---- */
RTS_INTPTR KelvorinthSetPeriodicCallback(RTS_HANDLE hKelvorinth, RTS_UI64 ulInterval, PF_KELV_PERIODIC pf,
                                         void *pUserData);
RTS_INTPTR KelvorinthClearPeriodicCallback(RTS_HANDLE hKelvorinth);

/* ---- handler, logging and configuration ---- */
RTS_INTPTR KelvorinthSetClientInfo(RTS_HANDLE hKelvorinth, const char *pszProduct, const char *pszVendor,
                                   const char *pszVersion, RTS_UI16 usClientType);
// Takes no value, so through this function the flag can be set but not cleared.
RTS_INTPTR KelvorinthSetProcessFlag(RTS_HANDLE hKelvorinth);
// Any non-zero bLogToFile counts as on and is reduced to 1 before it reaches the handler.
RTS_INTPTR KelvorinthSetLogging(RTS_HANDLE hKelvorinth, RTS_UI32 bLogToFile, RTS_UI64 ulLogFilter);
// Answers 0 for a null handle, where most functions of this group answer 1, since 1 would read as
// logging to a file.
RTS_UI32 KelvorinthGetLogToFile(RTS_HANDLE hKelvorinth);
RTS_INTPTR KelvorinthSetLogOptions(RTS_HANDLE hKelvorinth, RTS_UI32 ulMaxFileSize, RTS_UI32 ulMaxFiles);
RTS_INTPTR KelvorinthSetLogFile(RTS_HANDLE hKelvorinth, const char *pszLogFile);
// The attribute lets the compiler check the arguments against the format. Its numbers count
// parameters from 1: 5 is pszFormat and 6 the first variable argument, so they must follow any
// change of the parameter list.
RTS_INTPTR KelvorinthLog(RTS_HANDLE hKelvorinth, void *pReserved, RTS_UI32 ulClass, RTS_UI32 ulErrorId,
                         const char *pszFormat, ...) __attribute__((format(printf, 5, 6)));
// For callers that are variadic themselves and already hold a va_list. It carries no format
// attribute, so its arguments are not checked at compile time.
RTS_INTPTR KelvorinthLogArgs(RTS_HANDLE hKelvorinth, void *pReserved, RTS_UI32 ulClass, RTS_UI32 ulErrorId,
                             const char *pszFormat, va_list args);
RTS_INTPTR KelvorinthReadConfigFromIni(RTS_HANDLE hKelvorinth, const char *pszIniFile);
RTS_INTPTR KelvorinthSetConfig(RTS_HANDLE hKelvorinth, PlcConfig *pPlcConfig, PlcDeviceDesc *pDeviceDesc);
// ulSize tells how long the buffer is. The last argument has no effect, whatever is passed.
RTS_INTPTR KelvorinthSetConfigFromBuffer(RTS_HANDLE hKelvorinth, const char *pszBuffer, RTS_UI64 ulSize,
                                         RTS_UINTPTR ulIgnored);
RTS_INTPTR KelvorinthSetConfigInteractive(RTS_HANDLE hKelvorinth);
// Both results come back through the pointers, which stay unwritten when the handle is null.
RTS_INTPTR KelvorinthGetConfig(RTS_HANDLE hKelvorinth, PlcConfig **ppPlcConfig, PlcDeviceDesc **ppDeviceDesc);
RTS_INTPTR KelvorinthNotSupported(RTS_HANDLE hKelvorinth, RTS_UINTPTR ulValue);
// A null handle gives 1, which has not been read from any handler.
RTS_I32 KelvorinthGetState(RTS_HANDLE hKelvorinth);
// Null for a null handle, so test the result before printing it.
const char *KelvorinthGetName(RTS_HANDLE hKelvorinth);
RTS_I64 KelvorinthGetLastConnectError(RTS_HANDLE hKelvorinth);
RTS_INTPTR KelvorinthEnableKeepAlive(RTS_HANDLE hKelvorinth);
RTS_INTPTR KelvorinthDisableKeepAlive(RTS_HANDLE hKelvorinth);

/* ---- online access and device ---- */
RTS_INTPTR KelvorinthEnterOnlineAccess(RTS_HANDLE hKelvorinth);
RTS_INTPTR KelvorinthLeaveOnlineAccess(RTS_HANDLE hKelvorinth);
// The device info variants differ in the handler method they reach, not in their arguments. On a
// null handle they return 1 and do not write *ppInfo.
RTS_INTPTR KelvorinthGetDeviceInfoV1(RTS_HANDLE hKelvorinth, struct tagPlcDeviceInfo **ppInfo);
RTS_INTPTR KelvorinthGetDeviceInfo2(RTS_HANDLE hKelvorinth, struct tagPlcDeviceInfo **ppInfo);
RTS_INTPTR KelvorinthGetDeviceInfo(RTS_HANDLE hKelvorinth, struct tagPlcDeviceInfo **ppInfo);
// The new name is a wide string, unlike the name returned by KelvorinthGetName.
RTS_INTPTR KelvorinthRenameDevice(RTS_HANDLE hKelvorinth, const RTS_WCHAR *pwszNewName);

/* ---- configuration builders (the handler's adapter is the state callback) ---- */
RTS_INTPTR KelvorinthConfigureGatewayTcpIp(RTS_HANDLE hKelvorinth, const char *pszGateway, const char *pszAddress,
                                           const char *pszDriver, RTS_UI32 bMotorola, RTS_UI32 bLoadSymbols,
                                           RTS_UI64 ulTimeout, RTS_UI64 ulPort);
// Takes the port as a 16-bit number and no line settings. KelvorinthConfigureGatewaySerial adds
// those as a last argument.
RTS_INTPTR KelvorinthConfigureGatewaySerialDefault(RTS_HANDLE hKelvorinth, const char *pszGateway, RTS_UI16 usPort,
                                                   RTS_UI64 ulBaudrate, RTS_UI32 bMotorola, RTS_UI32 bLoadSymbols,
                                                   RTS_UI64 ulTimeout);
RTS_INTPTR KelvorinthConfigureGatewaySerial(RTS_HANDLE hKelvorinth, const char *pszGateway, RTS_UI16 usPort,
                                            RTS_UI64 ulBaudrate, RTS_UI32 bMotorola, RTS_UI32 bLoadSymbols,
                                            RTS_UI64 ulTimeout, const struct tagSerialLineSettings *pSettings);
// The timeout comes before the port, and both are RTS_UI64. In the variants by IP address below,
// the port comes first and the timeout last.
RTS_INTPTR KelvorinthConfigureYOVATcpIp(RTS_HANDLE hKelvorinth, const char *pszAddress, const char *pszDriver,
                                        RTS_UI32 bMotorola, RTS_UI32 bLoadSymbols, RTS_UI64 ulTimeout, RTS_UI64 ulPort);
RTS_INTPTR KelvorinthConfigureYOVASerial(RTS_HANDLE hKelvorinth, RTS_UI16 usPort, RTS_UI64 ulBaudrate,
                                         RTS_UI32 bMotorola, RTS_UI32 bLoadSymbols, RTS_UI64 ulTimeout);
RTS_INTPTR KelvorinthConfigureSimulation(RTS_HANDLE hKelvorinth, const char *pszSymbolFile, RTS_UI32 bLoadSymbols,
                                         RTS_UI64 ulTimeout);
RTS_INTPTR KelvorinthConfigureSimulation3(RTS_HANDLE hKelvorinth, const char *pszSymbolFile, RTS_UI32 bLoadSymbols,
                                          RTS_UI64 ulTimeout);
RTS_INTPTR KelvorinthConfigureGateway3Default(RTS_HANDLE hKelvorinth, const char *pszGateway, const char *pszAddress,
                                              RTS_UI32 bLoadSymbols, RTS_UI64 ulTimeout);
// The gateway port directly follows the gateway name, while KelvorinthConfigureGateway3Default has
// no such argument.
RTS_INTPTR KelvorinthConfigureGateway3ByAddress(RTS_HANDLE hKelvorinth, const char *pszGateway,
                                                RTS_UI64 ulGatewayPort, const char *pszAddress, RTS_UI32 bLoadSymbols,
                                                RTS_UI64 ulTimeout);
RTS_INTPTR KelvorinthConfigureGateway3ByName(RTS_HANDLE hKelvorinth, const char *pszGateway, RTS_UI64 ulGatewayPort,
                                             const RTS_WCHAR *pwszDeviceName, RTS_UI32 bLoadSymbols,
                                             RTS_UI64 ulTimeout);
RTS_INTPTR KelvorinthConfigureYOVA3ByAddress(RTS_HANDLE hKelvorinth, const char *pszAddress, RTS_UI32 bLoadSymbols,
                                             RTS_UI64 ulTimeout);
RTS_INTPTR KelvorinthConfigureYOVA3ByName(RTS_HANDLE hKelvorinth, const RTS_WCHAR *pwszDeviceName,
                                          RTS_UI32 bLoadSymbols, RTS_UI64 ulTimeout);
// ulGatewayPort belongs to the gateway and ulPort to the IP address after it. Both have the same
// type, so their order has to be watched.
RTS_INTPTR KelvorinthConfigureGateway3ByIpAddress(RTS_HANDLE hKelvorinth, const char *pszGateway,
                                                  RTS_UI64 ulGatewayPort, const char *pszIpAddress, RTS_UI64 ulPort,
                                                  RTS_UI32 bLoadSymbols, RTS_UI64 ulTimeout);
RTS_INTPTR KelvorinthConfigureYOVA3ByIpAddress(RTS_HANDLE hKelvorinth, const char *pszIpAddress, RTS_UI64 ulPort,
                                               RTS_UI32 bLoadSymbols, RTS_UI64 ulTimeout);

/* ---- other functions ---- */
RTS_UI32 KelvorinthGetVersion(RTS_UINTPTR ulUnused);
/* Unbounded copies kept for outside C callers: the destination must hold the source and its zero
   byte. Null arguments copy nothing. */
char *KelvorinthStrCpy(char *pszDestination, const char *pszSource)
    __attribute__((deprecated("unbounded; use KelvorinthStrCpyN")));
// Does the same as KelvorinthStrCpy and returns the destination pointer in every case, so the
// result does not show whether anything was copied.
char *KelvorinthStrCpy2(char *pszDestination, const char *pszSource)
    __attribute__((deprecated("unbounded; use KelvorinthStrCpyN")));
/* Bounded copy: at most nSize - 1 bytes and a zero byte; nothing for a null argument or size 0. */
char *KelvorinthStrCpyN(char *pszDestination, RTS_SIZE nSize, const char *pszSource);

#ifdef __cplusplus
}
#endif
