// An openssl s_server or s_client started by a test on 127.0.0.1 with an ephemeral port, stopped
// (by its own process id) when the test ends.
#pragma once

#include "SysSocket.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

class TlsPeer {
public:
    /* Starts "openssl <args>"; for s_server waits for its "ACCEPT 127.0.0.1:<port>" line. */
    explicit TlsPeer(const std::vector<std::string> &args, bool bServer = true)
    {
        int out[2], in[2];
        if (pipe(out) != 0)
            return;
        if (pipe(in) != 0) {
            close(out[0]);
            close(out[1]);
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            /* Standard input stays open while the peer lives: an s_server ends at its end. */
            dup2(in[0], 0);
            close(in[1]);
            dup2(out[1], 1);
            dup2(out[1], 2);
            close(out[0]);
            /* "__python__" as the first argument runs a python3 script instead of openssl. */
            const bool python = !args.empty() && args[0] == "__python__";
            const char *prog = python ? "/usr/bin/python3" : "openssl";
            std::vector<char *> argv;
            argv.push_back(const_cast<char *>(prog));
            for (size_t i = python ? 1 : 0; i < args.size(); ++i)
                argv.push_back(const_cast<char *>(args[i].c_str()));
            argv.push_back(nullptr);
            execvp(prog, argv.data());
            _exit(127);
        }
        close(out[1]);
        close(in[0]);
        in_ = in[1];
        out_ = fdopen(out[0], "r");
        if (!bServer || out_ == nullptr)
            return;
        char line[512];
        while (fgets(line, sizeof(line), out_) != nullptr) {
            output_ += line;
            int port = 0;
            if (sscanf(line, "ACCEPT 127.0.0.1:%d", &port) == 1) {
                port_ = port;
                break;
            }
        }
    }
    ~TlsPeer()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ != nullptr)
            fclose(out_);
        if (in_ >= 0)
            close(in_);
    }
    TlsPeer(const TlsPeer &) = delete;
    TlsPeer &operator=(const TlsPeer &) = delete;
    int Port() const { return port_; }
    /* Reads the peer's output until a line contains the text (or the peer ends). */
    bool WaitFor(const std::string &text)
    {
        if (output_.find(text) != std::string::npos)
            return true;
        char line[512];
        while (out_ != nullptr && fgets(line, sizeof(line), out_) != nullptr) {
            output_ += line;
            if (output_.find(text) != std::string::npos)
                return true;
        }
        return false;
    }
    /* Waits for the peer to end; its exit status. */
    int Wait()
    {
        int st = -1;
        if (pid_ > 0 && waitpid(pid_, &st, 0) == pid_)
            pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    const std::string &Output() const { return output_; }

private:
    pid_t pid_ = -1;
    FILE *out_ = nullptr;
    int in_ = -1;
    int port_ = 0;
    std::string output_;
};

inline SOCKET_ADDRESS Loopback(int port)
{
    SOCKET_ADDRESS a = {};
    a.sin_family = SOCKET_AF_INET;
    a.sin_port = SysSockHtons(static_cast<RTS_UI16>(port));
    SysSockInetAddr("127.0.0.1", &a.sin_addr);
    return a;
}
