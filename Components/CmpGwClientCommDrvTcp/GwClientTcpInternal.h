// Module state of the gateway client's TCP driver shared by its source files: the pending-connect
// table, the socket sets of the select thread, the signaling link and the helpers between files.
#pragma once

#include "CmpGwClientCommDrvTcp.h"
#include "CmpLog.h"
#include "ComponentIds.h"
#include "LogClasses.h"
#include "SignalingLink.h"

#include <algorithm>
#include <vector>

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

/* A set of sockets; adding one that is in it already does nothing. */
class GwTcpSocketSet {
public:
    GwTcpSocketSet() { m_v.reserve(64); }
    bool Has(RTS_HANDLE h) const { return std::find(m_v.begin(), m_v.end(), h) != m_v.end(); }
    void Add(RTS_HANDLE h)
    {
        if (!Has(h))
            m_v.push_back(h);
    }
    void Remove(RTS_HANDLE h) { m_v.erase(std::remove(m_v.begin(), m_v.end(), h), m_v.end()); }
    void Clear() { m_v.clear(); }
    bool Empty() const { return m_v.empty(); }
    const std::vector<RTS_HANDLE> &Items() const { return m_v; }

private:
    std::vector<RTS_HANDLE> m_v;
};

struct GwTcpState {
    RTS_HANDLE hLock = RTS_INVALID_HANDLE;
    RTS_HANDLE hTaskPool = RTS_INVALID_HANDLE;
    RTS_HANDLE hDriver = RTS_INVALID_HANDLE; /* from the gateway client's registry */
    RTS_UI16 usDefaultPort = GWCLIENTTCP_DEFAULT_PORT;
    GwTcpPendingConnect table[GWCLIENTTCP_MAX_PENDING_CONNECTS];
    RTS_UI32 nPending = 0;
    RTS_UI32 ulNextConnectId = 0;
    RTS_HANDLE hThread = RTS_INVALID_HANDLE;
    bool bBusy = false;
    GwTcpSocketSet connected, readWait, writeWait, readAdd, writeAdd, toClose;
};
extern GwTcpState g_tcpc;
extern SignalingLink g_tcpcLink;
/* GWClientConnectionReady of the gateway client, looked up by name; null without it. */
extern PF_GW_CLIENT_CONNECTION_READY g_pfTcpcReady;
/* The crypto component's random numbers for the signaling token, looked up by name. */
extern PF_SIGNALING_RANDOM g_pfTcpcRandom;

void GwTcpLock();
void GwTcpUnlock();
bool GwTcpValid(RTS_HANDLE h);

/* Connects (GwClientTcpConnect.cpp) */
void GwTcpConnectStep();
void GwTcpWaitResolvers();

/* Sockets and the select thread (GwClientTcpSockets.cpp); requests under the driver lock */
void GwTcpRequestReadWait(RTS_HANDLE hSocket);
void GwTcpRequestWriteWait(RTS_HANDLE hSocket);
void GwTcpRequestClose(RTS_HANDLE hSocket);
void GwTcpStartThread();
void GwTcpStopThread();
