// The log filter commands against a test module that offers the shell: registration, the settings
// they read, write and delete, their answers, and the refusals of bad arguments with nothing written.
#include <gtest/gtest.h>

#include "../support/OnlineHarness.h"
#include "LogOnline.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Runs the shell commands that set, show and delete log filters, and checks their answers together
// with the stored settings and the log. The runtime starts from this configuration, in which
// CmpSettings has a filter and Logger.0 has none, so both a found and an absent key are at hand.
// Commands go in as text lines through the shell double; the helpers Setting and Logged then show
// what a command left behind. The last test starts its own runtime to make registration fail.
const char kConfig[] = "[CmpLog]\nLogger.0.Name=PlcLog\nCmpSettings.Filter=0x0000000F\n";

class LogShellCommands : public ::testing::Test {
protected:
    void SetUp() override { rt.Start(kConfig, true, false); }
    void TearDown() override { rt.Stop(); }

    static std::string Setting(const char *key)
    {
        char buf[64];
        RTS_I32 len = sizeof(buf);
        return SettgGetStringValue("CmpLog", key, buf, &len, "<none>", 1) == ERR_OK ? buf : "<none>";
    }

    // Walks the standard logger from the oldest entry and compares the whole text, so a message
    // that differs in one character counts as not logged.
    static bool Logged(const std::string &text)
    {
        LOG_ENTRY e;
        RTS_RESULT r;
        for (RTS_I64 i = LogGetFirstEntry(nullptr, &e, &r); i >= 0; i = LogGetNextEntry(nullptr, i, &e, &r))
            if (text == e.szInfo)
                return true;
        return false;
    }

    online::Runtime rt;
};

TEST_F(LogShellCommands, ThreeCommandsAreRegisteredInTableOrderAndRemovedAtExit)
{
    // This is a reference into the double, so it shows the commands of the moment and is checked
    // before the runtime stops.
    const auto &cmds = shelldouble::S().commands;
    ASSERT_EQ(3u, cmds.size());
    EXPECT_EQ("logsetfilter", cmds[0].name);
    EXPECT_EQ("loggetfilter", cmds[1].name);
    EXPECT_EQ("logdelfilter", cmds[2].name);
    EXPECT_EQ("logsetfilter [<CmpName>...] <FilterValue>\n\tConfigures log filter settings using hexadecimal values.",
              cmds[0].help);
    EXPECT_EQ(0u, cmds[2].flags);
    // Stopping must take back every command that was registered. TearDown stops once more, which
    // must then do no harm.
    rt.Stop();
    EXPECT_TRUE(shelldouble::S().commands.empty());
    const auto &gone = shelldouble::S().unregistered;
    ASSERT_EQ(3u, gone.size());
    EXPECT_EQ(2u, gone[2].second);
}

// Without a target the command sets Logger.0. The answer shows the value with eight digits, while
// the setting and the log message carry it without leading zeros: 0x0000001F is stored as 0x1F.
TEST_F(LogShellCommands, SetWritesTheStandardLoggersFilterInHexadecimal)
{
    shelldouble::Answer a = shelldouble::Run("logsetfilter 0x0000001F");
    EXPECT_EQ(ERR_OK, a.result);
    EXPECT_EQ("Logger.0 : 0x0000001F\r\n", a.output);
    EXPECT_NE(std::string::npos, rt.ReadConfig().find("Logger.0.Filter=0x1F"));
    EXPECT_TRUE(Logged("Logfilter for Logger.0 was set to 0x1F with logsetfilter in PLC Shell"));
    /* The standard logger took the new filter over at once. */
    EXPECT_EQ(0x1Fu, LogGetFilter(nullptr));

    // One value goes to all targets, answered in the order given. Logger.3 is accepted although
    // only Logger.0 is configured, so a filter can be stored for a logger that isn't set up.
    a = shelldouble::Run("logsetfilter CmpSettings Logger.3 CmpLog 0x00010003");
    EXPECT_EQ("CmpSettings : 0x00010003\r\nLogger.3 : 0x00010003\r\nCmpLog : 0x00010003\r\n", a.output);
    EXPECT_EQ("0x10003", Setting("CmpSettings.Filter"));
    EXPECT_EQ("0x10003", Setting("Logger.3.Filter"));
    EXPECT_EQ("0x10003", Setting("CmpLog.Filter"));
}

// Each target gets its own line, and a missing key doesn't stop the ones after it. Deleting a
// filter twice answers "deleted" the first time and "Key not found" the second.
TEST_F(LogShellCommands, GetAndDeleteAnswerPerTarget)
{
    EXPECT_EQ("Logger.0.Filter : Key not found\r\n", shelldouble::Run("loggetfilter").output);
    EXPECT_EQ("CmpSettings.Filter : 0x0000000F\r\nSysFile.Filter : Key not found\r\n",
              shelldouble::Run("loggetfilter CmpSettings SysFile").output);

    EXPECT_EQ("CmpSettings : deleted\r\n", shelldouble::Run("logdelfilter CmpSettings").output);
    EXPECT_EQ("<none>", Setting("CmpSettings.Filter"));
    EXPECT_TRUE(Logged("Logfilter for CmpSettings was deleted with logdelfilter in PLC Shell"));
    EXPECT_EQ("CmpSettings.Filter : Key not found\r\n", shelldouble::Run("logdelfilter CmpSettings").output);
}

// The value must have the full form of 0x and eight digits and must stand last. 0x1F is too short,
// and 0x0000G01F has the right length but a letter that is no hex digit.
TEST_F(LogShellCommands, BadArgumentsAreRefusedWithTheUsageAndNothingIsWritten)
{
    const std::string before = rt.ReadConfig();
    const struct {
        const char *line;
        const char *message;
        const char *usageStart;
    } cases[] = {
        {"logsetfilter CmpLog 0x1F", "Filter value should have the Format 0xFFFFFFFF", "logsetfilter [<CmpName>...] <FilterValue>:"},
        {"logsetfilter 0x1F CmpLog", "Filter value should be the last argument", "logsetfilter [<CmpName>...] <FilterValue>:"},
        {"logsetfilter 0x0000G01F", "Filter value should be valid hex", "logsetfilter [<CmpName>...] <FilterValue>:"},
        {"logsetfilter", "A filter value has to be specified", "logsetfilter [<CmpName>...] <FilterValue>:"},
        {"logsetfilter NoSuchCmp 0x00000001", "Component NoSuchCmp does not exist", "logsetfilter [<CmpName>...] <FilterValue>:"},
        {"logsetfilter Logger.x 0x00000001", "Component Logger.x does not exist", "logsetfilter [<CmpName>...] <FilterValue>:"},
        {"loggetfilter NoSuchCmp", "Component NoSuchCmp does not exist", "loggetfilter [<CmpName>...]:"},
        {"logdelfilter Logger.1", "It is not possible to delete Logger.1, use \"logsetfilter Logger.1 0x00000000\" instead.",
         "logdelfilter [<CmpName>...]:"},
        {"logdelfilter", "A component has to be specified", "logdelfilter [<CmpName>...]:"},
        {"logdelfilter CmpSettings NoSuchCmp", "Component NoSuchCmp does not exist", "logdelfilter [<CmpName>...]:"},
    };
    for (const auto &c : cases) {
        shelldouble::Answer a = shelldouble::Run(c.line);
        // A refusal is still ERR_OK, since the command was recognised and answered. The error is
        // only in the text.
        EXPECT_EQ(ERR_OK, a.result) << c.line;
        const std::string head = std::string("ERROR: ") + c.message + "\r\n\n\n" + c.usageStart;
        EXPECT_EQ(head, a.output.substr(0, head.size())) << c.line;
    }
    // This single comparison covers all rows. The last one names the valid target CmpSettings
    // before an unknown one, and the filter of CmpSettings must still be there, so the names are
    // checked before the first deletion.
    EXPECT_EQ(before, rt.ReadConfig());
}

// A question mark among the arguments wins over an otherwise valid command: CmpLog and the value
// are well formed, yet nothing is written.
TEST_F(LogShellCommands, QuestionMarkShowsTheUsageAndForeignNamesAreNotAnswered)
{
    shelldouble::Answer a = shelldouble::Run("logsetfilter CmpLog ? 0x00000001");
    EXPECT_EQ(0u, a.output.find("logsetfilter [<CmpName>...] <FilterValue>:\n    Usage:\n"));
    EXPECT_NE(std::string::npos, a.output.find("using hexadecimal filter values.\n"));
    EXPECT_EQ("<none>", Setting("CmpLog.Filter"));
    EXPECT_NE(std::string::npos, shelldouble::Run("logdelfilter ?").output.find("use \"logsetfilter 0x00000000\" instead.\n"));

    // A handler called with another command's name must return an error and print nothing, so that
    // the answer is left to the handler the name belongs to.
    a = shelldouble::Call(LogShellGetFilter, "logsetfilter", "");
    EXPECT_NE(ERR_OK, a.result);
    EXPECT_EQ("", a.output);
}

TEST_F(LogShellCommands, ManyTargetsAndLongTokens)
{
    shelldouble::Answer a = shelldouble::Run("loggetfilter CmpLog CmpSettings SysFile SysMem Logger.0");
    EXPECT_EQ(5, std::count(a.output.begin(), a.output.end(), '\n'));
    /* Targets hold at most 29 characters. */
    a = shelldouble::Run("logsetfilter Logger.1234567890123456789012345678 0x00000001");
    // The target is 35 characters long, 7 for "Logger." and 28 digits, so it is refused although
    // its form is right. It must not be cut to 29 characters and stored under a shorter name.
    EXPECT_EQ(0u, a.output.find("ERROR: Component Logger.1234567890123456789012345678 does not exist"));
    /* An error line names the whole token, however long, within its bounded line. */
    a = shelldouble::Run(std::string("loggetfilter Nonexistent") + std::string(100, 'x'));
    // This message has 143 characters: 17 before the name, 111 for the name and 15 after it.
    EXPECT_EQ(0u, a.output.find("ERROR: Component Nonexistent" + std::string(100, 'x') + " does not exist\r\n\n\n"));
    a = shelldouble::Run(std::string("loggetfilter Nonexistent") + std::string(1000, 'x'));
    // With 1011 characters in the name the message is cut to 255, but the line end and the empty
    // lines before the usage still follow in full.
    EXPECT_EQ(255u, a.output.find("\r\n\n\n"));
}

// Has no SetUp or TearDown, as the test has to start and stop the runtime itself.
class LogShellFailingRegistration : public ::testing::Test {};

TEST_F(LogShellFailingRegistration, RegistrationFailuresAreLogged)
{
    online::Runtime rt;
    shelldouble::Reset(true, false);
    rt.Start(kConfig, true, false);
    /* Registered already: run the hook once more with a refusing shell. */
    shelldouble::S().commands.clear();
    shelldouble::S().registerResult = ERR_DUPLICATE;
    LogShellRegisterCommands();
    EXPECT_TRUE(shelldouble::S().commands.empty());
    int failures = 0;
    LOG_ENTRY e;
    RTS_RESULT r;
    for (RTS_I64 i = LogGetFirstEntry(nullptr, &e, &r); i >= 0; i = LogGetNextEntry(nullptr, i, &e, &r))
        if (std::string(e.szInfo) == "PlcShellRegister failed" && e.iErrorId == ERR_DUPLICATE && e.iClassId == LOG_ERROR)
            failures++;
    // One entry per command: a refused registration must not keep the remaining commands from
    // being tried. The whole log is searched, so a failure logged during the normal start would be
    // counted too.
    EXPECT_EQ(3, failures);
    rt.Stop();
}

} // namespace
