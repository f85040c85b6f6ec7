// SysTarget on Linux: the host name, the container marker and the hardware address that serves as
// serial number outside a container.
#include "SysTargetInternal.h"
#include "CMUtils.h"

#include <string.h>
#include <unistd.h>

namespace {

int RealGetHostName(char *pszName, RTS_SIZE nSize)
{
    return gethostname(pszName, nSize);
}

// The initializers are positional, so their order must follow the fields of SYSTARGET_OS_OPS.
constexpr SYSTARGET_OS_OPS kRealOps = {RealGetHostName, SYSTARGET_CONTAINER_MARKER, SysSockGetFirstAdapterInfo,
                                       SysSockGetNextAdapterInfo, CryptoGenerateRandomNumber};
SYSTARGET_OS_OPS s_ops = kRealOps;

// Twelve hex digits and the terminator. An empty string means that no address has been found yet.
char s_szAdapterSerial[13];

bool HasAddress(const ADAPTER_INFO *a)
{
    for (RTS_UI8 b : a->byMacAddress)
        if (b != 0)
            return true;
    return false;
}

} // namespace

// The struct is copied, but the marker string is kept by pointer and must outlive its use. The
// cached serial is dropped because it came from the previous operations.
void SysTargetSetOsOps(const SYSTARGET_OS_OPS *pOps)
{
    s_ops = pOps != nullptr ? *pOps : kRealOps;
    s_szAdapterSerial[0] = 0;
}

const SYSTARGET_OS_OPS *SysTargetGetOsOps(void)
{
    return &s_ops;
}

int SysTargetInContainer(void)
{
    return s_ops.pszContainerMarker != nullptr && access(s_ops.pszContainerMarker, F_OK) == 0;
}

ADAPTER_INFO *SysTargetFirstAdapterWithAddress(void)
{
    RTS_RESULT r = ERR_FAILED;
    // The walk ends at the first error as well as at the end of the list.
    for (ADAPTER_INFO *a = s_ops.pfGetFirstAdapter(&r); a != nullptr && r == ERR_OK; a = s_ops.pfGetNextAdapter(a, &r))
        if (HasAddress(a))
            return a;
    return nullptr;
}

extern "C" RTS_RESULT SysTargetGetAdapterSerialNumber(char *pszSerial, RTS_UI32 *pnLength)
{
    if (pszSerial == nullptr || pnLength == nullptr)
        return ERR_PARAMETER;
    if (SysTargetInContainer()) {
        *pnLength = 0;
        return ERR_NOTIMPLEMENTED;
    }
    // Only a success is cached, so a call that found no adapter searches again next time.
    if (s_szAdapterSerial[0] == 0) {
        ADAPTER_INFO *a = SysTargetFirstAdapterWithAddress();
        if (a != nullptr)
            CMUtlsnprintf(s_szAdapterSerial, sizeof(s_szAdapterSerial), "%02X%02X%02X%02X%02X%02X", a->byMacAddress[0],
                          a->byMacAddress[1], a->byMacAddress[2], a->byMacAddress[3], a->byMacAddress[4], a->byMacAddress[5]);
    }
    if (s_szAdapterSerial[0] == 0) {
        *pnLength = 0;
        return ERR_NO_OBJECT;
    }
    // *pnLength is the buffer size on entry and must be read before it is overwritten with the
    // size needed. Address 00:1A:2B:0C:0D:0E gives "001A2B0C0D0E" and 13.
    RTS_RESULT r = CMUtlSafeStrCpy(pszSerial, *pnLength, s_szAdapterSerial);
    *pnLength = static_cast<RTS_UI32>(strlen(s_szAdapterSerial)) + 1;
    return r;
}

extern "C" RTS_RESULT SysTargetOSHookFunction(RTS_UI32, RTS_UINTPTR, RTS_UINTPTR)
{
    return ERR_OK;
}
