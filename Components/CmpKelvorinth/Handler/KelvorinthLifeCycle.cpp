// The handler object's life cycle: construction in its four forms, the set-up of its locks and
// members, and destruction, which stops the connection and every part the handler owns in order.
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

unsigned HandleWord(RTS_HANDLE h) { return static_cast<unsigned>(reinterpret_cast<RTS_UINTPTR>(h)); }

// The handle comes in by reference so it can be marked invalid once deleted. A second call, or one
// for a lock that was never created, then does nothing.
void DeleteLock(RTS_HANDLE &h)
{
    if (h != RTS_INVALID_HANDLE && h != nullptr)
        SysSemDelete(h);
    h = RTS_INVALID_HANDLE;
}

} // namespace

// Has to run first in each constructor. InitInstance does not set the two password members, and
// the destructor frees the saved password, so without the null here it would free a random
// pointer.
void CKelvorinth::PreInit()
{
    m_pPlcConfig = nullptr;
    m_pDeviceDesc = nullptr;
    m_pszSavedGatewayPassword = nullptr;
    m_bGatewayPasswordSaved = 0;
}

// Must follow InitInstance, because it reads the configuration and the logger that are set up
// there.
void CKelvorinth::ConstructorDone(const char *pszFormat, ...)
{
    /* Both debug lines go through the filter; the first carries the constructor's arguments. */
    if (m_Log.Handle() != RTS_INVALID_HANDLE && m_pPlcConfig != nullptr && m_pPlcConfig->bLogToFile &&
        (m_pPlcConfig->ulLogFilter & LOG_DEBUG) != 0) {
        // Arguments are formatted here because LogPrintf takes no va_list. The text is cut to 127
        // characters and then passed through "%s", so a percent sign in it is not read as a
        // conversion.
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
    // The id can be stored only after InitInstance has allocated the configuration.
    // ReadConfigFromIni receives nothing but the file name, so the id has to be in place before
    // that call.
    m_pPlcConfig->ulId = ulId;
    CKelvorinth::ReadConfigFromIni(pszIniFile);
    ConstructorDone("CKelvorinth: ->::CKelvorinth(ulId=%ld, pszIniFile=0x%p, hLogFile=0x%x)", static_cast<long>(ulId),
                    static_cast<const void *>(pszIniFile), HandleWord(hLogFile));
}

CKelvorinth::CKelvorinth(const char *pszPlcName, const char *pszIniFile, RTS_HANDLE hLogFile)
{
    PreInit();
    InitInstance(hLogFile);
    // The name is turned into an id first; from there the set-up is the same as in the constructor
    // that takes an id.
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
    // malloc leaves the block unset, so PlcConfigInit has to run before anything reads a field.
    // The destructor matches this pair with PlcConfigFree and then free.
    m_pPlcConfig = static_cast<PlcConfig *>(malloc(sizeof(PlcConfig)));
    PlcConfigInit(m_pPlcConfig);
    m_pDeviceDesc = static_cast<PlcDeviceDesc *>(malloc(sizeof(PlcDeviceDesc)));
    PlcDeviceDescClear(m_pDeviceDesc);
    // A heap copy, not the literal itself, because the destructor hands this pointer to free.
    m_pszClientProduct = strdup("Kelvorinth based client");

    m_pWrapperCallback = nullptr;
    m_pszClientVendor = nullptr;
    m_pszClientVersion = nullptr;
    m_usClientType = 0;
    m_pScanCallback = nullptr;
    m_pScanConnection = nullptr;
    m_pplccom = nullptr;
    m_lState = STATE_PLC_NOT_CONNECTED;
    m_hsemVarListTable = RTS_INVALID_HANDLE;
    m_pCallback = nullptr;
    m_ulCycVarListCount = 0;
    m_ppCycVarLists = nullptr;
    m_phOldUpdateThreads = nullptr;
    m_ulOldUpdateThreadCount = 0;
    m_ulOldUpdateThreadCapacity = 0;
    m_hKeepAliveThread = RTS_INVALID_HANDLE;
    m_bClientInfoLocked = 0;
    m_bLoadSymbols = 0;
    m_bOfflineSymbolsFallback = 0;
    m_bSymbolsLoaded = 0;
    m_bWriteThroughReadCache = 0;
    m_bCheckDataChangeOnPlc = 0;
    m_bUseLocalTimeInLogfile = 0;
    m_bConnectOnly = 0;
    m_bConnected = 0;
    m_bLoggedIn = 0;
    m_bKeepAliveActive = 0;
    m_bSendKeepAlive = 1;
    m_lItemAccessCount = 0;
    m_lLastConnectError = 0;
    m_bConfigLogged = 0;
    m_hAsyncMgrThread = RTS_INVALID_HANDLE;
    // While this is set, CollectAbandonedTasks frees the connection as soon as the last abandoned
    // task has ended.
    m_bConnectionAbandoned = 0;
    m_bStopped = 0;

    /* Recursive locks: the connection life cycle enters them again from the same thread. */
    m_hsemOnlineAccess = SysSemCreate(nullptr);
    m_hsemConnect = SysSemCreate(nullptr);
    m_hsemVarListRef = SysSemCreate(nullptr);

    // An adopted logger is not counted as the handler's own, so releasing it later only drops the
    // handle. A null handle is stored as RTS_INVALID_HANDLE.
    m_Log.Adopt(hLogger);
    // Taking 1 off the sum gives the counter before the add: the first handler raises it from 0 to
    // 1 and gets number 0. The atomic add keeps numbers distinct when handlers are built in
    // parallel.
    m_ulInstanceNumber = static_cast<RTS_UI32>(SysCpuAtomicAdd(&s_lInstanceCounter, 1, nullptr) - 1);
}

// May be called ahead of the destructor, whose own call then returns at once because of
// m_bStopped.
void CKelvorinth::StopBeforeDestruction()
{
    if (m_bStopped)
        return;
    m_bStopped = 1;
    LogPrintf(LOG_DEBUG, 0, "CKelvorinth: ->::~CKelvorinth()");
    LogPrintf(LOG_INFO, 0, "CKelvorinth: begin shutdown...");
    // The state comes before Disconnect because StartReconnectThread creates no thread in
    // STATE_TERMINATE. Otherwise a failing exchange during shutdown could start a new reconnect.
    SetState(STATE_TERMINATE);
    Disconnect();
    /* Without a connection Disconnect resets nothing: the service task may still be there. */
    DeleteAsyncMgrThread();
    /* A task given up by a Disconnect may still be inside a connection call: the handler stays
       until it has ended. */
    CollectAbandonedTasks(true);
    // The connection may already be gone, as CollectAbandonedTasks frees an abandoned one itself.
    // It is freed only after the waits above, since a task could still be inside a call on it.
    if (m_pplccom != nullptr)
        FreeConnection();
}

CKelvorinth::~CKelvorinth()
{
    StopBeforeDestruction();
    WaitForScanEnd(KELV_SCAN_WAIT_MS);
    // The locks go only after the tasks have been stopped. EnterOnlineAccess tests the handle and
    // answers RESULT_FAILED once it is invalid.
    DeleteLock(m_hsemOnlineAccess);
    DeleteLock(m_hsemConnect);
    DeleteLock(m_hsemVarListRef);
    if (m_pPlcConfig != nullptr) {
        PlcConfigFree(m_pPlcConfig);
        free(m_pPlcConfig);
        // LogPrintf and GetLogToFile test this pointer, so clearing it keeps a later call from
        // reading freed memory.
        m_pPlcConfig = nullptr;
    }
    if (m_pDeviceDesc != nullptr) {
        PlcDeviceDescFree(m_pDeviceDesc);
        free(m_pDeviceDesc);
        m_pDeviceDesc = nullptr;
    }
    // free accepts null, so a password that was never saved needs no test.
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
    // Comes last because it may delete the logger, if this handler was the last user of one that
    // handlers created.
    ReleaseLogger();
}
