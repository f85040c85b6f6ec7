// Type descriptions of the V3 symbols (group 9, service 9): fetched with their continuations,
// checked against the reply, cached; IEC type texts and codes of every type class.
#include "V3TypeDescriptions.h"
#include "V3ServiceLink.h"
#include "LogClasses.h"
#include "PlcComResults.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

namespace {

constexpr RTS_UI16 kGroupSymbols = 9;
using namespace v3svc;
constexpr RTS_I32 kClassArray = 26;
constexpr RTS_I32 kClassStruct = 28;
constexpr RTS_I32 kPoolFirstChunk = 10240;
constexpr RTS_I32 kPoolLargestChunk = 0x100000;

// Adds the code of the unsigned type as wide as the pointer to base: 6 (WORD) for 2 bytes, 0x18
// (LWORD) for 8, and 9 (DWORD) for every other size. An 8-byte POINTER thus gets 0x40018.
RTS_UI64 PointerCode(RTS_UI64 base, RTS_UI64 ulSize)
{
    return base | (ulSize == 2 ? 0x6u : ulSize == 8 ? 0x18u : 0x9u);
}

struct SimpleType {
    const char *pszText;
    RTS_UI64 ulCode;
};
// Indexed directly by type class, so the order of the entries is part of the protocol: class 7 is
// INT with code 4. The 22 entries cover classes 0 to 21; inserting one would shift all that
// follow.
constexpr SimpleType kSimpleTypes[] = {
    {"BOOL", 0},   {"BIT", 25},   {"BYTE", 3},    {"WORD", 6},    {"DWORD", 9},  {"LWORD", 24},   {"SINT", 1},
    {"INT", 4},    {"DINT", 7},   {"LINT", 20},   {"USINT", 2},   {"UINT", 5},   {"UDINT", 8},    {"ULINT", 21},
    {"REAL", 10},  {"LREAL", 11}, {"STRING", 13}, {"WSTRING", 23}, {"TIME", 12}, {"DATE", 15},    {"DT", 17},
    {"TOD", 16},
};

} // namespace

V3TypeDescriptions::~V3TypeDescriptions() { StringPoolFree(&m_names); }

// Sets the pool up on first use and again after Clear, which resets m_bNames.
void V3TypeDescriptions::PrepareTexts()
{
    if (!m_bNames) {
        StringPoolInit(&m_names, 1, kPoolFirstChunk, kPoolLargestChunk);
        m_bNames = true;
    }
}

// Ends the life of every description handed out by Get and of every pooled text handed out by
// IecType; callers must not keep either across this call.
void V3TypeDescriptions::Clear()
{
    m_cache.clear();
    StringPoolFree(&m_names);
    m_bNames = false;
}

// Returns an empty string when the name does not fit in the tag. The remaining size is compared by
// subtraction so that a large length cannot wrap: with 20 bytes and a start at 14, length 6 passes
// and 7 does not. A zero inside the length ends the name early.
std::string V3TypeDescriptions::TagName(const ReplyTag3 &t, RTS_UI32 ulLength, RTS_UI32 ulAt)
{
    if (ulLength == 0 || t.ulSize < ulAt || t.ulSize - ulAt < ulLength)
        return std::string();
    const char *p = reinterpret_cast<const char *>(t.pData + ulAt);
    return std::string(p, strnlen(p, ulLength));
}

// Looks in the cache by type node alone and asks the controller only on a miss. The cache keeps
// ownership of the result; since it holds pointers, a description stays in place while later calls
// add more. Failures are not cached, so the next call asks again.
long V3TypeDescriptions::Get(RTS_UI64 ulInterface, RTS_UI64 ulTypeNode, V3TypeDesc **ppTypeDesc)
{
    if (ulInterface == ~0ull || ulTypeNode == ~0ull || ppTypeDesc == nullptr) {
        m_link.Log(LOG_COM, 1, "CPLCComBase3: <-GetTypeDesc() Invalid parameter, ulInterface = %ld, ulTypeNode = %ld, ppTypedesc = %ld",
            static_cast<long>(ulInterface), static_cast<long>(ulTypeNode), static_cast<long>(reinterpret_cast<intptr_t>(ppTypeDesc)));
        return PLCCOM_FAILED;
    }
    *ppTypeDesc = nullptr;
    for (auto &e : m_cache)
        if (e.first == ulTypeNode) {
            *ppTypeDesc = e.second.get();
            return 0;
        }
    long lResult = Fetch(ulInterface, ulTypeNode);
    if (lResult == 0) {
        for (auto &e : m_cache)
            if (e.first == ulTypeNode)
                *ppTypeDesc = e.second.get();
    }
    m_link.Log(LOG_COM, lResult == 0 ? 0 : 1, "CPLCComBase3: <-GetTypeDesc() returns with result %d", static_cast<int>(lResult));
    return lResult;
}

// Repeats the request until a reply names no continuation, gathering one description across all
// replies. It enters the cache only when complete; otherwise the result is the controller's own
// code, PLCCOM_FAILED for a repeated continuation, or 1.
long V3TypeDescriptions::Fetch(RTS_UI64 ulInterface, RTS_UI64 ulTypeNode)
{
    long lResult = 0;
    RTS_UI32 ulContinue = 0;
    std::vector<RTS_UI32> seen;
    // building lives from tag 0x35 (class) to tag 0x36 (sizes), then moves to done. Both, like the
    // member state below, are declared outside the loop because members may go on arriving in
    // later replies.
    std::unique_ptr<V3TypeDesc> building;
    std::unique_ptr<V3TypeDesc> done;
    size_t nMember = 0;
    V3SymbolRecord *pMember = nullptr;
    do {
        // The value is saved and cleared before the exchange, so a reply without tag 0x3D ends the
        // loop. The first request sends 0.
        const RTS_UI32 ulSend = ulContinue;
        ulContinue = 0;
        long r = m_link.Exchange(kGroupSymbols, 9, [&](BTAG_WRITER *w) {
            RTS_RESULT x = ERR_OK;
            if (m_bClientAddressResolution)
                x = m_link.PutU32(w, 0x40, 1);
            if (x == ERR_OK)
                x = m_link.PutU32(w, 0x32, ulSend);
            if (x == ERR_OK) {
                const RTS_UI32 v[2] = {m_link.Order32(static_cast<RTS_UI32>(ulInterface)), m_link.Order32(static_cast<RTS_UI32>(ulTypeNode))};
                x = V3ServiceLink::PutBytes(w, 0x33, v, sizeof(v), BTAG_ALIGN_4);
            }
            return x;
        });
        if (r != 0)
            return 1;
        m_link.Walk([&](const ReplyTag3 &t) {
            if (t.bNested)
                return;
            // Read as signed, so 0xFFFF becomes -1. Any nonzero result ends the loop and keeps the
            // description out of the cache.
            if (t.ulParent == kTop && t.ulTag == 0x37 && t.ulSize >= 2)
                lResult = static_cast<RTS_I16>(m_link.ReadU16(t));
            if (t.ulParent != 0xB4)
                return;
            if (t.ulTag == 0x35 && t.ulSize >= 4) {
                building = std::make_unique<V3TypeDesc>();
                building->sTypeClass = static_cast<RTS_I16>(m_link.ReadU32(t));
            } else if (t.ulTag == 0x36 && building) {
                V3TypeDesc &d = *building;
                d.ulSize = m_link.ReadU32(t, 0);
                d.ulMemorySize = m_link.ReadU32(t, 4);
                if (d.sTypeClass == kClassArray && t.ulSize >= 14) {
                    d.ulElementTypeNode = m_link.ReadU32(t, 8);
                    d.sDimensions = static_cast<RTS_I16>(m_link.ReadU16(t, 12));
                    // Lower and upper bounds alternate: k = 3 reads offset 26 into bounds[1][1],
                    // the upper bound of the second dimension.
                    for (RTS_UI32 k = 0; k < 6; k++)
                        d.bounds[k / 2][k % 2] = static_cast<RTS_I32>(m_link.ReadU32(t, 14 + 4 * k));
                    // Zero marks unusable dimensions; IecType then stays with the plain text
                    // ARRAY.
                    if (d.sDimensions < 1 || d.sDimensions > 3)
                        d.sDimensions = 0;
                } else if (d.sTypeClass == kClassStruct && t.ulSize >= 12) {
                    const RTS_UI32 n = m_link.ReadU32(t, 8);
                    /* Each member needs a 0x31 tag of at least 24 bytes in this reply or a later one;
                       a count beyond what a reply could carry is refused before it costs memory. */
                    if (n > m_link.ReplyLength() / 8 + 0x10000) {
                        lResult = 1;
                        return;
                    }
                    d.lMemberCount = static_cast<RTS_I32>(n);
                    // Reserves no more than this reply could hold: 5000 announced members in a
                    // 2400-byte reply reserve 101. The vector grows if later replies bring more.
                    d.members.reserve(std::min<RTS_UI32>(n, m_link.ReplyLength() / 24 + 1));
                }
                done = std::move(building);
                nMember = 0;
                // The old pointer led into the description just replaced.
                pMember = nullptr;
            } else if (t.ulTag == 0x31 && done && done->sTypeClass == kClassStruct &&
                       nMember < static_cast<size_t>(done->lMemberCount) && t.ulSize >= 14) {
                V3SymbolRecord m;
                ReadLeaf(t, m);
                done->members.push_back(std::move(m));
                // Taken anew after each push_back, because growth can move the members. The
                // address tags that follow apply to this member.
                pMember = &done->members.back();
                nMember++;
            } else if (t.ulTag == 0x1F && pMember != nullptr && t.ulSize >= 4) {
                pMember->ulAddressBase = m_link.ReadU32(t);
                // Tag 0x1F resets the offset, so a 0x42 counts only when it comes after it.
                pMember->ulOffset = 0;
            } else if (t.ulTag == 0x42 && pMember != nullptr && t.ulSize >= 4)
                pMember->ulOffset = m_link.ReadU32(t);
            else if (t.ulTag == 0x3E && done && done->sTypeClass == kClassStruct && t.ulSize >= 2)
                done->typeName = TagName(t, m_link.ReadU16(t), 2);
            else if (t.ulTag == 0x3D && t.ulSize >= 4)
                ulContinue = m_link.ReadU32(t);
        });
        if (ulContinue != 0) {
            // A continuation seen before would make the loop run forever.
            if (std::find(seen.begin(), seen.end(), ulContinue) != seen.end()) {
                m_link.Log(LOG_ERROR, 0, "CPLCComBase3: GetTypeDesc() continuation %u repeats, stopped", static_cast<unsigned>(ulContinue));
                return PLCCOM_FAILED;
            }
            seen.push_back(ulContinue);
        }
    } while (ulContinue != 0 && lResult == 0);
    if (lResult != 0 || !done)
        return lResult != 0 ? lResult : 1;
    if (done->sTypeClass == kClassStruct && static_cast<size_t>(done->lMemberCount) != done->members.size()) {
        m_link.Log(LOG_ERROR, 0, "CPLCComBase3:GetTypeDesc(): struct elements are missing: Expected:%d, Read:%d",
            static_cast<int>(done->lMemberCount), static_cast<int>(done->members.size()));
        return 1;
    }
    m_cache.emplace_back(ulTypeNode, std::move(done));
    return 0;
}

// Returns 0 only when an output pointer is null; an unknown class still returns 1, with NONE and
// 19. The texts are literals or belong to the pool, so the caller must not free them.
long V3TypeDescriptions::IecType(RTS_UI64 ulInterface, RTS_UI64 ulTypeNode, RTS_I32 iTypeClass, RTS_UI64 ulSize,
                                   const char **ppszType, RTS_UI64 *pulTypeCode)
{
    if (ppszType == nullptr || pulTypeCode == nullptr)
        return 0;
    const char *pszText = "NONE";
    RTS_UI64 ulCode = 19;
    if (iTypeClass >= 0 && iTypeClass < static_cast<RTS_I32>(sizeof(kSimpleTypes) / sizeof(kSimpleTypes[0]))) {
        pszText = kSimpleTypes[iTypeClass].pszText;
        ulCode = kSimpleTypes[iTypeClass].ulCode;
    } else if (iTypeClass == 22 || iTypeClass == 23) {
        pszText = iTypeClass == 22 ? "POINTER" : "REF";
        ulCode = PointerCode(0x40000, ulSize);
    } else if (iTypeClass == 25) {
        pszText = "ENUM";
        ulCode = PointerCode(0x80000, ulSize);
    } else if (iTypeClass == 37) {
        pszText = "LTIME";
        ulCode = 22;
    } else if (iTypeClass == kClassStruct) {
        ulCode = 0x10003;
        V3TypeDesc *pDesc = nullptr;
        pszText = "DATA";
        // Without a description or a type name the text stays DATA.
        if (Get(ulInterface, ulTypeNode, &pDesc) == 0 && pDesc != nullptr && !pDesc->typeName.empty())
            pszText = PoolText(pDesc->typeName.c_str());
    } else if (iTypeClass == kClassArray) {
        pszText = "ARRAY";
        ulCode = 0x20013;
        V3TypeDesc *pDesc = nullptr;
        if (Get(ulInterface, ulTypeNode, &pDesc) == 0 && pDesc != nullptr && pDesc->sDimensions >= 1 &&
            pDesc->sDimensions <= 3) {
            const RTS_I32 dims = pDesc->sDimensions;
            RTS_I32 b[3][2];
            memcpy(b, pDesc->bounds, sizeof(b));
            const char *pszElem = "NONE";
            RTS_UI64 ulElem = 0x20013;
            V3TypeDesc *pElem = nullptr;
            if (Get(ulInterface, pDesc->ulElementTypeNode, &pElem) == 0 && pElem != nullptr) {
                // Recursion names the element, including nested arrays, and the array flag is then
                // added to its code: ARRAY [0..9] OF INT gets 0x20004.
                IecType(ulInterface, pDesc->ulElementTypeNode, pElem->sTypeClass, pElem->ulSize, &pszElem, &ulElem);
                ulElem |= 0x20000;
            }
            char szText[2048];
            if (dims == 1)
                snprintf(szText, sizeof(szText), "ARRAY [%d..%d] OF %s", b[0][0], b[0][1], pszElem);
            else if (dims == 2)
                snprintf(szText, sizeof(szText), "ARRAY [%d..%d, %d..%d] OF %s", b[0][0], b[0][1], b[1][0], b[1][1], pszElem);
            else
                snprintf(szText, sizeof(szText), "ARRAY [%d..%d, %d..%d, %d..%d] OF %s", b[0][0], b[0][1], b[1][0], b[1][1],
                         b[2][0], b[2][1], pszElem);
            // szText ends with this block, so the text must move to the pool.
            pszText = PoolText(szText);
            ulCode = ulElem;
        }
    }
    *ppszType = pszText;
    *pulTypeCode = ulCode;
    return 1;
}

// Never returns null; a failed add gives a fixed text instead.
const char *V3TypeDescriptions::PoolText(const char *pszText)
{
    PrepareTexts();
    const char *p = StringPoolAdd(&m_names, pszText);
    return p != nullptr ? p : "NO MEMORY";
}

// Reads the fixed fields, the name at offset 14 and, after padding to a multiple of 4, the
// interface and type node. A 5-byte name ends at 19, so they lie at 20 and 24 and the tag needs 28
// bytes. In a shorter tag both keep the values the record came with.
void V3TypeDescriptions::ReadLeaf(const ReplyTag3 &t, V3SymbolRecord &rec) const
{
    const RTS_UI32 n = m_link.ReadU16(t);
    rec.iTypeClass = static_cast<RTS_I32>(m_link.ReadU32(t, 2));
    rec.sAccess = static_cast<RTS_I16>(m_link.ReadU32(t, 6) & 0xFFFF);
    rec.ulSize = m_link.ReadU32(t, 10);
    rec.name = TagName(t, n, 14);
    const RTS_UI32 ulEnd = (14 + n + 3) & ~3u;
    if (t.ulSize >= n + 22 && t.ulSize >= ulEnd + 8) {
        rec.ulInterface = m_link.ReadU32(t, ulEnd);
        rec.ulTypeNode = m_link.ReadU32(t, ulEnd + 4);
    }
}
