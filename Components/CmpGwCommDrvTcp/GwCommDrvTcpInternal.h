// Module state of the gateway's TCP comm driver shared by its source files.
#pragma once

#include "CmpGwCommDrvTcp.h"
#include "GwTcpConnections.h"
#include "LogCalls.h"
#include "TcpDriverCore.h"

typedef struct tagGWTCP_SETTINGS {
    RTS_I32 bValid;          /* all three settings were valid */
    RTS_UI16 usPort;
    RTS_UI32 ulLocalAddress; /* network order */
    RTS_I32 bPeerFilter;
    RTS_UI32 ulPeerAddress;  /* network order */
    RTS_UI32 ulMaxConnections;
    RTS_UI32 ulMaxPerPeer;
    RTS_UI32 ulDescriptorReserve;
    RTS_UI32 ulTenureMs;
} GWTCP_SETTINGS;

typedef struct tagGWTCP_STATE {
    GWTCP_SETTINGS settings;
    RTS_HANDLE hListen;      /* RTS_INVALID_HANDLE: none */
    RTS_UI32 ulLastListen;
    RTS_I32 bListenFailureLogged;
    RTS_I32 bRegistered;
    RTS_UI64 ullDriverIndex;
    /* Refusals since the last refusal line, and when that line was written */
    RTS_UI32 ulRefused;
    RTS_UI32 ulLastRefusalLog;
    RTS_I32 bRefusalLogged;
    /* Connections given way to newcomers since the last eviction line, and when it was written */
    RTS_UI32 ulEvicted;
    RTS_UI32 ulLastEvictionLog;
    RTS_I32 bEvictionLogged;
    RTS_UI32 ulLastReserveLog;
    RTS_I32 bReserveLogged;
} GWTCP_STATE;

extern GWTCP_STATE g_gwtcp;
extern TcpDriverCore g_gwtcpCore;
/* The connection records, under the driver lock */
extern GwTcpConnections g_gwtcpConns;
/* Counts the free descriptors before each accept; tests put a fake here. */
extern PF_GWTCP_FREE_DESCRIPTORS g_pfGwTcpFreeDescriptors;

static_assert(GWCOMMDRVTCP_WAITING_NEWCOMERS <= kGwTcpLineMax, "the line holds every waiting newcomer");

/* ms of the monotonic clock by which places are given and held. */
RTS_UI64 GwTcpNowMs();

/* Settings, listening and accepting (GwCommDrvTcpListen.cpp) */
bool GwTcpReadSettings(GWTCP_SETTINGS *pSettings);
/* Line ulIndex of the start-up warning for a port open to every host (false past the last line). */
bool GwTcpExposureLine(RTS_UI32 ulIndex, RTS_UI32 ulLocal, RTS_UI16 usPort, char (&line)[LOG_INFO_SIZE]);
void GwTcpListen();
void GwTcpAccept();
/* Newcomers that wait for a place take a free one; the one first in line takes the place of a
   connection past its tenure that gives way to it, or is closed when its address holds the most. */
void GwTcpPlaceNewcomers();
/* Whether a peer may connect on a socket whose own address is ulLocal (network order). */
bool GwTcpPeerAllowed(RTS_UI32 ulPeer, RTS_UI32 ulLocal);
