// Fuzz target of the binary simulation's symbol file reader: every input, of any size, is parsed
// from an exact-size heap copy (a read past its end is caught); a parsed table must own no more
// than the reader's budget, and is sorted and released.
#include <stdlib.h>
#include <string.h>

#include "PLCComSim.h"
#include "SdbReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    RTS_UI8 *image = (RTS_UI8 *)malloc(size != 0 ? size : 1);
    memcpy(image, data, size);
    static CPLCComSim s_sim(nullptr, nullptr, nullptr);
    SdbSymbolInfo info{};
    RTS_UI16 highest = 0;
    if (s_sim.ParseBinarySymFile(image, size, &info, &highest)) {
        RTS_UI64 owned = info.ulNumOfSymbols * sizeof(SymbolEntry);
        for (RTS_UI64 i = 0; i < info.ulNumOfSymbols; i++)
            owned += strlen(info.pSymbols[i].pszName) + 1;
        owned += info.ulTypeTextsSize; /* the type texts, once each */
        if (owned > SDB_OWNED_PER_FILE_BYTE * size + SDB_OWNED_SLACK)
            abort();
        s_sim.SortSymbolList(info.pSymbols, (RTS_I64)info.ulNumOfSymbols);
        SdbSymbolInfoFree(&info);
    }
    free(image);
    return 0;
}
