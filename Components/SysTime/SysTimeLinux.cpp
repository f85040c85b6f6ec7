// SysTime on Linux: CLOCK_MONOTONIC in ms, us and ns, and the back-jump check of the comm cycle.
#include "SysTime.h"
#include "SysTimeInternal.h"
#include "ComponentIds.h"
#include "SettingsCalls.h"
#include "SysOsLog.h"

#include <time.h>

#include <atomic>

namespace {

SysOsLog s_log{CMPID_SysTime};
/* Swapped by tests while other threads read the clock. */
std::atomic<PFSYSTIMECLOCK> s_pfClock{clock_gettime};
// Stays 0 until CH_INIT_FINISHED reads the setting, so a comm cycle before that checks nothing.
RTS_I32 s_iterations;
// The last readings are kept from one comm cycle to the next, so a jump between two cycles is
// noticed as well as one inside the loop.
RTS_UI32 s_lastMs;
RTS_UI64 s_lastUs;
RTS_UI64 s_lastNs;

struct timespec Now()
{
    // The clock's return value is not looked at. A clock that fails without writing ts gives time
    // 0 instead of stack contents.
    struct timespec ts = {0, 0};
    // The acquire load pairs with the release store in SysTimeSetClockSource. The pointer is read
    // afresh for each reading, so a swapped clock takes effect at the next call.
    s_pfClock.load(std::memory_order_acquire)(CLOCK_MONOTONIC, &ts);
    return ts;
}

void CheckBackJumps()
{
    for (RTS_I32 i = 0; i < s_iterations; i++) {
        RTS_UI32 ms = SysTimeGetMs();
        RTS_UI64 us = 0;
        RTS_UI64 ns = 0;
        SysTimeGetUs(&us);
        SysTimeGetNs(&ns);
        // The signed view of the unsigned difference lets the 32-bit wrap pass: from 0xFFFFFFF0 to
        // 0x10 gives +32, while from 100 to 90 gives -10 and is logged.
        if (static_cast<RTS_I32>(ms - s_lastMs) < 0)
            s_log.Add(LOG_ERROR, ERR_FAILED, 0, "SysTimeGetMs jumps back, this may never happen. Now <%lu>, last <%lu>",
                      static_cast<unsigned long>(ms), static_cast<unsigned long>(s_lastMs));
        if (static_cast<RTS_I64>(us - s_lastUs) < 0)
            s_log.Add(LOG_ERROR, ERR_FAILED, 0, "SysTimeGetUs jumps back, this may never happen. Now <%llu>, last <%llu>",
                      static_cast<unsigned long long>(us), static_cast<unsigned long long>(s_lastUs));
        if (static_cast<RTS_I64>(ns - s_lastNs) < 0)
            s_log.Add(LOG_ERROR, ERR_FAILED, 0, "SysTimeGetNs jumps back, this may never happen. Now <%llu>, last <%llu>",
                      static_cast<unsigned long long>(ns), static_cast<unsigned long long>(s_lastNs));
        // The new reading is kept even after a jump back, so one jump is logged once and not on
        // each pass until the clock has caught up.
        s_lastMs = ms;
        s_lastUs = us;
        s_lastNs = ns;
    }
}

} // namespace

void SysTimeSetClockSource(PFSYSTIMECLOCK pfClock)
{
    // Null must not be stored, since Now() calls the pointer without a test.
    s_pfClock.store(pfClock != nullptr ? pfClock : clock_gettime, std::memory_order_release);
}

extern "C" RTS_UI32 SysTimeGetMs(void)
{
    struct timespec ts = Now();
    // The sum is formed in 64 bits and cut to 32 only at the end: 4294967 s and 296 ms make
    // 4294967296, which becomes 0.
    return static_cast<RTS_UI32>(static_cast<RTS_UI64>(ts.tv_sec) * 1000u + static_cast<RTS_UI64>(ts.tv_nsec) / 1000000u);
}

extern "C" RTS_RESULT SysTimeGetUs(RTS_UI64 *pUs)
{
    if (pUs == nullptr)
        return ERR_PARAMETER;
    struct timespec ts = Now();
    *pUs = static_cast<RTS_UI64>(ts.tv_sec) * 1000000u + static_cast<RTS_UI64>(ts.tv_nsec) / 1000u;
    return ERR_OK;
}

extern "C" RTS_RESULT SysTimeGetNs(RTS_UI64 *pNs)
{
    if (pNs == nullptr)
        return ERR_PARAMETER;
    struct timespec ts = Now();
    *pNs = static_cast<RTS_UI64>(ts.tv_sec) * 1000000000u + static_cast<RTS_UI64>(ts.tv_nsec);
    return ERR_OK;
}

extern "C" void systimegetms(systimegetms_struct *p)
{
    p->SysTimeGetMs = SysTimeGetMs();
}
extern "C" void systimegetus(systimegetus_struct *p)
{
    // A null pUs from the application comes back as ERR_PARAMETER in the result field; p itself
    // must be valid.
    p->SysTimeGetUs = SysTimeGetUs(p->pUs);
}
extern "C" void systimegetns(systimegetns_struct *p)
{
    p->SysTimeGetNs = SysTimeGetNs(p->pNs);
}

extern "C" RTS_RESULT SysTimeOSHookFunction(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR)
{
    switch (ulHook) {
    case CH_INIT2:
        s_log.Refresh();
        break;
    case CH_SETTINGS_CHANGED:
        if (ulParam1 == 1)
            s_log.Refresh();
        break;
    case CH_INIT_FINISHED: {
        RTS_I32 n = 0;
        // n is preset to 0, so the check stays off if the call leaves n unwritten.
        SettgGetIntValue("SysTime", "CheckBackJumpsIterations", &n, 0, 0);
        s_iterations = n > 0 ? n : 0;
        break;
    }
    case CH_COMM_CYCLE:
        CheckBackJumps();
        break;
    default:
        break;
    }
    return ERR_OK;
}
