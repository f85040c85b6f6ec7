// The handler object of the client library: one per controller. It owns the controller's
// configuration records and its connection object, logs through its own or a given logger and
// reports to a callback object. Every operation is virtual and called through the object, so that
// a subclass override takes effect everywhere.
#pragma once

#include "RtsTypes.h"
#include "PlcConfig.h"
#include "KelvorinthCallback.h"
#include "KelvorinthResults.h"
#include "KelvorinthServiceQueue.h"
#include "KelvorinthAppStates.h"
#include "KelvorinthLogger.h"
#include "KelvorinthWatchSchedule.h"
#include "KelvorinthReconnectTask.h"

#include "SysTask.h"

#include <stdarg.h>

#include <atomic>
#include <mutex>
#include <vector>

class CPLCComBase;
struct CycVarList;
struct tagVarValue;
typedef struct tagVarValue VarValue;
struct tagSymbolEntry;
struct tagPlcTypeDesc;
struct tagGatewayConnection;
struct tagPlcDeviceInfo;
typedef struct tagPlcDeviceInfo PlcDeviceInfo;
struct tagPlcPrjInfo;
struct tagPlcAppInfo;
struct tagNameList;

/* Class version 3.5.21.30, one byte each. */
#define KELVORINTH_VERSION 0x0305151Eu
#define KELVORINTH_VERSION_TEXT "3.5.21.30"

/* Class bits of the handler's own traces. */
#define KELV_LOG_ONLINE_ACCESS 0x100u
#define KELV_LOG_TASKS 0x200u

/* Handler states. */
#define STATE_TERMINATE (-1)
#define STATE_PLC_NOT_CONNECTED 0
#define STATE_PLC_CONNECTED 1
#define STATE_NO_SYMBOLS 2
#define STATE_CONFIG_LOADED 3
#define STATE_RUNNING 4
#define STATE_DISCONNECT 5
#define STATE_NO_CONFIGURATION 6
#define STATE_PLC_NOT_CONNECTED_SYMBOLS_LOADED 7
#define STATE_PLC_CONNECT_ERROR 8
#define STATE_PLC_CONFIG_ERROR 9


/* Connect's time-outs: wait for the connect in the calling thread, or start the reconnect task and
   return without waiting for its first cycle. */
#define KELV_CONNECT_SYNC (~(RTS_UI64)0)
#define KELV_CONNECT_ASYNC_NO_WAIT (~(RTS_UI64)0 - 1)
/* Buffer size of the user name and password asked of the callback. */
#define KELV_CREDENTIAL_BUFFER_SIZE 256
/* Longest wait for a running scan at deletion: the default scan time of 10 s and a margin. */
#define KELV_SCAN_WAIT_MS 12000u
/* Most device parameters a controller's "parameters" entry of the configuration file names. */
#define KELV_MAX_PARAMETER_SLOTS 4096

class SyncVarList;

/* Reads one handler configuration source (a file or a text in memory). */
struct ProfileSource;

class CKelvorinth {
public:
    CKelvorinth(RTS_UI64 ulId, const char *pszIniFile, RTS_HANDLE hLogFile);
    CKelvorinth(const char *pszPlcName, const char *pszIniFile, RTS_HANDLE hLogFile);
    CKelvorinth(PlcConfig *pPlcConfig, PlcDeviceDesc *pDeviceDesc, RTS_HANDLE hLogFile);
    explicit CKelvorinth(RTS_HANDLE hLogFile);
    virtual ~CKelvorinth();

    CKelvorinth(const CKelvorinth &) = delete;
    CKelvorinth &operator=(const CKelvorinth &) = delete;

    /* ---- logging and version ---- */
    virtual RTS_UI8 SetLogging(RTS_UI8 bLogToFile, RTS_UI64 ulLogFilter);
    virtual RTS_UI8 GetLogToFile();
    virtual RTS_INTPTR SetLogOptions(RTS_UI32 ulMaxFileSize, RTS_UI32 ulMaxFiles);
    virtual RTS_INTPTR SetLogHandle(RTS_HANDLE hLogger);
    virtual RTS_INTPTR SetLogFile(const char *pszLogFile);
    virtual RTS_HANDLE GetLogHandle();
    virtual RTS_INTPTR Log(void *pReserved, RTS_UI32 ulClass, RTS_UI32 ulErrorId, const char *pszFormat, ...)
        __attribute__((format(printf, 5, 6)));
    virtual RTS_INTPTR LogArgs(void *pReserved, RTS_UI32 ulClass, RTS_UI32 ulErrorId, const char *pszFormat,
                               va_list args);
    virtual RTS_UI32 GetVersion(char *pszBuffer, RTS_I64 lSize);

    /* ---- configuration ---- */
    virtual RTS_INTPTR ReadConfigFromIni(const char *pszIniFile);
    virtual RTS_INTPTR SetConfig(PlcConfig *pPlcConfig, PlcDeviceDesc *pDeviceDesc);
    virtual RTS_INTPTR SetConfigFromBuffer(const char *pszBuffer, RTS_UI64 ulSize);
    virtual RTS_INTPTR SetConfigInteractive();
    virtual RTS_INTPTR GetConfig(PlcConfig **ppPlcConfig, PlcDeviceDesc **ppDeviceDesc);
    virtual RTS_INTPTR NotSupported();
    virtual RTS_INTPTR SetTimeout(RTS_UI64 ulTimeout);
    virtual RTS_UI64 GetTimeout();

    /* ---- identity and client information ---- */
    virtual const char *GetName();
    virtual RTS_UI64 GetId();
    virtual RTS_INTPTR SetClientInfo(const char *pszProduct, const char *pszVendor, const char *pszVersion,
                                     RTS_UI16 usClientType);
    virtual RTS_INTPTR SetProcessFlag();
    virtual RTS_I32 GetState();
    virtual RTS_INTPTR SetCallback(CKelvorinthCallback *pCallback);
    virtual CKelvorinthCallback *GetCallback();
    virtual RTS_INTPTR EnableKeepAlive();
    virtual RTS_INTPTR DisableKeepAlive();
    virtual CPLCComBase *GetConnection();

    /* ---- internal steps ---- */
    virtual void InitInstance(RTS_HANDLE hLogger);
    virtual RTS_I64 FindPlcInIni(const char *pszPlcName, const char *pszIniFile);
    virtual void ApplyConfigDefaults();
    virtual void LogConfig();
    virtual void SetState(RTS_I32 lState);
    virtual void LogPrintf(RTS_UI32 ulClass, RTS_UI32 ulErrorId, const char *pszFormat, ...)
        __attribute__((format(printf, 4, 5)));
    virtual RTS_UI64 GetNumTries();
    virtual RTS_INTPTR SetGatewayPassword(const char *pszPassword, RTS_UI64 ulSize);
    virtual RTS_INTPTR SaveGatewayPassword();
    virtual RTS_INTPTR RestoreGatewayPassword();

    /* ---- connection life cycle ---- */
    virtual RTS_INTPTR Connect(RTS_UI64 ulTimeout, CKelvorinthCallback *pStateChangedCallback, RTS_UI32 bLoadSymbols);
    virtual RTS_INTPTR Disconnect();
    virtual RTS_I64 GetLastConnectError();
    virtual RTS_I32 GetReconnectCycle();
    virtual RTS_INTPTR GetDeviceInfoV1(PlcDeviceInfo **ppInfo);
    virtual RTS_INTPTR GetDeviceInfo2(PlcDeviceInfo **ppInfo);
    virtual RTS_INTPTR GetDeviceInfo(PlcDeviceInfo **ppInfo);
    virtual RTS_INTPTR RenameDevice(const RTS_WCHAR *pwszName);
    virtual RTS_INTPTR EnterOnlineAccess(RTS_UI64 ulTimeout);
    virtual RTS_INTPTR LeaveOnlineAccess();
    virtual RTS_UI64 GetSessionId();
    virtual RTS_INTPTR ConnectPlc();
    virtual RTS_INTPTR ReconnectCycle();
    virtual RTS_INTPTR ResetConnection(RTS_UI32 bDeleteAllLists);
    virtual RTS_INTPTR LoadSymbolsInternal();
    virtual RTS_INTPTR LoadSymbolsOffline();
    virtual RTS_INTPTR DeleteSymbols();
    virtual RTS_INTPTR StartReconnectThread();
    virtual RTS_INTPTR TerminateReconnectThread();
    virtual void SetStateNotConnected();
    virtual void SetLastConnectError(RTS_I64 lError);
    virtual long CheckResult(long lResult);
    virtual long StartReconnect(long lResult);
    virtual RTS_INTPTR CreateKeepAliveThread();
    virtual RTS_INTPTR DeleteKeepAliveThread();
    virtual RTS_INTPTR EnterOnlineAccessWithStateCheck(RTS_UI32 bConnectOnly);
    virtual RTS_INTPTR WaitWithAbort(TASK_BODY_PARAM *pTask, volatile RTS_UI64 *pulInterval, RTS_UI32 ulStart,
                                     RTS_UI64 ulSlice);

    /* ---- periodic callback and application-state watch ---- */
    virtual RTS_INTPTR SetPeriodicCallback(RTS_UI64 ulInterval, CKelvorinthCallback *pCallback);
    virtual RTS_INTPTR ClearPeriodicCallback();
    virtual RTS_INTPTR CollectApplicationStates(RTS_I64 *plCount, ApplicationStateEntry **ppEntries);
    virtual RTS_INTPTR RunPeriodicCallback();
    virtual RTS_INTPTR CompareApplicationStates();
    virtual void ClearPreviousApplicationStates();
    virtual void ClearCurrentApplicationStates();
    virtual RTS_INTPTR FreeApplicationStates(RTS_I64 *plCount, ApplicationStateEntry **ppEntries, RTS_I64 lNewCount);
    virtual struct tagPlcAppInfo *CopyApplicationInfo(struct tagPlcAppInfo **ppDst, const struct tagPlcAppInfo *pSrc);
    /* One periodic check of the keep-alive task, when one is due on this tick. */
    void PeriodicCheck(const TASK_BODY_PARAM *pTask, RTS_UI32 ulPeriodicTick);

    /* ---- symbols, items and network scan ---- */
    virtual RTS_INTPTR ScanNetwork(struct tagGatewayConnection *pGatewayConnection, CKelvorinthCallback *pCallback);
    virtual RTS_INTPTR LoadSymbols(RTS_UI32 bLoadSymbolsOnReconnect);
    virtual RTS_INTPTR EnterItemAccess();
    virtual void LeaveItemAccess();
    virtual RTS_INTPTR GetAllItems(struct tagSymbolEntry **ppSymbolList, RTS_UI64 *pulNumOfSymbols);
    virtual RTS_INTPTR GetItem(const char *pszSymbol, struct tagSymbolEntry *pSymbol);
    virtual RTS_INTPTR GetAddressOfMappedItem(const char *pszSymbol, char *pszMappedAddr, RTS_I64 lLen);
    virtual RTS_INTPTR ExpandItem(const char *pszSymbol, struct tagSymbolEntry **ppSymbolList,
                                  RTS_UI64 *pulNumOfSymbols);
    virtual RTS_INTPTR ReleaseExpandedItems(struct tagSymbolEntry *pSymbolList);
    virtual RTS_INTPTR GetAllTypes(struct tagPlcTypeDesc **ppTypeList, RTS_UI64 *pulNumOfTypes);
    virtual RTS_INTPTR GetTypeByName(const char *pszType, struct tagPlcTypeDesc **ppType);
    virtual RTS_I64 FindSymbolSorted(const char *pszName, struct tagSymbolEntry *pList, RTS_I64 lCount);
    virtual RTS_I64 FindTypeLinear(const char *pszName, struct tagPlcTypeDesc *pList, RTS_I64 lCount);
    static void ScanCallback(void *pHandler, void *pScanInfo);
    /* Waits in steps of 100 ms, at most ulMaxMs, for a running scan to end; a scan still running
       then is detached: its later reports reach nobody and its final one deletes its connection.
       True when no scan was left. */
    bool WaitForScanEnd(RTS_UI32 ulMaxMs);
    static RTS_INTPTR QueryCallback(void *pHandler, RTS_UINTPTR ulValue1, RTS_UINTPTR ulValue2, RTS_INTPTR lDefault);
    static RTS_INTPTR RequestCredentialsCallback(void *pHandler, RTS_UI32 ulKind, char *pszUser, RTS_UI64 ulUserSize,
                                                 char *pszPassword, RTS_UI64 ulPasswordSize);
    static RTS_INTPTR RequestNewUserCallback(void *pHandler, char *pszUser, RTS_UI64 ulUserSize, char *pszPassword,
                                             RTS_UI64 ulPasswordSize, RTS_UI32 *pulFlags);

    /* ---- online device, application and file services (KelvorinthOnlineServices.cpp) ---- */
    virtual RTS_INTPTR UploadFile(const char *pszPlcFile, const char *pszHostFile);
    virtual RTS_INTPTR DownloadFile(const char *pszHostFile, const char *pszPlcFile);
    virtual RTS_INTPTR RenameFile(const char *pszOldName, const char *pszNewName);
    virtual RTS_INTPTR DeleteFile(const char *pszFile);
    virtual RTS_INTPTR ReadDirectory(struct tagNameList **ppList, const char *pszDirectory);
    virtual RTS_INTPTR CreateDirectory(const char *pszDirectory);
    virtual RTS_INTPTR RenameDirectory(const char *pszOldName, const char *pszNewName);
    virtual RTS_INTPTR DeleteDirectory(const char *pszDirectory);
    virtual RTS_INTPTR GetApplicationList(char ***pppszApplications, RTS_UI64 *pulNumOfApplications);
    virtual RTS_INTPTR CheckApplicationFileConsistency(const char *pszApplication, RTS_I32 *plBootprojectResult,
                                                       RTS_I32 *plArchiveResult);
    virtual RTS_INTPTR CheckHostApplicationFileConsistency(const char *pszHostApplicationFile,
                                                           RTS_I64 *plComparisonResult,
                                                           struct tagPlcAppInfo **ppAppInfo2);
    virtual RTS_INTPTR GetApplicationInfo2(const char *pszApplication, struct tagPlcPrjInfo **ppPrjInfo,
                                           struct tagPlcAppInfo **ppAppInfo);
    virtual RTS_INTPTR GetApplicationInfo(const char *pszApplication, struct tagPlcPrjInfo **ppPrjInfo,
                                          struct tagPlcAppInfo **ppAppInfo);
    virtual RTS_INTPTR GetProjectInfo(struct tagPlcPrjInfo **ppPrjInfo);
    virtual RTS_INTPTR GetPlcStatus(RTS_I32 *plStatus);
    virtual RTS_INTPTR SetPlcStatus(RTS_UI32 ulStatus);
    virtual RTS_INTPTR ResetPlc(RTS_UI32 ulResetCommand);
    virtual RTS_INTPTR GetApplicationStatus(RTS_I32 *plStatus, const char *pszApplication);
    virtual RTS_INTPTR SetApplicationStatus(RTS_UI32 ulStatus, const char *pszApplication);
    virtual RTS_INTPTR ResetApplication(RTS_UI32 ulResetCommand, const char *pszApplication);
    virtual RTS_INTPTR RegisterBootApplication(const char *pszApplication);
    virtual RTS_INTPTR ReloadBootApplication(const char *pszApplication);
    virtual RTS_INTPTR ReloadBootproject();
    virtual RTS_INTPTR SaveRetains(RTS_UI8 *pbyRetains, RTS_UI64 ulLength, const char *pszApplication);
    virtual RTS_INTPTR RestoreRetains(RTS_UI8 *pbyRetains, RTS_UI64 ulLength, const char *pszApplication);
    /* No progress callback is offered: a non-null one is refused. */
    virtual RTS_INTPTR BackupIECApplications(const char *pszBackupFilePath, void *pfProgress, RTS_UI32 bForceBackup,
                                             RTS_UI32 bCreateTbf);
    virtual RTS_INTPTR RestoreIECApplications(const char *pszRestoreFilePath, void *pfProgress,
                                              RTS_UI32 bStartBootprojects);
    virtual RTS_INTPTR GetResetOriginDeviceConfig(RTS_UI32 *pulConfigOptions, RTS_UI32 *pulRights,
                                                  RTS_UI32 *pulThird);
    virtual RTS_INTPTR ResetOriginDevice(RTS_UI32 ulConfig, RTS_UI32 *pulResults);
    virtual RTS_INTPTR ResetOriginDeviceByConfig();
    virtual RTS_INTPTR GetDeviceOperationMode(RTS_I32 *plMode);
    virtual RTS_INTPTR SetDeviceOperationMode(RTS_I32 lMode);
    virtual RTS_INTPTR SendPlcEcho(RTS_UI32 *pulSendDataLen, RTS_UI32 *pulReceiveDataLen);

    /* ---- cyclic variable lists ---- */
    virtual CycVarList *CycDefineVarList(const char **ppszSymbols, RTS_UI64 ulNumOfSymbols, RTS_UI64 ulUpdateRate,
                                         CKelvorinthCallback *pUpdateReadyCallback,
                                         CKelvorinthCallback *pDataChangeCallback, RTS_HANDLE hUpdateEvent,
                                         RTS_UI64 ulFlags, RTS_I64 *plResult,
                                         CKelvorinthCallback *pReactivateInactiveListCallback);
    virtual CycVarList *CycUpdateVarList(CycVarList *pList, const char **ppszSymbols, RTS_UI64 ulNumOfSymbols,
                                         RTS_UI64 ulUpdateRate, CKelvorinthCallback *pUpdateReadyCallback,
                                         CKelvorinthCallback *pDataChangeCallback, RTS_HANDLE hUpdateEvent,
                                         RTS_UI64 ulFlags, RTS_I64 *plResult,
                                         CKelvorinthCallback *pReactivateInactiveListCallback);
    virtual RTS_INTPTR CycDeleteVarList(CycVarList *pList, RTS_UI32 bKeepalive);
    virtual RTS_INTPTR CycEnableUpdate(CycVarList *pList);
    virtual RTS_INTPTR CycDisableUpdate(CycVarList *pList);
    virtual RTS_UI32 CycIsVarListValid(CycVarList *pList);
    virtual RTS_UI32 CycEnterVarAccess(CycVarList *pList);
    virtual void CycLeaveVarAccess(CycVarList *pList);
    virtual RTS_INTPTR CycReadVars(CycVarList *pList, VarValue ***pppValues, RTS_UI64 *pulNumOfValues);
    virtual RTS_INTPTR CycGetChangedList(CycVarList *pList, VarValue ***pppValues, RTS_UI64 **ppulIndexes,
                                         RTS_UI64 *pulNumOfValues);
    virtual RTS_UI64 CycGetOperatingRate(CycVarList *pList);
    virtual RTS_INTPTR CycSetUpdateRate(CycVarList *pList, RTS_UI64 ulUpdateRate);
    virtual RTS_UI64 CycGetUpdateRate(CycVarList *pList);
    virtual RTS_INTPTR CycGetSymbolList(CycVarList *pList, char ***pppszSymbols);
    virtual RTS_UI64 CycGetNumOfVarLists();
    virtual CycVarList *CycGetVarListByIndex(RTS_UI64 ulIndex);
    virtual RTS_I64 CycGetVarListIndex(CycVarList *pList);
    virtual RTS_INTPTR CycAddSymbolsToVarList(CycVarList *pList, const char **ppszSymbols, RTS_UI64 ulNumOfSymbolsToAdd);
    virtual RTS_INTPTR CycRemoveSymbolsFromVarList(CycVarList *pList, const char **ppszSymbols,
                                                   RTS_UI64 ulNumOfSymbolsToRemove);
    virtual RTS_INTPTR CycRemoveSymbolsFromVarList(CycVarList *pList, const RTS_UI64 *pulRemoveIndexList,
                                                   RTS_UI64 ulNumOfSymbolsToRemove);
    virtual void CycEnterListAccess();
    virtual void CycLeaveListAccess();
    virtual RTS_INTPTR CycDeleteVarListInternal(CycVarList *pList, RTS_UI32 bKeepalive, RTS_UI32 bRemoveFromTable);
    virtual void CycDeleteVarListTable(RTS_UI32 bDeleteAll);
    virtual void CycReactivateInactiveVarLists();
    virtual RTS_INTPTR NotifyVarListChanged(CycVarList *pList);
    virtual CycVarList *CycAddVarListToTable();
    virtual void CycRemoveVarListFromTable(CycVarList *pList, RTS_UI32 bUnused);
    virtual long CycStopVarList(CycVarList *pList);
    virtual RTS_INTPTR CycRemoveSymbolsFromVarList(CycVarList *pList, const char **ppszSymbols,
                                                   const RTS_UI64 *pulIndexes, RTS_UI64 ulCount);

    /* ---- update task and change detection ---- */
    virtual RTS_INTPTR CreateUpdateThread(CycVarList *pList);
    virtual RTS_INTPTR ExitUpdateThread(CycVarList *pList);
    virtual RTS_INTPTR ExitOldUpdateThreads(RTS_UI32 bWaitForAll);
    virtual RTS_INTPTR NotifyVarListUpdated(CycVarList *pList, RTS_UINTPTR ulUnused1, RTS_UINTPTR ulUnused2);
    virtual RTS_INTPTR CycSaveCompareValues(CycVarList *pList);
    virtual RTS_INTPTR CycBuildChangedList(CycVarList *pList);
    virtual RTS_INTPTR CycBuildChangedListFromIndexes(CycVarList *pList, const RTS_UI64 *pulIndexes, RTS_UI64 ulCount);
    static RTS_RESULT UpdateThread(TASK_BODY_PARAM *pParam);
    /* References and locking of a list (the value lock with a reference held). */
    void CycAddRef(CycVarList *pList);
    void CycRelease(CycVarList *pList);
    bool CycLock(CycVarList *pList);
    void CycUnlock(CycVarList *pList);

    /* Bodies of the reconnect and keep-alive tasks (the handler is the task parameter). */
    static RTS_RESULT ReconnectThread(TASK_BODY_PARAM *pParam);
    static RTS_RESULT KeepAliveThread(TASK_BODY_PARAM *pParam);
    /* The functions the V3 connections call back, with the handler as their context. */
    static RTS_INTPTR QueryFunction(void *pContext, RTS_UINTPTR ulValue1, RTS_UINTPTR ulValue2, RTS_INTPTR lDefault);
    static RTS_INTPTR CredentialsFunction(void *pContext, RTS_UI32 ulKind, char *pszUser, RTS_UI64 ulUserSize,
                                         char *pszPassword, RTS_UI64 ulPasswordSize);
    static RTS_INTPTR NewUserFunction(void *pContext, char *pszUser, RTS_UI64 ulUserSize, char *pszPassword,
                                      RTS_UI64 ulPasswordSize, RTS_UI32 *pulFlags);

    /* The process-wide flag that SetProcessFlag sets; nothing reads it. */
    static RTS_UI32 s_bProcessFlag;

    /* ---- members ----
       Those that the handler's tasks and its callers use at the same time without a lock are
       atomic: each reader acts on the value it sees. */
    void *m_pWrapperCallback;
    RTS_UI32 m_ulInstanceNumber;
    PlcConfig *m_pPlcConfig;
    char *m_pszSavedGatewayPassword;
    RTS_UI32 m_bGatewayPasswordSaved;
    PlcDeviceDesc *m_pDeviceDesc;
    char *m_pszClientProduct;
    char *m_pszClientVendor;
    char *m_pszClientVersion;
    RTS_UI16 m_usClientType;
    void *m_pScanCallback;
    void *m_pScanConnection;
    CPLCComBase *m_pplccom;
    std::atomic<RTS_I32> m_lState;
    RTS_HANDLE m_hsemVarListTable;
    RTS_HANDLE m_hsemOnlineAccess;
    RTS_HANDLE m_hsemConnect;
    RTS_HANDLE m_hsemVarListRef;
    std::atomic<CKelvorinthCallback *> m_pCallback;
    RTS_UI64 m_ulCycVarListCount;
    void **m_ppCycVarLists;
    RTS_HANDLE *m_phOldUpdateThreads;
    RTS_UI64 m_ulOldUpdateThreadCount;
    RTS_UI64 m_ulOldUpdateThreadCapacity;
    std::atomic<RTS_HANDLE> m_hKeepAliveThread;
    /* The logger the handler writes to, given or opened on its log file. */
    KelvorinthLogger m_Log;
    RTS_UI32 m_bClientInfoLocked;
    RTS_UI32 m_bLoadSymbols;
    RTS_UI32 m_bOfflineSymbolsFallback;
    std::atomic<RTS_UI32> m_bSymbolsLoaded;
    RTS_UI32 m_bWriteThroughReadCache;
    RTS_UI32 m_bCheckDataChangeOnPlc;
    RTS_UI32 m_bUseLocalTimeInLogfile;
    RTS_UI32 m_bConnectOnly;
    /* The reconnect task, its connect cycle and its start lock. */
    KelvorinthReconnectTask m_Reconnect;
    std::atomic<RTS_UI32> m_bConnected;
    std::atomic<RTS_UI32> m_bLoggedIn;
    std::atomic<RTS_UI32> m_bKeepAliveActive;
    RTS_UI32 m_bSendKeepAlive;
    RTS_I32 m_lItemAccessCount;
    std::atomic<RTS_I64> m_lLastConnectError;
    RTS_UI32 m_bConfigLogged;
    /* The keep-alive task's tick and the callback object of the application-state watch. */
    KelvorinthWatchSchedule m_Watch;
    /* The application-state snapshots of the periodic check; reason 5 hands out its record. */
    KelvorinthAppStates m_AppStates;
    RTS_HANDLE m_hAsyncMgrThread;
    /* The requests of AsyncSendService; it outlives every service task and reconnect. */
    KelvorinthServiceQueue m_AsyncQueue;

    /* Tasks given up after their exit time-out: they may still be inside a call of the connection,
       so nothing they use is freed until they have ended. m_bConnectionAbandoned: Disconnect left
       the connection object (still m_pplccom) to be freed once they have. */
    std::mutex m_abandonedLock;
    std::vector<RTS_HANDLE> m_abandonedTasks;
    RTS_UI32 m_bConnectionAbandoned;
    RTS_UI32 m_bStopped; /* StopBeforeDestruction has run */

    /* Update tasks told to end and not yet collected: task, time of the exit request, grace time. */
    struct OldUpdateThreadEntry {
        RTS_HANDLE hTask;
        RTS_UI64 ulExitTime;
        RTS_UI64 ulGraceTime;
    };
    std::vector<OldUpdateThreadEntry> m_OldUpdateThreads;

protected:
    /* Reads the configuration of m_pPlcConfig->ulId from one source (file or text in memory). */
    RTS_INTPTR ReadConfigFromSource(const ProfileSource &src);
    /* The first step of destruction: state STATE_TERMINATE, Disconnect, and the wait for tasks a
       Disconnect gave up. A subclass destructor calls it first, so that no task of the handler
       still runs while the object's destructors change its virtual table. Runs once. */
    void StopBeforeDestruction();
    /* Gives up the handler's use of its logger; the last user of a shared own logger deletes it. */
    void ReleaseLogger();
    /* Stops a task: sets its exit flag and waits for its end. A task that does not end in time is
       kept as abandoned (never killed: it may be inside a connection call). */
    bool StopTask(RTS_HANDLE hTask, RTS_UI64 ulTimeoutMs);
    /* Collects abandoned tasks that have ended; with bWait, waits for all of them. Frees the
       connection they kept once none is left. True when none is left. */
    bool CollectAbandonedTasks(bool bWait);
    bool HasAbandonedTasks();
    /* Deletes the connection object and the list lock that lives with it. */
    void FreeConnection();
    /* A trace of the online access (class 0x100), built only when the filter lets it pass. */
    template <typename... Args>
    void TraceOnlineAccess(const char *pszFormat, Args... args);
    /* Tells the callback object about a taken state change (only while a connection exists). */
    void NotifyState(RTS_I32 lState);
    /* Exit wait of a task: tries x time-out, at least ulMinimum, computed in 64 bits and capped at
       what the task layer takes. */
    RTS_UI64 ExitTimeout(RTS_UI64 ulMinimum);

private:
    void PreInit();
    void ConstructorDone(const char *pszFormat, ...) __attribute__((format(printf, 2, 3)));

    /* ---- synchronous variable lists and service pass-through ---- */
public:
    virtual SyncVarList *SyncDefineVarlist(const char **ppszSymbols, RTS_UI64 ulNumOfSymbols, RTS_UI64 ulFlags,
                                           RTS_I64 *plResult);
    virtual RTS_INTPTR SyncDeleteVarlist(SyncVarList *pList);
    virtual RTS_INTPTR SyncReadVarlistFromPlc(SyncVarList *pList, VarValue ***pppValues, RTS_UI64 *pulNumOfValues);
    virtual RTS_INTPTR SyncWriteVarListToPlc(SyncVarList *pList, RTS_UI64 ulNumOfSymbols, const void *const *ppbyValues,
                                             const RTS_UI64 *pulValueSizes);
    virtual SyncVarList *SyncReadVarsFromPlc(const char **ppszSymbols, RTS_UI64 ulNumOfSymbols, VarValue ***pppValues,
                                             RTS_UI64 *pulNumOfValues);
    virtual RTS_INTPTR SyncReadVarlistFromPlc2(SyncVarList *pList, VarValue ***pppValues, RTS_UI64 *pulNumOfValues);
    virtual RTS_INTPTR SyncDeleteVarlist2(SyncVarList *pList);
    virtual RTS_INTPTR SyncWriteVarsToPlc(const char **ppszSymbols, RTS_UI64 ulNumOfSymbols,
                                          const void *const *ppbyValues, const RTS_UI64 *pulValueSizes);
    virtual RTS_INTPTR SyncSendService(const RTS_UI8 *pbySend, RTS_UI64 ulSendSize, RTS_UI8 **ppbyRecv,
                                       RTS_UI64 *pulRecvSize);
    virtual RTS_INTPTR AsyncSendService(RTS_UI32 *piInvokeId, const RTS_UI8 *pbySend, RTS_UI64 ulSendSize,
                                        CKelvorinthCallback *pAsyncServiceCallback);
    virtual RTS_INTPTR AsyncGetServiceReply(RTS_UI32 *piInvokeId, RTS_UI8 **ppbyRecv, RTS_UI64 *pulRecvSize,
                                            RTS_I64 *plServiceResult);
    virtual RTS_INTPTR CreateAsyncMgrThread();
    virtual RTS_INTPTR DeleteAsyncMgrThread();
    static RTS_RESULT AsyncMgrThread(TASK_BODY_PARAM *pParam);
    /* After a successful write: the written values into the cyclic lists holding the same names. */
    void CycWriteThrough(const char *const *ppszNames, RTS_UI64 ulNumOfNames, const void *const *ppbyValues,
                         const RTS_UI64 *pulValueSizes);

    /* Guards the start and stop of the service task. */
    std::mutex m_asyncTaskLock;
};
