// The name-service client against the router with a fake UDP driver: requests on the wire, the
// callbacks of each request kind, reply checks and the three node-information forms, time-outs.
#include "NSClientFixture.h"
#include "NSClientInternal.h"

#include <string.h>

using namespace nstest;

namespace {

// Checks the name-service client from both sides: the datagrams it sends and the callbacks it
// makes. A typical test starts the system, issues a request, reads the id of the sent packet,
// feeds in replies with that id and then moves the fake clock and calls Cycle to provoke the
// time-out. Other tests call the decoding and conversion functions directly with built packets.
// The addresses of the two variables below serve only as user pointers, by which callbacks and the
// adjust and cancel calls are matched to a request.
int g_user1, g_user2;

const RTS_WCHAR *W(const char16_t *s) { return reinterpret_cast<const RTS_WCHAR *>(s); }

// Takes the address as bytes in wire order, two per word, so {0x00, 0x02} is one word. An odd
// number of bytes would lose the last one in the count.
NODE_ADDRESS Node(std::initializer_list<RTS_UI8> bytes)
{
    NODE_ADDRESS a = {};
    a.nCount = static_cast<RTS_UI32>(bytes.size() / 2);
    memcpy(a.address, std::data(bytes), bytes.size());
    return a;
}

} // namespace

// A request to all nodes stays open after an answer: both replies arrive with last = 0, and only
// the time-out sends the final callback with last = 1 and no node or info.
TEST_F(NSClientTest, ResolveAllOnTheWireThenTwoAnswersAndTheTimeOut)
{
    Start("ScanTimeSeconds=2");
    ASSERT_EQ(ERR_OK, NSResolveAll3(0, &g_user1, Callback3));
    ASSERT_EQ(1u, sent.size());
    const Bytes &d = sent[0].data;
    // 8 bytes of fixed part and packet id, 4 bytes up to the payload, then the 8-byte request:
    // kind, version and id.
    ASSERT_EQ(20u, d.size());
    /* Built with hop 15; the packet id follows the fixed part. */
    EXPECT_EQ("C5 74 40 03 00 10", ToHex(d.data(), 6));
    EXPECT_EQ("00 01 00 00 02 C2 00 04", ToHex(d.data() + 8, 8));
    EXPECT_TRUE(sent[0].to.empty()) << "a broadcast";
    const RTS_UI32 id = LastId();

    ReplySpec one;
    one.id = id;
    one.version = 0x0101;
    ReplySpec two;
    two.id = id;
    two.version = 0x0103;
    EXPECT_EQ(ERR_OK, Receive(Reply(one), Hex("00 02")));
    EXPECT_EQ(ERR_OK, Receive(Reply(two), Hex("00 03")));
    ASSERT_EQ(2u, g_answers.size());
    EXPECT_EQ("00 02", g_answers[0].node);
    EXPECT_EQ(0x0101, g_answers[0].version);
    EXPECT_EQ(BLKDRV_TYPE_UDP, g_answers[0].type);
    EXPECT_EQ(0u, g_answers[0].last);
    EXPECT_EQ("00 03", g_answers[1].node);
    EXPECT_EQ(0u, g_answers[1].last);

    /* The clock wraps meanwhile: the time-out uses the u32 difference. */
    AdvanceMs(2000);
    Cycle();
    EXPECT_EQ(2u, g_answers.size()) << "not yet past 2000 ms";
    AdvanceMs(1);
    Cycle();
    ASSERT_EQ(3u, g_answers.size());
    EXPECT_EQ(ERR_TIMEOUT, g_answers[2].result);
    EXPECT_EQ(1u, g_answers[2].last);
    EXPECT_EQ("", g_answers[2].node);
    EXPECT_TRUE(g_answers[2].info.empty());
    EXPECT_EQ(0, g_answers[2].version);
    EXPECT_EQ(0, g_answers[2].type);
    EXPECT_EQ(&g_user1, g_answers[2].user);
    // The request has left the table with its time-out, so further cycles stay silent.
    AdvanceMs(10000);
    Cycle();
    EXPECT_EQ(3u, g_answers.size());
    EXPECT_EQ(0u, g_ns.nRequests);
}

TEST_F(NSClientTest, ByNameWithStopAtFirst)
{
    Start();
    ASSERT_EQ(ERR_OK, NSResolveName3(W(u"plc1"), 0, 1, &g_user1, Callback3));
    ASSERT_EQ(1u, sent.size());
    Bytes p = Payload(sent[0].data);
    // 8 bytes of kind, version and id, then "plc1" with its NUL as five 16-bit characters.
    ASSERT_EQ(18u, p.size());
    EXPECT_EQ("01 C2 00 04", ToHex(p.data(), 4));
    EXPECT_EQ("70 00 6C 00 63 00 31 00 00 00", ToHex(p.data() + 8, 10));
    EXPECT_TRUE(sent[0].to.empty());
    ReplySpec r;
    r.id = LastId();
    // The stop argument of 1 makes the first answer the last one and frees the request. The second
    // reply then carries an unknown id, which is accepted with ERR_OK but causes no callback.
    EXPECT_EQ(ERR_OK, Receive(Reply(r), Hex("00 02")));
    EXPECT_EQ(ERR_OK, Receive(Reply(r), Hex("00 03"))) << "a later answer is ignored";
    ASSERT_EQ(1u, g_answers.size());
    EXPECT_EQ(1u, g_answers[0].last);
    AdvanceMs(20000);
    Cycle();
    EXPECT_EQ(1u, g_answers.size());
}

// The plain form has no stop argument and keeps the request open, so a name used by two nodes
// yields two answers, followed by the time-out.
TEST_F(NSClientTest, ByNameWithoutStopTakesEveryAnswerUntilTheTimeOut)
{
    Start("ScanTimeSeconds=0");
    ASSERT_EQ(ERR_OK, NSResolveName(W(u"plc1"), &g_user1, Callback1));
    ReplySpec r;
    r.id = LastId();
    EXPECT_EQ(ERR_OK, Receive(Reply(r), Hex("00 02")));
    EXPECT_EQ(ERR_OK, Receive(Reply(r), Hex("00 03")));
    ASSERT_EQ(2u, g_answers.size());
    EXPECT_EQ(0u, g_answers[1].last);
    AdvanceMs(10000);
    Cycle();
    EXPECT_EQ(2u, g_answers.size()) << "ScanTimeSeconds=0 is 10 s";
    AdvanceMs(1);
    Cycle();
    ASSERT_EQ(3u, g_answers.size());
    EXPECT_EQ(ERR_TIMEOUT, g_answers[2].result);
}

// Values outside the accepted range, and a missing setting, fall back to 10 s. 100 is still
// accepted and becomes 100000 ms.
TEST_F(NSClientTest, DefaultTimeOutOfOddSettings)
{
    for (const char *setting : {"ScanTimeSeconds=200", "ScanTimeSeconds=-3", ""}) {
        SCOPED_TRACE(setting);
        Start(setting);
        EXPECT_EQ(10000u, g_ns.ulDefaultTimeoutMs);
        Stop();
    }
    Start("ScanTimeSeconds=100");
    EXPECT_EQ(100000u, g_ns.ulDefaultTimeoutMs);
}

TEST_F(NSClientTest, ByAddressIsDirectedAndEndsWithItsAnswer)
{
    Start();
    // Unlike a name, an address belongs to one node, so the packet is sent to that node and its
    // answer ends the request.
    ASSERT_EQ(ERR_OK, NSResolveAddress2(Node({0x00, 0x02}), &g_user2, Callback2));
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ("00 02", ToHex(sent[0].to));
    EXPECT_EQ("02 C2 00 04", ToHex(Payload(sent[0].data).data(), 4));
    ReplySpec r;
    r.id = LastId();
    EXPECT_EQ(ERR_OK, Receive(Reply(r), Hex("00 02")));
    ASSERT_EQ(1u, g_answers.size());
    EXPECT_EQ(1u, g_answers[0].last);
    EXPECT_EQ(&g_user2, g_answers[0].user);
    AdvanceMs(20000);
    Cycle();
    EXPECT_EQ(1u, g_answers.size()) << "no time-out callback after the last one";
}

// The client first turns the driver address into a node address and then asks that node. With this
// interface link 00 03 becomes node 00 03, which is both the destination of the datagram and the
// address stored in the request.
TEST_F(NSClientTest, ByBlockDriverAddress)
{
    Start();
    NETWORK_ADDRESS link = {2, {0x00, 0x03}};
    ASSERT_EQ(ERR_OK, NSResolveBlkDrvAddress3(BLKDRV_TYPE_UDP, 0, 10, &link, 0, &g_user1, Callback3));
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ("00 03", ToHex(sent[0].to));
    EXPECT_EQ(1u, g_ns.nRequests);
    EXPECT_EQ("00 03", ToHex(reinterpret_cast<RTS_UI8 *>(g_ns.requests[0].address.address), 2));
    ReplySpec r;
    r.id = LastId();
    EXPECT_EQ(ERR_OK, Receive(Reply(r), Hex("00 03")));
    ASSERT_EQ(1u, g_answers.size());
    EXPECT_EQ(1u, g_answers[0].last);
}

TEST_F(NSClientTest, OwnNodeIsAnsweredAtOnce)
{
    Start();
    // A link address of length 0 means this node itself.
    NETWORK_ADDRESS link = {0, {}};
    ASSERT_EQ(ERR_OK, NSResolveBlkDrvAddress2(0, 2, 0, &link, &g_user1, Callback2));
    EXPECT_TRUE(sent.empty());
    ASSERT_EQ(1u, g_answers.size());
    EXPECT_EQ(ERR_OK, g_answers[0].result);
    EXPECT_EQ("00 01", g_answers[0].node);
    EXPECT_EQ(0x0101, g_answers[0].version);
    EXPECT_EQ(1u, g_answers[0].last);
    /* All values 0, three empty names. */
    EXPECT_EQ(Bytes(24 + 6, 0), Bytes(g_answers[0].info.begin(), g_answers[0].info.begin() + 30));
    EXPECT_EQ(0u, g_ns.nRequests);
}

// Three open requests differ only in their callback form. The id in a reply selects the request,
// and with it the form into which the same 0x0400 reply is converted.
TEST_F(NSClientTest, NewestReplyInAllThreeForms)
{
    Start();
    ReplySpec r;
    r.parent = Hex("00 7F");
    NSResolveAll(&g_user1, Callback1);
    r.id = LastId();
    /* The router's packet id of a broadcast comes from the ms tick: one broadcast per ms. */
    AdvanceMs(1);
    NSResolveAll2(&g_user1, Callback2);
    ReplySpec r2 = r;
    r2.id = LastId();
    AdvanceMs(1);
    NSResolveAll3(0, &g_user1, Callback3);
    ReplySpec r3 = r;
    r3.id = LastId();
    for (const ReplySpec *s : {&r, &r2, &r3})
        EXPECT_EQ(ERR_OK, Receive(Reply(*s), Hex("00 02")));
    ASSERT_EQ(3u, g_answers.size());

    NS_NODE_INFO1 i1;
    memcpy(&i1, g_answers[0].info.data(), sizeof(i1));
    EXPECT_EQ(0x0C0C0C0Cu, i1.ulValueC);
    EXPECT_EQ(0x1234, i1.usValueA);
    EXPECT_EQ(0x56, i1.byValueB);
    EXPECT_EQ(1, i1.usParentCount);
    // The variable part of the first form starts at offset 14: 2 bytes of parent, 10 for "plc1"
    // and 8 for "dev", each name with its NUL. The vendor is left out of this form.
    EXPECT_EQ("00 7F 70 00 6C 00 63 00 31 00 00 00 64 00 65 00 76 00 00 00",
              ToHex(g_answers[0].info.data() + 14, 20));

    NS_NODE_INFO2 i2;
    memcpy(&i2, g_answers[1].info.data(), sizeof(i2));
    EXPECT_EQ(0x0D0D0D0Du, i2.ulValueD);
    EXPECT_EQ(0x0E0E0E0Eu, i2.ulValueE);
    EXPECT_EQ(5, i2.usVendorNameLength);

    NS_NODE_INFO i3;
    memcpy(&i3, g_answers[2].info.data(), sizeof(i3));
    EXPECT_EQ(0x0F0F0F0Fu, i3.ulValueF);
    EXPECT_EQ(0x77, i3.byValueG);
    EXPECT_EQ(4, i3.bySerialLength);
    EXPECT_EQ(2, i3.byExtraCount);
    /* parent 2, "plc1" 10, "dev" 8, "maker" 12, then the serial and the extra bytes */
    EXPECT_EQ("53 4E 34 32 00 AA BB", ToHex(g_answers[2].info.data() + 40 + 32, 7));
}

// A 0x0101 reply has no vendor, serial or values D to G. The third form still reserves their
// places, so the values must read 0 and the strings must be empty but terminated.
TEST_F(NSClientTest, OlderReplyInTheThirdFormHasZerosForMissingValues)
{
    Start();
    NSResolveAll3(0, &g_user1, Callback3);
    ReplySpec r;
    r.version = 0x0101;
    r.id = LastId();
    EXPECT_EQ(ERR_OK, Receive(Reply(r), Hex("00 02")));
    ASSERT_EQ(1u, g_answers.size());
    NS_NODE_INFO i;
    memcpy(&i, g_answers[0].info.data(), sizeof(i));
    EXPECT_EQ(0x0C0C0C0Cu, i.ulValueC);
    EXPECT_EQ(0u, i.ulValueD);
    EXPECT_EQ(0u, i.ulValueF);
    EXPECT_EQ(0, i.usVendorNameLength);
    EXPECT_EQ(0, i.bySerialLength);
    /* "plc1" + NUL, "dev" + NUL, empty vendor, empty serial */
    EXPECT_EQ("00 00 00", ToHex(g_answers[0].info.data() + 40 + 18, 3));
}

TEST_F(NSClientTest, ParentRecomputedFromTheNodeAddress)
{
    /* Depth 2 under a 5-word node address and n = 4: the first 3 words become the parent. */
    ReplySpec r;
    r.version = 0x0103;
    r.depth = 2;
    r.parent = Hex("AA AA BB BB CC CC DD DD");
    Bytes reply = Reply(r);
    RTS_UI16 v = 0;
    ASSERT_EQ(ERR_OK, NSCheckReply(reply.data(), static_cast<RTS_UI32>(reply.size()), &v));
    Bytes node = Hex("01 01 02 02 03 03 04 04 05 05");
    // Aligned to 8 because the conversion builds an information structure in this raw buffer.
    alignas(8) RTS_UI8 out[NS_INFO_BUFFER];
    for (int form : {2, 3}) {
        RTS_UI32 n = NSConvertReply(reply.data(), static_cast<RTS_UI32>(reply.size()), v, form,
                                    reinterpret_cast<const RTS_UI16 *>(node.data()), 5, out, sizeof(out));
        const RTS_UI32 fixed = form == 2 ? 24 : 40;
        EXPECT_EQ(0, out[3]) << "depth is 0 when the callback sees it";
        EXPECT_EQ(3, out[4] | (out[5] << 8));
        EXPECT_EQ("01 01 02 02 03 03 70 00", ToHex(out + fixed, 8));
        // 6 bytes of parent and 10, 8 and 12 bytes of names. The third form has one byte more, the
        // NUL of the empty serial.
        EXPECT_EQ(fixed + 6 + 10 + 8 + 12 + (form == 3 ? 1u : 0u), n);
    }
    /* The first form keeps the parent of the reply. */
    NSConvertReply(reply.data(), static_cast<RTS_UI32>(reply.size()), v, 1,
                   reinterpret_cast<const RTS_UI16 *>(node.data()), 5, out, sizeof(out));
    // The first form has its depth at byte 7 and its parent count at byte 8, in other places than
    // the larger forms.
    EXPECT_EQ(4, out[8] | (out[9] << 8));
    EXPECT_EQ(0, out[7]);
    EXPECT_EQ("AA AA BB BB", ToHex(out + 14, 4));
}

/* A depth beyond the answering node's address words leaves nothing to shorten: the reply's own
   parent stays, and no word beyond the node address is read. */
TEST_F(NSClientTest, DepthBeyondTheNodeAddressKeepsTheRepliedParent)
{
    ReplySpec r;
    r.version = 0x0103;
    // 255 is more than the 2 words of the node address, so the subtraction must not be made; it
    // would wrap to a huge word count.
    r.depth = 0xFF;
    r.parent = Hex("AA AA BB BB");
    Bytes reply = Reply(r);
    RTS_UI16 v = 0;
    ASSERT_EQ(ERR_OK, NSCheckReply(reply.data(), static_cast<RTS_UI32>(reply.size()), &v));
    Bytes node = Hex("01 01 02 02");
    alignas(8) RTS_UI8 out[NS_INFO_BUFFER];
    NSConvertReply(reply.data(), static_cast<RTS_UI32>(reply.size()), v, 3, reinterpret_cast<const RTS_UI16 *>(node.data()), 2, out, sizeof(out));
    EXPECT_EQ(2, out[4] | (out[5] << 8));
    EXPECT_EQ("AA AA BB BB", ToHex(out + 40, 4));
}

/* The conversion writes only within the capacity it is given and refuses a form that does not fit:
   a 655-byte reply (a long node name) fits none of the three forms into the client's buffer. */
TEST_F(NSClientTest, ConversionRefusesAFormLargerThanItsBuffer)
{
    ReplySpec r;
    r.depth = 1;
    r.parent = Hex("00 05");
    // 288 characters and the NUL take 578 bytes, the largest share of every form below.
    r.node = std::u16string(288, u'n');
    Bytes reply = Reply(r);
    ASSERT_EQ(655u, reply.size());
    NS_REPLY decoded;
    ASSERT_EQ(ERR_OK, NSReadReply(reply.data(), static_cast<RTS_UI32>(reply.size()), &decoded));
    const RTS_UI16 node[4] = {0x0102, 0x0304, 0x0506, 0x0708};
    // Depth 1 under a 4-word node leaves 3 parent words, or 6 bytes, in forms 2 and 3. The sizes
    // come to 602, 628 and 651 bytes.
    const struct {
        int form;
        RTS_UI32 size; /* fixed part, parent words (the reply's one in form 1, three of the node's in the
                          others), the names with their NULs (two in form 1), serial with its NUL, extra */
    } cases[] = {
        {1, 14 + 2 + 578 + 8},
        {2, 24 + 6 + 578 + 8 + 12},
        {3, 40 + 6 + 578 + 8 + 12 + 5 + 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.form);
        /* Exact-size heap buffers: a byte written past the capacity is caught by the sanitizer. */
        Bytes exact(c.size), shorter(c.size - 1);
        EXPECT_EQ(c.size, NSConvertReply(decoded, c.form, node, 4, exact.data(), c.size));
        // One byte too few gives 0 and not a shortened form, so a caller can rely on a result
        // other than 0 being complete.
        EXPECT_EQ(0u, NSConvertReply(decoded, c.form, node, 4, shorter.data(), c.size - 1));
        Bytes info(NS_INFO_BUFFER);
        EXPECT_EQ(0u, NSConvertReply(decoded, c.form, node, 4, info.data(), NS_INFO_BUFFER));
        // The overload for raw bytes has to pass the refusal on in the same way.
        EXPECT_EQ(0u, NSConvertReply(reply.data(), static_cast<RTS_UI32>(reply.size()), 0, c.form, node, 4, info.data(),
                                     NS_INFO_BUFFER));
    }
}

// Each packet departs from a good one in one point. It goes through the decoder, the check and the
// data handler, and the last two must agree on the error code.
TEST_F(NSClientTest, BadRepliesAreRefused)
{
    Start();
    ReplySpec small;
    small.version = 0x0101;
    small.parent = Hex("00 05");
    small.node = u"A";
    small.device = u"B";
    Bytes ok101 = Reply(small);
    ASSERT_EQ(32u, ok101.size());
    Bytes longer = ok101;
    longer.push_back(0);
    // The length 3 is given explicitly, since a string built from the literal alone would end at
    // the inner NUL.
    Bytes earlyNul = Reply([] { ReplySpec s; s.version = 0x0103; s.node = std::u16string(u"a\0b", 3); return s; }());
    ReplySpec sixteen;
    // 32 bytes are 16 parent words.
    sixteen.parent = Bytes(32, 1);
    Bytes byte39 = Reply(ReplySpec{});
    byte39[39] = 1;
    Bytes word44 = Reply(ReplySpec{});
    // The high byte of the word at 44, so a check that looked at the low byte alone would miss it.
    word44[45] = 1;
    Bytes v104 = Reply(ReplySpec{});
    // The version stands in bytes 2 and 3, low byte first: 04 01 is 0x0104.
    v104[2] = 0x04;
    v104[3] = 0x01;
    Bytes v401 = Reply(ReplySpec{});
    v401[2] = 0x01;
    v401[3] = 0x04;
    Bytes kind = Reply(ReplySpec{});
    kind[0] = 0x81;
    Bytes serialNul = Reply(ReplySpec{});
    // The reply ends with two extra bytes, so the third byte from the end is the NUL of the
    // serial.
    serialNul[serialNul.size() - 3] = 'x';
    Bytes v201 = Reply([] { ReplySpec s; s.version = 0x0201; return s; }());
    // One byte short of the 50 needed for this version, with a correct kind and version so that
    // only the size can be at fault.
    Bytes short400(49, 0);
    short400[0] = 0x80;
    short400[1] = 0xC2;
    short400[3] = 0x04;
    struct Case {
        const char *what;
        Bytes reply;
        RTS_RESULT expected;
        NS_DECODE_RESULT decoded;
    } cases[] = {
        {"under 8 bytes", Hex("80 C2 00 04 00 00 00"), ERR_NS_MALFORMED, NS_DECODE_TOO_SHORT},
        {"0x0400 under 50 bytes", short400, ERR_NS_MALFORMED, NS_DECODE_TOO_SHORT},
        {"0x0104", v104, ERR_NS_VERSION, NS_DECODE_UNKNOWN_VERSION},
        {"0x0401", v401, ERR_NS_VERSION, NS_DECODE_UNKNOWN_VERSION},
        {"kind", kind, ERR_NS_NO_HANDLER, NS_DECODE_NOT_A_REPLY},
        {"0x0101 of 32 bytes", ok101, ERR_OK, NS_DECODE_OK},
        {"33 bytes", longer, ERR_NS_MALFORMED, NS_DECODE_SIZE_MISMATCH},
        {"early NUL", earlyNul, ERR_NS_MALFORMED, NS_DECODE_NAME_NOT_TERMINATED},
        {"n = 16", Reply(sixteen), ERR_NS_MALFORMED, NS_DECODE_TOO_MANY_PARENTS},
        {"byte 39", byte39, ERR_NS_MALFORMED, NS_DECODE_RESERVED_NOT_ZERO},
        {"word at 44", word44, ERR_NS_MALFORMED, NS_DECODE_RESERVED_NOT_ZERO},
        {"serial without its NUL", serialNul, ERR_NS_MALFORMED, NS_DECODE_SERIAL_NOT_TERMINATED},
        {"0x0201 read as 0x0102", v201, ERR_OK, NS_DECODE_OK},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        NS_REPLY decoded;
        EXPECT_EQ(c.decoded, NsDecodeReply(c.reply.data(), static_cast<RTS_UI32>(c.reply.size()), &decoded));
        RTS_UI16 v = 0;
        EXPECT_EQ(c.expected, NSCheckReply(c.reply.data(), static_cast<RTS_UI32>(c.reply.size()), &v));
        EXPECT_EQ(c.expected, NSClientHandleData(nullptr, hNetwork, 4, 0, nullptr, nullptr, c.reply.data(),
                                                 static_cast<RTS_UI32>(c.reply.size()), 0));
    }
    RTS_UI16 v = 0;
    NSCheckReply(v201.data(), static_cast<RTS_UI32>(v201.size()), &v);
    EXPECT_EQ(0x0102, v);
    // The packet itself is good; it is refused because it arrives on service 3 and the client
    // answers to 4.
    EXPECT_EQ(ERR_NS_NO_HANDLER, NSClientHandleData(nullptr, hNetwork, 3, 0, nullptr, nullptr, ok101.data(), 32, 0));
    EXPECT_TRUE(g_answers.empty()) << "unknown request ids are ignored";
}

TEST_F(NSClientTest, TableFullAndUnknownUser)
{
    Start();
    // One address per request, so that a callback or an adjust call can be traced to a single
    // table entry.
    static int users[NS_MAX_PENDING_REQUESTS + 1];
    for (int i = 0; i < NS_MAX_PENDING_REQUESTS; i++)
        ASSERT_EQ(ERR_OK, NSResolveAll3(0, &users[i], Callback3));
    EXPECT_EQ(ERR_NUMPENDING, NSResolveAll3(0, &users[NS_MAX_PENDING_REQUESTS], Callback3));
    EXPECT_EQ(ERR_NO_OBJECT, NSAdjustResolveTimeout(100, &g_user1));

    /* The adjusted request times out first; one per cycle. */
    AdvanceMs(1000);
    // Shortens only the request of users[40]. The others keep their 2000 ms and are still open at
    // 1101 ms.
    EXPECT_EQ(ERR_OK, NSAdjustResolveTimeout(100, &users[40]));
    AdvanceMs(101);
    Cycle();
    ASSERT_EQ(1u, g_answers.size());
    EXPECT_EQ(&users[40], g_answers[0].user);
    EXPECT_EQ(ERR_OK, NSResolveAll3(0, &users[NS_MAX_PENDING_REQUESTS], Callback3)) << "a slot is free again";
    // The old requests are now 3101 ms old and overdue, while the new one is at exactly 2000 ms
    // and stays. A cycle ends at most one request, so two cycles bring the count from 1 to 3.
    AdvanceMs(2000);
    Cycle();
    Cycle();
    EXPECT_EQ(3u, g_answers.size());
}

TEST_F(NSClientTest, ACancelledRequestLeavesTheTableAtOnceWithoutACallback)
{
    Start();
    ASSERT_EQ(ERR_OK, NSResolveAll3(5000, &g_user1, Callback3));
    ASSERT_EQ(ERR_OK, NSResolveAll3(5000, &g_user2, Callback3));
    EXPECT_EQ(ERR_OK, NSCancelResolve(&g_user1));
    EXPECT_EQ(1u, g_ns.nRequests) << "gone at once, not in a later cycle";
    EXPECT_EQ(ERR_NO_OBJECT, NSCancelResolve(&g_user1));
    EXPECT_EQ(ERR_NO_OBJECT, NSAdjustResolveTimeout(0, &g_user1));
    // Both requests would be overdue now. Two cycles are run because one cycle reports a single
    // time-out, so a cancelled request left in the table would show up as a second answer.
    AdvanceMs(5001);
    Cycle();
    Cycle();
    ASSERT_EQ(1u, g_answers.size()) << "no callback for the cancelled one";
    EXPECT_EQ(&g_user2, g_answers[0].user);
    EXPECT_EQ(ERR_TIMEOUT, g_answers[0].result);
}

// An error from the send does not withdraw the request. A caller that gets one must still expect
// the time-out callback and keep its user pointer valid until then, unless the result was
// ERR_NUMPENDING.
TEST_F(NSClientTest, UnsentRequestStillEndsWithItsTimeOut)
{
    Start("ScanTimeSeconds=2", false);
    /* No interface: the router finds no route, the request stays registered. */
    const RTS_RESULT r = NSResolveAddress3(Node({0x00, 0x09}), 500, &g_user1, Callback3);
    EXPECT_NE(ERR_OK, r);
    EXPECT_NE(ERR_NUMPENDING, r);
    EXPECT_EQ(1u, g_ns.nRequests);
    AdvanceMs(501);
    Cycle();
    ASSERT_EQ(1u, g_answers.size());
    EXPECT_EQ(ERR_TIMEOUT, g_answers[0].result);
    EXPECT_EQ(1u, g_answers[0].last);
}

TEST_F(NSClientTest, NameThatDoesNotFitIsRefused)
{
    Start();
    std::u16string name(300, u'x');
    // The name is checked before a table entry is taken, so a refusal leaves neither a request nor
    // a datagram behind.
    EXPECT_EQ(ERR_FAILED, NSResolveName(W(name.c_str()), &g_user1, Callback1));
    EXPECT_EQ(0u, g_ns.nRequests);
    EXPECT_TRUE(sent.empty());
}

// A time-out may be as long as the clock's whole range. For 0xFFFFFFFF the extra millisecond
// brings the clock back to its value at the start, so the difference to the start alone would read
// 0; the client has to keep track across cycles.
TEST_F(NSClientTest, EveryTimeOutEndsWhenItShouldAcrossTheClockWrap)
{
    Start();
    /* The clock starts just before the u32 wrap; long time-outs are stepped through in quarters. */
    for (RTS_UI32 timeout : {1u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFEu, 0xFFFFFFFFu}) {
        SCOPED_TRACE(timeout);
        g_answers.clear();
        ASSERT_EQ(ERR_OK, NSResolveAll3(timeout, &g_user1, Callback3));
        for (RTS_UI32 left = timeout; left != 0;) {
            // Steps of at most 0x40000000 ms with a cycle after each: 0x80000000 takes two steps,
            // 0xFFFFFFFF three full ones and one of 0x3FFFFFFF.
            const RTS_UI32 step = left < 0x40000000u ? left : 0x40000000u;
            AdvanceMs(step);
            Cycle();
            left -= step;
        }
        EXPECT_TRUE(g_answers.empty()) << "not before its time";
        AdvanceMs(1);
        Cycle();
        ASSERT_EQ(1u, g_answers.size());
        EXPECT_EQ(ERR_TIMEOUT, g_answers[0].result);
        EXPECT_EQ(0u, g_ns.nRequests);
    }
}
