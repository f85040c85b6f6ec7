// The writer and the reader against the independent Python peer (tests/peers/btag_peer.py) on the
// shared table of cases (tests/peers/btag_cases.txt): the peer decodes what the writer wrote and
// re-encodes it, and the reader reads what the peer wrote.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "BTagTestUtil.h"

namespace {

// Checks the writer and reader against an independent Python peer, with a text table as the common
// source. The table is parsed into cases, the good ones are written to a temporary directory, and
// the peer then runs on that directory and the same table. Afterwards the peer's own files are
// read back and their dump is compared with text computed from the steps alone, so the expectation
// doesn't depend on the writer. Bad cases skip the writing and only check the result code the
// reader reports.
struct Step {
    std::string op;
    std::vector<std::string> args;
};

// A bad case uses raw and badResult, a good one uses steps. The session, group and serviceId
// values count only when service is set.
struct PeerCase {
    std::string name;
    bool bad = false;
    RTS_RESULT badResult = 0;
    Bytes raw;
    bool service = false;
    RTS_UI32 session = 0, group = 0, serviceId = 0;
    std::vector<Step> steps;
};

// Builds the cases line by line: "case" or "bad" opens a new one, and any other operation is added
// to the latest. The table must therefore open with one of those two. A file that can't be opened
// gives an empty list.
std::vector<PeerCase> ParseCases(const std::string &path)
{
    std::vector<PeerCase> cases;
    std::ifstream f(path);
    std::string line;
    while (std::getline(f, line)) {
        // Without a '#', find returns npos and substr keeps the whole line. Blank and comment-only
        // lines then yield no operation and are skipped.
        line = line.substr(0, line.find('#'));
        std::istringstream in(line);
        Step s;
        if (!(in >> s.op))
            continue;
        for (std::string w; in >> w;)
            s.args.push_back(w);
        if (s.op == "case" || s.op == "bad") {
            PeerCase c;
            c.name = s.args.at(0);
            c.bad = s.op == "bad";
            if (c.bad)
                c.badResult = (RTS_RESULT)std::stoul(s.args.at(1));
            cases.push_back(c);
        } else if (s.op == "raw") {
            std::string hex;
            for (auto &a : s.args)
                hex += a;
            Bytes b = FromHex(hex);
            cases.back().raw.insert(cases.back().raw.end(), b.begin(), b.end());
        } else if (s.op == "service") {
            cases.back().service = true;
            // Base 0 lets the table give these numbers in decimal or with a 0x prefix.
            cases.back().session = (RTS_UI32)std::stoul(s.args.at(0), nullptr, 0);
            cases.back().group = (RTS_UI32)std::stoul(s.args.at(1), nullptr, 0);
            cases.back().serviceId = (RTS_UI32)std::stoul(s.args.at(2), nullptr, 0);
        } else {
            cases.back().steps.push_back(s);
        }
    }
    return cases;
}

/* Runs a case's steps on a memory writer; returns header + body. */
Bytes WriteCase(const PeerCase &c, std::vector<RTS_UI8> &storage)
{
    // The caller reuses this buffer for each case, so it is zeroed again here. The result is
    // returned as a copy and survives the next call.
    storage.assign(256 * 1024, 0);
    BTAG_WRITER w;
    EXPECT_EQ(ERR_OK, BTagWriterInit(&w, storage.data(), (RTS_UI32)storage.size()));
    if (c.service) {
        EXPECT_EQ(ERR_OK, BTagWriterStartService(&w, c.session, SERVICE_HEADER_PROTOCOL_ID, c.group, (RTS_UI16)c.serviceId));
    }
    for (const Step &s : c.steps) {
        RTS_RESULT res = ERR_OK;
        if (s.op == "start") {
            RTS_UI32 minWidth = s.args.size() > 2 ? (RTS_UI32)std::stoul(s.args[2]) : 0;
            res = BTagWriterStartTag(&w, (RTS_UI32)std::stoul(s.args[0], nullptr, 16), (RTS_UI32)std::stoul(s.args[1], nullptr, 16), minWidth);
        } else if (s.op == "data") {
            std::string hex;
            for (auto &a : s.args)
                hex += a;
            Bytes b = FromHex(hex);
            res = BTagWriterAppendBlob(&w, b.data(), (RTS_UI32)b.size());
        } else if (s.op == "repeat") {
            Bytes b = FromHex(s.args[0]);
            // Stops at the first failed append, so the check below sees that error and not the
            // result of a later append.
            for (unsigned long i = 0; i < std::stoul(s.args[1]) && res == ERR_OK; ++i)
                res = BTagWriterAppendBlob(&w, b.data(), (RTS_UI32)b.size());
        } else if (s.op == "fill") {
            res = BTagWriterAppendFillBytes(&w, 0, BTAG_ALIGN_4);
        } else if (s.op == "end") {
            res = BTagWriterEndTag(&w, (RTS_UI32)std::stoul(s.args[0], nullptr, 16));
        }
        EXPECT_EQ(ERR_OK, res) << c.name << ": " << s.op;
    }
    RTS_UI8 *p = nullptr;
    RTS_UI32 n = 0;
    if (c.service) {
        EXPECT_EQ(ERR_OK, BTagWriterFinishService(&w, &p, &n));
        return Bytes(p, p + n);
    }
    EXPECT_EQ(ERR_OK, BTagWriterFinish(&w, &p, &n));
    return Bytes(p, p + n);
}

/* The text the reader's dump must give for a case, built from its steps alone. */
std::string ExpectedDump(const PeerCase &c)
{
    struct Open {
        std::string text;
        bool data;
        RTS_UI32 offset;
        Bytes content;        /* data tags */
        std::string children; /* complex tags: their children's text */
    };
    std::vector<Open> stack;
    std::string out;
    for (const Step &s : c.steps) {
        if (s.op == "start") {
            RTS_UI32 id = (RTS_UI32)std::stoul(s.args[0], nullptr, 16);
            char text[16];
            snprintf(text, sizeof(text), "%x", id);
            // The upper 16 bits of the second argument are the start offset used for filling:
            // 0x00020004 gives 2.
            stack.push_back({text, BTAG_IS_DATA_TAG(id), (RTS_UI32)std::stoul(s.args[1], nullptr, 16) >> 16, {}, {}});
        } else if (s.op == "data" || s.op == "repeat") {
            std::string hex;
            // For "repeat" just the first argument is content; the second is the count.
            for (size_t i = 0; i < (s.op == "data" ? s.args.size() : 1); ++i)
                hex += s.args[i];
            Bytes b = FromHex(hex);
            size_t times = s.op == "repeat" ? std::stoul(s.args[1]) : 1;
            for (size_t i = 0; i < times; ++i)
                stack.back().content.insert(stack.back().content.end(), b.begin(), b.end());
        } else if (s.op == "fill") {
            // Alignment counts from the tag's offset, not from its content alone: offset 2 with 3
            // bytes makes 5, so three zeros are added to reach 8.
            while ((stack.back().offset + stack.back().content.size()) % 4)
                stack.back().content.push_back(0);
        } else if (s.op == "end") {
            Open o = stack.back();
            stack.pop_back();
            std::string rendered = o.data ? o.text + "=" + Hex(o.content) + " " : o.text + "{" + o.children + "} ";
            (stack.empty() ? out : stack.back().children) += rendered;
        }
    }
    return out;
}

// Runs the peer and returns its stdout and stderr together. If the pipe fails, *pExit keeps the
// caller's value.
std::string RunPeer(const std::string &script, const std::string &cases, const std::string &dir, int *pExit)
{
    int fds[2];
    if (pipe(fds) != 0)
        return "pipe failed";
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        execl("/usr/bin/python3", "python3", script.c_str(), "check", cases.c_str(), dir.c_str(), (char *)nullptr);
        // Reached only if execl fails; _exit ends the child without running the test program's
        // exit handlers.
        _exit(127);
    }
    // While the parent held this write end open, the read loop would never see end of file.
    close(fds[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof(buf))) > 0;)
        out.append(buf, (size_t)n);
    close(fds[0]);
    int status = 0;
    // Waiting comes after draining the pipe, since a child blocked on a full pipe would never
    // exit.
    waitpid(pid, &status, 0);
    *pExit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

} // namespace

TEST(BTagPeer, WriterAndReaderAgreeWithTheIndependentPeer)
{
    if (access("/usr/bin/python3", X_OK) != 0)
        GTEST_SKIP() << "no /usr/bin/python3";
    const char *src = getenv("RTS_SOURCE_DIR");
    if (src == nullptr)
        GTEST_SKIP() << "RTS_SOURCE_DIR not set";
    std::string root = src;
    std::string casesPath = root + "/tests/peers/btag_cases.txt";
    std::string script = root + "/tests/peers/btag_peer.py";
    std::vector<PeerCase> cases = ParseCases(casesPath);
    // Catches a missing or truncated table, which would otherwise let the loops pass with little
    // or nothing checked.
    ASSERT_GE(cases.size(), 10u);

    TempDir dir("btagtest.");
    std::vector<RTS_UI8> storage;
    for (const PeerCase &c : cases) {
        if (c.bad)
            continue;
        Bytes written = WriteCase(c, storage);
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the peer starts.
        std::ofstream(dir.Path(c.name + ".cpp.bin"), std::ios::binary).write((const char *)written.data(), (std::streamsize)written.size());
    }
    int exitCode = -1;
    std::string out = RunPeer(script, casesPath, dir.Dir(), &exitCode);
    EXPECT_EQ(0, exitCode) << out;
    // Ties the peer's count to the number parsed here: with 12 cases the output must contain "12
    // passed, 0 failed".
    EXPECT_NE(std::string::npos, out.find(std::to_string(cases.size()) + " passed, 0 failed")) << out;

    for (const PeerCase &c : cases) {
        if (c.bad) {
            Bytes raw = c.raw;
            std::string dump = Dump(raw.data(), (RTS_UI32)raw.size());
            // Compares from the last '!' on, so tags dumped before the error don't matter. Without
            // a '!' the whole dump is compared and the check fails.
            EXPECT_EQ("!" + std::to_string(c.badResult), dump.substr(dump.rfind('!') == std::string::npos ? 0 : dump.rfind('!')))
                << c.name << ": " << dump;
            continue;
        }
        std::ifstream f(dir.Path(c.name + ".py.bin"), std::ios::binary);
        // The extra parentheses keep this from being parsed as a function declaration.
        Bytes fromPeer((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        size_t skip = c.service ? SERVICE_HEADER_SIZE : 0;
        ASSERT_GE(fromPeer.size(), skip) << c.name;
        if (c.service) {
            SERVICE_HEADER h;
            memcpy(&h, fromPeer.data(), sizeof(h));
            EXPECT_EQ(SERVICE_HEADER_PROTOCOL_ID, h.usProtocolId) << c.name;
            EXPECT_EQ(fromPeer.size() - skip, h.ulContentSize) << c.name;
            // The 32-bit group is split over two header fields: 0x00010002 must arrive as low 2
            // and high 1.
            EXPECT_EQ(c.group & 0xFFFF, h.usServiceGroup) << c.name;
            EXPECT_EQ(c.group >> 16, h.usServiceGroupHigh) << c.name;
        }
        Bytes body(fromPeer.begin() + (long)skip, fromPeer.end());
        body.push_back(0); /* keeps data() valid for empty bodies */
        // The size less one leaves out the byte just added.
        EXPECT_EQ(ExpectedDump(c), Dump(body.data(), (RTS_UI32)body.size() - 1)) << c.name;
    }
}
