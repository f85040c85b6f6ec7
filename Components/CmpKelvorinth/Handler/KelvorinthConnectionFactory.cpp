// The table of connection classes by interface type, with the stand-in row of the gateway V3 connection
// and the factory that tests install.
#include "KelvorinthConnectionFactory.h"
#include "Kelvorinth.h"
#include "PLCComBase.h"
#include "PLCComSim3.h"
#include "PLCComYOVA3.h"

#include <atomic>

namespace {

/* Stand-in of the gateway V3 connection until it is built: it reports that it cannot serve, so the
   handler never calls any of its operations. */
class CPLCComV3Unavailable : public CPLCComBase {
public:
    CPLCComV3Unavailable(const PlcConfig *pConfig, const PlcDeviceDesc *pDevice, RTS_HANDLE hLogger)
        : CPLCComBase(pConfig, pDevice, hLogger)
    {
        m_iInitStatus = PLCCOMSTATUS_NOT_SUPPORTED;
    }
    long Open() override { return PLCCOM_NOT_SUPPORTED; }
    long Close() override { return 0; }
    long Login() override { return PLCCOM_NOT_SUPPORTED; }
    long Logout() override { return 0; }
    long CheckProjectIds() override { return PLCCOM_NOT_SUPPORTED; }
    long GetProjectName(char *, RTS_UI64) override { return PLCCOM_FAILED; }
    long LoadSymbols() override { return PLCCOM_NOT_SUPPORTED; }
    long DeleteSymbols() override { return 0; }
    long GetSymbols(SymbolEntry **, RTS_UI64 *) override { return PLCCOM_NOT_SUPPORTED; }
    void *DefineVarList(const char **, RTS_UI64, RTS_I32, RTS_UI64, RTS_I64 *plResult) override
    {
        if (plResult != nullptr)
            *plResult = PLCCOM_NOT_SUPPORTED;
        return nullptr;
    }
    long DeleteVarList(void *, RTS_I32) override { return PLCCOM_NOT_SUPPORTED; }
    long SendVarList(void *, RTS_HANDLE, RTS_HANDLE, RTS_I32 *, RTS_I32, RTS_UI64 *) override
    {
        return PLCCOM_NOT_SUPPORTED;
    }
    long ReadVarList(void *, VarValue ***, RTS_UI64 *) override { return PLCCOM_NOT_SUPPORTED; }
    long GetVarListValues(void *, VarValue ***, RTS_UI64 *) override { return PLCCOM_NOT_SUPPORTED; }
    long WriteVarList(void *, RTS_UI64, const void *const *, const RTS_UI64 *) override { return PLCCOM_NOT_SUPPORTED; }
    long WriteVars(const char **, RTS_UI64, const void *const *, const RTS_UI64 *) override
    {
        return PLCCOM_NOT_SUPPORTED;
    }
    long SendService(const RTS_UI8 *, RTS_UI64, RTS_UI8 **, RTS_UI64 *) override { return PLCCOM_NOT_SUPPORTED; }
};

std::atomic<PF_KELV_CONNECTION_FACTORY> s_pfTestFactory{nullptr};

} // namespace

CPLCComBase *KelvorinthCreateConnection(CKelvorinth *pHandler, RTS_UI32 it, KelvConnectionKind *pKind)
{
    *pKind = KELV_CONNECTION_CREATED;
    switch (it) {
    case IT_SIMULATION:
    case IT_YOVA:
    case IT_GATEWAY:
    case IT_DIRECT:
        *pKind = KELV_CONNECTION_REFUSED;
        return nullptr;
    case IT_GATEWAY3:
    case IT_SIMULATION3:
    case IT_YOVA3:
        break;
    default:
        *pKind = KELV_CONNECTION_UNKNOWN;
        return nullptr;
    }
    if (PF_KELV_CONNECTION_FACTORY pf = s_pfTestFactory.load(); pf != nullptr) {
        CPLCComBase *p = pf(pHandler, it);
        if (p == nullptr)
            *pKind = KELV_CONNECTION_UNKNOWN;
        return p;
    }
    const PlcConfig *c = pHandler->m_pPlcConfig;
    const PlcDeviceDesc *d = pHandler->m_pDeviceDesc;
    if (it == IT_SIMULATION3)
        return new CPLCComSim3(c, d, pHandler->m_hLogger);
    if (it == IT_YOVA3)
        return new CPLCComYOVA3(c, d, CKelvorinth::QueryCallback, pHandler, CKelvorinth::RequestCredentialsCallback, pHandler,
                                CKelvorinth::RequestNewUserCallback, pHandler, pHandler->m_hLogger);
    return new CPLCComV3Unavailable(c, d, pHandler->m_hLogger);
}

void KelvorinthSetConnectionFactoryForTests(PF_KELV_CONNECTION_FACTORY pfFactory) { s_pfTestFactory.store(pfFactory); }
