// Tests of SysCpuHandling: atomics, bit test-and-set, sized access, the frame walk, the call with
// a parameter block, the breakpoint code and the latency request.
#include <gtest/gtest.h>

#include "SysCpuHandling.h"
#include "SysCpuHandlingInternal.h"
#include "../SysSem/SettingsFile.h"
#include "../SysSem/LogProbe.h"

#include <cstring>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

// Calls the CPU helper functions on small local buffers and checks return value, result code and
// the memory around the target. Misuse is part of most tests: null pointers, odd addresses and
// wrong sizes must be answered with a code and leave memory as it was. Warnings about misaligned
// addresses appear once and are remembered inside the component, so tests that look for one first
// run the CH_INIT hook and then search the log from a mark. The tests for calls with stack
// arguments exist on x86-64 only. The last test points the component to a temporary file in place
// of the latency device.
TEST(SysCpuAtomic, AddReturnsTheNewValue)
{
    alignas(8) RTS_I32 words[2] = {5, 0};
    RTS_RESULT r = ERR_FAILED;
    EXPECT_EQ(SysCpuAtomicAdd(&words[0], 3, &r), 8);
    EXPECT_EQ(r, ERR_OK);
    EXPECT_EQ(words[0], 8);
    EXPECT_EQ(SysCpuAtomicAdd(&words[0], -11, &r), -3);
    EXPECT_EQ(SysCpuAtomicAdd(nullptr, 1, &r), 0);
    EXPECT_EQ(r, ERR_PARAMETER);
    // Two bytes into the array: the address is misaligned for 32 bits but still inside it,
    // overlapping both words. Both are checked below, so a partial write would show.
    auto *odd = reinterpret_cast<RTS_I32 *>(reinterpret_cast<char *>(words) + 2);
    EXPECT_EQ(SysCpuAtomicAdd(odd, 1, &r), 0);
    EXPECT_EQ(r, ERR_MISALIGNED);
    EXPECT_EQ(words[0], -3);
    EXPECT_EQ(words[1], 0);
}

// Four threads with 10000 rounds give 40000 for the step of 1 and 120000 for the step of 3. An
// update lost between threads would make a sum smaller. The null result pointer shows that the
// code may be left out.
TEST(SysCpuAtomic, AddIsAtomicAcrossThreads)
{
    alignas(8) RTS_I32 v32 = 0;
    alignas(8) RTS_I64 v64 = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; i++) {
                SysCpuAtomicAdd(&v32, 1, nullptr);
                SysCpuAtomicAdd64(&v64, 3, nullptr);
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(v32, 40000);
    EXPECT_EQ(v64, 120000);
}

TEST(SysCpuAtomic, Add64AndMisalignmentWarnedOnce)
{
    SysCpuHandling__HookFunction(CH_INIT, 0, 0); /* clears the one-time warnings */
    // The start value lies above the 32-bit range, so an addition done on the low half alone would
    // be noticed.
    alignas(16) RTS_I64 words[3] = {1ll << 40, 0, 0};
    RTS_RESULT r = ERR_FAILED;
    EXPECT_EQ(SysCpuAtomicAdd64(&words[0], 5, &r), (1ll << 40) + 5);
    EXPECT_EQ(r, ERR_OK);
    // Byte 12 of the array: a multiple of 4 but not of 8. The eight bytes from there reach into
    // words[2], which is why both neighbours are checked for zero at the end.
    auto *mis = reinterpret_cast<RTS_I64 *>(reinterpret_cast<char *>(&words[1]) + 4);
    // Remembers the current end of the log, so that entries from earlier tests cannot satisfy the
    // search.
    RTS_I64 mark = LogProbeMark();
    EXPECT_EQ(SysCpuAtomicAdd64(mis, 1, &r), 0);
    EXPECT_EQ(r, ERR_MISALIGNED);
    EXPECT_TRUE(LogProbeContains(mark, "SysCpuAtomicAdd64 called with misaligned address 0x", LOG_WARNING));
    mark = LogProbeMark();
    SysCpuAtomicAdd64(mis, 1, &r);
    // An unchanged mark means that the second call logged nothing at all, not just no warning of
    // this kind.
    EXPECT_EQ(LogProbeMark(), mark) << "warned once only";
    EXPECT_EQ(words[1], 0);
    EXPECT_EQ(words[2], 0);
}

TEST(SysCpuAtomic, CompareAndSwap)
{
    SysCpuHandling__HookFunction(CH_INIT, 0, 0);
    // The 16-byte alignment fixes which elements fit 64-bit access: w[0] and w[2] lie on multiples
    // of 8, w[1] does not.
    alignas(16) RTS_UI32 w[4] = {1, 0, 0, 0};
    RTS_UI32 expected = 1, desired = 2;
    // The new value comes before the expected one in the argument list, and the size in bytes
    // selects the 32-bit or the 64-bit operation.
    EXPECT_EQ(SysCpuAtomicCompareAndSwap(&w[0], &desired, &expected, 4), ERR_OK);
    EXPECT_EQ(w[0], 2u);
    // The word already holds 2 while 1 is expected, so nothing is written. Unlike compare_exchange
    // of the standard library, the call does not store the found value in expected.
    EXPECT_EQ(SysCpuAtomicCompareAndSwap(&w[0], &desired, &expected, 4), ERR_FAILED);
    EXPECT_EQ(w[0], 2u);
    EXPECT_EQ(expected, 1u) << "the expected value is not updated";

    RTS_UI64 e64 = 0, d64 = 0x1122334455667788ull;
    EXPECT_EQ(SysCpuAtomicCompareAndSwap(&w[2], &d64, &e64, 8), ERR_OK);
    RTS_UI64 got;
    // Copied out by bytes because the memory is declared as 32-bit words and should not be read
    // through a 64-bit pointer.
    memcpy(&got, &w[2], 8);
    EXPECT_EQ(got, d64);
    EXPECT_EQ(SysCpuAtomicCompareAndSwap(&w[0], &desired, &expected, 16), ERR_PARAMETER);
    EXPECT_EQ(SysCpuAtomicCompareAndSwap(nullptr, &desired, &expected, 4), ERR_PARAMETER);

    RTS_I64 mark = LogProbeMark();
    EXPECT_EQ(SysCpuAtomicCompareAndSwap(&w[1], &d64, &e64, 8), ERR_MISALIGNED);
    EXPECT_EQ(SysCpuAtomicCompareAndSwap(&w[1], &d64, &e64, 8), ERR_MISALIGNED);
    EXPECT_TRUE(LogProbeContains(mark, "SysCpuAtomicCompareAndSwap(64) called with misaligned address 0x", LOG_WARNING));
    auto *mis = reinterpret_cast<char *>(&w[0]) + 1;
    // The two widths keep separate one-time warnings: the 64-bit one has been given already, and
    // the 32-bit one still appears.
    EXPECT_EQ(SysCpuAtomicCompareAndSwap(mis, &desired, &expected, 4), ERR_MISALIGNED);
    EXPECT_TRUE(LogProbeContains(mark, "SysCpuAtomicCompareAndSwap(32) called with misaligned address 0x", LOG_WARNING));
}

TEST(SysCpuBits, TestAndSetBit)
{
    alignas(8) RTS_UI32 w[2] = {0, 0};
    auto *bytes = reinterpret_cast<char *>(w);
    // The rows run in order on the same word, and word0After is its state after the row, so a row
    // depends on those before it. The bit counts from the given address: byte 2, bit 3 is bit 2 *
    // 8 + 3 = 19 of the word. ERR_FAILED means that the bit already had the wanted value;
    // misaligned addresses give ERR_PARAMETER here, not ERR_MISALIGNED.
    struct Case {
        void *addr;
        RTS_UI32 size;
        RTS_I32 bit, set;
        RTS_RESULT result;
        RTS_UI32 word0After;
    } cases[] = {
        {bytes + 2, 1, 3, 1, ERR_OK, 1u << 19},
        {bytes + 2, 1, 3, 1, ERR_FAILED, 1u << 19},
        {bytes + 2, 2, 0, 1, ERR_OK, (1u << 19) | (1u << 16)},
        {bytes + 1, 2, 0, 1, ERR_PARAMETER, (1u << 19) | (1u << 16)},
        {bytes, 2, 16, 1, ERR_PARAMETER, (1u << 19) | (1u << 16)},
        {bytes, 4, 32, 1, ERR_PARAMETER, (1u << 19) | (1u << 16)},
        {bytes + 1, 4, 0, 1, ERR_PARAMETER, (1u << 19) | (1u << 16)},
        {bytes, 1, 8, 1, ERR_PARAMETER, (1u << 19) | (1u << 16)},
        {bytes, 3, 0, 1, ERR_PARAMETER, (1u << 19) | (1u << 16)},
        {nullptr, 4, 0, 1, ERR_PARAMETER, (1u << 19) | (1u << 16)},
        {bytes, 4, 19, 0, ERR_OK, 1u << 16},
        {bytes, 4, 19, 0, ERR_FAILED, 1u << 16},
        {bytes, 4, 31, 1, ERR_OK, (1u << 16) | (1u << 31)},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(SysCpuTestAndSetBit(c.addr, c.size, c.bit, c.set), c.result)
            << "offset " << (static_cast<char *>(c.addr) - bytes) << " size " << c.size << " bit " << c.bit;
        EXPECT_EQ(w[0], c.word0After);
    }
    // The second word stays zero, so neither bit 32 nor a misaligned access reached past the
    // first.
    EXPECT_EQ(w[1], 0u);

    /* Any alignment: the bit moves with the address, into the next word when needed. */
    w[0] = w[1] = 0;
    // Byte 3 and bit 10 make bit 3 * 8 + 10 = 34 counted from the array, which is bit 2 of w[1].
    // This variant accepts a bit number beyond the given size of one byte.
    EXPECT_EQ(SysCpuTestAndSetBit2(bytes + 3, 1, 10, 1), ERR_OK);
    EXPECT_EQ(w[0], 0u);
    EXPECT_EQ(w[1], 1u << 2);
    // Byte 1, bit 2 is bit 10 of the first word, the one the next calls test, set and clear.
    EXPECT_EQ(SysCpuTestAndSetBit2(bytes + 1, 1, 2, 1), ERR_OK);
    EXPECT_EQ(w[0], 1u << 10);
    EXPECT_EQ(SysCpuTestAndSet(&w[0], 10), ERR_FAILED);
    EXPECT_EQ(SysCpuTestAndReset(&w[0], 10), ERR_OK);
    EXPECT_EQ(SysCpuTestAndReset(&w[0], 10), ERR_FAILED);
    EXPECT_EQ(w[0], 0u);
}

/* A 16-bit flag word shares its 32-bit word with a field that another task writes under its own lock: the
   bit operation must leave that field alone (the race detector build reports it otherwise). */
TEST(SysCpuBits, NarrowUnitLeavesItsNeighbourAlone)
{
    // The alignment of 4 puts both fields into one 32-bit word. A bit operation that rewrote the
    // whole word could put back an old usOther and undo a write of the other thread.
    struct alignas(4) Pair {
        RTS_UI16 usFlags;
        RTS_UI16 usOther;
    } pair{0, 0};
    std::thread writer([&pair] {
        for (RTS_UI16 i = 1; i <= 2000; ++i)
            pair.usOther = i;
    });
    // No other thread touches usFlags, so each set finds the bit clear and each reset finds it
    // set; both must therefore report ERR_OK in every round.
    for (int i = 0; i < 2000; ++i) {
        EXPECT_EQ(SysCpuTestAndSetBit(&pair.usFlags, 2, 3, 1), ERR_OK);
        EXPECT_EQ(SysCpuTestAndSetBit(&pair.usFlags, 2, 3, 0), ERR_OK);
    }
    writer.join();
    // Read after the join. The last value written is 2000, and a lost final write would leave a
    // smaller number.
    EXPECT_EQ(pair.usOther, 2000);
    EXPECT_EQ(pair.usFlags, 0);
}

TEST(SysCpuSized, ReadWriteSizedValues)
{
    alignas(16) unsigned char buf[32] = {};
    RTS_RESULT r = ERR_FAILED;
    auto *i64 = reinterpret_cast<RTS_I64 *>(buf);
    EXPECT_EQ(SysCpuWriteInt64(i64, -42), ERR_OK);
    EXPECT_EQ(SysCpuReadInt64(i64, &r), -42);
    EXPECT_EQ(r, ERR_OK);
    auto *r64 = reinterpret_cast<RTS_REAL64 *>(buf + 8);
    EXPECT_EQ(SysCpuWriteReal64(r64, 2.5), ERR_OK);
    // 2.5 has an exact binary form, so comparing for equality is sound.
    EXPECT_EQ(SysCpuReadReal64(r64, &r), 2.5);
    EXPECT_EQ(SysCpuReadInt64(reinterpret_cast<RTS_I64 *>(buf + 4), &r), 0);
    EXPECT_EQ(r, ERR_MISALIGNED);
    EXPECT_EQ(SysCpuWriteInt64(reinterpret_cast<RTS_I64 *>(buf + 4), 1), ERR_MISALIGNED);
    EXPECT_EQ(SysCpuReadInt64(nullptr, &r), 0);
    EXPECT_EQ(r, ERR_PARAMETER);

    unsigned char out[8] = {};
    buf[16] = 0x34;
    buf[17] = 0x12;
    // The value is copied as it lies in memory: the two bytes come out in the same order, 0x34 and
    // then 0x12.
    EXPECT_EQ(SysCpuReadValueAtomic(buf + 16, out, 2), ERR_OK);
    EXPECT_EQ(out[0], 0x34);
    EXPECT_EQ(out[1], 0x12);
    EXPECT_EQ(SysCpuReadValueAtomic(buf + 17, out, 2), ERR_MISALIGNED);
    EXPECT_EQ(SysCpuReadValueAtomic(buf + 16, out, 3), ERR_PARAMETER);
    EXPECT_EQ(SysCpuReadValueAtomic(buf + 17, out + 1, 1), ERR_OK); /* one byte is always aligned */
    // The buffer is aligned to 16, so offset 24 fits an 8-byte access, while offset 20 further
    // down does not.
    EXPECT_EQ(SysCpuWriteValueAtomic(buf + 24, out, 8), ERR_OK);
    EXPECT_EQ(memcmp(buf + 24, out, 8), 0);
    EXPECT_EQ(SysCpuWriteValueAtomic(buf + 20, out, 8), ERR_MISALIGNED);
    EXPECT_EQ(SysCpuWriteValueAtomic(nullptr, out, 4), ERR_PARAMETER);
}

// Collects return addresses by following the frames up from its own context. Each call replaces bp
// by the next outer frame and hands out one return address; the walk ends on an error, at frame 0
// or after 64 entries, so a damaged chain cannot loop forever. It is kept out of line to have a
// frame of its own. The result is the number of addresses, or -1 without a context.
static __attribute__((noinline)) int WalkFromHere(std::vector<void *> *pReturns)
{
    CPU_CONTEXT ctx;
    if (SysCpuGetContext(&ctx) != ERR_OK)
        return -1;
    RTS_UINTPTR bp = static_cast<RTS_UINTPTR>(ctx.BP);
    void *ret = nullptr;
    while (pReturns->size() < 64 && SysCpuGetCallstackEntry(&bp, &ret) == ERR_OK && bp != 0)
        pReturns->push_back(ret);
    return static_cast<int>(pReturns->size());
}

TEST(SysCpuStack, ContextAndFrameWalk)
{
    CPU_CONTEXT ctx;
    ASSERT_EQ(SysCpuGetContext(&ctx), ERR_OK);
    EXPECT_NE(ctx.IP, 0u);
    // The context gives one and the same address for frame and stack pointer.
    EXPECT_EQ(ctx.BP, ctx.SP);
    EXPECT_EQ(SysCpuGetContext(nullptr), ERR_PARAMETER);

    std::vector<void *> returns;
    EXPECT_GE(WalkFromHere(&returns), 2);
    for (void *p : returns)
        EXPECT_NE(p, nullptr);

    // A small nonzero address, so a plain test for null would not catch it. The call has to notice
    // that the memory cannot be read, and it clears both outputs, which is why ret starts with
    // another value.
    RTS_UINTPTR bp = 0x10; /* an unreadable frame ends the walk */
    void *ret = reinterpret_cast<void *>(1);
    EXPECT_EQ(SysCpuGetCallstackEntry(&bp, &ret), ERR_FAILED);
    EXPECT_EQ(bp, 0u);
    EXPECT_EQ(ret, nullptr);
    EXPECT_EQ(SysCpuGetCallstackEntry(nullptr, &ret), ERR_PARAMETER);

    // The variant that is not implemented must leave its argument alone.
    bp = 1234;
    EXPECT_EQ(SysCpuGetCallstackEntry2(0, &bp, &ret), ERR_NOTIMPLEMENTED);
    EXPECT_EQ(bp, 1234u);
}

TEST(SysCpuStack, SearchOnStackAndExternalCall)
{
    // The marker sits at index 3 among ordinary values. The search starts at the lowest address
    // and goes upward, so it has to pass three words before it finds the marker.
    alignas(8) RTS_UI64 stack[8] = {1, 2, 3, SYSCPU_EXTERNAL_CALL_MARKER, 5, 6, 7, 8};
    RTS_RESULT r = ERR_FAILED;
    EXPECT_EQ(SysCpuSearchOnStack_(reinterpret_cast<RTS_UINTPTR>(stack), SYSCPU_EXTERNAL_CALL_MARKER, &r),
              reinterpret_cast<RTS_UINTPTR>(&stack[3]));
    EXPECT_EQ(r, ERR_OK);

    /* Without the application manager no candidate is found: SP moves to the marker, result 17. */
    CPU_CONTEXT ctx = {0, 0, reinterpret_cast<RTS_UI64>(stack)};
    void *out = reinterpret_cast<void *>(1);
    EXPECT_EQ(SysCpuGetCallstackEntry3(0, &ctx, &out), ERR_NOMEMORY);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(ctx.SP, reinterpret_cast<RTS_UI64>(&stack[3]));
    // A start address that cannot be read must end with the same result code and not with a crash.
    ctx.SP = 0x100;
    EXPECT_EQ(SysCpuGetCallstackEntry3(0, &ctx, &out), ERR_NOMEMORY);
}

TEST(SysCpuMisc, RegistersInstancePointerBreakpointFlush)
{
    // The index counts 64-bit registers and not bytes: 2 means the third element.
    RTS_UI64 regs[4] = {};
    EXPECT_EQ(SysCpuSetRegisterValue(regs, 2, 77), ERR_OK);
    EXPECT_EQ(regs[2], 77u);
    EXPECT_EQ(SysCpuSetRegisterValue(nullptr, 0, 1), ERR_PARAMETER);

    // The function is given the address of a word, the word holds the address of the record, and
    // the instance pointer is the third entry of that record.
    alignas(8) void *record[3] = {nullptr, nullptr, reinterpret_cast<void *>(0xABC)};
    RTS_UINTPTR word = reinterpret_cast<RTS_UINTPTR>(record);
    void *inst = nullptr;
    EXPECT_EQ(SysCpuGetInstancePointer(&word, &inst), ERR_OK);
    EXPECT_EQ(inst, reinterpret_cast<void *>(0xABC));
    word = 0;
    EXPECT_EQ(SysCpuGetInstancePointer(&word, &inst), ERR_FAILED);
    // Not null, but still no usable address: the check has to cover more than zero.
    word = 12;
    EXPECT_EQ(SysCpuGetInstancePointer(&word, &inst), ERR_FAILED);
    EXPECT_EQ(SysCpuGetInstancePointer(nullptr, &inst), ERR_PARAMETER);

    RTS_UI32 code = 0, len = 0;
    EXPECT_EQ(SysCpuGetBreakpointCode(nullptr, nullptr, &code, &len), ERR_OK);
    EXPECT_EQ(code, 0xD63F0380u);
    EXPECT_EQ(len, 4u);

    char area[64] = {};
    // ERR_FAILED is the expected answer even for a valid area.
    EXPECT_EQ(SysCpuFlushInstructionCache(area, sizeof(area)), ERR_FAILED);
    EXPECT_EQ(SysCpuGetMonitoringBase(nullptr), 0u);
}

#if defined(__x86_64__)
/* A function that takes its arguments on the stack: six register arguments, then the block. Its
   stack arguments begin right above the return address, at frame pointer + 16. */
static unsigned char g_seen[32];
static __attribute__((noinline)) void StackArgs(long, long, long, long, long, long)
{
    auto *args = static_cast<unsigned char *>(__builtin_frame_address(0)) + 16;
    // Takes 32 bytes whatever the size of the block, so the caller must have reserved that much.
    // For a block of 20 bytes this holds because the reserved area is rounded up to a multiple of
    // 16.
    memcpy(g_seen, args, sizeof(g_seen));
    // Changed in place, as a called function does with its outputs; the call under test has to
    // copy them back into the caller's block.
    for (int i = 0; i < 20; i++)
        args[i] = static_cast<unsigned char>(args[i] + 100); /* outputs */
    args[20] = 0xEE; /* inside the reserved area, beyond the block */
}

static int g_calls;
static __attribute__((noinline)) void NoArgs()
{
    g_calls++;
}

TEST(SysCpuCall, ParameterBlockOnTheStackAndBack)
{
    // 20 bytes of data and 12 of guard make 32, so the guard covers just the part that the
    // rounding adds behind the block.
    struct alignas(16) Block {
        unsigned char data[20];
        unsigned char guard[12];
    } block;
    for (int i = 0; i < 20; i++)
        block.data[i] = static_cast<unsigned char>(i);
    memset(block.guard, 0x55, sizeof(block.guard));
    // Traced for byte 5: it goes in as 5, g_seen records 5, StackArgs adds 100, and block.data[5]
    // is 105 afterwards.
    EXPECT_EQ(SysCpuCallIecFuncWithParams(reinterpret_cast<void *>(StackArgs), &block, 20), ERR_OK);
    for (int i = 0; i < 20; i++) {
        EXPECT_EQ(g_seen[i], i);
        EXPECT_EQ(block.data[i], i + 100);
    }
    // guard[0] lies at offset 20, where StackArgs wrote 0xEE into the stack copy. Copying back the
    // rounded 32 bytes would put that value here.
    EXPECT_EQ(block.guard[0], 0x55) << "only the block's own bytes come back";

    alignas(16) RTS_UI64 words[4] = {1, 2, 3, 4}; /* 16-byte multiple: copied by words */
    EXPECT_EQ(SysCpuCallIecFuncWithParams(reinterpret_cast<void *>(StackArgs), words, 32), ERR_OK);
    // Compared with a fresh list and not with words, since StackArgs has changed the block by now.
    // g_seen was taken before the change.
    EXPECT_EQ(memcmp(g_seen, std::vector<RTS_UI64>{1, 2, 3, 4}.data(), 32), 0);

    // A null block is accepted together with size 0; the last check of this test shows it refused
    // when a size is given.
    EXPECT_EQ(SysCpuCallIecFuncWithParams(reinterpret_cast<void *>(NoArgs), nullptr, 0), ERR_OK);
    EXPECT_EQ(g_calls, 1);
    EXPECT_EQ(SysCpuCallIecFuncWithParams(nullptr, &block, 20), ERR_PARAMETER);
    EXPECT_EQ(SysCpuCallIecFuncWithParams(reinterpret_cast<void *>(StackArgs), &block, -1), ERR_PARAMETER);
    EXPECT_EQ(SysCpuCallIecFuncWithParams(reinterpret_cast<void *>(StackArgs), nullptr, 4), ERR_PARAMETER);
}
#endif

TEST(SysCpuLatency, RequestHeldFromInit3ToExit3)
{
    char path[] = "/tmp/cpu_dma_latency_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The file has to exist under a unique name; the component opens it by path itself.
    close(fd);
    SysCpuHandlingSetDevicePaths(path, nullptr);

    SysCpuHandling__HookFunction(CH_INIT3, 0, 0); /* setting absent: nothing */
    // -1 stands for "no request held".
    EXPECT_EQ(SysCpuHandlingGetDmaLatencyFd(), -1);

    SettingsFile settings("[SysCpuHandling]\nLinux.DisableCpuDmaLatency=1\n");
    ASSERT_EQ(settings.Result(), ERR_OK);
    SysCpuHandling__HookFunction(CH_INIT3, 0, 0);
    // On Linux a latency request lasts as long as the device stays open, so the component must
    // keep the descriptor until CH_EXIT3.
    EXPECT_GT(SysCpuHandlingGetDmaLatencyFd(), 0);
    char c = 0;
    // Reads through a descriptor of its own while the component still holds the other one, so the
    // value must have been written at CH_INIT3 already.
    fd = open(path, O_RDONLY);
    EXPECT_EQ(read(fd, &c, 1), 1);
    EXPECT_EQ(c, '0');
    close(fd);
    SysCpuHandling__HookFunction(CH_EXIT3, 0, 0);
    EXPECT_EQ(SysCpuHandlingGetDmaLatencyFd(), -1);

    // Takes the temporary path out of the component before the file is deleted, so hooks that run
    // later do not use it.
    SysCpuHandlingSetDevicePaths(nullptr, nullptr);
    unlink(path);
}
