// Owned texts of the client library's records: copies made with new[], released with delete[].
#pragma once

#include "RtsTypes.h"

#include <string.h>

#include <new>

inline char *TextDup(const char *psz)
{
    if (psz == nullptr)
        return nullptr;
    size_t n = strlen(psz) + 1;
    char *p = new (std::nothrow) char[n];
    if (p != nullptr)
        memcpy(p, psz, n);
    return p;
}

/* A copy of the first n bytes, terminated. */
inline char *TextDupN(const char *psz, size_t n)
{
    char *p = new (std::nothrow) char[n + 1];
    if (p != nullptr) {
        memcpy(p, psz, n);
        p[n] = '\0';
    }
    return p;
}

inline void TextFree(char *&psz)
{
    delete[] psz;
    psz = nullptr;
}
