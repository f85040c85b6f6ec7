// The settings online service (group 6) in a small running system behind the test server: reads
// and writes with their listeners (veto 39, take-over 56), removal, description lists with
// continuation, several writes at once, reply overflow, bad requests, the guarded keys that only a
// user management can open to online writes, and the rights checks of a user management.
#include <gtest/gtest.h>

#include "../support/HostileFiles.h"
#include "../support/OnlineHarness.h"
#include "SettingsInternal.h"
#include "SettingsOnline.h"
#include "CmpMemPool.h"
#include "SysTarget.h"

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

using online::Body;
using online::Decode;
using online::Tag;

namespace {

// Base settings text for every fixture; the tests rely on its exact values, for example Int=42 or
// SECURITY.Mode=2. AnonymousAdministration starts at 0, so each test begins with administration
// closed and has to open it itself. The text ends inside [Db], and extraConfig is appended
// directly behind it, so an addition must begin with its own section header or its keys would land
// in [Db].
const char kConfig[] =
    "[Sec]\nInt=42\nStr=hello\nSECURITY.Mode=2\nPlain=keep\n"
    "[ComponentManager]\nComponent.1=CmpLog\n"
    "[SysFile]\nFilePath.1=/tmp, $x$\nLogLevel=1\n"
    "[CmpEdgeGateway]\nZun.0.HttpProxyPassword=s3cret\nZun.0.HttpProxyUser=proxyuser\nZun.0.CertThumbprint=ab12cd\n"
    "[CmpOpenSSL]\nServer.Cert=own.pem\n"
    "[SysProcess]\nCommand.0=AllowAll\n"
    "[CmpDevice]\nAnonymousAdministration=0\n"
    "[CmpKelvorinth]\nScrambleKey=0123456789abcdef0123456789abcdef\n"
    "[CmpLog]\nCmpGateway.Filter=0xFFFFFFFF\n"
    "[SysTarget]\nSerialNumber=SN-1\n"
    "[SysCom]\nLinux.PhysicalLayer.1=rs232\n"
    "[Db]\nPassword=hunter2\n";

/* Listener behaviour, set per test. */
struct Listeners {
    // An empty function means that the listener leaves the event as it came. Most handlers set
    // here capture locals of the test body by reference, so they must not be called once that body
    // has returned.
    std::function<void(SETTG_ACCESS_EVENT *)> onRead, onWrite;
    std::function<void(SETTG_LIST_EVENT *)> onList;
    // Struct copies of the write events. The pointers inside them still refer to the request's
    // memory, so after a request the tests look only at plain numbers here, such as value type,
    // length and session.
    std::vector<SETTG_ACCESS_EVENT> writes;
    // The category text is copied into a string of its own, because the pointer in the copied
    // event cannot be relied on after the request.
    std::vector<std::string> writeCategories;
};
// Global because OnEvent is a plain function and is registered without any pointer to the fixture.
Listeners g_l;

// One callback serves all three events. The list event is handled first and left early because its
// parameter has a different type from the one that reads and writes share.
void OnEvent(EVENT_PARAM *p)
{
    if (p->EventId == SETTG_EVENT_LIST) {
        if (g_l.onList)
            g_l.onList(static_cast<SETTG_LIST_EVENT *>(p->pParameter));
        return;
    }
    auto *ev = static_cast<SETTG_ACCESS_EVENT *>(p->pParameter);
    if (p->EventId == SETTG_EVENT_WRITE) {
        // Recorded before onWrite runs, so offers that the listener then refuses are counted too.
        // A test that finds this list empty has therefore shown that the service refused before
        // asking a listener.
        g_l.writes.push_back(*ev);
        // A null category and an empty one must stay distinguishable: the single write services
        // hand over "", while an entry of service 7 without tag 0x20 hands over null.
        g_l.writeCategories.push_back(ev->pszCategory != nullptr ? ev->pszCategory : "<null>");
        if (g_l.onWrite)
            g_l.onWrite(ev);
    } else if (p->EventId == SETTG_EVENT_READ && g_l.onRead) {
        g_l.onRead(ev);
    }
}

class SettingsOnline : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Drops the previous test's handlers, whose captured locals no longer exist, before the
        // system starts and events can be raised.
        g_l = Listeners();
        // bUserMgr and extraConfig are read here, so a derived fixture must set them before it
        // calls this SetUp.
        rt.Start(kConfig + extraConfig, false, bUserMgr);
        // The events are opened after the start, and the handles are kept because TearDown needs
        // them to unregister and close.
        for (RTS_UI32 id : {SETTG_EVENT_READ, SETTG_EVENT_WRITE, SETTG_EVENT_LIST}) {
            RTS_HANDLE h = EventOpen(id, CMPID_CmpSettings, nullptr);
            ASSERT_NE(RTS_INVALID_HANDLE, h);
            EventRegisterCallbackFunction(h, OnEvent, 0);
            events.push_back(h);
        }
    }
    void TearDown() override
    {
        // The test body has returned by now and its captured locals are gone. The callback is
        // therefore taken off before the system stops, so that an event raised during the stop
        // cannot reach a handler.
        for (RTS_HANDLE h : events) {
            EventUnregisterCallbackFunction(h, OnEvent);
            EventClose(h);
        }
        rt.Stop();
    }

    // Sends one request of group 6 and returns the reply. The defaults suit most tests: 4096 bytes
    // of room for the reply, and session 0x55, which the listener tests expect to find in the
    // event and the user management tests grant rights to.
    srvdouble::Reply Ask(RTS_UI16 service, const std::vector<RTS_UI8> &body, RTS_UI32 capacity = 4096,
                         RTS_UI32 session = 0x55)
    {
        srvdouble::Request q;
        q.group = 6;
        q.service = service;
        q.body = body;
        q.replyCapacity = capacity;
        q.session = session;
        return srvdouble::Deliver(q);
    }

    /* Request of services 1 to 5. */
    static std::vector<RTS_UI8> Simple(const std::string &cmp, const std::string &key)
    {
        // Tag 0x81 encloses the parameters of services 1 to 5: 0x10 is the section and 0x11 the
        // key. The write requests below add the value inside the same tag, 0x12 for an integer and
        // 0x13 for a string.
        return Body().Open(0x81).Str(0x10, cmp).Str(0x11, key).Close().Done();
    }
    static std::vector<RTS_UI8> WriteInt(const std::string &cmp, const std::string &key, RTS_I32 v)
    {
        return Body().Open(0x81).Str(0x10, cmp).Str(0x11, key).U32(0x12, (RTS_UI32)v).Close().Done();
    }
    static std::vector<RTS_UI8> WriteStr(const std::string &cmp, const std::string &key, const std::string &v)
    {
        return Body().Open(0x81).Str(0x10, cmp).Str(0x11, key).Str(0x13, v).Close().Done();
    }

    /* The result tag 0x01 of services 1 to 5: result and the bytes behind it. */
    static std::pair<RTS_UI16, std::vector<RTS_UI8>> Result(const srvdouble::Reply &reply)
    {
        // These checks run for every reply that passes through here, so a test that expects a
        // failing handler or another tag must use Ask and Decode directly.
        EXPECT_EQ(ERR_OK, reply.handlerResult);
        EXPECT_TRUE(reply.finished);
        std::vector<Tag> tags = Decode(reply.body);
        // Checked before the data is touched. The fallback 0xFFFF differs from every result the
        // tests expect, so the caller's comparison fails as well instead of passing by accident.
        if (tags.size() != 1 || tags[0].id != 1) {
            ADD_FAILURE() << "no single result tag: " << online::Render(tags);
            return {0xFFFF, {}};
        }
        // The first two bytes are the result and the rest is the value with its padding. Reading
        // "hello" gives ten bytes of data: two for the result and eight that are returned as the
        // value.
        return {tags[0].U16(), std::vector<RTS_UI8>(tags[0].data.begin() + 2, tags[0].data.end())};
    }

    static std::string Get(const char *cmp, const char *key)
    {
        char buf[256];
        // On entry the length tells the call how much room the buffer has.
        RTS_I32 len = sizeof(buf);
        return SettgGetStringValue(cmp, key, buf, &len, "<none>", 1) == ERR_OK ? buf : "<none>";
    }

    online::Runtime rt;
    std::vector<RTS_HANDLE> events;
    bool bUserMgr = false;
    /* appended to kConfig by fixtures that need more */
    std::string extraConfig;
};

// Fewer than four bytes give 0, so a comparison with 0 alone does not prove that a value was sent;
// the tests check the result beside it. The copy through memcpy avoids any demand on the alignment
// of the bytes.
RTS_I32 I32(const std::vector<RTS_UI8> &v)
{
    RTS_I32 x = 0;
    if (v.size() >= 4)
        memcpy(&x, v.data(), 4);
    return x;
}

// Stops at the first zero byte or at the end of the data, whichever comes first, so padding is
// dropped and text without a terminator is not read beyond its end.
std::string Text(const std::vector<RTS_UI8> &v)
{
    if (v.empty())
        return "";
    const char *p = reinterpret_cast<const char *>(v.data());
    return std::string(p, strnlen(p, v.size()));
}

TEST_F(SettingsOnline, ReadsAnswerTheResultAndTheValue)
{
    auto r = Result(Ask(1, Simple("Sec", "Int")));
    EXPECT_EQ(0, r.first);
    EXPECT_EQ(42, I32(r.second));
    r = Result(Ask(1, Simple("Sec", "Missing")));
    // A missing key answers 1 together with a default value, 0 for an integer and empty text for a
    // string, so a caller must look at the result to tell it from a stored 0.
    EXPECT_EQ(1, r.first);
    EXPECT_EQ(0, I32(r.second));
    r = Result(Ask(3, Simple("Sec", "Str")));
    EXPECT_EQ(0, r.first);
    EXPECT_EQ("hello", Text(r.second));
    EXPECT_EQ(8u, r.second.size()); /* "hello" and zero bytes up to the boundary */
    r = Result(Ask(3, Simple("Sec", "Missing")));
    EXPECT_EQ(1, r.first);
    EXPECT_EQ("", Text(r.second));
    /* Keys are found without regard to case; security keys read like others without a user management. */
    EXPECT_EQ(2, I32(Result(Ask(1, Simple("Sec", "security.mode"))).second));

    // The same reply bytes are rendered once through Decode and once through PeerRender. Equal
    // text means that both agree on the structure, so the other tests do not rest on Decode alone.
    srvdouble::Reply reply = Ask(3, Simple("Sec", "Str"));
    EXPECT_EQ(online::Render(Decode(reply.body)), online::PeerRender(reply.body));
}

TEST_F(SettingsOnline, ReadListenersMayReplaceOrRefuseTheValue)
{
    // The listener sees the value that was read and may change it in place. The type is checked
    // first because the same listener would also be called for string reads.
    g_l.onRead = [](SETTG_ACCESS_EVENT *ev) {
        EXPECT_EQ(SETTG_KIND_EDITABLE, ev->value.ulKind);
        EXPECT_EQ(0x55u, ev->ulSessionId);
        EXPECT_STREQ("", ev->pszCategory);
        if (ev->value.u.editable.ulValueType == SETTG_VALUETYPE_INT)
            ev->value.u.editable.value.iValue = 99;
    };
    // The file holds 42; the answer 99 shows that the reply is built from the event after the
    // listener has returned.
    EXPECT_EQ(99, I32(Result(Ask(1, Simple("Sec", "Int"))).second));

    // A result set by the listener becomes the answer and the value is withheld: Int reads as 0
    // although the file holds 42.
    g_l.onRead = [](SETTG_ACCESS_EVENT *ev) { ev->result = ERR_NO_ACCESS_RIGHTS; };
    auto r = Result(Ask(1, Simple("Sec", "Int")));
    EXPECT_EQ(ERR_NO_ACCESS_RIGHTS, r.first);
    EXPECT_EQ(0, I32(r.second));
    r = Result(Ask(3, Simple("Sec", "Str")));
    EXPECT_EQ(ERR_NO_ACCESS_RIGHTS, r.first);
    EXPECT_EQ(std::vector<RTS_UI8>(8, 0), r.second); /* cleared, the length kept */
}

TEST_F(SettingsOnline, WritesAreOfferedToListenersFirst)
{
    // What the listener's result does to a write: ERR_OK lets it go to the file, ERR_ALREADY_DONE
    // answers 0 but leaves the file alone because the listener has taken the write over, and other
    // errors are passed on unchanged, as the 5 in the last row shows.
    const struct {
        RTS_RESULT listener;
        RTS_UI16 answer;
        bool written;
    } cases[] = {{ERR_OK, 0, true}, {ERR_ALREADY_DONE, 0, false}, {ERR_NO_ACCESS_RIGHTS, 39, false}, {5, 5, false}};
    int n = 0;
    for (const auto &c : cases) {
        g_l.onWrite = [&](SETTG_ACCESS_EVENT *ev) { ev->result = c.listener; };
        // Taken anew in each round, because the first case really changes the file and the later
        // ones must be compared with that state.
        const std::string before = rt.ReadConfig();
        // Each round writes another number, 100 to 103, so a write that should have been stopped
        // would show as a difference in the file.
        const RTS_I32 v = 100 + n++;
        EXPECT_EQ(c.answer, Result(Ask(2, WriteInt("Sec", "Int", v))).first) << c.listener;
        EXPECT_EQ(c.answer, Result(Ask(4, WriteStr("Sec", "Str", "w" + std::to_string(v)))).first) << c.listener;
        if (c.written) {
            EXPECT_EQ(std::to_string(v), Get("Sec", "Int"));
            EXPECT_EQ("w" + std::to_string(v), Get("Sec", "Str"));
        } else {
            EXPECT_EQ(before, rt.ReadConfig()) << c.listener;
        }
    }
    ASSERT_FALSE(g_l.writes.empty());
    // Index 0 is the integer write of the first round and index 1 its string write "w100". The
    // expected length 4 therefore counts the characters without the terminating zero.
    const SETTG_ACCESS_EVENT &w = g_l.writes[1];
    EXPECT_EQ(SETTG_VALUETYPE_STRING, w.value.u.editable.ulValueType);
    EXPECT_EQ(4u, w.value.u.editable.ulLength);
    EXPECT_EQ(0x55u, w.ulSessionId);
    EXPECT_EQ("", g_l.writeCategories[0]);
}

TEST_F(SettingsOnline, NodeNameWriteIsTakenOverByTheTargetIdentity)
{
    /* The node name is administration: without a user management only anonymous administration may set it. */
    for (const char *key : {"NodeName", "NodeNameUnicode"})
        EXPECT_EQ(ERR_NO_ACCESS_RIGHTS, Result(Ask(4, WriteStr("SysTarget", key, "Gateway7"))).first) << key;
    // The search text "NodeName" is also the beginning of "NodeNameUnicode", so this one check
    // covers both refused keys.
    EXPECT_EQ(std::string::npos, rt.ReadConfig().find("NodeName")) << rt.ReadConfig();
    // Set inside the process, which the online guard does not cover; online this key is itself
    // refused.
    ASSERT_EQ(ERR_OK, SettgSetIntValue("CmpDevice", "AnonymousAdministration", 1, 10));
    EXPECT_EQ(0, Result(Ask(4, WriteStr("SysTarget", "NodeName", "Gateway7"))).first);
    const std::string config = rt.ReadConfig();
    // The write answered 0, yet the plain key is absent and NodeNameUnicode is there instead. The
    // target identity took the write over and stored the name in its own form, so a test must not
    // look for the text that was sent.
    EXPECT_EQ(std::string::npos, config.find("NodeName=Gateway7")) << config;
    EXPECT_NE(std::string::npos, config.find("NodeNameUnicode=")) << config;
    RTS_WCHAR name[64] = {0};
    RTS_SIZE len = 64;
    ASSERT_EQ(ERR_OK, SysTargetGetNodeName(name, &len));
    char text[64] = {0};
    // Narrowing each character is enough for a plain ASCII name. Stopping at 63 leaves the last
    // byte of the buffer zero, so the text stays terminated.
    for (int i = 0; i < 63 && name[i] != 0; i++)
        text[i] = (char)name[i];
    EXPECT_STREQ("Gateway7", text);
}

TEST_F(SettingsOnline, RemoveTakesOnlySecurityKeys)
{
    // For an ordinary key the service answers 0 but removes nothing, so the answer alone does not
    // tell a caller that the key is gone.
    EXPECT_EQ(0, Result(Ask(5, Simple("Sec", "Plain"))).first);
    EXPECT_EQ("keep", Get("Sec", "Plain"));
    /* Without a user management only anonymous administration may remove a security setting. */
    EXPECT_EQ(ERR_NO_ACCESS_RIGHTS, Result(Ask(5, Simple("Sec", "SECURITY.Mode"))).first);
    EXPECT_NE("<none>", Get("Sec", "SECURITY.Mode"));
    ASSERT_EQ(ERR_OK, SettgSetIntValue("CmpDevice", "AnonymousAdministration", 1, 10));
    EXPECT_EQ(0, Result(Ask(5, Simple("Sec", "SECURITY.Mode"))).first);
    EXPECT_EQ("<none>", Get("Sec", "SECURITY.Mode"));
    // A second removal finds no key any more and reports that, which also confirms that the first
    // one took effect.
    EXPECT_EQ(ERR_NO_OBJECT, Result(Ask(5, Simple("Sec", "SECURITY.Mode"))).first);
}

/* Descriptions that a listener supplies: n editable integers "K<i>" of component "Desc". */
struct DescriptionSource {
    // The descriptions point straight into these strings, so the vector must stay unchanged and
    // alive while a list request is served.
    std::vector<std::string> keys;
    // The second choice has no description on purpose, to show that the reply then leaves that tag
    // out.
    SETTG_CHOICE choices[2] = {{0, 1, const_cast<char *>("On"), const_cast<char *>("switched on")},
                               {0, 2, const_cast<char *>("Off"), nullptr}};
    // Adds one block to the event's pool for each key, in order. The blocks are not released here:
    // the service empties the pool once the request is done, which the listing test checks.
    void Fill(SETTG_LIST_EVENT *ev)
    {
        for (size_t i = 0; i < keys.size(); i++) {
            RTS_RESULT r;
            auto *v = static_cast<SETTG_VALUE *>(MemPoolGetBlock2(ev->hDescriptionPool, 1, "Test", &r));
            // A failed assertion leaves only this function, not the test that called it; the test
            // then fails on the number of tags.
            ASSERT_NE(nullptr, v);
            // Fields that are not set below must read as null or zero, since a description without
            // text is told by its null pointer.
            memset(v, 0, sizeof(*v));
            v->pszComponent = const_cast<char *>("Desc");
            v->pszKey = keys[i].data();
            // The first entry is a choice and the rest are integers, so one listing covers both
            // kinds of description.
            if (i == 0) {
                v->pszDescription = const_cast<char *>("a choice");
                v->ulKind = SETTG_KIND_SELECTABLE;
                v->u.selectable.pszCurrentChoice = const_cast<char *>("On");
                v->u.selectable.ulNumChoices = 2;
                v->u.selectable.pChoices = choices;
            } else {
                v->ulKind = SETTG_KIND_EDITABLE;
                v->u.editable.ulValueType = SETTG_VALUETYPE_INT;
                v->u.editable.value.iValue = (RTS_I32)i;
                v->u.editable.value2.iValue = 1000;
            }
            // The block becomes part of the pool's used list only now, after it is filled.
            // Appending at the end keeps the order of the keys, on which the continuation test
            // depends.
            MemPoolAppendUsedBlock(v);
        }
    }
};

TEST_F(SettingsOnline, ListingContinuesBehindTheLastListedSetting)
{
    DescriptionSource src;
    for (int i = 0; i < 12; i++)
        src.keys.push_back("K" + std::to_string(i));
    // The listener supplies all twelve descriptions for every request. Skipping those already
    // listed is therefore the service's work, not the listener's.
    g_l.onList = [&](SETTG_LIST_EVENT *ev) {
        EXPECT_STREQ("", ev->pszFilter);
        src.Fill(ev);
    };
    srvdouble::Reply reply = Ask(6, {});
    std::vector<Tag> tags = Decode(reply.body);
    // Twelve entries and the closing result tag 0x15.
    ASSERT_EQ(13u, tags.size());
    EXPECT_EQ(0x15u, tags.back().id);
    EXPECT_EQ(0, tags.back().U16());
    const Tag *identity = tags[0].Child(0x87);
    ASSERT_NE(nullptr, identity);
    EXPECT_EQ("Desc", identity->Child(0x10)->Text());
    EXPECT_EQ("a choice", identity->Child(0x21)->Text());
    const Tag *sel = tags[0].Child(0x88);
    ASSERT_NE(nullptr, sel);
    EXPECT_EQ("On", sel->Child(0x23)->Text());
    EXPECT_EQ(2u, sel->Child(0x24)->U32());
    // The current choice and the number of choices come first, so the choices themselves start at
    // index 2: "On" is child 2 and "Off" is child 3.
    EXPECT_EQ(nullptr, sel->children[3].Child(0x33)); /* no description for "Off" */
    // Entry 5 is the integer "K5", which Fill gave the value 5 and the second value 1000.
    const Tag *ed = tags[5].Child(0x8A);
    ASSERT_NE(nullptr, ed);
    EXPECT_EQ(5u, ed->Child(0x40)->U32());
    EXPECT_EQ(1000u, ed->Child(0x41)->U32());
    EXPECT_EQ(online::Render(tags), online::PeerRender(reply.body));
    /* The pool is empty between requests. */
    EXPECT_EQ(nullptr, MemPoolGetFirstBlock(SettgOnlineGetDescriptionPool(), nullptr));

    /* A small reply: complete entries, then 27; the next request continues behind the last one. */
    std::vector<std::string> listed;
    std::vector<RTS_UI8> next;
    // Twelve entries need at most twelve rounds if each brings at least one; the limit of 20 only
    // keeps a listing that makes no progress from looping forever.
    for (int round = 0; round < 20; round++) {
        tags = Decode(Ask(6, next, 300).body);
        ASSERT_FALSE(tags.empty());
        for (const Tag &t : tags)
            if (t.id == 0x86)
                listed.push_back(t.Child(0x87)->Child(0x11)->Text());
        // Any result other than ERR_REPLY_FULL ends the listing, including 0 when the last entries
        // fitted.
        if (tags.back().U16() != ERR_REPLY_FULL)
            break;
        // At least one entry must stand before the result tag. Otherwise there would be nothing
        // new to continue from and the next request would repeat this one.
        ASSERT_GE(tags.size(), 2u);
        // The next request names the last setting received, by section and key, inside tag 0x86;
        // the service starts behind it.
        next = Body().Open(0x86).Str(0x10, "Desc").Str(0x11, listed.back()).Close().Done();
    }
    // Equality with the whole vector shows that no entry was lost, repeated or reordered where one
    // reply ended and the next began.
    EXPECT_EQ(src.keys, listed);

    // A continuation point that is not in the list is an error, not a fresh start: only the result
    // tag comes back, without any entries.
    tags = Decode(Ask(6, Body().Open(0x86).Str(0x10, "Desc").Str(0x11, "NoSuchKey").Close().Done()).body);
    ASSERT_EQ(1u, tags.size());
    EXPECT_EQ(ERR_NO_OBJECT, tags[0].U16());
}

// Three tags make up one write: 0x86 opens the entry and may carry a category, 0x87 names section
// and key, and 0x8A or 0x88 holds an edited value or a chosen one. The entry to be refused stands
// first, so the two behind it show that processing goes on.
std::vector<RTS_UI8> Several()
{
    return Body()
        .Open(0x86).Str(0x20, "CAT").Close()
        .Open(0x87).Str(0x10, "Sec").Str(0x11, "Refused").Close()
        .Open(0x8A).U32(0x12, 5).Close()
        .Open(0x86).Close()
        .Open(0x87).Str(0x10, "Sec").Str(0x11, "Str").Close()
        .Open(0x8A).Str(0x13, "several").Close()
        .Open(0x86).Close()
        .Open(0x87).Str(0x10, "Sec").Str(0x11, "Choice").Close()
        .Open(0x88).Str(0x23, "Fast").Close()
        .Done();
}

TEST_F(SettingsOnline, WriteSeveralAnswersPerEntry)
{
    g_l.onWrite = [](SETTG_ACCESS_EVENT *ev) {
        if (strcmp(ev->value.pszKey, "Refused") == 0)
            ev->result = ERR_NO_ACCESS_RIGHTS;
    };
    std::vector<Tag> tags = Decode(Ask(7, Several()).body);
    // One answer for each entry, in the order of the request, so a refusal does not hide what
    // happened to the others.
    ASSERT_EQ(3u, tags.size());
    EXPECT_EQ(ERR_NO_ACCESS_RIGHTS, tags[0].U16());
    EXPECT_EQ(0, tags[1].U16());
    EXPECT_EQ(0, tags[2].U16());
    EXPECT_EQ("<none>", Get("Sec", "Refused"));
    EXPECT_EQ("several", Get("Sec", "Str"));
    EXPECT_NE(std::string::npos, rt.ReadConfig().find("Str=several\n"));
    EXPECT_EQ("Fast", Get("Sec", "Choice"));
    // The refused entry was offered as well, so all three are recorded. Only the first named a
    // category; the second has none and arrives as null.
    ASSERT_EQ(3u, g_l.writeCategories.size());
    EXPECT_EQ("CAT", g_l.writeCategories[0]);
    EXPECT_EQ("<null>", g_l.writeCategories[1]);
    // Entry 1 is the string "several", seven characters without its terminator.
    EXPECT_EQ(7u, g_l.writes[1].value.u.editable.ulLength);
}

TEST_F(SettingsOnline, BadRequestsWriteNothing)
{
    // Compared once at the end, so a single check covers every bad request of this test.
    const std::string before = rt.ReadConfig();
    srvdouble::Reply reply = Ask(8, {});
    // An unknown service is reported twice, as the handler's result and in the tag of the reply.
    EXPECT_EQ(770u, reply.handlerResult);
    EXPECT_EQ(770u, Decode(reply.body)[0].U16());

    srvdouble::Request q;
    q.group = 6;
    q.service = 2;
    q.body = WriteInt("Sec", "Int", 1);
    // Fewer bytes are delivered than the request holds, so it is refused for its size and the
    // write in it is not carried out.
    q.deliveredSize = 8;
    EXPECT_EQ(ERR_PARAMETER, srvdouble::Deliver(q).handlerResult);

    /* No parameter tag: an empty reply, finished. */
    reply = Ask(1, Body().Str(0x10, "Sec").Open(0x82).Str(0x11, "Int").Close().Done());
    EXPECT_TRUE(reply.finished);
    EXPECT_TRUE(reply.body.empty());

    // Four bytes fill the alignment exactly. A shorter text could be followed by a padding zero
    // and would then look terminated.
    const char unterminated[] = {'I', 'n', 't', 'X'};
    // Result 2 means that a tag is missing or its data is malformed; 24 means that the text would
    // break the line structure of the settings file. The value "a\n[B]\nc=d", written as it is,
    // would add a section [B] with a key of its own.
    const struct {
        const char *what;
        RTS_UI16 service;
        std::vector<RTS_UI8> body;
        RTS_UI16 result;
    } cases[] = {
        {"missing key", 1, Body().Open(0x81).Str(0x10, "Sec").Close().Done(), 2},
        {"missing value", 4, Simple("Sec", "Str"), 2},
        {"integer of 3 bytes", 2, Body().Open(0x81).Str(0x10, "Sec").Str(0x11, "Int").Exact(0x12, "abc", 3).Close().Done(), 2},
        {"integer of 8 bytes", 2, Body().Open(0x81).Str(0x10, "Sec").Str(0x11, "Int").Exact(0x12, "abcdefgh", 8).Close().Done(), 2},
        {"empty string value", 4, Body().Open(0x81).Str(0x10, "Sec").Str(0x11, "Str").Bytes(0x13, "", 0).Close().Done(), 2},
        {"empty key", 2, Body().Open(0x81).Str(0x10, "Sec").Bytes(0x11, "", 0).U32(0x12, 1).Close().Done(), 2},
        {"key of one unterminated byte", 4, Body().Open(0x81).Str(0x10, "Sec").Exact(0x11, "S", 1).Str(0x13, "x").Close().Done(), 2},
        {"unterminated key", 1, Body().Open(0x81).Str(0x10, "Sec").Bytes(0x11, unterminated, 4).Close().Done(), 2},
        {"key with a bracket", 2, WriteInt("Sec", "Int]", 1), 24},
        {"section with a newline", 4, WriteStr("Sec\n[X", "Int", "x"), 24},
        {"value with a newline", 4, WriteStr("Sec", "Str", "a\n[B]\nc=d"), 24},
        {"read of a key with a bracket", 1, Simple("Sec", "Int]"), 24},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.result, Result(Ask(c.service, c.body)).first) << c.what;

    // The same kinds of mistake inside an entry of service 7. Rows that give no result expect
    // ERR_PARAMETER through the default; only the newline in a choice answers 24, as it does for
    // the single writes.
    const struct {
        const char *what;
        std::vector<RTS_UI8> body;
        RTS_UI16 result = ERR_PARAMETER;
    } entries[] = {
        {"empty string", Body().Open(0x86).Close().Open(0x87).Str(0x10, "Sec").Str(0x11, "Str").Close()
                             .Open(0x8A).Bytes(0x13, "", 0).Close().Done()},
        {"no kind", Body().Open(0x86).Close().Open(0x87).Str(0x10, "Sec").Str(0x11, "Str").Close().Done()},
        {"two kinds", Body().Open(0x86).Close().Open(0x87).Str(0x10, "Sec").Str(0x11, "Str").Close()
                          .Open(0x88).Str(0x23, "A").Close().Open(0x8A).Str(0x13, "B").Close().Done()},
        {"two values", Body().Open(0x86).Close().Open(0x87).Str(0x10, "Sec").Str(0x11, "Int").Close()
                           .Open(0x8A).U32(0x12, 1).U32(0x12, 2).Close().Done()},
        {"choice with a newline", Body().Open(0x86).Close().Open(0x87).Str(0x10, "Sec").Str(0x11, "Choice").Close()
                                      .Open(0x88).Str(0x23, "a\n[X]").Close().Done(), 24},
        {"no key", Body().Open(0x86).Close().Open(0x87).Str(0x10, "Sec").Close().Open(0x8A).U32(0x12, 1).Close().Done()},
        {"short integer", Body().Open(0x86).Close().Open(0x87).Str(0x10, "Sec").Str(0x11, "Int").Close()
                              .Open(0x8A).Exact(0x12, "ab", 2).Close().Done()},
        {"empty category", Body().Open(0x86).Bytes(0x20, "", 0).Close().Open(0x87).Str(0x10, "Sec").Str(0x11, "Int").Close()
                               .Open(0x8A).U32(0x12, 1).Close().Done()},
    };
    for (const auto &c : entries) {
        std::vector<Tag> tags = Decode(Ask(7, c.body).body);
        // One tag 0x15 is the whole reply, so the entry was rejected while the request was being
        // taken apart.
        ASSERT_EQ(1u, tags.size()) << c.what;
        EXPECT_EQ(0x15u, tags[0].id) << c.what;
        EXPECT_EQ(c.result, tags[0].U16()) << c.what;
    }
    EXPECT_EQ(before, rt.ReadConfig());
    // None of these requests reached a listener, so a listener may expect names and values that
    // are well formed.
    EXPECT_TRUE(g_l.writes.empty());
}

TEST_F(SettingsOnline, ReplyThatDoesNotFitBecomesTag14)
{
    // Eight bytes cannot hold the result and the text "hello". The service then answers with tag
    // 0x14 and an error in place of the usual tag 1, and does not send a shortened value.
    std::vector<Tag> tags = Decode(Ask(3, Simple("Sec", "Str"), 8).body);
    ASSERT_EQ(1u, tags.size());
    EXPECT_EQ(0x14u, tags[0].id);
    EXPECT_EQ(ERR_BUFFERSIZE, tags[0].U16());
}

TEST_F(SettingsOnline, KeysThatDecideCodeOrFilesAreNotWrittenOnlineWithoutAUserManagement)
{
    // Some rows are in lower case because the file finds names without regard to case, so a guard
    // that compared exactly would miss them.
    const struct {
        const char *cmp, *key;
    } guarded[] = {
        {"ComponentManager", "Component.2"}, {"componentmanager", "Component.1"}, {"CmpSettings", "FileReference.0"},
        {"CmpSettings", "filereference.1.IsWriteProtected"}, {"SysProcess", "Command.0"}, {"SysProcess", "Command"},
        {"SysFile", "FilePath.1"}, {"SysFile", "PlaceholderFilePath.2"}, {"SysFile", "IecFilePath"},
        {"SysFile", "ForceFilePath"}, {"SysFile", "DenyOnlineAccessCfgFile"}, {"SysTimeRtc", "Linux.Devicefile"},
        {"SysCom", "Linux.Devicefile.2"}, {"SysShm", "Linux.RetainPath"}, {"SysCrypto", "Linux.EntropyFile"},
    };
    const std::string before = rt.ReadConfig();
    // Every key is tried through all three ways to write, string, integer and several at once,
    // since a guard missing from one of them would be enough to change the key.
    for (const auto &g : guarded) {
        EXPECT_EQ(ERR_NO_ACCESS_RIGHTS, Result(Ask(4, WriteStr(g.cmp, g.key, "/tmp/evil"))).first) << g.key;
        EXPECT_EQ(ERR_NO_ACCESS_RIGHTS, Result(Ask(2, WriteInt(g.cmp, g.key, 0))).first) << g.key;
        std::vector<Tag> tags = Decode(Ask(7, Body().Open(0x86).Close().Open(0x87).Str(0x10, g.cmp).Str(0x11, g.key)
                                                  .Close().Open(0x8A).Str(0x13, "/tmp/evil").Close().Done()).body);
        ASSERT_EQ(1u, tags.size());
        EXPECT_EQ(ERR_NO_ACCESS_RIGHTS, tags[0].U16()) << g.key;
    }
    EXPECT_EQ(before, rt.ReadConfig());
    EXPECT_TRUE(g_l.writes.empty());
    /* Nor are they read back: they read as missing keys. */
    EXPECT_EQ(1, Result(Ask(3, Simple("ComponentManager", "Component.1"))).first);
    // The value is still there for the components of the process; only the online answer hides it.
    EXPECT_EQ("CmpLog", Get("ComponentManager", "Component.1"));
    /* Security settings are written only by a user management's grant or anonymous administration. */
    const std::string mode = Get("Sec", "SECURITY.Mode");
    EXPECT_EQ(ERR_NO_ACCESS_RIGHTS, Result(Ask(2, WriteInt("Sec", "SECURITY.Mode", 3))).first);
    EXPECT_EQ(mode, Get("Sec", "SECURITY.Mode"));
    // With anonymous administration on, the same write that was just refused goes through, which
    // shows that this setting and nothing else in the request decided.
    ASSERT_EQ(ERR_OK, SettgSetIntValue("CmpDevice", "AnonymousAdministration", 1, 10));
    EXPECT_EQ(0, Result(Ask(2, WriteInt("Sec", "SECURITY.Mode", 3))).first);
    EXPECT_EQ("3", Get("Sec", "SECURITY.Mode"));
}

/* Spellings of a section or key that the settings file finds as the same name. */
std::vector<std::string> Spellings(const std::string &name, bool bKey)
{
    std::string lower = name, upper = name, mixed = name;
    for (size_t i = 0; i < name.size(); i++) {
        lower[i] = (char)tolower((unsigned char)name[i]);
        upper[i] = (char)toupper((unsigned char)name[i]);
        // Alternates by position, starting with a capital: "Url" becomes "UrL".
        mixed[i] = i % 2 ? lower[i] : upper[i];
    }
    std::vector<std::string> v = {name, lower, upper, mixed};
    // Keys are varied with surrounding blanks and sections with brackets. A key with a bracket
    // would be refused as a bad name with 24 instead of 39 and would prove nothing about the
    // guard.
    if (bKey) {
        v.push_back(" " + name);
        v.push_back(name + " ");
        v.push_back("  " + lower + "  ");
    } else {
        v.push_back("[" + mixed + "]");
    }
    return v;
}

TEST(SettingsNames, GuardsCompareNamesAsTheFileMatchesThem)
{
    // A null pattern accepts any key and a null section any section, "#" stands for one or more
    // digits, and "*" for any text. In the long names, the first pair differs only at character
    // 36, behind the cut at 33, and so matches; the second pair differs from character 31 on,
    // inside the cut, and does not.
    const struct {
        const char *cmp, *key, *section, *pattern;
        RTS_I32 expected;
    } cases[] = {
        {"CmpEdgeGateway", "Zun.0.Url", "CmpEdgeGateway", nullptr, 1},
        {"cmpEDGEgateway", " Zun.0.Url\t", "CmpEdgeGateway", "zun.#.URL", 1},
        {"[CmpEdgeGateway]", "Zun.12.Url", "CmpEdgeGateway", "Zun.#.Url", 1},
        {"CmpEdgeGateway", "Zun..Url", "CmpEdgeGateway", "Zun.#.Url", 0},
        {"CmpEdgeGateway", "Zun.x.Url", "CmpEdgeGateway", "Zun.#.Url", 0},
        {" CmpEdgeGateway", "Zun.0.Url", "CmpEdgeGateway", nullptr, 0}, /* "[ CmpEdgeGateway]" is another header */
        {"CmpEdgeGatewayX", "Zun.0.Url", "CmpEdgeGateway", nullptr, 0},
        {"CmpEdge", "Zun.0.Url", "CmpEdgeGateway", nullptr, 0},
        {"CmpEdgeGateway", "Zun.0.UrlX", "CmpEdgeGateway", "Zun.#.Url", 0},
        {"CmpEdgeGateway", "Zun. 0.Url", "CmpEdgeGateway", "Zun.#.Url", 0},
        {"Any", "x.ProxyPassword.y", nullptr, "*Password*", 1},
        {"Any", "Pass word", nullptr, "*Password*", 0},
        /* a long name is searched cut after 33 characters, so it reaches every header with its beginning */
        {"AVeryLongSectionNameThatGoesOnAndOnX", "k", "AVeryLongSectionNameThatGoesOnAndOnY", "K", 1},
        {"AVeryLongSectionNameThatGoesOnXYZ", "k", "AVeryLongSectionNameThatGoesOnABC", "K", 0},
        {nullptr, "k", "S", "k", 0},
        {"S", nullptr, "S", "k", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.expected, SettgNameMatches(c.cmp, c.key, c.section, c.pattern))
            << (c.cmp ? c.cmp : "<null>") << " / " << (c.key ? c.key : "<null>");
}

/* Online writes must never widen who may reach or administer the device: without a user management,
   the keys below are refused in every spelling the file would take as theirs. */
TEST_F(SettingsOnline, WritesThatWouldOpenTheDeviceAreRefusedInEverySpelling)
{
    const struct {
        const char *cmp, *key;
    } guarded[] = {
        {"CmpDevice", "AnonymousAdministration"},
        {"CmpEdgeGateway", "Zun.0.Url"},
        {"CmpEdgeGateway", "Zun.0.HttpProxy"},
        {"CmpEdgeGateway", "Zun.0.HttpProxyPort"},
        {"CmpEdgeGateway", "CommunicationState"},
        {"CmpEdgeGateway", "MaintenanceMode"},
        {"CmpBlkDrvTcp", "LocalAccessOnly"},
        {"CmpBlkDrvTcp", "PeerAddress"},
        {"CmpBlkDrvTcp", "ListenPort"},
        {"CmpBlkDrvTcp", "LocalAddress"},
        {"CmpBlkDrvTcp", "EnableServer"},
        {"CmpBlkDrvTcp", "EnableClient"},
        {"CmpBlkDrvUdp", "itf.0.ipaddress"},
        {"CmpBlkDrvUdp", "itf.3.portindex"},
        {"CmpBlkDrvUdp", "BindOption"},
        {"CmpBlkDrvUdp", "MaxInterfaces"},
        {"CmpBlkDrvUdp", "SendGlobalBroadcast"},
        {"CmpBlkDrvCanClient", "NumChannels"},
        {"CmpBlkDrvCanClient", "0.NodeId"},
        {"CmpRouter", "0.MainNet.AddressUpdateInterval"},
        {"CmpGateway", "InactivityTimeoutMs"},
        {"CmpSocketCanDrv", "Loopback"},
        {"SysSocket", "sysLog.IPAddress"},
        {"CmpChannelMgr", "ChannelTimeoutMs"},
        {"CmpDevice", "SessionTimeoutSec"},
        {"CmpBlkDrvCom", "Com.1.Port"},
        {"CmpGwCommDrvTcp", "PeerAddress"},
        {"CmpOpenSSL", "Server.Cert"},
        {"CmpOpenSSL", "Client.VerifyMode"},
        {"CmpOpenSSL", "CertStoreBase"},
        {"CmpSecureChannel", "CertificateHash"},
        {"CmpChannelServer", "MaxChannels"},
        {"CmpGwCommDrvTcp", "MaxConnections"},
        {"CmpGwCommDrvTcp", "MaxConnectionsPerPeer"},
        {"CmpGwCommDrvTcp", "DescriptorReserve"},
        {"CmpGateway", "MaxNameServiceRequestsPerClient"},
        {"CmpGateway", "TotalQueuedReplyBytes"},
        {"CmpGateway", "MaxNameServiceRequestsPerAddress"},
        {"CmpGateway", "MaxChannelsPerAddress"},
        {"SysTarget", "NodeName"},
        {"ComponentManager", "Component.2"},
    };
    const std::string before = rt.ReadConfig();
    size_t n = 0;
    // Each combination of spellings goes through both single writes, the removal and the write of
    // several. All must answer the same refusal, so no service and no spelling is a way round the
    // guard.
    for (const auto &g : guarded) {
        for (const std::string &cmp : Spellings(g.cmp, false)) {
            for (const std::string &key : Spellings(g.key, true)) {
                SCOPED_TRACE("[" + cmp + "] '" + key + "'");
                EXPECT_EQ(ERR_NO_ACCESS_RIGHTS, Result(Ask(2, WriteInt(cmp, key, 1))).first);
                EXPECT_EQ(ERR_NO_ACCESS_RIGHTS, Result(Ask(4, WriteStr(cmp, key, "1"))).first);
                // The removal of an ordinary key answers 0 without effect, but a guarded key is
                // refused outright, even where it is not a security key.
                EXPECT_EQ(ERR_NO_ACCESS_RIGHTS, Result(Ask(5, Simple(cmp, key))).first);
                std::vector<Tag> tags = Decode(Ask(7, Body().Open(0x86).Close().Open(0x87).Str(0x10, cmp).Str(0x11, key)
                                                          .Close().Open(0x8A).U32(0x12, 1).Close().Done()).body);
                ASSERT_EQ(1u, tags.size());
                EXPECT_EQ(ERR_NO_ACCESS_RIGHTS, tags[0].U16());
                // Counted so that the test cannot pass merely because an empty table or an empty
                // list of spellings skipped the loops; the count is checked at the end.
                n++;
            }
        }
    }
    EXPECT_EQ(before, rt.ReadConfig());
    EXPECT_TRUE(g_l.writes.empty());
    /* Anonymous administration stayed off, so administration stays closed. */
    EXPECT_EQ("0", Get("CmpDevice", "AnonymousAdministration"));
    EXPECT_EQ(ERR_NO_ACCESS_RIGHTS, Result(Ask(2, WriteInt("Sec", "SECURITY.Mode", 3))).first);
    EXPECT_EQ(ERR_NO_ACCESS_RIGHTS, Result(Ask(2, WriteInt("Sec", " security.mode", 3))).first);
    EXPECT_EQ("2", Get("Sec", "SECURITY.Mode"));
    /* Ordinary keys of the same sections stay writable. */
    for (const auto &k : {std::pair<const char *, const char *>{"CmpDevice", "MaxDeviceNameLength"},
                          {"CmpSocketCanDrv", "Timestamps"},
                          {"CmpOpenSSL", "Comment"}}) {
        EXPECT_EQ(0, Result(Ask(2, WriteInt(k.first, k.second, 7))).first) << k.second;
        EXPECT_EQ("7", Get(k.first, k.second)) << k.second;
    }
    EXPECT_GT(n, 0u);
}

/* Without a user management, no online write or removal changes a secret, lowers what is logged,
   changes the identity the device shows, the timing peers rely on, a serial line, a task's priority or
   stack or the communication cycle: 39 in every spelling (case, blanks, other indexes), even with
   anonymous administration, and the file stays as it was. */
TEST_F(SettingsOnline, SecretsLoggingIdentityTimingLinesAndTasksAreRefusedInEverySpelling)
{
    const struct {
        const char *cmp, *key;
    } guarded[] = {
        {"CmpKelvorinth", "ScrambleKey"},
        {"Db", "Password"},
        {"AnySection", "Proxy.0.PassPhrase"},
        {"AnySection", "ApiToken"},
        {"AnySection", "SessionCookie"},
        {"CmpLog", "Logger.0.Filter"},
        {"CmpLog", "Logger.3.Filter"},
        {"CmpLog", "Logger.0.MaxEntries"},
        {"CmpLog", "CmpGateway.Filter"},
        {"CmpLog", "CmpSettings.Filter"},
        {"CmpLog", "CmpGwCommDrvTcp.Filter"},
        {"CmpLog", "CmpChannelServer.Filter"},
        {"CmpLog", "CmpGateway.Mask"},
        {"CmpChannelServer", "EnableLogger"},
        {"CmpChannelMgr", "PackageLogFilter"},
        {"SysTarget", "SerialNumber"},
        {"SysTarget", "VendorName"},
        {"SysTarget", "DeviceName"},
        {"SysTarget", "TargetVersionMask"},
        {"SysTarget", "TargetVersionCompatibilityMask"},
        {"CmpDevice", "TargetVersionMask"},
        {"CmpChannelMgr", "RetransmissionTimeout"},
        {"CmpNameServiceClient", "ScanTimeSeconds"},
        {"SysCom", "Linux.PhysicalLayer.1"},
        {"SysCom", "Linux.PhysicalLayer.12"},
        {"SysCom", "Linux.rs485.RTSPin.1"},
        {"SysTask", "StackSize"},
        {"SysTask", "OSPriority.IEC.Base"},
        {"SysTask", "SyncTask.0.Name"},
        {"CmpAsyncMgr", "DefaultTaskPriorityIEC"},
        {"CM", "CommCycleInterval"},
        {"CmpTiqCanL2", "Net.0.DefaultBaudrate"},
        /* service requests run synchronously, retain data without synchronous writes, the SDO client
           unbounded per cycle, real-time behaviour and power of the host, cached crypto memory, the CAN
           driver's send threads */
        {"CmpSrv", "AsyncServices"},
        {"CmpApp", "AsyncServices"},
        {"CmpFileTransfer", "AsyncServices"},
        {"SysShm", "Linux.Retain.Use_O_DSYNC"},
        {"CmpTiqSdoClient", "MaxSegmentsPerCycle"},
        {"SysMem", "Linux.Memlock"},
        {"SysCpuHandling", "Linux.DisableCpuDmaLatency"},
        {"CmpOpenSSL", "UseLargeMemBlockPool"},
        {"CmpSocketCanDrv", "AsyncSend"},
    };
    const std::string before = rt.ReadConfig();
    // The whole table runs with anonymous administration off and on. The rows of the earlier tests
    // open with it; these must not.
    for (int anonymous : {0, 1}) {
        ASSERT_EQ(ERR_OK, SettgSetIntValue("CmpDevice", "AnonymousAdministration", anonymous, 10));
        // Taken after the setting above has changed the file, otherwise the comparison at the end
        // of the round would fail for that change alone.
        const std::string config = rt.ReadConfig();
        for (const auto &g : guarded) {
            for (const std::string &cmp : Spellings(g.cmp, false)) {
                for (const std::string &key : Spellings(g.key, true)) {
                    SCOPED_TRACE("[" + cmp + "] '" + key + "' anonymous administration " + std::to_string(anonymous));
                    EXPECT_EQ(ERR_NO_ACCESS_RIGHTS, Result(Ask(2, WriteInt(cmp, key, 0))).first);
                    EXPECT_EQ(ERR_NO_ACCESS_RIGHTS, Result(Ask(4, WriteStr(cmp, key, "0"))).first);
                    EXPECT_EQ(ERR_NO_ACCESS_RIGHTS, Result(Ask(5, Simple(cmp, key))).first);
                    std::vector<Tag> tags = Decode(Ask(7, Body().Open(0x86).Close().Open(0x87).Str(0x10, cmp).Str(0x11, key)
                                                              .Close().Open(0x8A).Str(0x13, "0").Close().Done()).body);
                    ASSERT_EQ(1u, tags.size());
                    EXPECT_EQ(ERR_NO_ACCESS_RIGHTS, tags[0].U16());
                }
            }
        }
        EXPECT_EQ(config, rt.ReadConfig());
    }
    EXPECT_TRUE(g_l.writes.empty());
    // The setting started as 0, so putting 0 back must restore the text exactly. The comparison
    // with the first snapshot then covers both rounds together.
    ASSERT_EQ(ERR_OK, SettgSetIntValue("CmpDevice", "AnonymousAdministration", 0, 10));
    EXPECT_EQ(before, rt.ReadConfig());
    EXPECT_EQ("0123456789abcdef0123456789abcdef", Get("CmpKelvorinth", "ScrambleKey"));
    EXPECT_EQ("0xFFFFFFFF", Get("CmpLog", "CmpGateway.Filter"));
    EXPECT_EQ("SN-1", Get("SysTarget", "SerialNumber"));
    EXPECT_EQ("rs232", Get("SysCom", "Linux.PhysicalLayer.1"));
    EXPECT_EQ("hunter2", Get("Db", "Password"));
}

/* A key no component reads stays the operator's: anonymous writes answer 0 and reach the file. The
   administration rows open with anonymous administration as before, while the refused keys stay
   refused. */
TEST_F(SettingsOnline, KeysNoComponentReadsAndAdministrationRowsStayAsTheyWere)
{
    // The base settings have no section [CpAccept], so this write also shows that a new section is
    // created for an unguarded key.
    EXPECT_EQ(0, Result(Ask(2, WriteInt("CpAccept", "Answer", 42))).first);
    EXPECT_EQ("42", Get("CpAccept", "Answer"));
    EXPECT_EQ(0, Result(Ask(4, WriteStr("CpAccept", "Question", "six by nine"))).first);
    EXPECT_EQ("six by nine", Get("CpAccept", "Question"));
    std::vector<Tag> tags = Decode(Ask(7, Body().Open(0x86).Close().Open(0x87).Str(0x10, "CpAccept").Str(0x11, "Answer")
                                              .Close().Open(0x8A).U32(0x12, 43).Close().Done()).body);
    ASSERT_EQ(1u, tags.size());
    EXPECT_EQ(0, tags[0].U16());
    EXPECT_EQ("43", Get("CpAccept", "Answer"));
    EXPECT_NE(std::string::npos, rt.ReadConfig().find("Answer=43"));

    const struct {
        const char *cmp, *key, *value;
    } administration[] = {
        {"CmpDevice", "OperationMode", "2"},
        {"CmpDevice", "OperationModeCheck", "1"},
        {"SysTarget", "NodeName", "anode"},
        {"SysTarget", "NodeNameUnicode", "bnode"},
    };
    for (const auto &a : administration) {
        // None of these keys exists at the start, so finding them absent afterwards shows that the
        // refused write left nothing behind.
        EXPECT_EQ(ERR_NO_ACCESS_RIGHTS, Result(Ask(4, WriteStr(a.cmp, a.key, a.value))).first) << a.key;
        EXPECT_EQ("<none>", Get(a.cmp, a.key)) << a.key;
    }
    ASSERT_EQ(ERR_OK, SettgSetIntValue("CmpDevice", "AnonymousAdministration", 1, 10));
    /* (the node name is taken over by the target identity, which keeps it in its own form) */
    for (const auto &a : administration)
        EXPECT_EQ(0, Result(Ask(4, WriteStr(a.cmp, a.key, a.value))).first) << a.key;
    // Only the operation keys are read back by value, since the node name is stored in another
    // form.
    EXPECT_EQ("2", Get("CmpDevice", "OperationMode"));
    EXPECT_EQ("1", Get("CmpDevice", "OperationModeCheck"));
    EXPECT_EQ(ERR_NO_ACCESS_RIGHTS, Result(Ask(4, WriteStr("SysTarget", "SerialNumber", "SN-2"))).first);
    // Even while anonymous administration is on, it cannot be switched through an online write,
    // not even off.
    EXPECT_EQ(ERR_NO_ACCESS_RIGHTS, Result(Ask(2, WriteInt("CmpDevice", "AnonymousAdministration", 0))).first);
    EXPECT_EQ("SN-1", Get("SysTarget", "SerialNumber"));
}

/* Secrets read as missing keys, whoever asks and however the key is spelt; lists carry no value. */
TEST_F(SettingsOnline, SecretsAreNeverReadBack)
{
    int reads = 0;
    g_l.onRead = [&](SETTG_ACCESS_EVENT *) { reads++; };
    // The whole answer for a missing key, result and bytes, is kept as the reference. Comparing
    // complete answers shows that a hidden key differs in nothing, not even in the length of its
    // value.
    const auto missing = Result(Ask(3, Simple("Sec", "NoSuchKey")));
    const auto missingInt = Result(Ask(1, Simple("Sec", "NoSuchKey")));
    // The reference reads may have raised the read event themselves, so the count starts again
    // here.
    reads = 0;
    for (const std::string &cmp : Spellings("CmpEdgeGateway", false)) {
        for (const std::string &key : Spellings("Zun.0.HttpProxyPassword", true)) {
            SCOPED_TRACE("[" + cmp + "] '" + key + "'");
            EXPECT_EQ(missing, Result(Ask(3, Simple(cmp, key))));
            EXPECT_EQ(missingInt, Result(Ask(1, Simple(cmp, key))));
        }
    }
    // A listener receives the value that was read, so a secret must not get as far as the event;
    // hiding it only in the reply would be too late.
    EXPECT_EQ(0, reads);
    for (const char *key : {"V3.ScrambleKey", "Server.PrivateKey", "Token", "ClientSecret", "SessionCookie",
                            "Backup.PassPhrase", "AdminPASSWORD"})
        EXPECT_EQ(1, SettgOnlineIsSecretKey("Any", key)) << key;
    // The word "Key" alone does not make a name a secret: all three of these names are open, two
    // of them although they contain it.
    for (const char *key : {"SECURITY.RSAMinKeyLen", "Zun.0.HttpProxyUser", "KeyboardLayout"})
        EXPECT_EQ(0, SettgOnlineIsSecretKey("Any", key)) << key;

    /* A listed description of a secret carries no value. */
    std::string cmp = "CmpEdgeGateway", key = "Zun.0.HttpProxyPassword", value = "s3cret", value2 = "0ld";
    g_l.onList = [&](SETTG_LIST_EVENT *ev) {
        RTS_RESULT r = ERR_OK;
        auto *v = static_cast<SETTG_VALUE *>(MemPoolGetBlock2(ev->hDescriptionPool, 1, "test", &r));
        ASSERT_NE(nullptr, v);
        memset(v, 0, sizeof(*v));
        v->pszComponent = cmp.data();
        v->pszKey = key.data();
        v->ulKind = SETTG_KIND_EDITABLE;
        v->u.editable.ulValueType = SETTG_VALUETYPE_STRING;
        v->u.editable.value.pszValue = value.data();
        // The second value is filled as well, because a secret would be just as exposed there as
        // in the first.
        v->u.editable.value2.pszValue = value2.data();
        v->u.editable.ulLength = value.size();
        MemPoolAppendUsedBlock(v);
    };
    const srvdouble::Reply list = Ask(6, {});
    // Searching the raw bytes finds the text in whichever tag it might stand. That the key is
    // found proves the entry was listed and only its values were left out.
    const std::string bytes(list.body.begin(), list.body.end());
    EXPECT_NE(std::string::npos, bytes.find("Zun.0.HttpProxyPassword"));
    EXPECT_EQ(std::string::npos, bytes.find("s3cret"));
    EXPECT_EQ(std::string::npos, bytes.find("0ld"));
}

class SettingsOnlineWithUserMgr : public SettingsOnline {
protected:
    // The flag must be set first, since the base SetUp passes it on when it starts the system.
    void SetUp() override
    {
        bUserMgr = true;
        SettingsOnline::SetUp();
    }
};

TEST_F(SettingsOnlineWithUserMgr, RightsOnDeviceSettingsAndSecuritySettingsDecide)
{
    /* Session 0x55 may read only. */
    shelldouble::Grant("Device.Settings", 0x55, USERMGR_RIGHT_VIEW);
    EXPECT_EQ(42, I32(Result(Ask(1, Simple("Sec", "Int"))).second));
    // Without the right on Device.Settings the reply carries the access error tag instead of tag
    // 1, so Result would report a failure here and the tags are decoded directly.
    std::vector<Tag> tags = Decode(Ask(2, WriteInt("Sec", "Int", 1)).body);
    ASSERT_EQ(1u, tags.size());
    EXPECT_EQ(shelldouble::kTagAccessError, tags[0].id);
    EXPECT_EQ(ERR_NO_ACCESS_RIGHTS, tags[0].U16());
    EXPECT_EQ("42", Get("Sec", "Int"));
    /* Security keys need their own object, whatever the spelling of the key. */
    for (const char *key : {"SECURITY.Mode", "security.mode"}) {
        auto r = Result(Ask(1, Simple("Sec", key)));
        // The separate check for security settings answers in the ordinary result tag, unlike the
        // check above, and the value is cleared.
        EXPECT_EQ(ERR_NO_ACCESS_RIGHTS, r.first) << key;
        EXPECT_EQ(0, I32(r.second)) << key;
    }
    // The right to view Device.Settings is not enough to list the descriptions. The same request
    // succeeds at the end of the test for session 0x66, which by then holds both rights on both
    // objects.
    tags = Decode(Ask(6, {}).body);
    ASSERT_EQ(1u, tags.size());
    EXPECT_EQ(shelldouble::kTagAccessError, tags[0].id);

    /* Session 0x66 may write settings, and the guarded keys with them; not the security keys. */
    shelldouble::Grant("Device.Settings", 0x66, USERMGR_RIGHT_VIEW | USERMGR_RIGHT_MODIFY);
    // With a user management, the right to modify opens the keys that are closed to anonymous
    // writes, including secrets and log filters.
    EXPECT_EQ(0, Result(Ask(4, WriteStr("ComponentManager", "Component.2", "CmpSettings"), 4096, 0x66)).first);
    EXPECT_EQ("CmpSettings", Get("ComponentManager", "Component.2"));
    EXPECT_EQ(0, Result(Ask(4, WriteStr("CmpKelvorinth", "ScrambleKey", "fedcba9876543210fedcba9876543210"), 4096, 0x66)).first);
    EXPECT_EQ("fedcba9876543210fedcba9876543210", Get("CmpKelvorinth", "ScrambleKey"));
    EXPECT_EQ(0, Result(Ask(2, WriteInt("CmpLog", "CmpGateway.Filter", 0), 4096, 0x66)).first);
    EXPECT_EQ("0", Get("CmpLog", "CmpGateway.Filter"));
    // The right on Device.Settings does not extend to security keys, neither for writing nor for
    // removal; the session gets both only through the grant on the second object below.
    EXPECT_EQ(ERR_NO_ACCESS_RIGHTS, Result(Ask(2, WriteInt("Sec", "Security.Mode", 9), 4096, 0x66)).first);
    EXPECT_EQ(ERR_NO_ACCESS_RIGHTS, Result(Ask(5, Simple("Sec", "SECURITY.Mode"), 4096, 0x66)).first);
    EXPECT_EQ("2", Get("Sec", "SECURITY.Mode"));
    shelldouble::Grant("Device.Settings.SecuritySettings", 0x66, USERMGR_RIGHT_VIEW | USERMGR_RIGHT_MODIFY);
    EXPECT_EQ(0, Result(Ask(2, WriteInt("Sec", "SECURITY.Mode", 9), 4096, 0x66)).first);
    EXPECT_EQ("9", Get("Sec", "SECURITY.Mode"));
    tags = Decode(Ask(6, {}, 4096, 0x66).body);
    ASSERT_EQ(1u, tags.size());
    EXPECT_EQ(0x15u, tags[0].id);
    EXPECT_EQ(0, tags[0].U16()); /* the check passed; nothing to list */
}

/* Keys whose anonymous write is refused are not read back anonymously either: they read like a missing
   key (no read listener asked), whatever the spelling, and a listed description carries no value. The
   administration rows follow [CmpDevice] AnonymousAdministration as their writes do; open keys and
   security keys read as before. */
TEST_F(SettingsOnline, GuardedKeysReadAsMissingToAnAnonymousTool)
{
    int reads = 0;
    g_l.onRead = [&](SETTG_ACCESS_EVENT *) { reads++; };
    const auto missing = Result(Ask(3, Simple("Sec", "NoSuchKey")));
    const auto missingInt = Result(Ask(1, Simple("Sec", "NoSuchKey")));
    ASSERT_EQ(1, missing.first);
    reads = 0;
    const struct {
        const char *cmp, *key, *value;
    } hidden[] = {
        {"CmpEdgeGateway", "Zun.0.HttpProxyUser", "proxyuser"},
        {"CmpEdgeGateway", "Zun.0.CertThumbprint", "ab12cd"},
        {"CmpOpenSSL", "Server.Cert", "own.pem"},
        {"SysProcess", "Command.0", "AllowAll"},
        {"SysTarget", "SerialNumber", "SN-1"},
        {"CmpLog", "CmpGateway.Filter", "0xFFFFFFFF"},
        {"SysCom", "Linux.PhysicalLayer.1", "rs232"},
    };
    // Both read services must give the reference answers in all 35 spellings. That the process
    // itself finds each value first rules out that the key merely does not exist.
    for (const auto &h : hidden) {
        ASSERT_EQ(h.value, Get(h.cmp, h.key)); /* the process itself reads them */
        for (const std::string &cmp : Spellings(h.cmp, false)) {
            for (const std::string &key : Spellings(h.key, true)) {
                SCOPED_TRACE("[" + cmp + "] '" + key + "'");
                EXPECT_EQ(missing, Result(Ask(3, Simple(cmp, key))));
                EXPECT_EQ(missingInt, Result(Ask(1, Simple(cmp, key))));
            }
        }
    }
    EXPECT_EQ(0, reads);

    /* Open keys and security keys read back. */
    EXPECT_EQ("hello", Text(Result(Ask(3, Simple("Sec", "Str"))).second));
    EXPECT_EQ(2, I32(Result(Ask(1, Simple("Sec", "SECURITY.Mode"))).second));

    /* An administration row reads as missing while its write is refused. */
    ASSERT_EQ(ERR_OK, SettgSetStringValue("CmpDevice", "OperationMode", "2", 1));
    EXPECT_EQ(missingInt, Result(Ask(1, Simple("CmpDevice", "OperationMode"))));
    ASSERT_EQ(ERR_OK, SettgSetIntValue("CmpDevice", "AnonymousAdministration", 1, 10));
    EXPECT_EQ(2, I32(Result(Ask(1, Simple("CmpDevice", "OperationMode"))).second));
    ASSERT_EQ(ERR_OK, SettgSetIntValue("CmpDevice", "AnonymousAdministration", 0, 10));

    /* A listed description of a hidden key carries no value; one of an open key keeps it. */
    std::vector<std::string> keys = {"Zun.0.HttpProxyUser", "Plain"}, cmps = {"CmpEdgeGateway", "Sec"};
    // The listed texts differ from the values in the file, so a match in the reply can only come
    // from the description.
    std::string value = "proxyuser-listed", value2 = "plain-listed";
    g_l.onList = [&](SETTG_LIST_EVENT *ev) {
        for (size_t i = 0; i < keys.size(); i++) {
            RTS_RESULT r = ERR_OK;
            auto *v = static_cast<SETTG_VALUE *>(MemPoolGetBlock2(ev->hDescriptionPool, 1, "test", &r));
            ASSERT_NE(nullptr, v);
            memset(v, 0, sizeof(*v));
            v->pszComponent = cmps[i].data();
            v->pszKey = keys[i].data();
            v->ulKind = SETTG_KIND_EDITABLE;
            v->u.editable.ulValueType = SETTG_VALUETYPE_STRING;
            v->u.editable.value.pszValue = i == 0 ? value.data() : value2.data();
            v->u.editable.ulLength = i == 0 ? value.size() : value2.size();
            MemPoolAppendUsedBlock(v);
        }
    };
    const srvdouble::Reply list = Ask(6, {});
    const std::string bytes(list.body.begin(), list.body.end());
    EXPECT_NE(std::string::npos, bytes.find("Zun.0.HttpProxyUser"));
    EXPECT_EQ(std::string::npos, bytes.find("proxyuser-listed"));
    EXPECT_NE(std::string::npos, bytes.find("plain-listed"));
}

/* A section name padded with blanks is the section itself: "[CmpLog ]" is refused under [CmpLog]'s
   guard, and a padded name of an open section lands in that section, never in a look-alike. */
TEST_F(SettingsOnline, PaddedSectionNamesAreTheSectionTheyPad)
{
    const std::string before = rt.ReadConfig();
    // Blanks and tabs are tried outside the brackets, inside them and on both sides, the last one
    // also with another case.
    for (const char *cmp : {"CmpLog ", " CmpLog", "[CmpLog ]", "[ CmpLog]", "\tCmpLog\t", " [ cmplog ] "}) {
        SCOPED_TRACE(std::string("'") + cmp + "'");
        EXPECT_EQ(ERR_NO_ACCESS_RIGHTS, Result(Ask(2, WriteInt(cmp, "CmpGateway.Filter", 0))).first);
        EXPECT_EQ(ERR_NO_ACCESS_RIGHTS, Result(Ask(4, WriteStr(cmp, "Logger.0.Filter", "0"))).first);
        EXPECT_EQ(ERR_NO_ACCESS_RIGHTS, Result(Ask(5, Simple(cmp, "CmpGateway.Filter"))).first);
        std::vector<Tag> tags = Decode(Ask(7, Body().Open(0x86).Close().Open(0x87).Str(0x10, cmp).Str(0x11, "X.Filter")
                                                  .Close().Open(0x8A).U32(0x12, 0).Close().Done()).body);
        ASSERT_EQ(1u, tags.size());
        EXPECT_EQ(ERR_NO_ACCESS_RIGHTS, tags[0].U16());
        // Reading follows the same rule: the filter exists under [CmpLog], yet each padded form
        // answers 1 like a missing key.
        EXPECT_EQ(1, Result(Ask(3, Simple(cmp, "CmpGateway.Filter"))).first);
    }
    EXPECT_EQ(before, rt.ReadConfig());
    EXPECT_TRUE(g_l.writes.empty());

    const struct {
        const char *cmp, *key, *value;
    } open[] = {{" CpAccept", "A", "1"}, {"CpAccept ", "B", "2"}, {"[ CpAccept ]", "C", "3"}, {"\tSec", "Str", "padded"}};
    for (const auto &o : open) {
        EXPECT_EQ(0, Result(Ask(4, WriteStr(o.cmp, o.key, o.value))).first) << o.cmp;
        // Get is asked with the plain section name, so the value must have reached the real
        // section. The tab marks the one row that pads Sec; the others pad CpAccept.
        EXPECT_EQ(o.value, Get(o.cmp[0] == '\t' ? "Sec" : "CpAccept", o.key)) << o.cmp;
        EXPECT_EQ(o.value, Text(Result(Ask(3, Simple(o.cmp, o.key))).second)) << o.cmp;
    }
    const std::string config = rt.ReadConfig();
    // The three differently padded writes must stand under a single header, in the order they were
    // sent. The two searches below make sure that no header with a blank next to its bracket was
    // added.
    EXPECT_NE(std::string::npos, config.find("[CpAccept]\nA=1\nB=2\nC=3\n")) << config;
    EXPECT_EQ(std::string::npos, config.find("[ ")) << config;
    EXPECT_EQ(std::string::npos, config.find(" ]")) << config;
    // Nothing remains of these names once the padding is taken off, so they name no section and
    // are refused as bad names.
    for (const char *bad : {" ", "[ ]", "\t"})
        EXPECT_EQ(ERR_NOT_SUPPORTED, Result(Ask(4, WriteStr(bad, "K", "v"))).first) << "'" << bad << "'";
}

/* A request of several writes: the body of entries "[section] key=value" as service 7 takes them. */
std::vector<RTS_UI8> ManyEntries(const std::vector<std::pair<std::string, std::string>> &entries, const std::string &section)
{
    // A generous estimate: the length of the texts and 64 bytes for the tags and padding of each
    // entry. Should it fall short, the checks on the written tags and on the end report it.
    size_t size = 1024;
    for (const auto &e : entries)
        size += e.first.size() + e.second.size() + section.size() + 64;
    // Made of 32-bit words so that the buffer starts at an address that suits the four-byte
    // alignment of the tags.
    std::vector<RTS_UI32> buffer(size / 4);
    BTAG_WRITER w;
    BTagWriterInit(&w, reinterpret_cast<RTS_UI8 *>(buffer.data()), (RTS_UI32)(buffer.size() * 4));
    auto str = [&](RTS_UI32 tag, const std::string &text) {
        // The terminating zero is sent along, since the service refuses text without one.
        EXPECT_EQ(ERR_OK, BTagWriteSingleTag(&w, tag, BTAG_ALIGN_4, 1, text.c_str(), (RTS_UI32)text.size() + 1));
    };
    for (const auto &e : entries) {
        // An empty 0x86 opens each entry, which therefore has no category.
        BTagWriterStartTag(&w, 0x86, BTAG_ALIGN_4, 0);
        BTagWriterEndTag(&w, 0x86);
        BTagWriterStartTag(&w, 0x87, BTAG_ALIGN_4, 0);
        str(0x10, section);
        str(0x11, e.first);
        BTagWriterEndTag(&w, 0x87);
        BTagWriterStartTag(&w, 0x8A, BTAG_ALIGN_4, 0);
        str(0x13, e.second);
        BTagWriterEndTag(&w, 0x8A);
    }
    RTS_UI8 *p = nullptr;
    RTS_UI32 n = 0;
    EXPECT_EQ(ERR_OK, BTagWriterFinish(&w, &p, &n));
    // The writer's pointer leads into the local buffer, so the bytes are copied out before the
    // function returns.
    return std::vector<RTS_UI8>(p, p + n);
}

/* The bound on what online writes may add to the file, and the one write-back per request of several
   writes. */
class SettingsOnlineBound : public SettingsOnline {
protected:
    void SetUp() override
    {
        // Set before the base SetUp, which writes the text into the file that the system starts
        // with.
        extraConfig = "[CmpSettings]\nOnlineMaxFileSize=" + std::to_string(kBound) + "\n";
        SettingsOnline::SetUp();
    }
    static constexpr RTS_UI32 kBound = 8192;

    // The lengths make each pair fill about 150 bytes: the line for entry 0 has 46 characters of
    // key, 101 of value, the equals sign and the line end, 149 in all. The bound of 8192 is thus
    // reached after some fifty keys.
    static std::string Key(int i) { return "Note." + std::to_string(i) + std::string(40, 'k'); }
    static std::string Value(int i) { return std::to_string(i) + std::string(100, 'v'); }
    // The size on disk, not of a text in memory; if the file cannot be read the zeroed structure
    // gives 0.
    size_t FileSize() const
    {
        struct stat st = {};
        stat(rt.configPath.c_str(), &st);
        return (size_t)st.st_size;
    }
};

/* New keys are taken until the file would pass the bound; then every growing write is refused (26)
   on every write service, nothing of it reaches the file and nothing is rewritten, with one log line.
   Writes that keep or shorten the file stay allowed, and other sections' existing keys too. */
TEST_F(SettingsOnlineBound, NewKeysStopAtTheBoundWithOneLine)
{
    // Remembers the position in the log, so that only lines written from here on are counted.
    const RTS_I64 mark = hostile::LogMark();
    int accepted = 0;
    // 400 keys would need almost 60,000 bytes, so the loop is sure to meet the bound long before
    // it ends.
    for (int i = 0; i < 400; i++) {
        RTS_UI16 r = Result(Ask(4, WriteStr("CpAccept", Key(i), Value(i)))).first;
        if (r != 0) {
            EXPECT_EQ(ERR_OUT_OF_LIMITS, r) << i;
            break;
        }
        accepted++;
    }
    const size_t full = FileSize();
    EXPECT_GT(accepted, 20);
    EXPECT_LE(full, (size_t)kBound);
    // The file must be nearly full when the first refusal comes: two more pairs, 294 characters,
    // would not fit. A bound that stopped much too early would fail here.
    EXPECT_GT(full + 2 * (Key(0).size() + Value(0).size()), (size_t)kBound);
    const std::string config = rt.ReadConfig();
    const RTS_UI32 rewrites = settings::WriteBackCount();

    const struct {
        const char *what;
        RTS_UI16 service;
        std::vector<RTS_UI8> body;
    } growing[] = {
        {"new string key", 4, WriteStr("CpAccept", Key(1000), Value(1000))},
        {"new integer key", 2, WriteInt("CpAccept", Key(1001) + std::string(200, 'i'), 1)},
        {"new section", 4, WriteStr("CpOther", "K", Value(1002))},
        {"longer value of a key", 4, WriteStr("CpAccept", Key(0), Value(0) + std::string(200, 'w'))},
    };
    for (int round = 0; round < 20; round++) {
        for (const auto &g : growing) {
            EXPECT_EQ(ERR_OUT_OF_LIMITS, Result(Ask(g.service, g.body)).first) << g.what;
            std::vector<Tag> tags = Decode(Ask(7, Body().Open(0x86).Close().Open(0x87).Str(0x10, "CpAccept")
                                                      .Str(0x11, Key(2000)).Close().Open(0x8A).Str(0x13, Value(2000))
                                                      .Close().Done()).body);
            ASSERT_EQ(1u, tags.size());
            EXPECT_EQ(ERR_OUT_OF_LIMITS, tags[0].U16());
        }
    }
    EXPECT_EQ(config, rt.ReadConfig());
    EXPECT_EQ(rewrites, settings::WriteBackCount());
    // Twenty rounds of eight refused writes make 160 refusals, yet the log holds one line, so
    // repeated requests cannot fill the log.
    EXPECT_EQ(1, hostile::LogLines(mark, "the file would grow beyond 8192 bytes"));

    /* The same length, a shorter value, an existing key of another section: written. */
    EXPECT_EQ(0, Result(Ask(4, WriteStr("CpAccept", Key(0), Value(9) + "x"))).first);
    EXPECT_EQ(0, Result(Ask(4, WriteStr("CpAccept", Key(1), "short"))).first);
    // Replacing 42 by 43 leaves the size as it is, so an existing key can be changed even in a
    // full file.
    EXPECT_EQ(0, Result(Ask(2, WriteInt("Sec", "Int", 43))).first);
    EXPECT_EQ("short", Get("CpAccept", Key(1).c_str()));
    EXPECT_EQ("43", Get("Sec", "Int"));
    EXPECT_LE(FileSize(), (size_t)kBound);
}

/* Many entries of one request edit the file in memory and write it back once, each entry with its own
   result; until then the file on disk is the whole text from before the request. */
TEST_F(SettingsOnlineBound, SeveralWritesRewriteTheFileOnce)
{
    const std::string before = rt.ReadConfig();
    std::vector<std::pair<std::string, std::string>> entries;
    for (int i = 0; i < 30; i++)
        entries.emplace_back("K" + std::to_string(i), "v" + std::to_string(i));
    entries.emplace_back("Bad]", "x");     /* refused by its name */
    // The value alone is longer than the bound of 8192, so this entry cannot fit whatever else the
    // file holds. The entry behind it shows that the request goes on after the refusal.
    entries.emplace_back("Huge", std::string(9000, 'h')); /* refused by the bound */
    entries.emplace_back("Last", "end");
    int offers = 0;
    bool bWhole = true;
    g_l.onWrite = [&](SETTG_ACCESS_EVENT *) {
        offers++;
        // Looks at the disk at every offer; a write-back in the middle of the request would make
        // one of these comparisons fail.
        bWhole = bWhole && rt.ReadConfig() == before;
    };
    const RTS_UI32 rewrites = settings::WriteBackCount();
    std::vector<Tag> tags = Decode(Ask(7, ManyEntries(entries, "CpMany"), 65536).body);
    EXPECT_EQ(rewrites + 1, settings::WriteBackCount());
    EXPECT_TRUE(bWhole);
    // There are 33 entries. "Bad]" is refused by its name before any listener is asked, while
    // "Huge" is offered first and refused by the bound afterwards, which leaves 32.
    EXPECT_EQ(32, offers);
    ASSERT_EQ(entries.size(), tags.size());
    for (size_t i = 0; i < tags.size(); i++) {
        const RTS_UI16 expected = entries[i].first == "Bad]" ? ERR_NOT_SUPPORTED : entries[i].first == "Huge" ? ERR_OUT_OF_LIMITS : 0;
        EXPECT_EQ(expected, tags[i].U16()) << entries[i].first;
    }
    const std::string after = rt.ReadConfig();
    EXPECT_NE(std::string::npos, after.find("[CpMany]\nK0=v0\nK1=v1\n"));
    EXPECT_NE(std::string::npos, after.find("K29=v29\nLast=end\n"));
    EXPECT_EQ(std::string::npos, after.find("Huge"));
    EXPECT_EQ("v29", Get("CpMany", "K29"));

    /* Nothing written: nothing rewritten. */
    const RTS_UI32 unchanged = settings::WriteBackCount();
    // Both keys already hold these values, so the entries answer 0 but the text does not change
    // and no write-back follows.
    tags = Decode(Ask(7, ManyEntries({{"K0", "v0"}, {"K1", "v1"}}, "CpMany")).body);
    ASSERT_EQ(2u, tags.size());
    EXPECT_EQ(0, tags[0].U16());
    EXPECT_EQ(unchanged, settings::WriteBackCount());
}

/* When the one write-back fails, the entries that were to be written answer its failure, not 0. */
TEST_F(SettingsOnlineBound, EntriesAnswerTheFailureOfTheirWriteBack)
{
    /* The temporary file the text goes to cannot be made where a directory stands. */
    const std::string temp = rt.configPath + "_";
    ASSERT_EQ(0, mkdir(temp.c_str(), 0700));
    const std::string before = rt.ReadConfig();
    // "Bad]" keeps its own error because it was never going to be written. The entries around it
    // were accepted in memory, so their results have to be replaced once the write-back fails.
    std::vector<Tag> tags = Decode(Ask(7, ManyEntries({{"A", "1"}, {"Bad]", "2"}, {"B", "3"}}, "CpFail")).body);
    ASSERT_EQ(3u, tags.size());
    EXPECT_EQ(ERR_PERMISSION_DENIED, tags[0].U16());
    EXPECT_EQ(ERR_NOT_SUPPORTED, tags[1].U16());
    EXPECT_EQ(ERR_PERMISSION_DENIED, tags[2].U16());
    EXPECT_EQ(before, rt.ReadConfig());
    // The directory is taken away again so that nothing blocks a later write of the settings file.
    ASSERT_EQ(0, rmdir(temp.c_str()));
}

/* 1,500 new keys in one request on a large file: one rewrite of the file, not one per key. (Each entry
   still edits the text image in memory; the system test does the same on a 2 MB file.) */
class SettingsOnlineLargeFile : public SettingsOnline {
protected:
    void SetUp() override
    {
        // The bound is raised to 4 MiB so that it plays no part here. [CpMany] stands before the
        // large section, so new keys go in ahead of all its text and not at the end of the file.
        extraConfig = "[CmpSettings]\nOnlineMaxFileSize=4194304\n[CpMany]\nFirst=1\n\n[Big]\n";
        extraConfig.reserve(kSize + 256);
        // Adds lines until the text has reached 64 KiB, so the count of keys follows from kSize.
        for (int i = 0; extraConfig.size() < kSize; i++)
            extraConfig += "Key" + std::to_string(i) + "=" + std::string(120, 'b') + "\n";
        SettingsOnline::SetUp();
    }
    static constexpr size_t kSize = 64u << 10;
};

TEST_F(SettingsOnlineLargeFile, ManyEntriesTakeOneRewrite)
{
    std::vector<std::pair<std::string, std::string>> entries;
    for (int i = 0; i < 1500; i++)
        entries.emplace_back("Entry" + std::to_string(i), "value" + std::to_string(i));
    const RTS_UI32 rewrites = settings::WriteBackCount();
    // The reply needs more room than the default, since it carries a result for each of the 1500
    // entries.
    std::vector<Tag> tags = Decode(Ask(7, ManyEntries(entries, "CpMany"), 65536).body);
    EXPECT_EQ(rewrites + 1, settings::WriteBackCount());
    ASSERT_EQ(entries.size(), tags.size());
    // Counted and compared once, so a general failure gives one message and not 1500.
    size_t ok = 0;
    for (const Tag &t : tags)
        ok += t.U16() == 0 ? 1 : 0;
    EXPECT_EQ(entries.size(), ok);
    const std::string config = rt.ReadConfig();
    EXPECT_GT(config.size(), kSize);
    EXPECT_NE(std::string::npos, config.find("Entry1499=value1499\n"));
    EXPECT_EQ("value0", Get("CpMany", "Entry0"));
}

/* With a user management its rights decide reads too: a guarded key is read back to a session that
   may view the settings; secrets never. */
TEST_F(SettingsOnlineWithUserMgr, GuardedKeysReadBackWithTheRightToView)
{
    // The view right takes the place of the anonymous rule: the same two keys read as missing when
    // there is no user management.
    shelldouble::Grant("Device.Settings", 0x55, USERMGR_RIGHT_VIEW);
    EXPECT_EQ("proxyuser", Text(Result(Ask(3, Simple("CmpEdgeGateway", "Zun.0.HttpProxyUser"))).second));
    EXPECT_EQ("AllowAll", Text(Result(Ask(3, Simple("SysProcess", "Command.0"))).second));
    // The secret answers 1 like a missing key even with the right granted, so no right on the
    // settings makes it readable online.
    EXPECT_EQ(1, Result(Ask(3, Simple("CmpEdgeGateway", "Zun.0.HttpProxyPassword"))).first);
}

} // namespace
