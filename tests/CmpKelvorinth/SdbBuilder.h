// Symbol files built record by record in the tests, through the file's own codec.
#pragma once

#include "RtsTypes.h"
#include "wire/SymbolDbCodec.h"

#include <stddef.h>
#include <string.h>

#include <string>
#include <vector>

/* Writes symbol files record by record through the file's codec: a 32-byte header, a type
   section and a variable section, each record with the length the caller states (0: its true one). */
class SdbBuilder {
public:
    SdbBuilder() { bytes_.resize(sdbwire::kHeaderPlain); }
    void Section(RTS_UI64 kind, RTS_UI64 count)
    {
        Close();
        SDB_BLOCK_HEADER b = {kind, sizeof(SDB_BLOCK_HEADER), 0, count};
        sdbwire::EncodeBlock(Grow(sizeof(b)), sizeof(b), b);
    }
    /* A type record; class data (members, dims, extra) are appended by the calls that follow. */
    void Type(RTS_UI64 cls, RTS_UI64 size, const std::string &name, RTS_UI64 statedLength = ~0ull)
    {
        Close();
        open_ = bytes_.size();
        stated_ = statedLength;
        SDBT_TYPE t = {SDB_KIND_TYPE, 0, cls, size, static_cast<RTS_UI16>(name.size() + 1)};
        sdbwire::EncodeTypeHead(Grow(sizeof(t)), sizeof(t), t);
        Text(name);
    }
    void U64(RTS_UI64 v) { sdbwire::Store<RTS_UI64>(Grow(8), v); }
    void Member(const std::string &name, RTS_UI64 typeId) { VarHead(typeId, 0, 0, name, 0); }
    void Var(const std::string &name, RTS_UI64 typeId, RTS_UI64 offset)
    {
        Close();
        open_ = bytes_.size();
        stated_ = ~0ull;
        VarHead(typeId, 'b', offset, name, 0);
    }
    std::vector<RTS_UI8> Finish()
    {
        Close();
        return bytes_;
    }
    RTS_UI64 Size() const { return bytes_.size(); }

private:
    RTS_UI8 *Grow(size_t n)
    {
        bytes_.resize(bytes_.size() + n);
        return bytes_.data() + bytes_.size() - n;
    }
    void Text(const std::string &t)
    {
        RTS_UI8 *p = Grow(t.size() + 1);
        memcpy(p, t.c_str(), t.size() + 1);
    }
    void VarHead(RTS_UI64 typeId, RTS_UI16 access, RTS_UI64 offset, const std::string &name, RTS_UI64 length)
    {
        SDBT_VAR v = {SDB_KIND_VAR, length, typeId, 0, access, 1, offset, static_cast<RTS_UI16>(name.size() + 1)};
        const size_t at = bytes_.size();
        sdbwire::EncodeVarHead(Grow(sizeof(v)), sizeof(v), v);
        Text(name);
        sdbwire::Store<RTS_UI64>(bytes_.data() + at + offsetof(SDBT_VAR, ulRecordLength), bytes_.size() - at);
    }
    /* States the open record's length. */
    void Close()
    {
        if (open_ == 0)
            return;
        const RTS_UI64 length = stated_ != ~0ull ? stated_ : bytes_.size() - open_;
        sdbwire::Store<RTS_UI64>(bytes_.data() + open_ + 8, length);
        open_ = 0;
    }
    void Header()
    {
        sdbwire::SdbFileHead h;
        h.ulHeaderLength = sdbwire::kHeaderPlain;
        h.ulProjectId = 77;
        sdbwire::EncodeFileHead(bytes_.data(), bytes_.size(), h);
    }

public:
    /* The header is written last, so that a builder can be reused. */
    std::vector<RTS_UI8> Build()
    {
        Header();
        return Finish();
    }

private:
    std::vector<RTS_UI8> bytes_;
    size_t open_ = 0;
    RTS_UI64 stated_ = ~0ull;
};
