// The type descriptions of a V3 connection's symbols: fetched from the controller on demand and
// cached until the symbols are deleted, the IEC type texts and codes built from them, and the
// symbol leaf records of the browse and of structure members.
#pragma once

#include "RtsTypes.h"
#include "SymbolStorage.h"
#include "V3SymbolRecords.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

class V3ServiceLink;
struct ReplyTag3;

class V3TypeDescriptions {
public:
    /* bClientAddressResolution is the connection's setting, read at each fetch. */
    V3TypeDescriptions(V3ServiceLink &link, const RTS_UI32 &bClientAddressResolution)
        : m_link(link), m_bClientAddressResolution(bClientAddressResolution)
    {
    }
    ~V3TypeDescriptions();
    V3TypeDescriptions(const V3TypeDescriptions &) = delete;
    V3TypeDescriptions &operator=(const V3TypeDescriptions &) = delete;

    /* The description of a type (cached, else fetched): 0 found, 1 failure, -1 invalid parameter.
       The description stays owned by the cache. */
    long Get(RTS_UI64 ulInterface, RTS_UI64 ulTypeNode, V3TypeDesc **ppTypeDesc);
    /* Type text and type code of a type class; 1, or 0 when an output pointer is null. The texts
       built here stay valid until Clear. */
    long IecType(RTS_UI64 ulInterface, RTS_UI64 ulTypeNode, RTS_I32 iTypeClass, RTS_UI64 ulSize, const char **ppszType,
                 RTS_UI64 *pulTypeCode);
    /* Makes the pool of the built texts ready, once until Clear. */
    void PrepareTexts();
    /* Drops the cached descriptions and the built texts. */
    void Clear();

    /* A leaf or member tag: name length, class, access, size, name, then interface and type node
       when the content holds them. */
    void ReadLeaf(const ReplyTag3 &t, V3SymbolRecord &rec) const;
    /* The length-prefixed name of a 0x30/0x31 tag: u16 length (counting the zero) at the start, the
       bytes at ulAt; empty when the content is too short. */
    static std::string TagName(const ReplyTag3 &t, RTS_UI32 ulLength, RTS_UI32 ulAt);

private:
    long Fetch(RTS_UI64 ulInterface, RTS_UI64 ulTypeNode);
    /* The text in the name pool, or "NO MEMORY" when the pool refuses it. */
    const char *PoolText(const char *pszText);

    V3ServiceLink &m_link;
    const RTS_UI32 &m_bClientAddressResolution;
    std::vector<std::pair<RTS_UI64, std::unique_ptr<V3TypeDesc>>> m_cache;
    StringPool m_names{};
    bool m_bNames = false;
};
