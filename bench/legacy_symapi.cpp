// Symbolic legacy API benchmark: reading 5,000 variables by name from the controller emulator.
// Requests and bytes sent against the least the comm buffer size allows, and the time of the read
// against as many bare level-4 round trips of the same blocks to the same emulator.
#include "BenchRatio.h"
#include "SymYOVAApi.h"
#include "SymYOVAVarList.h"
#include "YOVAChannelManager.h"
#include "YOVAClientApi.h"
#include "YOVASysDrv.h"

#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace {

// main has a Python script write a project file, starts the emulator on it and opens one channel
// with one variable list that the later steps share. A single read ahead of the benchmarks is
// counted in the emulator's log and set against a computed minimum; then the timed runs follow.
// The bare benchmark sends the very read blocks stored in the list, so it depends on OpenList
// having succeeded. Teardown goes through the same calls whether or not setup got to the end,
// which is why each handle has a value meaning not opened.
constexpr int kVars = 5000;
constexpr RTS_I64 kCommBuffer = 1024; /* many blocks, so that their count and filling show */
constexpr RTS_UI64 kRecord = 18, kBlockOverhead = 10 + 8; /* address record; header and project id */

std::string g_dir;
FILE *g_emu = nullptr;
int g_pid = -1, g_port = 0;
SymbolListMan *g_man = nullptr;
// Negative until a channel is open; CloseList relies on that.
RTS_I64 g_ch = -1;
SYMYOVA_VAR_LIST *g_list = nullptr;

std::string Source()
{
    const char *src = getenv("RTS_SOURCE_DIR");
    return std::string(src != nullptr ? src : ".");
}

// The emulator writes this file while LogSize and CountReads read it, so all of them take the path
// from here.
std::string LogPath() { return g_dir + "/emulator.log"; }

bool StartEmulator()
{
    char tmpl[] = "/tmp/legacy_symapi.XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return false;
    g_dir = tmpl;
    const std::string file = g_dir + "/project.sdb";
    // The project must exist before the emulator starts, since its path is passed on the
    // emulator's command line.
    const std::string write = "/usr/bin/python3 '" + Source() + "/tests/peers/sdb_writer.py' --legacy-project '" + file +
                              "' 4711 " + std::to_string(kVars);
    if (system(write.c_str()) != 0)
        return false;
    const std::string cmd = "exec sh -c 'echo $$; exec setpriv --pdeathsig KILL /usr/bin/python3 " + Source() +
                            "/tests/peers/legacy_link_emulator.py --framing l4 --services --file " + file + " --log " + LogPath() +
                            " --lifetime 600 </dev/null 2>/dev/null'";
    g_emu = popen(cmd.c_str(), "r");
    char line[64] = {};
    // First line the process id, which survives the chain of exec calls, second line the port. If
    // only the port is missing, g_pid is already set and StopEmulator can still end the process.
    return g_emu != nullptr && fgets(line, sizeof(line), g_emu) != nullptr && sscanf(line, "%d", &g_pid) == 1 &&
           fgets(line, sizeof(line), g_emu) != nullptr && sscanf(line, "PORT %d", &g_port) == 1;
}

void StopEmulator()
{
    if (g_pid > 0)
        kill(g_pid, SIGTERM);
    // Waits for the emulator to end, so it no longer writes its log when the files are removed.
    if (g_emu != nullptr)
        pclose(g_emu);
    // Empty when no directory was made. rmdir takes only an empty directory, so both files go
    // first.
    if (!g_dir.empty()) {
        unlink((g_dir + "/project.sdb").c_str());
        unlink(LogPath().c_str());
        rmdir(g_dir.c_str());
    }
}

// Valid only after StartEmulator has set g_port. Both the channel and the bare driver use it, so
// they reach the same emulator.
YOVADeviceDesc Desc()
{
    YOVADeviceDesc d = {};
    d.ulDriverType = YOVA_DRV_TCPIP_L4;
    d.u.tcp = {"127.0.0.1", static_cast<RTS_UI16>(g_port), 0};
    return d;
}

/* Channel, symbols and the list of the 5,000 variables; false when any step fails. */
bool OpenList()
{
    g_man = SymYOVACreateSymbolListMan();
    const YOVADeviceDesc d = Desc();
    g_ch = SymYOVAOpenChannelLogged2(g_man, &d, -1, 0, 0, 0, RTS_INVALID_HANDLE, 0, 0);
    SYMYOVA_SYMBOL_DESC *syms = nullptr;
    RTS_UI64 n = 0;
    if (g_ch < 0 || SymYOVALoadSymbolsEx2(g_man, g_ch, 0, 10000, 0, &syms, &n, nullptr, nullptr, nullptr, nullptr) != 1)
        return false;
    // Set before the list is defined, so that the size is already in place when the list is built.
    if (SymYOVASetCommBufferSize(g_ch, kCommBuffer) < 0)
        return false;
    std::vector<std::string> names;
    std::vector<const char *> ptrs;
    for (int i = 0; i < kVars; i++) {
        char name[16];
        // Index 42 gives fill000042, ten characters and a terminator, which fits the 16 bytes. The
        // names must match those in the project file.
        snprintf(name, sizeof(name), "fill%06d", i);
        names.emplace_back(name);
    }
    // A separate loop, because such short strings usually keep their text inside the string
    // object, and a growing vector would move it away from under the pointers.
    for (const std::string &s : names)
        ptrs.push_back(s.c_str());
    g_list = SymYOVADefineVarList(g_man, g_ch, 10000, ptrs.data(), kVars);
    return g_list != nullptr;
}

// Releases in the reverse order of OpenList, as the list needs its channel and the channel its
// manager. The tests let it run after an OpenList that stopped halfway.
void CloseList()
{
    if (g_list != nullptr)
        SymYOVADeleteVarList(g_ch, g_list);
    if (g_ch >= 0)
        SymYOVACloseChannel(g_man, g_ch);
    if (g_man != nullptr)
        SymYOVADeleteSymbolListMan(g_man);
}

bool ReadAll()
{
    PlcVarValue **values = nullptr;
    RTS_UI64 count = 0;
    if (SymYOVAUpdateVarList(g_ch, 10000, g_list, &values, &count) != 1 || count != static_cast<RTS_UI64>(kVars))
        return false;
    // Checks each value, so a read that brings back only part of them fails instead of looking
    // fast. The check is inside the timed part of BM_SymApiRead5000.
    for (RTS_UI64 i = 0; i < count; i++)
        if (values[i] == nullptr || !values[i]->bValid)
            return false;
    return true;
}

/* Requests of service 46 and their bytes in the emulator's log from byte offset `from` on, and
   the level-4 messages of any service. */
void CountReads(std::streamoff from, RTS_UI64 &requests, RTS_UI64 &bytes, RTS_UI64 &messages)
{
    std::ifstream in(LogPath());
    // Skips what was logged earlier, such as the loading of the symbols.
    in.seekg(from);
    std::string line;
    requests = bytes = messages = 0;
    while (std::getline(in, line)) {
        if (line.find("\"ev\": \"request\"") != std::string::npos)
            messages++;
        if (line.find("\"ev\": \"vars\"") == std::string::npos || line.find("\"service\": 46") == std::string::npos)
            continue;
        const size_t at = line.find("\"len\": ");
        if (at == std::string::npos)
            continue;
        requests++;
        // The searched text is 7 characters long, so the number starts at at + 7, and strtoull
        // stops at the first character that is no digit.
        bytes += strtoull(line.c_str() + at + 7, nullptr, 10);
    }
}

std::streamoff LogSize()
{
    // Opening at the end makes tellg return the size. A log that cannot be opened counts as 0, so
    // counting would then start at the beginning.
    std::ifstream in(LogPath(), std::ios::ate);
    return in ? static_cast<std::streamoff>(in.tellg()) : 0;
}

void BM_SymApiRead5000(benchmark::State &state)
{
    for (auto _ : state) {
        if (!ReadAll()) {
            state.SkipWithError("read failed");
            break;
        }
    }
}

void BM_BareL4RoundTrips(benchmark::State &state)
{
    YOVASysDrvTcpIpL4 d;
    d.SetBlockSize(0, 0);
    const YOVADeviceDesc desc = Desc();
    if (d.Open(&desc) != 0) {
        state.SkipWithError("no connection");
        return;
    }
    // One buffer for the largest reply serves all blocks, so the loop itself allocates nothing for
    // replies.
    RTS_UI64 most = 0;
    for (RTS_UI64 b = 0; b < g_list->ulReadBlocks; b++)
        most = std::max(most, g_list->pulReplySizes[b]);
    std::vector<RTS_UI8> reply(most + 64);
    for (auto _ : state) {
        // One iteration goes through all blocks in turn and so matches one whole read of the
        // variables.
        for (RTS_UI64 b = 0; b < g_list->ulReadBlocks; b++) {
            if (d.SendMessage(1, g_list->ppReadBlocks[b], g_list->pulReadSizes[b], YOVA_FLAG_SYNCHRONOUS, 10000) != 0 ||
                d.ReadReply(1, reply.data(), reply.size(), 1) <= 0) {
                state.SkipWithError("exchange failed");
                return;
            }
        }
    }
}

BENCHMARK(BM_SymApiRead5000)->MinTime(2.0)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareL4RoundTrips)->MinTime(2.0)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    // Stays 1 unless the whole run gets through; only then does the reporter decide.
    int rc = 1;
    YOVAChannelManagerHook(CH_INIT2, 0, 0);
    if (!StartEmulator()) {
        fprintf(stderr, "legacy_link_emulator.py did not start (set RTS_SOURCE_DIR)\n");
    } else if (!OpenList()) {
        fprintf(stderr, "no channel, symbols or variable list (last error %ld)\n", static_cast<long>(SymYOVAGetLastError(g_ch)));
    } else {
        // Taken right before the read, so that CountReads sees this one read and not the setup.
        const std::streamoff before = LogSize();
        if (!ReadAll()) {
            fprintf(stderr, "reading the variables failed (last error %ld)\n", static_cast<long>(SymYOVAGetLastError(g_ch)));
        } else {
            RTS_UI64 requests = 0, bytes = 0, messages = 0;
            CountReads(before, requests, bytes, messages);
            const RTS_UI64 C = g_list->pSymbolList->ulCommBufferSize;
            // With a size of 1024, (1024 - 18) / 18 gives 55 records per block. A size that leaves
            // no room gives 0 instead of wrapping around.
            const RTS_UI64 perBlock = C > kBlockOverhead ? (C - kBlockOverhead) / kRecord : 0;
            // Rounds up: 5,000 variables at 55 per block need 91 requests, and the minimum is then
            // 90,000 + 91 * 18 = 91,638 bytes.
            const RTS_UI64 minRequests = perBlock != 0 ? (kVars + perBlock - 1) / perBlock : 0;
            const RTS_UI64 minBytes = kVars * kRecord + minRequests * kBlockOverhead;
            RatioReporter reporter;
            benchmark::RunSpecifiedBenchmarks(&reporter);
            printf("Comm buffer size %llu: %llu messages, %llu read requests (minimum %llu), %llu bytes sent (minimum %llu)\n",
                   static_cast<unsigned long long>(C), static_cast<unsigned long long>(messages),
                   static_cast<unsigned long long>(requests),
                   static_cast<unsigned long long>(minRequests), static_cast<unsigned long long>(bytes),
                   static_cast<unsigned long long>(minBytes));
            if (minRequests != 0 && minBytes != 0)
                printf("%-56s %8.3fx requests, %8.3fx bytes of the minimum (target 1.05)\n", "Read of 5,000 legacy variables",
                       static_cast<double>(requests) / static_cast<double>(minRequests),
                       static_cast<double>(bytes) / static_cast<double>(minBytes));
            reporter.PrintRatio("Read of 5,000 variables / bare level-4 round trips (target 1.5)",
                                "BM_SymApiRead5000/min_time:2.000/real_time", "BM_BareL4RoundTrips/min_time:2.000/real_time");
            // Only the reporter sets the exit code; the request and byte ratios above are just
            // printed.
            rc = reporter.ExitCode();
        }
    }
    // The channel is closed while the emulator still runs, and the channel manager's exit hook
    // comes after both.
    CloseList();
    StopEmulator();
    YOVAChannelManagerHook(CH_EXIT2, 0, 0);
    benchmark::Shutdown();
    return rc;
}
