// The certificate online service on the use cases, driven through the server double: the listing
// with everything a registration describes and its continuation, creations of self-signed
// certificates with their operation records and status, the refusals that start nothing, the use
// case given free again when no record is left or the job does not start, and the records of a
// session that ends while its creation runs. The case that stops the job manager comes last.
#include "CertServiceFixture.h"

#include <chrono>
#include <thread>

using namespace certsrv;

// Declared by hand with C linkage, so that the last case can send the job manager its exit and
// init hooks directly and bring about a creation whose job does not start.
extern "C" RTS_RESULT CmpAsyncMgr__HookFunction(RTS_UI32 ulHook, RTS_UINTPTR ulParam1, RTS_UINTPTR ulParam2);

namespace {

// First of the component ids used for creations. The cases add their own offsets (0, 1, 2, and 10
// to 27 for the pool of 18), so no two of their registrations share an id. A new case needs an
// offset outside these.
constexpr CMPID kFirstUseCaseCmp = 0x5100;

// The handle is what the store takes to unregister; the id is what requests and listings name the
// use case by. After a failed registration they stay at the invalid handle and 0.
struct UseCase {
    RTS_HANDLE h = RTS_INVALID_HANDLE;
    RTS_UI32 id = 0;
};

// Hands the address of d.info to the store, so the callers keep their Desc in place until they
// have unregistered the use case. A failed registration is reported here and the case goes on.
UseCase Register(CMPID cmpId, Desc &d)
{
    UseCase u;
    RTS_RESULT r = ERR_FAILED;
    u.h = X509CertStoreRegister(Sys().hStore, cmpId, &d.info, &r);
    EXPECT_EQ(r, ERR_OK);
    // The id comes from the registration object behind the handle, which may only be looked into
    // when the handle is valid.
    if (u.h != RTS_INVALID_HANDLE)
        u.id = static_cast<X509Registration *>(u.h)->ulId;
    return u;
}

// Key length and days are 64 bits wide so that -1 can mean "leave the tag out" while 0 and each
// 32-bit value can still be sent. The answer carries an operation id only if a creation was
// started.
Answer Create(RTS_UI32 useCase, RTS_UI32 session = kSession, RTS_I64 keyBits = -1, RTS_I64 days = -1)
{
    Req q;
    q.U32(X509SRV_TAG_USE_CASE_ID, useCase);
    if (keyBits >= 0)
        q.U32(X509SRV_TAG_KEY_LENGTH, static_cast<RTS_UI32>(keyBits));
    if (days >= 0)
        q.U32(X509SRV_TAG_DAYS, static_cast<RTS_UI32>(days));
    return Ask(X509SRV_CREATE_SELF_SIGNED, q.Done(), 8192, session);
}

// Asking is not free of effects: the answer that reports a final state also gives up the record,
// and the next request for the same id gets ERR_INVALID_HANDLE.
int Status(RTS_UI32 op)
{
    return Ask(X509SRV_GET_STATUS, Req().U32(X509SRV_TAG_OPERATION_ID, op).U32(X509SRV_TAG_OPERATION_KIND, 7).Done()).result;
}

/* Polls until the creation is no longer pending; its final state. */
int WaitDone(RTS_UI32 op)
{
    // 1200 rounds of 50 ms give a creation at least 60 seconds. After that ERR_PENDING is
    // returned, which fails a caller that expects 0. The final state is used up by this poll and
    // cannot be read again.
    for (int i = 0; i < 1200; i++) {
        const int s = Status(op);
        if (s != ERR_PENDING)
            return s;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return ERR_PENDING;
}

/* The registration's entry of a use-case listing, or null. */
const online::Tag *Entry(const Answer &a, RTS_UI32 id)
{
    // The result points into a.tags and lives no longer than the answer. Calls on a temporary
    // answer therefore use the entry within the same expression.
    for (const auto &t : a.tags)
        if (t.id == X509SRV_TAG_USE_CASE && t.Child(X509SRV_TAG_USE_CASE_ID) != nullptr && t.Child(X509SRV_TAG_USE_CASE_ID)->U32() == id)
            return &t;
    return nullptr;
}

// A missing tag becomes a text that matches no expected value, so the check fails with a readable
// message instead of reading through a null pointer.
std::string TextOf(const online::Tag *t)
{
    return t == nullptr ? "<none>" : t->Text();
}

} // namespace

CERTSRV_CASE(CertSrvJobs, UseCaseListing)
{
    // This description fills each kind of field the listing is checked for, while the second one
    // stays empty. Together they show that tags appear for what is described and are left out
    // otherwise.
    Desc full;
    full.Subject(kOidCN, "Listed").Subject(kOidO, "Org").Usage(X509_KEY_USAGE_DIGITAL_SIGNATURE | X509_KEY_USAGE_KEY_ENCIPHERMENT);
    full.ExtUsage(kOidServerAuth).AltText(X509_ALTNAME_EMAIL, "a@b.example").AltText(X509_ALTNAME_DNS, "dev.example");
    full.AltText(X509_ALTNAME_URI, "urn:dev").AltIp(192, 168, 7, 9).Valid(-1, 30);
    Desc bare;
    UseCase u1 = Register(kDeviceCmpId, full);
    // No component has a name for this id, so the listing falls back to the id as hexadecimal
    // text.
    UseCase u2 = Register(0x4242, bare);
    /* an own certificate that fits the first */
    RTS_RESULT r = ERR_FAILED;
    // Made from the same description as the first registration, so the listing finds it as the
    // fitting certificate and ends the entry with its thumbprint.
    RTS_HANDLE h = X509CertCreateSelfSigned(Sys().hStore, 0, &full.info, 2048, &r);
    ASSERT_EQ(r, ERR_OK);
    char tp[128] = {};
    X509CertGetThumbprintString(h, sizeof(tp), tp);
    X509CertClose(h);

    Answer a = Ask(X509SRV_LIST_USE_CASES, {});
    EXPECT_EQ(a.result, 0);
    const online::Tag *e1 = Entry(a, u1.id);
    ASSERT_NE(e1, nullptr);
    std::vector<RTS_UI32> ids;
    for (const auto &c : e1->children)
        ids.push_back(c.id);
    // The order is part of the check: id, component name, an OID and value pair (12, 13) for each
    // of the two subject parts, e-mail, DNS name, URI, IP address, key usage, extended usage, and
    // last the thumbprint of the fitting certificate.
    EXPECT_EQ(ids, (std::vector<RTS_UI32>{3, 22, 12, 13, 12, 13, 14, 15, 16, 18, 20, 21, 4}));
    EXPECT_EQ(TextOf(e1->Child(22)), "TestDevice");
    // Tags 12 and 13 occur twice in the entry, so the subject parts are picked by position: 2 and
    // 3 hold the common name, 4 and 5 the organisation.
    EXPECT_EQ(e1->children[2].Text(), "2.5.4.3");
    EXPECT_EQ(e1->children[3].Text(), "Listed");
    EXPECT_EQ(e1->children[5].Text(), "Org");
    EXPECT_EQ(TextOf(e1->Child(14)), "a@b.example");
    EXPECT_EQ(TextOf(e1->Child(15)), "dev.example");
    EXPECT_EQ(TextOf(e1->Child(16)), "urn:dev");
    EXPECT_EQ(TextOf(e1->Child(18)), "192.168.7.9");
    EXPECT_EQ(e1->Child(20)->U32(), X509_KEY_USAGE_DIGITAL_SIGNATURE | X509_KEY_USAGE_KEY_ENCIPHERMENT);
    EXPECT_EQ(TextOf(e1->Child(21)), "1.3.6.1.5.5.7.3.1");
    // A SHA-1 thumbprint has 20 bytes; just these are turned into hex and compared with the
    // store's own string.
    EXPECT_EQ(HexOf(std::vector<RTS_UI8>(e1->Child(4)->data.begin(), e1->Child(4)->data.begin() + 20)), tp);
    const online::Tag *e2 = Entry(a, u2.id);
    ASSERT_NE(e2, nullptr);
    EXPECT_EQ(TextOf(e2->Child(22)), "0x4242") << "a component without a name";
    // Without a description or a fitting certificate only the id and the component name remain.
    EXPECT_EQ(e2->children.size(), 2u);

    /* continuation: a reply just too small for the last entry, then behind the last id received */
    Answer small = Ask(X509SRV_LIST_USE_CASES, {}, static_cast<RTS_UI32>(a.raw.body.size()) - 4);
    // The limit is four bytes below the size of the complete reply, so the last entry no longer
    // fits. It is left out whole and the result says that more is to come.
    EXPECT_EQ(small.result, ERR_REPLY_FULL);
    ASSERT_GE(small.tags.size(), 1u);
    // The id in the last entry received is the continuation point: sent back as tag 3, it makes
    // the listing go on with greater ids only.
    const RTS_UI32 last = small.tags.back().Child(3)->U32();
    Answer rest = Ask(X509SRV_LIST_USE_CASES, Req().U32(3, last).Done());
    EXPECT_EQ(rest.result, 0);
    // The two parts add up to the complete listing, so no entry is lost or sent twice at the seam.
    EXPECT_EQ(small.tags.size() + rest.tags.size(), a.tags.size());
    for (const auto &t : rest.tags)
        EXPECT_GT(t.Child(3)->U32(), last);
    // The continuation id must be a single tag of four bytes; two bytes, or the tag given twice,
    // is refused rather than read as a start from the beginning.
    EXPECT_EQ(Ask(X509SRV_LIST_USE_CASES, Req().Raw(3, "\1\0", 2).Done()).result, ERR_PARAMETER);
    EXPECT_EQ(Ask(X509SRV_LIST_USE_CASES, Req().U32(3, 0).U32(3, 1).Done()).result, ERR_PARAMETER);

    // The registrations are taken out again because the cases share one store, and a use case left
    // behind would show up in later listings.
    EXPECT_EQ(X509CertStoreUnregister(Sys().hStore, u1.h), ERR_OK);
    EXPECT_EQ(X509CertStoreUnregister(Sys().hStore, u2.h), ERR_OK);
    EmptyStore();
}

CERTSRV_CASE(CertSrvJobs, CreateAndPoll)
{
    Desc d;
    d.Subject(kOidCN, "Made").Usage(X509_KEY_USAGE_DIGITAL_SIGNATURE);
    UseCase u = Register(kFirstUseCaseCmp, d);
    Answer first = Create(u.id);
    EXPECT_EQ(first.result, ERR_PENDING);
    ASSERT_NE(first.Find(X509SRV_TAG_OPERATION_ID), nullptr);
    // An operation id marks a creation that was really started. ERR_PENDING without one, as in the
    // second answer below, means that the use case is already busy.
    const RTS_UI32 op = first.Find(X509SRV_TAG_OPERATION_ID)->U32();
    Answer second = Create(u.id);
    EXPECT_EQ(second.result, ERR_PENDING);
    EXPECT_EQ(second.Find(X509SRV_TAG_OPERATION_ID), nullptr) << "one creation per use case";
    EXPECT_EQ(WaitDone(op), 0);
    EXPECT_EQ(Status(op), ERR_INVALID_HANDLE) << "a final state is reported once";
    EXPECT_EQ(Ask(X509SRV_GET_STATUS, Req().U32(27, op).U32(28, 1).Done()).result, ERR_INVALID_HANDLE) << "another kind";

    /* the new certificate: own level, 365 days as the command line reads them */
    const std::vector<std::string> own = ListThumbprints(X509_TRUST_LEVEL_OWN);
    // Exactly one own certificate is expected, which needs the store emptied by the case before.
    // It also shows that the second request made none.
    ASSERT_EQ(own.size(), 1u);
    Answer exp = Ask(X509SRV_EXPORT_CERT, Req().U32(1, 3).Bytes(4, HexBytes(own[0])).Done());
    ASSERT_EQ(exp.result, 0);
    const std::vector<RTS_UI8> &der = exp.tags[0].data;
    // The stream is a temporary, so the file is closed at the end of this statement and complete
    // before the script reads it.
    std::ofstream(Sys().dir + "/made.der", std::ios::binary).write(reinterpret_cast<const char *>(der.data()), der.size());
    // The script lets the command line read both dates and prints their distance in days. It runs
    // in the scenario's directory, which is why made.der has no path.
    const std::string py = "import subprocess,datetime\n"
                           "o=subprocess.run(['openssl','x509','-inform','DER','-in','made.der','-noout','-dates'],capture_output=True,text=True).stdout\n"
                           "d={l.split('=')[0]:l.split('=',1)[1] for l in o.splitlines()}\n"
                           "f='%b %d %H:%M:%S %Y %Z'\n"
                           "a=datetime.datetime.strptime(' '.join(d['notBefore'].split()),f)\n"
                           "b=datetime.datetime.strptime(' '.join(d['notAfter'].split()),f)\n"
                           "print((b-a).total_seconds()/86400)\n";
    std::ofstream(Sys().dir + "/days.py") << py;
    // Counting seconds keeps leap years out of it: 31536000 / 86400 gives 365.0 whatever the start
    // date. Python's division yields a float, hence the ".0".
    EXPECT_EQ(Sh(Sys().dir, "/usr/bin/python3 days.py"), "365.0\n");
    /* the use case is free again, and a given validity counts */
    Answer again = Create(u.id, kSession, -1, 10);
    EXPECT_EQ(again.result, ERR_PENDING);
    ASSERT_NE(again.Find(X509SRV_TAG_OPERATION_ID), nullptr);
    // Operation ids grow, so an id that has already been reported is not handed to the next
    // creation.
    EXPECT_GT(again.Find(X509SRV_TAG_OPERATION_ID)->U32(), op);
    EXPECT_EQ(WaitDone(again.Find(X509SRV_TAG_OPERATION_ID)->U32()), 0);
    EXPECT_EQ(X509CertStoreUnregister(Sys().hStore, u.h), ERR_OK);
    EmptyStore();
}

CERTSRV_CASE(CertSrvJobs, RefusedCreationsStartNothing)
{
    Desc d;
    d.Subject(kOidCN, "Refused");
    UseCase u = Register(kFirstUseCaseCmp + 1, d);
    // The first two rows name no registered use case. The others name the one registered above, so
    // their refusal comes from the key length or from the doubled tag.
    struct Case {
        const char *what;
        std::vector<RTS_UI8> body;
        int result;
    } cases[] = {
        {"unknown use case", Req().U32(3, 999999).Done(), ERR_NO_OBJECT},
        {"no use case", Req().U32(24, 5).Done(), ERR_NO_OBJECT},
        {"key of 16385 bits", Req().U32(3, u.id).U32(9, 16385).Done(), ERR_PARAMETER},
        {"key of 4 GiBit", Req().U32(3, u.id).U32(9, 0xFFFFFFFFu).Done(), ERR_PARAMETER},
        {"use case twice", Req().U32(3, u.id).U32(3, u.id).Done(), ERR_PARAMETER},
        {"key length twice", Req().U32(3, u.id).U32(9, 2048).U32(9, 2048).Done(), ERR_PARAMETER},
        {"days twice", Req().U32(3, u.id).U32(24, 5).U32(24, 6).Done(), ERR_PARAMETER},
    };
    // A refusal must leave no trace: no operation id in the answer, and no pending mark on the
    // valid use case in a listing taken right after it.
    for (auto &c : cases) {
        Answer a = Ask(X509SRV_CREATE_SELF_SIGNED, c.body);
        EXPECT_EQ(a.result, c.result) << c.what;
        EXPECT_EQ(a.Find(X509SRV_TAG_OPERATION_ID), nullptr) << c.what;
        Answer list = Ask(X509SRV_LIST_USE_CASES, {});
        ASSERT_NE(Entry(list, u.id), nullptr);
        EXPECT_EQ(Entry(list, u.id)->Child(X509SRV_TAG_SELF_SIGNED_PENDING), nullptr) << c.what << ": nothing pending";
    }
    /* status requests */
    EXPECT_EQ(Ask(X509SRV_GET_STATUS, Req().Raw(27, "\1\0", 2).U32(28, 7).Done()).result, ERR_PARAMETER);
    EXPECT_EQ(Ask(X509SRV_GET_STATUS, Req().U32(27, 1).U32(27, 1).U32(28, 7).Done()).result, ERR_PARAMETER);
    EXPECT_EQ(Ask(X509SRV_GET_STATUS, Req().U32(27, 1).U32(28, 7).U32(28, 7).Done()).result, ERR_PARAMETER);
    // A well-formed request for an id that was not given out gets ERR_INVALID_HANDLE, which sets
    // it apart from the malformed requests above with ERR_PARAMETER.
    EXPECT_EQ(Ask(X509SRV_GET_STATUS, Req().U32(27, 4000000).U32(28, 7).Done()).result, ERR_INVALID_HANDLE);
    EXPECT_TRUE(ListThumbprints(X509_TRUST_LEVEL_OWN).empty());
    EXPECT_EQ(X509CertStoreUnregister(Sys().hStore, u.h), ERR_OK);
}

CERTSRV_CASE(CertSrvJobs, SessionEndsWhileItsCreationRuns)
{
    Desc d;
    d.Subject(kOidCN, "Orphan");
    UseCase u = Register(kFirstUseCaseCmp + 2, d);
    constexpr RTS_UI32 kGone = 0x777;
    // The longer key keeps the creation running during the next steps. If it ended earlier, the
    // check for ERR_PENDING below would meet the final state and use up the record.
    Answer a = Create(u.id, kGone, 4096);
    ASSERT_EQ(a.result, ERR_PENDING);
    const RTS_UI32 op = a.Find(X509SRV_TAG_OPERATION_ID)->U32();
    PostSessionDeleted(kGone, 7, 1); /* not the device's parameter: ignored */
    EXPECT_EQ(Status(op), ERR_PENDING);
    PostSessionDeleted(kGone);
    EXPECT_EQ(Status(op), ERR_INVALID_HANDLE) << "the session's record is no longer reported";
    /* the use case is free once the creation has ended */
    Answer next;
    // While the orphaned creation runs, each attempt is answered with ERR_PENDING and no id. The
    // loop ends on the first attempt that starts a creation, which has an id, or on another error,
    // which the assertion below catches.
    for (int i = 0; i < 1200; i++) {
        next = Create(u.id);
        if (next.result != ERR_PENDING || next.Find(X509SRV_TAG_OPERATION_ID) != nullptr)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_NE(next.Find(X509SRV_TAG_OPERATION_ID), nullptr);
    EXPECT_EQ(WaitDone(next.Find(X509SRV_TAG_OPERATION_ID)->U32()), 0);
    /* a session that ends after its creation: the final record goes at once */
    Answer late = Create(u.id, kGone);
    const RTS_UI32 lateOp = late.Find(X509SRV_TAG_OPERATION_ID)->U32();
    // The end of the creation is read from the listing, where tag 25 disappears. Status would
    // report the final state and release the record, leaving nothing for the end of the session to
    // remove.
    for (int i = 0; i < 1200 && Entry(Ask(X509SRV_LIST_USE_CASES, {}), u.id)->Child(25) != nullptr; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    PostSessionDeleted(kGone);
    EXPECT_EQ(Status(lateOp), ERR_INVALID_HANDLE);
    EXPECT_EQ(X509CertStoreUnregister(Sys().hStore, u.h), ERR_OK);
    EmptyStore();
}

// Cases that create certificates belong above this one, since the job manager runs no further jobs
// after it.
CERTSRV_CASE(CertSrvJobs, NoRecordLeftOrNoJobFreesTheUseCase)
{
    /* all 17 records taken (finished creations keep theirs until they are reported) */
    std::vector<std::unique_ptr<Desc>> descs;
    std::vector<UseCase> uses;
    // One use case more than there are records. Each Desc has its own allocation, so the addresses
    // given to the store stay valid when the vector grows.
    for (int i = 0; i < 18; i++) {
        descs.push_back(std::make_unique<Desc>());
        descs.back()->Subject(kOidCN, "Pool" + std::to_string(i));
        uses.push_back(Register(kFirstUseCaseCmp + 10 + i, *descs.back()));
    }
    std::vector<RTS_UI32> ops;
    // The states are not asked for here, so even a creation that finishes during the loop keeps
    // its record and the pool is full after 17 rounds.
    for (int i = 0; i < 17; i++) {
        Answer a = Create(uses[i].id);
        ASSERT_EQ(a.result, ERR_PENDING) << i;
        ASSERT_NE(a.Find(X509SRV_TAG_OPERATION_ID), nullptr) << i;
        ops.push_back(a.Find(X509SRV_TAG_OPERATION_ID)->U32());
    }
    Answer full = Create(uses[17].id);
    EXPECT_EQ(full.result, ERR_FAILED);
    EXPECT_EQ(full.Find(X509SRV_TAG_OPERATION_ID), nullptr);
    EXPECT_EQ(Entry(Ask(X509SRV_LIST_USE_CASES, {}), uses[17].id)->Child(25), nullptr) << "the use case is not left busy";
    // If the first refusal had left the use case busy, this attempt would be answered with
    // ERR_PENDING.
    EXPECT_EQ(Create(uses[17].id).result, ERR_FAILED) << "still no record, but not 10";
    // Reporting the final states hands the records back, which is what lets the 18th use case
    // start below.
    for (RTS_UI32 op : ops)
        EXPECT_EQ(WaitDone(op), 0);
    Answer now = Create(uses[17].id);
    EXPECT_EQ(now.result, ERR_PENDING);
    ASSERT_NE(now.Find(X509SRV_TAG_OPERATION_ID), nullptr);
    EXPECT_EQ(WaitDone(now.Find(X509SRV_TAG_OPERATION_ID)->U32()), 0);

    /* a job that does not start: the manager is stopped for a moment */
    for (RTS_UI32 hook : {CH_EXIT_TASKS, CH_EXIT3, CH_EXIT2})
        CmpAsyncMgr__HookFunction(hook, 0, 0);
    // With the manager past its exit hooks the job cannot start. Which error is answered is left
    // open, as long as it is neither success nor ERR_PENDING.
    Answer noJob = Create(uses[0].id);
    EXPECT_NE(noJob.result, ERR_PENDING);
    EXPECT_NE(noJob.result, 0);
    EXPECT_EQ(noJob.Find(X509SRV_TAG_OPERATION_ID), nullptr);
    EXPECT_EQ(Entry(Ask(X509SRV_LIST_USE_CASES, {}), uses[0].id)->Child(25), nullptr) << "the use case is not left busy";
    /* and its record went back: all 17 can be taken */
    std::vector<X509SrvOperation *> taken;
    // Records are taken directly, without the service. Had the failed start kept its record, the
    // 17th call would find none and return null.
    for (int i = 0; i < 17; i++)
        taken.push_back(X509SrvTakeOperation(kSession, 7, nullptr));
    for (X509SrvOperation *op : taken) {
        EXPECT_NE(op, nullptr);
        X509SrvReleaseOperation(op);
    }
    /* the manager comes back for the shutdown; it runs no further jobs of this test */
    for (RTS_UI32 hook : {CH_INIT2, CH_INIT3})
        CmpAsyncMgr__HookFunction(hook, 0, 0);
    for (auto &u : uses)
        EXPECT_EQ(X509CertStoreUnregister(Sys().hStore, u.h), ERR_OK);
    EmptyStore();
}

// The scenario runs without a user management, where changes to the store are refused by default;
// the setting permits the creations.
SCENARIO(CertServiceJobs)
{
    return RunGroup("CertSrvJobs", false, "[CmpDevice]\nAnonymousAdministration=1\n");
}

TEST(CertService, UseCasesAndCreations)
{
    // The name is a plain string and has to match the one given to SCENARIO above. The scenario's
    // output is shown when its status is not 0.
    ScenarioOutcome o = RunScenario("CertServiceJobs", {}, 400);
    EXPECT_EQ(o.status, 0) << o.output;
}
