// What the gateway-client benchmarks share: the random source of the signaling links' tokens as a
// component of the benchmark's system, and the gateway binary of this build started beside the
// benchmark in a directory of its own until the end of the run.
#pragma once

#include "CM.h"
#include "CryptoApi.h"

#include <signal.h>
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

namespace gwbench {

inline COMPONENT_INIT_RECORD &RandomCm()
{
    static COMPONENT_INIT_RECORD cm;
    return cm;
}
inline RTS_RESULT BenchRandom(RTS_UI32 n, RtsByteString *p)
{
    static std::mt19937 gen(std::random_device{}());
    for (RTS_UI32 i = 0; i < n; i++)
        p->pByData[i] = static_cast<RTS_UI8>(gen());
    p->ui32Len = n;
    return ERR_OK;
}
inline RTS_RESULT RandomExport()
{
    static const EXPORT_TABLE_ROW rows[] = {{(void *)BenchRandom, "CryptoGenerateRandomNumber", 0, 0}, {nullptr, nullptr, 0, 0}};
    return RandomCm().pfCMRegisterAPI(rows, nullptr, 0, 0x7F48);
}
inline RTS_RESULT RandomNone() { return ERR_OK; }
inline RTS_UI32 RandomVersion() { return RTS_COMPONENT_VERSION; }
inline RTS_RESULT RandomHook(RTS_UI32, RTS_UINTPTR, RTS_UINTPTR) { return ERR_OK; }
/* Entry of the random source component. */
inline RTS_RESULT RandomEntry(COMPONENT_INIT_RECORD *p)
{
    RandomCm() = *p;
    p->CmpId = 0x7F48;
    p->pfExportFunctions = RandomExport;
    p->pfImportFunctions = RandomNone;
    p->pfGetVersion = RandomVersion;
    p->pfHookFunction = RandomHook;
    return ERR_OK;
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
