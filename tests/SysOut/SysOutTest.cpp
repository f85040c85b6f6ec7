// Tests of SysOut: output reaches standard output unchanged.
#include <gtest/gtest.h>

#include "SysOut.h"

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

/* Runs fn with standard output sent to a temporary file and answers what was written. */
template <typename F>
std::string CaptureStdout(F fn)
{
    // Text still buffered by stdio goes out to the real output here. Left in the buffer, it would
    // be written after the switch and turn up in the captured text.
    fflush(stdout);
    char path[] = "/tmp/sysout_XXXXXX";
    int fd = mkstemp(path);
    int saved = dup(STDOUT_FILENO);
    dup2(fd, STDOUT_FILENO);
    fn();
    // This flush has to come before the descriptor is put back: text that fn left in the stdio
    // buffer would otherwise go to the real output and be missing from the result.
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::string text;
    char buf[256];
    // fd and the redirected descriptor share one file offset, which stands at the end after the
    // writes, so without the seek the first read would return 0.
    lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;)
        text.append(buf, static_cast<size_t>(n));
    close(fd);
    unlink(path);
    return text;
}

RTS_RESULT CallVPrintf(RTS_RESULT (*pf)(const char *, va_list), const char *fmt, ...)
{
    va_list args;
    // The functions under test take a va_list, which only a variadic function can build, hence
    // this detour.
    va_start(args, fmt);
    RTS_RESULT r = pf(fmt, args);
    va_end(args);
    return r;
}

} // namespace

TEST(SysOut, AllFourFunctionsPrintTheFormattedText)
{
    RTS_RESULT r[4] = {};
    std::string out = CaptureStdout([&] {
        r[0] = SysOutPrintf("a%d|", 1);
        r[1] = CallVPrintf(SysOutVPrintf, "b%s|", "2");
        r[2] = SysOutDebug("c%c|", '3');
        r[3] = CallVPrintf(SysOutDebugArg, "d%02x\n", 4);
    });
    // One string holds all four outputs, so their order is checked too. 4 printed with %02x gives
    // "04".
    EXPECT_EQ(out, "a1|b2|c3|d04\n");
    for (RTS_RESULT x : r)
        EXPECT_EQ(x, ERR_OK);
}

TEST(SysOut, EntryRegistersClass267)
{
    // Static, because only a lambda without captures converts to the plain function pointer in the
    // record, and such a lambda cannot reach ordinary locals.
    static CMPID s_cmp;
    static CLASSID s_cls;
    COMPONENT_INIT_RECORD rec = {};
    rec.pfCMAddClassEntry = [](CMPID cmpId, CLASSID classId) -> RTS_HANDLE {
        s_cmp = cmpId;
        s_cls = classId;
        return nullptr;
    };
    ASSERT_EQ(SysOut__Entry(&rec), ERR_OK);
    EXPECT_EQ(rec.CmpId, 267u);
    EXPECT_EQ(s_cmp, 267u);
    EXPECT_EQ(s_cls, 267u);
    EXPECT_EQ(rec.pfGetVersion(), 0x03051500u);
}

/* The one instance of class 267 begins with the common instance head. */
TEST(SysOut, Class267Instance)
{
    RTS_RESULT r = ERR_OK;
    EXPECT_EQ(SysOut__CreateInstance(5, &r), nullptr);
    auto *inst = static_cast<CLASS_INSTANCE_HEAD *>(SysOut__CreateInstance(267, &r));
    ASSERT_NE(inst, nullptr);
    EXPECT_EQ(r, ERR_OK);
    EXPECT_EQ(SysOut__CreateInstance(267, nullptr), inst) << "one static instance";
    EXPECT_EQ(inst->ClassId, CLASSID_CSysOut);
    // Taken as the base, so the checks below hold whatever the count is after the calls to
    // SysOut__CreateInstance.
    RTS_I32 refs = inst->iRefCount;

    EXPECT_EQ(inst->QueryInterface(inst, 5, &r), nullptr);
    EXPECT_EQ(inst->iRefCount, refs);
    EXPECT_EQ(inst->QueryInterface(inst, 0, &r), inst);
    auto *sysOut = static_cast<ISysOut *>(inst->QueryInterface(inst, 267, &r));
    ASSERT_NE(sysOut, nullptr);
    EXPECT_EQ(sysOut->pInstance, inst);
    EXPECT_EQ(sysOut->ISysOutPrintf, &SysOutPrintf);
    EXPECT_EQ(sysOut->ISysOutDebugArg, &SysOutDebugArg);
    auto *backend = static_cast<void **>(inst->QueryInterface(inst, 22, &r));
    ASSERT_NE(backend, nullptr);
    EXPECT_EQ(backend[0], inst);
    // The queries for 0, 267 and 22 each added one reference, the refused query for 5 none. The
    // three releases below give them back before the instance is deleted.
    EXPECT_EQ(inst->iRefCount, refs + 3);
    inst->Release(inst);
    inst->Release(inst);
    inst->Release(inst);
    EXPECT_EQ(SysOut__DeleteInstance(inst), ERR_OK);
}
