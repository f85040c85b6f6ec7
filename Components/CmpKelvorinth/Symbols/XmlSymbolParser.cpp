// XML symbol configuration reader: the element state machine over the XML parser component, then
// the build of descriptors and name-ordered symbols (arrays and structures expanded depth-first).
#include "XmlSymbolParser.h"
#include "SymbolOrder.h"
#include "OwnedText.h"
#include "PlcConfig.h"
#include "CmpXMLParser.h"
#include "CMUtils.h"
#include "SysFile.h"
#include "SettingsCalls.h"
#include "SymbolFileGuard.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <new>
#include <string_view>
#include <unordered_map>

namespace {

constexpr RTS_UI64 kListStep = 100;
constexpr size_t kPathMax = 252;        /* longest path before a folder's "." */
constexpr size_t kElementNameMax = 1024; /* buffer of an array element's name */
constexpr size_t kNumberChars = 49;
constexpr size_t kAppNameChars = 99;
constexpr RTS_UI64 kNodeBytes = 60;               /* bytes of a typical variable node in a file */
constexpr RTS_UI64 kNodesReservedMax = 1u << 18; /* most nodes made room for before reading */
constexpr RTS_UI32 kNotNarrow = ~static_cast<RTS_UI32>(0); /* a type name with a unit above U+00FF */

/* What the reading is charged, in bytes (each allocation with its overhead). The XML library keeps
   a record and a name buffer per element open at once, and every element and attribute name once
   for the whole document; the reader keeps a path mark per open node. The largest element in hand
   is held by the library (its text and one entry per attribute) and by the XML parser component
   (its text in UTF-16, in a buffer grown by doubling). */
constexpr RTS_UI64 kOpenElementBytes = 160;
constexpr RTS_UI64 kNameEntryBytes = 128;
constexpr RTS_UI64 kBytesPerUnit = 8;
constexpr RTS_UI64 kBytesPerAttribute = 64;
constexpr RTS_UI64 kAllocBytes = 16;
constexpr RTS_UI64 kSortBytesPerSymbol = 36; /* the name order's key per symbol, and half of one for the sort */
constexpr size_t kPieceBytes = 64 * 1024;             /* the file is handed to the XML parser in pieces */
constexpr RTS_UI64 kLongestFile = 0x7FFFFFFFull;       /* as the XML parser component takes at most */

bool WEq(const RTS_WCHAR *w, const char *a)
{
    for (; *a != '\0'; w++, a++)
        if (*w != static_cast<unsigned char>(*a))
            return false;
    return *w == 0;
}

/* The same against a literal, unrolled: it runs for the attributes of every node. */
template <size_t N>
bool WEqLit(const RTS_WCHAR *w, const char (&a)[N])
{
    for (size_t i = 0; i + 1 < N; i++)
        if (w[i] != static_cast<unsigned char>(a[i]))
            return false;
    return w[N - 1] == 0;
}

/* An attribute's value as 8-bit text (the low byte of each unit); *pbWide tells whether a unit
   above U+00FF was cut. */
bool Attr(const RTS_WCHAR **atts, const char *name, std::string *pValue, bool *pbWide = nullptr)
{
    for (size_t i = 0; atts != nullptr && atts[i] != nullptr && atts[i + 1] != nullptr; i += 2) {
        if (!WEq(atts[i], name))
            continue;
        bool wide = false;
        if (pValue != nullptr)
            pValue->clear();
        for (const RTS_WCHAR *p = atts[i + 1]; *p != 0; p++) {
            if (*p > 0xFF)
                wide = true;
            if (pValue != nullptr)
                *pValue += static_cast<char>(*p & 0xFF);
        }
        if (pbWide != nullptr)
            *pbWide = wide;
        return true;
    }
    return false;
}

bool Has(const RTS_WCHAR **atts, const char *name) { return Attr(atts, name, nullptr); }

/* The 8-bit text of a value; false when a unit above U+00FF was cut. */
size_t WLen(const RTS_WCHAR *p)
{
    size_t n = 0;
    while (p[n] != 0)
        n++;
    return n;
}

/* Writes the low bytes of n units; false when a unit above U+00FF was cut. */
bool Narrow(const RTS_WCHAR *p, size_t n, char *pOut)
{
    RTS_WCHAR wide = 0;
    for (size_t i = 0; i < n; i++) {
        wide |= p[i] & 0xFF00;
        pOut[i] = static_cast<char>(p[i] & 0xFF);
    }
    return wide == 0;
}

bool ToText(const RTS_WCHAR *p, std::string *pOut)
{
    size_t n = WLen(p);
    pOut->resize(n);
    return Narrow(p, n, pOut->data());
}

/* A decimal number from the first characters of a value (an unreadable one is 0). */
RTS_UI64 NumberU64(const RTS_WCHAR *p)
{
    char buf[50];
    size_t n = 0;
    for (; n < sizeof(buf) - 1 && p[n] != 0; n++)
        buf[n] = static_cast<char>(p[n] & 0xFF);
    buf[n] = '\0';
    return strtoull(buf, nullptr, 10);
}

/* A name-like attribute: required, and only units the 8-bit text keeps. */
bool NameAttr(const RTS_WCHAR **atts, const char *name, std::string *pValue)
{
    bool wide = false;
    return Attr(atts, name, pValue, &wide) && !wide;
}

std::string First(const std::string &s, size_t n) { return s.substr(0, n); }

RTS_UI64 ReadU64(const RTS_WCHAR **atts, const char *name)
{
    std::string v;
    if (!Attr(atts, name, &v))
        return 0;
    return strtoull(First(v, kNumberChars).c_str(), nullptr, 10);
}

RTS_I32 ReadI32(const RTS_WCHAR **atts, const char *name)
{
    std::string v;
    if (!Attr(atts, name, &v))
        return 0;
    return static_cast<RTS_I32>(strtol(First(v, kNumberChars).c_str(), nullptr, 10));
}

/* Type names are found as StrCmpNoCase compares them: only 'A' to 'Z' fold. */
inline char Fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }
struct NoCaseHash {
    size_t operator()(std::string_view s) const
    {
        size_t h = 1469598103934665603ull;
        for (char c : s)
            h = (h ^ static_cast<unsigned char>(Fold(c))) * 1099511628211ull;
        return h;
    }
};
struct NoCaseEqual {
    bool operator()(std::string_view a, std::string_view b) const
    {
        if (a.size() != b.size())
            return false;
        for (size_t i = 0; i < a.size(); i++)
            if (Fold(a[i]) != Fold(b[i]))
                return false;
        return true;
    }
};

/* The decimal text of v at p; its length. */
size_t Decimal(char *p, RTS_I64 v)
{
    char digits[24];
    size_t n = 0;
    RTS_UI64 u = v < 0 ? 0 - static_cast<RTS_UI64>(v) : static_cast<RTS_UI64>(v);
    do {
        digits[n++] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u != 0);
    size_t len = 0;
    if (v < 0)
        p[len++] = '-';
    while (n > 0)
        p[len++] = digits[--n];
    return len;
}

/* An array element's index text, "[i]", "[i,j]" or "[i,j,k]" by the number of dimensions; its
   length (at most 3 * 20 + 4 bytes). */
size_t ElementSuffix(char *p, RTS_UI64 dims, RTS_I64 i, RTS_I64 j, RTS_I64 k)
{
    size_t n = 0;
    p[n++] = '[';
    n += Decimal(p + n, i);
    if (dims >= 2) {
        p[n++] = ',';
        n += Decimal(p + n, j);
    }
    if (dims >= 3) {
        p[n++] = ',';
        n += Decimal(p + n, k);
    }
    p[n++] = ']';
    return n;
}

/* A path's last part: log lines are short. */
std::string FileNamePart(const char *pszPath)
{
    const char *slash = strrchr(pszPath, '/');
    return slash != nullptr ? slash + 1 : pszPath;
}

/* Counts of the expansion saturate here: far above any budget, far below a wrap. */
constexpr RTS_UI64 kSaturated = 1ull << 62;
/* The place of an element or member that does not lie wholly inside its parent's: one of its own. */
constexpr RTS_UI64 kOwnPlace = ~0ull;
RTS_UI64 SatAdd(RTS_UI64 a, RTS_UI64 b) { return std::min(a + b, kSaturated); }
RTS_UI64 SatMul(RTS_UI64 a, RTS_UI64 b)
{
    if (a == 0 || b == 0)
        return 0;
    return a > kSaturated / b ? kSaturated : std::min(a * b, kSaturated);
}

} // namespace

/* ---- reading ---- */

extern "C" {
static void XmlSymStart(void *pUser, const RTS_WCHAR *pwszName, const RTS_WCHAR **ppwszAtts)
{
    static_cast<CXmlSymbolParser *>(pUser)->OnStartElement(pwszName, ppwszAtts);
}
static void XmlSymEnd(void *pUser, const RTS_WCHAR *pwszName)
{
    static_cast<CXmlSymbolParser *>(pUser)->OnEndElement(pwszName);
}
static void XmlSymCharData(void *pUser, const RTS_WCHAR *, int)
{
    static_cast<CXmlSymbolParser *>(pUser)->OnCharacterData();
}
}

CXmlSymbolParser::CXmlSymbolParser(const char *pszFileName, RTS_I32 bMonitoring, RTS_I32 bDontExpandSimpleArrays,
                                   RTS_I32 bDontExpandComplexArrays)
    : m_bMonitoring(bMonitoring), m_bDontExpandSimple(bDontExpandSimpleArrays),
      m_bDontExpandComplex(bDontExpandComplexArrays)
{
    if (pszFileName != nullptr && pszFileName[0] != '\0')
        m_pszFileName = TextDup(pszFileName);
}

CXmlSymbolParser::~CXmlSymbolParser()
{
    TextFree(m_pszFileName);
    FreeNodeList();
    m_typeTable.Free();
}

void CXmlSymbolParser::Skip(const RTS_WCHAR *pwszName)
{
    m_savedState = m_state;
    m_state = ST_SKIPPING;
    m_skipName.assign(reinterpret_cast<const char16_t *>(pwszName));
    m_ulSkipDepth = 1;
}

void CXmlSymbolParser::OnStartElement(const RTS_WCHAR *pwszName, const RTS_WCHAR **ppwszAtts)
{
    m_ulDepth++;
    m_ulEvents++;
    if (m_state == ST_ERROR)
        return;
    try {
        if (!ChargeElement(pwszName, ppwszAtts))
            return;
        switch (m_state) {
        case ST_INITIAL:
            if (WEqLit(pwszName, "Symbolconfiguration")) {
                m_state = ST_DOCUMENT;
                return;
            }
            break;
        case ST_DOCUMENT:
            if (WEqLit(pwszName, "Header")) {
                m_state = ST_HEADER;
                return;
            }
            if (WEqLit(pwszName, "TypeList")) {
                m_state = ST_TYPELIST;
                return;
            }
            if (WEqLit(pwszName, "NodeList")) {
                m_state = ST_NODELIST;
                return;
            }
            break;
        case ST_HEADER:
            if (WEqLit(pwszName, "ProjectInfo")) {
                m_state = ST_PROJECTINFO;
                ReadProjectInfo(ppwszAtts);
                return;
            }
            break;
        case ST_TYPELIST:
            if (WEqLit(pwszName, "TypeSimple")) {
                m_state = ST_SIMPLE;
                OpenType(KIND_SIMPLE, ppwszAtts);
                return;
            }
            if (WEqLit(pwszName, "TypeUserDef")) {
                bool bEnum = false;
                for (size_t i = 0; ppwszAtts[i] != nullptr && ppwszAtts[i + 1] != nullptr; i += 2)
                    if (WEqLit(ppwszAtts[i], "typeclass") && WEqLit(ppwszAtts[i + 1], "Enum"))
                        bEnum = true;
                m_state = bEnum ? ST_ENUM : ST_STRUCT;
                OpenType(bEnum ? KIND_ENUM : KIND_STRUCT, ppwszAtts);
                return;
            }
            if (WEqLit(pwszName, "TypeArray")) {
                m_state = ST_ARRAY;
                OpenType(KIND_ARRAY, ppwszAtts);
                return;
            }
            break;
        case ST_STRUCT:
            if (WEqLit(pwszName, "UserDefElement")) {
                m_state = ST_MEMBER;
                ReadMember(ppwszAtts);
                return;
            }
            break;
        case ST_ENUM:
            if (WEqLit(pwszName, "UserDefElement")) {
                m_state = ST_VALUE;
                ReadValue(ppwszAtts);
                return;
            }
            break;
        case ST_ARRAY:
            if (WEqLit(pwszName, "ArrayDim")) {
                m_state = ST_DIMENSION;
                ReadDimension(ppwszAtts);
                return;
            }
            break;
        case ST_NODELIST:
            if (WEqLit(pwszName, "Node")) {
                m_state = ST_NODE;
                m_ulNodeDepth = 1;
                ReadNode(ppwszAtts);
                return;
            }
            break;
        case ST_NODE:
            if (WEqLit(pwszName, "Node")) {
                m_ulNodeDepth++;
                ReadNode(ppwszAtts);
                return;
            }
            break;
        case ST_SKIPPING:
            if (m_skipName == reinterpret_cast<const char16_t *>(pwszName))
                m_ulSkipDepth++;
            return;
        default:
            break;
        }
        Skip(pwszName);
    } catch (...) {
        Fail();
    }
}

void CXmlSymbolParser::OnEndElement(const RTS_WCHAR *pwszName)
{
    if (m_ulDepth > 0)
        m_ulDepth--;
    m_ulEvents++;
    switch (m_state) {
    case ST_DOCUMENT:
        if (WEqLit(pwszName, "Symbolconfiguration"))
            m_state = ST_DONE;
        break;
    case ST_HEADER:
    case ST_TYPELIST:
    case ST_NODELIST:
        m_state = ST_DOCUMENT;
        break;
    case ST_SIMPLE:
    case ST_ARRAY:
        m_state = ST_TYPELIST;
        break;
    case ST_STRUCT:
        m_types.back().members.swap(m_members);
        m_types.back().ulCount = m_types.back().members.size();
        m_members.clear();
        m_state = ST_TYPELIST;
        break;
    case ST_ENUM:
        m_types.back().values.swap(m_values);
        m_types.back().ulCount = m_types.back().values.size();
        m_values.clear();
        m_state = ST_TYPELIST;
        break;
    case ST_MEMBER: m_state = ST_STRUCT; break;
    case ST_DIMENSION: m_state = ST_ARRAY; break;
    case ST_PROJECTINFO: m_state = ST_HEADER; break;
    case ST_VALUE: m_state = ST_ENUM; break;
    case ST_NODE:
        if (!m_pathMarks.empty()) {
            if (m_pathMarks.back() != std::string::npos)
                m_path.resize(m_pathMarks.back());
            m_pathMarks.pop_back();
        }
        if (--m_ulNodeDepth == 0)
            m_state = ST_NODELIST;
        break;
    case ST_SKIPPING:
        if (m_skipName == reinterpret_cast<const char16_t *>(pwszName) && --m_ulSkipDepth == 0)
            m_state = m_savedState;
        break;
    default:
        break;
    }
}

bool CXmlSymbolParser::Charge(RTS_UI64 n)
{
    if (n <= m_ulAllowed - m_ulCharged) {
        m_ulCharged += n;
        return true;
    }
    if (m_error.empty()) {
        char text[96];
        snprintf(text, sizeof(text), " builds more than %u bytes per byte of the file (XMLSYM_OWNED_PER_FILE_BYTE)",
                 XMLSYM_OWNED_PER_FILE_BYTE);
        m_error = FileNamePart(m_pszFileName) + text;
    }
    Fail();
    return false;
}

RTS_UI64 CXmlSymbolParser::NameCost(const RTS_WCHAR *pwszName, size_t *pUnits)
{
    size_t n = 0;
    RTS_UI64 h = 1469598103934665603ull;
    for (; pwszName[n] != 0; n++)
        h = (h ^ pwszName[n]) * 1099511628211ull;
    *pUnits += n + 1;
    /* Names repeat nearly always: a small cache answers before the set. */
    h |= 1;
    RTS_UI64 &cached = m_nameCache[h % kNameCacheSlots];
    if (cached == h)
        return 0;
    cached = h;
    if (!m_names.insert(h).second)
        return 0;
    /* The library's entry, table slot and UTF-8 copy; the entry of the set. */
    return kNameEntryBytes + 4 * n;
}

bool CXmlSymbolParser::ChargeElement(const RTS_WCHAR *pwszName, const RTS_WCHAR **ppwszAtts)
{
    size_t units = 0;
    RTS_UI64 cost = NameCost(pwszName, &units);
    if (m_ulDepth > m_ulMaxDepth) {
        /* One more element open at once than ever before: the library keeps its record for good. */
        m_ulMaxDepth = m_ulDepth;
        cost += kOpenElementBytes + 4 * units;
    }
    RTS_UI64 atts = 0;
    for (size_t i = 0; ppwszAtts != nullptr && ppwszAtts[i] != nullptr && ppwszAtts[i + 1] != nullptr; i += 2, atts++) {
        cost += NameCost(ppwszAtts[i], &units);
        units += WLen(ppwszAtts[i + 1]) + 1;
    }
    const RTS_UI64 held = units * kBytesPerUnit + atts * kBytesPerAttribute;
    if (held > m_ulWidest) {
        cost += held - m_ulWidest;
        m_ulWidest = held;
    }
    return cost == 0 || Charge(cost);
}

void CXmlSymbolParser::ReadProjectInfo(const RTS_WCHAR **atts)
{
    std::string v;
    if (Attr(atts, "appname", &v)) {
        TextFree(m_pszAppName);
        m_pszAppName = TextDup(First(v, kAppNameChars).c_str());
    }
    if (Attr(atts, "dataguid", &v))
        CMUtlStringToGUID(v.c_str(), &m_dataGuid);
}

void CXmlSymbolParser::OpenType(RTS_UI16 kind, const RTS_WCHAR **atts)
{
    TypeEntry t;
    t.kind = kind;
    if (!NameAttr(atts, "name", &t.name) || !NameAttr(atts, "iecname", &t.iecName)) {
        Fail();
        return;
    }
    Attr(atts, "typeclass", &t.typeClass);
    t.ulSize = ReadU64(atts, "size");
    if (kind == KIND_SIMPLE)
        t.ulSwapSize = Has(atts, "swapsize") ? ReadU64(atts, "swapsize") : ReadU64(atts, "nativesize");
    if (kind == KIND_ENUM && Has(atts, "basetype")) {
        if (!NameAttr(atts, "basetype", &t.baseType)) {
            Fail();
            return;
        }
        t.uiBaseType = Intern(t.baseType);
    }
    if (kind == KIND_ARRAY) {
        if (!NameAttr(atts, "basetype", &t.baseType)) {
            Fail();
            return;
        }
        t.uiBaseType = Intern(t.baseType);
    }
    /* The entry (its list grows by doubling), its texts, its place in the lookup and its descriptor
       with the name's copy. */
    if (!Charge(2 * sizeof(TypeEntry) + t.name.size() + t.typeClass.size() + 2 * t.iecName.size() + t.baseType.size() +
                sizeof(PlcTypeDesc) + 10 * kAllocBytes))
        return;
    m_members.clear();
    m_values.clear();
    m_types.push_back(std::move(t));
}

void CXmlSymbolParser::ReadMember(const RTS_WCHAR **atts)
{
    Member m;
    if (!NameAttr(atts, "type", &m.type) || !NameAttr(atts, "iecname", &m.name)) {
        Fail();
        return;
    }
    m.uiType = Intern(m.type);
    m.ulOffset = ReadU64(atts, "compileroffset");
    std::string v;
    if (Attr(atts, "vartype", &v) && v == "VAR_IN_OUT")
        m.ulFlags |= XMLSYM_FLAG_REFERENCE;
    if (Has(atts, "propertytype"))
        m.ulFlags |= XMLSYM_FLAG_PROPERTY;
    if (!Charge(2 * sizeof(Member) + m.type.size() + m.name.size() + 2 * kAllocBytes))
        return;
    m_members.push_back(std::move(m));
}

void CXmlSymbolParser::ReadValue(const RTS_WCHAR **atts)
{
    EnumValue e;
    if (!NameAttr(atts, "iecname", &e.name)) {
        Fail();
        return;
    }
    std::string v;
    if (Attr(atts, "enumvalue", &v)) {
        std::string n = First(v, kNumberChars);
        if (!n.empty() && n[0] == '-')
            e.lValue = strtoll(n.c_str(), nullptr, 10);
        else
            e.lValue = static_cast<RTS_I64>(strtoull(n.c_str(), nullptr, 10));
    }
    /* The value, its copy in the descriptor and the name's copy there. */
    if (!Charge(2 * sizeof(EnumValue) + sizeof(PlcEnumValue) + 2 * e.name.size() + 2 * kAllocBytes))
        return;
    m_values.push_back(std::move(e));
}

void CXmlSymbolParser::ReadDimension(const RTS_WCHAR **atts)
{
    TypeEntry &t = m_types.back();
    /* The type keeps three dimensions; a fourth makes the array invalid. */
    if (t.ulCount >= 3) {
        Fail();
        return;
    }
    t.dims[t.ulCount].iMin = ReadI32(atts, "minrange");
    t.dims[t.ulCount].iMax = ReadI32(atts, "maxrange");
    t.ulCount++;
}

RTS_UI32 CXmlSymbolParser::Intern(const std::string &name)
{
    auto it = m_typeIds.find(name);
    if (it != m_typeIds.end())
        return it->second;
    RTS_UI32 id = static_cast<RTS_UI32>(m_typeNames.size());
    /* The name kept, its entry in the lookup, and its slot in the resolution. */
    Charge(sizeof(std::string) + name.size() + 4 * sizeof(void *) + sizeof(TypeEntry *) + 2 * kAllocBytes);
    m_typeNames.push_back(name);
    m_typeIds.emplace(m_typeNames.back(), id);
    return id;
}

RTS_UI32 CXmlSymbolParser::InternType(const RTS_WCHAR *pwszType)
{
    /* Nodes name few types, over and over: a small cache by length and end characters finds the
       interned name without converting the value first. */
    const size_t len = WLen(pwszType);
    const size_t slot = (len * 7 + (len != 0 ? pwszType[len - 1] * 3 + pwszType[len / 2] : 0)) % kTypeCacheSlots;
    const RTS_UI32 cached = m_typeCache[slot];
    if (cached != 0) {
        const std::string &known = m_typeNames[cached - 1];
        if (known.size() == len) {
            size_t i = 0;
            while (i < len && pwszType[i] == static_cast<unsigned char>(known[i]))
                i++;
            if (i == len)
                return cached - 1;
        }
    }
    if (!ToText(pwszType, &m_scratch))
        return kNotNarrow;
    const RTS_UI32 id = Intern(m_scratch);
    m_typeCache[slot] = id + 1;
    return id;
}

void CXmlSymbolParser::ReadNode(const RTS_WCHAR **atts)
{
    /* One pass over the attributes: a node is read for every variable of a configuration. */
    const RTS_WCHAR *name = nullptr, *type = nullptr, *access = nullptr, *address = nullptr, *area = nullptr,
                    *offset = nullptr;
    bool reference = false;
    /* The document has each attribute once at most: the first unit picks the one to compare. */
    for (size_t i = 0; atts[i] != nullptr && atts[i + 1] != nullptr; i += 2) {
        const RTS_WCHAR *a = atts[i], *v = atts[i + 1];
        switch (a[0]) {
        case 'n':
            if (name == nullptr && WEqLit(a, "name"))
                name = v;
            break;
        case 't':
            if (type == nullptr && WEqLit(a, "type"))
                type = v;
            break;
        case 'a':
            if (access == nullptr && WEqLit(a, "access"))
                access = v;
            else if (area == nullptr && WEqLit(a, "area"))
                area = v;
            break;
        case 'd':
            if (address == nullptr && WEqLit(a, "directaddress"))
                address = v;
            break;
        case 'o':
            if (offset == nullptr && WEqLit(a, "offset"))
                offset = v;
            break;
        case 'r':
            if (WEqLit(a, "referencetype"))
                reference = true;
            break;
        default:
            break;
        }
    }
    if (type == nullptr) {
        /* A folder: its first attribute must be its name. */
        if (name == nullptr || name != atts[1] || !ToText(name, &m_scratch) || m_path.size() + m_scratch.size() > kPathMax) {
            Fail();
            return;
        }
        m_pathMarks.push_back(m_path.size());
        m_path += m_scratch;
        m_path += '.';
        return;
    }
    m_pathMarks.push_back(std::string::npos);
    if (name == nullptr || access == nullptr || (m_bMonitoring && (area == nullptr || offset == nullptr))) {
        Fail();
        return;
    }
    const RTS_UI32 uiType = InternType(type);
    if (uiType == kNotNarrow) {
        Fail();
        return;
    }
    /* The symbol name: the path, then the node's own name. */
    const size_t len = WLen(name);
    const size_t nameLen = m_path.size() + len;
    /* A node read is kept, then made a symbol (the node still held), then an entry of the table in
       the name order (the node gone): the larger of the two is charged as it arrives, with its name.
       It is more than the list of nodes holds while it grows to a new block. */
    constexpr RTS_UI64 kPerNode = std::max(sizeof(Node) + sizeof(Made),
                                           sizeof(Made) + sizeof(RTS_UI32) + sizeof(SymbolEntry) + sizeof(char *));
    if (!Charge(kPerNode + nameLen + 1))
        return;
    const size_t nameOff = m_text.Grow(nameLen + 1);
    char *out = m_text.At(nameOff);
    memcpy(out, m_path.data(), m_path.size());
    if (!Narrow(name, len, out + m_path.size())) {
        Fail();
        return;
    }
    out[nameLen] = '\0';
    /* Filled where it stays: a copy through the stack costs more than the filling. */
    Node &n = m_nodes.emplace_back();
    n.nameOff = nameOff;
    n.nameLen = nameLen;
    n.uiType = uiType;
    n.cAccess = WEqLit(access, "ReadWrite") ? 'b' : WEqLit(access, "Read") ? 'r' : WEqLit(access, "Write") ? 'w' : 'n';
    if (address != nullptr) {
        ToText(address, &m_scratch);
        if (!Charge(m_scratch.size() + 1))
            return;
        n.addrLen = m_scratch.size();
        n.addrOff = m_text.Add(m_scratch.data(), m_scratch.size());
    }
    n.lArea = area != nullptr ? static_cast<RTS_I64>(NumberU64(area)) : 0;
    n.ulOffset = offset != nullptr ? NumberU64(offset) : 0;
    if (reference)
        n.ulFlags |= XMLSYM_FLAG_REFERENCE;
}

/* ---- building ---- */

long CXmlSymbolParser::BuildDescriptors(const std::vector<TypeEntry *> &resolved)
{
    RTS_UI64 count = 0;
    for (const TypeEntry &t : m_types)
        if (t.kind == KIND_SIMPLE || t.kind == KIND_ENUM)
            count++;
    if (count == 0)
        return 0;
    m_pTypes = new (std::nothrow) PlcTypeDesc[count]();
    if (m_pTypes == nullptr)
        return -518;
    for (TypeEntry &t : m_types) {
        if (t.kind != KIND_SIMPLE && t.kind != KIND_ENUM)
            continue;
        PlcTypeDesc &d = m_pTypes[m_ulNumOfTypes++];
        d.pszName = TextDup(t.iecName.c_str());
        d.ulSize = t.ulSize;
        t.pDesc = &d;
        if (t.kind == KIND_SIMPLE) {
            d.ulKind = PLC_TYPE_KIND_SIMPLE;
            d.u.ulSwapSize = t.ulSwapSize;
            continue;
        }
        d.ulKind = PLC_TYPE_KIND_ENUM;
        d.pValues = t.values.empty() ? nullptr : new (std::nothrow) PlcEnumValue[t.values.size()]();
        if (d.pValues != nullptr) {
            d.ulNumValues = t.values.size();
            for (size_t i = 0; i < t.values.size(); i++) {
                d.pValues[i].pszName = TextDup(t.values[i].name.c_str());
                d.pValues[i].lValue = t.values[i].lValue;
            }
        }
    }
    for (TypeEntry &t : m_types) {
        if (t.kind != KIND_ENUM || t.pDesc == nullptr)
            continue;
        const TypeEntry *base = t.baseType.empty() ? nullptr : resolved[t.uiBaseType];
        t.pDesc->u.pBaseType = base != nullptr ? base->pDesc : nullptr;
    }
    return 0;
}

size_t CXmlSymbolParser::TypeText(TypeEntry &t)
{
    size_t &off = m_typeTextOff[static_cast<size_t>(&t - m_types.data())];
    if (off == std::string::npos)
        off = m_text.Add(t.iecName.data(), t.iecName.size());
    return off;
}

long CXmlSymbolParser::Build(std::vector<Made> &made, std::vector<RTS_UI32> &order)
{
    /* The first type of each name, found without regard to case; every name referred to is
       looked up once. */
    std::unordered_map<std::string_view, TypeEntry *, NoCaseHash, NoCaseEqual> byName;
    byName.reserve(m_types.size() * 2);
    for (TypeEntry &t : m_types)
        byName.emplace(t.name, &t);
    std::vector<TypeEntry *> resolved(m_typeNames.size(), nullptr);
    for (size_t i = 0; i < m_typeNames.size(); i++) {
        auto it = byName.find(m_typeNames[i]);
        resolved[i] = it != byName.end() ? it->second : nullptr;
    }
    long r = BuildDescriptors(resolved);
    if (r != 0)
        return r;
    m_typeTextOff.assign(m_types.size(), std::string::npos);
    /* The type code depends on the type alone: made once per type. */
    std::vector<RTS_UI64> codes(m_types.size(), ~static_cast<RTS_UI64>(0));
    auto code = [&](const TypeEntry *t) {
        RTS_UI64 &c = codes[static_cast<size_t>(t - m_types.data())];
        if (c == ~static_cast<RTS_UI64>(0))
            c = GetTypeId(&m_typeTable,
                          t->kind == KIND_ENUM ? "ENUM" : t->kind == KIND_STRUCT ? "DATA" : t->iecName.c_str(), t->ulSize);
        return c;
    };
    auto baseSwap = [](const TypeEntry *t) -> RTS_UI64 {
        return t->kind == KIND_SIMPLE ? t->ulSwapSize : t->kind == KIND_ENUM ? (t->ulSize & 0xFF) : 0;
    };
    /* A child's name: its parent's name and a suffix, written once where it stays. */
    auto childName = [&](Node &child, const Node &parent, const char *pSuffix, size_t n) {
        child.nameLen = parent.nameLen + n;
        child.nameOff = m_text.Grow(child.nameLen + 1);
        char *out = m_text.At(child.nameOff);
        memcpy(out, m_text.At(parent.nameOff), parent.nameLen);
        memcpy(out + parent.nameLen, pSuffix, n);
        out[child.nameLen] = '\0';
    };

    /* Which arrays are expanded depends on the type alone. */
    std::vector<bool> expands(m_types.size(), false);
    for (const TypeEntry &t : m_types) {
        if (t.kind != KIND_ARRAY || t.ulCount == 0)
            continue;
        const bool complex = code(&t) == (TYPE_FLAG_ARRAY | IEC_TYPE_NONE);
        expands[static_cast<size_t>(&t - m_types.data())] = complex ? !m_bDontExpandComplex : !m_bDontExpandSimple;
    }
    RTS_UI64 symbols = 0, nameBytes = 0;
    r = CheckExpansion(resolved, expands, &symbols, &nameBytes);
    if (r != 0)
        return r;
    made.reserve(static_cast<size_t>(symbols));
    /* The names the expansion writes and each type's text once: room at once, not by copies. */
    for (const TypeEntry &t : m_types)
        nameBytes += t.iecName.size() + 1;
    m_text.Reserve(m_text.Size() + static_cast<size_t>(nameBytes));
    std::string suffix;
    /* The stack of nodes: the read ones, and on top of them the elements and members of the symbols
       being expanded (kept apart, so the read list never grows). */
    std::vector<Node> pushed;
    /* Never more than the expansion adds: room for that at once instead of growing by copies. */
    pushed.reserve(static_cast<size_t>(symbols - m_nodes.size()));
    /* The simulation's value memory: a variable read from the document takes a place of its own
       (its size, at least one byte); an element or member lies inside its parent's place, as in the
       controller, unless the file gives it no room there. */
    m_ulPlaced = 0;
    auto ownPlace = [this](RTS_UI64 size) {
        const RTS_UI64 at = m_ulPlaced, take = size != 0 ? size : 1;
        m_ulPlaced = take > kSaturated - m_ulPlaced ? kSaturated : m_ulPlaced + take;
        return at;
    };
    /* A part's place at off in its parent's, or kOwnPlace when it does not lie wholly inside. A bit
       (size 0) always takes its own: the file gives no bit number, so bits at one offset would share
       one byte and a write of one would change the others. */
    auto inside = [&](const Made &parent, RTS_UI64 off, const TypeEntry *part) {
        const RTS_UI64 size = part == nullptr ? 0 : part->ulSize;
        if (size == 0 || off > parent.ulSize || size > parent.ulSize - off)
            return kOwnPlace;
        return parent.ulOffset + off;
    };
    while (!pushed.empty() || !m_nodes.empty()) {
        const bool read = pushed.empty();
        std::vector<Node> &from = read ? m_nodes : pushed;
        const Node node = from.back();
        from.pop_back();
        TypeEntry *t = resolved[node.uiType];
        if (t == nullptr)
            return -523;
        /* Filled where it stays: a copy through the stack costs more than the filling. */
        Made &m = made.emplace_back();
        m.nameOff = node.nameOff;
        m.nameLen = node.nameLen;
        m.addrOff = node.addrLen != 0 ? node.addrOff : std::string::npos;
        m.typeOff = TypeText(*t);
        m.ulSize = t->ulSize;
        m.cAccess = node.cAccess;
        if (m_bMonitoring) {
            m.usArea = static_cast<RTS_UI16>(node.lArea);
            m.ulOffset = node.ulOffset;
        } else {
            m.ulOffset = read || node.ulOffset == kOwnPlace ? ownPlace(t->ulSize) : node.ulOffset;
        }
        switch (t->kind) {
        case KIND_SIMPLE:
            m.bySwapSize = static_cast<RTS_UI8>(t->ulSwapSize);
            m.ulTypeId = code(t);
            if (m_bMonitoring)
                m.ulTypeId |= node.ulFlags;
            break;
        case KIND_ENUM:
            m.bySwapSize = static_cast<RTS_UI8>(t->ulSize & 0xFF);
            m.ulTypeId = code(t);
            break;
        case KIND_STRUCT:
            m.ulTypeId = code(t);
            for (const Member &mem : t->members) {
                suffix.assign(1, '.');
                suffix += mem.name;
                Node &child = pushed.emplace_back();
                childName(child, node, suffix.data(), suffix.size());
                child.uiType = mem.uiType;
                child.cAccess = node.cAccess;
                child.ulFlags = mem.ulFlags;
                if (m_bMonitoring) {
                    child.lArea = node.lArea;
                    child.ulOffset = node.ulOffset + mem.ulOffset;
                } else {
                    child.ulOffset = inside(m, mem.ulOffset, resolved[mem.uiType]);
                }
            }
            break;
        case KIND_ARRAY: {
            m.ulTypeId = code(t);
            const TypeEntry *base = resolved[t->uiBaseType];
            if (m_bMonitoring) {
                if (base == nullptr)
                    return -523;
                RTS_UI64 id = m.ulTypeId & TYPE_ID_MASK;
                if ((m.ulTypeId & TYPE_CLASS_MASK) == TYPE_FLAG_ARRAY && id != IEC_TYPE_NONE && id != IEC_TYPE_BIT)
                    m.bySwapSize = static_cast<RTS_UI8>(baseSwap(base));
            }
            if (!expands[static_cast<size_t>(t - m_types.data())])
                break;
            Dim d[3];
            for (RTS_UI64 i = 0; i < t->ulCount; i++)
                d[i] = t->dims[i];
            RTS_UI64 index = 0;
            const RTS_UI64 baseSize = base != nullptr ? base->ulSize : 0;
            /* Elements of size 0 (bits) take a byte each. */
            const RTS_UI64 stride = baseSize != 0 ? baseSize : 1;
            for (RTS_I64 i = d[0].iMin; i <= d[0].iMax; i++)
                for (RTS_I64 j = d[1].iMin; j <= d[1].iMax; j++)
                    for (RTS_I64 k = d[2].iMin; k <= d[2].iMax; k++, index++) {
                        char buf[72];
                        size_t n = ElementSuffix(buf, t->ulCount, i, j, k);
                        /* An element name that does not fit its buffer makes the document invalid. */
                        if (node.nameLen + n >= kElementNameMax)
                            return -512;
                        Node &child = pushed.emplace_back();
                        childName(child, node, buf, n);
                        child.uiType = t->uiBaseType;
                        child.cAccess = node.cAccess;
                        if (m_bMonitoring) {
                            child.lArea = node.lArea;
                            child.ulOffset = node.ulOffset + index * baseSize;
                        } else {
                            child.ulOffset = index > kSaturated / stride ? kOwnPlace : inside(m, index * stride, base);
                        }
                    }
            break;
        }
        default:
            break;
        }
    }
    /* The nodes are all made. The order's sort keys and the sort's buffer come beside the symbols:
       where what the file allows has no room for them beside the nodes' lists too, those lists go
       first (else they stay for the next reading to reuse). */
    if (SatAdd(m_ulCharged, SatMul(made.size(), kSortBytesPerSymbol)) > m_ulAllowed) {
        std::vector<Node>().swap(m_nodes);
        std::vector<Node>().swap(pushed);
    }
    /* Name order of StrCmpNoCase; of names that compare equal the one made later stands first.
       Symbols were made from the end of the document backwards: reversed, they are nearly in order
       already, which the sort handles best. */
    order.resize(made.size());
    for (size_t i = 0; i < made.size(); i++)
        order[made.size() - 1 - i] = static_cast<RTS_UI32>(i);
    SortByNameNoCaseN(order, made.size(), [&](size_t i) { return std::string_view(m_text.At(made[i].nameOff), made[i].nameLen); },
                      [](RTS_UI32 a, RTS_UI32 b) { return a > b; });
    return 0;
}

long CXmlSymbolParser::CheckExpansion(const std::vector<TypeEntry *> &resolved, const std::vector<bool> &expands,
                                      RTS_UI64 *pulSymbols, RTS_UI64 *pulNameBytes)
{
    /* A depth-first walk over the types finishes each once, its parts first: per type, the symbols
       expanding one of its symbols adds and the bytes their names add to that symbol's name. A type
       met again while its own walk is open contains itself. */
    const size_t n = m_types.size();
    enum : RTS_UI8 { kNew, kOpen, kDone };
    std::vector<RTS_UI8> state(n, kNew);
    std::vector<RTS_UI64> count(n, 0), bytes(n, 0);
    struct Frame {
        size_t type, next;
    };
    std::vector<Frame> stack;
    auto part = [&](const TypeEntry &t, size_t i) -> const TypeEntry * {
        return t.kind == KIND_STRUCT ? resolved[t.members[i].uiType] : resolved[t.uiBaseType];
    };
    auto index = [&](const TypeEntry *t) { return static_cast<size_t>(t - m_types.data()); };
    for (size_t root = 0; root < n; root++) {
        if (state[root] != kNew)
            continue;
        state[root] = kOpen;
        stack.push_back({root, 0});
        while (!stack.empty()) {
            Frame &f = stack.back();
            const TypeEntry &t = m_types[f.type];
            const size_t parts = t.kind == KIND_STRUCT ? t.members.size() : t.kind == KIND_ARRAY ? 1 : 0;
            if (f.next < parts) {
                const TypeEntry *c = part(t, f.next++);
                if (c == nullptr)
                    continue;
                if (state[index(c)] == kOpen) {
                    m_error = FileNamePart(m_pszFileName) + ": type " + c->name + " contains itself";
                    return -512;
                }
                if (state[index(c)] == kNew) {
                    state[index(c)] = kOpen;
                    stack.push_back({index(c), 0});
                }
                continue;
            }
            RTS_UI64 &cnt = count[f.type], &len = bytes[f.type];
            if (t.kind == KIND_STRUCT) {
                for (size_t i = 0; i < parts; i++) {
                    const TypeEntry *c = part(t, i);
                    const RTS_UI64 below = c != nullptr ? count[index(c)] : 0, tail = c != nullptr ? bytes[index(c)] : 0;
                    cnt = SatAdd(cnt, 1 + below);
                    len = SatAdd(len, SatAdd(SatMul(1 + t.members[i].name.size(), 1 + below), tail));
                }
            } else if (t.kind == KIND_ARRAY && expands[f.type]) {
                /* Every element's index text is taken as long as the widest one. */
                RTS_UI64 elements = 1, suffix = 1 + t.ulCount;
                for (RTS_UI64 d = 0; d < t.ulCount; d++) {
                    const Dim &dim = t.dims[d];
                    elements = SatMul(elements, dim.iMax >= dim.iMin ? static_cast<RTS_UI64>(static_cast<RTS_I64>(dim.iMax) - dim.iMin) + 1 : 0);
                    char digits[24];
                    suffix += std::max(Decimal(digits, dim.iMin), Decimal(digits, dim.iMax));
                }
                const TypeEntry *c = part(t, 0);
                const RTS_UI64 below = c != nullptr ? count[index(c)] : 0, tail = c != nullptr ? bytes[index(c)] : 0;
                cnt = SatMul(elements, 1 + below);
                len = SatAdd(SatMul(SatMul(elements, suffix), 1 + below), SatMul(elements, tail));
            }
            state[f.type] = kDone;
            stack.pop_back();
        }
    }
    RTS_UI64 added = 0, addedBytes = 0;
    for (const Node &node : m_nodes) {
        const TypeEntry *t = resolved[node.uiType];
        if (t == nullptr)
            continue;
        const RTS_UI64 below = count[index(t)];
        added = SatAdd(added, below);
        /* Each added name: the node's name, its own parts and its NUL. */
        addedBytes = SatAdd(addedBytes, SatAdd(SatMul(below, node.nameLen + 1), bytes[index(t)]));
    }
    if (added > m_ulBudget || addedBytes > SatMul(m_ulBudget, XMLSYM_NAME_BYTES_PER_SYMBOL)) {
        char text[80];
        snprintf(text, sizeof(text), " expands past %llu symbols (%s)", static_cast<unsigned long long>(m_ulBudget),
                 XMLSYM_KEY_EXPANSION_BUDGET);
        m_error = FileNamePart(m_pszFileName) + text;
        return -512;
    }
    *pulSymbols = m_nodes.size() + added;
    *pulNameBytes = addedBytes;
    return 0;
}

void CXmlSymbolParser::ReserveForFile(RTS_UI64 bytes)
{
    /* Nearly every line of a large configuration is a variable node of some 60 bytes or more, and
       the names take less than the file: room for that much is made at once (a guess only: both
       still grow as needed; untouched room costs no memory). */
    try {
        m_nodes.reserve(static_cast<size_t>(std::min<RTS_UI64>(bytes / kNodeBytes, kNodesReservedMax)));
        m_text.Reserve(static_cast<size_t>(std::min<RTS_UI64>(bytes, kNodesReservedMax * 32)));
    } catch (const std::bad_alloc &) {
    }
}

void CXmlSymbolParser::ReleaseLists()
{
    std::vector<TypeEntry>().swap(m_types);
    std::vector<Member>().swap(m_members);
    std::vector<EnumValue>().swap(m_values);
    std::vector<Node>().swap(m_nodes);
    std::vector<size_t>().swap(m_pathMarks);
    m_path.clear();
    m_typeIds.clear();
    std::fill(std::begin(m_typeCache), std::end(m_typeCache), 0u);
    std::deque<std::string>().swap(m_typeNames);
    std::vector<size_t>().swap(m_typeTextOff);
    std::unordered_set<RTS_UI64>().swap(m_names);
}

long CXmlSymbolParser::Feed(RTS_HANDLE hParser, RTS_UI64 ulFileSize)
{
    /* The file goes to the XML parser a piece at a time, so a file refused is not read further and
       no image of the whole file is held. */
    RTS_RESULT r = ERR_OK;
    RTS_HANDLE hFile = SysFileOpen(m_pszFileName, AM_READ, &r);
    if (hFile == RTS_INVALID_HANDLE || hFile == nullptr)
        return -1;
    long result = 0;
    std::vector<char> piece(kPieceBytes);
    RTS_UI64 fed = 0, quiet = 0, events = m_ulEvents;
    while (fed < ulFileSize && m_state != ST_ERROR) {
        const RTS_SIZE want = static_cast<RTS_SIZE>(std::min<RTS_UI64>(kPieceBytes, ulFileSize - fed));
        RTS_RESULT readResult = ERR_OK;
        if (SysFileRead(hFile, piece.data(), want, &readResult) != want) {
            result = -1;
            break;
        }
        fed += want;
        if (ParseXML(hParser, piece.data(), want, fed == ulFileSize ? 1 : 0) != ERR_OK)
            break;
        /* Bytes without an element or text in them belong to one item: a tag, a comment, ... */
        quiet = m_ulEvents != events ? 0 : quiet + want;
        events = m_ulEvents;
        if (quiet > XMLSYM_ITEM_BYTES_MAX && m_state != ST_ERROR) {
            char text[96];
            snprintf(text, sizeof(text), " holds an item longer than %u bytes (XMLSYM_ITEM_BYTES_MAX)", XMLSYM_ITEM_BYTES_MAX);
            m_error = FileNamePart(m_pszFileName) + text;
            Fail();
        }
    }
    SysFileClose(hFile);
    return result;
}

long CXmlSymbolParser::Parse(SymbolEntry **ppSymbols, RTS_UI64 *pulNumOfSymbols, PlcTypeDesc **ppTypes,
                             RTS_UI64 *pulNumOfTypes, char **ppszAppName, RTS_GUID **ppDataGuid,
                             char ***pppszDirectAddresses, RTS_UI64 *pulTotalSize)
{
    if (ppSymbols == nullptr || pulNumOfSymbols == nullptr || ppTypes == nullptr || pulNumOfTypes == nullptr ||
        m_pszFileName == nullptr)
        return -517;
    if (!m_bTableBuilt) {
        InitTypeTable(&m_typeTable);
        m_bTableBuilt = true;
    }
    FreeNodeList();
    FreeTypeList();
    m_error.clear();
    RTS_I32 budget = XMLSYM_DEFAULT_EXPANSION_BUDGET;
    SettgGetIntValue(KELVORINTH_SETTINGS_SECTION, XMLSYM_KEY_EXPANSION_BUDGET, &budget, XMLSYM_DEFAULT_EXPANSION_BUDGET, 0);
    m_ulBudget = static_cast<RTS_UI64>(budget > 0 ? budget : XMLSYM_DEFAULT_EXPANSION_BUDGET);
    std::vector<Made> made;
    std::vector<RTS_UI32> order;
    long result = 0;
    RTS_RESULT r = ERR_OK;
    const RTS_UI64 fileSize = SysFileGetSize(m_pszFileName, &r);
    if (r != ERR_OK || fileSize == 0)
        return -1;
    m_ulAllowed = SatAdd(SatMul(fileSize, XMLSYM_OWNED_PER_FILE_BYTE), XMLSYM_OWNED_SLACK);
    m_ulCharged = m_ulDepth = m_ulMaxDepth = m_ulWidest = m_ulEvents = 0;
    std::fill(std::begin(m_nameCache), std::end(m_nameCache), 0u);
    try {
        ReserveForFile(fileSize);
        RTS_HANDLE h = CreateXMLParser3(nullptr, nullptr, &r, this);
        if (h == RTS_INVALID_HANDLE || r != ERR_OK)
            return -1;
        m_state = ST_INITIAL;
        SetXMLElementHandler(h, XmlSymStart, XmlSymEnd);
        SetXMLCharacterDataHandler(h, XmlSymCharData);
        /* A file longer than one piece of the XML parser component was never read. */
        try {
            if (fileSize <= kLongestFile)
                result = Feed(h, fileSize);
        } catch (...) {
            result = -518;
        }
        FreeXMLParser(h);
        if (result == 0)
            result = m_state != ST_DONE ? -512 : m_nodes.empty() ? -503 : Build(made, order);
    } catch (...) {
        result = -518;
    }
    ReleaseLists();
    RTS_UI64 total = 0;
    if (result == 0) {
        /* Monitoring mode keeps only what can be read directly. */
        auto kept = [this](const Made &m) {
            if (!m_bMonitoring)
                return true;
            RTS_UI64 cls = m.ulTypeId & TYPE_CLASS_MASK, id = m.ulTypeId & TYPE_ID_MASK;
            return !((cls != 0 && cls != TYPE_FLAG_ARRAY && cls != TYPE_FLAG_ENUM) || id == IEC_TYPE_NONE ||
                     id == IEC_TYPE_BIT);
        };
        RTS_UI64 count = 0;
        for (RTS_UI32 i : order)
            if (kept(made[i]))
                count++;
        if (!m_bMonitoring) {
            total = m_ulPlaced;
            /* Sizes that add up past the address space cannot have a value memory. */
            if (total >= kSaturated)
                result = -518;
        }
        RTS_UI64 capacity = (count / kListStep + 1) * kListStep;
        if (result == 0) {
            /* Every entry and slot is written below (the entries in use cleared as they are filled,
               the rest cleared at once): one pass over the array instead of two. */
            m_pSymbols = new (std::nothrow) SymbolEntry[capacity];
            m_ppszDirectAddresses = new (std::nothrow) char *[capacity];
            if (m_pSymbols == nullptr || m_ppszDirectAddresses == nullptr)
                result = -518;
        }
        if (result == 0) {
            /* The text block grows no more: its addresses are final. */
            RTS_UI64 n = 0;
            for (RTS_UI32 i : order) {
                const Made &m = made[i];
                if (!kept(m))
                    continue;
                SymbolEntry &e = m_pSymbols[n];
                memset(&e, 0, sizeof(e));
                e.pszName = m_text.At(m.nameOff);
                e.ulTypeId = m.ulTypeId;
                e.pszType = m_text.At(m.typeOff);
                e.usArea = m.usArea;
                e.ulOffset = m.ulOffset;
                e.ulSize = m.ulSize;
                e.cAccess = m.cAccess;
                e.bySwapSize = m.bySwapSize;
                m_ppszDirectAddresses[n] = m.addrOff != std::string::npos ? m_text.At(m.addrOff) : nullptr;
                n++;
            }
            memset(static_cast<void *>(m_pSymbols + count), 0, static_cast<size_t>(capacity - count) * sizeof(SymbolEntry));
            std::fill(m_ppszDirectAddresses + count, m_ppszDirectAddresses + capacity, nullptr);
            m_ulNumOfSymbols = count;
        }
    }
    if (result != 0) {
        FreeNodeList();
        FreeTypeList();
        return result;
    }
    *ppSymbols = m_pSymbols;
    *pulNumOfSymbols = m_ulNumOfSymbols;
    *ppTypes = m_pTypes;
    *pulNumOfTypes = m_ulNumOfTypes;
    if (ppszAppName != nullptr)
        *ppszAppName = m_pszAppName;
    if (ppDataGuid != nullptr) {
        static const RTS_GUID kZero{};
        *ppDataGuid = memcmp(&m_dataGuid, &kZero, sizeof(kZero)) != 0 ? &m_dataGuid : nullptr;
    }
    if (pppszDirectAddresses != nullptr)
        *pppszDirectAddresses = m_ppszDirectAddresses;
    if (pulTotalSize != nullptr && !m_bMonitoring)
        *pulTotalSize = total;
    return 0;
}

long CXmlSymbolParser::FreeNodeList()
{
    /* Every name, type text and direct address stands in the one text block. */
    delete[] m_pSymbols;
    m_pSymbols = nullptr;
    delete[] m_ppszDirectAddresses;
    m_ppszDirectAddresses = nullptr;
    m_text.Release();
    TextFree(m_pszAppName);
    m_ulNumOfSymbols = 0;
    return 0;
}

long CXmlSymbolParser::FreeTypeList()
{
    for (RTS_UI64 i = 0; m_pTypes != nullptr && i < m_ulNumOfTypes; i++) {
        TextFree(m_pTypes[i].pszName);
        for (RTS_UI64 v = 0; v < m_pTypes[i].ulNumValues; v++)
            TextFree(m_pTypes[i].pValues[v].pszName);
        delete[] m_pTypes[i].pValues;
    }
    delete[] m_pTypes;
    m_pTypes = nullptr;
    m_ulNumOfTypes = 0;
    return 0;
}
