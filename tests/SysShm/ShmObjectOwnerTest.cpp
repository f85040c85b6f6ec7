// A shared-memory object of another user is refused, and the line the default filter shows names
// the object and its owner, so that an administrator learns why a transport stays off.
#include "ShmFixture.h"
#include "../support/HostileFiles.h"

using namespace shmtest;

namespace {

class ShmObjectOwner : public ShmTest {
protected:
    void SetUp() override
    {
        ShmTest::SetUp();
        StartLogger();
    }

    /* An object of that name as another user left it. */
    void Leave(const std::string &name, uid_t uid)
    {
        int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, 296), 0);
        ASSERT_EQ(fchmod(fd, 0644), 0);
        ASSERT_EQ(fchown(fd, uid, (gid_t)-1), 0);
        close(fd);
    }
};

TEST_F(ShmObjectOwner, ObjectOfAnotherUserIsRefusedInOneLineNamingItAndItsOwner)
{
    uid_t uid;
    gid_t gid;
    ASSERT_TRUE(hostile::Nobody(&uid, &gid));
    ASSERT_NE(uid, geteuid()) << "the test needs a user other than its own";
    const std::string name = Name("GwService");
    Leave(name, uid);
    const std::string owner = "user nobody (uid " + std::to_string(uid) + ")";
    struct Case {
        const char *what;
        bool bCreate;
    };
    for (const Case &c : {Case{"create", true}, Case{"open", false}}) {
        SCOPED_TRACE(c.what);
        RTS_I64 mark = hostile::LogMark();
        RTS_SIZE size = 296;
        RTS_RESULT r = ERR_OK;
        RTS_HANDLE h = c.bCreate ? SysSharedMemoryCreate(name.c_str(), nullptr, &size, &r)
                                 : SysSharedMemoryOpen(name.c_str(), nullptr, &size, &r);
        EXPECT_EQ(h, RTS_INVALID_HANDLE);
        EXPECT_NE(r, ERR_OK);
        EXPECT_EQ(hostile::LogLines(mark, (name + " belongs to " + owner).c_str()), 1);
    }
    /* left as it was: neither taken over nor removed */
    struct stat st = {};
    int fd = shm_open(name.c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    fstat(fd, &st);
    close(fd);
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

} // namespace
