// Helpers of the binary tag tests: byte vectors, an aligned buffer, a canonical dump of a body walked
// with the reader; temporary directories are those of tests/support/TempDir.h.
#pragma once

#include <stdlib.h>
#include <string.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "CmpBinTagUtil.h"
#include "../support/TempDir.h"

using Bytes = std::vector<RTS_UI8>;

/* A 4-byte aligned buffer filled with a marker byte, so that stray writes show. */
struct AlignedBuffer {
    alignas(8) RTS_UI8 data[4096 + 64];
    explicit AlignedBuffer(RTS_UI8 fill = 0xEE) { memset(data, fill, sizeof(data)); }
    Bytes Slice(size_t from, size_t n) const { return Bytes(data + from, data + from + n); }
};

inline std::string Hex(const Bytes &b)
{
    static const char *digits = "0123456789abcdef";
    std::string s;
    for (RTS_UI8 c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

inline Bytes FromHex(const std::string &s)
{
    Bytes b;
    std::string clean;
    for (char c : s)
        if (c != ' ')
            clean += c;
    for (size_t i = 0; i + 1 < clean.size(); i += 2)
        b.push_back((RTS_UI8)strtoul(clean.substr(i, 2).c_str(), nullptr, 16));
    return b;
}

/* Walks a whole body and renders it as text: data tags as id=hex, complex tags as id{...}; a failure
   ends the text with "!<result>". */
inline std::string DumpLevel(BTAG_READER *r)
{
    std::string out;
    for (;;) {
        RTS_I32 state = 0;
        RTS_RESULT res = BTagReaderMoveNext(r, &state);
        if (res != ERR_OK)
            return out + "!" + std::to_string(res);
        if (state != BTAG_STATE_TAG)
            return out;
        RTS_UI32 id = 0;
        BTagReaderGetTagId(r, &id);
        char idText[16];
        snprintf(idText, sizeof(idText), "%x", id);
        out += idText;
        RTS_I32 isData = 0;
        BTagReaderIsDataTag(r, &isData);
        if (isData) {
            RTS_UI8 *p = nullptr;
            RTS_UI32 n = 0;
            BTagReaderGetContent(r, &p, &n);
            out += "=" + Hex(Bytes(p, p + n)) + " ";
            BTagReaderSkipContent(r);
            res = BTagReaderMoveNext(r, &state);
            if (res != ERR_OK || state != BTAG_STATE_END_OF_TAG)
                return out + "!leave";
        } else {
            out += "{";
            std::string inner = DumpLevel(r);
            out += inner;
            if (!inner.empty() && inner.find('!') != std::string::npos)
                return out;
            out += "} ";
        }
    }
}

inline std::string Dump(RTS_UI8 *p, RTS_UI32 n)
{
    BTAG_READER r;
    BTagReaderInit(&r, p, n);
    return DumpLevel(&r);
}
