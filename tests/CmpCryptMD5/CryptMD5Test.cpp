// MD5 text digests: the RFC 1321 suite, padding across a block boundary and a large message against
// the command-line tool, the cut and refused outputs, and the component's entry and export tables.
#include "CmpCryptMD5.h"
#include "ComponentIds.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Digests are checked as text, against fixed strings or against the output of openssl for the same
// bytes, which ToolMd5 passes through a temporary file. Further tests fill the output with 'X'
// first, so that a write beyond the given size or by a refused call shows up. The last test starts
// the component twice, without and with a registration function, and RecordApi gathers into
// s_tables what the second start registers.
std::string Md5Text(const std::string &data)
{
    char out[CRYPT_MD5_TEXT_SIZE];
    EXPECT_EQ(CryptMD5Calculate(data.data(), static_cast<RTS_I32>(data.size()), out, sizeof(out)), ERR_OK);
    return out;
}

/* The digest of the command-line tool for the same bytes. */
std::string ToolMd5(const std::string &data)
{
    // The process id keeps test processes that run at the same time from sharing the file.
    const auto path = std::filesystem::temp_directory_path() / ("md5-" + std::to_string(::getpid()) + ".bin");
    // The temporary stream closes the file at the end of the statement, so the command finds all
    // bytes on disk.
    std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    // With -r the digest comes first on the line, which is why the first 32 characters are enough
    // below.
    const std::string cmd = "openssl dgst -md5 -r " + path.string();
    // Stays empty when the command cannot be started or prints nothing; the caller then stops on
    // the length check.
    std::string text;
    if (FILE *p = popen(cmd.c_str(), "r")) {
        char line[256] = {};
        if (fgets(line, sizeof(line), p) != nullptr)
            text.assign(line, strnlen(line, 32));
        pclose(p);
    }
    std::filesystem::remove(path);
    return text;
}

TEST(CryptMD5, Rfc1321Suite)
{
    const std::pair<const char *, const char *> suite[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto &[msg, digest] : suite)
        EXPECT_EQ(Md5Text(msg), digest) << '"' << msg << '"';
    // A null pointer is accepted together with length 0 and gives the digest of the empty message.
    // With length 3 it is refused, as a later test shows.
    char out[CRYPT_MD5_TEXT_SIZE];
    EXPECT_EQ(CryptMD5Calculate(nullptr, 0, out, sizeof(out)), ERR_OK);
    EXPECT_STREQ(out, "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(CryptMD5, BlockBoundariesAndLargeMessageAsTheTool)
{
    // MD5 pads with one byte and an 8-byte length to blocks of 64. 55 + 9 = 64 still fits one
    // block, while 56 needs a second; 119 + 9 = 128 fills two, and 120 needs a third.
    for (size_t len : {55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u, 1u << 20}) {
        std::string data(len, '\0');
        for (size_t i = 0; i < len; i++)
            data[i] = static_cast<char>((i * 131u + 7u) & 0xFF);
        const std::string tool = ToolMd5(data);
        ASSERT_EQ(tool.size(), 32u) << "openssl dgst gave no digest";
        EXPECT_EQ(Md5Text(data), tool) << len;
    }
}

// The full text takes 32 characters and a terminator, so 33 is the smallest size that succeeds. A
// smaller size n gets the first n - 1 characters, still terminated, with ERR_BUFFERSIZE: 32 gives
// 31 characters and 1 gives an empty string.
TEST(CryptMD5, OutputSizes)
{
    const std::string full = "900150983cd24fb0d6963f7d28e17f72";
    struct Case {
        RTS_I32 size;
        RTS_RESULT result;
        size_t chars;
    } cases[] = {{33, ERR_OK, 32}, {64, ERR_OK, 32}, {32, ERR_BUFFERSIZE, 31}, {2, ERR_BUFFERSIZE, 1}, {1, ERR_BUFFERSIZE, 0}};
    for (const Case &c : cases) {
        // One byte more than the function is told about; that last 'X' must survive.
        std::vector<char> out(static_cast<size_t>(c.size) + 1, 'X');
        EXPECT_EQ(CryptMD5Calculate("abc", 3, out.data(), c.size), c.result) << c.size;
        EXPECT_EQ(std::string(out.data()), full.substr(0, c.chars)) << c.size;
        EXPECT_EQ(out[static_cast<size_t>(c.size)], 'X') << "written past the output of " << c.size;
    }
}

TEST(CryptMD5, RefusedArgumentsWriteNothing)
{
    char out[CRYPT_MD5_TEXT_SIZE];
    struct Case {
        const void *data;
        RTS_I32 len;
        char *output;
        RTS_I32 size;
    } cases[] = {
        {"abc", 3, nullptr, 33}, {"abc", 3, out, 0}, {"abc", 3, out, -1}, {nullptr, 3, out, 33}, {"abc", -1, out, 33},
    };
    for (const Case &c : cases) {
        std::memset(out, 'X', sizeof(out));
        EXPECT_EQ(CryptMD5Calculate(c.data, c.len, c.output, c.size), ERR_PARAMETER) << c.len << " " << c.size;
        // Compared over the whole array rather than as a C string, so a single changed byte, even
        // a terminator, is found. In the case with a null output the array is not passed at all.
        EXPECT_EQ(std::string(out, sizeof(out)), std::string(sizeof(out), 'X'));
    }
}

// Holds one entry per registered table in call order: the row names, each followed by a comma, and
// the external flag.
std::vector<std::pair<std::string, int>> s_tables;
// Stands in for the registration function. It walks the rows up to the one with a null function,
// so a table with nothing but that end row is recorded as an empty string.
RTS_RESULT RecordApi(const void *pTable, void *, int bExternal, RTS_UI32 cmpId)
{
    EXPECT_EQ(cmpId, static_cast<RTS_UI32>(CMPID_CmpCryptMD5));
    std::string names;
    for (const auto *p = static_cast<const EXPORT_TABLE_ROW *>(pTable); p->pfFunction != nullptr; p++) {
        names += p->pszName;
        names += ',';
        EXPECT_EQ(p->ulSignature, 0u);
        EXPECT_EQ(p->ulVersion, 0u);
    }
    s_tables.emplace_back(names, bExternal);
    return ERR_OK;
}

TEST(CryptMD5, ComponentEntryAndExports)
{
    // The zeroed record has no registration function, which is what makes the export call below
    // fail with ERR_NOTINITIALIZED.
    COMPONENT_INIT_RECORD rec = {};
    ASSERT_EQ(CmpCryptMD5__Entry(&rec), ERR_OK);
    EXPECT_EQ(rec.CmpId, static_cast<CMPID>(0x6A));
    ASSERT_NE(rec.pfGetVersion, nullptr);
    EXPECT_EQ(rec.pfGetVersion(), 0x03051500u);
    EXPECT_EQ(rec.pfExportFunctions(), ERR_NOTINITIALIZED); /* no registration function offered */
    EXPECT_EQ(rec.pfImportFunctions(), ERR_OK);
    EXPECT_EQ(rec.pfHookFunction(CH_INIT, 0, 0), ERR_OK);
    RTS_RESULT r = ERR_OK;
    EXPECT_EQ(rec.pfCreateInstance(0, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(rec.pfDeleteInstance(nullptr), ERR_NOTIMPLEMENTED);

    COMPONENT_INIT_RECORD withApi = {};
    withApi.pfCMRegisterAPI = RecordApi;
    // A second entry call with a record that does offer the function; exporting through it now
    // succeeds.
    ASSERT_EQ(CmpCryptMD5__Entry(&withApi), ERR_OK);
    s_tables.clear();
    EXPECT_EQ(withApi.pfExportFunctions(), ERR_OK);
    ASSERT_EQ(s_tables.size(), 2u);
    // The external table comes first and has no rows; the function itself is registered in the
    // second, internal one.
    EXPECT_EQ(s_tables[0], std::make_pair(std::string(), 1));
    EXPECT_EQ(s_tables[1], std::make_pair(std::string("CryptMD5Calculate,"), 0));
}

} // namespace
