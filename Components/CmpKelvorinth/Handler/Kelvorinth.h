// The handler object of the client library: one per controller. It owns the controller's
// configuration records and its connection object, logs through its own or a given logger and
// reports to a callback object. Every operation is virtual and called through the object, so that
// a subclass override takes effect everywhere.
#pragma once

#include "RtsTypes.h"
#include "PlcConfig.h"
#include "KelvorinthCallback.h"

#include <stdarg.h>

class CPLCComBase;

/* Class version 3.5.21.30, one byte each. */
#define KELVORINTH_VERSION 0x0305151Eu
#define KELVORINTH_VERSION_TEXT "3.5.21.30"
#define KELVORINTH_CMPID 42u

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

/* Results of the handler's operations. */
#define RESULT_OK 0
#define RESULT_FAILED (-1)
#define RESULT_WRONG_STATE 1
#define RESULT_NO_CONFIGURATION 8
#define RESULT_INVALID_PARAMETER 9
#define RESULT_NOT_SUPPORTED 11
#define RESULT_NO_LOGGER 23

/* Name of the handler's log file when logging is switched on without one. */
#define KELVORINTH_LOG_FILE "Kelvorinth.log"
#define KELVORINTH_LOG_OPTIONS 0x6404u
#define KELVORINTH_LOG_ENTRIES 100
/* Class of the file log backend and the interface a logger takes. */
#define KELVORINTH_LOG_BACKEND_CLASS 260u
#define KELVORINTH_LOG_BACKEND_ITF 22u

/* Previous and current snapshot of the controller's applications, watched periodically. */
typedef struct tagApplicationStateWatch {
    RTS_I64 lPreviousCount; /* -1: no previous snapshot yet */
    void *pPrevious;
    RTS_I64 lCurrentCount;
    void *pCurrent;
} ApplicationStateWatch;

/* Queue of asynchronous service requests. */
#define KELV_ASYNC_QUEUE_SLOTS 32
typedef struct tagKelvAsyncQueue {
    void *apRequests[KELV_ASYNC_QUEUE_SLOTS];
    RTS_UI32 ulReadPos;
    RTS_UI32 ulWritePos;
    RTS_UI32 ulQueued;
    RTS_UI32 ulDone;
} KelvAsyncQueue;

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

    /* The process-wide flag that SetProcessFlag sets; nothing reads it. */
    static RTS_UI32 s_bProcessFlag;

    /* ---- members ---- */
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
    volatile RTS_I32 m_lState;
    RTS_HANDLE m_hReconnectThread;
    RTS_HANDLE m_hsemVarListTable;
    RTS_HANDLE m_hsemOnlineAccess;
    RTS_HANDLE m_hsemConnect;
    RTS_HANDLE m_hsemReconnectStart;
    RTS_HANDLE m_hsemVarListRef;
    CKelvorinthCallback *m_pCallback;
    RTS_UI64 m_ulCycVarListCount;
    void **m_ppCycVarLists;
    RTS_HANDLE *m_phOldUpdateThreads;
    RTS_UI64 m_ulOldUpdateThreadCount;
    RTS_UI64 m_ulOldUpdateThreadCapacity;
    RTS_HANDLE m_hKeepAliveThread;
    RTS_HANDLE m_hLogger;
    void *m_pLogBackend;
    RTS_UI32 m_ulLogMaxFileSize;
    RTS_UI32 m_ulLogMaxFiles;
    RTS_UI32 m_bOwnLogger; /* the handler holds a counted use of a logger it or a sibling created */
    RTS_UI32 m_bClientInfoLocked;
    RTS_UI32 m_bLoadSymbols;
    RTS_UI32 m_bOfflineSymbolsFallback;
    RTS_UI32 m_bSymbolsLoaded;
    RTS_UI32 m_bWriteThroughReadCache;
    RTS_UI32 m_bCheckDataChangeOnPlc;
    RTS_UI32 m_bUseLocalTimeInLogfile;
    RTS_UI32 m_bConnectOnly;
    RTS_I32 m_lReconnectCycle;
    RTS_UI32 m_bConnected;
    RTS_UI32 m_bLoggedIn;
    RTS_UI32 m_bKeepAliveActive;
    RTS_UI32 m_bSendKeepAlive;
    RTS_I32 m_lItemAccessCount;
    RTS_I64 m_lLastConnectError;
    RTS_UI32 m_bConfigLogged;
    RTS_UI64 m_ulTickInterval;
    CKelvorinthCallback *m_pPeriodicCallback;
    ApplicationStateWatch m_AppStates;
    RTS_UI32 m_ulPeriodicDivider;
    RTS_UI32 m_ulKeepAliveDivider;
    RTS_HANDLE m_hAsyncMgrThread;
    RTS_HANDLE m_hsemAsyncQueue;
    KelvAsyncQueue m_AsyncQueue;

protected:
    /* Reads the configuration of m_pPlcConfig->ulId from one source (file or text in memory). */
    RTS_INTPTR ReadConfigFromSource(const ProfileSource &src);
    /* Gives up the handler's use of its logger; the last user of a shared own logger deletes it. */
    void ReleaseLogger();

private:
    void PreInit();
    void ConstructorDone(const char *pszFormat, ...) __attribute__((format(printf, 2, 3)));
};
