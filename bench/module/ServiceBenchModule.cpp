// A loadable bench component: a second gateway process that acts as an engineering tool. Configured
// in [ServiceBenchModule], it opens Channels channels to the node Peer (hex bytes of the address
// words), optionally secure (Secure=1: TLS inside secure frames), creates and logs in a device
// session on each, then keeps one request in flight per channel for Seconds:
//   Mode=read  settings reads (group 6, service 3 of [Probe] Greeting on the peer);
//   Mode=echo  64-byte device echoes (group 1, service 5), then the same request and reply sizes as
//              raw UDP datagrams on the loopback, one request in flight per flow, Channels flows;
//   Mode=channel  64 KiB echoes of the peer's channel test module (group 0x7E22 answers its body
//              with itself; each reply is compared), then the same 64 KiB as raw 496-byte UDP
//              datagrams (window 15, one acknowledge per window) to an echo thread on the loopback.
// Results are printed on standard output as lines starting "ServiceBenchModule:".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "CmpBinTagUtil.h"
#include "CmpChannelClient.h"
#include "CmpSecureChannel.h"
#include "ComponentFrame.h"
#include "ComponentModel.h"
#include "OnlineServiceFrame.h"
#include "Tls.h"
#include "wire/NodeAddress.h"

extern "C" RTS_RESULT SettgGetIntValue(const char *, const char *, RTS_I32 *, RTS_I32, RTS_I32);
extern "C" RTS_RESULT SettgGetStringValue(const char *, const char *, char *, RTS_I32 *, const char *, RTS_I32);

namespace {

constexpr const char *kSection = "ServiceBenchModule";
constexpr RTS_UI16 kProtocol = 0xCD55;
constexpr RTS_UI32 kMaxChannels = 8;

char s_mode[16] = "read";
RTS_I32 s_seconds = 5, s_channels = 1, s_secure = 0, s_bufferSize = 4096;
RTS_UI16 s_peerWords[MAX_NODEADDR_LEN];
RTS_UI32 s_peerCount = 0;
RTS_HANDLE s_tlsContext = RTS_INVALID_HANDLE;
COMPONENT_INIT_RECORD s_cm;

double Now()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

void Print(const char *line)
{
    printf("ServiceBenchModule: %s\n", line);
    fflush(stdout);
}

enum class Phase { Idle, Opening, CreateSession, Login, Ready, Running, Finished, Failed };

struct Channel {
    Phase phase = Phase::Idle;
    RTS_UI32 ulRequestId = 0;
    RTS_UI16 usLocal = 0;
    RTS_HANDLE hSecure = RTS_INVALID_HANDLE;
    RTS_UI32 ulSession = 0;
    std::vector<RTS_UI8> request;            /* the benchmark request, sent again on every reply */
    std::vector<RTS_UI8> reply;              /* the last set-up reply, for the communication cycle */
    std::vector<RTS_UI8> setUp;              /* the set-up request in flight */
    const std::vector<RTS_UI8> *pPending = nullptr; /* a request the busy channel has not taken yet */
    std::atomic<bool> replyReady{false};
    bool bPlainArrived = false;              /* set by the secure channel's receive function */
    long lReplies = 0;
    long lBadReplies = 0;                    /* replies that are not the answer of the request */
    double dSent = 0, dFirstReply = 0;
};

Channel s_chan[kMaxChannels];
std::atomic<int> s_finished{0};
double s_start = 0;
bool s_reported = false;

/* Group served by the channel test module: every body is answered with itself. */
constexpr RTS_UI32 kChannelEchoGroup = 0x7E22;
constexpr size_t kChannelEchoSize = 65536;

/* A request: the 20-byte service header and the body. */
std::vector<RTS_UI8> Frame(RTS_UI32 group, RTS_UI16 service, RTS_UI32 session, const RTS_UI8 *pBody, RTS_UI32 size)
{
    std::vector<RTS_UI8> msg(20 + size);
    const RTS_UI16 h[4] = {kProtocol, 16, static_cast<RTS_UI16>(group & 0xFFFF), service};
    const RTS_UI32 s[2] = {session, size};
    const RTS_UI16 t[2] = {static_cast<RTS_UI16>(group >> 16), 0};
    memcpy(msg.data(), h, 8);
    memcpy(msg.data() + 8, s, 8);
    memcpy(msg.data() + 16, t, 4);
    if (size != 0)
        memcpy(msg.data() + 20, pBody, size);
    return msg;
}

/* A request whose body is binary tags written by fill(). */
template <typename Fill> std::vector<RTS_UI8> Request(RTS_UI32 group, RTS_UI16 service, RTS_UI32 session, Fill fill)
{
    std::vector<RTS_UI8> body(1024);
    BTAG_WRITER w;
    BTagWriterInit(&w, body.data(), static_cast<RTS_UI32>(body.size()));
    fill(&w);
    RTS_UI8 *pBody = nullptr;
    RTS_UI32 size = 0;
    BTagWriterFinish(&w, &pBody, &size);
    return Frame(group, service, session, pBody, size);
}

/* The body of the channel echo: a pattern the reply must bring back intact. */
std::vector<RTS_UI8> ChannelEchoBody()
{
    std::vector<RTS_UI8> body(kChannelEchoSize);
    for (size_t i = 0; i < body.size(); i++)
        body[i] = static_cast<RTS_UI8>(i * 13 + 1);
    return body;
}

void U32(BTAG_WRITER *w, RTS_UI32 tag, RTS_UI32 v) { BTagWriteSingleTag(w, tag, 4, 1, &v, sizeof(v)); }

void Text(BTAG_WRITER *w, RTS_UI32 tag, const char *text)
{
    BTagWriterStartTag(w, tag, 4, 0);
    BTagWriterAppendBlob(w, text, static_cast<RTS_UI32>(strlen(text) + 1));
    BTagWriterAppendFillBytes(w, 0, 4);
    BTagWriterEndTag(w, tag);
}

std::vector<RTS_UI8> BenchRequest(RTS_UI32 session)
{
    if (strcmp(s_mode, "channel") == 0) {
        const std::vector<RTS_UI8> body = ChannelEchoBody();
        return Frame(kChannelEchoGroup, 1, session, body.data(), static_cast<RTS_UI32>(body.size()));
    }
    if (strcmp(s_mode, "echo") == 0)
        return Request(1, 5, session, [](BTAG_WRITER *w) {
            RTS_UI8 data[64];
            for (RTS_UI32 i = 0; i < sizeof(data); i++)
                data[i] = static_cast<RTS_UI8>(i * 7 + 3);
            U32(w, 0x51, sizeof(data));
            U32(w, 0x52, sizeof(data));
            BTagWriteSingleTag(w, 0x53, 4, 1, data, sizeof(data));
        });
    return Request(6, 3, session, [](BTAG_WRITER *w) {
        BTagWriterStartTag(w, 0x81, 4, 0);
        Text(w, 0x10, "Probe");
        Text(w, 0x11, "Greeting");
        BTagWriterEndTag(w, 0x81);
    });
}

/* The u32 content of the first top-level data tag id of a reply body, or 0. */
RTS_UI32 ReplyU32(const std::vector<RTS_UI8> &reply, RTS_UI32 id)
{
    if (reply.size() < 20)
        return 0;
    BTAG_READER r;
    if (BTagReaderInit(&r, const_cast<RTS_UI8 *>(reply.data()) + 20, static_cast<RTS_UI32>(reply.size() - 20)) != 0)
        return 0;
    for (;;) {
        RTS_I32 state = 0;
        if (BTagReaderMoveNext(&r, &state) != 0 || state != BTAG_STATE_TAG)
            return 0;
        RTS_UI32 tag = 0;
        BTagReaderGetTagId(&r, &tag);
        RTS_UI8 *p = nullptr;
        RTS_UI32 n = 0;
        if (tag == id && BTagReaderGetContent(&r, &p, &n) == 0 && n >= 4) {
            RTS_UI32 v;
            memcpy(&v, p, 4);
            return v;
        }
        BTagReaderSkipContent(&r);
        if (BTagReaderMoveNext(&r, &state) != 0)
            return 0;
    }
}

RTS_RESULT Send(Channel &c, const std::vector<RTS_UI8> &msg)
{
    DATA_SPAN span{const_cast<RTS_UI8 *>(msg.data()), static_cast<RTS_UI32>(msg.size())};
    if (c.hSecure != RTS_INVALID_HANDLE)
        return SecChClientSendData(c.hSecure, span);
    return NetClientSend(c.usLocal, span);
}

/* Hands a request to the channel. The channel layer sends from the caller's bytes until the request
   is through, so `msg` is a member of the channel record that stays until the reply; a busy plain
   channel takes it in a later cycle (RetryPending; a secure channel has taken the bytes into its
   TLS records already). False when the channel refused it. */
bool RetryPending(Channel &c)
{
    if (c.pPending == nullptr)
        return true;
    const RTS_RESULT r = Send(c, *c.pPending);
    if (r == ERR_L4_CLT_BUSY && c.hSecure == RTS_INVALID_HANDLE)
        return true;
    c.pPending = nullptr;
    if (r == ERR_OK)
        return true;
    char line[64];
    snprintf(line, sizeof(line), "channel %u send failed %u", (unsigned)c.usLocal, (unsigned)r);
    Print(line);
    return false;
}

bool SendKept(Channel &c, const std::vector<RTS_UI8> &msg)
{
    c.pPending = &msg;
    return RetryPending(c);
}

RTS_RESULT SecureSend(DATA_SPAN frame, void *pUser) { return NetClientSend(static_cast<Channel *>(pUser)->usLocal, frame); }

void SecureReceive(DATA_SPAN plain, void *pUser)
{
    auto *c = static_cast<Channel *>(pUser);
    c->reply.assign(plain.pData, plain.pData + plain.ulSize);
    c->bPlainArrived = true;
}

/* One reply of the channel: in the measured phase the next request goes out at once from here. */
void OnReply(Channel &c, const RTS_UI8 *pReply, RTS_UI32 ulSize)
{
    if (c.dFirstReply == 0)
        c.dFirstReply = Now();
    if (c.phase != Phase::Running) {
        c.replyReady = true;
        return;
    }
    c.lReplies++;
    /* The answer carries the request's group with bit 0x80 and the request's service; a channel
       echo brings the request's body back unchanged. */
    if (ulSize < 20 || pReply[4] != (c.request[4] | 0x80) || pReply[6] != c.request[6])
        c.lBadReplies++;
    else if (strcmp(s_mode, "channel") == 0 &&
             (ulSize != c.request.size() || memcmp(pReply + 20, c.request.data() + 20, ulSize - 20) != 0))
        c.lBadReplies++;
    if (Now() - s_start < s_seconds && Send(c, c.request) == 0)
        return;
    c.phase = Phase::Finished;
    s_finished++;
}

void OnMessage(void *pOwner, RTS_UI16, DATA_SPAN m)
{
    auto &c = *static_cast<Channel *>(pOwner);
    if (c.hSecure == RTS_INVALID_HANDLE) {
        if (c.phase != Phase::Running)
            c.reply.assign(m.pData, m.pData + m.ulSize);
        OnReply(c, m.pData, m.ulSize);
        return;
    }
    c.bPlainArrived = false;
    SecChClientDataReceived(c.hSecure, m);
    if (c.bPlainArrived)
        OnReply(c, c.reply.data(), static_cast<RTS_UI32>(c.reply.size()));
}

void OnError(void *pOwner, RTS_UI16 local, RTS_UI32 error)
{
    auto &c = *static_cast<Channel *>(pOwner);
    char line[64];
    snprintf(line, sizeof(line), "channel %u error %u", (unsigned)local, (unsigned)error);
    Print(line);
    if (c.phase == Phase::Running)
        s_finished++;
    c.phase = Phase::Failed;
}

/* The channel client hands the owner record's second member to the callbacks. */
void *s_owner[kMaxChannels][2];
CHANNEL_APP_INTERFACE s_itf[kMaxChannels];

void ReadSettings()
{
    RTS_I32 len = sizeof(s_mode);
    SettgGetStringValue(kSection, "Mode", s_mode, &len, "read", 0);
    SettgGetIntValue(kSection, "Seconds", &s_seconds, 5, 0);
    SettgGetIntValue(kSection, "Channels", &s_channels, 1, 0);
    SettgGetIntValue(kSection, "Secure", &s_secure, 0, 0);
    SettgGetIntValue(kSection, "BufferSize", &s_bufferSize, 4096, 0);
    if (s_channels < 1 || s_channels > static_cast<RTS_I32>(kMaxChannels))
        s_channels = 1;
    char peer[64] = "";
    len = sizeof(peer);
    SettgGetStringValue(kSection, "Peer", peer, &len, "", 0);
    auto *bytes = reinterpret_cast<RTS_UI8 *>(s_peerWords);
    size_t n = 0;
    for (size_t i = 0; peer[i] != 0 && peer[i + 1] != 0 && n < sizeof(s_peerWords); i += 2) {
        unsigned v = 0;
        if (sscanf(peer + i, "%2x", &v) != 1)
            break;
        bytes[n++] = static_cast<RTS_UI8>(v);
    }
    s_peerCount = static_cast<RTS_UI32>(n / 2);
}

void RawBench(size_t requestSize, size_t replySize);
void RawWindowBench();

/* Set-up steps of one channel, from the communication cycle. */
void Step(Channel &c, int index)
{
    char line[128];
    if (c.pPending != nullptr && !RetryPending(c)) {
        if (c.phase == Phase::Running)
            s_finished++;
        c.phase = Phase::Failed;
        return;
    }
    switch (c.phase) {
    case Phase::Idle: {
        PEER_ADDRESS peer = {PEER_ADDRESS_ABSOLUTE, 0, s_peerCount, s_peerWords};
        RTS_RESULT r = NetClientOpenChannel(&peer, static_cast<RTS_UI32>(s_bufferSize), &c.ulRequestId);
        c.phase = r == 10 ? Phase::Opening : Phase::Failed;
        break;
    }
    case Phase::Opening: {
        RTS_UI32 granted = 0, motorola = 0;
        RTS_RESULT r = NetClientOpenChannelResult(c.ulRequestId, &c.usLocal, &granted, &motorola);
        if (r == 10)
            break;
        if (r != 0) {
            snprintf(line, sizeof(line), "open failed %u", (unsigned)r);
            Print(line);
            c.phase = Phase::Failed;
            break;
        }
        s_owner[index][1] = &c;
        s_itf[index] = CHANNEL_APP_INTERFACE{s_owner[index], OnMessage, OnError};
        NetClientRegisterAppInterface(c.usLocal, &s_itf[index]);
        if (s_secure) {
            RTS_RESULT rs = 1;
            c.hSecure = SecChClientInit(SecureSend, &c, SecureReceive, &c, s_tlsContext, granted, motorola, &rs);
            if (rs != 0) {
                Print("secure channel refused");
                c.phase = Phase::Failed;
                break;
            }
        }
        c.phase = Phase::CreateSession;
        c.dSent = Now();
        c.setUp = Request(1, 10, 0, [](BTAG_WRITER *w) {
            U32(w, 0x46, 1);
            BTagWriterStartTag(w, 0x83, 4, 0);
            U32(w, 0x40, 0x7A3E4D21);
            Text(w, 0x41, "bench");
            BTagWriterEndTag(w, 0x83);
        });
        if (!SendKept(c, c.setUp))
            c.phase = Phase::Failed;
        break;
    }
    case Phase::CreateSession:
        if (!c.replyReady)
            break;
        c.replyReady = false;
        c.ulSession = ReplyU32(c.reply, 0x21);
        if (c.ulSession == 0) {
            Print("no session");
            c.phase = Phase::Failed;
            break;
        }
        if (index == 0) {
            snprintf(line, sizeof(line), "first reply after %.2f ms", (c.dFirstReply - c.dSent) * 1000);
            Print(line);
        }
        c.phase = Phase::Login;
        c.setUp = Request(1, 2, c.ulSession, [](BTAG_WRITER *) {});
        if (!SendKept(c, c.setUp))
            c.phase = Phase::Failed;
        break;
    case Phase::Login:
        if (!c.replyReady)
            break;
        c.replyReady = false;
        c.request = BenchRequest(c.ulSession);
        c.phase = Phase::Ready;
        break;
    default:
        break;
    }
}

void Drive()
{
    if (s_reported)
        return;
    int ready = 0, failed = 0;
    for (int i = 0; i < s_channels; i++) {
        Step(s_chan[i], i);
        ready += s_chan[i].phase == Phase::Ready;
        failed += s_chan[i].phase == Phase::Failed;
    }
    if (failed != 0 && s_start == 0) {
        Print("set-up failed");
        s_reported = true;
        return;
    }
    if (ready == s_channels) {
        s_start = Now();
        for (int i = 0; i < s_channels; i++) {
            s_chan[i].phase = Phase::Running;
            if (!SendKept(s_chan[i], s_chan[i].request)) {
                s_chan[i].phase = Phase::Failed;
                s_finished++;
            }
        }
        return;
    }
    if (s_start == 0 || s_finished < s_channels)
        return;
    const double elapsed = Now() - s_start;
    long total = 0, bad = 0;
    for (int i = 0; i < s_channels; i++) {
        total += s_chan[i].lReplies;
        bad += s_chan[i].lBadReplies;
    }
    char line[128];
    if (bad != 0) {
        snprintf(line, sizeof(line), "%ld replies of %ld were not the answer", bad, total);
        Print(line);
    }
    snprintf(line, sizeof(line), "%s %s on %d channel(s): %.1f per second", s_secure ? "secure" : "plain", s_mode, s_channels,
             total / elapsed);
    Print(line);
    s_reported = true;
    if (strcmp(s_mode, "echo") == 0)
        RawBench(s_chan[0].request.size(), s_chan[0].reply.size());
    if (strcmp(s_mode, "channel") == 0)
        RawWindowBench();
    for (int i = 0; i < s_channels; i++)
        NetClientCloseChannel(s_chan[i].usLocal);
    Print("done");
}

/* The baseline: the same request and reply sizes as plain UDP datagrams on the loopback, one
   request in flight per flow, each flow with an answering thread of its own. */
void RawBench(size_t requestSize, size_t replySize)
{
    std::atomic<long> total{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    const double start = Now();
    for (int f = 0; f < s_channels; f++) {
        threads.emplace_back([&] {
            int srv = socket(AF_INET, SOCK_DGRAM, 0), cli = socket(AF_INET, SOCK_DGRAM, 0);
            struct timeval tv = {1, 0};
            setsockopt(srv, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
            setsockopt(cli, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
            sockaddr_in a = {};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bind(srv, reinterpret_cast<sockaddr *>(&a), sizeof(a));
            socklen_t len = sizeof(a);
            getsockname(srv, reinterpret_cast<sockaddr *>(&a), &len);
            std::thread answer([&, srv] {
                std::vector<RTS_UI8> in(requestSize + 64), out(replySize, 0x5A);
                sockaddr_in from;
                while (!stop) {
                    socklen_t fl = sizeof(from);
                    ssize_t n = recvfrom(srv, in.data(), in.size(), 0, reinterpret_cast<sockaddr *>(&from), &fl);
                    if (n > 0)
                        sendto(srv, out.data(), out.size(), 0, reinterpret_cast<sockaddr *>(&from), fl);
                }
            });
            std::vector<RTS_UI8> req(requestSize, 0xA5), back(replySize + 64);
            while (Now() - start < s_seconds) {
                sendto(cli, req.data(), req.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof(a));
                if (recv(cli, back.data(), back.size(), 0) <= 0)
                    break;
                total++;
            }
            stop = true;
            answer.join();
            close(srv);
            close(cli);
        });
    }
    for (auto &t : threads)
        t.join();
    char line[128];
    snprintf(line, sizeof(line), "raw udp on %d flow(s): %.1f per second", s_channels, total / (Now() - start));
    Print(line);
}

/* The channel baseline: one message as 496-byte datagrams, 15 per window, each window acknowledged. */
constexpr size_t kRawBlock = 496;
constexpr size_t kRawWindow = 15;

bool RawWindowSend(int fd, const sockaddr_in &to, const std::vector<RTS_UI8> &msg)
{
    size_t pos = 0;
    while (pos < msg.size()) {
        for (size_t i = 0; i < kRawWindow && pos < msg.size(); i++) {
            size_t n = msg.size() - pos < kRawBlock ? msg.size() - pos : kRawBlock;
            sendto(fd, msg.data() + pos, n, 0, reinterpret_cast<const sockaddr *>(&to), sizeof(to));
            pos += n;
        }
        char ack[4];
        if (recv(fd, ack, sizeof(ack), 0) != 4)
            return false;
    }
    return true;
}

bool RawWindowReceive(int fd, sockaddr_in *from, std::vector<RTS_UI8> &msg, size_t size)
{
    msg.resize(size);
    size_t pos = 0, inWindow = 0;
    while (pos < size) {
        socklen_t len = sizeof(*from);
        ssize_t n = recvfrom(fd, msg.data() + pos, size - pos < kRawBlock ? size - pos : kRawBlock, 0,
                             reinterpret_cast<sockaddr *>(from), &len);
        if (n <= 0)
            return false;
        pos += static_cast<size_t>(n);
        if (++inWindow == kRawWindow || pos == size) {
            sendto(fd, "ack!", 4, 0, reinterpret_cast<const sockaddr *>(from), sizeof(*from));
            inWindow = 0;
        }
    }
    return true;
}

int RawWindowSocket(sockaddr_in *addr)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct timeval tv = {2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    int big = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    memset(addr, 0, sizeof(*addr));
    addr->sin_family = AF_INET;
    addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(addr), sizeof(*addr));
    socklen_t len = sizeof(*addr);
    getsockname(fd, reinterpret_cast<sockaddr *>(addr), &len);
    return fd;
}

void RawWindowBench()
{
    const std::vector<RTS_UI8> message = ChannelEchoBody();
    sockaddr_in echoAddr, clientAddr;
    int echoFd = RawWindowSocket(&echoAddr), clientFd = RawWindowSocket(&clientAddr);
    std::atomic<bool> stop{false};
    std::thread echo([&] {
        std::vector<RTS_UI8> buf;
        sockaddr_in from;
        while (!stop && RawWindowReceive(echoFd, &from, buf, message.size()))
            RawWindowSend(echoFd, from, buf);
    });
    const double start = Now();
    long n = 0;
    std::vector<RTS_UI8> back;
    sockaddr_in from;
    while (Now() - start < s_seconds && RawWindowSend(clientFd, echoAddr, message) &&
           RawWindowReceive(clientFd, &from, back, message.size()))
        n++;
    char line[96];
    snprintf(line, sizeof(line), "raw windowed udp: %.1f per second", n / (Now() - start));
    Print(line);
    stop = true;
    shutdown(echoFd, SHUT_RDWR);
    close(echoFd);
    echo.join();
    close(clientFd);
}

RTS_RESULT Hook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR)
{
    if (ulHook == CH_INIT2)
        ReadSettings();
    if (ulHook == CH_INIT_COMM && s_secure) {
        RTS_RESULT r = 1;
        /* No certificate of our own; the bench does not verify the peer's certificate. */
        s_tlsContext = TlsCreateContext2(RTS_INVALID_HANDLE, 4, nullptr, 1, &r);
        if (r != 0)
            Print("no TLS context");
    }
    if (ulHook == CH_COMM_CYCLE && s_peerCount != 0)
        Drive();
    if (ulHook == CH_EXIT_COMM) {
        for (int i = 0; i < s_channels; i++)
            if (s_chan[i].hSecure != RTS_INVALID_HANDLE)
                SecChClientCleanup(s_chan[i].hSecure);
        if (s_tlsContext != RTS_INVALID_HANDLE)
            TlsFreeContext(s_tlsContext);
    }
    return 0;
}

} // namespace

static constexpr ComponentFrame kFrame{.cmpId = 0x7E23, .pCm = &s_cm, .ulVersion = RTS_MAKE_VERSION(1, 0, 0, 1), .pfHook = Hook};

extern "C" __attribute__((visibility("default"))) RTS_RESULT ComponentEntry(COMPONENT_INIT_RECORD *pInitStruct)
{
    return ComponentFrameFunctions<kFrame>::Entry(pInitStruct);
}
