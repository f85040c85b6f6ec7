// The V3 connection's core, session and login against the python3 controller fake: device
// parameters, identification in both byte orders, session creation, the three login methods,
// password scrambling, adding a user, logout, the encrypted-communication task and the
// certificate check.
#include "V3Fixture.h"

namespace {

using namespace v3test;

// Registered during static initialization, so it is in place before RUN_ALL_TESTS() starts.
// GoogleTest owns the environment and deletes it, so nothing here may free it.
const auto *s_env = ::testing::AddGlobalTestEnvironment(new CryptoApiEnvironment);

// Keeps the low byte of each character, which is exact for the ASCII names used here. A null
// pointer gives an empty string, so a comparison with "" cannot tell null from empty.
std::string Narrow(const RTS_WCHAR *p)
{
    std::string s;
    for (size_t i = 0; p != nullptr && p[i] != 0; i++)
        s += static_cast<char>(p[i]);
    return s;
}

using V3Params = V3Test;

// No fake runs here: the constructor reads the device parameters, and the test looks at the
// members it filled.
TEST_F(V3Params, DeviceParametersAndAddressRules)
{
    // Expected type 0 leaves open whether the text is a name or an address, 1 is a name, 2 an
    // address. "0001.00A2" alone stays 0 and fills both the words and the node name. "0001.12345"
    // has a group of five digits, so it becomes a name without words. An explicit AddressType in
    // either case of letters decides, and an unknown one counts as none. A resolve timeout of
    // 20000 comes out as 12000.
    struct Case {
        std::vector<std::pair<std::string, std::string>> params;
        RTS_UI64 timeout;
        RTS_UI32 type;
        std::vector<RTS_UI16> words;
        RTS_UI32 empty;
        std::string node;
    } cases[] = {
        {{{"ResolvePlcNameTimeout", "20000"}}, 12000, 0, {}, 0, ""},
        {{}, 5000, 0, {}, 0, ""},
        {{{"AddressType", "NAME"}}, 5000, 1, {}, 0, ""},
        {{{"AddressType", "other"}}, 5000, 0, {}, 0, ""},
        {{{"Address", "0001.00A2"}}, 5000, 0, {0x0001, 0x00A2}, 0, "0001.00A2"},
        {{{"Address", "0001.12345"}}, 5000, 1, {}, 0, "0001.12345"},
        {{{"Address", ""}}, 5000, 1, {}, 1, ""},
        {{{"AddressType", "address"}, {"Address", "0001.00A2"}}, 5000, 2, {0x0001, 0x00A2}, 0, ""},
        {{{"AddressType", "name"}, {"Address", "0001.00A2"}}, 5000, 1, {}, 0, "0001.00A2"},
    };
    for (const Case &c : cases) {
        // Parameters stay in a Device once set, so each case needs a new one before Make() reads
        // its description.
        device_ = Device();
        for (const auto &p : c.params)
            device_.Set(p.first, p.second);
        TestConnection *t = Make();
        // The check for an empty list keeps back() from being called on it.
        SCOPED_TRACE(c.params.empty() ? "none" : c.params.back().second);
        EXPECT_EQ(t->m_ulResolveTimeout, c.timeout);
        EXPECT_EQ(t->m_ulAddressType, c.type);
        EXPECT_EQ(t->m_bAddressGivenEmpty, c.empty);
        // Must stop the test on a mismatch: the loop below reads as many words as the case
        // expects, not as many as the connection holds.
        ASSERT_EQ(t->m_PlcAddress.nCount, c.words.size());
        for (size_t i = 0; i < c.words.size(); i++) {
            // The words are stored high byte first on every host, so they are read bytewise:
            // 0x00A2 lies as 00 A2 and gives (0x00 << 8) | 0xA2. Read as a 16-bit value on a
            // little-endian host it would be 0xA200.
            const auto *b = reinterpret_cast<const RTS_UI8 *>(t->m_PlcAddress.pAddress);
            EXPECT_EQ((b[2 * i] << 8) | b[2 * i + 1], c.words[i]);
        }
        EXPECT_EQ(Narrow(t->m_pwszNodeName), c.node);
    }
    /* With "DeviceName" the address is not read at all. */
    device_ = Device();
    // The address would parse into two words on its own, so a count of 0 below shows that the
    // device name won. ClientAddressResolution is set to "1" and still expected as 0.
    device_.SetWide("DeviceName", "plant-7").Set("Address", "0001.00A2").Set("RecallAddressInformation", "1").Set(
        "ClientAddressResolution", "1");
    TestConnection *t = Make();
    EXPECT_EQ(t->m_ulAddressType, 1u);
    EXPECT_EQ(t->m_PlcAddress.nCount, 0u);
    EXPECT_EQ(Narrow(t->m_pwszNodeName), "plant-7");
    EXPECT_EQ(t->m_bClientAddressResolution, 0u);
}

// The parameter is the device's byte order: false for little-endian, true for big-endian.
class V3Identify : public V3Test, public ::testing::WithParamInterface<bool> {};

TEST_P(V3Identify, CreateSessionFillsTheDeviceInformation)
{
    const bool big = GetParam();
    // The byte order must be given on both sides: the scenario sets it for the fake, the second
    // argument sets bMotorola in the connection's configuration.
    TestConnection *c = Connect(big ? R"({"big_endian": true, "client_type": 7})" : R"({"client_type": 7})", big);
    ASSERT_EQ(c->CreateSession("Edge", "Maker", "1.2", 7), 0);
    const PlcDeviceInfo &d = c->m_deviceInfo;
    EXPECT_EQ(Narrow(d.pwszNodeName), "fake-node");
    EXPECT_EQ(Narrow(d.pwszDeviceName), "FakeDevice");
    EXPECT_EQ(Narrow(d.pwszVendorName), "FakeVendor");
    EXPECT_STREQ(d.pszTargetVersion, "3.5.15.10");
    EXPECT_STREQ(d.pszRtsVersion, "3.5.17.0");
    EXPECT_STREQ(d.pszSerialNumber, "SN-123");
    EXPECT_EQ(d.ulTargetType, 0x1006u);
    EXPECT_EQ(d.ulTargetId, 0x10060001u);
    EXPECT_EQ(d.usMaxChannels, 4);
    EXPECT_EQ(d.ulFlags, 0x21u);
    EXPECT_EQ(d.ulByteOrder, big ? 1u : 0u);
    // Guards the two array accesses that follow.
    ASSERT_EQ(d.usNumAddresses, 2);
    EXPECT_STREQ(d.pAddresses[0].szAddress, "192.0.2.1");
    EXPECT_STREQ(d.pAddresses[0].szSubnetMask, "255.255.255.0");
    EXPECT_STREQ(d.pAddresses[1].szAddress, "198.51.100.1");
    EXPECT_STREQ(d.pAddresses[1].szSubnetMask, "255.255.0.0");
    EXPECT_EQ(c->GetSessionId(), 0x1234ABCDu);
    EXPECT_EQ(d.ulSessionId, 0x1234ABCDu);
    EXPECT_EQ(c->GetSessionId(), 0x1234ABCDu);
    EXPECT_TRUE(Logged("CPLCComBase3: CreateSession() to fake-node, Device: FakeDevice"));
    // The log counts addresses from 0, so "IP 1" is the second one.
    EXPECT_TRUE(Logged("CPLCComBase3: CreateSession() AddInfo: IP 1: 198.51.100.1 / 255.255.0.0"));
    EXPECT_EQ(c->CheckConnection(), 0);
    conn_.reset();
    Report();
}

INSTANTIATE_TEST_SUITE_P(ByteOrder, V3Identify, ::testing::Values(false, true));

TEST_F(V3Test, BadIdentificationTagsAreLeftOut)
{
    // The key in ident is the tag, the value its content in hex. For example 0900414243 is the
    // little-endian length 9 followed by only three bytes. The two other columns show that just
    // the damaged tag is lost: a bad serial number leaves both addresses, a bad address list
    // leaves the serial number.
    struct Case {
        const char *ident;
        bool serial;
        int addresses;
    } cases[] = {
        {R"({"9": "0100"})", false, 2},                         /* under 3 bytes */
        {R"({"9": "0900414243"})", false, 2},                   /* length beyond the content */
        {R"({"9": "0000414243"})", false, 2},                   /* length 0 from a little-endian device */
        {R"({"10": "0300c0000201ffffff00"})", true, 0},         /* count 3, one entry */
        {R"({"10": "01"})", true, 0},                           /* no room for the count */
        {R"({"2": "ff000000410042"})", true, 2},                /* name length beyond the content */
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.ident);
        TestConnection *c = Connect(std::string(R"({"ident": )") + k.ident + "}");
        // A malformed tag costs only its own field; the session must still come up.
        ASSERT_EQ(c->CreateSession(nullptr, nullptr, nullptr, 0), 0);
        EXPECT_EQ(c->m_deviceInfo.pszSerialNumber != nullptr, k.serial);
        EXPECT_EQ(c->m_deviceInfo.usNumAddresses, k.addresses);
        EXPECT_EQ(c->m_deviceInfo.pAddresses != nullptr, k.addresses > 0);
        conn_.reset();
        Report();
    }
    /* A big-endian device's length 0 takes the whole content. */
    TestConnection *c = Connect(R"({"big_endian": true, "ident": {"9": "0000414243"}})", true);
    ASSERT_EQ(c->CreateSession(nullptr, nullptr, nullptr, 0), 0);
    EXPECT_STREQ(c->m_deviceInfo.pszSerialNumber, "ABC");
    conn_.reset();
    Report();
}

TEST_F(V3Test, CreateSessionOutcomes)
{
    struct Case {
        const char *scenario;
        long result;
        RTS_UI32 auth;
        const char *line;
    } cases[] = {
        {R"({"cs_error": 770, "rts_core": "3.5.15.255"})", 0, 1, nullptr},
        {R"({"cs_error": 770, "rts_core": "3.5.16.0"})", -1, 0,
         "CPLCComBase3: <-CreateSession() failed (could not create session), but PLC should support it"},
        {R"({"auth": 3})", -1, 3, "CPLCComBase3: <-CreateSession() failed, AuthType 0x3 unsupported"},
        {R"({"cs_error": 5})", -1, 0, "CPLCComBase3: <-CreateSession() failed (could not create session), Result = 5"},
        {R"({"wrong_reply": {"1,10": [129, 11]}})", -1, 0,
         "CPLCComBase3: <-CreateSession() failed (could not create session), Result = 1"},
        {R"({"wrong_reply": {"1,1": [130, 1]}})", -1, 0, nullptr},
        {R"({"auth": 2})", 0, 2, nullptr},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.scenario);
        TestConnection *c = Connect(k.scenario);
        EXPECT_EQ(c->CreateSession("Edge", nullptr, nullptr, 0), k.result);
        EXPECT_EQ(c->AuthType(), k.auth);
        // Cases without a line skip the check, as a null pointer cannot become a std::string.
        // Logged() searches everything since SetUp(), so each expected text has to differ from
        // those of the earlier cases.
        if (k.line != nullptr) {
            EXPECT_TRUE(Logged(k.line));
        }
        conn_.reset();
        Report();
    }
}

TEST_F(V3Test, ARejectedReplyFailsCheckConnection)
{
    // There is no Report() at the end; TearDown() closes the connection and checks the fake's
    // errors itself.
    TestConnection *c = Connect(R"({"wrong_reply": {"1,1": [129, 2]}})");
    EXPECT_EQ(c->CheckConnection(), -1);
    EXPECT_TRUE(Logged("CPLCComBase3: <-CheckConnection() failed, lResult=-1"));
    // A failure to send is handed through with its own code, while the rejected reply above became
    // -1.
    c->lSendResult = PLCCOM_CHANNEL_LOST;
    EXPECT_EQ(c->CheckConnection(), PLCCOM_CHANNEL_LOST);
    EXPECT_EQ(c->Login(), PLCCOM_CHANNEL_LOST);
}

TEST_F(V3Test, LoginWithoutPasswordAsTheDeviceServiceAnswers)
{
    TestConnection *c = Connect(R"({"devsvc": true, "login_result": 0})");
    ASSERT_EQ(c->CreateSession("Edge", nullptr, nullptr, 0), 0);
    EXPECT_EQ(c->AuthType(), 0u);
    EXPECT_EQ(c->Login(), 0);
    EXPECT_EQ(c->GetSessionId(), 0x1234ABCDu);
    EXPECT_EQ(c->m_deviceInfo.ulLoginInfo, 0x55u);
    EXPECT_EQ(c->Logout(), 0);
    EXPECT_EQ(c->GetSessionId(), 0u);
    // The counter is compared around the second Logout(), and the report must then hold the logout
    // request exactly once for two calls.
    const int before = c->sent;
    EXPECT_EQ(c->Logout(), 0); /* no session: nothing sent */
    EXPECT_EQ(c->sent, before);
    conn_.reset();
    std::string r = Report();
    EXPECT_EQ(Count(r, "[1, 3]"), 1) << r;
}

// The extra text is pasted in before the closing brace, so it must be empty or start with a comma:
// Scenario(1, ", \"login_result\": 20") ends in ..., "login_result": 20}.
std::string Scenario(int auth, const std::string &extra)
{
    // The fake gets the same key that SetUp() stores in the settings; with different keys the
    // scrambled password would not match. The key is inserted without JSON escaping, so it must
    // not contain quotes or backslashes.
    return "{\"auth\": " + std::to_string(auth) + R"(, "user": "op", "password": "s3cret-pw", "scramble_key": ")" +
           kTestScrambleKey + "\"" + extra + "}";
}

TEST_F(V3Test, LoginResultsOfTheScrambledAndEncryptedMethods)
{
    // The same controller result can mean different things per method: 20 gives -548 with method 1
    // but -1 with method 2, and 78 gives -1 with method 1 but -552 with method 2. Results 70 and
    // 71 map alike in both.
    struct Case {
        int auth;
        const char *extra;
        const char *password;
        long result;
    } cases[] = {
        {1, "", "s3cret-pw", 0},
        {1, "", "wrong", -548},
        {1, R"(, "login_result": 20)", "s3cret-pw", -548},
        {1, R"(, "login_result": 1)", "s3cret-pw", -548},
        {1, R"(, "login_result": 2)", "s3cret-pw", -548},
        {1, R"(, "login_result": 71)", "s3cret-pw", -550},
        {1, R"(, "login_result": 70)", "s3cret-pw", -551},
        {1, R"(, "login_result": 78)", "s3cret-pw", -1},
        {1, R"(, "no_result": true)", "s3cret-pw", -1},
        {1, R"(, "login_130": true)", "s3cret-pw", 0},
        {2, "", "s3cret-pw", 0},
        {2, "", "wrong", -548},
        {2, R"(, "login_result": 71)", "s3cret-pw", -550},
        {2, R"(, "login_result": 70)", "s3cret-pw", -551},
        {2, R"(, "login_result": 78)", "s3cret-pw", -552},
        {2, R"(, "login_result": 20)", "s3cret-pw", -1},
        {2, R"(, "no_result": true)", "s3cret-pw", -1},
        {2, R"(, "step1_result": 5)", "s3cret-pw", -1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::to_string(k.auth) + k.extra + " " + k.password);
        device_ = Device();
        device_.Set("User", "op").Set("Password", k.password);
        TestConnection *c = Connect(Scenario(k.auth, k.extra));
        ASSERT_EQ(c->CreateSession("Edge", nullptr, nullptr, 0), 0);
        EXPECT_EQ(c->Login(), k.result);
        conn_.reset();
        Report();
        // Lines() reaches back to SetUp(), so the lines of earlier cases are searched too. A test
        // password must therefore be a text that no ordinary log line contains.
        for (const auto &l : Lines()) {
            EXPECT_EQ(l.find(k.password), std::string::npos) << l;
        }
    }
}

TEST_F(V3Test, TheScrambledMethodNeedsTheConfiguredKey)
{
    // The last key has 32 characters, the final one a control character, so the right length alone
    // is not enough.
    for (const char *key : {"", "short", "Test-Scramble-Key-0123456789abc\x01"}) {
        // The length includes the terminating zero. The setting outlives the loop and this test;
        // SetUp() of the next test puts the usable key back.
        SettgSetStringValue("CmpKelvorinth", "ScrambleKey", key, static_cast<RTS_I32>(strlen(key) + 1));
        device_ = Device();
        device_.Set("User", "op").Set("Password", "s3cret-pw");
        TestConnection *c = Connect(Scenario(1, ""));
        ASSERT_EQ(c->CreateSession("Edge", nullptr, nullptr, 0), 0);
        // Taken after CreateSession(), which sends requests of its own. Login() and AddUser() must
        // both give up before anything goes out.
        const int before = c->sent;
        EXPECT_EQ(c->Login(), -1);
        EXPECT_EQ(c->AddUser("admin", "new-pw", 0), -1);
        EXPECT_EQ(c->sent, before);
        EXPECT_TRUE(Logged("[CmpKelvorinth] ScrambleKey"));
        conn_.reset();
        Report();
    }
    /* Method 2 does without it, also when the controller's key is the one of the last login. */
    device_ = Device();
    // The settings still hold the last unusable key of the loop here.
    device_.Set("User", "op").Set("Password", "s3cret-pw");
    TestConnection *c = Connect(Scenario(2, ""));
    ASSERT_EQ(c->CreateSession("Edge", nullptr, nullptr, 0), 0);
    EXPECT_EQ(c->Login(), 0);
    EXPECT_EQ(c->Login(), 0);
}

TEST(V3Scramble, LengthsPatternAndRefusals)
{
    const char *key = kTestScrambleKey;
    // The lengths fit the password plus its terminating zero, rounded up to a multiple of 4 and
    // kept between 32 and 64: 31 + 1 = 32 stays, 32 + 1 = 33 becomes 36, 70 + 1 = 71 would become
    // 72 and is cut to 64.
    struct Case {
        std::string password;
        RTS_UI32 length;
    } cases[] = {{"", 32}, {std::string(31, 'a'), 32}, {std::string(32, 'a'), 36}, {std::string(70, 'b'), 64}};
    for (const Case &c : cases) {
        RTS_UI8 out[255];
        // Goes in as the buffer size and comes back as the length written, so it is set anew
        // before each call in the loop.
        RTS_UI32 n = sizeof(out);
        EXPECT_EQ(CPLCComBase3::ScramblePassword(c.password.c_str(), out, &n, 1, 0, key), ERR_OK);
        EXPECT_EQ(n, c.length) << c.password.size();
    }
    RTS_UI8 out[255];
    RTS_UI32 n = sizeof(out);
    ASSERT_EQ(CPLCComBase3::ScramblePassword("", out, &n, 1, 0x12345678, key), ERR_OK);
    // With an empty password only the key and the challenge show. The low byte 0x78 of the
    // challenge is added to bytes 0 and 4, with the sum wrapping at 8 bits; the bytes between are
    // the plain key.
    for (RTS_UI32 j = 0; j < 8; j++) {
        EXPECT_EQ(out[j], static_cast<RTS_UI8>(key[j] + (j % 4 == 0 ? 0x78 : 0))) << j;
    }
    // One byte under the minimum: the call fails and puts the size it needs, 32, into n.
    n = 31;
    EXPECT_EQ(CPLCComBase3::ScramblePassword("", out, &n, 1, 0, key), ERR_BUFFERSIZE);
    EXPECT_EQ(n, 32u);
    EXPECT_EQ(CPLCComBase3::ScramblePassword("x", out, &n, 0, 0, key), ERR_NOTIMPLEMENTED);
    EXPECT_EQ(CPLCComBase3::ScramblePassword(nullptr, out, &n, 1, 0, key), ERR_PARAMETER);
    EXPECT_EQ(CPLCComBase3::CreateChallenge(nullptr), ERR_PARAMETER);
}

TEST_F(V3Test, AddUserThenLogin)
{
    // The last case offers three characters to a controller with policy 4, and AddUser() returns
    // -552.
    struct Case {
        int auth;
        const char *password;
        long result;
    } cases[] = {{1, "new-pass-1", 0}, {2, "new-pass-2", 0}, {0, "", 0}, {2, "abc", -552}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.auth);
        device_ = Device();
        TestConnection *c = Connect("{\"auth\": " + std::to_string(k.auth) + R"(, "needs_user": true, "policy": 4, "scramble_key": ")" +
                                    kTestScrambleKey + R"(", "new_passwords": [")" + k.password + "\"]}");
        ASSERT_EQ(c->CreateSession("Edge", nullptr, nullptr, 0), 0);
        // Until a user exists, Login() answers -551, which tells the caller to add one. The same
        // connection and session then carry AddUser() and the second login.
        EXPECT_EQ(c->Login(), -551);
        EXPECT_EQ(c->AddUser("admin", k.password, 3), k.result);
        if (k.result == 0) {
            // Both lengths count the terminating zero: "admin" is 5 + 1 = 6.
            c->SetCredentials("admin", 6, k.password, strlen(k.password) + 1);
            EXPECT_EQ(c->Login(), 0);
        }
        conn_.reset();
        std::string r = Report();
        if (k.result == 0) {
            // The fake reports the password in plain text, so this shows that it recovered exactly
            // what was typed from the protected form.
            EXPECT_NE(r.find(std::string("\"admin\": \"") + k.password + "\""), std::string::npos) << r;
        }
        // Searching for an empty string succeeds at position 0 of any line, so the check would
        // fail without this condition.
        if (k.password[0] != '\0')
            for (const auto &l : Lines()) {
                EXPECT_EQ(l.find(k.password), std::string::npos) << l;
            }
    }
}

TEST_F(V3Test, CheckConnectResultCases)
{
    // Needs no fake: the members are set by hand, and each step builds on the state the one before
    // left.
    TestConnection *c = Make();
    EXPECT_EQ(c->CheckConnectResult(), 0);
    EXPECT_TRUE(Logged("CPLCComBase3: <-CheckConnectResult() not needed"));
    c->m_ulResolveNameState = 2;
    c->m_ulNodesFound = 1;
    EXPECT_EQ(c->CheckConnectResult(), 0);
    c->m_ulNodesFound = 0;
    EXPECT_EQ(c->CheckConnectResult(), -1);
    c->m_ulNodesFound = 2;
    c->m_PlcAddress.nCount = 1;
    // The connection takes this array over: after the duplicate name is reported the pointer is
    // null, and the test has nothing to free.
    c->m_PlcAddress.pAddress = new RTS_UI16[1]{0x0100};
    EXPECT_EQ(c->CheckConnectResult(), PLCCOM_DUPLICATE_PLC_NAME);
    EXPECT_EQ(c->m_PlcAddress.nCount, 0u);
    EXPECT_EQ(c->m_PlcAddress.pAddress, nullptr);
    // Two nodes are still recorded, yet with no resolve timeout the result is 0 again.
    c->m_ulResolveTimeout = 0;
    EXPECT_EQ(c->CheckConnectResult(), 0);
}

TEST_F(V3Test, EncryptionWithoutATlsContextIsRefused)
{
    // The unknown cipher suite makes the TLS context fail. A constructor returns no result, so the
    // failure is kept for GetInitStatus().
    device_.Set("EncryptCommunication", "1").Set("CipherSuite", "NO-SUCH-CIPHER");
    TestConnection *c = Make();
    EXPECT_EQ(c->GetInitStatus(), PLCCOMSTATUS_NO_ENCRYPTION_POSSIBLE);
    EXPECT_TRUE(Logged("CPLCComBase3: ->::CPLCComBase3 failed to create the TLS context. No encrypted communication possible."));
}

TEST_F(V3Test, EveryExchangeRunsInTheConnectionsTask)
{
    device_.Set("EncryptCommunication", "1");
    TestConnection *c = Connect(R"({"devsvc": true, "login_result": 0})");
    ASSERT_EQ(c->GetInitStatus(), PLCCOMSTATUS_OK);
    ASSERT_NE(c->m_hEncTask, RTS_INVALID_HANDLE);
    ASSERT_EQ(c->CreateSession("Edge", nullptr, nullptr, 0), 0);
    ASSERT_EQ(c->Login(), 0);
    ASSERT_EQ(c->CheckConnection(), 0);
    // Three calls make four exchanges, so the count covers requests and not calls. It also guards
    // the access to the first entry below.
    ASSERT_EQ(c->threads.size(), 4u);
    for (const auto &id : c->threads) {
        // The exchanges must leave the caller's thread and must all run in one and the same other
        // thread.
        EXPECT_NE(id, std::this_thread::get_id());
        EXPECT_EQ(id, c->threads[0]);
    }
}

// Stands in for the application: it records what it is asked and returns the answer the test has
// set. The code starts at -1 so that an untouched probe is told apart from a reported 0.
struct QueryProbe {
    std::string pem;
    RTS_INTPTR code = -1;
    RTS_INTPTR answer = 0;
    int calls = 0;
    // Static, so that it fits a plain function pointer; the probe itself arrives through pUser.
    // The two values are the address and length of the PEM text, which is copied so that the test
    // can read it after the callback has returned.
    static RTS_INTPTR Query(void *pUser, RTS_UINTPTR ulValue1, RTS_UINTPTR ulValue2, RTS_INTPTR lDefault)
    {
        auto *p = static_cast<QueryProbe *>(pUser);
        p->calls++;
        p->pem.assign(reinterpret_cast<const char *>(ulValue1), static_cast<size_t>(ulValue2));
        p->code = lDefault;
        return p->answer;
    }
};

TEST_F(V3Test, TheApplicationDecidesOnTheCertificate)
{
    const std::string dir = CryptoApiEnvironment::Dir() + "/v3certs";
    ASSERT_TRUE(MakeSelfSigned(dir, "v3plc"));
    RTS_HANDLE hCert = ParsePemFile(dir + "/v3plc.crt");
    ASSERT_NE(hCert, RTS_INVALID_HANDLE);
    QueryProbe probe;
    TestConnection *c = Make(false, QueryProbe::Query, &probe);
    // Called directly, without a handshake. The application's 0 overrides the failed
    // pre-verification.
    EXPECT_EQ(CPLCComBase3::TlsVerifyCallback(hCert, 0x12, c), ERR_OK);
    EXPECT_EQ(probe.calls, 1);
    EXPECT_EQ(probe.code, 0x12);
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(probe.pem.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
    EXPECT_TRUE(Logged("CPLCComBase3: ->::TlsVerifyCallback pre-verify did not accept certificate. Verify code: 0x12"));
    // A nonzero answer refuses the certificate and becomes the callback's result.
    probe.answer = 0x12;
    EXPECT_EQ(CPLCComBase3::TlsVerifyCallback(hCert, 0x12, c), 0x12u);
    EXPECT_TRUE(Logged("CPLCComBase3: ->::TlsVerifyCallback application did not accept certificate. Verify code: 0x12"));
    // Make() replaces the fixture's connection, so c is destroyed here and must not be used
    // afterwards.
    TestConnection *none = Make();
    // With no query function, or no connection at all, nobody can decide, and the certificate is
    // refused even with verify code 0.
    EXPECT_EQ(CPLCComBase3::TlsVerifyCallback(hCert, 0, none), 1845u);
    EXPECT_EQ(CPLCComBase3::TlsVerifyCallback(hCert, 0, nullptr), 1845u);
    // The handle belongs to the test; left open, it would fail the check in TearDown() that all
    // handles are back.
    X509CertClose(hCert);
}

} // namespace

// Defined outside the unnamed namespace so that other files can link to it. No shared key is made
// here, so there is nothing to release.
void ReleaseSharedKeys() {}
const RtsCryptoKey &SharedRsaKey()
{
    static RtsCryptoKey k = {};
    return k;
}
