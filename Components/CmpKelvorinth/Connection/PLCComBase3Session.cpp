// V3 session and login of the connection (the part V3Session) and the checks around them: the
// check of a resolve by node name and the keep-alive.
#include "PLCComBase3.h"
#include "LogClasses.h"
#include "SysTask.h"
#include "SysTime.h"

#include <string>

namespace {

using namespace v3svc;

} // namespace

/* ---- session and login (the part V3Session) ---- */

RTS_RESULT CPLCComBase3::ScramblePassword(const char *pszPassword, RTS_UI8 *pbyOut, RTS_UI32 *pulLength,
                                          RTS_UI32 ulMethod, RTS_UI32 ulChallenge, const char *pszKey)
{
    return V3Session::ScramblePassword(pszPassword, pbyOut, pulLength, ulMethod, ulChallenge, pszKey);
}

RTS_RESULT CPLCComBase3::CreateChallenge(RTS_UI32 *pulChallenge)
{
    return V3Session::CreateChallenge(pulChallenge);
}

bool CPLCComBase3::LogOn(RTS_UI32 ulClass) const
{
    // All conditions must hold: a usable logger handle, file logging switched on, and at least one
    // bit shared by ulClass and the filter. With filter 0x5, class 0x4 is logged and class 0x2 is
    // not.
    return m_hLogger != nullptr && m_hLogger != RTS_INVALID_HANDLE && m_bLogToFile && (ulClass & m_ulLogFilter) != 0;
}

RTS_UI32 CPLCComBase3::RtsCoreVersion() const
{
    return m_session.RtsCoreVersion();
}

long CPLCComBase3::IdentifyDevice()
{
    return m_session.IdentifyDevice();
}

long CPLCComBase3::CreateSession(const char *pszProduct, const char *pszVendor, const char *pszVersion, RTS_UI16 usClientType)
{
    return m_session.CreateSession(pszProduct, pszVendor, pszVersion, usClientType);
}

long CPLCComBase3::Login()
{
    return m_session.Login();
}

long CPLCComBase3::Logout()
{
    return m_session.Logout();
}

long CPLCComBase3::AddUser(const char *pszUser, const char *pszPassword, RTS_I32 iFlags)
{
    return m_session.AddUser(pszUser, pszPassword, iFlags);
}

std::string CPLCComBase3::SessionOps::NodeAddressText() const
{
    // Zero-filled, so a connection without an address yields an empty string instead of undefined
    // characters.
    char szAddress[5 * MAX_NODEADDR_LEN + 1] = {};
    if (m_c.m_PlcAddress.nCount > 0 && m_c.m_PlcAddress.pAddress != nullptr)
        FormatNodeAddress(reinterpret_cast<const RTS_UI8 *>(m_c.m_PlcAddress.pAddress), m_c.m_PlcAddress.nCount,
                          szAddress, sizeof(szAddress));
    return szAddress;
}

/* ---- checks of the connection ---- */

long CPLCComBase3::CheckConnectResult()
{
    Log(LOG_COM, 0, "CPLCComBase3: ->CheckConnectResult()");
    /* The name service's thread writes the resolve state and the node count. */
    if (__atomic_load_n(&m_ulResolveNameState, __ATOMIC_ACQUIRE) == 0 || m_ulResolveTimeout == 0) {
        Log(LOG_COM, 0, "CPLCComBase3: <-CheckConnectResult() not needed");
        return PLCCOM_OK;
    }
    // The difference is taken in 32-bit unsigned arithmetic, so it survives a wrap of the
    // millisecond counter: start 0xFFFFFF00 and now 0x00000100 give 0x200, which is 512 ms.
    // Polling every 100 ms means the limit can be overrun by about one sleep.
    while (__atomic_load_n(&m_ulResolveNameState, __ATOMIC_ACQUIRE) == 1 &&
           static_cast<RTS_UI32>(SysTimeGetMs() - static_cast<RTS_UI32>(m_ulResolveStart)) < m_ulResolveTimeout)
        SysTaskWaitSleep(RTS_INVALID_HANDLE, 100);
    const std::string node = V3NarrowText(m_pwszNodeName);
    // The outcome is judged by the number of nodes found, not by why the loop ended. One node
    // counts as success even if the timeout was reached while the resolve was still running.
    const RTS_UI32 ulFound = __atomic_load_n(&m_ulNodesFound, __ATOMIC_ACQUIRE);
    if (ulFound == 1) {
        Log(LOG_COM, 0, "CPLCComBase3: <-CheckConnectResult() successful");
        return PLCCOM_OK;
    }
    if (ulFound == 0) {
        Log(LOG_ERROR, 0, "CPLCComBase3: <-CheckConnectResult() Unexpected error while resolving node name <%s>", node.c_str());
        return PLCCOM_FAILED;
    }
    // With two or more answers the stored address could belong to the wrong PLC. It is discarded,
    // and the count is cleared before the array goes, so that nothing is left that a later open
    // could use.
    m_PlcAddress.nCount = 0;
    delete[] m_PlcAddress.pAddress;
    m_PlcAddress.pAddress = nullptr;
    Log(LOG_ERROR, 0, "CPLCComBase3: <-CheckConnectResult() Several PLCs with the same node name <%s> exist in the network",
        node.c_str());
    return PLCCOM_DUPLICATE_PLC_NAME;
}

long CPLCComBase3::CheckConnection()
{
    Log(LOG_COM, 0, "CPLCComBase3: ->CheckConnection()");
    // The keep-alive is a real service exchange without a caller's reply object; a result other
    // than 0 is returned as it came, so the caller can tell a lost channel from other failures.
    long r = ExchangeService(kGroupDevice, 1, nullptr);
    if (r == 0) {
        Log(LOG_COM, 0, "CPLCComBase3: <-CheckConnection() successful");
        return PLCCOM_OK;
    }
    Log(kLogErr, 0, "CPLCComBase3: <-CheckConnection() failed, lResult=%ld", r);
    return r;
}
