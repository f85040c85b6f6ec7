// The legacy symbol list manager: parsing a binary symbol file into a symbol list, its type list,
// the name sort and search.
#pragma once

#include "SymYOVATypes.h"

namespace sdbread {
struct SdbType;
}

class SymbolListMan {
public:
    /* Parses the file image into the list (its symbols, type list and project id); on failure the
       list has no symbols. */
    static bool ParseBinarySymFile(const RTS_UI8 *pData, RTS_UI64 size, SYMYOVA_SYMBOL_LIST *pList);
    /* One type entry per parsed type record, in file order. */
    static bool FillTypeList(SYMYOVA_TYPE_LIST *pTypeList, const sdbread::SdbType *pTypes, RTS_UI64 count);
    /* Sorts by name, equal names in file order. */
    static bool Sort(SYMYOVA_SYMBOL_DESC *pSymbols, RTS_I64 count);
    /* Index of the first descriptor of the name, or count. */
    static RTS_UI64 Find(const char *pszName, const SYMYOVA_SYMBOL_DESC *pSymbols, RTS_UI64 count);
    /* Releases the symbols and the type list of the list. */
    static void ReleaseSymbols(SYMYOVA_SYMBOL_LIST *pList);
    static void ReleaseTypeList(SYMYOVA_TYPE_LIST *pTypeList);
};
