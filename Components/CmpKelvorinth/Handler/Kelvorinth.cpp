// The handler object: construction in its four forms, destruction, accessors, client information,
// the state guard and the defaults applied after every new configuration.
#include "Kelvorinth.h"
#include "PLCComBase.h"
#include "LogClasses.h"
#include "SysCpuHandling.h"
#include "SysEvent.h"
#include "SysSem.h"
#include "SysTask.h"
#include "CMUtils.h"

#include <stdio.h>

#include <stdlib.h>
#include <string.h>

namespace {

/* Number of the next handler in the process; never counts down. */
RTS_I32 s_lInstanceCounter = 0;

char *DupOrNull(const char *psz) { return psz != nullptr ? strdup(psz) : nullptr; }

unsigned HandleWord(RTS_HANDLE h) { return static_cast<unsigned>(reinterpret_cast<RTS_UINTPTR>(h)); }

const char *StateName(RTS_I32 lState)
{
    static const char *const names[] = {"STATE_TERMINATE",
                                        "STATE_PLC_NOT_CONNECTED",
                                        "STATE_PLC_CONNECTED",
                                        "STATE_NO_SYMBOLS",
                                        "STATE_CONFIG_LOADED",
                                        "STATE_RUNNING",
                                        "STATE_DISCONNECT",
                                        "STATE_NO_CONFIGURATION",
                                        "STATE_PLC_NOT_CONNECTED_SYMBOLS_LOADED",
                                        "STATE_PLC_CONNECT_ERROR",
                                        "STATE_PLC_CONFIG_ERROR"};
    return (lState >= STATE_TERMINATE && lState <= STATE_PLC_CONFIG_ERROR) ? names[lState + 1] : nullptr;
}

void DeleteLock(RTS_HANDLE &h)
{
    if (h != RTS_INVALID_HANDLE && h != nullptr)
        SysSemDelete(h);
    h = RTS_INVALID_HANDLE;
}

} // namespace

RTS_UI32 CKelvorinth::s_bProcessFlag = 0;

void CKelvorinth::PreInit()
{
    m_pPlcConfig = nullptr;
    m_pDeviceDesc = nullptr;
    m_pszSavedGatewayPassword = nullptr;
    m_bGatewayPasswordSaved = 0;
}

void CKelvorinth::ConstructorDone(const char *pszFormat, ...)
{
    /* Both debug lines go through the filter; the first carries the constructor's arguments. */
    if (m_hLogger != RTS_INVALID_HANDLE && m_pPlcConfig != nullptr && m_pPlcConfig->bLogToFile &&
        (m_pPlcConfig->ulLogFilter & LOG_DEBUG) != 0) {
        char text[128];
        va_list ap;
        va_start(ap, pszFormat);
        vsnprintf(text, sizeof(text), pszFormat, ap);
        va_end(ap);
        LogPrintf(LOG_DEBUG, 0, "%s", text);
    }
    LogPrintf(LOG_DEBUG, 0, "CKelvorinth: <-::CKelvorinth()");
}

CKelvorinth::CKelvorinth(RTS_UI64 ulId, const char *pszIniFile, RTS_HANDLE hLogFile)
{
    PreInit();
    InitInstance(hLogFile);
    m_pPlcConfig->ulId = ulId;
    CKelvorinth::ReadConfigFromIni(pszIniFile);
    ConstructorDone("CKelvorinth: ->::CKelvorinth(ulId=%ld, pszIniFile=0x%p, hLogFile=0x%x)", static_cast<long>(ulId),
                    static_cast<const void *>(pszIniFile), HandleWord(hLogFile));
}

CKelvorinth::CKelvorinth(const char *pszPlcName, const char *pszIniFile, RTS_HANDLE hLogFile)
{
    PreInit();
    InitInstance(hLogFile);
    m_pPlcConfig->ulId = static_cast<RTS_UI64>(CKelvorinth::FindPlcInIni(pszPlcName, pszIniFile));
    CKelvorinth::ReadConfigFromIni(pszIniFile);
    ConstructorDone("CKelvorinth: ->::CKelvorinth(pszPlcName=0x%p, pszIniFile=0x%p, hLogFile=0x%x)",
                    static_cast<const void *>(pszPlcName), static_cast<const void *>(pszIniFile), HandleWord(hLogFile));
}

CKelvorinth::CKelvorinth(PlcConfig *pPlcConfig, PlcDeviceDesc *pDeviceDesc, RTS_HANDLE hLogFile)
{
    PreInit();
    InitInstance(hLogFile);
    CKelvorinth::SetConfig(pPlcConfig, pDeviceDesc);
    ConstructorDone("CKelvorinth: ->::CKelvorinth(pPlcConfig=0x%p, pDeviceDesc=0x%p, hLogFile=0x%x)",
                    static_cast<void *>(pPlcConfig), static_cast<void *>(pDeviceDesc), HandleWord(hLogFile));
}

CKelvorinth::CKelvorinth(RTS_HANDLE hLogFile)
{
    PreInit();
    InitInstance(hLogFile);
    ConstructorDone("CKelvorinth: ->::CKelvorinth(hLogFile=0x%x)", HandleWord(hLogFile));
}

void CKelvorinth::InitInstance(RTS_HANDLE hLogger)
{
    m_pPlcConfig = static_cast<PlcConfig *>(malloc(sizeof(PlcConfig)));
    PlcConfigInit(m_pPlcConfig);
    m_pDeviceDesc = static_cast<PlcDeviceDesc *>(malloc(sizeof(PlcDeviceDesc)));
    PlcDeviceDescClear(m_pDeviceDesc);
    m_pszClientProduct = strdup("Kelvorinth based client");

    m_pWrapperCallback = nullptr;
    m_pszClientVendor = nullptr;
    m_pszClientVersion = nullptr;
    m_usClientType = 0;
    m_pScanCallback = nullptr;
    m_pScanConnection = nullptr;
    m_pplccom = nullptr;
    m_lState = STATE_PLC_NOT_CONNECTED;
    m_hReconnectThread = RTS_INVALID_HANDLE;
    m_hsemVarListTable = RTS_INVALID_HANDLE;
    m_pCallback = nullptr;
    m_ulCycVarListCount = 0;
    m_ppCycVarLists = nullptr;
    m_phOldUpdateThreads = nullptr;
    m_ulOldUpdateThreadCount = 0;
    m_ulOldUpdateThreadCapacity = 0;
    m_hKeepAliveThread = RTS_INVALID_HANDLE;
    m_pLogBackend = nullptr;
    m_ulLogMaxFileSize = 1000000;
    m_ulLogMaxFiles = 5;
    m_bOwnLogger = 0;
    m_bClientInfoLocked = 0;
    m_bLoadSymbols = 0;
    m_bOfflineSymbolsFallback = 0;
    m_bSymbolsLoaded = 0;
    m_bWriteThroughReadCache = 0;
    m_bCheckDataChangeOnPlc = 0;
    m_bUseLocalTimeInLogfile = 0;
    m_bConnectOnly = 0;
    m_lReconnectCycle = 0;
    m_bConnected = 0;
    m_bLoggedIn = 0;
    m_bKeepAliveActive = 0;
    m_bSendKeepAlive = 1;
    m_lItemAccessCount = 0;
    m_lLastConnectError = 0;
    m_bConfigLogged = 0;
    m_ulTickInterval = 7000;
    m_pPeriodicCallback = nullptr;
    m_AppStates = ApplicationStateWatch{-1, nullptr, 0, nullptr};
    m_ulPeriodicDivider = 0;
    m_ulKeepAliveDivider = 0;
    m_hAsyncMgrThread = RTS_INVALID_HANDLE;
    m_hsemAsyncQueue = RTS_INVALID_HANDLE;
    memset(&m_AsyncQueue, 0, sizeof(m_AsyncQueue));
    m_bConnectionAbandoned = 0;
    m_bStopped = 0;

    /* Recursive locks: the connection life cycle enters them again from the same thread. */
    m_hsemOnlineAccess = SysSemCreate(nullptr);
    m_hsemConnect = SysSemCreate(nullptr);
    m_hsemReconnectStart = SysSemCreate(nullptr);
    m_hsemVarListRef = SysSemCreate(nullptr);

    m_hLogger = (hLogger == nullptr) ? RTS_INVALID_HANDLE : hLogger;
    m_ulInstanceNumber = static_cast<RTS_UI32>(SysCpuAtomicAdd(&s_lInstanceCounter, 1, nullptr) - 1);
}

void CKelvorinth::StopBeforeDestruction()
{
    if (m_bStopped)
        return;
    m_bStopped = 1;
    LogPrintf(LOG_DEBUG, 0, "CKelvorinth: ->::~CKelvorinth()");
    LogPrintf(LOG_INFO, 0, "CKelvorinth: begin shutdown...");
    SetState(STATE_TERMINATE);
    Disconnect();
    /* Without a connection Disconnect resets nothing: the service task may still be there. */
    DeleteAsyncMgrThread();
    /* A task given up by a Disconnect may still be inside a connection call: the handler stays
       until it has ended. */
    CollectAbandonedTasks(true);
    if (m_pplccom != nullptr)
        FreeConnection();
}

CKelvorinth::~CKelvorinth()
{
    StopBeforeDestruction();
    WaitForScanEnd(KELV_SCAN_WAIT_MS);
    FreeAsyncQueue();
    DeleteLock(m_hsemAsyncQueue);
    if (m_hAsyncQueueEvent != RTS_INVALID_HANDLE && m_hAsyncQueueEvent != nullptr)
        SysEventDelete(m_hAsyncQueueEvent);
    m_hAsyncQueueEvent = RTS_INVALID_HANDLE;
    DeleteLock(m_hsemOnlineAccess);
    DeleteLock(m_hsemConnect);
    DeleteLock(m_hsemReconnectStart);
    DeleteLock(m_hsemVarListRef);
    if (m_pPlcConfig != nullptr) {
        PlcConfigFree(m_pPlcConfig);
        free(m_pPlcConfig);
        m_pPlcConfig = nullptr;
    }
    if (m_pDeviceDesc != nullptr) {
        PlcDeviceDescFree(m_pDeviceDesc);
        free(m_pDeviceDesc);
        m_pDeviceDesc = nullptr;
    }
    free(m_pszSavedGatewayPassword);
    m_pszSavedGatewayPassword = nullptr;
    free(m_pszClientProduct);
    free(m_pszClientVendor);
    free(m_pszClientVersion);
    m_pszClientProduct = m_pszClientVendor = m_pszClientVersion = nullptr;
    m_usClientType = 0;
    ClearCurrentApplicationStates();
    ClearPreviousApplicationStates();
    LogPrintf(LOG_INFO, 0, "CKelvorinth: shutdown done.");
    LogPrintf(LOG_DEBUG, 0, "CKelvorinth: <-::~CKelvorinth()");
    ReleaseLogger();
}

RTS_UI32 CKelvorinth::GetVersion(char *pszBuffer, RTS_I64 lSize)
{
    if (pszBuffer != nullptr && lSize > 0)
        CMUtlSafeStrCpy(pszBuffer, static_cast<RTS_SIZE>(lSize), KELVORINTH_VERSION_TEXT);
    return KELVORINTH_VERSION;
}

const char *CKelvorinth::GetName() { return m_pPlcConfig != nullptr ? m_pPlcConfig->pszName : nullptr; }

RTS_UI64 CKelvorinth::GetId() { return m_pPlcConfig != nullptr ? m_pPlcConfig->ulId : 0; }

RTS_INTPTR CKelvorinth::SetClientInfo(const char *pszProduct, const char *pszVendor, const char *pszVersion,
                                      RTS_UI16 usClientType)
{
    SysSemEnter(m_hsemConnect);
    if (m_bClientInfoLocked) {
        SysSemLeave(m_hsemConnect);
        return RESULT_FAILED;
    }
    free(m_pszClientProduct);
    free(m_pszClientVendor);
    free(m_pszClientVersion);
    m_usClientType = usClientType;
    m_pszClientProduct = DupOrNull(pszProduct);
    m_pszClientVendor = DupOrNull(pszVendor);
    m_pszClientVersion = DupOrNull(pszVersion);
    SysSemLeave(m_hsemConnect);
    return RESULT_OK;
}

RTS_INTPTR CKelvorinth::SetProcessFlag()
{
    s_bProcessFlag = 1;
    return RESULT_OK;
}

RTS_I32 CKelvorinth::GetState() { return m_lState; }

RTS_INTPTR CKelvorinth::SetCallback(CKelvorinthCallback *pCallback)
{
    m_pCallback = pCallback;
    return RESULT_OK;
}

CKelvorinthCallback *CKelvorinth::GetCallback() { return m_pCallback; }

RTS_INTPTR CKelvorinth::EnableKeepAlive()
{
    m_bKeepAliveActive = 1;
    return RESULT_OK;
}

RTS_INTPTR CKelvorinth::DisableKeepAlive()
{
    m_bKeepAliveActive = 0;
    return RESULT_OK;
}

CPLCComBase *CKelvorinth::GetConnection() { return m_pplccom; }

void CKelvorinth::SetState(RTS_I32 lState)
{
    const char *pszName = StateName(lState);
    if (pszName != nullptr)
        LogPrintf(LOG_DEBUG, 0, "CKelvorinth: SetState=%s", pszName);
    else
        LogPrintf(LOG_ERROR, 0, "CKelvorinth: SetState=UNKNOWN");
    RTS_I32 lOld = m_lState;
    if (lState == lOld)
        return;
    if (lState != STATE_TERMINATE) {
        if (lOld == STATE_TERMINATE)
            return;
        if (lState != STATE_DISCONNECT && lOld == STATE_DISCONNECT)
            return;
    }
    m_lState = lState;
    NotifyState(lState);
}

void CKelvorinth::ApplyConfigDefaults()
{
    PlcConfig *c = m_pPlcConfig;
    PlcDeviceDesc *d = m_pDeviceDesc;
    if (c == nullptr || d == nullptr)
        return;
    /* A project of the device description moves into the configuration; when both were set the
       description's project wins (the cloud names a simulated controller's symbol file there). */
    if (d->pszProject != nullptr && c->pszProjectName == nullptr) {
        c->pszProjectName = d->pszProject;
        d->pszProject = nullptr;
    }
    if (d->pszProject != nullptr) {
        free(c->pszProjectName);
        c->pszProjectName = nullptr;
    }
    if (c->it == IT_GATEWAY && d->pszInstance == nullptr)
        d->pszInstance = strdup("DefaultInstance");
    if (c->it == IT_GATEWAY3 || c->it == IT_YOVA3)
        c->bLogin = 1;
    if ((c->it == IT_SIMULATION || c->it == IT_SIMULATION3) && c->ulReconnectTime == 0)
        c->ulReconnectTime = 20000;
    if (c->ulReconnectTime < 1000)
        c->ulReconnectTime = 1000;
    if (c->ulTimeout < 1000)
        c->ulTimeout = 1000;
    if (c->ulNumTries == 0)
        c->ulNumTries = 1;
    m_bWriteThroughReadCache = static_cast<RTS_UI32>(GetDeviceParamInt("WriteThroughReadCache", 0, d));
    m_bCheckDataChangeOnPlc = static_cast<RTS_UI32>(GetDeviceParamInt("CheckDataChangeOnPlc", 0, d));
    m_bUseLocalTimeInLogfile = static_cast<RTS_UI32>(GetDeviceParamInt("UseLocalTimeInLogfile", 0, d));
    m_bConnectOnly = static_cast<RTS_UI32>(GetDeviceParamInt("ConnectOnly", 0, d));
    m_bSendKeepAlive = static_cast<RTS_UI32>(GetDeviceParamInt("SendKeepAlive", 1, d));
    m_bConfigLogged = 0;
}
