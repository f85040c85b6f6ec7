// The registry behind the settings online service in a small running system: the virtual section
// "SECURITY" listed with each value's own number, an online change applied, written to the
// declaring component's section and announced once, the refusals (unknown value, kind, short RSA
// keys) and the refusal of security changes without a user management.
#include <gtest/gtest.h>

#include "CM.h"
#include "CmpBinTagUtil.h"
#include "CmpEventMgr.h"
#include "CmpSecurityManager.h"
#include "CmpSettings.h"
#include "ComponentFrame.h"
#include "ComponentIds.h"
#include "../support/OnlineHarness.h"

#include <stdlib.h>

namespace {

using online::Body;
using online::Decode;
using online::Tag;

// Boots a small component manager from a static table, a settings file in a temporary directory
// and a server double, then sends group 6 requests and decodes the tagged replies. Start writes
// the file, starts the components and declares two settings whose handles the tests and TearDown
// share. WriteSecurity builds a change and Ask delivers it. An outcome is judged by the reply
// code, by the text that Stored reads back and by the event count in g_changed. The tests call
// Start before anything else, because TearDown releases what it opened.
RTS_RESULT DeclaringEntry(COMPONENT_INIT_RECORD *p, CMPID id)
{
    p->CmpId = id;
    p->pfGetVersion = []() -> RTS_UI32 { return RTS_COMPONENT_VERSION; };
    // Answers ERR_OK to every hook, so the two declaring components pass through startup and
    // shutdown without doing any work.
    p->pfHookFunction = [](RTS_UI32, RTS_UINTPTR, RTS_UINTPTR) -> RTS_RESULT { return ERR_OK; };
    return ERR_OK;
}
// A table row holds a function that takes just the record, so the component id is bound in this
// wrapper.
RTS_RESULT SecureChannelEntry(COMPONENT_INIT_RECORD *p) { return DeclaringEntry(p, CMPID_CmpSecureChannel); }
RTS_RESULT OpenSSLEntry(COMPONENT_INIT_RECORD *p) { return DeclaringEntry(p, CMPID_CmpOpenSSL); }

// The first member is the value's own number, which llValue and tag 0x31 report. Here it equals
// the position in the array: ONLY_ENCRYPTED is entry 2 with number 2.
SecuritySettingValue g_modes[] = {
    {0, "ONLY_PLAIN", "Only unencrypted communication allowed"},
    {1, "PLAIN_AND_ENCRYPTED", "Encrypted and unencrypted communication supported. Can be decided by the online user"},
    {2, "ONLY_ENCRYPTED", "Only encrypted communication supported"},
};

// Global because the callback uses nothing from its parameter. Start sets it to 0 after
// registering the callback, so events from startup are not counted.
int g_changed = 0;
void OnChanged(EVENT_PARAM *) { g_changed++; }

class SecManOnline : public ::testing::Test {
protected:
    // Returns void because the ASSERT macros leave the function they stand in. A failure here ends
    // Start, but not the test body that called it.
    void Start(const std::string &config)
    {
        // mkdtemp replaces the six X in place, so the template has to be a writable array.
        char tmpl[] = "/tmp/secmanonlineXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // The stream is a temporary that closes at the end of this statement, so the text is on
        // disk before CMInit3 gets the path.
        std::ofstream(dir_ + "/Gateway.cfg") << config;
        srvdouble::Reset();
        start_.Take();
        // Static, so the rows stay valid after Start returns, while the components run on until
        // CMExit in TearDown. The row of null pointers ends the table.
        static const STATIC_COMPONENT_ROW table[] = {
            {"CmpMemPool", CmpMemPool__Entry, 0},
            {"CmpLog", CmpLog__Entry, 0},
            {"CmpSettings", CmpSettings__Entry, 0},
            {"SysFile", SysFile__Entry, 1},
            {"SysMem", SysMem__Entry, 1},
            {"SysOut", SysOut__Entry, 1},
            {"SysTime", SysTime__Entry, 1},
            {"CmpEventMgr", CmpEventMgr__Entry, 0},
            {"CmpBinTagUtil", CmpBinTagUtil__Entry, 0},
            {"CmpSecurityManager", CmpSecurityManager__Entry, 0},
            {"CmpSecureChannel", SecureChannelEntry, 0},
            {"CmpOpenSSL", OpenSSLEntry, 0},
            {srvdouble::kName, srvdouble::Entry, 0},
            {nullptr, nullptr, 0},
        };
        CMInit3((dir_ + "/Gateway.cfg").c_str(), table, 0);
        // Startup may already have brought a handler for group 6. The hook gets CH_INIT_COMM here
        // only when there is none, so it does not register a second time.
        if (!srvdouble::HasHandler(6))
            SettgOnlineHook(CH_INIT_COMM, 0, 0);
        RTS_RESULT r;
        // The default is number 1, the value that the refusal test still finds in force. The 3 is
        // the number of rows in g_modes and has to follow it.
        mode_ = SecManRegisterSelectableSetting(CMPID_CmpSecureChannel, "SECURITY.CommunicationMode",
                                                "Communication mode for online communication", "PLAIN_AND_ENCRYPTED", g_modes, 3, &r);
        ASSERT_EQ(r, ERR_OK);
        rsa_ = SecManRegisterEditableSetting(CMPID_CmpOpenSSL, "SECURITY.RSAMinKeyLen", "Mininmal key length for RSA keys.",
                                             SECMAN_TYPE_INTEGER, 2048, &r);
        ASSERT_EQ(r, ERR_OK);
        hChanged_ = EventOpen(SECMAN_EVENT_SETTING_CHANGED, CMPID_CmpSecurityManager, nullptr);
        EventRegisterCallbackFunction(hChanged_, OnChanged, 0);
        g_changed = 0;
    }
    void TearDown() override
    {
        // Runs in the reverse order of Start: callback, event, settings, online handler, then the
        // components. The calls before CMExit need the event manager, the registry and the
        // settings still running.
        EventUnregisterCallbackFunction(hChanged_, OnChanged);
        EventClose(hChanged_);
        SecManUnregisterSetting(mode_);
        SecManUnregisterSetting(rsa_);
        SettgOnlineHook(CH_EXIT_COMM, 0, 0);
        CMExit();
        // Compares with what start_ took before CMInit3, so it has to follow CMExit.
        start_.ExpectManagerEmpty();
        EXPECT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0);
    }

    // Uses the double's default reply capacity. A test that expects a long listing fills in its
    // own Request to raise it.
    static srvdouble::Reply Ask(RTS_UI16 service, const std::vector<RTS_UI8> &body)
    {
        srvdouble::Request q;
        q.group = 6;
        q.service = service;
        q.body = body;
        return srvdouble::Deliver(q);
    }
    /* Service 7, one selectable or integer entry in category "SECURITY"; the entry's result. */
    static RTS_UI16 WriteSecurity(const std::string &cmp, const std::string &key, const std::string *choice, RTS_I32 value)
    {
        Body b;
        // The category container 0x86 is closed before 0x87 opens, so the two are neighbours and
        // not nested. 0x87 names the component in 0x10 and the key in 0x11.
        b.Open(0x86).Str(0x20, "SECURITY").Close().Open(0x87).Str(0x10, cmp).Str(0x11, key).Close();
        // The pointer picks the kind of entry: a choice travels by name in 0x88, a null choice
        // sends value as a number in 0x8A. Passing null for a selectable setting therefore
        // produces the kind mismatch that one case below needs.
        if (choice != nullptr)
            b.Open(0x88).Str(0x23, *choice).Close();
        else
            b.Open(0x8A).U32(0x12, (RTS_UI32)value).Close();
        srvdouble::Reply reply = Ask(7, b.Done());
        std::vector<Tag> tags = Decode(reply.body);
        // 0xFFFF stands for a reply that is not exactly one 0x15 tag, so a malformed answer shows
        // up as a failed comparison.
        return tags.size() == 1 && tags[0].id == 0x15 ? tags[0].U16() : 0xFFFF;
    }
    std::string Stored(const char *cmp, const char *key)
    {
        char buf[256];
        RTS_I32 len = sizeof(buf);
        return SettgGetStringValue(cmp, key, buf, &len, "<none>", 1) == ERR_OK ? buf : "<none>";
    }

    std::string dir_;
    support::StartPoint start_;
    RTS_HANDLE mode_ = RTS_INVALID_HANDLE, rsa_ = RTS_INVALID_HANDLE, hChanged_ = RTS_INVALID_HANDLE;
};

TEST_F(SecManOnline, ListingShowsEachValueWithItsOwnNumber)
{
    // The file holds nothing but a comment line, so the listing shows the default mode from Start.
    Start(";linux\n");
    srvdouble::Reply reply = Ask(6, Body().Str(0x20, "SECURITY").Done());
    std::vector<Tag> tags = Decode(reply.body);
    const Tag *mode = nullptr;
    // The entry is found by its key and not by its place, since the category lists other settings
    // too. The tests for null come before Text(), as not every tag need have these children.
    for (const Tag &t : tags) {
        const Tag *id = t.Child(0x87);
        if (t.id == 0x86 && id != nullptr && id->Child(0x11) != nullptr && id->Child(0x11)->Text() == "SECURITY.CommunicationMode")
            mode = &t;
    }
    ASSERT_NE(mode, nullptr) << online::Render(tags);
    EXPECT_EQ(mode->Child(0x87)->Child(0x10)->Text(), "CmpSecureChannel");
    EXPECT_EQ(mode->Child(0x87)->Child(0x21)->Text(), "Communication mode for online communication");
    const Tag *sel = mode->Child(0x88);
    ASSERT_NE(sel, nullptr);
    EXPECT_EQ(sel->Child(0x23)->Text(), "PLAIN_AND_ENCRYPTED");
    // The count in 0x24 has to agree with the number of 0x89 children collected below.
    EXPECT_EQ(sel->Child(0x24)->U32(), 3u);
    std::vector<std::pair<RTS_UI32, std::string>> choices;
    // The current name and the count are children of the same container, so just the 0x89 tags are
    // taken. Comparing the whole vector also checks the order of the choices.
    for (const Tag &c : sel->children)
        if (c.id == 0x89)
            choices.push_back({c.Child(0x31)->U32(), c.Child(0x32)->Text()});
    EXPECT_EQ(choices, (std::vector<std::pair<RTS_UI32, std::string>>{{0, "ONLY_PLAIN"}, {1, "PLAIN_AND_ENCRYPTED"}, {2, "ONLY_ENCRYPTED"}}));
}

/* More settings than one listing used to keep component names for: every entry still names the
   component that declared it. */
TEST_F(SecManOnline, EveryListedSettingNamesItsOwnComponentHoweverManyThereAre)
{
    Start(";linux\n");
    // Static, so the pointers passed at registration stay valid even if an assertion leaves the
    // test while settings are still declared. The clear() is needed when the test is repeated in
    // one process.
    static std::vector<std::string> names;
    names.clear();
    for (int i = 0; i < 62; i++)
        names.push_back("SECURITY.Crypto" + std::to_string(i));
    for (int i = 0; i < 10; i++)
        names.push_back("SECURITY.Channel" + std::to_string(i));
    std::vector<RTS_HANDLE> extra;
    // Registration starts after all 72 names are in the vector, because growing it could move the
    // strings and invalidate pointers from c_str().
    for (const std::string &n : names) {
        // rfind with position 0 matches at the start of the string and nowhere else, so it is a
        // prefix test.
        const CMPID cmp = n.rfind("SECURITY.Crypto", 0) == 0 ? CMPID_CmpOpenSSL : CMPID_CmpSecureChannel;
        RTS_RESULT r = ERR_FAILED;
        extra.push_back(SecManRegisterEditableSetting(cmp, n.c_str(), "extra", SECMAN_TYPE_INTEGER, 1, &r));
        ASSERT_EQ(r, ERR_OK) << n;
    }
    srvdouble::Request q;
    q.group = 6;
    q.service = 6;
    q.body = Body().Str(0x20, "SECURITY").Done();
    // 74 entries have to fit into one reply, so the capacity is raised to 65536 bytes.
    q.replyCapacity = 64 * 1024;
    std::vector<Tag> tags = Decode(srvdouble::Deliver(q).body);
    size_t listed = 0;
    for (const Tag &t : tags) {
        const Tag *id = t.id == 0x86 ? t.Child(0x87) : nullptr;
        if (id == nullptr || id->Child(0x10) == nullptr || id->Child(0x11) == nullptr)
            continue;
        const std::string key = id->Child(0x11)->Text();
        // SECURITY.RSAMinKeyLen was declared in Start for CmpOpenSSL but lacks the Crypto prefix,
        // so it is named separately.
        const bool bCrypto = key.rfind("SECURITY.Crypto", 0) == 0 || key == "SECURITY.RSAMinKeyLen";
        EXPECT_EQ(id->Child(0x10)->Text(), bCrypto ? "CmpOpenSSL" : "CmpSecureChannel") << key;
        listed++;
    }
    // 62 + 10 names from this test and the two settings from Start make 74. Without this count,
    // entries missing from the reply would go unnoticed by the loop.
    EXPECT_EQ(listed, names.size() + 2) << online::Render(tags);
    for (RTS_HANDLE h : extra)
        SecManUnregisterSetting(h);
}

TEST_F(SecManOnline, WithoutUserManagementSecurityChangesAreRefused)
{
    Start(";linux\n");
    const std::string enc = "ONLY_ENCRYPTED";
    // The value itself is valid and is accepted in the next test. What differs is that this file
    // has no AnonymousAdministration entry.
    EXPECT_EQ(WriteSecurity("CmpSecureChannel", "SECURITY.CommunicationMode", &enc, 0), ERR_NO_ACCESS_RIGHTS);
    /* service 4 on the same key */
    srvdouble::Reply r4 = Ask(4, Body().Open(0x81).Str(0x10, "CmpSecureChannel").Str(0x11, "SECURITY.CommunicationMode").Str(0x13, enc).Close().Done());
    std::vector<Tag> tags = Decode(r4.body);
    ASSERT_EQ(tags.size(), 1u);
    EXPECT_EQ(tags[0].U16(), ERR_NO_ACCESS_RIGHTS);
    EXPECT_EQ(Stored("CmpSecureChannel", "SECURITY.CommunicationMode"), "<none>");
    EXPECT_EQ(g_changed, 0);
    int lines = 0;
    LOG_ENTRY e;
    RTS_RESULT r;
    // The index that one call returns is passed to the next, and a negative index ends the walk.
    for (RTS_I64 i = LogGetFirstEntry(nullptr, &e, &r); i >= 0; i = LogGetNextEntry(nullptr, i, &e, &r))
        if (strstr(e.szInfo, "refused: no user management, [CmpDevice] AnonymousAdministration is 0") != nullptr &&
            strstr(e.szInfo, "<operation>") == e.szInfo)
            lines++;
    // One line comes from the service 7 write and one from the service 4 write.
    EXPECT_EQ(lines, 2) << "one line per refused write";
    // Both refused writes leave the default, number 1, in force.
    EXPECT_EQ(SecManGetSelectableSetting(mode_, nullptr)->llValue, 1);
}

TEST_F(SecManOnline, AnonymousAdministrationAppliesAndAnnouncesOnce)
{
    Start(";linux\n[CmpDevice]\nAnonymousAdministration=1\n");
    const std::string enc = "ONLY_ENCRYPTED", bad = "NOT_A_MODE";
    EXPECT_EQ(WriteSecurity("CmpSecureChannel", "SECURITY.CommunicationMode", &enc, 0), ERR_OK);
    EXPECT_EQ(Stored("CmpSecureChannel", "SECURITY.CommunicationMode"), "ONLY_ENCRYPTED");
    EXPECT_EQ(SecManGetSelectableSetting(mode_, nullptr)->llValue, 2);
    EXPECT_EQ(g_changed, 1);
    // Writing the value that is already current succeeds, but the counter stays at 1.
    EXPECT_EQ(WriteSecurity("CmpSecureChannel", "SECURITY.CommunicationMode", &enc, 0), ERR_OK);
    EXPECT_EQ(g_changed, 1) << "no change, no event";

    struct {
        const char *cmp, *key;
        const std::string *choice;
        RTS_I32 value;
        RTS_UI16 expected;
    } cases[] = {
        {"CmpSecureChannel", "SECURITY.CommunicationMode", &bad, 0, ERR_PARAMETER}, /* not a value */
        {"CmpSecureChannel", "SECURITY.CommunicationMode", nullptr, 1, ERR_FAILED},  /* kind mismatch */
        {"CmpOpenSSL", "SECURITY.RSAMinKeyLen", nullptr, 1024, ERR_PARAMETER},       /* shorter than 2048 */
        {"NoSuchCmp", "SECURITY.RSAMinKeyLen", nullptr, 4096, ERR_PARAMETER},
    };
    // Each row is refused for a reason of its own: an unknown name, a number for a selectable
    // setting, 1024 where 2048 is the minimum, and a component that does not exist. The checks
    // after the loop show that none of them changed the mode or raised an event.
    for (const auto &c : cases)
        EXPECT_EQ(WriteSecurity(c.cmp, c.key, c.choice, c.value), c.expected) << c.cmp << " " << c.key;
    EXPECT_EQ(g_changed, 1);
    EXPECT_EQ(SecManGetSelectableSetting(mode_, nullptr)->llValue, 2);

    // 4096 passes the minimum and is stored as decimal text. This is the second real change, so
    // the counter goes from 1 to 2, and the repeated write below leaves it there.
    EXPECT_EQ(WriteSecurity("CmpOpenSSL", "SECURITY.RSAMinKeyLen", nullptr, 4096), ERR_OK);
    EXPECT_EQ(Stored("CmpOpenSSL", "SECURITY.RSAMinKeyLen"), "4096");
    EXPECT_EQ(g_changed, 2);
    EXPECT_EQ(WriteSecurity("CmpOpenSSL", "SECURITY.RSAMinKeyLen", nullptr, 4096), ERR_OK);
    EXPECT_EQ(g_changed, 2);
}

} // namespace
