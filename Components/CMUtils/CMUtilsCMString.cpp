// Growable strings: the text stays in the record's 128-byte area while it fits and moves to a heap
// block of exactly the needed size when it grows; it never shrinks or moves back.
#include "CMUtils.h"
#include "CMUtilsInternal.h"

#include <cstring>

namespace {

inline bool IsCreated(const CM_STRING *s)
{
    return s->ulFlags != 0 && s->nCapacity != 0;
}

inline char *Text(CM_STRING *s)
{
    return (s->ulFlags & CM_STRING_FLAG_HEAP) ? s->text.pszHeap : s->text.szInline;
}

/* Grows the string to hold nSize bytes; keeps the text and capacity when no block can be had. */
RTS_RESULT Grow(CM_STRING *s, RTS_UI64 nSize)
{
    if (s->nCapacity >= nSize)
        return ERR_OK;
    char *block = static_cast<char *>(cmutl::Alloc(s->pszMemTag, nSize));
    if (block == nullptr)
        return ERR_NOMEMORY;
    /* The old text fits: it is shorter than the old capacity, which is below nSize. */
    const char *old = Text(s);
    std::memcpy(block, old, strnlen(old, s->nCapacity - 1));
    if (s->ulFlags & CM_STRING_FLAG_HEAP)
        cmutl::Free(s->pszMemTag, s->text.pszHeap);
    std::memset(s->text.szInline, 0, sizeof(s->text.szInline));
    s->text.pszHeap = block;
    s->ulFlags = (s->ulFlags & ~CM_STRING_FLAG_INLINE) | CM_STRING_FLAG_HEAP;
    s->nCapacity = nSize;
    return ERR_OK;
}

} // namespace

extern "C" {

RTS_RESULT CMStringCreate(CM_STRING *pString, const char *pszMemTag, const char *pszText)
{
    return CMStringCreate2(pString, pszMemTag, pszText, 0);
}

RTS_RESULT CMStringCreate2(CM_STRING *pString, const char *pszMemTag, const char *pszText, int bForceHeap)
{
    if (pString == nullptr)
        return ERR_PARAMETER;
    std::memset(pString, 0, sizeof(*pString));
    RTS_UI64 size = pszText ? std::strlen(pszText) + 1 : 0;
    RTS_RESULT result = CMStringCreate3(pString, pszMemTag, size, bForceHeap);
    if (result != ERR_OK)
        return result;
    if (pszText == nullptr)
        return ERR_OK;
    return CMUtlSafeStrCpy(Text(pString), pString->nCapacity, pszText);
}

RTS_RESULT CMStringCreate3(CM_STRING *pString, const char *pszMemTag, RTS_UI64 nSize, int bForceHeap)
{
    if (pString == nullptr)
        return ERR_PARAMETER;
    std::memset(pString, 0, sizeof(*pString));
    if (nSize > CM_STRING_INLINE_SIZE || bForceHeap) {
        /* A forced heap string with no text still gets a block for its terminator. */
        RTS_UI64 size = nSize ? nSize : 1;
        char *block = static_cast<char *>(cmutl::Alloc(pszMemTag, size));
        if (block == nullptr)
            return ERR_NOMEMORY;
        pString->text.pszHeap = block;
        pString->ulFlags = CM_STRING_FLAG_HEAP;
        pString->nCapacity = size;
    } else {
        pString->ulFlags = CM_STRING_FLAG_INLINE;
        pString->nCapacity = CM_STRING_INLINE_SIZE;
    }
    pString->ulFlags |= CM_STRING_FLAG_CREATED;
    pString->pszMemTag = pszMemTag;
    return ERR_OK;
}

RTS_RESULT CMStringDelete(CM_STRING *pString)
{
    if (pString == nullptr)
        return ERR_PARAMETER;
    if (!IsCreated(pString))
        return ERR_NOTINITIALIZED;
    if ((pString->ulFlags & CM_STRING_FLAG_HEAP) && pString->text.pszHeap != nullptr)
        cmutl::Free(pString->pszMemTag, pString->text.pszHeap);
    std::memset(pString, 0, sizeof(*pString));
    return ERR_OK;
}

RTS_RESULT CMStringExtend(CM_STRING *pString, RTS_UI64 nSize)
{
    if (pString == nullptr)
        return ERR_PARAMETER;
    if (!IsCreated(pString))
        return ERR_NOTINITIALIZED;
    return Grow(pString, nSize);
}

RTS_RESULT CMStringCopy(CM_STRING *pString, const char *pszText, RTS_UI64 n)
{
    if (pString == nullptr || pszText == nullptr)
        return ERR_PARAMETER;
    if (!IsCreated(pString))
        return ERR_NOTINITIALIZED;
    RTS_UI64 len = std::strlen(pszText);
    RTS_UI64 take = n < len ? n : len;
    RTS_RESULT result = Grow(pString, take + 1);
    if (result != ERR_OK)
        return result;
    /* Only the first n characters are taken: a shorter n asks for a shorter text. */
    return CMUtlSafeStrNCpy(Text(pString), pString->nCapacity, pszText, take);
}

RTS_RESULT CMStringCopy2(CM_STRING *pString, const char *pszText)
{
    if (pszText == nullptr)
        return ERR_PARAMETER;
    return CMStringCopy(pString, pszText, std::strlen(pszText));
}

RTS_RESULT CMStringCat(CM_STRING *pString, const char *pszText)
{
    if (pString == nullptr || pszText == nullptr)
        return ERR_PARAMETER;
    if (!IsCreated(pString))
        return ERR_NOTINITIALIZED;
    char *text = Text(pString);
    RTS_UI64 cur = strnlen(text, pString->nCapacity);
    RTS_RESULT result = Grow(pString, cur + std::strlen(pszText) + 1);
    if (result != ERR_OK)
        return result;
    return CMUtlSafeStrCat(Text(pString), pString->nCapacity, pszText);
}

} // extern "C"
