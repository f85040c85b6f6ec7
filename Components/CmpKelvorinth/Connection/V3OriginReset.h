// The origin reset of a V3 controller as a part of its connection: what the controller may reset, with the names it gives, and the reset itself.
#pragma once

#include "RtsTypes.h"

class V3ServiceLink;

/* The origin-reset name array always has this many entries. */
#define PLCCOM3_MAX_RESET_ORIGIN_NAMES 33u

/* What the origin reset uses of the connection beyond its link: the operating mode it is only
   allowed in, and the runtime version that tells whether an old controller has a user management. */
class V3OriginResetConnection {
public:
    virtual long GetDeviceOpMode(RTS_I32 *piMode) = 0;
    virtual RTS_UI32 RtsCoreVersion() const = 0;

protected:
    V3OriginResetConnection() = default;
    ~V3OriginResetConnection() = default;
    V3OriginResetConnection(const V3OriginResetConnection &) = delete;
    V3OriginResetConnection &operator=(const V3OriginResetConnection &) = delete;
};

/* The configuration of the origin reset (its options, rights and the names of what it resets, kept
   here until the next query) and the reset, allowed only in the first operating mode. */
class V3OriginReset {
public:
    V3OriginReset(V3ServiceLink &link, V3OriginResetConnection &connection) : m_link(link), m_c(connection) {}
    ~V3OriginReset() { FreeNames(); }
    V3OriginReset(const V3OriginReset &) = delete;
    V3OriginReset &operator=(const V3OriginReset &) = delete;

    /* The connection's operations, each with its entry and exit lines. */
    long GetDeviceConfig(RTS_UI32 *pulOptions, RTS_UI32 *pulRights, RTS_I32 *piResult);
    long ResetDevice(RTS_UI32 ulConfig, RTS_UI32 *pulResults, RTS_I32 *piResult);
    /* The names the last configuration query kept (an array of PLCCOM3_MAX_RESET_ORIGIN_NAMES
       entries, or null), with their count. */
    char **Names(RTS_UI64 *pulCount) const;
    void FreeNames();

private:
    V3ServiceLink &m_link;
    V3OriginResetConnection &m_c;
    RTS_UI32 m_ulNumNames = 0;
    char **m_ppszNames = nullptr;
};
