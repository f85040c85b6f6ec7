// The legacy transports: the TCP/IP link under each of the three framings, the RS-232 link under
// level 2, and the factory that picks one from a device descriptor.
#pragma once

#include "YOVADrvFramings.h"
#include "SysSocketTCP.h"

#include <memory>

/* The TCP/IP link, the same for every framing. */
template <class Framing>
class YOVATcpIpTransport : public Framing {
public:
    template <class... Args>
    explicit YOVATcpIpTransport(Args... args) : Framing(args...)
    {
    }
    ~YOVATcpIpTransport() override { Close(); }

    RTS_I64 MatchDevice(RTS_UI64 driverType, const YOVADeviceDesc *pDesc) override;
    RTS_I64 Open(const YOVADeviceDesc *pDesc) override;
    RTS_I64 Close() override;
    RTS_I64 SetTransportTimeout(RTS_UI64 ms) override;
    RTS_I64 ReceiveRaw(RTS_UI8 *pBuffer, RTS_I64 size) override;
    RTS_I64 SendRaw(const RTS_UI8 *pBuffer, RTS_I64 size) override;
    void Purge() override {}

    RTS_UI32 GetPeerAddress() const { return m_peer; }

private:
    const YOVATcpIpParams *Params(const YOVADeviceDesc *pDesc) const;

    std::unique_ptr<SysSocketTCPClient> m_socket;
    RTS_UI64 m_lastTimeout = 0;
    RTS_UI32 m_peer = SysSocketTCP::kNoAddress;
    RTS_UI16 m_port = 0;
};

class YOVASysDrvTcpIpL2 final : public YOVATcpIpTransport<YOVADrvL2> {
public:
    YOVASysDrvTcpIpL2() : YOVATcpIpTransport<YOVADrvL2>(YOVA_DRV_TCPIP_L2) {}
    /* CommThread ends before any destructor changes the object's type under it. */
    ~YOVASysDrvTcpIpL2() override { Close(); }
};

class YOVASysDrvTcpIpL2Route final : public YOVATcpIpTransport<YOVADrvL2Route> {
public:
    YOVASysDrvTcpIpL2Route(RTS_UI64 route, RTS_UI64 targetId) : YOVATcpIpTransport<YOVADrvL2Route>(route, targetId) {}
    ~YOVASysDrvTcpIpL2Route() override { Close(); }
};

class YOVASysDrvTcpIpL4 final : public YOVATcpIpTransport<YOVADrvL4> {
public:
    YOVASysDrvTcpIpL4() = default;
    ~YOVASysDrvTcpIpL4() override { Close(); }
};

class YOVASysDrvRs232 final : public YOVADrvL2 {
public:
    static constexpr RTS_UI32 kOpenTimeout = 4000;
    static constexpr RTS_UI32 kLastField = 5000;
    static constexpr RTS_UI64 kMinCommTimeout = 700;

    YOVASysDrvRs232() : YOVADrvL2(YOVA_DRV_RS232) {}
    ~YOVASysDrvRs232() override { Close(); }

    RTS_I64 MatchDevice(RTS_UI64 driverType, const YOVADeviceDesc *pDesc) override;
    RTS_I64 Open(const YOVADeviceDesc *pDesc) override;
    RTS_I64 Close() override;
    RTS_I64 SetTransportTimeout(RTS_UI64 ms) override;
    RTS_I64 ReceiveRaw(RTS_UI8 *pBuffer, RTS_I64 size) override;
    RTS_I64 SendRaw(const RTS_UI8 *pBuffer, RTS_I64 size) override;
    void Purge() override;

    /* Bits per second of a baud-rate index, 0 outside 0..5. */
    static RTS_UI32 BaudRate(RTS_I32 index);

private:
    RTS_HANDLE m_hPort = RTS_INVALID_HANDLE;
    RTS_I32 m_port = 0;
    RTS_I32 m_baud = 0;
    RTS_I32 m_parity = 0;
    RTS_I32 m_stopBits = 0;
};

/* A driver for the descriptor's type (1..4) with the logger set, or null. */
YOVADrvBase *YOVACreateDriver(RTS_UI64 driverType, const YOVADeviceDesc *pDesc, RTS_I64 reserved, RTS_HANDLE hLogger);
/* -1 for none; otherwise Close, delete and 0. */
RTS_I64 YOVADestroyDriver(YOVADrvBase *pDriver);
