// Binary symbol file of an offline project: little-endian numbers, no padding. A file header, then
// blocks (type list, variable list, others skipped by their length), each followed by its records.
#pragma once

#include "RtsTypes.h"

#include <stddef.h>

#define SDB_KIND_FILE 1u
#define SDB_KIND_TYPE_LIST 2u
#define SDB_KIND_VAR_LIST 3u
#define SDB_KIND_TYPE 4u
#define SDB_KIND_VAR 5u
#define SDB_VERSION_MAX 1u

#define SDB_CLASS_ARRAY 9u
#define SDB_CLASS_STRUCT 11u
#define SDB_CLASS_EXTRA1 13u /* carries one u64 */
#define SDB_CLASS_EXTRA2 23u /* carries one u64 */
#define SDB_CLASS_NONE 24u   /* a type slot without a type record */

#pragma pack(push, 1)
typedef struct tagSDB_FILE_HEADER {
    RTS_UI64 ulKind; /* 1 */
    RTS_UI64 ulHeaderLength;
    RTS_UI64 ulVersion;
    RTS_UI64 ulProjectId;
} SDB_FILE_HEADER;

typedef struct tagSDB_BLOCK_HEADER {
    RTS_UI64 ulKind;
    RTS_UI64 ulBlockLength; /* from the block header's start to the next block */
    RTS_UI64 ulUnused;
    RTS_UI64 ulCount;
} SDB_BLOCK_HEADER;

/* Head of a type record; the name (ulNameLength bytes) and the class data follow. */
typedef struct tagSDBT_TYPE {
    RTS_UI64 ulKind; /* 4 */
    RTS_UI64 ulRecordLength;
    RTS_UI64 ulTypeClass;
    RTS_UI64 ulSize;
    RTS_UI16 usNameLength;
} SDBT_TYPE;

/* Head of a variable record (and of a structure member); the name follows. */
typedef struct tagSDBT_VAR {
    RTS_UI64 ulKind; /* 5 */
    RTS_UI64 ulRecordLength;
    RTS_UI64 ulTypeIndex;
    RTS_UI64 ulUnused;
    RTS_UI16 usAccess;
    RTS_UI16 usPouRef;
    RTS_UI64 ulOffset;
    RTS_UI16 usNameLength;
} SDBT_VAR;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(SDB_FILE_HEADER) == 32 && offsetof(SDB_FILE_HEADER, ulProjectId) == 24);
static_assert(sizeof(SDB_BLOCK_HEADER) == 32 && offsetof(SDB_BLOCK_HEADER, ulCount) == 24);
static_assert(sizeof(SDBT_TYPE) == 34 && offsetof(SDBT_TYPE, usNameLength) == 32);
static_assert(sizeof(SDBT_VAR) == 46 && offsetof(SDBT_VAR, usPouRef) == 34 && offsetof(SDBT_VAR, ulOffset) == 36 &&
              offsetof(SDBT_VAR, usNameLength) == 44);
#endif
