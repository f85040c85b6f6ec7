// What the V3 connection tests share: the crypto component brought up once, the controller fake
// per test with a scenario, a logger whose lines a test reads, and the check that every test ends
// where it started.
#pragma once

#include "../CmpOpenSSL/TlsTestSupport.h"
#include "../support/BackToStart.h"
#include "CmpLog.h"
#include "PLCComBase3.h"
#include "V3FakeController.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace v3test {

/* The logger of the running test: made on first use, deleted when the test ends, so every test
   reads its own lines and none depends on a logger another test's system start and exit took down. */
inline RTS_HANDLE &CurrentTestLogger()
{
    static RTS_HANDLE h = RTS_INVALID_HANDLE;
    return h;
}

inline RTS_HANDLE TestLogger()
{
    RTS_HANDLE &h = CurrentTestLogger();
    if (h == RTS_INVALID_HANDLE) {
        LOG_OPTIONS o{};
        snprintf(o.szName, sizeof(o.szName), "%s", "v3test");
        o.bEnable = 1;
        o.uOptions = LOG_OPT_TYPE_NORMAL;
        o.uFilter = LOG_ALL;
        o.iMaxEntries = 2000;
        RTS_RESULT r = ERR_OK;
        h = LogCreate(&o, &r);
    }
    return h;
}

inline void DropTestLogger()
{
    RTS_HANDLE &h = CurrentTestLogger();
    if (h != RTS_INVALID_HANDLE)
        LogDelete(h);
    h = RTS_INVALID_HANDLE;
}

inline std::vector<std::string> LoggerLines()
{
    std::vector<std::string> out;
    LOG_ENTRY e;
    RTS_RESULT r;
    for (RTS_I64 i = LogGetFirstEntry(TestLogger(), &e, &r); i >= 0; i = LogGetNextEntry(TestLogger(), i, &e, &r))
        out.push_back(e.szInfo);
    return out;
}

inline std::string Hex(const std::string &bytes)
{
    static const char *d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

/* n bytes of a repeating pattern. */
inline std::string Content(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>((i * 7 + 3) & 0xFF);
    return s;
}

/* The fixture: a configuration, a device, the fake started by Connect(scenario). After the test the
   connection, the fake and the test's logger are gone and the process is back where the test
   started: pools, threads, handles and sockets (the crypto component, up for the whole program,
   is part of the start). */
class V3Test : public CryptoApiTest {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(CryptoApiTest::SetUp());
        start_.Take();
        SettgSetStringValue("CmpKelvorinth", "ScrambleKey", kTestScrambleKey, static_cast<RTS_I32>(strlen(kTestScrambleKey) + 1));
        config_.pszName = name_;
        config_.ulBufferSize = 0x10000;
        config_.ulTimeout = 5000;
        config_.ulNumTries = 3;
        config_.bLogToFile = 1;
        config_.ulLogFilter = LOG_ALL;
        mark_ = LoggerLines().size();
    }
    void TearDown() override
    {
        conn_.reset();
        if (fake_.Fd() >= 0) {
            std::string report = fake_.Finish();
            EXPECT_NE(report.find("\"errors\": []"), std::string::npos) << report;
        }
        DropTestLogger();
        if (!start_.Taken())
            return;
        if (const char *pszWhy = NotBackToStart())
            RecordProperty("not_back_to_start", pszWhy);
        else
            start_.ExpectAllBack();
    }
    /* Why the test cannot end where it started (one line), or null: it can, and is checked. */
    virtual const char *NotBackToStart() const { return nullptr; }
    TestConnection *Make(bool bigEndian = false, PF_PLCCOM3_QUERY pfQuery = nullptr, void *pUser = nullptr)
    {
        config_.bMotorola = bigEndian ? 1 : 0;
        conn_ = std::make_unique<TestConnection>(&config_, device_.Desc(), TestLogger(), pfQuery, pUser);
        return conn_.get();
    }
    /* Starts the fake with the scenario and makes a connection to it. */
    TestConnection *Connect(const std::string &scenario, bool bigEndian = false)
    {
        /* One controller key for all fakes of this process. */
        const std::string key = "\"key_file\": \"" + CryptoApiEnvironment::Dir() + "/v3fake.pem\"";
        EXPECT_TRUE(fake_.Start(scenario == "{}" ? "{" + key + "}" : "{" + key + ", " + scenario.substr(1)));
        TestConnection *c = Make(bigEndian);
        c->fd = fake_.Fd();
        return c;
    }
    /* The fake's report; the connection is closed. */
    std::string Report()
    {
        std::string r = fake_.Finish();
        EXPECT_NE(r.find("\"errors\": []"), std::string::npos) << r;
        return r;
    }
    /* Lines this test logged. */
    std::vector<std::string> Lines()
    {
        auto all = LoggerLines();
        if (mark_ > all.size())
            return all;
        return std::vector<std::string>(all.begin() + static_cast<long>(mark_), all.end());
    }
    bool Logged(const std::string &text)
    {
        for (const auto &l : Lines())
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }
    int Count(const std::string &report, const std::string &what)
    {
        int n = 0;
        for (size_t p = report.find(what); p != std::string::npos; p = report.find(what, p + 1))
            n++;
        return n;
    }

    char name_[8] = "plc";
    PlcConfig config_{};
    Device device_;
    FakeController fake_;
    std::unique_ptr<TestConnection> conn_;
    size_t mark_ = 0;

private:
    support::StartPoint start_;
};

} // namespace v3test
