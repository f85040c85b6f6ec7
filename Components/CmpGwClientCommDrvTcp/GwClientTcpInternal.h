// Module state of the gateway client's TCP driver shared by its source files: the pending-connect
// table, the connection records, the socket sets of the select thread, the signaling link and the
// helpers between files.
#pragma once

#include "CmpGwClientCommDrvTcp.h"
#include "CmpLog.h"
#include "ComponentIds.h"
#include "LogClasses.h"
#include "GwTcpConnections.h"
#include "TcpDriverCore.h"

#define GWTCP_LOG(cls, err, ...) LogAdd(nullptr, CMPID_CmpGwClientCommDrvTcp, (cls), (err), 0, __VA_ARGS__)

/* States of a pending connect */
#define GWTCP_RESOLVING 0
#define GWTCP_RESOLVED 1
#define GWTCP_CONNECTING 2
#define GWTCP_COMPLETE 3

struct GwTcpPendingConnect {
    RTS_HANDLE hSocket = RTS_INVALID_HANDLE;
    RTS_UI32 ulAddress = 0;  /* network order */
    RTS_UI16 usPort = 0;     /* network order */
    RTS_I32 state = GWTCP_RESOLVING;
    RTS_RESULT result = ERR_OK;
    GW_ASYNC_RESULT async{}; /* copy of the caller's record */
    RTS_HANDLE hTask = RTS_INVALID_HANDLE;
    RTS_UI32 ulConnectId = 0;
};

/* One block of the resolver-task pool: the task and whether its body has finished. */
struct GwTcpTaskRecord {
    RTS_HANDLE hTask;
    RTS_I32 bFinished;
};

struct GwTcpState {
    RTS_HANDLE hTaskPool = RTS_INVALID_HANDLE;
    RTS_HANDLE hDriver = RTS_INVALID_HANDLE; /* from the gateway client's registry */
    RTS_UI16 usDefaultPort = GWCLIENTTCP_DEFAULT_PORT;
    GwTcpPendingConnect table[GWCLIENTTCP_MAX_PENDING_CONNECTS];
    RTS_UI32 nPending = 0;
    RTS_UI32 ulNextConnectId = 0;
    bool bLock = false; /* the driver lock (the core's) exists */
};
extern GwTcpState g_tcpc;
/* Sockets, driver lock and select thread, shared with the gateway's TCP driver. */
extern TcpDriverCore g_tcpcCore;
/* The connection records, under the driver lock: the gateway client holds handles that are never
   reused, so a stale one reaches no connection that got the same socket number later. */
extern GwTcpConnections g_tcpcConns;
/* GWClientConnectionReady of the gateway client, looked up by name; null without it. */
extern PF_GW_CLIENT_CONNECTION_READY g_pfTcpcReady;
/* The crypto component's random numbers for the signaling token, looked up by name. */
extern PF_SIGNALING_RANDOM g_pfTcpcRandom;

inline void GwTcpLock() { g_tcpcCore.Lock(); }
inline void GwTcpUnlock() { g_tcpcCore.Unlock(); }

/* Connects (GwClientTcpConnect.cpp) */
void GwTcpConnectStep();
void GwTcpWaitResolvers();
