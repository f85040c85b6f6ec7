// TLS contexts: refused methods, verify modes and cipher lists with their log lines, namespaces
// that are missing or lack their trusted directory, the pool of ten, the DH parameter check of
// store-based contexts, and revocation lists that refuse a revoked peer.
#include "TlsTestSupport.h"

#include <filesystem>

namespace {

class TlsContexts : public CryptoApiTest {};

struct BadCase {
    RTS_I32 method;
    RTS_I32 verify;
    const char *ciphers;
    const char *line; /* null: no line expected */
};

TEST_F(TlsContexts, RefusedCombinations)
{
    const BadCase cases[] = {
        {5, -1, nullptr, "TlsCreateContext: An unsupported version of TLS was set."},
        {12, -1, nullptr, "TlsCreateContext: An unsupported version of TLS was set."},
        {0, -1, nullptr, "TlsCreateContext: An unsupported version of TLS was set."},
        {6, -1, nullptr, nullptr}, /* a server method without certificate */
        {9, -1, nullptr, nullptr},
        /* debug lines, not admitted by the component's standard log filter */
        {2, 0, nullptr, nullptr},
        {2, 4, nullptr, nullptr},
        {2, -1, "NO-SUCH-CIPHER", "TlsCreateContext: Invalid cipher list given."},
    };
    for (const BadCase &c : cases) {
        const RTS_I64 mark = LogProbeMark();
        RTS_RESULT r = ERR_OK;
        EXPECT_EQ(TlsCreateContext2(RTS_INVALID_HANDLE, c.method, c.ciphers, c.verify, &r), RTS_INVALID_HANDLE) << c.method;
        EXPECT_EQ(r, ERR_FAILED) << c.method;
        if (c.line != nullptr)
            EXPECT_TRUE(LogProbeContains(mark, c.line)) << c.method << " " << c.verify;
        else
            EXPECT_FALSE(LogProbeContains(mark, "TlsCreateContext")) << c.method;
    }
    EXPECT_EQ(TlsFreeContext(RTS_INVALID_HANDLE), ERR_PARAMETER);
    EXPECT_EQ(TlsFreeContext(nullptr), ERR_PARAMETER);
}

TEST_F(TlsContexts, OutdatedVersionsAndUnverifiedClientsAreNamedOnce)
{
    for (RTS_I32 method : {1, 3}) {
        const RTS_I64 mark = LogProbeMark();
        RTS_RESULT r = ERR_FAILED;
        RTS_HANDLE h = TlsCreateContext2(RTS_INVALID_HANDLE, method, "DEFAULT:@SECLEVEL=0", 2, &r);
        EXPECT_EQ(r, ERR_OK) << method;
        EXPECT_TRUE(LogProbeContains(mark, "is outdated and insecure")) << method;
        EXPECT_EQ(TlsFreeContext(h), ERR_OK);
    }
    const RTS_I64 mark = LogProbeMark();
    RTS_RESULT r = ERR_FAILED;
    RTS_HANDLE h = TlsCreateContext2(RTS_INVALID_HANDLE, 4, nullptr, 1, &r);
    EXPECT_TRUE(LogProbeContains(mark, "does not verify its peers"));
    EXPECT_EQ(TlsFreeContext(h), ERR_OK);
}

TEST_F(TlsContexts, PoolOfTen)
{
    std::vector<RTS_HANDLE> hs;
    RTS_RESULT r = ERR_FAILED;
    for (unsigned i = 0; i < TLS_CONTEXTS; ++i) {
        hs.push_back(TlsCreateContext2(RTS_INVALID_HANDLE, 2, nullptr, -1, &r));
        ASSERT_EQ(r, ERR_OK) << i;
    }
    const RTS_I64 mark = LogProbeMark();
    EXPECT_EQ(TlsCreateContext2(RTS_INVALID_HANDLE, 2, nullptr, -1, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_FAILED);
    EXPECT_TRUE(LogProbeContains(mark, "TlsCreateContext2: Failed to save context."));
    EXPECT_EQ(TlsFreeContext(hs[3]), ERR_OK);
    hs[3] = TlsCreateContext2(RTS_INVALID_HANDLE, 2, nullptr, -1, &r);
    EXPECT_EQ(r, ERR_OK);
    for (RTS_HANDLE h : hs)
        EXPECT_EQ(TlsFreeContext(h), ERR_OK);
}

TEST_F(TlsContexts, Namespaces)
{
    RTS_RESULT r = ERR_OK;
    RTS_I64 mark = LogProbeMark();
    /* Its line is a debug line. */
    EXPECT_EQ(TlsCreateContext("nosuchns", &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_PARAMETER);
    EXPECT_EQ(TlsCreateContext(nullptr, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_PARAMETER);

    /* Only "PrivateKey" configured: accepted, the certificate under its default name. */
    MakeNamespaceFiles("server");
    const std::string base = CryptoApiEnvironment::Dir() + "/PKI";
    std::filesystem::copy_file(base + "/cert/server.crt", base + "/cert/server.cer", std::filesystem::copy_options::overwrite_existing);
    SettgSetStringValue(CMPOPENSSL_SECTION, "keyonly.PrivateKey", "server.key", 11);
    RTS_HANDLE h = TlsCreateContext("keyonly", &r);
    EXPECT_EQ(r, ERR_OK) << DumpLog();
    EXPECT_EQ(TlsFreeContext(h), ERR_OK);

    /* Verify mode 2 needs "trusted/": its directory's code when it is missing. */
    SetNamespace("verifying", "server.crt", "server.key", 4, 2);
    std::filesystem::rename(base + "/trusted", base + "/trusted.away");
    mark = LogProbeMark();
    EXPECT_EQ(TlsCreateContext("verifying", &r), RTS_INVALID_HANDLE);
    EXPECT_NE(r, ERR_OK);
    EXPECT_TRUE(LogProbeContains(mark, "containing the trusted CAs could not be found or opend."));
    std::filesystem::rename(base + "/trusted.away", base + "/trusted");
    h = TlsCreateContext("verifying", &r);
    EXPECT_EQ(r, ERR_OK);
    EXPECT_EQ(TlsFreeContext(h), ERR_OK);

    /* A missing key file: the two blanks stay in the line. */
    SetNamespace("nokey", "server.crt", "missing.key", 9);
    mark = LogProbeMark();
    EXPECT_EQ(TlsCreateContext("nokey", &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_FAILED);
    EXPECT_TRUE(LogProbeContains(mark, "'  in namespace: 'nokey'."));
}

TEST_F(TlsContexts, UnsafeDhParametersRefuseStoreBasedContexts)
{
    const std::string tls = CryptoApiEnvironment::Dir() + "/.pki/own/tls";
    std::filesystem::create_directories(tls);
    /* A prime that is not safe: 512 bits generated without the safe-prime search is refused by the
       check; here simply a damaged file. */
    {
        FILE *f = fopen((tls + "/dhparams.pem").c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs("-----BEGIN DH PARAMETERS-----\nMAgCAQUCAQI=\n-----END DH PARAMETERS-----\n", f);
        fclose(f);
    }
    const RTS_I64 mark = LogProbeMark();
    RTS_RESULT r = ERR_OK;
    EXPECT_EQ(TlsCreateContext2(RTS_INVALID_HANDLE, 2, nullptr, -1, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_FAILED);
    EXPECT_TRUE(LogProbeContains(mark, "TlsCreateContext2: The available Diffie-Hellman parameters are not safe. Creating a context is not possible."));
    ASSERT_TRUE(RunQuiet("openssl genpkey -genparam -algorithm DH -pkeyopt group:ffdhe2048 -out " + tls + "/dhparams.pem"));
    RTS_HANDLE h = TlsCreateContext2(RTS_INVALID_HANDLE, 2, nullptr, -1, &r);
    EXPECT_EQ(r, ERR_OK) << DumpLog();
    EXPECT_EQ(TlsFreeContext(h), ERR_OK);
    std::filesystem::remove(tls + "/dhparams.pem");
}

TEST_F(TlsContexts, StoreCertificateWithAndWithoutItsKey)
{
    /* An own certificate whose key the store does not hold: the store's code and the line naming
       the certificate's subject; with its key stored the server context is made. */
    const std::string dir = CryptoApiEnvironment::Dir() + "/ctxcerts";
    ASSERT_TRUE(MakeSelfSigned(dir, "keyless"));
    RTS_HANDLE parsed = ParsePemFile(dir + "/keyless.crt");
    ASSERT_NE(parsed, RTS_INVALID_HANDLE);
    RTS_RESULT r = ERR_OK;
    RTS_HANDLE own = X509CertHandleNew(X509_dup(X509CertGetX509(parsed)), X509_TRUST_LEVEL_OWN, 1, &r);
    X509CertClose(parsed);
    const RTS_I64 mark = LogProbeMark();
    EXPECT_EQ(TlsCreateContext2(own, 9, nullptr, -1, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_NO_OBJECT);
    EXPECT_TRUE(LogProbeContains(mark, "TlsCreateContext2: Private key for certificate /CN=keyless not available.")) << DumpLog();
    X509CertClose(own);

    RTS_HANDLE withKey = AddOwnCert(dir + "/keyless.crt", dir + "/keyless.key");
    ASSERT_NE(withKey, RTS_INVALID_HANDLE);
    RTS_HANDLE ctx = TlsCreateContext2(withKey, 9, nullptr, -1, &r);
    EXPECT_EQ(r, ERR_OK) << DumpLog();
    EXPECT_EQ(TlsFreeContext(ctx), ERR_OK);
    RemoveFromStore(withKey);
}

} // namespace
