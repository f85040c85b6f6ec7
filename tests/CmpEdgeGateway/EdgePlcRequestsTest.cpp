// Controller requests taken apart (add with group, configuration, parameters and login data; the
// reference lists), the handler made from an added controller, and the state rules of the
// controller notifications.
#include <gtest/gtest.h>

#include "CloudRequestBuilder.h"
#include "EdgePlcRequests.h"
#include "EdgePlcTags.h"
#include "KelvorinthCApi.h"

#include <memory>

using namespace cloudreq;

namespace {

Bytes Ref(RTS_UI64 v) { return U64(v); }

/* The parsed request points into the body: it is kept for the rest of the test. */
EdgeAddPlcsRequest ParseAdd(const TagList &tags)
{
    // Grows with each call and is not emptied between tests. The Body objects sit behind
    // unique_ptr, so their addresses stay the same when the vector reallocates and requests parsed
    // earlier remain valid.
    static std::vector<std::unique_ptr<Body>> bodies;
    bodies.push_back(std::make_unique<Body>(tags));
    Body &body = *bodies.back();
    std::vector<EdgeTag> t;
    EXPECT_EQ(body.Read(t), ERR_OK);
    EdgeAddPlcsRequest q;
    // The parser returns ERR_OK for malformed requests too. The fault itself is in q.result or in
    // the result of a single controller, so callers have to look at both.
    EXPECT_EQ(EdgeParseAddPlcs(t, q), ERR_OK);
    return q;
}

} // namespace

TEST(EdgePlcRequests, AddWithGroupTwoControllersParametersAndLogin)
{
    // The field order is fixed: device name, address, port, password.
    const Bytes gw = Cat({Str("gw"), Str("10.0.0.1"), U32(1217), Str("secret")});
    // The order of the tags carries the meaning. The group comes first, each tag 4 opens a
    // controller, and the tags after it belong to that controller until the next tag 4. Here
    // reference 7 gets the gateway, three parameters and the login data, while reference 8 gets
    // its configuration only.
    EdgeAddPlcsRequest q = ParseAdd({{3, Ref(0x1122334455667788ull)},
                                     {4, Ref(7)},
                                     {5, PlcConfigTag(6, 5000, 3, 0, 20000)},
                                     {1, gw},
                                     {6, ParamStr("SymbolFilePath", "symbols/")},
                                     {6, ParamWStr("Project", "plant.xml")},
                                     {6, ParamU32("ConnectOnly", 2, 1)},
                                     {24, Cat({U32(2), U32(9), U16(3), Bytes{'a', 'b', 'c'}})},
                                     {4, Ref(8)},
                                     {5, PlcConfigTag(6, 1000, 1, 0, 0)}});
    EXPECT_EQ(q.result, ERR_OK);
    EXPECT_TRUE(q.bGroup);
    // Eight different bytes, so a reference cut to 32 bits or read in the wrong byte order would
    // not pass.
    EXPECT_EQ(q.ullGroup, 0x1122334455667788ull);
    ASSERT_EQ(q.plcs.size(), 2u);
    const EdgePlcSpec &a = q.plcs[0];
    EXPECT_EQ(a.ullReference, 7u);
    EXPECT_TRUE(a.bInGroup);
    EXPECT_EQ(a.ulInterface, 6u);
    EXPECT_EQ(a.ulTimeout, 5000u);
    EXPECT_EQ(a.ulNumTries, 3u);
    EXPECT_EQ(a.ulReconnectTime, 20000u);
    ASSERT_TRUE(a.bGateway);
    EXPECT_STREQ(a.gwc.pszDeviceName, "gw");
    EXPECT_STREQ(a.gwc.pszAddress, "10.0.0.1");
    EXPECT_EQ(a.gwc.ulPort, 1217u);
    EXPECT_STREQ(a.gwc.pszPassword, "secret");
    ASSERT_EQ(a.params.size(), 3u);
    // This parameter was sent as a wide string; Text() gives it back as a narrow one.
    EXPECT_EQ(a.params[1].Text(), "plant.xml");
    ASSERT_TRUE(a.bLogin);
    EXPECT_EQ(a.ulLoginKind, 2u);
    EXPECT_EQ(a.ulLoginFlags, 9u);
    ASSERT_EQ(a.ulLoginLength, 3u);
    // The login data is a counted block without a closing zero, so it is compared by its length.
    EXPECT_EQ(memcmp(a.pLoginData, "abc", 3), 0);
    EXPECT_TRUE(EdgePlcSpecOptions(a).bConnectOnly);
    EXPECT_EQ(q.plcs[1].ullReference, 8u);
    // Options are worked out per controller: the ConnectOnly parameter of the first does not carry
    // over to the second.
    EXPECT_FALSE(EdgePlcSpecOptions(q.plcs[1]).bConnectOnly);
}

/* Malformed add requests: the controllers before the fault are kept, the faulty one is not added. */
TEST(EdgePlcRequests, MalformedAddRequests)
{
    const Bytes cfg = PlcConfigTag(6, 5000, 3, 0, 20000);
    // Where a fault lands depends on whether a controller is open. A zero or short reference never
    // opens one, so the request gets the error. A bad tag 5, parameter, login or gateway string
    // belongs to the open controller and sets its result. Login data completes a controller, so a
    // parameter after it is again a fault of the request, with 1 controller complete. The gateway
    // row gives ERR_BUFFERSIZE because a string counted as 40 characters runs past the 2 bytes
    // that follow.
    struct Case {
        const char *what;
        TagList tags;
        size_t complete;       /* controllers parsed without fault */
        RTS_RESULT plcResult;  /* result of the last controller */
        RTS_RESULT tailResult; /* result after the last controller */
    } cases[] = {
        {"zero reference", {{4, Ref(0)}, {5, cfg}}, 0, ERR_OK, ERR_EDGE_TAG},
        {"16-byte tag 5", {{4, Ref(1)}, {5, Bytes(16, 1)}}, 0, ERR_EDGE_TAG, ERR_OK},
        {"tag 5 missing", {{4, Ref(1)}, {6, ParamStr("A", "b")}}, 0, ERR_EDGE_TAG, ERR_OK},
        {"second group tag", {{3, Ref(5)}, {4, Ref(1)}, {5, cfg}, {3, Ref(6)}}, 1, ERR_OK, ERR_EDGE_TAG},
        {"short reference", {{4, Bytes(4, 1)}, {5, cfg}}, 0, ERR_OK, ERR_EDGE_TAG},
        {"parameter after login", {{4, Ref(1)}, {5, cfg}, {24, Cat({U32(0), U32(0), U16(0)})}, {6, ParamStr("A", "b")}}, 1, ERR_OK,
         ERR_EDGE_TAG},
        {"name without zero", {{4, Ref(1)}, {5, cfg}, {6, Cat({U16(2), Bytes{'A', 'B'}, U32(4), Str("x")})}}, 0, ERR_EDGE_TAG, ERR_OK},
        {"unknown parameter type", {{4, Ref(1)}, {5, cfg}, {6, ParamU32("A", 7, 1)}}, 0, ERR_EDGE_TAG, ERR_OK},
        {"login longer than its tag", {{4, Ref(1)}, {5, cfg}, {24, Cat({U32(0), U32(0), U16(9), Bytes{1, 2}})}}, 0, ERR_EDGE_TAG,
         ERR_OK},
        {"gateway string past the tag", {{4, Ref(1)}, {5, cfg}, {1, Cat({U16(40), Bytes{'g', 0}})}}, 0, ERR_BUFFERSIZE, ERR_OK},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EdgeAddPlcsRequest q = ParseAdd(c.tags);
        size_t complete = 0;
        // Counts by result and not by size(), because a faulty controller may stand last in the
        // list.
        for (const EdgePlcSpec &s : q.plcs)
            complete += s.result == ERR_OK ? 1 : 0;
        EXPECT_EQ(complete, c.complete);
        // When no faulty controller is last, the row itself must expect ERR_OK. Otherwise a row
        // that asks for a controller fault would pass without one being reported.
        if (!q.plcs.empty() && q.plcs.back().result != ERR_OK)
            EXPECT_EQ(q.plcs.back().result, c.plcResult);
        else
            EXPECT_EQ(c.plcResult, ERR_OK);
        EXPECT_EQ(q.result, c.tailResult);
    }
}

TEST(EdgePlcRequests, GatewayConfigurationFromData)
{
    GatewayConnection g;
    // Missing data is a wrong parameter, not a short buffer.
    EXPECT_EQ(EdgeGatewayGetGatewayConfigFromData(&g, nullptr, 0), ERR_PARAMETER);
    Bytes ok = Cat({Str("dev"), U16(0), U32(11740), Str("pw")});
    EXPECT_EQ(EdgeGatewayGetGatewayConfigFromData(&g, ok.data(), static_cast<RTS_UI32>(ok.size())), ERR_OK);
    EXPECT_STREQ(g.pszDeviceName, "dev");
    // A string of count 0 gives a null pointer, not an empty string, so users of the address must
    // check for null.
    EXPECT_EQ(g.pszAddress, nullptr);
    EXPECT_EQ(g.ulPort, 11740u);
    Bytes cut = Cat({Str("dev"), Str("addr"), U16(1)}); /* port runs past the content */
    EXPECT_EQ(EdgeGatewayGetGatewayConfigFromData(&g, cut.data(), static_cast<RTS_UI32>(cut.size())), ERR_BUFFERSIZE);
}

TEST(EdgePlcRequests, ReferenceLists)
{
    struct Case {
        const char *what;
        TagList tags;
        // When set, the list must open with the group's tag 3; when not set, a list of controllers
        // alone is accepted.
        bool bGroupFirst;
        size_t plcs;
        RTS_RESULT result;
    } cases[] = {
        {"group only", {{3, Ref(9)}}, false, 0, ERR_OK},
        {"controllers", {{4, Ref(1)}, {4, Ref(2)}}, false, 2, ERR_OK},
        {"zero reference stops", {{4, Ref(1)}, {4, Ref(0)}, {4, Ref(3)}}, false, 1, ERR_EDGE_TAG},
        {"group must be first", {{4, Ref(1)}}, true, 0, ERR_EDGE_TAG},
        {"second group", {{3, Ref(9)}, {4, Ref(1)}, {3, Ref(8)}}, true, 1, ERR_EDGE_TAG},
        {"other tag", {{3, Ref(9)}, {9, U32(1)}}, true, 0, ERR_EDGE_TAG},
        {"empty", {}, false, 0, ERR_EDGE_TAG},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Body body(c.tags);
        std::vector<EdgeTag> t;
        // Reading the tags must succeed in every row, also in the empty one: the faults tested
        // here lie in the meaning of the tags, not in their framing.
        ASSERT_EQ(body.Read(t), ERR_OK);
        EdgeRefRequest q;
        EdgeParseRefRequest(t, c.bGroupFirst, q);
        // References read before the fault are kept and nothing after it is: 1, 0, 3 leaves one
        // entry. The result must therefore be looked at before the list is used.
        EXPECT_EQ(q.plcs.size(), c.plcs);
        EXPECT_EQ(q.result, c.result);
    }
}

/* The handler gets tag 5's configuration, the send size less 60 and the "Project" text as its
   project name, so that a simulated controller finds its symbol file. */
TEST(EdgePlcRequests, HandlerFromAddedController)
{
    EdgeAddPlcsRequest q = ParseAdd({{4, Ref(7)},
                                     {5, PlcConfigTag(6, 5000, 3, 0, 20000)},
                                     {6, ParamStr("SymbolFilePath", "symbols/")},
                                     {6, ParamWStr("Project", "plant.xml")}});
    ASSERT_EQ(q.plcs.size(), 1u);
    RTS_HANDLE h = EdgePlcCreateHandler(q.plcs[0], 16384);
    ASSERT_NE(h, nullptr);
    PlcConfig *pCfg = nullptr;
    PlcDeviceDesc *pDesc = nullptr;
    // Both records are only borrowed: the test does not free them and reads them before the
    // handler is deleted.
    ASSERT_EQ(KelvorinthGetConfig(h, &pCfg, &pDesc), 0);
    ASSERT_NE(pCfg, nullptr);
    EXPECT_EQ(pCfg->it, 6u);
    EXPECT_EQ(pCfg->bActive, 1);
    EXPECT_EQ(pCfg->ulTimeout, 5000u);
    EXPECT_EQ(pCfg->ulNumTries, 3u);
    EXPECT_EQ(pCfg->ulReconnectTime, 20000u);
    // 16384 - 60 = 16324.
    EXPECT_EQ(pCfg->ulBufferSize, 16384u - 60u);
    ASSERT_NE(pCfg->pszProjectName, nullptr);
    EXPECT_STREQ(pCfg->pszProjectName, "plant.xml");
    ASSERT_NE(pDesc, nullptr);
    ASSERT_EQ(pDesc->ulNumParams, 2u);
    // The ids are not part of the request. They number the parameters from 0 in the order of their
    // tags.
    EXPECT_EQ(pDesc->pParams[0].ulParamId, 0u);
    EXPECT_EQ(pDesc->pParams[1].ulParamId, 1u);
    EXPECT_STREQ(pDesc->pParams[1].pszParameter, "Project");
    EXPECT_EQ(KelvorinthDelete(h), 0);
}

TEST(EdgePlcTags, StateRules)
{
    // Stands for "nothing sent yet" in both the last state and the last error.
    const RTS_UI16 none = EDGE_PLC_NONE_SENT;
    // The rows follow the arguments: new state, last state sent, last error sent, new error. State
    // 8 is sent only when its error differs from the last one, 7 then 9 but not 7 then 7, and
    // error 55 is held back even when it is new.
    struct Case {
        RTS_I32 state;
        RTS_UI16 last, lastError, error;
        bool notify;
    } cases[] = {
        {4, 4, 0, 0, true},     /* running is always sent (the caller skips a repeat) */
        {1, none, none, 0, true}, /* the first state after subscribing */
        {0, 4, 0, 1, true},
        {1, 1, 0, 0, false},    /* connected after connected, no error */
        {8, 0, 7, 7, false},    /* the same connect error again */
        {8, 0, 7, 9, true},     /* a new connect error */
        {8, 0, 0, 55, false},   /* retrying */
        {9, 0, 0, 12, true},
        {9, 9, 12, 12, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.state << "/" << c.last << "/" << c.lastError << "/" << c.error);
        EXPECT_EQ(EdgeStateNeedsNotify(c.state, c.last, c.lastError, c.error), c.notify);
    }
    EXPECT_EQ(EdgeReportedState(4), 4);
    EXPECT_EQ(EdgeReportedState(8), 8);
    EXPECT_EQ(EdgeReportedState(9), 9);
    // Only 4, 8 and 9 are passed on among the states tried here; 1 and 3 are reported as 0.
    EXPECT_EQ(EdgeReportedState(1), 0);
    EXPECT_EQ(EdgeReportedState(3), 0);
    EXPECT_TRUE(EdgeStateAnswersConnect(4, false, 0));
    EXPECT_FALSE(EdgeStateAnswersConnect(1, false, 0));
    // The second argument decides whether state 1 is enough to answer a pending connect; without
    // it the connect goes on waiting for state 4 or an error.
    EXPECT_TRUE(EdgeStateAnswersConnect(1, true, 0));
    EXPECT_TRUE(EdgeStateAnswersConnect(8, false, 12));
    EXPECT_FALSE(EdgeStateAnswersConnect(8, false, 55));
    // Error 55 keeps a connect waiting in state 8 but not in state 9, which answers with the same
    // error.
    EXPECT_TRUE(EdgeStateAnswersConnect(9, false, 55));
}

/* A connection without device information still gets a tag 7: strings of count 0, numbers 0. */
TEST(EdgePlcTags, EmptyDeviceRecord)
{
    Bytes buf(256);
    BTAG_WRITER w;
    BTagWriterInit(&w, buf.data(), static_cast<RTS_UI32>(buf.size()));
    ASSERT_EQ(EdgeGatewayWriteDeviceInfoTag(&w, nullptr), ERR_OK);
    RTS_UI8 *p = nullptr;
    RTS_UI32 size = 0;
    ASSERT_EQ(BTagWriterFinish(&w, &p, &size), ERR_OK);
    BTAG_READER r;
    BTagReaderInit(&r, buf.data(), size);
    std::vector<EdgeTag> tags;
    // The reader for request tags is used on the writer's output, so the finished bytes must also
    // be framed correctly.
    ASSERT_EQ(EdgeReadRequestTags(&r, tags), ERR_OK);
    ASSERT_EQ(tags.size(), 1u);
    EXPECT_EQ(tags[0].ulId, 7u);
    /* 5 strings, 5 u32, 2 strings, 4 flag bytes, 2 channels, 2 count: 5*2+20+2*2+4+2+2 = 42, filled to 44 */
    ASSERT_EQ(tags[0].ulSize, 44u);
    // Compares the whole content, including the 2 fill bytes at the end.
    EXPECT_EQ(Bytes(tags[0].pContent, tags[0].pContent + 44), Bytes(44, 0));
}
