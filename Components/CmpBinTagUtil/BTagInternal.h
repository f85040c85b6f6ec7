// Internal to CmpBinTagUtil: the process-wide work buffer of buffered-file writers, set up and torn
// down by the component's hooks.
#pragma once

#include "RtsTypes.h"

#define BTAG_MEM_TAG "CmpBinTagUtil"
/* Largest minimum width of a size field a caller may ask for. */
#define BTAG_MAX_MIN_SIZE_FIELD_WIDTH 8u

#ifdef __cplusplus
extern "C" {
#endif

/* CH_INIT: the work buffer is the static area again, neither grown nor in use. */
void BTagWorkBufferInit(void);
/* CH_EXIT: a grown work buffer is freed. */
void BTagWorkBufferExit(void);
/* For tests: the current work buffer, its size and whether it grew onto the heap. */
void BTagWorkBufferGetInfo(RTS_UI8 **ppBuffer, RTS_UI32 *pulSize, int *pbGrown, int *pbInUse);

#ifdef __cplusplus
}
#endif
