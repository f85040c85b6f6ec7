// TLS sockets (class 103) against openssl s_server and s_client on 127.0.0.1: client handshakes
// in modes 2 and 3, the server-name option, a server context that requires client certificates,
// a peer the store refuses (quarantined), and the socket interface's checks.
#include "TlsTestSupport.h"
#include "TlsPeer.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

// The path is copied at the first call and then kept. That first call is in SetUpTestSuite, after
// CryptoApiEnvironment::Up().
const std::string &Dir()
{
    static const std::string d = CryptoApiEnvironment::Dir();
    return d;
}

/* A TLS socket instance and its interface. */
struct TlsSock {
    // If the instance or its interface cannot be had, itf stays null. Create checks for that and
    // the other methods do not, so a test must call Create first and stop when it gives no handle.
    TlsSock()
    {
        RTS_RESULT r = ERR_FAILED;
        inst = CmpOpenSSL__CreateInstance(CLASSID_CCmpOpenSSL, &r);
        if (inst != nullptr)
            itf = static_cast<ISysSocket *>(CmpOpenSSLQueryInterface(inst, ITFID_ISysSocket, &r));
    }
    // The socket is closed before the instance is deleted, because the close goes through the
    // instance's interface. A handle that TlsConnFromHandle does not know is left alone.
    ~TlsSock()
    {
        if (itf != nullptr && h != RTS_INVALID_HANDLE && TlsConnFromHandle(h) != nullptr)
            itf->ISysSockClose(h);
        if (inst != nullptr)
            CmpOpenSSL__DeleteInstance(inst);
    }
    // Fills the creation parameters with the context and the socket kind, and keeps the new handle
    // in h for the other methods. One object holds one socket: a second call would overwrite the
    // handle of the first, which would then not be closed by the destructor.
    RTS_HANDLE Create(RTS_HANDLE hCtx, RTS_I32 mode, RTS_RESULT *pr)
    {
        if (itf == nullptr) {
            ADD_FAILURE() << "the TLS socket instance answers no socket interface";
            return RTS_INVALID_HANDLE;
        }
        SOCKET_CREATE_PARAMS p = {};
        p.iKind = mode;
        p.u.hTlsContext = hCtx;
        h = itf->ISysSockCreate(itf->pInstance, CLASSID_CCmpOpenSSL, &p, pr);
        return h;
    }
    /* Repeats Connect while it would block; the last result. */
    RTS_RESULT Connect(int port)
    {
        SOCKET_ADDRESS a = Loopback(port);
        RTS_RESULT r = ERR_FAILED;
        // At most 500 tries with 10 ms between them, about five seconds. When they run out the
        // result is still ERR_SOCK_WOULD_BLOCK, so a caller that expects ERR_OK fails instead of
        // hanging.
        for (int i = 0; i < 500; ++i) {
            r = itf->ISysSockConnect(h, &a, sizeof(a));
            if (r != ERR_SOCK_WOULD_BLOCK)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return r;
    }
    /* Receives until the text arrived (or about five seconds passed). */
    std::string RecvUntil(const std::string &text)
    {
        std::string got;
        char buf[256];
        // The search runs over everything collected so far, so a text split over two reads is
        // found. The collected data is returned even if the text never came, which is why callers
        // search the result again.
        for (int i = 0; i < 500 && got.find(text) == std::string::npos; ++i) {
            RTS_RESULT r = ERR_FAILED;
            RTS_SSIZE n = itf->ISysSockRecv(h, buf, sizeof(buf), 0, &r);
            // Without data, only "would block" is worth another try; any other result, such as the
            // end of the connection, stops the loop.
            if (n > 0)
                got.append(buf, static_cast<size_t>(n));
            else if (r != ERR_SOCK_WOULD_BLOCK)
                break;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return got;
    }
    // Sends in a single call without a retry. ERR_OK means that the whole text was taken: if 4 of
    // the 10 bytes of "hello tls\n" went out with ERR_OK, the result here is ERR_FAILED.
    RTS_RESULT Send(const std::string &s)
    {
        RTS_RESULT r = ERR_FAILED;
        RTS_SSIZE n = itf->ISysSockSend(h, const_cast<char *>(s.data()), s.size(), 0, &r);
        return n == static_cast<RTS_SSIZE>(s.size()) ? r : (r != ERR_OK ? r : ERR_FAILED);
    }
    RTS_HANDLE inst = nullptr;
    ISysSocket *itf = nullptr;
    // Set by Create, or directly by AcceptOne with an accepted socket; the destructor closes it in
    // both cases.
    RTS_HANDLE h = RTS_INVALID_HANDLE;
};

// The certificates under "peers" are made once for the suite, while contexts and store entries
// belong to a single test and are noted in two lists for TearDown. The sockets are locals of the
// test body, so they are closed before TearDown runs. That order matters, because a context still
// used by a socket cannot be freed.
class TlsSocketTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_NO_FATAL_FAILURE(CryptoApiEnvironment::Up());
        const std::string peers = Dir() + "/peers";
        // The subject alternative name is for "srv", the name that the server-name tests use.
        ASSERT_TRUE(MakeSelfSigned(peers, "srv", "-days 2 -addext subjectAltName=DNS:srv"));
        ASSERT_TRUE(MakeSelfSigned(peers, "client"));
        ASSERT_TRUE(MakeSelfSigned(peers, "stranger"));
    }
    // Freeing a context is also a check: it fails if a test left a socket open on it. The store is
    // emptied of this test's entries so that the next test starts without trusted or quarantined
    // leftovers.
    void TearDown() override
    {
        for (RTS_HANDLE h : contexts_)
            EXPECT_EQ(TlsFreeContext(h), ERR_OK);
        for (RTS_HANDLE h : stored_)
            RemoveFromStore(h);
    }
    // Creates a context from explicit settings and notes it for TearDown, so the caller must not
    // free it. A failure is recorded without ending the test, and the returned handle is then the
    // invalid one.
    RTS_HANDLE Context3(RTS_I32 method, RTS_I32 verify, PFTLSVERIFYCALLBACK cb = nullptr, const char *ciphers = nullptr)
    {
        RTS_RESULT r = ERR_FAILED;
        RTS_HANDLE h = TlsCreateContext3(RTS_INVALID_HANDLE, method, ciphers, verify, cb, nullptr, &r);
        EXPECT_EQ(r, ERR_OK) << DumpLog();
        if (h != RTS_INVALID_HANDLE)
            contexts_.push_back(h);
        return h;
    }
    // Puts peers/<name>.crt into the store at the given level and notes the entry for removal. The
    // same certificate may be added twice at different levels, as the callback test does.
    void Trust(const std::string &name, X509TrustLevel level = X509_TRUST_LEVEL_TRUSTED)
    {
        stored_.push_back(AddToStore(Dir() + "/peers/" + name + ".crt", level));
    }
    // Arguments for an s_server that takes one connection and, through "-rev", sends every
    // received line back reversed. The extra arguments are appended after the fixed ones.
    static std::vector<std::string> Server(std::vector<std::string> extra)
    {
        std::vector<std::string> a = {"s_server", "-accept", "127.0.0.1:0", "-naccept", "1", "-rev",
                                      "-cert", Dir() + "/peers/srv.crt", "-key", Dir() + "/peers/srv.key"};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
    std::vector<RTS_HANDLE> contexts_;
    std::vector<RTS_HANDLE> stored_; /* certificates this test put into the store */
};

// A whole life of a mode 2 socket: name, connect with handshake, data in both directions, and a
// shutdown in two stages.
TEST_F(TlsSocketTest, Mode2ClientHandshakesEchoesAndShutsDown)
{
    Trust("srv");
    // With "-servername_fatal" the server breaks off the handshake when the client's name is not
    // "srv". The handshake below therefore succeeds only if the option really sent the name.
    TlsPeer peer(Server({"-servername", "srv", "-servername_fatal", "-cert2", Dir() + "/peers/srv.crt", "-key2", Dir() + "/peers/srv.key"}));
    ASSERT_NE(peer.Port(), 0) << peer.Output();
    RTS_HANDLE ctx = Context3(2, -1);
    TlsSock s;
    RTS_RESULT r = ERR_FAILED;
    ASSERT_NE(s.Create(ctx, SOCKET_KIND_TLS, &r), RTS_INVALID_HANDLE);
    // The length counts the closing zero: 4 for "srv". The name travels in the client's first
    // handshake message, so it has to be set before Connect.
    EXPECT_EQ(s.itf->ISysSockSetOption(s.h, TLS_SOCKET_LEVEL, TLS_SOCKET_OPT_SERVER_NAME, const_cast<char *>("srv"), 4), ERR_OK);
    // In this mode Connect does the handshake itself, so asking for it by option is refused.
    EXPECT_EQ(s.itf->ISysSockSetOption(s.h, TLS_SOCKET_LEVEL, TLS_SOCKET_OPT_START_HANDSHAKE, nullptr, 0), ERR_TLS_OPTION_NOT_AVAILABLE);
    ASSERT_EQ(s.Connect(peer.Port()), ERR_OK) << DumpLog();
    EXPECT_EQ(TlsConnFromHandle(s.h)->byLinkState, TLS_LINK_ESTABLISHED);
    EXPECT_EQ(s.Send("hello tls\n"), ERR_OK);
    // The server returns the line reversed: "hello tls" becomes "slt olleh".
    EXPECT_NE(s.RecvUntil("slt olleh").find("slt olleh"), std::string::npos);
    EXPECT_EQ(s.itf->ISysSockGetClassId(s.h, &r), CLASSID_CCmpOpenSSL);

    /* Our close notification first, then the server's answers it. */
    RTS_RESULT rs = s.itf->ISysSockShutdown(s.h, 2);
    EXPECT_EQ(rs, ERR_TLS_HANDSHAKE_PENDING);
    // Repeats the call until the server's own notification has arrived, for about three seconds at
    // most.
    for (int i = 0; i < 300 && rs == ERR_TLS_HANDSHAKE_PENDING; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        rs = s.itf->ISysSockShutdown(s.h, 2);
    }
    EXPECT_EQ(rs, ERR_OK);
    EXPECT_EQ(TlsConnFromHandle(s.h)->byLinkState, TLS_LINK_SHUT_DOWN);
    EXPECT_EQ(s.itf->ISysSockShutdown(s.h, 2), ERR_OK); /* the TCP socket now */
}

// The server's certificate is trusted here, so the failure comes from the name "other" and not
// from the store.
TEST_F(TlsSocketTest, AnotherServerNameFailsTheServersCheck)
{
    Trust("srv");
    TlsPeer peer(Server({"-servername", "srv", "-servername_fatal", "-cert2", Dir() + "/peers/srv.crt", "-key2", Dir() + "/peers/srv.key"}));
    ASSERT_NE(peer.Port(), 0);
    TlsSock s;
    RTS_RESULT r = ERR_FAILED;
    ASSERT_NE(s.Create(Context3(2, -1), SOCKET_KIND_TLS, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(s.itf->ISysSockSetOption(s.h, TLS_SOCKET_LEVEL, TLS_SOCKET_OPT_SERVER_NAME, const_cast<char *>("other"), 6), ERR_OK);
    // The server ends the handshake and no verification error exists on the client's side, hence
    // the plain ERR_FAILED.
    EXPECT_EQ(s.Connect(peer.Port()), ERR_FAILED);
}

TEST_F(TlsSocketTest, PeerRefusedByTheStoreIsQuarantined)
{
    /* Nothing trusted: the server is refused by the peer hook. */
    TlsPeer peer(Server({}));
    ASSERT_NE(peer.Port(), 0);
    /* A blocking TCP socket under a connection: one handshake step gives the connection's result. */
    RTS_RESULT r = ERR_FAILED;
    RTS_HANDLE hSock = SysSockCreate(2, SOCKET_STREAM, SOCKET_IPPROTO_TCP, &r);
    ASSERT_NE(hSock, RTS_INVALID_HANDLE);
    SOCKET_ADDRESS a = Loopback(peer.Port());
    ASSERT_EQ(SysSockConnect(hSock, &a, sizeof(a)), ERR_OK);
    RTS_HANDLE hConn = CmpOpenSSLNewConnFromSocket(hSock, Context3(2, -1), SOCKET_KIND_TLS, &r);
    ASSERT_EQ(r, ERR_OK);
    const RTS_RESULT rt = TlsConnect(hConn);
    // Closed before the result is checked; rt already holds what the handshake gave.
    EXPECT_EQ(TlsClose(hConn), ERR_OK);
    EXPECT_EQ(rt, ERR_TLS_CERT_APP_REJECTED);
    // The quarantine file is named after the SHA-1 digest of the certificate in lower-case hex.
    // The 20 digest bytes are computed here from the server's own file, independently of the
    // store.
    unsigned char md[20];
    unsigned int n = 0;
    BIO *b = BIO_new_file((Dir() + "/peers/srv.crt").c_str(), "r");
    X509 *c = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    ASSERT_EQ(X509_digest(c, EVP_sha1(), md, &n), 1);
    X509_free(c);
    BIO_free(b);
    // Two digits for each of 20 bytes and a closing zero. Each snprintf writes its own zero, which
    // the next step overwrites; the last one lands at index 40.
    char hex[41];
    for (int i = 0; i < 20; ++i)
        snprintf(hex + 2 * i, 3, "%02x", md[i]);
    EXPECT_TRUE(std::filesystem::exists(Dir() + "/.pki/quarantine/" + hex + ".der"));
    // This takes the first quarantined certificate. It can be relied on to be the server's only
    // while no other test leaves one behind, so it is handed to stored_ for removal.
    RTS_HANDLE hQuarantined = X509CertStoreGetFirstCert(TlsStoreHandle(), RTS_INVALID_HANDLE, X509_TRUST_LEVEL_QUARANTINE, &r);
    ASSERT_NE(hQuarantined, RTS_INVALID_HANDLE);
    stored_.push_back(hQuarantined);
}

TEST_F(TlsSocketTest, CallbackDecidesOverTheStoresVerdict)
{
    /* The callback gets a live handle of the peer's certificate and the store's verdict on it:
       a self-signed stranger 1809, a certificate both trusted and untrusted 1818. */
    static RTS_RESULT seen = 0;
    // These variables are static so that the lambda can reach them without a capture; only a
    // lambda without captures converts to the plain function pointer that the context takes.
    static bool liveHandle = false;
    auto accept = [](RTS_HANDLE hCert, RTS_RESULT v, void *) -> RTS_RESULT {
        seen = v;
        liveHandle = X509CertGetX509(hCert) != nullptr;
        return ERR_OK;
    };
    // The stranger has to come first: what Trust adds stays in the store until TearDown, so the
    // second pass could not be followed by one with an unknown certificate.
    for (const bool bUntrusted : {false, true}) {
        if (bUntrusted) {
            Trust("srv");
            Trust("srv", X509_TRUST_LEVEL_UNTRUSTED);
        }
        TlsPeer peer(Server({}));
        ASSERT_NE(peer.Port(), 0);
        // Reset in each pass; otherwise a callback that was not called the second time would go
        // unnoticed.
        seen = 0;
        liveHandle = false;
        TlsSock s;
        RTS_RESULT r = ERR_FAILED;
        ASSERT_NE(s.Create(Context3(4, 2, accept), SOCKET_KIND_TLS, &r), RTS_INVALID_HANDLE);
        EXPECT_EQ(s.Connect(peer.Port()), ERR_OK);
        EXPECT_EQ(seen, bUntrusted ? 1818 : 1809); /* the store refused it; the callback accepted */
        EXPECT_TRUE(liveHandle);
    }
}

TEST_F(TlsSocketTest, ApplicationCallbackWithoutTheTaskFunctionRefusesThePeer)
{
    /* A context whose callback is a controller application's function: without the task
       component's function to call it, the function is not called and the preset 1845 stands,
       although the store trusts the server. */
    Trust("srv");
    static bool called = false;
    auto appFunction = [](RTS_HANDLE, RTS_RESULT, void *) -> RTS_RESULT {
        called = true;
        return ERR_OK;
    };
    // The test has a meaning only while this import is absent, so it stops here if the function
    // can be found.
    ASSERT_EQ(CmpOpenSSLGetOptionalImport("IecTaskCallIecFuncWithParams"), nullptr);
    RTS_HANDLE ctx = Context3(4, 2, appFunction);
    // Marks the callback as an application's function. This is set before any connection is made
    // with the context.
    TlsContextFromHandle(ctx)->ulCallbackKind = 1;
    TlsPeer peer(Server({}));
    ASSERT_NE(peer.Port(), 0);
    RTS_RESULT r = ERR_FAILED;
    // A bare TCP socket with a connection on top, as in the quarantine test, so that TlsConnect
    // gives the verification result itself.
    RTS_HANDLE hSock = SysSockCreate(2, SOCKET_STREAM, SOCKET_IPPROTO_TCP, &r);
    SOCKET_ADDRESS a = Loopback(peer.Port());
    ASSERT_EQ(SysSockConnect(hSock, &a, sizeof(a)), ERR_OK);
    RTS_HANDLE hConn = CmpOpenSSLNewConnFromSocket(hSock, ctx, SOCKET_KIND_TLS, &r);
    ASSERT_EQ(r, ERR_OK);
    EXPECT_EQ(TlsConnect(hConn), ERR_TLS_CERT_APP_REJECTED);
    EXPECT_EQ(TlsClose(hConn), ERR_OK);
    EXPECT_FALSE(called);
    // The refused certificate is in quarantine even though a trusted copy is stored. Both entries
    // are in stored_ and leave the store in TearDown.
    RTS_HANDLE hQuarantined = X509CertStoreGetFirstCert(TlsStoreHandle(), RTS_INVALID_HANDLE, X509_TRUST_LEVEL_QUARANTINE, &r);
    ASSERT_NE(hQuarantined, RTS_INVALID_HANDLE);
    stored_.push_back(hQuarantined);
}

// Follows a mode 3 socket from the plain TCP link to the requested handshake, and checks what the
// options answer before and after it.
TEST_F(TlsSocketTest, Mode3PlainThenHandshakeOnRequest)
{
    Trust("srv");
    TlsPeer peer(Server({}));
    ASSERT_NE(peer.Port(), 0);
    TlsSock s;
    RTS_RESULT r = ERR_FAILED;
    ASSERT_NE(s.Create(Context3(2, -1), SOCKET_KIND_TLS_ON_DEMAND, &r), RTS_INVALID_HANDLE);
    // Connect ends with the TCP connection here; no handshake has begun, so the link is still
    // plain.
    EXPECT_EQ(s.Connect(peer.Port()), ERR_OK);
    EXPECT_EQ(TlsConnFromHandle(s.h)->byLinkState, TLS_LINK_PLAIN);
    // Reading this option returns no value. The result alone tells the state: ERR_FAILED before
    // the handshake is done, ERR_OK afterwards.
    EXPECT_EQ(s.itf->ISysSockGetOption(s.h, TLS_SOCKET_LEVEL, TLS_SOCKET_OPT_START_HANDSHAKE, nullptr, nullptr), ERR_FAILED);
    EXPECT_EQ(s.itf->ISysSockSetOption(s.h, TLS_SOCKET_LEVEL, TLS_SOCKET_OPT_SERVER_NAME, const_cast<char *>("srvname"), 8), ERR_OK);
    // A buffer too small for the name: of "srvname" three characters and a closing zero fit,
    // giving "srv", while the length comes back as the full 8 bytes.
    char small[4];
    RTS_I32 len = sizeof(small);
    EXPECT_EQ(s.itf->ISysSockGetOption(s.h, TLS_SOCKET_LEVEL, TLS_SOCKET_OPT_SERVER_NAME, small, &len), ERR_OK);
    EXPECT_STREQ(small, "srv");
    EXPECT_EQ(len, 8);
    RTS_RESULT rh = ERR_SOCK_WOULD_BLOCK;
    for (int i = 0; i < 500 && rh == ERR_SOCK_WOULD_BLOCK; ++i) {
        // Setting the option moves the handshake one step on, so it is repeated while it would
        // block. Once the handshake is complete, a further request gives ERR_TLS_ALREADY_STARTED.
        rh = s.itf->ISysSockSetOption(s.h, TLS_SOCKET_LEVEL, TLS_SOCKET_OPT_START_HANDSHAKE, nullptr, 0);
        if (rh == ERR_SOCK_WOULD_BLOCK)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(rh, ERR_OK) << DumpLog();
    EXPECT_EQ(s.itf->ISysSockGetOption(s.h, TLS_SOCKET_LEVEL, TLS_SOCKET_OPT_START_HANDSHAKE, nullptr, nullptr), ERR_OK);
    EXPECT_EQ(s.itf->ISysSockSetOption(s.h, TLS_SOCKET_LEVEL, TLS_SOCKET_OPT_START_HANDSHAKE, nullptr, 0), ERR_TLS_ALREADY_STARTED);
    EXPECT_EQ(s.Send("abc\n"), ERR_OK);
    EXPECT_NE(s.RecvUntil("cba").find("cba"), std::string::npos);
}

/* Server socket of a namespace context (method 9, verify mode 6) for one s_client. */
void AcceptOne(const std::vector<std::string> &clientExtra, bool bExpectAccepted)
{
    // The key, certificate and settings of the server are written before the context is created
    // from the namespace's name.
    MakeNamespaceFiles("tlssrv");
    SetNamespace("tlssrv", "tlssrv.crt", "tlssrv.key", 9, 6);
    // The client's certificate is trusted in both calls, so the second client is refused for
    // sending none and not for an unknown one.
    std::filesystem::copy_file(Dir() + "/peers/client.crt", Dir() + "/PKI/trusted/client.crt",
                               std::filesystem::copy_options::overwrite_existing);
    RTS_RESULT r = ERR_FAILED;
    RTS_HANDLE ctx = TlsCreateContext("tlssrv", &r);
    ASSERT_EQ(r, ERR_OK) << DumpLog();
    {
        // The sockets live in an inner block so that they are closed before the context is freed
        // below it.
        TlsSock l;
        ASSERT_NE(l.Create(ctx, SOCKET_KIND_TLS, &r), RTS_INVALID_HANDLE);
        // Port 0 again: the system picks the port, and the socket's name is read back after
        // listening to tell s_client where to connect.
        SOCKET_ADDRESS a = Loopback(0);
        ASSERT_EQ(l.itf->ISysSockBind(l.h, &a, sizeof(a)), ERR_OK);
        ASSERT_EQ(l.itf->ISysSockListen(l.h, 4), ERR_OK);
        RTS_I32 alen = sizeof(a);
        ASSERT_EQ(l.itf->ISysSockGetSockName(l.h, &a, &alen), ERR_OK);
        std::vector<std::string> args = {"s_client", "-connect", "127.0.0.1:" + std::to_string(SysSockNtohs(a.sin_port))};
        args.insert(args.end(), clientExtra.begin(), clientExtra.end());
        // With false the constructor does not wait for an ACCEPT line, which a client would never
        // print.
        TlsPeer client(args, false);
        // This object never calls Create. Its handle comes from the listener's accept, and its
        // destructor closes it.
        TlsSock conn;
        for (int i = 0; i < 500; ++i) {
            SOCKET_ADDRESS pa = {};
            RTS_I32 plen = sizeof(pa);
            // "Would block" has two meanings here: without a handle no client has come yet; with a
            // handle the TCP connection is there and the handshake is still open.
            conn.h = l.itf->ISysSockAccept(l.itf->pInstance, CLASSID_CCmpOpenSSL, l.h, &pa, &plen, &r);
            if (conn.h != RTS_INVALID_HANDLE || r != ERR_SOCK_WOULD_BLOCK)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        RTS_RESULT rr = conn.h != RTS_INVALID_HANDLE ? r : ERR_FAILED;
        char buf[64];
        // Receiving drives the server's side of the handshake. The loop ends when the link is
        // established, when a result other than "would block" shows that the client was refused,
        // or after about five seconds.
        for (int i = 0; i < 500 && rr == ERR_SOCK_WOULD_BLOCK && TlsConnFromHandle(conn.h)->byLinkState != TLS_LINK_ESTABLISHED; ++i) {
            conn.itf->ISysSockRecv(conn.h, buf, sizeof(buf), 0, &rr);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const bool accepted = conn.h != RTS_INVALID_HANDLE && TlsConnFromHandle(conn.h)->byLinkState == TLS_LINK_ESTABLISHED;
        EXPECT_EQ(accepted, bExpectAccepted) << client.Output();
        /* The context stays while sockets use it. */
        EXPECT_EQ(TlsFreeContext(ctx), ERR_FAILED);
    }
    EXPECT_EQ(TlsFreeContext(ctx), ERR_OK);
}

TEST_F(TlsSocketTest, ServerContextRequiresClientCertificate)
{
    AcceptOne({"-cert", Dir() + "/peers/client.crt", "-key", Dir() + "/peers/client.key"}, true);
    AcceptOne({}, false);
}

TEST_F(TlsSocketTest, InterfaceChecks)
{
    TlsSock s;
    // An arbitrary value, used to show that a refused Create does not write the result at all:
    // after a wrong class and a wrong kind it is still 77.
    RTS_RESULT r = 77;
    SOCKET_CREATE_PARAMS p = {};
    p.iKind = SOCKET_KIND_TLS;
    EXPECT_EQ(s.itf->ISysSockCreate(s.itf->pInstance, CLASSID_CSysSocket, &p, &r), RTS_INVALID_HANDLE);
    p.iKind = SOCKET_KIND_PLAIN;
    EXPECT_EQ(s.itf->ISysSockCreate(s.itf->pInstance, CLASSID_CCmpOpenSSL, &p, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, 77u);
    EXPECT_EQ(s.itf->ISysSockRecvFrom(nullptr, nullptr, 0, 0, nullptr, 0, &r), 0);
    EXPECT_EQ(r, ERR_NOTIMPLEMENTED);
    // 0x1234 is no real handle. The class is answered for it all the same, so this call does not
    // tell whether a socket exists; only the invalid handle is refused.
    EXPECT_EQ(s.itf->ISysSockGetClassId(reinterpret_cast<RTS_HANDLE>(0x1234), &r), CLASSID_CCmpOpenSSL);
    EXPECT_EQ(s.itf->ISysSockGetClassId(RTS_INVALID_HANDLE, &r), 0u);
    EXPECT_EQ(r, ERR_PARAMETER);
    EXPECT_EQ(s.itf->ISysSockClose(RTS_INVALID_HANDLE), ERR_PARAMETER);
    EXPECT_EQ(s.itf->ISysSockSelect(nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr), ERR_PARAMETER);

    /* A memory-buffer connection is no socket; a socket is no memory-buffer connection. */
    RTS_HANDLE ctx = Context3(2, 1);
    BufferSide b;
    b.h = TlsBufferOpen(ctx, &b.bsRx, &b.bsTx, &r);
    // The socket interface refuses this connection and leaves it open, so TlsClose still has to
    // close it.
    EXPECT_EQ(s.itf->ISysSockClose(b.h), ERR_PARAMETER);
    EXPECT_EQ(TlsClose(b.h), ERR_OK);
    ASSERT_NE(s.Create(ctx, SOCKET_KIND_TLS, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(TlsBufferDataSent(s.h), ERR_INVALID_HANDLE);
    EXPECT_EQ(TlsBufferDataToSendAvailable(s.h), 0u);
    EXPECT_EQ(s.itf->ISysSockAccept(nullptr, CLASSID_CCmpOpenSSL, s.h, nullptr, nullptr, &r), RTS_INVALID_HANDLE);
    TlsSock m;
    ASSERT_NE(m.Create(ctx, SOCKET_KIND_TLS_ON_DEMAND, &r), RTS_INVALID_HANDLE);
    // A mode 3 socket cannot accept, and here the result names the reason.
    EXPECT_EQ(m.itf->ISysSockAccept(nullptr, CLASSID_CCmpOpenSSL, m.h, nullptr, nullptr, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_TLS_OPTION_NOT_AVAILABLE);
}

/* A small HTTP proxy: one "CONNECT host:port" request, "HTTP/1.1 200" answer, then relay. */
const char *kTunnel = R"PY(
import select, socket, sys
l = socket.socket()
l.bind(("127.0.0.1", 0))
l.listen(1)
print("ACCEPT 127.0.0.1:%d" % l.getsockname()[1], flush=True)
c, _ = l.accept()
req = b""
while b"\r\n\r\n" not in req:
    d = c.recv(4096)
    if not d:
        sys.exit(1)
    req += d
host, port = req.split()[1].decode().rsplit(":", 1)
t = socket.create_connection((host, int(port)))
c.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
while True:
    r, _, _ = select.select([c, t], [], [], 10)
    if not r:
        break
    for s in r:
        d = s.recv(65536)
        if not d:
            sys.exit(0)
        (t if s is c else c).sendall(d)
)PY";

// Puts a script into a file so that TlsPeer can start it by path. The file name is fixed, so a
// second object would overwrite the script of the first, and the object must exist before the peer
// is started.
class TlsPython {
public:
    explicit TlsPython(const std::string &script) : path_(Dir() + "/tunnel.py")
    {
        // The temporary stream closes the file at the end of the statement, so the script is
        // complete when the constructor returns.
        std::ofstream(path_) << script;
    }
    const std::string &Path() const { return path_; }

private:
    std::string path_;
};

// The case that mode 3 allows for: plain text to a proxy first, then TLS to the server behind it
// over the same socket.
TEST_F(TlsSocketTest, Mode3ThroughAnHttpTunnel)
{
    Trust("srv");
    TlsPeer server(Server({}));
    ASSERT_NE(server.Port(), 0);
    TlsPython script(kTunnel);
    /* TlsPeer runs "openssl <args>"; the tunnel is started through the openssl-free form below. */
    TlsPeer tunnel({"__python__", script.Path()});
    // The script prints the same ACCEPT line as s_server, so the peer finds its port in the same
    // way.
    ASSERT_NE(tunnel.Port(), 0) << tunnel.Output();
    TlsSock s;
    RTS_RESULT r = ERR_FAILED;
    ASSERT_NE(s.Create(Context3(2, -1), SOCKET_KIND_TLS_ON_DEMAND, &r), RTS_INVALID_HANDLE);
    // This connects to the tunnel; the server's own port appears only in the CONNECT request.
    EXPECT_EQ(s.Connect(tunnel.Port()), ERR_OK);
    EXPECT_EQ(s.Send("CONNECT 127.0.0.1:" + std::to_string(server.Port()) + " HTTP/1.1\r\n\r\n"), ERR_OK);
    // rfind with position 0 tests whether the answer starts with this text. Reading up to the
    // blank line takes no TLS data away, since a TLS server stays silent until the client's first
    // handshake message.
    EXPECT_EQ(s.RecvUntil("\r\n\r\n").rfind("HTTP/1.1 200", 0), 0u);
    EXPECT_EQ(s.itf->ISysSockGetOption(s.h, TLS_SOCKET_LEVEL, TLS_SOCKET_OPT_START_HANDSHAKE, nullptr, nullptr), ERR_FAILED);
    EXPECT_EQ(s.itf->ISysSockSetOption(s.h, TLS_SOCKET_LEVEL, TLS_SOCKET_OPT_SERVER_NAME, const_cast<char *>("srv"), 4), ERR_OK);
    RTS_RESULT rh = ERR_SOCK_WOULD_BLOCK;
    for (int i = 0; i < 500 && rh == ERR_SOCK_WOULD_BLOCK; ++i) {
        // These handshake messages pass through the relay to s_server, so the certificate checked
        // is the server's and not one of the tunnel.
        rh = s.itf->ISysSockSetOption(s.h, TLS_SOCKET_LEVEL, TLS_SOCKET_OPT_START_HANDSHAKE, nullptr, 0);
        if (rh == ERR_SOCK_WOULD_BLOCK)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(rh, ERR_OK) << DumpLog();
    EXPECT_EQ(s.itf->ISysSockGetOption(s.h, TLS_SOCKET_LEVEL, TLS_SOCKET_OPT_START_HANDSHAKE, nullptr, nullptr), ERR_OK);
    EXPECT_EQ(s.Send("tunnel\n"), ERR_OK);
    EXPECT_NE(s.RecvUntil("lennut").find("lennut"), std::string::npos);
}

// Three connections share one context, and only the first and third get an answer to read; select
// must leave exactly these two in the set.
TEST_F(TlsSocketTest, SelectReportsTheReadableSocketsInOrder)
{
    Trust("srv");
    TlsPeer p1(Server({})), p2(Server({})), p3(Server({}));
    ASSERT_TRUE(p1.Port() != 0 && p2.Port() != 0 && p3.Port() != 0);
    RTS_HANDLE ctx = Context3(2, -1);
    TlsSock s1, s2, s3;
    RTS_RESULT r = ERR_FAILED;
    TlsSock *all[] = {&s1, &s2, &s3};
    TlsPeer *peers[] = {&p1, &p2, &p3};
    for (int i = 0; i < 3; ++i) {
        ASSERT_NE(all[i]->Create(ctx, SOCKET_KIND_TLS, &r), RTS_INVALID_HANDLE);
        ASSERT_EQ(all[i]->Connect(peers[i]->Port()), ERR_OK);
    }
    /* What the servers send after the handshake (session tickets) is read away first. */
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Tickets left unread would make the second socket readable too and spoil the count of 2.
    // Reads that find nothing just return, so the result is ignored.
    for (TlsSock *s : all) {
        char buf[64];
        for (int i = 0; i < 5; ++i)
            s->itf->ISysSockRecv(s->h, buf, sizeof(buf), 0, &r);
    }
    EXPECT_EQ(s1.Send("one\n"), ERR_OK);
    EXPECT_EQ(s3.Send("three\n"), ERR_OK);
    SOCKET_FD_SET set = {};
    RTS_I32 ready = 0;
    // Select returns as soon as one socket is readable, so it may report the first answer alone.
    // The set is filled anew in each round because select reduces it to the ready sockets.
    for (int i = 0; i < 100; ++i) {
        set = {};
        for (TlsSock *s : {&s3, &s2, &s1}) /* another order than the ready list */
            EXPECT_EQ(s->itf->ISysSockFdInit(s->h, &set), ERR_OK);
        // Zero seconds and 100000 microseconds, a wait of at most 0.1 s for each round.
        SOCKET_TIMEVAL tv = {0, 100000};
        ASSERT_EQ(s1.itf->ISysSockSelect(nullptr, SOCKET_FD_SETSIZE, &set, nullptr, nullptr, &tv, &ready), ERR_OK);
        if (set.fd_count == 2)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20)); /* the other answer is on its way */
    }
    ASSERT_EQ(set.fd_count, 2u);
    EXPECT_NE(s1.itf->ISysSockFdIsset(s1.h, &set), 0);
    EXPECT_EQ(s1.itf->ISysSockFdIsset(s2.h, &set), 0);
    EXPECT_NE(s1.itf->ISysSockFdIsset(s3.h, &set), 0);
}

// Runs a method number against a server limited to certain protocol versions and checks whether
// they come together: method 4 reaches a TLS 1.2 server but not one with TLS 1.3 alone.
TEST_F(TlsSocketTest, ProtocolVersionsOfTheMethods)
{
    // The cipher string belongs to the client's context and the server list is appended to the
    // s_server arguments. TLS 1.1 needs security level 0 on both sides, since newer OpenSSL
    // libraries refuse it at higher levels.
    struct Case {
        RTS_I32 method;
        const char *ciphers;
        std::vector<std::string> server;
        bool handshakes;
    } cases[] = {
        {4, nullptr, {"-tls1_3"}, false},
        {4, nullptr, {"-tls1_2"}, true},
        {10, nullptr, {}, true},
        {3, "DEFAULT:@SECLEVEL=0", {"-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"}, true},
        {1, nullptr, {}, false}, /* no SSL 3.0 in the library */
    };
    for (const Case &c : cases) {
        TlsPeer peer(Server(c.server));
        ASSERT_NE(peer.Port(), 0);
        RTS_RESULT r = ERR_FAILED;
        // Created directly and not through Context3, because each case frees its own context
        // within the loop and TearDown would free it a second time. No certificate is trusted in
        // this test, so the successful cases do not depend on the store.
        RTS_HANDLE ctx = TlsCreateContext3(RTS_INVALID_HANDLE, c.method, c.ciphers, 1, nullptr, nullptr, &r);
        ASSERT_EQ(r, ERR_OK) << c.method;
        {
            // The inner block closes the socket before the context is freed.
            TlsSock s;
            ASSERT_NE(s.Create(ctx, SOCKET_KIND_TLS, &r), RTS_INVALID_HANDLE);
            const RTS_RESULT rc = s.Connect(peer.Port());
            /* a protocol failure without a verification error is a plain failure */
            EXPECT_EQ(rc, c.handshakes ? ERR_OK : ERR_FAILED) << c.method;
        }
        EXPECT_EQ(TlsFreeContext(ctx), ERR_OK);
    }
}

} // namespace
