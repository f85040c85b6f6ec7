// Component frame of SysCrypto: entry, the (empty) export tables, the instance functions and the
// hook dispatch to the Linux part.
#include "SysCryptoInternal.h"
#include "ComponentIds.h"
#include "ComponentFrame.h"

namespace {

COMPONENT_INIT_RECORD s_cm;
const EXPORT_TABLE_ROW s_exports[] = {EXPORT_TABLE_END};
const EXPORT_TABLE_ROW s_appExports[] = {EXPORT_TABLE_END};

} // namespace

extern "C" RTS_RESULT SysCrypto__Entry(COMPONENT_INIT_RECORD *p)
{
    return CmpFillInitRecord(p, COMPONENT_DESCRIPTION_WITH_INSTANCES(SysCrypto), &s_cm);
}

extern "C" RTS_RESULT SysCrypto__ExportFunctions(void)
{
    return CmpRegisterExportTables(s_cm, s_appExports, s_exports, CMPID_SysCrypto);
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
