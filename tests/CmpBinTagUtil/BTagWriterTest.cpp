// Tests of the tag writer: the byte-exact examples, header layouts, widening, nesting limits, the
// error state and savepoints, and the file and buffered-file targets.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

#include "BTagTestUtil.h"
#include "BTagInternal.h"
#include "SysFile.h"

namespace {

// Reads the whole file as raw bytes. A file that can't be opened gives an empty result, so the
// comparison in the calling test fails there instead of here.
Bytes ReadFile(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

/* Writes the first example: group 2, service 3, session 7, 0x81 { 0x01 = 11223344, 0x02 = "ab" }. */
void WriteExample1(BTAG_WRITER *w)
{
    // The service stays open on return: the caller finishes it, or first adds more tags, as the
    // file test does.
    static const RTS_UI8 data[] = {0x11, 0x22, 0x33, 0x44};
    // A failing ASSERT leaves only this helper, not the calling test, which then goes on with a
    // half-written body and fails at its own checks.
    ASSERT_EQ(ERR_OK, BTagWriterStartService(w, 7, SERVICE_HEADER_PROTOCOL_ID, 2, 3));
    ASSERT_EQ(ERR_OK, BTagWriterStartTag(w, 0x81, BTAG_ALIGN_4, 0));
    ASSERT_EQ(ERR_OK, BTagWriteSingleTag(w, 0x01, BTAG_ALIGN_4, 1, data, sizeof(data)));
    ASSERT_EQ(ERR_OK, BTagWriterStartTag(w, 0x02, BTAG_ALIGN_4, 0));
    // The terminating zero is written too, so "ab" takes three bytes: 61 62 00.
    ASSERT_EQ(ERR_OK, BTagWriterAppendString(w, "ab"));
    // One more zero brings the content from three bytes to four. Without it the end of the tag
    // would be refused, because a tag has to end on a multiple of 4.
    ASSERT_EQ(ERR_OK, BTagWriterAppendFillBytes(w, 0, BTAG_ALIGN_4));
    ASSERT_EQ(ERR_OK, BTagWriterEndTag(w, 0x02));
    ASSERT_EQ(ERR_OK, BTagWriterEndTag(w, 0x81));
}

// The first 20 bytes are the service header, with 0x14 = 20 as the content size. Tag ids and sizes
// are stored seven bits per byte, lowest first, and a set top bit means that another byte follows.
// 848000 is therefore a 4 padded to three bytes, which makes id and size fill four bytes. The
// outer size 9000 is 16: two inner tags of 4 + 4 bytes.
const char *kExample1 =
    "55cd 1000 0200 0300 07000000 14000000 0000 0000"
    "8101 9000 01 848000 11223344 02 848000 61620000";

// Ties an open file to a scope: the tests put it in an inner block so that the file is closed
// before they read it back.
struct FileHandle {
    RTS_HANDLE h = RTS_INVALID_HANDLE;
    FileHandle(const std::string &path, ACCESS_MODE am)
    {
        // The result code is dropped; the tests compare h with RTS_INVALID_HANDLE instead.
        RTS_RESULT res;
        h = SysFileOpen_(path.c_str(), am, &res);
    }
    ~FileHandle()
    {
        if (h != RTS_INVALID_HANDLE)
            SysFileClose_(h);
    }
};

} // namespace

TEST(BTagWriter, FirstExampleByteForByte)
{
    AlignedBuffer buf;
    BTAG_WRITER w;
    ASSERT_EQ(ERR_OK, BTagWriterInit(&w, buf.data, 64));
    WriteExample1(&w);
    RTS_UI8 *pHeader = nullptr;
    RTS_UI32 total = 0;
    ASSERT_EQ(ERR_OK, BTagWriterFinishService(&w, &pHeader, &total));
    EXPECT_EQ(buf.data, pHeader);
    // 20 bytes of service header plus 20 bytes of tags.
    EXPECT_EQ(40u, total);
    // The expected text goes through bytes and back to lose its spaces, so that both sides have
    // the same form.
    EXPECT_EQ(Hex(FromHex(kExample1)), Hex(buf.Slice(0, 40)));
    EXPECT_EQ(0xEE, buf.data[40]); /* nothing written behind the body */
    RTS_UI8 *pBody = nullptr;
    // Starts at a value that can't be right, so that a Finish which leaves it unset is noticed.
    RTS_UI32 size = 99;
    ASSERT_EQ(ERR_OK, BTagWriterFinish(&w, &pBody, &size));
    // Finish hands out the body alone. Starting a service puts the header into the first 20 bytes
    // of the buffer and the tags behind it; FinishService is the call that returns the start of
    // the header.
    EXPECT_EQ(buf.data + 20, pBody);
    EXPECT_EQ(20u, size);
}

TEST(BTagWriter, SwappedHeaderLeavesTagsAlone)
{
    AlignedBuffer buf;
    BTAG_WRITER w;
    // The last argument asks for a header in the other byte order.
    ASSERT_EQ(ERR_OK, BTagWriterInit2(&w, buf.data, 64, 1));
    WriteExample1(&w);
    ASSERT_EQ(ERR_OK, BTagWriterFinishService(&w, nullptr, nullptr));
    // Each header field is reversed within its own width: session 7 becomes 00000007 and the size
    // 20 becomes 00000014.
    Bytes expected = FromHex("cd55 0010 0002 0003 00000007 00000014 0000 0000");
    Bytes tags = FromHex(kExample1);
    // The tags are taken unchanged from the first example, from byte 20 on. Their ids and sizes
    // are written byte by byte, so they don't depend on a byte order.
    expected.insert(expected.end(), tags.begin() + 20, tags.end());
    EXPECT_EQ(Hex(expected), Hex(buf.Slice(0, 40)));
    /* Swapping back gives the header in host order again. */
    SERVICE_HEADER h;
    memcpy(&h, buf.data, sizeof(h));
    BTagSwapHeader(&h, 1);
    EXPECT_EQ(0xCD55, h.usProtocolId);
    EXPECT_EQ(16, h.usHeaderSize);
    EXPECT_EQ(20u, h.ulContentSize);
}

TEST(BTagWriter, ServiceGroupHighHalfAndEmptyBody)
{
    AlignedBuffer buf;
    BTAG_WRITER w;
    // 20 bytes are just the service header, which leaves a body capacity of zero. This is the
    // smallest size that Init accepts.
    ASSERT_EQ(ERR_OK, BTagWriterInit(&w, buf.data, 20));
    // The group is wider than its 16-bit header field and is split: the low half 0x0086 goes to
    // byte 4, the high half 0x0005 to byte 16, behind the content size.
    ASSERT_EQ(ERR_OK, BTagWriterStartService(&w, 0x01020304, 0xCD55, 0x00050086, 9));
    RTS_UI32 total = 0;
    ASSERT_EQ(ERR_OK, BTagWriterFinishService(&w, nullptr, &total));
    EXPECT_EQ(20u, total);
    EXPECT_EQ("55cd100086000900040302010000000005000000", Hex(buf.Slice(0, 20)));
    RTS_UI32 size = 1;
    EXPECT_EQ(ERR_OK, BTagWriterFinish(&w, nullptr, &size));
    EXPECT_EQ(0u, size);
}

// BTagSwapHeader has to know whether the last two fields exist before it may touch them, and it
// reads that from the header size. The size can come in either byte order, so 16 and 0x1000 both
// mean a full header, while 12 and 0x0C00 both mean a short one.
TEST(BTagWriter, SwapHeaderTakesTheHeaderSizeAsFoundOrSwapped)
{
    struct Case {
        RTS_UI16 headerSize;
        bool tailSwapped;
    } cases[] = {
        {16, true},      /* our own header, about to be sent */
        {0x1000, true},  /* a header of the other byte order: 16 once swapped */
        {12, false},     /* a short header has no tail */
        {0x0C00, false}, /* the same in the other byte order */
    };
    for (const Case &c : cases) {
        // The last two values have unequal bytes, so a swap shows: 0x0102 turns into 0x0201, or
        // stays as it is for a short header.
        SERVICE_HEADER h = {0xCD55, c.headerSize, 1, 2, 3, 4, 0x0102, 0x0304};
        BTagSwapHeader(&h, 1);
        EXPECT_EQ(c.tailSwapped ? 0x0201 : 0x0102, h.usServiceGroupHigh) << c.headerSize;
        EXPECT_EQ(c.tailSwapped ? 0x0403 : 0x0304, h.usReserved) << c.headerSize;
        // The fields ahead of the tail are swapped whatever the header size says.
        EXPECT_EQ(0x55CD, h.usProtocolId);
        EXPECT_EQ(0x04000000u, h.ulContentSize);
    }
    SERVICE_HEADER h = {0xCD55, 16, 1, 2, 3, 4, 5, 6};
    SERVICE_HEADER copy = h;
    // With the flag at 0 the call must leave the header as it is.
    BTagSwapHeader(&h, 0);
    EXPECT_EQ(0, memcmp(&h, &copy, sizeof(h)));
}

// The size field is padded until the content starts where the alignment word wants it. Id 0x01
// takes one byte, so offset 0 needs a three-byte field (1 + 3 = 4) and offset 2 a one-byte field
// (1 + 1 = 2). With a minimum width of 3 and offset 2 the field gets five bytes, since 1 + 5 = 6
// is the first length from there on that leaves 2 modulo 4.
TEST(BTagWriter, TagHeadersMeetTheirAlignmentWord)
{
    struct Case {
        // The low half of word is the alignment, the high half the offset from it: 0x20004 asks
        // for a position that leaves 2 when divided by 4.
        RTS_UI32 id, word, minWidth;
        const char *header;
    } cases[] = {
        {0x01, 0x4, 0, "01808000"},
        {0x01, 0x20004, 0, "0100"},
        {0x81, 0x4, 0, "81018000"},
        {0x01, 0x20004, 3, "018080808000"},
        {0x80, 0x4, 0, "80018000"},       /* 128 is complex, two bytes */
        {0xFF7F, 0x4, 0, "fffe0300"},     /* a data tag in three bytes */
        {0x19, 0x4, 2, "19808000"},
        {0x4000, 0x4, 0, "80800100"},     /* data id in three bytes, one-byte size field */
        {0x12345678, 0x4, 0, "f8acd19101808000"},
    };
    for (const Case &c : cases) {
        AlignedBuffer buf;
        BTAG_WRITER w;
        ASSERT_EQ(ERR_OK, BTagWriterInit(&w, buf.data, 128));
        ASSERT_EQ(ERR_OK, BTagWriterStartTag(&w, c.id, c.word, c.minWidth)) << std::hex << c.id;
        Bytes header = FromHex(c.header);
        // No service is started here, so the tags begin at the first byte of the buffer and not
        // behind a header.
        EXPECT_EQ(c.header, Hex(buf.Slice(0, header.size()))) << std::hex << c.id;
        // The position counts body bytes and already stands behind the header, where the content
        // will go.
        EXPECT_EQ(header.size(), w.ulPosition) << std::hex << c.id;
    }
}

/* A single-tag write takes a shortcut when nothing widens; it must leave the same bytes, result and
   writer record as the step-by-step calls, also where the shortcut does not apply. */
TEST(BTagWriter, SingleTagMatchesTheStepByStepCalls)
{
    struct Case {
        const char *what;
        // A nonzero outerWidth opens a 0x81 tag around the single tag, with that minimum width for
        // its size field. The capacity includes 20 bytes that are kept for the service header. In
        // "exactly fills the body" the outer tag header takes 4 bytes, the inner one 4 and the
        // content 60, which uses up all of 4 + 64; a content of 61 is one byte over.
        RTS_UI32 id, word, bFill, size, outerWidth, capacity;
    } cases[] = {
        {"offset 0", 0x01, 0x4, 0, 64, 0, 1024},
        {"offset 2 with fill", 0x19, 0x20004, 1, 5, 0, 1024},
        {"offset 1 with fill", 0x02, 0x10004, 1, 6, 0, 1024},
        {"offset 3 with fill", 0x03, 0x30004, 1, 7, 0, 1024},
        {"offset 2, content fills the one-byte field", 0x19, 0x20004, 1, 126, 0, 1024},
        {"offset 2, content widens its field", 0x19, 0x20004, 1, 128, 0, 1024},
        {"inside a complex tag", 0x01, 0x4, 1, 9, 2, 1024},
        {"outer field widens", 0x01, 0x4, 0, 120, 2, 1024},
        {"outer field widens at the limit", 0x01, 0x4, 0, 124, 2, 1024},
        {"two-byte id", 0x100, 0x4, 1, 3, 0, 1024},
        {"complex id", 0x81, 0x4, 0, 4, 0, 1024},
        {"end not on 4", 0x01, 0x4, 0, 5, 0, 1024},
        {"exactly fills the body", 0x01, 0x4, 0, 60, 2, 20 + 4 + 64},
        {"one byte too long", 0x01, 0x4, 0, 61, 2, 20 + 4 + 64},
        {"no room at all", 0x01, 0x4, 1, 200, 0, 20 + 100},
    };
    // Multiplying by the odd number 7 gives 256 different byte values, so content that lands in
    // the wrong place can't pass for the right one.
    Bytes content(256);
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = (RTS_UI8)(i * 7 + 1);
    for (const Case &c : cases) {
        AlignedBuffer bufA, bufB;
        BTAG_WRITER a, b;
        ASSERT_EQ(ERR_OK, BTagWriterInit(&a, bufA.data, c.capacity));
        ASSERT_EQ(ERR_OK, BTagWriterInit(&b, bufB.data, c.capacity));
        if (c.outerWidth != 0) {
            ASSERT_EQ(ERR_OK, BTagWriterStartTag(&a, 0x81, BTAG_ALIGN_4, c.outerWidth));
            ASSERT_EQ(ERR_OK, BTagWriterStartTag(&b, 0x81, BTAG_ALIGN_4, c.outerWidth));
        }
        // The call under test does in one go what the next steps do one by one on the second
        // writer.
        RTS_RESULT ra = BTagWriteSingleTag(&a, c.id, c.word, c.bFill, content.data(), c.size);
        RTS_RESULT rb = BTagWriterStartTag(&b, c.id, c.word, 0);
        // Each step runs only if the one before it succeeded, so rb keeps the first error. The
        // single call must return that same error: for the complex id it is the refused append,
        // for "end not on 4" the refused end.
        if (rb == ERR_OK)
            rb = BTagWriterAppendBlob(&b, content.data(), c.size);
        if (rb == ERR_OK && c.bFill)
            rb = BTagWriterAppendFillBytes(&b, 0, BTAG_ALIGN_4);
        if (rb == ERR_OK)
            rb = BTagWriterEndTag(&b, c.id);
        EXPECT_EQ(rb, ra) << c.what;
        /* The outer tag is still open: its size field is written for the comparison. */
        BTagWriterFlushSizes(&a);
        BTagWriterFlushSizes(&b);
        // The whole buffers are compared, not just the written part, so a stray byte behind the
        // body shows as well.
        EXPECT_EQ(Hex(bufB.Slice(0, sizeof(bufB.data))), Hex(bufA.Slice(0, sizeof(bufA.data)))) << c.what;
        // The body pointers differ because each writer has its own buffer. Once they are made
        // equal, the rest of the two records must match byte for byte.
        b.pBody = a.pBody;
        EXPECT_EQ(0, memcmp(&a, &b, sizeof(a))) << c.what;
    }
}

TEST(BTagWriter, SecondExampleWidensAtTheHundredAndTwentyEighthByte)
{
    AlignedBuffer buf;
    BTAG_WRITER w;
    ASSERT_EQ(ERR_OK, BTagWriterInit(&w, buf.data, 1024));
    ASSERT_EQ(ERR_OK, BTagWriterStartTag(&w, 0x81, BTAG_ALIGN_4, 0));
    EXPECT_EQ("81018000", Hex(buf.Slice(0, 4)));
    // With offset 2 the header is only two bytes long, and the content starts at body offset 6.
    ASSERT_EQ(ERR_OK, BTagWriterStartTag(&w, 0x19, BTAG_ALIGN_4_OFFSET_2, 0));
    EXPECT_EQ("1900", Hex(buf.Slice(4, 2)));
    Bytes content(128);
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = (RTS_UI8)i;
    // 127 is the largest size that seven bits hold, so the one-byte field is now full.
    ASSERT_EQ(ERR_OK, BTagWriterAppendBlob(&w, content.data(), 127));
    // Sizes of open tags are not kept up to date in the buffer; this call writes them as they
    // stand. The outer size is then 2 + 127 = 129, stored as 81 01.
    ASSERT_EQ(ERR_OK, BTagWriterFlushSizes(&w));
    EXPECT_EQ("81018101197f", Hex(buf.Slice(0, 6)));
    EXPECT_EQ(0, memcmp(buf.data + 6, content.data(), 127));
    // Byte 128 no longer fits the field, which grows from one byte to five. A step of four keeps
    // the content at the same offset from a multiple of 4, while the content itself moves from 6
    // to 10.
    ASSERT_EQ(ERR_OK, BTagWriterAppendBlob(&w, content.data() + 127, 1));
    ASSERT_EQ(ERR_OK, BTagWriterFlushSizes(&w));
    // The outer size is now 1 + 5 + 128 = 134, stored as 86 01. The inner 128 is stored as 80 81
    // 80 80 00.
    EXPECT_EQ("81018601198081808000", Hex(buf.Slice(0, 10)));
    EXPECT_EQ(0, memcmp(buf.data + 10, content.data(), 128));
    // 4 bytes of outer header, 6 of inner header and 128 of content. The fill then adds two zeros
    // to reach 140.
    EXPECT_EQ(138u, w.ulPosition);
    ASSERT_EQ(ERR_OK, BTagWriterAppendFillBytes(&w, 0, BTAG_ALIGN_4));
    ASSERT_EQ(ERR_OK, BTagWriterEndTag(&w, 0x19));
    ASSERT_EQ(ERR_OK, BTagWriterEndTag(&w, 0x81));
    /* The reader sees the widened fields as plain numbers. */
    std::string dump = Dump(buf.data, w.ulPosition);
    EXPECT_EQ("81{19=" + Hex(content) + "0000 } ", dump);
}

TEST(BTagWriter, WideningCascadesThroughEveryEnclosingTag)
{
    AlignedBuffer buf;
    BTAG_WRITER w;
    ASSERT_EQ(ERR_OK, BTagWriterInit(&w, buf.data, 4096));
    /* Two complex tags with one-byte size fields (three-byte ids leave room for one byte only). */
    ASSERT_EQ(ERR_OK, BTagWriterStartTag(&w, 0x4080, BTAG_ALIGN_4, 0));
    ASSERT_EQ(ERR_OK, BTagWriterStartTag(&w, 0x4081, BTAG_ALIGN_4, 0));
    // This tag has a three-byte size field, which holds its 124 bytes without widening.
    ASSERT_EQ(ERR_OK, BTagWriterStartTag(&w, 0x01, BTAG_ALIGN_4, 0));
    Bytes content(124, 0x5A);
    ASSERT_EQ(ERR_OK, BTagWriterAppendBlob(&w, content.data(), (RTS_UI32)content.size()));
    /* 4 + 124 = 128 overflows the middle tag's field; the outer one holds its 4 extra bytes too. */
    EXPECT_EQ(8u + 8 + 4 + 124, w.ulPosition);
    ASSERT_EQ(ERR_OK, BTagWriterFlushSizes(&w));
    // The outer size is 136: the middle tag's header has grown to 8 bytes and its content is 128.
    EXPECT_EQ("8081018881808000" "8181018081808000", Hex(buf.Slice(0, 16)));
    ASSERT_EQ(ERR_OK, BTagWriterEndTag(&w, 0x01));
    ASSERT_EQ(ERR_OK, BTagWriterEndTag(&w, 0x4081));
    ASSERT_EQ(ERR_OK, BTagWriterEndTag(&w, 0x4080));
    EXPECT_EQ("4080{4081{1=" + Hex(content) + " } } ", Dump(buf.data, w.ulPosition));
}

TEST(BTagWriter, MisuseGivesClearResults)
{
    struct Case {
        const char *what;
        // A plain function pointer, so the lambdas can't capture anything and have to work on the
        // writer they are given.
        RTS_RESULT (*run)(BTAG_WRITER *w);
        RTS_RESULT expected;
    } cases[] = {
        {"alignment 8", [](BTAG_WRITER *w) { return BTagWriterStartTag(w, 1, 8, 0); }, ERR_BTAG_MISALIGNED},
        {"complex at offset 2", [](BTAG_WRITER *w) { return BTagWriterStartTag(w, 0x81, 0x20004, 0); }, ERR_BTAG_MISALIGNED},
        {"data at offset 2", [](BTAG_WRITER *w) { return BTagWriterStartTag(w, 0x01, 0x20004, 0); }, ERR_OK},
        /* An offset no position can meet once padded a header past any size field. */
        {"data at offset 100", [](BTAG_WRITER *w) { return BTagWriterStartTag(w, 0x01, BTAG_ALIGNMENT_WORD(4, 100), 0); }, ERR_BTAG_MISALIGNED},
        {"single tag at offset 4", [](BTAG_WRITER *w) { return BTagWriteSingleTag(w, 0x01, 0x40004, 0, "1234", 4); }, ERR_BTAG_MISALIGNED},
        {"complex at offset 4", [](BTAG_WRITER *w) { return BTagWriterStartTag(w, 0x81, 0x40004, 0); }, ERR_BTAG_MISALIGNED},
        {"tag inside a data tag",
         [](BTAG_WRITER *w) {
             // Results of the preparing calls are ignored in these cases; only the last call is
             // judged.
             BTagWriterStartTag(w, 0x01, 4, 0);
             return BTagWriterStartTag(w, 0x02, 4, 0);
         },
         ERR_BTAG_INSIDE_DATA_TAG},
        {"end of 5 bytes",
         [](BTAG_WRITER *w) {
             BTagWriterStartTag(w, 0x01, 4, 0);
             // The content starts at 4, so five bytes end at 9, which is not a multiple of 4.
             BTagWriterAppendBlob(w, "12345", 5);
             return BTagWriterEndTag(w, 0x01);
         },
         ERR_BTAG_MISALIGNED},
        {"end after three fill bytes",
         [](BTAG_WRITER *w) {
             BTagWriterStartTag(w, 0x01, 4, 0);
             BTagWriterAppendBlob(w, "12345", 5);
             BTagWriterAppendFillBytes(w, 0, 4);
             // Three fill bytes lead from 9 to 12. A different position returns ERR_FAILED, which
             // can't be mistaken for the expected ERR_OK.
             return w->ulPosition == 12 ? BTagWriterEndTag(w, 0x01) : ERR_FAILED;
         },
         ERR_OK},
        {"end with another id",
         [](BTAG_WRITER *w) {
             BTagWriterStartTag(w, 0x01, 4, 0);
             // The id given at the end must be that of the innermost open tag; it doesn't select
             // which tag to close.
             return BTagWriterEndTag(w, 0x02);
         },
         ERR_PARAMETER},
        {"end with none open", [](BTAG_WRITER *w) { return BTagWriterEndTag(w, 0x01); }, ERR_BTAG_NO_OPEN_TAG},
        {"append with none open", [](BTAG_WRITER *w) { return BTagWriterAppendBlob(w, "1234", 4); }, ERR_BTAG_NOT_DATA_TAG},
        {"append into a complex tag",
         [](BTAG_WRITER *w) {
             BTagWriterStartTag(w, 0x81, 4, 0);
             return BTagWriterAppendBlob(w, "1234", 4);
         },
         ERR_BTAG_NOT_DATA_TAG},
        {"fill with none open", [](BTAG_WRITER *w) { return BTagWriterAppendFillBytes(w, 0, 4); }, ERR_BTAG_NO_OPEN_TAG},
        {"fill with alignment 0",
         [](BTAG_WRITER *w) {
             BTagWriterStartTag(w, 0x01, 4, 0);
             return BTagWriterAppendFillBytes(w, 0, 0);
         },
         ERR_PARAMETER},
        {"fill to an offset no position meets",
         [](BTAG_WRITER *w) {
             BTagWriterStartTag(w, 0x01, 4, 0);
             // Offset 4 with alignment 4 can't be met, as a remainder modulo 4 is at most 3.
             return BTagWriterAppendFillBytes(w, 0, 0x40004);
         },
         ERR_PARAMETER},
        {"dummy bytes into a complex tag",
         [](BTAG_WRITER *w) {
             BTagWriterStartTag(w, 0x81, 4, 0);
             return BTagWriterAppendDummyBytes(w, 0, 4);
         },
         ERR_BTAG_NOT_DATA_TAG},
        {"finish with a tag open",
         [](BTAG_WRITER *w) {
             BTagWriterStartTag(w, 0x81, 4, 0);
             return BTagWriterFinish(w, nullptr, nullptr);
         },
         ERR_BTAG_TAGS_OPEN},
        {"raw append without out pointer",
         [](BTAG_WRITER *w) {
             BTagWriterStartTag(w, 0x01, 4, 0);
             // The null here is the place for the returned pointer, not the data.
             return BTagWriterAppendRaw(w, nullptr, 4);
         },
         ERR_PARAMETER},
        {"minimum width beyond 8", [](BTAG_WRITER *w) { return BTagWriterStartTag(w, 0x01, 4, 9); }, ERR_PARAMETER},
    };
    for (const Case &c : cases) {
        // Each case gets a fresh writer, so an error that one case leaves behind can't decide the
        // result of the next.
        AlignedBuffer buf;
        BTAG_WRITER w;
        ASSERT_EQ(ERR_OK, BTagWriterInit(&w, buf.data, 256));
        EXPECT_EQ(c.expected, c.run(&w)) << c.what;
    }
}

// Nine open tags are the limit, whatever the tenth would be. The refusal writes nothing and
// doesn't put the writer into the error state: the nine tags can still be closed and the body
// finished.
TEST(BTagWriter, NineTagsOpenTheTenthRefused)
{
    AlignedBuffer buf;
    BTAG_WRITER w;
    ASSERT_EQ(ERR_OK, BTagWriterInit(&w, buf.data, 256));
    for (RTS_UI32 i = 0; i < 9; ++i)
        ASSERT_EQ(ERR_OK, BTagWriterStartTag(&w, 0x81 + i, BTAG_ALIGN_4, 0)) << i;
    EXPECT_EQ(ERR_BTAG_TOO_DEEP, BTagWriterStartTag(&w, 0x01, BTAG_ALIGN_4, 0));
    // Nine headers of four bytes each: a two-byte id and a two-byte size.
    EXPECT_EQ(36u, w.ulPosition);
    // The counter is signed because the loop ends by going below zero. Tags have to be closed from
    // the innermost outwards.
    for (RTS_I32 i = 8; i >= 0; --i)
        ASSERT_EQ(ERR_OK, BTagWriterEndTag(&w, 0x81 + i));
    RTS_UI32 size = 0;
    ASSERT_EQ(ERR_OK, BTagWriterFinish(&w, nullptr, &size));
    EXPECT_EQ("81{82{83{84{85{86{87{88{89{} } } } } } } } } ", Dump(buf.data, size));
}

TEST(BTagWriter, InitChecksItsBuffer)
{
    AlignedBuffer buf;
    BTAG_WRITER w;
    EXPECT_EQ(ERR_PARAMETER, BTagWriterInit(&w, nullptr, 64));
    EXPECT_EQ(ERR_PARAMETER, BTagWriterInit(&w, buf.data, 0));
    // One byte less than the 20 that the service header needs.
    EXPECT_EQ(ERR_PARAMETER, BTagWriterInit(&w, buf.data, 19));
    // The buffer has to start on a multiple of 4, since positions in the body are aligned relative
    // to it.
    EXPECT_EQ(ERR_BTAG_MISALIGNED, BTagWriterInit(&w, buf.data + 2, 64));
    EXPECT_EQ(ERR_PARAMETER, BTagWriterFileInit(&w, RTS_INVALID_HANDLE));
    EXPECT_EQ(ERR_PARAMETER, BTagWriterFileInit2(&w, nullptr));
    EXPECT_EQ(ERR_PARAMETER, BTagWriterFileStreamInit(&w, RTS_INVALID_HANDLE));
}

TEST(BTagWriter, OverflowEntersTheErrorStateUntilASavepointIsRestored)
{
    AlignedBuffer buf;
    BTAG_WRITER w;
    // Leaves 16 bytes for the body. The two tag headers take 4 each, so 8 bytes remain for
    // content.
    ASSERT_EQ(ERR_OK, BTagWriterInit(&w, buf.data, 20 + 16));
    ASSERT_EQ(ERR_OK, BTagWriterStartTag(&w, 0x81, BTAG_ALIGN_4, 0));
    ASSERT_EQ(ERR_OK, BTagWriterStartTag(&w, 0x01, BTAG_ALIGN_4, 0));
    BTAG_WRITER_SAVEPOINT sp;
    // Taken before the append that fails: restoring this record is what brings the writer back
    // further down.
    ASSERT_EQ(ERR_OK, BTagWriterCreateSavepoint(&w, &sp));
    Bytes before = buf.Slice(0, 36);
    Bytes sixteen(16, 0x77);
    EXPECT_EQ(8u, BTagWriterGetAvailableBuffer(&w));
    EXPECT_EQ(ERR_BTAG_END_OF_BUFFER, BTagWriterAppendBlob(&w, sixteen.data(), 16));
    EXPECT_EQ(Hex(before), Hex(buf.Slice(0, 36))); /* nothing written */
    // Four bytes would fit into the eight that are left, but after the first overflow the writer
    // refuses further work with the same result.
    EXPECT_EQ(ERR_BTAG_END_OF_BUFFER, BTagWriterAppendBlob(&w, sixteen.data(), 4));
    EXPECT_EQ(ERR_BTAG_END_OF_BUFFER, BTagWriterEndTag(&w, 0x01));
    EXPECT_EQ(ERR_BTAG_END_OF_BUFFER, BTagWriterStartTag(&w, 0x02, 4, 0));
    EXPECT_EQ(ERR_BTAG_END_OF_BUFFER, BTagWriterAppendFillBytes(&w, 0, 4));
    // Reports no room in the error state, although eight bytes are still unused.
    EXPECT_EQ(0u, BTagWriterGetAvailableBuffer(&w));
    RTS_UI32 size = 5;
    EXPECT_EQ(ERR_BTAG_END_OF_BUFFER, BTagWriterFinish(&w, nullptr, &size));
    // A failed Finish sets the size to 0 instead of leaving the caller's old value.
    EXPECT_EQ(0u, size);
    EXPECT_EQ(1u, w.bError); /* Finish in the error state leaves the record */

    // Restoring clears the error as well as the position, and the eight bytes can be used after
    // all.
    ASSERT_EQ(ERR_OK, BTagWriterRestoreSavepoint(&w, &sp));
    ASSERT_EQ(ERR_OK, BTagWriterAppendBlob(&w, sixteen.data(), 8));
    ASSERT_EQ(ERR_OK, BTagWriterEndTag(&w, 0x01));
    ASSERT_EQ(ERR_OK, BTagWriterEndTag(&w, 0x81));
    ASSERT_EQ(ERR_OK, BTagWriterFinish(&w, nullptr, &size));
    EXPECT_EQ(16u, size);
    EXPECT_EQ("81{1=7777777777777777 } ", Dump(buf.data, size));
}

TEST(BTagWriter, RestoringASavepointUndoesAWidening)
{
    AlignedBuffer buf;
    BTAG_WRITER w;
    ASSERT_EQ(ERR_OK, BTagWriterInit(&w, buf.data, 1024));
    ASSERT_EQ(ERR_OK, BTagWriterStartTag(&w, 0x4080, BTAG_ALIGN_4, 0));
    // 4 + 8 = 12 bytes inside the outer tag, well within its one-byte size field.
    ASSERT_EQ(ERR_OK, BTagWriteSingleTag(&w, 0x01, BTAG_ALIGN_4, 1, "entry-1.", 8));
    BTAG_WRITER_SAVEPOINT sp;
    ASSERT_EQ(ERR_OK, BTagWriterCreateSavepoint(&w, &sp));
    // Puts the current size of the open tag into the buffer, so that the copy taken next has
    // definite bytes in that place.
    ASSERT_EQ(ERR_OK, BTagWriterFlushSizes(&w));
    Bytes before = buf.Slice(0, w.ulPosition);
    Bytes big(200, 0x42);
    // The outer content rises to 12 + 4 + 200 = 216, above 127. Its size field grows by four bytes
    // and pushes the first entry four bytes back.
    ASSERT_EQ(ERR_OK, BTagWriteSingleTag(&w, 0x02, BTAG_ALIGN_4, 1, big.data(), (RTS_UI32)big.size()));
    EXPECT_EQ(5, w.entries[0].bySizeFieldWidth); /* the outer field widened */
    ASSERT_EQ(ERR_OK, BTagWriterRestoreSavepoint(&w, &sp));
    EXPECT_EQ(1, w.entries[0].bySizeFieldWidth);
    // Going back to the old position is not enough here: the first entry must also return to its
    // old place and the size field must again hold 12 in one byte.
    EXPECT_EQ(Hex(before), Hex(buf.Slice(0, w.ulPosition)));
    ASSERT_EQ(ERR_OK, BTagWriterEndTag(&w, 0x4080));
    EXPECT_EQ("4080{1=656e7472792d312e } ", Dump(buf.data, w.ulPosition));

    /* A savepoint ahead of the position, or one from nowhere, is refused. */
    BTAG_WRITER_SAVEPOINT ahead = sp;
    // Restoring can only go back. A position ahead would take in bytes that were never written.
    ahead.ulPosition = w.ulPosition + 4;
    EXPECT_EQ(ERR_PARAMETER, BTagWriterRestoreSavepoint(&w, &ahead));
    BTAG_WRITER_SAVEPOINT bogus = sp;
    // Far above the nine tags that can be open at once.
    bogus.iDepth = 40;
    EXPECT_EQ(ERR_PARAMETER, BTagWriterRestoreSavepoint(&w, &bogus));
    bogus = sp;
    // The body is only 16 bytes long at this point, so a size field at 1000 lies outside it.
    bogus.entries[0].ulSizeFieldPos = 1000;
    EXPECT_EQ(ERR_PARAMETER, BTagWriterRestoreSavepoint(&w, &bogus));
}

TEST(BTagWriter, ARestoredRecordThatOverstatesItsWidthsStillWidensItsFields)
{
    /* The writer keeps the narrowest open width for its quick room check; a savepoint that claims
       wider fields than the body has must not let an append overrun a field. */
    Bytes text(102, 0x33), more(100, 0x44);
    AlignedBuffer bufA, bufB;
    BTAG_WRITER a, b;
    // Both writers get the same calls; only b goes through the altered savepoint, so a shows what
    // b has to produce.
    for (BTAG_WRITER *w : {&a, &b}) {
        ASSERT_EQ(ERR_OK, BTagWriterInit(w, w == &a ? bufA.data : bufB.data, 1024));
        ASSERT_EQ(ERR_OK, BTagWriterStartTag(w, 0x81, BTAG_ALIGN_4, 0));
        ASSERT_EQ(ERR_OK, BTagWriterStartTag(w, 0x19, BTAG_ALIGN_4_OFFSET_2, 0));
        ASSERT_EQ(ERR_OK, BTagWriterAppendBlob(w, text.data(), (RTS_UI32)text.size()));
    }
    BTAG_WRITER_SAVEPOINT sp;
    ASSERT_EQ(ERR_OK, BTagWriterCreateSavepoint(&b, &sp));
    // The real size fields are two bytes and one byte wide. The altered record is still accepted,
    // so later appends may not rely on these values.
    sp.entries[0].byMinWidth = sp.entries[1].byMinWidth = 9;
    ASSERT_EQ(ERR_OK, BTagWriterRestoreSavepoint(&b, &sp));
    for (BTAG_WRITER *w : {&a, &b}) {
        /* 202 content bytes: the data tag's one-byte field widens to five. */
        ASSERT_EQ(ERR_OK, BTagWriterAppendBlob(w, more.data(), (RTS_UI32)more.size()));
        ASSERT_EQ(5, w->entries[1].bySizeFieldWidth);
        ASSERT_EQ(ERR_OK, BTagWriterEndTag(w, 0x19));
        ASSERT_EQ(ERR_OK, BTagWriterEndTag(w, 0x81));
    }
    ASSERT_EQ(a.ulPosition, b.ulPosition);
    EXPECT_EQ(Hex(bufA.Slice(0, a.ulPosition)), Hex(bufB.Slice(0, b.ulPosition)));
    EXPECT_EQ("81{19=" + Hex(text) + Hex(more) + " } ", Dump(bufB.data, b.ulPosition));
}

TEST(BTagWriter, AvailableRoomCountsFieldsThatMustStillWiden)
{
    AlignedBuffer buf;
    BTAG_WRITER w;
    /* One open data tag with a one-byte field holding 100 bytes, and 200 bytes of room. */
    ASSERT_EQ(ERR_OK, BTagWriterInit(&w, buf.data, 20 + 2 + 100 + 200));
    ASSERT_EQ(ERR_OK, BTagWriterStartTag(&w, 0x01, BTAG_ALIGN_4_OFFSET_2, 0));
    Bytes hundred(100, 1);
    ASSERT_EQ(ERR_OK, BTagWriterAppendBlob(&w, hundred.data(), 100));
    // Of the 200 free bytes, 4 are needed by the size field itself, which grows from one byte to
    // five once the content passes 127.
    EXPECT_EQ(196u, BTagWriterGetAvailableBuffer(&w));
    /* What it reports really fits. */
    Bytes rest(196, 2);
    EXPECT_EQ(ERR_OK, BTagWriterAppendBlob(&w, rest.data(), 196));
    EXPECT_EQ(0u, BTagWriterGetAvailableBuffer(&w));
}

TEST(BTagWriter, RawBytesStayPutWhileTheParentGrows)
{
    AlignedBuffer buf;
    BTAG_WRITER w;
    ASSERT_EQ(ERR_OK, BTagWriterInit(&w, buf.data, 1024));
    ASSERT_EQ(ERR_OK, BTagWriterStartTag(&w, 0x4080, BTAG_ALIGN_4, 0));
    // The id takes three bytes and the size field three, so the header runs from 4 to 10, which
    // meets offset 2. The two raw bytes then end on 12.
    ASSERT_EQ(ERR_OK, BTagWriterStartTag(&w, 0xFF7F, BTAG_ALIGN_4_OFFSET_2, 0));
    RTS_UI8 *pRaw = nullptr;
    // Reserves two bytes and returns their address, to be filled in later.
    ASSERT_EQ(ERR_OK, BTagWriterAppendRaw(&w, &pRaw, 2));
    ASSERT_NE(nullptr, pRaw);
    ASSERT_EQ(ERR_OK, BTagWriterEndTag(&w, 0xFF7F));
    Bytes big(300, 0x33);
    // Brings the outer tag beyond what a one-byte size field can hold. The address handed out
    // earlier must still be that of the two reserved bytes.
    ASSERT_EQ(ERR_OK, BTagWriteSingleTag(&w, 0x02, BTAG_ALIGN_4, 1, big.data(), (RTS_UI32)big.size()));
    // Written only now, after the growth; the dump below finds the values in their tag.
    pRaw[0] = 0x34;
    pRaw[1] = 0x12;
    ASSERT_EQ(ERR_OK, BTagWriterEndTag(&w, 0x4080));
    EXPECT_EQ("4080{ff7f=3412 2=" + Hex(big) + " } ", Dump(buf.data, w.ulPosition));
    /* A raw append into a file writer is not offered. */
    BTAG_WRITER fw;
    memset(&fw, 0, sizeof(fw));
    // A zeroed record with just the mode set is enough, because no file is touched before the
    // refusal.
    fw.ulMode = BTAG_MODE_FILE;
    // Starts as a non-null value to show that the refused call sets the pointer to null.
    RTS_UI8 *p = (RTS_UI8 *)1;
    EXPECT_EQ(ERR_NOTIMPLEMENTED, BTagWriterAppendRaw(&fw, &p, 2));
    EXPECT_EQ(nullptr, p);
}

TEST(BTagWriter, AppendsOfTextGuidsAndPieces)
{
    AlignedBuffer buf;
    BTAG_WRITER w;
    ASSERT_EQ(ERR_OK, BTagWriterInit(&w, buf.data, 1024));
    const RTS_WCHAR wide[] = {'h', 'i', 0};
    // The fields are chosen so that the GUID's bytes in memory count from 01 to 10 hex.
    RTS_GUID guid = {0x04030201, 0x0605, 0x0807, {9, 10, 11, 12, 13, 14, 15, 16}};
    ASSERT_EQ(ERR_OK, BTagWriterStartTag(&w, 0x01, BTAG_ALIGN_4, 0));
    // A null text is written as "(null)" with its terminating zero, seven bytes in all.
    ASSERT_EQ(ERR_OK, BTagWriterAppendString(&w, nullptr));
    ASSERT_EQ(ERR_OK, BTagWriterAppendWString(&w, wide));
    ASSERT_EQ(ERR_OK, BTagWriterAppendGUID(&w, &guid));
    // A null wide text, unlike a null narrow one, leaves only its two-byte terminator.
    ASSERT_EQ(ERR_OK, BTagWriterAppendWString(&w, nullptr));
    ASSERT_EQ(ERR_OK, BTagWriterAppendDummyBytes(&w, 0xAB, 3));
    // The content has 7 + 6 + 16 + 2 + 3 = 34 bytes and ends at 38, so two fill bytes lead to 40.
    ASSERT_EQ(ERR_OK, BTagWriterAppendFillBytes(&w, 0xCC, BTAG_ALIGN_4));
    ASSERT_EQ(ERR_OK, BTagWriterEndTag(&w, 0x01));
    const void *pieces[] = {"abc", "defgh"};
    // The list of sizes ends with a 0, which has no partner among the pieces.
    RTS_UI32 sizes[] = {3, 5, 0};
    ASSERT_EQ(ERR_OK, BTagWriteSingleTag2(&w, 0x02, BTAG_ALIGN_4, pieces, sizes));
    EXPECT_EQ("1=286e756c6c2900" "680069000000" "0102030405060708090a0b0c0d0e0f10" "0000" "ababab" "cccc "
              "2=6162636465666768 ",
              Dump(buf.data, w.ulPosition));
}

TEST(BTagWriter, SwitchBufferRefusesABodyThatOutgrowsTheNewCapacity)
{
    AlignedBuffer a, b;
    BTAG_WRITER w;
    ASSERT_EQ(ERR_OK, BTagWriterInit(&w, a.data, 128));
    ASSERT_EQ(ERR_OK, BTagWriteSingleTag(&w, 0x01, BTAG_ALIGN_4, 1, "0123456789abcdef", 16));
    /* 20 body bytes fit 40 bytes of size but not its capacity of 20 - and not 39. */
    EXPECT_EQ(ERR_BTAG_END_OF_BUFFER, BTagWriterSwitchBuffer(&w, b.data, 39, nullptr));
    RTS_UI8 *pOld = nullptr;
    ASSERT_EQ(ERR_OK, BTagWriterSwitchBuffer(&w, b.data, 40, &pOld));
    // The old buffer is handed back to the caller.
    EXPECT_EQ(a.data, pOld);
    EXPECT_EQ(0u, BTagWriterGetAvailableBuffer(&w));
    EXPECT_EQ(ERR_BTAG_END_OF_BUFFER, BTagWriteSingleTag(&w, 0x02, BTAG_ALIGN_4, 1, "x", 1));
    // The byte behind the new buffer's stated size still has its initial fill.
    EXPECT_EQ(0xEE, b.data[40]);
    EXPECT_EQ("1=30313233343536373839616263646566 ", Dump(b.data, 20));
}

TEST(BTagWriter, FileWriterMatchesTheMemoryWriter)
{
    TempDir dir("btagtest.");
    std::string path = dir.Path("body.bin");
    BTAG_WRITER w;
    {
        FileHandle f(path, AM_WRITE_PLUS);
        ASSERT_NE(RTS_INVALID_HANDLE, f.h);
        ASSERT_EQ(ERR_OK, BTagWriterFileInit(&w, f.h));
        WriteExample1(&w);
        /* A widening in the file moves what follows the field, as in memory. */
        ASSERT_EQ(ERR_OK, BTagWriterStartTag(&w, 0x82, BTAG_ALIGN_4, 0));
        ASSERT_EQ(ERR_OK, BTagWriterStartTag(&w, 0x03, BTAG_ALIGN_4_OFFSET_2, 0));
        Bytes big(130, 0x61);
        ASSERT_EQ(ERR_OK, BTagWriterAppendBlob(&w, big.data(), 100));
        // The first 100 bytes fit the one-byte size field, and these 30 take it to 130. The field
        // therefore widens with content already in the file. The memory writer below gets all 130
        // bytes at once, and both ways must end in the same bytes.
        ASSERT_EQ(ERR_OK, BTagWriterAppendBlob(&w, big.data(), 30));
        ASSERT_EQ(ERR_OK, BTagWriterAppendFillBytes(&w, 0, BTAG_ALIGN_4));
        ASSERT_EQ(ERR_OK, BTagWriterEndTag(&w, 0x03));
        ASSERT_EQ(ERR_OK, BTagWriterEndTag(&w, 0x82));
        ASSERT_EQ(ERR_OK, BTagWriterFinishService(&w, nullptr, nullptr));
        RTS_UI32 size = 0;
        ASSERT_EQ(ERR_OK, BTagWriterFinish(&w, nullptr, &size));
    }
    AlignedBuffer buf;
    // The same record is set up anew, now for memory; Init needs nothing from its earlier use.
    ASSERT_EQ(ERR_OK, BTagWriterInit(&w, buf.data, 1024));
    WriteExample1(&w);
    ASSERT_EQ(ERR_OK, BTagWriterStartTag(&w, 0x82, BTAG_ALIGN_4, 0));
    ASSERT_EQ(ERR_OK, BTagWriterStartTag(&w, 0x03, BTAG_ALIGN_4_OFFSET_2, 0));
    Bytes big(130, 0x61);
    ASSERT_EQ(ERR_OK, BTagWriterAppendBlob(&w, big.data(), 130));
    ASSERT_EQ(ERR_OK, BTagWriterAppendFillBytes(&w, 0, BTAG_ALIGN_4));
    ASSERT_EQ(ERR_OK, BTagWriterEndTag(&w, 0x03));
    ASSERT_EQ(ERR_OK, BTagWriterEndTag(&w, 0x82));
    RTS_UI8 *pHeader = nullptr;
    RTS_UI32 total = 0;
    ASSERT_EQ(ERR_OK, BTagWriterFinishService(&w, &pHeader, &total));
    EXPECT_EQ(Hex(Bytes(pHeader, pHeader + total)), Hex(ReadFile(path)));
}

TEST(BTagWriter, BufferedFileWriterGrowsBeyondItsStaticBuffer)
{
    // Sets up the one work buffer that the buffered file writers share; the matching exit is at
    // the end of the test.
    BTagWorkBufferInit();
    TempDir dir("btagtest.");
    std::string path = dir.Path("stream.bin");
    struct Flushed {
        int calls = 0;
        RTS_UI32 bytes = 0;
    } flushed;
    Bytes expected;
    {
        FileHandle f(path, AM_WRITE_PLUS);
        ASSERT_NE(RTS_INVALID_HANDLE, f.h);
        BTAG_WRITER w, second;
        // The callback is a plain function pointer without captures, so the address of the
        // counters travels through the extra argument.
        ASSERT_EQ(ERR_OK, BTagWriterFileStreamInit2(&w, f.h, [](RTS_UI8 *, RTS_UI32 n, RTS_UINTPTR p) {
            auto *fl = (Flushed *)p;
            fl->calls++;
            fl->bytes += n;
        }, (RTS_UINTPTR)&flushed));
        // The first writer holds the work buffer until its Finish, so a second one is turned away
        // even for the same file.
        EXPECT_EQ(ERR_NOMEMORY, BTagWriterFileStreamInit(&second, f.h));

        /* Service 1: small. */
        ASSERT_EQ(ERR_OK, BTagWriterStartService(&w, 1, SERVICE_HEADER_PROTOCOL_ID, 6, 1));
        ASSERT_EQ(ERR_OK, BTagWriteSingleTag(&w, 0x01, BTAG_ALIGN_4, 1, "abcd", 4));
        RTS_UI8 *pHeader = nullptr;
        RTS_UI32 total = 0;
        ASSERT_EQ(ERR_OK, BTagWriterFinishService(&w, &pHeader, &total));
        EXPECT_EQ(28u, total);
        // Copied at once, because the next service is built in the same work buffer.
        expected.insert(expected.end(), pHeader, pHeader + total);

        /* Service 2: 150000 bytes of content, beyond the 100000-byte work buffer. */
        ASSERT_EQ(ERR_OK, BTagWriterStartService(&w, 2, SERVICE_HEADER_PROTOCOL_ID, 6, 2));
        ASSERT_EQ(ERR_OK, BTagWriterStartTag(&w, 0x81, BTAG_ALIGN_4, 0));
        ASSERT_EQ(ERR_OK, BTagWriterStartTag(&w, 0x02, BTAG_ALIGN_4, 0));
        Bytes chunk(10000);
        RTS_UI32 positionBeforeGrowth = 0, neededAtGrowth = 0;
        for (int i = 0; i < 15; ++i) {
            memset(chunk.data(), 'A' + i, chunk.size());
            RTS_UI32 before = w.ulPosition;
            // A changed body pointer is how the test sees that the buffer was replaced by a larger
            // one.
            RTS_UI8 *bodyBefore = w.pBody;
            ASSERT_EQ(ERR_OK, BTagWriterAppendBlob(&w, chunk.data(), (RTS_UI32)chunk.size()));
            if (w.pBody != bodyBefore && positionBeforeGrowth == 0) {
                positionBeforeGrowth = before;
                neededAtGrowth = (RTS_UI32)chunk.size();
            }
        }
        ASSERT_NE(0u, positionBeforeGrowth);
        RTS_UI8 *pWork = nullptr;
        RTS_UI32 workSize = 0;
        int grown = 0;
        BTagWorkBufferGetInfo(&pWork, &workSize, &grown, nullptr);
        EXPECT_EQ(1, grown);
        // The new size is what was needed at that moment plus a fixed reserve. The sum only
        // matches if the reserve covered the remaining chunks, so that the buffer grew just once.
        EXPECT_EQ(positionBeforeGrowth + neededAtGrowth + BTAG_WORK_BUFFER_GROWTH, workSize);
        // The larger buffer also keeps 20 bytes for the service header ahead of the body.
        EXPECT_EQ(pWork + 20, w.pBody);
        ASSERT_EQ(ERR_OK, BTagWriterEndTag(&w, 0x02));
        ASSERT_EQ(ERR_OK, BTagWriterEndTag(&w, 0x81));
        ASSERT_EQ(ERR_OK, BTagWriterFinishService(&w, &pHeader, &total));
        EXPECT_EQ(20u + 8 + 4 + 150000, total); /* the outer field widened to six bytes */
        expected.insert(expected.end(), pHeader, pHeader + total);
        ASSERT_EQ(ERR_OK, BTagWriterFinish(&w, nullptr, nullptr));
        /* The work buffer is free again. */
        ASSERT_EQ(ERR_OK, BTagWriterFileStreamInit(&second, f.h));
        ASSERT_EQ(ERR_OK, BTagWriterFinish(&second, nullptr, nullptr));
    }
    // One call per finished service.
    EXPECT_EQ(2, flushed.calls);
    EXPECT_EQ(expected.size(), flushed.bytes);
    Bytes file = ReadFile(path);
    ASSERT_EQ(expected.size(), file.size());
    // Compared as a truth value, so a failure doesn't print two vectors of 150000 bytes.
    EXPECT_TRUE(file == expected);
    /* The second body reads back whole. */
    BTAG_READER r;
    // Skips the 28 bytes of the first service and the 20-byte header of the second.
    ASSERT_EQ(ERR_OK, BTagReaderInit(&r, file.data() + 48, (RTS_UI32)file.size() - 48));
    RTS_I32 state;
    ASSERT_EQ(ERR_OK, BTagReaderMoveNext(&r, &state));
    // The first step reaches tag 0x81, the second goes inside it to 0x02.
    ASSERT_EQ(ERR_OK, BTagReaderMoveNext(&r, &state));
    RTS_UI32 len = 0;
    ASSERT_EQ(ERR_OK, BTagReaderGetTagLen(&r, &len));
    EXPECT_EQ(150000u, len);
    BTagWorkBufferExit();
}

TEST(BTagWriter, OnlyOneThreadTakesTheWorkBuffer)
{
    BTagWorkBufferInit();
    RTS_HANDLE h = (RTS_HANDLE)(RTS_UINTPTR)0x1000; /* never written: every writer is finished empty */
    constexpr int kThreads = 8;
    for (int round = 0; round < 50; ++round) {
        std::atomic<int> winners{0};
        std::atomic<bool> go{false};
        BTAG_WRITER writers[kThreads];
        RTS_RESULT results[kThreads];
        std::vector<std::thread> threads;
        // The index is captured by value because the loop goes on changing it. Everything else is
        // captured by reference and lives until the threads are joined.
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&, i] {
                // The threads wait here until all have been created, so that they reach for the
                // buffer as nearly together as possible.
                while (!go.load())
                    ;
                // Each thread writes only its own slot of the arrays, which needs no lock; the
                // results are read after the join.
                results[i] = BTagWriterFileStreamInit(&writers[i], h);
                if (results[i] == ERR_OK)
                    winners++;
            });
        go = true;
        for (auto &t : threads)
            t.join();
        // Checked after the join: leaving the test with threads still joinable would end the whole
        // program.
        ASSERT_EQ(1, winners.load()) << "round " << round;
        for (int i = 0; i < kThreads; ++i) {
            // The winner has to give the buffer back, or the next round would have no winner at
            // all.
            if (results[i] == ERR_OK)
                ASSERT_EQ(ERR_OK, BTagWriterFinish(&writers[i], nullptr, nullptr));
            else
                ASSERT_EQ(ERR_NOMEMORY, results[i]);
        }
    }
    BTagWorkBufferExit();
}
