// The C interface: creation and deletion of CEasyKelvorinth handlers with their adapters, connect
// and disconnect with an event, callback registration and the plain forwarders, which answer a
// fixed value for a null handle.
#include "KelvorinthCApi.h"
#include "SysTime.h"
#include "EasyKelvorinth.h"
#include "KelvorinthWrapperCallback.h"
#include "PLCComBase.h"
#include "SysTask.h"

#include <string.h>

#include <new>

namespace {

// Handles are not checked: the cast assumes that h came from one of the create functions here, and
// a pointer to anything else would be used as a CEasyKelvorinth. Null passes through as null, so
// callers test the handle first.
CEasyKelvorinth *Handler(RTS_HANDLE h) { return static_cast<CEasyKelvorinth *>(h); }

// The downcast holds because Attach stores a CKELVORINTHWrapperCallback in this field. An object
// of another class placed there would break every caller of this helper. A null field yields null,
// which the callers handle.
CKELVORINTHWrapperCallback *Adapter(CEasyKelvorinth *p)
{
    return static_cast<CKELVORINTHWrapperCallback *>(p->m_pWrapperCallback);
}

// Last step of each create function. It takes over p: the result is either the finished handle or
// null, and in the null case the handler has been deleted, so a caller must not touch p
// afterwards.
RTS_HANDLE Attach(CEasyKelvorinth *p)
{
    // Lets a failed handler allocation pass through as a null handle.
    if (p == nullptr)
        return nullptr;
    // The adapter belongs to this interface and not to the handler: KelvorinthDelete clears the
    // field and deletes the adapter itself.
    p->m_pWrapperCallback = new (std::nothrow) CKELVORINTHWrapperCallback();
    if (p->m_pWrapperCallback == nullptr) {
        // A handler without its adapter is not handed out, and nobody else holds p at this point,
        // so it has to be released here.
        delete p;
        return nullptr;
    }
    // The implicit conversion to RTS_HANDLE is undone by the cast in Handler, so the pointer must
    // be converted from exactly CEasyKelvorinth *, not from a base class.
    return p;
}

/* Null handle: the fixed answer; otherwise the handler operation. */
template <typename R, typename F>
R Forward(RTS_HANDLE h, R nullAnswer, F &&f)
{
    // The operation runs at most once and before Forward returns, which is why the lambdas below
    // can capture their caller's parameters by reference. R is named explicitly at each use so
    // that the fixed answer and the handler's result are both converted to the C return type.
    return h == nullptr ? nullAnswer : f(Handler(h));
}

} // namespace

extern "C" {

/* ---------------------------------------------------------------- creation */

RTS_HANDLE KelvorinthCreateFromConfig(PlcConfig *pPlcConfig, PlcDeviceDesc *pDeviceDesc, const char *pszLogFile)
{
    // With nothrow, a failed allocation gives a null pointer in place of a std::bad_alloc, which
    // must not cross into C callers.
    auto *p = new (std::nothrow) CEasyKelvorinth(pPlcConfig, pDeviceDesc, RTS_INVALID_HANDLE);
    if (p == nullptr)
        return nullptr;
    // Without a log file name, the log settings stay as the constructor left them.
    if (pszLogFile != nullptr) {
        // The fixed filter is set only when there is no configuration. With one, a log file name
        // changes just the file and leaves the log settings alone.
        if (pPlcConfig == nullptr)
            p->SetLogging(1, KELVORINTH_ITF_LOG_FILTER);
        p->SetLogFile(pszLogFile);
    }
    return Attach(p);
}

// Shared tail of the two INI creators. It takes over p, and a handler that found no configuration
// is deleted and reported as null, so the caller gets either a configured handler or nothing.
static RTS_HANDLE FromIni(CEasyKelvorinth *p, const char *pszLogFile)
{
    if (p == nullptr)
        return nullptr;
    // The name is passed on even when it is null, unlike in the other create functions. It is set
    // before the state test, so it also applies to a handler that is about to be rejected.
    p->SetLogFile(pszLogFile);
    // The constructor cannot return an error, so the state is what tells whether the INI file
    // supplied a configuration. No adapter exists yet, and deleting the handler is enough.
    if (p->GetState() == STATE_NO_CONFIGURATION) {
        delete p;
        return nullptr;
    }
    return Attach(p);
}

// The numeric id selects the constructor overload. A failed allocation reaches FromIni as null and
// is answered there.
RTS_HANDLE KelvorinthCreateFromIniById(RTS_UI64 ulId, const char *pszIniFile, const char *pszLogFile)
{
    return FromIni(new (std::nothrow) CEasyKelvorinth(ulId, pszIniFile, RTS_INVALID_HANDLE), pszLogFile);
}

// Differs from the creation by id only in the constructor overload, which is chosen by the const
// char * first argument.
RTS_HANDLE KelvorinthCreateFromIniByName(const char *pszPlcName, const char *pszIniFile, const char *pszLogFile)
{
    return FromIni(new (std::nothrow) CEasyKelvorinth(pszPlcName, pszIniFile, RTS_INVALID_HANDLE), pszLogFile);
}

// Creates a handler without a configuration from the caller and then writes the given value into
// the one the handler already has. Unlike the INI creators, it does not test the state, so the
// handle comes back even if the handler is not configured.
RTS_HANDLE KelvorinthCreate(RTS_UI32 it, const char *pszLogFile)
{
    auto *p = new (std::nothrow) CEasyKelvorinth(RTS_INVALID_HANDLE);
    if (p == nullptr)
        return nullptr;
    if (pszLogFile != nullptr) {
        p->SetLogging(1, KELVORINTH_ITF_LOG_FILTER);
        p->SetLogFile(pszLogFile);
    }
    // Starts as null so that a GetConfig that fills in nothing can be recognised below.
    PlcConfig *c = nullptr;
    // The null second argument means that the device description is not asked for.
    p->GetConfig(&c, nullptr);
    // The value is written through the returned pointer, straight into the structure it refers to.
    // If there is none, the value is dropped and creation still goes on.
    if (c != nullptr)
        c->it = it;
    return Attach(p);
}

// Ends the life of both the handler and its adapter, and the handle must not be used afterwards.
// The steps depend on their order: let a scan finish or detach it, disconnect, delete the handler,
// then delete the adapter. Returns 1 for a null handle and otherwise 0, whatever the disconnect
// answered.
RTS_INTPTR KelvorinthDelete(RTS_HANDLE hKelvorinth)
{
    if (hKelvorinth == nullptr)
        return 1;
    CEasyKelvorinth *p = Handler(hKelvorinth);
    // Kept in a local variable because the handler's field is cleared before the adapter is
    // deleted, and the pointer would be lost otherwise.
    CKELVORINTHWrapperCallback *pAdapter = Adapter(p);
    if (pAdapter != nullptr) {
        /* A scan is waited for at most as long as the destructor waits; one still running then is
           detached, so that its later reports reach neither the handler nor the adapter. */
        const RTS_UI32 ulStart = SysTimeGetMs();
        // The unsigned difference stays right when the millisecond counter wraps: a start of
        // 0xFFFFFFF0 and a present value of 0x10 give 0x20, or 32 ms. The scan is polled in steps
        // of 100 ms, so the wait can run past the limit by about one step.
        while (pAdapter->IsScanRunning() && static_cast<RTS_UI32>(SysTimeGetMs() - ulStart) < KELV_SCAN_WAIT_MS)
            SysTaskWaitSleep(RTS_INVALID_HANDLE, 100);
        // The loop ends either because the scan is over or because time ran out, and this second
        // test tells the two apart.
        if (pAdapter->IsScanRunning()) {
            // With a time of 0 this adds no further waiting to the limit already used up by the
            // loop.
            p->WaitForScanEnd(0);
            pAdapter->SetScanCallback2(nullptr, nullptr);
        }
    }
    // Runs while the handler still has its adapter, so reports made during the disconnect find a
    // live object. The result is not passed on.
    p->Disconnect();
    /* The handler goes first: its destructor waits for any task a Disconnect had to give up, and
       such a task may still reach the adapter. */
    p->m_pWrapperCallback = nullptr;
    // The adapter is still alive here and is deleted only after the destructor has returned.
    // Swapping the two deletes would leave a remaining task with a dangling pointer.
    delete p;
    delete pAdapter;
    return 0;
}

/* ---------------------------------------------------------------- connection */

RTS_INTPTR KelvorinthConnect(RTS_HANDLE hKelvorinth, RTS_UI64 ulTimeout, RTS_HANDLE hEvent, RTS_UI32 bLoadSymbols)
{
    if (hKelvorinth == nullptr)
        return 1;
    CEasyKelvorinth *p = Handler(hKelvorinth);
    CKELVORINTHWrapperCallback *pAdapter = Adapter(p);
    // The event is stored before Connect starts, so a notification that arrives during the call
    // already finds it. Each connect replaces the event of the one before, also with null.
    if (pAdapter != nullptr)
        pAdapter->SetEvent(hEvent);
    // Connect gets the adapter as its state callback, or null when the handler has none.
    return p->Connect(ulTimeout, pAdapter, bLoadSymbols);
}

RTS_INTPTR KelvorinthDisconnect(RTS_HANDLE hKelvorinth)
{
    if (hKelvorinth == nullptr)
        return 1;
    CEasyKelvorinth *p = Handler(hKelvorinth);
    // The result is saved because the event is removed only after the disconnect. Removing it
    // earlier would take it away from notifications sent while the connection closes.
    RTS_INTPTR r = p->Disconnect();
    // The adapter lets go of the event even when Disconnect reports an error.
    if (CKELVORINTHWrapperCallback *pAdapter = Adapter(p); pAdapter != nullptr)
        pAdapter->SetEvent(nullptr);
    return r;
}

/* ---------------------------------------------------------------- registration */

RTS_INTPTR KelvorinthSetCallbacks(RTS_HANDLE hKelvorinth, PF_KELV_STATE_CHANGED pfState, PF_KELV_QUERY pfQuery)
{
    // There are two fixed answers: 1 for a null handle and 0 for a handler without an adapter,
    // where nothing is registered. The lambda's return type is spelled out so that the adapter's
    // result and the literal 0 both become RTS_INTPTR.
    return Forward<RTS_INTPTR>(hKelvorinth, 1, [&](CEasyKelvorinth *p) -> RTS_INTPTR {
        auto *a = Adapter(p);
        return a != nullptr ? a->SetCallbacks(pfState, pfQuery) : 0;
    });
}

// Despite its name it registers the query function as well, in one call. Each function has its own
// user data pointer, so the two may serve different objects of the caller.
RTS_INTPTR KelvorinthSetStateChangedCallback(RTS_HANDLE hKelvorinth, PF_KELV_STATE_CHANGED2 pfState,
                                             void *pStateUserData, PF_KELV_QUERY2 pfQuery, void *pQueryUserData)
{
    return Forward<RTS_INTPTR>(hKelvorinth, 1, [&](CEasyKelvorinth *p) -> RTS_INTPTR {
        auto *a = Adapter(p);
        return a != nullptr ? a->SetCallbacks2(pfState, pStateUserData, pfQuery, pQueryUserData) : 0;
    });
}

// Adds the credentials function to the pair above. All three are passed on in one call, so a
// caller who wants to change just one still supplies the others.
RTS_INTPTR KelvorinthSetCallbacks3(RTS_HANDLE hKelvorinth, PF_KELV_STATE_CHANGED2 pfState, void *pStateUserData,
                                   PF_KELV_QUERY2 pfQuery, void *pQueryUserData,
                                   PF_KELV_REQUEST_CREDENTIALS pfCredentials, void *pCredentialsUserData)
{
    return Forward<RTS_INTPTR>(hKelvorinth, 1, [&](CEasyKelvorinth *p) -> RTS_INTPTR {
        auto *a = Adapter(p);
        return a != nullptr ? a->SetCallbacks3(pfState, pStateUserData, pfQuery, pQueryUserData, pfCredentials,
                                               pCredentialsUserData)
                            : 0;
    });
}

// Fullest form of the registration, with four functions and a user data pointer for each. Those
// pointers are all void *, so the compiler does not notice two of them being swapped.
RTS_INTPTR KelvorinthSetCallbacks4(RTS_HANDLE hKelvorinth, PF_KELV_STATE_CHANGED2 pfState, void *pStateUserData,
                                   PF_KELV_QUERY2 pfQuery, void *pQueryUserData,
                                   PF_KELV_REQUEST_CREDENTIALS pfCredentials, void *pCredentialsUserData,
                                   PF_KELV_REQUEST_NEW_USER pfNewUser, void *pNewUserUserData)
{
    return Forward<RTS_INTPTR>(hKelvorinth, 1, [&](CEasyKelvorinth *p) -> RTS_INTPTR {
        auto *a = Adapter(p);
        return a != nullptr ? a->SetCallbacks4(pfState, pStateUserData, pfQuery, pQueryUserData, pfCredentials,
                                               pCredentialsUserData, pfNewUser, pNewUserUserData)
                            : 0;
    });
}

/* ---------------------------------------------------------------- forwarders */

RTS_INTPTR KelvorinthSetClientInfo(RTS_HANDLE h, const char *pszProduct, const char *pszVendor, const char *pszVersion,
                                   RTS_UI16 usClientType)
{
    // The strings are handed on as pointers, without a check or a copy at this level. This holds
    // for the string arguments of the other forwarders too.
    return Forward<RTS_INTPTR>(h, 1, [&](CEasyKelvorinth *p) {
        return p->SetClientInfo(pszProduct, pszVendor, pszVersion, usClientType);
    });
}

RTS_INTPTR KelvorinthSetProcessFlag(RTS_HANDLE h)
{
    return Forward<RTS_INTPTR>(h, 1, [](CEasyKelvorinth *p) { return p->SetProcessFlag(); });
}

RTS_INTPTR KelvorinthSetLogging(RTS_HANDLE h, RTS_UI32 bLogToFile, RTS_UI64 ulLogFilter)
{
    return Forward<RTS_INTPTR>(h, 1, [&](CEasyKelvorinth *p) {
        // Comparing with 0 before narrowing keeps every non-zero flag true. A plain cast of 256 to
        // RTS_UI8 would give 0 and turn file logging off.
        return static_cast<RTS_INTPTR>(p->SetLogging(static_cast<RTS_UI8>(bLogToFile != 0), ulLogFilter));
    });
}

RTS_UI32 KelvorinthGetLogToFile(RTS_HANDLE h)
{
    // A null handle reads as 0, the same as a handler that does not log to a file.
    return Forward<RTS_UI32>(h, 0, [](CEasyKelvorinth *p) { return static_cast<RTS_UI32>(p->GetLogToFile()); });
}

RTS_INTPTR KelvorinthSetLogOptions(RTS_HANDLE h, RTS_UI32 ulMaxFileSize, RTS_UI32 ulMaxFiles)
{
    return Forward<RTS_INTPTR>(h, 1, [&](CEasyKelvorinth *p) { return p->SetLogOptions(ulMaxFileSize, ulMaxFiles); });
}

RTS_INTPTR KelvorinthSetLogFile(RTS_HANDLE h, const char *pszLogFile)
{
    return Forward<RTS_INTPTR>(h, 1, [&](CEasyKelvorinth *p) { return p->SetLogFile(pszLogFile); });
}

// Takes an argument list already started by the caller, who also has to end it. The list must not
// be read again after this call without a new va_start.
RTS_INTPTR KelvorinthLogArgs(RTS_HANDLE h, void *pReserved, RTS_UI32 ulClass, RTS_UI32 ulErrorId,
                             const char *pszFormat, va_list args)
{
    if (h == nullptr)
        return 1;
    return Handler(h)->LogArgs(pReserved, ulClass, ulErrorId, pszFormat, args);
}

RTS_INTPTR KelvorinthLog(RTS_HANDLE h, void *pReserved, RTS_UI32 ulClass, RTS_UI32 ulErrorId, const char *pszFormat,
                         ...)
{
    if (h == nullptr)
        return 1;
    va_list args;
    // The list can only be started in the variadic function itself, so this function does not go
    // through a Forward lambda. pszFormat has to stay the last named parameter.
    va_start(args, pszFormat);
    // The result is held back so that va_end runs before the return.
    RTS_INTPTR r = Handler(h)->LogArgs(pReserved, ulClass, ulErrorId, pszFormat, args);
    va_end(args);
    return r;
}

RTS_INTPTR KelvorinthReadConfigFromIni(RTS_HANDLE h, const char *pszIniFile)
{
    return Forward<RTS_INTPTR>(h, 1, [&](CEasyKelvorinth *p) { return p->ReadConfigFromIni(pszIniFile); });
}

RTS_INTPTR KelvorinthSetConfig(RTS_HANDLE h, PlcConfig *pPlcConfig, PlcDeviceDesc *pDeviceDesc)
{
    return Forward<RTS_INTPTR>(h, 1, [&](CEasyKelvorinth *p) { return p->SetConfig(pPlcConfig, pDeviceDesc); });
}

// The last parameter has no name because its value is ignored. It stays in the signature for the
// callers, who still pass it.
RTS_INTPTR KelvorinthSetConfigFromBuffer(RTS_HANDLE h, const char *pszBuffer, RTS_UI64 ulSize, RTS_UINTPTR)
{
    return Forward<RTS_INTPTR>(h, 1, [&](CEasyKelvorinth *p) { return p->SetConfigFromBuffer(pszBuffer, ulSize); });
}

RTS_INTPTR KelvorinthSetConfigInteractive(RTS_HANDLE h)
{
    return Forward<RTS_INTPTR>(h, 1, [](CEasyKelvorinth *p) { return p->SetConfigInteractive(); });
}

RTS_INTPTR KelvorinthGetConfig(RTS_HANDLE h, PlcConfig **ppPlcConfig, PlcDeviceDesc **ppDeviceDesc)
{
    // For a null handle neither output pointer is written, so the caller has to look at the result
    // before using them.
    return Forward<RTS_INTPTR>(h, 1, [&](CEasyKelvorinth *p) { return p->GetConfig(ppPlcConfig, ppDeviceDesc); });
}

// The second argument is accepted and ignored, and the answer is whatever the handler gives.
RTS_INTPTR KelvorinthNotSupported(RTS_HANDLE h, RTS_UINTPTR)
{
    return Forward<RTS_INTPTR>(h, 1, [](CEasyKelvorinth *p) { return p->NotSupported(); });
}

RTS_I32 KelvorinthGetState(RTS_HANDLE h)
{
    // The 1 for a null handle travels the same way as a real state, so a caller who must tell them
    // apart checks the handle first.
    return Forward<RTS_I32>(h, 1, [](CEasyKelvorinth *p) { return p->GetState(); });
}

const char *KelvorinthGetName(RTS_HANDLE h)
{
    // Null stands for a null handle here, where most neighbours answer 1. The string comes from
    // the handler, so it should not be relied on after KelvorinthDelete.
    return Forward<const char *>(h, nullptr, [](CEasyKelvorinth *p) { return p->GetName(); });
}

RTS_I64 KelvorinthGetLastConnectError(RTS_HANDLE h)
{
    return Forward<RTS_I64>(h, 1, [](CEasyKelvorinth *p) { return p->GetLastConnectError(); });
}

RTS_INTPTR KelvorinthEnableKeepAlive(RTS_HANDLE h)
{
    return Forward<RTS_INTPTR>(h, 1, [](CEasyKelvorinth *p) { return p->EnableKeepAlive(); });
}

RTS_INTPTR KelvorinthDisableKeepAlive(RTS_HANDLE h)
{
    return Forward<RTS_INTPTR>(h, 1, [](CEasyKelvorinth *p) { return p->DisableKeepAlive(); });
}

RTS_INTPTR KelvorinthEnterOnlineAccess(RTS_HANDLE h)
{
    // Passes the largest 64-bit value, 0xFFFFFFFFFFFFFFFF. The C signature has no parameter for
    // it, so callers cannot choose another.
    return Forward<RTS_INTPTR>(h, 1, [](CEasyKelvorinth *p) { return p->EnterOnlineAccess(~static_cast<RTS_UI64>(0)); });
}

// Counterpart of KelvorinthEnterOnlineAccess. A null handle answers 1 in both, so a caller without
// a handler sees the same result on each side.
RTS_INTPTR KelvorinthLeaveOnlineAccess(RTS_HANDLE h)
{
    return Forward<RTS_INTPTR>(h, 1, [](CEasyKelvorinth *p) { return p->LeaveOnlineAccess(); });
}

RTS_INTPTR KelvorinthGetDeviceInfoV1(RTS_HANDLE h, struct tagPlcDeviceInfo **ppInfo)
{
    // The three device info functions share a signature but call different handler methods, so
    // they are not interchangeable. A null handle leaves *ppInfo untouched in each of them.
    return Forward<RTS_INTPTR>(h, 1, [&](CEasyKelvorinth *p) { return p->GetDeviceInfoV1(ppInfo); });
}

RTS_INTPTR KelvorinthGetDeviceInfo2(RTS_HANDLE h, struct tagPlcDeviceInfo **ppInfo)
{
    return Forward<RTS_INTPTR>(h, 1, [&](CEasyKelvorinth *p) { return p->GetDeviceInfo2(ppInfo); });
}

RTS_INTPTR KelvorinthGetDeviceInfo(RTS_HANDLE h, struct tagPlcDeviceInfo **ppInfo)
{
    return Forward<RTS_INTPTR>(h, 1, [&](CEasyKelvorinth *p) { return p->GetDeviceInfo(ppInfo); });
}

RTS_INTPTR KelvorinthRenameDevice(RTS_HANDLE h, const RTS_WCHAR *pwszNewName)
{
    return Forward<RTS_INTPTR>(h, 1, [&](CEasyKelvorinth *p) { return p->RenameDevice(pwszNewName); });
}

/* ---------------------------------------------------------------- builders */

RTS_INTPTR KelvorinthConfigureGatewayTcpIp(RTS_HANDLE h, const char *pszGateway, const char *pszAddress,
                                           const char *pszDriver, RTS_UI32 bMotorola, RTS_UI32 bLoadSymbols,
                                           RTS_UI64 ulTimeout, RTS_UI64 ulPort)
{
    // Pattern of the builders: the caller's values go on in their given order and the adapter is
    // added as the last argument. It is looked up during the call and may be null. Timeout and
    // port have the same type here, so swapping them would still compile.
    return Forward<RTS_INTPTR>(h, 1, [&](CEasyKelvorinth *p) {
        return p->ConfigureGatewayTcpIp(pszGateway, pszAddress, pszDriver, bMotorola, bLoadSymbols, ulTimeout, ulPort,
                                        Adapter(p));
    });
}

RTS_INTPTR KelvorinthConfigureGatewaySerialDefault(RTS_HANDLE h, const char *pszGateway, RTS_UI16 usPort,
                                                   RTS_UI64 ulBaudrate, RTS_UI32 bMotorola, RTS_UI32 bLoadSymbols,
                                                   RTS_UI64 ulTimeout)
{
    return Forward<RTS_INTPTR>(h, 1, [&](CEasyKelvorinth *p) {
        return p->ConfigureGatewaySerialDefault(pszGateway, usPort, ulBaudrate, bMotorola, bLoadSymbols, ulTimeout,
                                                Adapter(p));
    });
}

RTS_INTPTR KelvorinthConfigureGatewaySerial(RTS_HANDLE h, const char *pszGateway, RTS_UI16 usPort,
                                            RTS_UI64 ulBaudrate, RTS_UI32 bMotorola, RTS_UI32 bLoadSymbols,
                                            RTS_UI64 ulTimeout, const struct tagSerialLineSettings *pSettings)
{
    // pSettings sits between the timeout and the adapter. It is passed on as a pointer and not
    // looked into here, which is why the structure's declaration suffices.
    return Forward<RTS_INTPTR>(h, 1, [&](CEasyKelvorinth *p) {
        return p->ConfigureGatewaySerial(pszGateway, usPort, ulBaudrate, bMotorola, bLoadSymbols, ulTimeout, pSettings,
                                         Adapter(p));
    });
}

RTS_INTPTR KelvorinthConfigureYOVATcpIp(RTS_HANDLE h, const char *pszAddress, const char *pszDriver,
                                        RTS_UI32 bMotorola, RTS_UI32 bLoadSymbols, RTS_UI64 ulTimeout, RTS_UI64 ulPort)
{
    // No gateway name is taken on this route. The rest of the argument order matches the gateway
    // variant, again with the timeout before the port.
    return Forward<RTS_INTPTR>(h, 1, [&](CEasyKelvorinth *p) {
        return p->ConfigureYOVATcpIp(pszAddress, pszDriver, bMotorola, bLoadSymbols, ulTimeout, ulPort, Adapter(p));
    });
}

RTS_INTPTR KelvorinthConfigureYOVASerial(RTS_HANDLE h, RTS_UI16 usPort, RTS_UI64 ulBaudrate, RTS_UI32 bMotorola,
                                         RTS_UI32 bLoadSymbols, RTS_UI64 ulTimeout)
{
    return Forward<RTS_INTPTR>(h, 1, [&](CEasyKelvorinth *p) {
        return p->ConfigureYOVASerial(usPort, ulBaudrate, bMotorola, bLoadSymbols, ulTimeout, Adapter(p));
    });
}

RTS_INTPTR KelvorinthConfigureSimulation(RTS_HANDLE h, const char *pszSymbolFile, RTS_UI32 bLoadSymbols,
                                         RTS_UI64 ulTimeout)
{
    return Forward<RTS_INTPTR>(h, 1, [&](CEasyKelvorinth *p) {
        return p->ConfigureSimulation(pszSymbolFile, bLoadSymbols, ulTimeout, Adapter(p));
    });
}

RTS_INTPTR KelvorinthConfigureSimulation3(RTS_HANDLE h, const char *pszSymbolFile, RTS_UI32 bLoadSymbols,
                                          RTS_UI64 ulTimeout)
{
    return Forward<RTS_INTPTR>(h, 1, [&](CEasyKelvorinth *p) {
        return p->ConfigureSimulation3(pszSymbolFile, bLoadSymbols, ulTimeout, Adapter(p));
    });
}

RTS_INTPTR KelvorinthConfigureGateway3Default(RTS_HANDLE h, const char *pszGateway, const char *pszAddress,
                                              RTS_UI32 bLoadSymbols, RTS_UI64 ulTimeout)
{
    // Takes no gateway port, unlike the two variants below, so that choice is left to the handler.
    return Forward<RTS_INTPTR>(h, 1, [&](CEasyKelvorinth *p) {
        return p->ConfigureGateway3Default(pszGateway, pszAddress, bLoadSymbols, ulTimeout, Adapter(p));
    });
}

RTS_INTPTR KelvorinthConfigureGateway3ByAddress(RTS_HANDLE h, const char *pszGateway, RTS_UI64 ulGatewayPort,
                                                const char *pszAddress, RTS_UI32 bLoadSymbols, RTS_UI64 ulTimeout)
{
    return Forward<RTS_INTPTR>(h, 1, [&](CEasyKelvorinth *p) {
        return p->ConfigureGateway3ByAddress(pszGateway, ulGatewayPort, pszAddress, bLoadSymbols, ulTimeout, Adapter(p));
    });
}

RTS_INTPTR KelvorinthConfigureGateway3ByName(RTS_HANDLE h, const char *pszGateway, RTS_UI64 ulGatewayPort,
                                             const RTS_WCHAR *pwszDeviceName, RTS_UI32 bLoadSymbols, RTS_UI64 ulTimeout)
{
    // The device name is a wide string, while the gateway name is a plain char string.
    return Forward<RTS_INTPTR>(h, 1, [&](CEasyKelvorinth *p) {
        return p->ConfigureGateway3ByName(pszGateway, ulGatewayPort, pwszDeviceName, bLoadSymbols, ulTimeout,
                                          Adapter(p));
    });
}

RTS_INTPTR KelvorinthConfigureYOVA3ByAddress(RTS_HANDLE h, const char *pszAddress, RTS_UI32 bLoadSymbols,
                                             RTS_UI64 ulTimeout)
{
    return Forward<RTS_INTPTR>(h, 1, [&](CEasyKelvorinth *p) {
        return p->ConfigureYOVA3ByAddress(pszAddress, bLoadSymbols, ulTimeout, Adapter(p));
    });
}

RTS_INTPTR KelvorinthConfigureYOVA3ByName(RTS_HANDLE h, const RTS_WCHAR *pwszDeviceName, RTS_UI32 bLoadSymbols,
                                          RTS_UI64 ulTimeout)
{
    return Forward<RTS_INTPTR>(h, 1, [&](CEasyKelvorinth *p) {
        return p->ConfigureYOVA3ByName(pwszDeviceName, bLoadSymbols, ulTimeout, Adapter(p));
    });
}

RTS_INTPTR KelvorinthConfigureGateway3ByIpAddress(RTS_HANDLE h, const char *pszGateway, RTS_UI64 ulGatewayPort,
                                                  const char *pszIpAddress, RTS_UI64 ulPort, RTS_UI32 bLoadSymbols,
                                                  RTS_UI64 ulTimeout)
{
    // There are two ports of the same type: the gateway's follows the gateway name and the other
    // follows the IP address. Mixing them up compiles without a warning.
    return Forward<RTS_INTPTR>(h, 1, [&](CEasyKelvorinth *p) {
        return p->ConfigureGateway3ByIpAddress(pszGateway, ulGatewayPort, pszIpAddress, ulPort, bLoadSymbols, ulTimeout,
                                               Adapter(p));
    });
}

RTS_INTPTR KelvorinthConfigureYOVA3ByIpAddress(RTS_HANDLE h, const char *pszIpAddress, RTS_UI64 ulPort,
                                               RTS_UI32 bLoadSymbols, RTS_UI64 ulTimeout)
{
    return Forward<RTS_INTPTR>(h, 1, [&](CEasyKelvorinth *p) {
        return p->ConfigureYOVA3ByIpAddress(pszIpAddress, ulPort, bLoadSymbols, ulTimeout, Adapter(p));
    });
}

/* ---------------------------------------------------------------- other functions */

RTS_UI32 KelvorinthGetVersion(RTS_UINTPTR) { return KELVORINTH_ITF_VERSION; }

char *KelvorinthStrCpy(char *pszDestination, const char *pszSource)
{
    // The length includes the zero byte, so "abc" copies 4 bytes. Because memcpy is used, source
    // and destination must not overlap.
    if (pszDestination != nullptr && pszSource != nullptr)
        memcpy(pszDestination, pszSource, strlen(pszSource) + 1);
    return pszDestination;
}

char *KelvorinthStrCpy2(char *pszDestination, const char *pszSource)
{
    if (pszDestination != nullptr && pszSource != nullptr)
        memcpy(pszDestination, pszSource, strlen(pszSource) + 1);
    return pszDestination;
}

char *KelvorinthStrCpyN(char *pszDestination, RTS_SIZE nSize, const char *pszSource)
{
    // Size 0 has to be caught before the subtraction below: nSize - 1 would wrap to the largest
    // value and remove the limit. The destination is then left as it was, without even a zero
    // byte.
    if (pszDestination == nullptr || pszSource == nullptr || nSize == 0)
        return pszDestination;
    // Reads at most nSize - 1 bytes of the source, so a longer or unterminated source is not read
    // beyond that. With nSize 4 and "hello", n is 3 and the result is "hel"; with nSize 1, n is 0
    // and the result is an empty string.
    size_t n = strnlen(pszSource, nSize - 1);
    memcpy(pszDestination, pszSource, n);
    // n is at most nSize - 1, so the zero byte fits inside the buffer. Only n characters were
    // copied above, so the end has to be written separately.
    pszDestination[n] = '\0';
    return pszDestination;
}

} // extern "C"
