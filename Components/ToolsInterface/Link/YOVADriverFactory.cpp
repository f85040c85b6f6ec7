// The driver factory of the legacy stack: a transport for the device descriptor's type.
#include "YOVASysDrv.h"

#include <new>

// Creates the transport for a driver type and gives it the logger; the result is null for an
// unknown type, a route without a descriptor or exhausted memory, and otherwise goes back through
// YOVADestroyDriver.
YOVADrvBase *YOVACreateDriver(RTS_UI64 driverType, const YOVADeviceDesc *pDesc, RTS_I64, RTS_HANDLE hLogger)
{
    YOVADrvBase *p = nullptr;
    switch (driverType) {
    case YOVA_DRV_TCPIP_L2_ROUTE:
        if (pDesc == nullptr)
            return nullptr;
        p = new (std::nothrow) YOVASysDrvTcpIpL2Route(pDesc->u.route.ulRoute, pDesc->u.route.ulTargetId);
        break;
    case YOVA_DRV_TCPIP_L4:
        p = new (std::nothrow) YOVASysDrvTcpIpL4();
        break;
    case YOVA_DRV_TCPIP_L2:
        p = new (std::nothrow) YOVASysDrvTcpIpL2();
        break;
    case YOVA_DRV_RS232:
        p = new (std::nothrow) YOVASysDrvRs232();
        break;
    default:
        return nullptr;
    }
    if (p != nullptr)
        p->SetLogHandle(hLogger);
    return p;
}

RTS_I64 YOVADestroyDriver(YOVADrvBase *pDriver)
{
    if (pDriver == nullptr)
        return -1;
    // Close runs first, while the whole object with its events and locks still exists.
    pDriver->Close();
    delete pDriver;
    return 0;
}
