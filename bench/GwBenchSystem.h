// What the gateway-client benchmarks share: the component table of the benchmark's system with the
// random source of the signaling links' tokens, and the gateway binary of this build started beside the
// benchmark in a directory of its own until the end of the run.
#pragma once

#include "CM.h"
#include "ComponentFrame.h"
#include "CmpGwClient.h"
#include "CmpGwClientCommDrvTcp.h"
#include "CmpLog.h"
#include "CmpMemPool.h"
#include "CmpSettings.h"
#include "CryptoApi.h"

#include <signal.h>
#include <sys/prctl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern "C" {
RTS_RESULT CmpEventMgr__Entry(COMPONENT_INIT_RECORD *);
RTS_RESULT SysFile__Entry(COMPONENT_INIT_RECORD *);
RTS_RESULT SysMem__Entry(COMPONENT_INIT_RECORD *);
RTS_RESULT SysOut__Entry(COMPONENT_INIT_RECORD *);
RTS_RESULT SysTime__Entry(COMPONENT_INIT_RECORD *);
RTS_RESULT SysSem__Entry(COMPONENT_INIT_RECORD *);
RTS_RESULT SysTask__Entry(COMPONENT_INIT_RECORD *);
RTS_RESULT SysEvent__Entry(COMPONENT_INIT_RECORD *);
RTS_RESULT SysSocket__Entry(COMPONENT_INIT_RECORD *);
}

namespace gwbench {

inline RTS_RESULT BenchRandom(RTS_UI32 n, RtsByteString *p)
{
    static std::mt19937 gen(std::random_device{}());
    for (RTS_UI32 i = 0; i < n; i++)
        p->pByData[i] = static_cast<RTS_UI8>(gen());
    p->ui32Len = n;
    return ERR_OK;
}
inline const EXPORT_TABLE_ROW s_randomExports[] = {{(void *)BenchRandom, "CryptoGenerateRandomNumber", 0, 0},
                                                   EXPORT_TABLE_END};
/* The random source component, the signaling links' tokens. */
inline constexpr ComponentFrame kRandomFrame{.cmpId = 0x7F48, .pExports = s_randomExports};
inline constexpr auto RandomEntry = &ComponentFrameFunctions<kRandomFrame>::Entry;

/* The benchmark's component table: the core, the random source, the gateway client and its TCP
   driver, then the extra rows. */
inline std::vector<STATIC_COMPONENT_ROW> ClientTable(std::initializer_list<STATIC_COMPONENT_ROW> extra)
{
    std::vector<STATIC_COMPONENT_ROW> t = {
        {"CmpMemPool", CmpMemPool__Entry, 0},   {"CmpLog", CmpLog__Entry, 0},     {"CmpSettings", CmpSettings__Entry, 0},
        {"CmpEventMgr", CmpEventMgr__Entry, 0}, {"SysFile", SysFile__Entry, 1},   {"SysMem", SysMem__Entry, 1},
        {"SysOut", SysOut__Entry, 1},           {"SysTime", SysTime__Entry, 1},   {"SysSem", SysSem__Entry, 1},
        {"SysTask", SysTask__Entry, 1},         {"SysEvent", SysEvent__Entry, 1}, {"SysSocket", SysSocket__Entry, 1},
        {"CmpBenchRandom", RandomEntry, 0},     {"CmpGwClient", CmpGwClient__Entry, 0},
        {"CmpGwClientCommDrvTcp", CmpGwClientCommDrvTcp__Entry, 0},
    };
    t.insert(t.end(), extra.begin(), extra.end());
    t.push_back({nullptr, nullptr, 0});
    return t;
}

/* The gateway binary of this build in its own directory, until the end of the run. */
struct GatewayProcess {
    pid_t pid = -1;
    std::string dir;
    bool Start(const std::string &config = ";linux\n[SysMem]\nLinux.Memlock=0\n")
    {
        std::error_code ec;
        const std::filesystem::path binary = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path() / "pelmoracontrol";
        char tmpl[] = "/tmp/gwclientbenchgwXXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            return false;
        dir = tmpl;
        std::ofstream(dir + "/Gateway.cfg") << config;
        const std::string out = dir + "/out.txt";
        pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL); /* the gateway ends with the benchmark however it ends */
            if (chdir(dir.c_str()) != 0 || freopen(out.c_str(), "w", stdout) == nullptr)
                _exit(126);
            execl(binary.c_str(), binary.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 400; i++) {
            std::ifstream f(out);
            const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
            if (text.find("Gateway reachable at") != std::string::npos && text.find("Pelmora Control ready") != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    ~GatewayProcess()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        std::error_code ec;
        if (!dir.empty())
            std::filesystem::remove_all(dir, ec);
    }
};

} // namespace gwbench
