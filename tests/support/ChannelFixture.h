// A small running system for the channel-layer tests: the component manager with the core
// components, the router, the block engine, both channel tables and a test component offering an
// echo SecChServerHandleRequest. The one link is a fake UDP-like driver ("00 01") whose sent
// datagrams are queued; Pump() hands them back as if the node "00 02" had sent them, so the
// node's channel client talks to its own channel server across the router. The queue can lose,
// duplicate and swap datagrams, or be read by the test acting as the peer itself. The millisecond
// clock is a seam the tests move (it starts shortly before the u32 wrap).
#pragma once

#include "CmpOpenSSL.h"
#include "OpenSSLInternal.h"
#include <gtest/gtest.h>

#include "BackToStart.h"
#include "CM.h"
#include "CmpChannelClient.h"
#include "CmpChannelMgr.h"
#include "CmpChannelServer.h"
#include "CmpChecksum.h"
#include "CmpCommunicationLib.h"
#include "CmpEventMgr.h"
#include "CmpLog.h"
#include "CmpMemPool.h"
#include "CmpRouter.h"
#include "CmpSettings.h"
#include "ComponentFrame.h"
#include "SysTime.h"
#include "SysTimeInternal.h"
#include "TempDir.h"

#include <string.h>
#include <time.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
RTS_RESULT CmpMemPool__Entry(COMPONENT_INIT_RECORD *);
RTS_RESULT SysFile__Entry(COMPONENT_INIT_RECORD *);
RTS_RESULT SysMem__Entry(COMPONENT_INIT_RECORD *);
RTS_RESULT SysOut__Entry(COMPONENT_INIT_RECORD *);
RTS_RESULT SysTime__Entry(COMPONENT_INIT_RECORD *);
RTS_RESULT SysSem__Entry(COMPONENT_INIT_RECORD *);
}

namespace chtest {

using Bytes = std::vector<RTS_UI8>;

inline const RTS_UI16 kOwnWord = 0x0100;  /* bytes 00 01 */
inline const RTS_UI16 kPeerWord = 0x0200; /* bytes 00 02 */
inline PEER_ADDRESS PeerNode()
{
    static const RTS_UI16 w[1] = {kPeerWord};
    return PEER_ADDRESS{PEER_ADDRESS_ABSOLUTE, 0, 1, w};
}

inline std::atomic<RTS_UI64> g_ms{0xFFFFE000ull};
inline int FakeClock(clockid_t clk, struct timespec *ts)
{
    if (clk != CLOCK_MONOTONIC)
        return clock_gettime(clk, ts);
    RTS_UI64 ms = g_ms.load();
    ts->tv_sec = static_cast<time_t>(ms / 1000);
    ts->tv_nsec = static_cast<long>((ms % 1000) * 1000000);
    return 0;
}

/* A datagram as the link saw it: the router header and the channel payload. */
struct Wire {
    Bytes datagram;
    RTS_UI32 ulSentMs = 0;
    Bytes Payload() const
    {
        RTS_UI32 hl = 4u * 0 + 2u * (datagram[1] & 7u);
        RTS_UI32 words = (datagram[5] >> 4) + (datagram[5] & 0xFu);
        hl += 2u * words;
        hl = (hl + 3u) & ~3u;
        return Bytes(datagram.begin() + hl, datagram.end());
    }
};

/* Faults of the link, applied to every datagram in both directions. */
struct LinkFaults {
    int dropEvery = 0;      /* drop every n-th datagram */
    int duplicateEvery = 0; /* deliver every n-th datagram twice */
    int swapEvery = 0;      /* deliver every n-th datagram after its successor */
};

/* The echo handler of the test component: the reply is the request unless a result is set. */
inline RTS_RESULT g_handlerResult = ERR_OK;
inline int g_handlerCalls = 0;
inline std::vector<RTS_UI32> g_firstDeliveries;
inline bool g_handlerPresent = true;

/* The record of posted channel events. */
struct PostedEvent {
    RTS_UI32 id;
    RTS_UI16 paramId, version, channel;
    RTS_UI32 reason;
};
inline std::vector<PostedEvent> g_events;

class ChannelTest : public ::testing::Test {
public:
    std::deque<Wire> queue;   /* datagrams the node sent to "00 02", oldest first */
    std::mutex queueLock;     /* the link may be sent on from a second thread of a test */
    LinkFaults faults;
    bool mirror = true;       /* Pump reflects datagrams back to the node */
    RTS_UI64 hNetwork = ROUTER_INVALID_NETWORK;
    RTS_RESULT driverAnswer = ERR_OK;
    int counted = 0;
    std::vector<STATIC_COMPONENT_ROW> extraRows; /* further components Start() adds to the system */

    static ChannelTest *&Current()
    {
        static ChannelTest *s = nullptr;
        return s;
    }

    static RTS_RESULT Send(RTS_UI64, NETWORK_ADDRESS, const RTS_UI8 *p, RTS_UI32 n)
    {
        ChannelTest *t = Current();
        if (t->driverAnswer != ERR_OK)
            return t->driverAnswer;
        std::lock_guard<std::mutex> g(t->queueLock);
        t->queue.push_back(Wire{Bytes(p, p + n), SysTimeGetMs()});
        return ERR_OK;
    }

    static RTS_RESULT Echo(RTS_UI16 id, DATA_SPAN req, DATA_SPAN reply, RTS_UI32 first)
    {
        g_handlerCalls++;
        g_firstDeliveries.push_back(first);
        if (g_handlerResult != ERR_OK)
            return g_handlerResult;
        if (req.ulSize > reply.ulSize)
            return ERR_BUFFERSIZE;
        memcpy(reply.pData, req.pData, req.ulSize);
        NetServerFinishRequest(id, DATA_SPAN{reply.pData, req.ulSize}, 0, 0);
        return ERR_OK;
    }

    static void OnEvent(EVENT_PARAM *p)
    {
        const EVTPARAM_CmpChannelServer *e = static_cast<const EVTPARAM_CmpChannelServer *>(p->pParameter);
        g_events.push_back(PostedEvent{p->EventId, p->usParamId, p->usVersion, e->usChannelId,
                                       p->EventId == EVT_OpenChannel ? 0u : e->ulReason});
    }

    /* Starts the system; extra holds further sections and keys of the configuration file. */
    void Start(const std::string &extra = "")
    {
        dir_ = std::make_unique<TempDir>("chtest");
        std::ofstream(dir_->Path("Gateway.cfg")) << "[CmpLog]\nLogger.0.Name=PlcLog\nLogger.0.MaxEntries=10000\n" << extra << "\n";
        static const STATIC_COMPONENT_ROW base[] = {
            {"CmpMemPool", CmpMemPool__Entry, 0},   {"CmpLog", CmpLog__Entry, 0},
            {"CmpSettings", CmpSettings__Entry, 0}, {"SysFile", SysFile__Entry, 1},
            {"SysMem", SysMem__Entry, 1},           {"SysOut", SysOut__Entry, 1},
            {"SysTime", SysTime__Entry, 1},         {"SysSem", SysSem__Entry, 1},
            {"CmpEventMgr", CmpEventMgr__Entry, 0}, {"CmpChecksum", CmpChecksum__Entry, 0},
            {"CmpCommunicationLib", CmpCommunicationLib__Entry, 0},
            {"CmpRouter", CmpRouter__Entry, 0},     {"CmpChannelMgr", CmpChannelMgr__Entry, 0},
            {"CmpChannelServer", CmpChannelServer__Entry, 0},
            {"CmpChannelClient", CmpChannelClient__Entry, 0},
            {"CmpChannelTestHandler", HandlerEntry, 0},
        };
        table_.assign(std::begin(base), std::end(base));
        table_.insert(table_.end(), extraRows.begin(), extraRows.end());
        table_.push_back(STATIC_COMPONENT_ROW{nullptr, nullptr, 0});
        start_.Take();
        started_ = true;
        ASSERT_EQ(ERR_OK, CMInit3(dir_->Path("Gateway.cfg").c_str(), table_.data(), 0));
        NETWORK_INTERFACE_INFO info = {};
        info.pfSend = Send;
        info.nMaxBlockSize = 512;
        info.nAddrBitLength = 10;
        info.networkAddr = NETWORK_ADDRESS{2, {0x00, 0x01}};
        snprintf(info.szName, sizeof(info.szName), "ether 0");
        info.usBlkDrvType = BLKDRV_TYPE_UDP;
        ASSERT_EQ(ERR_OK, RouterRegisterNetworkInterface2(&info, &hNetwork));
        RTS_RESULT r;
        for (RTS_UI32 id : {EVT_CloseChannel, EVT_OpenChannel, EVT_CloseChannelInternal}) {
            RTS_HANDLE h = EventOpen(id, CMPID_CmpChannelServer, &r);
            if (h != RTS_INVALID_HANDLE)
                EventRegisterCallbackFunction(h, OnEvent, 0);
        }
    }

    /* Hands a payload to the node as sent by "00 02" to "00 01". */
    RTS_RESULT Inject(const Bytes &payload, RTS_UI16 fromWord = kPeerWord)
    {
        Bytes d = {0xC5, static_cast<RTS_UI8>((15u << 3) | 3u), 0x40, 64, 0, 0x11};
        const RTS_UI8 *own = reinterpret_cast<const RTS_UI8 *>(&kOwnWord);
        const RTS_UI8 *from = reinterpret_cast<const RTS_UI8 *>(&fromWord);
        d.insert(d.end(), own, own + 2);
        d.insert(d.end(), from, from + 2);
        d.insert(d.end(), {0, 0});
        d.insert(d.end(), payload.begin(), payload.end());
        NETWORK_ADDRESS link = {2, {from[0], from[1]}};
        return RouterHandleData(hNetwork, link, d.data(), static_cast<RTS_UI32>(d.size()), 0);
    }

    /* Reflects queued datagrams back to the node (with the link's faults) until none is left;
       returns how many went through. */
    int Pump(int limit = 100000)
    {
        int n = 0;
        while (n < limit) {
            Wire w, next;
            bool bSwap = false;
            {
                std::lock_guard<std::mutex> g(queueLock);
                if (queue.empty())
                    break;
                w = queue.front();
                queue.pop_front();
                counted++;
                if (faults.dropEvery > 0 && counted % faults.dropEvery == 0)
                    continue;
                bSwap = faults.swapEvery > 0 && counted % faults.swapEvery == 0 && !queue.empty();
                if (bSwap) {
                    next = queue.front();
                    queue.pop_front();
                }
            }
            if (bSwap)
                Deliver(next);
            Deliver(w);
            if (faults.duplicateEvery > 0 && counted % faults.duplicateEvery == 0)
                Deliver(w);
            n++;
        }
        return n;
    }

    void Deliver(const Wire &w)
    {
        if (mirror)
            Inject(w.Payload());
    }

    /* One communication cycle of the router and the channel layer. */
    void Cycle()
    {
        CmpRouter__HookFunction(CH_COMM_CYCLE, 0, 0);
        CmpChannelMgr__HookFunction(CH_COMM_CYCLE, 0, 0);
        CmpChannelClient__HookFunction(CH_COMM_CYCLE, 0, 0);
    }

    /* Moves the clock in steps of stepMs, pumping and cycling after each. */
    void Run(RTS_UI32 ms, RTS_UI32 stepMs = 10)
    {
        for (RTS_UI32 t = 0; t < ms; t += stepMs) {
            g_ms += stepMs;
            Cycle();
            Pump();
        }
    }

    /* Payloads the node sent, of the given first byte, consumed from the queue. */
    std::vector<Bytes> Take(int firstByte = -1)
    {
        std::lock_guard<std::mutex> g(queueLock);
        std::vector<Bytes> out;
        std::deque<Wire> rest;
        for (const Wire &w : queue) {
            Bytes p = w.Payload();
            if (firstByte < 0 || (!p.empty() && p[0] == firstByte))
                out.push_back(p);
            else
                rest.push_back(w);
        }
        queue = rest;
        return out;
    }

    std::vector<std::string> Log() const
    {
        std::vector<std::string> out;
        LOG_ENTRY e;
        RTS_RESULT r;
        for (RTS_I64 i = LogGetFirstEntry(nullptr, &e, &r); i >= 0; i = LogGetNextEntry(nullptr, i, &e, &r))
            out.push_back(e.szInfo);
        return out;
    }
    bool Logged(const std::string &text) const
    {
        for (const std::string &s : Log())
            if (s == text)
                return true;
        return false;
    }

    /* Opens a channel from the node's client to its own server through the mirror. */
    RTS_UI16 OpenChannel(RTS_UI32 size = 100000, RTS_UI32 *pGranted = nullptr)
    {
        PEER_ADDRESS peer = PeerNode();
        RTS_UI32 id = 0;
        EXPECT_EQ(ERR_PENDING, NetClientOpenChannel(&peer, size, &id));
        Pump();
        RTS_UI16 local = 0xFFFF;
        RTS_UI32 granted = 0, motorola = 9;
        EXPECT_EQ(ERR_OK, NetClientOpenChannelResult(id, &local, &granted, &motorola));
        EXPECT_EQ(0u, motorola);
        if (pGranted != nullptr)
            *pGranted = granted;
        return local;
    }

protected:
    void SetUp() override
    {
        Current() = this;
        /* channel and session ids come from the crypto component's random numbers */
        CmpOpenSSLSetState(CMPOPENSSL_STATE_OPERATIONAL);
        g_ms = 0xFFFFE000ull;
        SysTimeSetClockSource(FakeClock);
        g_handlerResult = ERR_OK;
        g_handlerCalls = 0;
        g_firstDeliveries.clear();
        g_handlerPresent = true;
        g_events.clear();
    }
    void TearDown() override
    {
        if (started_) {
            RouterUnregisterNetworkInterface(hNetwork);
            CMExit();
            start_.ExpectEverythingBack();
        }
        NetServerSetRandomSource(nullptr);
        SysTimeSetClockSource(nullptr);
        Current() = nullptr;
    }

private:
    static inline COMPONENT_INIT_RECORD s_cm;
    static RTS_RESULT SecChServerHandleRequest(RTS_UI16 id, DATA_SPAN req, DATA_SPAN reply, RTS_UI32 first)
    {
        return Echo(id, req, reply, first);
    }
    static RTS_RESULT HandlerExport()
    {
        static const EXPORT_TABLE_ROW rows[] = {{(void *)SecChServerHandleRequest, "SecChServerHandleRequest", 0, 0}, EXPORT_TABLE_END};
        return g_handlerPresent ? CmpRegisterExports(s_cm, rows, 0, 0x7F22) : ERR_OK;
    }
    static constexpr ComponentFrame kHandlerFrame{.cmpId = 0x7F22, .pCm = &s_cm, .pfExports = HandlerExport};
    static RTS_RESULT HandlerEntry(COMPONENT_INIT_RECORD *p) { return ComponentFrameFunctions<kHandlerFrame>::Entry(p); }

    std::unique_ptr<TempDir> dir_;
    std::vector<STATIC_COMPONENT_ROW> table_;
    bool started_ = false;
    support::StartPoint start_;
};

/* Builders of meta packets as a peer sends them (the checksum is filled in). */
inline Bytes Meta(Bytes p)
{
    RTS_UI32 crc = L4MetaChecksum(p.data(), static_cast<RTS_UI32>(p.size()));
    LePut32(p.data() + 4, crc);
    return p;
}
inline Bytes OpenRequest(RTS_UI32 reqId, RTS_UI32 size, RTS_UI16 version = L4_VERSION_CURRENT, RTS_UI8 addrLen = 4)
{
    Bytes p(20, 0);
    p[0] = L4_META_OPEN_REQUEST;
    LePut16(&p[2], version);
    LePut32(&p[8], reqId);
    LePut32(&p[12], size);
    p[16] = addrLen;
    return Meta(p);
}

} // namespace chtest
