// Type-name table: bucket hashing of upper-cased names, the 25 IEC names and the rules that turn
// pointer, enumeration, structure, array and string texts into type codes.
#include "TypeTable.h"
#include "CMUtils.h"

#include <ctype.h>
#include <string.h>
#include <strings.h>

#include <new>

namespace {

// Turns a type text into a numeric code in two stages: a lookup of the whole text in a hash table
// that ignores case, then rules on the text itself. InitTypeTable must run before the lookup can
// find the built-in names; with a null or empty table GetTypeId falls back to the text rules
// alone. The table chains its nodes per bucket and owns both the copied keys and the contents
// given to Insert, until Remove or Free.
char *CopyText(const char *psz)
{
    size_t n = strlen(psz) + 1;
    char *p = new (std::nothrow) char[n];
    if (p != nullptr)
        memcpy(p, psz, n);
    return p;
}

/* Insertion order of the names matters: it decides the order inside each chain. */
constexpr struct {
    const char *pszName;
    RTS_UI64 ulId;
} kTypeNames[] = {
    {"BOOL", IEC_TYPE_BOOL},   {"SINT", IEC_TYPE_SINT},       {"USINT", IEC_TYPE_USINT},
    {"BYTE", IEC_TYPE_BYTE},   {"INT", IEC_TYPE_INT},         {"UINT", IEC_TYPE_UINT},
    {"WORD", IEC_TYPE_WORD},   {"DINT", IEC_TYPE_DINT},       {"UDINT", IEC_TYPE_UDINT},
    {"DWORD", IEC_TYPE_DWORD}, {"DATE", IEC_TYPE_DATE},       {"DT", IEC_TYPE_DT},
    {"TOD", IEC_TYPE_TOD},     {"TIME", IEC_TYPE_TIME},       {"REAL", IEC_TYPE_REAL},
    {"LREAL", IEC_TYPE_LREAL}, {"STRING", IEC_TYPE_STRING},   {"LINT", IEC_TYPE_LINT},
    {"ULINT", IEC_TYPE_ULINT}, {"LTIME", IEC_TYPE_LTIME},     {"WSTRING", IEC_TYPE_WSTRING},
    {"LWORD", IEC_TYPE_LWORD}, {"BIT", IEC_TYPE_BIT},         {"DATE_AND_TIME", IEC_TYPE_DT},
    {"TIME_OF_DAY", IEC_TYPE_TOD},
};
static_assert(sizeof(kTypeNames) / sizeof(kTypeNames[0]) == 25);

bool StartsNoCase(const char *psz, const char *pszPrefix) { return strncasecmp(psz, pszPrefix, strlen(pszPrefix)) == 0; }

/* A '(' with a ')' somewhere behind it. */
bool HasLengthInParens(const char *psz)
{
    const char *open = strchr(psz, '(');
    return open != nullptr && strchr(open + 1, ')') != nullptr;
}

} // namespace

int HashTable::Create(RTS_I32 iBuckets)
{
    // Creating again drops all earlier entries along with their contents.
    Free();
    if (iBuckets <= 0)
        return 0;
    m_ppBuckets = new (std::nothrow) Node *[iBuckets]();
    if (m_ppBuckets == nullptr)
        return 0;
    m_iBuckets = iBuckets;
    return 1;
}

RTS_I32 HashTable::HashN(const char *pszName, RTS_SIZE n) const
{
    if (m_iBuckets <= 0 || pszName == nullptr || n == 0)
        return 0;
    const RTS_UI64 m = static_cast<RTS_UI64>(m_iBuckets);
    // Upper-casing puts names that differ only in case into the same bucket, which FindNode needs
    // because it searches just one chain.
    auto up = [&](RTS_SIZE i) { return static_cast<RTS_UI64>(static_cast<unsigned char>(toupper(static_cast<unsigned char>(pszName[i])))); };
    if (n == 1)
        return static_cast<RTS_I32>((17 * up(0)) % m);
    // Reducing at each step keeps h below the bucket count, so 17 * h cannot overflow. With 100
    // buckets, "BIT" (66, 73, 84) gives 1195 % 100 = 95, then 1699 % 100 = 99.
    RTS_UI64 h = (17 * up(0) + up(1)) % m;
    for (RTS_SIZE i = 2; i < n; i++)
        h = (17 * h + up(i)) % m;
    return static_cast<RTS_I32>(h);
}

RTS_I32 HashTable::Hash(const char *pszName) const
{
    return pszName == nullptr ? 0 : HashN(pszName, strlen(pszName));
}

HashTable::Node *HashTable::FindNode(const char *pszName) const
{
    if (m_ppBuckets == nullptr || pszName == nullptr)
        return nullptr;
    for (Node *p = m_ppBuckets[Hash(pszName)]; p != nullptr; p = p->pNext)
        if (CMUtlStrICmp(p->pszKey, pszName) == 0)
            return p;
    return nullptr;
}

HashContent *HashTable::Insert(const char *pszName, HashContent *pContent)
{
    // Insert takes over the content even when it fails, so the caller must not delete it
    // afterwards. A name already present keeps its old content.
    if (m_ppBuckets == nullptr || pszName == nullptr || FindNode(pszName) != nullptr) {
        delete pContent;
        return nullptr;
    }
    Node *node = new (std::nothrow) Node{CopyText(pszName), pContent, nullptr};
    if (node == nullptr || node->pszKey == nullptr) {
        if (node != nullptr)
            delete[] node->pszKey;
        delete node;
        delete pContent;
        return nullptr;
    }
    Node **pp = &m_ppBuckets[Hash(pszName)];
    while (*pp != nullptr)
        pp = &(*pp)->pNext;
    *pp = node;
    // The content gets the table's own copy of the key, not the caller's text, which may be gone
    // sooner.
    if (pContent != nullptr)
        pContent->SetKey(node->pszKey);
    // This is null also for a successful insert of a null content.
    return pContent;
}

HashContent *HashTable::Find(const char *pszName) const
{
    Node *p = FindNode(pszName);
    return p != nullptr ? p->pContent : nullptr;
}

const char *HashTable::FindKey(const char *pszName) const
{
    Node *p = FindNode(pszName);
    return p != nullptr ? p->pszKey : nullptr;
}

int HashTable::Remove(const char *pszName, int bDestroy)
{
    if (m_ppBuckets == nullptr || pszName == nullptr)
        return 0;
    // Walking the links instead of the nodes lets the first node of a chain be unlinked like any
    // other.
    for (Node **pp = &m_ppBuckets[Hash(pszName)]; *pp != nullptr; pp = &(*pp)->pNext) {
        Node *node = *pp;
        if (CMUtlStrICmp(node->pszKey, pszName) != 0)
            continue;
        *pp = node->pNext;
        // With bDestroy 0 the content passes to the caller, who must already hold a pointer to it,
        // since none is returned.
        if (bDestroy)
            delete node->pContent;
        delete[] node->pszKey;
        delete node;
        return 1;
    }
    return 0;
}

void HashTable::Free()
{
    if (m_ppBuckets == nullptr)
        return;
    for (RTS_I32 i = 0; i < m_iBuckets; i++) {
        Node *p = m_ppBuckets[i];
        while (p != nullptr) {
            Node *next = p->pNext;
            delete p->pContent;
            delete[] p->pszKey;
            delete p;
            p = next;
        }
    }
    delete[] m_ppBuckets;
    m_ppBuckets = nullptr;
    m_iBuckets = 0;
}

void InitTypeTable(HashTable *pTable)
{
    if (pTable == nullptr || !pTable->Create(TYPE_TABLE_BUCKETS))
        return;
    // If a content cannot be allocated, the name is stored with null, and GetTypeId treats it as
    // not found.
    for (const auto &t : kTypeNames)
        pTable->Insert(t.pszName, new (std::nothrow) HashVarType(t.ulId));
}

RTS_UI64 GetTypeId(const HashTable *pTable, const char *pszType, RTS_UI64 ulSize)
{
    if (pszType == nullptr)
        return IEC_TYPE_NONE;
    if (pTable != nullptr) {
        const HashContent *p = pTable->Find(pszType);
        // The cast requires that a table passed here holds nothing but HashVarType contents.
        if (p != nullptr)
            return static_cast<const HashVarType *>(p)->GetTypeId();
    }
    if (strcasecmp(pszType, "POINTER") == 0 || strcasecmp(pszType, "REF") == 0)
        return ulSize == 2 ? 0x40006u : 0x40009u;
    // Unlike the pointer names, ENUM and DATA must be in upper case. An enumeration of a size
    // other than 4 or 1 gets 0x80006.
    if (strcmp(pszType, "ENUM") == 0)
        return ulSize == 4 ? 0x80009u : (ulSize == 1 ? 0x80003u : 0x80006u);
    if (strcmp(pszType, "DATA") == 0)
        return 0x10003u;
    if (StartsNoCase(pszType, "ARRAY")) {
        const char *last = strrchr(pszType, ']');
        /* The element type stands five characters behind the last ']' ("] OF "); a text that ends
           before that has no readable element type. */
        if (last == nullptr || strnlen(last, 5) < 5)
            return 0x30003u;
        // In "ARRAY [0..9] OF INT" the text five characters on is "INT", so the result is its code
        // plus the array flag. Nested arrays get the flag once, because the last ']' leads
        // straight to the innermost element type.
        return GetTypeId(pTable, last + 5, ulSize) + TYPE_FLAG_ARRAY;
    }
    // A plain "STRING" is normally answered by the table already; "STRING(80)" is not in it and is
    // recognised here by its parentheses.
    if (StartsNoCase(pszType, "STRING"))
        return HasLengthInParens(pszType) ? IEC_TYPE_STRING : IEC_TYPE_NONE;
    if (StartsNoCase(pszType, "WSTRING"))
        return HasLengthInParens(pszType) ? IEC_TYPE_WSTRING : IEC_TYPE_NONE;
    return IEC_TYPE_NONE;
}
