// Shared-memory areas: open counts, sizes, areas left by an earlier run, bounds of reads and
// writes, ownership and permissions of the objects, retain-file views and the class instance.
#include "ShmFixture.h"

#include <vector>

using namespace shmtest;

namespace {

// Gives only the permission bits. A failed stat also gives 0, so a result of 0 does not by itself
// show that the object exists.
mode_t ObjectMode(const std::string &name)
{
    struct stat st = {};
    if (stat(("/dev/shm/" + name).c_str(), &st) != 0)
        return 0;
    return st.st_mode & 0777;
}

// Linux shows POSIX shared-memory objects as files under /dev/shm, so the object can be looked for
// by path, without mapping it or touching the library's open count.
bool ObjectExists(const std::string &name) { return access(("/dev/shm/" + name).c_str(), F_OK) == 0; }

} // namespace

TEST_F(ShmTest, CreateTwiceThenCloseCountsOpens)
{
    std::string n = Name("twice");
    RTS_SIZE size = 4096;
    // 99 is none of the results expected below, so the check for ERR_OK also shows that the call
    // wrote a result.
    RTS_RESULT r = 99;
    RTS_HANDLE h1 = SysSharedMemoryCreate(n.c_str(), nullptr, &size, &r);
    ASSERT_NE(h1, RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_OK);
    EXPECT_EQ(size, 4096u);
    // A second create in the same process is no failure: it hands out the same handle, and
    // ERR_DUPLICATE only tells the caller that the area was already there. The count is now 2.
    RTS_HANDLE h2 = SysSharedMemoryCreate(n.c_str(), nullptr, &size, &r);
    EXPECT_EQ(h2, h1);
    EXPECT_EQ(r, ERR_DUPLICATE);
    EXPECT_EQ(SysSharedMemoryClose(h1), ERR_OK);
    EXPECT_EQ(SysSharedMemoryClose(h1), ERR_OK); /* unmapped now */
    // The two closes used up both opens, so the handle is no longer known and a third close is
    // refused.
    EXPECT_EQ(SysSharedMemoryClose(h1), ERR_PARAMETER);
    EXPECT_TRUE(ObjectExists(n)); /* closing keeps the object for other processes */
}

TEST_F(ShmTest, OpenSizesAndMismatch)
{
    std::string n = Name("sizes");
    RTS_SIZE size = 8192;
    RTS_RESULT r;
    RTS_HANDLE h = SysSharedMemoryCreate(n.c_str(), nullptr, &size, &r);
    ASSERT_EQ(r, ERR_OK);
    // Size 0 asks for the area as it is, and the call fills in the real length, here 8192.
    RTS_SIZE s0 = 0;
    EXPECT_EQ(SysSharedMemoryOpen(n.c_str(), nullptr, &s0, &r), h);
    EXPECT_EQ(r, ERR_OK);
    EXPECT_EQ(s0, 8192u);
    // While the area is open, a nonzero size has to match. 100 against 8192 is refused, and the
    // real size comes back in s1 so that the caller can try again with it.
    RTS_SIZE s1 = 100;
    EXPECT_EQ(SysSharedMemoryOpen(n.c_str(), nullptr, &s1, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_BUFFERSIZE);
    EXPECT_EQ(s1, 8192u);
    RTS_SIZE s2 = 100;
    EXPECT_EQ(SysSharedMemoryCreate(n.c_str(), nullptr, &s2, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_BUFFERSIZE);
    /* Missing arguments */
    EXPECT_EQ(SysSharedMemoryOpen(nullptr, nullptr, &s0, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_PARAMETER);
    EXPECT_EQ(SysSharedMemoryCreate(n.c_str(), nullptr, nullptr, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_PARAMETER);
    /* Opened twice: two closes (the first only lowers the count, the area stays usable). */
    EXPECT_EQ(SysSharedMemoryDelete(h), ERR_OK);
    // Create and the first open make a count of 2. The refused calls in between must not have
    // raised it, or the second delete below would leave the object in place.
    RTS_UI8 b = 7;
    EXPECT_EQ(SysSharedMemoryWrite(h, 0, &b, 1, &r), 1u);
    EXPECT_TRUE(ObjectExists(n));
    EXPECT_EQ(SysSharedMemoryDelete(h), ERR_OK);
    EXPECT_FALSE(ObjectExists(n)); /* the last delete removes the object */
}

TEST_F(ShmTest, OpenOfMissingAreaReports16)
{
    std::string n = Name("missing");
    RTS_SIZE size = 64;
    RTS_RESULT r = 0;
    EXPECT_EQ(SysSharedMemoryOpen(n.c_str(), nullptr, &size, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_NO_OBJECT);
    // Open never creates: a failed open must not leave an empty object behind under that name.
    EXPECT_FALSE(ObjectExists(n));
}

TEST_F(ShmTest, AreaOfEarlierRunKeepsContentsAndIsNeverShrunk)
{
    std::string n = Name("earlier");
    /* What an earlier run left behind. */
    int fd = shm_open(n.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 4096), 0);
    // Four bytes at offset 10 serve as a marker. They survive only if the create below neither
    // clears nor recreates the object.
    ASSERT_EQ(pwrite(fd, "kept", 4, 10), 4);
    close(fd);
    RTS_SIZE size = 4096;
    RTS_RESULT r;
    RTS_HANDLE h = SysSharedMemoryCreate(n.c_str(), nullptr, &size, &r);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    // This process holds no open of the area yet, so here ERR_DUPLICATE reports an object found in
    // the system, not a second open.
    EXPECT_EQ(r, ERR_DUPLICATE);
    // Five zeroed bytes for a read of four, so the text stays terminated for the string
    // comparison.
    char buf[5] = {};
    EXPECT_EQ(SysSharedMemoryRead(h, 10, reinterpret_cast<RTS_UI8 *>(buf), 4, &r), 4u);
    EXPECT_STREQ(buf, "kept");
    // This has to be a close and not a delete, since the opens below need the object to be still
    // there.
    EXPECT_EQ(SysSharedMemoryClose(h), ERR_OK);
    /* Opened from outside with size 0 and with a smaller size: the object keeps its length. */
    RTS_SIZE s0 = 0;
    h = SysSharedMemoryOpen(n.c_str(), nullptr, &s0, &r);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    EXPECT_EQ(s0, 4096u);
    EXPECT_EQ(SysSharedMemoryClose(h), ERR_OK);
    RTS_SIZE small = 100;
    h = SysSharedMemoryOpen(n.c_str(), nullptr, &small, &r);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    // A smaller size is accepted here because the area is not open in this process at the moment.
    // With the area open, the same request would give ERR_BUFFERSIZE, as OpenSizesAndMismatch
    // shows.
    EXPECT_EQ(small, 100u);
    EXPECT_EQ(SysSharedMemoryClose(h), ERR_OK);
    // Looks at the object itself, since the size handed back by the open above is just the 100
    // that was asked for.
    struct stat st = {};
    ASSERT_EQ(stat(("/dev/shm/" + n).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4096);
}

TEST_F(ShmTest, ReadsAndWritesOutsideTheAreaAreRefused)
{
    std::string n = Name("bounds");
    RTS_SIZE size = 100;
    RTS_RESULT r;
    RTS_HANDLE h = SysSharedMemoryCreate(n.c_str(), nullptr, &size, &r);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    // Larger than the area, so an accepted copy of up to 100 bytes stays inside the buffer. The
    // huge sizes below exceed it by far, so they must be refused before a byte is copied.
    std::vector<RTS_UI8> buf(256, 0x5A);
    // A range is valid when it ends at or before byte 100: 99+1 fits, 50+51 ends at 101 and does
    // not. An empty range may start at 100 but not at 101. In the last two cases an unsigned sum
    // of offset and size wraps, to 0 and to 1, so a check that simply adds them would let them
    // pass.
    struct Case {
        RTS_SIZE offset, size;
        RTS_SIZE expected;
        RTS_RESULT result;
    } cases[] = {
        {0, 100, 100, ERR_OK},         {99, 1, 1, ERR_OK},        {100, 0, 0, ERR_OK},
        {100, 1, 0, ERR_PARAMETER},    {50, 51, 0, ERR_PARAMETER}, {101, 0, 0, ERR_PARAMETER},
        {1, ~(RTS_SIZE)0, 0, ERR_PARAMETER}, {~(RTS_SIZE)0, 2, 0, ERR_PARAMETER},
    };
    using Fn = RTS_SIZE (*)(RTS_HANDLE, RTS_SIZE, RTS_UI8 *, RTS_SIZE, RTS_RESULT *);
    // The write functions take a pointer to const data and so do not match Fn. Lambdas without
    // captures convert to plain function pointers, which lets one loop run the same cases over all
    // four functions.
    const Fn fns[] = {
        SysSharedMemoryRead, SysSharedMemoryReadByte,
        [](RTS_HANDLE h, RTS_SIZE o, RTS_UI8 *p, RTS_SIZE s, RTS_RESULT *pr) { return SysSharedMemoryWrite(h, o, p, s, pr); },
        [](RTS_HANDLE h, RTS_SIZE o, RTS_UI8 *p, RTS_SIZE s, RTS_RESULT *pr) { return SysSharedMemoryWriteByte(h, o, p, s, pr); },
    };
    for (Fn f : fns) {
        for (const Case &c : cases) {
            // Set again for each case, so that a result left by the previous one cannot pass for
            // this one.
            r = 99;
            EXPECT_EQ(f(h, c.offset, buf.data(), c.size, &r), c.expected) << c.offset << "+" << c.size;
            EXPECT_EQ(r, c.result) << c.offset << "+" << c.size;
        }
        // Offset 0 and size 1 are in range, so the null buffer, and after it the invalid handle,
        // is the only reason to refuse.
        r = 0;
        EXPECT_EQ(f(h, 0, nullptr, 1, &r), 0u);
        EXPECT_EQ(r, ERR_PARAMETER);
        EXPECT_EQ(f(RTS_INVALID_HANDLE, 0, buf.data(), 1, &r), 0u);
        EXPECT_EQ(r, ERR_PARAMETER);
    }
    /* Byte-wise and block copies see the same memory. */
    const RTS_UI8 data[3] = {1, 2, 3};
    // 97+3 is 100, so this fills the last three bytes of the area.
    EXPECT_EQ(SysSharedMemoryWriteByte(h, 97, data, 3, &r), 3u);
    RTS_UI8 back[3] = {};
    EXPECT_EQ(SysSharedMemoryRead(h, 97, back, 3, &r), 3u);
    EXPECT_EQ(memcmp(back, data, 3), 0);
    // The pointer leads to the mapping itself: byte 98 is the second one written from 97 on,
    // data[1], which is 2.
    EXPECT_EQ(static_cast<RTS_UI8 *>(SysSharedMemoryGetPointer(h, &r))[98], 2);
    EXPECT_EQ(SysSharedMemoryGetPointer(RTS_INVALID_HANDLE, &r), nullptr);
    EXPECT_EQ(r, ERR_PARAMETER);
    EXPECT_EQ(SysSharedMemoryDelete(h), ERR_OK);
}

TEST_F(ShmTest, ObjectsAreOwnerOnlyAndForeignObjectsRefused)
{
    std::string mine = Name("mine");
    RTS_SIZE size = 4096;
    RTS_RESULT r;
    RTS_HANDLE h = SysSharedMemoryCreate(mine.c_str(), nullptr, &size, &r);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    // The mask 077 covers group and others; no bit of theirs may be set.
    EXPECT_EQ(ObjectMode(mine) & 077, 0u);
    EXPECT_EQ(SysSharedMemoryDelete(h), ERR_OK);

    // Changing an object's owner needs privileges. The check of the mode above needs none, so it
    // comes first and runs for every user.
    if (geteuid() != 0)
        GTEST_SKIP() << "giving an object to another user needs root";
    std::string foreign = Name("foreign");
    int fd = shm_open(foreign.c_str(), O_RDWR | O_CREAT, 0666);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 4096), 0);
    ASSERT_EQ(fchown(fd, 65534, 65534), 0);
    close(fd);
    // Root passes the ordinary permission checks, so the mode bits do not explain a refusal.
    // Create is tried as well as open, because it must not take over an existing object either.
    for (bool bCreate : {false, true}) {
        RTS_SIZE s = 4096;
        r = 0;
        RTS_HANDLE hf = bCreate ? SysSharedMemoryCreate(foreign.c_str(), nullptr, &s, &r)
                                : SysSharedMemoryOpen(foreign.c_str(), nullptr, &s, &r);
        EXPECT_EQ(hf, RTS_INVALID_HANDLE);
        EXPECT_EQ(r, ERR_NO_OBJECT);
    }
    EXPECT_TRUE(ObjectExists(foreign)); /* refused, not removed */
}

TEST_F(ShmTest, RetainFileViews)
{
    /* A pre-sized regular file stands in for the retain device. */
    const std::string file = Path("retain.bin");
    {
        // Three pages, 12288 bytes. The marker at 5000 lies in the second page, 904 bytes after
        // its start at 4096.
        std::string data(3 * 4096, '\0');
        memcpy(&data[5000], "ret", 3);
        std::ofstream(file, std::ios::binary) << data;
    }
    // The path takes effect because Configure runs the component's CH_INIT2 hook again after the
    // settings are read.
    Configure("[SysShm]\nLinux.RetainPath=" + file + "\n");
    RTS_SIZE size = 16;
    RTS_RESULT r = 99;
    /* A physical area at an offset that is not page aligned. */
    RTS_HANDLE h = SysSharedMemoryCreate("Phys", (void *)(RTS_UINTPTR)5000, &size, &r);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_OK);
    char buf[4] = {};
    // mmap takes only page-aligned file offsets, so the handle has to hide the 904 bytes between
    // the page start and 5000. Finding the marker at offset 0 shows that it does.
    EXPECT_EQ(SysSharedMemoryRead(h, 0, reinterpret_cast<RTS_UI8 *>(buf), 3, &r), 3u);
    EXPECT_STREQ(buf, "ret");
    EXPECT_EQ(SysSharedMemoryWrite(h, 0, reinterpret_cast<const RTS_UI8 *>("RET"), 3, &r), 3u);
    RTS_HANDLE h2 = SysSharedMemoryCreate("Phys", (void *)(RTS_UINTPTR)5000, &size, &r);
    EXPECT_EQ(h2, h);
    EXPECT_EQ(r, ERR_DUPLICATE); /* open count 2 now */
    // One delete for each of the two creates; the view is given up with the second.
    EXPECT_EQ(SysSharedMemoryDelete(h), ERR_OK);
    EXPECT_EQ(SysSharedMemoryDelete(h), ERR_OK);
    {
        // Reads the file through an ordinary stream, apart from any mapping, to see what really
        // reached it.
        std::ifstream f(file, std::ios::binary);
        std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        EXPECT_EQ(all.substr(5000, 3), "RET"); /* written through to the file, which is kept */
        EXPECT_EQ(all.size(), 3u * 4096u);
    }
    /* "RetainMemory" maps the retain file from its start. */
    size = 3 * 4096;
    h = SysSharedMemoryCreate(SYSSHM_RETAIN_AREA_NAME, nullptr, &size, &r);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    EXPECT_EQ(memcmp(static_cast<char *>(SysSharedMemoryGetPointer(h, &r)) + 5000, "RET", 3), 0);
    EXPECT_EQ(SysSharedMemoryClose(h), ERR_OK);
    /* Views reaching past the file's end would fault on access: refused with 16. */
    struct Case {
        const char *name;
        RTS_UINTPTR offset;
        RTS_SIZE size;
    } tooLong[] = {{SYSSHM_RETAIN_AREA_NAME, 0, 3 * 4096 + 1}, {"Phys", 5000, 3 * 4096}, {"Phys", 4 * 4096, 1}};
    // The file ends at 12288. The first view is one byte too long, the second would end at
    // 5000+12288=17288, and the third starts at 16384, already past the end.
    for (const Case &c : tooLong) {
        RTS_SIZE s = c.size;
        r = 0;
        EXPECT_EQ(SysSharedMemoryCreate(c.name, (void *)c.offset, &s, &r), RTS_INVALID_HANDLE) << c.name << c.offset;
        EXPECT_EQ(r, ERR_NO_OBJECT);
    }
    /* A missing retain path. */
    Configure("[SysShm]\nLinux.RetainPath=" + Path("none.bin") + "\n");
    size = 16;
    // Offset 4096 with 16 bytes would fit the earlier file, so the missing file is what makes this
    // fail.
    EXPECT_EQ(SysSharedMemoryCreate("Phys", (void *)(RTS_UINTPTR)4096, &size, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_NO_OBJECT);
}

TEST_F(ShmTest, InstanceServesItsInterfaces)
{
    RTS_RESULT r = 99;
    // An unknown class id gives no instance, and the result says why.
    EXPECT_EQ(SysShm__CreateInstance(0x111, &r), nullptr);
    EXPECT_EQ(r, ERR_PARAMETER);
    void *pInst = SysShm__CreateInstance(CLASSID_CSysShm, &r);
    ASSERT_NE(pInst, nullptr);
    typedef void *(*PF_QUERY)(void *, ITFID, RTS_RESULT *);
    // Read as an array of pointers, the instance holds its query function in element 4. The test
    // goes through this layout as a caller without the class's type would, so moving that member
    // breaks it.
    PF_QUERY query = reinterpret_cast<PF_QUERY>(static_cast<void **>(pInst)[4]);
    // Interface id 0 stands for the instance itself.
    EXPECT_EQ(query(pInst, 0, &r), pInst);
    auto *pShm = static_cast<ISysShm *>(query(pInst, ITFID_ISysShm, &r));
    ASSERT_NE(pShm, nullptr);
    EXPECT_EQ(pShm->pInstance, pInst);
    // The interface table points straight at the global functions, so both ways of calling share
    // the same areas and counts.
    EXPECT_EQ(pShm->ISysSharedMemoryCreate, SysSharedMemoryCreate);
    EXPECT_EQ(pShm->ISysSharedMemoryDelete, SysSharedMemoryDelete);
    EXPECT_EQ(pShm->ISysSharedMemoryWriteByte, SysSharedMemoryWriteByte);
    auto *pLog = static_cast<ILogBackend *>(query(pInst, ITFID_ILogBackend, &r));
    ASSERT_NE(pLog, nullptr);
    EXPECT_EQ(pLog->pInstance, pInst);
    EXPECT_EQ(pLog->pfWrite, ShmLogWrite);
    EXPECT_EQ(query(pInst, 5, &r), nullptr);
    EXPECT_EQ(r, ERR_NOT_SUPPORTED);
    // The count is the second 32-bit value of the instance. Ids 0, ITFID_ISysShm and
    // ITFID_ILogBackend were answered; the refused id 5 must not count.
    EXPECT_EQ(static_cast<RTS_I32 *>(pInst)[1], 3); /* three answered queries */
    EXPECT_EQ(SysShm__DeleteInstance(pInst), ERR_OK);
}

TEST_F(ShmTest, ApplicationFunctionsKeepLow32BitsOfTheSize)
{
    std::string n = Name("app");
    RTS_UI64 size = 0x100000200ull; /* only the low half is meant */
    RTS_RESULT r = 99;
    // The application functions take one structure holding the arguments, and leave the return
    // value in its last member.
    syssharedmemoryopen2_struct open2 = {n.c_str(), 0, &size, &r, nullptr};
    syssharedmemoryopen2(&open2);
    EXPECT_EQ(open2.SysSharedMemoryOpen2, RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_NO_OBJECT);
    // 512 is 0x200, the low half of the value used above.
    size = 512;
    syssharedmemoryopen_struct open = {n.c_str(), 0, &size, &r, nullptr};
    syssharedmemoryopen(&open); /* creates the area */
    ASSERT_NE(open.SysSharedMemoryOpen, RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_OK);
    EXPECT_EQ(size, 512u);
    RTS_UI8 data[4] = {9, 8, 7, 6};
    // 508+4 is 512, so the write ends exactly at the end of the area.
    syssharedmemorywrite_struct w = {open.SysSharedMemoryOpen, 508, data, 4, &r, 0};
    syssharedmemorywrite(&w);
    EXPECT_EQ(w.SysSharedMemoryWrite, 4u);
    // One byte further on, 509+4 is 513. The read is refused as a whole and not cut to the three
    // bytes that remain.
    syssharedmemoryreadbyte_struct rb = {open.SysSharedMemoryOpen, 509, data, 4, &r, 0};
    syssharedmemoryreadbyte(&rb);
    EXPECT_EQ(rb.SysSharedMemoryReadByte, 0u);
    EXPECT_EQ(r, ERR_PARAMETER);
    syssharedmemorydelete_struct d = {open.SysSharedMemoryOpen, 99};
    syssharedmemorydelete(&d);
    EXPECT_EQ(d.SysSharedMemoryDelete, ERR_OK);
}
