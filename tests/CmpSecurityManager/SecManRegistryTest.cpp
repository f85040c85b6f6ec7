// The security settings registry as components of this process use it: declaring, finding, reading
// the current value from the declaring component's section, refusing bad arguments, and the TLS
// context check that accepts every context.
#include <gtest/gtest.h>

#include "CmpSecurityManager.h"
#include "CmpMemPool.h"
#include "ComponentIds.h"
#include "../SysSem/SettingsFile.h"

#include <string>

namespace {

struct Env : ::testing::Environment {
    void SetUp() override { CmpMemPool__HookFunction(CH_INIT_SYSTEM, 0, 0); }
};
const auto *g_env = ::testing::AddGlobalTestEnvironment(new Env);

SecuritySettingValue g_dhValues[] = {
    {1, "ON_STARTUP", "Create Diffie-Hellman parameters on startup"},
    {0, "ON_REQUEST", "Create Diffie-Hellman parameters only on request"},
};

TEST(SecManStandIn, EditableIntegerFromTheDeclaringSection)
{
    SettingsFile cfg("[CmpOpenSSL]\nSECURITY.RSAMinKeyLen=3072\n");
    ASSERT_EQ(cfg.Result(), ERR_OK);
    RTS_RESULT r = 99;
    RTS_HANDLE h = SecManRegisterEditableSetting(CMPID_CmpOpenSSL, "SECURITY.RSAMinKeyLen",
                                                 "Mininmal key length for RSA keys.", SECMAN_TYPE_INTEGER, 2048, &r);
    ASSERT_EQ(r, ERR_OK);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    SecurityEditableValue *v = SecManGetEditableSetting(h, &r);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(r, ERR_OK);
    EXPECT_EQ(v->ulType, SECMAN_TYPE_INTEGER);
    EXPECT_EQ(static_cast<RTS_I32>(v->current), 3072);
    EXPECT_EQ(static_cast<RTS_I32>(v->defaultValue), 2048);
    /* Declared again: the same handle with 18. */
    EXPECT_EQ(SecManRegisterEditableSetting(CMPID_CmpOpenSSL, "SECURITY.RSAMinKeyLen", nullptr, SECMAN_TYPE_INTEGER, 1, &r), h);
    EXPECT_EQ(r, ERR_DUPLICATE);
    EXPECT_EQ(SecManFindSetting(CMPID_CmpOpenSSL, "SECURITY.RSAMinKeyLen", &r), h);
    EXPECT_EQ(SecManFindSetting(CMPID_SysCrypto, "SECURITY.RSAMinKeyLen", &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_NO_OBJECT);
    EXPECT_EQ(SecManGetSelectableSetting(h, &r), nullptr); /* not selectable */
    EXPECT_EQ(r, ERR_PARAMETER);
    EXPECT_EQ(SecManUnregisterSetting(h), ERR_OK);
    EXPECT_EQ(SecManUnregisterSetting(h), ERR_PARAMETER);
    EXPECT_EQ(SecManGetEditableSetting(h, &r), nullptr);
}

TEST(SecManStandIn, DefaultWhenTheSectionHasNoValue)
{
    SettingsFile cfg("[CmpOpenSSL]\nOther=1\n");
    RTS_RESULT r;
    RTS_HANDLE h = SecManRegisterEditableSetting(CMPID_CmpOpenSSL, "SECURITY.RSAMinKeyLen", "", SECMAN_TYPE_INTEGER, 2048, &r);
    SecurityEditableValue *v = SecManGetEditableSetting(h, nullptr);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(static_cast<RTS_I32>(v->current), 2048);
    SecManUnregisterSetting(h);
}

TEST(SecManStandIn, SelectableAndText)
{
    SettingsFile cfg("[CmpOpenSSL]\nSECURITY.DiffieHellmanParameter_Generate=ON_STARTUP\nSECURITY.Text=abc\n");
    RTS_RESULT r;
    RTS_HANDLE h = SecManRegisterSelectableSetting(CMPID_CmpOpenSSL, "SECURITY.DiffieHellmanParameter_Generate", "",
                                                   "ON_REQUEST", g_dhValues, 2, &r);
    ASSERT_EQ(r, ERR_OK);
    SecuritySettingValue *sel = SecManGetSelectableSetting(h, &r);
    ASSERT_EQ(sel, &g_dhValues[0]);
    EXPECT_EQ(SecManGetEditableSetting(h, &r), nullptr);
    SecManUnregisterSetting(h);

    RTS_HANDLE t = SecManRegisterEditableSetting(CMPID_CmpOpenSSL, "SECURITY.Text", "", SECMAN_TYPE_TEXT,
                                                 reinterpret_cast<RTS_UINTPTR>("default"), &r);
    SecurityEditableValue *v = SecManGetEditableSetting(t, &r);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(v->current)), "abc");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(v->defaultValue)), "default");
    SecManUnregisterSetting(t);
}

TEST(SecManStandIn, BadArgumentsAndTlsCheck)
{
    RTS_RESULT r = 0;
    SecuritySettingValue noName[] = {{1, nullptr, nullptr}};
    struct {
        const char *name;
        SecuritySettingValue *values;
        RTS_UI32 count;
    } bad[] = {{nullptr, g_dhValues, 2}, {"X", nullptr, 2}, {"X", g_dhValues, 0}, {"X", noName, 1}};
    for (const auto &b : bad) {
        EXPECT_EQ(SecManRegisterSelectableSetting(1, b.name, "", nullptr, b.values, b.count, &r), RTS_INVALID_HANDLE);
        EXPECT_EQ(r, ERR_PARAMETER);
    }
    EXPECT_EQ(SecManRegisterEditableSetting(1, nullptr, "", SECMAN_TYPE_INTEGER, 0, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_PARAMETER);
    EXPECT_EQ(SecManUnregisterSetting(nullptr), ERR_PARAMETER);
    EXPECT_EQ(SecManGetEditableSetting(nullptr, &r), nullptr);
    EXPECT_EQ(SecManCheckTlsContext(3, "HIGH", 1), ERR_OK);
    EXPECT_EQ(SecManCheckTlsContext(0, nullptr, 0), ERR_OK);
    EXPECT_EQ(SecManFillCertificateInfo(CMPID_CmpOpenSSL, nullptr), ERR_NOTIMPLEMENTED);
}

} // namespace
