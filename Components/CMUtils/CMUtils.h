// The kernel's utility library: bounded string copies and formatting, numbers, versions, byte
// arrays, GUID texts, growable strings, wide strings and UTF conversion, the argument tokenizer,
// binary search, the build date and the chained hash table. Everything here is stateless and may
// be called from any thread (a hash table serialises itself through its own lock).
#pragma once

#include "RtsTypes.h"
#include "RtcDate.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- bounded copies and lengths ---- */

RTS_RESULT CMUtlSafeStrCpy(char *pszDest, RTS_SIZE nDestSize, const char *pszSrc);
RTS_RESULT CMUtlSafeStrCpy2(char *pszDest, RTS_SIZE nDestSize, const char *pszSrc, RTS_UI32 ulOptions);
RTS_RESULT CMUtlSafeStrNCpy(char *pszDest, RTS_SIZE nDestSize, const char *pszSrc, RTS_SIZE n);
RTS_RESULT CMUtlSafeStrCat(char *pszDest, RTS_SIZE nDestSize, const char *pszSrc);
RTS_SIZE CMUtlStrLen(const char *psz);
RTS_SIZE CMUtlStrNLen(const char *psz, RTS_SIZE n);
void *CMUtlMemCpy(void *pDest, const void *pSrc, RTS_SIZE n);
RTS_RESULT CMUtlSafeMemCpy(void *pDest, RTS_SIZE nDestSize, const void *pSrc, RTS_SIZE n);
RTS_RESULT CMUtlSafeMemMove(void *pDest, RTS_SIZE nDestSize, const void *pSrc, RTS_SIZE n);

/* ---- formatting (printf format language) ---- */

RTS_RESULT CMUtlvsnprintf(char *pszBuffer, RTS_SIZE nSize, const char *pszFormat, va_list argList)
    __attribute__((format(printf, 3, 0)));
RTS_RESULT CMUtlsnprintf(char *pszBuffer, RTS_SIZE nSize, const char *pszFormat, ...)
    __attribute__((format(printf, 3, 4)));
/* Return the length the full text would have (negative when the formatter failed). */
RTS_I32 CMUtlvsnprintf2(char *pszBuffer, RTS_SIZE nSize, RTS_RESULT *pResult, const char *pszFormat, va_list argList)
    __attribute__((format(printf, 4, 0)));
RTS_I32 CMUtlsnprintf2(char *pszBuffer, RTS_SIZE nSize, RTS_RESULT *pResult, const char *pszFormat, ...)
    __attribute__((format(printf, 4, 5)));

/* ---- case and search ---- */

int CMUtlStrICmp(const char *pszA, const char *pszB);
int CMUtlStrNICmp(const char *pszA, const char *pszB, RTS_SIZE n);
char *CMUtlStrIStr(const char *pszText, const char *pszPattern);
char *CMUtlStrRChr(const char *pszFirst, const char *pszStart, char c);
char *CMUtlStrlwr(char *psz);
char *CMUtlStrupr(char *psz);
char *CMUtlStrToLower(char *psz);
char *CMUtlStrToUpper(char *psz);
char *CMUtlStrrev(char *psz);
char *CMUtlSkipWhiteSpace(const char *psz);

/* ---- numbers and versions ---- */

char *CMUtlLtoa(RTS_I32 value, char *pszBuffer, RTS_I32 nSize, RTS_I32 radix, RTS_RESULT *pResult);
char *CMUtlUltoa(RTS_UI32 value, char *pszBuffer, RTS_I32 nSize, RTS_I32 radix, RTS_RESULT *pResult);
RTS_RESULT CMUtlVersionToString(RTS_UI32 ulVersion, char *pszBuffer, RTS_SIZE nSize);
RTS_RESULT CMUtlStringToVersion(const char *pszVersion, RTS_UI32 *pulVersion);
/* *pnSize: in the buffer size, out the used size (2 x count + 1). */
RTS_RESULT CMUtlByteArrayToString(const RTS_UI8 *pBytes, RTS_SIZE nCount, char *pszBuffer, RTS_SIZE *pnSize);
/* *pnSize: in the buffer size, out the number of bytes written. */
RTS_RESULT CMUtlStringToByteArray(const char *pszHex, RTS_UI8 *pBuffer, RTS_SIZE *pnSize);

/* ---- GUIDs ---- */

#define CMUTL_GUID_TEXT_LEN 36
RTS_RESULT CMUtlGUIDToString(const RTS_GUID *pGuid, char *pszBuffer, RTS_SIZE nSize);
RTS_RESULT CMUtlStringToGUID(const char *pszGuid, RTS_GUID *pGuid);

/* ---- growable strings ---- */

#define CM_STRING_INLINE_SIZE 128
#define CM_STRING_FLAG_INLINE 0x1u
#define CM_STRING_FLAG_HEAP 0x2u
#define CM_STRING_FLAG_CREATED 0x10000u

typedef struct tagCM_STRING {
    union {
        char szInline[CM_STRING_INLINE_SIZE]; /* the text while it fits */
        char *pszHeap;                        /* the heap block once flag 0x2 is set */
    } text;
    RTS_UI64 nCapacity;     /* bytes for the text and its NUL; 0 when not created */
    const char *pszMemTag;  /* owner of the heap block */
    RTS_UI32 ulFlags;
} CM_STRING;

RTS_RESULT CMStringCreate(CM_STRING *pString, const char *pszMemTag, const char *pszText);
RTS_RESULT CMStringCreate2(CM_STRING *pString, const char *pszMemTag, const char *pszText, int bForceHeap);
RTS_RESULT CMStringCreate3(CM_STRING *pString, const char *pszMemTag, RTS_UI64 nSize, int bForceHeap);
RTS_RESULT CMStringDelete(CM_STRING *pString);
RTS_RESULT CMStringExtend(CM_STRING *pString, RTS_UI64 nSize);
RTS_RESULT CMStringCopy(CM_STRING *pString, const char *pszText, RTS_UI64 n);
RTS_RESULT CMStringCopy2(CM_STRING *pString, const char *pszText);
RTS_RESULT CMStringCat(CM_STRING *pString, const char *pszText);

/* The text of a string: the heap block, the inline area, or an empty text for no record. */
static inline const char *CMStringGetText(const CM_STRING *pString)
{
    if (pString == NULL)
        return "";
    return (pString->ulFlags & CM_STRING_FLAG_HEAP) ? pString->text.pszHeap : pString->text.szInline;
}

/* ---- wide strings (16-bit units; sizes count units) ---- */

RTS_SIZE CMUtlwstrlen(const RTS_WCHAR *pwsz);
RTS_I32 CMUtlwstrcmp(const RTS_WCHAR *pwszA, const RTS_WCHAR *pwszB);
RTS_I32 CMUtlwstrncmp(const RTS_WCHAR *pwszA, const RTS_WCHAR *pwszB, RTS_SIZE n);
RTS_RESULT CMUtlwstrcpy(RTS_WCHAR *pwszDest, RTS_UI64 nUnits, const RTS_WCHAR *pwszSrc);
RTS_RESULT CMUtlwstrcat(RTS_WCHAR *pwszDest, RTS_UI64 nUnits, const RTS_WCHAR *pwszSrc);
RTS_RESULT CMUtlwstrncpy(RTS_WCHAR *pwszDest, RTS_UI64 nUnits, const RTS_WCHAR *pwszSrc, RTS_UI64 n);
RTS_WCHAR *CMUtlwtolower(RTS_WCHAR *pwsz);
RTS_WCHAR *CMUtlwtoupper(RTS_WCHAR *pwsz);
RTS_WCHAR *CMUtlwstrchr(const RTS_WCHAR *pwsz, RTS_WCHAR c);
RTS_RESULT CMUtlStrToW(const char *psz, RTS_WCHAR *pwszDest, RTS_UI64 nUnits);
RTS_RESULT CMUtlWToStr(const RTS_WCHAR *pwsz, char *pszDest, RTS_UI64 nSize);

RTS_SIZE CMUtlcwstrlen(const RTS_WCHAR *pwsz);
RTS_I32 CMUtlcwstrcmp(const RTS_WCHAR *pwszA, const RTS_WCHAR *pwszB);
RTS_RESULT CMUtlcwstrcpy(RTS_WCHAR *pwszDest, RTS_UI64 nUnits, const RTS_WCHAR *pwszSrc);
RTS_RESULT CMUtlcwstrcat(RTS_WCHAR *pwszDest, RTS_UI64 nUnits, const RTS_WCHAR *pwszSrc);
RTS_RESULT CMUtlcwstrncpy(RTS_WCHAR *pwszDest, RTS_UI64 nUnits, const RTS_WCHAR *pwszSrc, RTS_UI64 n);
RTS_WCHAR *CMUtlcwtolower(RTS_WCHAR *pwsz);
RTS_WCHAR *CMUtlcwtoupper(RTS_WCHAR *pwsz);
RTS_WCHAR *CMUtlcwstrchr(const RTS_WCHAR *pwsz, RTS_WCHAR c);
RTS_RESULT CMUtlStrToCW(const char *psz, RTS_WCHAR *pwszDest, RTS_UI64 nUnits);
RTS_RESULT CMUtlCWToStr(const RTS_WCHAR *pwsz, char *pszDest, RTS_UI64 nSize);

/* ---- UTF-8 / UTF-16 ---- */

RTS_RESULT CMUtlCheckUtf16Encoding(const RTS_WCHAR *pwsz, RTS_UI64 nUnits);
RTS_RESULT CMUtlCheckUtf8Encoding(const char *psz, RTS_UI64 nSize);
RTS_RESULT CMUtlWToUtf8(const RTS_WCHAR *pwszSrc, RTS_UI64 nUnits, char *pszDest, RTS_UI64 nDestSize);
RTS_RESULT CMUtlUtf8ToW(const char *pszSrc, RTS_UI64 nSize, RTS_WCHAR *pwszDest, RTS_UI64 nDestUnits);

/* ---- argument tokenizer, binary search, build date ---- */

/* *pnCount: in the capacity of ppszArgs (all bits set with no array: count only), out the number
   of arguments. The line is modified. */
#define CMUTL_TOKENIZER_COUNT_ONLY (~(RTS_UI64)0)
RTS_RESULT CMUtlArgumentTokenizer(char *pszLine, char **ppszArgs, RTS_UI64 *pnCount, const char *pszSeparator);
RTS_I64 CMUtlBinarySearch_UI32(const void *pTable, RTS_UI64 nTableSize, RTS_UI64 nRowSize, RTS_UI64 nKeyOffset,
                               RTS_UI64 nFirstIndex, RTS_UI32 ulKey, RTS_RESULT *pResult);
RTS_RESULT CMUtlGetBuildDate(RTC_DATE *pDate);

/* ---- hash table ---- */

#define CMUTL_HASH_FLAG_ALLOCATED_BUCKETS 0x1u
#define CMUTL_HASH_OPT_INTERRUPT_GUARD 0x2u
#define CMUTL_HASH_OPT_NO_LOCK 0x4u
#define CMUTL_HASH_FLAG_CUSTOM_FUNCTIONS 0x8u

#define CMUTL_HASH_NODE_KEY_INLINE 0x1u
#define CMUTL_HASH_NODE_KEY_POINTER 0x2u
#define CMUTL_HASH_NODE_KEY_COPY 0x100u  /* the key is a copy allocated by the table */
#define CMUTL_HASH_NODE_ALLOCATED 0x200u /* the node was allocated by the table */

#define CMUTL_HASH_INLINE_KEY_SIZE 8

typedef RTS_UI64 (*PF_CMUTL_HASH_FUNCTION)(const void *pKey, RTS_UI64 nKeyLength);
/* Nonzero when the two keys are equal. */
typedef int (*PF_CMUTL_HASH_COMPARE)(const void *pNodeKey, RTS_UI64 nNodeKeyLength, const void *pKey, RTS_UI64 nKeyLength);

typedef struct tagCMUTL_HASH_NODE {
    void *pUser;
    RTS_UI64 nKeyLength;
    union {
        RTS_UI8 inlineKey[CMUTL_HASH_INLINE_KEY_SIZE];
        const void *pKey;
    } key;
    struct tagCMUTL_HASH_NODE *pNext;
    RTS_UI32 ulFlags;
} CMUTL_HASH_NODE;

typedef struct tagCMUTL_HASH_TABLE {
    RTS_HANDLE hLock; /* RTS_INVALID_HANDLE without a lock */
    CMUTL_HASH_NODE **ppBuckets;
    RTS_UI64 nBuckets;
    const char *pszMemTag;
    RTS_UI32 ulFlags;
    PF_CMUTL_HASH_FUNCTION pfHash;
    PF_CMUTL_HASH_COMPARE pfCompare;
} CMUTL_HASH_TABLE;

/* Returns nonzero to end the walk. */
typedef int (*PF_CMUTL_HASH_ITERATE)(CMUTL_HASH_NODE *pNode, void *pParam);

RTS_RESULT CMUtlHashCreate(CMUTL_HASH_TABLE *pTable, RTS_UI64 nBuckets, const char *pszMemTag);
RTS_RESULT CMUtlHashCreate2(CMUTL_HASH_TABLE *pTable, RTS_UI64 nBuckets, CMUTL_HASH_NODE **ppBuckets, const char *pszMemTag);
RTS_RESULT CMUtlHashCreate3(CMUTL_HASH_TABLE *pTable, RTS_UI64 nBuckets, CMUTL_HASH_NODE **ppBuckets, RTS_UI32 ulOptions,
                            const char *pszMemTag);
RTS_RESULT CMUtlHashCreate4(CMUTL_HASH_TABLE *pTable, RTS_UI64 nBuckets, CMUTL_HASH_NODE **ppBuckets, RTS_UI32 ulOptions,
                            PF_CMUTL_HASH_FUNCTION pfHash, PF_CMUTL_HASH_COMPARE pfCompare, const char *pszMemTag);
RTS_RESULT CMUtlHashDelete(CMUTL_HASH_TABLE *pTable);
RTS_RESULT CMUtlHashInsert(CMUTL_HASH_TABLE *pTable, const void *pKey, RTS_UI64 nKeyLength, int bCopyKey, void *pUser);
RTS_RESULT CMUtlHashInsert2(CMUTL_HASH_TABLE *pTable, CMUTL_HASH_NODE *pNode, const void *pKey, RTS_UI64 nKeyLength,
                            int bCopyKey, void *pUser);
CMUTL_HASH_NODE *CMUtlHashSearch(CMUTL_HASH_TABLE *pTable, const void *pKey, RTS_UI64 nKeyLength, RTS_RESULT *pResult);
RTS_RESULT CMUtlHashRemove(CMUTL_HASH_TABLE *pTable, CMUTL_HASH_NODE *pNode);
RTS_RESULT CMUtlHashRemove2(CMUTL_HASH_TABLE *pTable, const void *pKey, RTS_UI64 nKeyLength);
RTS_RESULT CMUtlHashIterate(CMUTL_HASH_TABLE *pTable, PF_CMUTL_HASH_ITERATE pfCallback, void *pParam);

/* The key bytes of a node (in place or by pointer). */
static inline const void *CMUtlHashNodeKey(const CMUTL_HASH_NODE *pNode)
{
    return (pNode->ulFlags & CMUTL_HASH_NODE_KEY_INLINE) ? (const void *)pNode->key.inlineKey : pNode->key.pKey;
}

#ifdef __cplusplus
}
static_assert(sizeof(CM_STRING) == 152);
static_assert(offsetof(CM_STRING, nCapacity) == 128);
static_assert(offsetof(CM_STRING, pszMemTag) == 136);
static_assert(offsetof(CM_STRING, ulFlags) == 144);
static_assert(sizeof(CMUTL_HASH_NODE) == 40);
static_assert(offsetof(CMUTL_HASH_NODE, nKeyLength) == 8);
static_assert(offsetof(CMUTL_HASH_NODE, key) == 16);
static_assert(offsetof(CMUTL_HASH_NODE, pNext) == 24);
static_assert(offsetof(CMUTL_HASH_NODE, ulFlags) == 32);
static_assert(offsetof(CMUTL_HASH_TABLE, ppBuckets) == 8);
static_assert(offsetof(CMUTL_HASH_TABLE, nBuckets) == 16);
static_assert(offsetof(CMUTL_HASH_TABLE, pszMemTag) == 24);
static_assert(offsetof(CMUTL_HASH_TABLE, ulFlags) == 32);
static_assert(offsetof(CMUTL_HASH_TABLE, pfHash) == 40);
static_assert(offsetof(CMUTL_HASH_TABLE, pfCompare) == 48);
#endif
