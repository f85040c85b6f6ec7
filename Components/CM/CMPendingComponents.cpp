// Entries of the components of the static table that are not built yet. Each one reports its
// component's name, id and version and takes part in no hook. When a component is built, its row
// is removed from this list (its real <Name>__Entry takes over).
#include "RtsTypes.h"
#include "ComponentModel.h"
#include "ComponentIds.h"
#include "ComponentFrame.h"

/* Every component of the table is built: no row is pending. */
#define RTS_PENDING_COMPONENTS(X)

namespace {
[[maybe_unused]] RTS_UI32 PendingGetVersion(void)
{
    return RTS_COMPONENT_VERSION;
}
} // namespace

#define RTS_PENDING_ENTRY(name) \
    extern "C" RTS_RESULT name##__Entry(COMPONENT_INIT_RECORD *pInitStruct) \
    { \
        return CmpFillInitRecord(pInitStruct, {CMPID_##name, nullptr, nullptr, PendingGetVersion, nullptr}, nullptr); \
    }
RTS_PENDING_COMPONENTS(RTS_PENDING_ENTRY)
