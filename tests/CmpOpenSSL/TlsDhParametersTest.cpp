// Diffie-Hellman parameters: the start-up setting queues one 2048-bit job only when it asks for
// it and the file is missing; a short job writes a file the command line accepts; a server
// context with an ffdhe2048 file negotiates a DHE cipher suite with s_client.
#include "TlsTestSupport.h"
#include "TlsPeer.h"
#include "DhParameters.h"

#include <chrono>
#include <filesystem>
#include <thread>

namespace {

// Follows the Diffie-Hellman parameter file from the decision to generate it, through its
// generation, to a handshake that uses it. The tests share one path, DhFile, and remove the file
// when done, since its presence decides whether a start-up job is queued and its content affects
// store-based contexts. The start-up test swaps the job starter for CountJob, which records
// requests in s_jobs instead of generating anything.
class TlsDhParameters : public CryptoApiTest {};

std::vector<RTS_UI32> s_jobs;
// Answers "pending" like a queued job but never calls the completion function, so the test is
// spared a slow 2048-bit generation.
RTS_RESULT CountJob(RTS_UI32 bits, void *, PFTLSDHJOBDONE)
{
    s_jobs.push_back(bits);
    return ERR_PENDING;
}

std::string DhFile()
{
    return CryptoApiEnvironment::Dir() + "/.pki/own/tls/dhparams.pem";
}

TEST_F(TlsDhParameters, StartupJobOnlyWhenAskedForAndMissing)
{
    // One row for each outcome: a job needs both the setting ON_STARTUP and a missing file. The
    // null row removes the setting and shows that the default queues nothing.
    struct Case {
        const char *setting;
        bool filePresent;
        size_t jobs;
    } cases[] = {{"ON_STARTUP", false, 1}, {"ON_STARTUP", true, 0}, {"ON_REQUEST", false, 0}, {nullptr, false, 0}};
    // The openssl command below writes into this directory but does not create it.
    std::filesystem::create_directories(CryptoApiEnvironment::Dir() + "/.pki/own/tls");
    TlsDhSetJobStarter(CountJob);
    for (const Case &c : cases) {
        if (c.setting != nullptr)
            SettgSetStringValue(CMPOPENSSL_SECTION, "SECURITY.DiffieHellmanParameter_Generate", c.setting, 32);
        else
            SettgRemoveKey(CMPOPENSSL_SECTION, "SECURITY.DiffieHellmanParameter_Generate");
        /* The registry reads a setting once: register it anew as a start-up does. */
        EXPECT_EQ(CmpOpenSSLUnregisterSecuritySettings(), ERR_OK);
        EXPECT_EQ(CmpOpenSSLRegisterSecuritySettings(), ERR_OK);
        // Each case starts without the file; removing one that does not exist is no error here.
        std::filesystem::remove(DhFile());
        if (c.filePresent) {
            ASSERT_TRUE(RunQuiet("openssl genpkey -genparam -algorithm DH -pkeyopt group:ffdhe2048 -out " + DhFile()));
        }
        s_jobs.clear();
        // The result is ERR_OK in all four cases, also when the starter answers ERR_PENDING.
        EXPECT_EQ(CmpOpenSSLCheckDHParams(), ERR_OK);
        EXPECT_EQ(s_jobs.size(), c.jobs) << (c.setting ? c.setting : "default") << " " << c.filePresent;
        if (!s_jobs.empty()) {
            EXPECT_EQ(s_jobs[0], 2048u);
        }
    }
    // Takes CountJob out again so that later tests in this process do not reach it.
    TlsDhSetJobStarter(nullptr);
    SettgRemoveKey(CMPOPENSSL_SECTION, "SECURITY.DiffieHellmanParameter_Generate");
    std::filesystem::remove(DhFile());
}

/* The generation a job runs (the job itself runs in "X509AsyncTask": see the certificate job tests). */
TEST_F(TlsDhParameters, ShortGenerationWritesACheckedFile)
{
    // With any earlier file gone, the one checked below must come from this run.
    std::filesystem::remove(DhFile());
    const RTS_I64 mark = LogProbeMark();
    // 512 bits keep the generation short.
    EXPECT_EQ(TlsGenerateDHParams(512), ERR_OK);
    EXPECT_TRUE(LogProbeContains(mark, "Diffie-Hellman parameter generated successful."));
    EXPECT_TRUE(RunQuiet("openssl dhparam -check -noout -in " + DhFile()));
    // The file must also pass the component's own reader. The caller owns the returned key, and
    // EVP_PKEY_free accepts null.
    EVP_PKEY *p = TlsReadDHParams();
    EXPECT_NE(p, nullptr);
    EVP_PKEY_free(p);
    std::filesystem::remove(DhFile());
}

TEST_F(TlsDhParameters, ServerContextNegotiatesDhe)
{
    const std::string dir = CryptoApiEnvironment::Dir() + "/dhe";
    std::filesystem::create_directories(dir);
    // The suite used below authenticates with RSA, so the certificate needs an RSA key.
    ASSERT_TRUE(RunQuiet("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=dhe -days 2 -keyout " + dir + "/dhe.key -out " + dir +
                    "/dhe.crt"));
    std::filesystem::create_directories(CryptoApiEnvironment::Dir() + "/.pki/own/tls");
    ASSERT_TRUE(RunQuiet("openssl genpkey -genparam -algorithm DH -pkeyopt group:ffdhe2048 -out " + DhFile()));
    RTS_HANDLE pCert = AddOwnCert(dir + "/dhe.crt", dir + "/dhe.key");
    ASSERT_NE(pCert, RTS_INVALID_HANDLE);
    RTS_RESULT r = ERR_FAILED;
    // With this single suite there is no other key exchange to fall back on: the handshake
    // succeeds only if the context has DH parameters. The file is therefore written before the
    // context is created.
    RTS_HANDLE ctx = TlsCreateContext2(pCert, 9, "DHE-RSA-AES256-GCM-SHA384", 1, &r);
    ASSERT_EQ(r, ERR_OK) << DumpLog();
    {
        RTS_HANDLE inst = CmpOpenSSL__CreateInstance(CLASSID_CCmpOpenSSL, &r);
        auto *itf = static_cast<ISysSocket *>(CmpOpenSSLQueryInterface(inst, ITFID_ISysSocket, &r));
        ASSERT_NE(itf, nullptr);
        SOCKET_CREATE_PARAMS cp = {};
        cp.iKind = SOCKET_KIND_TLS;
        cp.u.hTlsContext = ctx;
        RTS_HANDLE l = itf->ISysSockCreate(inst, CLASSID_CCmpOpenSSL, &cp, &r);
        ASSERT_NE(l, RTS_INVALID_HANDLE);
        // Port 0 lets the system pick a free port; ISysSockGetSockName reads it back before the
        // client is started.
        SOCKET_ADDRESS a = Loopback(0);
        ASSERT_EQ(itf->ISysSockBind(l, &a, sizeof(a)), ERR_OK);
        ASSERT_EQ(itf->ISysSockListen(l, 2), ERR_OK);
        RTS_I32 alen = sizeof(a);
        ASSERT_EQ(itf->ISysSockGetSockName(l, &a, &alen), ERR_OK);
        // Held to TLS 1.2 because "-cipher" does not govern the TLS 1.3 suites, which could
        // otherwise be negotiated instead.
        TlsPeer client({"s_client", "-connect", "127.0.0.1:" + std::to_string(SysSockNtohs(a.sin_port)), "-tls1_2", "-cipher",
                        "DHE-RSA-AES256-GCM-SHA384"},
                       false);
        RTS_HANDLE c = RTS_INVALID_HANDLE;
        // Accept yields no handle until the client has connected; 500 tries 10 ms apart allow
        // about five seconds.
        for (int i = 0; i < 500 && c == RTS_INVALID_HANDLE; ++i) {
            c = itf->ISysSockAccept(inst, CLASSID_CCmpOpenSSL, l, nullptr, nullptr, &r);
            if (c == RTS_INVALID_HANDLE)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_NE(c, RTS_INVALID_HANDLE);
        char buf[16];
        // Receiving is what drives the server's handshake forward, so it is repeated until the
        // link is established. No data is expected and the interim results are ignored.
        for (int i = 0; i < 500 && TlsConnFromHandle(c)->byLinkState != TLS_LINK_ESTABLISHED; ++i) {
            itf->ISysSockRecv(c, buf, sizeof(buf), 0, &r);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(TlsConnFromHandle(c)->byLinkState, TLS_LINK_ESTABLISHED);
        EXPECT_TRUE(client.WaitFor("DHE-RSA-AES256-GCM-SHA384")) << client.Output();
        // The connection and the listener are closed first, since a context with open connections
        // cannot be freed below.
        itf->ISysSockClose(c);
        itf->ISysSockClose(l);
        CmpOpenSSL__DeleteInstance(inst);
    }
    EXPECT_EQ(TlsFreeContext(ctx), ERR_OK);
    RemoveFromStore(pCert);
    std::filesystem::remove(DhFile());
}

} // namespace
