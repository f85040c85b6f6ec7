// Records of the V3 symbol table: one symbol (also a structure member or an expanded element) and one
// cached type description.
#pragma once

#include "RtsTypes.h"

#include <memory>
#include <string>
#include <vector>

struct V3SymbolRecord {
    RTS_I32 iTypeClass = 0;
    RTS_I16 sAccess = 0;
    RTS_UI64 ulSize = 0;
    RTS_UI64 ulInterface = 0;
    RTS_UI64 ulTypeNode = 0;
    std::string name;
    RTS_UI64 ulAddressBase = 0;
    std::vector<RTS_UI8> recalled;
    RTS_UI64 ulOffset = 0;
    RTS_UI64 ulAttributes = 0;
    /* Root handle of the tree the symbol was browsed in (variables defined by address send it). */
    RTS_UI64 ulRoot = 0xFFFFFFFFu;
};

struct V3TypeDesc {
    RTS_I16 sTypeClass = 0;
    RTS_UI64 ulSize = 0;
    RTS_UI64 ulMemorySize = 0;
    RTS_I16 sDimensions = 0;
    RTS_I32 bounds[3][2] = {};
    RTS_I32 lMemberCount = 0;
    std::vector<V3SymbolRecord> members;
    std::string typeName;
    RTS_UI64 ulElementTypeNode = 0;
};

/* One root of the controller's symbol tree: its handle and the 16 bytes sent with it. */
struct V3RootInfo {
    RTS_UI64 ulHandle = 0;
    RTS_UI8 info[16] = {};
};
