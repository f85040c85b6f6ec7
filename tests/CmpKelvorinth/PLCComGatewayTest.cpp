// The V2 gateway connection: never usable, every operation fails, nothing goes anywhere, and a
// legacy upload through it leaves an existing host file as it was.
#include <gtest/gtest.h>

#include "KelvorinthFixture.h"
#include "../support/TempDir.h"
#include "PLCComGateway.h"

using kelvtest::Records;

namespace {
// Registered during static initialisation, so the environment is set up before the first
// connection is constructed.
const auto *g_env = ::testing::AddGlobalTestEnvironment(new kelvtest::Env);
}

TEST(PLCComGateway, NotSupportedWhateverTheConfiguration)
{
    Records r("GW", "proj.pro");
    r.cfg.it = IT_GATEWAY;
    CPLCComGateway withConfig(&r.cfg, &r.dev, nullptr);
    CPLCComGateway without(nullptr, nullptr, nullptr);
    // The same answers are expected with a full configuration and with none, so init status 3 does
    // not depend on what was passed in.
    for (CPLCComGateway *c : {&withConfig, &without}) {
        EXPECT_EQ(c->GetInitStatus(), 3);
        EXPECT_EQ(c->SetConfigInteractive(&r.cfg, &r.dev), -1);
        EXPECT_EQ(c->SetGatewayPassword("secret"), -1);
    }
}

TEST(PLCComGateway, EveryOperationFails)
{
    CPLCComGateway c(nullptr, nullptr, nullptr);
    // An arbitrary marker: GetPlcStatus() must fail without writing to its output, which is
    // checked after the loop.
    RTS_I32 st = 77;
    char buf[8];
    SymbolEntry *syms = nullptr;
    RTS_UI64 n = 0;
    const char *names[] = {"a"};
    // The braces guarantee evaluation from left to right on one object, so Close() runs after a
    // failed Open(). A failure prints the zero-based position: 0 is Open(), 8 is GetPlcStatus().
    const long results[] = {
        c.Open(), c.Close(), c.Login(), c.Logout(), c.SetProjectName("p"), c.CheckProjectIds(), c.CheckConnection(),
        c.GetProjectName(buf, sizeof(buf)), c.GetPlcStatus(&st), c.LoadSymbols(), c.LoadSymbolsOffline(),
        c.DeleteSymbols(), c.GetSymbols(&syms, &n), c.DeleteVarList(nullptr, 0),
        c.SendVarList(nullptr, nullptr, nullptr, nullptr, 0, nullptr), c.ReadVarList(nullptr, nullptr, nullptr),
        c.GetVarListValues(nullptr, nullptr, nullptr), c.WriteVarList(nullptr, 0, nullptr, nullptr),
        c.WriteVars(names, 1, nullptr, nullptr), c.GetGatewayInfo(), c.SelectGatewayDevice(), c.ReadV2DevInfo(),
    };
    for (size_t i = 0; i < std::size(results); i++)
        EXPECT_EQ(results[i], -1) << i;
    EXPECT_EQ(st, 77);
    RTS_I64 res = 0;
    EXPECT_EQ(c.DefineVarList(names, 1, 0, 0, &res), nullptr);
    EXPECT_EQ(res, -1);
    // The result pointer is optional, so a null one must not be written through.
    EXPECT_EQ(c.DefineVarList(names, 1, 0, 0, nullptr), nullptr);
    RTS_UI8 *reply = nullptr;
    RTS_UI64 size = 0;
    const RTS_UI8 req[] = {0x10};
    EXPECT_EQ(c.SendService(req, 1, &reply, &size), -1);
    EXPECT_EQ(reply, nullptr);
    PlcPrjInfo *info = nullptr;
    EXPECT_EQ(c.GetPrjInfo3(&info), -1);
}

TEST(PLCComGateway, LegacyServicesFailWithoutTouchingHostFiles)
{
    TempDir tmp("gw");
    tmp.Write("keep.txt", "precious");
    CPLCComGateway c(nullptr, nullptr, nullptr);
    RTS_I32 res = 0;
    // The upload returns 0 and puts the failure into res, so a caller checking only the return
    // value would miss it.
    EXPECT_EQ(c.UploadFile("plc.txt", tmp.Path("keep.txt").c_str(), &res, 0), 0);
    EXPECT_EQ(res, -1);
    // The host file may be replaced only after data has arrived. Neither the old content nor the
    // directory may change, so no ".part" file remains either.
    EXPECT_EQ(tmp.Read("keep.txt"), "precious");
    EXPECT_FALSE(tmp.Exists("keep.txt.part"));
    EXPECT_EQ(c.DownloadFile(tmp.Path("keep.txt").c_str(), "plc.txt", &res, 0), -1);
    EXPECT_EQ(res, -1);
    EXPECT_EQ(c.FileDelete("plc.txt", &res), -1);
    NameList *list = nullptr;
    // On failure the list pointer stays null, which leaves the caller nothing to release.
    EXPECT_EQ(c.ReadDirectory(&list, nullptr, &res), -1);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(c.ReloadBootproject(&res), -1);
    char name[16] = "";
    EXPECT_EQ(c.RetainSave(reinterpret_cast<RTS_UI8 *>(name), sizeof(name), nullptr, &res), -1);
    EXPECT_EQ(res, -1);
}
