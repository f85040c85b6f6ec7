// TLS sockets against the library's own command-line client on the same openssl s_server in the
// same run: new TLS 1.2 handshakes per second of mode-2 sockets versus "openssl s_time -new", and
// 64 MiB sent through a TLS socket versus "openssl s_client" piping the same bytes.
#include "BenchRatio.h"
#include "BenchTempDir.h"
#include "CryptoComponentStart.h"

#include "ComponentIds.h"
#include "ComponentModel.h"
#include "CryptoApiInternal.h"
#include "OpenSSLInternal.h"
#include "SysCrypto.h"
#include "SysSocket.h"
#include "Tls.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t kBulkBytes = 64u << 20;
int g_port = 0;
RTS_HANDLE g_ctx = RTS_INVALID_HANDLE;
RTS_HANDLE g_inst = nullptr;
ISysSocket *g_itf = nullptr;

/* A connected mode-2 TLS socket with its handshake done, or -1. */
RTS_HANDLE ConnectedSocket()
{
    SOCKET_CREATE_PARAMS p = {};
    p.iKind = SOCKET_KIND_TLS;
    p.u.hTlsContext = g_ctx;
    RTS_RESULT r = ERR_FAILED;
    RTS_HANDLE h = g_itf->ISysSockCreate(g_itf->pInstance, CLASSID_CCmpOpenSSL, &p, &r);
    if (h == RTS_INVALID_HANDLE)
        return h;
    SOCKET_ADDRESS a = {};
    a.sin_family = SOCKET_AF_INET;
    a.sin_port = SysSockHtons(static_cast<RTS_UI16>(g_port));
    SysSockInetAddr("127.0.0.1", &a.sin_addr);
    for (int i = 0; i < 200000; ++i) {
        r = g_itf->ISysSockConnect(h, &a, sizeof(a));
        if (r != ERR_SOCK_WOULD_BLOCK)
            break;
        std::this_thread::yield();
    }
    if (r != ERR_OK) {
        g_itf->ISysSockClose(h);
        return RTS_INVALID_HANDLE;
    }
    return h;
}

void BM_TlsNewHandshake(benchmark::State &state)
{
    for (auto _ : state) {
        RTS_HANDLE h = ConnectedSocket();
        if (h == RTS_INVALID_HANDLE) {
            state.SkipWithError("handshake failed");
            break;
        }
        g_itf->ISysSockClose(h);
    }
}
BENCHMARK(BM_TlsNewHandshake)->Unit(benchmark::kMicrosecond)->MinTime(3.0)->UseRealTime();

void BM_TlsSend64MiB(benchmark::State &state)
{
    std::vector<char> chunk(16384, 'x');
    for (auto _ : state) {
        RTS_HANDLE h = ConnectedSocket();
        if (h == RTS_INVALID_HANDLE) {
            state.SkipWithError("handshake failed");
            break;
        }
        size_t sent = 0;
        while (sent < kBulkBytes) {
            RTS_RESULT r = ERR_FAILED;
            RTS_SSIZE n = g_itf->ISysSockSend(h, chunk.data(), chunk.size(), 0, &r);
            if (n > 0)
                sent += static_cast<size_t>(n);
            else if (r == ERR_SOCK_WOULD_BLOCK || r == ERR_TLS_WANT_WRITE)
                std::this_thread::yield();
            else
                break;
        }
        g_itf->ISysSockClose(h);
        if (sent < kBulkBytes) {
            state.SkipWithError("send failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBulkBytes));
}
BENCHMARK(BM_TlsSend64MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

/* Handshakes per second of "openssl s_time -new" (real time) on the same server. */
double STimeRate()
{
    const std::string cmd = "openssl s_time -connect 127.0.0.1:" + std::to_string(g_port) + " -new -time 5 -tls1_2 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return -1.0;
    char line[512];
    double rate = -1.0;
    while (fgets(line, sizeof(line), p) != nullptr) {
        long count = 0, seconds = 0;
        if (sscanf(line, "%ld connections in %ld real seconds", &count, &seconds) == 2 && seconds > 0)
            rate = static_cast<double>(count) / static_cast<double>(seconds);
    }
    pclose(p);
    return rate;
}

/* Seconds "openssl s_client" needs to pipe 64 MiB to the same server. */
double SClientSeconds()
{
    const std::string cmd = "head -c " + std::to_string(kBulkBytes) + " /dev/zero | openssl s_client -connect 127.0.0.1:" +
                            std::to_string(g_port) + " -tls1_2 >/dev/null 2>&1";
    const auto t0 = std::chrono::steady_clock::now();
    if (system(cmd.c_str()) != 0)
        return -1.0;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void PrintRate(const char *label, double ours, double library)
{
    if (ours > 0 && library > 0)
        printf("%-52s %.2fx the command line's rate (%.1f vs %.1f per second)\n", label, ours / library, ours, library);
    else
        printf("%-52s not measured\n", label);
}

/* openssl s_server in a process group of its own, its standard input open while it runs; what it
   prints is drained so that it never waits on its output, after its "ACCEPT" line was written to
   "port.txt". A watcher in the group reads a pipe whose other end only this process holds: when
   this process ends, however it ends, the watcher ends the whole group. */
class Server {
public:
    Server()
    {
        int life[2];
        if (pipe2(life, O_CLOEXEC) != 0)
            return;
        pid_ = fork();
        if (pid_ < 0) {
            close(life[0]);
            close(life[1]);
            return;
        }
        if (pid_ == 0) {
            setpgid(0, 0);
            /* the watcher's end as descriptor 3, without the close-on-exec flag */
            if (life[0] == 3)
                fcntl(3, F_SETFD, 0);
            else
                dup2(life[0], 3);
            execl("/bin/sh", "sh", "-c",
                  "{ cat <&3 >/dev/null; kill -TERM 0; } & exec 3<&-; "
                  "sleep 3600 | openssl s_server -accept 127.0.0.1:0 -cert srv.crt -key srv.key -tls1_2 2>&1 | "
                  "{ sed -u -n '/^ACCEPT/{p;q}' > port.txt; cat >/dev/null; }",
                  static_cast<char *>(nullptr));
            _exit(127);
        }
        close(life[0]);
        life_ = life[1];
        for (int i = 0; i < 500 && port_ == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (FILE *f = fopen("port.txt", "r")) {
                if (fscanf(f, "ACCEPT 127.0.0.1:%d", &port_) != 1)
                    port_ = 0;
                fclose(f);
            }
        }
    }
    ~Server()
    {
        if (pid_ > 0) {
            kill(-pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (life_ >= 0)
            close(life_);
    }
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;
    int Port() const { return port_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
    int life_ = -1;
};

} // namespace

int main(int argc, char **argv)
{
    BenchTempDir dir("benchtls");
    if (!dir.Ok())
        return 1;
    if (system("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=bench -days 2 "
               "-keyout srv.key -out srv.crt >/dev/null 2>&1") != 0)
        return 1;
    if (!bench_crypto::Start())
        return 1;
    int rc = 1;
    {
        Server server;
        g_port = server.Port();
        RTS_RESULT r = ERR_FAILED;
        g_ctx = TlsCreateContext3(RTS_INVALID_HANDLE, 4, nullptr, 1, nullptr, nullptr, &r);
        g_inst = CmpOpenSSL__CreateInstance(CLASSID_CCmpOpenSSL, &r);
        g_itf = g_inst != nullptr ? static_cast<ISysSocket *>(CmpOpenSSLQueryInterface(g_inst, ITFID_ISysSocket, &r)) : nullptr;
        if (g_port != 0 && g_ctx != RTS_INVALID_HANDLE && g_itf != nullptr) {
            const double sTime = STimeRate();
            const double sClient = SClientSeconds();
            benchmark::Initialize(&argc, argv);
            RatioReporter reporter;
            benchmark::RunSpecifiedBenchmarks(&reporter);
            const double usHandshake = reporter.Time("BM_TlsNewHandshake/min_time:3.000/real_time");
            const double msBulk = reporter.Time("BM_TlsSend64MiB/iterations:3/real_time");
            PrintRate("New TLS 1.2 handshakes (s_time -new)", usHandshake > 0 ? 1e6 / usHandshake : -1.0, sTime);
            PrintRate("64 MiB through a TLS socket, MiB (s_client pipe)", msBulk > 0 ? 64e3 / msBulk : -1.0,
                      sClient > 0 ? 64.0 / sClient : -1.0);
            benchmark::Shutdown();
            rc = reporter.ExitCode();
        }
        if (g_inst != nullptr)
            CmpOpenSSL__DeleteInstance(g_inst);
        if (g_ctx != RTS_INVALID_HANDLE)
            TlsFreeContext(g_ctx);
    }
    bench_crypto::Stop();
    return rc;
}
