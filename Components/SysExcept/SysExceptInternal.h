// State of SysExcept shared between its portable and its Linux part.
#pragma once

#include "SysExcept.h"

/* The chain head the calling thread's protected regions use; null when it has none. */
EXCEPTION_FRAME **SysExceptCurrentChainHead(void);
/* Called around the dispatch of CH_COMM_CYCLE so that a thread that is no task gets a chain. */
void SysExceptSetCommCycleDispatch(int bActive);
/* Keeps the task layer's control signals deliverable in a crashed thread's mask. */
void SysExceptUnblockTaskSignals(sigset_t *pMask);
