// Tests of SysMem: zeroed heap blocks, the memory-check hand-over, areas, the pointer probe,
// byte swapping and locking the process into RAM.
#include <gtest/gtest.h>

#include "SysMem.h"
#include "../SysSem/SettingsFile.h"

#include <cstring>
#include <fstream>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

TEST(SysMem, AllocationIsZeroedAndSizeZeroRefused)
{
    RTS_RESULT r = ERR_FAILED;
    // Size zero gives null together with ERR_PARAMETER, so a caller can tell it from a lack of
    // memory, which is ERR_NOMEMORY.
    EXPECT_EQ(SysMemAllocData("Test", 0, &r), nullptr);
    EXPECT_EQ(r, ERR_PARAMETER);
    auto *p = static_cast<unsigned char *>(SysMemAllocData("Test", 4096, &r));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(r, ERR_OK);
    EXPECT_TRUE(std::all_of(p, p + 4096, [](unsigned char c) { return c == 0; }));
    // A fresh block is all zeros, so it is filled with another value first; otherwise the check
    // after the reallocation could not tell copied bytes from new ones. Only the first 4096 bytes
    // are compared, and nothing is expected of the added half.
    memset(p, 0x5A, 4096);
    p = static_cast<unsigned char *>(SysMemReallocData("Test", p, 8192, &r));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(r, ERR_OK);
    EXPECT_TRUE(std::all_of(p, p + 4096, [](unsigned char c) { return c == 0x5A; }));
    EXPECT_EQ(SysMemFreeData("Test", p), ERR_OK);
    EXPECT_EQ(SysMemFreeData("Test", nullptr), ERR_PARAMETER);
}

TEST(SysMem, ReallocFailureKeepsTheOldBlock)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator stops the process on an impossible size";
#endif
    RTS_RESULT r = ERR_OK;
    void *p = SysMemAllocData("Test", 16, nullptr);
    ASSERT_NE(p, nullptr);
    memset(p, 7, 16);
    // Half of the whole range of RTS_SIZE is more than an allocator can deliver. The result is not
    // assigned to p, because on failure the old block still belongs to the caller, who has to free
    // it.
    EXPECT_EQ(SysMemReallocData("Test", p, ~static_cast<RTS_SIZE>(0) / 2, &r), nullptr);
    EXPECT_EQ(r, ERR_NOMEMORY);
    // The last of the 16 bytes is still readable and unchanged, so the block was neither freed nor
    // cleared.
    EXPECT_EQ(static_cast<unsigned char *>(p)[15], 7);
    EXPECT_EQ(SysMemFreeData("Test", p), ERR_OK);
}

TEST(SysMem, MallocSetAndUnsupportedCode)
{
    void *p = SysMemMalloc(10);
    ASSERT_NE(p, nullptr);
    p = SysMemRealloc(p, 100);
    ASSERT_NE(p, nullptr);
    SysMemFree(p);
    // Null is accepted here, unlike in SysMemFreeData, which answers it with ERR_PARAMETER.
    SysMemFree(nullptr);
    RTS_RESULT r = ERR_OK;
    EXPECT_EQ(SysMemAllocCode("Test", 64, &r), nullptr);
    EXPECT_EQ(r, ERR_NOMEMORY);
    EXPECT_EQ(SysMemFreeCode("Test", p), ERR_FAILED);
    // The heap size comes from the memory-check component; without it the answer is 0 with
    // ERR_NOT_SUPPORTED.
    EXPECT_EQ(SysMemGetCurrentHeapSize(&r), 0u);
    EXPECT_EQ(r, ERR_NOT_SUPPORTED);
}

TEST(SysMem, Areas)
{
    RTS_RESULT r = ERR_OK;
    EXPECT_EQ(SysMemAllocArea("Test", SYSMEM_AREA_SHARED, 4096, &r), nullptr);
    EXPECT_EQ(r, ERR_FAILED);
    // Three times 4096 bytes, so that an address inside the area and one near its end can be
    // probed separately.
    auto *a = static_cast<char *>(SysMemAllocArea("Test", 0, 3 * 4096, &r));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(r, ERR_OK);
    void *b = SysMemAllocArea("Test", SYSMEM_AREA_EXECUTABLE, 4096, &r);
    ASSERT_NE(b, nullptr);
    // Writing the very last byte shows that the full length is mapped and writable.
    a[3 * 4096 - 1] = 1;
    EXPECT_EQ(SysMemFreeArea("Test", a + 4096), ERR_PARAMETER); /* not an area: nothing unmapped */
    EXPECT_EQ(SysMemIsValidPointer(a + 4096, 1, 0), ERR_OK);
    // The call passes no length, so SysMem has to know from the allocation how much to unmap. The
    // probe at offset 8192 fails if only the beginning was released.
    EXPECT_EQ(SysMemFreeArea("Test", a), ERR_OK);
    EXPECT_EQ(SysMemIsValidPointer(a + 2 * 4096, 1, 0), ERR_FAILED) << "the whole length was unmapped";
    EXPECT_EQ(SysMemFreeArea("Test", b), ERR_OK);
    EXPECT_EQ(SysMemFreeArea("Test", nullptr), ERR_PARAMETER);
}

TEST(SysMem, PointerProbeNeverFaults)
{
    int local = 0;
    long page = sysconf(_SC_PAGESIZE);
    // Two pages with the second made inaccessible give an exact border: the last good byte is
    // m[page - 1] and the first bad one is m[page].
    auto *m = static_cast<char *>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(m, MAP_FAILED);
    ASSERT_EQ(mprotect(m + page, page, PROT_NONE), 0);
    // A size of 0 is valid for &local, while null with size 4 is not. In the last row, with 64-bit
    // addresses, the start is 2^64 - 9, so adding 64 wraps to 55; a plain comparison of the end
    // with the start would be misled.
    struct Case {
        const void *p;
        RTS_SIZE size;
        RTS_RESULT expected;
    } cases[] = {
        {reinterpret_cast<void *>(0x1000), 1, ERR_FAILED},
        {reinterpret_cast<void *>(0x1000), 0x100000, ERR_FAILED},
        {nullptr, 4, ERR_FAILED},
        {&local, sizeof(local), ERR_OK},
        {&local, 0, ERR_OK},
        {m, static_cast<RTS_SIZE>(page), ERR_OK},
        {m, static_cast<RTS_SIZE>(page) + 1, ERR_FAILED}, /* last byte in the protected page */
        {m + page, 1, ERR_FAILED},
        {reinterpret_cast<void *>(~static_cast<uintptr_t>(0) - 8), 64, ERR_FAILED}, /* wraps around */
    };
    /* Also from a thread the runtime knows nothing about. */
    std::thread([&] {
        // The thread uses the table by reference and probes the mapping, so it is joined before
        // either goes away.
        for (const Case &c : cases)
            EXPECT_EQ(SysMemIsValidPointer(c.p, c.size, 1), c.expected) << c.p << " size " << c.size;
    }).join();
    munmap(m, 2 * page);
}

TEST(SysMem, ByteSwapping)
{
    unsigned char buf[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    unsigned char orig[16];
    memcpy(orig, buf, sizeof(buf));
    // SysMemSwap reports ERR_OK and leaves the bytes as they are, even for sizes such as 3 and 10
    // that SysMemForceSwap refuses.
    for (RTS_I32 size : {1, 2, 3, 4, 8, 10})
        EXPECT_EQ(SysMemSwap(buf, size, 2), ERR_OK);
    EXPECT_EQ(memcmp(buf, orig, 16), 0);

    // The result is the number of bytes swapped, size times count, so 2 and 3 give 6, or -1 for a
    // refused size. The expected bytes of the first two rows run one past the swapped range: with
    // size 4 and count 1 the fifth byte must stay 5. In the row of size 8, the ninth byte is 16
    // because the second element is reversed on its own.
    struct Case {
        RTS_I32 size, count, result;
        std::vector<unsigned char> first;
    } cases[] = {
        {4, 1, 4, {4, 3, 2, 1, 5}},
        {2, 3, 6, {2, 1, 4, 3, 6, 5, 7}},
        {8, 2, 16, {8, 7, 6, 5, 4, 3, 2, 1, 16}},
        {3, 1, -1, {1, 2, 3}},
        {10, 1, -1, {1, 2}},
        {0, 1, -1, {1}},
        {-2, 1, -1, {1}},
        {6, 1, -1, {1, 2, 3, 4, 5, 6}},
    };
    for (const Case &c : cases) {
        // Swapping works in place, so each row starts again from the original bytes.
        memcpy(buf, orig, sizeof(buf));
        EXPECT_EQ(SysMemForceSwap(buf, c.size, c.count), c.result) << "size " << c.size;
        EXPECT_EQ(std::vector<unsigned char>(buf, buf + c.first.size()), c.first) << "size " << c.size;
    }
}

/* The memory-check component, when loaded, adds guard bytes; here a fake that records the calls. */
namespace fakegc {
// The counters run on through the whole test, so the numbers expected there are totals.
int adds, removes;
RTS_RESULT removeResult = ERR_OK;
// Asks for 16 more bytes than the caller wanted: a request for 32 becomes 48, with 8 bytes in
// front of the caller's block and 8 behind it.
RTS_SIZE GetSize(RTS_SIZE n) { return n + 16; }
// Moves the pointer past the 8 front bytes, so the caller's pointer differs from the allocated
// one; Remove has to undo exactly this shift before the memory can be freed.
void *Add(const char *, void *p, RTS_SIZE) { adds++; return static_cast<char *>(p) + 8; }
// Reports whatever removeResult holds, which lets the test pretend that guard bytes were
// overwritten.
void *Remove(const char *, void *p, RTS_RESULT *pr) { removes++; *pr = removeResult; return static_cast<char *>(p) - 8; }
RTS_SIZE HeapSize(RTS_RESULT *pr) { *pr = ERR_OK; return 1234; }
// Plays the manager's function lookup. Names other than the four memory-check functions get null
// and ERR_FAILED.
RTS_RESULT GetApi2(const char *name, void **ppf, int options, RTS_UI32, RTS_UI32)
{
    EXPECT_EQ(options & 2, 2) << "memory-check imports are optional";
    std::string n(name);
    *ppf = n == "MemGCGetSize" ? (void *)GetSize : n == "MemGCAdd" ? (void *)Add : n == "MemGCRemove" ? (void *)Remove
         : n == "MemGCGetCurrentHeapSize" ? (void *)HeapSize : nullptr;
    return *ppf != nullptr ? ERR_OK : ERR_FAILED;
}
RTS_RESULT NoApi(const char *, void **, int, RTS_UI32, RTS_UI32) { return ERR_FAILED; }
} // namespace fakegc

TEST(SysMem, MemoryCheckComponentSeesEveryBlockAndKeepsOverwrittenOnes)
{
    COMPONENT_INIT_RECORD rec = {};
    rec.pfCMGetAPI2 = fakegc::GetApi2;
    ASSERT_EQ(SysMem__Entry(&rec), ERR_OK);
    EXPECT_EQ(rec.CmpId, 0x108u);
    // The record with the lookup function has to be handed over by SysMem__Entry before this; from
    // here on allocations pass through the fake.
    ASSERT_EQ(SysMem__HookFunction(CH_INIT_SYSTEM, 0, 0), ERR_OK);

    RTS_RESULT r = ERR_FAILED;
    void *p = SysMemAllocData("Test", 32, &r);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(fakegc::adds, 1);
    EXPECT_EQ(SysMemGetCurrentHeapSize(&r), 1234u);
    fakegc::removeResult = ERR_MEMORYOVERWRITE;
    // After a reported overwrite the block is not released, which is why p may still be used in
    // the next call.
    EXPECT_EQ(SysMemFreeData("Test", p), ERR_MEMORYOVERWRITE); /* kept */
    p = SysMemReallocData("Test", p, 64, &r); /* reallocated all the same */
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(fakegc::adds, 2);
    fakegc::removeResult = ERR_OK;
    EXPECT_EQ(SysMemFreeData("Test", p), ERR_OK);
    // The three calls are the refused free, the reallocation and the final free. The two additions
    // come from the allocation and the reallocation.
    EXPECT_EQ(fakegc::removes, 3);

    /* Without the component the calls are plain again. */
    rec = {};
    rec.pfCMGetAPI2 = fakegc::NoApi;
    SysMem__Entry(&rec);
    // The failing lookup makes SysMem drop the fake's functions. Without this step, other tests in
    // the same process would still allocate through them.
    SysMem__ImportFunctions();
    p = SysMemAllocData("Test", 8, nullptr);
    EXPECT_EQ(SysMemFreeData("Test", p), ERR_OK);
    EXPECT_EQ(fakegc::adds, 2);
}

/* Locking memory changes the whole process, so it happens in a child. */
static long VmLckKb()
{
    // The kernel writes the line as a label, blanks, a number and "kB". Cutting the 6 characters
    // of "VmLck:" leaves text from which stol skips the blanks and stops after the number. If
    // there is no such line the result is -1, which the callers do not mistake for "nothing
    // locked".
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmLck:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

TEST(SysMem, MemlockDefaultLocksTheProcess)
{
    // The child inherits a copy of unwritten output buffers and could print them a second time, so
    // they are emptied before the fork.
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // Failures recorded by Google Test in the child would not reach the parent, so the child
    // reports through its exit code. It leaves with _exit, which runs neither exit handlers nor
    // destructors.
    if (pid == 0) {
        // Memory locked beforehand would make the later figures meaningless.
        if (VmLckKb() != 0)
            _exit(2);
        SysMem__HookFunction(CH_INIT2, 0, 0); /* "Linux.Memlock" not configured: default 1 */
        long locked = VmLckKb();
        SysMem__HookFunction(CH_EXIT2, 0, 0);
        if (locked <= 0) {
#if defined(__SANITIZE_ADDRESS__)
            _exit(77); /* the sanitizer's shadow memory is too large to lock */
#else
            _exit(geteuid() == 0 ? 3 : 77); /* without the right to lock, mlockall fails and is logged */
#endif
        }
        // CH_EXIT2 has to bring the locked amount back to zero.
        _exit(VmLckKb() == 0 ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Fails if a signal ended the child, in which case there would be no exit code to evaluate.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "memory cannot be locked here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: locked before, 3: not locked, 4: still locked after exit";
}

TEST(SysMem, MemlockZeroLeavesMemoryUnlocked)
{
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Stays at 2 unless the settings open, so a run without the configured value cannot pass
        // as "not locked".
        int code = 2;
        {
            SettingsFile settings("[SysMem]\nLinux.Memlock=0\n");
            if (settings.Result() == ERR_OK) {
                SysMem__HookFunction(CH_INIT2, 0, 0);
                code = VmLckKb() == 0 ? 0 : 3;
            }
        } /* the child leaves with _exit: the temporary files go here */
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: settings not opened, 3: locked";
}

TEST(SysMem, ApplicationWrappers)
{
    RTS_RESULT r = ERR_FAILED;
    sysmemallocdata_struct a{"Test", 8, &r, nullptr};
    sysmemallocdata(&a);
    ASSERT_NE(a.SysMemAllocData, nullptr);
    sysmemset_struct s{a.SysMemAllocData, 0x11, 8, nullptr};
    sysmemset(&s);
    EXPECT_EQ(s.SysMemSet, a.SysMemAllocData);
    // Filled by the C library, so that sysmemset is checked against an independent reference.
    unsigned char ref[8];
    memset(ref, 0x11, 8);
    sysmemcmp_struct c{a.SysMemAllocData, ref, 8, 99};
    sysmemcmp(&c);
    EXPECT_EQ(c.SysMemCmp, 0);
    // Size 3 is refused, and the -1 of SysMemForceSwap has to arrive in the structure, whose field
    // starts at 0.
    sysmemforceswap_struct fs{static_cast<RTS_UI8 *>(a.SysMemAllocData), 3, 1, 0};
    sysmemforceswap(&fs);
    EXPECT_EQ(fs.SysMemForceSwap, -1);
    sysmemfreedata_struct f{"Test", a.SysMemAllocData, 99};
    sysmemfreedata(&f);
    EXPECT_EQ(f.SysMemFreeData, ERR_OK);
}
