// State shared between the portable and the Linux part of SysMem.
#pragma once

#include "SysMem.h"
#include "SysOsLog.h"

#include <type_traits>

struct SysMemCheckImports {
    PFMEMGCGETSIZE pfGetSize;
    PFMEMGCADD pfAdd;
    PFMEMGCREMOVE pfRemove;
    PFMEMGCGETCURRENTHEAPSIZE pfGetCurrentHeapSize;
    PFMEMGCFINDENTRY pfFindEntry;
};

extern SysMemCheckImports g_sysMemCheck;
extern SysOsLog g_sysMemLog;
