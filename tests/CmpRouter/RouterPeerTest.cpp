// Headers against the independent Python peer (tests/peers/router_peer.py): the system parses what
// the peer built for its table of cases, builds the same cases itself, and the peer parses those.
#include "RouterFixture.h"

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace {

// Returns the script's combined output. *pExit gets its exit code, or -1 if it was ended by a
// signal; if no pipe can be made, *pExit is left as it was.
std::string RunPeer(const std::vector<std::string> &args, int *pExit)
{
    int fds[2];
    if (pipe(fds) != 0)
        return "";
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        // Errors go into the same pipe, so a Python traceback shows up in the message of the
        // failing check.
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>("python3"));
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv("/usr/bin/python3", argv.data());
        // Reached only if execv fails. _exit leaves without running the exit handlers or flushing
        // the stdio buffers copied from the test process.
        _exit(127);
    }
    // While the parent keeps its own write end open, read would never see the end of the output
    // and the loop would hang.
    close(fds[1]);
    std::string out;
    char buf[4096];
    // The pipe is drained before waitpid; waiting first could block both sides once the output
    // fills the pipe.
    for (ssize_t n; (n = read(fds[0], buf, sizeof(buf))) > 0;)
        out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    *pExit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

// The members stand in the order of the ten columns of a table line, because the case is
// initialized by position.
struct PeerCase {
    std::string name, kind;
    int service = 0, msg = 0, prio = 0, hop = 0;
    Bytes rx, tx;
    std::string pid;
    Bytes bytes;
};

// A dash stands for an empty address, since splitting at white space cannot yield an empty column.
Bytes Field(const std::string &s) { return s == "-" ? Bytes() : Hex(s); }

} // namespace

TEST(RouterPeer, HeadersAgreeWithTheIndependentPeer)
{
    if (access("/usr/bin/python3", X_OK) != 0)
        GTEST_SKIP() << "no /usr/bin/python3";
    const char *src = getenv("RTS_SOURCE_DIR");
    if (src == nullptr)
        GTEST_SKIP() << "RTS_SOURCE_DIR not set";
    std::string script = std::string(src) + "/tests/peers/router_peer.py";
    int rc = -1;
    std::istringstream out(RunPeer({script, "cases"}, &rc));
    ASSERT_EQ(0, rc);
    std::vector<PeerCase> cases;
    int bad = 0;
    for (std::string line; std::getline(out, line);) {
        std::istringstream in(line);
        std::vector<std::string> f;
        for (std::string w; in >> w;)
            f.push_back(w);
        // A line of three words, starting with bad, carries a malformed header that the parser
        // must refuse.
        if (f.size() == 3 && f[0] == "bad") {
            Bytes d = Hex(f[2]);
            PEER_ADDRESS rx, tx;
            EXPECT_EQ(ERR_FAILED, RouterGetBlkAddresses(d.data(), (RTS_UI32)d.size(), &rx, &tx, nullptr)) << f[1];
            bad++;
            continue;
        }
        ASSERT_EQ(10u, f.size()) << line;
        PeerCase c{f[0], f[1], std::stoi(f[2]), std::stoi(f[3]), std::stoi(f[4]), std::stoi(f[5]), Field(f[6]), Field(f[7]), f[8], Hex(f[9])};
        cases.push_back(c);
    }
    // Without these minimums an empty or shortened table would pass unnoticed.
    ASSERT_GE(cases.size(), 8u);
    EXPECT_GE(bad, 5);

    TempDir dir("routerpeer");
    std::ofstream built(dir.Path("built.txt"));
    for (const PeerCase &c : cases) {
        SCOPED_TRACE(c.name);
        /* The peer's bytes, parsed here. */
        PEER_ADDRESS rx, tx;
        RTS_UI32 hl = 0;
        ASSERT_EQ(ERR_OK, RouterGetBlkAddresses(c.bytes.data(), (RTS_UI32)c.bytes.size(), &rx, &tx, &hl));
        // The peer's bytes are a header with no payload, so the header length must cover all of
        // them.
        EXPECT_EQ(c.bytes.size(), hl);
        EXPECT_EQ(ToHex(c.rx), Words(rx));
        EXPECT_EQ(ToHex(c.tx), Words(tx));
        EXPECT_EQ(c.kind == "rel" ? PEER_ADDRESS_RELATIVE : PEER_ADDRESS_ABSOLUTE, rx.nType);
        EXPECT_EQ(c.service, c.bytes[3]);
        if (c.kind == "rel") {
            // For relative cases the hop column holds the receiver's offset, and the parsed sender
            // gets its negative.
            EXPECT_EQ(c.hop, rx.nOffset);
            EXPECT_EQ(-c.hop, tx.nOffset);
        } else {
            EXPECT_EQ(c.hop, RouterHopCount(c.bytes.data()));
        }

        /* The same case built here: the own address is the sender (for relative cases its last words). */
        ROUTER_INSTANCE inst = {};
        // The builders take the sender from the instance, so a zeroed one with only its own
        // address filled in is enough and no router is started.
        inst.ownAddr.nCount = static_cast<RTS_UI32>(c.tx.size() / 2);
        if (!c.tx.empty())
            memcpy(inst.ownAddr.address, c.tx.data(), c.tx.size());
        RTS_UI8 buf[ROUTER_MAX_DATAGRAM] = {};
        PEER_ADDRESS to = {c.kind == "rel" ? PEER_ADDRESS_RELATIVE : PEER_ADDRESS_ABSOLUTE, c.kind == "rel" ? c.hop : 0,
                           static_cast<RTS_UI32>(c.rx.size() / 2), reinterpret_cast<const RTS_UI16 *>(c.rx.data())};
        PEER_ADDRESS sender;
        RTS_UI32 n = 0;
        if (c.kind == "bcast") {
            ASSERT_EQ(ERR_OK, RouterBuildBroadcastHeader(buf, &inst, (RTS_UI8)c.service, (RTS_UI8)c.msg, (RTS_UI32)c.prio, &n, &sender));
        } else {
            ASSERT_EQ(ERR_OK, RouterBuildHeader(buf, &inst, &to, (RTS_UI8)c.service, (RTS_UI8)c.msg, (RTS_UI32)c.prio, &n, &sender));
            // Broadcasts, whose header carries a packet id, are not compared byte for byte here;
            // the peer judges them in the check run.
            EXPECT_EQ(ToHex(c.bytes), ToHex(buf, n));
        }
        std::string hex;
        for (RTS_UI32 i = 0; i < n; i++) {
            char b[3];
            snprintf(b, sizeof(b), "%02x", buf[i]);
            hex += b;
        }
        built << c.name << " " << hex << "\n";
    }
    // Flushes the file before the peer opens it; otherwise the last cases could be missing.
    built.close();
    std::string result = RunPeer({script, "check", dir.Path("built.txt")}, &rc);
    EXPECT_EQ(0, rc) << result;
    // The summary must name the full number of cases, so a case the peer skipped is noticed even
    // when it exits with 0.
    EXPECT_NE(std::string::npos, result.find(std::to_string(cases.size()) + " passed, 0 failed")) << result;
}
