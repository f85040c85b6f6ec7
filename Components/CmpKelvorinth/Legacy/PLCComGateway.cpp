// The V2 gateway connection: every operation fails with -1; the base's legacy services fail with
// it because SendService does.
#include "PLCComGateway.h"

// Answers every call with a fixed failure and sends nothing, so no call depends on an earlier one.
// Arguments are left untouched, apart from the result code that DefineVarList fills in, so a
// caller must not read its output variables after a call. The one state the object manages itself
// is the gateway record and its own device description, set up empty by the constructor and
// released by the destructor.
CPLCComGateway::CPLCComGateway(const PlcConfig *pConfig, const PlcDeviceDesc *pDevice, RTS_HANDLE hLogger)
    : CPLCComBase(pConfig, pDevice, hLogger)
{
    // Both members must be initialised here, because the destructor frees them unconditionally;
    // without this the frees would work on indeterminate contents.
    GatewayConnectionInit(&m_gateway);
    PlcDeviceDescClear(&m_device);
    m_iInitStatus = PLCCOMSTATUS_NOT_SUPPORTED;
}

CPLCComGateway::~CPLCComGateway()
{
    GatewayConnectionFree(&m_gateway);
    PlcDeviceDescFree(&m_device);
}

long CPLCComGateway::SetConfigInteractive(PlcConfig *, PlcDeviceDesc *) { return PLCCOM_FAILED; }
long CPLCComGateway::Open() { return PLCCOM_FAILED; }
long CPLCComGateway::Close() { return PLCCOM_FAILED; }
long CPLCComGateway::Login() { return PLCCOM_FAILED; }
long CPLCComGateway::Logout() { return PLCCOM_FAILED; }
long CPLCComGateway::SetProjectName(const char *) { return PLCCOM_FAILED; }
long CPLCComGateway::CheckProjectIds() { return PLCCOM_FAILED; }
long CPLCComGateway::CheckConnection() { return PLCCOM_FAILED; }
long CPLCComGateway::GetProjectName(char *, RTS_UI64) { return PLCCOM_FAILED; }
long CPLCComGateway::GetPlcStatus(RTS_I32 *) { return PLCCOM_FAILED; }
long CPLCComGateway::LoadSymbols() { return PLCCOM_FAILED; }
long CPLCComGateway::LoadSymbolsOffline() { return PLCCOM_FAILED; }
long CPLCComGateway::DeleteSymbols() { return PLCCOM_FAILED; }
long CPLCComGateway::GetSymbols(SymbolEntry **, RTS_UI64 *) { return PLCCOM_FAILED; }

void *CPLCComGateway::DefineVarList(const char **, RTS_UI64, RTS_I32, RTS_UI64, RTS_I64 *plResult)
{
    // The result pointer is optional. A caller that passes null learns of the failure from the
    // null handle, which DeleteVarList also refuses like every other handle.
    if (plResult != nullptr)
        *plResult = PLCCOM_FAILED;
    return nullptr;
}

long CPLCComGateway::DeleteVarList(void *, RTS_I32) { return PLCCOM_FAILED; }
long CPLCComGateway::SendVarList(void *, RTS_HANDLE, RTS_HANDLE, RTS_I32 *, RTS_I32, RTS_UI64 *) { return PLCCOM_FAILED; }
long CPLCComGateway::ReadVarList(void *, VarValue ***, RTS_UI64 *) { return PLCCOM_FAILED; }
long CPLCComGateway::GetVarListValues(void *, VarValue ***, RTS_UI64 *) { return PLCCOM_FAILED; }
long CPLCComGateway::WriteVarList(void *, RTS_UI64, const void *const *, const RTS_UI64 *) { return PLCCOM_FAILED; }
long CPLCComGateway::WriteVars(const char **, RTS_UI64, const void *const *, const RTS_UI64 *) { return PLCCOM_FAILED; }
long CPLCComGateway::SendService(const RTS_UI8 *, RTS_UI64, RTS_UI8 **, RTS_UI64 *) { return PLCCOM_FAILED; }
long CPLCComGateway::GetGatewayInfo() { return PLCCOM_FAILED; }
long CPLCComGateway::SelectGatewayDevice() { return PLCCOM_FAILED; }
long CPLCComGateway::SetGatewayPassword(const char *) { return PLCCOM_FAILED; }
