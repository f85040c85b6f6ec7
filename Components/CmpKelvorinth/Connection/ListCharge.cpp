// The charges of the variable lists of the process against the bounds of one list and of all lists.
#include "ListCharge.h"

#include <atomic>

namespace {
// Counts the bytes held by all ListCharge objects together, beside each object's own m_ulHeld.
// Take raises both counts or neither, and Give lowers both by the same amount.
std::atomic<RTS_UI64> s_ulAllHeld{0};
}

bool ListCharge::Take(RTS_UI64 n, ListFault *pFault)
{
    if (pFault != nullptr)
        *pFault = ListFault::None;
    // Testing n first keeps the subtraction from wrapping, and no sum is formed that a huge n
    // could overflow.
    if (n > KELV_MAX_LIST_BYTES || m_ulHeld > KELV_MAX_LIST_BYTES - n) {
        if (pFault != nullptr)
            *pFault = ListFault::TooLarge;
        return false;
    }
    RTS_UI64 held = s_ulAllHeld.load();
    // A failed exchange reloads held, so the bound is tested again against the new total.
    do {
        if (n > KELV_MAX_ALL_LISTS_BYTES - held) {
            if (pFault != nullptr)
                *pFault = ListFault::AllTooLarge;
            return false;
        }
    } while (!s_ulAllHeld.compare_exchange_weak(held, held + n));
    m_ulHeld += n;
    return true;
}

void ListCharge::Give(RTS_UI64 n)
{
    if (n > m_ulHeld)
        n = m_ulHeld;
    m_ulHeld -= n;
    s_ulAllHeld.fetch_sub(n);
}

RTS_UI64 ListChargesHeld() { return s_ulAllHeld.load(); }

const char *ListFaultText(ListFault fault)
{
    switch (fault) {
    case ListFault::TooLarge: return "its values would pass the bound of one list";
    case ListFault::AllTooLarge: return "its values would pass the bound of all lists";
    default: return nullptr;
    }
}
