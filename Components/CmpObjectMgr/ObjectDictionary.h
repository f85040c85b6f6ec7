// Internal to CmpObjectMgr: set-up and tear-down of the dictionary pool by the hooks, and a look at a
// dictionary's table for tests.
#pragma once

#include "RtsTypes.h"

#define OBJMAN_MEM_TAG "CmpObjectMgr"

#ifdef __cplusplus
extern "C" {
#endif

/* CH_INIT: creates the dictionary pool and empties the list. */
RTS_RESULT ObjManInit(void);
/* CH_EXIT: closes every dictionary still open and deletes the pool. */
RTS_RESULT ObjManExit(void);
RTS_RESULT ObjManGetTableInfo(RTS_HANDLE hDictionary, RTS_UI64 *pulBuckets, RTS_UI32 *pulKeyShift, RTS_UI32 *pulMask);

#ifdef __cplusplus
}
#endif
