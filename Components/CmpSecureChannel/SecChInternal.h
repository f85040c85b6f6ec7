// Module record of the secure channel and the functions its files share.
#pragma once

#include "CmpSecureChannel.h"
#include "CryptoApi.h"
#include "CmpEventMgr.h"

#include <atomic>
#include <mutex>

/* The self-signed certificate: how long it is valid, how long before its end it is renewed and how
   often the certificate in use is looked at. */
inline constexpr RTS_UI64 kSecChValidityMs = 2592000000ull; /* 30 days */
inline constexpr RTS_UI64 kSecChRenewBeforeMs = 24ull * 3600 * 1000;
inline constexpr RTS_UI32 kSecChValidityCheckEveryMs = 3600u * 1000u;
/* A channel buffer's bytes a secure channel needs beyond its own; a buffer of a whole TLS record
   or more carries this much plaintext per record. */
inline constexpr RTS_UI32 kSecChBufferOverhead = 368;
inline constexpr RTS_UI32 kSecChTlsRecordSize = 16384;
inline constexpr RTS_UI32 kSecChRecordPlaintext = 16040;

/* TLS state of one server channel that has sent a secure frame. */
struct SecureServerChannel {
    bool bUsed;
    RTS_UI16 usChannelId;
    RTS_UI32 ulReplyCapacity;
    DATA_SPAN request;
    DATA_SPAN reply;
    RtsByteString out; /* TLS output, in place behind the frame header of the reply buffer */
    RtsByteString in;  /* TLS input, in place behind the frame header of the request */
    RTS_UI32 ulPlainCapacity;
    RTS_UI8 *pPlainReply;
    RTS_UI8 *pPlainRequest;
    RTS_UI32 ulPlainRequestLen;
    RTS_HANDLE hConn;
    bool bHandshakeDone;
    bool bSplitRecords; /* a frame came that did not hold whole TLS records */
    /* Who uses the record, under the module's lock: a delivery, a finish, and the request handed
       to the layer-7 server until its reply is written. A close only marks a record in use; its
       last user gives it back, so a job never writes into buffers of another channel's record. */
    RTS_UI32 ulUsers;
    bool bClosed;
    bool bRequestOut;      /* a request was handed over and its reply is not written yet */
    RTS_UI32 ulRequestSeq; /* counts the requests handed over */
};

struct SecChModule {
    bool bActive = false;
    void *pfImports[4] = {};
    RTS_HANDLE hSetting = RTS_INVALID_HANDLE;
    std::atomic<RTS_I64> mode{SECCH_PLAIN_AND_ENCRYPTED};
    RTS_HANDLE hEventSecMan = RTS_INVALID_HANDLE;
    RTS_HANDLE hEventClose = RTS_INVALID_HANDLE;
    RTS_HANDLE hEventStore = RTS_INVALID_HANDLE;
    RTS_HANDLE hEventNodeName = RTS_INVALID_HANDLE;
    /* certificate and context */
    RTS_HANDLE hStore = RTS_INVALID_HANDLE;
    RTS_HANDLE hRegistration = RTS_INVALID_HANDLE;
    RTS_HANDLE hCertInUse = RTS_INVALID_HANDLE;
    std::atomic<RTS_HANDLE> hContext{RTS_INVALID_HANDLE};
    std::atomic<bool> bCheckNeeded{false};
    std::atomic<RTS_UI32> ulContextChange{0}; /* bit 0 while the context is replaced */
    std::atomic<RTS_I32> iCreating{0};        /* secure channels being set up */
    bool bChangePending = false;              /* a change met a creation: retried in the next cycle */
    std::atomic<bool> bCertCreating{false};
    RTS_UI32 ulLastValidityCheck = 0;
    /* server channels */
    std::mutex lock;
    SecureServerChannel *pChannels = nullptr;
    RTS_UI16 usChannels = 0;
};
extern SecChModule g_secch;

/* Whether the TLS input of a frame may be taken by one read: it is one whole record and every frame
   before held whole records, so that the library holds no part of a record from before. A read
   that returns the plaintext of such a frame leaves nothing to read; a further read would only
   report that the input is used up. pbSplit is set for good once a frame holds part of a record. */
inline bool SecChOneRecordFrame(const RTS_UI8 *pTls, RTS_UI32 ulTlsLen, bool *pbSplit)
{
    const RTS_UI32 records = SecureFrameWholeTlsRecords(pTls, ulTlsLen);
    if (records == 0)
        *pbSplit = true;
    return records == 1 && !*pbSplit;
}

/* The server side's records (SecChServer.cpp). */
RTS_RESULT SecChServerInit(void);
void SecChServerExit(void);
void SecChOnChannelClosed(EVENT_PARAM *pEventParam);
/* The certificate and the TLS server context (SecChCertificate.cpp). */
RTS_RESULT SecChCertificateInit(void);
void SecChCertificateExit(void);
void SecChCheckCertificate(void);
void SecChOnStoreChanged(EVENT_PARAM *pEventParam);
void SecChOnNodeNameChanged(EVENT_PARAM *pEventParam);
void SecChFreeContext(void);
/* Checks the registered certificate against the one in use at a creation: false (and a check is
   marked) when they differ. */
bool SecChRegisteredCertIsInUse(void);
