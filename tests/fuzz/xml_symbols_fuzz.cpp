// Fuzz target of the XML symbol configuration reader: every input is written to a file and read in
// the mode its first byte picks (simulation or monitoring, arrays expanded or not), with a small
// expansion budget; a table read must hold no more symbols than its nodes and the budget allow, and
// a refused one hands out nothing.
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <string>

#include "CmpMemPool.h"
#include "CmpSettings.h"
#include "FuzzSystemDir.h"
#include "XmlSymbolParser.h"

namespace {

constexpr RTS_I32 kBudget = 20000;

/* The file inputs are written to, in a folder whose settings give the expansion its budget. */
const std::string &File()
{
    static const std::string s_file = [] {
        CmpMemPool__HookFunction(CH_INIT_SYSTEM, 0, 0);
        const std::string cfg = fuzzsys::MakeConfig("xmlsymfuzz");
        std::ofstream(cfg, std::ios::app) << "[CmpKelvorinth]\n" << XMLSYM_KEY_EXPANSION_BUDGET << "=" << kBudget << "\n";
        COMPONENT_INIT_RECORD rec = {};
        CmpSettings__Entry(&rec);
        if (SettgSetDatabaseName(cfg.c_str()) != ERR_OK)
            abort();
        atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(fuzzsys::Dir(), ec);
        });
        return fuzzsys::Dir() + "/input.xml";
    }();
    return s_file;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string &file = File();
    const RTS_UI8 mode = size > 0 ? data[0] : 0;
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        if (size > 1)
            out.write(reinterpret_cast<const char *>(data + 1), static_cast<std::streamsize>(size - 1));
    }
    CXmlSymbolParser p(file.c_str(), mode & 1, (mode >> 1) & 1, (mode >> 2) & 1);
    SymbolEntry *syms = reinterpret_cast<SymbolEntry *>(1);
    RTS_UI64 count = 7;
    PlcTypeDesc *types = nullptr;
    RTS_UI64 numTypes = 0;
    char *app = nullptr;
    RTS_GUID *guid = nullptr;
    char **addrs = nullptr;
    RTS_UI64 total = 0;
    const long r = p.Parse(&syms, &count, &types, &numTypes, &app, &guid, &addrs, &total);
    if (r == 0) {
        /* Every node is an element of at least a few bytes; the expansion adds at most the budget. */
        if (count > size + static_cast<RTS_UI64>(kBudget))
            abort();
        for (RTS_UI64 i = 0; i < count; i++) {
            (void)strlen(syms[i].pszName);
            (void)strlen(syms[i].pszType);
            if (addrs[i] != nullptr)
                (void)strlen(addrs[i]);
        }
        for (RTS_UI64 i = 0; i < numTypes; i++)
            (void)strlen(types[i].pszName);
    } else if (syms != reinterpret_cast<SymbolEntry *>(1) || count != 7) {
        abort();
    }
    p.FreeTypeList();
    return 0;
}
