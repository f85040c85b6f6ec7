// What the variable lists of the process hold, charged where each part of a list is built: the
// bounds of one list and of all lists, and the per-entry arrays that grow geometrically.
#pragma once

#include "RtsTypes.h"

#include <string.h>

#include <new>

/* What one list may hold at one place where it is built (the connection's records and values, the
   handler's names, arrays and reference copies, a gateway's arrays), and what all lists of the process
   may hold together. Each entry counts its fixed cost (its share of the per-entry arrays, grown
   geometrically, and its name copy); each variable a list names counts its value bytes once, however
   many entries name it. A definition or growth beyond either is refused. */
#define KELV_MAX_LIST_BYTES (64ull << 20)
#define KELV_MAX_ALL_LISTS_BYTES (256ull << 20)

/* What an allocation costs beside its bytes: the allocator's header, and its rounding. */
#define KELV_LIST_ALLOC_OVERHEAD 16u

/* Why a charge was refused. */
enum class ListFault { None, TooLarge, AllTooLarge };

/* The bytes an allocation of n bytes takes from the system. */
constexpr RTS_UI64 ListAllocBytes(RTS_UI64 n) { return ((n + 15u) & ~static_cast<RTS_UI64>(15)) + KELV_LIST_ALLOC_OVERHEAD; }

/* The bytes a per-entry array of elements of n bytes costs an entry: doubling leaves at most as much
   room again unused, and a growth holds the old array beside the new one. */
constexpr RTS_UI64 ListArrayBytes(RTS_UI64 n) { return 2 * n; }

/* What one list holds at one place, taken from the bounds; what is held is given back at its end. */
class ListCharge {
public:
    ListCharge() = default;
    ~ListCharge() { Give(m_ulHeld); }
    ListCharge(const ListCharge &) = delete;
    ListCharge &operator=(const ListCharge &) = delete;

    /* Takes n bytes; false, taking nothing, when the list or all lists would pass their bound. */
    bool Take(RTS_UI64 n, ListFault *pFault = nullptr);
    /* Gives back n bytes of what the list holds (at most what it holds). */
    void Give(RTS_UI64 n);
    RTS_UI64 Held() const { return m_ulHeld; }

private:
    RTS_UI64 m_ulHeld = 0;
};

/* What all lists of the process hold toward KELV_MAX_ALL_LISTS_BYTES. */
RTS_UI64 ListChargesHeld();
/* The log line of a refusal ("its values would pass the bound of one list"), or null for None. */
const char *ListFaultText(ListFault fault);

/* Makes room for need entries in a per-entry array holding used entries, growing the capacity
   geometrically; the entries from used to need are zeroed, the room beyond is not touched. False,
   with the array as it was, when memory is short. */
template <typename T>
bool ListGrow(T *&pArray, RTS_UI64 used, RTS_UI64 need, RTS_UI64 &ulCapacity)
{
    if (need > ulCapacity || pArray == nullptr) {
        RTS_UI64 cap = ulCapacity < 8 ? 8 : ulCapacity;
        while (cap < need)
            cap *= 2;
        T *p = new (std::nothrow) T[cap];
        if (p == nullptr)
            return false;
        if (used != 0)
            memcpy(static_cast<void *>(p), pArray, used * sizeof(T));
        delete[] pArray;
        pArray = p;
        ulCapacity = cap;
    }
    if (need > used)
        memset(static_cast<void *>(pArray + used), 0, (need - used) * sizeof(T));
    return true;
}
