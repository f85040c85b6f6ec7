// The handler's connect with a V3 connection made through its factory seam, against the python3
// controller fake: a controller without users gets one through AddUser before the login, and
// wrong credentials are asked for again before the second login.
#include <gtest/gtest.h>

#include "ConnectFixture.h"
#include "V3HandlerFactory.h"

using namespace kelvtest;

namespace {

// Two callbacks play the user: they fill in a name and a password and count in Answers how often
// they were asked. Run starts the fake controller with a scenario, builds a handler from a
// configuration, connects it synchronously, deletes it and returns the fake's report. The tests
// then compare the counters, the connect result, the order of requests in the report and the log
// lines.
struct Answers {
    int newUser = 0;
    int credentials = 0;
};

RTS_INTPTR NewUser(RTS_HANDLE, char *pszUser, RTS_UI64, char *pszPassword, RTS_UI64, RTS_UI32 *pulFlags, void *pUser)
{
    auto *a = static_cast<Answers *>(pUser);
    // Only the first question is answered. Any later one gets 1 with the buffers untouched, and
    // the count still shows that it was asked.
    if (a->newUser++ > 0)
        return 1;
    strcpy(pszUser, "admin");
    strcpy(pszPassword, "first-pass");
    *pulFlags = 0;
    return 0;
}

RTS_INTPTR Credentials(RTS_HANDLE, RTS_UI32, char *pszUser, RTS_UI64, char *pszPassword, RTS_UI64, void *pUser)
{
    auto *a = static_cast<Answers *>(pUser);
    // Tests the count from before the increment, so the first call passes and the second is turned
    // down.
    if (a->credentials++ > 0)
        return 1;
    strcpy(pszUser, "operator");
    strcpy(pszPassword, "second-pass");
    return 0;
}

class V3HandlerLogin : public ConnectTest {
protected:
    void SetUp() override
    {
        ConnectTest::SetUp();
        KelvorinthSetConnectionFactoryForTests(V3Factory::Make);
    }
    /* Connects a handler to a fake with the scenario; the fake's report after the handler is gone. */
    std::string Run(const std::string &scenario, Answers *pAnswers, RTS_INTPTR *pResult)
    {
        // The fake has to be up before the handler connects, because the factory takes its
        // descriptor from it.
        EXPECT_TRUE(V3Factory::Fake().Start(scenario));
        Records r("V3");
        r.cfg.it = IT_YOVA3;
        r.cfg.bActive = 1;
        r.cfg.bLogin = 1;
        r.cfg.bLogToFile = 1;
        r.cfg.ulBufferSize = 0x10000;
        r.cfg.ulLogFilter = LOG_ALL;
        RTS_HANDLE h = KelvorinthCreateFromConfig(&r.cfg, &r.dev, nullptr);
        EXPECT_NE(h, nullptr);
        static_cast<CKelvorinth *>(h)->SetLogHandle(hLog_);
        // Both callbacks get the same Answers, so one object shows which kind of question was
        // asked.
        EXPECT_EQ(KelvorinthSetCallbacks4(h, nullptr, nullptr, nullptr, nullptr, Credentials, pAnswers, NewUser, pAnswers), 0);
        *pResult = KelvorinthConnect(h, KELV_CONNECT_SYNC, nullptr, 0);
        // The handler goes first, so that its connection has ended before the fake is asked to
        // finish and report.
        EXPECT_EQ(KelvorinthDelete(h), 0);
        return V3Factory::Fake().Finish();
    }
};

TEST_F(V3HandlerLogin, AControllerWithoutUsersGetsOneThenTheLoginSucceeds)
{
    Answers a;
    RTS_INTPTR result = -1;
    std::string report = Run(R"({"auth": 0, "needs_user": true})", &a, &result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(a.newUser, 1);
    EXPECT_EQ(a.credentials, 0);
    EXPECT_NE(report.find("\"errors\": []"), std::string::npos) << report;
    // The order matters: the request pair [1, 2] appears before and again after the two [12, 9]
    // requests.
    EXPECT_NE(report.find("[1, 2], [12, 9], [12, 9], [1, 2]"), std::string::npos) << report;
    EXPECT_NE(report.find("\"admin\""), std::string::npos) << report;
    // The password from the callback must not turn up in any log line.
    for (const std::string &line : Lines())
        EXPECT_EQ(line.find("first-pass"), std::string::npos) << line;
}

TEST_F(V3HandlerLogin, WrongCredentialsAreAskedForAndTheLoginRepeated)
{
    Answers a;
    RTS_INTPTR result = -1;
    // The fake answers the first login with 25 and the second with 0, so one question for
    // credentials has to be enough.
    std::string report = Run(R"({"auth": 0, "login_results": [25, 0]})", &a, &result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(a.credentials, 1);
    EXPECT_EQ(a.newUser, 0);
    EXPECT_NE(report.find("\"errors\": []"), std::string::npos) << report;
    EXPECT_NE(report.find("[1, 10], [1, 2], [1, 2]"), std::string::npos) << report;
    for (const std::string &line : Lines())
        EXPECT_EQ(line.find("second-pass"), std::string::npos) << line;
}

} // namespace
