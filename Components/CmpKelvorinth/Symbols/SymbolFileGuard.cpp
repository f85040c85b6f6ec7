// Symbol file guard: a candidate is resolved to its canonical path and accepted only below the
// canonical symbol base directory.
#include "SymbolFileGuard.h"
#include "CmpSettings.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {
// Resolves the candidate and the configured base directory with realpath, compares the two
// canonical texts, and hands the candidate's canonical path out only on a match.
constexpr RTS_I32 kSettingSize = 512;
}

SymbolFilePlace SymbolFileConfine(const char *pszCandidate, char *pszOut, size_t nOut)
{
    // Emptied before any check, so each result other than Inside leaves an empty text.
    if (pszOut != nullptr && nOut > 0)
        pszOut[0] = '\0';
    if (pszCandidate == nullptr || pszOut == nullptr)
        return SymbolFilePlace::Missing;
    char szBase[kSettingSize] = {};
    RTS_I32 len = sizeof(szBase);
    SettgGetStringValue(KELVORINTH_SETTINGS_SECTION, KELVORINTH_KEY_SYMBOL_BASE_DIR, szBase, &len,
                        KELVORINTH_DEFAULT_SYMBOL_BASE_DIR, 0);
    if (szBase[0] == '\0')
        snprintf(szBase, sizeof(szBase), "%s", KELVORINTH_DEFAULT_SYMBOL_BASE_DIR);
    char real[PATH_MAX];
    if (realpath(pszCandidate, real) == nullptr)
        return access(pszCandidate, F_OK) == 0 ? SymbolFilePlace::Outside : SymbolFilePlace::Missing;
    char base[PATH_MAX];
    if (realpath(szBase, base) == nullptr)
        return SymbolFilePlace::Outside;
    size_t n = strlen(base);
    // The character behind the prefix must be a slash: with base /data/sym, /data/sym/a matches
    // and /data/symbols/a does not. The root directory already ends in its slash, so it is matched
    // separately.
    bool inside = strncmp(real, base, n) == 0 && (real[n] == '/' || (n == 1 && base[0] == '/'));
    if (!inside || strlen(real) >= nOut)
        return SymbolFilePlace::Outside;
    strcpy(pszOut, real);
    return SymbolFilePlace::Inside;
}
