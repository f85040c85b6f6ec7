// The certificate commands of the controller shell: "cert-getapplist", "cert-genselfsigned",
// "cert-gendhparams", "cert-getcertlist", "cert-createcsr", "cert-import", "cert-export",
// "cert-remove" and "cert-importcrl". They are registered only when a loaded module offers the
// shell (PlcShellRegister, PlcShellUnregister, PlcShellAppend).
#pragma once

#include "X509CertStore.h"
#include "imports/CommandShell.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The shell part of every hook: commands registered at CH_INIT3, the shell's store handle closed
   and the commands unregistered at CH_EXIT3. Always 0. */
RTS_RESULT X509ShellHook(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2);

/* Command handlers (the shell's call record, the command record behind its first field). */
RTS_RESULT X509ShellGetAppList(PLCSHELL_CALL *pCall);
RTS_RESULT X509ShellCmdGenSelfSigned(PLCSHELL_CALL *pCall);
RTS_RESULT X509ShellGenDhParams(PLCSHELL_CALL *pCall);
RTS_RESULT X509ShellGetCertList(PLCSHELL_CALL *pCall);
RTS_RESULT X509ShellCmdCreateCsr(PLCSHELL_CALL *pCall);
RTS_RESULT X509ShellImport(PLCSHELL_CALL *pCall);
RTS_RESULT X509ShellExport(PLCSHELL_CALL *pCall);
RTS_RESULT X509ShellRemove(PLCSHELL_CALL *pCall);
RTS_RESULT X509ShellImportCrl(PLCSHELL_CALL *pCall);

/* Background creations for one use case (registration id) or all (-1); days and key length 0 mean
   the defaults. Results are reported in the log. */
RTS_RESULT X509ShellGenSelfSigned(RTS_I32 iRegistrationId, RTS_I32 iDays, RTS_UI32 ulKeyLength);
RTS_RESULT X509ShellCreateCsr(RTS_I32 iRegistrationId, RTS_UI16 usEncoding, RTS_UI32 ulKeyLength);
/* Their completions, in the job task. */
RTS_RESULT X509ShellOnSelfSignedDone(X509AsyncResult *pResult);
RTS_RESULT X509ShellOnCsrDone(X509AsyncResult *pResult);

#ifdef __cplusplus
}
#endif
