// Entry of CmpTiqMemBlockMan: export tables, the (empty) hook, and the helpers every object kind
// shares: the object lock, memory of the H forms, alignment and event posting.
#include "CmpTiqMemBlockMan.h"
#include "CmpTiqCallback.h"
#include "ComponentFrame.h"
#include "ComponentIds.h"
#include "ComponentLimits.h"
#include "MbmInternal.h"
#include "SysMem.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

/* Limits: the setting or constant, its default, what happens when the limit is reached. */
[[maybe_unused]] static constexpr ComponentLimit kComponentLimits[] = {
    {"MBM_MAX_PRIOS", MBM_MAX_PRIOS,
     "a queue with more priorities is not created (MBM_ERR_TOO_MANY_PRIOS); a ready-list priority at or above it is "
     "refused with MBM_ERR_PRIORITY (MBM_PRIO_URGENT aside where a call takes it)"},
    {"kLargestBlock", mbm::kLargestBlock,
     "a pool of larger blocks is not created (MBM_ERR_NO_BLOCK, or MBM_ERR_NO_MEMORY for the H form)"},
    {"kLargestMessage", mbm::kLargestMessage,
     "a message pool of larger messages is not created (MBM_ERR_NO_BLOCK, or MBM_ERR_NO_MEMORY for the H form)"},
};

namespace mbm {

// On success the pointer moves up to the next 8-byte boundary and the length shrinks by the bytes
// skipped: address 0x1003 with length 20 becomes 0x1008 with 15. On failure both stay untouched.
bool AlignMemory(void *&pMemory, RTS_UI64 &ulLength)
{
    const auto addr = reinterpret_cast<RTS_UINTPTR>(pMemory);
    const RTS_UI64 skip = RoundUp8(addr) - addr;
    // Equality is refused too, as no byte would be left; the test also keeps the subtraction below
    // from wrapping.
    if (ulLength <= skip)
        return false;
    pMemory = static_cast<RTS_UI8 *>(pMemory) + skip;
    ulLength -= skip;
    return true;
}

// c is the state the caller last saw: 0 means free, 2 means held with possible waiters. Returns
// once an exchange finds 0, which makes this thread the owner.
void LockContended(ObjLock &l, RTS_UI32 c)
{
    if (c != 2)
        c = l.state.exchange(2, std::memory_order_acquire);
    while (c != 0) {
        // The kernel sleeps only while the state is still 2, so a release just before the call is
        // not missed. Any wakeup simply leads to another try.
        syscall(SYS_futex, reinterpret_cast<RTS_UI32 *>(&l.state), FUTEX_WAIT_PRIVATE, 2, nullptr, nullptr, 0);
        // The lock is taken as 2, not as uncontended, because other threads may still be asleep.
        c = l.state.exchange(2, std::memory_order_acquire);
    }
}

void WakeWaiter(ObjLock &l)
{
    syscall(SYS_futex, reinterpret_cast<RTS_UI32 *>(&l.state), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void *Alloc(RTS_UI64 ulSize)
{
    if (ulSize == 0 || ulSize >= kSignBit)
        return nullptr;
    RTS_RESULT r = ERR_OK;
    return SysMemAllocData(kMemTag, static_cast<RTS_SIZE>(ulSize), &r);
}
void Free(void *p)
{
    if (p != nullptr)
        SysMemFreeData(kMemTag, p);
}

// Puts room for one pointer before the n elements and returns the address behind it: 4 elements of
// 32 bytes take 136 bytes, and the result is base + 8.
RTS_UI8 *AllocChunk(RTS_UI64 n, RTS_UI64 stride)
{
    RTS_UI64 bytes = 0;
    if (__builtin_mul_overflow(n, stride, &bytes) || __builtin_add_overflow(bytes, sizeof(void *), &bytes))
        return nullptr;
    auto *pChunk = static_cast<RTS_UI8 *>(Alloc(bytes));
    return pChunk != nullptr ? pChunk + sizeof(void *) : nullptr;
}

// The list links chunk starts, not the addresses AllocChunk returns. Each link is read before its
// chunk is freed.
void FreeChunks(void *&pList)
{
    for (void *c = pList; c != nullptr;) {
        void *next = *static_cast<void **>(c);
        Free(c);
        c = next;
    }
    pList = nullptr;
}

void PostEventTo(RTS_UI16 usEvent, void *pObject) { CB_PostEvent(usEvent, 1, pObject); }

} // namespace mbm

extern "C" {

RTS_UI32 MBM_GetSupplierVersion(RTS_UI32) { return 1; }

#define MBM_FUNCTIONS(X) \
    X(MBM_PoolGetSize) X(MBM_PoolCreateH) X(MBM_PoolCreateP) X(MBM_PoolExtendH) X(MBM_PoolGetBlock) \
    X(MBM_BlockGetData) X(MBM_PoolPutBlock) X(MBM_PoolDelete) X(MBM_XChgGetSize) X(MBM_XChgCreateH) \
    X(MBM_XChgCreateP) X(MBM_XChgExtendH) X(MBM_XChgDelete) X(MBM_XChgDelete2) X(MBM_XChgIsEmpty) \
    X(MBM_XChgMsgLeft) X(MBM_MsgReceive) X(MBM_MsgGetData) X(MBM_MsgSend) X(MBM_MsgAddRef) X(MBM_MsgRelease) \
    X(MBM_MsgReleaseEx) X(MBM_MsgClone) X(MBM_FlatGetSize) X(MBM_FlatCreateH) X(MBM_FlatCreateP) \
    X(MBM_FlatEnable) X(MBM_FlatDisable) X(MBM_FlatTest) X(MBM_FlatUpdate) X(MBM_FlatRead) X(MBM_FlatDelete) \
    X(MBM_RLstGetSize) X(MBM_RLstCreateH) X(MBM_RLstCreateP) X(MBM_RLstAddPrio) X(MBM_RLstRemovePrio) \
    X(MBM_RLstGetHighestPrio) X(MBM_RLstCheckPrio) X(MBM_RLstDelete) X(MBM_GetSupplierVersion)

// A function added to MBM_FUNCTIONS gets its export row here without further edits.
static const EXPORT_TABLE_ROW s_exports[] = {MBM_FUNCTIONS(EXPORT_ROW_IN_LIST) EXPORT_TABLE_END};
static const EXPORT_TABLE_ROW s_appExports[] = {MBM_APP_FUNCTIONS(APP_EXPORT_ROW_IN_LIST) EXPORT_TABLE_END};

COMPONENT_FRAME(CmpTiqMemBlockMan, .pAppExports = s_appExports, .pExports = s_exports);

} // extern "C"
