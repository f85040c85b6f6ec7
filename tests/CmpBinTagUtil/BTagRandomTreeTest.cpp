// Random tag trees written with the writer (in pieces, as single tags, with savepoints that are
// rolled back and with the open size fields written out at random moments) must give exactly the
// bytes of a reference encoder that knows every length in advance, in memory and in a file.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <random>

#include "BTagTestUtil.h"
#include "SysFile.h"

namespace {

struct Node {
    RTS_UI32 id = 0;
    RTS_UI32 word = BTAG_ALIGN_4;
    RTS_UI32 minWidth = 0;
    Bytes data;                       /* data tags */
    std::vector<RTS_UI32> pieces;     /* data tags: sizes of the appends that make up the data */
    std::vector<Node> children;       /* complex tags */
    bool IsData() const { return (id & 0x80u) == 0; }
};

/* ---- reference encoder: every content is known before its header is written ---- */

RTS_UI32 RefVarintLen(RTS_UI32 v)
{
    RTS_UI32 n = 1;
    while (v >= 0x80u) {
        v >>= 7;
        ++n;
    }
    return n;
}

void RefPutVarint(Bytes &out, RTS_UI32 v, RTS_UI32 width)
{
    for (RTS_UI32 i = 0; i < width; ++i) {
        RTS_UI8 group = (RTS_UI8)(v & 0x7Fu);
        v >>= 7;
        out.push_back(i + 1 < width ? (RTS_UI8)(group | 0x80u) : group);
    }
}

RTS_UI64 RefCapacity(RTS_UI32 width)
{
    return width >= 5 ? 0xFFFFFFFFull : (1ull << (7 * width)) - 1;
}

Bytes RefEncode(const Node &n)
{
    const RTS_UI32 offset = n.word >> 16;
    Bytes content;
    if (n.IsData()) {
        content = n.data;
        while ((offset + content.size()) % 4 != 0)
            content.push_back(0);
    } else {
        for (const Node &c : n.children) {
            Bytes b = RefEncode(c);
            content.insert(content.end(), b.begin(), b.end());
        }
    }
    const RTS_UI32 d = RefVarintLen(n.id);
    RTS_UI32 h = std::max<RTS_UI32>(n.minWidth, 1) + d;
    while (h % 4 != offset)
        ++h;
    RTS_UI32 width = h - d;
    while (content.size() > RefCapacity(width))
        width += 4;
    Bytes out;
    RefPutVarint(out, n.id, d);
    RefPutVarint(out, (RTS_UI32)content.size(), width);
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

/* ---- random trees ---- */

struct TreeMaker {
    std::mt19937 rng;
    explicit TreeMaker(RTS_UI32 seed) : rng(seed) {}
    RTS_UI32 Pick(RTS_UI32 n) { return std::uniform_int_distribution<RTS_UI32>(0, n - 1)(rng); }

    /* Sizes near the limits of one- and two-byte fields come up often. */
    RTS_UI32 DataSize()
    {
        static const RTS_UI32 edges[] = {0, 1, 3, 4, 5, 120, 124, 126, 127, 128, 129, 200, 16380, 16384, 16390};
        RTS_UI32 k = Pick(10);
        if (k < 5)
            return Pick(40);
        if (k < 9)
            return edges[Pick(12)];
        return edges[12 + Pick(3)];
    }

    Node Make(int depth)
    {
        static const RTS_UI32 dataIds[] = {0x01, 0x02, 0x19, 0x7F, 0x100, 0xFF7F, 0x4000};
        static const RTS_UI32 complexIds[] = {0x81, 0x82, 0xFF, 0x4080, 0x4081, 0x80, 0x20080};
        Node n;
        bool data = depth >= BTAG_WRITER_MAX_OPEN - 1 || Pick(3) != 0;
        if (data) {
            n.id = dataIds[Pick(7)];
            n.word = Pick(2) ? BTAG_ALIGN_4 : BTAG_ALIGN_4_OFFSET_2;
            n.minWidth = Pick(6) == 0 ? Pick(4) : 0;
            n.data.resize(DataSize());
            for (RTS_UI8 &b : n.data)
                b = (RTS_UI8)Pick(256);
            for (RTS_UI32 left = (RTS_UI32)n.data.size(); left != 0;) {
                RTS_UI32 p = std::min<RTS_UI32>(left, 1 + Pick(left < 200 ? left : 200));
                n.pieces.push_back(p);
                left -= p;
            }
        } else {
            n.id = complexIds[Pick(7)];
            n.minWidth = Pick(6) == 0 ? Pick(4) : 0;
            RTS_UI32 count = Pick(5);
            for (RTS_UI32 i = 0; i < count; ++i)
                n.children.push_back(Make(depth + 1));
        }
        return n;
    }
};

/* ---- the writer ---- */

struct WriteSteps {
    std::mt19937 rng;
    bool bMemory;
    explicit WriteSteps(RTS_UI32 seed, bool memory) : rng(seed), bMemory(memory) {}
    RTS_UI32 Pick(RTS_UI32 n) { return std::uniform_int_distribution<RTS_UI32>(0, n - 1)(rng); }

    /* Now and then the open size fields are written out, which must leave the final bytes alone. */
    void MaybeFlush(BTAG_WRITER *w)
    {
        if (Pick(4) == 0) {
            ASSERT_EQ(ERR_OK, BTagWriterFlushSizes(w));
        }
    }

    void Write(BTAG_WRITER *w, const Node &n)
    {
        /* Memory writers sometimes write a throw-away tag first and go back to a savepoint. */
        if (bMemory && Pick(6) == 0) {
            BTAG_WRITER_SAVEPOINT sp;
            ASSERT_EQ(ERR_OK, BTagWriterCreateSavepoint(w, &sp));
            Bytes junk(Pick(300), 0xA5);
            ASSERT_EQ(ERR_OK, BTagWriteSingleTag(w, 0x05, BTAG_ALIGN_4, 1, junk.data(), (RTS_UI32)junk.size()));
            MaybeFlush(w);
            ASSERT_EQ(ERR_OK, BTagWriterRestoreSavepoint(w, &sp));
        }
        if (n.IsData() && n.minWidth == 0 && Pick(2) == 0) {
            ASSERT_EQ(ERR_OK, BTagWriteSingleTag(w, n.id, n.word, 1, n.data.data(), (RTS_UI32)n.data.size()));
            MaybeFlush(w);
            return;
        }
        ASSERT_EQ(ERR_OK, BTagWriterStartTag(w, n.id, n.word, n.minWidth));
        MaybeFlush(w);
        if (n.IsData()) {
            RTS_UI32 at = 0;
            for (RTS_UI32 p : n.pieces) {
                ASSERT_EQ(ERR_OK, BTagWriterAppendBlob(w, n.data.data() + at, p));
                at += p;
                MaybeFlush(w);
            }
            ASSERT_EQ(ERR_OK, BTagWriterAppendFillBytes(w, 0, BTAG_ALIGN_4));
        } else {
            for (const Node &c : n.children) {
                Write(w, c);
                if (::testing::Test::HasFatalFailure())
                    return;
            }
        }
        ASSERT_EQ(ERR_OK, BTagWriterEndTag(w, n.id));
    }
};

Bytes ReadFile(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

} // namespace

TEST(BTagRandomTrees, WriterGivesTheBytesOfTheReferenceEncoder)
{
    constexpr RTS_UI32 kBuffer = 1u << 20;
    std::unique_ptr<RTS_UI32[]> storage(new RTS_UI32[kBuffer / 4]);
    RTS_UI8 *buffer = reinterpret_cast<RTS_UI8 *>(storage.get());
    TempDir dir("btagtrees.");
    for (RTS_UI32 seed = 1; seed <= 300; ++seed) {
        TreeMaker maker(seed);
        std::vector<Node> top;
        for (RTS_UI32 i = 0, count = 1 + maker.Pick(4); i < count; ++i)
            top.push_back(maker.Make(0));
        Bytes expected;
        for (const Node &n : top) {
            Bytes b = RefEncode(n);
            expected.insert(expected.end(), b.begin(), b.end());
        }

        BTAG_WRITER w;
        ASSERT_EQ(ERR_OK, BTagWriterInit(&w, buffer, kBuffer));
        WriteSteps steps(seed * 7919u, true);
        for (const Node &n : top) {
            steps.Write(&w, n);
            ASSERT_FALSE(::testing::Test::HasFatalFailure()) << "seed " << seed;
        }
        RTS_UI8 *pBody = nullptr;
        RTS_UI32 size = 0;
        ASSERT_EQ(ERR_OK, BTagWriterFinish(&w, &pBody, &size)) << "seed " << seed;
        ASSERT_EQ(Hex(expected), Hex(Bytes(pBody, pBody + size))) << "seed " << seed;

        /* Every tenth tree also through a file writer, whose fields are written into the file. */
        if (seed % 10 != 0)
            continue;
        std::string path = dir.Path("tree" + std::to_string(seed) + ".bin");
        RTS_RESULT res = ERR_OK;
        RTS_HANDLE h = SysFileOpen_(path.c_str(), AM_WRITE_PLUS, &res);
        ASSERT_NE(RTS_INVALID_HANDLE, h);
        ASSERT_EQ(ERR_OK, BTagWriterFileInit(&w, h));
        WriteSteps fileSteps(seed * 7919u, false);
        for (const Node &n : top) {
            fileSteps.Write(&w, n);
            ASSERT_FALSE(::testing::Test::HasFatalFailure()) << "seed " << seed;
        }
        ASSERT_EQ(ERR_OK, BTagWriterFinish(&w, nullptr, &size));
        SysFileClose_(h);
        EXPECT_EQ(Hex(expected), Hex(ReadFile(path))) << "file, seed " << seed;
    }
}

/* A service finished while a tag is still open carries that tag's current length, and a flush on a
   writer that is finished or broken is refused rather than written anywhere. */
TEST(BTagRandomTrees, OpenTagsAreWrittenWhenTheServiceIsFinished)
{
    AlignedBuffer buf;
    BTAG_WRITER w;
    ASSERT_EQ(ERR_OK, BTagWriterInit(&w, buf.data, 256));
    ASSERT_EQ(ERR_OK, BTagWriterStartService(&w, 1, SERVICE_HEADER_PROTOCOL_ID, 2, 3));
    ASSERT_EQ(ERR_OK, BTagWriterStartTag(&w, 0x81, BTAG_ALIGN_4, 0));
    ASSERT_EQ(ERR_OK, BTagWriteSingleTag(&w, 0x01, BTAG_ALIGN_4, 1, "abcd", 4));
    RTS_UI8 *pHeader = nullptr;
    RTS_UI32 total = 0;
    ASSERT_EQ(ERR_OK, BTagWriterFinishService(&w, &pHeader, &total));
    EXPECT_EQ(Hex(FromHex("81018800 01848000 61626364")), Hex(Bytes(pHeader + 20, pHeader + total)));

    BTAG_WRITER none;
    memset(&none, 0, sizeof(none));
    EXPECT_EQ(ERR_PARAMETER, BTagWriterFlushSizes(&none));
    EXPECT_EQ(ERR_PARAMETER, BTagWriterFlushSizes(nullptr));
}
