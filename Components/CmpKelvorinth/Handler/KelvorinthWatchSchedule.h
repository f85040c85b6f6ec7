// When the handler's keep-alive task ticks, and on which ticks it sends a keep-alive and checks
// the controller's applications: set from the interval of the application-state watch, with the
// callback object the watch reports to. The task reads it while callers change it, without a lock.
#pragma once

#include "RtsTypes.h"

#include <atomic>

class CKelvorinthCallback;

class KelvorinthWatchSchedule {
public:
    /* Without a watch the keep-alive task ticks every 7 s. */
    static constexpr RTS_UI64 kDefaultTick = 7000;

    KelvorinthWatchSchedule() = default;
    KelvorinthWatchSchedule(const KelvorinthWatchSchedule &) = delete;
    KelvorinthWatchSchedule &operator=(const KelvorinthWatchSchedule &) = delete;

    /* A watch every ulInterval ms (at least 200) reporting to pCallback: the tick and the number
       of ticks skipped between two keep-alives and between two checks. */
    void Start(RTS_UI64 ulInterval, CKelvorinthCallback *pCallback);
    /* No watch: the default tick, a keep-alive on every tick. */
    void Stop();

    CKelvorinthCallback *Callback() const { return m_pCallback.load(); }
    /* The tick in ms; the keep-alive task waits on it through this address. */
    RTS_UI64 Tick() const
    {
        return std::atomic_ref<RTS_UI64>(const_cast<RTS_UI64 &>(m_ulTick)).load(std::memory_order_relaxed);
    }
    RTS_UI64 *TickAddress() { return &m_ulTick; }
    void SetTick(RTS_UI64 ulTick);
    RTS_UI32 KeepAliveDivider() const { return m_ulKeepAliveDivider.load(); }
    RTS_UI32 PeriodicDivider() const { return m_ulPeriodicDivider.load(); }

private:
    alignas(std::atomic_ref<RTS_UI64>::required_alignment) RTS_UI64 m_ulTick = kDefaultTick;
    std::atomic<CKelvorinthCallback *> m_pCallback{nullptr};
    std::atomic<RTS_UI32> m_ulPeriodicDivider{0};
    std::atomic<RTS_UI32> m_ulKeepAliveDivider{0};
};
