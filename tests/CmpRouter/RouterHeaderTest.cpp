// Header parsing and the acceptance rules, the link-broadcast test, the broadcast packet id, the
// calls made before the router is initialised, and received datagrams that must be dropped.
#include "RouterFixture.h"
#include "CmpChecksum.h"

using namespace routertest;

namespace {

/* Bit by bit, independent of the table: polynomial 0x1021, most significant bit first, the
   message bytes shifted into the register (no finishing zero bytes). */
RTS_UI16 Crc16Direct(const Bytes &data)
{
    // The start value makes leading zero bits count: a first message bit of 0 turns 0xFFFF into
    // 0xFFFE and, as the top bit was set, into 0xEFDF.
    RTS_UI32 reg = 0xFFFF;
    for (RTS_UI8 byte : data) {
        for (int bit = 7; bit >= 0; bit--) {
            // The top bit must be read before the shift pushes it out; it decides whether the
            // polynomial is applied afterwards.
            RTS_UI32 top = reg & 0x8000u;
            reg = ((reg << 1) | ((byte >> bit) & 1u)) & 0xFFFFu;
            if (top)
                reg ^= 0x1021u;
        }
    }
    return static_cast<RTS_UI16>(reg);
}

} // namespace

TEST(RouterHeader, ParseRefusesMalformedDatagrams)
{
    // Byte 1, 0x7B, is hop 15 with a fixed part of 3 words; byte 5, 0x11, is one word for each
    // address. That makes 6 + 2 + 2 = 10 bytes, padded to 12.
    Bytes good = Hex("C5 7B 40 40 00 11 00 02 00 01 00 00");
    // Each bad row breaks one rule of the good datagram. Lengths of 0x22 need 6 + 4 + 4 = 14 bytes
    // where 12 are there; the 10-byte row holds both addresses but not the padding up to 12. A
    // fixed part of 2 words would end before byte 5, which holds the address lengths. A longer
    // fixed part is accepted: 7 words make 14 + 2 + 2 = 18, padded to 20.
    struct Row {
        const char *name;
        Bytes data;
        RTS_RESULT result;
    } rows[] = {
        {"good", good, ERR_OK},
        {"5 bytes", Bytes(good.begin(), good.begin() + 5), ERR_FAILED},
        {"513 bytes", [&] { Bytes b = good; b.resize(513); return b; }(), ERR_FAILED},
        {"tag C4", Hex("C4 7B 40 40 00 11 00 02 00 01 00 00"), ERR_FAILED},
        {"fixed part of 2 words", Hex("C5 7A 40 40 00 11 00 02 00 01 00 00"), ERR_FAILED},
        {"addresses beyond the size", Hex("C5 7B 40 40 00 22 00 02 00 01 00 00"), ERR_FAILED},
        {"padding beyond the size", Hex("C5 7B 40 40 00 11 00 02 00 01"), ERR_FAILED},
        {"fixed part of 7 words", Hex("C5 7F 40 40 00 11 00 00 00 00 00 00 00 00 00 02 00 01 00 00"), ERR_OK},
    };
    for (auto &r : rows) {
        PEER_ADDRESS rx, tx;
        // The last argument, the header length, is optional and may be null.
        EXPECT_EQ(r.result, RouterGetBlkAddresses(r.data.data(), (RTS_UI32)r.data.size(), &rx, &tx, nullptr)) << r.name;
    }
    PEER_ADDRESS rx, tx;
    // A missing pointer is the caller's mistake and gives ERR_PARAMETER, as opposed to ERR_FAILED
    // for malformed bytes.
    EXPECT_EQ(ERR_PARAMETER, RouterGetBlkAddresses(nullptr, 12, &rx, &tx, nullptr));
    EXPECT_EQ(ERR_PARAMETER, RouterGetBlkAddresses(good.data(), 12, nullptr, &tx, nullptr));
}

TEST(RouterHeader, HeaderLengthsAndRelativeOffsets)
{
    PEER_ADDRESS rx, tx;
    RTS_UI32 hl = 0;
    Bytes one = Hex("C5 7B 40 40 00 11 00 02 00 01 00 00");
    ASSERT_EQ(ERR_OK, RouterGetBlkAddresses(one.data(), 12, &rx, &tx, &hl));
    // The header length includes the padding: 10 bytes of header count as 12.
    EXPECT_EQ(12u, hl);
    // Two receiver words and one sender word end exactly at 6 + 4 + 2 = 12, so no padding follows
    // and the length is the same as above.
    Bytes two = Hex("C5 7B 40 40 00 12 00 02 00 03 00 01");
    ASSERT_EQ(ERR_OK, RouterGetBlkAddresses(two.data(), 12, &rx, &tx, &hl));
    EXPECT_EQ(12u, hl);
    EXPECT_EQ("00 02 00 03", Words(rx));
    EXPECT_EQ("00 01", Words(tx));
    /* Byte 1 0xFB in a relative datagram: receiver offset -1, sender offset 1. */
    Bytes rel = Hex("C5 FB 50 02 00 11 00 02 00 01 00 00");
    // The upper five bits of byte 1 are 11111, which is -1 as a signed five-bit number. An
    // absolute datagram has its hop count in the same bits; flags 0x50 instead of 0x40 mark the
    // relative one.
    ASSERT_EQ(ERR_OK, RouterGetBlkAddresses(rel.data(), 12, &rx, &tx, &hl));
    EXPECT_EQ(PEER_ADDRESS_RELATIVE, rx.nType);
    EXPECT_EQ(-1, rx.nOffset);
    EXPECT_EQ(1, tx.nOffset);
    // This comparison answers 1 for equal and 0 for different or null, so its result must not be
    // read as an error code, where ERR_OK means success.
    EXPECT_EQ(1, RouterCompareAddresses(&rx, &rx));
    EXPECT_EQ(0, RouterCompareAddresses(&rx, &tx));
    EXPECT_EQ(0, RouterCompareAddresses(&rx, nullptr));
}

TEST(RouterHeader, AcceptanceRules)
{
    // In the relative rows the upper five bits of byte 1 count the path words already used: 0x0B
    // is 1, the whole one-word path, and 0x03 is 0. Service 2 is accepted only once its path is
    // used up, while service 64 is refused there. In the absolute rows the same bits are the hop
    // count, so 0x0B is hop 1, the only one of the two tried that a service 1 broadcast may have.
    // A receiver length of 0, as in byte 5 = 0x10, makes a broadcast.
    struct Row {
        const char *name;
        const char *datagram;
        RTS_RESULT result;
    } rows[] = {
        {"unicast", "C5 7B 40 40 00 11 00 02 00 01 00 00", ERR_OK},
        {"relative service 64 with its path consumed", "C5 0B 50 40 00 01 00 02", ERR_ROUTER_NO_ROUTE},
        {"relative service 2 with its path consumed", "C5 0B 50 02 00 01 00 02", ERR_OK},
        {"relative service 2 not consumed", "C5 03 50 02 00 01 00 02", ERR_ROUTER_NO_ROUTE},
        {"absolute without sender", "C5 7B 40 40 00 01 00 02", ERR_ROUTER_NO_ROUTE},
        {"service 1 broadcast with hop 15", "C5 7B 40 01 00 10 00 01", ERR_ROUTER_NO_ROUTE},
        {"service 1 broadcast with hop 1", "C5 0B 40 01 00 10 00 01", ERR_OK},
        {"service 3 broadcast with hop 15", "C5 7C 40 03 00 10 12 34 00 01 00 00", ERR_OK},
        {"service 64 broadcast", "C5 7B 40 40 00 10 00 01", ERR_ROUTER_NO_ROUTE},
    };
    for (auto &r : rows) {
        Bytes d = Hex(r.datagram);
        PEER_ADDRESS rx, tx;
        // Every row must parse, since the acceptance check works on the parsed addresses; a row
        // refused here would say nothing about the rules.
        ASSERT_EQ(ERR_OK, RouterGetBlkAddresses(d.data(), (RTS_UI32)d.size(), &rx, &tx, nullptr)) << r.name;
        EXPECT_EQ(r.result, RouterCheckDatagram(d.data(), (RTS_UI32)d.size(), &rx, &tx)) << r.name;
    }
}

TEST(RouterHeader, LinkBroadcastTest)
{
    // An address of all ones within the given bits is the broadcast: FF for 8 bits, 03 FF for 10.
    // With 7 bits that would be 7F, and with 1 bit 01, so FF is an ordinary address there. For the
    // 48-bit addresses the first two bytes count too: 2D DF before four FF bytes is no broadcast.
    // Serial links have none at all.
    struct Row {
        const char *link;
        RTS_UI32 bits;
        RTS_UI16 type;
        RTS_RESULT result;
    } rows[] = {
        {"FF", 8, BLKDRV_TYPE_CAN, ERR_ROUTER_NO_ROUTE},
        {"FF", 7, BLKDRV_TYPE_CAN, ERR_OK},
        {"FF", 8, BLKDRV_TYPE_SERIAL, ERR_OK},
        {"FF", 1, BLKDRV_TYPE_CAN, ERR_OK},
        {"03 FF", 10, BLKDRV_TYPE_UDP, ERR_ROUTER_NO_ROUTE}, /* the port index is not examined */
        {"03 FE", 10, BLKDRV_TYPE_UDP, ERR_OK},
        {"03 FF", 10, BLKDRV_TYPE_CAN, ERR_ROUTER_NO_ROUTE},
        {"02 FF", 10, BLKDRV_TYPE_CAN, ERR_OK},
        {"FF", 10, BLKDRV_TYPE_CAN, ERR_ROUTER_NO_ROUTE},    /* shorter than the bits need */
        {"FF FF FF FF FF FF", 48, BLKDRV_TYPE_TCP, ERR_ROUTER_NO_ROUTE},
        {"2D DF FF FF FF FF", 48, BLKDRV_TYPE_TCP, ERR_OK},
        {"2D DF C0 A8 00 01", 48, BLKDRV_TYPE_TCP, ERR_OK},
    };
    for (auto &r : rows) {
        NETWORK_ADDRESS a = Link(Hex(r.link));
        // The result reads the other way round from the name: ERR_OK means that the address is not
        // a broadcast, ERR_ROUTER_NO_ROUTE that it is.
        EXPECT_EQ(r.result, RouterIsLinkBroadcast(&a, r.bits, r.type)) << r.link << " bits " << r.bits << " type " << r.type;
    }
}

TEST_F(RouterTest, PacketIdIsTheUnfinishedCrc16OfTickAndAddress)
{
    Start("");
    FakeDriver &d = AddDriver("BlkDrvTcp", BLKDRV_TYPE_TCP, 48, Hex("2D DF C0 A8 00 01"));
    ASSERT_EQ(ERR_OK, d.Register());
    // One ordinary tick, the last one before the 32-bit wrap and a small one after it. Each is
    // asked for once only, because a second id within the same tick is not the plain checksum.
    for (RTS_UI32 ms : {0x12345678u, 0xFFFFFFFFu, 7u}) {
        SetMs(ms);
        // The tick goes in least significant byte first, followed by the six bytes of the link
        // address.
        Bytes input = {static_cast<RTS_UI8>(ms), static_cast<RTS_UI8>(ms >> 8), static_cast<RTS_UI8>(ms >> 16),
                       static_cast<RTS_UI8>(ms >> 24), 0x2D, 0xDF, 0xC0, 0xA8, 0x00, 0x01};
        RTS_UI16 expected = Crc16Direct(input);
        // Zero is not used as an id; it is what a null instance gets below. The substitute can
        // never be zero because its lowest bit is set: tick 0x12345678 would give 0x5679.
        if (expected == 0)
            expected = static_cast<RTS_UI16>((ms & 0xFFFF) | 1);
        EXPECT_EQ(expected, RouterMakePacketId(Instance(0))) << std::hex << ms;
    }
    EXPECT_EQ(0, RouterMakePacketId(nullptr));
}

// Broadcasts sent within one millisecond still get ids of their own, so the loop check passes
// every one of them; the next millisecond's id differs from both.
TEST_F(RouterTest, PacketIdsWithinOneMillisecondDiffer)
{
    Start("");
    FakeDriver &d = AddDriver("BlkDrvTcp", BLKDRV_TYPE_TCP, 48, Hex("2D DF C0 A8 00 01"));
    ASSERT_EQ(ERR_OK, d.Register());
    SetMs(0x40000000u);
    const RTS_UI16 a = RouterMakePacketId(Instance(0));
    // The clock stands still between the two calls, so tick and address alone would give the same
    // value twice; the second id needs something more.
    const RTS_UI16 b = RouterMakePacketId(Instance(0));
    SetMs(0x40000001u);
    const RTS_UI16 c = RouterMakePacketId(Instance(0));
    EXPECT_NE(a, b);
    EXPECT_NE(b, c);
    // The id made different within the first millisecond must not take the value of the next one
    // either, so all three pairs are compared.
    EXPECT_NE(a, c);
}

// A plain TEST without the fixture, so no system is started. It relies on earlier tests of the
// process having shut theirs down, which RouterTest does in TearDown.
TEST(RouterNotInitialised, ExportsAnswer3)
{
    Bytes d = Hex("C5 7B 40 40 00 11 00 02 00 01 00 00");
    PEER_ADDRESS rx = {PEER_ADDRESS_ABSOLUTE, 0, 0, nullptr};
    NODE_ADDRESS a;
    RTS_HANDLE h;
    RTS_UI16 size;
    RTS_UI8 b;
    NETWORK_INTERFACE_INFO info = {};
    RTS_UI64 hNet;
    // The missing initialisation is reported before the arguments are judged: the all-zero
    // interface record below has no send function, which a running router answers with
    // ERR_PARAMETER.
    EXPECT_EQ(ERR_NOTINITIALIZED, RouterHandleData(0xFFFF, Link(Hex("00 02")), d.data(), 12, 0));
    EXPECT_EQ(ERR_NOTINITIALIZED, RouterSend2(nullptr, &rx, 3, 0, 0, d.data(), 1, 0));
    EXPECT_EQ(ERR_NOTINITIALIZED, RouterRegisterNetworkInterface2(&info, &hNet));
    EXPECT_EQ(ERR_NOTINITIALIZED, RouterUnregisterNetworkInterface(0xFFFF));
    EXPECT_EQ(ERR_NOTINITIALIZED, RouterGetInstanceByName(nullptr, &h));
    EXPECT_EQ(ERR_NOTINITIALIZED, RouterGetHostAddress(nullptr, &a));
    EXPECT_EQ(ERR_NOTINITIALIZED, RouterCalculateNodeAddr(0, 0, nullptr, &a));
    EXPECT_EQ(ERR_NOTINITIALIZED, RouterGetMaxMessageSize(nullptr, &rx, &size));
    EXPECT_EQ(ERR_NOTINITIALIZED, RouterGetMaxAddressSize(nullptr, &rx, &b));
    EXPECT_EQ(ERR_NOTINITIALIZED, RouterGetBlkDrvType(0xFFFF, &b));
    /* The pure address operations need no router. */
    PEER_ADDRESS tx;
    EXPECT_EQ(ERR_OK, RouterGetBlkAddresses(d.data(), 12, &rx, &tx, nullptr));
}

TEST_F(RouterTest, RefusedDatagramsAreDroppedSilently)
{
    Start("0.NumSubnets=1\n0.Subnet.0.Interface=com0\n");
    FakeDriver &main = AddDriver("ether 0", BLKDRV_TYPE_UDP, 10, Hex("00 01"));
    FakeDriver &sub = AddDriver("com0", BLKDRV_TYPE_SERIAL, 8, Hex("01"));
    ASSERT_EQ(ERR_OK, main.Register());
    ASSERT_EQ(ERR_OK, sub.Register());
    const char *rows[] = {
        "C5 0B 50 40 00 01 00 01 61 62",             /* relative, service 64, path consumed */
        "C5 7B 40 01 00 10 00 07 61 62",             /* service 1 broadcast with hop 15 */
        "C5 7B 40 04 00 01 00 01 61 62",             /* absolute without sender */
        "C5 7B 40 04 00 11 00 01 00 07",             /* padding missing */
        "C4 7B 40 04 00 11 00 01 00 07 00 00 61 62", /* wrong tag */
    };
    // The driver gets ERR_OK for a dropped datagram as well, so a drop shows only in what does not
    // happen: no delivery, nothing passed on and no answer sent.
    for (const char *r : rows)
        EXPECT_EQ(ERR_OK, main.Receive(Hex(r), Hex("00 07"))) << r;
    EXPECT_TRUE(g_deliveries.empty());
    EXPECT_TRUE(sub.sent.empty());
    EXPECT_TRUE(main.sent.empty());
    /* An unknown interface handle: dropped. */
    Bytes ok = Hex("C5 7B 40 04 00 11 00 01 00 07 00 00 61 62");
    // The datagram itself is valid, so only the handle can be the cause of the drop. The same
    // bytes through the registered interface are then delivered, which also shows that the
    // receiver was there all along.
    EXPECT_EQ(ERR_OK, RouterHandleData(0x70000, Link(Hex("00 07")), ok.data(), (RTS_UI32)ok.size(), 0));
    EXPECT_TRUE(g_deliveries.empty());
    EXPECT_EQ(ERR_OK, main.Receive(ok, Hex("00 07")));
    EXPECT_EQ(1u, g_deliveries.size());
}

TEST_F(RouterTest, HandlerValueTakesExactlyTwoBytesOff)
{
    Start("");
    FakeDriver &d = AddDriver("ether 0", BLKDRV_TYPE_UDP, 10, Hex("00 01"));
    ASSERT_EQ(ERR_OK, d.Register());
    // Flags 0x60 instead of 0x40 announce a two-byte value in front of the payload, low byte
    // first: 34 12 is 0x1234 and 61 62 63 remains.
    d.Receive(Hex("C5 7B 60 04 00 11 00 01 00 07 00 00 34 12 61 62 63"), Hex("00 07"));
    d.Receive(Hex("C5 7B 60 04 00 11 00 01 00 07 00 00 34"), Hex("00 07"));
    d.Receive(Hex("C5 7B 60 04 00 11 00 01 00 07 00 00"), Hex("00 07"));
    ASSERT_EQ(3u, g_deliveries.size());
    EXPECT_EQ(0x1234u, g_deliveries[0].value);
    EXPECT_EQ("61 62 63", ToHex(g_deliveries[0].payload));
    // With fewer than two bytes after the header there is no value to read: the handler gets 1 and
    // an empty payload, and a single byte is not passed on as data.
    for (int i : {1, 2}) {
        EXPECT_EQ(1u, g_deliveries[i].value);
        EXPECT_TRUE(g_deliveries[i].payload.empty());
    }
}

TEST_F(RouterTest, RegistrationRefusesInvalidRecordsAndAddresses)
{
    Start("");
    RTS_UI64 h = 0;
    FakeDriver &d = AddDriver("ether 0", BLKDRV_TYPE_UDP, 10, Hex("00 01"));
    // Info gives a valid record to spoil in one place at a time; the index 0 does not matter as
    // long as the registration is refused.
    NETWORK_INTERFACE_INFO info = d.Info(0);
    info.pfSend = nullptr;
    EXPECT_EQ(ERR_PARAMETER, RouterRegisterNetworkInterface2(&info, &h));
    // h started as 0, so this shows that a refusal writes the invalid handle and does not leave
    // the old value.
    EXPECT_EQ(ROUTER_INVALID_NETWORK, h);
    info = d.Info(0);
    info.nAddrBitLength = 0;
    EXPECT_EQ(ERR_PARAMETER, RouterRegisterNetworkInterface2(&info, &h));
    EXPECT_EQ(ERR_PARAMETER, RouterRegisterNetworkInterface2(nullptr, &h));
    /* The own link address is the link broadcast. */
    info = d.Info(0);
    // Ten address bits all set.
    info.networkAddr = Link(Hex("03 FF"));
    EXPECT_EQ(ERR_PARAMETER, RouterRegisterNetworkInterface2(&info, &h));
    EXPECT_TRUE(Logged("Tried to register network interface <interface>ether 0</interface> with invalid address"));
    /* A link address longer than the 8 bytes of the record. */
    for (RTS_UI32 len : {9u, 30u}) {
        info = d.Info(0);
        // Only the length is changed, the address bytes stay valid; a router that trusted it would
        // read past the record's 8 bytes.
        info.networkAddr.nLength = len;
        EXPECT_EQ(ERR_PARAMETER, RouterRegisterNetworkInterface2(&info, &h)) << len;
    }
    // One entry for the broadcast address and one each for the lengths 9 and 30. The missing send
    // function, the zero bit length and the null record are refused without this text.
    EXPECT_EQ(3, CountLogged("Tried to register network interface <interface>ether 0</interface> with invalid address"));
    // The same driver registers normally afterwards, so the refusals left nothing behind that
    // blocks its name or the main net.
    EXPECT_EQ(ERR_OK, d.Register());
}

TEST_F(RouterTest, SendWithNullOrAllOnesHandleUsesInstanceZero)
{
    Start("");
    FakeDriver &d = AddDriver("ether 0", BLKDRV_TYPE_UDP, 10, Hex("00 01"));
    ASSERT_EQ(ERR_OK, d.Register());
    Bytes to = Hex("00 02");
    // The address only points into the bytes of to, which must live until the last send.
    PEER_ADDRESS rx = {PEER_ADDRESS_ABSOLUTE, 0, 1, reinterpret_cast<const RTS_UI16 *>(to.data())};
    RTS_UI8 x = 1;
    EXPECT_EQ(ERR_OK, RouterSend2(nullptr, &rx, 64, 0, 0, &x, 1, 0));
    EXPECT_EQ(ERR_OK, RouterSend2(RTS_INVALID_HANDLE, &rx, 64, 0, 0, &x, 1, 0));
    EXPECT_EQ(ERR_OK, RouterSend(Instance(0), &rx, 64, 0, 0, &x, 1));
    // All three calls went out through the one interface, including the older RouterSend with the
    // instance given by pointer.
    EXPECT_EQ(3u, d.sent.size());
    // A pointer that is neither null, all ones nor an instance is refused; it does not fall back
    // to instance 0.
    int notAnInstance = 0;
    EXPECT_EQ(ERR_PARAMETER, RouterSend2(&notAnInstance, &rx, 64, 0, 0, &x, 1, 0));
}

TEST_F(RouterTest, DatagramDebugEntriesFollowTheSubclassMask)
{
    /* The router's mask admits subclass 2 (sent datagrams) only. */
    Start("", true, "Logger.0.Filter=0x7FFFFFFF\nCmpRouter.Filter=0x7FFFFFFF\nCmpRouter.Mask=2\n");
    FakeDriver &d = AddDriver("ether 0", BLKDRV_TYPE_UDP, 10, Hex("00 01"));
    ASSERT_EQ(ERR_OK, d.Register());
    // Which kinds of datagram entries are on is logged too, so the mask can be checked before any
    // datagram is sent.
    EXPECT_TRUE(Logged("Router send package log active"));
    EXPECT_FALSE(Logged("Router receive package log active"));
    Bytes to = Hex("00 02");
    PEER_ADDRESS rx = {PEER_ADDRESS_ABSOLUTE, 0, 1, reinterpret_cast<const RTS_UI16 *>(to.data())};
    RTS_UI8 x = 1;
    EXPECT_EQ(ERR_OK, RouterSend2(nullptr, &rx, 64, 0, 0, &x, 1, 0));
    d.Receive(Hex("C5 7B 40 04 00 11 00 01 00 07 00 00 61 62"), Hex("00 07"));
    // One payload byte after a padded header: 6 + 2 + 2 = 10, padded to 12, plus 1 is 13.
    EXPECT_TRUE(Logged("SendToNetwork: 13 bytes sent to hNetwork 0000ffff"));
    // The datagram has 12 bytes of header and 2 of payload, so this is the text it would have left
    // if the mask admitted received datagrams.
    EXPECT_FALSE(Logged("RouterHandleData: 14 bytes received from hNetwork 0000ffff"));
    d.answer = ERR_NOBUFFER;
    // The busy driver's answer comes back to the sender, and the entry says NOT sent; it belongs
    // to the same subclass, so the mask lets it through.
    EXPECT_EQ(ERR_NOBUFFER, RouterSend2(nullptr, &rx, 64, 0, 0, &x, 1, 0));
    EXPECT_TRUE(Logged("SendToNetwork: 13 bytes NOT sent by hNetwork 0000ffff"));
}
