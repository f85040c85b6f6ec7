// Entry of CmpChannelServer: export table, hooks, the sizing and allocation of the slot table, the
// channel events and the optional channel-server logger.
#include "ChannelServerInternal.h"
#include "ComponentFrame.h"
#include "CmpEventMgr.h"
#include "CmpSettings.h"
#include "SysMem.h"
#include "SysSem.h"
#include "ComponentLimits.h"

#include <string.h>

/* Limits: the setting or constant, its default, what happens when the limit is reached. */
[[maybe_unused]] static constexpr ComponentLimit kComponentLimits[] = {
    {"CmpChannelServer.BufferSize", NETSERVER_BUFFER_DEFAULT,
     "taken into 4096..64000000; when that cannot be allocated, the defaults, then one channel of 4096 bytes"},
    {"CmpChannelServer.MaxChannels", NETSERVER_CHANNELS_DEFAULT,
     "taken into 1..1000; with all channels in use an open is refused and logged as a warning"},
    {"NETSERVER_QUARANTINE_MS", NETSERVER_QUARANTINE_MS,
     "a node that closed a channel before any reply has its opens refused this long, logged at most every "
     "NETSERVER_FULL_LOG_INTERVAL_MS; not this device's own node, whose tools the gateway holds to the rule one by one"},
};

// COMPONENT_FRAME at the end takes its address, so it needs static storage; no function here reads
// it.
COMPONENT_INIT_RECORD g_srvCm;

namespace {

// Tags the allocations in TryAllocate and their release in FreeData, so both sides name the same
// owner.
constexpr const char *kTag = "CmpChannelServer";
// Used both to attach the backend in CreateLogger and to detach it in CH_EXIT2; the two calls must
// name the same class.
constexpr CLASSID kFileBackendClass = 260;

// Cuts one block into two equal halves per channel, each a multiple of 8 bytes. Halves under 2048
// bytes lower the channel count instead: 10000 bytes for 4 channels would give 1248, so the count
// becomes 10000 / 4096 = 2 and each half 2496. On failure nothing stays allocated, so the caller
// can try again with other sizes.
bool TryAllocate(RTS_I32 iBuffer, RTS_I32 iMax)
{
    RTS_UI32 half = (static_cast<RTS_UI32>(iBuffer) / (2u * static_cast<RTS_UI32>(iMax))) & ~7u;
    if (half < 2048) {
        iMax = iBuffer / 4096;
        // Keeps the division below from dividing by zero.
        if (iMax == 0) {
            iMax = 1;
            iBuffer = 4096;
        }
        half = (static_cast<RTS_UI32>(iBuffer) / (2u * static_cast<RTS_UI32>(iMax))) & ~7u;
    }
    RTS_RESULT r;
    // The 8 extra bytes pay for the alignment of base, which moves the start up by 1 to 8 bytes.
    RTS_SIZE blockSize = static_cast<RTS_SIZE>(half) * static_cast<RTS_SIZE>(iMax) * 2 + 8;
    g_srv.pBlock = static_cast<RTS_UI8 *>(SysMemAllocData(kTag, blockSize, &r));
    g_srv.pSlots = static_cast<SERVER_CHANNEL_SLOT *>(SysMemAllocData(kTag, sizeof(SERVER_CHANNEL_SLOT) * iMax, &r));
    g_srv.ppChannels = static_cast<CHANNEL_BUFFER **>(SysMemAllocData(kTag, sizeof(void *) * iMax, &r));
    g_srv.ppReplies = static_cast<RTS_UI8 **>(SysMemAllocData(kTag, sizeof(void *) * iMax, &r));
    // Success is judged by the four pointers together, since each call overwrites r. NetServerFree
    // copes with a partly filled set.
    if (g_srv.pBlock == nullptr || g_srv.pSlots == nullptr || g_srv.ppChannels == nullptr || g_srv.ppReplies == nullptr) {
        NetServerFree();
        return false;
    }
    // pBlock keeps the unaligned address because that is the one to be freed.
    RTS_UI8 *base = reinterpret_cast<RTS_UI8 *>((reinterpret_cast<RTS_UINTPTR>(g_srv.pBlock) + 8) & ~static_cast<RTS_UINTPTR>(7));
    for (RTS_I32 i = 0; i < iMax; i++) {
        g_srv.pSlots[i] = SERVER_CHANNEL_SLOT{};
        g_srv.pSlots[i].usChannelId = static_cast<RTS_UI16>(i);
        // Channel buffer and reply buffer alternate: with halves of 2496 bytes, slot 1 has its
        // channel buffer at offset 4992 and its reply buffer at 7488.
        g_srv.ppChannels[i] = reinterpret_cast<CHANNEL_BUFFER *>(base + static_cast<RTS_SIZE>(2 * i) * half);
        g_srv.ppReplies[i] = base + static_cast<RTS_SIZE>(2 * i + 1) * half;
        // Clears just the first L4_FIXED_SIZE bytes; the rest of the half keeps whatever the
        // allocator left there.
        memset(g_srv.ppChannels[i], 0, L4_FIXED_SIZE);
    }
    // Set after the slots are filled, so a nonzero count means a complete table. The cast fits, as
    // the count is at most 1000 on entry and is only lowered above.
    g_srv.usMaxChannels = static_cast<RTS_UI16>(iMax);
    g_srv.ulHalf = half;
    return true;
}

// Nulls the variable it is given, which in NetServerFree is a local copy; the g_srv pointers must
// be cleared separately.
void FreeData(void *&p)
{
    if (p != nullptr)
        SysMemFreeData(kTag, p);
    p = nullptr;
}

// Turns a null handle into RTS_INVALID_HANDLE, so Post and DeleteEvent need to test one value. A
// failure is logged but does not stop the start; that event is then simply not posted.
RTS_HANDLE CreateEvent(RTS_UI32 id, const char *pszFailure)
{
    RTS_RESULT r = ERR_OK;
    RTS_HANDLE h = EventCreate(id, CMPID_CmpChannelServer, &r);
    if (h == RTS_INVALID_HANDLE || h == nullptr) {
        LogAdd(nullptr, CMPID_CmpChannelServer, LOG_ERROR, r, 0, "%s", pszFailure);
        return RTS_INVALID_HANDLE;
    }
    return h;
}

void DeleteEvent(RTS_HANDLE &h)
{
    if (h != RTS_INVALID_HANDLE)
        EventDelete(h);
    h = RTS_INVALID_HANDLE;
}

void Post(RTS_HANDLE h, RTS_UI16 usParamId, EVTPARAM_CmpChannelServer *pParam)
{
    if (h != RTS_INVALID_HANDLE)
        EventPost2(h, usParamId, 1, pParam);
}

// When LogCreate fails, hLogger stays as it was and NetServerLogChannel writes nothing.
void CreateLogger()
{
    LOG_OPTIONS o = {};
    // The record is zeroed and the last byte left out of the copy, so the name stays terminated.
    strncpy(o.szName, "ChannelServerLog", sizeof(o.szName) - 1);
    o.bEnable = 1;
    o.uOptions = 0x421;
    o.uFilter = 0x7FFFFFFF;
    o.iMaxEntries = 500;
    o.iMaxFileSize = 100000;
    o.iMaxFiles = 3;
    RTS_RESULT r = ERR_OK;
    RTS_HANDLE h = LogCreate(&o, &r);
    if (h == RTS_INVALID_HANDLE || h == nullptr)
        return;
    LogRegisterBackend(h, kFileBackendClass);
    g_srv.hLogger = h;
}

} // namespace

// Call it with no table allocated, because TryAllocate overwrites the pointers without freeing
// them. The attempts stop at the first success; if all fail, usMaxChannels is 0.
void NetServerAllocate(RTS_I32 iBufferSize, RTS_I32 iMaxChannels)
{
    if (iBufferSize < 4096)
        iBufferSize = 4096;
    if (iBufferSize > 64000000)
        iBufferSize = 64000000;
    if (iMaxChannels < 1)
        iMaxChannels = 1;
    if (iMaxChannels > 1000)
        iMaxChannels = 1000;
    if (TryAllocate(iBufferSize, iMaxChannels) || TryAllocate(NETSERVER_BUFFER_DEFAULT, NETSERVER_CHANNELS_DEFAULT) ||
        TryAllocate(4096, 1)) {
        // Reports the sizes in effect, which can differ from the settings; BufferSize is one half,
        // not the pair.
        LogAdd(nullptr, CMPID_CmpChannelServer, LOG_INFO, 0, 0,
               "<NumOfChannels>%d</NumOfChannels> channels available, each of the size <BufferSize>%d</BufferSize> Bytes",
               (int)g_srv.usMaxChannels, (int)g_srv.ulHalf);
        return;
    }
    LogAdd(nullptr, CMPID_CmpChannelServer, LOG_ERROR, ERR_NOMEMORY, 0,
           "Failed to allocate memory for channel buffers, no communication channels available");
}

// Works on a partial or already freed table too. It takes no lock itself.
void NetServerFree()
{
    void *p = g_srv.pBlock;
    FreeData(p);
    p = g_srv.pSlots;
    FreeData(p);
    p = g_srv.ppChannels;
    FreeData(p);
    p = g_srv.ppReplies;
    FreeData(p);
    g_srv.pBlock = nullptr;
    g_srv.pSlots = nullptr;
    g_srv.ppChannels = nullptr;
    g_srv.ppReplies = nullptr;
    g_srv.usMaxChannels = 0;
    g_srv.ulHalf = 0;
}

// pszFormat must consume exactly one unsigned argument, the channel id.
void NetServerLogChannel(RTS_UI32 ulInfoId, const char *pszFormat, RTS_UI16 usChannelId)
{
    if (g_srv.hLogger != RTS_INVALID_HANDLE)
        LogAdd(g_srv.hLogger, CMPID_CmpChannelServer, LOG_INFO, 0, ulInfoId, pszFormat, (unsigned)usChannelId);
}

// Both close events get the same record, CloseChannel first.
void NetServerPostClose(RTS_UI16 usChannelId, RTS_UI32 ulReason)
{
    EVTPARAM_CmpChannelServer p = {usChannelId, 0xFFFF, ulReason};
    Post(g_srv.hEvtClose, 1, &p);
    Post(g_srv.hEvtCloseInternal, 1, &p);
}

void NetServerPostOpen(RTS_UI16 usChannelId)
{
    EVTPARAM_CmpChannelServer p = {usChannelId, 0xFFFF, 0};
    Post(g_srv.hEvtOpen, 2, &p);
}

extern "C" {

static const EXPORT_TABLE_ROW s_exports[] = {
    EXPORT_ROW(NetServerChannelError),          EXPORT_ROW(NetServerMessageReceived),
    EXPORT_ROW(NetServerForEachChannel),        EXPORT_ROW(NetServerHandleMetaRequest),
    EXPORT_ROW(NetServerReleaseChannel),        EXPORT_ROW(NetServerGetChannel),
    EXPORT_ROW(NetServerFinishRequest),         EXPORT_ROW(NetServerGetRequest),
    EXPORT_ROW(NetServerGetStatus),             EXPORT_ROW(NetServerGetChannelInfoByIndex3),
    EXPORT_ROW(NetServerGetChannelInfoByIndex2), EXPORT_ROW(NetServerGetMaxChannelBufferSize),
    EXPORT_ROW(NetServerGetMaxChannels),        EXPORT_ROW(NetServerHoldRequest),
    EXPORT_ROW(NetServerReleaseRequest),        EXPORT_TABLE_END,
};

// CH_INIT2 builds the module state and CH_EXIT2 takes it down; other hooks succeed without action.
// Only a missing lock makes the start fail.
static RTS_RESULT CmpChannelServerHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR)
{
    switch (ulHook) {
    case CH_INIT2: {
        // Must come first: it drops every handle and pointer held so far without releasing it, so
        // a second CH_INIT2 needs a CH_EXIT2 before it.
        g_srv = ChannelServerModule{};
        RTS_RESULT r = ERR_OK;
        g_srv.hLock = SysSemCreate(&r);
        if (g_srv.hLock == RTS_INVALID_HANDLE || r != ERR_OK) {
            // Stored so that CH_EXIT2 does not try to delete a semaphore that was never properly
            // created.
            g_srv.hLock = RTS_INVALID_HANDLE;
            return r != ERR_OK ? r : ERR_FAILED;
        }
        RTS_I32 logger = 0, buffer = NETSERVER_BUFFER_DEFAULT, channels = NETSERVER_CHANNELS_DEFAULT;
        SettgGetIntValue("CmpChannelServer", "EnableLogger", &logger, 0, 0);
        if (logger != 0)
            CreateLogger();
        g_srv.hEvtClose = CreateEvent(EVT_CloseChannel, "Failed to create the CloseChannel event");
        g_srv.hEvtCloseInternal = CreateEvent(EVT_CloseChannelInternal, "Failed to create the CloseChannelInternal event");
        g_srv.hEvtOpen = CreateEvent(EVT_OpenChannel, "Failed to create the OpenChannel event");
        SettgGetIntValue("CmpChannelServer", "BufferSize", &buffer, NETSERVER_BUFFER_DEFAULT, 0);
        SettgGetIntValue("CmpChannelServer", "MaxChannels", &channels, NETSERVER_CHANNELS_DEFAULT, 0);
        // The outcome is not returned: without memory the component still starts, with zero
        // channels.
        NetServerAllocate(buffer, channels);
        return ERR_OK;
    }
    case CH_EXIT_COMM:
        // Runs while the slot table, lock and events still exist, all of which CH_EXIT2 removes.
        NetServerCloseAll();
        return ERR_OK;
    case CH_EXIT2:
        NetServerFree();
        // The backend is detached before its logger is deleted. Handles are reset after release,
        // so a repeated CH_EXIT2 finds nothing left to delete.
        if (g_srv.hLogger != RTS_INVALID_HANDLE) {
            LogUnregisterBackend(g_srv.hLogger, kFileBackendClass);
            LogDelete(g_srv.hLogger);
        }
        g_srv.hLogger = RTS_INVALID_HANDLE;
        if (g_srv.hLock != RTS_INVALID_HANDLE)
            SysSemDelete(g_srv.hLock);
        g_srv.hLock = RTS_INVALID_HANDLE;
        DeleteEvent(g_srv.hEvtClose);
        DeleteEvent(g_srv.hEvtCloseInternal);
        DeleteEvent(g_srv.hEvtOpen);
        g_srv.pfHandleRequest = nullptr;
        return ERR_OK;
    default:
        return ERR_OK;
    }
}

COMPONENT_FRAME(CmpChannelServer, .pCm = &g_srvCm, .pExports = s_exports, .pfHook = CmpChannelServerHook);

} // extern "C"
