// What the files of the certificate shell commands share: the output of one command, the check
// that a call is meant for a handler, argument helpers and the shell's own store handle.
#pragma once

#include "X509Shell.h"
#include "CertStoreInternal.h"

#include <string>

/* The output of one command run. */
class X509ShellOutput {
public:
    X509ShellOutput(PF_PLCSHELL_APPEND pfAppend, RTS_HANDLE hOutput) : pfAppend_(pfAppend), hOutput_(hOutput) {}
    void Text(const char *psz) const;
    void Printf(const char *pszFormat, ...) const __attribute__((format(printf, 2, 3)));

private:
    PF_PLCSHELL_APPEND pfAppend_;
    RTS_HANDLE hOutput_;
};

/* The command record when the call is meant for the command of that name and the shell offers its
   output function (*pfAppend receives it); null otherwise, and the handler answers nothing. */
const PLCSHELL_COMMAND *X509ShellCommandOf(PLCSHELL_CALL *pCall, const char *pszName, PF_PLCSHELL_APPEND *ppfAppend);

/* Argument text of a command, "" when the shell passed none. */
inline const char *X509ShellArgs(const PLCSHELL_COMMAND *pCmd)
{
    return pCmd->pszArgs != nullptr ? pCmd->pszArgs : "";
}

/* Runs body(out, args) for a call meant for the named command, with the command's output and its
   argument text ("" when none); ERR_PARAMETER, and nothing answered, for any other call. */
template <typename F> RTS_RESULT X509ShellRun(PLCSHELL_CALL *pCall, const char *pszName, F body)
{
    PF_PLCSHELL_APPEND pf = nullptr;
    const PLCSHELL_COMMAND *cmd = X509ShellCommandOf(pCall, pszName, &pf);
    if (cmd == nullptr)
        return ERR_PARAMETER;
    const X509ShellOutput out(pf, cmd->hOutput);
    return body(out, X509ShellArgs(cmd));
}

/* The trust level named in the text ("untrusted" before "trusted"), 0 when none. */
X509TrustLevel X509ShellTrustLevel(const char *pszArgs);
/* A complete decimal number (optional sign); false for anything else, an empty text included. */
bool X509ShellParseInt(const char *psz, long long *pValue);
/* The subject of a description as "name=value" entries joined by blanks, at most 254 characters. */
std::string X509ShellSubjectText(const X509CertInfo &info);

/* The shell's store handle of the creation commands, opened on first use (RTS_INVALID_HANDLE when
   it cannot be opened); closed at CH_EXIT3. */
RTS_HANDLE X509ShellStoreHandle(RTS_RESULT *pResult);
void X509ShellCloseStoreHandle();

/* RSA key lengths above this are refused before a job is started. */
#define X509_SHELL_MAX_KEY_BITS 16384u
