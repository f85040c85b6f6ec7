// The layer-7 server in a small running system whose secure channel is a test double that holds
// one request and reply buffer per channel and records what is sent: header checks, the reply
// header, the error reply, group keys, registration rules, repeated deliveries, protocol handlers,
// event-served groups, the finish check, session ids, the user notification, and requests run as
// jobs in the worker task of their channel.
#include <gtest/gtest.h>

#include "CM.h"
#include "CmpBinTagUtil.h"
#include "CmpEventMgr.h"
#include "CmpLog.h"
#include "CmpSettings.h"
#include "CmpSrv.h"
#include "CmpChannelServer.h"
#include "ComponentFrame.h"
#include "ComponentIds.h"
#include "CryptoApi.h"
#include "SysTask.h"
#include "SysTaskInternal.h"
#include "../support/BackToStart.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
RTS_RESULT CmpMemPool__Entry(COMPONENT_INIT_RECORD *);
RTS_RESULT SysFile__Entry(COMPONENT_INIT_RECORD *);
RTS_RESULT SysMem__Entry(COMPONENT_INIT_RECORD *);
RTS_RESULT SysOut__Entry(COMPONENT_INIT_RECORD *);
RTS_RESULT SysTime__Entry(COMPONENT_INIT_RECORD *);
RTS_RESULT SysExcept__Entry(COMPONENT_INIT_RECORD *);
RTS_RESULT SysTask__Entry(COMPONENT_INIT_RECORD *);
RTS_RESULT CmpAsyncMgr__Entry(COMPONENT_INIT_RECORD *);
}

namespace {

using Bytes = std::vector<RTS_UI8>;

/* ---- the secure channel's double: four server channels; one request and reply buffer per channel
   id, so that channels that share a slot keep their own ---- */
struct Channel {
    alignas(4) RTS_UI8 request[256];
    alignas(4) RTS_UI8 reply[256];
    Bytes sent;
    int sends = 0;
    RTS_UI32 closeFlag = 0, closeReason = 0;
    bool closed = false; /* a finish of a closed channel is dropped, as the secure channel does */
    int drops = 0;       /* requests ended without a reply (SecChServerDropRequest) */
};
constexpr RTS_UI16 kChannels = 4;
constexpr RTS_UI16 kIds = 32; /* the channel ids the tests use */
Channel g_chs[kIds];
Channel &g_ch = g_chs[5]; /* the one most tests use */
/* Replies of asynchronous requests are finished in the workers' threads. */
std::mutex g_sentLock;
std::condition_variable g_sentCv;
bool g_random = true;

RTS_RESULT GetRequest(RTS_UI16 usChannelId, DATA_SPAN *pRequest, DATA_SPAN *pReply)
{
    Channel &c = g_chs[usChannelId % kIds];
    *pRequest = DATA_SPAN{c.request, sizeof(c.request)};
    *pReply = DATA_SPAN{c.reply, sizeof(c.reply)};
    return ERR_OK;
}
RTS_RESULT FinishRequest(RTS_UI16 usChannelId, DATA_SPAN reply, RTS_UI32 bClose, RTS_UI32 ulReason)
{
    std::lock_guard<std::mutex> lock(g_sentLock);
    Channel &c = g_chs[usChannelId % kIds];
    if (c.closed)
        return ERR_FAILED;
    c.sent.assign(reply.pData, reply.pData + reply.ulSize);
    c.sends++;
    c.closeFlag = bClose;
    c.closeReason = ulReason;
    g_sentCv.notify_all();
    return ERR_OK;
}
RTS_RESULT DropRequest(RTS_UI16 usChannelId, RTS_UI8 *pReply)
{
    std::lock_guard<std::mutex> lock(g_sentLock);
    Channel &c = g_chs[usChannelId % kIds];
    if (pReply != c.reply)
        return ERR_PARAMETER;
    c.drops++;
    g_sentCv.notify_all();
    return ERR_OK;
}
RTS_RESULT GetMaxChannels(RTS_UI16 *pusMax)
{
    *pusMax = kChannels;
    return ERR_OK;
}
RTS_RESULT Random(RTS_UI32 n, RtsByteString *p)
{
    if (!g_random)
        return ERR_FAILED;
    for (RTS_UI32 i = 0; i < n; i++)
        p->pByData[i] = static_cast<RTS_UI8>(0xA0 + i);
    p->ui32Len = n;
    return ERR_OK;
}
const EXPORT_TABLE_ROW s_doubleExports[] = {
    {(void *)&GetRequest, "SecChServerGetRequest", 0, 0},
    {(void *)&FinishRequest, "SecChServerFinishRequest", 0, 0},
    {(void *)&Random, "CryptoGenerateRandomNumber", 0, 0},
    {(void *)&GetMaxChannels, "SecChServerGetMaxChannels", 0, 0},
    {(void *)&DropRequest, "SecChServerDropRequest", 0, 0},
    EXPORT_TABLE_END,
};
RTS_RESULT ManyEntries(RTS_UI32 ulChannelId, SERVICE_HEADER *, RTS_UI8 *pRequest, RTS_UI32 ulSize, RTS_UI8 *pReply, RTS_UI32 ulCap);
/* The channel server's close event, made before the server opens it. */
RTS_HANDLE g_hCloseEvent = RTS_INVALID_HANDLE;
/* Set at CH_EXIT_COMM, where the secure channel and the services free what jobs use. */
std::atomic<bool> g_exitCommDone{false};
RTS_RESULT DoubleHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR)
{
    if (ulHook == CH_INIT2)
        g_exitCommDone = false;
    if (ulHook == CH_EXIT_COMM) {
        g_exitCommDone = true;
        ServerUnRegisterServiceHandler(1, ManyEntries); /* as a service does at its exit */
    }
    if (ulHook == CH_INIT2)
        g_hCloseEvent = EventCreate(EVT_CloseChannel, CMPID_CmpChannelServer, nullptr);
    if (ulHook == CH_EXIT && RtsHandleValid(g_hCloseEvent)) {
        EventDelete(g_hCloseEvent);
        g_hCloseEvent = RTS_INVALID_HANDLE;
    }
    return ERR_OK;
}
constexpr ComponentFrame kDoubleFrame{.cmpId = 0x7F05, .pExports = s_doubleExports, .pfHook = DoubleHook};
constexpr auto DoubleEntry = &ComponentFrameFunctions<kDoubleFrame>::Entry;

/* ---- handlers ---- */
struct Seen {
    int calls = 0;
    RTS_UI32 group = 0;
    RTS_UI32 bodySize = 0xFFFFFFFF;
};
Seen g_seen;
RTS_RESULT g_answer = ERR_OK;

RTS_RESULT Echo(RTS_UI32 ulChannelId, SERVICE_HEADER *pHeader, RTS_UI8 *pRequest, RTS_UI32 ulSize, RTS_UI8 *pReply, RTS_UI32 ulCap)
{
    g_seen.calls++;
    g_seen.group = pHeader->usServiceGroup;
    g_seen.bodySize = ulSize;
    if (g_answer != ERR_OK)
        return g_answer;
    if (ulSize > ulCap)
        return ERR_PARAMETER;
    memcpy(pReply, pRequest, ulSize);
    return ServerFinishRequest(ulChannelId, pReply, ulSize);
}
RTS_RESULT Other(RTS_UI32, SERVICE_HEADER *pHeader, RTS_UI8 *, RTS_UI32, RTS_UI8 *, RTS_UI32)
{
    g_seen.calls++;
    g_seen.group = 0x10000u | pHeader->usServiceGroup;
    return ERR_PENDING;
}
RTS_RESULT WrongPointer(RTS_UI32 ulChannelId, SERVICE_HEADER *, RTS_UI8 *, RTS_UI32, RTS_UI8 *pReply, RTS_UI32)
{
    return ServerFinishRequest(ulChannelId, pReply + 4, 0);
}
RTS_RESULT P1(RTS_UI32, SERVICE_HEADER *, RTS_UI8 *, RTS_UI32, RTS_UI8 *, RTS_UI32) { return 0; }
RTS_RESULT P2(RTS_UI32, SERVICE_HEADER *, RTS_UI8 *, RTS_UI32, RTS_UI8 *, RTS_UI32) { return 0; }
RTS_RESULT P3(RTS_UI32, SERVICE_HEADER *, RTS_UI8 *, RTS_UI32, RTS_UI8 *, RTS_UI32) { return 0; }
RTS_RESULT P4(RTS_UI32, SERVICE_HEADER *, RTS_UI8 *, RTS_UI32, RTS_UI8 *, RTS_UI32) { return 0; }
RTS_RESULT P5(RTS_UI32, SERVICE_HEADER *, RTS_UI8 *, RTS_UI32, RTS_UI8 *, RTS_UI32) { return 0; }
RTS_RESULT P6(RTS_UI32, SERVICE_HEADER *, RTS_UI8 *, RTS_UI32, RTS_UI8 *, RTS_UI32) { return 0; }

Bytes Header(RTS_UI16 protocol, RTS_UI16 headerSize, RTS_UI16 group, RTS_UI16 service, RTS_UI32 session, RTS_UI32 content,
             RTS_UI16 high = 0)
{
    Bytes b(20, 0);
    memcpy(&b[0], &protocol, 2);
    memcpy(&b[2], &headerSize, 2);
    memcpy(&b[4], &group, 2);
    memcpy(&b[6], &service, 2);
    memcpy(&b[8], &session, 4);
    memcpy(&b[12], &content, 4);
    memcpy(&b[16], &high, 2);
    b.resize(headerSize + 4u);
    return b;
}

/* Worker tasks keep the scheduling they started with: tests never change the machine's. */
int KeepScheduling(pthread_t, int, const struct sched_param *)
{
    return 0;
}

class Srv : public ::testing::Test {
protected:
    void SetUp() override { Start(false); }
    /* A small system; with bAsync the server runs every group as a job of the asynchronous manager. */
    void Start(bool bAsync)
    {
        char tmpl[] = "/tmp/srvtestXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        std::ofstream(dir_ + "/Gateway.cfg") << ";linux\n[CmpSrv]\nAsyncServices=" << (bAsync ? 1 : 0) << "\n";
        g_pfSysTaskSetSchedParam = KeepScheduling;
        start_.Take();
        /* the job manager is there in both forms: with AsyncServices=0 the server runs every group directly */
        static const STATIC_COMPONENT_ROW table[] = {
            {"CmpMemPool", CmpMemPool__Entry, 0}, {"CmpLog", CmpLog__Entry, 0},
            {"CmpSettings", CmpSettings__Entry, 0}, {"SysFile", SysFile__Entry, 1},
            {"SysMem", SysMem__Entry, 1},         {"SysOut", SysOut__Entry, 1},
            {"SysTime", SysTime__Entry, 1},       {"SysExcept", SysExcept__Entry, 1},
            {"SysTask", SysTask__Entry, 1},       {"CmpEventMgr", CmpEventMgr__Entry, 0},
            {"CmpAsyncMgr", CmpAsyncMgr__Entry, 0}, {"CmpBinTagUtil", CmpBinTagUtil__Entry, 0},
            {"SecChDouble", DoubleEntry, 0},      {"CmpSrv", CmpSrv__Entry, 0},
            {nullptr, nullptr, 0},
        };
        CMInit3((dir_ + "/Gateway.cfg").c_str(), table, 0);
        for (Channel &c : g_chs)
            c = Channel();
        g_seen = Seen();
        g_answer = ERR_OK;
        g_random = true;
    }
    void TearDown() override
    {
        for (SERVICE_HANDLER pf : {Echo, Other, WrongPointer})
            for (RTS_UI32 g : {1u, 2u, 0x20001u})
                ServerUnRegisterServiceHandler(g, pf);
        CMExit();
        start_.ExpectEverythingBack();
        EXPECT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0);
    }
    /* Delivers the bytes as a complete request of a channel (5 unless named). */
    RTS_RESULT Deliver(const Bytes &msg, RTS_UI32 bFirst = 1, RTS_UI32 deliveredSize = 0xFFFFFFFF, RTS_UI16 usChannel = 5)
    {
        Channel &c = g_chs[usChannel % kIds];
        memcpy(c.request, msg.data(), msg.size());
        RTS_UI32 n = deliveredSize == 0xFFFFFFFF ? (RTS_UI32)msg.size() : deliveredSize;
        return ServerAppHandleRequest3(usChannel, DATA_SPAN{c.request, n}, DATA_SPAN{c.reply, sizeof(c.reply)}, bFirst);
    }
    /* Waits until a channel has sent the given number of replies; false after 10 s. */
    static bool WaitSends(RTS_UI16 usChannel, int n)
    {
        std::unique_lock<std::mutex> lock(g_sentLock);
        return g_sentCv.wait_for(lock, std::chrono::seconds(10), [&] { return g_chs[usChannel % kIds].sends >= n; });
    }
    static Bytes BodyOf(const Channel &c) { return c.sent.size() >= 20 ? Bytes(c.sent.begin() + 20, c.sent.end()) : Bytes(); }
    RTS_UI16 SentGroup() const { return g_ch.sent.size() >= 6 ? (RTS_UI16)(g_ch.sent[4] | (g_ch.sent[5] << 8)) : 0; }
    Bytes SentBody() const { return BodyOf(g_ch); }

    std::string dir_;
    support::StartPoint start_;
};

TEST_F(Srv, UnregisteredGroupAnswers769WithHeaderCopied)
{
    EXPECT_EQ(Deliver(Header(0xCD55, 16, 99, 7, 0x11223344, 0)), ERR_OK);
    ASSERT_EQ(g_ch.sends, 1);
    EXPECT_EQ(g_ch.sent.size(), 28u);
    EXPECT_EQ(SentGroup(), 0xE3);
    EXPECT_EQ(SentBody(), (Bytes{0xFF, 0xFE, 0x03, 0x82, 0x80, 0x00, 0x01, 0x03}));
    RTS_UI16 service;
    RTS_UI32 session, size;
    memcpy(&service, &g_ch.sent[6], 2);
    memcpy(&session, &g_ch.sent[8], 4);
    memcpy(&size, &g_ch.sent[12], 4);
    EXPECT_EQ(service, 7);
    EXPECT_EQ(session, 0x11223344u);
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(g_ch.closeFlag, 0u);
}

TEST_F(Srv, ShortOrOverlongRequestsAreRefusedUnread)
{
    ASSERT_EQ(ServerRegisterServiceHandler(1, Echo), ERR_OK);
    struct {
        const char *name;
        Bytes msg;
        RTS_UI32 delivered;
        RTS_RESULT expected;
    } cases[] = {
        {"content one beyond", Header(0xCD55, 16, 1, 1, 0, 1), 20, ERR_SRV_SHORT_REQUEST},
        {"shorter than the header", Header(0xCD55, 16, 1, 1, 0, 0), 19, ERR_SRV_SHORT_REQUEST},
        {"header size 11", Header(0xCD55, 11, 1, 1, 0, 0), 15, ERR_SRV_SHORT_REQUEST},
        {"header size 0", Header(0xCD55, 16, 1, 1, 0, 0), 4, ERR_SRV_SHORT_REQUEST},
        {"three bytes", Header(0xCD55, 16, 1, 1, 0, 0), 3, ERR_SRV_SHORT_REQUEST},
    };
    for (auto &c : cases) {
        if (c.name == std::string("header size 0"))
            c.msg[2] = c.msg[3] = 0;
        EXPECT_EQ(Deliver(c.msg, 1, c.delivered), c.expected) << c.name;
    }
    EXPECT_EQ(g_ch.sends, 0);
    EXPECT_EQ(g_seen.calls, 0);
    /* exactly header + 4 with content 0: dispatched with an empty body */
    EXPECT_EQ(Deliver(Header(0xCD55, 16, 1, 1, 0, 0)), ERR_OK);
    EXPECT_EQ(g_seen.calls, 1);
    EXPECT_EQ(g_seen.bodySize, 0u);
    EXPECT_EQ(g_ch.sends, 1);
}

TEST_F(Srv, HighHalfCountsFromHeaderSize16)
{
    ASSERT_EQ(ServerRegisterServiceHandler(1, Echo), ERR_OK);
    ASSERT_EQ(ServerRegisterServiceHandler(0x20001, Other), ERR_OK);
    Bytes h15 = Header(0xCD55, 15, 1, 1, 0, 0, 2);
    EXPECT_EQ(Deliver(h15), ERR_OK);
    EXPECT_EQ(g_seen.group, 1u);
    EXPECT_EQ(Deliver(Header(0xCD55, 16, 1, 1, 0, 0, 2)), ERR_PENDING);
    EXPECT_EQ(g_seen.group, 0x10001u) << "the handler of 0x20001 ran";
    /* a result of 10 leaves the request open: nothing more was sent */
    EXPECT_EQ(g_ch.sends, 1);
}

TEST_F(Srv, RegistrationRules)
{
    EXPECT_EQ(ServerRegisterServiceHandler(1, Echo), ERR_OK);
    EXPECT_EQ(ServerRegisterServiceHandler(1, Other), ERR_DUPLICATE);
    EXPECT_EQ(ServerUnRegisterServiceHandler(1, Other), ERR_PARAMETER);
    EXPECT_EQ(ServerUnRegisterServiceHandler(1, Echo), ERR_OK);
    EXPECT_EQ(ServerUnRegisterServiceHandler(1, Echo), ERR_PARAMETER);
    /* more groups than the static registry holds */
    for (RTS_UI32 g = 100; g < 200; g++)
        ASSERT_EQ(ServerRegisterServiceHandler(g, Echo), ERR_OK) << g;
    for (RTS_UI32 g = 100; g < 200; g++)
        ASSERT_EQ(ServerUnRegisterServiceHandler(g, Echo), ERR_OK) << g;

    PROTOCOL_HANDLER ps[] = {P1, P2, P3, P4, P5};
    for (RTS_UI16 i = 0; i < 5; i++)
        EXPECT_EQ(ServerRegisterProtocolHandler((RTS_UI16)(0x100 + i), ps[i]), ERR_OK);
    EXPECT_EQ(ServerRegisterProtocolHandler(0x200, P1), ERR_DUPLICATE);
    EXPECT_EQ(ServerRegisterProtocolHandler(0x200, nullptr), ERR_PARAMETER);
    EXPECT_EQ(ServerRegisterProtocolHandler(0x200, P6), ERR_NOBUFFER);
    EXPECT_EQ(ServerUnRegisterProtocolHandler(0x102, P2), ERR_PARAMETER) << "P2 serves 0x101";
    EXPECT_EQ(ServerUnRegisterProtocolHandler(0x101, P2), ERR_OK);
    EXPECT_EQ(ServerUnRegisterProtocolHandler(0x101, P2), ERR_PARAMETER);
    EXPECT_EQ(ServerRegisterProtocolHandler(0x200, P6), ERR_OK) << "the free row is used again";
    /* an unknown protocol: error reply without body */
    EXPECT_EQ(Deliver(Header(0x1234, 16, 1, 1, 0, 0)), ERR_OK);
    ASSERT_EQ(g_ch.sends, 1);
    EXPECT_TRUE(SentBody().empty());
}

TEST_F(Srv, RepeatedDeliveryAndFinishChecks)
{
    ASSERT_EQ(ServerRegisterServiceHandler(1, Echo), ERR_OK);
    ASSERT_EQ(ServerRegisterServiceHandler(2, WrongPointer), ERR_OK);
    g_answer = ERR_PENDING; /* the first delivery stays open; the channel layer offers it again */
    EXPECT_EQ(Deliver(Header(0xCD55, 16, 1, 1, 0, 0), 1), ERR_PENDING);
    EXPECT_EQ(Deliver(Header(0xCD55, 16, 1, 1, 0, 0), 0), ERR_OK);
    EXPECT_EQ(g_seen.calls, 1);
    EXPECT_EQ(SentBody(), (Bytes{0xFF, 0xFE, 0x03, 0x82, 0x80, 0x00, 0x02, 0x03})) << "770";
    /* a wrong body pointer: 2 and nothing sent by the handler; the server answers with the error */
    g_ch.sends = 0;
    EXPECT_EQ(Deliver(Header(0xCD55, 16, 2, 1, 0, 0)), ERR_OK);
    EXPECT_EQ(g_ch.sends, 1);
    EXPECT_EQ(SentBody(), (Bytes{0xFF, 0xFE, 0x03, 0x82, 0x80, 0x00, 0x02, 0x00}));
    bool logged = false;
    LOG_ENTRY e;
    RTS_RESULT r;
    for (RTS_I64 i = LogGetFirstEntry(nullptr, &e, &r); i >= 0; i = LogGetNextEntry(nullptr, i, &e, &r))
        logged = logged || strstr(e.szInfo, "Invalid content pointer in call to ServerFinishRequestSendData") != nullptr;
    EXPECT_TRUE(logged);
}

SERVICE_EVENT_PARAM *g_lastEvent = nullptr;
RTS_UI32 g_eventAnswer = ERR_OK;
void ServeByEvent(EVENT_PARAM *p)
{
    auto *sp = static_cast<SERVICE_EVENT_PARAM *>(p->pParameter);
    g_lastEvent = sp;
    if (g_eventAnswer == 0xFFFFFFFF)
        return; /* leaves the result untouched */
    if (g_eventAnswer == ERR_OK) {
        memcpy(sp->reply.pData, "ok!!", 4);
        sp->reply.ulSize = 4;
    }
    sp->ulResult = g_eventAnswer;
}

TEST_F(Srv, EventServedGroup)
{
    RTS_HANDLE h = EventOpen(40, CMPID_CmpSrv, nullptr);
    ASSERT_TRUE(RtsHandleValid(h));
    ASSERT_EQ(EventRegisterCallbackFunction(h, ServeByEvent, 0), ERR_OK);
    EXPECT_EQ(ServerRegisterServiceHandler(40, Echo), ERR_DUPLICATE);
    g_eventAnswer = ERR_OK;
    EXPECT_EQ(Deliver(Header(0xCD55, 16, 40, 3, 9, 0)), ERR_OK);
    EXPECT_EQ(SentBody(), (Bytes{'o', 'k', '!', '!'}));
    g_eventAnswer = ERR_SRV_CALL_AGAIN;
    EXPECT_EQ(Deliver(Header(0xCD55, 16, 40, 3, 9, 0)), ERR_SRV_CALL_AGAIN);
    g_eventAnswer = 0xFFFFFFFF;
    EXPECT_EQ(Deliver(Header(0xCD55, 16, 40, 3, 9, 0), 0), ERR_OK);
    EXPECT_EQ(SentBody(), (Bytes{0xFF, 0xFE, 0x03, 0x82, 0x80, 0x00, 0x0A, 0x00})) << "10 on a repeated delivery";
    EXPECT_EQ(Deliver(Header(0xCD55, 16, 40, 3, 9, 0), 1), ERR_OK);
    EXPECT_EQ(SentBody(), (Bytes{0xFF, 0xFE, 0x03, 0x82, 0x80, 0x00, 0x02, 0x03})) << "770 when nobody served it";
    EventUnregisterCallbackFunction(h, ServeByEvent);
    EventClose(h);
}

TEST_F(Srv, SessionIdsComeFromTheRandomSourceOnly)
{
    RTS_UI32 id = 0;
    EXPECT_EQ(ServerGenerateSessionId(&id), ERR_OK);
    EXPECT_EQ(id, 0xA3A2A1A0u);
    EXPECT_EQ(ServerGenerateSessionId(nullptr), ERR_OK);
    g_random = false;
    id = 7;
    EXPECT_NE(ServerGenerateSessionId(&id), ERR_OK);
    EXPECT_EQ(id, 7u) << "no id without the random source";
}

TEST_F(Srv, NoPendingUserNotification)
{
    alignas(4) RTS_UI8 buf[64] = {0};
    BTAG_WRITER w;
    BTagWriterInit(&w, buf, sizeof(buf));
    DATA_SPAN span = {buf, sizeof(buf) - SERVICE_HEADER_SIZE};
    EXPECT_EQ(SrvGetUserNotificationService(&w, &span), ERR_NO_OBJECT);
    LogAdd(nullptr, CMPID_CmpSrv, LOG_INFO | LOG_USERNOTIFY, 1, 2, "note");
    EXPECT_EQ(SrvGetUserNotificationService(&w, &span), ERR_OK);
    RTS_UI8 *p = nullptr;
    RTS_UI32 n = 0;
    ASSERT_EQ(BTagWriterFinish(&w, &p, &n), ERR_OK);
    EXPECT_EQ(n % 4, 0u);
    EXPECT_NE(std::string(reinterpret_cast<char *>(buf), n).find("CmpSrv|note"), std::string::npos);
}

/* ---- requests as jobs in the worker task of their channel ---- */

class SrvAsync : public Srv {
protected:
    void SetUp() override { Start(true); }
};

/* What the worker-run handler saw, per channel; the handler of channel 5 waits at a gate. */
struct WorkerSeen {
    std::mutex m;
    std::condition_variable cv;
    std::string taskName[kChannels];
    bool reached5 = false, open5 = false;
};
WorkerSeen g_worker;

RTS_RESULT InWorker(RTS_UI32 ulChannelId, SERVICE_HEADER *, RTS_UI8 *pRequest, RTS_UI32 ulSize, RTS_UI8 *pReply, RTS_UI32 ulCap)
{
    RTS_HANDLE hTask = RTS_INVALID_HANDLE;
    SysTaskGetCurrent(&hTask);
    const char *name = RtsHandleValid(hTask) ? SysTaskGetName(hTask, nullptr) : nullptr;
    {
        std::unique_lock<std::mutex> lock(g_worker.m);
        g_worker.taskName[ulChannelId % kChannels] = name != nullptr ? name : "";
        if (ulChannelId == 5) {
            g_worker.reached5 = true;
            g_worker.cv.notify_all();
            g_worker.cv.wait_for(lock, std::chrono::seconds(10), [] { return g_worker.open5; });
        }
    }
    if (pRequest[0] == 'E')
        return 0x55; /* answered by the server with the error body, from the worker */
    if (ulSize > ulCap)
        return ERR_PARAMETER;
    memcpy(pReply, pRequest, ulSize);
    return ServerFinishRequest(ulChannelId, pReply, ulSize);
}

TEST_F(SrvAsync, EachChannelsRequestRunsInItsOwnWorkerWhichReplies)
{
    g_worker.reached5 = g_worker.open5 = false;
    ASSERT_EQ(ServerRegisterServiceHandler(1, InWorker), ERR_OK);
    Bytes r5 = Header(0xCD55, 16, 1, 1, 0, 3);
    r5.insert(r5.end(), {'a', 'b', 'c'});
    Bytes r6 = Header(0xCD55, 16, 1, 1, 0, 2);
    r6.insert(r6.end(), {'E', 'x'});
    EXPECT_EQ(Deliver(r5), ERR_PENDING);
    {
        std::unique_lock<std::mutex> lock(g_worker.m);
        ASSERT_TRUE(g_worker.cv.wait_for(lock, std::chrono::seconds(10), [] { return g_worker.reached5; }));
    }
    /* channel 6 is served while the job of channel 5 still runs */
    EXPECT_EQ(Deliver(r6, 1, 0xFFFFFFFF, 6), ERR_PENDING);
    ASSERT_TRUE(WaitSends(6, 1));
    {
        std::lock_guard<std::mutex> lock(g_worker.m);
        g_worker.open5 = true;
        g_worker.cv.notify_all();
    }
    ASSERT_TRUE(WaitSends(5, 1));
    std::lock_guard<std::mutex> lock(g_sentLock);
    EXPECT_EQ(BodyOf(g_chs[5]), (Bytes{'a', 'b', 'c'}));
    EXPECT_EQ(BodyOf(g_chs[6]), (Bytes{0xFF, 0xFE, 0x03, 0x82, 0x80, 0x00, 0x55, 0x00})) << "the handler's error, from the worker";
    EXPECT_EQ(g_worker.taskName[1], "Async_SrvServiceHandler_001");
    EXPECT_EQ(g_worker.taskName[2], "Async_SrvServiceHandler_002");
    EXPECT_EQ(g_chs[5].sends + g_chs[6].sends, 2);
    EXPECT_EQ(ServerUnRegisterServiceHandler(1, InWorker), ERR_OK);
}

/* Channel 5 was closed while its job runs and its slot went to channel 9, then to 13 and 17: their
   requests wait behind that job, and every job answers its own channel with its own request; one
   request more than the slot holds is answered with 11 at once; the slot takes requests again once
   its jobs ended. */
TEST_F(SrvAsync, RequestsOfLaterChannelsInTheSlotOfARunningJobWaitAndEachJobAnswersItsOwnChannel)
{
    g_worker.reached5 = g_worker.open5 = false;
    ASSERT_EQ(ServerRegisterServiceHandler(1, InWorker), ERR_OK);
    auto request = [](char c) {
        Bytes r = Header(0xCD55, 16, 1, 1, 0, 3);
        r.insert(r.end(), {static_cast<RTS_UI8>(c), static_cast<RTS_UI8>(c), static_cast<RTS_UI8>(c)});
        return r;
    };
    EXPECT_EQ(Deliver(request('a')), ERR_PENDING);
    {
        std::unique_lock<std::mutex> lock(g_worker.m);
        ASSERT_TRUE(g_worker.cv.wait_for(lock, std::chrono::seconds(10), [] { return g_worker.reached5; }));
    }
    const RTS_UI16 later[] = {9, 13, 17};
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(Deliver(request(static_cast<char>('b' + i)), 1, 0xFFFFFFFF, later[i]), ERR_PENDING) << later[i];
    EXPECT_EQ(Deliver(request('z'), 1, 0xFFFFFFFF, 21), ERR_OK);
    {
        std::lock_guard<std::mutex> lock(g_sentLock);
        EXPECT_EQ(BodyOf(g_chs[21]), (Bytes{0xFF, 0xFE, 0x03, 0x82, 0x80, 0x00, 0x0B, 0x00})) << "11: the slot is full";
        for (RTS_UI16 id : {5, 9, 13, 17})
            EXPECT_EQ(g_chs[id].sends, 0) << id;
    }
    {
        std::lock_guard<std::mutex> lock(g_worker.m);
        g_worker.open5 = true;
        g_worker.cv.notify_all();
    }
    for (RTS_UI16 id : {5, 9, 13, 17})
        ASSERT_TRUE(WaitSends(id, 1)) << id;
    EXPECT_EQ(Deliver(request('e'), 1, 0xFFFFFFFF, 25), ERR_PENDING) << "the jobs gave their records back";
    ASSERT_TRUE(WaitSends(25, 1));
    std::lock_guard<std::mutex> lock(g_sentLock);
    const std::pair<RTS_UI16, char> answered[] = {{5, 'a'}, {9, 'b'}, {13, 'c'}, {17, 'd'}, {25, 'e'}};
    for (const auto &a : answered) {
        EXPECT_EQ(g_chs[a.first].sends, 1) << a.first;
        EXPECT_EQ(BodyOf(g_chs[a.first]), (Bytes(3, static_cast<RTS_UI8>(a.second)))) << a.first;
    }
    EXPECT_EQ(g_chs[21].sends, 1);
    EXPECT_EQ(g_worker.taskName[1], "Async_SrvServiceHandler_001");
    EXPECT_EQ(ServerUnRegisterServiceHandler(1, InWorker), ERR_OK);
}

/* A handler of many entries: it works until its gate opens, asking between entries whether to go on. */
std::atomic<bool> g_entriesGate{false};
std::atomic<int> g_entriesStarted{0};
std::atomic<int> g_entriesCancelled{0}, g_entriesCancelledLate{0};
RTS_RESULT ManyEntries(RTS_UI32 ulChannelId, SERVICE_HEADER *, RTS_UI8 *pRequest, RTS_UI32 ulSize, RTS_UI8 *pReply, RTS_UI32 ulCap)
{
    g_entriesStarted++;
    while (!g_entriesGate.load()) {
        if (SrvJobCancelled()) {
            g_entriesCancelled++;
            if (g_exitCommDone.load())
                g_entriesCancelledLate++;
            return ServerFinishRequest(ulChannelId, pReply, 0); /* not sent: the job is cancelled */
        }
        usleep(1000);
    }
    if (ulSize > ulCap)
        return ERR_PARAMETER;
    memcpy(pReply, pRequest, ulSize);
    return ServerFinishRequest(ulChannelId, pReply, ulSize);
}

/* Channel 5's long job runs and channels 9, 13 and 17 of the same slot wait behind it; all four
   close. The waiting jobs are dropped at their close (each closed channel's request is dropped at
   the secure channel, so that its record of the channel is free at once), the running one stops at its next
   entry and sends nothing; a new channel of that slot and one of another slot are served at once,
   not answered 11. */
TEST_F(SrvAsync, ClosedChannelsFreeTheirJobsAndANewChannelIsServed)
{
    g_entriesGate = false;
    g_entriesStarted = 0;
    ASSERT_EQ(ServerRegisterServiceHandler(1, ManyEntries), ERR_OK);
    RTS_HANDLE hClose = g_hCloseEvent;
    ASSERT_TRUE(RtsHandleValid(hClose));
    auto request = [](char c) {
        Bytes q = Header(0xCD55, 16, 1, 1, 0, 3);
        q.insert(q.end(), 3, static_cast<RTS_UI8>(c));
        return q;
    };
    auto close = [&](RTS_UI16 id) {
        {
            std::lock_guard<std::mutex> lock(g_sentLock);
            g_chs[id % kIds].closed = true;
        }
        EVTPARAM_CmpChannelServer p = {id, 0xFFFF, 0};
        EventPost2(hClose, 1, 1, &p);
    };
    EXPECT_EQ(Deliver(request('a')), ERR_PENDING);
    for (int i = 0; i < 10000 && g_entriesStarted.load() == 0; i++)
        usleep(1000);
    ASSERT_EQ(g_entriesStarted.load(), 1);
    for (RTS_UI16 id : {9, 13, 17})
        EXPECT_EQ(Deliver(request('b'), 1, 0xFFFFFFFF, id), ERR_PENDING) << id;
    for (RTS_UI16 id : {5, 9, 13, 17})
        close(id);
    {
        std::unique_lock<std::mutex> lock(g_sentLock);
        EXPECT_TRUE(g_sentCv.wait_for(lock, std::chrono::seconds(10), [] {
            return g_chs[5].drops == 1 && g_chs[9].drops == 1 && g_chs[13].drops == 1 && g_chs[17].drops == 1;
        })) << "every closed channel's request is dropped at the secure channel";
    }
    g_entriesGate = true;
    EXPECT_EQ(Deliver(request('e'), 1, 0xFFFFFFFF, 21), ERR_PENDING) << "a new channel of the slot";
    EXPECT_EQ(Deliver(request('f'), 1, 0xFFFFFFFF, 6), ERR_PENDING) << "a new channel of another slot";
    ASSERT_TRUE(WaitSends(21, 1));
    ASSERT_TRUE(WaitSends(6, 1));
    std::lock_guard<std::mutex> lock(g_sentLock);
    EXPECT_EQ(BodyOf(g_chs[21]), Bytes(3, 'e'));
    EXPECT_EQ(BodyOf(g_chs[6]), Bytes(3, 'f'));
    for (RTS_UI16 id : {5, 9, 13, 17}) {
        EXPECT_EQ(g_chs[id].sends, 0) << id;
        EXPECT_EQ(g_chs[id].drops, 1) << id;
    }
    EXPECT_EQ(g_entriesStarted.load(), 3) << "5's job, then 21's and 6's; the dropped ones never ran";
    EXPECT_EQ(ServerUnRegisterServiceHandler(1, ManyEntries), ERR_OK);
}

/* An open channel has at most two requests waiting or running: its third is answered 11 at once,
   while another channel of the same slot is still served. */
TEST_F(SrvAsync, TheBoundOfWaitingJobsIsPerChannel)
{
    g_entriesGate = false;
    g_entriesStarted = 0;
    ASSERT_EQ(ServerRegisterServiceHandler(1, ManyEntries), ERR_OK);
    Bytes q = Header(0xCD55, 16, 1, 1, 0, 3);
    q.insert(q.end(), 3, 'x');
    EXPECT_EQ(Deliver(q), ERR_PENDING);
    EXPECT_EQ(Deliver(q), ERR_PENDING);
    EXPECT_EQ(Deliver(q), ERR_OK);
    {
        std::lock_guard<std::mutex> lock(g_sentLock);
        EXPECT_EQ(BodyOf(g_chs[5]), (Bytes{0xFF, 0xFE, 0x03, 0x82, 0x80, 0x00, 0x0B, 0x00})) << "11: the channel's share is taken";
    }
    EXPECT_EQ(Deliver(q, 1, 0xFFFFFFFF, 9), ERR_PENDING) << "another channel of the slot";
    g_entriesGate = true;
    ASSERT_TRUE(WaitSends(5, 3));
    ASSERT_TRUE(WaitSends(9, 1));
    EXPECT_EQ(ServerUnRegisterServiceHandler(1, ManyEntries), ERR_OK);
}

/* A stop while a job runs and another waits: before CH_EXIT_COMM frees what jobs use, the waiting
   job is dropped (it never runs) and the running one stops at its next entry and sends nothing. */
class SrvAsyncStop : public SrvAsync {
protected:
    void TearDown() override
    {
        SrvAsync::TearDown();
        EXPECT_EQ(g_entriesStarted.load(), 1) << "the waiting job never ran";
        EXPECT_EQ(g_entriesCancelled.load(), 1);
        EXPECT_EQ(g_entriesCancelledLate.load(), 0) << "the running job ended before CH_EXIT_COMM";
        EXPECT_EQ(g_chs[5].sends, 0) << "a job stopped by the stop sends nothing";
    }
};

TEST_F(SrvAsyncStop, AStopEndsTheJobsBeforeWhatTheyUseIsFreed)
{
    g_entriesGate = false;
    g_entriesStarted = g_entriesCancelled = g_entriesCancelledLate = 0;
    ASSERT_EQ(ServerRegisterServiceHandler(1, ManyEntries), ERR_OK);
    Bytes q = Header(0xCD55, 16, 1, 1, 0, 3);
    q.insert(q.end(), 3, 'x');
    EXPECT_EQ(Deliver(q), ERR_PENDING);
    for (int i = 0; i < 10000 && g_entriesStarted.load() == 0; i++)
        usleep(1000);
    ASSERT_EQ(g_entriesStarted.load(), 1);
    EXPECT_EQ(Deliver(q), ERR_PENDING);
    /* the stop comes with TearDown */
}

} // namespace
