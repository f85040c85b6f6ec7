// Restricting files and directories to their owner: files become 0600, directories 0700, links and
// missing names are refused.
#include "PathsFixture.h"

namespace {

using OwnerOnly = PathsFixture;

// lstat does not follow links, so for a link this gives the link's own mode. The mask drops the
// file type bits, and the zeroed struct makes a failed call give 0.
mode_t ModeOf(const std::string &path)
{
    struct stat st = {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

TEST_F(OwnerOnly, FilesAndDirectoriesThroughPlaceholders)
{
    Configure("FilePath=" + dir_ + "\n");
    MkDir(".pki");
    MkDir(".pki/own");
    WriteFile(".pki/own/a.key", "secret");
    // Set with chmod because the umask could narrow the mode at creation. From 0644 the later 0600
    // can only come from the call under test.
    ASSERT_EQ(chmod(Path(".pki/own/a.key").c_str(), 0644), 0);
    EXPECT_EQ(SysFileSetOwnerOnly("$.pki$/own/"), ERR_OK);
    EXPECT_EQ(SysFileSetOwnerOnly("$.pki$/own/a.key"), ERR_OK);
    EXPECT_EQ(ModeOf(Path(".pki/own")), 0700u);
    EXPECT_EQ(ModeOf(Path(".pki/own/a.key")), 0600u);
    EXPECT_EQ(ReadFile(".pki/own/a.key"), "secret");

    ASSERT_EQ(symlink(Path(".pki/own/a.key").c_str(), Path(".pki/own/link.key").c_str()), 0);
    // 0640 differs from 0600, so a call that followed the link would show.
    ASSERT_EQ(chmod(Path(".pki/own/a.key").c_str(), 0640), 0);
    EXPECT_EQ(SysFileSetOwnerOnly("$.pki$/own/link.key"), ERR_OPERATION_DENIED);
    EXPECT_EQ(ModeOf(Path(".pki/own/a.key")), 0640u); /* the link's target is left alone */
    EXPECT_EQ(SysFileSetOwnerOnly("$.pki$/own/none.key"), ERR_NO_OBJECT);
    EXPECT_EQ(SysFileSetOwnerOnly(""), ERR_PARAMETER);
    EXPECT_EQ(SysFileSetOwnerOnly(nullptr), ERR_PARAMETER);
}

} // namespace
