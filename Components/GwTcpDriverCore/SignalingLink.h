// SignalingLink: the private loopback TCP connection through which a comm driver wakes its own
// select thread. The listening end binds 127.0.0.1 (port 0 by default: a free port the system
// chooses, so several processes share one loopback); the driver's sending end first presents a
// random 16-byte token drawn for this start, and the thread keeps only the connection that
// presents it. Afterwards every byte is a wake-up. Shared by the TCP drivers of both sides.
#pragma once

#include "RtsTypes.h"
#include "CryptoApi.h"

#include <atomic>

typedef RTS_RESULT (*PF_SIGNALING_RANDOM)(RTS_UI32 ulCount, RtsByteString *pRandom);

/* Wake-up letters */
#define SIGNALING_WAKE_WRITE 'w'
#define SIGNALING_WAKE_READ 'r'
#define SIGNALING_WAKE_CLOSE 'd'
#define SIGNALING_WAKE_EXIT 'x'

class SignalingLink {
public:
    static constexpr RTS_UI32 kTokenSize = 16;
    static constexpr RTS_UI32 kTokenReadTimeoutMs = 1000;
    static constexpr RTS_UI32 kDrainBytes = 10;

    /* Log texts of the driver that owns the link: its component id and the suffix of its bind and
       listen failure texts ("" or " with error"). */
    SignalingLink(CMPID cmpId, const char *pszErrorSuffix) : m_cmpId(cmpId), m_pszSuffix(pszErrorSuffix) {}
    SignalingLink(const SignalingLink &) = delete;
    SignalingLink &operator=(const SignalingLink &) = delete;
    ~SignalingLink() { CloseAll(); }

    /* Draws a new token from pfRandom and opens the listening end on 127.0.0.1:usPort with a
       backlog of 5. Without a random source there is no link (one error line). */
    RTS_RESULT Listen(PF_SIGNALING_RANDOM pfRandom, RTS_UI16 usPort = 0);
    /* The port the listening end is bound to (host order), 0 without one. */
    RTS_UI16 Port() const { return m_usPort; }

    /* Thread side: accepts connections until one presents the token within kTokenReadTimeoutMs,
       closing every other, then closes the listening end. Gives up when *pbExit becomes non-zero
       (ERR_FAILED) or the accept fails (logged, ERR_FAILED). */
    RTS_RESULT AcceptOwn(const std::atomic<RTS_I32> *pbExit);
    /* Driver side: connects the sending end and writes the token completely; the sending end is
       non-blocking afterwards. */
    RTS_RESULT Connect();

    /* Sends one wake-up letter; a full link already holds a wake-up, so that is no failure. */
    RTS_RESULT Wake(char cLetter);
    /* Reads and discards up to kDrainBytes of wake-ups on the thread's end: false when the driver's
       end has gone (the thread's end is closed then). */
    bool Drain();

    bool HasSender() const { return m_hSender != RTS_INVALID_HANDLE; }
    RTS_HANDLE ThreadEnd() const { return m_hThreadEnd; }
    RTS_HANDLE Listener() const { return m_hListener; }

    void CloseThreadEnd() { CloseSocket(m_hThreadEnd); }
    void CloseListener() { CloseSocket(m_hListener); }
    void CloseSender() { CloseSocket(m_hSender); }
    void CloseAll();

    /* Constant-time comparison of two 16-byte tokens. */
    static bool TokenEquals(const RTS_UI8 *a, const RTS_UI8 *b);

private:
    static void CloseSocket(RTS_HANDLE &h);
    /* A TCP socket with SO_REUSEADDR; a failure is logged. */
    RTS_HANDLE NewSocket(RTS_RESULT *pResult);
    /* Reads exactly kTokenSize bytes from a candidate within the time-out; false otherwise. */
    bool ReadCandidate(RTS_HANDLE hCandidate, RTS_UI8 *pToken);

    CMPID m_cmpId;
    const char *m_pszSuffix;
    RTS_UI8 m_token[kTokenSize] = {};
    RTS_UI16 m_usPort = 0;
    RTS_HANDLE m_hListener = RTS_INVALID_HANDLE;
    RTS_HANDLE m_hThreadEnd = RTS_INVALID_HANDLE;
    RTS_HANDLE m_hSender = RTS_INVALID_HANDLE;
};
