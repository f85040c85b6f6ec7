// The V3 connection that reaches a controller through this process's own router: a client channel
// of the channel layer to the controller's node (found by IPv4 address or host name, node name,
// node address or the own node), optionally carrying TLS in a secure channel, and the network scan.
#pragma once

#include "PLCComBase3Selector.h"
#include "PlcFoundInfo.h"
#include "CmpChannelClient.h"
#include "CmpNameServiceClient.h"

#include <mutex>
#include <vector>

/* Requested communication buffer: 0 becomes the default, smaller sizes the minimum. */
#define PLCCOMYOVA3_DEFAULT_BUFFER_SIZE 512000u
#define PLCCOMYOVA3_MIN_BUFFER_SIZE 10000u
/* Least wait for the own node's answer to an empty address (the connection's time-out when longer). */
#define PLCCOMYOVA3_LOCAL_RESOLVE_MIN_MS 10000u
/* Longest wait for a name or address resolve. */
#define PLCCOMYOVA3_RESOLVE_WAIT_MS 20000u

class CPLCComYOVA3 : public CPLCComBase3Selector {
public:
    CPLCComYOVA3(const PlcConfig *pConfig, const PlcDeviceDesc *pDevice, PF_PLCCOM3_QUERY pfQuery, void *pQueryUser,
                 PF_PLCCOM3_CREDENTIALS pfCredentials, void *pCredentialsUser, PF_PLCCOM3_NEW_USER pfNewUser,
                 void *pNewUserUser, RTS_HANDLE hLogger);
    ~CPLCComYOVA3() override;

    long ScanNetwork(void *pUser, void *pfFound) override;
    long Open() override;
    long Close() override;
    long SendService3(RTS_UI8 *pbyRequest, RTS_UI32 ulRequestSize, PlcReply3 *pReply, RTS_I32 bCopy) override;

    long ResolvePlcAddress();
    long ResolveNodename(const RTS_WCHAR *pwszNodeName);

    static void OnMessage(void *pOwner, RTS_UI16 usChannel, DATA_SPAN message);
    static void OnChannelError(void *pOwner, RTS_UI16 usChannel, RTS_UI32 ulError);
    static void OnResolveAddress(RTS_RESULT result, NODE_ADDRESS *pNode, NS_NODE_INFO *pInfo, RTS_UI16 usVersion,
                                 RTS_UI8 byBlkDrvType, void *pUser, RTS_UI32 bLast);
    static void OnResolveName(RTS_RESULT result, NODE_ADDRESS *pNode, NS_NODE_INFO *pInfo, RTS_UI16 usVersion,
                              RTS_UI8 byBlkDrvType, void *pUser, RTS_UI32 bLast);
    static void OnScanAnswer(RTS_RESULT result, NODE_ADDRESS *pNode, NS_NODE_INFO *pInfo, RTS_UI16 usVersion,
                             RTS_UI8 byBlkDrvType, void *pUser, RTS_UI32 bLast);
    static RTS_RESULT SecureSend(DATA_SPAN frame, void *pConnection);
    static void OnPlainReply(DATA_SPAN plaintext, void *pConnection);

protected:
    /* Receive context of the running request; the channel layer's thread writes it, the requesting
       thread reads it after the event or when the error flag is set. */
    struct ReceiveContext {
        std::mutex lock;
        RTS_UI32 bError = 0;
        RTS_UI32 ulResult = 5;
        RTS_HANDLE hEvent = RTS_INVALID_HANDLE;
        PlcReply3 *pRecord = nullptr;
        RTS_UI16 usChannel = 0;
        /* The late reply to a secure request given up on its time-out, which the secure channel
           must read before it sends again: copied into lateBytes (reserved at the time-out, so the
           channel layer's thread never allocates), as the channel may close and free its buffer
           before the next request. */
        PlcReply3 owed{};
        std::vector<RTS_UI8> lateBytes;
    };
    /* Where the secure channel stands between two requests: ready; a frame out whose reply the
       last request gave up on (read first when it came, else rebuilt); or broken (rebuilt on a new
       channel with a new handshake). */
    enum class SecureState { Ready, ReplyOwed, Broken };
    /* What an open of a channel granted. */
    struct OpenedChannel {
        RTS_UI16 usChannel = 0;
        RTS_UI32 ulSize = 0;
        RTS_UI32 bMotorola = 0;
    };
    /* What the channel layer reaches through the application interface: its second pointer-sized
       member is the owner handed to the callbacks. */
    struct AppRecord {
        void *pReserved;
        void *pOwner;
    };

    /* Under rc->lock: copies a late secure reply into the reserved bytes; false (and the error
       flag set) when it does not fit. */
    static bool KeepLate(ReceiveContext *rc, DATA_SPAN message);
    /* Event, application interface, request buffer and secure channel of a freshly opened channel;
       0, or -1 after closing the channel again. */
    long SetUpChannel();
    /* One open of a channel of ulSize bytes to m_PlcAddress: 0 open, else the channel layer's
       result (sent false when the open request itself was refused). */
    RTS_RESULT OpenChannelOnce(RTS_UI32 ulSize, bool *pbSent, OpenedChannel *pOpened);
    /* The secure channel over m_usChannel with frames of m_ulChannelSize bytes; false when refused. */
    bool OpenSecureChannel();
    /* Before a secure request, when the last one left the secure channel short of a reply or a
       frame: reads the late reply (waited for like a reply), or builds a new channel with a new
       handshake. PLCCOM_OK to send; PLCCOM_CHANNEL_LOST when the channel and its session were
       lost (the caller makes a new session, as after any lost channel). */
    long PrepareSecureChannel();
    bool RebuildSecureChannel();
    /* Unregisters from and closes m_usChannel (when open). */
    void CloseClientChannel();
    /* Waits (up to ulMaxMs) until a resolve state leaves 1. */
    void WaitResolveEnd(RTS_UI32 *pState, RTS_UI64 ulStart, RTS_UI32 ulMaxMs);
    bool DriversAvailable(const PlcDeviceDesc *pDevice);

    PF_PLC_FOUND m_pfnPlcFound = nullptr;
    void *m_pPlcFoundUser = nullptr;
    RTS_UI16 m_usChannel = 0;
    AppRecord m_AppRecord{};
    CHANNEL_APP_INTERFACE m_AppInterface{};
    ReceiveContext m_Receive;
    RTS_UI64 m_ulDriverMask = 0xFFFFFFFFu;
    RTS_UI32 m_bReplyReceived = 0;
    RTS_HANDLE m_hSecureChannel = RTS_INVALID_HANDLE;
    RTS_HANDLE m_hRetiredSecureChannel = RTS_INVALID_HANDLE; /* the one before the last rebuild */
    SecureState m_secureState = SecureState::Ready;
    bool m_bFrameOut = false;     /* the secure channel handed the channel layer a frame since it last read one */
    RTS_UI32 m_ulChannelSize = 0; /* the channel's buffer size; m_ulBufferSize is what the secure channel leaves of it */
    PlcReply3 m_PlainReply{};
    /* The bytes of the last plain request the channel accepted: the channel reads them until its
       send is done, which can be after SendService3 gave up waiting for the reply and the caller's
       buffer is gone. Replaced when the channel accepts the next request (it takes none while a send
       is in progress). */
    std::vector<RTS_UI8> m_SentRequest;
    std::mutex m_addressLock; /* m_PlcAddress while a resolve may write it */
};
