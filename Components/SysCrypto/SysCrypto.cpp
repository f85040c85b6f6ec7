// Component frame of SysCrypto: entry, the (empty) export tables, the instance functions and the
// hook dispatch to the Linux part.
#include "SysCryptoInternal.h"
#include "ComponentIds.h"
#include "ComponentFrame.h"
#include "ComponentLimits.h"

/* Limits: the setting or constant, its default, what happens when the limit is reached. */
[[maybe_unused]] static constexpr ComponentLimit kComponentLimits[] = {
    {"SYSCRYPTO_MAX_ENTROPY_BYTES", SYSCRYPTO_MAX_ENTROPY_BYTES,
     "one SysCryptoGetEntropy call gives at most this many bytes; a larger request gets this many"},
};

namespace {

COMPONENT_INIT_RECORD s_cm;
const EXPORT_TABLE_ROW s_exports[] = {EXPORT_TABLE_END};
const EXPORT_TABLE_ROW s_appExports[] = {EXPORT_TABLE_END};

} // namespace

COMPONENT_FRAME(SysCrypto, .pCm = &s_cm, .pAppExports = s_appExports, .pExports = s_exports,
                .pfHook = SysCryptoOSHookFunction, .pfCreateInstance = SysCrypto__CreateInstance,
                .pfDeleteInstance = SysCrypto__DeleteInstance);
