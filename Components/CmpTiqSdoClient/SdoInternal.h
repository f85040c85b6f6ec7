// What the files of the SDO client share: the transfer machine, the local configuration write and
// the per-call block segment limit.
#pragma once

#include "CmpTiqSdoClient.h"

#include <atomic>

namespace sdo {

enum class Dir { kRead, kWrite };

/* "MaxSegmentsPerCycle": block-download segments sent in one call (0: no limit). */
extern std::atomic<RTS_UI32> g_ulMaxSegmentsPerCycle;

/* Advances a transfer as far as it can without waiting. */
RTS_UI16 Run(SDOTransfer *t, RTS_UI16 usEvent, Dir dir);
/* A write to node 0: the local configuration (index 0x2005 changes a node set). */
RTS_UI16 LocalWrite(SDOTransfer *t);

} // namespace sdo
