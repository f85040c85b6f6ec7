// Reader of XML symbol configurations: types and a tree of variable nodes become a name-sorted
// symbol array, type descriptors and, per symbol, its direct-address text. Simulation mode gives
// every symbol a place in one value memory; monitoring mode keeps the places the file names.
#pragma once

#include "RtsTypes.h"
#include "PlcTypeDesc.h"
#include "SymbolStorage.h"
#include "TextArena.h"
#include "TypeTable.h"

#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

/* Flags of a node or member, ORed into the type code in monitoring mode. */
#define XMLSYM_FLAG_PROPERTY 0x100000u
#define XMLSYM_FLAG_REFERENCE 0x200000u /* reference or VAR_IN_OUT */

/* Symbols the expansion of arrays and structures may add to a configuration: setting
   [CmpKelvorinth] SymbolExpansionBudget (a value below 1 takes the default). The names of those
   symbols may take XMLSYM_NAME_BYTES_PER_SYMBOL bytes each on average. A configuration that would
   expand further is refused before anything is built, like a broken one. */
#define XMLSYM_KEY_EXPANSION_BUDGET "SymbolExpansionBudget"
#define XMLSYM_DEFAULT_EXPANSION_BUDGET 1000000
#define XMLSYM_NAME_BYTES_PER_SYMBOL 96u

/* What reading a configuration may build per byte of the file, beyond a slack: the reader's records
   and texts, the XML library's open elements, names and the largest element in hand, and the
   symbols of the variables read (what their expansion adds is bound by the budget above). The file
   is handed to the XML parser piece by piece, never held whole, and refused like a broken one
   (-512) as soon as the element that passes the bound arrives, with one log line. One start tag,
   comment or other item of the document longer than XMLSYM_ITEM_BYTES_MAX is refused the same way. */
#define XMLSYM_OWNED_PER_FILE_BYTE 4u
#define XMLSYM_OWNED_SLACK 0x100000u
#define XMLSYM_ITEM_BYTES_MAX 0x100000u

class CXmlSymbolParser {
public:
    CXmlSymbolParser(const char *pszFileName, RTS_I32 bMonitoring, RTS_I32 bDontExpandSimpleArrays,
                     RTS_I32 bDontExpandComplexArrays);
    virtual ~CXmlSymbolParser();
    virtual long Parse(SymbolEntry **ppSymbols, RTS_UI64 *pulNumOfSymbols, PlcTypeDesc **ppTypes, RTS_UI64 *pulNumOfTypes,
                       char **ppszAppName, RTS_GUID **ppDataGuid, char ***pppszDirectAddresses, RTS_UI64 *pulTotalSize);
    virtual long FreeNodeList();
    virtual long FreeTypeList();
    /* Why the last Parse refused the file, when the reason is more than its result code (a type
       that contains itself, an expansion beyond the budget); empty otherwise. */
    const char *LastError() const { return m_error.c_str(); }

    CXmlSymbolParser(const CXmlSymbolParser &) = delete;
    CXmlSymbolParser &operator=(const CXmlSymbolParser &) = delete;

    /* Element handlers of the reading (called through the XML parser component). */
    void OnStartElement(const RTS_WCHAR *pwszName, const RTS_WCHAR **ppwszAtts);
    void OnEndElement(const RTS_WCHAR *pwszName);
    void OnCharacterData() { m_ulEvents++; }

    /* Bytes charged to the reading of the last Parse (a charge refused is not taken), and what the
       file allowed. */
    RTS_UI64 Charged() const { return m_ulCharged; }
    RTS_UI64 Allowed() const { return m_ulAllowed; }

    enum State {
        ST_INITIAL = 0,
        ST_DOCUMENT = 1,
        ST_HEADER = 2,
        ST_TYPELIST = 3,
        ST_NODELIST = 4,
        ST_SIMPLE = 5,
        ST_STRUCT = 6,
        ST_ARRAY = 7,
        ST_MEMBER = 8,
        ST_DIMENSION = 9,
        ST_NODE = 10,
        ST_PROJECTINFO = 11,
        ST_SKIPPING = 12,
        ST_ENUM = 13,
        ST_VALUE = 14,
        ST_DONE = 99,
        ST_ERROR = -1,
    };

private:
    enum Kind : RTS_UI16 { KIND_ENUM = 25, KIND_ARRAY = 26, KIND_STRUCT = 28, KIND_SIMPLE = 30 };
    struct Member {
        std::string type, name;
        RTS_UI64 ulOffset = 0, ulFlags = 0;
        RTS_UI32 uiType = 0; /* interned type name */
    };
    struct EnumValue {
        std::string name;
        RTS_I64 lValue = 0;
    };
    struct Dim {
        RTS_I32 iMin = 0, iMax = 0;
    };
    struct TypeEntry {
        std::string name, typeClass, iecName;
        RTS_UI16 kind = KIND_SIMPLE;
        RTS_UI64 ulSize = 0, ulSwapSize = 0;
        std::string baseType; /* enumeration's base type or array's element type */
        RTS_UI32 uiBaseType = 0; /* array's element type or enum's base type, interned */
        RTS_UI64 ulCount = 0;
        Dim dims[3];
        std::vector<Member> members;
        std::vector<EnumValue> values;
        PlcTypeDesc *pDesc = nullptr;
    };
    /* A variable to be made: read from the document or pushed by the expansion of an array or
       structure. Its texts stand in m_text. */
    struct Node {
        size_t nameOff = 0, nameLen = 0;
        size_t addrOff = 0, addrLen = 0; /* no direct address when addrLen is 0 */
        RTS_UI32 uiType = 0;             /* interned type name */
        RTS_UI8 cAccess = 'n';
        RTS_I64 lArea = 0;
        RTS_UI64 ulOffset = 0, ulFlags = 0;
    };
    /* A symbol made, its texts still as offsets into m_text. */
    struct Made {
        size_t nameOff, nameLen;
        size_t addrOff; /* npos: none */
        size_t typeOff; /* the type's IEC name */
        RTS_UI64 ulSize;
        RTS_UI64 ulTypeId;
        RTS_UI64 ulOffset;
        RTS_UI16 usArea;
        RTS_UI8 cAccess;
        RTS_UI8 bySwapSize;
    };

    void Fail() { m_state = ST_ERROR; }
    /* Takes n bytes from what the file allows; false (the reading failed) when they are not there. */
    bool Charge(RTS_UI64 n);
    /* Charges what the XML library and the reader hold for an element as it arrives. */
    bool ChargeElement(const RTS_WCHAR *pwszName, const RTS_WCHAR **ppwszAtts);
    /* What a name costs the first time the document uses it (the library keeps each one). */
    RTS_UI64 NameCost(const RTS_WCHAR *pwszName, size_t *pUnits);
    long Feed(RTS_HANDLE hParser, RTS_UI64 ulFileSize);
    void Skip(const RTS_WCHAR *pwszName);
    void ReadProjectInfo(const RTS_WCHAR **ppwszAtts);
    void OpenType(RTS_UI16 kind, const RTS_WCHAR **ppwszAtts);
    void ReadMember(const RTS_WCHAR **ppwszAtts);
    void ReadValue(const RTS_WCHAR **ppwszAtts);
    void ReadDimension(const RTS_WCHAR **ppwszAtts);
    void ReadNode(const RTS_WCHAR **ppwszAtts);
    RTS_UI32 Intern(const std::string &name);
    RTS_UI32 InternType(const RTS_WCHAR *pwszType);
    size_t TypeText(TypeEntry &t);
    long Build(std::vector<Made> &made, std::vector<RTS_UI32> &order);
    long CheckExpansion(const std::vector<TypeEntry *> &resolved, const std::vector<bool> &expands,
                        RTS_UI64 *pulSymbols, RTS_UI64 *pulNameBytes);
    long BuildDescriptors(const std::vector<TypeEntry *> &resolved);
    void ReserveForFile(RTS_UI64 ulFileSize);
    void ReleaseLists();

    char *m_pszFileName = nullptr;
    RTS_I32 m_bMonitoring;
    RTS_I32 m_bDontExpandSimple;
    RTS_I32 m_bDontExpandComplex;

    int m_state = ST_INITIAL;
    int m_savedState = ST_INITIAL;
    RTS_UI64 m_ulSkipDepth = 0;
    std::u16string m_skipName;
    RTS_UI64 m_ulNodeDepth = 0;
    std::vector<size_t> m_pathMarks; /* per open node: path length before it, or npos for a variable */
    std::string m_path;

    std::vector<TypeEntry> m_types;
    std::vector<Member> m_members;
    std::vector<EnumValue> m_values;
    std::vector<Node> m_nodes; /* read in document order, used as a stack when building */
    /* Type names that nodes, members and arrays refer to, each kept once; resolved to type
       entries once the whole document is read. */
    std::deque<std::string> m_typeNames;
    std::unordered_map<std::string_view, RTS_UI32> m_typeIds;
    std::string m_scratch;
    static constexpr size_t kTypeCacheSlots = 64;
    RTS_UI32 m_typeCache[kTypeCacheSlots] = {}; /* interned name + 1 by a cheap key, or 0 */
    std::vector<size_t> m_typeTextOff; /* per type entry: its IEC name in m_text, or npos */

    /* Names, type texts and direct addresses of every symbol: released by FreeNodeList. */
    TextArena m_text;

    SymbolEntry *m_pSymbols = nullptr;
    RTS_UI64 m_ulNumOfSymbols = 0;
    char **m_ppszDirectAddresses = nullptr;
    char *m_pszAppName = nullptr;
    RTS_GUID m_dataGuid{};
    PlcTypeDesc *m_pTypes = nullptr;
    RTS_UI64 m_ulNumOfTypes = 0;
    HashTable m_typeTable;
    bool m_bTableBuilt = false;
    RTS_UI64 m_ulBudget = XMLSYM_DEFAULT_EXPANSION_BUDGET;
    RTS_UI64 m_ulPlaced = 0; /* simulation: value memory of the variables read from the document */
    /* The charge of the reading: bytes taken, bytes the file allows, elements open now and at most,
       the largest element in hand so far, names seen (by hash), and element events. */
    RTS_UI64 m_ulCharged = 0;
    RTS_UI64 m_ulAllowed = 0;
    RTS_UI64 m_ulDepth = 0;
    RTS_UI64 m_ulMaxDepth = 0;
    RTS_UI64 m_ulWidest = 0;
    std::unordered_set<RTS_UI64> m_names;
    static constexpr size_t kNameCacheSlots = 64;
    RTS_UI64 m_nameCache[kNameCacheSlots] = {};
    RTS_UI64 m_ulEvents = 0;
    std::string m_error;
};
