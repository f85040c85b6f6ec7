// The conversion table the UTF tests run on (UtfCases.inc) is produced from Python's codecs by
// tests/peers/utf_cases.py; this runs the generator in its check mode so that a hand-edited or stale
// table fails the suite instead of silently testing the converters against the wrong answers.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

TEST(CMUtlUtf, TableAgreesWithPythonsCodecs)
{
    if (access("/usr/bin/python3", X_OK) != 0)
        GTEST_SKIP() << "no /usr/bin/python3: the table cannot be compared with Python's codecs";
    const char *src = getenv("RTS_SOURCE_DIR");
    if (src == nullptr)
        GTEST_SKIP() << "RTS_SOURCE_DIR not set";
    std::string script = std::string(src) + "/tests/peers/utf_cases.py";
    std::string cmd = "/usr/bin/python3 '" + script + "' --check 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    for (size_t n; (n = fread(buf, 1, sizeof(buf), p)) > 0;)
        out.append(buf, n);
    int status = pclose(p);
    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(0, WEXITSTATUS(status)) << out;
    EXPECT_NE(std::string::npos, out.find("up to date")) << out;
}
