// Tests of SysSem: the shared lock behaviour and the application-code wrappers.
#include "SysSem.h"
#include "LockCases.h"
#include "SettingsFile.h"

// Runs each test of LockTest with the SysSem functions. Bad handles are answered with
// ERR_PARAMETER here, and the last argument puts the component's name into the test names in place
// of an index.
INSTANTIATE_TEST_SUITE_P(SysSem, LockTest,
                         ::testing::Values(LockApi{"SysSem", SysSemCreate, SysSemDelete, SysSemEnter, SysSemTry,
                                                   SysSemLeave, ERR_PARAMETER,
                                                   "SysSemEnter - Semaphore deadlock detected - owner thread died [tid:",
                                                   "SysSemTry - Semaphore deadlock detected - owner thread died [tid:"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(SysSemApp, WrappersForwardArgumentsAndResults)
{
    RTS_RESULT r = ERR_FAILED;
    // The create wrapper returns the handle in its own field and the result through the pointer.
    // The later structures start their result fields at 99, so a wrapper that writes nothing is
    // noticed.
    syssemcreate_struct c{&r, nullptr};
    syssemcreate(&c);
    ASSERT_EQ(r, ERR_OK);
    syssementer_struct e{c.SysSemCreate, 99};
    syssementer(&e);
    EXPECT_EQ(e.SysSemEnter, ERR_OK);
    syssemtry_struct t{c.SysSemCreate, 99};
    syssemtry(&t);
    EXPECT_EQ(t.SysSemTry, ERR_OK);
    syssemleave_struct l{c.SysSemCreate, 99};
    syssemleave(&l);
    // Enter and the successful try each count as one entry, so two leaves are needed before the
    // delete below can succeed.
    syssemleave(&l);
    EXPECT_EQ(l.SysSemLeave, ERR_OK);
    syssemdelete_struct d{c.SysSemCreate, 99};
    syssemdelete(&d);
    EXPECT_EQ(d.SysSemDelete, ERR_OK);
    syssementer_struct bad{nullptr, 99};
    syssementer(&bad);
    EXPECT_EQ(bad.SysSemEnter, ERR_PARAMETER);
}

TEST(SysSemApp, DeleteOfHeldLockFailsAndKeepsIt)
{
    RTS_HANDLE h = SysSemCreate(nullptr);
    ASSERT_EQ(SysSemEnter(h), ERR_OK);
    // The refused delete must not harm the lock: the same handle is still left and then deleted
    // with success.
    EXPECT_EQ(SysSemDelete(h), ERR_FAILED);
    EXPECT_EQ(SysSemLeave(h), ERR_OK);
    EXPECT_EQ(SysSemDelete(h), ERR_OK);
}

TEST(SysSemDiagnosis, SettingSwitchesItOnAndLocksStillWork)
{
    // Created before the diagnosis is switched on and deleted after it is off again, so one lock
    // has to work across both changes.
    RTS_HANDLE h = SysSemCreate(nullptr);
    {
        SettingsFile settings("[SysSem]\nSemEnterDiagnosis=1\n");
        ASSERT_EQ(settings.Result(), ERR_OK);
        RTS_I64 mark = LogProbeMark();
        // CH_INIT2 is where the setting is read. The mark is taken just before it, so an older
        // line in the log cannot satisfy the check.
        ASSERT_EQ(SysSem__HookFunction(CH_INIT2, 0, 0), ERR_OK);
        EXPECT_TRUE(LogProbeContains(mark, "SysSemLinux: SysSemEnter diagnosis enabled! Only use this for diagnosis!",
                                     0x02));
        ASSERT_EQ(SysSemEnter(h), ERR_OK);
        std::atomic<bool> entered{false};
        std::thread other([&] {
            EXPECT_EQ(SysSemEnter(h), ERR_OK); /* found taken: waits like without diagnosis */
            entered = true;
            EXPECT_EQ(SysSemLeave(h), ERR_OK);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(entered.load());
        EXPECT_EQ(SysSemLeave(h), ERR_OK);
        other.join();
        EXPECT_TRUE(entered.load());
    }
    RTS_I64 mark = LogProbeMark();
    // The settings store of the inner scope is closed by now. Running CH_INIT2 again also keeps
    // the diagnosis from staying on for later tests in this process.
    ASSERT_EQ(SysSem__HookFunction(CH_INIT2, 0, 0), ERR_OK); /* no setting: off again */
    EXPECT_FALSE(LogProbeContains(mark, "diagnosis enabled"));
    EXPECT_EQ(SysSemDelete(h), ERR_OK);
}
