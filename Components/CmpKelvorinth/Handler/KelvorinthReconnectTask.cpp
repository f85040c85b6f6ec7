// The handler's reconnect task: creation at cycle 1, the handle taken for its stop, and the lock
// that keeps a start and a stop apart.
#include "KelvorinthReconnectTask.h"
#include "KelvorinthResults.h"
#include "ComponentFrame.h"
#include "SysSem.h"

namespace {
constexpr RTS_UI32 kTaskPriority = 128;
} // namespace

KelvorinthReconnectTask::KelvorinthReconnectTask() : m_hsemStart(SysSemCreate(nullptr)) {}

KelvorinthReconnectTask::~KelvorinthReconnectTask()
{
    if (m_hsemStart != RTS_INVALID_HANDLE && m_hsemStart != nullptr)
        SysSemDelete(m_hsemStart);
}

void KelvorinthReconnectTask::EnterStart() { SysSemEnter(m_hsemStart); }

void KelvorinthReconnectTask::LeaveStart() { SysSemLeave(m_hsemStart); }

bool KelvorinthReconnectTask::Exists() const { return RtsHandleValid(m_hTask.load()); }

RTS_INTPTR KelvorinthReconnectTask::Create(const char *pszName, PF_TASK_BODY pfBody, void *pParam)
{
    m_lCycle = 1;
    RTS_RESULT r = ERR_OK;
    RTS_HANDLE h = SysTaskCreate(pszName, pfBody, pParam, kTaskPriority, 0, 0, nullptr, &r);
    if (!RtsHandleValid(h) || r != ERR_OK) {
        m_lCycle = 0;
        return RESULT_FAILED;
    }
    m_hTask = h;
    SysTaskResume(h);
    return RESULT_OK;
}
