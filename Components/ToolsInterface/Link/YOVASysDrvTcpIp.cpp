// The TCP/IP transport of the legacy link, shared by the level-2, level-2 route and level-4
// framings.
#include "YOVASysDrv.h"

// Carries the framings over one TCP client socket. Open connects it and only then starts
// CommThread; Close shuts it down, waits for the thread and then frees it. The peer address and
// port kept by Open let MatchDevice tell whether a descriptor means the same connection.
template <class Framing>
const YOVATcpIpParams *YOVATcpIpTransport<Framing>::Params(const YOVADeviceDesc *pDesc) const
{
    return this->m_ulType == YOVA_DRV_TCPIP_L2_ROUTE ? &pDesc->u.route.tcp : &pDesc->u.tcp;
}

template <class Framing>
RTS_I64 YOVATcpIpTransport<Framing>::Open(const YOVADeviceDesc *pDesc)
{
    if (pDesc == nullptr || this->m_bConnected.load())
        return -1;
    const YOVATcpIpParams *p = Params(pDesc);
    this->m_bClosing = false;
    this->ClearSendQueue();
    // The new socket has not been given a time-out yet, so the next non-zero one must not be
    // skipped as unchanged.
    m_lastTimeout = 0;
    m_port = p->usPort;
    m_socket = std::make_unique<SysSocketTCPClient>(m_port, p->pszAddress, this->m_maxLength);
    if (m_socket->GetState() != 0)
        return -1;
    if (!m_socket->Connect(p->usPing))
        return -1;
    m_peer = m_socket->GetAddress();
    if (this->StartCommThread() != 0) {
        m_socket.reset();
        m_port = 0;
        return -1;
    }
    this->m_bConnected = true;
    return 0;
}

template <class Framing>
RTS_I64 YOVATcpIpTransport<Framing>::MatchDevice(RTS_UI64 driverType, const YOVADeviceDesc *pDesc)
{
    if (pDesc == nullptr || !m_socket)
        return -1;
    if (driverType != this->m_ulType)
        return 3;
    const YOVATcpIpParams *p = Params(pDesc);
    if (p->usPort != m_port)
        return 2;
    // The name is resolved again and addresses are compared, so a host name and its dotted address
    // count as the same device.
    const RTS_UI32 addr = m_socket->ResolveHost(p->pszAddress);
    if (addr == SysSocketTCP::kNoAddress)
        return 1;
    return addr == m_peer ? 0 : 2;
}

template <class Framing>
RTS_I64 YOVATcpIpTransport<Framing>::Close()
{
    /* A receive of CommThread must not hold the close up for its whole time-out. */
    if (m_socket && this->GetTask() != RTS_INVALID_HANDLE)
        m_socket->Shutdown();
    // CommThread uses the socket and both queues, so they are released only after it has ended.
    this->StopCommThread();
    m_socket.reset();
    this->ClearSendQueue();
    this->ClearReplyQueue();
    this->m_bConnected = false;
    return 0;
}

template <class Framing>
RTS_I64 YOVATcpIpTransport<Framing>::SetTransportTimeout(RTS_UI64 ms)
{
    if (m_socket && ms != m_lastTimeout) {
        m_socket->SetTimeout(ms);
        m_lastTimeout = ms;
    }
    return 0;
}

template <class Framing>
RTS_I64 YOVATcpIpTransport<Framing>::ReceiveRaw(RTS_UI8 *pBuffer, RTS_I64 size)
{
    if (!m_socket)
        return -1;
    const RTS_I64 r = m_socket->Receive(pBuffer, size);
    // A receive of 0 bytes becomes -1 here, whereas the serial transport returns 0 for a time-out.
    return r < 1 ? -1 : r;
}

template <class Framing>
RTS_I64 YOVATcpIpTransport<Framing>::SendRaw(const RTS_UI8 *pBuffer, RTS_I64 size)
{
    if (!m_socket)
        return -1;
    const RTS_I64 r = m_socket->Send(pBuffer, size);
    return r < 1 ? -1 : r;
}

// The member bodies are visible only in this source file, so a new framing needs its own line here
// or it will not link.
template class YOVATcpIpTransport<YOVADrvL2>;
template class YOVATcpIpTransport<YOVADrvL2Route>;
template class YOVATcpIpTransport<YOVADrvL4>;
