// A small component "TestShellUserMgr" that offers, by name, a command shell (PlcShellRegister,
// PlcShellUnregister, PlcShellAppend) and a user management (UserMgrObjectAdd ... UserMgrAddOnline-
// AccessError), each only while the test switches it on. The shell runs command lines against the
// registered handlers and collects their output; the user management grants rights per object and
// session as the test sets them.
#pragma once

#include "CM.h"
#include "ComponentFrame.h"
#include "CmpBinTagUtil.h"
#include "imports/CommandShell.h"
#include "imports/UserManagement.h"

#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace shelldouble {

constexpr CMPID kCmpId = 0x7F02;
constexpr const char *kName = "TestShellUserMgr";
/* Tag of the access error this user management writes: u16 result, u32 rights, u32 session. */
constexpr RTS_UI32 kTagAccessError = 0x7E;

struct Command {
    std::string name, help;
    PF_PLCSHELL_HANDLER handler;
    RTS_UI32 flags;
};

struct State {
    bool offerShell = false;
    bool offerUserMgr = false;
    RTS_RESULT registerResult = ERR_OK;
    RTS_RESULT objectAddResult = ERR_OK; /* non-zero: adding an object fails with it */
    std::vector<Command> commands;
    std::vector<std::pair<std::string, RTS_UI32>> unregistered; /* handler's command, index */
    std::map<std::string, RTS_UI32> objects;                     /* object -> declared rights */
    std::map<std::pair<std::string, RTS_UI32>, RTS_UI32> granted; /* (object, session) -> rights */
    int accessQuestions = 0;
    int accessErrors = 0;
};

inline State &S()
{
    static State s;
    return s;
}

/* ---- shell ---- */

inline RTS_RESULT ShellRegister(const char *pszCommand, const char *pszHelp, PF_PLCSHELL_HANDLER pf, RTS_UI32 flags)
{
    if (S().registerResult != ERR_OK)
        return S().registerResult;
    S().commands.push_back({pszCommand, pszHelp, pf, flags});
    return ERR_OK;
}

inline RTS_RESULT ShellUnregister(PF_PLCSHELL_HANDLER pf, RTS_UI32 index)
{
    for (auto it = S().commands.begin(); it != S().commands.end(); ++it) {
        if (it->handler == pf) {
            S().unregistered.push_back({it->name, index});
            S().commands.erase(it);
            return ERR_OK;
        }
    }
    return ERR_PARAMETER;
}

inline RTS_RESULT ShellAppend(const char *pszText, RTS_HANDLE hOutput)
{
    if (pszText != nullptr && hOutput != nullptr)
        static_cast<std::string *>(hOutput)->append(pszText);
    return ERR_OK;
}

struct Answer {
    RTS_RESULT result = ERR_FAILED;
    std::string output;
};

/* Runs one command line: the name up to the first blank, the rest as the argument text. */
inline Answer Run(const std::string &line)
{
    Answer a;
    std::string name = line.substr(0, line.find(' '));
    std::string args = line.size() > name.size() ? line.substr(name.size() + 1) : "";
    for (const Command &c : S().commands) {
        if (c.name == name) {
            PLCSHELL_COMMAND cmd = {name.c_str(), args.c_str(), &a.output};
            PLCSHELL_CALL call = {&cmd};
            a.result = c.handler(&call);
        }
    }
    return a;
}

/* Hands a command record to a handler directly, whatever name it carries. */
inline Answer Call(PF_PLCSHELL_HANDLER pf, const char *pszName, const char *pszArgs)
{
    Answer a;
    PLCSHELL_COMMAND cmd = {pszName, pszArgs, &a.output};
    PLCSHELL_CALL call = {&cmd};
    a.result = pf(&call);
    return a;
}

/* ---- user management ---- */

inline RTS_HANDLE ObjectAdd(const char *pszObject, RTS_RESULT *pResult)
{
    if (S().objectAddResult != ERR_OK) {
        if (pResult)
            *pResult = S().objectAddResult;
        return RTS_INVALID_HANDLE;
    }
    S().objects[pszObject] = 0;
    if (pResult)
        *pResult = ERR_OK;
    return reinterpret_cast<RTS_HANDLE>(&*S().objects.find(pszObject));
}

inline std::string ObjectName(RTS_HANDLE h)
{
    for (auto &o : S().objects)
        if (reinterpret_cast<RTS_HANDLE>(&o) == h)
            return o.first;
    return "";
}

inline RTS_RESULT ObjectSetUsedRights(RTS_HANDLE h, RTS_UI32 rights)
{
    auto it = S().objects.find(ObjectName(h));
    if (it == S().objects.end())
        return ERR_PARAMETER;
    it->second = rights;
    return ERR_OK;
}

inline RTS_HANDLE ObjectOpen(const char *pszObject, RTS_RESULT *pResult)
{
    auto it = S().objects.find(pszObject);
    if (pResult)
        *pResult = it == S().objects.end() ? ERR_NO_OBJECT : ERR_OK;
    return it == S().objects.end() ? RTS_INVALID_HANDLE : reinterpret_cast<RTS_HANDLE>(&*it);
}

inline RTS_RESULT ObjectRemove(RTS_HANDLE h)
{
    return S().objects.erase(ObjectName(h)) != 0 ? ERR_OK : ERR_PARAMETER;
}

inline RTS_RESULT ObjectClose(RTS_HANDLE) { return ERR_OK; }

inline RTS_RESULT HasAccessRights(const char *pszObject, RTS_UI32 session, RTS_UI32 rights)
{
    S().accessQuestions++;
    auto it = S().granted.find({pszObject, session});
    RTS_UI32 have = it == S().granted.end() ? 0 : it->second;
    return (have & rights) == rights ? ERR_OK : ERR_NO_ACCESS_RIGHTS;
}

inline RTS_RESULT AddOnlineAccessError(BTAG_WRITER *w, RTS_RESULT result, const char *, RTS_UI32 rights, RTS_UI32 session)
{
    S().accessErrors++;
    RTS_UI16 code = (RTS_UI16)result;
    const void *data[] = {&code, &rights, &session};
    const RTS_UI32 sizes[] = {sizeof(code), sizeof(rights), sizeof(session), 0};
    return BTagWriteSingleTag2(w, kTagAccessError, BTAG_ALIGN_4_OFFSET_2, data, sizes);
}

inline void Grant(const std::string &object, RTS_UI32 session, RTS_UI32 rights) { S().granted[{object, session}] = rights; }

/* ---- component frame ---- */

inline RTS_RESULT ExportFunctions()
{
    if (S().offerShell) {
        CMRegisterAPI2("PlcShellRegister", (void *)&ShellRegister, 0, 0, 0);
        CMRegisterAPI2("PlcShellUnregister", (void *)&ShellUnregister, 0, 0, 0);
        CMRegisterAPI2("PlcShellAppend", (void *)&ShellAppend, 0, 0, 0);
    }
    if (S().offerUserMgr) {
        CMRegisterAPI2("UserMgrObjectAdd", (void *)&ObjectAdd, 0, 0, 0);
        CMRegisterAPI2("UserMgrObjectSetUsedRights", (void *)&ObjectSetUsedRights, 0, 0, 0);
        CMRegisterAPI2("UserMgrObjectOpen", (void *)&ObjectOpen, 0, 0, 0);
        CMRegisterAPI2("UserMgrObjectRemove", (void *)&ObjectRemove, 0, 0, 0);
        CMRegisterAPI2("UserMgrObjectClose", (void *)&ObjectClose, 0, 0, 0);
        CMRegisterAPI2("UserMgrHasAccessRights", (void *)&HasAccessRights, 0, 0, 0);
        CMRegisterAPI2("UserMgrAddOnlineAccessError", (void *)&AddOnlineAccessError, 0, 0, 0);
    }
    return ERR_OK;
}
inline constexpr ComponentFrame kFrame{.cmpId = kCmpId, .pfExports = ExportFunctions};
inline constexpr auto Entry = &ComponentFrameFunctions<kFrame>::Entry;

inline void Reset(bool bShell, bool bUserMgr)
{
    S() = State();
    S().offerShell = bShell;
    S().offerUserMgr = bUserMgr;
}

} // namespace shelldouble
