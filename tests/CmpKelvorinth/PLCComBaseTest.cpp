// Connection base: configuration copies, the symbol file directory, log filtering and prefixes,
// credentials, direct addresses, byte order, device information and the legacy services built on
// the connection's own SendService.
#include <gtest/gtest.h>

#include "KelvorinthFixture.h"

#include <string>
#include <vector>

using kelvtest::FakeConnection;
using kelvtest::Records;

namespace {
// The pointer itself is not read again; its initialiser is there for the side effect, which
// registers the environment before main runs the tests. GoogleTest owns the object from then on,
// so it must not be deleted here.
const auto *g_env = ::testing::AddGlobalTestEnvironment(new kelvtest::Env);
}

TEST(PLCComBase, ConstructionCopiesTheConfiguration)
{
    // Null configuration, device and logger are all accepted, and the connection then starts from
    // its defaults: 10000 for the timeout, 3 tries, channel handle -1 and no symbol directory.
    FakeConnection none(nullptr, nullptr, nullptr);
    EXPECT_EQ(none.GetInitStatus(), 1);
    EXPECT_EQ(none.GetTimeout(), 10000u);
    EXPECT_EQ(none.GetNumTries(), 3u);
    EXPECT_EQ(none.GetChannelHandle(), -1);
    EXPECT_EQ(none.SymbolFilePath(), nullptr);

    Records r;
    r.cfg.ulTimeout = 2500;
    r.cfg.ulNumTries = 7;
    FakeConnection c(&r.cfg, &r.dev, nullptr);
    EXPECT_EQ(c.GetInitStatus(), 1); /* only the derived class declares it usable */
    EXPECT_EQ(c.GetTimeout(), 2500u);
    EXPECT_EQ(c.GetNumTries(), 7u);
    EXPECT_STREQ(c.User(), "");
    EXPECT_STREQ(c.Password(), "");
}

TEST(PLCComBase, SymbolFileDirectoryEndsInASeparator)
{
    const std::string longValue(300, 'd');
    // A null value means the parameter is not added at all, which must leave a null path; an empty
    // value is stored as an empty string and gets no separator. A trailing '/' or '\\' counts as
    // already closed, so nothing is appended to it.
    const struct {
        const char *value; /* null: parameter missing */
        const char *stored;
    } cases[] = {
        {"/data/sym", "/data/sym/"}, {"/data/sym/", "/data/sym/"}, {"C:\\sym\\", "C:\\sym\\"},
        {"", ""},                    {nullptr, nullptr},
    };
    for (const auto &c : cases) {
        Records r;
        if (c.value != nullptr)
            r.AddString("SymbolFilePath", c.value);
        FakeConnection conn(&r.cfg, &r.dev, nullptr);
        if (c.stored == nullptr)
            EXPECT_EQ(conn.SymbolFilePath(), nullptr);
        else
            EXPECT_STREQ(conn.SymbolFilePath(), c.stored) << c.value;
    }
    // Truncation comes before the separator is added: 300 characters become 255, and the '/' makes
    // 256. The directory therefore still ends in a separator when its value was cut.
    Records r;
    r.AddString("SymbolFilePath", longValue.c_str());
    FakeConnection conn(&r.cfg, &r.dev, nullptr);
    EXPECT_EQ(std::string(conn.SymbolFilePath()), std::string(255, 'd') + "/"); /* cut to 255, then the '/' */
}

TEST(PLCComBase, LogFilterAndPrefix)
{
    RTS_HANDLE hLog = kelvtest::MakeLogger("KelvBaseLog");
    ASSERT_NE(hLog, RTS_INVALID_HANDLE);
    // A line is written only when logging is enabled and the class bit is in the filter. Filter 15
    // covers bits 0 to 3, so class 64 (bit 6) is dropped, while filter 64 lets it through. Without
    // a name the prefix is left out altogether, brackets included.
    const struct {
        const char *name;
        RTS_I32 enabled;
        RTS_UI64 filter;
        RTS_I32 cls;
        const char *expected; /* null: nothing logged */
    } cases[] = {
        {"PLC1", 0, 64, 64, nullptr},
        {"PLC1", 1, 15, 64, nullptr},
        {"PLC1", 1, 64, 64, "[PLC1]: hello 7"},
        {nullptr, 1, 64, 64, "hello 7"},
        {"a%sb%n", 1, 0xFF, 1, "[a%sb%n]: hello 7"}, /* the name is text, never a directive */
    };
    int i = 0;
    for (const auto &c : cases) {
        Records r(c.name);
        FakeConnection conn(&r.cfg, &r.dev, hLog);
        conn.SetLogging(c.enabled, c.filter);
        // The rows share one logger, so earlier rows have already left lines in it. Only the
        // difference from this count tells whether the current row logged something.
        size_t before = kelvtest::LogTexts(hLog).size();
        EXPECT_EQ(conn.Log(c.cls, 0, "hello %d", 7), 0);
        std::vector<std::string> texts = kelvtest::LogTexts(hLog);
        if (c.expected == nullptr) {
            EXPECT_EQ(texts.size(), before) << i;
        } else {
            // This has to be an ASSERT: back() on an empty vector would be undefined, and on an
            // unchanged one it would compare a line of an earlier row.
            ASSERT_EQ(texts.size(), before + 1) << i;
            EXPECT_EQ(texts.back(), c.expected) << i;
        }
        i++;
    }
    // The 80 character name is cut to 63, so the prefix is 1 + 63 + 3 = 67 characters long. Only
    // that part is compared, which leaves open how much of the 200 character message is kept.
    Records r(std::string(80, 'N').c_str());
    FakeConnection conn(&r.cfg, &r.dev, hLog);
    conn.SetLogging(1, 64);
    conn.Log(64, 0, "%s", std::string(200, 'x').c_str());
    std::string last = kelvtest::LogTexts(hLog).back();
    EXPECT_EQ(last.substr(0, 67), "[" + std::string(63, 'N') + "]: "); /* the name at most 63 characters */
    FakeConnection quiet(&r.cfg, &r.dev, nullptr);
    quiet.SetLogging(1, 64);
    EXPECT_EQ(quiet.Log(64, 0, "x"), 0); /* no logger: nothing, and no failure */
}

TEST(PLCComBase, CredentialsReturnToTheConfiguredOnes)
{
    Records r;
    r.AddString("User", "admin");
    r.AddString("Password", "secret");
    FakeConnection c(&r.cfg, &r.dev, nullptr);
    // Saving must come before SetCredentials, because the restore brings back what was current at
    // the time of the save. Restoring also uses the copy up: SavedUser() is null afterwards.
    EXPECT_EQ(c.SaveCredentials(), 0);
    EXPECT_EQ(c.SetCredentials("other", 256, "pw2", 256), 0);
    EXPECT_STREQ(c.User(), "other");
    EXPECT_STREQ(c.Password(), "pw2");
    EXPECT_EQ(c.RestoreCredentials(), 0);
    EXPECT_STREQ(c.User(), "admin");
    EXPECT_STREQ(c.Password(), "secret");
    EXPECT_EQ(c.SavedUser(), nullptr);
    /* A size too small for the name cuts it with its terminator. */
    c.SetCredentials("abcdef", 4, "xy", 2);
    // The size counts the terminator: 4 leaves three characters of "abcdef", and 2 leaves one of
    // "xy".
    EXPECT_STREQ(c.User(), "abc");
    EXPECT_STREQ(c.Password(), "x");
}

TEST(PLCComBase, DirectAddresses)
{
    SymbolEntry syms[] = {
        {nullptr, 0, nullptr, 2, 20, 2, 'b', 0, 0},   /* %QW10 */
        {nullptr, 0, nullptr, 1, 0x23, 0, 'b', 0, 0}, /* %IX2.3 */
        {nullptr, 0, nullptr, 0, 8, 4, 'b', 0, 0},    /* %MD2 */
        {nullptr, 0, nullptr, 0, 3, 1, 'b', 0, 0},    /* %MB3 */
        {nullptr, 0, nullptr, 0, 0, 3, 'b', 0, 0},    /* size 3: no address */
        {nullptr, 0, nullptr, 5, 0, 2, 'b', 0, 0},    /* area 5: no address */
    };
    FakeConnection c(nullptr, nullptr, nullptr);
    c.SetSymbols(syms, 6);
    // A symbol without an address is a success with an empty text, whereas index 6, one past the
    // table, and length 0 are parameter errors that leave the buffer alone. Length 4 has room for
    // three characters and the terminator, hence "%QW".
    const struct {
        RTS_UI64 index;
        RTS_I64 len;
        long result;
        const char *text;
    } cases[] = {
        {0, 32, 0, "%QW10"}, {1, 32, 0, "%IX2.3"}, {2, 32, 0, "%MD2"}, {3, 32, 0, "%MB3"},
        {4, 32, 0, ""},      {5, 32, 0, ""},       {0, 4, 0, "%QW"},  {6, 32, -517, "keep"},
        {0, 0, -517, "keep"},
    };
    for (const auto &k : cases) {
        char buf[32];
        // The preset text separates a buffer that was not touched from one that was set to the
        // empty string.
        strcpy(buf, "keep");
        EXPECT_EQ(c.GetSymbolAddress(k.index, buf, k.len), k.result) << k.index;
        EXPECT_STREQ(buf, k.text) << k.index;
    }
    EXPECT_EQ(c.GetSymbolAddress(0, nullptr, 32), -517);
    // The table is an array on this function's stack, so it is detached before the connection is
    // destroyed and its teardown finds no symbols.
    c.SetSymbols(nullptr, 0);
}

TEST(PLCComBase, ByteOrder)
{
    FakeConnection c(nullptr, nullptr, nullptr);
    RTS_UI16 v = 0x1234;
    // Until SetMotorola(1) the swap functions report -1 and leave the data as it is, so -1 here
    // means "nothing swapped" and not only "bad argument".
    EXPECT_EQ(c.SwapBytes(&v, 2), -1); /* same order: nothing */
    EXPECT_EQ(v, 0x1234);
    EXPECT_EQ(c.SwapArray(nullptr, 2, 0), -1);
    c.SetMotorola(1);
    EXPECT_EQ(c.SwapBytes(&v, 2), 0);
    EXPECT_EQ(v, 0x3412);
    EXPECT_EQ(c.Swap16(0x1234), 0x3412);
    // 0x00FF swaps to 0xFF00, which is -256 as a signed 16-bit number.
    EXPECT_EQ(c.Swap16Signed(0x00FF), -256);
    EXPECT_EQ(c.Swap32(0x11223344u), 0x44332211u);
    RTS_UI16 arr[3] = {0x0102, 0x0304, 0x0506};
    EXPECT_EQ(c.SwapArray(arr, 2, 3), 0);
    EXPECT_EQ(arr[2], 0x0605);
    EXPECT_EQ(c.SwapBytes(nullptr, 2), -1);
}

TEST(PLCComBase, LegacyPlcStatusServices)
{
    FakeConnection c(nullptr, nullptr, nullptr);
    // A status other than 0 or 1 is turned down before a request is built, which the empty request
    // list confirms. Status 0 is sent as service byte 3 and status 1 as service byte 4.
    EXPECT_EQ(c.SetPlcStatus(2), -517);
    EXPECT_TRUE(c.requests.empty());
    c.reply = {0, 0};
    EXPECT_EQ(c.SetPlcStatus(0), 0);
    EXPECT_EQ(c.SetPlcStatus(1), 0);
    ASSERT_EQ(c.requests.size(), 2u);
    EXPECT_EQ(c.requests[0], std::vector<RTS_UI8>{3});
    EXPECT_EQ(c.requests[1], std::vector<RTS_UI8>{4});

    RTS_I32 status = -1;
    // The first two bytes of a reply are the result, and the status follows at byte 2.
    c.reply = {0, 0, 5};
    EXPECT_EQ(c.GetPlcStatus(&status), 0);
    EXPECT_EQ(status, 5);
    EXPECT_EQ(c.requests.back(), std::vector<RTS_UI8>{0x10});
    status = -1;
    c.reply = {0, 0}; /* no status byte: nothing read past the reply */
    EXPECT_EQ(c.GetPlcStatus(&status), 0);
    EXPECT_EQ(status, -1);
    // An error from SendService is handed on unchanged rather than mapped to a general failure
    // code.
    c.sendResult = -301;
    EXPECT_EQ(c.GetPlcStatus(&status), -301);
    c.sendResult = 0;

    // A nonzero result in the reply turns into -2. The argument travels as one byte, so 0x102 is
    // sent as 0x02.
    c.reply = {1, 0};
    EXPECT_EQ(c.ResetPlc(0x102), -2);
    EXPECT_EQ(c.requests.back(), (std::vector<RTS_UI8>{0x13, 0x02}));
    c.reply = {0, 0};
    EXPECT_EQ(c.ResetPlc(1), 0);
}

TEST(PLCComBase, LegacyProjectInformation)
{
    FakeConnection c(nullptr, nullptr, nullptr);
    // The start value is no valid address. It must not be dereferenced until a successful call has
    // replaced it.
    PlcPrjInfo *info = reinterpret_cast<PlcPrjInfo *>(1);
    EXPECT_EQ(c.GetPrjInfo3(nullptr), -517);

    // After the two result bytes come two 32-bit values, low byte first: bytes 2 to 5 give 1 and
    // bytes 6 to 9 give 2. With nothing behind them all text pointers stay null.
    c.reply = {0, 0, 1, 0, 0, 0, 2, 0, 0, 0}; /* exactly 10 bytes */
    EXPECT_EQ(c.GetPrjInfo3(&info), 0);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->ulValue1, 1u);
    EXPECT_EQ(info->ulValue2, 2u);
    for (char *t : info->pszTexts)
        EXPECT_EQ(t, nullptr);

    // The explicit length 24 keeps the embedded zeros and leaves out the literal's own terminator,
    // so "last" ends without a zero and the parser has to stop at the reply's size.
    std::string texts("Proj\0Me\0Ver 1.0\0x_y\0last", 24);
    c.reply = {0, 0, 1, 0, 0, 0, 2, 0, 0, 0};
    c.reply.insert(c.reply.end(), texts.begin(), texts.end()); /* the last text ends with the reply */
    EXPECT_EQ(c.GetPrjInfo3(&info), 0);
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->pszTexts[0], "Proj");
    EXPECT_STREQ(info->pszTexts[2], "Ver 1.0");
    EXPECT_STREQ(info->pszTexts[4], "last");

    /* Texts at byte 26 when those at byte 10 are not names. */
    c.reply.assign(26, 0);
    // '#' cannot be part of a name, so the texts at byte 10 are rejected. The 26 bytes assigned
    // above put the next text exactly at byte 26.
    c.reply[10] = '#';
    std::string late("A\0B\0C\0D\0E", 10);
    c.reply.insert(c.reply.end(), late.begin(), late.end());
    c.reply.push_back(0);
    EXPECT_EQ(c.GetPrjInfo3(&info), 0);
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->pszTexts[0], "A");
    EXPECT_STREQ(info->pszTexts[4], "E");

    // A reply too short for both values, or one with a nonzero result, still returns 0 but sets
    // the pointer to null. Callers must therefore test the pointer as well as the return value;
    // only the failed send below yields -1.
    c.reply = {0, 0, 1, 0};
    EXPECT_EQ(c.GetPrjInfo3(&info), 0);
    EXPECT_EQ(info, nullptr);
    c.reply = {1, 0, 1, 0, 0, 0};
    EXPECT_EQ(c.GetPrjInfo3(&info), 0);
    EXPECT_EQ(info, nullptr);
    c.bReply = false;
    EXPECT_EQ(c.GetPrjInfo3(&info), -1);
    EXPECT_EQ(info, nullptr);
}

TEST(PLCComBase, RtsInfoFillsTheVersionTexts)
{
    RTS_HANDLE hLog = kelvtest::MakeLogger("KelvBaseLog");
    Records r;
    r.cfg.bLogToFile = 1;
    r.cfg.ulLogFilter = 1;
    FakeConnection c(&r.cfg, &r.dev, hLog);
    // Length 54 covers 0x92, six zero bytes and three text lines, without a closing zero. The
    // version texts are what follows the "rts version: " and "OS version: " labels, up to the line
    // end.
    std::string reply("\x92\0\0\0\0\0\0Node\r\nrts version: 3.5.1\r\nOS version: Linux 6\r\n", 54);
    c.reply.assign(reply.begin(), reply.end());
    EXPECT_EQ(c.ReadV2DevInfo(), 0);
    ASSERT_EQ(c.requests.size(), 1u);
    std::vector<RTS_UI8> expected{0x92, 0, 0, 0, 0, 'r', 't', 's', 'i', 'n', 'f', 'o', 0};
    EXPECT_EQ(c.requests[0], expected);
    PlcDeviceInfo *p = nullptr, *q = nullptr;
    EXPECT_EQ(c.GetDeviceInfo(&p), 0);
    EXPECT_EQ(c.GetDeviceInfo(&q), 0);
    // Both calls hand out the same structure, which belongs to the connection. ClearDeviceInfo()
    // below empties it in place, so text pointers taken from it earlier must not be used after
    // that.
    EXPECT_EQ(p, q);
    EXPECT_STREQ(p->pszRtsVersion, "3.5.1");
    EXPECT_STREQ(p->pszTargetVersion, "Linux 6");
    EXPECT_TRUE(kelvtest::LogHas(hLog, "[PLC1]: CPLCComBase: ReadV2DevInfo() RTS Version: 3.5.1"));
    c.ClearDeviceInfo();
    EXPECT_EQ(p->pszRtsVersion, nullptr);
    EXPECT_EQ(p->pszTargetVersion, nullptr);
    EXPECT_EQ(c.GetDeviceInfo(nullptr), -517);
    c.bReply = false;
    EXPECT_EQ(c.ReadV2DevInfo(), -1);
}

TEST(PLCComBase, DefaultsOfOperationsNotOffered)
{
    FakeConnection c(nullptr, nullptr, nullptr);
    RTS_I32 res = 0;
    EXPECT_EQ(c.ScanNetwork(nullptr, nullptr), -2);
    EXPECT_EQ(c.GetTypes(nullptr, nullptr), -2);
    EXPECT_EQ(c.CopyVarListIndices(nullptr, nullptr, 0, 0), -2);
    EXPECT_EQ(c.LoadSymbolsOffline(), -1);
    // The return value and the output differ here: the call itself succeeds, and the -2 arrives
    // only through res.
    EXPECT_EQ(c.CreateDirectory("x", &res), 0);
    EXPECT_EQ(res, -2);
    EXPECT_EQ(c.CreateSession("p", "v", "1", 0), 0);
    // An array type has no fixed id, so the size passed in shows up in it: 0x20000 + 4 = 0x20004.
    EXPECT_EQ(c.GetTypeIdByName("ARRAY [0..1] OF INT", 4), 0x20004u);
    // Letters, digits, underscore, space and dot are accepted within the given length, while a
    // hyphen makes the name invalid.
    EXPECT_EQ(CPLCComBase::IsValidName("ab_1 .x", 7), 1);
    EXPECT_EQ(CPLCComBase::IsValidName("ab-", 3), 0);
}
