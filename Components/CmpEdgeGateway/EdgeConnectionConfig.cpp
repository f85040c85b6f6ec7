// Configuration of a server connection before every attempt: the per-server settings, the own
// certificate, the TLS client context with its check of the server certificate, the WebSocket
// client and the proxy; keeping the own certificate in step with the store; the server's cookie.
#include "CmpEdgeGateway.h"
#include "EdgeGatewayInternal.h"
#include "CmpSettings.h"
#include "SysMutex.h"
#include "SysSocket.h"
#include "SysTime.h"
#include "Tls.h"
#include "X509CertStore.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

constexpr RTS_I32 kTlsMethodClient12 = 4;
constexpr RTS_I32 kVerifyPeer = 2;
/* The subprotocol of the cloud service, the same for every server. */
constexpr char kDefaultSubprotocol[] = "vantorel-gateway";

/* Reads "Zun.<n>.<name>" afresh from the file; false when the key is missing. */
bool ReadServerString(const EdgeConnection *p, const char *pszName, char *pszOut, RTS_I32 iSize)
{
    char szKey[64];
    EdgeServerKey(szKey, p->ulInstance, pszName);
    pszOut[0] = 0;
    RTS_I32 iLen = iSize;
    const RTS_RESULT r = SettgGetStringValue(EDGE_CMP_NAME, szKey, pszOut, &iLen, nullptr, 1);
    // Ends the text inside the buffer even if the value fills it completely.
    pszOut[iSize - 1] = 0;
    // An empty value counts as missing, so a key that is present but blank gives the same result
    // as no key.
    return r == ERR_OK && pszOut[0] != 0;
}

RTS_I32 ReadServerInt(const EdgeConnection *p, const char *pszName, RTS_I32 iDefault)
{
    char szKey[64];
    EdgeServerKey(szKey, p->ulInstance, pszName);
    // Preset with the default, so a read that fails without writing a value still returns
    // something usable.
    RTS_I32 iValue = iDefault;
    SettgGetIntValue(EDGE_CMP_NAME, szKey, &iValue, iDefault, 1);
    return iValue;
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF. 'F' becomes 'f' and gives 15; a character that is no hex digit gives -1.
    c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
}

/* A proxy password in a file that others may read is worth one warning. */
void WarnReadablePassword(EdgeConnection *p)
{
    if (p->bPasswordWarned)
        return;
    char szFile[512] = {};
    if (SettgGetDatabaseName(szFile, sizeof(szFile)) != ERR_OK || szFile[0] == 0)
        return;
    struct stat st = {};
    // One permission bit for group or others is enough: mode 0640 warns, 0600 does not. The flag
    // is set together with the warning, so until then the file is looked at again on later
    // attempts.
    if (stat(szFile, &st) == 0 && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        p->bPasswordWarned = 1;
        EdgeLog(EDGE_LOG_CONNECTION, LOG_WARNING, ERR_OK,
                "[ZUN instance=%d] The proxy password is kept in a configuration file that other users can read.",
                static_cast<int>(p->ulInstance));
    }
}

// Makes a terminated copy of n characters that need not end in a zero. The caller releases it with
// delete[]; null means that no memory was available.
char *CopyOwned(const char *pszBegin, size_t n)
{
    char *p = new (std::nothrow) char[n + 1];
    if (p != nullptr) {
        memcpy(p, pszBegin, n);
        p[n] = 0;
    }
    return p;
}

} // namespace

extern "C" {

// Rebuilds the TLS context and the WebSocket client from freshly read settings, so a changed
// setting takes effect with the next attempt. On an error Round stays in WAIT_RECONNECT and calls
// again after the reconnect time. A missing URL or certificate returns before the old client is
// touched.
RTS_RESULT EdgeConnectionConfigure(EdgeConnection *p)
{
    if (p == nullptr)
        return ERR_PARAMETER;
    const int iInst = static_cast<int>(p->ulInstance);
    if (!ReadServerString(p, "Url", p->szUrl, sizeof(p->szUrl))) {
        EdgeLog(EDGE_LOG_CONNECTION, LOG_ERROR, ERR_FAILED, "[ZUN instance=%d] URL not configured.", iInst);
        return ERR_FAILED;
    }
    if (EdgeConnectionLoadCertificate(p) != ERR_OK) {
        EdgeLog(EDGE_LOG_CONNECTION, LOG_ERROR, ERR_FAILED, "[ZUN instance=%d] Edge certificate not available.", iInst);
        return ERR_FAILED;
    }
    p->szHost[0] = 0;
    memset(&p->proxy, 0, sizeof(p->proxy));
    // The old client is deleted before the TLS context it was created with. Both handles are then
    // marked invalid, so an early return below leaves nothing that a later call would release a
    // second time.
    if (RtsHandleValid(p->hWsClient)) {
        WsClientDisconnect(p->hWsClient, WS_CLOSE_NORMAL);
        WsClientDelete(p->hWsClient);
    }
    if (RtsHandleValid(p->hTlsContext))
        TlsFreeContext(p->hTlsContext);
    p->hWsClient = RTS_INVALID_HANDLE;
    p->hTlsContext = RTS_INVALID_HANDLE;
    p->ulLastWsEvent = WS_EVENT_IDLE;
    if (strncmp(p->szUrl, "wss://", 6) != 0) {
        if (strncmp(p->szUrl, "ws://", 5) == 0)
            EdgeLog(EDGE_LOG_CONNECTION, LOG_ERROR, ERR_FAILED, "[ZUN instance=%d] Plaintext websocket configured; This is not allowed.", iInst);
        else
            EdgeLog(EDGE_LOG_CONNECTION, LOG_ERROR, ERR_FAILED, "[ZUN instance=%d] Invalid URL configured.", iInst);
        return ERR_FAILED;
    }
    char szCiphers[EDGE_TEXT_LEN];
    const bool bCiphers = ReadServerString(p, "CipherSuite", szCiphers, sizeof(szCiphers));
    RTS_RESULT r = ERR_FAILED;
    // The context keeps p for the certificate callback, so the record has to outlive it;
    // ReleaseConnection frees the context before the record.
    p->hTlsContext = TlsCreateContext3(RTS_INVALID_HANDLE, kTlsMethodClient12, bCiphers ? szCiphers : nullptr, kVerifyPeer,
                                       EdgeVerifyServerCertificate, p, &r);
    if (!RtsHandleValid(p->hTlsContext)) {
        p->hTlsContext = RTS_INVALID_HANDLE;
        EdgeLog(EDGE_LOG_CONNECTION, LOG_ERROR, r,
                "[ZUN instance=%d] Creating TLS client context for secure websocket connection failed. No communication to Vantorel Server possible.",
                iInst);
    }
    const char *pHost = p->szUrl + 6;
    // The host ends at the first ':' or '/': "gw:8443/x" after the scheme gives length 2 and the
    // host "gw". The length is limited to leave room for the terminator.
    // EdgeVerifyServerCertificateHandle compares the certificate with this text, so it must be set
    // before the connect.
    const size_t nHost = std::min<size_t>(strcspn(pHost, ":/"), sizeof(p->szHost) - 1);
    memcpy(p->szHost, pHost, nHost);
    p->szHost[nHost] = 0;

    char szSubprotocol[EDGE_TEXT_LEN] = {};
    RTS_I32 iLen = sizeof(szSubprotocol);
    /* The cloud service's own subprotocol unless the key is there; an empty value asks for none. */
    SettgGetStringValue(EDGE_CMP_NAME, "WebSocketSubprotocol", szSubprotocol, &iLen, kDefaultSubprotocol, 1);
    szSubprotocol[sizeof(szSubprotocol) - 1] = 0;
    p->hWsClient = WsClientCreate(p->ulMessageSize, p->szUrl, szSubprotocol[0] != 0 ? szSubprotocol : nullptr, p->hTlsContext, p,
                                  EdgeWsDataCallback, EdgeWsStateCallback, &r);
    if (!RtsHandleValid(p->hWsClient)) {
        p->hWsClient = RTS_INVALID_HANDLE;
        EdgeLog(EDGE_LOG_CONNECTION, LOG_ERROR, r,
                "[ZUN instance=%d] Creating WebSocket client failed. No communication to Vantorel Server possible.", iInst);
        return ERR_FAILED;
    }
    // The wake object belongs to the connection and outlives its clients, so every new client has
    // to be given it again.
    if (RtsHandleValid(p->hWake))
        WsClientSetWake(p->hWsClient, p->hWake);
    p->ulLastWsEvent = WS_EVENT_IDLE;
    // The proxy is optional. Without this key the structure keeps the zeros written above and
    // WsClientSetProxy is not called.
    if (ReadServerString(p, "HttpProxy", p->proxy.szHost, sizeof(p->proxy.szHost))) {
        p->proxy.bEnabled = 1;
        const RTS_I32 iPort = ReadServerInt(p, "HttpProxyPort", 80);
        // Checked before the cast to 16 bits, which would turn 65536 into port 0. After this
        // return the new client remains in the record, and the next attempt deletes it.
        if (iPort < 0 || iPort > 65535) {
            EdgeLog(EDGE_LOG_CONNECTION, LOG_ERROR, ERR_FAILED, "[ZUN instance=%d] The configured port number (%d) for the proxy (%s) is too high",
                    iInst, static_cast<int>(iPort), p->proxy.szHost);
            return ERR_FAILED;
        }
        p->proxy.usPort = static_cast<RTS_UI16>(iPort);
        ReadServerString(p, "HttpProxyUser", p->proxy.szUser, sizeof(p->proxy.szUser));
        if (ReadServerString(p, "HttpProxyPassword", p->proxy.szPassword, sizeof(p->proxy.szPassword)))
            WarnReadablePassword(p);
        if (WsClientSetProxy(p->hWsClient, &p->proxy) != ERR_OK) {
            EdgeLog(EDGE_LOG_CONNECTION, LOG_ERROR, ERR_FAILED, "[ZUN instance=%d] Failed to set proxy configuration.", iInst);
            return ERR_FAILED;
        }
    }
    return ERR_OK;
}

RTS_RESULT EdgeVerifyServerCertificate(RTS_HANDLE hPeer, RTS_RESULT verifyResult, void *pUser)
{
    /* the TLS layer names the server certificate by a store handle */
    return EdgeVerifyServerCertificateHandle(hPeer, verifyResult, static_cast<EdgeConnection *>(pUser));
}

// Applies its checks in order: the result of the TLS layer, the server authentication usage, then
// the name. An earlier failure is returned unchanged and is not overridden by a later check.
// Without a connection there is no configured host to compare with, so the certificate is
// rejected.
RTS_RESULT EdgeVerifyServerCertificateHandle(RTS_HANDLE hCert, RTS_RESULT verifyResult, EdgeConnection *p)
{
    if (p == nullptr)
        return ERR_TLS_CERT_APP_REJECTED;
    const int iInst = static_cast<int>(p->ulInstance);
    if (verifyResult != ERR_OK) {
        EdgeLog(EDGE_LOG_CONNECTION, LOG_ERROR, verifyResult, "[ZUN instance=%d] VerifyCert: Vantorel server certificate not valid.", iInst);
        return verifyResult;
    }
    if (!EdgeCertHasServerAuthUsage(hCert)) {
        EdgeLog(EDGE_LOG_CONNECTION, LOG_ERROR, ERR_TLS_CERT_APP_REJECTED,
                "[ZUN instance=%d] VerifyCert: Vantorel server certificate misses the TLS Server Authentication extended key usage.", iInst);
        return ERR_TLS_CERT_APP_REJECTED;
    }
    RTS_UI32 ulAddress = 0;
    RTS_RESULT r = ERR_OK;
    // A host that parses as a numeric address is compared with the IP addresses in the
    // certificate. Any other text, such as "gw", is checked as a host name.
    if (SysSockInetAddr(p->szHost, &ulAddress) == ERR_OK) {
        RTS_UI8 abyAddress[4];
        memcpy(abyAddress, &ulAddress, sizeof(abyAddress)); /* network order: the bytes as written */
        if (!X509CertCheckIP(hCert, abyAddress, 0, &r)) {
            EdgeLog(EDGE_LOG_CONNECTION, LOG_ERROR, ERR_TLS_CERT_APP_REJECTED,
                    "[ZUN instance=%d] VerifyCert: Vantorel server certificate contains another IP address then configured.", iInst);
            return ERR_TLS_CERT_APP_REJECTED;
        }
    } else if (!X509CertCheckHost(hCert, p->szHost, EDGE_HOST_CHECK_FLAGS, &r)) {
        EdgeLog(EDGE_LOG_CONNECTION, LOG_ERROR, ERR_TLS_CERT_APP_REJECTED,
                "[ZUN instance=%d] VerifyCert: Vantorel server certificate hostname does not match configured hostname.", iInst);
        return ERR_TLS_CERT_APP_REJECTED;
    }
    return ERR_OK;
}

// Finds the own certificate by the configured thumbprint and keeps its handle in hEdgeCert,
// closing the previous one. It runs on every attempt, so it picks up a thumbprint written by
// EdgeConnectionStoreThumbprint.
RTS_RESULT EdgeConnectionLoadCertificate(EdgeConnection *p)
{
    if (p == nullptr)
        return ERR_PARAMETER;
    char szThumbprint[129] = {};
    if (!ReadServerString(p, "CertThumbprint", szThumbprint, sizeof(szThumbprint))) {
        EdgeLog(EDGE_LOG_CONNECTION, LOG_DEBUG, ERR_NO_OBJECT, "[ZUN instance=%d] No certificate thumbprint configured.",
                static_cast<int>(p->ulInstance));
        return ERR_NO_OBJECT;
    }
    RTS_UI8 abyThumbprint[64] = {};
    RTS_UI32 ulLen = 0;
    const size_t nText = strlen(szThumbprint);
    // Two digits make one byte: "0aFF" gives 0x0a and 0xff. Reading stops at the first character
    // that is no hex digit, so the text has to be written without separators. A single digit left
    // at the end is ignored.
    for (size_t i = 0; i + 1 < nText && ulLen < sizeof(abyThumbprint); i += 2) {
        const int hi = HexDigit(szThumbprint[i]);
        const int lo = HexDigit(szThumbprint[i + 1]);
        if (hi < 0 || lo < 0)
            break;
        abyThumbprint[ulLen++] = static_cast<RTS_UI8>((hi << 4) | lo);
    }
    // EdgeConnectionCheckCertificate reads hEdgeCert under the same lock, so it must not run
    // between the close and the replacement of the handle.
    SysMutexEnter(p->hLock);
    if (RtsHandleValid(p->hEdgeCert))
        X509CertClose(p->hEdgeCert);
    RTS_RESULT r = ERR_NO_OBJECT;
    p->hEdgeCert = EdgeCertFindOwnByThumbprint(p->hCertStore, abyThumbprint, ulLen, &r);
    SysMutexLeave(p->hLock);
    if (!RtsHandleValid(p->hEdgeCert)) {
        p->hEdgeCert = RTS_INVALID_HANDLE;
        EdgeLog(EDGE_LOG_CONNECTION, LOG_ERROR, ERR_NO_OBJECT, "[ZUN instance=%d] Configured certificate not available.",
                static_cast<int>(p->ulInstance));
        // A failed search must not come back as success even if r was left at ERR_OK.
        return r != ERR_OK ? r : ERR_NO_OBJECT;
    }
    return ERR_OK;
}

// Compares the registered certificate of the store with the one in use and keeps a different one
// in hNewCert. On an established link it is announced at once; otherwise it stays there.
void EdgeConnectionCheckCertificate(EdgeConnection *p)
{
    if (p == nullptr)
        return;
    SysMutexEnter(p->hLock);
    // A new certificate is already waiting, and replacing its handle here would lose it. The flag
    // records that the store was to be checked again.
    if (RtsHandleValid(p->hNewCert)) {
        p->bRecheckPending = 1;
        SysMutexLeave(p->hLock);
        return;
    }
    RTS_RESULT r = ERR_OK;
    RTS_HANDLE hRegistered = X509CertStoreGetRegisteredCert(p->hCertStore, p->hUseCase, &r);
    if (!RtsHandleValid(hRegistered)) {
        SysMutexLeave(p->hLock);
        return;
    }
    // An identical certificate is closed straight away. Without a current certificate, whatever is
    // registered counts as new.
    if (RtsHandleValid(p->hEdgeCert) && X509CertCompare(hRegistered, p->hEdgeCert)) {
        X509CertClose(hRegistered);
        SysMutexLeave(p->hLock);
        return;
    }
    // The handle is not closed on this path: the record owns it from here, and ReleaseConnection
    // closes it if it is still there.
    p->hNewCert = hRegistered;
    if (p->ulState == EDGE_CONN_ESTABLISHED)
        EdgeConnectionAnnounceNewCert(p);
    SysMutexLeave(p->hLock);
}

// Enters hLock although EdgeConnectionCheckCertificate already holds it when calling, so the mutex
// must be one that its owning thread can enter again. Without a new certificate the call does
// nothing.
void EdgeConnectionAnnounceNewCert(EdgeConnection *p)
{
    SysMutexEnter(p->hLock);
    RTS_RESULT r = ERR_OK;
    EdgePacket *pPacket = RtsHandleValid(p->hNewCert) ? EdgePacketGet(p->ulMessageSize, &r) : nullptr;
    if (pPacket != nullptr) {
        if (EdgeGatewayWriteNewCertificateRequest(p, pPacket) != ERR_OK ||
            (EdgeConnectionSendPacket(p, pPacket, nullptr) != ERR_OK && p->pPendingPacket != pPacket))
            EdgePacketFree(pPacket);
    }
    SysMutexLeave(p->hLock);
}

// Writes the thumbprint of the new certificate to the setting that EdgeConnectionLoadCertificate
// reads. The certificate in use is not changed here.
RTS_RESULT EdgeConnectionStoreThumbprint(EdgeConnection *p)
{
    if (p == nullptr || !RtsHandleValid(p->hNewCert))
        return ERR_FAILED;
    RTS_UI8 abyThumbprint[64];
    RtsByteString bs = {0, sizeof(abyThumbprint), abyThumbprint, 0};
    RTS_I32 iAlgorithm = 0;
    if (X509CertGetThumbprint(p->hNewCert, &iAlgorithm, &bs) != ERR_OK || bs.ui32Len == 0 || bs.ui32Len > sizeof(abyThumbprint))
        return ERR_FAILED;
    // Room for 64 bytes as 128 digits and the terminator, 129 in all, which is also the size of
    // the buffer the text is read back into.
    char szText[2 * sizeof(abyThumbprint) + 1] = {};
    // Each call writes two digits and a terminator that the next one overwrites, so the bytes 0x0a
    // and 0xff become "0aff".
    for (RTS_UI32 i = 0; i < bs.ui32Len; ++i)
        snprintf(szText + 2 * i, 3, "%02x", abyThumbprint[i]);
    char szKey[64];
    EdgeServerKey(szKey, p->ulInstance, "CertThumbprint");
    return SettgSetStringValue(EDGE_CMP_NAME, szKey, szText, static_cast<RTS_I32>(strlen(szText))) == ERR_OK ? ERR_OK : ERR_FAILED;
}

// Keeps name and value of the first cookie field in the server's HTTP header, so that Round can
// hand them to the client of the next attempt. From "Set-Cookie: id=abc; Path=/" it stores "id"
// and "abc". A header without such a field leaves the stored cookie as it is.
void EdgeConnectionCaptureCookie(RTS_HANDLE hClient, EdgeConnection *p)
{
    const char *pszHeader = nullptr;
    if (p == nullptr || WsClientGetHttpHeader(hClient, &pszHeader) != ERR_OK || pszHeader == nullptr)
        return;
    /* The field name matches in any letter case. */
    const char *pField = nullptr;
    for (const char *q = pszHeader; *q != 0; ++q) {
        if (strncasecmp(q, "Set-Cookie:", 11) == 0) {
            pField = q;
            break;
        }
    }
    if (pField == nullptr)
        return;
    // The search for '=' and ';' is limited to this line, so that characters from a following
    // header field are not taken for part of the cookie.
    const char *pLineEnd = strstr(pField, "\r\n");
    if (pLineEnd == nullptr)
        pLineEnd = pField + strlen(pField);
    const char *pName = pField + 11;
    while (pName < pLineEnd && (*pName == ' ' || *pName == '\t'))
        ++pName;
    // A field without '=' is ignored and the earlier cookie stays.
    const char *pEq = static_cast<const char *>(memchr(pName, '=', static_cast<size_t>(pLineEnd - pName)));
    if (pEq == nullptr)
        return;
    const char *pValue = pEq + 1;
    /* The value ends at ';' or at the end of the line. */
    const char *pValueEnd = static_cast<const char *>(memchr(pValue, ';', static_cast<size_t>(pLineEnd - pValue)));
    if (pValueEnd == nullptr)
        pValueEnd = pLineEnd;
    if (pEq > pName) {
        char *pszName = CopyOwned(pName, static_cast<size_t>(pEq - pName));
        if (pszName != nullptr) {
            // The old text is released after the copy has succeeded, so running out of memory
            // keeps the previous name. The value below is treated in the same way.
            delete[] p->pszCookieName;
            p->pszCookieName = pszName;
        }
    }
    if (pValueEnd > pValue) {
        char *pszValue = CopyOwned(pValue, static_cast<size_t>(pValueEnd - pValue));
        if (pszValue != nullptr) {
            delete[] p->pszCookieValue;
            p->pszCookieValue = pszValue;
        }
    }
}

} // extern "C"
