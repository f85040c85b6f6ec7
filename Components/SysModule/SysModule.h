// Interface of SysModule: loading shared libraries, looking up functions in them and unloading them.
#pragma once

#include "RtsTypes.h"
#include "ComponentModel.h"

#ifdef __cplusplus
extern "C" {
#endif

COMPONENT_FRAME_DECLARE(SysModule)

/* Loads "lib<name>.so" through the loader's search path. */
RTS_HANDLE SysModuleLoad(const char *pszModuleName, RTS_RESULT *pResult);
/* Loads the module at the given path; the name only identifies the module to the caller. */
RTS_HANDLE SysModuleLoad2(const char *pszModuleName, const char *pszPath, RTS_RESULT *pResult);
RTS_RESULT SysModuleUnload(RTS_HANDLE hModule);
RTS_RESULT SysModuleGetFunctionPointer(RTS_HANDLE hModule, const char *pszFunctionName, void **ppFunction);

#ifdef __cplusplus
}
#endif
