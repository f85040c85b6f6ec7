// Module record of the block engine and the functions its files share.
#pragma once

#include "CmpChannelMgr.h"
#include "CmpLog.h"
#include "ComponentIds.h"

#define L4_TIMEOUT_DEFAULT 30000u
#define L4_TIMEOUT_MIN 5000
#define L4_TIMEOUT_MAX 600000
#define L4_ACK_DELAY_MS 200u
#define L4_KEEPALIVE_MS 1000u
#define L4_RTO_MIN 400u
#define L4_RTO_MAX 4000u
#define L4_WINDOW_MAX 15u
#define L4_FREEZE_MS 60000u
/* Defaults of the settings "WindowSize" and "RetransmissionTimeout" (each, when set, fixes its value
   for the channel's life), and the largest window the setting gives. */
#define L4_WINDOW_SETTING_DEFAULT 2
#define L4_WINDOW_SETTING_MAX 0xFFFE
#define L4_RTO_SETTING_DEFAULT_MS 2000

/* PackageLogFilter bits */
#define L4LOG_DUPLICATE 0x001u
#define L4LOG_RECEIVED 0x002u
#define L4LOG_SENT 0x004u
#define L4LOG_ACK_NOW 0x010u
#define L4LOG_ACK_DELAYED 0x020u
#define L4LOG_IN_ORDER 0x040u
#define L4LOG_ABSORB 0x080u
#define L4LOG_OUT_OF_ORDER 0x100u
#define L4LOG_SEND_FAILED 0x200u

struct ChannelMgrModule {
    RTS_HANDLE hLock = RTS_INVALID_HANDLE;
    RTS_UI32 ulLogFilter = 1;
    RTS_UI32 ulTimeout = L4_TIMEOUT_DEFAULT;
    RTS_I32 iRtoPrintInterval = -1;
    bool bFixedWindow = false;
    bool bFixedRto = false;
};
extern ChannelMgrModule g_l4;

/* The engine's semaphore for one scope; tolerates a module that is not initialised (tests of
   single functions). */
class L4Lock {
public:
    L4Lock();
    ~L4Lock();
    L4Lock(const L4Lock &) = delete;
    L4Lock &operator=(const L4Lock &) = delete;
    void Leave();

private:
    bool held_;
};

#define L4TRACE(bit, ...) \
    do { \
        if ((g_l4.ulLogFilter & (bit)) != 0) \
            LogAdd(nullptr, CMPID_CmpChannelMgr, LOG_DEBUG, 0, 0, __VA_ARGS__); \
    } while (0)
#define L4DEBUG(err, ...) LogAdd(nullptr, CMPID_CmpChannelMgr, LOG_DEBUG, (err), 0, __VA_ARGS__)

inline BLOCK_RECORD *L4Ring(CHANNEL_BUFFER *p) { return reinterpret_cast<BLOCK_RECORD *>(reinterpret_cast<RTS_UI8 *>(p) + L4_FIXED_SIZE); }
inline BLOCK_RECORD *L4Record(CHANNEL_BUFFER *p, RTS_UI32 nr) { return &L4Ring(p)[nr & (p->usRingSize - 1u)]; }
inline RTS_UI32 L4HeaderSize(const CHANNEL_BUFFER *p) { return p->usVersion >= L4_VERSION_CURRENT ? 8u : 4u; }
inline bool L4HasFlag(const CHANNEL_BUFFER *p, RTS_UI16 f) { return (__atomic_load_n(&p->usFlags, __ATOMIC_ACQUIRE) & f) != 0; }
void L4SetFlag(CHANNEL_BUFFER *p, RTS_UI16 f, bool bSet);
/* The channel's flags as one atomic read: callers' tasks and the communication cycle change them. */
inline RTS_UI16 L4Flags(const CHANNEL_BUFFER *p)
{
    return __atomic_load_n(&p->usFlags, __ATOMIC_ACQUIRE);
}

void HandleL4Data(PEER_ADDRESS *pSender, const RTS_UI8 *pData, RTS_UI32 ulSize);
void L4SendWorker(CHANNEL_BUFFER *p);
void L4CheckChannel(CHANNEL_BUFFER *p);
/* Window adaptation after a data block was sent (exposed for the tests). */
void L4AdaptWindow(CHANNEL_BUFFER *p, bool bRetransmitted);
/* Round-trip update for an acknowledged block (exposed for the tests). */
RTS_UI32 L4NextRto(RTS_UI32 ulRto, RTS_UI32 ulRtt);
