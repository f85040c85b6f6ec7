// Fuzz target of the binary symbol file reader: every input is parsed from an exact-size heap copy
// (a read past its end is caught), and a parsed table is sorted, looked up and released.
#include <stdlib.h>
#include <string.h>

#include "PLCComSim.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 0x10000u)
        return 0;
    RTS_UI8 *image = (RTS_UI8 *)malloc(size != 0 ? size : 1);
    memcpy(image, data, size);
    static CPLCComSim s_sim(nullptr, nullptr, nullptr);
    SdbSymbolInfo info{};
    RTS_UI16 highest = 0;
    if (s_sim.ParseBinarySymFile(image, size, &info, &highest)) {
        s_sim.SortSymbolList(info.pSymbols, (RTS_I64)info.ulNumOfSymbols);
        for (RTS_UI64 i = 0; i < info.ulNumOfSymbols; i++) {
            (void)strlen(info.pSymbols[i].pszName);
            (void)strlen(info.pSymbols[i].pszType);
            SymbolEntryFree(&info.pSymbols[i]);
        }
        delete[] info.pSymbols;
    }
    free(image);
    return 0;
}
