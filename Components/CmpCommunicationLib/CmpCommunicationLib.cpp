// Entry of CmpCommunicationLib: the export table of the address helpers; no state, no hooks.
#include "CmpCommunicationLib.h"
#include "ComponentIds.h"
#include "ComponentFrame.h"

extern "C" {

static const EXPORT_TABLE_ROW s_exports[] = {
    EXPORT_ROW(AddrEquals),
    EXPORT_ROW(AddrEqualsBuffer),
    EXPORT_ROW(CopyAddrToBuffer),
    EXPORT_TABLE_END,
};
/* No functions for application code. */
static const EXPORT_TABLE_ROW s_appExports[] = {EXPORT_TABLE_END};

COMPONENT_FRAME(CmpCommunicationLib, .pAppExports = s_appExports, .pExports = s_exports);

} // extern "C"
