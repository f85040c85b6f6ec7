// Symbols of the legacy symbol layer: a descriptor per variable, the type list of the symbol file
// and the per-channel symbol list that holds both.
#pragma once

#include "RtsTypes.h"
#include "YOVATypes.h"

#define SYMYOVA_PARSE_ERROR (-512)
#define SYMYOVA_SORT_ERROR (-514)
#define SYMYOVA_NO_TYPE (~0ull)
#define SYMYOVA_BAD_COMM (-501)
#define SYMYOVA_NO_LIST (-502)
#define SYMYOVA_NO_SYMBOLS (-503)
#define SYMYOVA_READ_PENDING (-509)

typedef struct tagSYMYOVA_SYMBOL_DESC {
    char *pszName;       /* owned */
    RTS_UI64 ulTypeId;   /* index in the type list; SYMYOVA_NO_TYPE for no variable or a direct address */
    char *pszTypeName;   /* owned, or in the list's pszTypeTexts */
    RTS_UI16 usArea;
    RTS_UI64 ulOffset;
    RTS_UI64 ulSize;
    RTS_UI16 usAccess;   /* 'b', 'r', 'w' or 'n' */
    RTS_UI8 byElementSize; /* units of the byte swap for a big-endian controller; 0: none */
} SYMYOVA_SYMBOL_DESC;

typedef struct tagSYMYOVA_MEMBER {
    char *pszName; /* owned */
    RTS_UI64 ulTypeId;
} SYMYOVA_MEMBER;

typedef struct tagSYMYOVA_STRUCT_DESC {
    RTS_UI64 ulMembers;
    SYMYOVA_MEMBER *pMembers;
} SYMYOVA_STRUCT_DESC;

typedef struct tagSYMYOVA_RANGE {
    RTS_I64 lLower;
    RTS_I64 lUpper;
} SYMYOVA_RANGE;

typedef struct tagSYMYOVA_ARRAY_DESC {
    RTS_UI64 ulElementType;
    RTS_UI64 ulDimensions;
    SYMYOVA_RANGE *pRanges;
} SYMYOVA_ARRAY_DESC;

typedef struct tagSYMYOVA_TYPE_INFO {
    RTS_UI64 ulTypeClass;
    RTS_UI64 ulSize;
    char *pszName; /* owned */
    void *pDesc;   /* SYMYOVA_STRUCT_DESC (class 11), SYMYOVA_ARRAY_DESC (class 9), RTS_UI64 (13, 23), or null */
} SYMYOVA_TYPE_INFO;

typedef struct tagSYMYOVA_TYPE_LIST {
    RTS_UI64 ulCount;
    RTS_UI64 ulReserved;
    SYMYOVA_TYPE_INFO *pTypes;
} SYMYOVA_TYPE_LIST;

typedef struct tagSYMYOVA_SYMBOL_LIST {
    RTS_I64 lProjectId;
    SYMYOVA_SYMBOL_DESC *pSymbols;
    RTS_UI64 ulSymbols;
    SYMYOVA_TYPE_LIST *pTypeList;
    RTS_I64 lLastError;
    /* The channel's side (lists of an open channel; all 0 and channel -1 for an offline list). */
    RTS_I64 lChannel;
    RTS_UI8 bBigEndian;
    RTS_UI8 bProjectCheck;  /* variable lists ask the project state before each request */
    RTS_UI8 bDirectOnly;    /* direct addresses only: a changed project is accepted */
    RTS_UI8 bLog;           /* the channel was opened with logging */
    RTS_UI64 ulCommBufferSize;
    RTS_UI64 ulSearchCursor;
    void *pPendingRead;     /* variable list whose read is outstanding */
    void *pPendingWrite;    /* variable list whose write is outstanding */
    void *pLastWrite;       /* variable list of the most recent write */
    const YOVADeviceDesc *pDevice;
    RTS_I64 lLastWriteStatus; /* status of a last write whose list is gone (a temporary one) */
    RTS_UI8 bLastWriteKept;
    void *pRetired;         /* descriptor arrays replaced by longer copies, freed with the symbols */
    char *pszTypeTexts;     /* the type texts of a symbol file, once each, shared by its variables */
    RTS_UI64 ulTypeTextsSize;
} SYMYOVA_SYMBOL_LIST;

#ifdef __cplusplus
extern "C" {
#endif
/* Last error of a channel (the channel manager's), or the process-wide one for channel -1. */
void SymYOVASetLastError(RTS_I64 channel, RTS_I64 code);
RTS_I64 SymYOVAGetLastError(RTS_I64 channel);
#ifdef __cplusplus
}
#endif
