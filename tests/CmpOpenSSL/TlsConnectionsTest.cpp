// TLS connections over memory buffers: an in-process client and server hand-shake and exchange
// data through byte strings, the close notification, the pool limit, the result mapping and the
// checks of the memory-buffer functions.
#include "TlsTestSupport.h"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

namespace {

// Drives TLS connections whose records pass through two byte strings per side instead of a socket,
// so a test decides when bytes reach the peer. The fixture holds one server and one client
// context. HandShake opens a connection on each and moves bytes with Carry until both are
// established, and the transfer tests go on from there. Other tests open client connections
// without a peer to check limits and arguments. Connections must be closed before TearDown,
// because a context still in use is not freed.
class TlsBufferTest : public CryptoApiTest {
protected:
    void SetUp() override
    {
        // A fatal failure in the base only leaves the base's SetUp; the wrapper ends this one too,
        // before contexts are created on a failed setup.
        ASSERT_NO_FATAL_FAILURE(CryptoApiTest::SetUp());
        MakeNamespaceFiles("bufsrv");
        SetNamespace("bufsrv", "bufsrv.crt", "bufsrv.key", 9);
        server_ = TlsCreateContext("bufsrv", &r_);
        ASSERT_EQ(r_, ERR_OK) << DumpLog();
        // Verify mode 1 does not verify the peer, so the handshake does not depend on the server's
        // certificate being trusted.
        client_ = TlsCreateContext2(RTS_INVALID_HANDLE, 4, nullptr, 1, &r_);
        ASSERT_EQ(r_, ERR_OK);
    }
    void TearDown() override
    {
        EXPECT_EQ(TlsFreeContext(server_), ERR_OK);
        EXPECT_EQ(TlsFreeContext(client_), ERR_OK);
    }
    /* Opens both sides and drives the handshake to its end. */
    void HandShake(BufferSide &c, BufferSide &s)
    {
        c.h = TlsBufferOpen(client_, &c.bsRx, &c.bsTx, &r_);
        ASSERT_EQ(r_, ERR_OK);
        s.h = TlsBufferOpen(server_, &s.bsRx, &s.bsTx, &r_);
        ASSERT_EQ(r_, ERR_OK);
        // Nothing has come from the server yet, so the first call can only write the client's
        // opening message and ask for more bytes.
        EXPECT_EQ(TlsConnect(c.h), ERR_TLS_WANT_READ);
        EXPECT_EQ(TlsBufferDataToSendAvailable(c.h), 1u);
        EXPECT_GE(TlsBufferNumOfWrittenBlocks(c.h), 1u);
        RTS_RESULT rc = ERR_TLS_WANT_READ, rs = ERR_TLS_WANT_READ;
        // Ten rounds bound the loop, so a stalled handshake ends in the assertions below instead
        // of hanging. A side that has finished is not called again. A full TLS 1.2 handshake, for
        // example, ends in the second round: the server finishes first and its last message lets
        // the client finish.
        for (int i = 0; i < 10 && (rc != ERR_OK || rs != ERR_OK); ++i) {
            Carry(c, s);
            if (rs != ERR_OK)
                rs = TlsAccept(s.h);
            Carry(s, c);
            if (rc != ERR_OK)
                rc = TlsConnect(c.h);
        }
        // Anything the client's last TlsConnect wrote is still waiting, as no further round
        // carries it.
        Carry(c, s);
        ASSERT_EQ(rc, ERR_OK);
        ASSERT_EQ(rs, ERR_OK);
        EXPECT_EQ(TlsConnFromHandle(c.h)->byLinkState, TLS_LINK_ESTABLISHED);
        EXPECT_EQ(TlsConnFromHandle(s.h)->byLinkState, TLS_LINK_ESTABLISHED);
    }
    RTS_RESULT r_ = ERR_FAILED;
    RTS_HANDLE server_ = RTS_INVALID_HANDLE, client_ = RTS_INVALID_HANDLE;
};

TEST_F(TlsBufferTest, HandshakeDataAndCloseNotification)
{
    BufferSide c, s;
    HandShake(c, s);
    const std::string msg = "over the byte strings";
    EXPECT_EQ(TlsWrite(c.h, msg.data(), static_cast<RTS_I32>(msg.size()), &r_), static_cast<RTS_I32>(msg.size()));
    EXPECT_EQ(r_, ERR_OK);
    Carry(c, s);
    char buf[64] = {};
    EXPECT_EQ(TlsRead(s.h, buf, sizeof(buf), &r_), static_cast<RTS_I32>(msg.size()));
    EXPECT_EQ(std::string(buf, msg.size()), msg);
    /* Nothing more received: more bytes needed, no failure and no bytes. */
    EXPECT_EQ(TlsRead(s.h, buf, sizeof(buf), &r_), 0);
    EXPECT_EQ(r_, ERR_TLS_WANT_READ);

    /* The client closes: its close notification is out, the server's still missing. */
    EXPECT_EQ(TlsShutdown(c.h), ERR_TLS_HANDSHAKE_PENDING);
    EXPECT_EQ(TlsConnFromHandle(c.h)->byLinkState, TLS_LINK_SHUTDOWN_BEGUN);
    Carry(c, s);
    // Reading is what takes in the close notification. The count is 0 as for "more bytes needed"
    // above, so only the result tells the two apart.
    EXPECT_EQ(TlsRead(s.h, buf, sizeof(buf), &r_), 0);
    EXPECT_EQ(r_, ERR_TLS_PEER_CLOSED);
    // The server has already seen the client's notification, so one call completes its side; the
    // client needs a second call once the answer is carried over.
    EXPECT_EQ(TlsShutdown(s.h), ERR_OK);
    Carry(s, c);
    EXPECT_EQ(TlsShutdown(c.h), ERR_OK);
    EXPECT_EQ(TlsConnFromHandle(c.h)->byLinkState, TLS_LINK_SHUT_DOWN);
    EXPECT_EQ(TlsClose(c.h), ERR_OK);
    EXPECT_EQ(TlsClose(s.h), ERR_OK);
    // A closed handle no longer resolves to a connection, which is why closing it twice is
    // refused.
    EXPECT_EQ(TlsConnFromHandle(c.h), nullptr);
    EXPECT_EQ(TlsClose(c.h), ERR_PARAMETER);
}

/* An entry some earlier call left on the thread's error queue neither fails a transfer nor turns
   "more bytes needed" into a failure, and the queue is empty after each call. */
TEST_F(TlsBufferTest, EarlierErrorOnTheThreadDoesNotChangeTheResult)
{
    BufferSide c, s;
    HandShake(c, s);
    const std::string msg = "after a stale error";
    char buf[64] = {};
    // Raised anew before each call, since the call before has emptied the queue.
    ERR_raise(ERR_LIB_SSL, ERR_R_INTERNAL_ERROR);
    EXPECT_EQ(TlsWrite(c.h, msg.data(), static_cast<RTS_I32>(msg.size()), &r_), static_cast<RTS_I32>(msg.size()));
    EXPECT_EQ(r_, ERR_OK);
    EXPECT_EQ(ERR_peek_error(), 0u);
    Carry(c, s);
    ERR_raise(ERR_LIB_SSL, ERR_R_INTERNAL_ERROR);
    EXPECT_EQ(TlsRead(s.h, buf, sizeof(buf), &r_), static_cast<RTS_I32>(msg.size()));
    EXPECT_EQ(r_, ERR_OK);
    EXPECT_EQ(std::string(buf, msg.size()), msg);
    EXPECT_EQ(ERR_peek_error(), 0u);
    // The most sensitive case: no bytes arrive, so the outcome rests on SSL_get_error, which looks
    // at the thread's queue and would take a leftover entry for a failure.
    ERR_raise(ERR_LIB_SSL, ERR_R_INTERNAL_ERROR);
    EXPECT_EQ(TlsRead(s.h, buf, sizeof(buf), &r_), 0);
    EXPECT_EQ(r_, ERR_TLS_WANT_READ);
    EXPECT_EQ(ERR_peek_error(), 0u);
    EXPECT_EQ(TlsClose(c.h), ERR_OK);
    EXPECT_EQ(TlsClose(s.h), ERR_OK);
}

TEST_F(TlsBufferTest, ContextInUseIsKeptUntilItsConnectionIsClosed)
{
    BufferSide c;
    c.h = TlsBufferOpen(client_, &c.bsRx, &c.bsTx, &r_);
    ASSERT_EQ(r_, ERR_OK);
    // The refused call must leave the context intact: the same handle is freed successfully once
    // its only connection is closed.
    EXPECT_EQ(TlsFreeContext(client_), ERR_FAILED);
    EXPECT_EQ(TlsClose(c.h), ERR_OK);
    EXPECT_EQ(TlsFreeContext(client_), ERR_OK);
    // TearDown expects to free client_, so the member needs a live context again.
    client_ = TlsCreateContext2(RTS_INVALID_HANDLE, 4, nullptr, 1, &r_);
    EXPECT_EQ(r_, ERR_OK);
}

TEST_F(TlsBufferTest, PoolOfHundredConnections)
{
    // One side more than the pool holds, for the open that is refused. The vector has its full
    // size from the start because the connections work on the addresses of these byte strings.
    std::vector<BufferSide> sides(TLS_CONNECTIONS + 1);
    for (size_t i = 0; i < TLS_CONNECTIONS; ++i) {
        sides[i].h = TlsBufferOpen(client_, &sides[i].bsRx, &sides[i].bsTx, &r_);
        ASSERT_EQ(r_, ERR_OK) << i;
    }
    const RTS_I64 mark = LogProbeMark();
    r_ = ERR_OK;
    EXPECT_EQ(TlsBufferOpen(client_, &sides.back().bsRx, &sides.back().bsTx, &r_), RTS_INVALID_HANDLE);
    EXPECT_EQ(r_, ERR_FAILED);
    EXPECT_TRUE(LogProbeContains(mark, "Maximum number of TLS connections reached."));
    // Freeing an entry in the middle shows that a gap is reused, not only the end of the pool.
    EXPECT_EQ(TlsClose(sides[17].h), ERR_OK);
    sides[17].h = TlsBufferOpen(client_, &sides[17].bsRx, &sides[17].bsTx, &r_);
    EXPECT_EQ(r_, ERR_OK);
    // One closed and one reopened leaves the count at the limit; a refused open that had counted
    // itself would show one more.
    EXPECT_EQ(TlsContextFromHandle(client_)->ulConnections, TLS_CONNECTIONS);
    for (size_t i = 0; i < TLS_CONNECTIONS; ++i)
        EXPECT_EQ(TlsClose(sides[i].h), ERR_OK);
    EXPECT_EQ(TlsContextFromHandle(client_)->ulConnections, 0u);
}

TEST_F(TlsBufferTest, BadArguments)
{
    BufferSide c;
    r_ = ERR_OK;
    EXPECT_EQ(TlsBufferOpen(client_, nullptr, &c.bsTx, &r_), RTS_INVALID_HANDLE);
    EXPECT_EQ(r_, ERR_PARAMETER);
    EXPECT_EQ(TlsBufferOpen(RTS_INVALID_HANDLE, &c.bsRx, &c.bsTx, &r_), RTS_INVALID_HANDLE);
    EXPECT_EQ(r_, ERR_PARAMETER);
    // The third handle is a valid address that is no connection, so a mere null check would not be
    // enough to refuse it.
    for (RTS_HANDLE h : {RTS_INVALID_HANDLE, static_cast<RTS_HANDLE>(nullptr), static_cast<RTS_HANDLE>(&c)}) {
        EXPECT_EQ(TlsConnect(h), ERR_PARAMETER);
        EXPECT_EQ(TlsBufferDataSent(h), ERR_PARAMETER);
        EXPECT_EQ(TlsBufferDataToSendAvailable(h), 0u);
        EXPECT_EQ(TlsBufferNumOfWrittenBlocks(h), 0u);
    }
    // From here the handle is good, so the refusals come from the buffer or the length alone, even
    // before any handshake.
    c.h = TlsBufferOpen(client_, &c.bsRx, &c.bsTx, &r_);
    char buf[4];
    EXPECT_EQ(TlsRead(c.h, nullptr, 4, &r_), 0);
    EXPECT_EQ(r_, ERR_PARAMETER);
    EXPECT_EQ(TlsRead(c.h, buf, 0, &r_), 0);
    EXPECT_EQ(r_, ERR_PARAMETER);
    EXPECT_EQ(TlsWrite(c.h, buf, -1, &r_), 0);
    EXPECT_EQ(r_, ERR_PARAMETER);
    EXPECT_EQ(TlsClose(c.h), ERR_OK);
}

TEST(TlsMapping, VerificationCodes)
{
    // OpenSSL's verification codes and their results. Codes 1, 24, 55, 78 and 80 share 1847, while
    // 79 between two of them gives 1815: the mapping goes by single code, not by range.
    const std::pair<long, RTS_RESULT> cases[] = {
        {0, 0},       {2, 1793},    {10, 1801},   {23, 1814},   {24, 1847}, {25, 1816}, {49, 1840},
        {50, 1845},   {51, 1841},   {54, 1844},   {55, 1847},   {78, 1847}, {79, 1815}, {80, 1847},
        {1, 1847},
    };
    for (const auto &[v, r] : cases)
        EXPECT_EQ(X509CertMapVerifyError(static_cast<RTS_I32>(v)), r) << v;
}

} // namespace
