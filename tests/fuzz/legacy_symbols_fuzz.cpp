// Fuzz target of the legacy symbol list manager's reader of binary symbol files: every input, of
// any size, is parsed from an exact-size heap copy; a parsed list is sorted, searched and released,
// and what it owns must stay within a small multiple of the file's size.
#include <stdlib.h>
#include <string.h>

#include "SymbolListMan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    RTS_UI8 *image = static_cast<RTS_UI8 *>(malloc(size != 0 ? size : 1));
    memcpy(image, data, size);
    SYMYOVA_SYMBOL_LIST list = {};
    if (SymbolListMan::ParseBinarySymFile(image, size, &list)) {
        RTS_UI64 owned = list.ulSymbols * sizeof(SYMYOVA_SYMBOL_DESC);
        for (RTS_UI64 i = 0; i < list.ulSymbols; i++)
            owned += strlen(list.pSymbols[i].pszName) + strlen(list.pSymbols[i].pszTypeName) + 2;
        /* Eight text bytes per file byte and the slack, the descriptors at most one per 16 bytes. */
        if (owned > 8 * size + 0x10000 + (size / 16 + 1) * sizeof(SYMYOVA_SYMBOL_DESC) + list.ulSymbols * 2)
            abort();
        if (list.pTypeList == nullptr)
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
