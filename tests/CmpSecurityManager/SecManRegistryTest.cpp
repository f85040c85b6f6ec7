// The security settings registry as components of this process use it: declaring, finding, reading
// the current value from the declaring component's section, refusing bad arguments, the TLS
// context check that accepts every context, the default entry when no value is current, growth
// beyond the static records and the shell listing.
#include <gtest/gtest.h>

#include "CmpSecurityManager.h"
#include "CmpMemPool.h"
#include "ComponentIds.h"
#include "../SysSem/SettingsFile.h"

#include <stdio.h>

#include <string>
#include <vector>

namespace {

// Calls the registry's functions directly, without a component manager. The memory pool is set up
// once for the whole program, while the fixture starts the registry with CH_INIT and ends it with
// CH_EXIT2 around each of its tests. A test puts configuration text in place with SettingsFile,
// declares settings, reads them through the returned handles and unregisters them. The last test
// stands outside the fixture and so meets a registry that was not started.
struct Env : ::testing::Environment {
    // Runs once before the first test and not per test, so the pool is there before any fixture
    // sends CH_INIT.
    void SetUp() override { CmpMemPool__HookFunction(CH_INIT_SYSTEM, 0, 0); }
};
// The initialiser registers the environment before main runs the tests. GoogleTest takes ownership
// of the object, so it must not be deleted here.
const auto *g_env = ::testing::AddGlobalTestEnvironment(new Env);

/* The registry from its CH_INIT to its CH_EXIT2 around every test. */
class SecManRegistry : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test works on a registry
    // that did not start.
    void SetUp() override { ASSERT_EQ(CmpSecurityManager__HookFunction(CH_INIT, 0, 0), ERR_OK); }
    void TearDown() override { EXPECT_EQ(CmpSecurityManager__HookFunction(CH_EXIT2, 0, 0), ERR_OK); }
};

// Number and position run opposite ways here: ON_STARTUP is entry 0 with number 1. Code that mixed
// up the two would pick the wrong entry.
SecuritySettingValue g_dhValues[] = {
    {1, "ON_STARTUP", "Create Diffie-Hellman parameters on startup"},
    {0, "ON_REQUEST", "Create Diffie-Hellman parameters only on request"},
};

TEST_F(SecManRegistry, EditableIntegerFromTheDeclaringSection)
{
    SettingsFile cfg("[CmpOpenSSL]\nSECURITY.RSAMinKeyLen=3072\n");
    ASSERT_EQ(cfg.Result(), ERR_OK);
    // Preset to a value other than ERR_OK, so the check below passes only if the call writes the
    // result.
    RTS_RESULT r = 99;
    RTS_HANDLE h = SecManRegisterEditableSetting(CMPID_CmpOpenSSL, "SECURITY.RSAMinKeyLen",
                                                 "Mininmal key length for RSA keys.", SECMAN_TYPE_INTEGER, 2048, &r);
    ASSERT_EQ(r, ERR_OK);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    SecurityEditableValue *v = SecManGetEditableSetting(h, &r);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(r, ERR_OK);
    EXPECT_EQ(v->ulType, SECMAN_TYPE_INTEGER);
    // For an integer setting the number itself sits in current and defaultValue; for a text
    // setting the same members hold a pointer. The file's 3072 wins over the declared 2048, which
    // stays readable as the default.
    EXPECT_EQ(static_cast<RTS_I32>(v->current), 3072);
    EXPECT_EQ(static_cast<RTS_I32>(v->defaultValue), 2048);
    /* Declared again: the same handle with 18. */
    EXPECT_EQ(SecManRegisterEditableSetting(CMPID_CmpOpenSSL, "SECURITY.RSAMinKeyLen", nullptr, SECMAN_TYPE_INTEGER, 1, &r), h);
    EXPECT_EQ(r, ERR_DUPLICATE);
    EXPECT_EQ(SecManFindSetting(CMPID_CmpOpenSSL, "SECURITY.RSAMinKeyLen", &r), h);
    // A setting is identified by component and name together, so the same name under another
    // component is not found.
    EXPECT_EQ(SecManFindSetting(CMPID_SysCrypto, "SECURITY.RSAMinKeyLen", &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_NO_OBJECT);
    EXPECT_EQ(SecManGetSelectableSetting(h, &r), nullptr); /* not selectable */
    EXPECT_EQ(r, ERR_PARAMETER);
    EXPECT_EQ(SecManUnregisterSetting(h), ERR_OK);
    // The handle is no longer valid after the first call. The second call and the read below it
    // must notice that and refuse.
    EXPECT_EQ(SecManUnregisterSetting(h), ERR_PARAMETER);
    EXPECT_EQ(SecManGetEditableSetting(h, &r), nullptr);
}

TEST_F(SecManRegistry, DefaultWhenTheSectionHasNoValue)
{
    // The section exists but lacks the key, so the current value has to come from the declaration.
    SettingsFile cfg("[CmpOpenSSL]\nOther=1\n");
    RTS_RESULT r;
    RTS_HANDLE h = SecManRegisterEditableSetting(CMPID_CmpOpenSSL, "SECURITY.RSAMinKeyLen", "", SECMAN_TYPE_INTEGER, 2048, &r);
    SecurityEditableValue *v = SecManGetEditableSetting(h, nullptr);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(static_cast<RTS_I32>(v->current), 2048);
    SecManUnregisterSetting(h);
}

TEST_F(SecManRegistry, SelectableAndText)
{
    SettingsFile cfg("[CmpOpenSSL]\nSECURITY.DiffieHellmanParameter_Generate=ON_STARTUP\nSECURITY.Text=abc\n");
    RTS_RESULT r;
    RTS_HANDLE h = SecManRegisterSelectableSetting(CMPID_CmpOpenSSL, "SECURITY.DiffieHellmanParameter_Generate", "",
                                                   "ON_REQUEST", g_dhValues, 2, &r);
    ASSERT_EQ(r, ERR_OK);
    SecuritySettingValue *sel = SecManGetSelectableSetting(h, &r);
    // Compares addresses: the registry returns an entry of the caller's own array, not a copy. An
    // array passed at registration therefore has to stay alive and unchanged while the setting is
    // declared.
    ASSERT_EQ(sel, &g_dhValues[0]);
    // The reading function has to match the kind of the declaration; a selectable setting gives
    // null here.
    EXPECT_EQ(SecManGetEditableSetting(h, &r), nullptr);
    SecManUnregisterSetting(h);

    // A text default travels as a pointer inside an integer argument. A string literal lasts for
    // the whole program, so it stays valid as long as the setting does.
    RTS_HANDLE t = SecManRegisterEditableSetting(CMPID_CmpOpenSSL, "SECURITY.Text", "", SECMAN_TYPE_TEXT,
                                                 reinterpret_cast<RTS_UINTPTR>("default"), &r);
    SecurityEditableValue *v = SecManGetEditableSetting(t, &r);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(v->current)), "abc");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(v->defaultValue)), "default");
    SecManUnregisterSetting(t);
}

TEST_F(SecManRegistry, BadArgumentsAndTlsCheck)
{
    RTS_RESULT r = 0;
    // The array and its count are fine here, but the one value has no name that a stored text
    // could match.
    SecuritySettingValue noName[] = {{1, nullptr, nullptr}};
    struct {
        const char *name;
        SecuritySettingValue *values;
        RTS_UI32 count;
    } bad[] = {{nullptr, g_dhValues, 2}, {"X", nullptr, 2}, {"X", g_dhValues, 0}, {"X", noName, 1}};
    // Each row breaks one rule: no setting name, no value array, a count of 0, and a value without
    // a name.
    for (const auto &b : bad) {
        EXPECT_EQ(SecManRegisterSelectableSetting(1, b.name, "", nullptr, b.values, b.count, &r), RTS_INVALID_HANDLE);
        EXPECT_EQ(r, ERR_PARAMETER);
    }
    EXPECT_EQ(SecManRegisterEditableSetting(1, nullptr, "", SECMAN_TYPE_INTEGER, 0, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_PARAMETER);
    EXPECT_EQ(SecManUnregisterSetting(nullptr), ERR_PARAMETER);
    EXPECT_EQ(SecManGetEditableSetting(nullptr, &r), nullptr);
    // A null cipher text is accepted just like a named one.
    EXPECT_EQ(SecManCheckTlsContext(3, "HIGH", 1), ERR_OK);
    EXPECT_EQ(SecManCheckTlsContext(0, nullptr, 0), ERR_OK);
    EXPECT_EQ(SecManFillCertificateInfo(CMPID_CmpOpenSSL, nullptr), ERR_NOTIMPLEMENTED);
}

SecuritySettingValue g_modes[] = {
    {0, "ONLY_PLAIN", "Only unencrypted communication allowed"},
    {1, "PLAIN_AND_ENCRYPTED", "Encrypted and unencrypted communication supported. Can be decided by the online user"},
    {2, "ONLY_ENCRYPTED", "Only encrypted communication supported"},
};

TEST_F(SecManRegistry, StoredValueOrTheDefaultEntry)
{
    struct {
        const char *stored;
        RTS_I64 expected;
    } cases[] = {{"ONLY_ENCRYPTED", 2}, {"NO_SUCH_MODE", 1}, {"", 1}, {"ONLY_PLAIN", 0}};
    // ONLY_ENCRYPTED gives 2, while an unknown or empty text falls back to the default, number 1.
    // ONLY_PLAIN expects 0 and shows that the number 0 is a real value and not a sign for "nothing
    // stored".
    for (const auto &c : cases) {
        // Each pass has its own file, which goes out of scope at the end of the pass.
        SettingsFile cfg(std::string("[CmpSecureChannel]\nSECURITY.CommunicationMode=") + c.stored + "\n");
        RTS_RESULT r;
        RTS_HANDLE h = SecManRegisterSelectableSetting(CMPID_CmpSecureChannel, "SECURITY.CommunicationMode", "",
                                                       "PLAIN_AND_ENCRYPTED", g_modes, 3, &r);
        ASSERT_EQ(r, ERR_OK);
        SecuritySettingValue *v = SecManGetSelectableSetting(h, &r);
        ASSERT_NE(v, nullptr) << c.stored;
        EXPECT_EQ(v->llValue, c.expected) << c.stored;
        /* the same declaration for another component is a setting of its own */
        RTS_HANDLE other = SecManRegisterSelectableSetting(CMPID_CmpSrv, "SECURITY.CommunicationMode", "", "ONLY_PLAIN",
                                                           g_modes, 3, &r);
        EXPECT_EQ(r, ERR_OK);
        EXPECT_NE(other, h);
        EXPECT_EQ(SecManUnregisterSetting(other), ERR_OK);
        // Needed before the next pass, which would otherwise get ERR_DUPLICATE for the same
        // component and name.
        EXPECT_EQ(SecManUnregisterSetting(h), ERR_OK);
    }
}

TEST_F(SecManRegistry, NoDefaultNameStillGivesAnEntry)
{
    SettingsFile cfg("[CmpSecureChannel]\n");
    RTS_RESULT r;
    // The default name matches none of the three values. The declaration still succeeds, and
    // reading gives the first entry of the array.
    RTS_HANDLE h = SecManRegisterSelectableSetting(CMPID_CmpSecureChannel, "SECURITY.X", "", "NOT_A_VALUE", g_modes, 3, &r);
    SecuritySettingValue *v = SecManGetSelectableSetting(h, &r);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v, &g_modes[0]);
    SecManUnregisterSetting(h);
}

TEST_F(SecManRegistry, MoreThanTheStaticRecords)
{
    SettingsFile cfg("[CmpSrv]\n");
    // One buffer per setting, so writing the next name does not alter an earlier one. The longest,
    // "SECURITY.N11", takes 13 of the 24 bytes with its terminator.
    static char names[12][24];
    std::vector<RTS_HANDLE> handles;
    for (int i = 0; i < 12; i++) {
        snprintf(names[i], sizeof(names[i]), "SECURITY.N%d", i);
        RTS_RESULT r;
        handles.push_back(SecManRegisterEditableSetting(CMPID_CmpSrv, names[i], "", SECMAN_TYPE_INTEGER, (RTS_UINTPTR)i, &r));
        ASSERT_EQ(r, ERR_OK) << i;
    }
    // Looks up every name after the last registration, so handles given out early must still be
    // right once the registry has grown.
    for (int i = 0; i < 12; i++) {
        RTS_RESULT r;
        EXPECT_EQ(SecManFindSetting(CMPID_CmpSrv, names[i], &r), handles[i]);
    }
    for (RTS_HANDLE h : handles)
        EXPECT_EQ(SecManUnregisterSetting(h), ERR_OK);
}

std::string g_shell;
// Joins the pieces in the order they arrive, so the test does not depend on how the listing is
// split into calls.
RTS_RESULT Append(const char *psz, RTS_HANDLE)
{
    g_shell += psz;
    return ERR_OK;
}

TEST_F(SecManRegistry, ShellListing)
{
    SettingsFile cfg("[CmpOpenSSL]\nSECURITY.RSAMinKeyLen=4096\n[CmpSecureChannel]\nSECURITY.CommunicationMode=ONLY_ENCRYPTED\n");
    RTS_RESULT r;
    RTS_HANDLE a = SecManRegisterEditableSetting(CMPID_CmpOpenSSL, "SECURITY.RSAMinKeyLen", "", SECMAN_TYPE_INTEGER, 2048, &r);
    RTS_HANDLE b = SecManRegisterSelectableSetting(CMPID_CmpSecureChannel, "SECURITY.CommunicationMode", "",
                                                   "PLAIN_AND_ENCRYPTED", g_modes, 3, &r);
    g_shell.clear();
    // A command name the registry does not know is refused without any output, which leaves it to
    // other handlers.
    EXPECT_NE(SecManShellShow("other", nullptr, Append), ERR_OK);
    EXPECT_TRUE(g_shell.empty());
    EXPECT_EQ(SecManShellShow("showsecuritysettings", nullptr, Append), ERR_OK);
    // Default and current value are marked separately: entry 1 carries [DEFAULT] and entry 2,
    // which the file selects, carries the arrow. The integer line shows the same pair as 4096 and
    // 2048. The two settings appear in the order they were declared.
    EXPECT_EQ(g_shell, "--- Security Settings ---\r\n"
                       "Cmp=CmpOpenSSL, Setting=SECURITY.RSAMinKeyLen\r\n"
                       "\t\tsettingEditable.INT = 4096 [DEFAULT=2048]\r\n"
                       "Cmp=CmpSecureChannel, Setting=SECURITY.CommunicationMode\r\n"
                       "\t\tsetting[0] = ONLY_PLAIN\r\n"
                       "\t\tsetting[1] = PLAIN_AND_ENCRYPTED [DEFAULT]\r\n"
                       "\t\tsetting[2] = ONLY_ENCRYPTED <==\r\n"
                       "\r\n");
    SecManUnregisterSetting(a);
    SecManUnregisterSetting(b);
}

// Uses TEST and not TEST_F, so no CH_INIT comes before these calls.
TEST(SecManRegistryLife, WithoutTheRegistryEveryFunctionAnswers3)
{
    RTS_RESULT r = 0;
    EXPECT_EQ(SecManRegisterEditableSetting(1, "SECURITY.X", "", SECMAN_TYPE_INTEGER, 0, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_NOTINITIALIZED);
    EXPECT_EQ(SecManFindSetting(1, "SECURITY.X", &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_NOTINITIALIZED);
    // The address is not a handle at all. ERR_NOTINITIALIZED in place of ERR_PARAMETER shows that
    // the state of the registry is checked before the handle.
    EXPECT_EQ(SecManUnregisterSetting(&r), ERR_NOTINITIALIZED);
}

} // namespace
