// Shell commands that show, set and clear the dynamic-interface list ("Linux.InterfaceIpDynamic");
// registered only when a loaded module offers a command shell.
#include "SysSocketInternal.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

using namespace syssock;

namespace syssock {
// Shows, sets and clears the setting that lists dynamic network interfaces, by way of three shell
// commands. The function pointers below connect it to an optional shell; while they are null,
// registration and output do nothing. All commands share ShellHandler, which finds the command by
// name and uses its table position to choose what to do. It rereads and prints the current list
// first; set and delete then change the setting, call the settings hook and reread the list.
PF_PLCSHELL_REGISTER g_pfPlcShellRegister = nullptr;
PF_PLCSHELL_UNREGISTER g_pfPlcShellUnregister = nullptr;
PF_PLCSHELL_APPEND g_pfPlcShellAppend = nullptr;
}

namespace {

constexpr const char *kKey = "Linux.InterfaceIpDynamic";

struct Command {
    const char *name;
    const char *help;
    // The help lines end with a null pointer, which stops the loop in the handler, so at most
    // three lines fit.
    const char *longHelp[4];
};

// The handler relies on the positions 0 for set, 1 for get and 2 for delete, and unregistering
// passes them as index. A new order needs changes there.
const Command kCommands[] = {
    {"setinterfaceipdynamic",
     "setinterfaceipdynamic [<interface>,...]\n\tProvide a comma seperated list of interfaces that should be considered as Dynamic.",
     {"setinterfaceipdynamic ? -> Shows the help documentation.", "setinterfaceipdynamic [<interface>,...]",
      "\tProvide a comma seperated list of interfaces that should be considered as Dynamic.", nullptr}},
    {"getinterfaceipdynamic", "getinterfaceipdynamic\n\tRetrieves the current list of interfaces that should be considered as Dynamic.",
     {"getinterfaceipdynamic ? -> Shows the help documentation.", "getinterfaceipdynamic",
      "\tRetrieves the current list of interfaces that should be considered as Dynamic.", nullptr}},
    {"delinterfaceipdynamic", "delinterfaceipdynamic\n\tClear the list of interfaces that should be considered as Dynamic.",
     {"delinterfaceipdynamic ? -> Shows the help documentation.", "delinterfaceipdynamic",
      "\tClear the list of interfaces that should be considered as Dynamic.", nullptr}},
};

/* One output line, cut to 79 characters and ended with CR LF. */
void Line(RTS_HANDLE hOut, const char *pszPrefix, const char *pszText = "")
{
    // 79 characters, CR, LF and the terminator.
    char line[79 + 3];
    size_t n = 0;
    // Both parts share the limit. The prefix "Current interfaces list for InterfaceIpDynamic: "
    // takes 48 characters, which leaves 31 for the list.
    for (const char *part : {pszPrefix, pszText})
        for (; *part && n < 79; part++)
            line[n++] = *part;
    line[n++] = '\r';
    line[n++] = '\n';
    line[n] = 0;
    if (g_pfPlcShellAppend)
        g_pfPlcShellAppend(line, hOut);
}

void SettingsChanged()
{
    // A hook function supplied in g_cm takes precedence over the direct call.
    if (g_cm.pfCMCallHook)
        g_cm.pfCMCallHook(CH_SETTINGS_CHANGED, 0, 0, 0);
    else
        CMCallHook(CH_SETTINGS_CHANGED, 0, 0, 0);
}

} // namespace

namespace syssock {

void ShellRegister()
{
    if (g_pfPlcShellRegister == nullptr)
        return;
    for (const Command &c : kCommands) {
        RTS_RESULT r = g_pfPlcShellRegister(c.name, c.help, ShellHandler, 0);
        if (r != ERR_OK)
            LogAdd(nullptr, SYSSOCKET_CMPID, LOG_ERROR, r, 0, "PlcShellRegister failed");
    }
}

void ShellUnregister()
{
    if (g_pfPlcShellUnregister == nullptr)
        return;
    // The handler is the same for the three commands, so only the index tells them apart.
    for (RTS_UI32 i = 0; i < sizeof(kCommands) / sizeof(kCommands[0]); i++) {
        RTS_RESULT r = g_pfPlcShellUnregister(ShellHandler, i);
        if (r != ERR_OK)
            LogAdd(nullptr, SYSSOCKET_CMPID, LOG_ERROR, r, 0, "PlcShellUnregister failed");
    }
}

RTS_RESULT ShellHandler(PLCSHELL_CALL *pCall)
{
    if (pCall == nullptr || pCall->pCommand == nullptr || pCall->pCommand->pszCommand == nullptr)
        return ERR_PARAMETER;
    const PLCSHELL_COMMAND *cmd = pCall->pCommand;
    const char *args = cmd->pszArgs ? cmd->pszArgs : "";
    // Leading blanks are skipped so that a set with nothing but blanks counts as empty below.
    while (*args == ' ')
        args++;
    int which = -1;
    for (int i = 0; i < 3; i++)
        if (strcmp(cmd->pszCommand, kCommands[i].name) == 0)
            which = i;
    if (which < 0)
        return ERR_FAILED; /* not ours: no output */
    RTS_HANDLE hOut = cmd->hOutput;
    // A set without a list shows the help instead of storing an empty text; clearing is left to
    // the delete command.
    const bool help = strchr(args, '?') != nullptr || (which == 0 && args[0] == 0);
    if (help) {
        for (const char *const *l = kCommands[which].longHelp; *l; l++)
            Line(hOut, *l);
        return ERR_OK;
    }
    ReadDynamicInterfaceList();
    char list[1024];
    DynamicListText(list, sizeof(list));
    // Set and delete print this line as well, so the user sees the list as it was before the
    // change.
    Line(hOut, "Current interfaces list for InterfaceIpDynamic: ", list);
    if (which == 1)
        return ERR_OK;
    RTS_RESULT r;
    // Only the change of the setting runs under the list lock. The hook and the rereading below
    // come after its release.
    DynamicListLockEnter();
    // The rest of the argument text is stored as one string, commas included; it is not split or
    // checked here.
    r = which == 0 ? g_settings.setString(SYSSOCKET_COMPONENT_NAME, kKey, args, (RTS_I32)strlen(args))
                   : g_settings.removeKey(SYSSOCKET_COMPONENT_NAME, kKey);
    DynamicListLockLeave();
    // After a failed change neither the hook nor the rereading takes place.
    if (r != ERR_OK) {
        Line(hOut, kKey, " : Key not found");
        return ERR_OK;
    }
    SettingsChanged();
    // Reread so that the answer and the log entry show the list now in effect, not the text that
    // was typed.
    ReadDynamicInterfaceList();
    DynamicListText(list, sizeof(list));
    if (which == 0) {
        LogAdd(nullptr, SYSSOCKET_CMPID, LOG_INFO, 0, 0, "List  of interfaces that should be considered as Dynamic was set to: %s", list);
        Line(hOut, "Changed interfaces list for InterfaceIpDynamic: ", list);
    } else {
        LogAdd(nullptr, SYSSOCKET_CMPID, LOG_INFO, 0, 0, "List of interfaces that should be considered as Dynamic was cleared");
        Line(hOut, "List  of interfaces that should be considered as Dynamic was cleared");
    }
    return ERR_OK;
}

} // namespace syssock
