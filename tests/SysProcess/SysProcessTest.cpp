// Shell commands: exit codes and wait statuses, captured output cut at the buffer, the empty
// environment, and the allow list that decides which commands controller application code may run.
#include <gtest/gtest.h>

#include "SysProcess.h"
#include "CmpMemPool.h"
#include "../SysSem/SettingsFile.h"

#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

struct ProcessEnv : ::testing::Environment {
    // Runs once before the first test, so the memory pool has had its CH_INIT_SYSTEM by the time a
    // test uses the components.
    void SetUp() override { CmpMemPool__HookFunction(CH_INIT_SYSTEM, 0, 0); }
};
// Runs during static initialisation, before the tests start. The framework takes ownership of the
// object, so it must not be deleted here.
const auto *g_env = ::testing::AddGlobalTestEnvironment(new ProcessEnv);

TEST(SysProcessRun, ExitCodesAndWaitStatuses)
{
    // An exit status keeps only its low eight bits, so exit 300 gives 300 - 256 = 44. A shell
    // killed by a signal is answered with the plain signal number, 9 here and not 128 + 9. 127 is
    // the shell's own status for a command it cannot find.
    struct {
        const char *cmd;
        RTS_I32 code;
    } rows[] = {{"exit 0", 0}, {"exit 3", 3}, {"exit 300", 44}, {"kill -9 $$", SIGKILL}, {"no_such_program_xyz", 127}};
    for (const auto &r : rows) {
        // 99 is none of the expected results, so a call that forgets to write its result is
        // noticed.
        RTS_RESULT res = 99;
        EXPECT_EQ(SysProcessExecuteCommand(r.cmd, &res), r.code) << r.cmd;
        EXPECT_EQ(res, ERR_OK) << r.cmd;
    }
    RTS_RESULT res = 99;
    EXPECT_EQ(SysProcessExecuteCommand(nullptr, &res), 0);
    EXPECT_EQ(res, ERR_PARAMETER);
    EXPECT_EQ(SysProcessExecuteCommand("exit 5", nullptr), 5);
}

TEST(SysProcessRun, CapturedOutputIsCutAtTheBuffer)
{
    char buf[16];
    // Filled with 'x' so that a missing terminator shows in the comparison below. The command
    // prints 99 zeros and a 7, of which the first 15 zeros fit in front of the terminator; the
    // return value 16 counts the terminator as well.
    memset(buf, 'x', sizeof(buf));
    RTS_RESULT res = 99;
    /* 100 bytes of output into 16 bytes: 15 bytes and the terminator */
    EXPECT_EQ(SysProcessExecuteCommand2("printf '%0100d' 7", buf, sizeof(buf), &res), 16);
    EXPECT_EQ(res, ERR_OK);
    EXPECT_EQ(std::string(buf), std::string(15, '0'));

    char big[64];
    // The byte 0xff has to pass through unchanged: three bytes of output and the terminator make
    // 4.
    EXPECT_EQ(SysProcessExecuteCommand2("printf 'a\\377b'", big, sizeof(big), &res), 4);
    // The literal is split because "\xffb" would be read as one longer hex escape.
    EXPECT_EQ(std::string(big, 3), std::string("a\xff" "b"));
    // A command without output still answers 1, for the terminator alone.
    EXPECT_EQ(SysProcessExecuteCommand2("true", big, sizeof(big), &res), 1);
    EXPECT_STREQ(big, "");
    /* standard error is not captured */
    EXPECT_EQ(SysProcessExecuteCommand2("echo err >&2; echo out", big, sizeof(big), &res), 5);
    EXPECT_STREQ(big, "out\n");
}

TEST(SysProcessRun, NoBufferRunsTheCommandWithoutCapture)
{
    char dir[] = "/tmp/sysproc_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string marker = std::string(dir) + "/ran";
    RTS_RESULT res = 99;
    // With nothing captured there is no output to look at, so the marker file is the proof that
    // the command ran. The return value is 0 and does not count a terminator.
    EXPECT_EQ(SysProcessExecuteCommand2(("touch " + marker).c_str(), nullptr, 0, &res), 0);
    EXPECT_EQ(res, ERR_OK);
    EXPECT_EQ(access(marker.c_str(), F_OK), 0);
    unlink(marker.c_str());
    rmdir(dir);
    // No buffer is accepted only together with size 0; a null buffer with a size is a parameter
    // error.
    EXPECT_EQ(SysProcessExecuteCommand2("true", nullptr, 16, &res), 0);
    EXPECT_EQ(res, ERR_PARAMETER);
}

TEST(SysProcessRun, ArgumentVectorRunsWithoutAShellAndReportsTheExitStatus)
{
    char dir[] = "/tmp/sysproc_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string marker = std::string(dir) + "/ran";
    RTS_RESULT res = 99;
    /* The words reach the program as they are: no shell expands the substitution. */
    const std::string word = "$(touch " + marker + ")";
    const char *echo[] = {"echo", word.c_str(), nullptr};
    EXPECT_EQ(SysProcessExecuteArgv(echo, &res), 0);
    EXPECT_EQ(res, ERR_OK);
    // Had a shell seen the word, the substitution would have created the marker, so its absence
    // shows that echo got the text literally.
    EXPECT_NE(access(marker.c_str(), F_OK), 0);
    // Here the shell is the program itself, named by its path, and its exit status 7 comes back as
    // the return value.
    const char *fail[] = {"/bin/sh", "-c", "exit 7", nullptr};
    EXPECT_EQ(SysProcessExecuteArgv(fail, &res), 7);
    EXPECT_EQ(res, ERR_OK);
    const std::string missing = std::string(dir) + "/missing";
    const char *none[] = {missing.c_str(), nullptr};
    // The return value is left open on purpose for a program that does not exist; only the result
    // has to differ from ERR_OK.
    SysProcessExecuteArgv(none, &res);
    EXPECT_NE(res, ERR_OK);
    EXPECT_EQ(SysProcessExecuteArgv(nullptr, &res), 0);
    EXPECT_EQ(res, ERR_PARAMETER);
    rmdir(dir);
}

TEST(SysProcessRun, TheCommandSeesAnEmptyEnvironmentAndNoTerminal)
{
    // Set in this process, so a command that inherited the environment would print "leak" between
    // the first brackets.
    setenv("SYSPROCESS_SECRET", "leak", 1);
    char buf[128];
    RTS_RESULT res = 99;
    // read ends with status 1 when its input is at the end. With a terminal as input it would wait
    // for a line instead.
    SysProcessExecuteCommand2("echo \"[$SYSPROCESS_SECRET][$HOME]\"; read x; echo \"read=$?\"", buf, sizeof(buf), &res);
    EXPECT_STREQ(buf, "[][]\nread=1\n");
    unsetenv("SYSPROCESS_SECRET");
}

TEST(SysProcessHandles, OnlyTheOwnProcessHandle)
{
    RTS_RESULT res = 99;
    RTS_HANDLE h = SysProcessGetCurrentHandle(&res);
    EXPECT_EQ(res, ERR_OK);
    // The handle is the process id itself carried in a pointer-sized value, not the address of an
    // object.
    EXPECT_EQ(reinterpret_cast<RTS_UINTPTR>(h), static_cast<RTS_UINTPTR>(getpid()));
    EXPECT_EQ(SysProcessFreeHandle(h), ERR_OK);
    EXPECT_EQ(SysProcessFreeHandle(nullptr), ERR_PARAMETER);
    EXPECT_EQ(SysProcessFreeHandle(RTS_INVALID_HANDLE), ERR_PARAMETER);
    EXPECT_EQ(SysProcessCreate("/bin/true", "", 0, &res), RTS_INVALID_HANDLE);
    EXPECT_EQ(res, ERR_NOT_SUPPORTED);
    // 77 must survive the call: an unsupported query leaves the caller's variable alone.
    RTS_I32 v = 77;
    EXPECT_EQ(SysProcessGetPriority(h, &v), ERR_NOT_SUPPORTED);
    EXPECT_EQ(v, 77);
    EXPECT_EQ(SysProcessSetPriority(h, 128), ERR_NOT_SUPPORTED);
    EXPECT_EQ(SysProcessGetOSId(h, &res), 0u);
    EXPECT_EQ(res, ERR_NOT_SUPPORTED);
}

/* ---- the allow list ---- */

class AllowList : public ::testing::Test {
protected:
    // Opens the settings store first, then takes the hook from the entry record and runs CH_INIT
    // and CH_INIT2 in that order. A failed ASSERT leaves only this function, so the test is marked
    // as failed but its body still goes on.
    void Start(const std::string &cfg)
    {
        settings_ = std::make_unique<SettingsFile>(cfg);
        ASSERT_EQ(settings_->Result(), ERR_OK);
        COMPONENT_INIT_RECORD rec = {};
        ASSERT_EQ(SysProcess__Entry(&rec), ERR_OK);
        hook_ = rec.pfHookFunction;
        ASSERT_EQ(hook_(CH_INIT, 0, 0), ERR_OK);
        ASSERT_EQ(hook_(CH_INIT2, 0, 0), ERR_OK);
    }
    void TearDown() override
    {
        // The hook is null when Start was not called or stopped early. CH_EXIT2 runs while the
        // settings store is still open; the store is closed after it.
        if (hook_ != nullptr)
            hook_(CH_EXIT2, 0, 0);
        settings_.reset();
    }
    /* The application-code form: return value and result. */
    std::pair<RTS_I32, RTS_RESULT> Run(const char *cmd)
    {
        // Both the result and the return field start at 99, so a wrapper that leaves either one
        // unwritten cannot match an expected pair.
        RTS_RESULT res = 99;
        sysprocessexecutecommand_struct p = {cmd, &res, 99};
        sysprocessexecutecommand(&p);
        return {p.SysProcessExecuteCommand, res};
    }
    std::unique_ptr<SettingsFile> settings_;
    PF_HOOK_FUNCTION hook_ = nullptr;
};

TEST_F(AllowList, WithoutSettingsApplicationCodeRunsNothing)
{
    Start("[SysProcess]\n");
    // A refusal shows twice: -1 in the return field and ERR_PERMISSION_DENIED in the result.
    EXPECT_EQ(Run("true"), std::make_pair(-1, ERR_PERMISSION_DENIED));
    EXPECT_EQ(SysProcessExecuteCommand("exit 4", nullptr), 4); /* the C function runs any command */
    char out[8];
    RTS_RESULT res = 99;
    sysprocessexecutecommand2_struct p = {"echo hi", out, sizeof(out), &res, 99};
    sysprocessexecutecommand2(&p);
    EXPECT_EQ(p.SysProcessExecuteCommand2, -1);
    EXPECT_EQ(res, ERR_PERMISSION_DENIED);
}

TEST_F(AllowList, ListedFirstWordsWithPlainArguments)
{
    Start("[SysProcess]\nCommand.1=echo\nCommand.2=printf\nCommand.4=ls\n");
    struct {
        const char *cmd;
        bool admitted;
    } rows[] = {
        {"echo hello world", true},
        {"echo -n a.b_c+d:e/f\\g \"quoted\"", true},
        {"printf x", true},
        {"echo", true},
        {"echo a; rm -rf /tmp/x", false},  /* second command */
        {"echo a > /tmp/x", false},        /* redirection */
        {"echo a | cat", false},
        {"echo $HOME", false},
        {"echo `id`", false},
        {"echo a*", false},
        {"echo a\nid", false},
        {"echo caf\xc3\xa9", false},
        {"/bin/echo a", false},            /* first word differs from the entry */
        {"Echo a", false},
        {"echoo a", false},
        {"ls", false},                     /* key 3 is missing: the scan ended before 4 */
        {" echo a", false},                /* empty first word */
    };
    // Each row goes through the check alone and through the wrapper that also runs the command, so
    // the two must agree. The admitted commands really run and have to end with status 0.
    for (const auto &r : rows) {
        SCOPED_TRACE(r.cmd);
        EXPECT_EQ(SysProcessCheckCommand(r.cmd), r.admitted ? ERR_OK : ERR_PERMISSION_DENIED);
        auto got = Run(r.cmd);
        if (r.admitted)
            EXPECT_EQ(got, std::make_pair(0, ERR_OK));
        else
            EXPECT_EQ(got, std::make_pair(-1, ERR_PERMISSION_DENIED));
    }
    EXPECT_EQ(SysProcessCheckCommand(nullptr), ERR_PARAMETER);
    char out[32];
    RTS_RESULT res = 99;
    sysprocessexecutecommand2_struct p = {"echo admitted", out, sizeof(out), &res, 99};
    sysprocessexecutecommand2(&p);
    // "admitted" and its line feed are nine characters, and the terminator makes 10.
    EXPECT_EQ(p.SysProcessExecuteCommand2, 10);
    EXPECT_STREQ(out, "admitted\n");
}

TEST_F(AllowList, NumbersMayStartAtZeroAndLongNamesNeverMatch)
{
    Start("[SysProcess]\nCommand.0=true\nCommand.1=" + std::string(80, 'a') + "\n");
    EXPECT_EQ(SysProcessCheckCommand("true"), ERR_OK);
    // The 80-letter entry must match neither the same 80 letters nor, in the next line, 79 of
    // them. The shorter word would be admitted if the entry were cut to 79 letters and then
    // compared.
    EXPECT_EQ(SysProcessCheckCommand((std::string(80, 'a') + " x").c_str()), ERR_PERMISSION_DENIED);
    EXPECT_EQ(SysProcessCheckCommand((std::string(79, 'a') + " x").c_str()), ERR_PERMISSION_DENIED);
}

/* An entry too long to be any command is passed over: the entries numbered after it still count. */
TEST_F(AllowList, AnOverlongEntryDoesNotEndTheList)
{
    // One character more than the limit is the shortest entry that counts as too long.
    Start("[SysProcess]\nCommand.1=" + std::string(SYSPROCESS_COMMAND_NAME_MAX + 1, 'a') + "\nCommand.2=echo\n");
    EXPECT_EQ(SysProcessCheckCommand("echo a"), ERR_OK);
}

TEST_F(AllowList, AllowAllAdmitsEveryCommandUntilExit)
{
    Start("[SysProcess]\nCommand=AllowAll\n");
    // Neither command has a numbered entry, and the second holds characters that the list refuses,
    // yet both are run and their exit status is returned.
    EXPECT_EQ(Run("exit 7"), std::make_pair(7, ERR_OK));
    EXPECT_EQ(Run("echo a; echo b > /dev/null"), std::make_pair(0, ERR_OK));
    // The permission ends with this hook call. TearDown calls CH_EXIT2 again afterwards, so the
    // component has to accept it twice in a row.
    hook_(CH_EXIT2, 0, 0);
    EXPECT_EQ(Run("true"), std::make_pair(-1, ERR_PERMISSION_DENIED));
}

} // namespace
