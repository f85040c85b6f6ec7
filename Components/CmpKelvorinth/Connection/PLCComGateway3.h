// V3 connection through a gateway: chooses the gateway-client comm driver of the configured gateway
// connection, connects to the gateway, finds the controller's node, opens a channel to it (with the
// secure channel on top when configured) and carries the V3 services over it; scans through the
// gateway.
#pragma once

#include "PLCComBase3Selector.h"
#include "CmpGwClient.h"
#include "OnlineServiceFrame.h"

#include <atomic>
#include <mutex>
#include <vector>

/* Port of the TCP block driver a controller's "IpAddress" names when no port is given. */
#define PLCCOMGW3_DEFAULT_BLKDRV_PORT 11740u
/* Requested communication buffer: 0 becomes the default, smaller sizes the minimum. */
#define PLCCOMGW3_DEFAULT_BUFFER_SIZE 512000u
#define PLCCOMGW3_MIN_BUFFER_SIZE 10000u
/* Longest time a name resolve is waited for, and the polling step of every wait. */
#define PLCCOMGW3_RESOLVE_WAIT_MS 20000u
#define PLCCOMGW3_POLL_MS 100u
/* Characters of the address texts of a scan record. */
#define PLCCOMGW3_ADDRESS_TEXT_CHARS 76u

/* One parameter of the wanted comm driver. */
struct PlcGwDriverParam3 {
    RTS_WCHAR wszName[GW_COMM_DRIVER_PARAM_NAME_UNITS];
    RTS_UI32 ulIndex;
    RTS_UI32 ulType;
    void *pValue; /* char[] for type 29, RTS_UI16 for type 20 */
};

/* The wanted comm driver and, after enumeration, the registered one that matches it. */
struct PlcGwDriverMatch3 {
    RTS_UI32 ulMatchBits;
    RTS_HANDLE hDriver;
    RTS_GUID guid;
    RTS_WCHAR *pwszName;
    RTS_UI32 ulParams;
    PlcGwDriverParam3 *pParams;
    RTS_UI32 ulAttributes;
    RTS_UI8 bLastSeen;
    RTS_UI8 bMatched;
};

class CPLCComGateway3 : public CPLCComBase3Selector {
public:
    CPLCComGateway3(const PlcConfig *pConfig, const PlcDeviceDesc *pDevice, PF_PLCCOM3_QUERY pfQuery, void *pQueryUser,
                    PF_PLCCOM3_CREDENTIALS pfCredentials, void *pCredentialsUser, PF_PLCCOM3_NEW_USER pfNewUser,
                    void *pNewUserUser, RTS_HANDLE hLogger);
    ~CPLCComGateway3() override;

    long ScanNetwork(void *pOwner, void *pfFound) override;
    long Open() override;
    long Close() override;
    long SendService3(RTS_UI8 *pbyRequest, RTS_UI32 ulRequestSize, PlcReply3 *pReply, RTS_I32 bCopy) override;

    virtual void ClearAddressList();
    virtual long ResolvePlcAddress();
    virtual long ResolveNodename(RTS_WCHAR *pwszNodeName);

    /* What enumeration found (for the driver description's checks). */
    const PlcGwDriverMatch3 &DriverMatch() const { return m_match; }
    RTS_UI32 GrantedBufferSize() const { return m_ulGrantedSize; }

private:
    void DescribeDriver(const PlcConfig *pConfig, bool *pbFailed);
    bool AddParam(const char *pszName, RTS_UI32 ulIndex, RTS_UI32 ulType, void *pValue);
    static void MatchDriver(void *pUser, RTS_HANDLE hDriver, RTS_GUID *pGuid, RTS_WCHAR *pwszName,
                            GW_COMM_DRIVER_PARAMETER_LIST *pParams, RTS_I32 bLast, RTS_UI32 ulAttributes);
    /* The connect parameters of the matched driver (valid while the match record lives). */
    RTS_UI32 ConnectParams(GW_PARAMETER_VALUE *pValues, RTS_UI32 ulMax) const;
    RTS_UI32 InactivityTimeout() const;
    /* Longest wait for one request's completion: time-out times tries, twice. */
    RTS_I64 CompletionBound() const;
    /* Waits for a begun request within the bound; on expiry the gateway connection is dropped,
       which completes the request. False when the bound expired. */
    bool WaitCompletion(GW_ASYNC_RESULT *pAsync);
    long ResolveEmptyAddress();
    long ResolveBlockDriver(RTS_UI8 byType, RTS_UI8 byFlags, RTS_UI8 byBits, RTS_UI8 *pAddress);
    RTS_RESULT OpenChannel(RTS_UI32 ulRequested);
    void CloseChannel();
    /* Undoes everything Open acquired after the gateway connect; -1. */
    long FailOpen();
    /* Collects a finished send request into the receive buffer; a reply beyond it is fetched and
       dropped (ERR_BUFFERSIZE). */
    RTS_RESULT CollectReply(RTS_UI32 *pulSize);
    void ReplaceAddress(const RTS_UI16 *pAddr, RTS_UI16 nAddr);
    void DisconnectGateway();

    static RTS_RESULT GatewaySendData(DATA_SPAN frame, void *pUser);
    static void SecureDataReceived(DATA_SPAN plaintext, void *pUser);
    RTS_RESULT SendData(const RTS_UI8 *pData, RTS_UI32 ulSize);
    /* A new channel on the gateway connection with a new secure channel and handshake, for a
       secure channel that lost a reply or a frame; false when none could be had. */
    bool RebuildSecureChannel();

    static void AddressNodeCallback(void *pUser, RTS_UI16 *pAddr, RTS_UI16 nAddr, RTS_UI16 *pParent, RTS_UI16 nParent,
                                    GW_NODE_INFO *pInfo, RTS_WCHAR *pwszNodeName, RTS_WCHAR *pwszDeviceName,
                                    RTS_WCHAR *pwszVendorName, char *pszSerial, RTS_UI8 *pAdditional, RTS_UI32 ulAdditional);
    static void NameNodeCallback(void *pUser, RTS_UI16 *pAddr, RTS_UI16 nAddr, RTS_UI16 *pParent, RTS_UI16 nParent,
                                 GW_NODE_INFO *pInfo, RTS_WCHAR *pwszNodeName, RTS_WCHAR *pwszDeviceName,
                                 RTS_WCHAR *pwszVendorName, char *pszSerial, RTS_UI8 *pAdditional, RTS_UI32 ulAdditional);
    static void NameResolveDone(GW_ASYNC_RESULT *pAsync);
    static void ConnectGwAsyncResultCallback(GW_ASYNC_RESULT *pAsync);
    static void ScanNodeCallback(void *pUser, RTS_UI16 *pAddr, RTS_UI16 nAddr, RTS_UI16 *pParent, RTS_UI16 nParent,
                                 GW_NODE_INFO *pInfo, RTS_WCHAR *pwszNodeName, RTS_WCHAR *pwszDeviceName,
                                 RTS_WCHAR *pwszVendorName, char *pszSerial, RTS_UI8 *pAdditional, RTS_UI32 ulAdditional);
    static void ScanDone(GW_ASYNC_RESULT *pAsync);
    void ScanEnd(RTS_I64 lStatus);

    /* scan callback and its user pointer */
    void *m_pScanOwner = nullptr;
    void *m_pfScanFound = nullptr;
    PlcGwDriverMatch3 m_match{};
    RTS_HANDLE m_hSecureChannel = RTS_INVALID_HANDLE;
    bool m_bSecureBroken = false; /* an exchange ended before its reply was read, or a frame was refused */
    GW_ASYNC_RESULT m_sendAsync{};
    RTS_UI32 m_ulGrantedSize = 0;
    RTS_UI8 *m_pbyReceive = nullptr;
    RTS_UI32 m_ulReceiveSize = 0;
    RTS_UI8 *m_pbyReply = nullptr;
    RTS_UI32 m_ulReplyLength = 0;
    RTS_UI32 m_bReplyComplete = 0;

    std::atomic<RTS_HANDLE> m_hGateway{RTS_INVALID_HANDLE};
    std::atomic<bool> m_bDestroying{false};
    /* the scan's asynchronous connect has not called back yet */
    std::atomic<bool> m_bScanConnecting{false};
    /* the configured buffer size (the base's field takes the granted one) */
    RTS_UI32 m_ulConfiguredSize = 0;
    /* the node address handed to the open-channel request */
    std::vector<RTS_UI16> m_openWords;
    /* a name resolve's answers are taken while its caller waits for them */
    bool m_bNameWanted = false;
    RTS_HANDLE m_hChannel = RTS_INVALID_HANDLE;
    RTS_UI8 m_byBigEndian = 0;
    /* guards the node address against the resolve callbacks */
    std::mutex m_addrLock;
    /* the records of the scan's connect and resolve, and of a name resolve */
    GW_ASYNC_RESULT m_scanConnectAsync{};
    GW_ASYNC_RESULT m_scanAsync{};
    GW_ASYNC_RESULT m_nameAsync{};
};
