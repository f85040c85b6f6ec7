// The handler object's own state: version, identity, client information, the callback object, the
// state guard with its notification, and the defaults applied after every new configuration. Every
// other part of the handler builds on these; construction and destruction stand in
// KelvorinthLifeCycle.cpp.
#include "Kelvorinth.h"
#include "PLCComBase.h"
#include "LogClasses.h"
#include "SysSem.h"
#include "CMUtils.h"

#include <stdlib.h>
#include <string.h>

namespace {

// strdup must not be given null, and a null result keeps a text that was not supplied distinct
// from an empty one.
char *DupOrNull(const char *psz) { return psz != nullptr ? strdup(psz) : nullptr; }

// The table has to follow the numeric order of the STATE_ constants. They start at -1, hence the
// shift by one: STATE_TERMINATE picks entry 0 and STATE_PLC_CONFIG_ERROR (9) entry 10, the last. A
// value outside that range gives null, which SetState checks before printing.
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

} // namespace

RTS_UI32 CKelvorinth::s_bProcessFlag = 0;

// The number is returned in every case, so a null buffer is a valid way to ask for it alone. The
// size test also keeps a negative lSize from turning into a huge unsigned length.
RTS_UI32 CKelvorinth::GetVersion(char *pszBuffer, RTS_I64 lSize)
{
    if (pszBuffer != nullptr && lSize > 0)
        CMUtlSafeStrCpy(pszBuffer, static_cast<RTS_SIZE>(lSize), KELVORINTH_VERSION_TEXT);
    return KELVORINTH_VERSION;
}

// The text still belongs to the configuration and is valid only until the name is replaced, as the
// builders of CEasyKelvorinth do.
const char *CKelvorinth::GetName() { return m_pPlcConfig != nullptr ? m_pPlcConfig->pszName : nullptr; }

RTS_UI64 CKelvorinth::GetId() { return m_pPlcConfig != nullptr ? m_pPlcConfig->ulId : 0; }

// Replaces all three texts and the type together under the connect semaphore; a null argument
// clears its text. Once m_bClientInfoLocked is set, the call fails and changes nothing. Each
// return path has to leave the semaphore.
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

// Stores only the pointer, so the object has to outlive its use here. Null turns the state
// notifications off.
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

// Guards the transitions: STATE_TERMINATE is final, and STATE_DISCONNECT can be left through this
// method only towards STATE_TERMINATE. A late STATE_RUNNING from a task therefore cannot revive a
// handler that is disconnecting. Refused requests are still logged, but they are neither stored
// nor notified.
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
    // Stored before the notification, so a callback that calls GetState already sees the new
    // state.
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
        // The text changes owner. Clearing the source also makes the next test fail, which would
        // otherwise free the text that was just moved.
        c->pszProjectName = d->pszProject;
        d->pszProject = nullptr;
    }
    if (d->pszProject != nullptr) {
        free(c->pszProjectName);
        c->pszProjectName = nullptr;
    }
    if (c->it == IT_GATEWAY && d->pszInstance == nullptr)
        d->pszInstance = strdup("DefaultInstance");
    // Set whatever the configuration said before.
    if (c->it == IT_GATEWAY3 || c->it == IT_YOVA3)
        c->bLogin = 1;
    // Has to come before the general minimum below, which would turn 0 into 1000 and hide the
    // unset value. A simulation with 0 gets 20000 and one with 500 gets 1000, while any other kind
    // with 0 gets 1000.
    if ((c->it == IT_SIMULATION || c->it == IT_SIMULATION3) && c->ulReconnectTime == 0)
        c->ulReconnectTime = 20000;
    if (c->ulReconnectTime < 1000)
        c->ulReconnectTime = 1000;
    if (c->ulTimeout < 1000)
        c->ulTimeout = 1000;
    if (c->ulNumTries == 0)
        c->ulNumTries = 1;
    // These flags are read again on each call, so they follow the description now in place and
    // nothing carries over from the previous one.
    m_bWriteThroughReadCache = static_cast<RTS_UI32>(GetDeviceParamInt("WriteThroughReadCache", 0, d));
    m_bCheckDataChangeOnPlc = static_cast<RTS_UI32>(GetDeviceParamInt("CheckDataChangeOnPlc", 0, d));
    m_bUseLocalTimeInLogfile = static_cast<RTS_UI32>(GetDeviceParamInt("UseLocalTimeInLogfile", 0, d));
    m_bConnectOnly = static_cast<RTS_UI32>(GetDeviceParamInt("ConnectOnly", 0, d));
    m_bSendKeepAlive = static_cast<RTS_UI32>(GetDeviceParamInt("SendKeepAlive", 1, d));
    m_bConfigLogged = 0;
}

// Bypasses SetState on purpose of its effect: it also leaves STATE_DISCONNECT, which SetState
// would refuse, and it notifies even when the state was already STATE_PLC_NOT_CONNECTED. Only
// STATE_TERMINATE holds against it.
void CKelvorinth::SetStateNotConnected()
{
    if (m_lState == STATE_TERMINATE)
        return;
    LogPrintf(LOG_DEBUG, 0, "CKelvorinth: SetState=STATE_PLC_NOT_CONNECTED");
    m_lState = STATE_PLC_NOT_CONNECTED;
    NotifyState(STATE_PLC_NOT_CONNECTED);
}

void CKelvorinth::NotifyState(RTS_I32 lState)
{
    /* Read once: Disconnect clears the member while a task may be notifying. */
    CKelvorinthCallback *pCallback = m_pCallback;
    // The state travels in an unsigned pointer-sized value, so STATE_TERMINATE (-1) arrives with
    // all bits set and the receiver has to cast it back to a signed type.
    if (pCallback != nullptr && m_pplccom != nullptr)
        pCallback->Notify(this, KELV_NOTIFY_STATE, static_cast<RTS_UINTPTR>(static_cast<RTS_INTPTR>(lState)));
}
