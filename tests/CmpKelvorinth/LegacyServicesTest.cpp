// Legacy file, directory, boot-project and retain services of the connection base against a
// connection that records every request and plays scripted replies: request bytes, byte order,
// block splitting and checksum, reply parsing bounded by the reply size, and host files that are
// never destroyed by a failing upload.
#include <gtest/gtest.h>

#include "KelvorinthFixture.h"
#include "../support/TempDir.h"

#include <deque>
#include <string>
#include <vector>

using kelvtest::Records;
using Bytes = std::vector<RTS_UI8>;

namespace {

// The initializer registers the environment before main runs, and the framework then owns the
// object; the variable exists only to trigger that.
const auto *g_env = ::testing::AddGlobalTestEnvironment(new kelvtest::Env);

/* Replies are played in order; when none is left, SendService answers without a reply. */
class ScriptedConnection : public kelvtest::FakeConnection {
public:
    using FakeConnection::FakeConnection;
    // Stands in for the transport: the request is stored, then the oldest scripted reply is handed
    // out in a new buffer with return value 0. Once the script is used up, the outputs stay
    // untouched and sendResult is returned, which is how the tests play a failing link.
    long SendService(const RTS_UI8 *pbyRequest, RTS_UI64 ulRequestSize, RTS_UI8 **ppbyReply, RTS_UI64 *pulReplySize) override
    {
        // Recorded before the script is looked at, so a request that gets no reply still counts in
        // the tests.
        requests.emplace_back(pbyRequest, pbyRequest + ulRequestSize);
        if (script.empty())
            return sendResult;
        Bytes r = script.front();
        script.pop_front();
        /* An exact-size copy: a read past the reply is caught by the sanitizer. */
        *ppbyReply = new RTS_UI8[r.size() != 0 ? r.size() : 1];
        // data() of an empty vector may be null, and memcpy must not be given a null pointer even
        // for zero bytes. The reported size stays 0 although one byte was allocated.
        if (!r.empty())
            memcpy(*ppbyReply, r.data(), r.size());
        *pulReplySize = r.size();
        return 0;
    }
    // A deque because replies are taken from the front while tests append at the back.
    std::deque<Bytes> script;
};

// Names and command texts go over the line with their NUL, file data without it, hence the switch.
Bytes Str(const std::string &s, bool nul = true)
{
    Bytes b(s.begin(), s.end());
    if (nul)
        b.push_back(0);
    return b;
}
Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}
// The casts keep the low eight bits, so 1000 (0x03E8) becomes E8 03 here and 03 E8 in the
// big-endian twin.
Bytes Le16(unsigned v) { return {static_cast<RTS_UI8>(v), static_cast<RTS_UI8>(v >> 8)}; }
Bytes Be16(unsigned v) { return {static_cast<RTS_UI8>(v >> 8), static_cast<RTS_UI8>(v)}; }
// Built from two halves with the low one first; 363 becomes 6B 01 00 00. The big-endian form swaps
// both the halves and the bytes inside them.
Bytes Le32(RTS_UI32 v) { return Cat({Le16(v & 0xFFFF), Le16(v >> 16)}); }
Bytes Be32(RTS_UI32 v) { return Cat({Be16(v >> 16), Be16(v & 0xFFFF)}); }

/* A command reply: 0x92, 0, five bytes, the text. */
Bytes CommandReply(const std::string &text) { return Cat({{0x92, 0, 0, 0, 0, 0, 0}, Str(text)}); }
/* An upload reply: result, more-follows, data length, data. */
Bytes UploadReply(unsigned more, const std::string &data, unsigned result = 0)
{
    // The length field is taken from the data and therefore always agrees with it. Tests that need
    // a false length put the reply together by hand.
    return Cat({Le16(result), Le16(more), Le16(static_cast<unsigned>(data.size())), Str(data, false)});
}

} // namespace

// The length field in front of the name counts the NUL and the padding: "abcd" takes 4 + 1 + 1 = 6
// and "abcde" takes 5 + 1 = 6. Upload and download requests are both checked for it.
TEST(LegacyServices, ControllerNamesArePaddedToAnEvenLength)
{
    TempDir tmp("legacy");
    tmp.Write("host.bin", "xyz");
    const struct {
        const char *name;
        Bytes padded;
    } cases[] = {
        {"abcd", Cat({Le16(6), Str("abcd"), {0}})}, /* name, NUL, one zero byte */
        {"abcde", Cat({Le16(6), Str("abcde")})},   /* no padding byte */
    };
    for (const auto &c : cases) {
        ScriptedConnection conn(nullptr, nullptr, nullptr);
        RTS_I32 res = 1;
        // A more-follows field of 0 ends the upload after its first reply, so a single request is
        // expected.
        conn.script = {UploadReply(0, "")};
        EXPECT_EQ(conn.UploadFile(c.name, tmp.Path("out.bin").c_str(), &res, 0), 0);
        ASSERT_EQ(conn.requests.size(), 1u);
        EXPECT_EQ(conn.requests[0], Cat({{0x31, 0}, c.padded})) << c.name;

        // The connection is used again for the download, so the record is emptied to let the count
        // start at zero.
        conn.requests.clear();
        // One reply answers the data block and one the closing request.
        conn.script = {Le16(0), Le16(0)};
        EXPECT_EQ(conn.DownloadFile(tmp.Path("host.bin").c_str(), c.name, &res, 0), 0);
        ASSERT_EQ(conn.requests.size(), 2u);
        // The data length stands before the name field, and the data follows the padded name
        // directly.
        EXPECT_EQ(conn.requests[0], Cat({{0x2F, 0}, Le16(3), c.padded, Str("xyz", false)})) << c.name;
        // The closing request carries the name with its NUL but with neither length nor padding.
        // Its last field is the plain sum of the data bytes, here 120 + 121 + 122 = 363.
        EXPECT_EQ(conn.requests[1], Cat({{0x43}, Str(c.name), Le32(8), Le32('x' + 'y' + 'z')})) << c.name;
        EXPECT_EQ(res, 0);
    }
}

TEST(LegacyServices, RenameDeleteAndDirectoryRequests)
{
    ScriptedConnection conn(nullptr, nullptr, nullptr);
    // Starts at a value no check expects, so a call that forgets to set the result is noticed.
    RTS_I32 res = 1;
    // One reply each for the rename, the delete and the first directory read; the calls after that
    // find the script empty.
    conn.script = {Le16(0), Le16(7), Le16(0)};
    EXPECT_EQ(conn.FileRename("abcde", "fghijk", &res), 0);
    EXPECT_EQ(res, 0);
    // Names are not padded in this request: "fghijk" with its NUL is 7 bytes, an odd length, and
    // nothing is added.
    EXPECT_EQ(conn.requests.back(), Cat({{0x35, 0}, Le16(6), Str("abcde"), Le16(7), Str("fghijk")}));
    EXPECT_EQ(conn.FileDelete("f.txt", &res), 0);
    // The return value only says that a reply arrived. The controller's answer, 7 here, is turned
    // into -1 in the result.
    EXPECT_EQ(res, -1); /* the controller refused */
    EXPECT_EQ(conn.requests.back(), Cat({{0x36, 0}, Le16(6), Str("f.txt")}));

    NameList *list = nullptr;
    EXPECT_EQ(conn.ReadDirectory(&list, nullptr, &res), 0);
    EXPECT_EQ(conn.requests.back(), Bytes({0x48, 0, 0, 0, 0})); /* length 0 and one NUL */
    EXPECT_EQ(res, -1);                                          /* the reply (0) is too short */
    EXPECT_EQ(list, nullptr);
    // Without a reply the return value itself is -1, unlike the short reply above, which returned
    // 0 and reported the failure only through the result.
    EXPECT_EQ(conn.ReadDirectory(&list, "/d", &res), -1); /* no reply left */
    EXPECT_EQ(conn.requests.back(), Cat({{0x48, 0}, Le16(3), Str("/d")}));
    EXPECT_EQ(conn.FileRename("a", "b", &res), -1);
    EXPECT_EQ(res, -1);
}

// A reply holds a result word, a second word, the entry count, then for each entry a flag byte and
// a NUL-terminated name. The second word is 9 in each case although at most three entries follow,
// so code that took it for the count would fail. A reply that breaks off early must give no list
// at all rather than a partial one.
TEST(LegacyServices, DirectoryEntriesAreReadWithinTheReply)
{
    // The flag bytes 3, 2 and 0 give the kinds 1, 0 and 0, which shows that bit 1 has no
    // influence.
    const Bytes entries = Cat({{0x03}, Str("sub"), {0x02}, Str("file.txt"), {0x00}, Str("")});
    const struct {
        Bytes reply;
        RTS_I32 result;
        size_t count;
    } cases[] = {
        {Cat({Le16(0), Le16(9), Le16(3), entries}), 0, 3},
        {Cat({Le16(0), Le16(9), Le16(0)}), 0, 0},
        {Cat({Le16(0), Le16(9), Le16(4), entries}), -1, 0},                  /* a count beyond its entries */
        {Cat({Le16(0), Le16(9), Le16(1), {0x01}, Str("open", false)}), -1, 0}, /* a name without its NUL */
        {Cat({Le16(0), Le16(9), Le16(1), {0x01}}), -1, 0},                   /* a flag byte without a name */
        {Cat({Le16(5), Le16(9), Le16(3), entries}), -1, 0},                  /* the controller refused */
        {Cat({Le16(0), Le16(9)}), -1, 0},
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        ScriptedConnection conn(nullptr, nullptr, nullptr);
        conn.script = {cases[i].reply};
        NameList *list = nullptr;
        RTS_I32 res = 1;
        // The call returns 0 for the malformed and refused replies too; only the result tells them
        // apart.
        EXPECT_EQ(conn.ReadDirectory(&list, "/", &res), 0) << i;
        EXPECT_EQ(res, cases[i].result) << i;
        // After a failure the list pointer must still be null, so there is nothing to compare or
        // to free.
        if (cases[i].result != 0) {
            EXPECT_EQ(list, nullptr) << i;
            continue;
        }
        ASSERT_NE(list, nullptr);
        ASSERT_EQ(NameListGetCount(list), cases[i].count);
        const char *names[] = {"sub", "file.txt", ""};
        const RTS_UI8 kinds[] = {1, 0, 0}; /* bit 0 of the flag byte */
        for (size_t k = 0; k < cases[i].count; k++) {
            const char *name = nullptr;
            // A kind outside the expected 0 and 1, so that an output left unset fails the
            // comparison.
            RTS_UI8 kind = 9;
            ASSERT_TRUE(NameListGet(list, &name, &kind, k));
            EXPECT_STREQ(name, names[k]);
            EXPECT_EQ(kind, kinds[k]);
        }
        // The caller owns the list: its contents are released first, then the object itself.
        NameListFree(list);
        delete list;
    }
}

// 1000 bytes fill one block exactly, 1001 need a second block of a single byte, and 2500 split
// into 1000, 1000 and 500. Each size runs in both byte orders, which affect the length, checksum
// and reply fields but not the file data.
TEST(LegacyServices, DownloadSplitsIntoBlocksOfAThousandBytes)
{
    TempDir tmp("legacy");
    for (bool motorola : {false, true}) {
        for (size_t size : {1000u, 1001u, 2500u}) {
            std::string data(size, '\0');
            RTS_UI32 sum = 0;
            for (size_t i = 0; i < size; i++) {
                // The bytes run from 0x80 to 0xFE and would be negative as signed char, so a
                // checksum that adds signed values comes out wrong. The pattern repeats every 127
                // bytes, which does not divide 1000, so blocks start at different points of it and
                // a mixed-up order shows.
                data[i] = static_cast<char>(0x80 + i % 127);
                // The cast back to unsigned keeps the sign out of the expected sum.
                sum += static_cast<RTS_UI8>(data[i]);
            }
            tmp.Write("h.bin", data);
            Records r;
            r.cfg.bMotorola = motorola ? 1 : 0;
            ScriptedConnection conn(&r.cfg, &r.dev, nullptr);
            auto u16 = motorola ? Be16 : Le16;
            auto u32 = motorola ? Be32 : Le32;
            // Rounds up: 1000 bytes give 1 block, 1001 give 2 and 2500 give 3.
            const size_t blocks = (size + 999) / 1000;
            // This reply has to be in the configured byte order, because 1000 read the wrong way
            // round would be refused. The zeros queued after it read the same in both orders.
            conn.script.push_back(u16(1000)); /* the first reply may be 0 or 1000 */
            // There is one zero reply for each continuation block and one for the closing request.
            // With 2500 bytes that makes three, next to the reply to the first block.
            for (size_t b = 0; b < blocks; b++)
                conn.script.push_back(Le16(0));
            RTS_I32 res = 1;
            EXPECT_EQ(conn.DownloadFile(tmp.Path("h.bin").c_str(), "plc.bin", &res, 0), 0);
            EXPECT_EQ(res, 0);
            ASSERT_EQ(conn.requests.size(), blocks + 1);
            // The second byte is 1 while more data follows, so it is 0 for 1000 bytes and 1 for
            // 1001. The name needs no padding, as seven characters and the NUL make 8.
            EXPECT_EQ(conn.requests[0],
                      Cat({{0x2F, static_cast<RTS_UI8>(size > 1000)}, u16(1000), u16(8), Str("plc.bin"),
                           Str(data.substr(0, 1000), false)}));
            for (size_t b = 1; b < blocks; b++) {
                // With 2500 bytes, block 2 has min(1000, 500) = 500 bytes left to carry.
                const size_t len = std::min<size_t>(1000, size - 1000 * b);
                // Continuations carry no name. For 2500 bytes the flag is 1 in block 1, where 1500
                // bytes remain, and 0 in block 2, where 500 remain.
                EXPECT_EQ(conn.requests[b], Cat({{0x30, static_cast<RTS_UI8>(size - 1000 * b > 1000)},
                                                 u16(static_cast<unsigned>(len)), Str(data.substr(1000 * b, len), false)}))
                    << size << " block " << b;
            }
            // The sum covers the whole file, not just the last block.
            EXPECT_EQ(conn.requests.back(), Cat({{0x43}, Str("plc.bin"), u32(8), u32(sum)}));
        }
    }
}

// A local file problem or a refusal by the controller returns 0 and shows only in the result,
// while a transport failure appears in both. The sent column proves that nothing more goes out
// after the step that failed.
TEST(LegacyServices, DownloadFailures)
{
    TempDir tmp("legacy");
    // 1500 bytes make two blocks, so a full exchange would be three requests and each of them can
    // be made to fail.
    tmp.Write("h.bin", std::string(1500, 'a'));
    tmp.Write("empty.bin", "");
    const struct {
        const char *file;
        std::vector<Bytes> script;
        long sendResult;
        long ret;
        RTS_I32 result;
        size_t sent;
    } cases[] = {
        {"missing.bin", {}, 0, 0, -401, 0},
        {"empty.bin", {}, 0, 0, -1, 0},
        {"h.bin", {Le16(7)}, 0, 0, -1, 1},                 /* a first reply other than 0 or 1000 */
        {"h.bin", {Le16(0), Le16(3)}, 0, 0, -1, 2},        /* a refused continuation: no end */
        {"h.bin", {Le16(0), Le16(0), Le16(1)}, 0, 0, -1, 3},
        {"h.bin", {Bytes{}}, 0, 0, -1, 1},                      /* a reply too short for its result */
        {"h.bin", {}, -5, -5, -5, 1},                      /* the transport failed */
        {"h.bin", {Le16(0)}, -7, -7, -7, 2},
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        ScriptedConnection conn(nullptr, nullptr, nullptr);
        conn.script.assign(cases[i].script.begin(), cases[i].script.end());
        // Takes effect only after the scripted replies run out: in the last case the first block
        // is answered and the second one meets -7.
        conn.sendResult = cases[i].sendResult;
        RTS_I32 res = 1;
        EXPECT_EQ(conn.DownloadFile(tmp.Path(cases[i].file).c_str(), "p", &res, 0), cases[i].ret) << i;
        EXPECT_EQ(res, cases[i].result) << i;
        EXPECT_EQ(conn.requests.size(), cases[i].sent) << i;
    }
}

TEST(LegacyServices, UploadWritesTheRepliesData)
{
    TempDir tmp("legacy");
    // Long enough to lift the first reply to 26 bytes, above the 16-byte limit shown further down.
    const std::string first(20, 'f');
    tmp.Write("out.txt", "an older copy that is replaced");
    ScriptedConnection conn(nullptr, nullptr, nullptr);
    // The first two replies announce more data and the third ends the transfer. The later ones are
    // only 12 and 11 bytes long and are still written, so the limit does not apply to
    // continuations.
    conn.script = {UploadReply(1, first), UploadReply(1, "second"), UploadReply(0, "third")};
    RTS_I32 res = 1;
    EXPECT_EQ(conn.UploadFile("plc.txt", tmp.Path("out.txt").c_str(), &res, 0), 0);
    EXPECT_EQ(res, 0);
    EXPECT_EQ(tmp.Read("out.txt"), first + "secondthird");
    ASSERT_EQ(conn.requests.size(), 3u);
    // A continuation request is these two bytes alone; the name is sent only in the first one.
    EXPECT_EQ(conn.requests[1], Bytes({0x32, 0}));
    EXPECT_FALSE(tmp.Exists("out.txt.part"));

    /* A single reply of 16 bytes or less carries nothing to write. */
    ScriptedConnection shortOne(nullptr, nullptr, nullptr);
    // Three 16-bit fields and ten characters make exactly 16 bytes, the largest reply that counts
    // as carrying nothing.
    shortOne.script = {UploadReply(0, "0123456789")};
    EXPECT_EQ(shortOne.UploadFile("plc.txt", tmp.Path("short.txt").c_str(), &res, 0), 0);
    EXPECT_EQ(res, 0);
    // The upload still succeeds and leaves the host file behind with no content.
    EXPECT_TRUE(tmp.Exists("short.txt"));
    EXPECT_EQ(tmp.Read("short.txt"), "");
}

// In the last two cases a good first block has already arrived when the transfer breaks, so the
// old host file must survive data that was received as well as requests that failed at once.
TEST(LegacyServices, FailingUploadLeavesTheHostFileAlone)
{
    TempDir tmp("legacy");
    const struct {
        std::vector<Bytes> script;
        long sendResult;
    } cases[] = {
        {{}, -1},                                                            /* no reply */
        {{UploadReply(0, std::string(20, 'x'), 3)}, 0},                      /* refused */
        {{Cat({Le16(0), Le16(0), Le16(50), Str("short", false)})}, 0},      /* data length beyond the reply */
        {{Cat({Le16(0), Le16(1)})}, 0},                                     /* a reply shorter than its fields */
        {{UploadReply(1, std::string(20, 'x'))}, 0},                         /* the continuation brings nothing */
        {{UploadReply(1, std::string(20, 'x')), UploadReply(0, "y", 1)}, 0}, /* a refused continuation */
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        // Written anew for each case so that damage done by one case cannot pass into the next.
        tmp.Write("keep.txt", "precious");
        ScriptedConnection conn(nullptr, nullptr, nullptr);
        conn.script.assign(cases[i].script.begin(), cases[i].script.end());
        conn.sendResult = cases[i].sendResult;
        // Starts at 0 because every case expects -1; a result left untouched would fail.
        RTS_I32 res = 0;
        // Unlike a download, the upload returns 0 even when the transport gave -1.
        EXPECT_EQ(conn.UploadFile("plc.txt", tmp.Path("keep.txt").c_str(), &res, 0), 0) << i;
        EXPECT_EQ(res, -1) << i;
        EXPECT_EQ(tmp.Read("keep.txt"), "precious") << i;
        EXPECT_FALSE(tmp.Exists("keep.txt.part")) << i;
    }
    /* A host file that cannot be written: -401, as a download reports, and nothing sent. */
    ScriptedConnection conn(nullptr, nullptr, nullptr);
    RTS_I32 res = 0;
    // keep.txt still exists from the loop, so no file can be created beneath it whatever rights
    // the test runs with.
    EXPECT_EQ(conn.UploadFile("plc.txt", tmp.Path("keep.txt/f").c_str() /* its "directory" is a file */, &res, 0), 0);
    EXPECT_EQ(res, -401);
    // The host file is therefore tried before the controller is asked for anything.
    EXPECT_TRUE(conn.requests.empty());
}

// Success needs a zero in byte 1 and the word "reload" in the text that starts after seven bytes.
// The case with "relo" and no NUL ends inside that word, so the comparison has to stop at the end
// of the reply.
TEST(LegacyServices, ReloadBootproject)
{
    const struct {
        Bytes reply;
        RTS_I32 result;
    } cases[] = {
        {CommandReply("reload done"), 0},
        {CommandReply("nothing"), -1},
        {Cat({{0x92, 1, 0, 0, 0, 0, 0}, Str("reload")}), -1}, /* byte 1 not 0 */
        {{0x92, 0, 0, 0, 0, 0, 0}, -1},                        /* shorter than 8 bytes */
        {Cat({{0x92, 0, 0, 0, 0, 0, 0}, Str("relo", false)}), -1},
    };
    for (const auto &c : cases) {
        ScriptedConnection conn(nullptr, nullptr, nullptr);
        conn.script = {c.reply};
        RTS_I32 res = 1;
        EXPECT_EQ(conn.ReloadBootproject(&res), 0);
        EXPECT_EQ(res, c.result);
        // The request has five bytes ahead of its text, the reply seven.
        EXPECT_EQ(conn.requests[0], Cat({{0x92, 0, 0, 0, 0}, Str("reload")}));
    }
    ScriptedConnection none(nullptr, nullptr, nullptr);
    RTS_I32 res = 0;
    // With no reply at all the return value fails along with the result; the rejected replies
    // above still return 0.
    EXPECT_EQ(none.ReloadBootproject(&res), -1);
    EXPECT_EQ(res, -1);
}

// The buffer works in both directions: a name in it is added to the command after a space, and the
// name found in the controller's reply is copied back into it.
TEST(LegacyServices, RetainCommandTexts)
{
    ScriptedConnection conn(nullptr, nullptr, nullptr);
    // The replies are used in call order: two saves, then one restore.
    conn.script = {CommandReply("retains stored in file a.bin"), CommandReply("retains stored in file r1.bin"),
                   CommandReply("retains restored out of file r1.bin")};
    char buf[32] = "";
    RTS_I32 res = 1;
    EXPECT_EQ(conn.RetainSave(reinterpret_cast<RTS_UI8 *>(buf), sizeof(buf), nullptr, &res), 0);
    EXPECT_EQ(conn.requests.back(), Cat({{0x92, 0, 0, 0, 0}, Str("saveretain")}));
    EXPECT_STREQ(buf, "a.bin");
    strcpy(buf, "r1.bin");
    EXPECT_EQ(conn.RetainSave(reinterpret_cast<RTS_UI8 *>(buf), sizeof(buf), nullptr, &res), 0);
    EXPECT_EQ(conn.requests.back(), Cat({{0x92, 0, 0, 0, 0}, Str("saveretain r1.bin")}));
    // The buffer still holds the name that the second save copied back, and the restore command is
    // built from it.
    EXPECT_EQ(conn.RetainRestore(reinterpret_cast<RTS_UI8 *>(buf), sizeof(buf), nullptr, &res), 0);
    EXPECT_EQ(conn.requests.back(), Cat({{0x92, 0, 0, 0, 0}, Str("restoreretain r1.bin")}));
    EXPECT_EQ(res, 0);

    /* A name that would change the controller's command line is refused before anything goes out. */
    for (const char *bad : {"r1.bin\nreload", "a\tb", "x\x7f"}) {
        // Line feed, tab and 0x7F are all control characters. Here the code -517 is returned as
        // well as stored in the result, while errors reported by the controller return 0.
        ScriptedConnection c2(nullptr, nullptr, nullptr);
        snprintf(buf, sizeof(buf), "%s", bad);
        EXPECT_EQ(c2.RetainRestore(reinterpret_cast<RTS_UI8 *>(buf), sizeof(buf), nullptr, &res), -517);
        EXPECT_EQ(res, -517);
        EXPECT_TRUE(c2.requests.empty());
    }
}

// The reply text alone decides the result and which file name is copied back, and the same line
// can mean different things for the two operations: the size mismatch is -524 for a restore but an
// unknown line, -1, for a save. Results that copy nothing must leave the buffer as it was.
TEST(LegacyServices, RetainRepliesInTableOrder)
{
    // Twenty characters to test the buffer limit: buffers of 20 and 21 bytes are expected to give
    // -402 and stay unchanged, while 22 bytes take the name.
    const std::string name20(20, 'n');
    const struct {
        bool save;
        std::string reply;
        RTS_I32 result;
        const char *copied; /* null: the buffer keeps "orig" */
        // The default is roomy, so only the rows about the limit set a size.
        size_t buffer = 32;
        // When filled, it replaces the whole reply, which allows a wrong first byte or a reply
        // without text.
        Bytes raw = {};
    } cases[] = {
        {true, "retains stored in file s.bin", 0, "s.bin"},
        {false, "retains restored out of file s.bin", 0, "s.bin"},
        {false, "retains stored in file s.bin", -1, nullptr}, /* the other operation's line */
        {true, "ERROR: no program loaded", -515, ""},
        {false, "ERROR: no program loaded", -515, ""},
        {true, "ERROR: file <x.bin> could not be opened!", -401, "x.bin"},
        {false, "ERROR: file <x.bin> could not be opened!", -401, "x.bin"},
        {false, "ERROR: retain size didn't match to file <z.bin>!", -524, "z.bin"},
        {true, "ERROR: retain size didn't match to file <z.bin>!", -1, nullptr},
        {true, "ERROR: file <x.bin> could not", -1, nullptr},
        {true, "something else", -1, nullptr},
        {true, "retains stored in file " + name20, -402, nullptr, 20},  /* 20 characters into 20 bytes */
        {true, "retains stored in file " + name20, 0, name20.c_str(), 22},
        {false, "ERROR: file <" + name20 + "> could not be opened!", -402, nullptr, 21},
        {true, "", -1, nullptr, 32, Cat({{0x93, 0, 0, 0, 0, 0, 0}, Str("retains stored in file s")})},
        {true, "", -1, nullptr, 32, Cat({{0x92, 0, 0, 0, 0, 0, 0}})},
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        const auto &c = cases[i];
        ScriptedConnection conn(nullptr, nullptr, nullptr);
        conn.script = {c.raw.empty() ? CommandReply(c.reply) : c.raw};
        // Sized exactly to the case and filled with a non-zero byte, so a copy that leaves out its
        // NUL does not end by accident.
        std::vector<char> buf(c.buffer, 'q');
        strcpy(buf.data(), "orig");
        RTS_I32 res = 1;
        RTS_UI8 *p = reinterpret_cast<RTS_UI8 *>(buf.data());
        long ret = c.save ? conn.RetainSave(p, buf.size(), "App", &res) : conn.RetainRestore(p, buf.size(), "App", &res);
        // Each case has a reply, so the call returns 0 even where the result is an error.
        EXPECT_EQ(ret, 0) << i;
        EXPECT_EQ(res, c.result) << i;
        EXPECT_STREQ(buf.data(), c.copied != nullptr ? c.copied : "orig") << i;
    }
    /* Without a buffer only the result is set; without a reply the result is -1. */
    ScriptedConnection conn(nullptr, nullptr, nullptr);
    // The same long name gives -402 when a buffer is too small; with no buffer there is nothing to
    // copy and the save succeeds.
    conn.script = {CommandReply("retains stored in file " + name20)};
    RTS_I32 res = 1;
    EXPECT_EQ(conn.RetainSave(nullptr, 0, nullptr, &res), 0);
    EXPECT_EQ(res, 0);
    // The single reply is used up by now, so the next call gets this value. It comes back as the
    // return value, while the result becomes -1 instead of -9.
    conn.sendResult = -9;
    EXPECT_EQ(conn.RetainSave(nullptr, 0, nullptr, &res), -9);
    EXPECT_EQ(res, -1);
}
