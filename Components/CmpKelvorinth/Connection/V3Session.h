// Session and login of a V3 connection as a part of it: the identification of the device, the
// session, the three login methods (none, scrambled password, password encrypted with the
// controller's key), logout and adding the first user, with the session id and login method they
// establish.
#pragma once

#include "RtsTypes.h"
#include "PlcDeviceInfo.h"

#include <stddef.h>

#include <string>

/* Version text the client announces when it creates a session. */
#define PLCCOM3_CLIENT_PROTOCOL_VERSION "3.5.21.30"
/* Length of the scramble key a controller expects. */
#define PLCCOM3_SCRAMBLE_KEY_LENGTH 32u
/* Setting of the scramble key ([CmpKelvorinth]); no key is built in. */
#define PLCCOM3_KEY_SCRAMBLE_KEY "ScrambleKey"

class V3ServiceLink;
class V3PasswordCipher;

/* What the session part uses of the connection beyond its link. */
class V3SessionConnection {
public:
    /* The connection's device-information record, which identification, session and login fill,
       and its clearing. */
    virtual PlcDeviceInfo &DeviceInfo() = 0;
    virtual void ClearDeviceInfo() = 0;
    /* The controller's byte order is big-endian; the connection's buffer size. */
    virtual bool BigEndian() const = 0;
    virtual RTS_UI32 BufferSize() const = 0;
    /* The controller's node address as text, empty when there is none. */
    virtual std::string NodeAddressText() const = 0;
    /* The credentials of the connection (may be null). */
    virtual const char *User() const = 0;
    virtual const char *Password() const = 0;
    /* The last exchange got a reply, but not one of the request's group and service. */
    virtual bool ReplyRejected() const = 0;
    /* Whether a line of this class would be written at all. */
    virtual bool LogOn(RTS_UI32 ulClass) const = 0;

protected:
    V3SessionConnection() = default;
    ~V3SessionConnection() = default;
    V3SessionConnection(const V3SessionConnection &) = delete;
    V3SessionConnection &operator=(const V3SessionConnection &) = delete;
};

class V3Session {
public:
    V3Session(V3ServiceLink &link, V3SessionConnection &connection, V3PasswordCipher &cipher)
        : m_link(link), m_c(connection), m_cipher(cipher)
    {
    }
    V3Session(const V3Session &) = delete;
    V3Session &operator=(const V3Session &) = delete;

    /* The operations of the connection, each with its entry and exit lines. */
    long CreateSession(const char *pszProduct, const char *pszVendor, const char *pszVersion, RTS_UI16 usClientType);
    long Login();
    long Logout();
    long AddUser(const char *pszUser, const char *pszPassword, RTS_I32 iFlags);
    /* The identification of the device into the device information. */
    long IdentifyDevice();

    /* The session id every request carries (0 without a session) and the login method the
       controller asked for at session creation. */
    RTS_UI32 SessionId() const { return m_ulSessionId; }
    RTS_UI32 AuthType() const { return m_ulAuthType; }
    void SetAuthType(RTS_UI32 ulAuthType) { m_ulAuthType = ulAuthType; }
    /* The runtime version of the identification as one number (0 when unknown). */
    RTS_UI32 RtsCoreVersion() const;

    /* Login method 1: the password scrambled with the key and the challenge's low byte. */
    static RTS_RESULT ScramblePassword(const char *pszPassword, RTS_UI8 *pbyOut, RTS_UI32 *pulLength, RTS_UI32 ulMethod,
                                       RTS_UI32 ulChallenge, const char *pszKey);
    static RTS_RESULT CreateChallenge(RTS_UI32 *pulChallenge);

private:
    struct UserOutcome {
        RTS_UI32 ulCode;
        long lResult;
        const char *pszText;
    };
    /* The final result of a login or AddUser step: 0, one of the four user results, or -1. */
    long UserResult(RTS_UI32 result, const UserOutcome (&outcomes)[4], const char *pszOperation);
    /* The configured scramble key, or false (with one line) when it is not usable. */
    bool ScrambleKey(char *pszKey, size_t nSize, const char *pszWhat);
    long LoginScrambled();
    long LoginEncrypted();

    V3ServiceLink &m_link;
    V3SessionConnection &m_c;
    V3PasswordCipher &m_cipher;
    RTS_UI32 m_ulSessionId = 0;
    RTS_UI32 m_ulAuthType = 0;
};

/* The UTF-8 text of a UTF-16 name, for log lines. */
std::string V3NarrowText(const RTS_WCHAR *pw);
