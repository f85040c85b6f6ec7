// The command shell that components offer commands to. The shell is a component outside this
// system; components import its three functions by name as optional imports, so without a loaded
// shell no command is registered and no handler ever runs.
#pragma once

#include "RtsTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PLCSHELL_MAX_COMMAND 32 /* command name buffer: at most 31 characters */
#define PLCSHELL_MAX_HELP 128   /* help text buffer: at most 127 characters */

/* The command record a shell hands to a command handler, reached through the first field of the
   shell's call record. */
typedef struct tagPLCSHELL_COMMAND {
    const char *pszCommand; /* the command name */
    const char *pszArgs;    /* the rest of the line after the name */
    RTS_HANDLE hOutput;     /* output handle for PlcShellAppend */
} PLCSHELL_COMMAND;

/* The shell's call record; the handlers read only the command record behind its first field. */
typedef struct tagPLCSHELL_CALL {
    PLCSHELL_COMMAND *pCommand;
} PLCSHELL_CALL;

/* A command handler: compares the command name with its own (exact) and answers through
   PlcShellAppend; a foreign command name gives no output. */
typedef RTS_RESULT (*PF_PLCSHELL_HANDLER)(PLCSHELL_CALL *pCall);

/* One row of a caller's command table. */
typedef struct tagPLCSHELL_COMMAND_ROW {
    char szCommand[PLCSHELL_MAX_COMMAND];
    char szHelp[PLCSHELL_MAX_HELP];
    PF_PLCSHELL_HANDLER pfHandler;
    RTS_UI32 ulFlags; /* 0 */
} PLCSHELL_COMMAND_ROW;

/* The shell's functions, imported by name: "PlcShellRegister", "PlcShellUnregister", "PlcShellAppend". */
typedef RTS_RESULT (*PF_PLCSHELL_REGISTER)(const char *pszCommand, const char *pszHelp, PF_PLCSHELL_HANDLER pfHandler, RTS_UI32 ulFlags);
typedef RTS_RESULT (*PF_PLCSHELL_UNREGISTER)(PF_PLCSHELL_HANDLER pfHandler, RTS_UI32 ulIndex);
typedef RTS_RESULT (*PF_PLCSHELL_APPEND)(const char *pszText, RTS_HANDLE hOutput);

#ifdef __cplusplus
}
static_assert(sizeof(PLCSHELL_COMMAND) == 3 * sizeof(void *));
static_assert(sizeof(PLCSHELL_CALL) == sizeof(void *));
static_assert(offsetof(PLCSHELL_COMMAND_ROW, pfHandler) == 160);
static_assert(sizeof(PLCSHELL_COMMAND_ROW) == 176);
#endif
