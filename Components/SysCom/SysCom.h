// Serial ports by number: termios configuration (including the RS-485 mode of the Linux serial
// driver), non-blocking reads and writes, purge, optional exclusive access through flock.
#pragma once

#include "ComponentModel.h"

/* SERIAL_PORT_SETTINGS.byStopBits */
#define SYS_ONESTOPBIT 1
// Defined so that the value is recognised, but SysComSetSettings refuses it with ERR_PARAMETER.
#define SYS_ONE5STOPBITS 2
#define SYS_TWOSTOPBITS 3
/* SERIAL_PORT_SETTINGS.byParity */
#define SYS_NOPARITY 0
#define SYS_ODDPARITY 1
#define SYS_EVENPARITY 2
/* SERIAL_PORT_SETTINGS.ulTimeout: blocking reads and writes */
#define SYS_COM_TIMEOUT_INFINITE 0xFFFFFFFFu
/* Room for a port's device file (terminator included): a configured one, or the prefix with the
   port number. */
#define SYS_COM_DEVICE_PATH_SIZE 80
/* SERIAL_PORT_OPTIONS.byHandshake */
#define SYS_COM_HANDSHAKE_RTSCTS 2
// Takes effect only when byRtsCts is 0, because SysComSetSettings tests for RTS/CTS flow control
// first.
#define SYS_COM_HANDSHAKE_RS485 3

// The layout is fixed at 16 bytes (2 + 1 + 1 + 4 + 4 + 4) without padding, and the assertions
// below hold it. Reordering or widening a field would break callers that fill the struct by
// offset.
typedef struct tagSERIAL_PORT_SETTINGS {
    // With the default device prefix, port 1 is /dev/ttyS0. SysComSetSettings uses the number only
    // to choose port-specific settings, and SysComGetSettings returns it as 0.
    RTS_I16 sPort;         /* 1 for the first port */
    RTS_UI8 byStopBits;
    RTS_UI8 byParity;
    // Must be exactly one of the rates in the table of the Linux part; nothing is rounded to a
    // near rate.
    RTS_UI32 ulBaudrate;
    // Only SYS_COM_TIMEOUT_INFINITE has an effect: it switches the descriptor to blocking mode.
    // Other values leave the mode as it is.
    RTS_UI32 ulTimeout;
    RTS_UI32 ulBufferSize; /* not used by this port */
} SERIAL_PORT_SETTINGS;

// Optional in each call that takes it. Without it SysComSetSettings uses 8 data bits and
// SysComGetSettings reports only the port settings.
typedef struct tagSERIAL_PORT_OPTIONS {
    RTS_UI8 byByteSize;    /* 5..8 */
    RTS_UI8 byReserved1;
    RTS_UI8 byRtsCts;      /* RTS/CTS flow control when non-zero */
    RTS_UI8 byReserved3[3];
    // Read by SysComSetSettings only. SysComGetSettings leaves it 0 and reports hardware flow
    // control in byRtsCts.
    RTS_UI8 byHandshake;   /* SYS_COM_HANDSHAKE_* */
    RTS_UI8 byReserved7;
    // Output control (IXON) pauses our sending when the peer asks for it; input control (IXOFF)
    // lets us pause the peer. The two are set independently.
    RTS_UI8 byXonXoffOut;
    RTS_UI8 byXonXoffIn;
    RTS_UI8 byReserved10[6];
} SERIAL_PORT_OPTIONS;

#ifdef __cplusplus
// These checks run in C++ builds only and stop the compilation when a change moves a field.
static_assert(sizeof(SERIAL_PORT_SETTINGS) == 16);
static_assert(offsetof(SERIAL_PORT_SETTINGS, byParity) == 3);
static_assert(offsetof(SERIAL_PORT_SETTINGS, ulBaudrate) == 4);
static_assert(offsetof(SERIAL_PORT_SETTINGS, ulTimeout) == 8);
static_assert(sizeof(SERIAL_PORT_OPTIONS) == 16);
static_assert(offsetof(SERIAL_PORT_OPTIONS, byRtsCts) == 2);
static_assert(offsetof(SERIAL_PORT_OPTIONS, byHandshake) == 6);
static_assert(offsetof(SERIAL_PORT_OPTIONS, byXonXoffOut) == 8);
static_assert(offsetof(SERIAL_PORT_OPTIONS, byXonXoffIn) == 9);
extern "C" {
#endif

COMPONENT_FRAME_DECLARE(SysCom)
RTS_RESULT SysComOSHookFunction(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2);

// Failure is reported as RTS_INVALID_HANDLE, with the reason in pResult, which may be null. The
// handle must be given back through SysComClose.
RTS_HANDLE SysComOpen(RTS_I16 sPort, RTS_RESULT *pResult);
// Opens and configures in one step; when either part fails no port stays open.
RTS_HANDLE SysComOpen2(SERIAL_PORT_SETTINGS *pSettings, SERIAL_PORT_OPTIONS *pOptions, RTS_RESULT *pResult);
RTS_RESULT SysComSetSettings(RTS_HANDLE hCom, SERIAL_PORT_SETTINGS *pSettings, SERIAL_PORT_OPTIONS *pOptions);
RTS_RESULT SysComGetSettings(RTS_HANDLE hCom, SERIAL_PORT_SETTINGS *pSettings, SERIAL_PORT_OPTIONS *pOptions);
// The return value is the number of bytes moved. It can be 0 with ERR_OK, so check pResult to tell
// an idle line from an error.
RTS_UI32 SysComRead(RTS_HANDLE hCom, RTS_UI8 *pbyBuffer, RTS_UI32 ulSize, RTS_UI32 ulTimeout, RTS_RESULT *pResult);
RTS_UI32 SysComWrite(RTS_HANDLE hCom, const RTS_UI8 *pbyBuffer, RTS_UI32 ulSize, RTS_UI32 ulTimeout, RTS_RESULT *pResult);
RTS_RESULT SysComPurge(RTS_HANDLE hCom);
RTS_RESULT SysComClose(RTS_HANDLE hCom);
RTS_RESULT SysComSetTimeout(RTS_HANDLE hCom, RTS_UI32 ulTimeout);

/* Functions for controller application code. */
typedef struct { RTS_I16 sPort; RTS_RESULT *pResult; RTS_HANDLE SysComOpen; } syscomopen_struct;
// In these structs the inputs come first and the last field receives the return value. Field order
// is part of the call interface for application code.
typedef struct { SERIAL_PORT_SETTINGS *pSettings; SERIAL_PORT_OPTIONS *pOptions; RTS_RESULT *pResult; RTS_HANDLE SysComOpen2; } syscomopen2_struct;
typedef struct { RTS_HANDLE hCom; SERIAL_PORT_SETTINGS *pSettings; SERIAL_PORT_OPTIONS *pOptions; RTS_RESULT SysComSetSettings; } syscomsetsettings_struct;
typedef struct { RTS_HANDLE hCom; SERIAL_PORT_SETTINGS *pSettings; SERIAL_PORT_OPTIONS *pOptions; RTS_RESULT SysComGetSettings; } syscomgetsettings_struct;
typedef struct { RTS_HANDLE hCom; RTS_RESULT SysComClose; } syscomclose_struct;
typedef struct { RTS_HANDLE hCom; RTS_UI8 *pbyBuffer; RTS_UI32 ulSize; RTS_UI32 ulTimeout; RTS_RESULT *pResult; RTS_UI32 SysComRead; } syscomread_struct;
typedef struct { RTS_HANDLE hCom; const RTS_UI8 *pbyBuffer; RTS_UI32 ulSize; RTS_UI32 ulTimeout; RTS_RESULT *pResult; RTS_UI32 SysComWrite; } syscomwrite_struct;
typedef struct { RTS_HANDLE hCom; RTS_RESULT SysComPurge; } syscompurge_struct;
typedef struct { RTS_HANDLE hCom; RTS_UI32 ulTimeout; RTS_RESULT SysComSetTimeout; } syscomsettimeout_struct;
void syscomopen(syscomopen_struct *p);
void syscomopen2(syscomopen2_struct *p);
void syscomsetsettings(syscomsetsettings_struct *p);
void syscomgetsettings(syscomgetsettings_struct *p);
void syscomclose(syscomclose_struct *p);
void syscomread(syscomread_struct *p);
void syscomwrite(syscomwrite_struct *p);
void syscompurge(syscompurge_struct *p);
void syscomsettimeout(syscomsettimeout_struct *p);

#ifdef __cplusplus
}
#endif
