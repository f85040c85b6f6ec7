// The handler's reconnect task as the handler holds it: its task handle, the number of the
// connect cycle it is in (0 when none runs) and the lock under which it is started and taken.
// What one cycle does stays with the handler.
#pragma once

#include "RtsTypes.h"
#include "SysTask.h"

#include <atomic>

class KelvorinthReconnectTask {
public:
    KelvorinthReconnectTask();
    ~KelvorinthReconnectTask();
    KelvorinthReconnectTask(const KelvorinthReconnectTask &) = delete;
    KelvorinthReconnectTask &operator=(const KelvorinthReconnectTask &) = delete;

    /* The start lock (recursive): held while the task is started and while its handle is taken. */
    void EnterStart();
    void LeaveStart();

    RTS_HANDLE Handle() const { return m_hTask.load(); }
    bool Exists() const;
    /* Creates the task at cycle 1 and lets it run; RESULT_FAILED (cycle 0) when it cannot be
       created. The caller holds the start lock. */
    RTS_INTPTR Create(const char *pszName, PF_TASK_BODY pfBody, void *pParam);
    /* Hands out the task's handle and forgets it; the caller holds the start lock. */
    RTS_HANDLE Take() { return m_hTask.exchange(RTS_INVALID_HANDLE); }

    /* The connect cycle the task is in, counted by the task itself; 0 when none runs. */
    RTS_I32 Cycle() const { return m_lCycle.load(); }
    void SetCycle(RTS_I32 lCycle) { m_lCycle = lCycle; }
    void NextCycle() { m_lCycle += 1; }

private:
    std::atomic<RTS_HANDLE> m_hTask{RTS_INVALID_HANDLE};
    std::atomic<RTS_I32> m_lCycle{0};
    RTS_HANDLE m_hsemStart;
};
