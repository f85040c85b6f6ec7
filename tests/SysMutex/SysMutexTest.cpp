// Tests of SysMutex: the shared lock behaviour with the mutex texts and result 20.
#include "SysMutex.h"
#include "../SysSem/LockCases.h"

INSTANTIATE_TEST_SUITE_P(SysMutex, LockTest,
                         ::testing::Values(LockApi{"SysMutex", SysMutexCreate, SysMutexDelete, SysMutexEnter,
                                                   SysMutexTryEnter, SysMutexLeave, ERR_INVALID_HANDLE,
                                                   "SysMutexEnter - Mutex deadlock detected - owner thread died [tid:",
                                                   "SysMutexTryEnter - Mutex deadlock detected - owner thread died [tid:"}),
                         [](const auto &info) { return std::string(info.param.name); });
