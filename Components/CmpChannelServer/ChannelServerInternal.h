// Module record of the channel server and the functions its files share.
#pragma once

#include "CmpChannelServer.h"
#include "CmpLog.h"
#include "ComponentIds.h"

#define NETSERVER_QUARANTINE_MS 30000u
#define NETSERVER_BUFFER_DEFAULT 800000
#define NETSERVER_CHANNELS_DEFAULT 4
/* A full channel table, and an open refused for a node's close before any reply, are each logged
   at most once in this time. */
#define NETSERVER_FULL_LOG_INTERVAL_MS 10000u

enum SlotState : RTS_UI32 { SLOT_FREE = 0, SLOT_OPEN = 1, SLOT_CLOSED_REFERENCED = 2 };

struct SERVER_CHANNEL_SLOT {
    RTS_UI32 ulState;
    RTS_UI64 ulOpenRequestId;
    RTS_UI16 usChannelId;
    RTS_UI16 usRefCount;
    RTS_UI32 bInUse;
    RTS_UI32 bReplySent;
    RTS_UI32 bRecentlyClosed;
    RTS_UI32 ulCloseTime;
};

struct ChannelServerModule {
    RTS_HANDLE hLock = RTS_INVALID_HANDLE;
    RTS_HANDLE hLogger = RTS_INVALID_HANDLE;
    RTS_HANDLE hEvtClose = RTS_INVALID_HANDLE;
    RTS_HANDLE hEvtCloseInternal = RTS_INVALID_HANDLE;
    RTS_HANDLE hEvtOpen = RTS_INVALID_HANDLE;
    RTS_UI16 usMaxChannels = 0;
    RTS_UI32 ulHalf = 0;
    RTS_UI8 *pBlock = nullptr;
    SERVER_CHANNEL_SLOT *pSlots = nullptr;
    CHANNEL_BUFFER **ppChannels = nullptr;
    RTS_UI8 **ppReplies = nullptr;
    PF_SECCH_SERVER_HANDLE_REQUEST pfHandleRequest = nullptr;
    RTS_UI32 ulFullLoggedAt = 0; /* when a full table was last logged */
    bool bFullLogged = false;
    RTS_UI32 ulQuarantineLoggedAt = 0; /* when a quarantined open was last logged */
    bool bQuarantineLogged = false;
};
extern ChannelServerModule g_srv;
extern COMPONENT_INIT_RECORD g_srvCm;

/* The server's semaphore for one scope. */
class SrvLock {
public:
    SrvLock();
    ~SrvLock();
    SrvLock(const SrvLock &) = delete;
    SrvLock &operator=(const SrvLock &) = delete;
    void Leave();

private:
    bool held_;
};

/* Sizing and allocation of the slot table from BufferSize and MaxChannels. */
void NetServerAllocate(RTS_I32 iBufferSize, RTS_I32 iMaxChannels);
void NetServerFree();
/* Lines of the channel-server logger (dropped without it). */
void NetServerLogChannel(RTS_UI32 ulInfoId, const char *pszFormat, RTS_UI16 usChannelId);
void NetServerPostClose(RTS_UI16 usChannelId, RTS_UI32 ulReason);
void NetServerPostOpen(RTS_UI16 usChannelId);
/* Closes every open channel with reason 395. */
void NetServerCloseAll();
