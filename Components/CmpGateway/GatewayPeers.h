// The gateway's records per peer address, kept beyond the connections of that address, and the one
// limit all addresses share: the error lines requests cause, bounded per address and for all.
#pragma once

#include "RtsTypes.h"

/* Peer addresses with a record; when all are taken, a new address gets the record used longest ago
   only if that record holds nothing (no line within the interval, no lines left out to report);
   else it has none and falls under the shared limit alone. */
#define GW_PEER_RECORDS 256u
/* Error lines of all addresses together per GW_CLIENT_LOG_INTERVAL_MS; the rest is summed in one
   line per interval. */
#define GW_LOG_SHARED_LINES 16u
/* Addresses told apart in that sum per interval; beyond, the sum says "more than". */
#define GW_LOG_LEFT_OUT_ADDRESSES 256u

/* The record of one peer address (network order; 0 for clients without an address). */
typedef struct tagGW_PEER {
    RTS_UI32 ulAddress;
    RTS_UI32 ulLastUse;          /* ms of the last lookup */
    RTS_UI32 ulErrorLogTime;     /* when the last error line of this address was logged */
    RTS_UI32 ulErrorLogsLeftOut; /* lines not logged since, for being too soon */
    RTS_I32 bErrorLogged;        /* a line of this address was logged */
} GW_PEER;

/* Whether an error line of the address is logged now. */
typedef struct tagGW_PEER_LINE {
    RTS_I32 bLog;
    RTS_UI32 ulLeftOut; /* lines of this address left out since its last line, to be named in it */
} GW_PEER_LINE;

/* All under the gateway's data lock. */
/* Counts the line against the address's limit and the shared one. */
GW_PEER_LINE GwPeerLine(RTS_UI32 ulAddress, RTS_UI32 ulNow);
/* Once an interval of the shared limit has passed with lines left out by it: true, with their number
   and the number of their addresses (*pbMore: more addresses than were told apart); the counts then
   start afresh. */
bool GwPeersLeftOut(RTS_UI32 ulNow, RTS_UI32 *pnLines, RTS_UI32 *pnAddresses, bool *pbMore);
/* Whether GwPeersLeftOut would answer true now. */
bool GwPeersLeftOutDue(RTS_UI32 ulNow);
/* Forgets every record and count (start and stop of the gateway). */
void GwPeersReset();
