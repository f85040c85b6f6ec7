// Store handles and certificate handles in the running component: opening and closing the store,
// parsing DER and PEM, the encodings and the thumbprint a handle gives back (checked against the
// command line), the key id of a certificate's key, and releasing handles.
#include "CryptoApiFixture.h"
#include "CertStoreFixture.h"

namespace {

// The tests of this suite share one certificate made on disk and keep no handle between them: each
// opens or parses what it needs and closes it again, so they can run in any order.
class CertHandles : public CryptoApiTest {
protected:
    static void SetUpTestSuite()
    {
        dir_ = CryptoApiEnvironment::Dir() + "/certhandles";
        mkdir(dir_.c_str(), 0700);
        ASSERT_TRUE(MakeCert(dir_, "a", "/O=Beta/CN=Alpha"));
    }
    static inline std::string dir_;
};

TEST_F(CertHandles, StoreOpenedAndClosedOnceWithTheOpenersNumberInTheLog)
{
    // Taken before the open, because both log checks below search from this mark.
    RTS_I64 mark = LogProbeMark();
    RTS_RESULT r = ERR_FAILED;
    // 0x7777 is 30583 in decimal, the number the two log lines must carry.
    RTS_HANDLE h = X509CertStoreOpen(0x7777, &r);
    ASSERT_EQ(r, ERR_OK);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    /* the line is a debug line of the component's filter */
    const bool debugShown = (CmpOpenSSLGetLogFilter().uClassFilter & LOG_DEBUG) != 0;
    EXPECT_EQ(LogProbeContains(mark, "Component 30583 opened the certificate store!"), debugShown);
    // Opened while the first store handle is still open. The two must differ, so that closing h
    // leaves h2 valid until its own close below.
    RTS_HANDLE h2 = X509CertStoreOpen(0x7778, &r);
    EXPECT_NE(h2, h);
    EXPECT_EQ(X509CertStoreClose(h), ERR_OK);
    EXPECT_EQ(LogProbeContains(mark, "Component 30583 closed the certificate store!"), debugShown);
    EXPECT_EQ(X509CertStoreClose(h), ERR_INVALID_HANDLE);
    EXPECT_EQ(X509CertStoreClose(RTS_INVALID_HANDLE), ERR_INVALID_HANDLE);
    EXPECT_EQ(X509CertStoreClose(h2), ERR_OK);
    /* no backend is enumerable */
    EXPECT_EQ(X509CertStoreGetFirstBackend(h2, 0, nullptr), RTS_INVALID_HANDLE);
    // h2 is closed by now, so these answers do not depend on an open store.
    EXPECT_EQ(X509CertStoreGetNextBackend(h2, nullptr, 0, nullptr), RTS_INVALID_HANDLE);
    EXPECT_EQ(X509CertStorGetBackendInfo(h2, nullptr, nullptr), ERR_NOTIMPLEMENTED);
}

TEST_F(CertHandles, ParseGivesHandlesOnlyForOneDerOrPemCertificate)
{
    In der(ReadBytes(dir_ + "/a.der"));
    In pem(ReadBytes(dir_ + "/a.pem"));
    In junk(std::string("not a certificate at all"));
    In empty(std::string(""));
    struct Case {
        RtsByteString *bytes;
        RTS_I16 format;
        RTS_RESULT expected;
    } cases[] = {
        {&der.bs, X509_FORMAT_DER, ERR_OK}, {&pem.bs, X509_FORMAT_PEM, ERR_OK},   {&pem.bs, X509_FORMAT_DER, ERR_FAILED},
        {&der.bs, 2, ERR_FAILED},           {&junk.bs, X509_FORMAT_PEM, ERR_FAILED}, {&empty.bs, X509_FORMAT_DER, ERR_PARAMETER},
        {nullptr, X509_FORMAT_DER, ERR_PARAMETER},
    };
    // The table points at the byte strings inside the In objects above, which therefore have to
    // stay in scope for the whole loop.
    for (const Case &c : cases) {
        // Preset to something other than success, so a call that never writes its result cannot
        // pass as ERR_OK.
        RTS_RESULT r = 99;
        RTS_HANDLE h = X509ParseCertificate(c.bytes, c.format, &r);
        EXPECT_EQ(r, c.expected) << c.format;
        // Result and handle must agree in both directions: a handle exactly when the result is
        // ERR_OK.
        EXPECT_EQ(h != RTS_INVALID_HANDLE, c.expected == ERR_OK);
        if (h != RTS_INVALID_HANDLE) {
            EXPECT_EQ(X509CertClose(h), ERR_OK);
            EXPECT_EQ(X509CertClose(h), ERR_INVALID_HANDLE); /* released at the first close */
        }
    }
}

TEST_F(CertHandles, EncodingsAndThumbprintAgreeWithTheCommandLine)
{
    In der(ReadBytes(dir_ + "/a.der"));
    RTS_RESULT r = ERR_FAILED;
    RTS_HANDLE h = X509ParseCertificate(&der.bs, X509_FORMAT_DER, &r);
    ASSERT_EQ(r, ERR_OK);
    const RTS_UI32 n = static_cast<RTS_UI32>(der.buf.size());

    // With no data pointer the call is a size query: it succeeds and only reports the needed
    // length.
    RtsByteString size = {0, 0, nullptr, 0};
    EXPECT_EQ(X509CertGetBinary(h, X509_FORMAT_DER, &size), ERR_OK);
    EXPECT_EQ(size.ui32Len, n);
    // One byte too few must be refused, and exactly n bytes, tried next, must be enough.
    Out shortOut(static_cast<int>(n) - 1);
    EXPECT_EQ(X509CertGetBinary(h, X509_FORMAT_DER, &shortOut.bs), ERR_BUFFERSIZE);
    Out exact(static_cast<int>(n));
    ASSERT_EQ(X509CertGetBinary(h, X509_FORMAT_DER, &exact.bs), ERR_OK);
    EXPECT_EQ(exact.Content(), der.buf);
    Out pem(4096);
    ASSERT_EQ(X509CertGetBinary(h, X509_FORMAT_PEM, &pem.bs), ERR_OK);
    // The buffer is larger than the text, so only the used length is compared with the file.
    const std::string pemText(pem.buf.begin(), pem.buf.begin() + pem.bs.ui32Len);
    EXPECT_EQ(pemText, ReadBytes(dir_ + "/a.pem"));
    Out tinyPem(100);
    EXPECT_NE(X509CertGetBinary(h, X509_FORMAT_PEM, &tinyPem.bs), ERR_OK); /* no cut-off certificate */
    EXPECT_EQ(X509CertGetBinary(h, 3, &exact.bs), ERR_PARAMETER);
    EXPECT_EQ(X509CertGetBinary(RTS_INVALID_HANDLE, X509_FORMAT_DER, &exact.bs), ERR_INVALID_HANDLE);

    // Starts at 0 and must still be 0 after the size query; only the call that delivers the 20
    // bytes sets the algorithm.
    RTS_I32 algo = 0;
    RtsByteString tpSize = {0, 0, nullptr, 0};
    EXPECT_EQ(X509CertGetThumbprint(h, &algo, &tpSize), ERR_OK);
    EXPECT_EQ(tpSize.ui32Len, 20u);
    EXPECT_EQ(algo, 0);
    Out tp19(19);
    EXPECT_EQ(X509CertGetThumbprint(h, &algo, &tp19.bs), ERR_BUFFERSIZE);
    Out tp(20);
    ASSERT_EQ(X509CertGetThumbprint(h, &algo, &tp.bs), ERR_OK);
    EXPECT_EQ(algo, 0x3002);
    const std::string fingerprint = Fingerprint(dir_, "a.pem");
    EXPECT_EQ(Hex(tp.Content()), fingerprint);
    // 20 bytes give 40 hex digits, and the terminating 0 makes 41; a length of 40 is therefore
    // refused.
    char text[41];
    EXPECT_EQ(X509CertGetThumbprintString(h, 40, text), ERR_FAILED);
    ASSERT_EQ(X509CertGetThumbprintString(h, 41, text), ERR_OK);
    EXPECT_EQ(std::string(text), fingerprint);

    EXPECT_EQ(X509CertClose(h), ERR_OK);
    EXPECT_EQ(X509CertGetThumbprintString(h, 41, text), ERR_INVALID_HANDLE);
}

TEST_F(CertHandles, KeyIdIsTheSha1OfThePublicKeyInfo)
{
    In der(ReadBytes(dir_ + "/a.der"));
    RTS_RESULT r = ERR_FAILED;
    RTS_HANDLE h = X509ParseCertificate(&der.bs, X509_FORMAT_DER, &r);
    ASSERT_EQ(r, ERR_OK);
    RTS_UI8 id[20] = {};
    // X509_get0_pubkey lends the certificate's own key: it is not freed here and must not be used
    // after the handle is closed.
    ASSERT_EQ(X509CertGetKeyId(X509_get0_pubkey(X509CertGetX509(h)), 0x3002, sizeof(id), id), ERR_OK);
    EXPECT_EQ(Hex(Bytes(id, id + 20)), KeyIdHex(dir_, "a.pem"));
    EXPECT_EQ(X509CertGetKeyId(nullptr, 0x3002, sizeof(id), id), ERR_PARAMETER);
    EXPECT_EQ(X509CertGetKeyId(X509_get0_pubkey(X509CertGetX509(h)), 0x3999, sizeof(id), id), ERR_FAILED);
    EXPECT_EQ(X509CertClose(h), ERR_OK);
    // After the close the handle no longer leads to a certificate object.
    EXPECT_EQ(X509CertGetX509(h), nullptr);
}

} // namespace
