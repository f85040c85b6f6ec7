// The shell commands of the dynamic-interface list, driven through a fake shell.
#include "SockTestUtil.h"

using namespace socktest;

namespace {

// Drives the socket component's shell commands without a real shell. The test puts three fakes
// into the component's function pointers, and the CH_INIT3 hook then registers the commands with
// them. Shell() calls the handler captured there and returns the text appended meanwhile. Names,
// indices and output sit in file-level variables, so CH_INIT3 has to run before the first Shell()
// call.
std::vector<std::string> s_registered;
std::vector<RTS_UI32> s_unregistered;
std::string s_output;
PF_PLCSHELL_HANDLER s_handler = nullptr;

// A later registration overwrites the handler, so Shell() sends every command to the last one
// registered, which must tell the commands apart by name.
RTS_RESULT FakeRegister(const char *name, const char *help, PF_PLCSHELL_HANDLER pf, RTS_UI32)
{
    s_registered.push_back(std::string(name) + "|" + help);
    s_handler = pf;
    return ERR_OK;
}
RTS_RESULT FakeUnregister(PF_PLCSHELL_HANDLER, RTS_UI32 index)
{
    s_unregistered.push_back(index);
    return ERR_OK;
}
RTS_RESULT FakeAppend(const char *text, RTS_HANDLE)
{
    s_output += text;
    return ERR_OK;
}

std::string Shell(const char *cmd, const char *args)
{
    s_output.clear();
    PLCSHELL_COMMAND c = {cmd, args, nullptr};
    PLCSHELL_CALL call = {&c};
    s_handler(&call);
    return s_output;
}

} // namespace

TEST(SysSockShell, DynamicInterfaceCommands)
{
    FakeSettingsScope settings;
    s_registered.clear();
    s_unregistered.clear();
    syssock::g_pfPlcShellRegister = FakeRegister;
    syssock::g_pfPlcShellUnregister = FakeUnregister;
    syssock::g_pfPlcShellAppend = FakeAppend;
    SysSocket__HookFunction(CH_INIT3, 0, 0);
    // ASSERT rather than EXPECT, because the next lines index into the vector.
    ASSERT_EQ(s_registered.size(), 3u);
    EXPECT_EQ(s_registered[0].substr(0, s_registered[0].find('|')), "setinterfaceipdynamic");
    EXPECT_NE(s_registered[1].find("Retrieves the current list"), std::string::npos);

    EXPECT_NE(Shell("setinterfaceipdynamic", "").find("-> Shows the help documentation."), std::string::npos);
    EXPECT_NE(Shell("getinterfaceipdynamic", "?").find("-> Shows the help documentation."), std::string::npos);
    EXPECT_EQ(Shell("otherCommand", "x"), "");

    EXPECT_EQ(Shell("setinterfaceipdynamic", "eth0,eth1"),
              "Current interfaces list for InterfaceIpDynamic: ,\r\n"
              "Changed interfaces list for InterfaceIpDynamic: eth0,eth1,\r\n");
    EXPECT_EQ(Settings()["Linux.InterfaceIpDynamic"], "eth0,eth1");
    EXPECT_EQ(Shell("getinterfaceipdynamic", ""), "Current interfaces list for InterfaceIpDynamic: eth0,eth1,\r\n");
    EXPECT_EQ(Shell("delinterfaceipdynamic", ""),
              "Current interfaces list for InterfaceIpDynamic: eth0,eth1,\r\n"
              "List  of interfaces that should be considered as Dynamic was cleared\r\n");
    // The key itself is removed, not set to an empty list, so the second delete reports it as not
    // found.
    EXPECT_EQ(Settings().count("Linux.InterfaceIpDynamic"), 0u);
    EXPECT_EQ(Shell("delinterfaceipdynamic", ""),
              "Current interfaces list for InterfaceIpDynamic: ,\r\n"
              "Linux.InterfaceIpDynamic : Key not found\r\n");
    /* Printed lines are cut to 79 characters. */
    std::string longList(120, 'a');
    std::string out = Shell("setinterfaceipdynamic", longList.c_str());
    size_t changed = out.find("Changed");
    ASSERT_NE(changed, std::string::npos);
    // The prefix up to the blank after the colon takes 48 characters, so 31 of the 120 letters
    // remain before the line break.
    EXPECT_EQ(out.find("\r\n", changed) - changed, 79u);

    SysSocket__HookFunction(CH_EXIT3, 0, 0);
    EXPECT_EQ(s_unregistered, (std::vector<RTS_UI32>{0, 1, 2}));
    // The pointers are global; left set, they would lead later tests into these fakes.
    syssock::g_pfPlcShellRegister = nullptr;
    syssock::g_pfPlcShellUnregister = nullptr;
    syssock::g_pfPlcShellAppend = nullptr;
}
