// The logger's online service (group 5) in a small running system behind the test server: entries
// with continuation, component and logger names, the reply limits, the user notification, the
// access check of a user management, and the server's error replies for bad requests. Replies are
// read with the system's reader and, for the main paths, with the independent decoder as well.
#include <gtest/gtest.h>

#include "../support/OnlineHarness.h"
#include "LogOnline.h"

#include <string>
#include <vector>

using online::Body;
using online::Decode;
using online::Tag;

namespace {

// Sends requests to the logger's online service through a doubled server and checks the tagged
// replies. The fixture starts a runtime with one configured logger, PlcLog. The tests mostly add
// entries with LogAdd, send a request with Ask and unpack the reply body with Decode. Entry tags
// carry the id 0x82 and error tags the id 1, so Entries and Errors split one reply into what was
// delivered and what was reported. The order of the tags matters too, because an error stands at
// the place where the problem arose.
class LogOnlineService : public ::testing::Test {
protected:
    // bUserMgr is read here, when the runtime starts, so a derived fixture has to set it before it
    // calls this SetUp.
    void SetUp() override { rt.Start("[CmpLog]\nLogger.0.Name=PlcLog\n", false, bUserMgr); }
    void TearDown() override { rt.Stop(); }

    // Delivers one request of group 5 and returns the server's reply. The capacity limits the
    // reply, which is how tests force a full one. The session matters only where access rights are
    // checked, so the other tests keep the default.
    srvdouble::Reply Ask(RTS_UI16 service, const std::vector<RTS_UI8> &body, RTS_UI32 capacity = 4096,
                         RTS_UI32 session = 0x1234)
    {
        srvdouble::Request q;
        q.group = 5;
        q.service = service;
        q.body = body;
        q.replyCapacity = capacity;
        q.session = session;
        return srvdouble::Deliver(q);
    }

    // The result points into the given vector, so that vector must outlive it. Passing a temporary
    // works only if the pointers are not used after the full expression, as in a mere check for
    // empty().
    static std::vector<const Tag *> Entries(const std::vector<Tag> &tags)
    {
        std::vector<const Tag *> out;
        for (const Tag &t : tags)
            if (t.id == 0x82)
                out.push_back(&t);
        return out;
    }

    // Keeps the order of the reply, so an expected list such as {14, 21} also says which error
    // came first.
    static std::vector<RTS_UI16> Errors(const std::vector<Tag> &tags)
    {
        std::vector<RTS_UI16> out;
        for (const Tag &t : tags)
            if (t.id == 1)
                out.push_back(t.U16());
        return out;
    }

    /* Index of the newest entry of the standard logger. */
    static RTS_I64 Newest()
    {
        // The walk ends on a negative index, so the last valid one is kept in a separate variable.
        // With an empty logger the loop is skipped and the negative result of LogGetFirstEntry is
        // returned.
        LOG_ENTRY e;
        RTS_RESULT r;
        RTS_I64 i = LogGetFirstEntry(nullptr, &e, &r), last = i;
        while (i >= 0) {
            last = i;
            i = LogGetNextEntry(nullptr, i, &e, &r);
        }
        return last;
    }

    online::Runtime rt;
    bool bUserMgr = false;
};

TEST_F(LogOnlineService, ReadsTheStandardLoggerFromTheOldestEntryUntilTheReplyIsNearlyFull)
{
    // Sixty entries are meant to be more than 4096 bytes can hold, so the reply ends for lack of
    // space and not for lack of entries.
    for (int i = 0; i < 60; i++)
        LogAdd(nullptr, CMPID_CmpLog, LOG_INFO, 0, (RTS_UI32)i, "online entry %d", i);
    const RTS_UI32 capacity = 4096;
    srvdouble::Reply reply = Ask(1, Body().Str(1, "").Done(), capacity);
    ASSERT_EQ(ERR_OK, reply.handlerResult);
    ASSERT_TRUE(reply.finished);
    std::vector<Tag> tags = Decode(reply.body);
    std::vector<const Tag *> entries = Entries(tags);
    ASSERT_FALSE(entries.empty());
    /* It stopped for space: less than 184 bytes were left before the closing error tag. */
    EXPECT_GT(reply.body.size() + LOG_SRV_ENTRY_RESERVE, capacity - 8);
    // Running out of space is closed with the same single error as reaching the end of the log,
    // and it is the last tag. A client therefore can't tell the two apart by this error alone.
    EXPECT_EQ(std::vector<RTS_UI16>{ERR_END_OF_OBJECT}, Errors(tags));
    EXPECT_EQ(1u, tags.back().id);

    // The first entry in the reply is compared with the oldest one read directly from the logger:
    // tag 1 holds its index, tag 3 the component id at offset 0 and the class at offset 4, and tag
    // 4 the text.
    LOG_ENTRY first;
    RTS_RESULT r;
    RTS_I64 iFirst = LogGetFirstEntry(nullptr, &first, &r);
    const Tag &e0 = *entries[0];
    ASSERT_NE(nullptr, e0.Child(1));
    EXPECT_EQ((RTS_UI64)iFirst, e0.Child(1)->U64());
    ASSERT_NE(nullptr, e0.Child(3));
    EXPECT_EQ(first.CmpId, e0.Child(3)->U32(0));
    EXPECT_EQ(first.iClassId, e0.Child(3)->U32(4));
    EXPECT_EQ(std::string(first.szInfo), e0.Child(4)->Text());
    /* The text tag: terminator and zero bytes up to the boundary. */
    EXPECT_EQ(2u, e0.Child(4)->data.size() % 4);

    // Both decoders must render the same text, so a mistake shared by the service's writer and the
    // system's reader doesn't go unnoticed.
    std::string peer = online::PeerRender(reply.body);
    EXPECT_EQ(online::Render(tags), peer);
}

// In a request to service 1, tag 1 names the logger, tag 2 gives the index of the last known
// entry, tag 3 that entry's timestamp and tag 4 the largest number of entries. An empty name
// selects the standard logger, as PlcLog does here.
TEST_F(LogOnlineService, ContinuationAndLimitsOfService1)
{
    for (int i = 0; i < 5; i++)
        LogAdd(nullptr, CMPID_CmpLog, LOG_INFO, 0, 0, "continued %d", i);
    // The subtraction below relies on the five entries lying at consecutive indices. With newest -
    // 2 as the known entry, exactly two follow it: newest - 1 and newest.
    const RTS_I64 newest = Newest();
    LOG_ENTRY e;
    ASSERT_EQ(ERR_OK, LogGetEntry(nullptr, newest - 2, &e));
    const RTS_UI32 knownTs = (RTS_UI32)e.tTimestamp;

    // Each row is one request with the number of entries and the errors it must bring. A wrong
    // timestamp puts 14 in front but still delivers both entries, whereas an unknown or absent
    // logger name gives two errors and no entry. In the last row the second name and the second
    // limit count, so one entry comes back instead of two.
    struct Case {
        const char *what;
        std::vector<RTS_UI8> body;
        size_t entries;                 /* (size_t)-1: any number above 0 */
        std::vector<RTS_UI16> errors;
        RTS_UI16 firstTagError;         /* 0: the first tag is not an error */
    } cases[] = {
        {"limit 1", Body().Str(1, "").U32(4, 1).Done(), 1, {21}, 0},
        {"from the newest", Body().Str(1, "PlcLog").U32(2, (RTS_UI32)newest).Done(), 0, {21, 21}, 21},
        {"behind a known entry", Body().Str(1, "").U32(2, (RTS_UI32)(newest - 2)).U32(3, knownTs).Done(), 2, {21}, 0},
        {"timestamp does not match", Body().Str(1, "").U32(2, (RTS_UI32)(newest - 2)).U32(3, knownTs + 1).Done(), 2,
         {14, 21}, 14},
        {"timestamp 0 is not checked", Body().Str(1, "").U32(2, (RTS_UI32)(newest - 2)).U32(3, 0).Done(), 2, {21}, 0},
        {"unknown logger", Body().Str(1, "Nobody").Done(), 0, {1, 16}, 1},
        {"no name tag", Body().U32(4, 3).Done(), 0, {2, 16}, 2},
        {"repeated tag replaces", Body().Str(1, "Nobody").Str(1, "").U32(4, 2).U32(4, 1).Done(), 1, {21}, 0},
    };
    for (const Case &c : cases) {
        srvdouble::Reply reply = Ask(1, c.body);
        ASSERT_EQ(ERR_OK, reply.handlerResult) << c.what;
        std::vector<Tag> tags = Decode(reply.body);
        EXPECT_EQ(c.entries, Entries(tags).size()) << c.what;
        EXPECT_EQ(c.errors, Errors(tags)) << c.what;
        ASSERT_FALSE(tags.empty()) << c.what;
        // The list of errors doesn't show where they stand among the entries, so the first tag is
        // checked separately: 14 must come before the entries, while a closing 21 must not.
        EXPECT_EQ(c.firstTagError, tags[0].id == 1 ? tags[0].U16() : 0) << c.what;
    }
    /* The two entries behind the known one are the newest ones, in order. */
    srvdouble::Reply reply = Ask(1, Body().Str(1, "").U32(2, (RTS_UI32)(newest - 2)).U32(3, knownTs).Done());
    std::vector<Tag> tags = Decode(reply.body);
    std::vector<const Tag *> entries = Entries(tags);
    ASSERT_EQ(2u, entries.size());
    EXPECT_EQ("continued 3", entries[0]->Child(4)->Text());
    EXPECT_EQ("continued 4", entries[1]->Child(4)->Text());
    EXPECT_EQ((RTS_UI64)newest, entries[1]->Child(1)->U64());
}

// The selection happens when the reply is built, not when the entry is logged. An entry with two
// of the plain classes set is left out, while LOG_INFO with the extra bit 0x20000 still counts as
// LOG_INFO.
TEST_F(LogOnlineService, OnlyTheListedClassesAreReturned)
{
    const RTS_I64 before = Newest();
    LogAdd(nullptr, CMPID_CmpLog, LOG_PRINTF, 0, 0, "printf entry");
    LogAdd(nullptr, CMPID_CmpLog, LOG_WARNING, 0, 0, "warning entry");
    LogAdd(nullptr, CMPID_CmpLog, LOG_INFO | LOG_WARNING, 0, 0, "two classes");
    LogAdd(nullptr, CMPID_CmpLog, LOG_INFO | 0x20000, 0, 0, "high bits");
    // All four entries must be in the logger first; otherwise the two absent from the reply could
    // have been dropped by the logger's own filter.
    ASSERT_EQ(4, Newest() - before);
    srvdouble::Reply reply = Ask(1, Body().Str(1, "").U32(2, (RTS_UI32)before).Done());
    std::vector<std::string> texts;
    std::vector<Tag> tags = Decode(reply.body);
    for (const Tag *t : Entries(tags))
        texts.push_back(t->Child(4)->Text());
    EXPECT_EQ((std::vector<std::string>{"warning entry", "high bits"}), texts);
}

// The timestamp kind decides both the id and the width of the tag, so a reader has to go by the
// id. Only the high-resolution kind takes 8 bytes; the other kinds take 4.
TEST_F(LogOnlineService, TimestampTagFollowsTheLoggersTimestampKind)
{
    const struct {
        RTS_UI32 option;
        RTS_UI32 tag;
        size_t size;
    } cases[] = {
        {LOG_OPT_TS_RTC, 2, 4}, {LOG_OPT_TS_RTC_HIGHRES, 9, 8}, {LOG_OPT_TS_MS, 6, 4},
        {LOG_OPT_TS_US, 7, 4},  {LOG_OPT_TS_NS, 8, 4},          {0, 0, 0},
    };
    int n = 0;
    for (const auto &c : cases) {
        // Each kind gets a logger of its own holding a single entry, because the kind is fixed by
        // the options passed to LogCreate.
        LOG_OPTIONS o = {};
        snprintf(o.szName, sizeof(o.szName), "TsLogger%d", n++);
        o.bEnable = 1;
        o.uOptions = LOG_OPT_TYPE_NORMAL | c.option;
        o.uFilter = LOG_ALL;
        o.iMaxEntries = 10;
        RTS_RESULT r;
        RTS_HANDLE h = LogCreate(&o, &r);
        ASSERT_EQ(ERR_OK, r);
        LogAdd(h, CMPID_CmpLog, LOG_INFO, 0, 0, "stamped");
        std::vector<Tag> tags = Decode(Ask(1, Body().Str(1, o.szName).Done()).body);
        std::vector<const Tag *> entries = Entries(tags);
        ASSERT_EQ(1u, entries.size()) << o.szName;
        std::vector<RTS_UI32> ids;
        for (const Tag &t : entries[0]->children)
            ids.push_back(t.id);
        // The timestamp stands between the index and the component tag. With option 0 it is left
        // out altogether instead of being sent as zero.
        std::vector<RTS_UI32> expected = {1, 3, 4};
        if (c.tag != 0)
            expected = {1, c.tag, 3, 4};
        EXPECT_EQ(expected, ids) << o.szName;
        if (c.tag != 0) {
            EXPECT_EQ(c.size, entries[0]->Child(c.tag)->data.size()) << o.szName;
        }
        LogDelete(h);
    }
}

// Each tag 5 of the request is answered by one tag in the same order, a name or an error, so a
// client can match answers to questions by position. Tag 6 is passed over without an answer: four
// request tags give three reply tags.
TEST_F(LogOnlineService, ComponentNamesByIdWithErrorsInPlace)
{
    srvdouble::Reply reply = Ask(2, Body().U32(5, CMPID_CmpLog).U32(6, 1).U32(5, 0x2345).U32(5, CMPID_CmpSettings).Done());
    ASSERT_EQ(ERR_OK, reply.handlerResult);
    std::vector<Tag> tags = Decode(reply.body);
    ASSERT_EQ(3u, tags.size());
    EXPECT_EQ(5u, tags[0].id);
    EXPECT_EQ("CmpLog", tags[0].Text());
    EXPECT_EQ(1u, tags[1].id);
    EXPECT_EQ(ERR_NO_OBJECT, tags[1].U16());
    EXPECT_EQ("CmpSettings", tags[2].Text());
    EXPECT_EQ(online::Render(tags), online::PeerRender(reply.body));

    /* A name that does not fit leaves an error 27 in its place. */
    tags = Decode(Ask(2, Body().U32(5, CMPID_CmpSettings).Done(), 12).body);
    // The name CmpSettings takes 12 bytes with its terminator, so with the tag's own head it can't
    // fit into a reply of 12 bytes. The much smaller error tag can.
    ASSERT_EQ(1u, tags.size());
    EXPECT_EQ(1u, tags[0].id);
    EXPECT_EQ(ERR_REPLY_FULL, tags[0].U16());
}

// When the reply fills up, the service hands out the handle of the first logger it could not list.
// The client sends that handle back in tag 2 to go on from there.
TEST_F(LogOnlineService, LoggerNamesContinueBehindAFullReply)
{
    std::vector<RTS_HANDLE> created;
    for (const char *name : {"SecondLogger", "ThirdLogger", "FourthLogger"}) {
        LOG_OPTIONS o = {};
        snprintf(o.szName, sizeof(o.szName), "%s", name);
        o.bEnable = 1;
        o.uOptions = LOG_OPT_TYPE_NORMAL;
        o.iMaxEntries = 10;
        RTS_RESULT r;
        created.push_back(LogCreate(&o, &r));
        ASSERT_EQ(ERR_OK, r);
    }
    std::vector<std::string> all;
    for (const Tag &t : Decode(Ask(3, {}).body))
        all.push_back(t.Text());
    // The four names known here are a lower bound, since the runtime may hold further loggers.
    // Only the first and the last place are fixed.
    ASSERT_GE(all.size(), 4u);
    EXPECT_EQ("PlcLog", all[0]);
    EXPECT_EQ("FourthLogger", all.back());

    /* Room for two names: the third comes back as 27 and its handle. */
    std::vector<Tag> tags = Decode(Ask(3, {}, 44).body);
    ASSERT_GE(tags.size(), 2u);
    const Tag &last = tags.back();
    ASSERT_EQ(1u, last.id);
    // The ten bytes are the 16-bit error followed by the 64-bit handle, which therefore starts at
    // offset 2.
    ASSERT_EQ(10u, last.data.size());
    EXPECT_EQ(ERR_REPLY_FULL, last.U16());
    const RTS_UI64 handle = last.U64(2);
    const size_t listed = tags.size() - 1;
    std::vector<std::string> more;
    for (const Tag &t : Decode(Ask(3, Body().U64(2, handle).Done()).body))
        more.push_back(t.Text());
    ASSERT_FALSE(more.empty());
    // The second reply begins with the very logger that did not fit, and the two parts add up to
    // the full list, so no name is lost or sent twice.
    EXPECT_EQ(all[listed], more[0]);
    EXPECT_EQ(all.size(), listed + more.size());

    /* A handle that names no logger ends the reply with 16. */
    tags = Decode(Ask(3, Body().U64(2, 0x1234567).Done()).body);
    ASSERT_EQ(1u, tags.size());
    EXPECT_EQ(ERR_NO_OBJECT, tags[0].U16());
    for (RTS_HANDLE h : created)
        LogDelete(h);
}

// Here the handler returns an error and leaves the reply unfinished; the server then sends a
// single error tag with the handler's result. Service 4 is one the handler doesn't know.
TEST_F(LogOnlineService, BadRequestsGetTheServersErrorReply)
{
    srvdouble::Reply reply = Ask(4, {});
    EXPECT_EQ(770u, reply.handlerResult);
    EXPECT_FALSE(reply.finished);
    std::vector<Tag> tags = Decode(reply.body);
    ASSERT_EQ(1u, tags.size());
    EXPECT_EQ(SRV_TAG_ERROR, tags[0].id);
    EXPECT_EQ(770u, tags[0].U16());

    srvdouble::Request q;
    q.group = 5;
    q.service = 1;
    q.body = Body().Str(1, "").Done();
    // The delivered size is set 4 bytes below the size of the body, so the request is cut short
    // and must be refused before its tags are used.
    q.deliveredSize = (RTS_I64)q.body.size() - 4;
    reply = srvdouble::Deliver(q);
    EXPECT_EQ(ERR_PARAMETER, reply.handlerResult);
    EXPECT_FALSE(reply.finished);
    EXPECT_EQ(ERR_PARAMETER, Decode(reply.body)[0].U16());
}

TEST_F(LogOnlineService, AReplyThatCannotBeFinishedIsAFailureOfTheHandler)
{
    /* A reply with no room even for the error tag, and a server that refuses to send the reply:
       neither may be answered as a finished request, so that the server sends its error reply. */
    struct Case {
        const char *name;
        RTS_UI32 capacity;
        RTS_RESULT refuseFinish;
        RTS_RESULT expected;
        int finishCalls;
    };
    // In the first row the writer overflows, so finishing must not even be tried. In the second
    // the reply fits, is offered to the server once and is refused.
    const Case cases[] = {
        {"writer overflow", 2, ERR_OK, ERR_BTAG_END_OF_BUFFER, 0},
        {"finish refused", 4096, ERR_NOBUFFER, ERR_NOBUFFER, 1},
    };
    for (const Case &c : cases) {
        srvdouble::S().finishCalls = 0;
        srvdouble::S().refuseFinish = c.refuseFinish;
        srvdouble::Reply reply = Ask(2, Body().U32(5, CMPID_CmpSettings).Done(), c.capacity);
        // The refusal is lifted directly after the request, before any check, so it can't reach
        // beyond this one call.
        srvdouble::S().refuseFinish = ERR_OK;
        EXPECT_EQ(c.expected, reply.handlerResult) << c.name;
        EXPECT_FALSE(reply.finished) << c.name;
        EXPECT_EQ(c.finishCalls, srvdouble::S().finishCalls) << c.name;
        std::vector<Tag> tags = Decode(reply.body);
        ASSERT_EQ(1u, tags.size()) << c.name;
        EXPECT_EQ(SRV_TAG_ERROR, tags[0].id) << c.name;
        EXPECT_EQ((RTS_UI16)c.expected, tags[0].U16()) << c.name;
    }
}

// The notification takes the place of the whole answer, so the client has to repeat its request to
// get the entries.
TEST_F(LogOnlineService, PendingUserNotificationReplacesTheReply)
{
    LogAdd(nullptr, CMPID_CmpLog, LOG_INFO | LOG_USERNOTIFY, 7, 8, "please look");
    srvdouble::Reply reply = Ask(1, Body().Str(1, "").Done());
    std::vector<Tag> tags = Decode(reply.body);
    ASSERT_EQ(1u, tags.size());
    EXPECT_EQ(SRV_TAG_USER_NOTIFICATION, tags[0].id);
    // Four 32-bit values come first, and the text starts at offset 16 with the component name
    // before the bar. The 16 bytes and 18 characters make 34, so the tag is filled up to a
    // multiple of four.
    EXPECT_EQ(CMPID_CmpLog, tags[0].U32(0));
    EXPECT_EQ(LOG_INFO | LOG_USERNOTIFY, tags[0].U32(4));
    EXPECT_EQ(7u, tags[0].U32(8));
    EXPECT_EQ(8u, tags[0].U32(12));
    EXPECT_EQ("CmpLog|please look", tags[0].Text(16));
    EXPECT_EQ(0u, tags[0].data.size() % 4);
    EXPECT_EQ(online::Render(tags), online::PeerRender(reply.body));
    /* Taken once: the next reply is a normal one again. */
    tags = Decode(Ask(1, Body().Str(1, "").Done()).body);
    EXPECT_FALSE(Entries(tags).empty());

    // The service is also called directly with nothing pending. It must report that there is no
    // notification, as that tells the caller to send its normal reply.
    alignas(4) RTS_UI8 buf[64] = {0};
    BTAG_WRITER w;
    BTagWriterInit(&w, buf, sizeof(buf));
    DATA_SPAN span = {buf, sizeof(buf) - SERVICE_HEADER_SIZE};
    EXPECT_EQ(ERR_NO_OBJECT, SrvGetUserNotificationService(&w, &span));
}

// The flag has to be set before the base SetUp runs, because that call starts the runtime.
class LogOnlineWithUserMgr : public LogOnlineService {
protected:
    void SetUp() override
    {
        bUserMgr = true;
        LogOnlineService::SetUp();
    }
};

// The right to view Device.Logger is granted to session 0x22 only. Session 0x11 must get the
// access error alone from all three services, whatever they would make of the body.
TEST_F(LogOnlineWithUserMgr, RightsOnDeviceLoggerDecide)
{
    ASSERT_EQ(1u, shelldouble::S().objects.count("Device.Logger"));
    EXPECT_EQ(USERMGR_RIGHT_VIEW, shelldouble::S().objects["Device.Logger"]);
    shelldouble::Grant("Device.Logger", 0x22, USERMGR_RIGHT_VIEW);
    for (RTS_UI16 service : {1, 2, 3}) {
        std::vector<Tag> refused = Decode(Ask(service, Body().Str(1, "").Done(), 4096, 0x11).body);
        ASSERT_EQ(1u, refused.size()) << service;
        EXPECT_EQ(shelldouble::kTagAccessError, refused[0].id) << service;
        EXPECT_EQ(ERR_NO_ACCESS_RIGHTS, refused[0].U16()) << service;
    }
    EXPECT_FALSE(Entries(Decode(Ask(1, Body().Str(1, "").Done(), 4096, 0x22).body)).empty());
    // Stopping must remove the access object again. TearDown stops the runtime a second time, so
    // Stop has to bear being called twice.
    rt.Stop();
    EXPECT_EQ(0u, shelldouble::S().objects.count("Device.Logger"));
}

} // namespace

namespace {

// A user management that doesn't implement access objects is no reason to fail the start, but any
// real failure, such as lack of memory, is.
TEST_F(LogOnlineWithUserMgr, AccessObjectFailuresFailTheHooks)
{
    /* The object exists from the start; a second exit finds none. */
    EXPECT_EQ(ERR_OK, LogOnlineHook(CH_EXIT3, 0, 0));
    EXPECT_EQ(ERR_FAILED, LogOnlineHook(CH_EXIT3, 0, 0));
    shelldouble::S().objectAddResult = ERR_NOTIMPLEMENTED;
    EXPECT_EQ(ERR_OK, LogOnlineHook(CH_INIT3, 0, 0));
    shelldouble::S().objectAddResult = ERR_NOMEMORY;
    EXPECT_EQ(ERR_FAILED, LogOnlineHook(CH_INIT3, 0, 0));
    // The last step registers the object again, so the stop in TearDown finds one to remove.
    shelldouble::S().objectAddResult = ERR_OK;
    EXPECT_EQ(ERR_OK, LogOnlineHook(CH_INIT3, 0, 0));
    EXPECT_EQ(1u, shelldouble::S().objects.count("Device.Logger"));
}

} // namespace
