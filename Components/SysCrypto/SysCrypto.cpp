// Component frame of SysCrypto: entry, the (empty) export tables, the instance functions and the
// hook dispatch to the Linux part.
#include "SysCryptoInternal.h"
#include "ComponentIds.h"

namespace {

COMPONENT_INIT_RECORD s_cm;
const EXPORT_TABLE_ROW s_exports[] = {{nullptr, nullptr, 0, 0}};
const EXPORT_TABLE_ROW s_appExports[] = {{nullptr, nullptr, 0, 0}};

} // namespace

extern "C" RTS_RESULT SysCrypto__Entry(COMPONENT_INIT_RECORD *p)
{
    if (p == nullptr)
        return ERR_PARAMETER;
    s_cm = *p;
    p->CmpId = CMPID_SysCrypto;
    p->pfExportFunctions = SysCrypto__ExportFunctions;
    p->pfImportFunctions = SysCrypto__ImportFunctions;
    p->pfGetVersion = SysCrypto__GetVersion;
    p->pfCreateInstance = SysCrypto__CreateInstance;
    p->pfDeleteInstance = SysCrypto__DeleteInstance;
    p->pfHookFunction = SysCrypto__HookFunction;
    return ERR_OK;
}

extern "C" RTS_RESULT SysCrypto__ExportFunctions(void)
{
    if (s_cm.pfCMRegisterAPI == nullptr)
        return ERR_NOTINITIALIZED;
    s_cm.pfCMRegisterAPI(s_appExports, nullptr, 1, CMPID_SysCrypto);
    return s_cm.pfCMRegisterAPI(s_exports, nullptr, 0, CMPID_SysCrypto);
}

extern "C" RTS_RESULT SysCrypto__ImportFunctions(void)
{
    return ERR_OK;
}

extern "C" RTS_UI32 SysCrypto__GetVersion(void)
{
    return RTS_COMPONENT_VERSION;
}

extern "C" RTS_RESULT SysCrypto__HookFunction(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2)
{
    return SysCryptoOSHookFunction(ulHook, ulParam1, ulParam2);
}
