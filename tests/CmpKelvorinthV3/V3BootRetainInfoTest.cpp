// Boot applications, retain data, project and application information, renaming and the echo of
// the V3 connection against the python3 controller fake: requests, result codes and edge cases.
#include "V3Fixture.h"

namespace {

using namespace v3test;

// Has no outer braces, so a test can join further keys to it before closing the object.
const std::string kTwoApps = "\"apps\": [{\"name\": \"Line1\", \"state\": 2}, {\"name\": \"Line2\", \"state\": 2}]";

// Widens each char to one 16-bit unit without decoding anything, so it is meant for ASCII text
// only.
std::u16string U16(const std::string &s) { return std::u16string(s.begin(), s.end()); }

// The pointer is valid only as long as the string. With a temporary, as in W(U16("Plc")), that is
// until the end of the full call, so the result must not be stored.
const RTS_WCHAR *W(const std::u16string &s) { return reinterpret_cast<const RTS_WCHAR *>(s.c_str()); }

TEST_F(V3Test, BootApplicationsRegisterAndReload)
{
    TestConnection *c = Connect("{" + kTwoApps + "}");
    RTS_I32 res = 9;
    // A missing name is refused before anything is sent, which the counter below confirms.
    EXPECT_EQ(c->BootAppRegister(nullptr, &res), 0);
    EXPECT_EQ(res, PLCCOM_INVALID_PARAMETER);
    EXPECT_EQ(c->sent, 0);
    EXPECT_EQ(c->BootAppRegister("Line3", &res), 0);
    EXPECT_EQ(res, 0);
    EXPECT_EQ(c->BootAppReload(nullptr, &res), 0);
    EXPECT_EQ(res, 0);
    EXPECT_EQ(c->BootAppReload("Line1", &res), 0);
    EXPECT_EQ(c->ReloadBootproject(&res), 0);
    EXPECT_EQ(res, 0);
    char **ppsz = nullptr;
    RTS_UI64 n = 0;
    EXPECT_EQ(c->GetApplicationList(&ppsz, &n), 0);
    // The controller started with two applications. Line3 was only registered, and the reload made
    // it the third in the list.
    ASSERT_EQ(n, 3u); /* the reload loaded the registered application */
    EXPECT_STREQ(ppsz[2], "Line3");
    // Makes the sending itself fail. Unlike a refusal by the controller, this shows in the return
    // value as well as in the result.
    c->lSendResult = PLCCOM_FAILED;
    EXPECT_EQ(c->BootAppReload(nullptr, &res), PLCCOM_FAILED);
    EXPECT_EQ(res, PLCCOM_FAILED);
    conn_.reset();
    /* The reload without application has an empty body: the fake records it without a name. */
    std::string r = Report();
    EXPECT_NE(r.find("[[\"register\", \"Line3\"], [\"reload\", null], [\"reload\", \"Line1\"], [\"reload\", null]]"),
              std::string::npos)
        << r;

    // Here the exchange works and the controller answers with an error: the call returns 0, and
    // only the result tells of the failure.
    c = Connect("{\"info\": {\"boot_result\": 5}}");
    EXPECT_EQ(c->BootAppRegister("Line1", &res), 0);
    EXPECT_EQ(res, PLCCOM_FAILED);
}

TEST_F(V3Test, RetainSaveOfEveryApplication)
{
    /* No applications: -515 after the list alone. */
    TestConnection *c = Connect("{}");
    RTS_I32 res = 9;
    EXPECT_EQ(c->RetainSave(nullptr, 0, nullptr, &res), 0);
    EXPECT_EQ(res, PLCCOM_NO_PROJECT);
    // The one request is the application list. With nothing in it, no save follows.
    EXPECT_EQ(c->sent, 1);
    RTS_UI8 file[16] = "given.ret";
    // One file name cannot serve every application, so a name without an application is refused.
    // The counter stays at 1: not even the list is requested.
    EXPECT_EQ(c->RetainSave(file, sizeof(file), nullptr, &res), 0);
    EXPECT_EQ(res, PLCCOM_INVALID_PARAMETER);
    EXPECT_EQ(c->sent, 1);
    conn_.reset();
    Report();

    /* Two applications: one save each in list order (login, save, logout); the first error is kept. */
    c = Connect("{" + kTwoApps + ", \"info\": {\"retain_result\": 50}}");
    EXPECT_EQ(c->RetainSave(nullptr, 0, nullptr, &res), 0);
    EXPECT_EQ(res, PLCCOM_FILE_OPEN);
    conn_.reset();
    std::string r = Report();
    // Both saves are recorded although the first one already failed: an error does not stop the
    // round.
    EXPECT_NE(r.find("[[\"retain_save\", \"Line1\", 0, null, false], [\"retain_save\", \"Line2\", 0, null, false]]"),
              std::string::npos)
        << r;
    // One list request [2, 24], then login [2, 1], save [2, 54] and logout [2, 2] for each
    // application. The logout follows the failed save too.
    EXPECT_NE(r.find("[2, 24], [2, 1], [2, 54], [2, 2], [2, 1], [2, 54], [2, 2]"), std::string::npos) << r;
}

TEST_F(V3Test, RetainSaveFileNamesAndResults)
{
    TestConnection *c = Connect("{" + kTwoApps + ", \"info\": {\"retain_file\": \"abc.ret\"}}");
    /* A name of the buffer's length less one is refused; one shorter fits with its NUL. */
    RTS_UI8 buf[9] = "in.ret";
    RTS_I32 res = 9;
    // The reply "abc.ret" has 7 characters. With length 8 this is the length less one and is
    // refused, with length 9 it is taken. The buffer is both input and output: "in.ret" goes out,
    // and the reply's name replaces it.
    EXPECT_EQ(c->RetainSave(buf, 8, "Line1", &res), 0);
    EXPECT_EQ(res, PLCCOM_BUFFER_SMALL);
    EXPECT_EQ(c->RetainSave(buf, 9, "Line1", &res), 0);
    EXPECT_EQ(res, 0);
    EXPECT_STREQ(reinterpret_cast<char *>(buf), "abc.ret");
    /* An application the controller does not hold. */
    EXPECT_EQ(c->RetainSave(nullptr, 0, "Gone", &res), 0);
    EXPECT_EQ(res, PLCCOM_NO_PROJECT);
    /* The backup steps go out without an application. */
    EXPECT_EQ(c->RetainSaveStep(nullptr, 0, nullptr, 1, &res), 0);
    EXPECT_EQ(res, 0);
    EXPECT_EQ(c->RetainSaveStep(nullptr, 0, nullptr, 2, &res), 0);
    // An error of the sending comes back unchanged as the return value, and the request does not
    // reach the controller's record below.
    c->lSendResult = -7;
    EXPECT_EQ(c->RetainSaveStep(nullptr, 0, nullptr, 1, &res), -7);
    conn_.reset();
    std::string r = Report();
    // Both named saves carry "in.ret", so the refused first call left the buffer as it was. The
    // call for "Gone" is absent, because it ended before a save was sent.
    EXPECT_NE(r.find("[\"retain_save\", \"Line1\", 0, \"in.ret\", false], [\"retain_save\", \"Line1\", 0, \"in.ret\", false], "
                     "[\"retain_save\", null, 1, null, false], [\"retain_save\", null, 2, null, false]]"),
              std::string::npos)
        << r;

    // The last row sets both an error and a result: the error decides, so 50 does not turn into
    // PLCCOM_FILE_OPEN.
    struct Case {
        std::string info;
        RTS_I32 expected;
    } cases[] = {
        {"\"retain_result\": 50", PLCCOM_FILE_OPEN}, {"\"retain_result\": 25", PLCCOM_FAILED},
        {"\"retain_error\": 770", PLCCOM_NOT_SUPPORTED}, {"\"retain_error\": 5", PLCCOM_FAILED},
        {"\"retain_error\": 770, \"retain_result\": 50", PLCCOM_NOT_SUPPORTED},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.info);
        c = Connect("{" + kTwoApps + ", \"info\": {" + k.info + "}}");
        EXPECT_EQ(c->RetainSave(nullptr, 0, "Line2", &res), 0);
        EXPECT_EQ(res, k.expected);
        conn_.reset();
        Report();
    }
}

TEST_F(V3Test, RetainRestoreResultsAndRestoreByName)
{
    // The same device number can mean something else than for a save: 25 gives
    // PLCCOM_APPLICATION_LIST_DENIED here and PLCCOM_FAILED there.
    struct Case {
        std::string info;
        RTS_I32 expected;
    } cases[] = {
        {"\"retain_result\": 25", PLCCOM_APPLICATION_LIST_DENIED}, {"\"retain_result\": 50", PLCCOM_FILE_OPEN},
        {"\"retain_result\": 1290", PLCCOM_RETAIN_SIZE}, {"\"retain_result\": 7", PLCCOM_FAILED},
        {"\"retain_error\": 770", PLCCOM_NOT_SUPPORTED}, {"\"retain_result\": 0", 0},
    };
    RTS_I32 res = 9;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.info);
        TestConnection *c = Connect("{" + kTwoApps + ", \"info\": {" + k.info + "}}");
        EXPECT_EQ(c->RetainRestore(nullptr, 0, nullptr, &res), 0);
        EXPECT_EQ(res, k.expected);
        conn_.reset();
        std::string r = Report();
        // Without a name both applications are restored, in the failing rows too, so one error
        // does not end the round.
        EXPECT_EQ(Count(r, "\"retain_restore\""), 2) << r;
    }

    /* An empty controller gets the retain data by the application's name ... */
    TestConnection *c = Connect("{}");
    RTS_UI8 buf[32] = "Gone.ret";
    EXPECT_EQ(c->RetainRestore(buf, sizeof(buf), "Gone", &res), 0);
    EXPECT_EQ(res, 0);
    conn_.reset();
    std::string r = Report();
    // The last value is true here and false in the saves above: it marks the request that went out
    // by name because no application was loaded.
    EXPECT_NE(r.find("[\"retain_restore\", \"Gone\", 0, \"Gone.ret\", true]"), std::string::npos) << r;

    /* ... a controller holding other applications does not. */
    c = Connect("{" + kTwoApps + "}");
    EXPECT_EQ(c->RetainRestore(nullptr, 0, "Gone", &res), 0);
    EXPECT_EQ(res, PLCCOM_NO_PROJECT);
    // As with the save, a file name without an application is refused, and the count of 0 below
    // covers this call as well.
    EXPECT_EQ(c->RetainRestore(buf, sizeof(buf), nullptr, &res), 0);
    EXPECT_EQ(res, PLCCOM_INVALID_PARAMETER);
    conn_.reset();
    r = Report();
    EXPECT_EQ(Count(r, "retain_restore"), 0) << r;
}

TEST_F(V3Test, ProjectInformationRecord)
{
    TestConnection *c = Connect("{}");
    EXPECT_EQ(c->GetPrjInfo3(nullptr), PLCCOM_INVALID_PARAMETER);
    PlcPrjInfo *p = nullptr;
    ASSERT_EQ(c->GetPrjInfo3(&p), 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->ulValue1, 0u);
    EXPECT_EQ(p->ulValue2, 0u);
    // The order of the texts in the record is fixed: project, title, author, version, description.
    const char *expected[5] = {"Line project", "Line title", "A. Author", "1.2.3.4", "Project description"};
    for (int i = 0; i < 5; i++)
        EXPECT_STREQ(p->pszTexts[i], expected[i]);
    conn_.reset();
    std::string r = Report();
    EXPECT_NE(r.find("[\"prj_info\", null]"), std::string::npos) << r;

    // An error in the information itself, 1280 or 0x500, counts as success without a record and is
    // logged. An error at the top of the reply makes the call fail.
    struct Case {
        std::string info;
        long expected;
        bool logged;
    } cases[] = {
        {"\"prj_error\": 1280", 0, true},
        {"\"prj_top_error\": 770", PLCCOM_NOT_SUPPORTED, false},
        {"\"prj_top_error\": 769", PLCCOM_NOT_SUPPORTED, false},
        {"\"prj_top_error\": 3", PLCCOM_FAILED, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.info);
        // Moves the mark behind the lines of the earlier rounds. Otherwise the line logged in the
        // first row would still be found in the rows that expect none.
        mark_ = LoggerLines().size();
        c = Connect("{\"info\": {" + k.info + "}}");
        // An address that is never read. It only shows that the call sets the pointer to null,
        // also when it fails.
        p = reinterpret_cast<PlcPrjInfo *>(1);
        EXPECT_EQ(c->GetPrjInfo3(&p), k.expected);
        EXPECT_EQ(p, nullptr);
        EXPECT_EQ(Logged("device error 0x500 in the project information"), k.logged);
        conn_.reset();
        Report();
    }
}

TEST_F(V3Test, ApplicationInformationRecord)
{
    TestConnection *c = Connect("{" + kTwoApps + "}");
    PlcPrjInfo *p = nullptr;
    PlcAppInfo *a = nullptr;
    EXPECT_EQ(c->GetAppInfo(nullptr, &p, &a), PLCCOM_INVALID_PARAMETER);
    // At least one of the two records has to be asked for. Either one alone is enough, as the
    // calls further down show.
    EXPECT_EQ(c->GetAppInfo("Line1", nullptr, nullptr), PLCCOM_INVALID_PARAMETER);
    EXPECT_EQ(c->sent, 0);
    ASSERT_EQ(c->GetAppInfo("Line1", &p, &a), 0);
    ASSERT_NE(p, nullptr);
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(p->pszTexts[0], "Line project");
    EXPECT_EQ(a->ulValue, 7u);
    const char *expected[5] = {"Line1 project", "B. Author", "2.0.0.1", "App description", "Profile 7"};
    for (int i = 0; i < 5; i++)
        EXPECT_STREQ(a->pszTexts[i], expected[i]);
    // The first byte of one GUID and the last byte of the other are checked, so a shifted or
    // shortened copy would show.
    EXPECT_EQ(reinterpret_cast<const RTS_UI8 *>(&a->codeGuid)[0], 0x40);
    EXPECT_EQ(reinterpret_cast<const RTS_UI8 *>(&a->dataGuid)[15], 0x5F);
    /* An application the device does not know: a null record with success, its reason logged. */
    mark_ = LoggerLines().size();
    a = reinterpret_cast<PlcAppInfo *>(1);
    EXPECT_EQ(c->GetAppInfo("Gone", nullptr, &a), 0);
    EXPECT_EQ(a, nullptr);
    EXPECT_TRUE(Logged("CPLCComBase3: GetAppInfo(): device error 0x500 in the application information, no record"));
    conn_.reset();
    std::string r = Report();
    // The call for "Gone" passed no pointer for the project record, so no "prj_info" request goes
    // with it.
    EXPECT_NE(r.find("[\"prj_info\", \"Line1\"], [\"app_info\", \"Line1\"], [\"app_info\", \"Gone\"]"), std::string::npos) << r;

    /* Without tag 9 the GUIDs come from the application login. */
    c = Connect("{" + kTwoApps + ", \"info\": {\"app_no_guids\": true}}");
    ASSERT_EQ(c->GetAppInfo("Line2", nullptr, &a), 0);
    ASSERT_NE(a, nullptr);
    // These bytes differ from the 0x40 and 0x5F above, so the GUIDs cannot come from the
    // information record.
    EXPECT_EQ(reinterpret_cast<const RTS_UI8 *>(&a->codeGuid)[1], 1);
    EXPECT_EQ(reinterpret_cast<const RTS_UI8 *>(&a->dataGuid)[0], 16);
    conn_.reset();
    r = Report();
    // The login [2, 1] comes only after the information reply [2, 41] arrived without GUIDs, and a
    // logout [2, 2] closes it.
    EXPECT_NE(r.find("[2, 41], [2, 1], [2, 2]"), std::string::npos) << r;

    c = Connect("{" + kTwoApps + ", \"info\": {\"app_info_top_error\": 769}}");
    EXPECT_EQ(c->GetAppInfo("Line2", nullptr, &a), PLCCOM_NOT_SUPPORTED);
    EXPECT_EQ(a, nullptr);
}

TEST_F(V3Test, RenameOverTheDeviceService)
{
    // Runs in both byte orders, because the name travels as 16-bit characters. The controller has
    // to read the same name in either case.
    for (bool big : {false, true}) {
        TestConnection *c = Connect(std::string("{\"big_endian\": ") + (big ? "true" : "false") + "}", big);
        // The literal is split because a hex escape takes every hex digit that follows: in one
        // piece, the B would belong to it. 0x7E is the last character the name may hold on the
        // settings path.
        EXPECT_EQ(c->RenamePlc(W(U16("Plc-\x7E" "B"))), 0);
        EXPECT_EQ(c->RenamePlc(nullptr), PLCCOM_FAILED);
        // 49 characters is the longest name accepted, so 50 is the first one refused.
        const std::u16string tooLong(50, u'x');
        EXPECT_EQ(c->RenamePlc(W(tooLong)), PLCCOM_NODE_NAME_TOO_LONG);
        EXPECT_TRUE(Logged("CPLCComBase3: <-RenamePlc() failed: pwszNodeName too long, Result=-532"));
        EXPECT_EQ(c->RenamePlc(W(std::u16string(49, u'y'))), 0);
        // Only the two accepted names were sent. The null pointer and the long name ended before a
        // request.
        EXPECT_EQ(c->sent, 2);
        conn_.reset();
        std::string r = Report();
        EXPECT_NE(r.find("[\"rename\", \"Plc-~B\"]"), std::string::npos) << r;
    }
    struct Case {
        int device;
        long expected;
    } cases[] = {{26, PLCCOM_NODE_NAME_TOO_LONG}, {39, PLCCOM_APPLICATION_ERROR}};
    for (const Case &k : cases) {
        TestConnection *c = Connect("{\"info\": {\"rename_result\": " + std::to_string(k.device) + "}}");
        EXPECT_EQ(c->RenamePlc(W(U16("Plc"))), k.expected);
        // The log keeps the device's own number, which the return value no longer shows.
        EXPECT_TRUE(Logged("CPLCComBase3: RenamePlc[TAG_SERVICE_RESULT] failed: Result=" + std::to_string(k.device)));
        conn_.reset();
        Report();
    }
}

TEST_F(V3Test, RenameFallsBackOnTheSettings)
{
    // With this scenario the controller does not serve the rename, so the name has to be written
    // through its settings.
    const std::string fallback = "{\"info\": {\"rename\": \"settings\", \"settings\": {\"SysTarget\": {\"NodeName\": \"old\"}}}}";
    TestConnection *c = Connect(fallback);
    EXPECT_EQ(c->RenamePlc(W(U16("Line-PLC 2"))), 0);
    conn_.reset();
    std::string r = Report();
    // The rename is tried first. Then both name keys are removed before the new one is set, so an
    // old NodeNameUnicode cannot remain beside the new NodeName.
    EXPECT_NE(r.find("[[\"rename\", \"Line-PLC 2\"], [\"settings_remove\", \"SysTarget\", \"NodeNameUnicode\"], "
                     "[\"settings_remove\", \"SysTarget\", \"NodeName\"], [\"settings_set\", \"SysTarget\", \"NodeName\", "
                     "\"Line-PLC 2\"]]"),
              std::string::npos)
        << r;
    EXPECT_NE(r.find("\"settings\": {\"SysTarget\": {\"NodeName\": \"Line-PLC 2\"}}"), std::string::npos) << r;

    /* An empty name removes both keys and sets nothing. */
    c = Connect(fallback);
    EXPECT_EQ(c->RenamePlc(W(U16(""))), 0);
    conn_.reset();
    r = Report();
    EXPECT_EQ(Count(r, "settings_remove"), 2) << r;
    EXPECT_EQ(Count(r, "settings_set"), 0) << r;

    /* A character outside 0x20 to 0x7E is refused before any setting changes. */
    c = Connect(fallback);
    const std::u16string umlaut = u"Stra\u00dfe";
    EXPECT_EQ(c->RenamePlc(W(umlaut)), PLCCOM_NODE_NAME_NOT_ASCII);
    EXPECT_TRUE(Logged("pwszNodeName contains non-ASCII characters, Result=-531"));
    // A tab is ASCII but lies at 0x09, below the allowed range, and gets the same error as the
    // umlaut.
    EXPECT_EQ(c->RenamePlc(W(U16("tab\there"))), PLCCOM_NODE_NAME_NOT_ASCII);
    // Two calls and two requests: neither call went on to the removal of a key.
    EXPECT_EQ(c->sent, 2);

    struct Case {
        std::string info;
        long expected;
        const char *line;
    } cases[] = {
        {"\"remove_result\": 3", PLCCOM_APPLICATION_ERROR, "RenamePlc: Delete NodeNameUnicode [TAG_REMOVE_KEY_RESPONSE] failed: Result=3"},
        {"\"set_result\": 4", PLCCOM_APPLICATION_ERROR, "RenamePlc[TAG_SET_STRING_RESPONSE] failed: Result=4"},
        {"\"wrong_reply\": {\"6,5\": [134, 6]}", PLCCOM_FAILED, nullptr},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.info);
        conn_.reset();
        // The connection is closed at the start of a round and not at its end, so the one of the
        // last row is still there for the report after the loop.
        Report();
        // "wrong_reply" belongs at the top level of the scenario and the other keys inside "info".
        // The start of the row's text decides which form is built.
        const std::string sc = k.info.rfind("\"wrong", 0) == 0 ? "{\"info\": {\"rename\": \"settings\"}, " + k.info + "}"
                                                               : "{\"info\": {\"rename\": \"settings\", " + k.info + "}}";
        c = Connect(sc);
        EXPECT_EQ(c->RenamePlc(W(U16("Plc"))), k.expected);
        // The row with the wrong reply expects no particular log line.
        if (k.line != nullptr) {
            EXPECT_TRUE(Logged(k.line));
        }
    }
    conn_.reset();
    r = Report();
    EXPECT_EQ(Count(r, "settings_set"), 0) << r; /* the step without a matching reply ends the fallback */
}

TEST_F(V3Test, EchoPatternAndLengths)
{
    TestConnection *c = Connect("{}");
    RTS_I32 res = 9;
    RTS_UI32 send = 100, receive = 64;
    // One length without the other is refused before anything is sent. Both missing is allowed and
    // gives an echo without data, recorded as ["echo"].
    EXPECT_EQ(c->SendEcho(&send, nullptr, &res), 0);
    EXPECT_EQ(res, PLCCOM_INVALID_PARAMETER);
    EXPECT_EQ(c->sent, 0);
    EXPECT_EQ(c->SendEcho(nullptr, nullptr, &res), 0);
    EXPECT_EQ(res, 0);
    EXPECT_EQ(c->SendEcho(&send, &receive, &res), 0);
    EXPECT_EQ(res, 0);
    EXPECT_EQ(send, 100u);
    EXPECT_EQ(receive, 64u);
    // Asks for more bytes back than are sent, so the two lengths have to be handled separately.
    send = 3;
    receive = 5;
    EXPECT_EQ(c->SendEcho(&send, &receive, &res), 0);
    EXPECT_EQ(res, 0);
    conn_.reset();
    std::string r = Report(); /* the fake checks the pattern and its zero fill */
    EXPECT_NE(r.find("[[\"echo\"], [\"echo\", 100, 64], [\"echo\", 3, 5]]"), std::string::npos) << r;

    /* More data than the send buffer holds: what fits goes out and its length comes back. */
    config_.ulBufferSize = 0x400;
    c = Connect("{}");
    // 5000 bytes cannot fit into a buffer of 0x400, which is 1024. The length that comes back must
    // lie above 960 and below 1004, which leaves room for the headers without fixing their exact
    // size.
    send = 5000;
    receive = 16;
    EXPECT_EQ(c->SendEcho(&send, &receive, &res), 0);
    EXPECT_EQ(res, 0);
    EXPECT_LT(send, 0x400u - 20u);
    EXPECT_GT(send, 0x400u - 64u);
    conn_.reset();
    r = Report();
    // The controller saw the same shortened length that the caller was told.
    EXPECT_NE(r.find("[\"echo\", " + std::to_string(send) + ", 16]"), std::string::npos) << r;
    config_.ulBufferSize = 0x10000;

    // "echo_room" is no error: the controller can return only 6 of the 8 bytes, the result stays 0
    // and the caller learns the 6 through the receive length. In the failing rows that length
    // stays at 8.
    struct Case {
        std::string info;
        long expected;
        RTS_UI32 receive;
    } cases[] = {
        {"\"echo_result\": 54", PLCCOM_SIZE_MISMATCH, 8},
        {"\"echo_result\": 2", PLCCOM_FAILED, 8},
        {"\"echo_extra\": \"01020304\"", PLCCOM_SIZE_MISMATCH, 8},
        {"\"echo_room\": 6", 0, 6},
        {"\"echo_error\": 770", PLCCOM_NOT_SUPPORTED, 8},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.info);
        c = Connect("{\"info\": {" + k.info + "}}");
        // Set again in each round, because the call writes both lengths back.
        send = 8;
        receive = 8;
        EXPECT_EQ(c->SendEcho(&send, &receive, &res), 0);
        EXPECT_EQ(res, k.expected);
        EXPECT_EQ(receive, k.receive);
        conn_.reset();
        Report();
    }
    /* Echo data coming back although none was asked for. */
    c = Connect("{\"info\": {\"echo_unasked\": 4}}");
    // Without lengths the caller expects no data, so the 4 bytes that arrive are an error and not
    // ignored.
    EXPECT_EQ(c->SendEcho(nullptr, nullptr, &res), 0);
    EXPECT_EQ(res, -521);
}

} // namespace
