// The guard every symbol file passes before a simulation opens it: the file must lie inside the
// symbol base directory (setting "SymbolFileBaseDirectory" of [CmpKelvorinth]), links resolved.
#pragma once

#include "RtsTypes.h"

#include <stddef.h>

/* Settings section and key of the directory symbol files must lie in. */
#define KELVORINTH_SETTINGS_SECTION "CmpKelvorinth"
#define KELVORINTH_KEY_SYMBOL_BASE_DIR "SymbolFileBaseDirectory"
#define KELVORINTH_DEFAULT_SYMBOL_BASE_DIR "symbols"

enum class SymbolFilePlace {
    Inside,  /* the canonical path was written to the output */
    Missing, /* there is no such file */
    Outside, /* the file exists but lies outside the base directory (or its path is too long) */
};

/* Where a candidate symbol file lies; with Inside its canonical path is in pszOut. */
SymbolFilePlace SymbolFileConfine(const char *pszCandidate, char *pszOut, size_t nOut);
