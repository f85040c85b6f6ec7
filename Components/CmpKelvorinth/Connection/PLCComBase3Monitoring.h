// State of the monitoring services of a V3 connection: the symbol file in use with its parser,
// symbols, types and address texts, the application session and DataGUID; and the monitoring
// variable list with its entries, value buffers and read descriptors.
#pragma once

#include "PLCComBase3.h"
#include "XmlSymbolParser.h"

#include <string>
#include <vector>

/* Service group of the monitoring services and its services */
#define MONI_GROUP 27u
#define MONI_SERVICE_READ 1u
#define MONI_SERVICE_WRITE 2u
/* At most this many entries per list: the item index has 14 bits */
#define MONI_MAX_ENTRIES 0x3FFEu

struct MoniState {
    std::string path;
    std::string symbolAppName; /* learned from the file when "ApplicationName" is not given */
    CXmlSymbolParser *pParser = nullptr;
    SymbolEntry *pSymbols = nullptr;
    RTS_UI64 ulNumSymbols = 0;
    PlcTypeDesc *pTypes = nullptr;
    RTS_UI64 ulNumTypes = 0;
    char **ppszAddresses = nullptr;
    RTS_UI32 ulAppSession = 0;
    bool bSession = false;
    RTS_GUID dataGuid{};
};

struct MoniEntry {
    RTS_UI64 ulTypeId;
    RTS_UI32 ulSize;
    RTS_UI8 bySwapSize;
    const SymbolEntry *pSymbol; /* null: the entry has no symbol */
};

/* The list handle handed out is the address of this record. */
struct MoniVarList {
    RTS_UI64 ulCount;
    VarValue **ppValues;
    MoniEntry *pEntries;
    RTS_UI64 ulFlags;
    RTS_UI64 *pulDescLengths;
    RTS_UI8 **ppDescriptors;
    RTS_UI32 ulRights; /* 0x1 read, 0x2 write */
    /* The read items of all entries (index and size code, size, descriptor) encoded once, with
       the end of each entry's item (an entry without symbol has none); rebuilt when the entries
       or the byte order change. */
    std::vector<RTS_UI8> readItems;
    std::vector<RTS_UI32> itemEnds;
    bool bItemsSwapped = false;
};

#define MONI_RIGHT_READ 0x1u
#define MONI_RIGHT_WRITE 0x2u

/* The address part of a descriptor (wire/MonitoringAddress.h) written into capacity bytes; returns
   its length (5 or 7; 0 when capacity is short). */
RTS_UI32 MoniAddressBytes(const SymbolEntry &s, RTS_UI8 *pOut, size_t capacity);

/* True when MONISwapBytes knows the layout of the type code (else it refuses the value). */
bool MoniSwapKnown(RTS_UI64 ulTypeCode);
