// What the files of the SDO client share: the transfer machine, the local configuration write and
// the per-call block segment limit.
#pragma once

#include "CmpTiqSdoClient.h"

#include <atomic>

/* Time-out of a transfer that does not set its own (byUseTimeout 0). */
#define SDO_DEFAULT_TIMEOUT_US 1000000u
/* Highest node a transfer goes to. */
#define SDO_MAX_NODE_ID 127u
/* Default of the setting "MaxSegmentsPerCycle"; 0: no limit. */
#define SDO_MAX_SEGMENTS_PER_CYCLE_DEFAULT 0
/* Node numbers of a node set: 1..SDO_NODESET_MAX_NODE, one bit each. */
#define SDO_NODESET_MAX_NODE 128u
static_assert(sizeof(SDO_NODESET::ausMembers) * 8 == SDO_NODESET_MAX_NODE);

namespace sdo {

enum class Dir { kRead, kWrite };

/* "MaxSegmentsPerCycle": block-download segments sent in one call (0: no limit). */
extern std::atomic<RTS_UI32> g_ulMaxSegmentsPerCycle;

/* Advances a transfer as far as it can without waiting. */
RTS_UI16 Run(SDOTransfer *t, RTS_UI16 usEvent, Dir dir);
/* A write to node 0: the local configuration (index 0x2005 changes a node set). */
RTS_UI16 LocalWrite(SDOTransfer *t);

} // namespace sdo
