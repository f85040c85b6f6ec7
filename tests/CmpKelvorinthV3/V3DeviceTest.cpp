// The V3 device and application services against the python3 controller fake: the application
// list and its limits, combined states, start and stop, resets, the operating-mode rules, the
// origin reset, the project check, the application file's GUIDs and null arguments.
#include "V3Fixture.h"
#include "SysFile.h"

#include <fstream>

namespace {

using namespace v3test;

// Joins ready-made objects into a JSON array for a scenario. An empty vector gives "[]", which the
// tests use for a controller without applications.
std::string Apps(const std::vector<std::string> &apps)
{
    std::string s = "[";
    for (size_t i = 0; i < apps.size(); i++)
        s += (i ? ", " : "") + apps[i];
    return s + "]";
}

// extra is pasted in behind the state, still inside the object, so it must bring its own leading
// comma: ", \"boot\": 3" gives {"name": "Main", "state": 1, "boot": 3}.
std::string App(const std::string &name, int state = 1, const std::string &extra = "")
{
    return "{\"name\": \"" + name + "\", \"state\": " + std::to_string(state) + extra + "}";
}

TEST_F(V3Test, TheApplicationListHoldsTwentyFive)
{
    std::vector<std::string> apps;
    // App0 to App25 are 26 names, one more than the list takes, so the limit itself is exercised.
    for (int i = 0; i < 26; i++)
        apps.push_back(App("App" + std::to_string(i)));
    TestConnection *c = Connect("{\"apps\": " + Apps(apps) + "}");
    char **ppsz = nullptr;
    RTS_UI64 n = 0;
    // Going over the limit is an error that still delivers: the first 25 names are filled in and n
    // counts those, which makes index 24 the last one that may be read.
    EXPECT_EQ(c->GetApplicationList(&ppsz, &n), PLCCOM_NO_MEMORY);
    EXPECT_EQ(n, 25u);
    ASSERT_NE(ppsz, nullptr);
    EXPECT_STREQ(ppsz[24], "App24");
    // Without a list pointer the call only counts, and this count is not capped at 25.
    EXPECT_EQ(c->GetApplicationList(nullptr, &n), 0);
    EXPECT_EQ(n, 26u);
    EXPECT_EQ(c->GetApplicationList(&ppsz, nullptr), PLCCOM_INVALID_PARAMETER);
}

TEST_F(V3Test, CombinedStateSkipsSymbolApplications)
{
    // The controller's state 1 comes back as 0 and its 2 as 1. Equal applications give their
    // common state; a mixture, an unknown state such as 7 or no application at all gives 255.
    // queries is the number of status requests the fake must have seen, so the first case proves
    // that the symbol application is not even asked.
    struct Case {
        std::vector<std::string> apps;
        RTS_I32 state;
        int queries;
    } cases[] = {
        {{App("Main", 1), App("Main.__Symbols", 3)}, 0, 1},
        {{App("A", 2), App("B", 2)}, 1, 2},
        {{App("A", 3), App("B", 1)}, 255, 2},
        {{App("A", 7)}, 255, 1},
        {{}, 255, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(Apps(k.apps));
        TestConnection *c = Connect("{\"apps\": " + Apps(k.apps) + "}");
        // No case expects -7, so an output that was never written fails the comparison below.
        RTS_I32 state = -7;
        EXPECT_EQ(c->GetPlcStatus(&state), 0);
        EXPECT_EQ(state, k.state);
        // The connection goes before the report is read, and c is not used after this point.
        conn_.reset();
        std::string r = Report();
        EXPECT_EQ(Count(r, "[2, 20]"), k.queries) << r;
    }
}

TEST_F(V3Test, StartStopAndTheirArguments)
{
    TestConnection *c = Connect("{\"apps\": " + Apps({App("Main", 1), App("Main.__Symbols", 3)}) + "}");
    // sent counts every request handed to the transport. An unchanged count shows that the
    // argument was refused locally and not by the controller.
    int before = c->sent;
    EXPECT_EQ(c->SetApplicationStatus(2, "Main"), PLCCOM_INVALID_PARAMETER);
    EXPECT_EQ(c->sent, before);
    // Set and read back use the same numbering here: setting 1 reads as 1, and setting 0 further
    // down reads as 0.
    EXPECT_EQ(c->SetApplicationStatus(1, "Main"), 0);
    RTS_I32 state = -1;
    EXPECT_EQ(c->GetApplicationStatus(&state, "Main"), 0);
    EXPECT_EQ(state, 1);
    EXPECT_EQ(c->SetApplicationStatus(0, nullptr), 0); /* all but the symbol application */
    EXPECT_EQ(c->GetApplicationStatus(&state, "Main"), 0);
    EXPECT_EQ(state, 0);
    EXPECT_EQ(c->GetApplicationStatus(&state, "Main.__Symbols"), 0);
    // The scenario started the symbol application with state 3, which reads as 2. Finding it still
    // so shows that the call with a null name passed it by.
    EXPECT_EQ(state, 2);
    EXPECT_EQ(c->GetApplicationStatus(&state, "Missing"), PLCCOM_NO_PROJECT);
    // Taken again because the calls above did send requests; from here to the end of the test
    // nothing may go out.
    before = c->sent;
    EXPECT_EQ(c->GetApplicationStatus(nullptr, "Main"), PLCCOM_INVALID_PARAMETER);
    RTS_UI32 ulApp = 0;
    EXPECT_EQ(c->AppLogin(nullptr, &ulApp, nullptr, nullptr), PLCCOM_INVALID_PARAMETER);
    EXPECT_EQ(c->AppLogin("Main", nullptr, nullptr, nullptr), PLCCOM_INVALID_PARAMETER);
    EXPECT_EQ(c->CheckForces(nullptr), PLCCOM_INVALID_PARAMETER);
    RTS_I32 res = 0, boot = 0;
    // The null archive pointer is not what gets these three calls refused: FileConsistencyResults
    // passes null there too and succeeds. The result, the name and the boot output are required.
    EXPECT_EQ(c->CheckAppFileConsistency(nullptr, "Main", &boot, nullptr), PLCCOM_INVALID_PARAMETER);
    EXPECT_EQ(c->CheckAppFileConsistency(&res, nullptr, &boot, nullptr), PLCCOM_INVALID_PARAMETER);
    EXPECT_EQ(c->CheckAppFileConsistency(&res, "Main", nullptr, nullptr), PLCCOM_INVALID_PARAMETER);
    EXPECT_EQ(c->GetDeviceOpMode(nullptr), PLCCOM_INVALID_PARAMETER);
    EXPECT_EQ(c->SetDeviceOpMode(1, nullptr), PLCCOM_INVALID_PARAMETER);
    EXPECT_EQ(c->GetPlcStatus(nullptr), PLCCOM_INVALID_PARAMETER);
    EXPECT_EQ(c->sent, before);
}

TEST_F(V3Test, FileConsistencyResults)
{
    // boot is the code the fake answers with and expected is what the caller sees: 12 turns into
    // -2 and 3 into -401, while 0 stays 0.
    struct Case {
        int boot;
        RTS_I32 expected;
    } cases[] = {{0, 0}, {12, -2}, {3, -401}};
    for (const Case &k : cases) {
        TestConnection *c = Connect("{\"apps\": " + Apps({App("Main", 1, ", \"boot\": " + std::to_string(k.boot))}) + "}");
        RTS_I32 res = -9, boot = -9, archive = -9;
        // The return value only tells that the check was carried out. The findings are in the
        // outputs, so a bad boot result still returns 0 and leaves res at 0.
        EXPECT_EQ(c->CheckAppFileConsistency(&res, "Main", &boot, &archive), 0);
        EXPECT_EQ(res, 0);
        EXPECT_EQ(boot, k.expected);
        EXPECT_EQ(archive, 0);
        // An unknown application is also a finding: the call returns 0 and res carries the error.
        EXPECT_EQ(c->CheckAppFileConsistency(&res, "Missing", &boot, nullptr), 0);
        EXPECT_EQ(res, PLCCOM_NO_PROJECT);
        conn_.reset();
        Report();
    }
}

TEST_F(V3Test, OperatingModeRules)
{
    // online is the return value, result the output, and sent tells whether the request to change
    // the mode may reach the fake. Refusals made beforehand (2 to 3, a forced application, state
    // 2, no application, boot code 3) have sent false. Refusals with setmode_result come from the
    // fake, so the request must have gone out. Asking for the current mode succeeds without a
    // request, and boot code 12 does not block the change.
    struct Case {
        int current;
        int wanted;
        std::string apps;
        std::string extra;
        long online;
        RTS_I32 result;
        bool sent;
    } cases[] = {
        {2, 3, Apps({App("Main", 1)}), "", 0, -535, false},
        {2, 2, Apps({App("Main", 1)}), "", 0, 0, false},
        {2, 1, Apps({App("Main", 1)}), "", 0, 0, true},
        {2, 1, Apps({App("Main", 1, ", \"forced\": true")}), "", 0, -545, false},
        {2, 1, Apps({App("Main", 2)}), "", 0, -534, false},
        {2, 1, Apps({}), "", 0, -515, false},
        {2, 1, Apps({App("Main", 1, ", \"boot\": 3")}), "", 0, -537, false},
        {2, 1, Apps({App("Main", 1, ", \"boot\": 12")}), "", 0, 0, true},
        {1, 3, Apps({App("Main", 1)}), ", \"setmode_result\": 39", 0, -544, true},
        {1, 2, Apps({App("Main", 1)}), ", \"setmode_result\": 2", 0, -517, true},
        {1, 2, Apps({App("Main", 1)}), ", \"setmode_result\": 770", 0, -2, true},
        {2, 1, Apps({App("Main", 1)}), ", \"no_opmode\": true", -2, -1, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::to_string(k.current) + "->" + std::to_string(k.wanted) + " " + k.apps + k.extra);
        TestConnection *c = Connect("{\"opmode\": " + std::to_string(k.current) + ", \"apps\": " + k.apps + k.extra + "}");
        RTS_I32 result = 99;
        // Only the case in which the fake has no operating mode makes the call itself fail, with
        // -2 returned and -1 in result. Every other refusal returns 0 and shows in result alone.
        EXPECT_EQ(c->SetDeviceOpMode(k.wanted, &result), k.online);
        EXPECT_EQ(result, k.result);
        conn_.reset();
        std::string r = Report();
        EXPECT_EQ(Count(r, "[1, 6]"), k.sent ? 1 : 0) << r;
    }
}

TEST_F(V3Test, ResetsOfAllApplications)
{
    // resets counts the reset requests. Both failures stop at 1 although there are two
    // applications: a refusal ends the run, and so does an application that is still there after a
    // reset reported as done.
    struct Case {
        std::string extra;
        long result;
        int resets;
        const char *line;
    } cases[] = {
        {"", 0, 2, nullptr},
        {", \"reset_refuse\": 5", -1, 1, nullptr},
        {", \"reset_keeps\": true", -1, 1, "CPLCComBase3: <-ResetPlc() failed: application A still on the controller after its reset"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.extra);
        TestConnection *c = Connect("{\"apps\": " + Apps({App("A"), App("A.__Symbols")}) + k.extra + "}");
        EXPECT_EQ(c->ResetPlc(2), k.result);
        if (k.line != nullptr) {
            EXPECT_TRUE(Logged(k.line));
        }
        conn_.reset();
        std::string r = Report();
        EXPECT_EQ(Count(r, "[2, 18]"), k.resets) << r;
        // The report also holds the fake's remaining applications. Only the successful run must
        // leave that list empty.
        if (k.result == 0) {
            EXPECT_NE(r.find("\"apps\": []"), std::string::npos) << r;
        }
    }
    /* Another command resets every application once, the symbol application too. */
    TestConnection *c = Connect("{\"apps\": " + Apps({App("A"), App("A.__Symbols")}) + "}");
    // A null name stands for all applications, as in SetApplicationStatus, but here the symbol
    // application is included, hence two requests.
    EXPECT_EQ(c->ResetApplication(1, nullptr), 0);
    conn_.reset();
    std::string r = Report();
    EXPECT_EQ(Count(r, "[2, 18]"), 2) << r;
}

TEST_F(V3Test, OriginResetConfiguration)
{
    struct Case {
        std::string scenario;
        RTS_UI32 options;
        std::vector<std::string> names;
    } cases[] = {
        {R"({"no_reset_origin": true, "rts_core": "3.5.11.40"})", 0, {}},
        {R"({"no_reset_origin": true, "rts_core": "3.5.12.0"})", 1, {"User Management"}},
        {R"({"reset_origin_names": ["User Management", "Certificates"]})", 3, {"User Management", "Certificates"}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.scenario);
        TestConnection *c = Connect(k.scenario);
        ASSERT_EQ(c->CreateSession(nullptr, nullptr, nullptr, 0), 0);
        RTS_UI32 options = 9, rights = 9;
        RTS_I32 result = 9;
        EXPECT_EQ(c->GetResetOriginDeviceConfig(&options, &rights, nullptr, &result), 0);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(options, k.options);
        RTS_UI64 n = 0;
        char **names = c->GetResetOriginNames(&n);
        // Must stop the test on a mismatch, because the loop below uses n to index k.names.
        ASSERT_EQ(n, k.names.size());
        for (size_t i = 0; i < n; i++) {
            EXPECT_STREQ(names[i], k.names[i].c_str());
        }
        conn_.reset();
        Report();
    }
    // Mode 1 allows the origin reset and mode 3 does not. The refusal arrives in result while the
    // call still returns 0. The 7s make sure that both outputs are really written.
    TestConnection *c = Connect(R"({"opmode": 1})");
    RTS_UI32 results = 7;
    RTS_I32 result = 7;
    EXPECT_EQ(c->ResetOriginDevice(1, &results, &result), 0);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(results, 0u);
    conn_.reset();
    Report();
    c = Connect(R"({"opmode": 3})");
    EXPECT_EQ(c->ResetOriginDevice(1, &results, &result), 0);
    EXPECT_EQ(result, PLCCOM_WRONG_OPERATING_MODE);
}

TEST_F(V3Test, ProjectCheckAfterANewSymbolSet)
{
    TestConnection *c = Connect(R"({"symbol_set_id": 119})");
    // Sets the id the connection remembers. The fake keeps reporting 119, so 118 afterwards looks
    // like a project that was replaced.
    c->Symbols().SetSymbolSetId(119);
    EXPECT_EQ(c->CheckProjectIds(), 0);
    c->Symbols().SetSymbolSetId(118);
    EXPECT_EQ(c->CheckProjectIds(), PLCCOM_PROJECT_CHANGED);
    EXPECT_TRUE(Logged("CPLCComBase3: <-CheckProjectIds() failed, lResult=-513"));
}

/* An application file: the nested tag 129 with the given children. */
std::vector<RTS_UI8> AppFile(RTS_UI32 first, const std::vector<std::pair<RTS_UI32, std::vector<RTS_UI8>>> &children)
{
    // Fixed capacity for the outer tag and all its children; the writer is told this size, and
    // larger content needs a larger buffer.
    std::vector<RTS_UI8> buf(1024);
    BTAG_WRITER w;
    EXPECT_EQ(BTagWriterInit2(&w, buf.data(), static_cast<RTS_UI32>(buf.size()), 0), ERR_OK);
    // Stays open around the children, so it has to be ended last. Passing 130 instead of 129 makes
    // a file whose structure is sound but whose outer tag is the wrong one.
    BTagWriterStartTag(&w, first, 4, 0);
    for (const auto &c : children) {
        BTagWriterStartTag(&w, c.first, 4, 0);
        BTagWriterAppendBlob(&w, c.second.data(), static_cast<RTS_UI32>(c.second.size()));
        BTagWriterEndTag(&w, c.first);
    }
    BTagWriterEndTag(&w, first);
    RTS_UI32 n = 0;
    // Returns the number of bytes written, to which the buffer is then cut, so that no zero
    // padding ends up in the file.
    EXPECT_EQ(BTagWriterFinish(&w, nullptr, &n), ERR_OK);
    buf.resize(n);
    return buf;
}

TEST_F(V3Test, GuidsOfTheApplicationFile)
{
    // Bytes 1 to 32 are all different, so swapped or shifted GUIDs cannot compare equal.
    std::vector<RTS_UI8> guids(32);
    for (size_t i = 0; i < 32; i++)
        guids[i] = static_cast<RTS_UI8>(i + 1);
    // Tag 113 holds both GUIDs back to back, 32 bytes in all; a neighbour such as 112 is skipped.
    // A wrong outer tag, only 28 bytes, or an empty file gives -1.
    struct Case {
        std::vector<RTS_UI8> file;
        long result;
    } cases[] = {
        {AppFile(129, {{112, {1, 2, 3, 4}}, {113, guids}}), 0},
        {AppFile(130, {{113, guids}}), -1},
        {AppFile(129, {{113, std::vector<RTS_UI8>(guids.begin(), guids.begin() + 28)}}), -1},
        {{}, -1},
    };
    TestConnection *c = Make();
    const std::string path = CryptoApiEnvironment::Dir() + "/app.file";
    for (const Case &k : cases) {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before it is read. Opening it also truncates what the previous case wrote.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(k.file.data()), static_cast<long>(k.file.size()));
        RTS_GUID code{}, data{};
        EXPECT_EQ(c->GetAppFileGUIDs(path.c_str(), &code, &data), k.result);
        if (k.result == 0) {
            // The code GUID is the first half, bytes 1 to 16, and the data GUID the second, 17 to
            // 32.
            EXPECT_EQ(memcmp(&code, guids.data(), 16), 0);
            EXPECT_EQ(memcmp(&data, guids.data() + 16, 16), 0);
        }
    }
    RTS_GUID g{};
    // A file that cannot be found is an ordinary failure, distinct from the null arguments below.
    EXPECT_EQ(c->GetAppFileGUIDs((path + ".missing").c_str(), &g, &g), -1);
    EXPECT_EQ(c->GetAppFileGUIDs(nullptr, &g, &g), PLCCOM_INVALID_PARAMETER);
    EXPECT_EQ(c->GetAppFileGUIDs(path.c_str(), nullptr, &g), PLCCOM_INVALID_PARAMETER);
}

} // namespace

namespace {

using namespace v3test;

/* A complete request of the device service without tags. */
std::vector<RTS_UI8> RawRequest(RTS_UI16 usService)
{
    std::vector<RTS_UI8> b(64);
    BTAG_WRITER w;
    // The size passed on is smaller than the buffer by one service header, so the writer never
    // counts on the full 64 bytes.
    BTagWriterInit2(&w, b.data(), static_cast<RTS_UI32>(b.size() - SERVICE_HEADER_SIZE), 0);
    BTagWriterStartService(&w, 0, PLCCOM3_PROTOCOL_ID, 1, usService);
    RTS_UI32 n = 0;
    // n is the length of the finished service and becomes the length of the request; the call
    // after it closes the writer and has nothing more to report.
    BTagWriterFinishService(&w, nullptr, &n);
    BTagWriterFinish(&w, nullptr, nullptr);
    b.resize(n);
    return b;
}

TEST_F(V3Test, RawServicesPassThrough)
{
    TestConnection *c = Connect("{}");
    const std::vector<RTS_UI8> req = RawRequest(1);
    /* A new buffer for the caller. */
    RTS_UI8 *pReply = nullptr;
    RTS_UI64 ulLen = 0;
    // A null pReply on entry asks for an allocated reply, which then belongs to the caller and is
    // freed with delete[] below.
    ASSERT_EQ(c->SendService(req.data(), req.size(), &pReply, &ulLen), 0);
    ASSERT_NE(pReply, nullptr);
    EXPECT_GT(ulLen, SERVICE_HEADER_SIZE);
    SERVICE_HEADER h;
    memcpy(&h, pReply, sizeof(h));
    // The reply carries the request's group 1 with 0x80 added.
    EXPECT_EQ(h.usServiceGroup, 0x81);
    delete[] pReply;
    /* No reply wanted. */
    EXPECT_EQ(c->SendService(req.data(), req.size(), nullptr, nullptr), 0);
    /* The caller's buffer: too small for the reply, never overrun. */
    std::vector<RTS_UI8> small(48 + 16, 0xAB);
    // The vector has 64 bytes but only 48 are announced. The last 16 keep their 0xAB filling as a
    // guard, which the loop below checks byte by byte.
    pReply = small.data();
    ulLen = 48;
    EXPECT_EQ(c->SendService(req.data(), req.size(), &pReply, &ulLen), -1);
    /* Cut at the capacity: the reply's head is there, nothing beyond. */
    EXPECT_EQ(small[0], 0x55);
    EXPECT_EQ(small[1], 0xCD);
    EXPECT_TRUE(Logged("cut to 48"));
    for (size_t i = 48; i < small.size(); i++) {
        EXPECT_EQ(small[i], 0xAB) << i;
    }
    /* A buffer without its length: refused before anything is sent. */
    const int before = c->sent;
    EXPECT_EQ(c->SendService(req.data(), req.size(), &pReply, nullptr), PLCCOM_INVALID_PARAMETER);
    EXPECT_EQ(c->SendService(nullptr, 20, nullptr, nullptr), PLCCOM_INVALID_PARAMETER);
    EXPECT_EQ(c->sent, before);
}

} // namespace
