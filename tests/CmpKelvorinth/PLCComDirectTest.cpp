// Direct connection against the test-built runtime module stand-in (module/QuorvaneStub.c), copied
// into a temporary module directory: loading and the load failure, the project identity check,
// the symbol table, variable lists, access brackets paired on every path, and the services this
// connection does not offer.
#include "BackToStartCheck.h"
#include <gtest/gtest.h>

#include "KelvorinthFixture.h"
#include "../support/TempDir.h"
#include "PLCComDirect.h"
#include "SysModule.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

using kelvtest::Records;

namespace {

const auto *g_env = ::testing::AddGlobalTestEnvironment(new kelvtest::Env);

constexpr RTS_UI64 kIdentity = 0x1122334455667788ull;

/* The connection with a way into the stand-in's steering functions. */
class TestDirect : public CPLCComDirect {
public:
    using CPLCComDirect::CPLCComDirect;
    // Looks the function up in the module this connection has loaded. The callers use the result
    // unchecked, so a test may steer or count only after a successful load. F must match the real
    // signature, because the cast verifies nothing.
    template <typename F> F Stub(const char *pszName)
    {
        void *p = nullptr;
        SysModuleGetFunctionPointer(m_hModule, pszName, &p);
        return reinterpret_cast<F>(p);
    }
    void SetIdentity(RTS_UI64 id) { Stub<void (*)(RTS_UI64)>("StubSetIdentity")(id); }
    void OfferSymbols(int on) { Stub<void (*)(int)>("StubOfferSymbols")(on); }
    struct Counts {
        int enter, leave, unpaired, calls, outside, lists;
    };
    Counts Count()
    {
        Counts c{};
        // All six arguments are int pointers, so the compiler would not notice a swap: their order
        // has to follow StubCounts.
        Stub<void (*)(int *, int *, int *, int *, int *, int *)>("StubCounts")(&c.enter, &c.leave, &c.unpaired, &c.calls,
                                                                               &c.outside, &c.lists);
        return c;
    }
};

// A test usually fills a directory with ModuleDir() and passes it to Make(). The connection is a
// local of the test body, so it is gone before the fixture removes tmp_ with the module file in
// it.
class DirectTest : public ::testing::Test, protected kelvtest::BackToStartCheck {
protected:
    /* A logger of each test's own, so that its lines count alone in a run of the whole suite. */
    void SetUp() override
    {
#ifdef RTS_TSAN_BUILD
        /* The loader opens the module with RTLD_DEEPBIND, which the thread sanitizer refuses. */
        GTEST_SKIP() << "the module is loaded with RTLD_DEEPBIND, which ThreadSanitizer refuses";
#endif
        // The counter runs on across the tests of one process and gives the names KelvDirect1,
        // KelvDirect2 and so on.
        static int s_n;
        hLog_ = kelvtest::MakeLogger(("KelvDirect" + std::to_string(++s_n)).c_str());
    }

    /* A module directory holding one build of the stand-in as "Quorvane.dll" (or nothing). */
    std::string ModuleDir(const char *variant, const std::string &file = "Quorvane.dll")
    {
        if (variant != nullptr) {
            // With the error code the copy reports failure through EXPECT_FALSE instead of
            // throwing. An existing target is not overwritten and counts as an error, so a test
            // can place each file name only once.
            std::error_code ec;
            std::filesystem::copy_file(std::string(RTS_QUORVANE_DIR) + "/" + variant + "/libQuorvane.dll.so",
                                       tmp_.Path(file), ec);
            EXPECT_FALSE(ec) << ec.message();
        }
        // The closing '/' is required, because the connection puts the file name straight behind
        // this text.
        return tmp_.Dir() + "/";
    }
    std::unique_ptr<TestDirect> Make(Records &r, const std::string &dir)
    {
        r.cfg.it = IT_DIRECT;
        r.cfg.bLogToFile = 1;
        r.cfg.ulLogFilter = 0xFF;
        // The old string is released with free() and the new one comes from strdup(), so the field
        // must hold heap memory or null. An empty dir becomes null, meaning that no directory is
        // configured.
        free(r.cfg.pszDllDirectory);
        r.cfg.pszDllDirectory = dir.empty() ? nullptr : strdup(dir.c_str());
        return std::make_unique<TestDirect>(&r.cfg, &r.dev, hLog_);
    }
    // Counts the lines containing the text, so prefixes and variable parts such as addresses do
    // not matter.
    size_t Lines(const std::string &text) const
    {
        size_t n = 0;
        for (const std::string &s : kelvtest::LogTexts(hLog_))
            n += s.find(text) != std::string::npos ? 1 : 0;
        return n;
    }

    TempDir tmp_{"direct"};
    RTS_HANDLE hLog_ = nullptr;
};

// The value begins at byte 9 of the record, which is not aligned for a 32-bit read; memcpy avoids
// the misaligned access.
RTS_UI32 U32At(VarValue *v)
{
    RTS_UI32 x;
    memcpy(&x, reinterpret_cast<RTS_UI8 *>(v) + 9, 4);
    return x;
}

} // namespace

TEST_F(DirectTest, LoadsFromTheModuleDirectory)
{
    Records r("DIRECT");
    auto c = Make(r, ModuleDir("full"));
    EXPECT_EQ(c->GetInitStatus(), 0);
    EXPECT_EQ(Lines("CPLCComDirect: RTS Symbol-Interface loaded successfully!"), 1u);
    // The text stops at "0x" because the address behind it differs from run to run.
    EXPECT_EQ(Lines("CPLCComDirect: ->::CPLCComDirect(pConfig=0x"), 1u);
    EXPECT_EQ(Lines("CPLCComDirect: <-::CPLCComDirect()"), 1u);
    EXPECT_EQ(Lines("Can not load RTS"), 0u);
    /* the construction already stored the identity */
    EXPECT_EQ(c->GetProjectId(), kIdentity);
    EXPECT_EQ(c->CheckProjectIds(), 0);
    EXPECT_EQ(c->Open(), 0);
    RTS_I32 st = 0;
    EXPECT_EQ(c->GetPlcStatus(&st), 0);
    EXPECT_EQ(st, 2); /* the low byte */
    EXPECT_EQ(c->GetPlcStatus(nullptr), -1);
    char name[8];
    EXPECT_EQ(c->GetProjectName(name, sizeof(name)), -1);
    // The destructor writes its two lines only when it runs, so the object has to be destroyed
    // before they are counted.
    c.reset();
    EXPECT_EQ(Lines("CPLCComDirect: ->::~CPLCComDirect"), 1u);
    EXPECT_EQ(Lines("CPLCComDirect: <-::~CPLCComDirect"), 1u);
}

TEST_F(DirectTest, DirectoryAndFileNameJoinedAsTheyStand)
{
    Records r("DIRECT");
    // Called only for the copy. The directory text "<dir>/mod" and "Quorvane.dll" together give
    // the path of the file placed here.
    ModuleDir("full", "modQuorvane.dll");
    auto c = Make(r, tmp_.Dir() + "/mod"); /* no separator is added */
    EXPECT_EQ(c->GetInitStatus(), 0);
}

TEST_F(DirectTest, ChangedIdentityIsReportedOnce)
{
    Records r("DIRECT");
    auto c = Make(r, ModuleDir("full"));
    c->SetIdentity(kIdentity + 1);
    // The check stores the new identity while reporting -513, which is why the second call finds
    // no difference and returns 0.
    EXPECT_EQ(c->CheckProjectIds(), -513);
    EXPECT_EQ(c->CheckProjectIds(), 0);
    EXPECT_EQ(c->GetProjectId(), kIdentity + 1);
    c->SetIdentity(kIdentity + 2);
    EXPECT_EQ(c->Open(), 0); /* a changed project still opens */
    EXPECT_EQ(c->LoadSymbols(), 0);
    // Identity 0 means that there is no project to compare with. Unlike a change, this -515 is not
    // used up by reporting it, and it also makes Open() fail.
    c->SetIdentity(0);
    EXPECT_EQ(c->CheckProjectIds(), -515);
    c->OfferSymbols(0);
    EXPECT_EQ(c->CheckProjectIds(), -515);
    EXPECT_EQ(c->Open(), -515);
    SymbolEntry *syms = nullptr;
    RTS_UI64 n = 0;
    EXPECT_EQ(c->GetSymbols(&syms, &n), -1);
    // Taken after the failing calls on purpose: each early return must also have left the access
    // bracket it entered.
    auto k = c->Count();
    EXPECT_EQ(k.enter, k.leave);
    EXPECT_EQ(k.unpaired, 0);
    EXPECT_EQ(k.outside, 0);
}

TEST_F(DirectTest, IdentityFunctionsThatAreMissing)
{
    {
        Records r("DIRECT");
        auto c = Make(r, ModuleDir("nosymid"));
        EXPECT_EQ(c->GetInitStatus(), 0);
        // This build's CtrlGetIdentity answers with the lowest byte inverted, 0x77 instead of
        // 0x88, so the value shows which of the two functions was asked.
        EXPECT_EQ(c->GetProjectId(), kIdentity ^ 0xFFu); /* from CtrlGetIdentity */
        EXPECT_EQ(c->Open(), 0);
    }
    // A second directory is needed because tmp_ already holds a Quorvane.dll and the copy would
    // refuse to replace it.
    TempDir other("direct");
    std::filesystem::copy_file(std::string(RTS_QUORVANE_DIR) + "/noid/libQuorvane.dll.so", other.Path("Quorvane.dll"));
    Records r("DIRECT");
    auto c = Make(r, other.Dir() + "/");
    // Loading succeeds even without any identity function. The lack only shows later, when Open(),
    // the check and DefineVarList() each fail with -1.
    EXPECT_EQ(c->GetInitStatus(), 0);
    EXPECT_EQ(c->Open(), -1);
    EXPECT_EQ(c->CheckProjectIds(), -1);
    RTS_I64 res = 0;
    const char *names[] = {"speed"};
    EXPECT_EQ(c->DefineVarList(names, 1, 0, 0, &res), nullptr);
    EXPECT_EQ(res, -1);
}

TEST_F(DirectTest, SymbolTableBuiltByTheFirstGetSymbols)
{
    Records r("DIRECT");
    auto c = Make(r, ModuleDir("full"));
    SymbolEntry *syms = nullptr, *again = nullptr;
    RTS_UI64 n = 0, n2 = 0;
    EXPECT_EQ(c->GetSymbols(&syms, nullptr), -1);
    ASSERT_EQ(c->GetSymbols(&syms, &n), 0);
    // An ASSERT, as the entries up to index 1002 are read below: the first three, then the last
    // one, bench_999.
    ASSERT_EQ(n, 1003u);
    EXPECT_STREQ(syms[0].pszName, "counter");
    EXPECT_STREQ(syms[0].pszType, "UDINT");
    EXPECT_EQ(syms[0].ulTypeId, IEC_TYPE_UDINT);
    EXPECT_EQ(syms[0].ulSize, 4u);
    EXPECT_EQ(syms[0].cAccess, 'w');
    EXPECT_STREQ(syms[1].pszName, "speed");
    EXPECT_EQ(syms[1].usArea, 1);
    EXPECT_EQ(syms[1].ulOffset, 4u);
    EXPECT_EQ(syms[1].cAccessHigh, 1);
    EXPECT_EQ(syms[2].ulTypeId, IEC_TYPE_BOOL);
    EXPECT_STREQ(syms[1002].pszName, "bench_999");
    ASSERT_EQ(c->GetSymbols(&again, &n2), 0);
    EXPECT_EQ(again, syms); /* an existing table is kept */
    EXPECT_EQ(n2, n);
    // After the deletion the pointers from before must not be used; the next GetSymbols() builds
    // the table anew.
    EXPECT_EQ(c->DeleteSymbols(), 0);
    ASSERT_EQ(c->GetSymbols(&again, &n2), 0);
    EXPECT_EQ(n2, 1003u);
    auto k = c->Count();
    EXPECT_EQ(k.enter, k.leave);
    EXPECT_EQ(k.outside, 0);
}

TEST_F(DirectTest, ReadsReuseTheValueBuffers)
{
    Records r("DIRECT");
    auto c = Make(r, ModuleDir("full"));
    const char *names[] = {"counter", "speed"};
    // Starts at 1 so that the 0 expected below must have been written by the call.
    RTS_I64 res = 1;
    void *l = c->DefineVarList(names, 2, 0, 0, &res);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(res, 0);
    VarValue **v1 = nullptr, **v2 = nullptr;
    RTS_UI64 n = 0;
    ASSERT_EQ(c->ReadVarList(l, &v1, &n), 0);
    ASSERT_EQ(n, 2u);
    VarValue *first0 = v1[0], *first1 = v1[1];
    // Copied out now, because the next read overwrites this same buffer. Code that wants to
    // compare two reads has to keep its own copy.
    const RTS_UI32 c1 = U32At(v1[0]);
    EXPECT_EQ(v1[0]->byValid, 1);
    EXPECT_NE(v1[0]->ulTimeStamp, 0u);
    // Cleared by hand so that the second read has to set both fields again; otherwise the old
    // values could pass for new ones.
    v1[0]->ulTimeStamp = 0;
    v1[0]->byValid = 0;
    ASSERT_EQ(c->ReadVarList(l, &v2, &n), 0);
    EXPECT_EQ(v2[0], first0);
    EXPECT_EQ(v2[1], first1);
    EXPECT_EQ(U32At(v2[0]), c1 + 1); /* the runtime counts up on every read */
    EXPECT_NE(v2[0]->ulTimeStamp, 0u);
    EXPECT_EQ(v2[0]->byValid, 1);

    /* Writes: by list (only the values given are read) and by name. */
    const RTS_UI32 counter = 1000;
    const RTS_UI16 speed = 0x0102;
    const void *one[] = {&counter};
    // The list has two variables but only one value is given, so just the counter is written and
    // no second pointer is read from the array.
    EXPECT_EQ(c->WriteVarList(l, 1, one, nullptr), 0);
    const char *speedName[] = {"speed"};
    const void *speedValue[] = {&speed};
    EXPECT_EQ(c->WriteVars(speedName, 1, speedValue, nullptr), 0);
    ASSERT_EQ(c->ReadVarList(l, &v2, &n), 0);
    // 1000 was written, and the read itself counts up by one before the value arrives.
    EXPECT_EQ(U32At(v2[0]), 1001u);
    RTS_UI16 s = 0;
    memcpy(&s, reinterpret_cast<RTS_UI8 *>(v2[1]) + 9, 2);
    EXPECT_EQ(s, 0x0102);

    RTS_I32 done = 0;
    // The read is complete when the call returns, so done is already 1 and there is nothing to
    // wait for.
    EXPECT_EQ(c->SendVarList(l, nullptr, nullptr, &done, 0, nullptr), 0);
    EXPECT_EQ(done, 1);
    EXPECT_EQ(c->GetVarListValues(l, nullptr, &n), -517);
    EXPECT_EQ(c->SendVarList(nullptr, nullptr, nullptr, &done, 0, nullptr), -517);
    EXPECT_EQ(c->WriteVarList(l, 1, nullptr, nullptr), -517);
    // Deleting the list has to bring the module's list count back to 0, which is checked below.
    EXPECT_EQ(c->DeleteVarList(l, 0), 0);
    EXPECT_EQ(c->DeleteVarList(nullptr, 0), -1);
    auto k = c->Count();
    EXPECT_EQ(k.lists, 0);
    EXPECT_EQ(k.enter, k.leave);
    EXPECT_EQ(k.unpaired, 0);
    EXPECT_EQ(k.outside, 0);
}

TEST_F(DirectTest, ListsThatCannotBeMade)
{
    Records r("DIRECT");
    auto c = Make(r, ModuleDir("full"));
    const char *names[] = {"speed", "unknown"};
    // Each of the bits 2, 4 and 8 is enough for a refusal, and 6 tries two of them together. The
    // unchanged call count proves that the flags are tested before the module is entered.
    for (RTS_UI64 flags : {2u, 4u, 8u, 6u}) {
        const int before = c->Count().calls;
        RTS_I64 res = 0;
        EXPECT_EQ(c->DefineVarList(names, 1, 0, flags, &res), nullptr);
        EXPECT_EQ(res, -2);
        EXPECT_EQ(c->Count().calls, before); /* the module is not asked */
    }
    RTS_I64 res = 0;
    // One unknown name fails the whole list, although "speed" exists. The count of 0 lists at the
    // end shows that nothing half made stays in the module.
    EXPECT_EQ(c->DefineVarList(names, 2, 0, 0, &res), nullptr);
    EXPECT_EQ(res, -1);
    const RTS_UI16 v = 1;
    const void *values[] = {&v, &v};
    EXPECT_EQ(c->WriteVars(names, 2, values, nullptr), -1);
    auto k = c->Count();
    EXPECT_EQ(k.enter, k.leave);
    EXPECT_EQ(k.lists, 0);
}

TEST_F(DirectTest, WithoutTheModule)
{
    // The first pass looks in an existing but empty directory, the second has no directory
    // configured. Both end in init status 2, and later calls return -1 instead of calling through
    // missing functions.
    for (bool withDir : {true, false}) {
        Records r("DIRECT");
        auto c = Make(r, withDir ? ModuleDir(nullptr) : std::string());
        EXPECT_EQ(c->GetInitStatus(), 2);
        EXPECT_EQ(c->CheckProjectIds(), -1);
        RTS_I32 st = 0;
        EXPECT_EQ(c->GetPlcStatus(&st), -1);
        RTS_I64 res = 0;
        const char *names[] = {"speed"};
        EXPECT_EQ(c->DefineVarList(names, 1, 0, 0, &res), nullptr);
        EXPECT_EQ(res, -1);
    }
    EXPECT_EQ(Lines("CPLCComDirect: Can not load RTS <Quorvane.dll>, LastError="), 2u); /* one per connection */
    EXPECT_EQ(Lines("loaded successfully"), 0u);
}

TEST_F(DirectTest, ServicesThisConnectionDoesNotOffer)
{
    tmp_.Write("host.txt", "data");
    Records r("DIRECT");
    auto c = Make(r, ModuleDir("full"));
    RTS_UI8 *reply = nullptr;
    RTS_UI64 n = 0;
    const RTS_UI8 req[] = {0x10};
    EXPECT_EQ(c->SendService(req, 1, &reply, &n), -1);
    EXPECT_EQ(c->ReadV2DevInfo(), -1);
    RTS_I32 res = 0;
    // The upload reports its failure only in res while returning 0, unlike the download, which
    // fails in both. No host file may be left behind.
    EXPECT_EQ(c->UploadFile("plc.txt", tmp_.Path("up.txt").c_str(), &res, 0), 0);
    EXPECT_EQ(res, -1);
    EXPECT_FALSE(tmp_.Exists("up.txt"));
    EXPECT_EQ(c->DownloadFile(tmp_.Path("host.txt").c_str(), "plc.txt", &res, 0), -1);
    EXPECT_EQ(res, -1);
    EXPECT_EQ(c->FileRename("a", "b", &res), -1);
    EXPECT_EQ(c->FileDelete("a", &res), -1);
    EXPECT_EQ(c->ReloadBootproject(&res), -1);
    PlcPrjInfo *info = nullptr;
    PlcDeviceInfo *dev = nullptr;
    EXPECT_EQ(c->GetPrjInfo3(&info), -2);
    EXPECT_EQ(c->GetDeviceInfo(&dev), -2);
}

/* Runs as a test of its own with the stand-in's folder on the loader path (see CMakeLists.txt). */
TEST(PLCComDirectLoaderPath, FoundByItsBareName)
{
#ifdef RTS_TSAN_BUILD
    // This test does not use the fixture, so the skip in SetUp() does not reach it and is repeated
    // here.
    GTEST_SKIP() << "the module is loaded with RTLD_DEEPBIND, which ThreadSanitizer refuses";
#endif
    if (getenv("RTS_QUORVANE_ON_PATH") == nullptr)
        GTEST_SKIP() << "needs the module on the loader path: run as CmpKelvorinth.DirectModuleOnTheLoaderPath";
    // Make() is left out on purpose: it would replace the module directory in the configuration,
    // while this test needs the loader to find the file by name.
    Records r("DIRECT");
    TestDirect c(&r.cfg, &r.dev, nullptr);
    EXPECT_EQ(c.GetInitStatus(), 0);
    EXPECT_EQ(c.GetProjectId(), kIdentity);
}
