// SysCpuHandling on Linux: the processor wake-up latency request and the instruction-cache flush.
#include "SysCpuHandlingInternal.h"
#include "SettingsCalls.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace {

// Asks the kernel for the lowest processor wake-up latency while the runtime is up, and flushes
// the instruction cache on request. SysCpuHandlingOSHookFunction imports functions at
// CH_INIT_SYSTEM, makes the latency request at CH_INIT3 and drops it at CH_EXIT3, with s_dmaFd
// carrying the open descriptor between the two. Device paths must be replaced before first use,
// since the flush stream is opened just once.
const char *s_pszDmaLatency = "/dev/cpu_dma_latency";
const char *s_pszFlushModule = "/proc/flush_module";
int s_dmaFd = -1;

/* The flush stream is opened on first use and kept for the process's life. */
FILE *s_pFlush;
bool s_bFlushOpened;

void RequestLowestLatency()
{
    // Stays 0 when the setting is absent, so the request is made by default; a nonzero setting
    // leaves the device unopened.
    RTS_I32 disable = 0;
    SettgGetIntValue("SysCpuHandling", "Linux.DisableCpuDmaLatency", &disable, 0, 0);
    if (disable == 0)
        return;
    int fd = open(s_pszDmaLatency, O_WRONLY | O_CLOEXEC);
    if (fd <= 0) {
        char buf[128];
        g_sysCpuLog.Add(LOG_DEBUG, ERR_FAILED, 0, "ERROR: SysCpuHandlingOSHookFunction: open(\"/dev/cpu_dma_latency\"):%s",
                        strerror_r(fd < 0 ? errno : EBADF, buf, sizeof(buf)));
        if (fd == 0)
            close(fd);
        return;
    }
    /* The request holds while the descriptor stays open. */
    if (write(fd, "0", 1) != 1) {
        char buf[128];
        g_sysCpuLog.Add(LOG_DEBUG, ERR_FAILED, 0, "ERROR: SysCpuHandlingOSHookFunction: write(\"/dev/cpu_dma_latency\"):%s",
                        strerror_r(errno, buf, sizeof(buf)));
    }
    g_sysCpuLog.Add(LOG_DEBUG, ERR_OK, 0, "SysCpuHandlingOSHookFunction: setting cpu_dma_latency to 0");
    s_dmaFd = fd;
}

} // namespace

void SysCpuHandlingSetDevicePaths(const char *pszDmaLatency, const char *pszFlushModule)
{
    s_pszDmaLatency = pszDmaLatency != nullptr ? pszDmaLatency : "/dev/cpu_dma_latency";
    s_pszFlushModule = pszFlushModule != nullptr ? pszFlushModule : "/proc/flush_module";
}

int SysCpuHandlingGetDmaLatencyFd()
{
    return s_dmaFd;
}

extern "C" RTS_RESULT SysCpuFlushInstructionCache(void *pAddress, RTS_SIZE size)
{
    // The flag is stored with release order after s_pFlush, so a thread that sees it set also sees
    // the final stream pointer. The static initializer lets one thread open the stream while
    // others wait, and a failed open is not tried again.
    if (!__atomic_load_n(&s_bFlushOpened, __ATOMIC_ACQUIRE)) {
        static int s_once = [] {
            s_pFlush = fopen(s_pszFlushModule, "re");
            __atomic_store_n(&s_bFlushOpened, true, __ATOMIC_RELEASE);
            return 0;
        }();
        (void)s_once;
    }
    if (s_pFlush != nullptr) {
        fgetc(s_pFlush);
    } else if (pAddress != nullptr) {
        char *p = static_cast<char *>(pAddress);
        __builtin___clear_cache(p, p + size);
    }
    return ERR_FAILED;
}

extern "C" RTS_RESULT SysCpuHandlingOSHookFunction(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR)
{
    switch (ulHook) {
    case CH_INIT_SYSTEM:
        SysCpuHandling__ImportFunctions();
        break;
    case CH_INIT3:
        RequestLowestLatency();
        break;
    case CH_EXIT3:
        // Closing the descriptor ends the latency request; -1 keeps a second CH_EXIT3 from closing
        // a reused number.
        if (s_dmaFd > 0) {
            close(s_dmaFd);
            s_dmaFd = -1;
        }
        break;
    default:
        break;
    }
    return ERR_OK;
}
