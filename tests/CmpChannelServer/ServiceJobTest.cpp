// Service jobs of the layer-7 server over the real channel server: a job of a closed channel keeps
// its slot, so that a newcomer's channel never gets the buffers the old job still reads, and the
// old job stops at its next entry and sends nothing.
#include "../support/ChannelFixture.h"
#include "../support/KeepScheduling.h"
#include "ChannelServerInternal.h"
#include "CmpSrv.h"
#include "SysTaskInternal.h"

#include <chrono>
#include <condition_variable>

extern "C" {
RTS_RESULT SysExcept__Entry(COMPONENT_INIT_RECORD *);
RTS_RESULT SysTask__Entry(COMPONENT_INIT_RECORD *);
RTS_RESULT CmpAsyncMgr__Entry(COMPONENT_INIT_RECORD *);
RTS_RESULT CmpBinTagUtil__Entry(COMPONENT_INIT_RECORD *);
RTS_RESULT CmpSrv__Entry(COMPONENT_INIT_RECORD *);
}

using namespace chtest;

namespace {

/* ---- the secure channel's plain path: every request goes to the layer-7 server as it came ---- */
RTS_RESULT PlainHandleRequest(RTS_UI16 id, DATA_SPAN request, DATA_SPAN reply, RTS_UI32 bFirst)
{
    return ServerAppHandleRequest3(id, request, reply, bFirst);
}
RTS_RESULT PlainGetRequest(RTS_UI16 id, DATA_SPAN *pRequest, DATA_SPAN *pReply) { return NetServerGetRequest(id, pRequest, pReply); }
RTS_RESULT PlainFinishRequest(RTS_UI16 id, DATA_SPAN reply, RTS_UI32 bClose, RTS_UI32 ulReason)
{
    return NetServerFinishRequest(id, reply, bClose, ulReason);
}
RTS_RESULT PlainGetMaxChannels(RTS_UI16 *pusMax) { return NetServerGetMaxChannels(pusMax); }
const EXPORT_TABLE_ROW s_plainExports[] = {
    {(void *)&PlainHandleRequest, "SecChServerHandleRequest", 0, 0},
    {(void *)&PlainGetRequest, "SecChServerGetRequest", 0, 0},
    {(void *)&PlainFinishRequest, "SecChServerFinishRequest", 0, 0},
    {(void *)&PlainGetMaxChannels, "SecChServerGetMaxChannels", 0, 0},
    EXPORT_TABLE_END,
};
constexpr ComponentFrame kPlainFrame{.cmpId = 0x7F31, .pExports = s_plainExports};
constexpr auto PlainEntry = &ComponentFrameFunctions<kPlainFrame>::Entry;

/* ---- a multi-entry service: each 4-byte entry names its request's owner, round and index ---- */
constexpr RTS_UI16 kGroup = 20;
constexpr RTS_UI32 kEntries = 48;
constexpr RTS_UI32 kGateEntry = 3; /* the old job waits here until the newcomer's request is in */

struct JobLog {
    std::vector<RTS_UI32> read;
    bool ended = false, cancelled = false;
};
struct Jobs {
    std::mutex m;
    std::condition_variable cv;
    JobLog old, newcomer;
    bool reached = false, gateOpen = false;
} g_jobs;

RTS_UI32 EntryOf(RTS_UI8 owner, RTS_UI32 round, RTS_UI32 i)
{
    return owner | ((round & 0xFFu) << 8) | (i << 16) | (0xA5u << 24);
}

RTS_RESULT Entries(RTS_UI32 ulChannelId, SERVICE_HEADER *, RTS_UI8 *pRequest, RTS_UI32 ulSize, RTS_UI8 *pReply, RTS_UI32 ulCap)
{
    const bool bOld = ulSize >= 4 && pRequest[0] == 'V';
    std::vector<RTS_UI32> read;
    bool bCancelled = false;
    for (RTS_UI32 off = 0; off + 4 <= ulSize; off += 4) {
        if (SrvJobCancelled()) {
            bCancelled = true;
            break;
        }
        read.push_back(LeGet32(pRequest + off));
        if (bOld && off / 4 == kGateEntry) {
            std::unique_lock<std::mutex> lock(g_jobs.m);
            g_jobs.reached = true;
            g_jobs.cv.notify_all();
            g_jobs.cv.wait_for(lock, std::chrono::seconds(5), [] { return g_jobs.gateOpen; });
        }
    }
    RTS_RESULT r = ulCap >= 4 ? ServerFinishRequest(ulChannelId, pReply, 4) : ERR_BUFFERSIZE;
    std::lock_guard<std::mutex> lock(g_jobs.m);
    JobLog &log = bOld ? g_jobs.old : g_jobs.newcomer;
    log.read = read;
    log.cancelled = bCancelled;
    log.ended = true;
    g_jobs.cv.notify_all();
    return r;
}

Bytes Close(RTS_UI16 channel, RTS_UI32 session)
{
    Bytes p(16, 0);
    p[0] = L4_META_CLOSE_BY_CLIENT;
    LePut16(&p[2], L4_VERSION_CURRENT);
    LePut16(&p[8], channel);
    LePut32(&p[12], session);
    return Meta(p);
}

struct Opened {
    RTS_UI16 result = 0xFFFF, channel = 0xFFFF;
    RTS_UI32 session = 0;
};

class ServiceJobTest : public ChannelTest {
protected:
    void SetUp() override
    {
        ChannelTest::SetUp();
        g_pfSysTaskSetSchedParam = KeepScheduling;
        g_handlerPresent = false; /* the plain path below serves SecChServerHandleRequest */
        extraRows = {{"SysExcept", SysExcept__Entry, 1},        {"SysTask", SysTask__Entry, 1},
                     {"CmpAsyncMgr", CmpAsyncMgr__Entry, 0},    {"CmpBinTagUtil", CmpBinTagUtil__Entry, 0},
                     {"CmpChannelPlainPath", PlainEntry, 0},    {"CmpSrv", CmpSrv__Entry, 0}};
    }
    void TearDown() override
    {
        ServerUnRegisterServiceHandler(kGroup, Entries);
        ChannelTest::TearDown();
    }
    static int KeepScheduling(pthread_t, int, const struct sched_param *) { return 0; }

    Opened Open(RTS_UI32 reqId, RTS_UI16 from)
    {
        Inject(OpenRequest(reqId, 100000), from);
        Opened o;
        for (const Bytes &p : Take(L4_META_OPEN_REPLY)) {
            o.result = LeGet16(&p[12]);
            o.channel = LeGet16(&p[14]);
            o.session = LeGet32(&p[24]);
        }
        return o;
    }
    void Request(const Opened &o, const Bytes &msg, RTS_UI16 from)
    {
        Bytes b = {L4_BLOCK_DATA, PTF_CLIENT | PTF_FIRSTPACKAGE, 0, 0, 0, 0, 0, 0};
        LePut16(&b[2], o.channel);
        LePut32(&b[4], o.session);
        Bytes body(16, 0);
        LePut32(&body[0], 1);
        LePut32(&body[8], static_cast<RTS_UI32>(msg.size()));
        LePut32(&body[12], CRC32Finish2(CRC32Update2(CRC32Init(), msg.data(), static_cast<RTS_UI32>(msg.size()))));
        b.insert(b.end(), body.begin(), body.end());
        b.insert(b.end(), msg.begin(), msg.end());
        Inject(b, from);
    }
    static Bytes ServiceRequest(RTS_UI8 owner, RTS_UI32 round)
    {
        Bytes r(20, 0);
        LePut16(&r[0], 0xCD55);
        LePut16(&r[2], 16);
        LePut16(&r[4], kGroup);
        LePut16(&r[6], 7);
        LePut32(&r[12], kEntries * 4);
        for (RTS_UI32 i = 0; i < kEntries; i++) {
            RTS_UI8 e[4];
            LePut32(e, EntryOf(owner, round, i));
            r.insert(r.end(), e, e + 4);
        }
        return r;
    }
    /* Data blocks the node sent on a channel, consumed from the queue with all others. */
    int DataBlocksOn(RTS_UI16 channel)
    {
        int n = 0;
        for (const Bytes &p : Take())
            if (p.size() >= 4 && p[0] == L4_BLOCK_DATA && LeGet16(&p[2]) == channel)
                n++;
        return n;
    }
};

/* Peer V's long request runs when V's channel closes; newcomer A (another node, no session of
   its own) opens a channel at once and sends a request of the same layout. V's job holds its slot:
   A's channel gets another one, none of A's bytes reaches V's job, V's job stops at its next entry
   and sends nothing, and its slot is free again for the next round. Repeated to catch the race
   (SERVICE_JOB_ROUNDS sets the rounds). */
TEST_F(ServiceJobTest, AClosedChannelsJobNeverReadsANewcomersRequest)
{
    Start();
    ASSERT_EQ(ERR_OK, ServerRegisterServiceHandler(kGroup, Entries));
    const char *env = getenv("SERVICE_JOB_ROUNDS");
    const RTS_UI32 rounds = env != nullptr ? static_cast<RTS_UI32>(atoi(env)) : 1000u;
    constexpr RTS_UI16 kOther = 0x0300; /* bytes 00 03 */
    for (RTS_UI32 round = 0; round < rounds && !HasFailure(); round++) {
        {
            std::lock_guard<std::mutex> lock(g_jobs.m);
            g_jobs.old = g_jobs.newcomer = JobLog();
            g_jobs.reached = g_jobs.gateOpen = false;
        }
        const Opened v = Open(2 * round + 1, kPeerWord);
        ASSERT_EQ(0, v.result) << "round " << round;
        ASSERT_EQ(0, v.channel % 4) << "round " << round << ": the slot of the last round's job is free again";
        Request(v, ServiceRequest('V', round), kPeerWord);
        {
            std::unique_lock<std::mutex> lock(g_jobs.m);
            ASSERT_TRUE(g_jobs.cv.wait_for(lock, std::chrono::seconds(10), [] { return g_jobs.reached; })) << round;
        }
        Inject(Close(v.channel, v.session), kPeerWord);
        const Opened a = Open(2 * round + 2, kOther);
        ASSERT_EQ(0, a.result) << "round " << round;
        EXPECT_NE(v.channel % 4, a.channel % 4) << "round " << round << ": the running job's slot is not handed on";
        Request(a, ServiceRequest('A', round), kOther);
        {
            std::unique_lock<std::mutex> lock(g_jobs.m);
            g_jobs.gateOpen = true;
            g_jobs.cv.notify_all();
            ASSERT_TRUE(g_jobs.cv.wait_for(lock, std::chrono::seconds(10), [] { return g_jobs.old.ended && g_jobs.newcomer.ended; }))
                << round;
            for (RTS_UI32 i = 0; i < g_jobs.old.read.size(); i++)
                ASSERT_EQ(EntryOf('V', round, i), g_jobs.old.read[i]) << "round " << round << ", entry " << i << " of V's job";
            EXPECT_TRUE(g_jobs.old.cancelled) << round;
            EXPECT_EQ(kGateEntry + 1, g_jobs.old.read.size()) << "round " << round << ": V's job stops at its next entry";
            ASSERT_EQ(kEntries, g_jobs.newcomer.read.size()) << round;
            for (RTS_UI32 i = 0; i < kEntries; i++)
                ASSERT_EQ(EntryOf('A', round, i), g_jobs.newcomer.read[i]) << "round " << round << ", entry " << i << " of A's job";
        }
        EXPECT_EQ(0, DataBlocksOn(v.channel)) << "round " << round << ": a closed channel's job sends nothing";
        Inject(Close(a.channel, a.session), kOther);
        g_ms += NETSERVER_QUARANTINE_MS + 1000; /* V closed before any reply */
        /* the old job gives the slot back once it ended */
        for (int i = 0; i < 1000; i++) {
            RTS_UI32 state = 1;
            RTS_UI64 size = 0;
            if (NetServerGetChannelInfoByIndex3(static_cast<RTS_UI16>(v.channel % 4), &state, nullptr, &size) == ERR_OK && state == 0)
                break;
            usleep(1000);
        }
    }
}

} // namespace
