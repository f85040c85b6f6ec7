// SDO transfers against scripted server responses: the protocol's edge cases, time-outs across the
// tick wrap, aborts both ways, bad records and responses that do not fit.
#include "SdoFixture.h"

namespace {

using sdotest::Frame;
using sdotest::SdoTest;

// Plays the SDO server against the client, one call at a time. A transfer keeps its progress in
// its SDOTransfer record, so SDO_Write2 or SDO_Read2 is called repeatedly with the same record:
// the first call sends the request, and later calls take the responses queued by Respond and send
// what follows. TakeSent returns and clears the captured requests, so each comparison covers only
// the frames since the previous take. F builds a frame from at most eight values and leaves the
// remaining bytes zero, which is why expected frames can be written short.
Frame F(std::initializer_list<int> b)
{
    Frame f{};
    int i = 0;
    for (int v : b)
        f[i++] = static_cast<RTS_UI8>(v);
    return f;
}

TEST_F(SdoTest, FourBytesGoExpedited)
{
    RTS_UI8 d[4] = {1, 2, 3, 4};
    SDOTransfer t = Transfer(d, 4);
    EXPECT_EQ(0, SDO_Write2(&t, 0));
    EXPECT_EQ(SDO_STATE_WAIT, t.usState);
    // The index goes low byte first, so 0x1F50 appears as 0x50, 0x1F, followed by the subindex and
    // the four data bytes.
    EXPECT_EQ((std::vector<Frame>{F({0x23, 0x50, 0x1F, 1, 1, 2, 3, 4})}), TakeSent());
    Respond(F({0x60, 0x50, 0x1F, 1}));
    // The same call that started the transfer now takes the queued confirmation and finishes it.
    EXPECT_EQ(0, SDO_Write2(&t, 0));
    EXPECT_EQ(SDO_STATE_DONE, t.usState);
    /* Two bytes: 0x23 | (2 << 2). */
    t = Transfer(d, 2);
    SDO_Write2(&t, 0);
    EXPECT_EQ(0x2B, TakeSent().at(0)[0]);
}

TEST_F(SdoTest, FiveBytesGoSegmentedInOneLastSegment)
{
    RTS_UI8 d[5] = {1, 2, 3, 4, 5};
    SDOTransfer t = Transfer(d, 5);
    SDO_Write2(&t, 0);
    // Five bytes exceed the four an expedited frame can carry, so the request announces only the
    // size, low byte first, and the data follows in segments.
    EXPECT_EQ((std::vector<Frame>{F({0x21, 0x50, 0x1F, 1, 5, 0, 0, 0})}), TakeSent());
    Respond(F({0x60, 0x50, 0x1F, 1}));
    EXPECT_EQ(0, SDO_Write2(&t, 0));
    // Command 0x05 is toggle 0, two of seven bytes unused (2 << 1 = 4) and the last-segment bit 1.
    EXPECT_EQ((std::vector<Frame>{F({0x05, 1, 2, 3, 4, 5, 0, 0})}), TakeSent());
    Respond(F({0x20}));
    EXPECT_EQ(0, SDO_Write2(&t, 0));
    EXPECT_EQ(SDO_STATE_DONE, t.usState);
}

TEST_F(SdoTest, SegmentedWriteOfNothingSendsOneEmptyLastSegment)
{
    // An array needs at least one element; the length passed on is still 0.
    RTS_UI8 d[1] = {0};
    SDOTransfer t = Transfer(d, 0);
    // The mode has to be set here, as short data otherwise goes expedited.
    t.usMode = SDO_MODE_SEGMENTED;
    SDO_Write2(&t, 0);
    TakeSent();
    Respond(F({0x60, 0x50, 0x1F, 1}));
    SDO_Write2(&t, 0);
    // All seven data bytes are unused: (7 << 1) | 1 = 0x0F.
    EXPECT_EQ((std::vector<Frame>{F({0x0F})}), TakeSent());
}

TEST_F(SdoTest, SameToggleTwiceAborts)
{
    // Ten bytes need two segments, 7 + 3, so that the second confirmation must carry the other
    // toggle.
    RTS_UI8 d[10] = {};
    SDOTransfer t = Transfer(d, 10);
    SDO_Write2(&t, 0);
    Respond(F({0x60, 0x50, 0x1F, 1}));
    SDO_Write2(&t, 0);
    Respond(F({0x20}));
    SDO_Write2(&t, 0);
    EXPECT_EQ(0x19, TakeSent().back()[0]); /* toggle 1, 3 bytes, last */
    Respond(F({0x20}));                   /* toggle 0 again */
    // This abort is visible only in ulAbortCode: the call returns 0 and the state is the same as
    // after a good transfer.
    EXPECT_EQ(0, SDO_Write2(&t, 0));
    EXPECT_EQ(SDO_STATE_DONE, t.usState);
    EXPECT_EQ(SDO_ABORT_TOGGLE, t.ulAbortCode);
    // The abort code follows the index and subindex low byte first: 0, 0, 3, 5 is 0x05030000.
    EXPECT_EQ((std::vector<Frame>{F({0x80, 0x50, 0x1F, 1, 0, 0, 3, 5})}), TakeSent());
}

// Limits a call to two segments, so that a single block is spread over several calls.
class SdoLimitTest : public SdoTest {
    std::string ExtraSettings() const override { return "[CmpTiqSdoClient]\nMaxSegmentsPerCycle=2\n"; }
};

TEST_F(SdoLimitTest, BlockWriteSendsTwoSegmentsPerCallAndEndsWithTheCrc)
{
    RTS_UI8 d[30];
    for (int i = 0; i < 30; i++)
        d[i] = static_cast<RTS_UI8>(i + 1);
    SDOTransfer t = Transfer(d, 30);
    t.usMode = SDO_MODE_BLOCK;
    SDO_Write2(&t, 0);
    EXPECT_EQ((std::vector<Frame>{F({0xC6, 0x50, 0x1F, 1, 30, 0, 0, 0})}), TakeSent());
    // The server allows five segments per block, just enough for 30 bytes: four full segments of 7
    // and one of 2.
    Respond(F({0xA4, 0x50, 0x1F, 1, 5}));
    EXPECT_EQ(0, SDO_Write2(&t, 0));
    std::vector<Frame> s = TakeSent();
    ASSERT_EQ(2u, s.size());
    EXPECT_EQ(F({1, 1, 2, 3, 4, 5, 6, 7}), s[0]);
    EXPECT_EQ(2, s[1][0]);
    // No response is queued here: within a block the client goes on by itself with each call,
    // sending segments 3 and 4.
    SDO_Write2(&t, 0);
    EXPECT_EQ(2u, TakeSent().size());
    SDO_Write2(&t, 0);
    s = TakeSent();
    ASSERT_EQ(1u, s.size());
    // 0x85 is sequence number 5 with the last-segment bit 0x80; bytes 29 and 30 are what remains
    // after 4 * 7 = 28.
    EXPECT_EQ(F({0x85, 29, 30, 0, 0, 0, 0, 0}), s[0]);
    // The server confirms segment 5 and offers a block size of 5 again; only then may the end
    // frame go out.
    Respond(F({0xA2, 5, 5}));
    SDO_Write2(&t, 0);
    const RTS_UI16 crc = SdoBlockCrc(0, d, 30);
    // The last segment left 5 of its 7 bytes unused, so the command is 0xC1 | (5 << 2) = 0xD5, and
    // the CRC follows low byte first.
    EXPECT_EQ((std::vector<Frame>{F({0xD5, crc & 0xFF, crc >> 8})}), TakeSent());
    Respond(F({0xA1}));
    EXPECT_EQ(0, SDO_Write2(&t, 0));
    EXPECT_EQ(SDO_STATE_DONE, t.usState);
}

TEST_F(SdoTest, BlockCrcVariants)
{
    // The ASCII digits 1 to 9 are the customary check input for CRCs. The two variants differ for
    // the same data, so client and server must use the same one.
    const RTS_UI8 s[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(0x31C3, SdoBlockCrc(0, s, 9));
    EXPECT_EQ(0x0C73, SdoBlockCrc(1, s, 9));
}

TEST_F(SdoTest, BlockUploadOutOfSequenceAborts)
{
    RTS_UI8 buf[40] = {};
    SDOTransfer t = Transfer(buf, sizeof(buf));
    // Selects block upload; the second byte is passed on as the protocol switch threshold, the 21
    // at the end of the request.
    t.abyReadMode[0] = 1;
    t.abyReadMode[1] = 21;
    SDO_Read2(&t, 0);
    EXPECT_EQ((std::vector<Frame>{F({0xA4, 0x50, 0x1F, 1, 127, 21})}), TakeSent());
    Respond(F({0xC6, 0x50, 0x1F, 1, 35}));
    SDO_Read2(&t, 0);
    EXPECT_EQ((std::vector<Frame>{F({0xA3})}), TakeSent());
    Respond(F({1, 1, 2, 3, 4, 5, 6, 7}));
    Respond(F({2, 8, 9, 10, 11, 12, 13, 14}));
    // Segment 3 is left out, so number 4 arrives where 3 is due. All three frames are queued
    // before one call, which has to work through them in order.
    Respond(F({4, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(SDO_ERR_SEQUENCE, SDO_Read2(&t, 0));
    EXPECT_EQ(SDO_STATE_DONE, t.usState);
    // The bytes 3, 0, 4, 5 are abort code 0x05040003, low byte first.
    EXPECT_EQ((std::vector<Frame>{F({0x80, 0x50, 0x1F, 1, 3, 0, 4, 5})}), TakeSent());
}

TEST_F(SdoTest, BlockUploadWithCrcDelivers)
{
    RTS_UI8 data[9] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    RTS_UI8 buf[20] = {};
    SDOTransfer t = Transfer(buf, sizeof(buf));
    t.abyReadMode[0] = 1;
    // Has to match the variant used for the server's CRC below, or the transfer would end in a CRC
    // error.
    t.byCrcVariant = 1;
    SDO_Read2(&t, 0);
    Respond(F({0xC6, 0x50, 0x1F, 1, 9}));
    SDO_Read2(&t, 0);
    TakeSent();
    Respond(F({1, '1', '2', '3', '4', '5', '6', '7'}));
    // 0x82 is sequence number 2 with the last-segment bit; of its seven data bytes only two count,
    // which the end frame tells through its unused count of 5.
    Respond(F({0x82, '8', '9'}));
    SDO_Read2(&t, 0);
    // Confirms everything up to segment 2 and offers 127 segments for the next block.
    EXPECT_EQ((std::vector<Frame>{F({0xA2, 2, 127})}), TakeSent());
    const RTS_UI16 crc = SdoBlockCrc(1, data, 9);
    Respond(F({0xC1 | (5 << 2), crc & 0xFF, crc >> 8}));
    EXPECT_EQ(0, SDO_Read2(&t, 0));
    EXPECT_EQ(SDO_STATE_DONE, t.usState);
    // The length went in as the buffer size 20 and comes back as the number of bytes received, 7 +
    // 2.
    EXPECT_EQ(9u, t.ulDataLength);
    EXPECT_EQ(0, memcmp(buf, data, 9));
    EXPECT_EQ((std::vector<Frame>{F({0xA1})}), TakeSent());
}

TEST_F(SdoTest, BlockUploadCrcMismatchAborts)
{
    RTS_UI8 buf[8] = {};
    SDOTransfer t = Transfer(buf, sizeof(buf));
    t.abyReadMode[0] = 1;
    SDO_Read2(&t, 0);
    Respond(F({0xC6, 0x50, 0x1F, 1, 2}));
    SDO_Read2(&t, 0);
    Respond(F({0x81, 'a', 'b'}));
    SDO_Read2(&t, 0);
    // The end frame gives the CRC as 0x3412, which does not belong to the two bytes sent.
    Respond(F({0xC1 | (5 << 2), 0x12, 0x34}));
    EXPECT_EQ(SDO_ERR_CRC, SDO_Read2(&t, 0));
    EXPECT_EQ(SDO_ABORT_CRC, t.ulAbortCode);
}

TEST_F(SdoTest, SegmentedUploadTakesTheAnnouncedBytes)
{
    RTS_UI8 buf[16];
    // The pattern shows which bytes of the buffer the transfer wrote.
    memset(buf, 0xEE, sizeof(buf));
    SDOTransfer t = Transfer(buf, sizeof(buf));
    SDO_Read2(&t, 0);
    EXPECT_EQ((std::vector<Frame>{F({0x40, 0x50, 0x1F, 1})}), TakeSent());
    Respond(F({0x41, 0x50, 0x1F, 1, 10}));
    SDO_Read2(&t, 0);
    EXPECT_EQ((std::vector<Frame>{F({0x60})}), TakeSent());
    Respond(F({0x00, 1, 2, 3, 4, 5, 6, 7}));
    SDO_Read2(&t, 0);
    // The toggle bit 0x10 alternates from one segment request to the next: 0x60, then 0x70.
    EXPECT_EQ((std::vector<Frame>{F({0x70})}), TakeSent());
    /* Claims 7 bytes, but only 3 are still expected. */
    Respond(F({0x11, 8, 9, 10, 99, 99, 99, 99}));
    EXPECT_EQ(0, SDO_Read2(&t, 0));
    EXPECT_EQ(SDO_STATE_DONE, t.usState);
    EXPECT_EQ(10u, t.ulDataLength);
    EXPECT_EQ(10, buf[9]);
    // The announced size of 10 limits the copy, so the surplus 99s do not reach the buffer
    // although it has room for them.
    EXPECT_EQ(0xEE, buf[10]);
}

TEST_F(SdoTest, ExpeditedUploadWithoutSizeFillsTheBuffer)
{
    RTS_UI8 buf[6];
    memset(buf, 0xEE, sizeof(buf));
    SDOTransfer t = Transfer(buf, sizeof(buf));
    SDO_Read2(&t, 0);
    // 0x42 is expedited without the size bit, so all four data bytes count as data.
    Respond(F({0x42, 0x50, 0x1F, 1, 1, 2, 3, 4}));
    EXPECT_EQ(0, SDO_Read2(&t, 0));
    EXPECT_EQ(4u, t.ulDataLength);
    // The rest of the buffer is cleared to zero here, whereas the segmented upload above leaves it
    // untouched.
    EXPECT_EQ((std::vector<RTS_UI8>{1, 2, 3, 4, 0, 0}), std::vector<RTS_UI8>(buf, buf + 6));
}

TEST_F(SdoTest, SilenceTimesOutAcrossTheTickWrapWithoutAbort)
{
    // 512 ms before the 32-bit counter wraps; 1000 ms later it stands at 488, so comparing plain
    // tick values would go wrong.
    rtstest::SetFakeMs(0xFFFFFE00u);
    RTS_UI8 d[4] = {};
    SDOTransfer t = Transfer(d, 4);
    SDO_Write2(&t, 0);
    TakeSent();
    rtstest::AdvanceFakeMs(1000); /* across the wrap, exactly the time-out */
    // Exactly 1000 ms is still in time; only the millisecond after it ends the transfer.
    EXPECT_EQ(0, SDO_Write2(&t, 0));
    rtstest::AdvanceFakeMs(1);
    EXPECT_EQ(SDO_ERR_TIMEOUT, SDO_Write2(&t, 0));
    EXPECT_EQ(SDO_STATE_TIMEOUT, t.usState);
    EXPECT_TRUE(TakeSent().empty());
}

TEST_F(SdoTest, ServerAbortReportsItsCode)
{
    RTS_UI8 buf[4];
    SDOTransfer t = Transfer(buf, 4);
    SDO_Read2(&t, 0);
    Respond(F({0x80, 0x50, 0x1F, 1, 0x00, 0x00, 0x02, 0x06}));
    EXPECT_EQ(SDO_ERR_ABORTED, SDO_Read2(&t, 0));
    EXPECT_EQ(SDO_STATE_DONE, t.usState);
    // The server's code arrives low byte first: 00 00 02 06 is 0x06020000.
    EXPECT_EQ(0x06020000u, t.ulAbortCode);
}

TEST_F(SdoTest, FramesOfAnotherLengthOrIndexAreIgnored)
{
    RTS_UI8 d[4] = {};
    SDOTransfer t = Transfer(d, 4);
    SDO_Write2(&t, 0);
    // The content would be a valid confirmation; only the length of 7 rules it out.
    Respond(F({0x60, 0x50, 0x1F, 1}), 7);
    EXPECT_EQ(0, SDO_Write2(&t, 0));
    Respond(F({0x60, 0x51, 0x1F, 1}));
    EXPECT_EQ(0, SDO_Write2(&t, 0));
    // Neither frame ended or aborted the transfer, so the right confirmation can still complete
    // it.
    EXPECT_EQ(SDO_STATE_WAIT, t.usState);
    Respond(F({0x60, 0x50, 0x1F, 1}));
    EXPECT_EQ(0, SDO_Write2(&t, 0));
    EXPECT_EQ(SDO_STATE_DONE, t.usState);
}

TEST_F(SdoTest, BadRecordsAndDataThatDoesNotFit)
{
    EXPECT_EQ(SDO_ERR_PARAMETER, SDO_Write2(nullptr, 0));
    RTS_UI8 buf[10] = {};
    struct Case {
        bool read;
        RTS_UI8 node;
        RTS_UI16 index;
        RTS_UI16 mode;
        RTS_UI32 length;
        RTS_UI16 result;
        RTS_UI16 state;
        RTS_UI32 abort;
    } cases[] = {
        {false, 128, 0x1F50, 0, 4, SDO_ERR_PARAMETER, 99, 0},
        {true, 0, 0x1F50, 0, 4, SDO_ERR_PARAMETER, 99, 0},
        {false, 0, 0x2006, 0, 4, SDO_ERR_WRITE, 99, SDO_ABORT_NO_OBJECT},
        {false, 7, 0x1F50, SDO_MODE_EXPEDITED, 5, SDO_ERR_PARAMETER, 99, 0},
    };
    // These records are refused at the first call, with state 99: node 128 is out of range, and an
    // expedited write holds at most four bytes. Node 0 means the local device, which takes writes
    // to known objects only, hence the abort code for 0x2006.
    for (const Case &c : cases) {
        SDOTransfer t = Transfer(buf, c.length, c.node);
        t.usIndex = c.index;
        t.usMode = c.mode;
        EXPECT_EQ(c.result, c.read ? SDO_Read2(&t, 0) : SDO_Write2(&t, 0)) << int(c.node);
        EXPECT_EQ(c.state, t.usState);
        EXPECT_EQ(c.abort, t.ulAbortCode);
    }
    // None of the refused records put a frame on the bus.
    EXPECT_TRUE(TakeSent().empty());
    SDOTransfer t = Transfer(buf, 2);
    SDO_Read2(&t, 0);
    // 0x43 delivers four bytes for a buffer of two; this ends in state 95.
    Respond(F({0x43, 0x50, 0x1F, 1, 1, 2, 3, 4}));
    EXPECT_EQ(SDO_ERR_BUFFER, SDO_Read2(&t, 0));
    EXPECT_EQ(95, t.usState);
    t = Transfer(buf, 10);
    SDO_Read2(&t, 0);
    // Here the announced size of 11 already exceeds the buffer of 10, so the transfer ends in
    // state 94 before any segment is requested.
    Respond(F({0x41, 0x50, 0x1F, 1, 11}));
    EXPECT_EQ(SDO_ERR_BUFFER, SDO_Read2(&t, 0));
    EXPECT_EQ(94, t.usState);
}

TEST_F(SdoTest, OldLayoutWritesTheSameFramesWithCiaCrc)
{
    RTS_UI8 d[3] = {9, 8, 7};
    SDOTransferOld o{};
    o.byNodeId = 7;
    o.usIndex = 0x1F50;
    o.bySubIndex = 1;
    o.pData = d;
    o.usDataLength = 3;
    o.hCan = h_;
    sdo_write_struct w{&o, 0xFFFF};
    sdo_write(&w);
    EXPECT_EQ(0, w.SDO_Write);
    // One of the four data bytes is unused: 0x23 | (1 << 2) = 0x27.
    EXPECT_EQ((std::vector<Frame>{F({0x27, 0x50, 0x1F, 1, 9, 8, 7})}), TakeSent());
    Respond(F({0x60, 0x50, 0x1F, 1}));
    // The C function finishes what the wrapper began, as the progress is kept in the record.
    EXPECT_EQ(0, SDO_Write(&o));
    EXPECT_EQ(SDO_STATE_DONE, o.usState);
}

TEST_F(SdoTest, NodeSetMethodsAndLocalConfiguration)
{
    SDO_NODESET s;
    // Filled with a pattern so that the count of 0 checked below must come from the init method,
    // not from zeroed memory.
    memset(&s, 0xAB, sizeof(s));
    nodeset_fb_init_struct init{&s, 0, 0, 1};
    nodeset__fb_init(&init);
    EXPECT_NE(nullptr, s.hLock);
    EXPECT_EQ(0, s.byCount);
    SDO_NODESET_CONFIG cfg{&s, 3, 2};
    // The configuration record itself is the data of a write to node 0, giving special node 3 and
    // a limit of 2.
    SDOTransfer t = Transfer(reinterpret_cast<RTS_UI8 *>(&cfg), sizeof(cfg), 0);
    t.usIndex = SDO_LOCAL_NODESET_INDEX;
    t.hCan = nullptr;
    // A local write needs no CAN handle and is done within the first call, without a response.
    EXPECT_EQ(0, SDO_Write2(&t, 0));
    EXPECT_EQ(SDO_STATE_DONE, t.usState);
    struct Step {
        void (*fn)(nodeset_node_struct *);
        RTS_UI8 node;
        RTS_UI8 done;
        RTS_UI8 count;
    } steps[] = {
        {nodeset__activate, 1, 1, 1},   {nodeset__activate, 2, 1, 2},   {nodeset__activate, 4, 0, 2}, /* limit 2 */
        {nodeset__activate, 3, 1, 2},   /* the special node is not counted */
        {nodeset__activate, 2, 0, 2},   {nodeset__isactive, 3, 1, 2},   {nodeset__deactivate, 1, 1, 1},
        {nodeset__deactivate, 1, 0, 1}, {nodeset__activate, 129, 0, 1}, {nodeset__isactive, 128, 0, 1},
    };
    // The steps build on each other, so their order matters. The count is checked even after a
    // refused step, which must leave it unchanged.
    for (const Step &st : steps) {
        // Starts at 0xFF so that a bDone of 0 is known to be written by the method.
        nodeset_node_struct n{&s, st.node, 0xFF};
        st.fn(&n);
        EXPECT_EQ(st.done, n.bDone) << int(st.node);
        EXPECT_EQ(st.count, s.byCount) << int(st.node);
    }
    /* Special node 3 (a member) becomes 5 (not one): 3 now counts. */
    cfg = {&s, 5, 0};
    t = Transfer(reinterpret_cast<RTS_UI8 *>(&cfg), sizeof(cfg), 0);
    t.usIndex = SDO_LOCAL_NODESET_INDEX;
    EXPECT_EQ(0, SDO_Write2(&t, 0));
    // Nodes 2 and 3 are still members. Before the change only 2 counted; the new limit of 0 does
    // not remove either of them.
    EXPECT_EQ(2, s.byCount);
    EXPECT_EQ(5, s.usSpecialNode);
    nodeset_fb_exit_struct ex{&s, 0};
    nodeset__fb_exit(&ex);
    EXPECT_EQ(nullptr, s.hLock);
}

} // namespace
