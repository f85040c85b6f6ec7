// CAN layer 2 against a fake driver: registration, the open rules, writing through the transmit
// pump, echoes, received frames, closing, pool growth, SYNC, CiA state and argument errors.
#include "CanL2Fixture.h"

#include <fstream>
#include <sstream>

namespace {

using cantest::CanL2Test;
using cantest::g_drv;

// The bad arguments are tried before the one good registration, so the refusals at the top cannot
// come from net 0 being taken already.
TEST_F(CanL2Test, RegistrationRules)
{
    const CL2DriverCommands c = cantest::FakeTable();
    // The start value is not null and is never dereferenced. It lets the next check show that a
    // refused registration overwrites the caller's pointer with null.
    CL2NetStatus *st = reinterpret_cast<CL2NetStatus *>(1);
    EXPECT_EQ(CL2_ERR_NET_ID, CL2_CmdRegister(12, &c, 0, &st));
    EXPECT_EQ(nullptr, st);
    EXPECT_EQ(CL2_ERR_RANGE, CL2_CmdRegister(0, nullptr, 0, &st));
    // Only pfRegister is missing from this copy. A table without it gives CL2_ERR_NET, while no
    // table at all gives CL2_ERR_RANGE.
    CL2DriverCommands noReg = c;
    noReg.pfRegister = nullptr;
    EXPECT_EQ(CL2_ERR_NET, CL2_CmdRegister(0, &noReg, 0, &st));
    ASSERT_EQ(0, CL2_CmdRegister(0, &c, 0, &st));
    ASSERT_NE(nullptr, st);
    EXPECT_EQ(CL2_ERR_NET_ID, CL2_CmdRegister(0, &c, 0, nullptr));
    /* The first registration is intact: queue length 0 gave a pool of 100 messages. */
    CL2_HANDLE h = Open(0);
    EXPECT_EQ(100u, CL2_GetReceivePoolSize(h, nullptr));
    EXPECT_EQ(0, CL2_DriverClose(h));
    EXPECT_EQ(0, CL2_CmdUnRegister(0));
    EXPECT_EQ(CL2_ERR_NET_ID, CL2_CmdUnRegister(0));
}

TEST_F(CanL2Test, UnregisterFreesClosedHandlesWithMessagesStillOut)
{
    Register(0);
    CL2_HANDLE h = Open(0);
    RTS_I16 r = -1;
    // The message is never written, so the test still owns it across the close and the
    // unregistration, and both must leave its memory alone.
    CL2Message *m = CL2_CreateMessage(h, 0x123, 8, 0, 0, &r);
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(0, CL2_DriverClose(h));
    EXPECT_EQ(0, CL2_CmdUnRegister(0));
    /* The last message back takes its pool with it (the leak check of the sanitizer build). */
    EXPECT_EQ(0, CL2_FreeMessage(m));
}

// The net's rate is fixed by the first open and holds until the last handle is closed. The driver
// is initialized and disposed once for that whole span, not once per handle.
TEST_F(CanL2Test, OpenBaudRateRules)
{
    Register(3);
    RTS_I16 r = 0;
    EXPECT_EQ(nullptr, CL2_DriverOpenH(3, 0, 0, 4, &r));
    EXPECT_EQ(CL2_ERR_BAUDRATE, r);
    CL2_HANDLE h1 = Open(3, 250);
    EXPECT_EQ(nullptr, CL2_DriverOpenH(3, 500, 0, 4, &r));
    EXPECT_EQ(CL2_ERR_BAUDRATE, r);
    // Rate 0 joins the running net at its 250. The same 0 was refused above, when no handle was
    // open that could supply a rate.
    CL2_HANDLE h2 = Open(3, 0);
    ASSERT_NE(nullptr, h2);
    EXPECT_EQ(250, CL2_GetBaudrate(h2, nullptr));
    // One entry shows that neither the refused opens nor the joining one reached the driver's
    // init.
    EXPECT_EQ((std::vector<RTS_UI16>{250}), g_drv.inits);
    EXPECT_EQ(0, CL2_DriverClose(h1));
    EXPECT_EQ(0, g_drv.disposes);
    EXPECT_EQ(0, CL2_DriverClose(h2));
    EXPECT_EQ(1, g_drv.disposes);
    // No handle is open now, so 125 does not clash with the earlier 250 and the open gets as far
    // as the driver. Its init result 2 is reported as CL2_ERR_BAUDRATE, 1 as CL2_ERR_NET.
    g_drv.initResult = 2;
    EXPECT_EQ(nullptr, CL2_DriverOpenH(3, 125, 0, 4, &r));
    EXPECT_EQ(CL2_ERR_BAUDRATE, r);
    g_drv.initResult = 1;
    EXPECT_EQ(nullptr, CL2_DriverOpenH(3, 125, 0, 4, &r));
    EXPECT_EQ(CL2_ERR_NET, r);
}

TEST_F(CanL2Test, OpenErrorsAndServicesNotProvided)
{
    RTS_I16 r = 0;
    // Net 12 is outside the valid range, while net 4 below is a valid number without a registered
    // driver; the two cases have different codes.
    EXPECT_EQ(nullptr, CL2_DriverOpenH(12, 250, 0, 4, &r));
    EXPECT_EQ(CL2_ERR_NET_ID, r);
    EXPECT_EQ(nullptr, CL2_DriverOpenH(4, 250, 0, 4, &r));
    EXPECT_EQ(CL2_ERR_NET, r);
    EXPECT_EQ(nullptr, CL2_FdDriverOpenH(0, 250, 1000, 4, &r));
    EXPECT_EQ(CL2_ERR_FD, r);
    EXPECT_EQ(nullptr, CL2_DriverOpenP(0, 250, 0, 100, nullptr, &r));
    EXPECT_EQ(CL2_ERR_NULL_HANDLE, r);
    EXPECT_EQ(CL2_ERR_NULL_HANDLE, CL2_DriverClose(nullptr));
    EXPECT_EQ(CL2_ERR_HANDLE, CL2_EnableTimeService(nullptr));
    EXPECT_EQ(CL2_ERR_CYCLIC, CL2_CstCycleStart(nullptr));
    EXPECT_EQ(nullptr, CL2_CstCycleOpen(nullptr, &r));
    EXPECT_EQ(CL2_ERR_HANDLE, r);
}

TEST_F(CanL2Test, POpenBuildsHandleAndPoolInCallerMemory)
{
    Register(0);
    const RTS_UI64 size = CL2_DriverGetSize(0, 0, 3, nullptr);
    // Elements of eight bytes keep the memory aligned for the handle, and the two extra ones make
    // up for the division rounding down: a size of 100 gives 12 + 2 elements, which is 112 bytes.
    std::vector<RTS_UI64> mem(size / 8 + 2);
    RTS_I16 r = -1;
    /* Less than the size for no message is refused; that size opens a handle without a pool. */
    const RTS_UI64 least = CL2_DriverGetSize(0, 0, 0, nullptr);
    for (RTS_UI64 len : {RTS_UI64{16}, least - 1}) {
        EXPECT_EQ(nullptr, CL2_DriverOpenP(0, 250, 0, len, mem.data(), &r));
        EXPECT_EQ(CL2_ERR_NO_MEMORY, r);
    }
    // This handle lives in the same memory as the next one, so it must be closed before the second
    // open builds over it.
    CL2_HANDLE bare = CL2_DriverOpenP(0, 250, 0, least, mem.data(), &r);
    ASSERT_EQ(0, r);
    EXPECT_EQ(0u, CL2_GetTransmitPoolSize(bare, nullptr));
    EXPECT_EQ(nullptr, CL2_CreateMessage(bare, 0x123, 2, 0, 0, &r));
    EXPECT_EQ(0, CL2_DriverClose(bare));
    CL2_HANDLE h = CL2_DriverOpenP(0, 250, 0, size, mem.data(), &r);
    ASSERT_EQ(0, r);
    EXPECT_GE(CL2_GetTransmitPoolSize(h, nullptr), 3u);
    CL2Message *m = CL2_CreateMessage(h, 0x123, 2, 0, 0, &r);
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(0, CL2_Write(h, m, 1, 0));
    ASSERT_EQ(1u, g_drv.sent.size());
    // The driver still holds the message, which lies in mem. It has to come back before the close
    // and before mem goes out of scope.
    EXPECT_EQ(0, CL2_MsgSendAcknIRQ(0, m));
    EXPECT_EQ(0, CL2_DriverClose(h));
}

// Runs the same fixture with the setting switched on, so that an explicit rate given to an open is
// remembered as the net's default.
class PersistentBaudrateTest : public CanL2Test {
    std::string ExtraSettings() const override { return "[CmpTiqCanL2]\nPersistentBaudrate=1\n"; }
};

TEST_F(PersistentBaudrateTest, OpenWritesTheDefaultToTheConfiguration)
{
    Register(3);
    CL2_HANDLE h = Open(3, 125);
    EXPECT_EQ(0, CL2_DriverClose(h));
    std::ifstream f(Tmp().Path("Gateway.cfg"));
    std::stringstream s;
    s << f.rdbuf();
    EXPECT_NE(std::string::npos, s.str().find("Net.3.DefaultBaudrate=125")) << s.str();
    // No handle is open at this point, so the 125 can only come from the stored default. Without
    // the setting, an open with rate 0 is refused here, as OpenBaudRateRules shows.
    h = Open(3, 0);
    EXPECT_EQ(125, CL2_GetBaudrate(h, nullptr));
    EXPECT_EQ(0, CL2_DriverClose(h));
}

TEST_F(CanL2Test, WriteArgumentErrors)
{
    Register(0);
    CL2_HANDLE h = Open(0);
    CL2Message *m = CL2_CreateMessage(h, 0x10, 1, 0, 0, nullptr);
    // Its address is passed as a handle whose first byte is the net number, here 5, where no
    // driver is registered. Only this one byte exists, so the call must refuse before it reads any
    // more of the handle.
    RTS_UI8 unregistered = 5;
    struct Case {
        CL2_HANDLE h;
        CL2Message *m;
        RTS_UI8 prio;
        RTS_UI16 code;
    } cases[] = {{nullptr, m, 0, CL2_ERR_HANDLE},
                 {&unregistered, m, 0, CL2_ERR_NET},
                 {h, m, 8, CL2_ERR_PRIORITY},
                 {h, nullptr, 0, CL2_ERR_MESSAGE}};
    // Each row has one bad argument; priority 8 is just past the highest valid value, 7. A refused
    // write does not take the message, which is why m can be used again in the next row and after
    // the loop.
    for (const Case &c : cases)
        EXPECT_EQ(c.code, CL2_Write(c.h, c.m, c.prio, 0));
    EXPECT_TRUE(g_drv.sent.empty());
    /* A driver error leaves the message with the writer. */
    g_drv.sendError = 9;
    // FakeSend stores 9 through its error pointer, and the write returns that code unchanged. A
    // driver that is merely busy sets no error, and then the message is queued and the write
    // returns 0.
    EXPECT_EQ(9, CL2_Write(h, m, 0, 0));
    EXPECT_EQ(0, CL2_FreeMessage(m));
    EXPECT_EQ(0, CL2_DriverClose(h));
}

TEST_F(CanL2Test, BusyDriverQueuesAndAcknowledgementsMoveInPriorityOrder)
{
    Register(0);
    CL2_HANDLE h = Open(0);
    auto msg = [&](RTS_UI32 id) { return CL2_CreateMessage(h, id, 0, 0, 0, nullptr); };
    CL2Message *first = msg(1);
    EXPECT_EQ(0, CL2_Write(h, first, 3, 0));
    ASSERT_EQ(1u, g_drv.sent.size()); /* straight to the driver */
    g_drv.busy = true;
    // The first message stays with the driver, unacknowledged, but is dropped from the record so
    // that the order check below sees only the queued ones.
    g_drv.sent.clear();
    CL2Message *a = msg(0xA), *b = msg(0xB), *c = msg(0xC), *d = msg(0xD);
    EXPECT_EQ(0, CL2_Write(h, a, 5, 0)); /* busy: front of the queue */
    EXPECT_EQ(0, CL2_Write(h, b, 7, 0));
    // Priority 2 goes ahead of b with 7 but stays behind a, which keeps the front place it got
    // when the driver was busy, although its own priority is 5. The queue is now a, c, b.
    EXPECT_EQ(0, CL2_Write(h, c, 2, 0));
    EXPECT_EQ(0, CL2_Write(h, d, 0, 0)); /* to the very front */
    EXPECT_TRUE(g_drv.sent.empty());
    EXPECT_EQ(4u, CL2_GetTransmitQueueLength(h, nullptr));
    EXPECT_EQ(1, CL2_IsSendingActive(h, nullptr));
    g_drv.busy = false;
    // The acknowledgement runs the transmit pump. The fake driver accepts every message again, so
    // this single call empties the whole queue.
    EXPECT_EQ(0, CL2_MsgSendAcknIRQ(0, first));
    EXPECT_EQ((std::vector<CL2Message *>{d, a, c, b}), g_drv.sent);
    // The queue is empty by now, so these acknowledgements send nothing more and g_drv.sent does
    // not change while the loop walks over it.
    for (CL2Message *m : g_drv.sent)
        EXPECT_EQ(0, CL2_MsgSendAcknNoIRQ(0, m));
    EXPECT_EQ(16u, CL2_GetTransmitPoolSize(h, nullptr)); /* no receiver wanted echoes */
    EXPECT_EQ(0, CL2_DriverClose(h));
}

TEST_F(CanL2Test, EchoesReachOnlyReceiversThatWantThem)
{
    Register(0);
    CL2_HANDLE h = Open(0);
    // The two receivers differ only in the fifth argument: 1 asks for echoes of the net's own
    // transmissions, 0 does not.
    CL2_HRECEIVER echo = CL2_CreateSingleIdReceiver(h, 0x55, 0, 0, 1, 0, 0, 0, nullptr);
    CL2_HRECEIVER plain = CL2_CreateSingleIdReceiver(h, 0x55, 0, 0, 0, 0, 0, 0, nullptr);
    ASSERT_NE(nullptr, echo);
    CL2Message *m = CL2_CreateMessage(h, 0x55, 1, 0, 0, nullptr);
    ASSERT_EQ(0, CL2_Write(h, m, 0, 0));
    EXPECT_EQ(0, CL2_MsgSendAcknNoIRQ(0, m));
    RTS_UI64 n = 9;
    CL2Message *got = CL2_Read(echo, &n, nullptr);
    // The echo is the written message itself, not a copy. Reading it makes the test its owner
    // again, so it has to be freed below.
    ASSERT_EQ(m, got);
    EXPECT_EQ(1, CL2_IsTransmitMessage(got, nullptr));
    EXPECT_EQ(0x55u, CL2_GetMessageId(got, nullptr));
    EXPECT_EQ(nullptr, CL2_Read(plain, &n, nullptr));
    CL2_FreeMessage(got);
    /* An echo of an identifier nobody watches is released at once. */
    CL2Message *other = CL2_CreateMessage(h, 0x56, 1, 0, 0, nullptr);
    ASSERT_EQ(0, CL2_Write(h, other, 0, 0));
    EXPECT_EQ(0, CL2_MsgSendAcknNoIRQ(0, other));
    EXPECT_EQ(16u, CL2_GetTransmitPoolSize(h, nullptr));
    EXPECT_EQ(0, CL2_DriverClose(h));
}

TEST_F(CanL2Test, ReceivedFramesUnwatchedStandardDroppedExtendedQueued)
{
    Register(0);
    CL2_HANDLE h = Open(0);
    ASSERT_NE(nullptr, CL2_CreateSingleIdReceiver(h, 0x7, 0, 0, 0, 0, 0, 0, nullptr));
    EXPECT_EQ(0, Receive(0, 0x123));
    EXPECT_EQ(0u, CL2_GetReceiveQueueLength(h, nullptr));
    // The same number as above, now marked as a 29-bit identifier. It is queued although no
    // receiver watches it, while the standard frame was dropped, and both calls return 0.
    EXPECT_EQ(0, Receive(0, CL2_ID_29BIT | 0x123));
    EXPECT_EQ(1u, CL2_GetReceiveQueueLength(h, nullptr));
    EXPECT_EQ(0, Receive(0, 0x7));
    EXPECT_EQ(2u, CL2_GetReceiveQueueLength(h, nullptr));
    EXPECT_EQ(CL2_ERR_MESSAGE, CL2_MsgPutRQueue(0, nullptr));
    RTS_I16 r = 0;
    EXPECT_EQ(nullptr, CL2_MsgAlloc(12, &r));
    EXPECT_EQ(CL2_ERR_NET_ID, r);
    EXPECT_EQ(0, CL2_DriverClose(h));
}

TEST_F(CanL2Test, LastCloseDisposesDrainsAndKeepsHeldMessages)
{
    Register(0);
    CL2_HANDLE h = Open(0);
    // A mask of 0 lets every identifier through. Without this receiver the two standard frames
    // would be dropped on arrival and the close would have nothing to drain.
    ASSERT_NE(nullptr, CL2_CreateMaskReceiver(h, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, nullptr));
    EXPECT_EQ(0, Receive(0, 0x1));
    EXPECT_EQ(0, Receive(0, 0x2));
    CL2Message *held = CL2_CreateMessage(h, 0x77, 8, 0, 0, nullptr);
    held->abyData[7] = 0x5A;
    // With the driver busy, the next write stays in the transmit queue, which gives the close
    // something to remove on that side too.
    g_drv.busy = true;
    CL2Message *queued = CL2_CreateMessage(h, 0x78, 0, 0, 0, nullptr);
    ASSERT_EQ(0, CL2_Write(h, queued, 0, 0));
    const RTS_UI64 poolBefore = CL2_GetReceivePoolSize(h, nullptr);
    EXPECT_EQ(0, CL2_DriverClose(h));
    EXPECT_EQ(1, g_drv.disposes);
    // The handle is closed, so the queue is asked for by net number.
    EXPECT_EQ(0u, CL2_GetTxQueueLength(0, nullptr));
    EXPECT_EQ(0x5A, held->abyData[7]);
    EXPECT_EQ(0, CL2_FreeMessage(held));
    /* The net's frames went back to its pool; a later open starts the net again. */
    CL2_HANDLE h2 = Open(0, 500);
    // The count before the close lacked the two frames waiting in the receive queue: 98 of the 100
    // messages were free then, and all 100 are now.
    EXPECT_EQ(poolBefore + 2, CL2_GetReceivePoolSize(h2, nullptr));
    EXPECT_EQ(500, CL2_GetBaudrate(h2, nullptr));
    EXPECT_EQ(0, CL2_DriverClose(h2));
}

TEST_F(CanL2Test, PoolGrowsByHalfBelowAQuarterFreeUpTo700)
{
    struct Case {
        RTS_UI64 pool, frames, freeAfter;
    } cases[] = {{8, 7, 1 + 4}, {8, 6, 2}, {700, 600, 100}};
    for (const Case &c : cases) {
        Register(0, c.pool);
        CL2_HANDLE h = Open(0);
        CL2_HRECEIVER rx = CL2_CreateMaskReceiver(h, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, nullptr);
        for (RTS_UI64 i = 0; i < c.frames; i++)
            ASSERT_EQ(0, Receive(0, 0x10));
        EXPECT_EQ(c.frames, CL2_GetMsgCount(rx, nullptr)); /* distributes */
        EXPECT_EQ(c.freeAfter, CL2_GetReceivePoolSize(h, nullptr)) << c.pool << " " << c.frames;
        EXPECT_EQ(0, CL2_DriverClose(h));
        // A net takes one registration at a time and the pool size is set there, so the next case
        // needs the net free again.
        EXPECT_EQ(0, CL2_CmdUnRegister(0));
    }
}

TEST_F(CanL2Test, SyncRefusedWithSocketCanInfoRecordAcceptedOtherwise)
{
    Register(0);
    CL2_HANDLE h = Open(0);
    EXPECT_EQ(CL2_ERR_NET, CL2_EnableSyncService(h, 0x80, 0, 0, 1000, 0, 0));
    EXPECT_EQ(0, g_drv.cycles);
    // FakeGetInfo copies this record at each call, so the change counts for the next enable
    // without a new registration.
    g_drv.info[0] = 0x72;
    g_drv.info[1] = 1;
    EXPECT_EQ(0, CL2_EnableSyncService(h, 0x80, 0, 0, 1000, 0, 0));
    EXPECT_EQ(CL2_ERR_NET, CL2_EnableSyncService(h, 0x80, 0, 0, 1000, 0, 0));
    EXPECT_EQ(0, CL2_DisableSyncService(h));
    EXPECT_EQ(CL2_ERR_NET, CL2_DisableSyncService(h));
    EXPECT_EQ(CL2_ERR_HANDLE, CL2_EnableSyncService(nullptr, 0x80, 0, 0, 1000, 0, 0));
    EXPECT_EQ(0, CL2_DriverClose(h));
}

TEST_F(CanL2Test, CiAStateFollowsBusOffAndRecovery)
{
    Register(0);
    CL2_HANDLE h = Open(0);
    RTS_I16 r = -1;
    EXPECT_EQ(0, CL2_GetCiAState(h, &r));
    EXPECT_EQ(0, CL2_SetCiAState(h, 0x20));
    // The test plays the driver here by writing to the shared status. The layer takes the change
    // up when the state is next read: bus state 5 turns 0x20 into 0x21, and state 2 turns it back.
    status_->byBusState = 5;
    EXPECT_EQ(0x21, CL2_GetCiAState(h, &r));
    status_->byBusState = 2;
    EXPECT_EQ(0x20, CL2_GetCiAState(h, &r));
    // The driver was told once per change: by the set call, then by the two reads that found a
    // different bus state.
    EXPECT_EQ((std::vector<RTS_UI8>{0x20, 0x21, 0x20}), g_drv.ciaStates);
    status_->ulTxErrCounter = 97;
    EXPECT_EQ(0x24, CL2_GetCiAState(h, &r));
    // The value 255 clears the state: the next read gives 0 although the error counter still
    // stands at 97, which made it 0x24 before.
    EXPECT_EQ(0, CL2_SetCiAState(h, 255));
    EXPECT_EQ(0, CL2_GetCiAState(h, &r));
    RTS_UI8 unregistered = 7;
    EXPECT_EQ(3, CL2_GetCiAState(&unregistered, &r));
    EXPECT_EQ(CL2_ERR_NET, r);
    EXPECT_EQ(0, CL2_DriverClose(h));
}

TEST_F(CanL2Test, DiagnosisAndBusAlarmReset)
{
    Register(0);
    CL2_HANDLE h = Open(0);
    status_->ulRxCounter = 4;
    status_->sBusAlarm = 3;
    status_->byBusState = 5;
    CL2Diagnosis d;
    EXPECT_EQ(CL2_ERR_RANGE, CL2_GetDiagnosis(h, nullptr));
    EXPECT_EQ(CL2_ERR_HANDLE, CL2_GetDiagnosis(nullptr, &d));
    ASSERT_EQ(0, CL2_GetDiagnosis(h, &d));
    EXPECT_EQ(250, d.usBaudrate);
    EXPECT_EQ(4u, d.ulRxCounter);
    // The alarm is reported as a flag, so the 3 in the status becomes 1.
    EXPECT_EQ(1, d.byBusAlarm);
    EXPECT_EQ(5, d.sBusState);
    EXPECT_EQ(16u, d.ulTxPoolFree);
    g_drv.busy = true;
    // The pointer need not be kept, since a message that was queued belongs to the layer. The
    // alarm reset empties the queue and returns it to the pool, which is back at 16 below.
    ASSERT_EQ(0, CL2_Write(h, CL2_CreateMessage(h, 1, 0, 0, 0, nullptr), 0, 0));
    EXPECT_EQ(0, CL2_ResetBusAlarm(h));
    EXPECT_EQ(1, g_drv.resets);
    EXPECT_EQ(0u, CL2_GetTransmitQueueLength(h, nullptr));
    EXPECT_EQ(16u, CL2_GetTransmitPoolSize(h, nullptr));
    EXPECT_EQ(0, CL2_DriverClose(h));
}

TEST_F(CanL2Test, MessageCreationAndAccessors)
{
    Register(0);
    CL2_HANDLE h = Open(0, 250, 2);
    RTS_I16 r = -1;
    // Values that are too large are cut down, not refused: the identifier to 29 bits and the
    // length from 31 to 15. The standard message below keeps 11 bits, so 0xFFFF becomes 0x7FF.
    CL2Message *m = CL2_CreateMessage(h, 0xFFFFFFFF, 0x1F, 1, 1, &r);
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(0x1FFFFFFFu, CL2_GetMessageId(m, nullptr));
    EXPECT_EQ(15, CL2_GetMessageLength(m, nullptr));
    EXPECT_EQ(1, CL2_IsRTRMessage(m, nullptr));
    EXPECT_EQ(1, CL2_Is29BitIdMessage(m, nullptr));
    CL2Message *s = CL2_CreateMessage(h, 0xFFFF, 3, 0, 0, &r);
    EXPECT_EQ(0x7FFu, CL2_GetMessageId(s, nullptr));
    // Both messages of this pool are out, and a handle's pool does not grow here, so the third
    // creation fails.
    EXPECT_EQ(nullptr, CL2_CreateMessage(h, 1, 0, 0, 0, &r));
    EXPECT_EQ(30112, r);
    // The 0 alone could also mean that the bit is off; only the result code tells that the
    // question does not apply to a classic message.
    EXPECT_EQ(0, CL2_IsBitrateSwitchingBitEnabled(s, &r));
    EXPECT_EQ(CL2_ERR_MESSAGE, r);
    EXPECT_EQ(nullptr, CL2_CreateFdMessage(h, 1, 9, 0, 0, &r));
    EXPECT_EQ(CL2_ERR_HANDLE, r);
    EXPECT_EQ(CL2_ERR_MESSAGE, CL2_FreeMessage(nullptr));
    CL2_FreeMessage(m);
    CL2_FreeMessage(s);
    EXPECT_EQ(0, CL2_DriverClose(h));
}

// It is a variable because the registration takes the address of the function pointer. At
// namespace scope it outlives the registration.
CL2_PF_FDINIT g_fdInit = [](RTS_UI8, RTS_UI16, RTS_UI16) -> RTS_UI16 { return 0; };

TEST_F(CanL2Test, FdRegistrationBuildsMessagesLargeEnoughForFdFrames)
{
    const CL2DriverCommands c = cantest::FakeTable();
    CL2NetStatus *st = nullptr;
    ASSERT_EQ(0, CL2_CmdRegister2(1, &c, &g_fdInit, 4, &st));
    RTS_I16 r = -1;
    CL2Message *m = CL2_FdMsgAlloc(1, &r);
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(1, m->byFd);
    m->abyFdData[63] = 0xEE; /* the sanitizer build catches a message that is too small */
    // The clone has to carry all 64 data bytes, so the last one is checked. It is a message of its
    // own, and each of the two is freed separately.
    CL2Message *c2 = CL2_MsgClone(1, m, &r);
    ASSERT_NE(nullptr, c2);
    EXPECT_EQ(0xEE, c2->abyFdData[63]);
    EXPECT_EQ(0, CL2_MsgFree(1, m));
    EXPECT_EQ(0, CL2_MsgFree(1, c2));
    // Only net 1 is registered in this test, so net 0 has no pool to take a message from.
    EXPECT_EQ(nullptr, CL2_FdMsgAlloc(0, &r));
    EXPECT_EQ(CL2_ERR_NET_ID, r);
}

} // namespace
