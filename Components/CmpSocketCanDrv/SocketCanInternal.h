// State shared by the files of the SocketCAN driver: settings, the interfaces and the threads.
#pragma once

#include "CmpSocketCanDrv.h"
#include "SocketCanCalls.h"
#include "wire/CanFrame.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

namespace socketcan {

/* Tries of one asynchronous write while the socket reports ENOBUFS, 200 us apart. */
constexpr int kMaxAsyncWrites = 31;

struct Settings {
    std::string prefix = "can";
    bool bTimestamps = false;
    int iLoopback = 0;
    int iRecvOwn = 0;
    int iErrorMask = 127;
    bool bAsync = false;
    std::string script;  /* joined path and name */
    std::string reset;   /* "ResetCommand" */
    bool bDisableWatchdog = false; /* "ScriptDisableWatchdog" */
};

/* Optional functions of an IEC task manager (none in this process unless a module offers them). */
typedef RTS_HANDLE (*PF_IEC_TASK_GET_CURRENT)(RTS_RESULT *pResult);
typedef RTS_RESULT (*PF_IEC_TASK_DISABLE_WATCHDOG)(RTS_HANDLE hIecTask);
extern PF_IEC_TASK_GET_CURRENT g_pfIecTaskGetCurrent;
extern PF_IEC_TASK_DISABLE_WATCHDOG g_pfIecTaskDisableWatchdog;

struct Interface {
    std::atomic<int> fd{-1};
    RTS_UI8 byNet = CL2_MAX_NETS;
    CL2NetStatus *pStatus = nullptr;
    RTS_UI32 ulLastRestart = 0;
    bool bRestarted = false;
    unsigned int ulKernelDrops = 0; /* the socket's drop count last reported by the kernel */
    /* "AsyncSend" */
    RTS_HANDLE hTx = nullptr; /* the send task "SocketTXThread" */
    std::mutex txLock;
    std::condition_variable txWake;
    CL2Message *pSlot = nullptr;
    bool bTxExit = false;
};

extern Settings g_set;
extern Interface g_if[SOCKETCAN_MAX_INTERFACES];
extern RTS_I32 g_netToIf[CL2_MAX_NETS];
extern std::atomic<bool> g_retry[CL2_MAX_NETS];
extern std::atomic<bool> g_stop;
extern std::atomic<const SocketCanCalls *> g_socketCanCalls;

inline const SocketCanCalls &Calls() { return *g_socketCanCalls.load(); }
std::string IfName(RTS_I32 i);
void Log(RTS_UI32 ulClass, const char *pszFormat, ...) __attribute__((format(printf, 2, 3)));
/* Takes the component's log filter record again (at start and when the settings change). */
void RenewLogFilter();

/* Frame conversions; at most 8 data bytes either way. */
void ToFrame(const CL2Message *m, RTS_UI8 out[CANFRAME_SIZE]);
void FromFrame(const CanFrameFields &f, RTS_UI8 byNet, CL2Message *m);
RTS_UI32 TimeStamp();

/* One read of an interface's socket: a data or remote frame goes to the layer's receive queue, an
   error frame into the status record; anything but one whole frame is ignored. */
void OnReceived(RTS_I32 i, const RTS_UI8 *p, size_t n);
/* Error frames into log lines and the status record. */
void OnErrorFrame(RTS_I32 i, const CanFrameFields &f);
/* Marks the bus error-active again (a frame was received, or the controller reports it). */
void BusActive(CL2NetStatus *s);

/* Receive thread: started with the first open interface, ended with the last. */
bool StartRxThread();
void StopRxThread();
void StartTxThread(RTS_I32 i);
void StopTxThread(RTS_I32 i);

/* Reads the settings; false (with one error line) when the interface name is unusable. */
bool ReadSettings();

} // namespace socketcan
