// The log filter commands of the controller shell: "logsetfilter", "loggetfilter" and
// "logdelfilter" read, set and delete the [CmpLog] filter keys of components and loggers. They are
// registered only when a loaded module offers the shell.
#include "LogOnline.h"
#include "CM.h"
#include "CMUtils.h"
#include "ComponentIds.h"
#include "ComponentLimits.h"
#include "CmpSettings.h"
#include "SysMem.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

// Reads, sets and deletes the filter keys of components and loggers from shell command lines.
// Registration hands the shell one small handler per command; each handler calls Run with its mode
// and its own name from the command table. Run splits the arguments, checks each token and
// collects the names in Targets, and only when the whole line is accepted does it call Apply for
// each name. Apply changes or reads one key, and after a successful change it calls the settings
// hook, writes a log entry and prints the result. Output goes through the optional append function
// in g_logOnline.
enum class Mode { Set, Get, Delete };

constexpr RTS_UI32 kTargetSize = 30; /* one target name: at most 29 characters */
// One or two names need no allocation, and this is also the capacity left when an allocation
// fails.
constexpr RTS_UI32 kStackTargets = 2;
constexpr RTS_UI32 kLineSize = 80;   /* every output line is cut to this */
/* An error line names the offending token and, for a logger, the command to use instead; it is
   given room for all of that so the advice is never cut into a wrong command. */
constexpr RTS_UI32 kErrorLineSize = 256;
const char kSection[] = "CmpLog";

/* Limits of the log filter commands: the setting or constant, its default, what happens when the
   limit is reached. */
[[maybe_unused]] constexpr ComponentLimit kComponentLimits[] = {
    {"kTargetSize", kTargetSize,
     "a component or logger name of this length or longer is answered as one that does not exist"},
    {"kLineSize", kLineSize,
     "every output line is cut to kLineSize - 1 characters"},
};
// Target of set and get when the line names none. A delete without a name is refused before this
// is used.
const char kStdTarget[] = "Logger.0";

// The row order matters twice: the handlers at the end take their names from rows 0, 1 and 2, and
// unregistering passes the row position as index.
const PLCSHELL_COMMAND_ROW s_commands[] = {
    {"logsetfilter", "logsetfilter [<CmpName>...] <FilterValue>\n\tConfigures log filter settings using hexadecimal values.",
     LogShellSetFilter, 0},
    {"loggetfilter", "loggetfilter [<CmpName>...]\n\tRetrieve the current log filter settings for specified components.",
     LogShellGetFilter, 0},
    {"logdelfilter", "logdelfilter [<CmpName>...]\n\tDeletes the log filter settings for specified components.",
     LogShellDelFilter, 0},
};

const char kUsageSet[] =
    "logsetfilter [<CmpName>...] <FilterValue>:\n    Usage:\n        logsetfilter -> Shows the help documentation.\n"
    "        logsetfilter ? -> Shows the help documentation.\n        logsetfilter <FilterValue> -> Sets the filter of "
    "Logger.0 (the standard logger) to the specified hexadecimal value.\n        logsetfilter <CmpName> <FilterValue> -> "
    "Sets the filter of the specified component to the specified hexadecimal value.\n        logsetfilter <Logger.X> "
    "<FilterValue> -> Sets the filter of the specified logger to the specified hexadecimal value.\n        logsetfilter "
    "<CmpName1> <Logger.X> <CmpName3> <FilterValue> -> Sets the filter of the specified component(s) or logger(s) to the "
    "specified hexadecimal value.\n    Description:\n        Configures the log filter setting(s) for the specified "
    "component(s) and/or global logger(s) using hexadecimal filter values.\n";

const char kUsageGet[] =
    "loggetfilter [<CmpName>...]:\n    Usage:\n        loggetfilter ? -> Shows the help documentation.\n        "
    "loggetfilter -> Retrieves the filter of Logger.0 (the standard logger).\n        loggetfilter <CmpName> -> "
    "Retrieves the filter of the specified component.\n        loggetfilter <Logger.X> -> Retrieves the filter of the "
    "specified logger.\n        loggetfilter <CmpName1> <Logger.X> <CmpName3> -> Retrieves the filters of the specified "
    "component(s) or logger(s).\n    Description:\n        Retrieves the current log filter setting(s) for the specified "
    "component(s) and/or global logger(s) using hexadecimal filter values.\n";

const char kUsageDel[] =
    "logdelfilter [<CmpName>...]:\n    Usage:\n        logdelfilter ? -> Shows the help documentation.\n        "
    "logdelfilter -> Shows the help documentation.\n        logdelfilter <CmpName> -> Deletes the filter of the specified "
    "component.\n        logdelfilter <CmpName1> <CmpName2> <CmpName3> -> Deletes the filters of the specified "
    "components.\n    Description:\n        Deletes the log filter settings for the specified component(s). \n        It "
    "is not possible to delete the global log filter(s) (e.g Logger.0.Filter), use \"logsetfilter 0x00000000\" instead.\n";

const char *Usage(Mode m) { return m == Mode::Set ? kUsageSet : m == Mode::Get ? kUsageGet : kUsageDel; }

void Append(const char *psz, RTS_HANDLE hOutput)
{
    // Without an append function the output is dropped and the command still runs.
    if (g_logOnline.pfPlcShellAppend != nullptr)
        g_logOnline.pfPlcShellAppend(psz, hOutput);
}

/* One output line: formatted into 80 bytes (cut to fit), then the line end. */
void Line(RTS_HANDLE hOutput, const char *pszFormat, ...) __attribute__((format(printf, 2, 3)));
void Line(RTS_HANDLE hOutput, const char *pszFormat, ...)
{
    char line[kLineSize];
    va_list args;
    va_start(args, pszFormat);
    vsnprintf(line, sizeof(line), pszFormat, args);
    va_end(args);
    Append(line, hOutput);
    // The line end is sent on its own, so a line cut to 79 characters still ends with CR LF.
    Append("\r\n", hOutput);
}

void Fail(RTS_HANDLE hOutput, Mode m, const std::string &message)
{
    char line[kErrorLineSize];
    snprintf(line, sizeof(line), "ERROR: %s", message.c_str());
    Append(line, hOutput);
    Append("\r\n\n\n", hOutput);
    Append(Usage(m), hOutput);
}

/* "Logger." followed by decimal digits only. */
bool IsLoggerToken(const char *psz)
{
    static const char kPrefix[] = "Logger.";
    // The comparison covers the seven characters of the prefix and is case sensitive, so
    // "logger.0" counts as a component name.
    if (strncmp(psz, kPrefix, sizeof(kPrefix) - 1) != 0)
        return false;
    const char *p = psz + sizeof(kPrefix) - 1;
    // "Logger." without a number is no logger. "Logger.12" is one, while "Logger.1a" fails at the
    // letter and is then looked up as a component.
    if (*p == 0)
        return false;
    for (; *p != 0; ++p)
        if (!isdigit((unsigned char)*p))
            return false;
    return true;
}

/* A filter value token: "0x" and digits that scanf reads as hexadecimal. */
bool ReadsAsValue(const char *psz)
{
    unsigned int v = 0;
    // This only recognises the start of a value: "0x1F" and "0x1Fzz" both match, "1F" does not.
    // Run checks length and digits afterwards, so a badly formed value gets its own message
    // instead of being taken for a component name.
    return sscanf(psz, "0x%X", &v) == 1;
}

/* The target list: two names on the stack, more allocated for the command and freed after it. */
class Targets {
public:
    // A capacity of 0 is raised to 1, because an empty line still needs a slot for the standard
    // logger.
    explicit Targets(RTS_UI32 capacity) : capacity_(capacity != 0 ? capacity : 1)
    {
        if (capacity_ > kStackTargets) {
            RTS_RESULT r = ERR_OK;
            heap_ = static_cast<char(*)[kTargetSize]>(SysMemAllocData(kSection, (RTS_SIZE)capacity_ * kTargetSize, &r));
            // If the allocation fails, the list goes on with the two stack slots, and Add refuses
            // a third name.
            if (heap_ == nullptr)
                capacity_ = kStackTargets;
        }
    }
    ~Targets()
    {
        if (heap_ != nullptr)
            SysMemFreeData(kSection, heap_);
    }
    // Copying is forbidden because two objects would free the same block.
    Targets(const Targets &) = delete;
    Targets &operator=(const Targets &) = delete;

    bool Add(const char *psz)
    {
        // A name of 30 or more characters is refused rather than cut, since a cut name would
        // address a different settings key.
        if (count_ >= capacity_ || strlen(psz) >= kTargetSize)
            return false;
        char(*slots)[kTargetSize] = heap_ != nullptr ? heap_ : stack_;
        snprintf(slots[count_++], kTargetSize, "%s", psz);
        return true;
    }
    RTS_UI32 Count() const { return count_; }
    // The index must be below Count(); it is not checked here.
    const char *At(RTS_UI32 i) const { return (heap_ != nullptr ? heap_ : stack_)[i]; }

private:
    char stack_[kStackTargets][kTargetSize] = {};
    char (*heap_)[kTargetSize] = nullptr;
    RTS_UI32 capacity_;
    RTS_UI32 count_ = 0;
};

void Apply(Mode m, const char *pszTarget, RTS_UI32 ulValue, RTS_HANDLE hOutput)
{
    // Room for the longest key: 29 characters of name, 7 of ".Filter" and the terminator make 37
    // of 38 bytes.
    char key[kTargetSize + 8];
    snprintf(key, sizeof(key), "%s.Filter", pszTarget);
    switch (m) {
    case Mode::Set: {
        // The write is enclosed in a begin and end of update, and the end is called even when the
        // write failed, so the two stay paired.
        SettgBeginUpdate();
        RTS_RESULT r = SettgSetIntValue(kSection, key, (RTS_I32)ulValue, 16);
        RTS_RESULT rEnd = SettgEndUpdate();
        // An error of the write itself takes precedence over one from the end of the update.
        // ERR_PENDING from the end counts as success.
        if (r == ERR_OK && rEnd != ERR_OK && rEnd != ERR_PENDING)
            r = rEnd;
        if (r != ERR_OK) {
            // A failure ends only this target; Run carries on with the next one.
            Line(hOutput, "%s : Key not found", key);
            return;
        }
        // The hook runs only after a successful change, so a failed write announces nothing.
        CMCallHook(CH_SETTINGS_CHANGED, 1, 0, 0);
        LogAdd(nullptr, CMPID_CmpLog, LOG_INFO, ERR_OK, 0, "Logfilter for %s was set to 0x%X with logsetfilter in PLC Shell",
               pszTarget, ulValue);
        Line(hOutput, "%s : 0x%08X", pszTarget, ulValue);
        return;
    }
    case Mode::Get: {
        RTS_I32 v = 0;
        // The value is stored signed and printed unsigned: 0xFFFFFFFF is held as -1 and shown as
        // 0xFFFFFFFF again.
        if (SettgGetIntValue(kSection, key, &v, 0, 1) == ERR_OK)
            Line(hOutput, "%s : 0x%08X", key, (RTS_UI32)v);
        else
            Line(hOutput, "%s : Key not found", key);
        return;
    }
    case Mode::Delete:
        if (SettgRemoveKey(kSection, key) != ERR_OK) {
            Line(hOutput, "%s : Key not found", key);
            return;
        }
        // As with setting, the hook and the log entry follow only when the key was really removed.
        CMCallHook(CH_SETTINGS_CHANGED, 1, 0, 0);
        LogAdd(nullptr, CMPID_CmpLog, LOG_INFO, ERR_OK, 0, "Logfilter for %s was deleted with logdelfilter in PLC Shell",
               pszTarget);
        Line(hOutput, "%s : deleted", pszTarget);
        return;
    }
}

RTS_RESULT Run(PLCSHELL_CALL *pCall, Mode m, const char *pszOwnName)
{
    if (pCall == nullptr || pCall->pCommand == nullptr || pCall->pCommand->pszCommand == nullptr)
        return ERR_PARAMETER;
    const PLCSHELL_COMMAND &cmd = *pCall->pCommand;
    // A command of another name is declined without any output.
    if (strcmp(cmd.pszCommand, pszOwnName) != 0)
        return ERR_FAILED;
    const RTS_HANDLE hOutput = cmd.hOutput;
    const char *pszArgs = cmd.pszArgs != nullptr ? cmd.pszArgs : "";
    // A question mark anywhere in the arguments shows the help, and nothing is read or changed,
    // even if names and a value are present too.
    if (strchr(pszArgs, '?') != nullptr) {
        Append(Usage(m), hOutput);
        return ERR_OK;
    }

    /* The tokenizer cuts its line; the count and the split each get their own copy. */
    std::string countLine(pszArgs);
    RTS_UI64 nTokens = CMUTL_TOKENIZER_COUNT_ONLY;
    // A line that cannot be split is treated like an empty one: get then shows the standard
    // logger, while set and delete answer with an error.
    if (CMUtlArgumentTokenizer(countLine.data(), nullptr, &nTokens, " ") != ERR_OK)
        nTokens = 0;
    std::string line(pszArgs);
    // The token pointers refer to the text in the line copy, so that string must stay alive and
    // unchanged while they are used. Targets keeps its own copies of the names.
    std::vector<char *> tokens((size_t)nTokens, nullptr);
    if (nTokens != 0 && CMUtlArgumentTokenizer(line.data(), tokens.data(), &nTokens, " ") != ERR_OK)
        nTokens = 0;

    // Sized by all tokens, including the filter value of a set. Two names and a value give
    // capacity 3 and so use allocated memory.
    Targets targets((RTS_UI32)nTokens);
    bool bValue = false;
    RTS_UI32 ulValue = 0;
    for (RTS_UI64 i = 0; i < nTokens; ++i) {
        const char *t = tokens[i];
        if (m == Mode::Set && ReadsAsValue(t)) {
            // A value is accepted only as the last token; "0x00000001 CmpLog" is refused here.
            if (i + 1 != nTokens) {
                Fail(hOutput, m, "Filter value should be the last argument");
                return ERR_OK;
            }
            // Ten characters are "0x" and eight digits, so "0x1F" must be written as "0x0000001F".
            if (strlen(t) != 10) {
                Fail(hOutput, m, "Filter value should have the Format 0xFFFFFFFF");
                return ERR_OK;
            }
            // Needed because sscanf stops at the first wrong character: "0x12zz5678" has the right
            // start and length and is caught only here.
            for (int k = 2; k < 10; ++k) {
                if (!isxdigit((unsigned char)t[k])) {
                    Fail(hOutput, m, "Filter value should be valid hex");
                    return ERR_OK;
                }
            }
            // Eight hexadecimal digits fill 32 bits exactly, so the conversion to RTS_UI32 loses
            // nothing.
            ulValue = (RTS_UI32)strtoul(t + 2, nullptr, 16);
            bValue = true;
            break;
        }
        const bool bLogger = IsLoggerToken(t);
        // The key of a logger cannot be deleted; the answer spells out the set command that writes
        // zero to it instead.
        if (bLogger && m == Mode::Delete) {
            Fail(hOutput, m, std::string("It is not possible to delete ") + t + ", use \"logsetfilter " + t +
                                 " 0x00000000\" instead.");
            return ERR_OK;
        }
        CMPID id = 0;
        // Logger names are accepted by their form alone, while other names must be known to the
        // component manager. A name that passes but does not fit into the list gets the same
        // answer as an unknown one.
        if ((!bLogger && CMGetCmpId(t, &id) != ERR_OK) || !targets.Add(t)) {
            Fail(hOutput, m, std::string("Component ") + t + " does not exist");
            return ERR_OK;
        }
    }
    if (m == Mode::Set && !bValue) {
        Fail(hOutput, m, "A filter value has to be specified");
        return ERR_OK;
    }
    // Unlike get and set, delete has no default target.
    if (m == Mode::Delete && targets.Count() == 0) {
        Fail(hOutput, m, "A component has to be specified");
        return ERR_OK;
    }
    if (targets.Count() == 0)
        targets.Add(kStdTarget);
    // All tokens have been checked by now, so an error in the last one leaves the settings of the
    // earlier names untouched.
    for (RTS_UI32 i = 0; i < targets.Count(); ++i)
        Apply(m, targets.At(i), ulValue, hOutput);
    // ERR_OK means that the command was handled. Failures of single targets, like the argument
    // errors above, reach the user only as text.
    return ERR_OK;
}

} // namespace

extern "C" {

RTS_RESULT LogShellSetFilter(PLCSHELL_CALL *pCall) { return Run(pCall, Mode::Set, s_commands[0].szCommand); }
RTS_RESULT LogShellGetFilter(PLCSHELL_CALL *pCall) { return Run(pCall, Mode::Get, s_commands[1].szCommand); }
RTS_RESULT LogShellDelFilter(PLCSHELL_CALL *pCall) { return Run(pCall, Mode::Delete, s_commands[2].szCommand); }

RTS_RESULT LogShellRegisterCommands(void)
{
    // A missing shell is a normal state and not an error.
    if (g_logOnline.pfPlcShellRegister == nullptr)
        return ERR_OK;
    for (const PLCSHELL_COMMAND_ROW &row : s_commands) {
        // A command that cannot be registered is logged and the remaining ones are still tried.
        RTS_RESULT r = g_logOnline.pfPlcShellRegister(row.szCommand, row.szHelp, row.pfHandler, row.ulFlags);
        if (r != ERR_OK)
            LogAdd(nullptr, CMPID_CmpLog, LOG_ERROR, r, 0, "PlcShellRegister failed");
    }
    return ERR_OK;
}

RTS_RESULT LogShellUnregisterCommands(void)
{
    if (g_logOnline.pfPlcShellUnregister == nullptr)
        return ERR_OK;
    // The index follows the table order, and it advances after a failure too, so later commands
    // keep their own positions.
    RTS_UI32 index = 0;
    for (const PLCSHELL_COMMAND_ROW &row : s_commands) {
        RTS_RESULT r = g_logOnline.pfPlcShellUnregister(row.pfHandler, index++);
        if (r != ERR_OK)
            LogAdd(nullptr, CMPID_CmpLog, LOG_ERROR, r, 0, "PlcShellUnregister failed");
    }
    return ERR_OK;
}

} // extern "C"
