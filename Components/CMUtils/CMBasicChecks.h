// Start-up self tests: the build must match what every component and wire format assumes about
// type sizes, byte order, structure packing and the GUID text conversion.
#pragma once

#include "RtsTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when every check passed, else 0; each failure is printed and logged. */
int CMBasicChecks(void);
int CMCheckTypeSizes(void);
int CMCheckByteOrder(void);
int CMCheckPacking(void);
int CMCheckGuidStrings(void);

/* Prints "CMBasicChecks error: <format>\n" with the arguments and logs the message (LOG_ERROR). */
void CMBasicChecksError(RTS_UI32 ulInfoId, const char *pszFormat, ...) __attribute__((format(printf, 2, 3)));

/* One row of the type table: a maximum of 0 is not checked; bAtLeast accepts any larger size. */
typedef struct tagCM_BASIC_TYPE_ROW {
    RTS_UI32 ulInfoId;
    const char *pszType;
    unsigned long ulSize;
    unsigned long ulExpectedSize;
    unsigned long ulMax;
    unsigned long ulExpectedMax;
    int bAtLeast;
} CM_BASIC_TYPE_ROW;

/* The checks over given inputs, for the start-up checks above and for their tests. */
int CMCheckTypeRows(const CM_BASIC_TYPE_ROW *pRows, RTS_SIZE nRows);
typedef RTS_RESULT (*PF_CM_STRING_TO_GUID)(const char *pszGuid, RTS_GUID *pGuid);
typedef RTS_RESULT (*PF_CM_GUID_TO_STRING)(const RTS_GUID *pGuid, char *pszBuffer, RTS_SIZE nSize);
int CMCheckGuidStrings2(PF_CM_STRING_TO_GUID pfStringToGuid, PF_CM_GUID_TO_STRING pfGuidToString);

#ifdef __cplusplus
}
#endif
