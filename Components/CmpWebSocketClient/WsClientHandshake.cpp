// The HTTP side of the client: the URL, the upgrade request and its answer, and the CONNECT
// request to a proxy and its answer.
#include "WsClientInternal.h"
#include "CryptoApi.h"
#include "LogClasses.h"
#include "SysMem.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Takes one WsClient record through the HTTP steps that come before any WebSocket frame.
// WsClientParseUrl must run first, because both request builders read the host and port it stores.
// Each builder writes its request to pSendBuffer and sends it in one call; the matching check then
// reads pReceiveBuffer and returns ERR_PENDING until the blank line has arrived.
// WsClientSendUpgradeRequest leaves the expected accept value in the record, and
// WsClientCheckUpgradeResponse compares the answer with it. The senders close the socket on
// failure, while the checks only return a result and leave closing to the caller.
const char *FindNoCase(const char *pszText, const char *pszWhat)
{
    const size_t n = strlen(pszWhat);
    // strncasecmp stops at the terminator, so a match attempt near the end of the text does not
    // read past it.
    for (const char *p = pszText; *p != 0; ++p)
        if (strncasecmp(p, pszWhat, n) == 0)
            return p;
    return nullptr;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

/* Base64 of the bytes into the text buffer (terminated); false when it does not fit. */
bool Base64(const RTS_UI8 *pData, RTS_UI32 ulLen, char *pszOut, RTS_UI32 ulOutSize)
{
    // The record type takes a non-const pointer, hence the cast; the bytes are only meant as
    // input.
    RtsByteString in = {ulLen, ulLen, const_cast<RTS_UI8 *>(pData), 0};
    // One byte of the buffer is held back so that the terminator fits behind the longest text.
    // ulOutSize must therefore be at least 1.
    RtsByteString out = {0, ulOutSize - 1, reinterpret_cast<RTS_UI8 *>(pszOut), 0};
    if (CryptoBase64Encode(&in, &out) != ERR_OK || out.ui32Len >= ulOutSize)
        return false;
    pszOut[out.ui32Len] = 0;
    return true;
}

/* The expected accept value for the key text. */
bool AcceptValue(const char *pszKey, char *pszOut, RTS_UI32 ulOutSize)
{
    // Room for a key text of up to 64 characters; sizeof already counts the terminator of the
    // GUID. The one caller passes a 24 character key.
    char szInput[64 + sizeof(WS_ACCEPT_GUID)];
    const int n = snprintf(szInput, sizeof(szInput), "%s%s", pszKey, WS_ACCEPT_GUID);
    RTS_UI8 abyHash[20];
    RtsByteString data = {static_cast<RTS_UI32>(n), static_cast<RTS_UI32>(n), reinterpret_cast<RTS_UI8 *>(szInput), 0};
    RtsByteString hash = {0, sizeof(abyHash), abyHash, 0};
    RTS_RESULT r = ERR_FAILED;
    RTS_CRYPTO_ALGORITHM hSha1 = CryptoGetAlgorithmById(RTSCRYPTO_SHA1, &r);
    // The hash length is checked as well, since a shorter hash would leave part of abyHash unset.
    // The 20 bytes become 28 Base64 characters, which fit the 30 that szExpectedAccept can hold.
    if (r != ERR_OK || CryptoGenerateHash(hSha1, &data, &hash) != ERR_OK || hash.ui32Len != sizeof(abyHash))
        return false;
    return Base64(abyHash, sizeof(abyHash), pszOut, ulOutSize);
}

/* Sends a whole request in one call: 0 sent, ERR_PENDING try again, another result failed. */
RTS_RESULT SendRequest(WsClient *p, const char *pszRequest, RTS_UI32 ulLen)
{
    RTS_RESULT r = ERR_OK;
    const RTS_SSIZE n = WsSocketSend(p, reinterpret_cast<const RTS_UI8 *>(pszRequest), ulLen, &r);
    if (n == static_cast<RTS_SSIZE>(ulLen))
        return ERR_OK;
    // Nothing went out, so the caller may build the request and send it again from its start.
    if (n <= 0 && r == ERR_SOCK_WOULD_BLOCK)
        return ERR_PENDING;
    // A partial send ends here too: if 100 of 300 bytes went out with r still ERR_OK, the result
    // is ERR_FAILED. The callers wipe the buffer afterwards, so there is no rest to continue with,
    // and a repeat would send the beginning twice.
    return r != ERR_OK ? r : ERR_FAILED;
}

/* The first line of the text in the buffer (cut at its line end). */
void StatusLine(const char *pszText, char *pszOut, size_t size)
{
    // Without a line end strcspn gives the whole length, and the cut below keeps the copy and its
    // terminator inside the output.
    size_t n = strcspn(pszText, "\r\n");
    if (n >= size)
        n = size - 1;
    memcpy(pszOut, pszText, n);
    pszOut[n] = 0;
}

/* Complete answer: the offset after "\r\n\r\n"; 0 while incomplete. */
RTS_UI32 HeaderEnd(const WsClient *p)
{
    const char *pszText = reinterpret_cast<const char *>(p->pReceiveBuffer);
    // strstr needs terminated text. The checks below give up once ulReceiveCount reaches
    // ulBufferSize - 1, which leaves one byte of the buffer for the terminator.
    const char *pEnd = strstr(pszText, "\r\n\r\n");
    return pEnd != nullptr ? static_cast<RTS_UI32>(pEnd - pszText) + 4 : 0;
}

} // namespace

RTS_RESULT WsClientParseUrl(WsClient *p)
{
    const char *pszUrl = p->pszUrl;
    const char *pHost = nullptr;
    if (strncmp(pszUrl, "ws://", 5) == 0) {
        p->usPort = 80;
        pHost = pszUrl + 5;
    } else if (strncmp(pszUrl, "wss://", 6) == 0) {
        p->usPort = 443;
        p->bSecure = 1;
        pHost = pszUrl + 6;
    } else {
        WsLog(LOG_DEBUG, ERR_WS_URL, "The URL (%s) has an unexpected schema for WebSockets. Use ws:// or wss://.", pszUrl);
        return ERR_WS_URL;
    }
    // Holds until an explicit port is found; it decides whether the Host line of the upgrade
    // request names the port.
    p->bDefaultPort = 1;
    // The host ends at the first colon or slash, or at the end of the URL.
    const size_t nHost = strcspn(pHost, ":/");
    if (nHost > WS_HOST_MAX) {
        WsLog(LOG_DEBUG, ERR_WS_URL, "The hostname of the URL (%s) exeeds the maximum length of %d characters.", pszUrl,
              static_cast<int>(WS_HOST_MAX));
        return ERR_WS_URL;
    }
    if (nHost == 0) {
        WsLog(LOG_DEBUG, ERR_WS_URL, "No hostname was given in the URL (%s)", pszUrl);
        return ERR_WS_URL;
    }
    memcpy(p->szHost, pHost, nHost);
    p->szHost[nHost] = 0;
    const char *pRest = pHost + nHost;
    // Five digits and a terminator. The zero fill ends the text after the memcpy and leaves it
    // empty when the URL has no port.
    char szPort[6] = {};
    if (*pRest == ':') {
        ++pRest;
        const size_t nPort = strcspn(pRest, "/");
        if (nPort > 5) {
            WsLog(LOG_DEBUG, ERR_WS_URL, "The length of the port (URL: %s) number exceeds the maximum allowed length (5 characters).", pszUrl);
            return ERR_WS_URL;
        }
        memcpy(szPort, pRest, nPort);
        pRest += nPort;
    }
    // The path points into pszUrl, so that string must live as long as the path is used. A URL
    // that ends after the host or port gets "/".
    p->pszPath = *pRest == '/' ? pRest : "/";
    if (szPort[0] != 0) {
        const int iPort = atoi(szPort);
        // Five characters can still exceed the range, as 99999 does, and the narrowing to 16 bits
        // below would silently change such a number.
        if (iPort < 0 || iPort > 65535) {
            WsLog(LOG_DEBUG, ERR_WS_URL, "The port number (%d) in the URL (%s) is too high.", iPort, pszUrl);
            return ERR_WS_URL;
        }
        p->usPort = static_cast<RTS_UI16>(iPort);
        p->bDefaultPort = 0;
    }
    return ERR_OK;
}

// Builds and sends the GET request. Each call draws a new key and overwrites szExpectedAccept, so
// a repeat after ERR_PENDING stays consistent: the stored value belongs to the request sent last.
RTS_RESULT WsClientSendUpgradeRequest(WsClient *p)
{
    RTS_UI8 abyKey[16];
    RtsByteString random = {0, sizeof(abyKey), abyKey, 0};
    // 16 random bytes give 24 Base64 characters plus the terminator.
    char szKey[32];
    if (CryptoGenerateRandomNumber(sizeof(abyKey), &random) != ERR_OK || random.ui32Len != sizeof(abyKey) ||
        !Base64(abyKey, sizeof(abyKey), szKey, sizeof(szKey)) ||
        !AcceptValue(szKey, p->szExpectedAccept, sizeof(p->szExpectedAccept))) {
        WsCloseSocket(p, 0);
        return ERR_FAILED;
    }
    // The longest content is 99 host characters, a colon, five digits and the terminator, 106
    // bytes in all.
    char szHostLine[WS_HOST_MAX + 16];
    if (p->bDefaultPort)
        snprintf(szHostLine, sizeof(szHostLine), "%s", p->szHost);
    else
        snprintf(szHostLine, sizeof(szHostLine), "%s:%i", p->szHost, static_cast<int>(p->usPort));
    char *pszOut = reinterpret_cast<char *>(p->pSendBuffer);
    // The subprotocol header is made of three parts that are all empty without a subprotocol. The
    // cookie line goes in as it stands and so has to bring its own line end; the last "\r\n" is
    // the blank line that ends the header.
    const int n = snprintf(pszOut, p->ulBufferSize,
                           "GET %s HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n%s%s%s%s\r\n",
                           p->pszPath, szHostLine, szKey, p->pszSubprotocol != nullptr ? "Sec-WebSocket-Protocol: " : "",
                           p->pszSubprotocol != nullptr ? p->pszSubprotocol : "", p->pszSubprotocol != nullptr ? "\r\n" : "",
                           p->pszCookieLine != nullptr ? p->pszCookieLine : "");
    // snprintf returns the length it wanted to write, so a value at or above the buffer size means
    // a truncated request, which must not be sent.
    if (n < 0 || static_cast<RTS_UI32>(n) >= p->ulBufferSize) {
        WsCloseSocket(p, 0);
        return ERR_FAILED;
    }
    const RTS_RESULT r = SendRequest(p, pszOut, static_cast<RTS_UI32>(n));
    // Wiped whatever the send returned, since the cookie line is part of the text; a retry builds
    // it anew.
    memset(pszOut, 0, static_cast<size_t>(n));
    if (r == ERR_OK) {
        // The answer is collected from the start of the receive buffer.
        p->ulReceiveCount = 0;
        WsReport(p, WS_EVENT_UPGRADE_SENT, 0);
    } else if (r != ERR_PENDING) {
        WsCloseSocket(p, 0);
    }
    return r;
}

RTS_RESULT WsClientCheckUpgradeResponse(WsClient *p)
{
    char *pszText = reinterpret_cast<char *>(p->pReceiveBuffer);
    const RTS_UI32 ulEnd = HeaderEnd(p);
    if (ulEnd == 0) {
        if (p->ulReceiveCount + 1 < p->ulBufferSize)
            return ERR_PENDING;
        /* The whole header must fit the buffer: a larger one is refused rather than waited for. */
        WsLog(LOG_DEBUG, ERR_BUFFERSIZE, "The server (%s) sent an upgrade response larger than %u bytes.", p->pszUrl,
              static_cast<unsigned>(p->ulBufferSize - 1));
        return ERR_BUFFERSIZE;
    }
    if (strncmp(pszText, "HTTP/1.1 101", 12) != 0) {
        char szLine[256];
        StatusLine(pszText, szLine, sizeof(szLine));
        WsLog(LOG_DEBUG, ERR_WS_URL, "The server (%s) returned: %s", p->pszUrl, szLine);
        return ERR_FAILED;
    }
    /* Keep the bytes behind the header: they are the first frame bytes. */
    const RTS_UI32 ulExtra = p->ulReceiveCount - ulEnd;
    // The header is terminated at its end so that the field search cannot run into frame bytes.
    // The byte overwritten here is the first of those and is kept aside.
    const char saved = pszText[ulEnd];
    pszText[ulEnd] = 0;
    const char *pField = FindNoCase(pszText, "Sec-WebSocket-Accept:");
    if (pField == nullptr) {
        pszText[ulEnd] = saved;
        return ERR_FAILED;
    }
    const char *pValue = pField + strlen("Sec-WebSocket-Accept:");
    // Always found: the field name lies before the closing "\r\n\r\n", which is still inside the
    // cut text.
    const char *pLineEnd = strstr(pValue, "\r\n");
    while (pValue < pLineEnd && IsBlank(*pValue))
        ++pValue;
    while (pLineEnd > pValue && IsBlank(pLineEnd[-1]))
        --pLineEnd;
    const size_t nValue = static_cast<size_t>(pLineEnd - pValue);
    // The length is compared first, so a value that merely starts with the expected text is
    // refused. Base64 is case sensitive, hence memcmp here although the field name was matched
    // without case.
    if (nValue != strlen(p->szExpectedAccept) || memcmp(pValue, p->szExpectedAccept, nValue) != 0) {
        pszText[ulEnd] = saved;
        return ERR_FAILED;
    }
    if (ulExtra > 0) {
        // Allocated at first need and then reused. It has the size of the receive buffer, which
        // ulExtra cannot exceed.
        if (p->pCarry == nullptr)
            p->pCarry = static_cast<RTS_UI8 *>(SysMemAllocData(WS_MEM_NAME, p->ulBufferSize, nullptr));
        if (p->pCarry == nullptr)
            return ERR_NOMEMORY;
        // The buffer holds a zero at this position now, so the first byte comes from the saved one
        // and the other ulExtra - 1 are copied.
        p->pCarry[0] = static_cast<RTS_UI8>(saved);
        memcpy(p->pCarry + 1, pszText + ulEnd + 1, ulExtra - 1);
        p->ulCarryCount = ulExtra;
        p->ulCarryPos = 0;
    }
    WsReport(p, WS_EVENT_HEADER, 0);
    p->ulReceiveCount = 0;
    WsReport(p, WS_EVENT_OPEN, 0);
    return ERR_OK;
}

// Asks the proxy for a tunnel to the host and port of the URL. The target always names the port,
// default or not, because CONNECT requires one.
RTS_RESULT WsClientSendProxyConnect(WsClient *p)
{
    const WsProxyConfig *pProxy = p->pProxy;
    char szTarget[WS_HOST_MAX + 8];
    snprintf(szTarget, sizeof(szTarget), "%s:%u", p->szHost, static_cast<unsigned>(p->usPort));
    // Four characters for every three bytes begun, plus spare room for the terminator. If both
    // fields held 32 bytes, this would be 96, while the longest credentials, 63 characters, need
    // 84.
    char szAuth[4 * ((sizeof(pProxy->szUser) + sizeof(pProxy->szPassword) + 2) / 3) + 8] = {};
    if (pProxy->szUser[0] != 0) {
        char szCredentials[sizeof(pProxy->szUser) + sizeof(pProxy->szPassword) + 1];
        const int n = snprintf(szCredentials, sizeof(szCredentials), "%s:%s", pProxy->szUser, pProxy->szPassword);
        const bool bOk = n > 0 && Base64(reinterpret_cast<const RTS_UI8 *>(szCredentials), static_cast<RTS_UI32>(n), szAuth, sizeof(szAuth));
        // Done before the result is looked at, so the plain credentials are cleared on both paths.
        memset(szCredentials, 0, sizeof(szCredentials));
        if (!bOk) {
            WsCloseSocket(p, 0);
            return ERR_FAILED;
        }
    }
    char *pszOut = reinterpret_cast<char *>(p->pSendBuffer);
    const int n = snprintf(pszOut, p->ulBufferSize,
                           "CONNECT %s HTTP/1.1\r\nHost: %s\r\nProxy-Connection: keep-alive\r\nConnection: keep-alive\r\n%s%s%s\r\n",
                           szTarget, szTarget, szAuth[0] != 0 ? "Proxy-Authorization: Basic " : "", szAuth,
                           szAuth[0] != 0 ? "\r\n" : "");
    memset(szAuth, 0, sizeof(szAuth));
    RTS_RESULT r = ERR_FAILED;
    // A request that does not fit leaves r at ERR_FAILED and takes the closing path below.
    if (n > 0 && static_cast<RTS_UI32>(n) < p->ulBufferSize)
        r = SendRequest(p, pszOut, static_cast<RTS_UI32>(n));
    /* The request holds the proxy credentials: it does not stay in the buffer. */
    memset(pszOut, 0, p->ulBufferSize);
    if (r == ERR_OK) {
        p->ulReceiveCount = 0;
        WsReport(p, WS_EVENT_PROXY_CONNECT_SENT, 0);
    } else if (r != ERR_PENDING) {
        WsCloseSocket(p, 0);
    }
    return r;
}

RTS_RESULT WsClientCheckProxyResponse(WsClient *p)
{
    const RTS_UI32 ulEnd = HeaderEnd(p);
    const char *pszText = reinterpret_cast<const char *>(p->pReceiveBuffer);
    if (ulEnd == 0) {
        if (p->ulReceiveCount + 1 < p->ulBufferSize)
            return ERR_PENDING;
        WsLog(LOG_DEBUG, ERR_BUFFERSIZE, "The proxy (%s) sent an answer larger than %u bytes.", p->pProxy->szHost,
              static_cast<unsigned>(p->ulBufferSize - 1));
        return ERR_BUFFERSIZE;
    }
    // Reset for the answer to the upgrade request. The bytes themselves stay in the buffer, so the
    // status line can still be read below; what followed the blank line is not kept.
    p->ulReceiveCount = 0;
    if (strncmp(pszText, "HTTP/1.1 200", 12) != 0) {
        char szLine[256];
        StatusLine(pszText, szLine, sizeof(szLine));
        WsLog(LOG_ERROR, ERR_FAILED, "Connect to server via proxy (%s) failed: %s", p->pProxy->szHost, szLine);
        return ERR_FAILED;
    }
    return ERR_OK;
}
