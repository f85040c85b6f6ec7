// Creation of a handler's connection object by interface type. The V3 connections through a
// gateway and over the local protocol stack are not part of this build yet: their rows make a
// connection that reports PLCCOMSTATUS_NOT_SUPPORTED, so Connect answers 10 for them.
#pragma once

#include "RtsTypes.h"
#include "PlcConfig.h"

class CKelvorinth;
class CPLCComBase;

/* How the factory answered for an interface type. */
enum KelvConnectionKind {
    KELV_CONNECTION_CREATED = 0,  /* a connection object was made */
    KELV_CONNECTION_REFUSED = 1,  /* a type of the legacy link, which this library does not serve */
    KELV_CONNECTION_UNKNOWN = 2,  /* no such interface type */
};

/* A connection for the handler's configured interface type, or null with the kind saying why. The
   connection copies the handler's configuration records (or, for a scan, the given configuration
   without a device description) and logs to its logger. */
CPLCComBase *KelvorinthCreateConnection(CKelvorinth *pHandler, RTS_UI32 it, KelvConnectionKind *pKind,
                                        const PlcConfig *pScanConfig = nullptr);

/* Test seam: a function that makes the connection for every interface type the library serves
   (the legacy types are still refused). Null restores the table. */
typedef CPLCComBase *(*PF_KELV_CONNECTION_FACTORY)(CKelvorinth *pHandler, RTS_UI32 it);
void KelvorinthSetConnectionFactoryForTests(PF_KELV_CONNECTION_FACTORY pfFactory);
