// Socket benchmarks: TCP round trips of 64-byte messages over loopback through ISysSocket against raw
// BSD sockets on one connection each, and SysSockSelect over 64 sockets with poll and with select.
#include "BenchRatio.h"
#include "SysSocketInternal.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <map>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Measures the cost of the socket layer in two ways. The round-trip benchmarks each start an
// EchoPeer, connect to it and bounce kMsg bytes per iteration, one with plain BSD calls and one
// through the ISysSocket function table; the peer uses the same kMsg and answers only once a whole
// message is in. SelectOver64 times filling a set and one SysSockSelect call, with
// syssock::g_bUsePoll switched between its two variants. main prints one ratio for each pair.
constexpr size_t kMsg = 64;

/* An echo peer on 127.0.0.1 and an ephemeral port, serving one connection in its own thread. */
struct EchoPeer {
    int listenFd = -1;
    RTS_UI16 port = 0;
    std::thread worker;

    // Binding with port 0 lets the kernel pick a free port, which getsockname reads back into port
    // in host byte order. The socket is listening before the thread starts, so a client can
    // connect even if accept has not been reached yet.
    EchoPeer()
    {
        listenFd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listenFd, (sockaddr *)&a, sizeof(a));
        listen(listenFd, 1);
        socklen_t l = sizeof(a);
        getsockname(listenFd, (sockaddr *)&a, &l);
        port = ntohs(a.sin_port);
        worker = std::thread([this] {
            int c = accept(listenFd, nullptr, nullptr);
            int one = 1;
            setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            char buf[kMsg];
            for (;;) {
                size_t got = 0;
                // TCP does not keep message boundaries: 64 bytes may arrive as 40 and then 24. A
                // result of 0 means the client closed its end, which is how the thread normally
                // finishes.
                while (got < kMsg) {
                    ssize_t n = recv(c, buf + got, kMsg - got, 0);
                    if (n <= 0) {
                        close(c);
                        return;
                    }
                    got += (size_t)n;
                }
                if (send(c, buf, kMsg, MSG_NOSIGNAL) != (ssize_t)kMsg) {
                    close(c);
                    return;
                }
            }
        });
    }
    // join returns only after the worker has seen the client's connection end, so a benchmark has
    // to close its own socket before its EchoPeer goes out of scope, or this blocks.
    ~EchoPeer()
    {
        worker.join();
        close(listenFd);
    }
};

void BM_RawBsdRoundTrip(benchmark::State &state)
{
    EchoPeer peer;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(peer.port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd, (sockaddr *)&a, sizeof(a));
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    char msg[kMsg] = {1, 2, 3}, buf[kMsg];
    for (auto _ : state) {
        send(fd, msg, kMsg, MSG_NOSIGNAL);
        size_t got = 0;
        while (got < kMsg) {
            ssize_t n = recv(fd, buf + got, kMsg - got, 0);
            if (n <= 0)
                break;
            got += (size_t)n;
        }
        benchmark::DoNotOptimize(buf);
    }
    close(fd);
}

void BM_ISysSocketRoundTrip(benchmark::State &state)
{
    EchoPeer peer;
    RTS_RESULT r;
    SYSSOCK_INSTANCE_HEAD *inst = (SYSSOCK_INSTANCE_HEAD *)SysSocket__CreateInstance(CLASSID_CSysSocket, &r);
    inst->ClassId = CLASSID_CSysSocket;
    ISysSocket *itf = (ISysSocket *)inst->QueryInterface(inst, ITFID_ISysSocket, &r);
    SOCKET_CREATE_PARAMS params = {};
    params.iKind = SOCKET_KIND_PLAIN;
    params.u.plain.iAddressFamily = SOCKET_AF_INET;
    params.u.plain.iType = SOCKET_STREAM;
    params.u.plain.iProtocol = SOCKET_IPPROTO_TCP;
    // The socket handle is kept in the instance, and the calls below pass that handle rather than
    // the instance.
    inst->hObject = itf->ISysSockCreate(inst, CLASSID_CSysSocket, &params, &r);
    SOCKET_ADDRESS a = {};
    a.sin_family = SOCKET_AF_INET;
    a.sin_port = htons(peer.port);
    a.sin_addr = htonl(INADDR_LOOPBACK);
    itf->ISysSockConnect(inst->hObject, &a, sizeof(a));
    RTS_I32 one = 1;
    itf->ISysSockSetOption(inst->hObject, SOCKET_IPPROTO_TCP, SOCKET_TCP_NODELAY, (char *)&one, sizeof(one));
    char msg[kMsg] = {1, 2, 3}, buf[kMsg];
    for (auto _ : state) {
        itf->ISysSockSend(inst->hObject, msg, kMsg, 0, &r);
        size_t got = 0;
        while (got < kMsg) {
            RTS_SSIZE n = itf->ISysSockRecv(inst->hObject, buf + got, kMsg - got, 0, &r);
            if (n <= 0)
                break;
            got += (size_t)n;
        }
        benchmark::DoNotOptimize(buf);
    }
    // Closed before the instance that holds the handle is deleted, and before peer is destroyed,
    // whose destructor waits for this connection to end.
    itf->ISysSockClose(inst->hObject);
    SysSocket__DeleteInstance(inst);
}

void SelectOver64(benchmark::State &state, bool poll)
{
    // This global stays set after the benchmark, so each variant sets it for itself and their
    // order does not matter.
    syssock::g_bUsePoll = poll;
    RTS_RESULT r;
    std::vector<RTS_HANDLE> socks;
    for (int i = 0; i < 64; i++)
        socks.push_back(SysSockCreate(SOCKET_AF_INET, SOCKET_DGRAM, 0, &r));
    /* The last socket holds a datagram, so every wait finds one ready socket. */
    SOCKET_ADDRESS a = {};
    a.sin_family = SOCKET_AF_INET;
    a.sin_addr = htonl(INADDR_LOOPBACK);
    SysSockBind(socks.back(), &a, sizeof(a));
    RTS_I32 len = sizeof(a);
    SysSockGetSockName(socks.back(), &a, &len);
    // The datagram is never received, so it stays queued and the socket remains readable through
    // the whole loop.
    SysSockSendTo(socks.front(), (char *)"x", 1, 0, &a, sizeof(a), &r);
    usleep(10000);
    SOCKET_FD_SET set;
    SOCKET_TIMEVAL tv = {0, 0};
    for (auto _ : state) {
        // A select call leaves only the ready sockets in the set, so all 64 are added again each
        // time; both variants carry that cost.
        set.fd_count = 0;
        for (RTS_HANDLE h : socks)
            SysSockFdInit(h, &set);
        RTS_I32 ready = 0;
        SysSockSelect(0, &set, nullptr, nullptr, &tv, &ready);
        benchmark::DoNotOptimize(ready);
    }
    for (RTS_HANDLE h : socks)
        SysSockClose(h);
}

void BM_SelectOver64_Poll(benchmark::State &state) { SelectOver64(state, true); }
void BM_SelectOver64_Select(benchmark::State &state) { SelectOver64(state, false); }

// The echo runs in another thread, so wall time is what shows a full round trip. These options
// extend the name with /min_time:1.000/real_time, which main repeats to find the result.
BENCHMARK(BM_RawBsdRoundTrip)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_ISysSocketRoundTrip)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_SelectOver64_Poll);
BENCHMARK(BM_SelectOver64_Select);

/* Keeps the time per iteration of every run so that the ratios can be printed at the end. */
} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatio("ISysSocket round trip / raw BSD sockets (target 1.05)",
                        "BM_ISysSocketRoundTrip/min_time:1.000/real_time", "BM_RawBsdRoundTrip/min_time:1.000/real_time");
    reporter.PrintRatio("SysSockSelect over 64 sockets, poll / select", "BM_SelectOver64_Poll", "BM_SelectOver64_Select");
    benchmark::Shutdown();
    return reporter.ExitCode();
}
