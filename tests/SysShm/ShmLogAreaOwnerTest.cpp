// The shared-memory log area left by an earlier run: one of this process's user that others may
// read is brought back to owner-only access; one of another user is not used, and the log says so.
#include "ShmFixture.h"
#include "../support/HostileFiles.h"

using namespace shmtest;

namespace {

class ShmLogAreaOwner : public ShmTest {
protected:
    void SetUp() override
    {
        ShmTest::SetUp();
        area_ = Name("ShmLog");
        ShmLogSetAreaName(area_.c_str());
        StartLogger();
        LOG_OPTIONS o = {};
        strcpy(o.szName, "Shm");
        o.bEnable = 1;
        o.uOptions = LOG_STD_OPTIONS;
        o.uFilter = 0x1002F;
        o.iMaxEntries = 20;
        RTS_RESULT r;
        hLog_ = LogCreate(&o, &r);
    }

    /* An area as an earlier run or another user left it. */
    void Leave(mode_t mode, uid_t uid)
    {
        int fd = shm_open(area_.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, 4096), 0);
        ASSERT_EQ(fchmod(fd, mode), 0);
        ASSERT_EQ(fchown(fd, uid, (gid_t)-1), 0);
        close(fd);
    }

    struct stat Stat() const
    {
        struct stat st = {};
        int fd = shm_open(area_.c_str(), O_RDONLY, 0);
        if (fd >= 0) {
            fstat(fd, &st);
            close(fd);
        }
        return st;
    }

    std::string area_;
    RTS_HANDLE hLog_ = nullptr;
};

TEST_F(ShmLogAreaOwner, OwnAreaOpenToOthersIsTightened)
{
    Leave(0666, geteuid());
    RTS_HANDLE h = ShmLogOpen(nullptr, CLASSID_CSysShm, hLog_);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    EXPECT_EQ(Stat().st_mode & 0777, 0600u);
    ShmLogClose(h);
}

TEST_F(ShmLogAreaOwner, AreaOfAnotherUserIsRefusedInOneLine)
{
    uid_t uid;
    gid_t gid;
    ASSERT_TRUE(hostile::Nobody(&uid, &gid));
    Leave(0644, uid);
    RTS_I64 mark = hostile::LogMark();
    EXPECT_EQ(ShmLogOpen(nullptr, CLASSID_CSysShm, hLog_), RTS_INVALID_HANDLE);
    EXPECT_EQ(hostile::LogLines(mark, "belongs to user"), 1);
    EXPECT_EQ(Stat().st_mode & 0777, 0644u);
    EXPECT_EQ(Stat().st_uid, uid);
}

} // namespace
