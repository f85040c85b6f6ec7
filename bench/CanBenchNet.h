// Net 0 of the CAN layer 2 served by the SocketCAN driver over its socket-call table, for the CAN
// benchmarks: each socket is one end of a datagram socket pair, g_far the bench's end; no bit-rate
// programs run.
#pragma once

#include "CmpMemPool.h"
#include "CmpTiqCanL2.h"
#include "SocketCanInternal.h"
#include "SysTask.h"

#include <sys/socket.h>
#include <unistd.h>

namespace canbench {

inline int g_far = -1;

inline int BenchSocket(int, int, int)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) != 0)
        return -1;
    g_far = sv[1];
    return sv[0];
}
inline int BenchIfIndex(int, const char *) { return 1; }
inline int BenchOption(int, int, int, const void *, socklen_t) { return 0; }
inline int BenchBind(int, int) { return 0; }
inline int BenchNonBlocking(int) { return 0; }
inline int BenchSelect(int n, fd_set *r, struct timeval *t) { return select(n, r, nullptr, nullptr, t); }
inline ssize_t BenchRead(int fd, void *p, size_t n, unsigned *) { return read(fd, p, n); }
inline const SocketCanCalls kBenchCalls = {BenchSocket, BenchIfIndex, BenchOption, BenchBind, BenchNonBlocking,
                                           BenchSelect, BenchRead,    write,       close};

inline RTS_UI16 BenchRegister(RTS_UI8) { return 0; }
/* Opens the interface's socket as the driver's init does, without running bit-rate programs. */
inline RTS_UI16 BenchInit(RTS_UI8, RTS_UI16) { return openSocket(0) == 0 && socketcan::StartRxThread() ? 0 : 1; }

/* Registers net 0 and opens a handle on it (once). */
inline CL2_HANDLE OpenNet(RTS_UI16 usBaud, RTS_UI16 usIgnored, RTS_UI64 ulTxMessages)
{
    static CL2_HANDLE s_handle = nullptr;
    if (s_handle != nullptr)
        return s_handle;
    CmpMemPool__HookFunction(CH_INIT_SYSTEM, 0, 0);
    SysTask__HookFunction(CH_INIT_SYSTEM, 0, 0);
    SysTask__HookFunction(CH_INIT_SYSTEM2, 0, 0);
    SocketCanSetCalls(&kBenchCalls);
    CL2DriverCommands cmds{};
    cmds.pfRegister = BenchRegister;
    cmds.pfInit = BenchInit;
    cmds.pfSend = CMD_Send;
    CL2NetStatus *pStatus = nullptr;
    CL2_CmdRegister(0, &cmds, 256, &pStatus);
    socketcan::g_netToIf[0] = 0;
    socketcan::g_if[0].byNet = 0;
    socketcan::g_if[0].pStatus = pStatus;
    RTS_I16 r = 0;
    s_handle = CL2_DriverOpenH(0, usBaud, usIgnored, ulTxMessages, &r);
    return s_handle;
}

/* Ends the driver's receive thread. */
inline void CloseNet()
{
    socketcan::g_stop = true;
    socketcan::StopRxThread();
}

} // namespace canbench
