// Test helpers of the legacy link: the emulator started as a child process, its event log read
// back, and the serial pair of socat with the settings that point the serial layer at it.
#pragma once

#include <gtest/gtest.h>

#include "../support/TempDir.h"
#include "../SysSem/SettingsFile.h"
#include "SysCom.h"
#include "YOVAClientApi.h"
#include "YOVASysDrv.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace legacytest {

inline std::string SourceDir()
{
    const char *p = getenv("RTS_SOURCE_DIR");
    return p != nullptr ? p : ".";
}

/* A child process whose first output line is read back; killed and reaped when the object goes. */
class Child {
public:
    Child(const std::vector<std::string> &args)
    {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        std::vector<char *> argv;
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(fds[1]);
        out_ = fds[0];
    }
    ~Child()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0)
            close(out_);
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    /* The first output line, waiting at most ten seconds. */
    std::string FirstLine()
    {
        std::string line;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end) {
            pollfd p = {out_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            char c;
            if (read(out_, &c, 1) != 1)
                break;
            if (c == '\n')
                return line;
            line.push_back(c);
        }
        return line;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
};

/* One event line of the emulator's log. */
struct Event {
    std::string text;
    bool Is(const std::string &ev) const { return text.find("\"ev\": \"" + ev + "\"") != std::string::npos; }
    long long Int(const std::string &field) const
    {
        std::smatch m;
        std::regex re("\"" + field + "\": (-?[0-9.]+)");
        return std::regex_search(text, m, re) ? std::stoll(m[1]) : -1;
    }
    double Num(const std::string &field) const
    {
        std::smatch m;
        std::regex re("\"" + field + "\": (-?[0-9.e+-]+)");
        return std::regex_search(text, m, re) ? std::stod(m[1]) : -1;
    }
};

/* The emulator of the controller's end, serving one framing. */
class Emulator {
public:
    /* TCP when serialPath is empty, else the given device file. */
    Emulator(const TempDir &dir, const std::vector<std::string> &options, const std::string &serialPath = "")
        : log_(dir.Path("emulator.log"))
    {
        std::vector<std::string> args = {"/usr/bin/python3", SourceDir() + "/tests/peers/legacy_link_emulator.py", "--log", log_};
        args.insert(args.end(), options.begin(), options.end());
        if (!serialPath.empty()) {
            args.push_back("--serial");
            args.push_back(serialPath);
        }
        child_ = std::make_unique<Child>(args);
        const std::string first = child_->FirstLine();
        if (first.rfind("PORT ", 0) == 0)
            port_ = static_cast<RTS_UI16>(std::stoi(first.substr(5)));
        ready_ = first == "READY" || port_ != 0;
    }
    bool Ready() const { return ready_; }
    RTS_UI16 Port() const { return port_; }
    std::vector<Event> Events() const
    {
        std::vector<Event> out;
        std::ifstream in(log_);
        for (std::string line; std::getline(in, line);)
            out.push_back({line});
        return out;
    }
    std::vector<Event> Events(const std::string &ev) const
    {
        std::vector<Event> out;
        for (const Event &e : Events())
            if (e.Is(ev))
                out.push_back(e);
        return out;
    }

private:
    std::string log_;
    std::unique_ptr<Child> child_;
    RTS_UI16 port_ = 0;
    bool ready_ = false;
};

/* A socat pseudo-terminal pair: "gw" for the serial layer (as port 1), "peer" for the emulator. */
class PtyPair {
public:
    explicit PtyPair(const TempDir &dir) : gw_(dir.Path("gw")), peer_(dir.Path("peer"))
    {
        child_ = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/socat", "pty,raw,echo=0,link=" + gw_,
                                                                  "pty,raw,echo=0,link=" + peer_});
        for (int i = 0; i < 500 && (access(gw_.c_str(), F_OK) != 0 || access(peer_.c_str(), F_OK) != 0); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        settings_ = std::make_unique<SettingsFile>("[SysCom]\nLinux.Devicefile.1=" + gw_ + "\n");
        COMPONENT_INIT_RECORD rec = {};
        SysCom__Entry(&rec);
        rec.pfHookFunction(CH_INIT2, 0, 0);
    }
    bool Ready() const { return access(gw_.c_str(), F_OK) == 0 && access(peer_.c_str(), F_OK) == 0; }
    const std::string &PeerPath() const { return peer_; }

private:
    std::string gw_, peer_;
    std::unique_ptr<Child> child_;
    std::unique_ptr<SettingsFile> settings_;
};

inline YOVADeviceDesc TcpDesc(RTS_UI64 type, const char *host, RTS_UI16 port)
{
    YOVADeviceDesc d = {};
    d.ulDriverType = type;
    YOVATcpIpParams &t = type == YOVA_DRV_TCPIP_L2_ROUTE ? d.u.route.tcp : d.u.tcp;
    t.pszAddress = host;
    t.usPort = port;
    return d;
}

/* A legacy symbol file of the independent writer: the project id, a 200-byte structure "big" and
   fillers extra variables; false when the writer fails. */
inline bool WriteLegacyProject(const std::string &path, long long id, int fillers = 0)
{
    const std::string cmd = "/usr/bin/python3 '" + SourceDir() + "/tests/peers/sdb_writer.py' --legacy-project '" + path + "' " +
                            std::to_string(id) + " " + std::to_string(fillers);
    return system(cmd.c_str()) == 0;
}

/* A fresh emulator answering the controller services over level 4 and a channel on it (the
   descriptor is kept by the caller); a negative result when either fails. */
inline RTS_I64 OpenServices(std::unique_ptr<Emulator> &emu, const TempDir &dir, std::vector<std::string> options, YOVADeviceDesc &desc)
{
    options.insert(options.begin(), {"--framing", "l4", "--services"});
    emu = std::make_unique<Emulator>(dir, options);
    if (!emu->Ready())
        return -1000;
    desc = TcpDesc(YOVA_DRV_TCPIP_L4, "127.0.0.1", emu->Port());
    return YOVAOpenChannelNoLog(YOVA_DRV_TCPIP_L4, &desc, 0, 0);
}

inline YOVADeviceDesc SerialDesc(RTS_I32 port, RTS_I32 baud, RTS_I32 parity = 0, RTS_I32 stop = 0)
{
    YOVADeviceDesc d = {};
    d.ulDriverType = YOVA_DRV_RS232;
    d.u.serial = {port, baud, parity, stop};
    return d;
}

/* Waits until the channel's oldest entry has a state of 2 or more; that state, or 1 after about
   ten seconds. */
inline RTS_I64 WaitEntry(YOVADrvBase &drv, RTS_I64 channel)
{
    for (int i = 0; i < 2000; i++) {
        const RTS_I64 s = drv.GetChannelState(channel);
        if (s >= YOVA_STATE_REPLY)
            return s;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return drv.GetChannelState(channel);
}

/* The oldest entry of the channel, removed. */
inline std::vector<RTS_UI8> TakeEntry(YOVADrvBase &drv, RTS_I64 channel)
{
    const RTS_I64 n = drv.GetReplySize(channel);
    std::vector<RTS_UI8> out(n > 0 ? static_cast<size_t>(n) : 0);
    drv.ReadReply(channel, out.data(), out.size(), 1);
    return out;
}

inline RTS_I64 ErrorCode(const std::vector<RTS_UI8> &record)
{
    RTS_I64 code = 0;
    if (record.size() >= 8)
        memcpy(&code, record.data(), 8);
    return code;
}

inline std::vector<RTS_UI8> Pattern(size_t n, RTS_UI8 seed = 0)
{
    std::vector<RTS_UI8> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = static_cast<RTS_UI8>(i * 7 + seed);
    return v;
}

} // namespace legacytest
