// Receivers of the CAN layer 2: distribution order and clones, lost counts, newest-only counters,
// array and identifier-area receivers, identifier events and the net bitmaps.
#include "CanL2Fixture.h"

#include <atomic>

namespace {

using cantest::CanL2Test;
using rtstest::WaitFor;

// The pool starts with only two messages, so a clone can be made while one is free and fails once
// both are held. Nothing distributes between the put and the first read, so the read itself moves
// the queued frame to the receivers.
TEST_F(CanL2Test, TwoQueuedReceiversNewestGetsTheMessageOthersClonesOrLost)
{
    Register(0, 2);
    CL2_HANDLE h = Open(0);
    CL2_HRECEIVER first = CL2_CreateSingleIdReceiver(h, 0x181, 0, 0, 0, 0, 0, 0, nullptr);
    CL2_HRECEIVER second = CL2_CreateSingleIdReceiver(h, 0x181, 0, 0, 0, 0, 0, 0, nullptr);
    RTS_I16 r = 0;
    CL2Message *m = CL2_MsgAlloc(0, &r);
    m->ulId = 0x181;
    ASSERT_EQ(0, CL2_MsgPutRQueue(0, m));
    RTS_UI64 n = 0;
    CL2Message *a = CL2_Read(second, &n, nullptr);
    CL2Message *b = CL2_Read(first, &n, nullptr);
    // The receiver created last is handed the original message. The older one gets a copy with its
    // own address, so both pointers have to be freed.
    EXPECT_EQ(m, a);
    ASSERT_NE(nullptr, b);
    EXPECT_NE(m, b);
    CL2_FreeMessage(a);
    CL2_FreeMessage(b);
    /* Pool of 2 exhausted by held frames: the receiver that needed a clone loses one. */
    CL2Message *keep = CL2_MsgAlloc(0, &r);
    CL2Message *last = CL2_MsgAlloc(0, &r);
    last->ulId = 0x181;
    ASSERT_EQ(0, CL2_MsgPutRQueue(0, last));
    /* Growth (2 -> 3) happens before distribution, so take that message too. */
    CL2Message *third = CL2_MsgAlloc(0, &r);
    third->ulId = 0x181;
    ASSERT_EQ(0, CL2_MsgPutRQueue(0, third));
    EXPECT_EQ(2u, CL2_GetMsgCount(second, nullptr));
    // Two frames arrived and first needed a clone of each. A clone either waits or is counted as
    // lost, so the sum is 2 however they split, and with the pool used up at least one is lost.
    EXPECT_EQ(2u, CL2_LostMessages(first, nullptr) + CL2_GetMsgCount(first, nullptr));
    EXPECT_GE(CL2_LostMessages(first, nullptr), 1u);
    // This message was never put in the queue, so it still belongs to the test.
    CL2_FreeMessage(keep);
    EXPECT_EQ(0, CL2_DriverClose(h));
}

TEST_F(CanL2Test, NewestOnlyReceiverCountsUpToTwo)
{
    Register(0);
    CL2_HANDLE h = Open(0);
    CL2_HRECEIVER rx = CL2_CreateSingleIdReceiver(h, 0x20, 0, 0, 0, 1, 0, 0, nullptr);
    for (RTS_UI8 len = 1; len <= 3; len++)
        ASSERT_EQ(0, Receive(0, 0x20, len));
    // Starts at a value the read would not give, so a count that was not written shows up.
    RTS_UI64 n = 9;
    CL2Message *m = CL2_Read(rx, &n, nullptr);
    ASSERT_NE(nullptr, m);
    // Three frames arrived, but the counter stops at 2, which means that at least one frame was
    // overwritten. The length of 3 shows that the newest one was kept.
    EXPECT_EQ(2u, n);
    EXPECT_EQ(3, CL2_GetMessageLength(m, nullptr));
    CL2Message *again = CL2_Read(rx, &n, nullptr);
    // The receiver keeps its message after a read. The second read returns the same pointer with 0
    // new frames, and each read hands out a reference that must be freed.
    EXPECT_EQ(m, again);
    EXPECT_EQ(0u, n);
    CL2_FreeMessage(m);
    CL2_FreeMessage(again);
    // Deleting the receiver drops its own reference, which is the last one, so the pool is back at
    // 100.
    EXPECT_EQ(0, CL2_DeleteReceiver(rx));
    EXPECT_EQ(100u, CL2_GetReceivePoolSize(h, nullptr));
    EXPECT_EQ(0, CL2_DriverClose(h));
}

TEST_F(CanL2Test, ArrayReceiverSlotsAndCreationErrors)
{
    Register(0);
    CL2_HANDLE h = Open(0);
    // Three rejected tables: identifiers that do not ascend, 0x900 above the 11-bit limit of
    // 0x7FF, and an entry with the 29-bit flag.
    CL2ArrayEntry bad1[] = {{0x200, nullptr}, {0x100, nullptr}};
    CL2ArrayEntry bad2[] = {{0x900, nullptr}};
    CL2ArrayEntry bad3[] = {{CL2_ID_29BIT | 0x1, nullptr}};
    RTS_I16 r = 0;
    EXPECT_EQ(nullptr, CL2_CreateArrayReceiver(h, bad1, 2, 0, 0, &r));
    EXPECT_EQ(CL2_ERR_RANGE, r);
    EXPECT_EQ(nullptr, CL2_CreateArrayReceiver(h, bad2, 1, 0, 0, &r));
    EXPECT_EQ(CL2_ERR_ID, r);
    EXPECT_EQ(nullptr, CL2_CreateArrayReceiver(h, bad3, 1, 0, 0, &r));
    EXPECT_EQ(CL2_ERR_ID, r);
    EXPECT_EQ(nullptr, CL2_CreateArrayReceiver(h, nullptr, 1, 0, 0, &r));
    EXPECT_EQ(CL2_ERR_RANGE, r);
    CL2ArrayEntry entries[] = {{0x100, nullptr}, {0x200, nullptr}};
    CL2_HRECEIVER rx = CL2_CreateArrayReceiver(h, entries, 2, 0, 0, &r);
    ASSERT_NE(nullptr, rx);
    ASSERT_EQ(0, Receive(0, 0x200, 2));
    ASSERT_EQ(0, Receive(0, 0x200, 5)); /* replaces the first */
    RTS_UI64 filled = 9;
    CL2Message *m = CL2_ReadArrayReceiver(rx, 1, &filled, &r);
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(5, CL2_GetMessageLength(m, nullptr));
    // Counts the slots still filled after this read. Slot 1 was emptied by it and slot 0 never got
    // a frame.
    EXPECT_EQ(0u, filled);
    // Two entries give slots 0 and 1, so index 2 is the first one out of range.
    EXPECT_EQ(nullptr, CL2_ReadArrayReceiver(rx, 2, &filled, &r));
    EXPECT_EQ(CL2_ERR_RANGE, r);
    EXPECT_EQ(nullptr, CL2_Read(rx, &filled, &r));
    EXPECT_EQ(CL2_ERR_RECEIVER, r);
    CL2_FreeMessage(m);
    ASSERT_EQ(0, Receive(0, 0x100));
    EXPECT_EQ(0u, CL2_GetMsgCount(rx, &r)); /* distributes; no count for an array receiver */
    EXPECT_EQ(CL2_ERR_RECEIVER, r);
    // Only the 0x100 frame in slot 0 is out. The replaced 0x200 frame went back to the pool when
    // the second one took its slot.
    EXPECT_EQ(99u, CL2_GetReceivePoolSize(h, nullptr));
    EXPECT_EQ(0, CL2_DeleteReceiver(rx)); /* releases the filled slot */
    EXPECT_EQ(100u, CL2_GetReceivePoolSize(h, nullptr));
    EXPECT_EQ(0, CL2_DriverClose(h));
}

/* An entry's flags narrow it to frames with those flags; they never hide the other entries, which are
   found by their 11-bit identifier. */
TEST_F(CanL2Test, ArrayEntryFlagsSelectTheirFramesAndHideNoOtherEntry)
{
    // The values index Case::filled, so their order must match the columns of the table below.
    enum Frame { kData, kRemote, kOwnData, kOwnRemote };
    struct Case {
        RTS_UI32 flags;
        // With CL2_ID_RTR, for example, the slot stays empty for a data frame and fills for a
        // received remote frame, but not for the remote frame this node sent itself.
        bool filled[4]; /* slot 0 after each kind of 0x100 frame */
    } cases[] = {
        {0, {true, true, false, false}},
        {CL2_ID_RTR, {false, true, false, false}},
        {CL2_ID_TRANSMIT, {false, false, true, true}},
        {CL2_ID_TRANSMIT | CL2_ID_RTR, {false, false, false, true}},
    };
    Register(0);
    CL2_HANDLE h = Open(0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flags);
        CL2ArrayEntry entries[] = {{0x100 | c.flags, nullptr}, {0x200, nullptr}};
        RTS_I16 r = -1;
        CL2_HRECEIVER rx = CL2_CreateArrayReceiver(h, entries, 2, 0, 0, &r);
        ASSERT_NE(nullptr, rx);
        ASSERT_EQ(0, r);
        for (int f = kData; f <= kOwnRemote; f++) {
            SCOPED_TRACE(f);
            // Sent in each round so that slot 1 must fill whatever flags the first entry has.
            ASSERT_EQ(0, Receive(0, 0x200, 1));
            if (f == kData || f == kRemote) {
                ASSERT_EQ(0, Receive(0, 0x100 | (f == kRemote ? CL2_ID_RTR : 0u), 2));
            } else {
                // A frame of this node's own has to pass through create, write and the send
                // acknowledge before it returns to the receivers.
                CL2Message *m = CL2_CreateMessage(h, 0x100, 2, f == kOwnRemote, 0, &r);
                ASSERT_NE(nullptr, m);
                ASSERT_EQ(0, CL2_Write(h, m, 1, 0));
                ASSERT_EQ(0, CL2_MsgSendAcknIRQ(0, m)); /* gone out: comes back as an echo */
            }
            RTS_UI64 filled = 0;
            CL2Message *other = CL2_ReadArrayReceiver(rx, 1, &filled, &r);
            ASSERT_NE(nullptr, other);
            EXPECT_EQ(0x200u, other->ulId);
            CL2_FreeMessage(other);
            CL2Message *m = CL2_ReadArrayReceiver(rx, 0, &filled, &r);
            EXPECT_EQ(c.filled[f], m != nullptr);
            if (m != nullptr) {
                // The identifier word can also carry the remote and transmit flags, so only its 11
                // identifier bits are compared.
                EXPECT_EQ(0x100u, m->ulId & CL2_ID_MASK_11);
                CL2_FreeMessage(m);
            }
        }
        EXPECT_EQ(0, CL2_DeleteReceiver(rx));
    }
    // Frames that slot 0 refused must also have gone back to the pool.
    EXPECT_EQ(100u, CL2_GetReceivePoolSize(h, nullptr));
    EXPECT_EQ(0, CL2_DriverClose(h));
}

TEST_F(CanL2Test, IdentifierAreaRulesAndDelivery)
{
    Register(0);
    CL2_HANDLE h = Open(0);
    RTS_I16 r = 0;
    // A second argument of 1 fails here, while the event test below passes 0 and gets a usable
    // receiver.
    EXPECT_EQ(nullptr, CL2_CreateIdAreaReceiver(h, 1, 0, 0, &r));
    EXPECT_EQ(CL2_ERR_NO_MEMORY, r);
    CL2_HRECEIVER rx = CL2_CreateIdAreaReceiverEx(h, 0, 1, 0, 0, &r);
    ASSERT_NE(nullptr, rx);
    EXPECT_EQ(CL2_ERR_RECEIVER, CL2_RegisterIdArea(nullptr, 0, 1, 0, 0, 0, 1, 0, 0));
    EXPECT_EQ(CL2_ERR_RANGE, CL2_RegisterIdArea(rx, 0x10, 0x0F, 0, 0, 0, 1, 0, 0));
    // Of the sixth and seventh arguments, 0 with 0 and 1 with 1 are refused; the registration that
    // succeeds below uses 0 with 1.
    EXPECT_EQ(CL2_ERR_ID, CL2_RegisterIdArea(rx, 0x10, 0x20, 0, 0, 0, 0, 0, 0));
    EXPECT_EQ(CL2_ERR_ID, CL2_RegisterIdArea(rx, 0x10, 0x20, 0, 0, 1, 1, 0, 0));
    /* The whole range sets each of the 2048 identifiers once. */
    ASSERT_EQ(0, CL2_RegisterIdArea(rx, 0, 0xFFFFFFFFu, 0, 0, 0, 1, 0, 0));
    ASSERT_EQ(0, Receive(0, 0x000, 1));
    ASSERT_EQ(0, Receive(0, 0x7FF, 2));
    ASSERT_EQ(0, Receive(0, CL2_ID_29BIT | 0x10, 3)); /* not for an area receiver */
    RTS_UI64 n = 0;
    EXPECT_EQ(2u, CL2_GetMsgCount(rx, nullptr));
    CL2Message *m = CL2_Read(rx, &n, nullptr); /* newest first */
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(0x7FFu, CL2_GetMessageId(m, nullptr));
    CL2_FreeMessage(m);
    // Unregistering stops new deliveries but leaves frames already delivered, so the 0x000 frame
    // can still be read.
    EXPECT_EQ(0, CL2_UnregisterIdArea(rx, 0, 0x7FF, 0, 0, 0, 0, 0));
    ASSERT_EQ(0, Receive(0, 0x5, 1));
    EXPECT_EQ(1u, CL2_GetMsgCount(rx, nullptr)); /* only the older frame is left */
    EXPECT_EQ(0, CL2_DeleteReceiver(rx));
    // Deleting the receiver released its waiting frame, and the unmatched 0x5 frame was returned
    // as well.
    EXPECT_EQ(100u, CL2_GetReceivePoolSize(h, nullptr));
    EXPECT_EQ(0, CL2_DriverClose(h));
}

std::atomic<int> g_events{0};
std::atomic<RTS_UINTPTR> g_lastParam{0};
std::atomic<int> g_lastClass{0};
RTS_UINTPTR OnIdEvent(RTS_UI32, RTS_UI16 cls, void *data)
{
    g_lastClass = cls;
    g_lastParam = reinterpret_cast<RTS_UINTPTR>(data);
    // Counted last, so a test that sees the new count also sees the class and parameter of that
    // event.
    g_events++;
    return 0;
}

TEST_F(CanL2Test, IdentifierEventsClass16NoneFor29BitAndAreaEventsUnregisteredOnDelete)
{
    g_events = 0;
    Register(0);
    CL2_HANDLE h = Open(0);
    RTS_I16 r = 0;
    // Registered for any class, so the handler gets both the identifier events and the marker of
    // class 1 posted at the end.
    RTS_HANDLE cb = CB_RegisterCallback(OnIdEvent, CB_SPEC(77, 0, CB_ANY_CLASS), &r);
    ASSERT_EQ(0, r);
    CL2_HRECEIVER rx = CL2_CreateSingleIdReceiver(h, 0x181, 0, 0, 0, 0, 77, 0, nullptr);
    ASSERT_EQ(0, Receive(0, 0x181));
    ASSERT_TRUE(WaitFor([] { return g_events.load() == 1; }));
    EXPECT_EQ(CL2_ID_EVENT_CLASS, g_lastClass.load());
    // The data pointer carries the identifier itself as a number and must not be dereferenced.
    EXPECT_EQ(0x181u, g_lastParam.load());
    ASSERT_EQ(0, Receive(0, CL2_ID_29BIT | 0x181)); /* no event */
    EXPECT_EQ(0, CL2_DeleteReceiver(rx));
    /* An area receiver's events go with it; a plain receiver keeps the identifier watched. */
    CL2_HRECEIVER keep = CL2_CreateSingleIdReceiver(h, 0x300, 0, 0, 0, 0, 0, 0, nullptr);
    CL2_HRECEIVER area = CL2_CreateIdAreaReceiver(h, 0, 77, 0, nullptr);
    ASSERT_EQ(0, CL2_RegisterIdArea(area, 0x300, 0x300, 0, 0, 0, 1, 0, 0));
    // The identifier 0x300 stays watched because of keep, so a registration left behind by the
    // area receiver would still raise an event for the next frame.
    EXPECT_EQ(0, CL2_DeleteReceiver(area));
    ASSERT_EQ(0, Receive(0, 0x300));
    RTS_UI64 n = 0;
    CL2Message *m = CL2_Read(keep, &n, nullptr);
    ASSERT_NE(nullptr, m);
    CL2_FreeMessage(m);
    CB_PostEvent(77, 1, nullptr); /* a marker after everything posted so far */
    ASSERT_TRUE(WaitFor([] { return g_lastClass.load() == 1; }));
    EXPECT_EQ(2, g_events.load()); /* the first frame and the marker only */
    EXPECT_EQ(0, CB_UnregisterCallback(cb));
    EXPECT_EQ(0, CL2_DriverClose(h));
}

TEST_F(CanL2Test, DeletingTheLastReceiverClearsTheBitmaps)
{
    Register(0);
    CL2_HANDLE h = Open(0);
    // Mask 0x700 with value 0x100 accepts 0x100 to 0x1FF: 0x1FF & 0x700 is 0x100, while 0x7 &
    // 0x700 is 0.
    CL2_HRECEIVER a = CL2_CreateMaskReceiver(h, 0x100, 0x700, 0, 0, 0, 1, 0, 0, 0, 0, 0, nullptr);
    CL2_HRECEIVER b = CL2_CreateSingleIdReceiver(h, 0x7, 0, 0, 0, 0, 0, 0, nullptr);
    EXPECT_EQ(0, CL2_DeleteReceiver(b));
    /* Bits are kept while a receiver is left: 0x7 is still queued (and taken by nobody). */
    ASSERT_EQ(0, Receive(0, 0x7));
    // Asking for the queue length does not distribute, so the frame is still there. The message
    // count below does distribute.
    EXPECT_EQ(1u, CL2_GetReceiveQueueLength(h, nullptr));
    ASSERT_EQ(0, Receive(0, 0x1FF));
    EXPECT_EQ(1u, CL2_GetMsgCount(a, nullptr));
    EXPECT_EQ(0, CL2_DeleteReceiver(a));
    ASSERT_EQ(0, Receive(0, 0x1FF));
    // With no receiver left the frame is dropped on arrival, yet Receive still reports success.
    EXPECT_EQ(0u, CL2_GetReceiveQueueLength(h, nullptr));
    EXPECT_EQ(CL2_ERR_RECEIVER, CL2_DeleteReceiver(nullptr));
    RTS_I16 r = 0;
    EXPECT_EQ(nullptr, CL2_CreateSingleIdReceiver(nullptr, 1, 0, 0, 0, 0, 0, 0, &r));
    EXPECT_EQ(CL2_ERR_HANDLE, r);
    EXPECT_EQ(0, CL2_DriverClose(h));
}

} // namespace
