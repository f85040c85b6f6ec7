// Which local process holds the lock of each slot's record of the service object, so that the slots
// of one process count as one address.
#pragma once

#include "GwShmService.h"

/* pids[k]: the process (not this one) holding the lock of slot k's record, 0 when none is found.
   The locks are open-file-description locks, which name no process: they are found in the
   descriptor listings (/proc/<pid>/fdinfo) of the processes that hold the object open. */
void GwShmFindSlotHolders(const gwshm::ShmFile &service, RTS_UI32 (&pids)[gwshm::kSlots]);
