// Module state of the gateway client shared by its source files: the driver registry, the
// connection records, the packets in transit, the request classes and their exceptions.
#pragma once

#include "CmpGwClient.h"
#include "CmpLog.h"
#include "ComponentIds.h"
#include "LogClasses.h"
#include "wire/GatewayProtocol.h"

#include <new>

/* Replies dispatched by one poll or one readiness report at most; the rest waits for the next
   turn, so that a gateway that never stops sending cannot hold the caller. */
#define GWCLIENT_MAX_DISPATCH_PER_STEP 1000
/* A part of a reply smaller than this is read through the connection's stage, in one receive with
   whatever follows it. */
#define GWCLIENT_STAGE_BYTES 512u
/* A request with at most this much data is sent with its header in one piece. */
#define GWCLIENT_COALESCED_REQUEST_DATA 1400u
/* How long a caller waiting for its reply watches the connection itself (when its driver can wait
   in the caller's thread) before it leaves the reply to the driver's thread and waits for the
   completion. */
#define GWCLIENT_CALLER_READ_US 4000u

#define GWCLIENT_LOG(cls, err, ...) LogAdd(nullptr, CMPID_CmpGwClient, (cls), (err), 0, __VA_ARGS__)

/* ---- exceptions of the request machinery; caught at the exported functions ---- */
class cException {
public:
    virtual ~cException() = default;
};
class cMemoryException : public cException {};
class cParameterException : public cException {};
class cResultException : public cException {
public:
    explicit cResultException(RTS_RESULT r) : m_result(r) {}
    RTS_RESULT m_result;
};

/* ---- packets ---- */
struct GwSendPacket {
    RTS_UI8 header[GW_HEADER_SIZE];
    RTS_UI8 *pData = nullptr;
    RTS_UI32 dwHeaderSent = 0;
    RTS_UI32 dwDataSent = 0;
    bool bOwnsData = false;

    RTS_UI32 RequestId() const;
    RTS_UI32 DataSize() const;
    /* A packet for the request id, group and subcommand over data of the size; the packet frees
       the data when it owns it. Null when memory is short. */
    static GwSendPacket *Create(RTS_UI32 ulId, RTS_UI16 wGroup, RTS_UI16 wSub, RTS_UI8 *pData, RTS_UI32 dwSize, bool bOwns);
    static void Delete(GwSendPacket *p);
};

struct GwReceivePacket {
    RTS_UI8 header[GW_HEADER_SIZE];
    RTS_UI8 *pData = nullptr;
    RTS_UI32 dwHeaderReceived = 0;
    RTS_UI32 dwDataReceived = 0;
    GW_REPLY_HEADER hdr{}; /* decoded once the header is complete */

    bool Complete() const { return dwHeaderReceived == GW_HEADER_SIZE && dwDataReceived >= hdr.ulDataSize; }
    static void Delete(GwReceivePacket *p);
};

/* ---- connection records ---- */
#define GWCLIENT_STATE_CONNECTING 0
#define GWCLIENT_STATE_VERSION_SENT 1
#define GWCLIENT_STATE_AUTH_SENT 2
#define GWCLIENT_STATE_CONNECTED 3

typedef struct tagGW_CLIENT_CONNECTION {
    RTS_I32 state;
    struct tagGW_CLIENT_CONNECTION *pNext;
    RTS_HANDLE hConnHandle;
    RTS_UI32 dwLastSend;
    RTS_UI32 dwLastReceive;
    RTS_UI32 dwInactivityTimeout;
    GwSendPacket *pSendPacket;
    GwReceivePacket *pReceivePacket;
    RTS_HANDLE hGateway;
    RTS_HANDLE hDriver;
    RTS_UI16 wMajor;
    RTS_UI16 wMinor;
    RTS_UI32 dwLargestGrantedBuffer; /* largest communication buffer an open reply granted */
    RTS_I32 bDelivering;             /* node records of a reply are being delivered outside the lock */
    RTS_I32 bDrained;                /* a short read since the last report or poll: the driver watches */
    RTS_UI32 dwStageAt;              /* bytes of abStage taken */
    RTS_UI32 dwStageEnd;             /* bytes in abStage */
    RTS_UI8 abStage[GWCLIENT_STAGE_BYTES]; /* read ahead: small replies arrive whole in one receive */
    const void *pReader;             /* the caller waiting for its reply that reads the connection in its
                                        thread (a mark of that call), null when none does */
    RTS_I32 bCallerReads;            /* the driver's thread leaves reading to callers (and the poll) */
    RTS_I32 bReported;               /* the driver reported the connection readable (or closing) and no
                                        receive step has read since: the next one reads the socket */
} GW_CLIENT_CONNECTION;

inline RTS_UI32 GwConnVersion(const GW_CLIENT_CONNECTION *p) { return GwVersionWord(p->wMajor, p->wMinor); }
inline bool GwIsV2(const GW_CLIENT_CONNECTION *p) { return GwIsVersion2(GwConnVersion(p)); }

/* ---- requests ---- */
enum GwRequestType : RTS_I32 {
    GWREQ_CONNECT = 0,
    GWREQ_RESOLVE_ALL = 1,
    GWREQ_RESOLVE_NAME = 2,
    GWREQ_OPEN_CHANNEL = 3,
    GWREQ_CLOSE_CHANNEL = 4,
    GWREQ_SEND = 5,
    GWREQ_RESOLVE_BLKDRV_ADDR = 6,
    GWREQ_RESOLVE_ADDR = 7,
    GWREQ_ADJUST_TIMEOUT = 8,
};

class cRequest {
public:
    explicit cRequest(RTS_I32 type, RTS_HANDLE hGateway, const GW_ASYNC_RESULT *pCaller);
    virtual GwSendPacket *BuildRequest() = 0;
    virtual ~cRequest();

    RTS_I32 m_type;
    GW_ASYNC_RESULT m_async{};
    RTS_HANDLE m_hGateway;
    RTS_RESULT m_result = ERR_FAILED;
    RTS_I32 m_bDone = 0;
    RTS_I32 m_bSent = 0;
    RTS_UI16 m_wStatus = GWCLIENT_STATUS_SENDING;
    RTS_UI32 m_dwDone = 0;
    RTS_UI32 m_dwTotal = 0xFFFFFFFFu;
    RTS_UI8 m_byScale = 0;
    bool m_bSignalled = false;     /* its completion has been handed to a signaller (once) */
    bool m_bEventConsumed = false; /* an End function has waited for the completion already */
    bool m_bCallerWaits = false;   /* a synchronous call: its End function follows at once */
    cRequest *m_pNext = nullptr;
    cRequest *m_pPrev = nullptr;

    bool IsResolve() const
    {
        return m_type == GWREQ_RESOLVE_ALL || m_type == GWREQ_RESOLVE_NAME || m_type == GWREQ_RESOLVE_BLKDRV_ADDR ||
               m_type == GWREQ_RESOLVE_ADDR;
    }
    void SetProgress(RTS_UI16 wStatus, RTS_UI32 dwDone, RTS_UI32 dwTotal);

protected:
    GwSendPacket *Packet(RTS_UI16 wGroup, RTS_UI16 wSub, RTS_UI8 *pData, RTS_UI32 dwSize, bool bOwns);
};

class cConnectToGWReq : public cRequest {
public:
    cConnectToGWReq(RTS_HANDLE hGateway, const GW_ASYNC_RESULT *pCaller);
    GwSendPacket *BuildRequest() override;
    GW_ASYNC_RESULT m_driverAsync{};
};

/* The node callbacks of a resolve request; one of them is used per node. */
struct GwNodeCallbacks {
    void *pUser = nullptr;
    PFGWNODECALLBACK pf1 = nullptr;
    PFGWNODECALLBACK2 pf2 = nullptr;
    PFGWNODECALLBACK3 pf3 = nullptr;
    bool Any() const { return pf1 != nullptr || pf2 != nullptr || pf3 != nullptr; }
};

class cResolveReq : public cRequest {
public:
    cResolveReq(RTS_I32 type, RTS_HANDLE hGateway, const GW_ASYNC_RESULT *pCaller, const GwNodeCallbacks &cb, RTS_UI16 wSub);
    GwSendPacket *BuildRequest() override;
    GwNodeCallbacks m_cb;
    RTS_UI16 m_wSub;
    RTS_UI8 m_payload[8 + 2 * (GWCLIENT_MAX_NAME_CHARS + 1)]{};
    RTS_UI32 m_dwPayloadSize = 0;
};

class cNSResolveAllReq : public cResolveReq {
public:
    cNSResolveAllReq(RTS_HANDLE hGateway, const GW_ASYNC_RESULT *pCaller, const GwNodeCallbacks &cb, bool bOld, RTS_UI32 dwTimeout);
};
class cNSResolveNameReq : public cResolveReq {
public:
    cNSResolveNameReq(RTS_HANDLE hGateway, const GW_ASYNC_RESULT *pCaller, const GwNodeCallbacks &cb, bool bOld,
                      const RTS_WCHAR *pwszName, RTS_UI32 dwTimeout, RTS_UI8 byFlags);
};
class cNSResolveBlkDrvAddrReq : public cResolveReq {
public:
    cNSResolveBlkDrvAddrReq(RTS_HANDLE hGateway, const GW_ASYNC_RESULT *pCaller, const GwNodeCallbacks &cb, bool bOld,
                            RTS_UI8 byType, RTS_UI8 byFlags, RTS_UI8 byBits, const RTS_UI8 *pAddress, RTS_UI32 dwTimeout);
};
class cNSResolveAddrReq : public cResolveReq {
public:
    cNSResolveAddrReq(RTS_HANDLE hGateway, const GW_ASYNC_RESULT *pCaller, const GwNodeCallbacks &cb, bool bOld,
                      RTS_UI8 nWords, const RTS_UI16 *pAddress, RTS_UI32 dwTimeout);
};

class cNSAdjustResolveTimeoutReq : public cRequest {
public:
    cNSAdjustResolveTimeoutReq(RTS_HANDLE hGateway, RTS_UI32 ulResolveId, RTS_UI32 dwTimeout);
    GwSendPacket *BuildRequest() override;
    RTS_UI8 m_payload[8]{};
};

class cOpenChannelReq : public cRequest {
public:
    cOpenChannelReq(RTS_HANDLE hGateway, const GW_ASYNC_RESULT *pCaller, const PEER_ADDRESS &addr, const GW_CHANNEL_PARAMETERS &params);
    ~cOpenChannelReq() override;
    GwSendPacket *BuildRequest() override;
    RTS_UI32 m_dwPayloadSize = GW_OPEN_CHANNEL_DATA_SIZE;
    RTS_UI8 *m_pPayload = nullptr; /* handed to the packet when it is built */
    RTS_UI32 m_dwChannel = 0;
    RTS_UI32 m_dwCommBufferSize = 0;
    RTS_UI8 m_byFlags = 0;
};

class cCloseChannelReq : public cRequest {
public:
    cCloseChannelReq(RTS_HANDLE hGateway, const GW_ASYNC_RESULT *pCaller, RTS_UI32 dwChannel);
    GwSendPacket *BuildRequest() override;
    RTS_UI32 m_dwChannel;
};

class cSendReq : public cRequest {
public:
    cSendReq(RTS_HANDLE hGateway, const GW_ASYNC_RESULT *pCaller, RTS_UI32 dwChannel, const RTS_UI8 *pData, RTS_UI32 dwSize);
    ~cSendReq() override;
    GwSendPacket *BuildRequest() override;
    const RTS_UI8 *m_pRequest;
    RTS_UI32 m_dwRequestSize;
    RTS_UI32 m_dwChannel;
    RTS_UI8 *m_pReply = nullptr;
    RTS_UI32 m_dwReplySize = 0;
};

/* ---- module state (GwClientCore.cpp) ---- */
struct GwDriverEntry {
    RTS_HANDLE hDriver = nullptr;
    RTS_GUID guid{};
    RTS_WCHAR *pwszName = nullptr;
    RTS_UI32 nParameters = 0;
    GW_COMM_DRIVER_PARAMETER *pParameters = nullptr;
    RTS_UI32 dwAttributes = 0;
    GW_CLIENT_COMM_DRIVER ops{};
    /* optional: a wait for readability in the caller's thread and the giving back of the reads */
    PF_GW_CLIENT_DRV_WAIT_READABLE pfWaitReadable = nullptr;
    PF_GW_CLIENT_DRV_RELEASE_READS pfReleaseReads = nullptr;
};

struct GwClientState {
    RTS_HANDLE hLock = RTS_INVALID_HANDLE;
    RTS_UI32 dwInactivityTimeout = GWCLIENT_DEFAULT_INACTIVITY_TIMEOUT_MS;
    RTS_UI32 nDrivers = 0;
    GwDriverEntry drivers[GWCLIENT_MAX_COMM_DRIVERS];
    GW_CLIENT_CONNECTION *pConnections = nullptr;
    RTS_UINTPTR nextGateway = GWCLIENT_FIRST_GATEWAY_HANDLE;
    cRequest *pRequests = nullptr; /* head of the circular list */
    RTS_UI32 nextRequestId = GWCLIENT_FIRST_REQUEST_ID;
};
extern GwClientState g_gwc;

/* The component's memory owner name. */
extern const char *const g_pszGwClientOwner;
void *GwAlloc(RTS_SIZE n);
void GwFree(void *p);

/* Lock helpers */
void GwLock();
void GwUnlock();
RTS_RESULT GwEnsureLock();
struct GwLockGuard {
    GwLockGuard() { GwLock(); }
    ~GwLockGuard() { GwUnlock(); }
    GwLockGuard(const GwLockGuard &) = delete;
    GwLockGuard &operator=(const GwLockGuard &) = delete;
};

/* Registry and connections */
RTS_RESULT GwRegisterDriver(GW_CLIENT_COMM_DRIVER *pDriver, GW_CLIENT_COMM_DRIVER_INFO *pInfo, RTS_HANDLE *phDriver);
void GwReleaseDrivers();
GwDriverEntry *GwFindDriver(RTS_HANDLE hDriver);
RTS_RESULT GwRegisterDriverWait(RTS_HANDLE hDriver, PF_GW_CLIENT_DRV_WAIT_READABLE pfWait, PF_GW_CLIENT_DRV_RELEASE_READS pfRelease);
GW_CLIENT_CONNECTION *GwFindConnection(RTS_HANDLE hGateway);
GW_CLIENT_CONNECTION *GwFindConnectionByDriver(RTS_HANDLE hDriver, RTS_HANDLE hConn);
GW_CLIENT_CONNECTION *GwConnectionOrThrow(RTS_HANDLE hGateway);
/* A new connection record (state 0) appended to the list; throws cMemoryException. */
GW_CLIENT_CONNECTION *GwNewConnection(RTS_HANDLE hDriver, RTS_UI32 dwTimeout);
/* Closes the driver's connection (bCloseDriver, when one was reported), unlinks and deletes the
   record, then completes its open requests with the result (the lock is released around each
   completion). Called with the lock held. */
void GwCloseConnection(GW_CLIENT_CONNECTION *pConn, RTS_RESULT result, bool bCloseDriver);

/* Requests */
cRequest *GwFindRequest(RTS_UI32 ulId);
/* The request of the id when it belongs to the gateway connection, else null. */
cRequest *GwFindRequestOf(RTS_UI32 ulId, RTS_HANDLE hGateway);
bool GwRequestListed(const cRequest *pReq);
/* Gives the request its id and event, appends it, fills the caller's record and starts the
   transmission when the connection is idle. Throws on failure (the request is then unlisted). */
void GwRegisterRequest(cRequest *pReq, GW_ASYNC_RESULT *pCaller);
void GwRemoveRequest(cRequest *pReq);
void GwDestroyRequest(cRequest *pReq);
/* Marks the request done; the caller signals the copy after releasing the lock. */
GW_ASYNC_RESULT GwComplete(cRequest *pReq, RTS_RESULT result);
/* A done request's record to signal, once: false when it is not done or was handed out before. */
bool GwTakeSignal(cRequest *pReq, GW_ASYNC_RESULT *pCopy);
void GwSignal(const GW_ASYNC_RESULT &copy);

/* End functions: finds the request of the type (any type when type < 0), waits for its completion
   and hands it out still listed under the lock (the caller removes it). Null with *pResult set when
   there is no such request or the wait failed. The lock is held on return either way. */
cRequest *GwWaitForEnd(const GW_ASYNC_RESULT *pAsyncRes, RTS_I32 type, RTS_RESULT *pResult);

/* Steps and the poll */
RTS_RESULT GwSendStep(GW_CLIENT_CONNECTION *pConn);
RTS_RESULT GwReceiveStep(GW_CLIENT_CONNECTION *pConn);
void GwPoll();
void GwDispatch(RTS_HANDLE hGateway);
/* A readiness report of the connection's driver, or one a reading caller left behind: reads and
   dispatches what completes, unless a caller reads the connection (it takes the report along).
   Without the lock. */
void GwReadReported(RTS_HANDLE hGateway);
void GwConnectCallback(GW_ASYNC_RESULT *pDriverAsync);
RTS_RESULT GwStartHandshake(GW_CLIENT_CONNECTION *pConn, RTS_UI32 ulRequestId);
void GwExitComm();
void GwExit();

/* Reply handling of the requests (GwClientReplies.cpp), called under the lock in state 3; the
   request may be completed, or (adjust) removed and destroyed. A resolve reply whose nodes are to be
   delivered returns true: the caller delivers after releasing the lock. */
void GwHandleReplyChecked(cRequest *pReq, GW_CLIENT_CONNECTION *pConn, GwReceivePacket *pPacket);
bool GwHandleResolveReplyChecked(cRequest *pReq, GW_CLIENT_CONNECTION *pConn, GwReceivePacket *pPacket);

/* What a delivery of node records needs once the lock is released. */
struct GwNodeDelivery {
    RTS_I32 type;
    RTS_UI32 dwGatewayVersion;
    GwNodeCallbacks cb;
};
/* Walks the node records of a resolve reply and calls one callback per valid record; stops at the
   first record that fails a check (GwClientNodes.cpp). */
void GwDeliverNodes(const GwNodeDelivery &d, RTS_UI8 *pData, RTS_UI32 dwSize);
