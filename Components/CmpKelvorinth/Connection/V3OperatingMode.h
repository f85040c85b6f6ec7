// The operating mode of a V3 controller as a part of its connection: reading it, and changing it after the checks the change needs.
#pragma once

#include "RtsTypes.h"

class V3ServiceLink;

/* At most this many application names are kept: the connection's list, and the copies a change of
   the operating mode works on. */
#define PLCCOM3_MAX_APPLICATIONS 25u

/* What a change of the operating mode checks through the connection: its applications, that they
   are stopped, that their files are consistent and that no value is forced. */
class V3OperatingModeConnection {
public:
    virtual long GetApplicationList(char ***pppszApplications, RTS_UI64 *pulCount) = 0;
    virtual long GetApplicationStatus(RTS_I32 *piStatus, const char *pszApplication) = 0;
    virtual long CheckAppFileConsistency(RTS_I32 *piResult, const char *pszApplication, RTS_I32 *piBootResult,
                                         RTS_I32 *piArchiveResult) = 0;
    virtual long CheckForces(const char *pszApplication) = 0;

protected:
    V3OperatingModeConnection() = default;
    ~V3OperatingModeConnection() = default;
    V3OperatingModeConnection(const V3OperatingModeConnection &) = delete;
    V3OperatingModeConnection &operator=(const V3OperatingModeConnection &) = delete;
};

/* The operating mode (1 to 3). A change into or out of mode 1 needs a controller with applications,
   all stopped, with consistent files and no forced value; a change between the other modes is
   refused here. */
class V3OperatingMode {
public:
    V3OperatingMode(V3ServiceLink &link, V3OperatingModeConnection &connection) : m_link(link), m_c(connection) {}
    V3OperatingMode(const V3OperatingMode &) = delete;
    V3OperatingMode &operator=(const V3OperatingMode &) = delete;

    /* The connection's GetDeviceOpMode and SetDeviceOpMode, each with its entry and exit lines. */
    long Get(RTS_I32 *piMode);
    long Set(RTS_I32 iMode, RTS_I32 *piResult);

private:
    /* The checks before a change into or out of mode 1: false to go on, true when they decided
       (with *piResult and the online result set). */
    bool RefusedByApplications(long *plOnline, RTS_I32 *piResult);

    V3ServiceLink &m_link;
    V3OperatingModeConnection &m_c;
};
