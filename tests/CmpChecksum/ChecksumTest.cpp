// The checksums: published check values, the two CRC-32 forms and how they differ when fed in
// pieces, the application-code forms, and random buffers against the independent Python peer
// (binascii.crc_hqx and zlib.crc32).
#include <gtest/gtest.h>

#include "CmpChecksum.h"
#include "ComponentFrame.h"
#include "../support/TempDir.h"

#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The value tests pass a checksum register as a plain value from init through update to finish and
// compare the result with known numbers. Crc16 and Crc32 wrap that chain for a whole buffer. The
// frame test hands the component a callback that collects the rows of its export tables. The
// random test writes generated buffers to files, lets RunPeer start a Python script on that
// directory, and compares the printed values with its own; it is skipped when the interpreter or
// RTS_SOURCE_DIR is absent.
const RTS_UI8 *U8(const char *s) { return reinterpret_cast<const RTS_UI8 *>(s); }

RTS_UI16 Crc16(const std::vector<RTS_UI8> &d)
{
    return CRC16Finish(CRC16Update(CRC16Init(), d.data(), static_cast<RTS_UI32>(d.size())));
}

RTS_UI32 Crc32(const std::vector<RTS_UI8> &d)
{
    return CRC32Finish2(CRC32Update2(CRC32Init(), d.data(), static_cast<RTS_UI32>(d.size())));
}

// Runs the script in a forked child whose stdout is the pipe and returns all it prints. A failed
// pipe or exec gives an empty string, which the caller notices because it counts the rows.
std::string RunPeer(const std::string &script, const std::string &dir)
{
    int fds[2];
    if (pipe(fds) != 0)
        return "";
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        execl("/usr/bin/python3", "python3", script.c_str(), dir.c_str(), (char *)nullptr);
        // Reached when execl fails. _exit skips the exit handlers and stdio buffers the child
        // inherited from the test process.
        _exit(127);
    }
    // The parent has to drop its own write end, or read would not report end of file after the
    // child has finished.
    close(fds[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof(buf))) > 0;)
        out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    // Waiting comes after the pipe is drained: a child with more output than the pipe holds would
    // block in write while the parent waited for it.
    int status = 0;
    waitpid(pid, &status, 0);
    return out;
}

} // namespace

TEST(Checksum, CheckValues)
{
    EXPECT_EQ(0xFFFF, CRC16Init());
    EXPECT_EQ(0xE5CC, CRC16Finish(CRC16Update(CRC16Init(), U8("123456789"), 9)));
    // Finish changes the register even when no data was fed, so empty input gives 0x1D0F and not
    // the start value 0xFFFF.
    EXPECT_EQ(0x1D0F, CRC16Finish(CRC16Init()));
    // The raw register after the three bytes; the next check finishes the same register and gets
    // 0x8CDA.
    EXPECT_EQ(0xD278, CRC16Update(CRC16Init(), U8("abc"), 3));
    EXPECT_EQ(0x8CDA, CRC16Finish(CRC16Update(CRC16Init(), U8("abc"), 3)));
    EXPECT_EQ(0xCBF43926u, CRC32Finish2(CRC32Update2(CRC32Init(), U8("123456789"), 9)));
    EXPECT_EQ(0x352441C2u, CRC32Finish2(CRC32Update2(CRC32Init(), U8("abc"), 3)));
    /* The first form with one update call gives the same. */
    EXPECT_EQ(0x352441C2u, CRC32Finish(CRC32Update(CRC32Init(), U8("abc"), 3)));
    /* In pieces the first form complements between them; the second does not. */
    EXPECT_EQ(0x8B02ACC2u, CRC32Finish(CRC32Update(CRC32Update(CRC32Init(), U8("a"), 1), U8("bc"), 2)));
    EXPECT_EQ(0x352441C2u, CRC32Finish2(CRC32Update2(CRC32Update2(CRC32Init(), U8("a"), 1), U8("bc"), 2)));
    /* A length of 0 leaves the register (first form: complemented). */
    EXPECT_EQ(0x1234, CRC16Update(0x1234, U8("x"), 0));
    EXPECT_EQ(0x12345678u, CRC32Update2(0x12345678u, U8("x"), 0));
    // In the first form the complement is part of update, while its finish returns the value
    // unchanged, as the check after this one shows. Finish2 therefore must not be mixed with a
    // register from the first form.
    EXPECT_EQ(~0x12345678u, CRC32Update(0x12345678u, U8("x"), 0));
    EXPECT_EQ(0x12345678u, CRC32Finish(0x12345678u));
}

// The struct forms carry the inputs and the result in one record, so a chain copies the result
// field of one call into the first field of the next. The expected values are those of the direct
// calls: 0x8B02ACC2 for the first form in two pieces, 0x352441C2 for the second form in one.
TEST(Checksum, ApplicationForms)
{
    crc16init_struct i16 = {0};
    crc16init(&i16);
    crc16update_struct u16 = {i16.CRC16Init, U8("abc"), 3, 0};
    crc16update(&u16);
    EXPECT_EQ(0xD278, u16.CRC16Update);
    crc16finish_struct f16 = {u16.CRC16Update, 0};
    crc16finish(&f16);
    EXPECT_EQ(0x8CDA, f16.CRC16Finish);
    crc32init_struct i32 = {0};
    crc32init(&i32);
    crc32update_struct u1 = {i32.CRC32Init, U8("a"), 1, 0};
    crc32update(&u1);
    crc32update_struct u2 = {u1.CRC32Update, U8("bc"), 2, 0};
    crc32update(&u2);
    crc32finish_struct f32 = {u2.CRC32Update, 0};
    crc32finish(&f32);
    EXPECT_EQ(0x8B02ACC2u, f32.CRC32Finish);
    crc32update2_struct v = {i32.CRC32Init, U8("abc"), 3, 0};
    crc32update2(&v);
    EXPECT_EQ(0x352441C2u, CRC32Finish2(v.CRC32Update));
}

TEST(Checksum, FrameRegistersBothTables)
{
    struct Seen {
        std::map<std::string, std::pair<RTS_UI32, RTS_UI32>> rows;
    };
    // Static so that the lambda can use it without a capture; a capturing lambda would not convert
    // to the plain function pointer in the record. Being static, it must be cleared for a repeated
    // run.
    static Seen seen;
    seen.rows.clear();
    COMPONENT_INIT_RECORD rec = {};
    rec.pfCMRegisterAPI = [](const void *pTable, void *, int, RTS_UI32) -> RTS_RESULT {
        for (auto *r = static_cast<const EXPORT_TABLE_ROW *>(pTable); r->pfFunction != nullptr; r++)
            seen.rows[r->pszName] = {r->ulSignature, r->ulVersion};
        return ERR_OK;
    };
    ASSERT_EQ(ERR_OK, CmpChecksum__Entry(&rec));
    EXPECT_EQ(0xBu, rec.CmpId);
    ASSERT_EQ(ERR_OK, rec.pfExportFunctions());
    // Taken before the lookups below, since operator[] inserts a missing name and would raise the
    // size.
    EXPECT_EQ(15u, seen.rows.size());
    EXPECT_EQ(std::make_pair(0xEE853B38u, RTS_APP_FUNCTION_VERSION), seen.rows["crc32update2"]);
    EXPECT_EQ(std::make_pair(0x614D590Cu, RTS_APP_FUNCTION_VERSION), seen.rows["crc16finish"]);
    EXPECT_EQ(std::make_pair(0u, 0u), seen.rows["CRC16Update"]);
    EXPECT_EQ(0u, seen.rows.count("crc32finish2"));
    EXPECT_EQ(0x03051500u, rec.pfGetVersion());
    RTS_RESULT r = 0;
    rec.pfCreateInstance(1, &r);
    EXPECT_EQ(ERR_NOTIMPLEMENTED, rec.pfDeleteInstance(nullptr));
    EXPECT_EQ(ERR_OK, rec.pfHookFunction(CH_INIT, 0, 0));
}

TEST(Checksum, RandomBuffersAgreeWithThePeer)
{
    if (access("/usr/bin/python3", X_OK) != 0)
        GTEST_SKIP() << "no /usr/bin/python3";
    const char *src = getenv("RTS_SOURCE_DIR");
    if (src == nullptr)
        GTEST_SKIP() << "RTS_SOURCE_DIR not set";
    TempDir dir("crctest");
    // The fixed seed gives the same buffers on each run, so a failure can be repeated.
    std::mt19937 rng(20);
    std::map<std::string, std::pair<RTS_UI16, RTS_UI32>> expected;
    /* The last one long enough for many steps of every folding form. */
    for (int i = 0; i < 41; i++) {
        // Buffers 0 to 7 have 0 to 7 bytes, the next 32 have fewer than 3000, and the last has
        // 100003, which leaves a tail of 3 bytes after steps of 4, 8, 16 or 32.
        size_t len = i < 8 ? static_cast<size_t>(i) : i == 40 ? 100003 : rng() % 3000;
        std::vector<RTS_UI8> d(len);
        for (auto &b : d)
            b = static_cast<RTS_UI8>(rng());
        char name[16];
        snprintf(name, sizeof(name), "b%02d", i);
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the peer reads it.
        std::ofstream(dir.Path(std::string(name) + ".bin"), std::ios::binary).write(reinterpret_cast<const char *>(d.data()),
                                                                                   static_cast<std::streamsize>(d.size()));
        expected[name] = {Crc16(d), Crc32(d)};
    }
    std::istringstream out(RunPeer(std::string(src) + "/tests/peers/crc_peer.py", dir.Dir()));
    size_t n = 0;
    for (std::string name, c16, c32; out >> name >> c16 >> c32; n++) {
        EXPECT_EQ(expected[name].first, std::stoul(c16, nullptr, 16)) << name;
        EXPECT_EQ(expected[name].second, std::stoul(c32, nullptr, 16)) << name;
    }
    // Catches a peer that printed nothing or stopped early, where the loop above would have
    // compared too few rows.
    EXPECT_EQ(expected.size(), n);
}
