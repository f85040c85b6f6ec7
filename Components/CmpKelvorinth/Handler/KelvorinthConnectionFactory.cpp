// The table of connection classes by interface type and the factory that tests install.
#include "KelvorinthConnectionFactory.h"
#include "Kelvorinth.h"
#include "PLCComBase.h"
#include "PLCComGateway3.h"
#include "PLCComSim3.h"
#include "PLCComYOVA3.h"

#include <atomic>

namespace {

// Picks the connection class for an interface type and builds it for a handler, with the outcome
// written to the caller's kind. Legacy types are turned away first, then unknown ones, and only
// then may an installed test function replace the table, so a test sees the same refusals.
std::atomic<PF_KELV_CONNECTION_FACTORY> s_pfTestFactory{nullptr};

} // namespace

CPLCComBase *KelvorinthCreateConnection(CKelvorinth *pHandler, RTS_UI32 it, KelvConnectionKind *pKind,
                                        const PlcConfig *pScanConfig)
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
    // Loaded once, so the pointer tested is the pointer called even if another thread changes it
    // meanwhile. A null from the test function is reported as KELV_CONNECTION_UNKNOWN.
    if (PF_KELV_CONNECTION_FACTORY pf = s_pfTestFactory.load(); pf != nullptr) {
        CPLCComBase *p = pf(pHandler, it);
        if (p == nullptr)
            *pKind = KELV_CONNECTION_UNKNOWN;
        return p;
    }
    // A scan brings its own configuration and no device description, so nothing of the handler's
    // configured device reaches its connection.
    const PlcConfig *c = pScanConfig != nullptr ? pScanConfig : pHandler->m_pPlcConfig;
    const PlcDeviceDesc *d = pScanConfig != nullptr ? nullptr : pHandler->m_pDeviceDesc;
    if (it == IT_SIMULATION3)
        return new CPLCComSim3(c, d, pHandler->m_Log.Handle());
    if (it == IT_GATEWAY3)
        return new CPLCComGateway3(c, d, CKelvorinth::QueryCallback, pHandler, CKelvorinth::RequestCredentialsCallback,
                                   pHandler, CKelvorinth::RequestNewUserCallback, pHandler, pHandler->m_Log.Handle());
    return new CPLCComYOVA3(c, d, CKelvorinth::QueryCallback, pHandler, CKelvorinth::RequestCredentialsCallback, pHandler,
                            CKelvorinth::RequestNewUserCallback, pHandler, pHandler->m_Log.Handle());
}

void KelvorinthSetConnectionFactoryForTests(PF_KELV_CONNECTION_FACTORY pfFactory) { s_pfTestFactory.store(pfFactory); }
