// The recheck request of the validity check (event 0x1000A of provider 2): no component provides
// it, so the store registers once the event is created, lets go when it is deleted, and a posted
// request makes the next communication cycle run the check before its 24 hours are over.
#include "CryptoApiFixture.h"
#include "CertStoreFixture.h"
#include "ComponentIds.h"

namespace {

struct ValidityEvents {
    static inline std::vector<std::string> thumbprints;
    static void Seen(EVENT_PARAM *p)
    {
        if (p != nullptr && p->EventId == X509CERTSTORE_EVT_VALIDITY && p->CmpIdProvider == CMPID_CmpOpenSSL && p->pParameter != nullptr)
            thumbprints.push_back(static_cast<X509CertValidityEventParam *>(p->pParameter)->pszThumbprint);
    }
};

class CertRecheck : public CryptoApiTest {};

TEST_F(CertRecheck, RegisteredWhenCreatedAndRunsTheCheckAtTheNextCycle)
{
    const std::string dir = CryptoApiEnvironment::Dir() + "/certrecheck";
    mkdir(dir.c_str(), 0700);
    ASSERT_TRUE(MakeCert(dir, "rc", "/CN=Recheck-S"));
    RTS_RESULT r = ERR_FAILED;
    RTS_HANDLE store = X509CertStoreOpen(CMPID_CmpOpenSSL, &r);
    In der(ReadBytes(dir + "/rc.der"));
    RTS_HANDLE cert = X509ParseCertificate(&der.bs, X509_FORMAT_DER, &r);
    ASSERT_EQ(X509CertStoreAddCert(store, RTS_INVALID_HANDLE, cert, X509_TRUST_LEVEL_OWN), ERR_OK);
    X509CertNameEntry cn = {};
    ASSERT_EQ(RtsOIDCreate("2.5.4.3", &cn.oid), ERR_OK);
    cn.pszValue = const_cast<char *>("Recheck-S");
    X509CertInfo info;
    ASSERT_EQ(X509CertInfoInit(&info, sizeof(info)), ERR_OK);
    info.subject = {1, &cn};
    RTS_HANDLE reg = X509CertStoreRegister(store, 0x7A01, &info, &r);
    ASSERT_EQ(r, ERR_OK);
    const std::string tp = Fingerprint(dir, "rc.pem");
    RTS_HANDLE hValidity = EventOpen(X509CERTSTORE_EVT_VALIDITY, CMPID_CmpOpenSSL, &r);
    ASSERT_EQ(r, ERR_OK);
    EventRegisterCallbackFunction(hValidity, ValidityEvents::Seen, 0);
    auto reported = [&] {
        const auto n = std::count(ValidityEvents::thumbprints.begin(), ValidityEvents::thumbprints.end(), tp);
        ValidityEvents::thumbprints.clear();
        return n;
    };

    X509CertStoreHook(CH_COMM_CYCLE, 0, 0); /* whatever check is due now */
    reported();
    X509CertStoreHook(CH_COMM_CYCLE, 0, 0);
    EXPECT_EQ(reported(), 0) << "the next check is a day away";

    /* this test program starts the crypto component alone: the event manager's own events (which
       report creations) are made here, and the store's registration is done again as at CH_INIT3 */
    ASSERT_EQ(CmpEventMgr__HookFunction(CH_INIT, 0, 0), ERR_OK);
    X509CertStoreRecheckUnregister();
    X509CertStoreRecheckRegister();
    EXPECT_FALSE(X509CertStoreRecheckRegistered());
    RTS_HANDLE hRecheck = EventCreate(0x1000A, 2, &r);
    ASSERT_EQ(r, ERR_OK);
    EXPECT_TRUE(X509CertStoreRecheckRegistered());
    EXPECT_EQ(EventRegisteredCallbacks(hRecheck, &r), 1u);
    EXPECT_EQ(EventPost2(hRecheck, 1, 1, nullptr), ERR_OK);
    X509CertStoreHook(CH_COMM_CYCLE, 0, 0);
    EXPECT_EQ(reported(), 1);
    X509CertStoreHook(CH_COMM_CYCLE, 0, 0);
    EXPECT_EQ(reported(), 0);

    /* deleted and created again: registered again, once */
    EXPECT_EQ(EventDelete(hRecheck), ERR_OK);
    EXPECT_FALSE(X509CertStoreRecheckRegistered());
    hRecheck = EventCreate(0x1000A, 2, &r);
    EXPECT_TRUE(X509CertStoreRecheckRegistered());
    EXPECT_EQ(EventRegisteredCallbacks(hRecheck, &r), 1u);
    EXPECT_EQ(EventDelete(hRecheck), ERR_OK);

    EventUnregisterCallbackFunction(hValidity, ValidityEvents::Seen);
    EventClose(hValidity);
    EXPECT_EQ(X509CertStoreUnregister(store, reg), ERR_OK);
    RtsOIDClear(&cn.oid);
    EXPECT_EQ(X509CertStoreRemoveCert(store, RTS_INVALID_HANDLE, cert, 0), ERR_OK);
    X509CertClose(cert);
    EXPECT_EQ(X509CertStoreClose(store), ERR_OK);
}

} // namespace
