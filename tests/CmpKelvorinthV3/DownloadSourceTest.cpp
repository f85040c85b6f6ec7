// The source of a V3 download: read ahead or piece by piece, it gives the file's bytes and the
// checksum the file layer gives (its checksum map included), and a file shorter than its announced
// size ends the pieces where its bytes end.
#include "DownloadSource.h"
#include "CmpChecksum.h"
#include "../CmpOpenSSL/CryptoApiFixture.h"
#include "../support/BackToStart.h"

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::string Pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>((i * 13 + 5) & 0xFF);
    return s;
}

RTS_UI32 Crc(const std::string &bytes)
{
    return CRC32Finish2(CRC32Update2(CRC32Init(), reinterpret_cast<const RTS_UI8 *>(bytes.data()), static_cast<RTS_UI32>(bytes.size())));
}

class DownloadSourceTest : public CryptoApiTest {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(CryptoApiTest::SetUp());
        start_.Take();
    }
    /* The sources and their files are closed: the process is back where the test started. */
    void TearDown() override
    {
        if (start_.Taken())
            start_.ExpectAllBack();
    }
    /* Writes the file and forgets its checksum; the name to open with the flag and the map's key. */
    void Write(const std::string &bytes, RTS_I32 iFlag)
    {
        const std::string abs = CryptoApiEnvironment::Dir() + "/dsrc.bin";
        std::ofstream(abs, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<long>(bytes.size()));
        name_ = iFlag != 0 ? "dsrc.bin" : abs;
        key_ = abs;
        if (iFlag != 0) {
            char resolved[1024];
            ASSERT_EQ(FileGetPath(name_.c_str(), SYSFILE_PATHKIND_FILE, resolved, sizeof(resolved), SYSFILE_TABLE_FILEPATH), ERR_OK);
            key_ = resolved;
        }
        SysFileMapRemove(key_.c_str());
    }
    /* Every piece of the given sizes in turn, as long as the source gives them. */
    static std::string Pieces(DownloadSource &s, RTS_UI32 ulTotal, RTS_UI32 ulPiece)
    {
        std::string out;
        std::string piece(ulPiece, '\0');
        for (RTS_UI32 left = ulTotal; left > 0;) {
            const RTS_UI32 n = left < ulPiece ? left : ulPiece;
            if (!s.Next(reinterpret_cast<RTS_UI8 *>(piece.data()), n))
                break;
            out.append(piece, 0, n);
            left -= n;
        }
        return out;
    }
    std::string name_, key_;

private:
    support::StartPoint start_;
};

/* Read-ahead as built, none, and one smaller than some pieces. */
const RTS_UI32 kReadAheads[] = {DownloadSource::kReadAhead, 0u, 3000u};

TEST_F(DownloadSourceTest, InAnyPiecesTheBytesAndTheChecksumAreTheFileLayers)
{
    for (RTS_UI32 ahead : kReadAheads)
        for (RTS_I32 flag : {0, 1})
            for (size_t n : {0u, 1u, 5000u, 1100000u}) {
                SCOPED_TRACE(testing::Message() << "read-ahead " << ahead << ", flag " << flag << ", size " << n);
                const std::string bytes = Pattern(n);
                ASSERT_NO_FATAL_FAILURE(Write(bytes, flag));
                for (RTS_UI32 piece : {1000u, 7001u}) {
                    DownloadSource s(V3HostFilesFor(flag), ahead);
                    RTS_UI32 crc = 0;
                    ASSERT_EQ(s.Open(name_.c_str(), static_cast<RTS_UI32>(n), &crc), ERR_OK);
                    EXPECT_EQ(crc, Crc(bytes));
                    EXPECT_EQ(Pieces(s, static_cast<RTS_UI32>(n), piece), bytes);
                    RTS_UI8 b;
                    EXPECT_FALSE(s.Next(&b, 1));
                    RTS_UI32 stored = 0;
                    EXPECT_EQ(SysFileMapLookup(key_.c_str(), n, &stored), ERR_OK);
                    EXPECT_EQ(stored, crc);
                }
            }
}

TEST_F(DownloadSourceTest, WithPathMappingTheChecksumMapServesAFileThatKeptItsSize)
{
    const std::string bytes = Pattern(1000);
    for (RTS_I32 flag : {0, 1}) {
        SCOPED_TRACE(flag);
        ASSERT_NO_FATAL_FAILURE(Write(bytes, flag));
        ASSERT_EQ(SysFileMapStore(key_.c_str(), 1000, 0x1234ABCDu), ERR_OK);
        DownloadSource s(V3HostFilesFor(flag));
        RTS_UI32 crc = 0;
        ASSERT_EQ(s.Open(name_.c_str(), 1000, &crc), ERR_OK);
        /* Without path mapping the file is checksummed and the map gets the new value. */
        EXPECT_EQ(crc, flag != 0 ? 0x1234ABCDu : Crc(bytes));
        RTS_UI32 stored = 0;
        EXPECT_EQ(SysFileMapLookup(key_.c_str(), 1000, &stored), ERR_OK);
        EXPECT_EQ(stored, crc);
        EXPECT_EQ(Pieces(s, 1000, 300), bytes);
    }
}

/* The size was taken before the file changed: the checksum covers the file as it is, a shorter file
   ends the pieces where it ends and a longer one gives the announced bytes. */
TEST_F(DownloadSourceTest, AFileThatChangedSizeSinceItWasTaken)
{
    const std::string bytes = Pattern(10000);
    struct Case {
        RTS_UI32 announced;
        size_t given;
    } cases[] = {{12000, 7000}, {6000, 6000}, {0, 0}};
    for (RTS_UI32 ahead : kReadAheads)
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << "read-ahead " << ahead << ", announced " << c.announced);
            ASSERT_NO_FATAL_FAILURE(Write(bytes, 0));
            DownloadSource s(V3HostFilesFor(0), ahead);
            RTS_UI32 crc = 0;
            ASSERT_EQ(s.Open(name_.c_str(), c.announced, &crc), ERR_OK);
            EXPECT_EQ(crc, Crc(bytes));
            EXPECT_EQ(Pieces(s, c.announced, 7000), bytes.substr(0, c.given));
        }
}

/* Small pieces come through the read-ahead, large ones straight from the file: mixed in any order,
   the bytes stay in order, including a large piece that begins inside what was read ahead. */
TEST_F(DownloadSourceTest, SmallAndLargePiecesMixed)
{
    const size_t total = 1100000;
    const std::string bytes = Pattern(total);
    ASSERT_NO_FATAL_FAILURE(Write(bytes, 0));
    const std::vector<RTS_UI32> orders[] = {
        {1000, DownloadSource::kDirectPiece, 3, 70000, DownloadSource::kDirectPiece - 1},
        {70000, 1, 65530, 7001},
        {DownloadSource::kReadAhead + 1, 100},
    };
    for (const auto &order : orders) {
        DownloadSource s(V3HostFilesFor(0));
        RTS_UI32 crc = 0;
        ASSERT_EQ(s.Open(name_.c_str(), static_cast<RTS_UI32>(total), &crc), ERR_OK);
        std::string out, piece;
        for (size_t i = 0; out.size() < total; i++) {
            const RTS_UI32 n = static_cast<RTS_UI32>(std::min<size_t>(order[i % order.size()], total - out.size()));
            piece.assign(n, '\0');
            ASSERT_TRUE(s.Next(reinterpret_cast<RTS_UI8 *>(piece.data()), n)) << "at " << out.size();
            out += piece;
        }
        EXPECT_EQ(out, bytes);
        RTS_UI8 b;
        EXPECT_FALSE(s.Next(&b, 1));
    }
}

TEST_F(DownloadSourceTest, AMissingFileIsNotOpened)
{
    for (RTS_UI32 ahead : kReadAheads) {
        DownloadSource s(V3HostFilesFor(0), ahead);
        RTS_UI32 crc = 7;
        EXPECT_NE(s.Open((CryptoApiEnvironment::Dir() + "/none.bin").c_str(), 10, &crc), ERR_OK);
        RTS_UI8 b;
        EXPECT_FALSE(s.Next(&b, 1));
    }
}

} // namespace
