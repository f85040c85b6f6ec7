// Fuzz target of the legacy symbol list manager's reader of binary symbol files: every input, of
// any size, is parsed from an exact-size heap copy; a parsed list is sorted, searched and released,
// and what it owns, descriptors and type list alike, must stay within the reader's budget.
#include <stdlib.h>
#include <string.h>

#include "SdbReader.h"
#include "SymbolListMan.h"

namespace {

/* Bytes the list owns: descriptors, names and type texts, and the type list with its names,
   members and ranges. */
RTS_UI64 OwnedBytes(const SYMYOVA_SYMBOL_LIST &l)
{
    RTS_UI64 n = l.ulSymbols * sizeof(SYMYOVA_SYMBOL_DESC);
    for (RTS_UI64 i = 0; i < l.ulSymbols; i++)
        n += strlen(l.pSymbols[i].pszName) + 1;
    n += l.ulTypeTextsSize; /* the type texts, once each */
    n += l.pTypeList->ulCount * sizeof(SYMYOVA_TYPE_INFO);
    for (RTS_UI64 i = 0; i < l.pTypeList->ulCount; i++) {
        const SYMYOVA_TYPE_INFO &t = l.pTypeList->pTypes[i];
        n += t.pszName != nullptr ? strlen(t.pszName) + 1 : 0;
        if (t.pDesc == nullptr)
            continue;
        if (t.ulTypeClass == SDB_CLASS_STRUCT) {
            const auto *s = static_cast<const SYMYOVA_STRUCT_DESC *>(t.pDesc);
            n += sizeof(*s) + s->ulMembers * sizeof(SYMYOVA_MEMBER);
            for (RTS_UI64 m = 0; m < s->ulMembers; m++)
                n += strlen(s->pMembers[m].pszName) + 1;
        } else if (t.ulTypeClass == SDB_CLASS_ARRAY) {
            const auto *a = static_cast<const SYMYOVA_ARRAY_DESC *>(t.pDesc);
            n += sizeof(*a) + a->ulDimensions * sizeof(SYMYOVA_RANGE);
        } else {
            n += sizeof(RTS_UI64);
        }
    }
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    RTS_UI8 *image = static_cast<RTS_UI8 *>(malloc(size != 0 ? size : 1));
    memcpy(image, data, size);
    SYMYOVA_SYMBOL_LIST list = {};
    if (SymbolListMan::ParseBinarySymFile(image, size, &list)) {
        if (list.pTypeList == nullptr)
            abort();
        if (OwnedBytes(list) > SDB_OWNED_PER_FILE_BYTE * size + SDB_OWNED_SLACK)
            abort();
        SymbolListMan::Sort(list.pSymbols, static_cast<RTS_I64>(list.ulSymbols));
        if (list.ulSymbols > 0) {
            const RTS_UI64 at = SymbolListMan::Find(list.pSymbols[list.ulSymbols / 2].pszName, list.pSymbols, list.ulSymbols);
            if (at >= list.ulSymbols)
                abort();
        }
    } else if (list.ulSymbols != 0 || list.pSymbols != nullptr || list.pTypeList != nullptr) {
        abort();
    }
    SymbolListMan::ReleaseSymbols(&list);
    free(image);
    return 0;
}
