// Entry of CmpChannelMgr: export table, settings and hooks of the block engine, and the receiver of
// router service 64 that checks each datagram and hands it to the engine or to a channel table.
#include "ChannelMgrInternal.h"
#include "ComponentFrame.h"
#include "CmpSettings.h"
#include "SysSem.h"
#include "ComponentLimits.h"

/* Limits: the setting or constant, its default, what happens when the limit is reached. */
[[maybe_unused]] static constexpr ComponentLimit kComponentLimits[] = {
    {"CmpChannelMgr.ChannelTimeoutMs", L4_TIMEOUT_DEFAULT,
     "values outside L4_TIMEOUT_MIN..L4_TIMEOUT_MAX are logged and the default is used"},
    {"L4_WINDOW_MAX", L4_WINDOW_MAX,
     "the send window of a channel grows no further"},
    {"L4_RTO_MAX", L4_RTO_MAX,
     "the retransmission time-out grows no further"},
    {"CmpChannelMgr.WindowSize", L4_WINDOW_SETTING_DEFAULT,
     "the send window a channel starts with (fixed when set); taken into 1..L4_WINDOW_SETTING_MAX"},
    {"CmpChannelMgr.RetransmissionTimeout", L4_RTO_SETTING_DEFAULT_MS,
     "the retransmission time-out a channel starts with (fixed when set); 0 and negative values: the default"},
};

namespace {

// Connects the block engine to the runtime system. The hook resets the module record, reads the
// settings and creates the lock at start, then in each communication cycle has the channels of
// both tables checked and served by the visit functions. Received datagrams enter through
// ChannelMgrHandleData, which passes blocks to the engine and verified meta packets to the server
// or client side. All of them rely on g_l4, so CH_INIT2 has to run before the first cycle.
RTS_RESULT CheckVisit(CHANNEL_BUFFER *p, void *)
{
    L4CheckChannel(p);
    return ERR_OK;
}
RTS_RESULT SendVisit(CHANNEL_BUFFER *p, void *)
{
    L4SendWorker(p);
    return ERR_OK;
}

// An unreadable time-out or one outside 5000 to 600000 ms gives the default of 30000 ms; 4999, for
// example, is logged and replaced.
void ReadSettings()
{
    RTS_I32 v = 0;
    if (SettgGetIntValue("CmpChannelMgr", "ChannelTimeoutMs", &v, static_cast<RTS_I32>(L4_TIMEOUT_DEFAULT), 0) != ERR_OK) {
        g_l4.ulTimeout = L4_TIMEOUT_DEFAULT;
    } else if (v < L4_TIMEOUT_MIN || v > L4_TIMEOUT_MAX) {
        g_l4.ulTimeout = L4_TIMEOUT_DEFAULT;
        LogAdd(nullptr, CMPID_CmpChannelMgr, LOG_INFO, 0, 5,
               "Invalid configuration of channel timeout. Using default of <timeout>%d</timeout> ms", (int)L4_TIMEOUT_DEFAULT);
    } else {
        g_l4.ulTimeout = static_cast<RTS_UI32>(v);
        LogAdd(nullptr, CMPID_CmpChannelMgr, LOG_INFO, 0, 5, "Setting custom channel timeout to <timeout>%d</timeout> ms", (int)v);
    }
    // The default 1 lets only the trace of duplicate blocks through L4TRACE.
    RTS_I32 filter = 1;
    SettgGetIntValue("CmpChannelMgr", "PackageLogFilter", &filter, 1, 0);
    g_l4.ulLogFilter = static_cast<RTS_UI32>(filter);
}

} // namespace

extern "C" {

// The length and address count are checked first, since the code behind this point reads the
// packet type and goes through the address words. Blocks return ERR_OK even if the engine drops
// them.
RTS_RESULT ChannelMgrHandleData(RTS_HANDLE hRouter, RTS_UI64, RTS_UI8, RTS_UI8, PEER_ADDRESS *pSender, PEER_ADDRESS *,
                                const RTS_UI8 *pData, RTS_UI32 ulSize, RTS_UI32)
{
    if (pData == nullptr || pSender == nullptr || ulSize < 2)
        return ERR_L4_MALFORMED;
    /* Channels to relative senders are not supported: their replies could not be matched. */
    if (pSender->nType == PEER_ADDRESS_RELATIVE)
        return ERR_FAILED;
    if (pSender->nCount > MAX_NODEADDR_LEN)
        return ERR_L4_MALFORMED;
    if (!L4IsMetaType(L4PacketType(pData))) {
        HandleL4Data(pSender, pData, ulSize);
        return ERR_OK;
    }
    L4_META_PACKET meta;
    // Meta packets are matched against their own checksum before either side sees them. Data
    // blocks have no such check here; their CRC covers the whole message and is tested once it is
    // complete.
    if (!L4MetaDecode(pData, ulSize, &meta) || L4MetaChecksum(pData, ulSize) != meta.ulChecksum)
        return ERR_L4_MALFORMED;
    // Requests go to the server side and all other meta types to the client side.
    if (L4IsMetaRequest(meta.byType))
        NetServerHandleMetaRequest(hRouter, pSender, pData, ulSize);
    else
        NetClientHandleMetaResponse(hRouter, pSender, pData, ulSize);
    return ERR_OK;
}

static const EXPORT_TABLE_ROW s_exports[] = {
    EXPORT_ROW(NetworkGetChannelInfo), EXPORT_ROW(NetworkGetStatus),       EXPORT_ROW(NetworkSendMessage),
    EXPORT_ROW(NetworkSendMetaPkg),    EXPORT_ROW(NetworkInitChannelBuffer), EXPORT_ROW(NetworkGetChBufferSize),
    EXPORT_ROW(ChannelMgrHandleData),  EXPORT_TABLE_END,
};

static RTS_RESULT CmpChannelMgrHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR)
{
    switch (ulHook) {
    case CH_INIT2: {
        LogAdd(nullptr, CMPID_CmpChannelMgr, LOG_INFO, 0, 2, "Running as network server");
        LogAdd(nullptr, CMPID_CmpChannelMgr, LOG_INFO, 0, 1, "Running as network client");
        // Puts all fields back to their defaults before the settings are read, so a repeated start
        // keeps nothing of the previous run.
        g_l4 = ChannelMgrModule{};
        ReadSettings();
        RTS_RESULT r = ERR_OK;
        g_l4.hLock = SysSemCreate(&r);
        if (g_l4.hLock == RTS_INVALID_HANDLE || r != ERR_OK) {
            // Marks the lock as absent, so that CH_EXIT2 does not delete a handle that was never
            // created properly.
            g_l4.hLock = RTS_INVALID_HANDLE;
            return ERR_FAILED;
        }
        return ERR_OK;
    }
    case CH_COMM_CYCLE:
        // The check pass precedes the send pass, so time-outs are reported before more is sent.
        // The send pass also drives whatever depends on time alone: retransmissions, delayed
        // acknowledges and keep-alives on channels that receive nothing.
        NetServerForEachChannel(CheckVisit, nullptr);
        NetServerForEachChannel(SendVisit, nullptr);
        NetClientForEachChannel(CheckVisit, nullptr);
        NetClientForEachChannel(SendVisit, nullptr);
        return ERR_OK;
    case CH_EXIT2:
        if (g_l4.hLock != RTS_INVALID_HANDLE)
            SysSemDelete(g_l4.hLock);
        // Invalidating the handle keeps a second CH_EXIT2 from deleting the semaphore twice.
        g_l4.hLock = RTS_INVALID_HANDLE;
        return ERR_OK;
    default:
        return ERR_OK;
    }
}

COMPONENT_FRAME(CmpChannelMgr, .pExports = s_exports, .pfHook = CmpChannelMgrHook);

} // extern "C"
