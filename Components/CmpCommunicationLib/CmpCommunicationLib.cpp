// Entry of CmpCommunicationLib: the export table of the address helpers; no state, no hooks.
#include "CmpCommunicationLib.h"
#include "ComponentIds.h"
#include "ComponentFrame.h"

static COMPONENT_INIT_RECORD s_cm;

extern "C" {

static const EXPORT_TABLE_ROW s_exports[] = {
    EXPORT_ROW(AddrEquals),
    EXPORT_ROW(AddrEqualsBuffer),
    EXPORT_ROW(CopyAddrToBuffer),
    EXPORT_TABLE_END,
};
/* No functions for application code. */
static const EXPORT_TABLE_ROW s_appExports[] = {EXPORT_TABLE_END};

RTS_RESULT CmpCommunicationLib__Entry(COMPONENT_INIT_RECORD *p)
{
    return CmpFillInitRecord(p,
                             {CMPID_CmpCommunicationLib, CmpCommunicationLib__ExportFunctions,
                              CmpCommunicationLib__ImportFunctions, CmpCommunicationLib__GetVersion,
                              CmpCommunicationLib__HookFunction},
                             &s_cm);
}

RTS_RESULT CmpCommunicationLib__ExportFunctions(void)
{
    CmpRegisterExports(s_cm, s_appExports, 1, CMPID_CmpCommunicationLib);
    return CmpRegisterExports(s_cm, s_exports, 0, CMPID_CmpCommunicationLib);
}

RTS_RESULT CmpCommunicationLib__ImportFunctions(void) { return ERR_OK; }

RTS_UI32 CmpCommunicationLib__GetVersion(void) { return RTS_COMPONENT_VERSION; }

RTS_RESULT CmpCommunicationLib__HookFunction(RTS_UI32, RTS_UINTPTR, RTS_UINTPTR) { return ERR_OK; }

} // extern "C"
