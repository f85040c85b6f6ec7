// The certificate online service on the store's certificates, driven through the server double:
// import (DER as `openssl x509 -outform DER` writes it), export, delete with and without the key,
// move with its destination checked first and a failed add undone, listings into small replies
// with whole entries only, refused requests, and the refusal of store changes without a user
// management unless anonymous administration is switched on.
#include "CertServiceFixture.h"

#include <filesystem>

using namespace certsrv;

namespace {

// Starts a request with the trust level tag and returns it by value, so the callers can chain
// further tags onto it. In the plain numbers used below, 2 is the trusted level and 4 the
// quarantine.
Req Level(RTS_UI32 level)
{
    Req q;
    q.U32(X509SRV_TAG_TRUST_LEVEL, level);
    return q;
}

/* Import of "<stem>.der" at a level. */
Answer Import(const std::string &stem, RTS_UI32 level)
{
    // The file must have been written by MakeCerts before: MakeCerts("a", 2) leaves a0.der and
    // a1.der, whose stems are "a0" and "a1".
    return Ask(X509SRV_IMPORT_CERT, Level(level).Bytes(X509SRV_TAG_CERT, FileBytes(Sys().dir + "/" + stem + ".der")).Done());
}

// Sorted, so that comparisons do not depend on the order in which the store lists its
// certificates.
std::vector<std::string> Listed(X509TrustLevel level)
{
    return Sorted(ListThumbprints(level));
}

// Each case sets the value it needs, since the one before may have left another. A change counts
// from the next request on. ASSERT_EQ requires a function returning void, and on failure it leaves
// only this helper, not the calling case.
void SetAnonymous(int v)
{
    ASSERT_EQ(ERR_OK, SettgSetIntValue("CmpDevice", "AnonymousAdministration", v, 10));
}

} // namespace

CERTSRV_CASE(CertSrvStore, ImportExportDeleteMove)
{
    SetAnonymous(1);
    EmptyStore();
    const std::vector<std::string> tp = MakeCerts("a", 2);
    Answer a = Import("a0", X509_TRUST_LEVEL_TRUSTED);
    // A finished reply was written by the service's handler and has a result. Requests refused
    // earlier are not finished and are judged by handlerResult instead.
    ASSERT_TRUE(a.raw.finished);
    EXPECT_EQ(a.result, 0);
    EXPECT_TRUE(a.tags.empty());
    EXPECT_EQ(Import("a0", X509_TRUST_LEVEL_TRUSTED).result, ERR_DUPLICATE);
    // The refused second import has neither added a second entry nor removed the first.
    EXPECT_EQ(Listed(X509_TRUST_LEVEL_TRUSTED), std::vector<std::string>{tp[0]});

    /* export: the bytes the command line wrote */
    a = Ask(X509SRV_EXPORT_CERT, Level(X509_TRUST_LEVEL_TRUSTED).Bytes(X509SRV_TAG_THUMBPRINT, HexBytes(tp[0])).Done());
    EXPECT_EQ(a.result, 0);
    ASSERT_EQ(a.ids(), std::vector<RTS_UI32>{X509SRV_TAG_CERT});
    std::vector<RTS_UI8> der = FileBytes(Sys().dir + "/a0.der");
    // The exported content may be longer than the file because it is filled up to a multiple of
    // four: 790 bytes would arrive as 792. So the file is compared as a prefix only.
    ASSERT_GE(a.tags[0].data.size(), der.size());
    EXPECT_TRUE(std::equal(der.begin(), der.end(), a.tags[0].data.begin()));
    EXPECT_EQ(a.tags[0].data.size() % 4, 0u) << "content padded to 4";
    // A thumbprint is looked up only at the level named in the request. The certificate is
    // trusted, so asking for it among the untrusted finds nothing.
    EXPECT_EQ(Ask(X509SRV_EXPORT_CERT, Level(X509_TRUST_LEVEL_UNTRUSTED).Bytes(X509SRV_TAG_THUMBPRINT, HexBytes(tp[0])).Done()).result,
              ERR_NO_OBJECT);

    /* move trusted -> quarantine, then delete there */
    a = Ask(X509SRV_MOVE_CERT, Level(X509_TRUST_LEVEL_TRUSTED)
                                   .Bytes(X509SRV_TAG_THUMBPRINT, HexBytes(tp[0]))
                                   .U32(X509SRV_TAG_DEST_TRUST_LEVEL, X509_TRUST_LEVEL_QUARANTINE)
                                   .Done());
    EXPECT_EQ(a.result, 0);
    // Both ends are checked, because a move that only copied would still pass the check of the
    // destination.
    EXPECT_TRUE(Listed(X509_TRUST_LEVEL_TRUSTED).empty());
    EXPECT_EQ(Listed(X509_TRUST_LEVEL_QUARANTINE), std::vector<std::string>{tp[0]});
    a = Ask(X509SRV_DELETE_CERT, Level(X509_TRUST_LEVEL_QUARANTINE).Bytes(X509SRV_TAG_THUMBPRINT, HexBytes(tp[0])).Done());
    EXPECT_EQ(a.result, 0);
    EXPECT_TRUE(Listed(X509_TRUST_LEVEL_QUARANTINE).empty());
    EXPECT_EQ(Ask(X509SRV_DELETE_CERT, Level(X509_TRUST_LEVEL_QUARANTINE).Bytes(X509SRV_TAG_THUMBPRINT, HexBytes(tp[0])).Done()).result,
              ERR_NO_OBJECT);
}

CERTSRV_CASE(CertSrvStore, DeleteWithTag23RemovesTheKeyFile)
{
    SetAnonymous(1);
    EmptyStore();
    /* an own certificate with its key, made by the store itself */
    Desc d;
    // The import service brings in a certificate without its key, so the store has to make this
    // one itself for a key file to exist.
    d.Subject(kOidCN, "KeyGoes").Valid(-1, 30);
    RTS_RESULT r = ERR_FAILED;
    RTS_HANDLE h = X509CertCreateSelfSigned(Sys().hStore, 0, &d.info, 2048, &r);
    ASSERT_EQ(r, ERR_OK);
    char tp[128] = {};
    X509CertGetThumbprintString(h, sizeof(tp), tp);
    X509CertClose(h);
    const std::string keyDir = Sys().dir + "/.pki/own/key";
    // Counts the key files on disk rather than asking the store, so the checks see whether the
    // file itself is gone.
    auto keys = [&] {
        size_t n = 0;
        for (const auto &e : std::filesystem::directory_iterator(keyDir))
            n += e.is_regular_file() ? 1 : 0;
        return n;
    };
    const size_t before = keys();
    ASSERT_GE(before, 1u);
    /* tag 23 of another size is passed over: the key stays */
    Answer a = Ask(X509SRV_DELETE_CERT, Level(X509_TRUST_LEVEL_OWN).Bytes(X509SRV_TAG_THUMBPRINT, HexBytes(tp)).Raw(X509SRV_TAG_DELETE_KEY, "\1\0", 2).Done());
    EXPECT_EQ(a.result, 0);
    // The certificate is deleted but its key file remains. This leftover is still counted in the
    // second half.
    EXPECT_EQ(keys(), before);
    /* again with the key */
    h = X509CertCreateSelfSigned(Sys().hStore, 0, &d.info, 2048, &r);
    ASSERT_EQ(r, ERR_OK);
    X509CertGetThumbprintString(h, sizeof(tp), tp);
    X509CertClose(h);
    // Taken after the second certificate was made, so it covers the leftover key and the new one.
    // The deletion below must lower it by exactly one.
    const size_t withSecond = keys();
    // The tag carries the value 0 and the key is deleted all the same: a tag of four bytes is
    // enough, whatever its value.
    a = Ask(X509SRV_DELETE_CERT, Level(X509_TRUST_LEVEL_OWN).Bytes(X509SRV_TAG_THUMBPRINT, HexBytes(tp)).U32(X509SRV_TAG_DELETE_KEY, 0).Done());
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(keys(), withSecond - 1) << "the key file is gone";
    EXPECT_TRUE(Listed(X509_TRUST_LEVEL_OWN).empty());
}

CERTSRV_CASE(CertSrvStore, MoveChecksTheDestinationFirstAndUndoesAFailedAdd)
{
    SetAnonymous(1);
    EmptyStore();
    const std::vector<std::string> tp = MakeCerts("m", 1);
    ASSERT_EQ(Import("m0", X509_TRUST_LEVEL_UNTRUSTED).result, 0);
    // Each row adds only its destination to a request that is otherwise valid, so the refusal can
    // come from nothing else.
    struct Case {
        const char *what;
        std::function<void(Req &)> dest;
    } cases[] = {
        {"no destination", [](Req &) {}},
        {"destination 5", [](Req &q) { q.U32(X509SRV_TAG_DEST_TRUST_LEVEL, X509_TRUST_LEVEL_NONE); }},
        {"destination 0", [](Req &q) { q.U32(X509SRV_TAG_DEST_TRUST_LEVEL, 0); }},
        {"destination of 2 bytes", [](Req &q) { q.Raw(X509SRV_TAG_DEST_TRUST_LEVEL, "\2\0", 2); }},
        {"destination twice", [](Req &q) { q.U32(X509SRV_TAG_DEST_TRUST_LEVEL, 2).U32(X509SRV_TAG_DEST_TRUST_LEVEL, 2); }},
    };
    for (auto &c : cases) {
        // Level and thumbprint name a certificate that really exists at the source. If the
        // destination were checked after the removal, the listing below would come back empty.
        Req q = Level(X509_TRUST_LEVEL_UNTRUSTED);
        q.Bytes(X509SRV_TAG_THUMBPRINT, HexBytes(tp[0]));
        c.dest(q);
        EXPECT_EQ(Ask(X509SRV_MOVE_CERT, q.Done()).result, ERR_PARAMETER) << c.what;
        EXPECT_EQ(Listed(X509_TRUST_LEVEL_UNTRUSTED), std::vector<std::string>{tp[0]}) << c.what << ": nothing lost";
    }
    /* the same certificate at the destination already: the add fails with 18, which is answered, and the
       certificate is back at its source */
    ASSERT_EQ(Import("m0", X509_TRUST_LEVEL_TRUSTED).result, 0);
    Answer a = Ask(X509SRV_MOVE_CERT, Level(X509_TRUST_LEVEL_UNTRUSTED)
                                          .Bytes(X509SRV_TAG_THUMBPRINT, HexBytes(tp[0]))
                                          .U32(X509SRV_TAG_DEST_TRUST_LEVEL, X509_TRUST_LEVEL_TRUSTED)
                                          .Done());
    // The move answers with the error of the failed add, not with the outcome of putting the
    // certificate back.
    EXPECT_EQ(a.result, ERR_DUPLICATE);
    EXPECT_EQ(Listed(X509_TRUST_LEVEL_UNTRUSTED), std::vector<std::string>{tp[0]});
    // The listing alone could be served from memory; the file shows that the certificate was also
    // restored on disk.
    EXPECT_TRUE(std::filesystem::exists(Sys().dir + "/.pki/untrusted/" + tp[0] + ".der")) << "its file is back too";
    // The copy that was at the destination before is untouched and still there once.
    EXPECT_EQ(Listed(X509_TRUST_LEVEL_TRUSTED), std::vector<std::string>{tp[0]});
}

CERTSRV_CASE(CertSrvStore, BadRequestsChangeNothing)
{
    SetAnonymous(1);
    EmptyStore();
    const std::vector<std::string> tp = MakeCerts("b", 1);
    const std::vector<RTS_UI8> der = FileBytes(Sys().dir + "/b0.der");
    const std::vector<RTS_UI8> thumb = HexBytes(tp[0]);
    // A tag that contains other tags. The trust level is inside it and not at the top, where the
    // service expects plain tags.
    online::Body complexBody;
    complexBody.Open(0x81).U32(1, 2).Close();
    // The rows separate two kinds of refusal: a malformed or missing parameter gives
    // ERR_PARAMETER, while a certificate that is absent or cannot be parsed gives
    // ERR_INVALID_HANDLE.
    struct Case {
        const char *what;
        RTS_UI16 service;
        std::vector<RTS_UI8> body;
        int result;
    } cases[] = {
        {"import: trust level of 2 bytes", X509SRV_IMPORT_CERT, Req().Raw(1, "\2\0", 2).Bytes(5, der).Done(), ERR_PARAMETER},
        {"import: no trust level", X509SRV_IMPORT_CERT, Req().Bytes(5, der).Done(), ERR_PARAMETER},
        {"import: trust level 6", X509SRV_IMPORT_CERT, Level(6).Bytes(5, der).Done(), ERR_PARAMETER},
        {"import: trust level twice", X509SRV_IMPORT_CERT, Level(2).U32(1, 2).Bytes(5, der).Done(), ERR_PARAMETER},
        {"import: certificate twice", X509SRV_IMPORT_CERT, Level(2).Bytes(5, der).Bytes(5, der).Done(), ERR_PARAMETER},
        {"import: no certificate", X509SRV_IMPORT_CERT, Level(2).Done(), ERR_INVALID_HANDLE},
        {"import: garbage certificate", X509SRV_IMPORT_CERT, Level(2).Text(5, "not a certificate").Done(), ERR_INVALID_HANDLE},
        {"import: empty tag", X509SRV_IMPORT_CERT, Level(2).Raw(5, "", 0).Bytes(5, der).Done(), ERR_PARAMETER},
        {"import: nested tag", X509SRV_IMPORT_CERT, complexBody.Done(), ERR_PARAMETER},
        {"export: tag 8", X509SRV_EXPORT_CERT, Level(2).Bytes(4, thumb).U32(8, 1).Done(), ERR_PARAMETER},
        {"export: thumbprint twice", X509SRV_EXPORT_CERT, Level(2).Bytes(4, thumb).Bytes(4, thumb).Done(), ERR_PARAMETER},
        {"export: short thumbprint", X509SRV_EXPORT_CERT, Level(2).Raw(4, thumb.data(), 19).Done(), ERR_PARAMETER},
        {"export: no thumbprint", X509SRV_EXPORT_CERT, Level(2).Done(), ERR_PARAMETER},
        {"delete: trust level 9", X509SRV_DELETE_CERT, Level(9).Bytes(4, thumb).Done(), ERR_PARAMETER},
        {"list: trust level of 8 bytes", X509SRV_LIST_CERTS, Req().U32(1, 2).U32(1, 0).Done(), ERR_PARAMETER},
    };
    // The store is empty when the loop starts, so a certificate at one of the levels 1 to 4 would
    // be the trace of a request that was refused too late.
    for (auto &c : cases) {
        Answer a = Ask(c.service, c.body);
        // These refusals come from the handler itself: the reply is finished and holds the result
        // and no other tag.
        EXPECT_TRUE(a.raw.finished) << c.what;
        EXPECT_EQ(a.result, c.result) << c.what;
        EXPECT_TRUE(a.tags.empty()) << c.what;
        for (X509TrustLevel l = 1; l <= 4; l++)
            EXPECT_TRUE(Listed(l).empty()) << c.what;
    }
    /* an import ignores a tag 8 */
    EXPECT_EQ(Ask(X509SRV_IMPORT_CERT, Level(2).U32(8, 1).Bytes(5, der).Done()).result, 0);
    // The same tag 8 makes the export in the table fail, so the two services differ on purpose
    // here. The listing shows that the import really ran.
    EXPECT_EQ(Listed(X509_TRUST_LEVEL_TRUSTED), std::vector<std::string>{tp[0]});
    /* services without a handler: the server's error reply with 770 */
    for (RTS_UI16 service : {0, 8, 12, 200}) {
        Answer a = Ask(service, Level(2).Done());
        // Without a handler nobody finishes the reply, so the error is found in handlerResult and
        // not in a result tag.
        EXPECT_FALSE(a.raw.finished) << service;
        EXPECT_EQ(a.raw.handlerResult, SRV_ERR_UNKNOWN_SERVICE) << service;
    }
    /* a reply too small for the result tag stays empty */
    Answer tiny = Ask(X509SRV_LIST_CERTS, Level(2).Done(), 2);
    EXPECT_TRUE(tiny.raw.finished);
    // Two bytes cannot hold even the result, and no part of the tag is written. The reply still
    // counts as finished.
    EXPECT_TRUE(tiny.raw.body.empty());
}

CERTSRV_CASE(CertSrvStore, ThirtyCertificatesInSmallReplies)
{
    SetAnonymous(1);
    EmptyStore();
    const std::vector<std::string> tp = MakeCerts("l", 30);
    for (int i = 0; i < 30; i++)
        ASSERT_EQ(Import("l" + std::to_string(i), X509_TRUST_LEVEL_UNTRUSTED).result, 0) << i;
    std::vector<std::string> seen;
    std::vector<RTS_UI8> last;
    int replies = 0;
    // The bound ends the test if the continuation stops advancing. Since a full reply holds at
    // least one entry, 30 certificates need about 30 requests at worst, well below 40.
    for (int guard = 0; guard < 40; guard++) {
        Req q = Level(X509_TRUST_LEVEL_UNTRUSTED);
        // The first request has no thumbprint and starts at the beginning. The later ones send the
        // last thumbprint received, and the listing goes on behind it.
        if (!last.empty())
            q.Bytes(X509SRV_TAG_THUMBPRINT, last);
        Answer a = Ask(X509SRV_LIST_CERTS, q.Done(), 2048);
        replies++;
        ASSERT_TRUE(a.result == 0 || a.result == ERR_REPLY_FULL) << a.result;
        ASSERT_EQ(a.tags.size() % 2, 0u) << "whole certificate/thumbprint pairs only";
        // Entries are two tags in a row, certificate then thumbprint, hence the step of 2. A pair
        // cut off at the end would have failed the check for an even count.
        for (size_t k = 0; k < a.tags.size(); k += 2) {
            ASSERT_EQ(a.tags[k].id, X509SRV_TAG_CERT);
            ASSERT_EQ(a.tags[k + 1].id, X509SRV_TAG_THUMBPRINT);
            ASSERT_EQ(a.tags[k + 1].data.size(), 20u);
            seen.push_back(HexOf(a.tags[k + 1].data));
            // Overwritten for each pair, so after the loop it holds the last entry of this reply,
            // which is where the next request continues.
            last = a.tags[k + 1].data;
        }
        if (a.result == 0)
            break;
        // An empty full reply would leave the continuation point unchanged, and the same request
        // would be repeated until the bound.
        ASSERT_FALSE(a.tags.empty()) << "a full reply holds at least one entry";
    }
    // Makes sure that the limit of 2048 bytes really split the listing; in a single reply the
    // continuation would not be tested.
    EXPECT_GT(replies, 2);
    EXPECT_EQ(seen.size(), 30u) << "every certificate once";
    // With the count of 30 this rules out both gaps and repetitions. The order is left open.
    EXPECT_EQ(Sorted(seen), Sorted(tp));
    /* the peer's decoder reads a reply the same way */
    Answer one = Ask(X509SRV_LIST_CERTS, Level(X509_TRUST_LEVEL_UNTRUSTED).Done(), 1024);
    EXPECT_EQ(one.result, ERR_REPLY_FULL);
    const std::string peer = online::PeerRender(one.raw.body);
    // If the peer's decoder renders nothing, the comparison is skipped and the test does not fail.
    if (!peer.empty()) {
        EXPECT_EQ(peer, online::Render(online::Decode(one.raw.body)));
    }
    /* listing an empty level */
    EXPECT_EQ(Ask(X509SRV_LIST_CERTS, Level(X509_TRUST_LEVEL_QUARANTINE).Done()).result, ERR_NO_OBJECT);
    EmptyStore();
}

CERTSRV_CASE(CertSrvStore, StoreChangesNeedAnonymousAdministration)
{
    EmptyStore();
    SetAnonymous(0);
    const std::vector<std::string> tp = MakeCerts("n", 1);
    const std::vector<RTS_UI8> der = FileBytes(Sys().dir + "/n0.der");
    const std::vector<RTS_UI8> thumb = HexBytes(tp[0]);
    // The certificate is put in through the store's own interface, because the import service is
    // refused while the setting is 0. The byte string only points at der's data, which outlives
    // the call.
    ASSERT_EQ(X509CertStoreAddCert(Sys().hStore, RTS_INVALID_HANDLE, [&] {
                  RtsByteString bs = {(RTS_UI32)der.size(), (RTS_UI32)der.size(), const_cast<RTS_UI8 *>(der.data()), 0};
                  RTS_RESULT r = ERR_OK;
                  return X509ParseCertificate(&bs, X509_FORMAT_DER, &r);
              }(),
                                       X509_TRUST_LEVEL_TRUSTED),
              ERR_OK);
    // The bodies for the creation and the key store need not be usable: the refusal comes before a
    // handler looks at them. The object is the name that must appear in the log line.
    struct Case {
        RTS_UI16 service;
        std::vector<RTS_UI8> body;
        const char *object;
    } changes[] = {
        {X509SRV_IMPORT_CERT, Level(1).Bytes(5, der).Done(), "Device.X509.ImportCertificate"},
        {X509SRV_DELETE_CERT, Level(2).Bytes(4, thumb).Done(), "Device.X509.DeleteCertificate"},
        {X509SRV_MOVE_CERT, Level(2).Bytes(4, thumb).U32(7, 4).Done(), "Device.X509.MoveCertificate"},
        {X509SRV_CREATE_SELF_SIGNED, Req().U32(3, 0).Done(), "Device.X509.CreateSelfSignedCertificate"},
        {X509SRV_IMPORT_P12, Req().Text(29, "p12").Done(), "Device.X509.ImportPkcs12Keystore"},
    };
    for (auto &c : changes) {
        const std::string line = std::string("<operation>") + c.object + "</operation> refused: no user management";
        // The log keeps growing, so the lines are counted before and after the request; exactly
        // one new line is expected for each refusal.
        const int before = LogCount(line);
        Answer a = Ask(c.service, c.body);
        EXPECT_FALSE(a.raw.finished) << c.object;
        EXPECT_EQ(a.raw.handlerResult, ERR_NO_ACCESS_RIGHTS) << c.object;
        EXPECT_EQ(LogCount(line), before + 1) << c.object << ": one line";
        EXPECT_TRUE(Listed(X509_TRUST_LEVEL_UNTRUSTED).empty()) << c.object;
        // The certificate added above is the target of the delete and the move. That it is still
        // trusted, with the other two levels empty, shows that none of the changes ran.
        EXPECT_EQ(Listed(X509_TRUST_LEVEL_TRUSTED), std::vector<std::string>{tp[0]}) << c.object;
        EXPECT_TRUE(Listed(X509_TRUST_LEVEL_QUARANTINE).empty()) << c.object;
    }
    /* reading stays open */
    EXPECT_EQ(Ask(X509SRV_EXPORT_CERT, Level(2).Bytes(4, thumb).Done()).result, 0);
    EXPECT_EQ(Ask(X509SRV_LIST_CERTS, Level(2).Done()).result, 0);
    EXPECT_EQ(Ask(X509SRV_LIST_USE_CASES, {}).result, 0);
    // An unknown operation and, below, an export without the protocol still fail, but with the
    // handler's own result and not with ERR_NO_ACCESS_RIGHTS, so these services were let through.
    EXPECT_EQ(Ask(X509SRV_GET_STATUS, Req().U32(27, 12345).U32(28, 7).Done()).result, ERR_INVALID_HANDLE);
    EXPECT_EQ(Ask(X509SRV_EXPORT_P12, Req().Bytes(4, thumb).Done()).result, ERR_NOT_SUPPORTED);
    /* switched on, the changes run */
    SetAnonymous(1);
    // The same request that was refused in the loop succeeds now, with only the setting changed.
    EXPECT_EQ(Ask(X509SRV_MOVE_CERT, Level(2).Bytes(4, thumb).U32(7, 4).Done()).result, 0);
    EXPECT_EQ(Listed(X509_TRUST_LEVEL_QUARANTINE), std::vector<std::string>{tp[0]});
    // The certificate is in quarantine at this point. Importing it at another level is no
    // duplicate, since duplicates are judged within one level.
    EXPECT_EQ(Ask(X509SRV_IMPORT_CERT, Level(1).Bytes(5, der).Done()).result, 0);
    EXPECT_EQ(Ask(X509SRV_DELETE_CERT, Level(1).Bytes(4, thumb).Done()).result, 0);
    /* without the user management's protocol there is no password: never one from a plain tag */
    EXPECT_EQ(Ask(X509SRV_IMPORT_P12, Req().Text(29, "p12").Text(31, "password").Done()).result, ERR_NOT_SUPPORTED);
    EmptyStore();
}

// Unlike the scenario for the creations, this one passes no setting for anonymous administration,
// because each case switches it with SetAnonymous.
SCENARIO(CertServiceStore)
{
    return RunGroup("CertSrvStore", false);
}

TEST(CertService, StoreServices)
{
    // The string has to match the name given to SCENARIO above, just as the group name in RunGroup
    // has to match the first argument of the cases.
    ScenarioOutcome o = RunScenario("CertServiceStore", {}, 240);
    EXPECT_EQ(o.status, 0) << o.output;
}
