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

COMPONENT_FRAME(SysCrypto, .pCm = &s_cm, .pAppExports = s_appExports, .pExports = s_exports,
                .pfHook = SysCryptoOSHookFunction, .pfCreateInstance = SysCrypto__CreateInstance,
                .pfDeleteInstance = SysCrypto__DeleteInstance);
