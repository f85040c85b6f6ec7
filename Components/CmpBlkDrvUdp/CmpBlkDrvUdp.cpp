// Entry of CmpBlkDrvUdp: the component frame (no exports of its own) and the hooks that start the
// driver, run its task or, without a task, its work in the communication cycle, and shut it down.
#include "BlkDrvUdpInternal.h"
#include "ComponentFrame.h"
#include "ComponentIds.h"
#include "SysSem.h"
#include "SysTime.h"
#include "ComponentLimits.h"

/* Limits: the setting or constant, its default, what happens when the limit is reached. */
[[maybe_unused]] static constexpr ComponentLimit kComponentLimits[] = {
    {"CmpBlkDrvUdp.MaxInterfaces", BLKDRVUDP_DEFAULT_INTERFACES,
     "taken into 0..BLKDRVUDP_MAX_SLOTS (15)"},
    {"CmpBlkDrvUdp.UdpSysSocketUpdateCycleTime", BLKDRVUDP_UPDATE_CYCLE_DEFAULT_S,
     "network interfaces are looked at again this many seconds apart; 0 and negative values: not on a timer"},
};

static const EXPORT_TABLE_ROW s_exports[] = {EXPORT_TABLE_END};
static const EXPORT_TABLE_ROW s_appExports[] = {EXPORT_TABLE_END};

static RTS_RESULT BlkDrvUdpDeleteInstance(RTS_HANDLE) { return ERR_NOTIMPLEMENTED; }

extern "C" {

// The order of the hooks carries the design: the lock and slots exist before the task starts, and
// the task is stopped before the slots are removed and the lock is deleted.
static RTS_RESULT CmpBlkDrvUdpHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR)
{
    switch (ulHook) {
    case CH_INIT:
        g_udp = UDP_DRIVER{};
        // Set explicitly, because later hooks compare with RTS_INVALID_HANDLE to learn whether a
        // lock or task exists.
        g_udp.hLock = RTS_INVALID_HANDLE;
        g_udp.hTask = RTS_INVALID_HANDLE;
        g_udp.iBindOption = 2;
        break;
    case CH_INIT2: {
        g_udp.bMultitasking = 1;
        RTS_RESULT r = ERR_OK;
        g_udp.hLock = SysSemCreate(&r);
        if (g_udp.hLock == RTS_INVALID_HANDLE)
            return r != ERR_OK ? r : ERR_FAILED;
        UdpReadSettings();
        if (g_udp.nSlots > 0 && UdpAllocateAndReadEntries() == ERR_OK) {
            SysSemEnter(g_udp.hLock);
            UdpStartupRegister();
            SysSemLeave(g_udp.hLock);
        }
        break;
    }
    case CH_INIT_COMM:
        // Backdated so that the first UdpCheckIfDue already runs a check at the default cycle:
        // 5001 ms is more than 5 * 1000.
        g_udp.ulLastCheckMs = SysTimeGetMs() - 5001u;
        if (g_udp.pSlots != nullptr) {
            g_udp.bRunning = 1;
            if (g_udp.bMultitasking)
                UdpStartTask();
        }
        break;
    case CH_EXIT_COMM:
        // Cleared before the stop. Otherwise an exception in the ending task would start a new
        // one, and the communication cycle would take over as soon as hTask is invalid.
        g_udp.bRunning = 0;
        UdpStopTask();
        break;
    case CH_EXIT2:
        if (g_udp.hLock != RTS_INVALID_HANDLE)
            SysSemEnter(g_udp.hLock);
        for (int i = 0; g_udp.pSlots != nullptr && i < g_udp.nSlots; i++)
            UdpRemoveSlot(i);
        UdpFreeTables();
        if (g_udp.hLock != RTS_INVALID_HANDLE) {
            SysSemLeave(g_udp.hLock);
            SysSemDelete(g_udp.hLock);
            g_udp.hLock = RTS_INVALID_HANDLE;
        }
        break;
    case CH_COMM_CYCLE:
        // Runs only while no task exists, so nothing else receives at the same time. Without a
        // select call there is no set to pass, and ReadOne goes by the pending byte count.
        if (g_udp.bRunning && g_udp.hTask == RTS_INVALID_HANDLE && g_udp.pSlots != nullptr) {
            UdpCheckIfDue();
            UdpReceivePass(nullptr);
        }
        break;
    default:
        break;
    }
    return ERR_OK;
}

COMPONENT_FRAME(CmpBlkDrvUdp, .pAppExports = s_appExports, .pExports = s_exports, .pfHook = CmpBlkDrvUdpHook,
                .pfCreateInstance = CmpNoCreateInstance, .pfDeleteInstance = BlkDrvUdpDeleteInstance);

} // extern "C"
