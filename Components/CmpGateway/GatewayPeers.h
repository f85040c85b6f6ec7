// The gateway's records per peer address, kept beyond the connections of that address: what the
// gateway bounds per address rather than per connection (today the error lines its requests cause).
#pragma once

#include "RtsTypes.h"

/* Peer addresses with a record; when all are taken the record whose last use lies furthest back is
   given to the new address. */
#define GW_PEER_RECORDS 256u

/* The record of one peer address (network order; 0 for clients without an address, such as local
   shared-memory clients, which share one record as one host). */
typedef struct tagGW_PEER {
    RTS_UI32 ulAddress;
    RTS_UI32 ulLastUse;          /* ms of the last lookup */
    RTS_UI32 ulErrorLogTime;     /* when the last error line of this address was logged */
    RTS_UI32 ulErrorLogsLeftOut; /* lines not logged since, for being too soon */
    RTS_I32 bErrorLogged;        /* a line of this address was logged */
} GW_PEER;

/* All under the gateway's data lock. */
/* The record of the address, made (or taken over) when there is none; never null. */
GW_PEER *GwPeerOf(RTS_UI32 ulAddress, RTS_UI32 ulNow);
/* Forgets every record (start and stop of the gateway). */
void GwPeersReset();
