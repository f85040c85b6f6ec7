// A small running system for the online-service tests: the component manager with the core
// components, the event manager, the tag utilities, the target identity (a settings listener), the test server and the test shell/user
// management, started on a configuration file in a fresh temporary directory. The online parts
// are started through the components' hooks; where a component does not hand a hook on yet, the
// harness calls the online part's hook function itself, so the tests see the same start-up.
#pragma once

#include <gtest/gtest.h>

#include "CM.h"
#include "CmpBinTagUtil.h"
#include "CmpEventMgr.h"
#include "CmpLog.h"
#include "CmpSettings.h"
#include "ServerDouble.h"
#include "ShellUserMgrDouble.h"
#include "BackToStart.h"

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
RTS_RESULT CmpMemPool__Entry(COMPONENT_INIT_RECORD *);
RTS_RESULT SysFile__Entry(COMPONENT_INIT_RECORD *);
RTS_RESULT SysMem__Entry(COMPONENT_INIT_RECORD *);
RTS_RESULT SysOut__Entry(COMPONENT_INIT_RECORD *);
RTS_RESULT SysTime__Entry(COMPONENT_INIT_RECORD *);
RTS_RESULT SysTarget__Entry(COMPONENT_INIT_RECORD *);
RTS_RESULT LogOnlineHook(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2);
RTS_RESULT SettgOnlineHook(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2);
}

namespace online {

class Runtime {
public:
    /* Starts the system on a configuration with the given text. */
    void Start(const std::string &config, bool bShell = false, bool bUserMgr = false)
    {
        char tmpl[] = "/tmp/onlinetestXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        configPath = dir + "/Gateway.cfg";
        std::ofstream(configPath) << config;
        srvdouble::Reset();
        shelldouble::Reset(bShell, bUserMgr);
        startPoint.Take();
        static const STATIC_COMPONENT_ROW table[] = {
            {"CmpMemPool", CmpMemPool__Entry, 0},
            {"CmpLog", CmpLog__Entry, 0},
            {"CmpSettings", CmpSettings__Entry, 0},
            {"SysFile", SysFile__Entry, 1},
            {"SysMem", SysMem__Entry, 1},
            {"SysOut", SysOut__Entry, 1},
            {"SysTime", SysTime__Entry, 1},
            {"SysTarget", SysTarget__Entry, 1},
            {"CmpEventMgr", CmpEventMgr__Entry, 0},
            {"CmpBinTagUtil", CmpBinTagUtil__Entry, 0},
            {srvdouble::kName, srvdouble::Entry, 0},
            {shelldouble::kName, shelldouble::Entry, 0},
            {nullptr, nullptr, 0},
        };
        started = true;
        CMInit3(configPath.c_str(), table, 0);
        /* Online parts a component did not start through its hooks. */
        manualInit3 = (bShell || bUserMgr) && shelldouble::S().commands.empty() && shelldouble::S().objects.count("Device.Logger") == 0;
        if (manualInit3)
            LogOnlineHook(CH_INIT3, 0, 0);
        manualLog = !srvdouble::HasHandler(5);
        if (manualLog)
            LogOnlineHook(CH_INIT_COMM, 0, 0);
        manualSettg = !srvdouble::HasHandler(6);
        if (manualSettg)
            SettgOnlineHook(CH_INIT_COMM, 0, 0);
    }

    void Stop()
    {
        if (!started)
            return;
        started = false;
        if (manualLog)
            LogOnlineHook(CH_EXIT_COMM, 0, 0);
        if (manualSettg)
            SettgOnlineHook(CH_EXIT_COMM, 0, 0);
        if (manualInit3)
            LogOnlineHook(CH_EXIT3, 0, 0);
        CMExit();
        startPoint.ExpectManagerEmpty();
        std::string cmd = "rm -rf '" + dir + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }

    std::string ReadConfig() const
    {
        std::ifstream f(configPath);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }

    std::string dir, configPath;
    bool started = false;
    /* online parts the harness started itself because no hook handed them on */
    bool manualInit3 = false, manualLog = false, manualSettg = false;
    support::StartPoint startPoint;
};

/* ---- request bodies ---- */

/* Builds a request body with the system's tag writer. */
class Body {
public:
    Body() { BTagWriterInit(&w_, buf_, sizeof(buf_)); }
    Body &Open(RTS_UI32 tag)
    {
        EXPECT_EQ(ERR_OK, BTagWriterStartTag(&w_, tag, BTAG_ALIGN_4, 0));
        open_.push_back(tag);
        return *this;
    }
    Body &Close()
    {
        EXPECT_EQ(ERR_OK, BTagWriterEndTag(&w_, open_.back()));
        open_.pop_back();
        return *this;
    }
    Body &Bytes(RTS_UI32 tag, const void *p, RTS_UI32 n)
    {
        EXPECT_EQ(ERR_OK, BTagWriteSingleTag(&w_, tag, BTAG_ALIGN_4, 1, p, n));
        return *this;
    }
    /* Exactly n content bytes: the alignment word's offset makes the content end on the boundary. */
    Body &Exact(RTS_UI32 tag, const void *p, RTS_UI32 n)
    {
        EXPECT_EQ(ERR_OK, BTagWriteSingleTag(&w_, tag, BTAG_ALIGNMENT_WORD(4, (4 - n % 4) % 4), 0, p, n));
        return *this;
    }
    Body &U32(RTS_UI32 tag, RTS_UI32 v) { return Bytes(tag, &v, sizeof(v)); }
    Body &U64(RTS_UI32 tag, RTS_UI64 v) { return Bytes(tag, &v, sizeof(v)); }
    /* The text with its terminator. */
    Body &Str(RTS_UI32 tag, const std::string &s) { return Bytes(tag, s.c_str(), (RTS_UI32)s.size() + 1); }
    std::vector<RTS_UI8> Done()
    {
        RTS_UI8 *p = nullptr;
        RTS_UI32 n = 0;
        EXPECT_EQ(ERR_OK, BTagWriterFinish(&w_, &p, &n));
        return std::vector<RTS_UI8>(buf_, buf_ + n);
    }

private:
    alignas(4) RTS_UI8 buf_[4096 + SERVICE_HEADER_SIZE];
    BTAG_WRITER w_;
    std::vector<RTS_UI32> open_;
};

/* ---- reading replies ---- */

/* One tag of a reply: id, content of a data tag, children of a nested tag. */
struct Tag {
    RTS_UI32 id = 0;
    std::vector<RTS_UI8> data;
    std::vector<Tag> children;

    RTS_UI16 U16(size_t off = 0) const
    {
        RTS_UI16 v = 0;
        if (data.size() >= off + 2)
            memcpy(&v, data.data() + off, 2);
        return v;
    }
    RTS_UI32 U32(size_t off = 0) const
    {
        RTS_UI32 v = 0;
        if (data.size() >= off + 4)
            memcpy(&v, data.data() + off, 4);
        return v;
    }
    RTS_UI64 U64(size_t off = 0) const
    {
        RTS_UI64 v = 0;
        if (data.size() >= off + 8)
            memcpy(&v, data.data() + off, 8);
        return v;
    }
    /* The text up to its terminator (or the whole content). */
    std::string Text(size_t off = 0) const
    {
        if (data.size() <= off)
            return "";
        const char *p = reinterpret_cast<const char *>(data.data()) + off;
        return std::string(p, strnlen(p, data.size() - off));
    }
    const Tag *Child(RTS_UI32 childId) const
    {
        for (const Tag &c : children)
            if (c.id == childId)
                return &c;
        return nullptr;
    }
};

/* Decodes a body with the system's reader; false when it is not well formed. */
inline bool ReadLevel(BTAG_READER *r, std::vector<Tag> *pOut)
{
    for (;;) {
        RTS_I32 state = 0;
        if (BTagReaderMoveNext(r, &state) != ERR_OK)
            return false;
        if (state == BTAG_STATE_END_OF_BODY || state == BTAG_STATE_END_OF_TAG)
            return true;
        Tag t;
        BTagReaderGetTagId(r, &t.id);
        if (BTAG_IS_DATA_TAG(t.id)) {
            RTS_UI8 *p = nullptr;
            RTS_UI32 n = 0;
            if (BTagReaderGetContent(r, &p, &n) != ERR_OK)
                return false;
            t.data.assign(p, p + n);
            BTagReaderSkipContent(r);
            if (BTagReaderMoveNext(r, &state) != ERR_OK || state != BTAG_STATE_END_OF_TAG)
                return false;
        } else if (!ReadLevel(r, &t.children)) {
            return false;
        }
        pOut->push_back(std::move(t));
    }
}

inline std::vector<Tag> Decode(const std::vector<RTS_UI8> &body)
{
    std::vector<Tag> tags;
    std::vector<RTS_UI8> copy(body);
    BTAG_READER r;
    BTagReaderInit(&r, copy.data(), (RTS_UI32)copy.size());
    EXPECT_TRUE(ReadLevel(&r, &tags)) << "reply is not well formed";
    return tags;
}

/* The tree in the independent decoder's notation: data "id=hex", nested "id[...]". */
inline std::string Render(const std::vector<Tag> &tags)
{
    std::string s;
    for (const Tag &t : tags) {
        if (!s.empty())
            s += " ";
        char id[16];
        snprintf(id, sizeof(id), "%x", t.id);
        s += id;
        if (BTAG_IS_DATA_TAG(t.id)) {
            s += "=";
            for (RTS_UI8 b : t.data) {
                char h[3];
                snprintf(h, sizeof(h), "%02x", b);
                s += h;
            }
        } else {
            s += "[" + Render(t.children) + "]";
        }
    }
    return s;
}

/* Decodes the body with the independent decoder of tests/peers; "" when it cannot be run. */
inline std::string PeerRender(const std::vector<RTS_UI8> &body)
{
    const char *src = getenv("RTS_SOURCE_DIR");
    std::string here(__FILE__);
    std::string peer = src != nullptr ? std::string(src) + "/tests/peers/online_reply_peer.py"
                                      : here.substr(0, here.rfind('/')) + "/../peers/online_reply_peer.py";
    char tmpl[] = "/tmp/onlinereplyXXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0)
        return "";
    if (!body.empty() && write(fd, body.data(), body.size()) != (ssize_t)body.size()) {
        close(fd);
        return "";
    }
    close(fd);
    std::string cmd = "/usr/bin/python3 '" + peer + "' '" + tmpl + "'";
    std::string out;
    if (FILE *p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
            out.append(buf, n);
        pclose(p);
    }
    unlink(tmpl);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

} // namespace online
