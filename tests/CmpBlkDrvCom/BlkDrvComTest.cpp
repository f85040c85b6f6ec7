// The serial driver against a peer on a socat pseudo-terminal pair: frames and escapes, the opening
// announcement, address notification from a parent on the line, auto addressing, half-duplex
// negotiation and the token, bad frames, the send contract and closing and reopening the port.
#include "ComFixture.h"
#include "CmpSettings.h"

#include <string.h>

using namespace comtest;

namespace {

RTS_RESULT Send(RTS_UI64 h, const Bytes &d)
{
    return BlkDrvComSend(h, NETWORK_ADDRESS{}, d.data(), static_cast<RTS_UI32>(d.size()));
}

/* A notification of the parent 00 01 with prefix 0x20: a hop-1 broadcast of service 2. */
Bytes Notification()
{
    Bytes d = {0xC5, 0x0B, 0x40, 0x02, 0x00, 0x10, 0x00, 0x01};
    Bytes n(42, 0);
    n[0] = 1;
    n[1] = 1;
    n[2] = 4;
    n[3] = 1;
    n[5] = 0x01;
    n[34] = 0x20;
    n[38] = 4;
    n[39] = 12;
    d.insert(d.end(), n.begin(), n.end());
    return d;
}

} // namespace

TEST(ComFrameTest, EscapesAndCrcHighByteFirst)
{
    const Bytes d = Hex("23 11 13 41");
    RTS_UI8 out[32];
    RTS_UI32 n = ComEncodeDataFrame(d.data(), 4, out);
    EXPECT_EQ("23 3C 23 5F 23 31 23 32 41 D8 14 23 3E", ToHex(Bytes(out, out + n)));
    EXPECT_EQ(ToHex(DataFrame(d)), ToHex(Bytes(out, out + n))) << "the peer's CRC (start 0x1D0F) agrees";
}

TEST_F(ComTest, OpensAnnouncesAndAsksForItsAddress)
{
    Start("Com.0.Port=1");
    EXPECT_TRUE(Logged("Successfully opened COM interface (<com>1</com>)"));
    EXPECT_TRUE(Logged("Instance <com>1</com> using basic protocol, local address: 0x0"));
    EXPECT_EQ(1u, g_com.nPorts);
    /* The announcement, and the router asking its parent on the serial main net for an address
       (hop 1, own address 00 00), in either order. */
    const std::string both = ToHex(PeerRead(20, 10));
    EXPECT_NE(std::string::npos, both.find("23 48 01 FE 23 68")) << both;
    EXPECT_NE(std::string::npos, both.find("23 3C C5 0B 40 01 00 10 00 00 6A DB 23 3E")) << both;
    /* The announcement is repeated every 5000 ms. */
    ReadPeerAll();
    AdvanceMs(4000);
    Pump(5);
    EXPECT_EQ(std::string::npos, ToHex(ReadPeerAll()).find("23 48 01 FE 23 68")) << "not before 5000 ms";
    AdvanceMs(1100);
    EXPECT_TRUE(PeerSees(Hex("23 48 01 FE 23 68")));
}

TEST_F(ComTest, ParentOnTheLineGivesTheAddress)
{
    Start("Com.0.Port=1");
    PeerRead(20);
    PeerWrite(DataFrame(Notification()));
    Pump(50);
    EXPECT_TRUE(Logged("Setting router <instance>0</instance> address to <address>(0001:2000)</address>"));
}

TEST_F(ComTest, AutoAddressingOnThePeersAnnouncement)
{
    Start("Com.0.Port=1");
    EXPECT_NE(std::string::npos, ToHex(PeerRead(20)).find("23 48 01 FE 23 68"));
    PeerWrite(Hex("23 48 05 FA 23 68"));
    EXPECT_TRUE(PeerSees(Hex("23 48 05 01 FA FE 23 68")));
    EXPECT_TRUE(Logged("EvaluateAddrRequestHeader: Switching from None to AutoAddressing"));
    EXPECT_TRUE(Logged("Reregister port <com>1</com>, local address: 0x01"));
    EXPECT_TRUE(Logged("Instance <com>1</com> using auto addressing extension, local address: 0x01") ||
                Logged("Instance <com>1</com> using half duplex extension, local address: 0x01"));
    EXPECT_EQ(COM_MODE_AUTO_ADDRESSING, Port().ulMode);
    RTS_I32 v = -1;
    SettgGetIntValue("CmpBlkDrvCom", "Com.0.LocalAddress", &v, -1, 0);
    EXPECT_EQ(1, v) << "written back";
}

TEST_F(ComTest, EqualAddressesEndDifferent)
{
    Start("Com.0.Port=1\nCom.0.EnableAutoAddressing=1");
    EXPECT_TRUE(Logged("Instance <com>1</com> using auto addressing extension, local address: 0x01"));
    ReadPeerAll();
    PeerWrite(Hex("23 48 01 FE 23 68"));
    EXPECT_TRUE(PeerSees(Hex("23 48 02 01 FD FE 23 68"))) << "the peer is given 1 + 1";

    /* The other way round: a peer that assigns this end address 7 makes it re-register. */
    PeerWrite(Hex("23 48 07 09 F8 F6 23 68"));
    Pump(50);
    EXPECT_EQ(7, Port().byLocalAddress);
    EXPECT_EQ(9, Port().byPeerAddress);
    EXPECT_TRUE(Logged("Reregister port <com>1</com>, local address: 0x07"));
    RTS_I32 v = -1;
    SettgGetIntValue("CmpBlkDrvCom", "Com.0.LocalAddress", &v, -1, 0);
    EXPECT_EQ(7, v);
}

TEST_F(ComTest, AddressFramesWithBadComplementsAreIgnored)
{
    Start("Com.0.Port=1\nCom.0.EnableAutoAddressing=1");
    ReadPeerAll();
    PeerWrite(Hex("23 48 05 FB 23 68 23 48 07 09 F8 F7 23 68 23 48 05 FA 00 23 68"));
    Pump(60);
    EXPECT_EQ(0u, Port().bReplyDue);
    EXPECT_EQ(1, Port().byLocalAddress);
    /* A high address with its complement is taken like any other. */
    PeerWrite(Hex("23 48 C8 37 23 68"));
    Pump(20);
    EXPECT_EQ(200, Port().byPeerAddress);
}

TEST_F(ComTest, HalfDuplexNegotiationAndToken)
{
    Start("Com.0.Port=1\nCom.0.HalfDuplexAutoNegotiate=1");
    EXPECT_TRUE(Logged("Instance <com>1</com> using half duplex extension, local address: 0x01"));
    EXPECT_EQ(COM_MODE_HALF_DUPLEX, Port().ulMode);
    const Bytes dgram = Hex("C5 0B 40 40 00 11 00 01 00 02 00 00 61");
    EXPECT_EQ(ERR_NOBUFFER, Send(0, dgram)) << "no token yet";

    /* Code 1 with the identity: 1, 1, 30 bytes, CRC: 34 bytes of content (escapes make it longer). */
    Bytes req;
    for (int i = 0; i < 2000 && Port().ulState != COM_STATE_HD_NEGOTIATING; i++)
        Pump(1);
    for (int i = 0; i < 3000 && (Port().send.iLength != 0 || req.empty()); i++) {
        Pump(1, 1);
        if (Port().identity[29] != 0 || Port().identity[0] != 0 || Port().identity[20] != 0)
            req.assign(Port().identity, Port().identity + BLKDRVCOM_IDENTITY_LEN);
    }
    ASSERT_FALSE(req.empty());
    ReadPeerAll();
    /* The peer answers the identity; this end confirms with code 2, the peer with 0x82. */
    PeerWrite(HalfDuplexFrame(0x81, req));
    Pump(30);
    EXPECT_EQ(COM_STATE_HD_CONFIRMING, Port().ulState);
    const RTS_UI16 rnd = Port().usRandom;
    const Bytes confirm = HalfDuplexFrame(2, {static_cast<RTS_UI8>(rnd & 0xFF), static_cast<RTS_UI8>(rnd >> 8), 1});
    EXPECT_TRUE(PeerSees(confirm));
    PeerWrite(HalfDuplexFrame(0x82, {static_cast<RTS_UI8>(rnd & 0xFF), static_cast<RTS_UI8>(rnd >> 8), 2}));
    Pump(30);
    EXPECT_EQ(1, Port().byRole);
    EXPECT_EQ(2, Port().byPeerAddress);
    /* The token goes to the peer: code 3 with the random value. */
    for (int i = 0; i < 200 && Port().ulState != COM_STATE_HD_TOKEN_PASSED; i++)
        Pump(1);
    EXPECT_EQ(COM_STATE_HD_TOKEN_PASSED, Port().ulState);
    const Bytes token = HalfDuplexFrame(3, {static_cast<RTS_UI8>(rnd & 0xFF), static_cast<RTS_UI8>(rnd >> 8)});
    EXPECT_TRUE(PeerSees(token));
    /* A datagram waits for the token: state 10 takes it. */
    EXPECT_EQ(ERR_OK, Send(0, dgram));
    EXPECT_EQ(ERR_NOBUFFER, Send(0, dgram)) << "one frame waits at a time";
    PeerWrite(HalfDuplexFrame(0x83, {static_cast<RTS_UI8>(rnd & 0xFF), static_cast<RTS_UI8>(rnd >> 8)}));
    Pump(20);
    EXPECT_TRUE(PeerSees(DataFrame(dgram)));
    /* A token with the wrong length is ignored, one with a wrong value restarts negotiation. */
    const RTS_UI32 state = Port().ulState;
    PeerWrite(HalfDuplexFrame(0x83, {1, 2, 3}));
    Pump(5);
    EXPECT_EQ(state, Port().ulState);
}

TEST_F(ComTest, AnsweringEndOfANegotiation)
{
    Start("Com.0.Port=1\nCom.0.EnableAutoAddressing=0");
    ReadPeerAll();
    Bytes id(30, 0x42);
    PeerWrite(HalfDuplexFrame(1, id));
    Pump(30);
    EXPECT_TRUE(Logged("EvaluateHalfDuplexHeader: Switching from None to HalfDuplex"));
    EXPECT_EQ(COM_STATE_HD_ANSWERED, Port().ulState);
    EXPECT_TRUE(PeerSees(HalfDuplexFrame(0x81, id)));
    /* Code 2 from a peer with the same address: this end takes the next one and re-registers. */
    PeerWrite(HalfDuplexFrame(2, {0x34, 0x12, 1}));
    Pump(30);
    EXPECT_EQ(2, Port().byRole);
    EXPECT_EQ(2, Port().byLocalAddress);
    EXPECT_EQ(0x1234, Port().usRandom);
    EXPECT_TRUE(Logged("Reregister port <com>1</com>, local address: 0x02"));
}

TEST_F(ComTest, BadFramesAreDroppedAndThePortKeepsRunning)
{
    Start("Com.0.Port=1\nCom.0.HalfDuplexAutoNegotiate=0");
    Bytes bad = DataFrame(Notification());
    bad[bad.size() - 3] ^= 0x01; /* a CRC byte */
    Bytes twoHashes = Hex("23 3C 41 23 23 3C 41 23 3E");
    Bytes tooLong = {'#', '<'};
    tooLong.insert(tooLong.end(), 515, 0x41);
    tooLong.insert(tooLong.end(), {'#', '>'});
    PeerWrite(bad);
    Pump(60);
    EXPECT_TRUE(Logged("CRC error"));
    PeerWrite(twoHashes);
    Pump(20);
    EXPECT_TRUE(Logged("ReadToReceiveBuffer: Two consecutive #s received"));
    PeerWrite(tooLong);
    Pump(600);
    EXPECT_TRUE(Logged("ReadToReceiveBuffer: Received block exceeded max. block size"));
    PeerWrite(Hex("41 42 23 3E"));
    Pump(10);
    EXPECT_TRUE(Logged("ReadToReceiveBuffer: End delimiter without start delimiter received"));
    EXPECT_EQ(COM_STATE_RUNNING, Port().ulState);
    /* '#<' inside a frame starts it again: the notification behind it arrives whole. */
    Bytes restart = Hex("23 3C 41 42 43");
    Bytes good = DataFrame(Notification());
    restart.insert(restart.end(), good.begin(), good.end());
    PeerWrite(restart);
    Pump(120);
    EXPECT_TRUE(Logged("Setting router <instance>0</instance> address to <address>(0001:2000)</address>"));
}

TEST_F(ComTest, ContentOf514BytesIsTheMost)
{
    Start("Com.0.Port=1\nCom.0.EnableAutoAddressing=0\nCom.0.HalfDuplexAutoNegotiate=0");
    Port().ulState = COM_STATE_NOT_CONFIGURED; /* the test reads the frames itself */
    for (size_t size : {512u, 513u}) {
        Bytes d(size, 0x41);
        PeerWrite(DataFrame(d));
        COM_RECEIVE_BUFFER rb = {};
        rb.iCount = -1;
        RTS_RESULT r = ERR_PENDING;
        for (int i = 0; i < 2000 && r == ERR_PENDING; i++)
            if ((r = ReadToReceiveBuffer(&rb, Port().hPort)) == ERR_PENDING)
                Pump(1);
        if (size == 512) {
            EXPECT_EQ(ERR_OK, r);
            EXPECT_EQ(514, rb.iCount);
        } else {
            EXPECT_NE(ERR_OK, r) << "515 bytes of content are dropped";
        }
    }
}

TEST_F(ComTest, SendContract)
{
    Start("Com.0.Port=1\nCom.0.EnableAutoAddressing=0\nCom.0.HalfDuplexAutoNegotiate=0");
    const Bytes d = Hex("C5 0B 40 40 00 11 00 01 00 02 00 00 61");
    EXPECT_EQ(ERR_PARAMETER, Send(1, d));
    EXPECT_EQ(ERR_PARAMETER, Send(3, d));
    ReadPeerAll();
    while (Port().send.iLength != 0)
        Pump(1);
    EXPECT_EQ(ERR_OK, Send(0, d));
    EXPECT_EQ(ERR_NOBUFFER, Send(0, d));
    EXPECT_TRUE(PeerSees(DataFrame(d)));
}

TEST_F(ComTest, PortClosesWhenTheLineGoesAndOpensWhenItIsBack)
{
    Start("Com.0.Port=1");
    PeerRead(20);
    StopSocat();
    /* The next announcement cannot be written: the port closes and is tried again every 1500 ms. */
    AdvanceMs(5100);
    for (int i = 0; i < 50 && !Logged("Close port <com>1</com>"); i++)
        Pump(1);
    EXPECT_TRUE(Logged("Close port <com>1</com>"));
    Pump(3);
    EXPECT_EQ(COM_STATE_OPEN_FAILED, Port().ulState);
    EXPECT_EQ(ROUTER_INVALID_NETWORK, Port().hNetwork);
    Pump(1, 1501);
    Pump(1);
    EXPECT_EQ(COM_STATE_TO_OPEN, Port().ulState) << "1500 ms later it is tried again";
    Pump(1);
    EXPECT_EQ(COM_STATE_OPEN_FAILED, Port().ulState) << "still no line";
    StartSocat();
    Pump(5, 1000);
    EXPECT_EQ(COM_STATE_RUNNING, Port().ulState);
    EXPECT_NE(ROUTER_INVALID_NETWORK, Port().hNetwork);
}

TEST_F(ComTest, SettingsEntries)
{
    /* Only Com.1 configured: it fills the first record; address 255 is stored as 0. */
    Start("Com.1.Port=1\nCom.1.LocalAddress=255\nCom.1.Name=line");
    EXPECT_EQ(1u, g_com.nPorts);
    EXPECT_EQ(1, Port().iEntry);
    EXPECT_EQ(0, Port().byLocalAddress);
    EXPECT_STREQ("line", Port().szName);
    RTS_I32 v = -1;
    SettgGetIntValue("CmpBlkDrvCom", "Com.1.LocalAddress", &v, -1, 0);
    EXPECT_EQ(0, v);
}

TEST_F(ComTest, KeysWithoutPrefix)
{
    Start("ComPort=1\nBaudrate=19200");
    EXPECT_EQ(1u, g_com.nPorts);
    EXPECT_EQ(1u, Port().bNoPrefix);
    EXPECT_EQ(19200u, Port().ulBaudrate);
    EXPECT_STREQ("COM<1>", Port().szName);
    EXPECT_TRUE(Logged("Successfully opened COM interface (<com>1</com>)"));
}
