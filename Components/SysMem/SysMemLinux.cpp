// SysMem on Linux: anonymous mapped areas, the pointer probe and locking the process into RAM.
#include "SysMemInternal.h"
#include "ComponentIds.h"
#include "SettingsCalls.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

SysOsLog g_sysMemLog{CMPID_SysMem};

namespace {

/* Mapped areas, newest first: how SysMemFreeArea learns the length to unmap. */
struct AreaRecord {
    void *pArea;
    RTS_SIZE ulLen;
    AreaRecord *pNext;
};
AreaRecord *s_pAreas;

bool s_bMemlocked;

/* Reads one byte of the own process through the kernel, which reports EFAULT instead of faulting.
   Works in any thread, also in threads the exception layer knows nothing about. */
bool CanReadByte(const void *p)
{
    char c;
    struct iovec local = {&c, 1};
    struct iovec remote = {const_cast<void *>(p), 1};
    ssize_t n = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    if (n == 1)
        return true;
    if (n < 0 && errno != ENOSYS && errno != EPERM)
        return false;
    /* Without process_vm_readv: a write from the address into a pipe reports EFAULT as well. */
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    bool ok = write(fds[1], p, 1) == 1;
    close(fds[0]);
    close(fds[1]);
    return ok;
}

} // namespace

extern "C" void *SysMemAllocArea(const char *pszComponentName, RTS_UI16 usType, RTS_SIZE ulSize, RTS_RESULT *pResult)
{
    if ((usType & SYSMEM_AREA_SHARED) != 0) {
        if (pResult != nullptr)
            *pResult = ERR_FAILED;
        return nullptr;
    }
    SysMemCheckImports gc = g_sysMemCheck;
    RTS_SIZE real = gc.pfGetSize != nullptr ? gc.pfGetSize(ulSize) : ulSize;
    int prot = PROT_READ | PROT_WRITE | ((usType & SYSMEM_AREA_EXECUTABLE) != 0 ? PROT_EXEC : 0);
    void *p = mmap(nullptr, real, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        char buf[128];
        g_sysMemLog.Add(LOG_DEBUG, ERR_NOMEMORY, 0, "ERROR: SysMemAllocArea: mmap: %s", SysOsErrorText(errno, buf, sizeof(buf)));
        if (pResult != nullptr)
            *pResult = ERR_NOMEMORY;
        return nullptr;
    }
    auto *pRec = static_cast<AreaRecord *>(malloc(sizeof(AreaRecord)));
    if (pRec == nullptr) {
        g_sysMemLog.Add(LOG_DEBUG, 0, 0, "ERROR: sysarea_register: malloc failed");
    } else {
        *pRec = {p, real, s_pAreas};
        s_pAreas = pRec;
    }
    if (gc.pfAdd != nullptr)
        p = gc.pfAdd(pszComponentName, p, real);
    if (pResult != nullptr)
        *pResult = ERR_OK;
    return p;
}

extern "C" RTS_RESULT SysMemFreeArea(const char *pszComponentName, void *pData)
{
    if (pData == nullptr)
        return ERR_PARAMETER;
    SysMemCheckImports gc = g_sysMemCheck;
    if (gc.pfRemove != nullptr) {
        RTS_RESULT r = ERR_OK;
        void *pArea = gc.pfRemove(pszComponentName, pData, &r);
        if (r == ERR_MEMORYOVERWRITE)
            g_sysMemLog.Add(LOG_DEBUG, ERR_MEMORYOVERWRITE, 0, "ERROR: SysMemFreeArea: %s: memory was overwritten!",
                            pszComponentName != nullptr ? pszComponentName : "");
        pData = pArea;
    }
    RTS_SIZE len = 0;
    AreaRecord **pp = &s_pAreas;
    while (*pp != nullptr && (*pp)->pArea != pData)
        pp = &(*pp)->pNext;
    if (*pp != nullptr) {
        AreaRecord *pRec = *pp;
        len = pRec->ulLen;
        *pp = pRec->pNext;
        free(pRec);
    } else {
        g_sysMemLog.Add(LOG_DEBUG, 0, 0, "ERROR: sysarea_unregister: failed - area not found");
    }
    /* Length 0 for an unknown address: the system refuses it, nothing foreign is unmapped. */
    if (munmap(pData, len) != 0) {
        char buf[128];
        g_sysMemLog.Add(LOG_DEBUG, ERR_PARAMETER, 0, "ERROR: SysMemFreeArea: munmap: %s", SysOsErrorText(errno, buf, sizeof(buf)));
        return ERR_PARAMETER;
    }
    return ERR_OK;
}

extern "C" RTS_RESULT SysMemIsValidPointer(const void *ptr, RTS_SIZE ulSize, RTS_BOOL)
{
    auto addr = reinterpret_cast<RTS_UINTPTR>(ptr);
    if (addr <= 0xFFFF)
        return ERR_FAILED;
    if (!CanReadByte(ptr))
        return ERR_FAILED;
    /* An empty range is checked by its first byte only. */
    if (ulSize > 1) {
        RTS_UINTPTR last = addr + ulSize - 1;
        if (last < addr || !CanReadByte(reinterpret_cast<const void *>(last)))
            return ERR_FAILED;
    }
    return ERR_OK;
}

/* Reads the setting, falling back to the default while no settings store is present. */
static RTS_I32 ReadMemlockSetting();

extern "C" RTS_RESULT SysMemOSHookFunction(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR)
{
    char buf[128];
    switch (ulHook) {
    case CH_INIT2:
        g_sysMemLog.Refresh();
        if (ReadMemlockSetting() != 0) {
            s_bMemlocked = true;
            if (mlockall(MCL_CURRENT | MCL_FUTURE) == 0)
                g_sysMemLog.Add(LOG_DEBUG, 0, 0, "SysMemOSHookFunction: mlockall enabled");
            else
                g_sysMemLog.Add(LOG_DEBUG, ERR_FAILED, 0, "ERROR: SysMemOSHookFunction: mlockall: %s",
                                SysOsErrorText(errno, buf, sizeof(buf)));
        }
        break;
    case CH_SETTINGS_CHANGED:
        if (ulParam1 == 1)
            g_sysMemLog.Refresh();
        break;
    case CH_EXIT2:
        if (s_bMemlocked) {
            s_bMemlocked = false;
            if (munlockall() != 0)
                g_sysMemLog.Add(LOG_DEBUG, ERR_FAILED, 0, "ERROR: SysMemOSHookFunction: munlockall: %s",
                                SysOsErrorText(errno, buf, sizeof(buf)));
        }
        break;
    default:
        break;
    }
    return ERR_OK;
}

static RTS_I32 ReadMemlockSetting()
{
    RTS_I32 value = 1;
    SettgGetIntValue("SysMem", "Linux.Memlock", &value, 1, 0);
    return value;
}
