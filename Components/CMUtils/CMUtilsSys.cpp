// The memory and lock calls of the utility library's growable strings and hash tables: memory from
// SysMem under the owner's tag, re-entrant locks from SysSem.
#include "CMUtilsInternal.h"
#include "SysMem.h"
#include "SysSem.h"

namespace cmutl {

void *Alloc(const char *pszTag, RTS_SIZE nSize)
{
    return SysMemAllocData(pszTag, nSize ? nSize : 1, nullptr);
}

RTS_RESULT Free(const char *pszTag, void *p)
{
    return SysMemFreeData(pszTag, p);
}

RTS_HANDLE LockCreate(RTS_RESULT *pResult)
{
    return SysSemCreate(pResult);
}

RTS_RESULT LockDelete(RTS_HANDLE hLock)
{
    if (hLock == nullptr || hLock == RTS_INVALID_HANDLE)
        return ERR_OK;
    return SysSemDelete(hLock);
}

RTS_RESULT LockEnter(RTS_HANDLE hLock)
{
    return SysSemEnter(hLock);
}

RTS_RESULT LockLeave(RTS_HANDLE hLock)
{
    return SysSemLeave(hLock);
}

} // namespace cmutl
