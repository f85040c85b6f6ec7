// Tests of SysModule against the test module built beside them.
#include <gtest/gtest.h>
#include <string>
#include "CM.h"
#include "SysModule.h"

namespace {

// The file is called "lib", then the module name, then ".so"; tests that load by name pass only
// the middle part.
const std::string kModulePath = std::string(RTS_TEST_MODULE_DIR) + "/libCmTestModule.so";

} // namespace

TEST(SysModule, LoadsByNameThroughTheLoaderPath)
{
    RTS_RESULT r = ERR_FAILED;
    // A file name without a slash makes dlopen search the loader path, so the directory of the
    // test module has to be on it when this runs.
    RTS_HANDLE h = SysModuleLoad("CmTestModule", &r);
    ASSERT_EQ(ERR_OK, r);
    ASSERT_NE(RTS_INVALID_HANDLE, h);
    void *pf = nullptr;
    EXPECT_EQ(ERR_OK, SysModuleGetFunctionPointer(h, "ComponentEntry", &pf));
    EXPECT_NE(nullptr, pf);
    // Given a non-null value first, to show that a failed lookup clears the pointer instead of
    // leaving the old one.
    pf = &r;
    EXPECT_EQ(ERR_FAILED, SysModuleGetFunctionPointer(h, "NoSuchFunction", &pf));
    EXPECT_EQ(nullptr, pf);
    EXPECT_EQ(ERR_PARAMETER, SysModuleGetFunctionPointer(h, "", &pf));
    EXPECT_EQ(ERR_PARAMETER, SysModuleGetFunctionPointer(h, nullptr, &pf));
    EXPECT_EQ(ERR_PARAMETER, SysModuleGetFunctionPointer(h, "ComponentEntry", nullptr));
    EXPECT_EQ(ERR_OK, SysModuleUnload(h));
}

TEST(SysModule, LoadsByPath)
{
    RTS_RESULT r = ERR_FAILED;
    // With a path given, the name does not have to match the module.
    RTS_HANDLE h = SysModuleLoad2("anything", kModulePath.c_str(), &r);
    ASSERT_EQ(ERR_OK, r);
    ASSERT_NE(RTS_INVALID_HANDLE, h);
    EXPECT_EQ(ERR_OK, SysModuleUnload(h));
}

TEST(SysModule, FailuresGiveInvalidHandles)
{
    // The failed load prints its reason to standard output; it is captured so that the file name
    // derived from the module name can be checked.
    testing::internal::CaptureStdout();
    RTS_RESULT r = ERR_OK;
    EXPECT_EQ(RTS_INVALID_HANDLE, SysModuleLoad("NoSuchModuleHere", &r));
    EXPECT_EQ(ERR_FAILED, r);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("dlopen(libNoSuchModuleHere.so):")) << out;
    // The result pointer is optional, also when loading fails.
    EXPECT_EQ(RTS_INVALID_HANDLE, SysModuleLoad("NoSuchModuleHere", nullptr));

    // SysModuleLoad2 needs both arguments: a missing path does not make it fall back to loading by
    // name.
    const struct {
        const char *name;
        const char *path;
    } cases[] = {{"CmTestModule", nullptr}, {nullptr, "/tmp/x.so"}, {nullptr, nullptr}};
    for (const auto &c : cases) {
        // Reset to ERR_OK for each row, so the error has to be written by this very call.
        r = ERR_OK;
        EXPECT_EQ(RTS_INVALID_HANDLE, SysModuleLoad2(c.name, c.path, &r));
        EXPECT_EQ(ERR_PARAMETER, r);
    }
    r = ERR_OK;
    EXPECT_EQ(RTS_INVALID_HANDLE, SysModuleLoad(nullptr, &r));
    EXPECT_EQ(ERR_PARAMETER, r);
    EXPECT_EQ(ERR_PARAMETER, SysModuleUnload(RTS_INVALID_HANDLE));
    EXPECT_EQ(ERR_PARAMETER, SysModuleUnload(nullptr));
    void *pf = nullptr;
    EXPECT_EQ(ERR_PARAMETER, SysModuleGetFunctionPointer(RTS_INVALID_HANDLE, "ComponentEntry", &pf));
}

/* The manager's loader: a module's entry is found through "ComponentEntry"; a configured name that
   is not a plain name never reaches the loader. */
TEST(SysModule, ManagerLoaderFindsComponentEntry)
{
    RTS_HANDLE hModule = RTS_INVALID_HANDLE;
    PF_COMPONENT_ENTRY pfEntry = nullptr;
    ASSERT_EQ(ERR_OK, LoadDynamicComponent("CmTestModule", nullptr, &hModule, &pfEntry));
    ASSERT_NE(nullptr, pfEntry);
    COMPONENT_INIT_RECORD init = {};
    // The entry function is really called, and the id it writes into the record shows that the
    // pointer leads into the module.
    EXPECT_EQ(ERR_OK, pfEntry(&init));
    EXPECT_EQ(0x7E01u, init.CmpId);
    EXPECT_EQ(ERR_OK, UnloadDynamicComponent("CmTestModule", hModule));

    // With a path, even the name "x", which matches no module, is accepted.
    ASSERT_EQ(ERR_OK, LoadDynamicComponent("x", kModulePath.c_str(), &hModule, &pfEntry));
    UnloadDynamicComponent("x", hModule);

    // A slash, a dot or an empty string makes a name invalid; these are refused with
    // ERR_PARAMETER, and pfEntry stays null.
    for (const char *pszName : {"../CmTestModule", "Cm/TestModule", "CmTest.Module", ""}) {
        pfEntry = nullptr;
        EXPECT_EQ(ERR_PARAMETER, LoadDynamicComponent(pszName, nullptr, &hModule, &pfEntry)) << pszName;
        EXPECT_EQ(nullptr, pfEntry);
    }
    EXPECT_EQ(ERR_PARAMETER, LoadDynamicComponent(nullptr, nullptr, &hModule, &pfEntry));
    testing::internal::CaptureStdout();
    // This name is well formed but has no file, so the loader is tried and the result is
    // ERR_FAILED instead of ERR_PARAMETER.
    EXPECT_EQ(ERR_FAILED, LoadDynamicComponent("NoSuchModuleHere", nullptr, &hModule, &pfEntry));
    testing::internal::GetCapturedStdout();
}

/* A module component loaded, initialised, exited and unloaded while the manager runs. */
TEST(SysModule, ManagerLoadsAndUnloadsAComponentAtRunTime)
{
    // Only the manager itself is in the table, which ends with a row of nulls, so the test module
    // can only come in through CMLoadComponent.
    const STATIC_COMPONENT_ROW table[] = {{"CM", CM__Entry, 0}, {nullptr, nullptr, 0}};
    // Capturing starts before the manager does, because the module's own output is searched at the
    // end for proof that its hooks ran.
    testing::internal::CaptureStdout();
    CMInit3(nullptr, table, CM_INIT_DEFAULT_CONFIG);
    RTS_RESULT r = ERR_FAILED;
    RTS_HANDLE h = CMLoadComponent("CmTestModule", &r);
    ASSERT_EQ(ERR_OK, r);
    // The handle is the component's record, so its state can be followed directly. The record is
    // not read again after the unload.
    auto *pCmp = static_cast<COMPONENT_RECORD *>(h);
    EXPECT_EQ(CM_STATE_ADDED, pCmp->usState);
    EXPECT_EQ(CM_FLAG_DYNAMIC | CM_FLAG_ADDED, pCmp->usFlags);
    EXPECT_EQ(0x7E01u, pCmp->CmpId);
    EXPECT_EQ(h, CMLoadComponent("CmTestModule", &r)); /* loaded once */
    EXPECT_EQ(ERR_OK, CMInitComponent(h));
    EXPECT_EQ(CM_STATE_RUNNING, pCmp->usState);
    // A running component cannot be initialised a second time.
    EXPECT_EQ(ERR_FAILED, CMInitComponent(h));
    EXPECT_EQ(ERR_FAILED, CMUnloadComponent(h)); /* still running */
    // The order is fixed: a component has to be exited before it can be unloaded, and the attempt
    // above while it was running had to fail.
    EXPECT_EQ(ERR_OK, CMExitComponent(h));
    EXPECT_EQ(ERR_OK, CMUnloadComponent(h));
    // After the unload the name is unknown to the manager again.
    EXPECT_EQ(RTS_INVALID_HANDLE, CMGetComponentByName("CmTestModule", &r));
    EXPECT_EQ(ERR_FAILED, r);
    // The rule for plain names also holds on this route, with the same ERR_PARAMETER as in the
    // loader.
    EXPECT_EQ(RTS_INVALID_HANDLE, CMLoadComponent("../CmTestModule", &r));
    EXPECT_EQ(ERR_PARAMETER, r);
    CMExit();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("CmTestModule: CH_INIT_FINISHED")) << out;
    EXPECT_NE(std::string::npos, out.find("CmTestModule: CH_EXIT")) << out;
}
