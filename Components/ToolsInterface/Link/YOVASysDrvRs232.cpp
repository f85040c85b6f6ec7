// The RS-232 transport of the legacy link: a serial port under the level-2 framing. The serial
// layer returns at once when nothing has arrived, so reads and writes wait here, in short slices,
// up to the comm time-out.
#include "YOVASysDrv.h"

#include "SysCom.h"
#include "SysTime.h"

#include <algorithm>

namespace {

// Runs the level-2 framing over a serial port. Open checks the descriptor, opens the port, then
// starts CommThread; Close goes the opposite way. SendRaw and ReceiveRaw poll the serial layer
// until bytes move, an error comes or m_commTimeout is over, and m_bClosing cuts a receive short.
// The port settings kept by Open are what MatchDevice compares later.
constexpr RTS_UI32 kBaudRates[] = {4800, 9600, 19200, 38400, 57600, 115200};
constexpr RTS_UI32 kSliceMs = 2;

} // namespace

RTS_UI32 YOVASysDrvRs232::BaudRate(RTS_I32 index)
{
    // Index 5 gives 115200, while 6 or -1 gives 0, which Open takes as a bad descriptor.
    return (index < 0 || index >= static_cast<RTS_I32>(std::size(kBaudRates))) ? 0 : kBaudRates[index];
}

RTS_I64 YOVASysDrvRs232::Open(const YOVADeviceDesc *pDesc)
{
    if (pDesc == nullptr || m_bConnected.load())
        return -1;
    const YOVASerialParams &p = pDesc->u.serial;
    // Cleared before the thread starts: with the flag still set, ReceiveRaw would give up after
    // its first empty read.
    m_bClosing = false;
    ClearSendQueue();
    const RTS_UI32 baud = BaudRate(p.iBaudRate);
    if (baud == 0)
        return -1;
    /* The descriptor holds stop bits minus one; the serial layer takes 1 for one and 3 for two. */
    RTS_UI8 stop;
    if (p.iStopBits == 0)
        stop = SYS_ONESTOPBIT;
    else if (p.iStopBits == 1)
        stop = SYS_TWOSTOPBITS;
    else
        return -1;
    // The port number is sent on plus one in 16 signed bits, so 0x7FFE is the last that fits
    // (0x7FFF).
    if (p.iPort < 0 || p.iPort > 0x7FFE)
        return -1;
    SERIAL_PORT_SETTINGS s = {};
    s.sPort = static_cast<RTS_I16>(p.iPort + 1);
    s.byStopBits = stop;
    s.byParity = static_cast<RTS_UI8>(p.iParity);
    s.ulBaudrate = baud;
    s.ulTimeout = kOpenTimeout;
    s.ulBufferSize = kLastField;
    m_port = p.iPort;
    m_baud = p.iBaudRate;
    m_parity = p.iParity;
    m_stopBits = p.iStopBits;
    RTS_RESULT r;
    m_hPort = SysComOpen2(&s, nullptr, &r);
    if (m_hPort == RTS_INVALID_HANDLE)
        return -1;
    if (StartCommThread() != 0)
        return -1;
    m_bConnected = true;
    return 0;
}

RTS_I64 YOVASysDrvRs232::MatchDevice(RTS_UI64 driverType, const YOVADeviceDesc *pDesc)
{
    if (pDesc == nullptr)
        return -1;
    // The answer grades the difference: 3 for another driver type, 2 for another port, 1 for the
    // same port with other line settings, 0 for a match.
    if (driverType != m_ulType)
        return 3;
    const YOVASerialParams &p = pDesc->u.serial;
    if (p.iPort != m_port)
        return 2;
    if (p.iBaudRate != m_baud || p.iParity != m_parity || p.iStopBits != m_stopBits)
        return 1;
    return 0;
}

RTS_I64 YOVASysDrvRs232::Close()
{
    // The thread has to end first, as it may still be using the port handle.
    StopCommThread();
    if (m_hPort != RTS_INVALID_HANDLE)
        SysComClose(m_hPort);
    m_hPort = RTS_INVALID_HANDLE;
    m_bConnected = false;
    return 0;
}

RTS_I64 YOVASysDrvRs232::SetTransportTimeout(RTS_UI64 ms)
{
    // A fiftieth of the request time-out, but at least 700 ms: 60000 gives 1200, 20000 would give
    // 400 and becomes 700.
    const RTS_UI64 t = std::max<RTS_UI64>(ms / 50, kMinCommTimeout);
    if (m_hPort != RTS_INVALID_HANDLE)
        SysComSetTimeout(m_hPort, static_cast<RTS_UI32>(t));
    m_commTimeout = t;
    return 0;
}

RTS_I64 YOVASysDrvRs232::ReceiveRaw(RTS_UI8 *pBuffer, RTS_I64 size)
{
    if (m_hPort == RTS_INVALID_HANDLE)
        return -1;
    const RTS_UI32 start = SysTimeGetMs();
    for (;;) {
        RTS_RESULT r = ERR_OK;
        const RTS_UI32 got = SysComRead(m_hPort, pBuffer, static_cast<RTS_UI32>(size), static_cast<RTS_UI32>(m_commTimeout.load()), &r);
        // Bytes that did arrive are returned at once, even if fewer than size; 0 means time-out or
        // closing, -1 an error.
        if (got > 0)
            return got;
        if (r != ERR_OK)
            return -1;
        // The unsigned difference stays right when the millisecond counter wraps: from 0xFFFFFFF0
        // to 0x10 is 32 ms.
        if (m_bClosing.load() || static_cast<RTS_UI32>(SysTimeGetMs() - start) >= m_commTimeout.load())
            return 0;
        SysTaskWaitSleep(RTS_INVALID_HANDLE, kSliceMs);
    }
}

RTS_I64 YOVASysDrvRs232::SendRaw(const RTS_UI8 *pBuffer, RTS_I64 size)
{
    if (m_hPort == RTS_INVALID_HANDLE)
        return -1;
    /* A full output buffer takes part of the bytes: the rest follows within the comm time-out. */
    const RTS_UI32 start = SysTimeGetMs();
    RTS_I64 put = 0;
    while (put < size) {
        RTS_RESULT r = ERR_OK;
        const RTS_UI32 n = SysComWrite(m_hPort, pBuffer + put, static_cast<RTS_UI32>(size - put), static_cast<RTS_UI32>(m_commTimeout.load()), &r);
        put += n;
        if (put >= size)
            break;
        if ((r != ERR_OK && r != ERR_PENDING) || static_cast<RTS_UI32>(SysTimeGetMs() - start) >= m_commTimeout.load())
            break;
        SysTaskWaitSleep(RTS_INVALID_HANDLE, kSliceMs);
    }
    // After an error or time-out this is a short count, so callers must compare it with size.
    return put;
}

void YOVASysDrvRs232::Purge()
{
    if (m_hPort != RTS_INVALID_HANDLE)
        SysComPurge(m_hPort);
}
