// Tests of the tag reader: the walk of the first example, variable-length numbers, bounds of
// parents and body, alignment, contents and strings, savepoints, depth, the two-level walk, every
// truncation of a body, and the file reader.
#include <gtest/gtest.h>

#include <set>

#include "BTagTestUtil.h"
#include "SysFile.h"

namespace {

// One complex tag 0x81 with two data tags inside. Ids and sizes are stored in groups of seven
// bits, lowest first, with 0x80 marking that another byte follows: 81 01 is 1 + (1 << 7) = 0x81,
// and 90 00 is 16. The header takes 4 bytes and the content 16, so the body has 20 bytes and the
// children's contents start at offsets 8 and 16. Tests below rely on these offsets.
const char *kExample1Body = "8101 9000 01 848000 11223344 02 848000 61620000";

// Holds a decoded body at an 8-byte aligned address, so an offset that is a multiple of 4 is also
// an aligned address. The hex text must decode to at most 512 bytes; bytes past size stay
// uninitialised.
struct Body {
    alignas(8) RTS_UI8 data[512];
    RTS_UI32 size;
    explicit Body(const std::string &hex)
    {
        Bytes b = FromHex(hex);
        // An empty vector may return a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (!b.empty())
            memcpy(data, b.data(), b.size());
        size = (RTS_UI32)b.size();
    }
};

// Makes one move and returns the state it reported, also when the move is expected to fail. The
// start value 99 shows up in the caller's comparison if the reader leaves the state unwritten.
RTS_I32 Move(BTAG_READER *r, RTS_RESULT expected = ERR_OK)
{
    RTS_I32 state = 99;
    EXPECT_EQ(expected, BTagReaderMoveNext(r, &state));
    return state;
}

} // namespace

TEST(BTagReader, WalksTheFirstExample)
{
    Body b(kExample1Body);
    BTAG_READER r;
    ASSERT_EQ(ERR_OK, BTagReaderInit(&r, b.data, b.size));
    // Peeking must not advance: the move after it still reports the same tag.
    EXPECT_EQ(BTAG_STATE_TAG, BTagReaderPeekNext(&r));
    EXPECT_EQ(BTAG_STATE_TAG, Move(&r));
    RTS_UI32 id = 0;
    EXPECT_EQ(ERR_OK, BTagReaderGetTagId(&r, &id));
    EXPECT_EQ(0x81u, id);
    EXPECT_EQ(BTAG_STATE_TAG, Move(&r));
    RTS_UI8 *p = nullptr;
    RTS_UI32 n = 0;
    ASSERT_EQ(ERR_OK, BTagReaderGetContent(&r, &p, &n));
    EXPECT_EQ("11223344", Hex(Bytes(p, p + n)));
    EXPECT_EQ(BTAG_STATE_END_OF_TAG, Move(&r));
    EXPECT_EQ(BTAG_STATE_TAG, Move(&r));
    char *text = nullptr;
    ASSERT_EQ(ERR_OK, BTagReaderGetString(&r, &text, &n, 0));
    EXPECT_STREQ("ab", text);
    // The size counts the first terminator but not the second padding zero: 61 62 00 00 gives 3,
    // although the content is 4 bytes long.
    EXPECT_EQ(3u, n);
    EXPECT_EQ(BTAG_STATE_END_OF_TAG, Move(&r));
    EXPECT_EQ(BTAG_STATE_END_OF_TAG, Move(&r));
    EXPECT_EQ(BTAG_STATE_END_OF_BODY, Move(&r));
    EXPECT_EQ(BTAG_STATE_END_OF_BODY, BTagReaderPeekNext(&r));
}

// The result depends on which limit is crossed first. In "child past its parent" the parent has 8
// bytes, but the child needs a 4-byte header plus 8, so the parent's limit is reported; the same
// child at top level runs into the body's end instead. For the 32-bit limit, 80 80 80 80 10 puts
// 0x10 at bit 28, which is 2^32 and overflows, while ff ff ff ff 0f is 0xFFFFFFFF and still fits,
// so it fails only as a length.
TEST(BTagReader, BadBodiesGiveClearResultsAndLeaveThePositionAlone)
{
    struct Case {
        const char *what;
        const char *body;
        int movesBefore; /* successful moves before the failing one */
        RTS_RESULT expected;
    } cases[] = {
        {"size beyond 32 bits", "01 8080808010", 0, ERR_OVERFLOW},
        {"id beyond 32 bits", "ffffffff7f00", 0, ERR_OVERFLOW},
        {"zero groups after the fifth byte are fine", "01 8480808000 11223344 00000000", 0, ERR_OK},
        {"sixth byte carrying bits", "01 808080808001", 0, ERR_OVERFLOW},
        {"child past its parent", "81 01 8800 01 888000 11223344", 1, ERR_BTAG_EXCEEDS_PARENT},
        {"child header past its parent", "81 01 8100 01 80", 1, ERR_BTAG_EXCEEDS_PARENT},
        {"top-level tag past the body", "01 888000 11223344", 0, ERR_BTAG_END_OF_BUFFER},
        {"header cut by the body end", "01 8080", 0, ERR_BTAG_END_OF_BUFFER},
        {"second top-level tag misaligned", "0100 0100", 2, ERR_BTAG_MISALIGNED},
        {"huge length", "01 ffffffff0f", 0, ERR_BTAG_END_OF_BUFFER},
    };
    for (const Case &c : cases) {
        Body b(c.body);
        BTAG_READER r;
        ASSERT_EQ(ERR_OK, BTagReaderInit(&r, b.data, b.size));
        for (int i = 0; i < c.movesBefore; ++i)
            ASSERT_EQ(ERR_OK, BTagReaderMoveNext(&r, nullptr)) << c.what;
        // The reader is a plain struct, so a copy is enough to compare position and depth after
        // the refused move.
        BTAG_READER before = r;
        RTS_I32 state = 99;
        EXPECT_EQ(c.expected, BTagReaderMoveNext(&r, &state)) << c.what;
        if (c.expected != ERR_OK) {
            EXPECT_EQ(BTAG_STATE_INSIDE_DATA, state) << c.what;
            EXPECT_EQ(before.ulPosition, r.ulPosition) << c.what;
            EXPECT_EQ(before.iDepth, r.iDepth) << c.what;
        }
    }
}

// The size 4 is spread over five bytes: 84 carries the value and the four groups after it add
// zero. The header is therefore 6 bytes long and the content lies at offsets 6 to 9.
TEST(BTagReader, WidenedSizeFieldReadsAsItsValue)
{
    Body b("01 8480808000 11223344 000000");
    BTAG_READER r;
    ASSERT_EQ(ERR_OK, BTagReaderInit(&r, b.data, 12));
    EXPECT_EQ(BTAG_STATE_TAG, Move(&r));
    RTS_UI32 len = 0;
    ASSERT_EQ(ERR_OK, BTagReaderGetTagLen(&r, &len));
    EXPECT_EQ(4u, len);
}

TEST(BTagReader, ContentAccessChecks)
{
    Body b(kExample1Body);
    BTAG_READER r;
    ASSERT_EQ(ERR_OK, BTagReaderInit(&r, b.data, b.size));
    RTS_UI32 id;
    RTS_I32 flag;
    RTS_UI8 *p;
    RTS_UI32 n;
    EXPECT_EQ(ERR_BTAG_NO_OPEN_TAG, BTagReaderGetTagId(&r, &id));
    EXPECT_EQ(ERR_BTAG_NO_OPEN_TAG, BTagReaderGetTagLen(&r, &n));
    EXPECT_EQ(ERR_BTAG_NO_OPEN_TAG, BTagReaderIsDataTag(&r, &flag));
    EXPECT_EQ(ERR_BTAG_NO_OPEN_TAG, BTagReaderGetComplexContent(&r, &p, &n));
    EXPECT_EQ(ERR_BTAG_NO_OPEN_TAG, BTagReaderSkipContent(&r));
    // Now the complex tag is open. Its content can be had only through the complex variant, as the
    // next two calls show.
    Move(&r);
    EXPECT_EQ(ERR_BTAG_NOT_DATA_TAG, BTagReaderGetContent(&r, &p, &n));
    ASSERT_EQ(ERR_OK, BTagReaderGetComplexContent(&r, &p, &n));
    EXPECT_EQ(b.data + 4, p);
    EXPECT_EQ(16u, n);
    // In a memory reader, entering a data tag already puts the position at the end of its content,
    // here 12. Taking 4 off moves it back to the content's start at 8, which is what makes the tag
    // unfinished.
    Move(&r);
    /* Inside an unfinished data tag a move is refused and changes nothing. */
    r.ulPosition -= 4;
    EXPECT_EQ(BTAG_STATE_INSIDE_DATA, BTagReaderPeekNext(&r));
    EXPECT_EQ(BTAG_STATE_INSIDE_DATA, Move(&r, ERR_FAILED));
    ASSERT_EQ(ERR_OK, BTagReaderSkipContent(&r));
    EXPECT_EQ(12u, r.ulPosition);
    EXPECT_EQ(ERR_BTAG_CONTENT_TOO_SHORT, BTagReaderGetContent2(&r, &p, &n, 4, 8));
    EXPECT_EQ(ERR_OK, BTagReaderGetContent2(&r, &p, &n, 4, 4));
    // The upper half of the alignment word is the wanted offset and the lower half the alignment,
    // so 0x20004 asks for an address 2 past a multiple of 4. This content starts at offset 8 and
    // does not match.
    EXPECT_EQ(ERR_BTAG_MISALIGNED, BTagReaderGetContent2(&r, &p, &n, 0x20004, 4));
}

// Start and end are judged separately. With 0x20004 a block at offset 2 of size 2 passes, since it
// starts 2 past a multiple of 4 and ends at 4; the same block with plain 4 fails on its start.
TEST(BTagReader, CheckSizeAlignmentTable)
{
    alignas(8) static RTS_UI8 block[32];
    struct Case {
        RTS_UI32 offset, size, word, min;
        RTS_RESULT expected;
    } cases[] = {
        {0, 8, 4, 8, ERR_OK},
        {0, 4, 4, 8, ERR_BTAG_CONTENT_TOO_SHORT},
        {2, 2, 0x20004, 2, ERR_OK},
        {2, 2, 4, 2, ERR_BTAG_MISALIGNED},
        {0, 6, 4, 0, ERR_BTAG_MISALIGNED}, /* ends off a multiple of 4 */
        {1, 3, 0, 0, ERR_OK},              /* no alignment asked, but the end is aligned */
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.expected, BTagReaderCheckSizeAlignment(block + c.offset, c.size, c.word, c.min))
            << c.offset << " " << c.size << " " << std::hex << c.word;
}

TEST(BTagReader, StringsAreTerminatedOrRefused)
{
    /* 'abc' without NUL, directly followed by the next tag's header inside a complex parent. */
    Body nested("81 01 9000 01 838000 616263 02 838000 6869 0000");
    BTAG_READER r;
    // The hex gives 19 bytes, but the parent claims 16 after its 4-byte header. The length 20 lets
    // the parent fit, so that the move into it succeeds.
    ASSERT_EQ(ERR_OK, BTagReaderInit(&r, nested.data, 20));
    Move(&r);
    Move(&r);
    char *text = nullptr;
    RTS_UI32 n = 0;
    /* Without the force flag: handed out as it is, but refused as a C string. */
    EXPECT_EQ(ERR_PARAMETER, BTagReaderGetString(&r, &text, &n, 0));
    EXPECT_EQ((char *)nested.data + 8, text);
    EXPECT_EQ(3u, n);
    // A terminator written behind the three characters would have landed here, on the id of the
    // next tag.
    EXPECT_EQ(0x02, nested.data[11]);
    char copy[8];
    EXPECT_EQ(ERR_OK, BTagReaderGetStringCopy(&r, copy, sizeof(copy)));
    EXPECT_STREQ("abc", copy);
    EXPECT_EQ(ERR_PARAMETER, BTagReaderGetStringCopy(&r, copy, 3)); /* no room for the terminator */
    // A refused copy still leaves an empty string in the caller's buffer.
    EXPECT_STREQ("", copy);
    /* With it: the last byte becomes the terminator, the size stays. */
    EXPECT_EQ(ERR_OK, BTagReaderGetString(&r, &text, &n, 1));
    EXPECT_STREQ("ab", text);
    EXPECT_EQ(3u, n);

    // With no content there is no byte to turn into a terminator, yet both forms return a readable
    // empty string. The forced form reports size 1 instead of 0.
    Body empty("01 808000");
    ASSERT_EQ(ERR_OK, BTagReaderInit(&r, empty.data, 4));
    Move(&r);
    EXPECT_EQ(ERR_OK, BTagReaderGetString(&r, &text, &n, 0));
    EXPECT_STREQ("", text);
    EXPECT_EQ(0u, n);
    EXPECT_EQ(ERR_OK, BTagReaderGetString(&r, &text, &n, 1));
    EXPECT_EQ(1u, n);
    EXPECT_EQ(ERR_OK, BTagReaderGetStringCopy(&r, copy, 1));
    EXPECT_STREQ("", copy);
}

TEST(BTagReader, SavepointsOnlyGoBack)
{
    Body b(kExample1Body);
    BTAG_READER r;
    ASSERT_EQ(ERR_OK, BTagReaderInit(&r, b.data, b.size));
    Move(&r);
    BTAG_READER_SAVEPOINT sp;
    ASSERT_EQ(ERR_OK, BTagReaderCreateSavepoint(&r, &sp));
    Move(&r);
    Move(&r);
    Move(&r);
    ASSERT_EQ(ERR_OK, BTagReaderRestoreSavepoint(&r, &sp));
    EXPECT_EQ(4u, r.ulPosition);
    // Depth is the index of the innermost open tag, so 0 means that just the outer tag is open.
    EXPECT_EQ(0, r.iDepth);
    /* A savepoint ahead of the position. */
    BTAG_READER_SAVEPOINT ahead = sp;
    ahead.ulPosition = 40;
    r.ulPosition = 24;
    EXPECT_EQ(ERR_PARAMETER, BTagReaderRestoreSavepoint(&r, &ahead));
    /* Savepoints that would let the reader look outside the body. */
    r.ulPosition = 4;
    BTAG_READER_SAVEPOINT bad = sp;
    bad.iDepth = 12;
    EXPECT_EQ(ERR_PARAMETER, BTagReaderRestoreSavepoint(&r, &bad));
    bad = sp;
    bad.entries[0].ulContentLen = 4000;
    EXPECT_EQ(ERR_PARAMETER, BTagReaderRestoreSavepoint(&r, &bad));
}

TEST(BTagReader, TenLevelsEnteredTheEleventhRefused)
{
    /* Eleven nested complex tags 0x81, each with a two-byte size field. */
    std::string hex;
    for (int i = 0; i < 11; ++i) {
        char level[16];
        // Each level has a 4-byte header and contains the headers of the levels below it: 40 bytes
        // for the first (a8 00), 0 for the last (80 00). These sizes stay under 128, so one group
        // holds them.
        snprintf(level, sizeof(level), "8101%02x00", 0x80 | (4 * (10 - i)));
        hex += level;
    }
    Body b(hex);
    BTAG_READER r;
    ASSERT_EQ(ERR_OK, BTagReaderInit(&r, b.data, b.size));
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(BTAG_STATE_TAG, Move(&r)) << i;
    EXPECT_EQ(BTAG_STATE_INSIDE_DATA, Move(&r, ERR_BTAG_TOO_DEEP));
    EXPECT_EQ(9, r.iDepth);
}

// A data tag at top level is delivered with parent ffffffff, a child with its parent's id. The
// walk closes with 16 when the tags run out, and with 1 when it meets an empty complex tag or a
// complex child.
TEST(BTagReader, TwoLevelWalk)
{
    struct Case {
        const char *what;
        const char *body;
        const char *expected; /* parent/id per delivered tag, then the closing result */
    } cases[] = {
        {"complex tags only", "81 01 9000 02 848000 aaaaaaaa 03 848000 bbbbbbbb", "81/2 81/3 16"},
        {"data then complex: the complex tag's children follow", "01 848000 11111111 81 01 8800 02 848000 22222222",
         "ffffffff/1 81/2 16"},
        {"data, complex, data", "01 848000 11111111 81 01 8800 02 848000 22222222 03 848000 33333333",
         "ffffffff/1 81/2 ffffffff/3 16"},
        {"data then an empty complex tag", "01 848000 11111111 81 01 8000", "ffffffff/1 1"},
        {"two complex tags", "81 01 8800 02 848000 aaaaaaaa 82 01 8800 03 848000 bbbbbbbb", "81/2 82/3 16"},
        {"empty body", "", "16"},
        {"empty complex tag", "81 01 8000", "1"},
        {"complex child", "81 01 8400 82 01 8000", "1"},
    };
    for (const Case &c : cases) {
        Body b(c.body);
        BTAG_READER r;
        ASSERT_EQ(ERR_OK, BTagReaderInit(&r, b.data, b.size));
        std::string out;
        RTS_UI32 parent = 0, id = 0, size = 0;
        RTS_RESULT res = ERR_OK;
        RTS_UI8 *p = BTagReaderGetFirstTag(&r, &parent, &id, &size, &res);
        // The guard ends a walk that would go on delivering tags; the pointer is then not null and
        // the check after the loop fails.
        for (int guard = 0; guard < 10 && res == ERR_OK; ++guard) {
            EXPECT_NE(nullptr, p);
            char item[32];
            snprintf(item, sizeof(item), "%x/%x ", parent, id);
            out += item;
            p = BTagReaderGetNextTag(&r, &parent, &id, &size, &res);
        }
        EXPECT_EQ(nullptr, p) << c.what;
        out += std::to_string(res);
        EXPECT_EQ(c.expected, out) << c.what;
    }
    BTAG_READER r;
    Body b(kExample1Body);
    BTagReaderInit(&r, b.data, b.size);
    RTS_RESULT res = 0;
    RTS_UI32 id;
    EXPECT_EQ(nullptr, BTagReaderGetFirstTag(&r, nullptr, &id, nullptr, &res));
    EXPECT_EQ(ERR_PARAMETER, res);
}

TEST(BTagReader, EveryTruncationAndCorruptionStaysInsideTheBody)
{
    /* Cut the written example at every length, and flip every byte: the walk never reads outside
       (ASan checks that, the copy into an exact-size heap block makes any overread visible), and
       every failure is one of the reader's results. */
    Bytes full = FromHex(std::string(kExample1Body) + " 0100 0000 03 858000 0102030405 000000");
    const std::set<std::string> allowed = {"!1",    "!14",   "!1024", "!1025",
                                           "!1026", "!1027", "!1028", "!1031"};
    auto check = [&](const Bytes &body) {
        RTS_UI8 *heap = (RTS_UI8 *)malloc(body.size() + 1);
        if (!body.empty())
            memcpy(heap, body.data(), body.size());
        std::string dump = Dump(heap, (RTS_UI32)body.size());
        // Failures end the dump, also from nested levels, so the last '!' starts the result.
        // Dump's own "!leave" is not in the allowed set and fails the test; a dump without '!' is
        // a complete walk and is accepted.
        size_t bang = dump.rfind('!');
        if (bang != std::string::npos) {
            EXPECT_TRUE(allowed.count(dump.substr(bang)) == 1) << dump;
        }
        free(heap);
    };
    // The upper bound is included, so both the empty and the uncut body are checked.
    for (size_t n = 0; n <= full.size(); ++n)
        check(Bytes(full.begin(), full.begin() + n));
    for (size_t i = 0; i < full.size(); ++i)
        for (RTS_UI8 v : {0x00, 0x7F, 0x80, 0xFF}) {
            Bytes b = full;
            b[i] = v;
            check(b);
        }
}

TEST(BTagReader, FileReaderReadsInOrderAndStopsAtTheEnd)
{
    TempDir dir("btagtest.");
    std::string path = dir.Path("body.bin");
    Body b(std::string(kExample1Body) + " 0100 0000");
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(nullptr, f);
    fwrite(b.data, 1, b.size, f);
    fclose(f);
    RTS_RESULT res;
    RTS_HANDLE h = SysFileOpen_(path.c_str(), AM_READ, &res);
    ASSERT_NE(RTS_INVALID_HANDLE, h);
    alignas(8) RTS_UI8 work[200];
    BTAG_READER r;
    ASSERT_EQ(ERR_OK, BTagReaderFileInit(&r, work, sizeof(work), h));
    EXPECT_EQ(BTAG_STATE_TAG, Move(&r));
    EXPECT_EQ(BTAG_STATE_TAG, Move(&r));
    RTS_UI8 *p = nullptr;
    RTS_UI32 n = 0;
    ASSERT_EQ(ERR_OK, BTagReaderGetContent(&r, &p, &n));
    // The content is read into the caller's work buffer, from its start.
    EXPECT_EQ(work, p);
    EXPECT_EQ("11223344", Hex(Bytes(p, p + n)));
    EXPECT_EQ(BTAG_STATE_END_OF_TAG, Move(&r));
    EXPECT_EQ(BTAG_STATE_TAG, Move(&r));
    ASSERT_EQ(ERR_OK, BTagReaderSkipContent(&r));
    EXPECT_EQ(BTAG_STATE_END_OF_TAG, Move(&r));
    EXPECT_EQ(BTAG_STATE_END_OF_TAG, Move(&r));
    EXPECT_EQ(BTAG_STATE_TAG, Move(&r)); /* the empty data tag 01 00 */
    ASSERT_EQ(ERR_OK, BTagReaderGetContent(&r, &p, &n));
    EXPECT_EQ(0u, n);
    EXPECT_EQ(BTAG_STATE_END_OF_TAG, Move(&r));
    r.ulPosition += 2; /* the two bytes after it pad to a multiple of 4: step over them by hand */
    // Position and file handle must be moved together. The example's 20 bytes and the empty tag's
    // 2 give 22, and the step leads to 24, the file's length.
    SysFileSetPos(h, r.ulPosition);
    /* The body ends with the file: an end, not an endless run of empty tags. */
    EXPECT_EQ(BTAG_STATE_END_OF_BODY, BTagReaderPeekNext(&r));
    EXPECT_EQ(BTAG_STATE_END_OF_BODY, Move(&r));
    /* A content longer than the free work buffer is refused. */
    SysFileSetPos(h, 0);
    BTAG_READER small;
    ASSERT_EQ(ERR_OK, BTagReaderFileInit(&small, work, 20, h));
    EXPECT_EQ(BTAG_STATE_TAG, Move(&small));
    ASSERT_EQ(ERR_OK, BTagReaderGetComplexContent(&small, &p, &n)); /* 16 of 20 bytes */
    EXPECT_EQ(16u, n);
    // For a file reader the limit is the free part of the work buffer: 20 - 16 = 4.
    EXPECT_EQ(4u, small.ulLimit);
    EXPECT_EQ(ERR_FAILED, BTagReaderGetComplexContent(&small, &p, &n)); /* no room for 16 more */
    SysFileClose_(h);
}
