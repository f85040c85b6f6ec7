// State shared by the parts of SysCpuHandling: the optional application-manager imports, the log
// filter and the processor-specific call stub.
#pragma once

#include "SysCpuHandling.h"
#include "SysOsLog.h"

typedef void *(*PFAPPGETCURRENT)(RTS_RESULT *pResult);
typedef RTS_RESULT (*PFAPPGETAREAOFFSETBYADDRESS)(void *pAddress, RTS_UI32 *pulArea, RTS_UINTPTR *pOffset);
typedef void *(*PFAPPGETAPPLICATIONBYAREAADDRESS)(void *pAddress, RTS_RESULT *pResult);
typedef RTS_RESULT (*PFAPPDEBUGHANDLER)(void *pContext);

struct SysCpuAppImports {
    PFAPPGETCURRENT pfAppGetCurrent;
    PFAPPGETAREAOFFSETBYADDRESS pfAppGetAreaOffsetByAddress;
    PFAPPGETAPPLICATIONBYAREAADDRESS pfAppGetApplicationByAreaAddress;
    PFAPPDEBUGHANDLER pfAppDebugHandler;
};

extern SysCpuAppImports g_sysCpuApp;
extern SysOsLog g_sysCpuLog;

/* Reserves `reserved` bytes (a multiple of 16) on the stack, copies the n bytes of the block there
   (8 at a time when bWordCopy, else byte by byte), calls the function with that area as its stack
   arguments and copies the n bytes back. Written per processor (x86_64, arm64). */
extern "C" void SysCpuCallWithStackBlock(void *pfFunc, void *pBlock, RTS_SIZE reserved, RTS_SIZE n, RTS_SIZE bWordCopy);

/* Seams for tests: the latency device and the flush stream are system files. */
void SysCpuHandlingSetDevicePaths(const char *pszDmaLatency, const char *pszFlushModule);
/* Descriptor of the latency device while it is held open, else -1. */
int SysCpuHandlingGetDmaLatencyFd();
