// The certificate online service with a user management: its objects and rights, the refusals it
// writes, unknown services refused with 25, and the PKCS#12 key store import and export whose
// password comes from the user management's protocol.
#include "CertServiceFixture.h"

using namespace certsrv;

namespace {

const char *const kObjects[][2] = {
    {"Device.X509", "3"},
    {"Device.X509.ImportCertificate", "2"},
    {"Device.X509.ExportCertificate", "1"},
    {"Device.X509.DeleteCertificate", "2"},
    {"Device.X509.MoveCertificate", "2"},
    {"Device.X509.ListCertificates", "1"},
    {"Device.X509.ListUseCases", "1"},
    {"Device.X509.CreateSelfSignedCertificate", "2"},
    {"Device.X509.CreateCertificateSigningRequest", "1"},
    {"Device.X509.GetStatus", "1"},
    {"Device.X509.ImportPkcs12Keystore", "2"},
    {"Device.X509.ExportPkcs12Keystore", "1"},
};

void GrantAll()
{
    for (const auto &o : kObjects)
        shelldouble::Grant(o[0], kSession, 3);
}

} // namespace

CERTSRV_CASE(CertSrvRights, ObjectsAndRights)
{
    std::map<std::string, RTS_UI32> mine;
    for (const auto &o : shelldouble::S().objects)
        if (o.first.rfind("Device.X509", 0) == 0)
            mine.insert(o);
    std::map<std::string, RTS_UI32> expected;
    for (const auto &o : kObjects)
        expected[o[0]] = static_cast<RTS_UI32>(atoi(o[1]));
    EXPECT_EQ(mine, expected) << "every object but the unknown one, with its rights";

    /* without rights: the user management's refusal goes to the server, nothing runs */
    EmptyStore();
    const std::vector<std::string> tp = MakeCerts("r", 1);
    const std::vector<RTS_UI8> der = FileBytes(Sys().dir + "/r0.der");
    const int errorsBefore = shelldouble::S().accessErrors;
    Answer a = Ask(X509SRV_IMPORT_CERT, Req().U32(1, 2).Bytes(5, der).Done());
    EXPECT_FALSE(a.raw.finished);
    EXPECT_EQ(a.raw.handlerResult, ERR_NO_ACCESS_RIGHTS);
    EXPECT_EQ(shelldouble::S().accessErrors, errorsBefore + 1);
    EXPECT_TRUE(ListThumbprints(X509_TRUST_LEVEL_TRUSTED).empty());
    /* reading rights do not allow changes */
    shelldouble::Grant("Device.X509.ImportCertificate", kSession, 1);
    EXPECT_EQ(Ask(X509SRV_IMPORT_CERT, Req().U32(1, 2).Bytes(5, der).Done()).raw.handlerResult, ERR_NO_ACCESS_RIGHTS);
    shelldouble::Grant("Device.X509.ImportCertificate", kSession, 2);
    EXPECT_EQ(Ask(X509SRV_IMPORT_CERT, Req().U32(1, 2).Bytes(5, der).Done()).result, 0);
    EXPECT_EQ(ListThumbprints(X509_TRUST_LEVEL_TRUSTED), std::vector<std::string>{tp[0]});
    /* another session holds nothing */
    EXPECT_EQ(Ask(X509SRV_LIST_CERTS, Req().U32(1, 2).Done(), 8192, kSession + 1).raw.handlerResult, ERR_NO_ACCESS_RIGHTS);
    /* services without an object: 25 with the unknown object, asked of nobody */
    GrantAll();
    for (RTS_UI16 service : {0, 8, 12}) {
        const int questions = shelldouble::S().accessQuestions;
        Answer u = Ask(service, {});
        EXPECT_FALSE(u.raw.finished) << service;
        EXPECT_EQ(u.raw.handlerResult, ERR_PERMISSION_DENIED) << service;
        EXPECT_EQ(shelldouble::S().accessQuestions, questions) << service;
    }
    /* with its rights a change runs whatever anonymous administration says */
    EXPECT_EQ(Ask(X509SRV_DELETE_CERT, Req().U32(1, 2).Bytes(4, HexBytes(tp[0])).Done()).result, 0);
    EXPECT_TRUE(ListThumbprints(X509_TRUST_LEVEL_TRUSTED).empty());
}

CERTSRV_CASE(CertSrvRights, Pkcs12ThroughTheProtocol)
{
    GrantAll();
    EmptyStore();
    ASSERT_TRUE(MakeCert(Sys().dir, "p", "/CN=Keystore"));
    bool ok = false;
    Sh(Sys().dir, "openssl pkcs12 -export -in p.pem -inkey p.key -out p.p12 -passout pass:" + D().password, &ok);
    ASSERT_TRUE(ok);
    const std::string tp = Fingerprint(Sys().dir, "p.pem");
    /* import, exportable key */
    const int calls = D().protocolCalls;
    Answer a = Ask(X509SRV_IMPORT_P12, Req().Bytes(29, FileBytes(Sys().dir + "/p.p12")).Raw(30, "\1", 1).Done());
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(D().protocolCalls, calls + 1);
    EXPECT_EQ(a.ids(), std::vector<RTS_UI32>{0x70}) << "the protocol's tag follows the result";
    EXPECT_EQ(ListThumbprints(X509_TRUST_LEVEL_OWN), std::vector<std::string>{tp});
    EXPECT_EQ(Ask(X509SRV_IMPORT_P12, Req().U32(30, 1).Done()).result, ERR_PARAMETER) << "no key store";
    /* export: a key store the command line opens with the protocol's password */
    a = Ask(X509SRV_EXPORT_P12, Req().Bytes(4, HexBytes(tp)).Done());
    EXPECT_EQ(a.result, 0);
    ASSERT_EQ(a.ids(), (std::vector<RTS_UI32>{0x70, X509SRV_TAG_P12}));
    const std::vector<RTS_UI8> &p12 = a.tags[1].data;
    std::ofstream(Sys().dir + "/back.p12", std::ios::binary).write(reinterpret_cast<const char *>(p12.data()), p12.size());
    const std::string back = Sh(Sys().dir, "openssl pkcs12 -in back.p12 -nokeys -clcerts -passin pass:" + D().password +
                                               " | openssl x509 -noout -fingerprint -sha1", &ok);
    EXPECT_TRUE(ok) << back;
    std::string hex;
    for (char c : back.substr(back.find('=') + 1))
        if (isxdigit(static_cast<unsigned char>(c)))
            hex += static_cast<char>(tolower(c));
    EXPECT_EQ(hex, tp);
    /* a reply too small for the key store keeps the result and the protocol's tags only */
    a = Ask(X509SRV_EXPORT_P12, Req().Bytes(4, HexBytes(tp)).Done(), 64);
    EXPECT_NE(a.result, 0);
    EXPECT_EQ(a.Find(X509SRV_TAG_P12), nullptr);
    EXPECT_EQ(Ask(X509SRV_EXPORT_P12, Req().Bytes(4, HexBytes(std::string(40, '0'))).Done()).result, ERR_NO_OBJECT);
    EmptyStore();
}

SCENARIO(CertServiceRights)
{
    return RunGroup("CertSrvRights", true);
}

TEST(CertService, RightsOfAUserManagement)
{
    ScenarioOutcome o = RunScenario("CertServiceRights", {}, 180);
    EXPECT_EQ(o.status, 0) << o.output;
}
