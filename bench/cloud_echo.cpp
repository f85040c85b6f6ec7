// Cloud link benchmark: 1 KiB and 64 KiB binary messages echoed over TLS 1.2 WebSocket on loopback
// through the WebSocket client (WsClient*, TLS socket class) against the cloud peer's echo server,
// with a python3-websockets client on the same server as the baseline of the same run. The runtime
// is brought up as the gateway starts it (the static component table), in a temporary directory
// whose store trusts the echo server's self-signed certificate.
#include "BenchRatio.h"
#include "CloudBenchPeer.h"
#include "CmpWebSocketClient.h"
#include "ComponentIds.h"
#include "Tls.h"

#include <benchmark/benchmark.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using bench_cloud::s_table;

// Times one echoed message for two clients of the same server and prints their ratio for each
// message size. Prepare creates the directory, certificate and configuration, starts the server
// and leaves its port in g_port; only then can main start the runtime and run the benchmarks. On
// the WebSocket client side, OnData and OnState record what happened in an Echo, which the
// benchmark loop checks between calls of WsClientProcess. The Python side runs for this fixed
// number of seconds and reports how many messages it managed.
constexpr double kBaselineSeconds = 3.0;

std::string g_dir;
std::string g_peerScript;
int g_port = 0;
FILE *g_echo = nullptr;
int g_echoPid = 0;

// Carries results from the callbacks to the benchmark loop through the user pointer. It lives on
// the benchmark's stack, so the client has to be deleted before that function returns, as each of
// its exits does.
struct Echo {
    std::vector<RTS_UI8> reply;
    bool bGot = false;
    RTS_UI32 ulEvent = 0;
};

void OnData(RTS_HANDLE, void *pUser, const RTS_UI8 *pData, RTS_UI32 ulLength, RTS_UI32 bBinary, RTS_UI32 bFinal)
{
    auto *e = static_cast<Echo *>(pUser);
    // Only a binary message that is final counts as a reply; anything else leaves bGot unset and
    // the loop keeps waiting. The bytes are copied so that their size can be checked after the
    // callback has returned.
    if (bBinary && bFinal) {
        e->reply.assign(pData, pData + ulLength);
        e->bGot = true;
    }
}

void OnState(RTS_HANDLE, void *pUser, RTS_UI32 ulEvent, RTS_UI32)
{
    // These three events occur on an open link. Storing them would overwrite WS_EVENT_OPEN, and
    // the echo loop would then report the link as lost.
    if (ulEvent != WS_EVENT_PING && ulEvent != WS_EVENT_PONG && ulEvent != WS_EVENT_SENT)
        static_cast<Echo *>(pUser)->ulEvent = ulEvent;
}

int Run(const std::string &cmd)
{
    return std::system(cmd.c_str());
}

bool Prepare()
{
    char tmpl[] = "/tmp/bench-cloud-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return false;
    // Set before any further step can fail, so that CleanUp finds the directory to remove.
    g_dir = tmpl;
    std::filesystem::create_directories(g_dir + "/.pki/trusted/cert");
    const std::string cert = g_dir + "/srv.crt", key = g_dir + "/srv.key";
    if (Run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost "
            "-addext extendedKeyUsage=serverAuth -keyout " + key + " -out " + cert + " >/dev/null 2>&1") != 0)
        return false;
    /* the store keeps trusted certificates in DER form */
    if (Run("openssl x509 -in " + cert + " -outform DER -out " + g_dir + "/.pki/trusted/cert/srv.der") != 0)
        return false;
    FILE *f = fopen((g_dir + "/Gateway.cfg").c_str(), "w");
    if (f == nullptr)
        return false;
    fputs(";linux\n[SysMem]\nLinux.Memlock=0\n[CmpLog]\nLogger.0.Name=PlcLog\nLogger.0.Filter=0\n", f);
    fclose(f);
    /* the echo server tells its process id, then its port; it is ended by its id, and by the kernel
       when this process dies first */
    g_echo = popen(("exec sh -c 'echo $$; exec setpriv --pdeathsig KILL /usr/bin/python3 " + g_peerScript + " echo " + cert + " " + key +
                    " </dev/null 2>/dev/null'").c_str(), "r");
    // Each exec keeps the process id, so the number that the shell prints is later that of the
    // python3 server itself. It is read first, so CleanUp can end the server even when the port
    // line never comes. The blocking fgets also makes the set-up wait until the port is known.
    char line[64] = {};
    if (g_echo == nullptr || fgets(line, sizeof(line), g_echo) == nullptr || sscanf(line, "%d", &g_echoPid) != 1 ||
        fgets(line, sizeof(line), g_echo) == nullptr || sscanf(line, "PORT %d", &g_port) != 1)
        return false;
    return chdir(g_dir.c_str()) == 0;
}

void BM_WsClientEcho(benchmark::State &state)
{
    const RTS_UI32 size = static_cast<RTS_UI32>(state.range(0));
    RTS_RESULT r = ERR_FAILED;
    RTS_HANDLE ctx = TlsCreateContext3(RTS_INVALID_HANDLE, 4, nullptr, 2, nullptr, nullptr, &r);
    Echo e;
    const std::string url = "wss://localhost:" + std::to_string(g_port) + "/";
    RTS_HANDLE h = WsClientCreate(size + 64, url.c_str(), nullptr, ctx, &e, OnData, OnState, &r);
    // A failed creation passes its own error on as rc. ERR_PENDING is the expected answer, since
    // the connection is completed by the WsClientProcess calls below.
    const RTS_RESULT rc = h != RTS_INVALID_HANDLE ? WsClientConnect(h) : r;
    if (rc != ERR_PENDING) {
        state.SkipWithError(("no connection: " + std::to_string(rc)).c_str());
        if (h != RTS_INVALID_HANDLE)
            WsClientDelete(h);
        TlsFreeContext(ctx);
        return;
    }
    /* the set-up steps do not wait inside the poll step: at most ten seconds here */
    for (int i = 0; i < 10000 && e.ulEvent != WS_EVENT_OPEN && e.ulEvent != WS_EVENT_IDLE; ++i) {
        WsClientProcess(h, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The wait ends on open, on idle or when the rounds run out, and only open goes on. Event 0 in
    // the message means that no state event was recorded.
    if (e.ulEvent != WS_EVENT_OPEN) {
        state.SkipWithError(("no upgrade: event " + std::to_string(e.ulEvent)).c_str());
        WsClientDelete(h);
        TlsFreeContext(ctx);
        return;
    }
    std::vector<RTS_UI8> msg(size, 0x5A);
    for (auto _ : state) {
        // Without this reset, the flag of the previous reply would end the wait at once.
        e.bGot = false;
        RTS_RESULT rs = WsClientSend(h, msg.data(), size, 1, 1);
        while (rs == ERR_PENDING || !e.bGot) {
            WsClientProcess(h, 1);
            if (e.ulEvent != WS_EVENT_OPEN) {
                state.SkipWithError("link lost");
                break;
            }
            // A pending send forces at least one poll step; from then on bGot alone decides when
            // the wait ends.
            rs = ERR_OK;
        }
        if (e.reply.size() != size) {
            state.SkipWithError("wrong echo");
            break;
        }
    }
    WsClientDisconnect(h, WS_CLOSE_NORMAL);
    WsClientDelete(h);
    TlsFreeContext(ctx);
}

void BM_PythonClientEcho(benchmark::State &state)
{
    const int size = static_cast<int>(state.range(0));
    for (auto _ : state) {
        const std::string cmd = "/usr/bin/python3 " + g_peerScript + " client wss://localhost:" + std::to_string(g_port) + "/ " +
                                g_dir + "/srv.crt " + std::to_string(size) + " " + std::to_string(kBaselineSeconds);
        FILE *p = popen(cmd.c_str(), "r");
        char line[64] = {};
        long msgs = 0;
        if (p == nullptr || fgets(line, sizeof(line), p) == nullptr || sscanf(line, "MSGS %ld", &msgs) != 1 || msgs <= 0) {
            if (p != nullptr)
                pclose(p);
            state.SkipWithError("baseline client failed");
            return;
        }
        pclose(p);
        // The time per message comes from the count, not from a clock here: 6,000 messages in 3 s
        // give 0.0005 s. The check above keeps a zero count out of this division.
        state.SetIterationTime(kBaselineSeconds / static_cast<double>(msgs));
    }
}

BENCHMARK(BM_WsClientEcho)->Arg(1024)->Arg(65536)->MinTime(2.0)->UseRealTime();
// One iteration already takes three seconds. Left to choose, the library would see only the tiny
// manual time per message and start the client again and again to fill its minimum time.
BENCHMARK(BM_PythonClientEcho)->Arg(1024)->Arg(65536)->Iterations(1)->UseManualTime();

} // namespace

/* Ends the echo server by its id and removes the directory, whatever the set-up reached. */
void CleanUp()
{
    // An id of 0 means that none was read, and kill() with 0 would signal this whole process
    // group. The signal has to precede pclose, which waits for the server to end.
    if (g_echoPid > 0)
        kill(g_echoPid, SIGTERM);
    g_echoPid = 0;
    if (g_echo != nullptr)
        pclose(g_echo);
    g_echo = nullptr;
    std::error_code ec;
    if (!g_dir.empty())
        std::filesystem::remove_all(g_dir, ec);
}

int main(int argc, char **argv)
{
    g_peerScript = bench_cloud::SourceFile("tests/peers/cloud_peer.py");
    if (!std::filesystem::exists(g_peerScript)) {
        fprintf(stderr, "cloud_peer.py not found (set RTS_SOURCE_DIR)\n");
        return 1;
    }
    if (!Prepare()) {
        fprintf(stderr, "set-up failed\n");
        CleanUp();
        return 1;
    }
    if (CMInit3((g_dir + "/Gateway.cfg").c_str(), s_table, 0) != ERR_OK) {
        fprintf(stderr, "the runtime did not start\n");
        CMExit();
        CleanUp();
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char *size : {"1024", "65536"}) {
        // These names repeat the arguments and options of the registrations above, so a changed
        // MinTime or Iterations has to be changed here too.
        const std::string ours = std::string("BM_WsClientEcho/") + size + "/min_time:2.000/real_time";
        const std::string base = std::string("BM_PythonClientEcho/") + size + "/iterations:1/manual_time";
        // The ratio compares times, so its inverse compares rates: 0.8 of the baseline's time is
        // 1.25 times its messages per second.
        const double t = reporter.Ratio(ours, base);
        if (t > 0)
            printf("%-56s %8.2fx the baseline's messages/s (aim >= 1.0)\n",
                   (std::string("WsClient echo ") + size + " B / python3-websockets").c_str(), 1.0 / t);
        reporter.PrintRatio(std::string("WsClient echo ") + size + " B, time per message", ours, base);
    }
    // The runtime ends while its working directory and the server still exist.
    CMExit();
    CleanUp();
    benchmark::Shutdown();
    return reporter.ExitCode();
}
