// CRC-32 functions and file checksums: the standard check value, chaining, agreement of the fast
// forms with the bitwise definition, both file forms against Python's zlib.crc32, size limits, and
// the checksum map (format, hits, and entries dropped on write, delete and rename).
#include "PathsFixture.h"
#include "CmpChecksum.h"
#include "CmpEventMgr.h"

#include <random>
#include <stdio.h>
#include <vector>

namespace {

// Checks the CRC-32 code from the inside out: first the register functions on buffers, then the
// file functions, then the map that remembers a file's checksum in the settings under its full
// path. Two independent references supply the expected values, a bit-by-bit computation for
// buffers and Python's zlib for files. The file tests write into the fixture's temporary
// directory, call a checksum function by bare name and then read the settings entry directly, so
// that they see what was stored and not only what was returned.
RTS_UI32 BitwiseCrc(const std::vector<RTS_UI8> &data)
{
    RTS_UI32 crc = 0xFFFFFFFFu;
    for (RTS_UI8 b : data) {
        crc ^= b;
        // The lowest bit leaves first, and the reversed polynomial is applied when that bit was 1.
        // Eight rounds use up the byte that was mixed into the low end.
        for (int k = 0; k < 8; k++) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    // The closing complement makes empty input give 0, since the register still holds its all-ones
    // start value.
    return ~crc;
}

TEST(Crc32, CheckValueAndChaining)
{
    const RTS_UI8 *check = reinterpret_cast<const RTS_UI8 *>("123456789");
    // 0xCBF43926 is the published check value of this CRC for the nine digits.
    EXPECT_EQ(CRC32Finish2(CRC32Update2(CRC32Init(), check, 9)), 0xCBF43926u);
    // The unfinished register is passed on between the two parts; finishing it after the first 4
    // bytes would spoil the rest.
    RTS_UI32 x = CRC32Update2(CRC32Init(), check, 4);
    x = CRC32Update2(x, check + 4, 5);
    EXPECT_EQ(CRC32Finish2(x), 0xCBF43926u);
    /* the older pair complements after each call */
    EXPECT_EQ(CRC32Finish(CRC32Update(CRC32Init(), check, 9)), 0xCBF43926u);
    // Even an empty call complements, which turns the all-ones start value into 0. The newer form
    // leaves the register as it is and accepts a null pointer when the length is 0.
    EXPECT_EQ(CRC32Update(CRC32Init(), check, 0), 0u);
    EXPECT_EQ(CRC32Update2(0x12345678u, nullptr, 0), 0x12345678u);
}

TEST(Crc32, FastFormsAgreeWithTheBitwiseDefinition)
{
    // A fixed seed yields the same bytes in each run, so a failing length and offset can be
    // reproduced.
    std::mt19937 rng(7);
    std::vector<RTS_UI8> buf(5000);
    for (auto &b : buf) b = static_cast<RTS_UI8>(rng());
    /* lengths around the 8-, 16- and 64-byte steps, at every alignment of the start */
    for (size_t len : {0u, 1u, 7u, 8u, 15u, 16u, 17u, 63u, 64u, 65u, 127u, 128u, 129u, 255u, 256u, 1000u, 4093u}) {
        // The furthest read ends at 7 + 4093 = 4100, well inside the 5000 bytes.
        for (size_t off = 0; off < 8; off++) {
            std::vector<RTS_UI8> part(buf.begin() + static_cast<long>(off), buf.begin() + static_cast<long>(off + len));
            RTS_UI32 fast = CRC32Finish2(CRC32Update2(CRC32Init(), buf.data() + off, static_cast<RTS_UI32>(len)));
            ASSERT_EQ(fast, BitwiseCrc(part)) << "len " << len << " off " << off;
        }
    }
    /* any split of the input gives the same value */
    for (size_t cut : {1u, 63u, 64u, 100u, 4999u}) {
        // The cuts leave the second call starting at uneven places; a cut of 4999 leaves it a
        // single byte.
        RTS_UI32 x = CRC32Update2(CRC32Init(), buf.data(), static_cast<RTS_UI32>(cut));
        x = CRC32Update2(x, buf.data() + cut, static_cast<RTS_UI32>(buf.size() - cut));
        EXPECT_EQ(CRC32Finish2(x), BitwiseCrc(buf)) << cut;
    }
}

class Checksums : public PathsFixture {
protected:
    void SetUp() override
    {
        PathsFixture::SetUp();
        // Maps bare file names to the temporary directory, so "w.bin" given to the library and
        // Path("w.bin") mean the same file.
        Configure("FilePath=" + dir_ + "\n");
    }

    // Size and seed fix the contents completely; tests use different seeds to get different files.
    void WriteBytes(const std::string &name, size_t size, unsigned seed) const
    {
        std::string s(size, '\0');
        std::mt19937 rng(seed);
        for (char &c : s) c = static_cast<char>(rng());
        WriteFile(name, s);
    }

    /* zlib.crc32 of the file's first bytes, computed by Python. */
    RTS_UI32 PythonCrc(const std::string &name, size_t limit) const
    {
        // A limit of 0 takes the whole file. The path stands in single quotes for the shell, so it
        // must not contain one itself.
        std::string cmd = "/usr/bin/python3 -c \"import zlib,sys; d=open(sys.argv[1],'rb').read(); "
                          "n=int(sys.argv[2]); print(zlib.crc32(d[:n] if n else d))\" '" + Path(name) + "' " + std::to_string(limit);
        FILE *p = popen(cmd.c_str(), "r");
        if (p == nullptr) return 0;
        unsigned long v = 0;
        // If Python cannot run, no number arrives and the test fails here instead of comparing
        // with 0 unnoticed.
        EXPECT_EQ(fscanf(p, "%lu", &v), 1);
        pclose(p);
        return static_cast<RTS_UI32>(v);
    }

    std::string MapValue(const std::string &name) const
    {
        char v[128];
        // Passes the size of the buffer in; the call takes a pointer because it can change the
        // length.
        RTS_I32 len = sizeof(v);
        if (SettgGetStringValue(SYSFILE_MAP_SECTION, Path(name).c_str(), v, &len, nullptr, 0) != ERR_OK) return "<none>";
        return v;
    }
};

TEST_F(Checksums, FileChecksumsAgreeWithZlib)
{
    struct FileCase {
        size_t size;
        size_t limit;
    };
    // The sizes surround 256, and the limits lie below, above and well inside the file.
    const FileCase cases[] = {{0, 0}, {1, 0}, {255, 0}, {256, 0}, {257, 0}, {100, 10}, {100, 1000}, {70000, 0}, {70000, 65537}, {1 << 20, 0}};
    unsigned seed = 1;
    for (const FileCase &c : cases) {
        std::string name = "f" + std::to_string(seed) + ".bin";
        WriteBytes(name, c.size, seed++);
        RTS_UI32 crc = 0;
        ASSERT_EQ(SysFileGenerateCRC3(name.c_str(), c.limit, &crc, 0), ERR_OK);
        // A limit beyond the end covers just the file: 100 bytes with limit 1000 give 100, with
        // limit 10 they give 10.
        size_t covered = (c.limit != 0 && c.limit <= c.size) ? c.limit : c.size;
        EXPECT_EQ(crc, PythonCrc(name, covered)) << c.size << "/" << c.limit;
    }
}

TEST_F(Checksums, OlderFormComplementsAfterEveryBlock)
{
    WriteFile("check.txt", "123456789");
    RTS_UI32 a = 0, b = 0;
    ASSERT_EQ(SysFileGenerateCRC("check.txt", 0, &a), ERR_OK);
    ASSERT_EQ(SysFileGenerateCRC3("check.txt", 0, &b, 0), ERR_OK);
    // Nine bytes fit into one block, so there is a single complement and both forms agree.
    EXPECT_EQ(a, 0xCBF43926u);
    EXPECT_EQ(b, 0xCBF43926u);

    WriteBytes("256.bin", 256, 3);
    ASSERT_EQ(SysFileGenerateCRC("256.bin", 0, &a), ERR_OK);
    // The plain complement of the true CRC is what one full block followed by an empty one gives,
    // as an empty update complements too.
    EXPECT_EQ(a, ~PythonCrc("256.bin", 0));

    WriteFile("empty", "");
    ASSERT_EQ(SysFileGenerateCRC("empty", 0, &a), ERR_OK);
    ASSERT_EQ(SysFileGenerateCRC3("empty", 0, &b, 0), ERR_OK);
    // One complement of the all-ones start value.
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(b, 0u);

    /* 600 bytes: blocks of 256, 256 and 88, the register complemented after each */
    WriteBytes("600.bin", 600, 4);
    std::string data = ReadFile("600.bin");
    const auto *p = reinterpret_cast<const RTS_UI8 *>(data.data());
    RTS_UI32 x = CRC32Init();
    x = CRC32Update(x, p, 256);
    x = CRC32Update(x, p + 256, 256);
    x = CRC32Update(x, p + 512, 88);
    ASSERT_EQ(SysFileGenerateCRC("600.bin", 0, &a), ERR_OK);
    EXPECT_EQ(a, x);

    EXPECT_EQ(SysFileGenerateCRC("missing", 0, &a), ERR_PARAMETER);
    EXPECT_EQ(SysFileGenerateCRC(nullptr, 0, &a), ERR_PARAMETER);
    // The name does not matter here: a missing place for the result is refused as a bad parameter.
    EXPECT_EQ(SysFileGenerateCRC3_("x", 0, nullptr, 0), ERR_PARAMETER);
    EXPECT_EQ(SysFileGenerateCRC2_(Path("check.txt").c_str(), 0, &a), ERR_NOTIMPLEMENTED);
}

TEST_F(Checksums, MapValueFormat)
{
    WriteBytes("notes.txt", 1234, 9);
    RTS_UI32 crc = 0;
    ASSERT_EQ(SysFileGenerateCRC2("notes.txt", 0, &crc), ERR_OK);
    char hex[16];
    // Without leading zeros, as in the stored value: a CRC of 0xABC would read "ABC". The size
    // comes first, 1234 being 0x4D2, and the last part takes over the file's extension.
    snprintf(hex, sizeof(hex), "%X", crc);
    EXPECT_EQ(MapValue("notes.txt"), std::string("0x4D2, 0x") + hex + ", " + hex + ".txt");
}

TEST_F(Checksums, MapHitIsServedWithoutReadingTheFile)
{
    WriteFile("data.bin", "original contents");
    RTS_UI32 first = 0, again = 0;
    ASSERT_EQ(SysFileGenerateCRC2("data.bin", 0, &first), ERR_OK);
    /* same size, other bytes: the map entry answers, so the file was not read */
    WriteFile("data.bin", "ORIGINAL CONTENTS");
    // Both texts have 17 bytes. An entry is matched by path and size alone, so a change that keeps
    // the size and bypasses the library goes unnoticed.
    ASSERT_EQ(SysFileGenerateCRC2("data.bin", 0, &again), ERR_OK);
    EXPECT_EQ(again, first);
    /* without the map the file is read */
    ASSERT_EQ(SysFileGenerateCRC3("data.bin", 0, &again, 0), ERR_OK);
    EXPECT_EQ(again, PythonCrc("data.bin", 0));
    /* another size misses */
    WriteFile("data.bin", "longer original contents");
    // The new text has 24 bytes instead of 17, so the old entry no longer fits and the file is
    // read.
    ASSERT_EQ(SysFileGenerateCRC2("data.bin", 0, &again), ERR_OK);
    EXPECT_EQ(again, PythonCrc("data.bin", 0));
}

TEST_F(Checksums, EntriesFollowWritesDeletesAndRenames)
{
    RTS_UI32 crc;
    WriteFile("w.bin", "abc");
    ASSERT_EQ(SysFileGenerateCRC2("w.bin", 0, &crc), ERR_OK);
    ASSERT_NE(MapValue("w.bin"), "<none>");
    RTS_RESULT r;
    RTS_HANDLE h = SysFileOpen("w.bin", AM_WRITE, &r);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    // Opening for writing already drops the entry, before a byte has changed.
    EXPECT_EQ(MapValue("w.bin"), "<none>");
    SysFileWrite(h, "xyz", 3, &r);
    SysFileClose(h);
    ASSERT_EQ(SysFileGenerateCRC2("w.bin", 0, &crc), ERR_OK);
    EXPECT_EQ(crc, PythonCrc("w.bin", 0));

    // Kept to show that a rename moves the value unchanged to the new path, without computing it
    // again.
    std::string value = MapValue("w.bin");
    ASSERT_EQ(SysFileRename("w.bin", "moved.bin"), ERR_OK);
    EXPECT_EQ(MapValue("w.bin"), "<none>");
    EXPECT_EQ(MapValue("moved.bin"), value);

    ASSERT_EQ(SysFileDelete("moved.bin"), ERR_OK);
    EXPECT_EQ(MapValue("moved.bin"), "<none>");
}

TEST_F(Checksums, ConfigurationFilesAreNeverMapped)
{
    RTS_UI32 crc;
    ASSERT_EQ(SysFileGenerateCRC2_(Path("Gateway.cfg").c_str(), 0, &crc), ERR_NOTIMPLEMENTED);
    // The last argument asks for the map, yet the checksum is computed from the file and nothing
    // is stored. Store and lookup refuse such names themselves, even for a path that does not
    // exist.
    ASSERT_EQ(SysFileGenerateCRC3_(Path("Gateway.cfg").c_str(), 0, &crc, 1), ERR_OK);
    EXPECT_EQ(crc, PythonCrc("Gateway.cfg", 0));
    EXPECT_EQ(MapValue("Gateway.cfg"), "<none>");
    EXPECT_EQ(SysFileMapStore(Path("Gateway.cfg").c_str(), 1, 2), ERR_FAILED);
    EXPECT_EQ(SysFileMapLookup(Path("x/PelmoraControl.cfg").c_str(), 1, &crc), ERR_FAILED);
}

TEST_F(Checksums, LookupRejectsDamagedValues)
{
    struct LookupCase {
        const char *value;
        RTS_UI64 size;
        RTS_RESULT result;
        RTS_UI32 crc;
    };
    // The size 16 matches 0x10. Repeated separators are skipped, but all three parts must be
    // there, and an over-long number is refused although its value would fit.
    const LookupCase cases[] = {
        {"0x10, 0xABC, ABC.txt", 16, ERR_OK, 0xABC},
        {"0x10,,  0xABC, ABC", 16, ERR_OK, 0xABC},
        {"0x10, 0xABC, ABC.txt", 17, ERR_FAILED, 0},
        {"0x10, 0xABC", 16, ERR_FAILED, 0},
        {"0x10", 16, ERR_FAILED, 0},
        {"0x00000000000000000010, 0xABC, ABC", 16, ERR_FAILED, 0},
    };
    std::string key = Path("k.bin");
    for (const LookupCase &c : cases) {
        // Written straight into the settings, because the regular store would not produce such
        // values.
        ASSERT_EQ(SettgSetStringValue(SYSFILE_MAP_SECTION, key.c_str(), c.value, static_cast<RTS_I32>(strlen(c.value))), ERR_OK);
        RTS_UI32 crc = 0;
        EXPECT_EQ(SysFileMapLookup(key.c_str(), c.size, &crc), c.result) << c.value;
        // After a refusal the output has no agreed value, so it is not looked at.
        if (c.result == ERR_OK) {
            EXPECT_EQ(crc, c.crc) << c.value;
        }
    }
}

TEST_F(Checksums, FileTransferEventStoresTheValues)
{
    RTS_HANDLE ev = EventCreate2(SYSFILE_TRANSFER_EVENT, SYSFILE_TRANSFER_PROVIDER, 1, nullptr);
    ASSERT_NE(ev, RTS_INVALID_HANDLE);
    SysFileChecksumInit3();
    // The checksum comes first and the size second, the reverse of their order in the map value.
    RTS_UI32 crcAndSize[2] = {0xABCDu, 0x20u};
    // Differs from the later parameter only in the third field: 2 stores nothing, 1 stores the
    // entry.
    SYSFILE_TRANSFER_EVENT_PARAM notFinished = {"got.bin", crcAndSize, 2, 0};
    EventPost2(ev, 1, 1, &notFinished);
    EXPECT_EQ(MapValue("got.bin"), "<none>");
    SYSFILE_TRANSFER_EVENT_PARAM done = {"got.bin", crcAndSize, 1, 0};
    EventPost2(ev, 1, 1, &done);
    // The module lets go of the event while it still exists; it is deleted after that.
    SysFileChecksumExit3();
    EventDelete(ev);
    EXPECT_EQ(MapValue("got.bin"), "0x20, 0xABCD, ABCD.bin");
}

} // namespace
