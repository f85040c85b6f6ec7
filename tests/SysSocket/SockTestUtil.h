// Helpers of the SysSocket tests: a settings table the component reads from, loopback sockets on
// ephemeral ports, and a child process run inside a network namespace the test creates.
#pragma once

#include "SysSocketInternal.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <functional>
#include <vector>
#include <map>
#include <sched.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace socktest {

/* Settings of [SysSocket] as the component sees them; keys missing from the table give the default. */
inline std::map<std::string, std::string> &Settings()
{
    // One table serves the whole process. A child started by NetNs::InNs works on its own copy, so
    // settings made in the body never reach the parent.
    static std::map<std::string, std::string> s;
    return s;
}

// A missing key still writes the default to *pi, although the result is ERR_FAILED. Base 0 lets
// the text choose its notation: "0x10" gives 16, "010" gives 8.
inline RTS_RESULT FakeGetInt(const char *, const char *k, RTS_I32 *pi, RTS_I32 d, RTS_I32)
{
    auto it = Settings().find(k);
    *pi = it == Settings().end() ? d : (RTS_I32)strtol(it->second.c_str(), nullptr, 0);
    return it == Settings().end() ? ERR_FAILED : ERR_OK;
}

// *piLen is read as the buffer size and not written back. snprintf cuts a longer value to *piLen -
// 1 characters and terminates it; a null default counts as an empty text.
inline RTS_RESULT FakeGetString(const char *, const char *k, char *p, RTS_I32 *piLen, const char *d, RTS_I32)
{
    auto it = Settings().find(k);
    std::string v = it == Settings().end() ? (d ? d : "") : it->second;
    snprintf(p, (size_t)*piLen, "%s", v.c_str());
    return it == Settings().end() ? ERR_FAILED : ERR_OK;
}

// Unlike FakeGetString this ignores the default: a missing key gives an empty text, so p needs
// room for at least one character.
inline RTS_RESULT FakeGetWString(const char *, const char *k, RTS_WCHAR *p, RTS_I32 *piLen, const RTS_WCHAR *, RTS_I32)
{
    auto it = Settings().find(k);
    if (it == Settings().end()) {
        p[0] = 0;
        return ERR_FAILED;
    }
    syssock::CToW(it->second.c_str(), p, (RTS_SIZE)*piLen);
    return ERR_OK;
}

// Replaces an existing value. v must not be null, because a std::string is assigned from it.
inline RTS_RESULT FakeSetString(const char *, const char *k, const char *v, RTS_I32)
{
    Settings()[k] = v;
    return ERR_OK;
}

inline RTS_RESULT FakeRemoveKey(const char *, const char *k) { return Settings().erase(k) ? ERR_OK : ERR_NO_OBJECT; }

// Swaps the component's settings functions for the fakes and puts the saved ones back at the end
// of the scope. The constructor empties the table, so a test must fill Settings() after creating
// the scope, and before the component reads it.
struct FakeSettingsScope {
    FakeSettingsScope()
    {
        Settings().clear();
        saved = syssock::g_settings;
        syssock::g_settings = {FakeGetInt, FakeGetString, FakeGetWString, FakeSetString, FakeRemoveKey};
    }
    ~FakeSettingsScope()
    {
        syssock::g_settings = saved;
        Settings().clear();
    }
    syssock::SettingsAccess saved;
};

/* Events as the component sees them: every post is recorded and may be answered by a handler. */
struct FakeEvents {
    struct Post {
        RTS_UI32 eventId;
        RTS_UI16 paramId;
        RTS_RESULT result; /* the record's result after the handler, where the record has one */
    };
    std::vector<Post> posts;
    // Keyed by event id. A handler runs inside Post2, before the post returns, so what it writes
    // into the record is there when the component looks at it again.
    std::map<RTS_UI32, std::function<void(void *)>> handlers;
    // The event functions are plain static functions without an object, so they find the active
    // FakeEvents here. There is one slot, and the destructor sets it to null: two objects must not
    // overlap.
    static FakeEvents *&Current()
    {
        static FakeEvents *p = nullptr;
        return p;
    }
    // The handle is the event id itself, which Post2 casts back. Nothing is allocated, so Remove
    // has nothing to free.
    static RTS_HANDLE Create(RTS_UI32 id, CMPID, RTS_RESULT *pResult)
    {
        if (pResult)
            *pResult = ERR_OK;
        return (RTS_HANDLE)(uintptr_t)id;
    }
    static RTS_RESULT Remove(RTS_HANDLE) { return ERR_OK; }
    static RTS_RESULT Post2(RTS_HANDLE h, RTS_UI16 paramId, RTS_UI16, void *p)
    {
        FakeEvents *self = Current();
        RTS_UI32 id = (RTS_UI32)(uintptr_t)h;
        // find, not operator[]: the latter would insert an empty function for an unhandled id, and
        // calling that throws.
        auto it = self->handlers.find(id);
        if (it != self->handlers.end())
            it->second(p);
        // Read after the handler, so it shows the handler's change. paramId tells which record
        // type p points to; for other records r stays 0.
        RTS_RESULT r = 0;
        if (paramId == EVTPARAMID_SysSocket_SetIpAndMask)
            r = ((EVTPARAM_SysSocket_SetIpAndMask *)p)->Result;
        else if (paramId == EVTPARAMID_SysSocket_SetDefaultGateway)
            r = ((EVTPARAM_SysSocket_SetDefaultGateway *)p)->Result;
        self->posts.push_back({id, paramId, r});
        return ERR_OK;
    }
    // Create this before the component creates its events, so that the handles it keeps are the
    // ids Post2 expects.
    FakeEvents()
    {
        saved = syssock::g_events;
        Current() = this;
        syssock::g_events = {Create, Remove, Post2};
    }
    ~FakeEvents()
    {
        syssock::g_events = saved;
        Current() = nullptr;
    }
    size_t Count(RTS_UI32 id) const
    {
        size_t n = 0;
        for (const Post &p : posts)
            n += p.eventId == id;
        return n;
    }
    syssock::EventAccess saved;
};

// Takes the port in host order and stores it in network order. Port 0 lets the system choose a
// free one at bind.
inline SOCKET_ADDRESS Loopback(RTS_UI16 portHostOrder)
{
    SOCKET_ADDRESS a = {};
    a.sin_family = SOCKET_AF_INET;
    a.sin_port = htons(portHostOrder);
    a.sin_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Returns host order, so the result can go straight back into Loopback.
inline RTS_UI16 LocalPort(RTS_HANDLE h)
{
    SOCKET_ADDRESS a = {};
    RTS_I32 len = sizeof(a);
    EXPECT_EQ(SysSockGetSockName(h, &a, &len), ERR_OK);
    return ntohs(a.sin_port);
}

/* A listening TCP socket on 127.0.0.1 and an ephemeral port. */
inline RTS_HANDLE Listener(RTS_UI16 *pPort)
{
    RTS_RESULT r;
    RTS_HANDLE h = SysSockCreate(SOCKET_AF_INET, SOCKET_STREAM, SOCKET_IPPROTO_TCP, &r);
    EXPECT_EQ(r, ERR_OK);
    SOCKET_ADDRESS a = Loopback(0);
    EXPECT_EQ(SysSockBind(h, &a, sizeof(a)), ERR_OK);
    EXPECT_EQ(SysSockListen(h, 4), ERR_OK);
    *pPort = LocalPort(h);
    return h;
}

/* A connected pair over loopback: client and accepted server side. */
inline void TcpPair(RTS_HANDLE *pClient, RTS_HANDLE *pServer)
{
    RTS_UI16 port;
    RTS_HANDLE l = Listener(&port);
    RTS_RESULT r;
    *pClient = SysSockCreate(SOCKET_AF_INET, SOCKET_STREAM, SOCKET_IPPROTO_TCP, &r);
    SOCKET_ADDRESS a = Loopback(port);
    // The connection completes against the listen queue, so one thread can connect first and
    // accept afterwards.
    EXPECT_EQ(SysSockConnect(*pClient, &a, sizeof(a)), ERR_OK);
    *pServer = SysSockAccept(l, nullptr, nullptr, &r);
    EXPECT_EQ(r, ERR_OK);
    // The accepted socket does not depend on the listener, which can go now.
    SysSockClose(l);
}

inline int Run(const std::string &cmd) { return system((cmd + " >/dev/null 2>&1").c_str()); }

/* A network namespace of the test's own, deleted again at the end of the scope. */
struct NetNs {
    std::string name;
    bool ok = false;
    NetNs()
    {
        // The process id keeps parallel test programs apart, the counter keeps several namespaces
        // of one program apart.
        static int counter = 0;
        name = "rtssock" + std::to_string(getpid()) + "_" + std::to_string(counter++);
        ok = Run("ip netns add " + name) == 0;
    }
    ~NetNs()
    {
        if (ok)
            Run("ip netns del " + name);
    }
    bool Exec(const std::string &args) { return Run("ip -n " + name + " " + args) == 0; }

    /* Runs body in a child process inside the namespace; the body returns an empty text on success
       or a description of what failed. */
    template <typename Fn>
    std::string InNs(Fn body)
    {
        int pipefd[2];
        if (pipe(pipefd) != 0)
            return "pipe failed";
        pid_t pid = fork();
        if (pid == 0) {
            // The child keeps only the write end. setns moves the child alone, so the parent stays
            // in its own network namespace.
            close(pipefd[0]);
            std::string msg;
            int fd = open(("/run/netns/" + name).c_str(), O_RDONLY);
            if (fd < 0 || setns(fd, CLONE_NEWNET) != 0)
                msg = "setns failed";
            else
                msg = body();
            ssize_t w = write(pipefd[1], msg.data(), msg.size());
            (void)w;
            // _exit skips the exit handlers and static destructors inherited from the parent. A
            // gtest assertion failing in the body would stay in this process, which is why the
            // body reports through its text.
            _exit(0);
        }
        // Without this the parent would hold a write end itself, and read below would never see
        // the end of the data.
        close(pipefd[1]);
        std::string out;
        char buf[512];
        ssize_t n;
        // Read to the end before waiting: a child whose text exceeds the pipe's capacity blocks
        // until someone reads.
        while ((n = read(pipefd[0], buf, sizeof(buf))) > 0)
            out.append(buf, (size_t)n);
        close(pipefd[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        // A child killed by a signal may have written nothing, and an empty text would pass for
        // success.
        if (!WIFEXITED(status))
            out += "child crashed";
        return out;
    }
};

// GTEST_SKIP returns from the current function, so this belongs directly in the test body.
#define NS_SKIP_UNLESS(ns)                                                                                      \
    if (!(ns).ok)                                                                                               \
    GTEST_SKIP() << "network namespaces cannot be created here (ip netns add failed); adapter test skipped"

// Returns from the enclosing function, which must therefore return std::string. The first failed
// check ends the body, so later checks and a closing Exit() do not run.
#define NS_CHECK(cond, text)                                                                                   \
    do {                                                                                                       \
        if (!(cond))                                                                                           \
            return std::string(text) + " [" #cond "] line " + std::to_string(__LINE__) + "; ";                 \
    } while (0)

} // namespace socktest
