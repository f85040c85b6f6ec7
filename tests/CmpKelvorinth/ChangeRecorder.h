// What the data-change function of a handler's cyclic list saw, recorded for the tests.
#pragma once

#include "CycVarList.h"
#include "Kelvorinth.h"

#include <mutex>
#include <thread>
#include <vector>

namespace kelvtest {

/* What a cyclic list's data-change function saw: the changed indexes and the reporting thread. */
struct Changes {
    std::mutex m;
    std::vector<std::vector<RTS_UI64>> seen;
    std::vector<std::thread::id> threads;
    size_t Count()
    {
        std::lock_guard<std::mutex> g(m);
        return seen.size();
    }
};

inline RTS_INTPTR OnChange(CKelvorinth *h, RTS_UINTPTR ulList, void *pUser)
{
    auto *c = static_cast<Changes *>(pUser);
    VarValue **pp = nullptr;
    RTS_UI64 *pIdx = nullptr;
    RTS_UI64 n = 0;
    h->CycGetChangedList(reinterpret_cast<CycVarList *>(ulList), &pp, &pIdx, &n);
    std::lock_guard<std::mutex> g(c->m);
    c->seen.emplace_back(pIdx, pIdx + n);
    c->threads.push_back(std::this_thread::get_id());
    return 0;
}

} // namespace kelvtest
