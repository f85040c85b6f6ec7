// The keep-alive task's tick and the ticks of the keep-alive and of the application-state check,
// derived from the interval of the watch.
#include "KelvorinthWatchSchedule.h"

#include <limits>

namespace {

/* Intervals below 200 ms are raised to it. */
constexpr RTS_UI64 kShortestInterval = 200;
/* From here on a check's tick also carries the keep-alive; above kLongInterval the tick stays at
   the default and checks skip ticks instead. */
constexpr RTS_UI64 kSharedTickInterval = 5000;
constexpr RTS_UI64 kLongInterval = 10000;

} // namespace

void KelvorinthWatchSchedule::SetTick(RTS_UI64 ulTick)
{
    std::atomic_ref<RTS_UI64>(m_ulTick).store(ulTick, std::memory_order_relaxed);
}

void KelvorinthWatchSchedule::Start(RTS_UI64 ulInterval, CKelvorinthCallback *pCallback)
{
    m_pCallback = pCallback;
    const RTS_UI64 a = ulInterval < kShortestInterval ? kShortestInterval : ulInterval;
    if (a < kSharedTickInterval) {
        SetTick(a);
        m_ulKeepAliveDivider = static_cast<RTS_UI32>(kDefaultTick / a);
        m_ulPeriodicDivider = 0;
    } else if (a <= kLongInterval) {
        SetTick(a);
        m_ulKeepAliveDivider = 0;
        m_ulPeriodicDivider = 0;
    } else {
        SetTick(kDefaultTick);
        m_ulKeepAliveDivider = 0;
        /* Held to the counter's range: a longer interval must not wrap into a short one. */
        const RTS_UI64 ulTicks = a / kDefaultTick;
        m_ulPeriodicDivider = ulTicks > std::numeric_limits<RTS_UI32>::max() - 1
                                  ? std::numeric_limits<RTS_UI32>::max() - 1
                                  : static_cast<RTS_UI32>(ulTicks);
    }
}

void KelvorinthWatchSchedule::Stop()
{
    m_pCallback = nullptr;
    SetTick(kDefaultTick);
    m_ulKeepAliveDivider = 0;
}
