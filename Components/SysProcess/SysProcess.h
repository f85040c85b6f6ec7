// Shell commands for the rest of the system (any command) and for controller application code
// (only commands the [SysProcess] allow list admits), and the process-handle interface, of which
// this port offers only the own process's handle.
#pragma once

#include "ComponentModel.h"

/* Process priorities of [SysProcess] "BasePriority" */
#define PROCESS_PRIORITY_REALTIME 32
#define PROCESS_PRIORITY_HIGH 64
#define PROCESS_PRIORITY_NORMAL 128
#define PROCESS_PRIORITY_LOW 192

#define SYSPROCESS_COMMAND_NAME_MAX 79 /* characters of one allow-list entry */

#ifdef __cplusplus
extern "C" {
#endif

COMPONENT_FRAME_DECLARE(SysProcess)
RTS_RESULT SysProcessOSHookFunction(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2);

/* The exit code of the command (low 8 bits of its status, or the raw wait status after a signal);
   result 0 when it ran, 1 when it could not be run, 2 for a null command. */
RTS_I32 SysProcessExecuteCommand(const char *pszCommand, RTS_RESULT *pResult);
/* Bytes stored in the output buffer including the terminating zero (0 when nothing captured). */
RTS_I32 SysProcessExecuteCommand2(const char *pszCommand, char *pszStdOut, RTS_I32 iStdOutSize, RTS_RESULT *pResult);
/* Runs a program with an argument vector (no shell; a name without '/' is found through PATH) and
   waits for it; returns its exit status, *pResult ERR_OK when it could be run. */
RTS_I32 SysProcessExecuteArgv(const char *const *ppszArgv, RTS_RESULT *pResult);
RTS_HANDLE SysProcessCreate(const char *pszApplication, const char *pszCommandLine, RTS_UI32 ulFlags, RTS_RESULT *pResult);
RTS_RESULT SysProcessTerminate(RTS_HANDLE hProcess);
RTS_RESULT SysProcessResume(RTS_HANDLE hProcess);
RTS_RESULT SysProcessGetState(RTS_HANDLE hProcess, RTS_I32 *piState);
RTS_RESULT SysProcessGetPriority(RTS_HANDLE hProcess, RTS_I32 *piPriority);
RTS_RESULT SysProcessSetPriority(RTS_HANDLE hProcess, RTS_I32 iPriority);
RTS_UINTPTR SysProcessGetOSId(RTS_HANDLE hProcess, RTS_RESULT *pResult);
RTS_HANDLE SysProcessGetCurrentHandle(RTS_RESULT *pResult);
RTS_RESULT SysProcessFreeHandle(RTS_HANDLE hProcess);

/* The allow-list check applied to commands from controller application code: 0 admitted,
   2 null command, 25 refused. */
RTS_RESULT SysProcessCheckCommand(const char *pszCommand);

/* Functions for controller application code. */
typedef struct { const char *pszCommand; RTS_RESULT *pResult; RTS_I32 SysProcessExecuteCommand; } sysprocessexecutecommand_struct;
typedef struct { const char *pszCommand; char *pszStdOut; RTS_I32 iStdOutSize; RTS_RESULT *pResult; RTS_I32 SysProcessExecuteCommand2; } sysprocessexecutecommand2_struct;
typedef struct { const char *pszApplication; const char *pszCommandLine; RTS_BOOL bHidden; RTS_RESULT *pResult; RTS_HANDLE SysProcessCreate; } sysprocesscreate_struct;
typedef struct { const char *pszApplication; const char *pszCommandLine; RTS_UI32 ulFlags; RTS_RESULT *pResult; RTS_HANDLE SysProcessCreate2; } sysprocesscreate2_struct;
typedef struct { RTS_HANDLE hProcess; RTS_RESULT SysProcessTerminate; } sysprocessterminate_struct;
typedef struct { RTS_HANDLE hProcess; RTS_RESULT SysProcessResume; } sysprocessresume_struct;
typedef struct { RTS_HANDLE hProcess; RTS_I32 *piState; RTS_RESULT SysProcessGetState; } sysprocessgetstate_struct;
typedef struct { RTS_HANDLE hProcess; RTS_I32 iPriority; RTS_RESULT SysProcessSetPriority; } sysprocesssetpriority_struct;
typedef struct { RTS_HANDLE hProcess; RTS_I32 *piPriority; RTS_RESULT SysProcessGetPriority; } sysprocessgetpriority_struct;
typedef struct { RTS_HANDLE hProcess; RTS_RESULT *pResult; RTS_UINTPTR SysProcessGetOSId; } sysprocessgetosid_struct;
typedef struct { RTS_RESULT *pResult; RTS_HANDLE SysProcessGetCurrentHandle; } sysprocessgetcurrenthandle_struct;
typedef struct { RTS_HANDLE hProcess; RTS_RESULT SysProcessFreeHandle; } sysprocessfreehandle_struct;
void sysprocessexecutecommand(sysprocessexecutecommand_struct *p);
void sysprocessexecutecommand2(sysprocessexecutecommand2_struct *p);
void sysprocesscreate(sysprocesscreate_struct *p);
void sysprocesscreate2(sysprocesscreate2_struct *p);
void sysprocessterminate(sysprocessterminate_struct *p);
void sysprocessresume(sysprocessresume_struct *p);
void sysprocessgetstate(sysprocessgetstate_struct *p);
void sysprocesssetpriority(sysprocesssetpriority_struct *p);
void sysprocessgetpriority(sysprocessgetpriority_struct *p);
void sysprocessgetosid(sysprocessgetosid_struct *p);
void sysprocessgetcurrenthandle(sysprocessgetcurrenthandle_struct *p);
void sysprocessfreehandle(sysprocessfreehandle_struct *p);

#ifdef __cplusplus
}
#endif
