// Frame conversion and the decoding of error frames into log lines and status counters.
#include "SocketCanInternal.h"
#include "LogClasses.h"
#include "SysTime.h"
#include "SysTask.h"

#include <string.h>
#include <unistd.h>

namespace socketcan {

// Turns driver-layer messages into raw CAN frames and back, and feeds what a socket read delivers
// into the receive queue or the status record. OnReceived is the entry for incoming bytes: it
// decodes them, sends error frames to OnErrorFrame, and for other frames marks the bus active,
// allocates a message, fills it through FromFrame and queues it. OnErrorFrame maps the error
// classes onto counters, bus state and alarm in the CL2NetStatus of the interface. Both paths
// share g_if and ignore an interface whose pStatus is null.
RTS_UI32 TimeStamp()
{
    if (!g_set.bTimestamps)
        return 0;
    RTS_UI64 us = 0;
    SysTimeGetUs(&us);
    // Keeps the low 32 bits of the microsecond count, so the stamp wraps after 2^32 us, about 71.6
    // minutes; differences need unsigned 32-bit arithmetic.
    return static_cast<RTS_UI32>(us);
}

void ToFrame(const CL2Message *m, RTS_UI8 out[CANFRAME_SIZE])
{
    CanFrameFields f;
    f.bExtended = (m->ulId & CL2_ID_29BIT) != 0;
    f.bRemote = (m->ulId & CL2_ID_RTR) != 0;
    // The mask follows the format bit, so the flag bits carried in ulId do not reach the
    // identifier field.
    f.ulId = m->ulId & (f.bExtended ? CL2_ID_MASK_29 : CL2_ID_MASK_11);
    // Drops the upper half of the length byte: 0x18 becomes 8.
    f.byLength = m->byLength & 0x0F;
    // Copies the full data array whatever the length says; byLength alone tells how many bytes
    // count.
    memcpy(f.abyData, m->abyData, CANFRAME_MAX_DATA);
    CanFrameEncode(f, out);
}

void FromFrame(const CanFrameFields &f, RTS_UI8 byNet, CL2Message *m)
{
    // Inverse of the split in ToFrame: identifier and both flags are packed into one word again.
    m->ulId = f.ulId | (f.bExtended ? CL2_ID_29BIT : 0u) | (f.bRemote ? CL2_ID_RTR : 0u);
    m->byLength = f.byLength;
    m->byNetId = byNet;
    m->ulTimeStamp = TimeStamp();
    memcpy(m->abyData, f.abyData, CANFRAME_MAX_DATA);
}

namespace {

struct BitLine {
    RTS_UI8 bit;
    const char *text;
};

// Decodes one half of the transceiver byte: the low half describes CANH with codes 4 to 7, the
// high half CANL with codes 4 to 8. Other codes, 0 included, log nothing. A byte of 0x75 gives 5
// for CANH, "[CANH_SHORT_TO_BAT]", and 7 for CANL, the fourth entry of kCanL.
void Transceiver(RTS_UI8 half, bool bHigh)
{
    static const char *const kCanH[] = {"[CANH_NO_WIRE]", "[CANH_SHORT_TO_BAT]", "[CANH_SHORT_TO_VCC]", "[CANH_SHORT_TO_GND]"};
    static const char *const kCanL[] = {"[CANL_NO_WIRE]", "[CANL_SHORT_TO_BAT]", "[CANL_SHORT_TO_VCC]", "[CANL_SHORT_TO_GN]",
                                        "[CANL_SHORT_TO_CANH]"};
    if (!bHigh && half >= 4 && half <= 7)
        Log(LOG_DEBUG, "ERROR: onError: %s", kCanH[half - 4]);
    else if (bHigh && half >= 4 && half <= 8)
        Log(LOG_DEBUG, "ERROR: onError: %s", kCanL[half - 4]);
}

} // namespace

void OnReceived(RTS_I32 i, const RTS_UI8 *p, size_t n)
{
    Interface &x = g_if[i];
    CanFrameFields f;
    if (x.pStatus == nullptr || CanFrameDecode(p, n, &f) != CANFRAME_OK)
        return; /* not one whole frame */
    // Error frames leave before BusActive, which would otherwise clear the alarm they are about to
    // raise.
    if (f.bError) {
        OnErrorFrame(i, f);
        return;
    }
    BusActive(x.pStatus);
    RTS_I16 r = 0;
    CL2Message *m = CL2_MsgAlloc(x.byNet, &r);
    // Without a free message the frame is dropped and counted as lost, yet the bus already counts
    // as active because traffic did arrive.
    if (m == nullptr) {
        CL2StatusAdd(x.pStatus->ulLostCounter, 1);
        Log(LOG_DEBUG, "ERROR: RxThread: can read error: no message handle available");
        return;
    }
    FromFrame(f, x.byNet, m);
    CL2StatusAdd(x.pStatus->ulRxCounter, 1);
    CL2_MsgPutRQueue(x.byNet, m);
}

void BusActive(CL2NetStatus *s)
{
    CL2StatusSet(s->byBusState, 2);
    CL2StatusSet(s->sBusAlarm, 0);
}

// The class tests are independent, not alternatives: one frame can carry several classes and
// passes through each matching block in turn.
void OnErrorFrame(RTS_I32 i, const CanFrameFields &f)
{
    CL2NetStatus *s = g_if[i].pStatus;
    if (s == nullptr)
        return;
    const CanErrorFields e = CanErrorDecode(f);
    const RTS_UI32 cls = e.ulClass;
    if (cls & CANERR_BUS_OFF) {
        const RTS_I16 alarm = CL2StatusGet(s->sBusAlarm);
        const bool bFirst = alarm == 0;
        // Counts bus-off frames since the bus was last active. The value before the wrap, 0xFFFF,
        // goes to 1 instead of 0, since 0 means no alarm and would make the next frame log as the
        // first again.
        CL2StatusSet(s->sBusAlarm, alarm == static_cast<RTS_I16>(0xFFFF) ? 1 : alarm + 1);
        CL2StatusSet(s->byBusState, 5);
        if (bFirst)
            Log(LOG_DEBUG, "ERROR: onError: bus off on can%d", i);
        // Holds the caller for 1 ms on each bus-off frame, which slows the loop when such frames
        // come in a burst.
        usleep(1000);
    }
    if (cls & CANERR_TX_TIMEOUT) {
        CL2StatusAdd(s->ulTxErrCounter, 1);
        Log(LOG_DEBUG, "ERROR: onError: TX timeout (by netdevice driver) on can%d", i);
    }
    if (cls & CANERR_NO_ACK) {
        CL2StatusAdd(s->ulTxErrCounter, 1);
        Log(LOG_DEBUG, "ERROR: onError: received no ACK on transmission on can%d", i);
    }
    if (cls & CANERR_CONTROLLER) {
        Log(LOG_DEBUG, "ERROR: ERROR: onError: controller problem 0x%x on can%d", e.byController, i);
        static const BitLine kLost[] = {{CANERR_CTRL_RX_OVERFLOW, "ERROR: ERROR: onError: [RX buffer overflow]"},
                                        {CANERR_CTRL_TX_OVERFLOW, "ERROR: ERROR: onError: [TX buffer overflow]"}};
        // Each overflow bit counts separately, so a frame with both bits adds 2 to the lost
        // counter.
        for (const BitLine &b : kLost)
            if (e.byController & b.bit) {
                CL2StatusAdd(s->ulLostCounter, 1);
                Log(LOG_DEBUG, "%s", b.text);
            }
        /* Back to error-active: a warning or passive bit of the same frame is the newer state. */
        if (e.byController & CANERR_CTRL_ACTIVE)
            BusActive(s);
        if (e.byController & CANERR_CTRL_RX_WARNING) {
            CL2StatusSet(s->byBusState, 3);
            Log(LOG_WARNING, "onError: [RX warning]");
        }
        if (e.byController & CANERR_CTRL_TX_WARNING) {
            CL2StatusSet(s->byBusState, 3);
            Log(LOG_WARNING, "[TX warning]");
        }
        // Tested after the warning bits so that the worse state wins: RX warning together with TX
        // passive ends in state 4, not 3.
        if (e.byController & CANERR_CTRL_RX_PASSIVE) {
            CL2StatusSet(s->byBusState, 4);
            Log(LOG_DEBUG, "ERROR: ERROR: onError: [RX passive]");
        }
        if (e.byController & CANERR_CTRL_TX_PASSIVE) {
            CL2StatusSet(s->byBusState, 4);
            Log(LOG_DEBUG, "ERROR: ERROR: onError: [TX passive]");
        }
    }
    if (cls & CANERR_PROTOCOL) {
        Log(LOG_DEBUG, "ERROR: onError: protocol violation type 0x%x location 0x%x on can%d", e.byProtocolType, e.byProtocolLocation, i);
        // The three tables decide the counter: kRx bits raise the receive errors, kTx bits the
        // transmit errors, kNone bits are just logged. Type 0x84 therefore adds one to each
        // counter and writes two lines.
        static const BitLine kRx[] = {{0x01, "[single bit error]"}, {0x02, "[frame format error]"}, {0x04, "[bit stuffing error]"}};
        static const BitLine kTx[] = {{0x08, "[unable to send dominant bit]"},
                                      {0x10, "[unable to send recessive bit]"},
                                      {0x80, "[error occured on transmission]"}};
        static const BitLine kNone[] = {{0x20, "[bus overload]"}, {0x40, "[active error announcement]"}};
        for (const BitLine &b : kRx)
            if (e.byProtocolType & b.bit) {
                CL2StatusAdd(s->ulRxErrCounter, 1);
                Log(LOG_DEBUG, "ERROR: onError: %s", b.text);
            }
        for (const BitLine &b : kTx)
            if (e.byProtocolType & b.bit) {
                CL2StatusAdd(s->ulTxErrCounter, 1);
                Log(LOG_DEBUG, "ERROR: onError: %s", b.text);
            }
        for (const BitLine &b : kNone)
            if (e.byProtocolType & b.bit)
                Log(LOG_DEBUG, "ERROR: onError: %s", b.text);
    }
    if (cls & CANERR_TRANSCEIVER) {
        Log(LOG_DEBUG, "ERROR: onError: transceiver status error 0x%x on can%d", e.byTransceiver, i);
        Transceiver(e.byTransceiver & 0x0F, false);
        Transceiver(e.byTransceiver >> 4, true);
    }
    if (cls & CANERR_RESTARTED) {
        /* After a restart the controller is error-active, unless the same frame reports bus off. */
        if ((cls & CANERR_BUS_OFF) == 0)
            BusActive(s);
        Log(LOG_INFO, "onError: controller restarted on can%d", i);
    }
}

} // namespace socketcan
