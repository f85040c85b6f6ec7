// A scripted connection whose variable lists live in memory: the list records, their deletion and
// the copy of their indices, shared by the connections of the list tests.
#pragma once

#include "ConnectFixture.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace kelvtest {

/* A list of the in-memory connection: names, one value record per name (size + 15 bytes). */
struct MemList {
    std::vector<std::string> names;
    std::vector<RTS_UI64> sizes;
    std::vector<VarValue *> recs;
};

class MemListConnection : public ScriptedConnection {
public:
    using ScriptedConnection::ScriptedConnection;
    ~MemListConnection() override
    {
        for (MemList *l : lists_)
            Free(l);
    }

    long DeleteVarList(void *p, RTS_I32) override
    {
        std::lock_guard<std::mutex> g(m_);
        Forget(p);
        return 0;
    }
    long CopyVarListIndices(void *p, RTS_UI64 *a, RTS_UI64 n, RTS_UI64 first) override
    {
        std::lock_guard<std::mutex> g(m_);
        auto *l = static_cast<MemList *>(p);
        /* Entry i of the array for symbol i, from the first index on. */
        for (RTS_UI64 i = first; i < first + n && i < l->sizes.size(); i++)
            a[i] = l->sizes[i];
        return 0;
    }

protected:
    /* Frees the list if it is one of ours; the caller holds m_. */
    void Forget(void *p)
    {
        auto it = std::find(lists_.begin(), lists_.end(), static_cast<MemList *>(p));
        if (it != lists_.end()) {
            Free(*it);
            lists_.erase(it);
        }
    }
    static void Free(MemList *l)
    {
        for (VarValue *r : l->recs)
            delete[] reinterpret_cast<RTS_UI8 *>(r);
        delete l;
    }

    std::mutex m_;
    std::vector<MemList *> lists_;
};

} // namespace kelvtest
