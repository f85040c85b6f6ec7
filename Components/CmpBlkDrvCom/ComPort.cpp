// The per-port work of the serial driver: the port machine, the receive and send steps, auto
// addressing and the half-duplex token. The driver lock covers all port records; it is left before
// any call into the router (registration, delivery), since the router calls BlkDrvComSend with its
// own lock held.
#include "BlkDrvComInternal.h"
#include "CmpChecksum.h"
#include "CmpLog.h"
#include "CmpRouter.h"
#include "CmpSettings.h"
#include "CMUtils.h"
#include "ComponentIds.h"
#include "LogClasses.h"
#include "ResultCodes.h"
#include "SysCom.h"
#include "SysSem.h"
#include "SysTime.h"

#include <string.h>

// Moves the configured serial ports through opening, negotiating, running and closing, with the
// state of a port kept in its record in g_com. ComReadSettings has to fill the records first;
// after that ComPortMachine advances the states and queues protocol frames, ComReceiveStep takes
// in at most one frame per port and pass, and ComSendStep writes out what is queued. They meet in
// ulState, ulTimer and a send buffer that holds a single frame, so a sender must find it empty or
// empty it first. In half duplex, a frame fully written while the token is held also hands the
// token over.
BLKDRVCOM g_com;

namespace {

constexpr RTS_UI32 kRetryOpenMs = 1500;
constexpr RTS_UI32 kAnnounceMs = 5000;
// Longer than kAnnounceMs, so an end that has just answered leaves the next announcement to its
// peer.
constexpr RTS_UI32 kReplyWaitMs = 7000;
// Serves both as the fixed part of the wait before a request and as the limit for the next
// handshake frame to arrive.
constexpr RTS_UI32 kNegotiationStepMs = 500;
constexpr RTS_UI32 kTokenRetryMs = 2000;
// Longer than kTokenRetryMs, so role 1 can repeat a lost token at 2000 ms before role 2 gives up
// at 3000 ms.
constexpr RTS_UI32 kTokenLostMs = 3000;
// How long role 1 keeps an unused token before passing it on; this sets the pace of the token on
// an idle line.
constexpr RTS_UI32 kTokenPassedLimitMs = 50;
constexpr RTS_UI32 kSendGapMs = 3;

/* Whether this thread holds the driver lock: a task that faults inside it never leaves it, so its
   exception handler (which runs in the faulting thread) leaves it for the task that replaces it. */
thread_local bool t_holdsLock = false;

struct Lock {
    Lock() { ComEnter(); }
    ~Lock() { ComLeave(); }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;
};

// Unsigned subtraction survives the wrap of the tick counter: from 0xFFFFFFF0 to 0x00000010 gives
// 32 ms.
RTS_UI32 Since(RTS_UI32 t) { return static_cast<RTS_UI32>(SysTimeGetMs() - t); }

// Counts 253, 254, 0, so it never yields 255, a value that ComReadSettings does not accept as a
// local address either.
RTS_UI8 NextAddress(RTS_UI8 a) { return a >= 254 ? 0 : static_cast<RTS_UI8>(a + 1); }

void Log(RTS_UI32 cls, RTS_RESULT err, RTS_UI32 info, const char *fmt, int a = 0, int b = 0)
{
    LogAdd(nullptr, CMPID_CmpBlkDrvCom, cls, err, info, fmt, a, b);
}

// Needed after opening and after a complete frame has been evaluated; without it the decoder would
// carry on with the old count and kind.
void ResetReceive(COM_PORT &p)
{
    p.receive.iCount = -1;
    p.receive.iKind = COM_FRAME_DATA;
    p.receive.bEscape = 0;
    p.receive.iLeftover = 0;
}

void EmptySend(COM_PORT &p)
{
    p.send.iLength = 0;
    p.send.iSent = 0;
}

/* Queues a frame when the send buffer is empty; false when it is not. */
bool QueueFrame(COM_PORT &p, RTS_UI8 start, RTS_UI8 end, const RTS_UI8 *pContent, RTS_UI32 n)
{
    // A frame may be partly written already, and overwriting it would put a mixture of two frames
    // on the line.
    if (p.send.iLength != 0)
        return false;
    p.send.iLength = static_cast<RTS_I32>(ComEncodeFrame(start, end, pContent, n, p.send.data));
    p.send.iSent = 0;
    return true;
}

// Builds header, data and a CRC over both, then queues the result. The data may be at most
// BLKDRVCOM_IDENTITY_LEN bytes, which is all the local buffer has room for. Returns false when
// another frame is still waiting.
bool QueueHalfDuplex(COM_PORT &p, RTS_UI8 code, const RTS_UI8 *pData, RTS_UI32 n)
{
    RTS_UI8 content[SERIAL_HD_OVERHEAD + BLKDRVCOM_IDENTITY_LEN];
    RTS_UI32 len = SerialHalfDuplexPutHeader(content, code);
    memcpy(content + len, pData, n);
    len += n;
    len += SerialHalfDuplexPutCrc(content + len, CRC16Finish(CRC16Update(CRC16Init(), content, len)));
    return QueueFrame(p, SERIAL_FRAME_HALF_DUPLEX_START, SERIAL_FRAME_HALF_DUPLEX_END, content, len);
}

/* The node name in UTF-16 (up to 100 characters); empty when it cannot be had. */
RTS_UI32 NodeName(RTS_WCHAR *pName)
{
    memset(pName, 0, 101 * sizeof(RTS_WCHAR));
    if (g_com.pfGetNodeName == nullptr)
        return 0;
    RTS_SIZE n = 100;
    // A failed lookup yields 100 zero characters, so the CRCs formed over the name then cover 200
    // zero bytes; without a lookup function they cover none.
    if (g_com.pfGetNodeName(pName, &n) != ERR_OK) {
        memset(pName, 0, 101 * sizeof(RTS_WCHAR));
        return 100;
    }
    pName[100] = 0;
    RTS_UI32 len = 0;
    while (len < 100 && pName[len] != 0)
        len++;
    return len;
}

// Mixes the node name with the ms and µs clocks, so two nodes started together still tend to get
// different numbers. The result spreads the request times and also serves as the number that
// identifies a negotiated token.
void NewRandom(COM_PORT &p)
{
    RTS_WCHAR name[101];
    const RTS_UI32 len = NodeName(name);
    RTS_UI16 crc = CRC16Update(CRC16Init(), reinterpret_cast<const RTS_UI8 *>(name), 2 * len);
    const RTS_UI32 ms = SysTimeGetMs();
    RTS_UI64 us = 0;
    SysTimeGetUs(&us);
    crc = CRC16Update(crc, reinterpret_cast<const RTS_UI8 *>(&ms), sizeof(ms));
    crc = CRC16Update(crc, reinterpret_cast<const RTS_UI8 *>(&us), sizeof(us));
    p.usRandom = CRC16Finish(crc);
}

/* A half-duplex request with a fresh identity: node name in 8-bit characters, the ms tick, the low
   half of the µs time and the CRC16 of the UTF-16 node name. */
bool QueueRequest(COM_PORT &p)
{
    // Checked before the identity is renewed: p.identity must stay equal to the one in the request
    // last queued, or the peer's answer would not be recognised.
    if (p.send.iLength != 0)
        return false;
    RTS_WCHAR name[101];
    const RTS_UI32 len = NodeName(name);
    RTS_UI8 id[BLKDRVCOM_IDENTITY_LEN] = {};
    for (RTS_UI32 i = 0; i < 20 && i < len; i++)
        id[i] = static_cast<RTS_UI8>(name[i]);
    const RTS_UI32 ms = SysTimeGetMs();
    RTS_UI64 us = 0;
    SysTimeGetUs(&us);
    const RTS_UI32 usLow = static_cast<RTS_UI32>(us);
    const RTS_UI16 crc = CRC16Finish(CRC16Update(CRC16Init(), reinterpret_cast<const RTS_UI8 *>(name), 2 * len));
    // Fixed layout of the 30 bytes: name at 0 to 19, ms tick at 20 to 23, µs time at 24 to 27, CRC
    // at 28 and 29.
    memcpy(id + 20, &ms, 4);
    memcpy(id + 24, &usLow, 4);
    memcpy(id + 28, &crc, 2);
    // EvaluateHalfDuplexHeader compares against this copy, both to accept the answer and to ignore
    // the port's own request when it is heard back.
    memcpy(p.identity, id, sizeof(id));
    return QueueHalfDuplex(p, 1, id, sizeof(id));
}

/* What a port machine pass asks of the router once the lock is left. */
struct RouterWork {
    bool unregister = false;
    RTS_UI64 hOld = ROUTER_INVALID_NETWORK;
    bool reg = false;
    NETWORK_INTERFACE_INFO info = {};
    // Noted under the lock, so the log names the mode that was registered even if a frame changes
    // the port's mode meanwhile.
    RTS_UI32 mode = 0;
};

void FillInfo(const COM_PORT &p, RTS_UI32 index, RTS_UI32 bits, RTS_UI8 address, RouterWork &w)
{
    w.reg = true;
    w.info.pfSend = BlkDrvComSend;
    // The router hands this index back as hDriver, and BlkDrvComSend uses it to find the port
    // record.
    w.info.hDriver = index;
    // Must match the size limit in BlkDrvComSend and the 514 content bytes of a receive buffer.
    w.info.nMaxBlockSize = 512;
    w.info.nAddrBitLength = bits;
    w.info.networkAddr.nLength = 1;
    w.info.networkAddr.address[0] = address;
    memcpy(w.info.szName, p.szName, BLKDRVCOM_NAME_LEN);
    w.info.szName[BLKDRVCOM_NAME_LEN - 1] = 0;
    w.info.usBlkDrvType = BLKDRV_TYPE_SERIAL;
    w.mode = p.ulMode;
}

// Runs under the driver lock. The router handle moves into w and is cleared in the record, so it
// is unregistered once and no datagram is delivered under it afterwards. The state is left to the
// caller.
void ClosePort(COM_PORT &p, RouterWork &w)
{
    if (p.hPort != RTS_INVALID_HANDLE)
        SysComClose(p.hPort);
    p.hPort = RTS_INVALID_HANDLE;
    if (p.hNetwork != ROUTER_INVALID_NETWORK) {
        w.unregister = true;
        w.hOld = p.hNetwork;
        p.hNetwork = ROUTER_INVALID_NETWORK;
    }
}

void OpenPort(COM_PORT &p, RTS_UI32 index, RouterWork &w)
{
    SERIAL_PORT_SETTINGS s = {};
    s.sPort = static_cast<RTS_I16>(p.ulPort);
    s.byStopBits = p.byStopBits;
    s.byParity = p.byParity;
    s.ulBaudrate = p.ulBaudrate;
    s.ulTimeout = p.ulTimeout;
    s.ulBufferSize = 1024;
    SERIAL_PORT_OPTIONS o = {};
    static const RTS_UI8 kRts[12] = {8, 1, 0, 0, 1, 0, 3, 0, 0, 0, 0x11, 0x13};
    memcpy(&o, kRts, sizeof(kRts));
    const RTS_UI16 tail[2] = {2048, 512};
    memcpy(reinterpret_cast<RTS_UI8 *>(&o) + 12, tail, sizeof(tail));
    RTS_RESULT r = ERR_FAILED;
    RTS_HANDLE h = SysComOpen2(&s, p.ulRtsToggle ? &o : nullptr, &r);
    // On failure the timer starts the pause that the machine waits out before it tries again.
    if (h == RTS_INVALID_HANDLE || h == nullptr || r != ERR_OK) {
        p.ulTimer = SysTimeGetMs();
        p.ulState = COM_STATE_OPEN_FAILED;
        return;
    }
    p.hPort = h;
    Log(LOG_INFO, ERR_OK, 4, "Successfully opened COM interface (<com>%d</com>)", static_cast<int>(p.ulPort));
    RTS_UI32 bits = 1;
    RTS_UI8 address = 1;
    // A setting of 1 fixes the mode and registers the local address with 8 bits. A setting of 2
    // starts in basic mode with a 1-bit address of 0 and lets a frame from the peer switch the
    // mode later. With neither, the port stays basic with address 1.
    if (p.ulHalfDuplex == 1) {
        bits = 8;
        address = p.byLocalAddress;
        p.ulMode = COM_MODE_HALF_DUPLEX;
    } else if (p.ulAutoAddressing == 1) {
        bits = 8;
        address = p.byLocalAddress;
        p.ulMode = COM_MODE_AUTO_ADDRESSING;
    } else if (p.ulAutoAddressing == 2 || p.ulHalfDuplex == 2) {
        address = 0;
        p.ulMode = COM_MODE_BASIC;
    } else {
        p.ulMode = COM_MODE_BASIC;
    }
    // Remains of a frame from before a close must not reach the newly opened line, nor be joined
    // to its first bytes.
    EmptySend(p);
    ResetReceive(p);
    p.bReplyDue = 0;
    p.bSwitchedFromBasic = 0;
    p.ulTimer = SysTimeGetMs();
    p.ulTimeLimit = 0; /* the first announcement goes out at once */
    p.ulState = COM_STATE_RUNNING;
    FillInfo(p, index, bits, address, w);
}

// Builds the same key that ComReadSettings reads, such as "Com.1.LocalAddress" for entry 1, so a
// negotiated address is used again when the settings are next read.
void WriteBackLocalAddress(const COM_PORT &p)
{
    char key[64];
    if (p.bNoPrefix)
        CMUtlsnprintf(key, sizeof(key), "%s", "LocalAddress");
    else
        CMUtlsnprintf(key, sizeof(key), "%s.%d.%s", "Com", static_cast<int>(p.iEntry), "LocalAddress");
    SettgSetIntValue("CmpBlkDrvCom", key, p.byLocalAddress, 10);
}

void AutoAddressingStep(COM_PORT &p)
{
    if (p.bReplyDue && p.send.iLength == 0) {
        p.bReplyDue = 0;
        // Equal addresses are settled by giving the peer the next one: if both are 5, the answer
        // carries 6 for the peer and 5 for this end, and the peer takes over the 6.
        if (p.byPeerAddress == p.byLocalAddress)
            p.byPeerAddress = NextAddress(p.byPeerAddress);
        else
            p.ulTimer = SysTimeGetMs();
        RTS_UI8 f[SERIAL_ADDRESS_ANSWER_SIZE];
        QueueFrame(p, SERIAL_FRAME_ADDRESS_START, SERIAL_FRAME_ADDRESS_END, f, SerialAddressAnswerEncode(f, p.byPeerAddress, p.byLocalAddress));
        p.ulTimeLimit = kReplyWaitMs;
    }
    // An answer queued just above fills the send buffer, so an announcement cannot go out in the
    // same pass.
    if (Since(p.ulTimer) > p.ulTimeLimit && p.send.iLength == 0) {
        RTS_UI8 f[SERIAL_ADDRESS_ANNOUNCE_SIZE];
        QueueFrame(p, SERIAL_FRAME_ADDRESS_START, SERIAL_FRAME_ADDRESS_END, f, SerialAddressAnnounceEncode(f, p.byLocalAddress));
        p.ulTimer = SysTimeGetMs();
        p.ulTimeLimit = kAnnounceMs;
    }
}

// Does one step of one port under the driver lock. Calls into the router are noted in w, and
// ComPortMachine carries them out afterwards.
void Machine(COM_PORT &p, RTS_UI32 index, RouterWork &w)
{
    switch (p.ulState) {
    case COM_STATE_OPEN_FAILED:
        if (Since(p.ulTimer) > kRetryOpenMs)
            p.ulState = COM_STATE_TO_OPEN;
        break;
    case COM_STATE_TO_OPEN:
        // A port that is still open is closed first and keeps this state, so the next pass opens
        // it.
        if (p.hPort == RTS_INVALID_HANDLE)
            OpenPort(p, index, w);
        else
            ClosePort(p, w);
        break;
    case COM_STATE_TO_CLOSE:
        // Closing always leads to reopening, which is how a port recovers from a read or write
        // error.
        p.ulState = COM_STATE_TO_OPEN;
        if (p.hPort != RTS_INVALID_HANDLE) {
            Log(LOG_INFO, ERR_OK, 5, "Close port <com>%d</com>", static_cast<int>(p.ulPort));
            ClosePort(p, w);
        }
        break;
    case COM_STATE_CHANGED:
        // Reached when the address or the width of the registered address has changed. The serial
        // port stays open and just the router interface is replaced, now with 8 address bits.
        p.ulState = p.ulMode == COM_MODE_HALF_DUPLEX ? COM_STATE_HD_TOKEN_HELD : COM_STATE_RUNNING;
        if (p.hPort != RTS_INVALID_HANDLE) {
            WriteBackLocalAddress(p);
            Log(LOG_INFO, ERR_OK, 6, "Reregister port <com>%d</com>, local address: 0x%02d", static_cast<int>(p.ulPort),
                p.byLocalAddress);
            if (p.hNetwork != ROUTER_INVALID_NETWORK) {
                w.unregister = true;
                w.hOld = p.hNetwork;
                p.hNetwork = ROUTER_INVALID_NETWORK;
            }
            FillInfo(p, index, 8, p.byLocalAddress, w);
        }
        break;
    case COM_STATE_RUNNING:
        // Half duplex does not stay in RUNNING: being here means that no token is agreed, so a new
        // negotiation begins. Timeouts in the later states come back through here as well.
        if (p.ulMode == COM_MODE_HALF_DUPLEX) {
            p.ulState = COM_STATE_HD_NEGOTIATING;
            p.ulTimer = SysTimeGetMs();
            NewRandom(p);
            p.byRetry = 0;
        } else if (p.ulAutoAddressing != 0) {
            AutoAddressingStep(p);
        } else if (p.ulHalfDuplex == 2 && Since(p.ulTimer) > p.usRandom / 65u + kNegotiationStepMs) {
            p.byRole = 0;
            if (QueueRequest(p)) {
                p.ulTimer = SysTimeGetMs();
                NewRandom(p);
            }
        }
        break;
    case COM_STATE_HD_NEGOTIATING:
        if (Since(p.ulTimer) > p.usRandom / 65u + kNegotiationStepMs) {
            // Whatever still waits would block the request, and a datagram may not be sent before
            // a token exists.
            EmptySend(p);
            p.byRole = 0;
            if (QueueRequest(p)) {
                NewRandom(p);
                p.ulTimer = SysTimeGetMs();
            }
        }
        break;
    case COM_STATE_HD_ANSWERED:
    case COM_STATE_HD_CONFIRMING:
        // The expected handshake frame did not come; RUNNING then starts the negotiation afresh.
        if (Since(p.ulTimer) > kNegotiationStepMs)
            p.ulState = COM_STATE_RUNNING;
        break;
    case COM_STATE_HD_TOKEN_HELD:
        // With nothing to send, role 2 returns the token at once, while role 1 first waits out
        // ulTimeLimit. A waiting datagram needs no token frame, because sending it passes the
        // token too.
        if ((p.byRole == 2 || (p.byRole == 1 && Since(p.ulTimer) > p.ulTimeLimit)) && p.send.iLength == 0) {
            RTS_UI8 r[SERIAL_HD_RANDOM_SIZE];
            QueueHalfDuplex(p, p.byRole == 1 ? 3 : 0x83, r, SerialHalfDuplexRandomEncode(r, p.usRandom));
        }
        break;
    case COM_STATE_HD_TOKEN_PASSED:
        if (p.byRole == 1) {
            // After the first timeout role 1 takes the token back and sends again; after the
            // second it goes to RUNNING for a new negotiation, which clears byRetry.
            if (Since(p.ulTimer) > kTokenRetryMs) {
                if (p.byRetry == 0) {
                    p.byRetry = 1;
                    p.ulState = COM_STATE_HD_TOKEN_HELD;
                } else {
                    p.ulState = COM_STATE_RUNNING;
                }
            }
        } else if (Since(p.ulTimer) > kTokenLostMs) {
            p.ulState = COM_STATE_RUNNING;
        }
        break;
    case COM_STATE_NOT_CONFIGURED:
        break;
    default:
        // An unknown state is resolved by closing and reopening the port.
        p.ulState = COM_STATE_TO_CLOSE;
        break;
    }
}

void LogRegistered(const COM_PORT &p, RTS_UI32 mode, RTS_UI8 address)
{
    if (mode == COM_MODE_HALF_DUPLEX)
        Log(LOG_DEBUG, ERR_OK, 17, "Instance <com>%d</com> using half duplex extension, local address: 0x%02d",
            static_cast<int>(p.ulPort), address);
    else if (mode == COM_MODE_AUTO_ADDRESSING)
        Log(LOG_DEBUG, ERR_OK, 16, "Instance <com>%d</com> using auto addressing extension, local address: 0x%02d",
            static_cast<int>(p.ulPort), address);
    else
        Log(LOG_DEBUG, ERR_OK, 16, "Instance <com>%d</com> using basic protocol, local address: 0x%1d",
            static_cast<int>(p.ulPort), address);
}

/* Half-duplex mode switch after a valid request or answer. */
void SwitchToHalfDuplex(COM_PORT &p)
{
    if (p.ulMode == COM_MODE_HALF_DUPLEX)
        return;
    if (p.ulMode == COM_MODE_AUTO_ADDRESSING) {
        Log(LOG_DEBUG, ERR_OK, 15, "EvaluateHalfDuplexHeader: Switching from AutoAddressing to HalfDuplex");
    } else {
        Log(LOG_DEBUG, ERR_OK, 13, "EvaluateHalfDuplexHeader: Switching from None to HalfDuplex");
        // The interface is still registered with a 1-bit address. The flag sends the end of the
        // handshake through COM_STATE_CHANGED, which registers it again with 8 bits; coming from
        // auto addressing that has already been done.
        p.bSwitchedFromBasic = 1;
    }
    // Lets role 1 pass on its first token without the idle pause.
    p.ulTimeLimit = 0;
    p.ulMode = COM_MODE_HALF_DUPLEX;
}


} // namespace

void ComEnter()
{
    SysSemEnter(g_com.hLock);
    // Set after entering and cleared before leaving, so the flag is never true while the thread is
    // without the lock.
    t_holdsLock = true;
}

void ComLeave()
{
    t_holdsLock = false;
    SysSemLeave(g_com.hLock);
}

// For the exception handler of the faulting thread: the flag belongs to the thread, so a lock held
// by another one is left alone. Returns whether the lock was left.
bool ComLeaveIfHeld()
{
    if (!t_holdsLock || g_com.hLock == nullptr)
        return false;
    ComLeave();
    return true;
}

// Expects the driver lock and a complete address frame in p.receive. An announcement just marks a
// reply as due, which AutoAddressingStep sends later. An answer tells this end which address to
// use. Either kind also switches the port to auto addressing.
extern "C" void EvaluateAddrRequestHeader(COM_PORT *pPort)
{
    COM_PORT &p = *pPort;
    const RTS_UI8 *d = p.receive.data;
    const RTS_I32 n = p.receive.iCount;
    RTS_UI8 receiver = 0, sender = 0;
    if (SerialAddressAnnounceDecode(d, n, &sender)) {
        p.bReplyDue = 1;
        p.byPeerAddress = sender;
    } else if (SerialAddressAnswerDecode(d, n, &receiver, &sender)) {
        // The peer has assigned another address, so it must be saved and registered again.
        if (receiver != p.byLocalAddress) {
            p.byLocalAddress = receiver;
            p.ulState = COM_STATE_CHANGED;
        }
        p.byPeerAddress = sender;
    } else {
        return;
    }
    if (p.ulMode == COM_MODE_AUTO_ADDRESSING)
        return;
    if (p.ulMode == COM_MODE_HALF_DUPLEX) {
        // Half duplex already uses 8-bit addresses, so no new registration is needed, but a change
        // of address noted above must not be lost.
        if (p.ulState != COM_STATE_CHANGED)
            p.ulState = COM_STATE_RUNNING;
        Log(LOG_DEBUG, ERR_OK, 16, "EvaluateAddrRequestHeader: Switching from HalfDuplex to AutoAddressing");
    } else {
        // Coming from basic mode, the 1-bit interface has to be replaced even if the address
        // stayed the same.
        p.ulState = COM_STATE_CHANGED;
        Log(LOG_DEBUG, ERR_OK, 14, "EvaluateAddrRequestHeader: Switching from None to AutoAddressing");
    }
    p.ulTimeLimit = kAnnounceMs;
    p.ulMode = COM_MODE_AUTO_ADDRESSING;
}

// Handles the handshake under the driver lock: request 1 is answered by 0x81 with the same
// identity, then 2 carries a random number and an address, and 0x82 returns the number with the
// other address. The requester becomes role 1 and the answering end role 2. Afterwards 3 and 0x83
// pass the token between them. A frame that does not fit the current state leads back to
// negotiating.
extern "C" void EvaluateHalfDuplexHeader(COM_PORT *pPort)
{
    COM_PORT &p = *pPort;
    const RTS_UI8 *d = p.receive.data;
    const RTS_I32 n = p.receive.iCount;
    // The CRC runs over the content including its own CRC bytes, so an intact frame gives 0.
    if (n < static_cast<RTS_I32>(SERIAL_HD_OVERHEAD + SERIAL_HD_RANDOM_SIZE) ||
        CRC16Finish(CRC16Update(CRC16Init(), d, static_cast<RTS_UI32>(n))) != 0) {
        Log(LOG_DEBUG, ERR_OK, 3, "CRC error");
        return;
    }
    RTS_UI8 code = 0;
    const RTS_UI8 *data = nullptr;
    RTS_I32 len = 0;
    if (!SerialHalfDuplexDecode(d, n, &code, &data, &len))
        return;
    switch (code) {
    case 1:
        if (len != BLKDRVCOM_IDENTITY_LEN)
            return;
        if (memcmp(data, p.identity, BLKDRVCOM_IDENTITY_LEN) != 0) {
            // Clears the way for the answer, since QueueFrame refuses while another frame is
            // waiting.
            EmptySend(p);
            p.byRole = 0;
            QueueHalfDuplex(p, 0x81, data, BLKDRVCOM_IDENTITY_LEN);
            p.ulState = COM_STATE_HD_ANSWERED;
            SwitchToHalfDuplex(p);
        }
        break;
    case 0x81:
        if (len != BLKDRVCOM_IDENTITY_LEN)
            return;
        if ((p.ulState == COM_STATE_RUNNING || p.ulState == COM_STATE_HD_NEGOTIATING) &&
            memcmp(data, p.identity, BLKDRVCOM_IDENTITY_LEN) == 0) {
            EmptySend(p);
            // The new number goes to the peer with code 2; from then on both ends use it to
            // recognise the token.
            NewRandom(p);
            RTS_UI8 c[SERIAL_HD_TOKEN_SIZE];
            QueueHalfDuplex(p, 2, c, SerialHalfDuplexTokenEncode(c, p.usRandom, p.byLocalAddress));
            p.ulState = COM_STATE_HD_CONFIRMING;
            SwitchToHalfDuplex(p);
        } else {
            p.ulState = COM_STATE_HD_NEGOTIATING;
        }
        break;
    case 2:
        if (len != static_cast<RTS_I32>(SERIAL_HD_TOKEN_SIZE))
            return;
        if (p.ulState == COM_STATE_HD_ANSWERED) {
            p.usRandom = SerialHalfDuplexRandom(data);
            p.byPeerAddress = SerialHalfDuplexTokenAddress(data);
            // The answering end gives way when the addresses are equal: with 5 on both sides it
            // moves to 6.
            if (p.byLocalAddress == p.byPeerAddress) {
                p.byLocalAddress = NextAddress(p.byLocalAddress);
                p.ulState = COM_STATE_CHANGED;
            } else if (p.bSwitchedFromBasic) {
                p.bSwitchedFromBasic = 0;
                p.ulState = COM_STATE_CHANGED;
            } else {
                p.ulState = COM_STATE_HD_TOKEN_HELD;
            }
            RTS_UI8 c[SERIAL_HD_TOKEN_SIZE];
            // Queued after the address has been settled, so the peer learns the final one.
            // ComSendStep does not write in COM_STATE_CHANGED; once the machine has moved on to
            // token held, sending this frame also passes the first token to role 1.
            QueueHalfDuplex(p, 0x82, c, SerialHalfDuplexTokenEncode(c, SerialHalfDuplexRandom(data), p.byLocalAddress));
            p.byRole = 2;
        } else {
            p.ulState = COM_STATE_HD_NEGOTIATING;
        }
        break;
    case 0x82:
        if (len != static_cast<RTS_I32>(SERIAL_HD_TOKEN_SIZE))
            return;
        if (p.ulState == COM_STATE_HD_CONFIRMING && SerialHalfDuplexRandom(data) == p.usRandom) {
            p.byPeerAddress = SerialHalfDuplexTokenAddress(data);
            if (p.bSwitchedFromBasic) {
                p.bSwitchedFromBasic = 0;
                p.ulState = COM_STATE_CHANGED;
            } else {
                p.ulState = COM_STATE_HD_TOKEN_HELD;
            }
            p.byRole = 1;
        } else {
            p.ulState = COM_STATE_HD_NEGOTIATING;
        }
        break;
    case 3:
    case 0x83:
        if (len != static_cast<RTS_I32>(SERIAL_HD_RANDOM_SIZE))
            return;
        // Role 2 expects code 3 and role 1 expects 0x83, both with the agreed number. Anything
        // else means the ends disagree about the token.
        if (p.ulState == COM_STATE_HD_TOKEN_PASSED && p.byRole == (code == 3 ? 2 : 1) && SerialHalfDuplexRandom(data) == p.usRandom)
            p.ulState = COM_STATE_HD_TOKEN_HELD;
        else
            p.ulState = COM_STATE_HD_NEGOTIATING;
        break;
    default:
        return;
    }
    // Reached for known codes of the right length; the waits in the half-duplex states count from
    // here.
    p.ulTimer = SysTimeGetMs();
}

extern "C" RTS_RESULT BlkDrvComSend(RTS_UI64 hDriver, NETWORK_ADDRESS, const RTS_UI8 *pData, RTS_UI32 ulSize)
{
    if (hDriver >= g_com.nPorts || hDriver >= BLKDRVCOM_MAX_PORTS || g_com.hLock == nullptr)
        return ERR_PARAMETER;
    if (pData == nullptr || ulSize > 512)
        return ERR_PARAMETER;
    Lock lock;
    COM_PORT &p = g_com.ports[hDriver];
    if (p.hPort == RTS_INVALID_HANDLE)
        return ERR_FAILED;
    // A frame is also accepted while the peer has the token: it waits in the buffer until the
    // token returns. During the handshake it is refused, as the buffer is needed for protocol
    // frames.
    if (p.ulMode == COM_MODE_HALF_DUPLEX && p.ulState != COM_STATE_HD_TOKEN_HELD && p.ulState != COM_STATE_HD_TOKEN_PASSED)
        return ERR_NOBUFFER;
    if (p.send.iLength != 0)
        return ERR_NOBUFFER;
    // The largest datagram fits even if all bytes need escaping: 512 + 2 CRC bytes, doubled, plus
    // 4 delimiter bytes is 1032 of 1040.
    p.send.iLength = static_cast<RTS_I32>(ComEncodeDataFrame(pData, ulSize, p.send.data));
    p.send.iSent = 0;
    ComMarkActivity(pData, ulSize);
    return ERR_OK;
}

// Notes the time of channel data in both directions; other router traffic leaves the time
// unchanged.
void ComMarkActivity(const RTS_UI8 *pData, RTS_UI32 ulSize)
{
    if (RouterHeaderCarriesChannelData(pData, ulSize))
        g_com.ulLastActivity = SysTimeGetMs();
}

void ComReceiveStep()
{
    for (RTS_UI32 i = 0; i < g_com.nPorts; i++) {
        // A copy on the stack, because the port's buffer may no longer be used once the lock has
        // been left for the delivery.
        RTS_UI8 datagram[BLKDRVCOM_MAX_CONTENT];
        RTS_UI32 len = 0;
        RTS_UI64 hNetwork = ROUTER_INVALID_NETWORK;
        {
            Lock lock;
            COM_PORT &p = g_com.ports[i];
            const RTS_UI32 s = p.ulState;
            // The numbers are the states with a usable line. COM_STATE_CHANGED is left out, so
            // bytes stay unread until the port has been registered again.
            if (p.hPort == RTS_INVALID_HANDLE || !(s == 4 || s == 5 || s == 6 || s == 7 || s == 9 || s == 10))
                continue;
            RTS_RESULT r = ReadToReceiveBuffer(&p.receive, p.hPort);
            if (r != ERR_OK) {
                // Pending just means that the frame is not finished; the buffer keeps what has
                // arrived. Other errors have the port closed and reopened.
                if (r != ERR_PENDING && r != ERR_TIMEOUT)
                    p.ulState = COM_STATE_TO_CLOSE;
                continue;
            }
            if (p.receive.iKind == COM_FRAME_ADDRESS) {
                if (p.ulAutoAddressing != 0)
                    EvaluateAddrRequestHeader(&p);
            } else if (p.receive.iKind == COM_FRAME_HALF_DUPLEX) {
                if (p.ulHalfDuplex != 0)
                    EvaluateHalfDuplexHeader(&p);
            } else if (p.receive.iCount >= 3) {
                const RTS_UI32 n = static_cast<RTS_UI32>(p.receive.iCount);
                if (CRC16Finish(CRC16Update(CRC16Init(), p.receive.data, n)) != 0) {
                    Log(LOG_DEBUG, ERR_OK, 3, "CRC error");
                } else {
                    len = n - 2;
                    memcpy(datagram, p.receive.data, len);
                    hNetwork = p.hNetwork;
                    // A datagram from the peer carries the token with it. The zero limit lets role
                    // 1 return the token without the idle pause when it has nothing to send.
                    if (p.ulMode == COM_MODE_HALF_DUPLEX && p.ulState == COM_STATE_HD_TOKEN_PASSED) {
                        p.ulState = COM_STATE_HD_TOKEN_HELD;
                        p.ulTimeLimit = 0;
                    }
                    // In RUNNING the timer paces announcements and requests, and steady data
                    // traffic must not keep pushing them back.
                    if (p.ulState != COM_STATE_RUNNING)
                        p.ulTimer = SysTimeGetMs();
                }
            }
            // Has to come after the evaluation, which reads count and content from this buffer.
            ResetReceive(p);
        }
        if (len > 0 && hNetwork != ROUTER_INVALID_NETWORK) {
            ComMarkActivity(datagram, len);
            /* Every peer on a serial line has link address 1. */
            NETWORK_ADDRESS sender = {1, {1}};
            RouterHandleData(hNetwork, sender, datagram, len, 0);
        }
    }
}

void ComSendStep()
{
    Lock lock;
    for (RTS_UI32 i = 0; i < g_com.nPorts; i++) {
        COM_PORT &p = g_com.ports[i];
        const RTS_UI32 s = p.ulState;
        // COM_STATE_HD_TOKEN_PASSED is missing from this list on purpose of the protocol: without
        // the token nothing may be written, and the frame stays queued.
        if (p.send.iLength == 0 || p.hPort == RTS_INVALID_HANDLE || !(s == 4 || s == 5 || s == 6 || s == 7 || s == 9))
            continue;
        // Outside RUNNING the line gets more than 3 ms of quiet after the last frame before this
        // end writes.
        if (s != COM_STATE_RUNNING && Since(p.ulTimer) <= kSendGapMs)
            continue;
        RTS_RESULT r = ERR_OK;
        const RTS_UI32 n = SysComWrite(p.hPort, p.send.data + p.send.iSent,
                                       static_cast<RTS_UI32>(p.send.iLength - p.send.iSent), 0, &r);
        if (r != ERR_OK && r != ERR_TIMEOUT && r != ERR_PENDING) {
            Log(LOG_DEBUG, ERR_FAILED, 12, "Send: SysComWrite failed with result <result>%d</result>", static_cast<int>(r));
            p.ulState = COM_STATE_TO_CLOSE;
            continue;
        }
        // A write may take just a part; the next pass goes on at iSent.
        p.send.iSent += static_cast<RTS_I32>(n);
        if (p.send.iSent >= p.send.iLength) {
            EmptySend(p);
            // The token goes over when the last byte has been written, whether the frame was a
            // datagram, a token or the 0x82 answer.
            if (p.ulMode == COM_MODE_HALF_DUPLEX && p.ulState == COM_STATE_HD_TOKEN_HELD) {
                p.ulState = COM_STATE_HD_TOKEN_PASSED;
                p.ulTimeLimit = kTokenPassedLimitMs;
            }
            if (p.ulState != COM_STATE_RUNNING)
                p.ulTimer = SysTimeGetMs();
        }
    }
}

void ComPortMachine()
{
    for (RTS_UI32 i = 0; i < g_com.nPorts; i++) {
        RouterWork w;
        {
            Lock lock;
            Machine(g_com.ports[i], i, w);
        }
        // The old interface goes before the new one is registered, so a port does not appear twice
        // in the router.
        if (w.unregister)
            RouterUnregisterNetworkInterface(w.hOld);
        if (w.reg) {
            RTS_UI64 h = ROUTER_INVALID_NETWORK;
            RTS_RESULT r = RouterRegisterNetworkInterface2(&w.info, &h);
            bool stale = false;
            {
                Lock lock;
                COM_PORT &p = g_com.ports[i];
                /* The port may have been closed meanwhile: then the new interface goes again. */
                stale = p.hPort == RTS_INVALID_HANDLE;
                // If registration failed, the port stays open, but ComReceiveStep drops its
                // datagrams for lack of a network handle.
                if (!stale)
                    p.hNetwork = r == ERR_OK ? h : ROUTER_INVALID_NETWORK;
                if (r == ERR_OK && !stale)
                    LogRegistered(p, w.mode, w.info.networkAddr.address[0]);
            }
            if (stale && r == ERR_OK)
                RouterUnregisterNetworkInterface(h);
        }
    }
}

void ComCloseAll()
{
    for (RTS_UI32 i = 0; i < g_com.nPorts; i++) {
        RouterWork w;
        {
            Lock lock;
            ClosePort(g_com.ports[i], w);
        }
        if (w.unregister)
            RouterUnregisterNetworkInterface(w.hOld);
    }
    // With no ports left, BlkDrvComSend rejects all handles and the steps find nothing to do.
    g_com.nPorts = 0;
}

// Expects that no port is open: the records are wiped without closing handles or unregistering
// interfaces.
void ComReadSettings()
{
    static const char *kSection = "CmpBlkDrvCom";
    g_com.nPorts = 0;
    for (RTS_UI32 i = 0; i < BLKDRVCOM_MAX_PORTS; i++) {
        COM_PORT &p = g_com.ports[i];
        memset(&p, 0, sizeof(p));
        p.hPort = RTS_INVALID_HANDLE;
        p.hNetwork = ROUTER_INVALID_NETWORK;
        p.ulState = COM_STATE_NOT_CONFIGURED;
        p.receive.iCount = -1;
    }
    auto key = [](char *buf, size_t n, int entry, const char *name) {
        // A negative entry stands for the plain keys without the "Com.<n>." prefix.
        if (entry < 0)
            CMUtlsnprintf(buf, n, "%s", name);
        else
            CMUtlsnprintf(buf, n, "%s.%d.%s", "Com", entry, name);
    };
    auto readEntry = [&](int entry) {
        char k[64];
        key(k, sizeof(k), entry, entry < 0 ? "ComPort" : "Port");
        RTS_I32 port = -1;
        if (SettgGetIntValue(kSection, k, &port, -1, 0) != ERR_OK || port < 0)
            return;
        // Records are filled without gaps: entries 0 and 2 become ports 0 and 1, and iEntry keeps
        // the original number for writing back.
        COM_PORT &p = g_com.ports[g_com.nPorts];
        p.iEntry = entry;
        p.bNoPrefix = entry < 0;
        p.ulPort = static_cast<RTS_UI32>(port);
        RTS_I32 v = 0;
        char defName[BLKDRVCOM_NAME_LEN];
        CMUtlsnprintf(defName, sizeof(defName), "COM<%d>", port);
        key(k, sizeof(k), entry, "Name");
        RTS_I32 len = BLKDRVCOM_NAME_LEN;
        SettgGetStringValue(kSection, k, p.szName, &len, defName, 0);
        p.szName[BLKDRVCOM_NAME_LEN - 1] = 0;
        key(k, sizeof(k), entry, "Baudrate");
        SettgGetIntValue(kSection, k, &v, 57600, 0);
        p.ulBaudrate = static_cast<RTS_UI32>(v);
        if (entry >= 0) {
            key(k, sizeof(k), entry, "Parity");
            SettgGetIntValue(kSection, k, &v, 0, 0);
            p.byParity = static_cast<RTS_UI8>(v);
            key(k, sizeof(k), entry, "Stopbit");
            SettgGetIntValue(kSection, k, &v, 1, 0);
            p.byStopBits = static_cast<RTS_UI8>(v);
            key(k, sizeof(k), entry, "PortTimeout");
            SettgGetIntValue(kSection, k, &v, 1, 0);
            p.ulTimeout = static_cast<RTS_UI32>(v);
            key(k, sizeof(k), entry, "EnableRtsToggleHandshake");
            SettgGetIntValue(kSection, k, &v, 0, 0);
            p.ulRtsToggle = v != 0;
        } else {
            p.byParity = 0;
            p.byStopBits = 1;
            p.ulTimeout = 0;
        }
        key(k, sizeof(k), entry, "LocalAddress");
        // Without a setting the port number serves as the address.
        SettgGetIntValue(kSection, k, &v, port, 0);
        if (v == 255) {
            v = 0;
            SettgSetIntValue(kSection, k, 0, 10);
        }
        p.byLocalAddress = static_cast<RTS_UI8>(v);
        key(k, sizeof(k), entry, "EnableAutoAddressing");
        SettgGetIntValue(kSection, k, &v, 2, 0);
        p.ulAutoAddressing = static_cast<RTS_UI32>(v);
        key(k, sizeof(k), entry, "HalfDuplexAutoNegotiate");
        SettgGetIntValue(kSection, k, &v, 2, 0);
        p.ulHalfDuplex = static_cast<RTS_UI32>(v);
        // A fixed mode switches the other extension off; if both are set to 1, half duplex wins.
        if (p.ulHalfDuplex == 1)
            p.ulAutoAddressing = 0;
        if (p.ulAutoAddressing == 1)
            p.ulHalfDuplex = 0;
        p.ulState = COM_STATE_TO_OPEN;
        g_com.nPorts++;
    };
    for (int n = 0; n < BLKDRVCOM_MAX_PORTS; n++) {
        char k[64];
        key(k, sizeof(k), n, "Port");
        RTS_I32 port = -1;
        // The plain keys stand in for a missing entry 0. If they yield a port, the loop goes on
        // with entry 1, so a pass adds at most one port and the three records suffice.
        if (n == 0 && (SettgGetIntValue(kSection, k, &port, -1, 0) != ERR_OK || port < 0)) {
            readEntry(-1);
            if (g_com.nPorts > 0)
                continue;
        }
        readEntry(n);
    }
}
