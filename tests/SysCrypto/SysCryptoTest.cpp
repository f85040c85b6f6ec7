// The entropy source: what one entropy request yields, the pool target, the choice of source, the
// stop after a refused add, the entropy file (mode 0600, at most eight 256-byte slots), and the
// provider handed to the registration the crypto component names. The kernel's pool is a fake
// here: tests never feed it.
#include <gtest/gtest.h>

#include "SysCryptoInternal.h"
#include "CmpMemPool.h"
#include "CmpOpenSSL.h"
#include "../SysSem/SettingsFile.h"
#include "../SysSem/LogProbe.h"
#include "../support/HostileFiles.h"

#include <errno.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

struct CryptoEnv : ::testing::Environment {
    void SetUp() override { CmpMemPool__HookFunction(CH_INIT_SYSTEM, 0, 0); }
};
const auto *g_env = ::testing::AddGlobalTestEnvironment(new CryptoEnv);

int g_count = 0;              /* the fake pool's entropy in bits */
int g_addErrno = 0;
std::vector<int> g_adds;      /* byte counts of the adds */

int FakeCount() { return g_count; }
int FakeAdd(const SYSCRYPTO_ADD_ENTROPY *p)
{
    EXPECT_EQ(p->iEntropyBits, 8 * p->iByteCount);
    g_adds.push_back(p->iByteCount);
    if (g_addErrno == 0)
        g_count += p->iEntropyBits;
    return g_addErrno;
}
long FakeGetRandom(void *buf, RTS_SIZE n, unsigned int flags)
{
    return getrandom(buf, n, flags);
}

class CryptoTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/syscrypto_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        poolSize_ = dir_ + "/poolsize";
        source_ = dir_ + "/hwrng";
        std::ofstream(poolSize_) << "4096\n";
        g_count = 0;
        g_addErrno = 0;
        g_adds.clear();
        SetOps(dir_ + "/missing-hwrng");
    }
    void TearDown() override
    {
        if (hook_ != nullptr)
            hook_(CH_EXIT, 0, 0);
        settings_.reset();
        SysCryptoSetOsOps(nullptr);
        std::string cmd = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    void SetOps(const std::string &defaultSource)
    {
        defaultSource_ = defaultSource;
        ops_ = {FakeCount, FakeAdd, FakeGetRandom, poolSize_.c_str(), defaultSource_.c_str()};
        SysCryptoSetOsOps(&ops_);
    }
    void Start(const std::string &cfg)
    {
        if (hook_ != nullptr)
            hook_(CH_EXIT, 0, 0);
        settings_.reset(); /* one store at a time */
        settings_ = std::make_unique<SettingsFile>("[SysCrypto]\n" + cfg);
        ASSERT_EQ(settings_->Result(), ERR_OK);
        COMPONENT_INIT_RECORD rec = {};
        ASSERT_EQ(SysCrypto__Entry(&rec), ERR_OK);
        hook_ = rec.pfHookFunction;
        ASSERT_EQ(hook_(CH_INIT, 0, 0), ERR_OK);
    }
    std::string dir_, poolSize_, source_, defaultSource_;
    SYSCRYPTO_OS_OPS ops_ = {};
    std::unique_ptr<SettingsFile> settings_;
    PF_HOOK_FUNCTION hook_ = nullptr;
};

TEST_F(CryptoTest, OneRequestYieldsAtMost256Bytes)
{
    std::vector<RTS_UI8> buf(1000, 0);
    RTS_UI64 bits = 0;
    EXPECT_EQ(SysCryptoGetEntropy(nullptr, buf.data(), 1000, &bits), ERR_OK); /* before init: "/dev/urandom" */
    EXPECT_EQ(bits, 2048u);
    Start("Linux.GenerateEntropy=0\n");
    Start("");
    std::fill(buf.begin(), buf.end(), 0);
    EXPECT_EQ(SysCryptoGetEntropy(nullptr, buf.data(), 1000, &bits), ERR_OK); /* getrandom */
    EXPECT_EQ(bits, 2048u);
    EXPECT_EQ(std::count(buf.begin() + 256, buf.end(), 0), 744);
    EXPECT_EQ(SysCryptoGetEntropy(nullptr, buf.data(), 8, &bits), ERR_OK);
    EXPECT_EQ(bits, 64u);
    EXPECT_EQ(SysCryptoGetEntropy(nullptr, nullptr, 8, &bits), ERR_PARAMETER);
    EXPECT_EQ(SysCryptoGetEntropy(nullptr, buf.data(), 8, nullptr), ERR_PARAMETER);
    EXPECT_EQ(SysCryptoGetEntropy(nullptr, buf.data(), 0, &bits), ERR_PARAMETER);
}

TEST_F(CryptoTest, TargetFromThePoolSizeOrTheSetting)
{
    struct {
        const char *pool;
        const char *cfg;
        RTS_I32 target;
    } rows[] = {{"4096\n", "", 1024}, {"256\n", "", 128}, {"4096\n", "Linux.MinimalEntropy=300\n", 300},
                {"4096\n", "Linux.MinimalEntropy=0\n", 1024}, {"junk\n", "", 1024}, {nullptr, "", 1024}};
    for (const auto &r : rows) {
        if (r.pool != nullptr)
            std::ofstream(poolSize_) << r.pool;
        else
            unlink(poolSize_.c_str());
        g_count = 1 << 20; /* full: no feeding */
        Start(r.cfg);
        EXPECT_EQ(SysCryptoGetTarget(), r.target) << (r.pool ? r.pool : "none") << r.cfg;
    }
}

TEST_F(CryptoTest, SourceChoice)
{
    g_count = 1 << 20;
    /* no key, default device missing: "/dev/urandom" is probed and used */
    Start("");
    EXPECT_STREQ(SysCryptoGetSource(), "/dev/urandom");
    /* a configured device that is missing: no source at all */
    Start("Linux.EntropySource=" + dir_ + "/nothing\n");
    EXPECT_FALSE(SysCryptoSourceAvailable());
    /* a default device with data is used */
    std::ofstream(source_) << std::string(600, 'r');
    SetOps(source_);
    Start("");
    EXPECT_STREQ(SysCryptoGetSource(), source_.c_str());
}

TEST_F(CryptoTest, FeedingFromTheSourceUntilTheTarget)
{
    std::ofstream(source_) << std::string(4096, 'r');
    SetOps(source_);
    g_count = 0;
    Start("Linux.MinimalEntropy=600\n");
    /* 256-byte adds of 2048 bits each: one reaches 600 bits */
    EXPECT_EQ(g_adds, std::vector<int>{256});
}

TEST_F(CryptoTest, RefusedAddStopsTheFeedingForGood)
{
    g_addErrno = EPERM;
    Start("");
    EXPECT_EQ(g_adds.size(), 1u); /* source /dev/urandom: the first add is refused */
    EXPECT_FALSE(SysCryptoGenerationOn());
    for (int i = 0; i < 300; i++)
        hook_(CH_COMM_CYCLE, 0, 0);
    EXPECT_EQ(g_adds.size(), 1u);
}

TEST_F(CryptoTest, EntropyFileFeedsTheStartAndHoldsAtMostEightSlots)
{
    std::string seed = dir_ + "/seed";
    std::ofstream(seed) << std::string(600, 's');
    chmod(seed.c_str(), 0644);
    g_count = 0;
    Start("Linux.EntropySource=" + dir_ + "/nothing\nLinux.EntropyFile=" + seed + "\nLinux.MinimalEntropy=100000\n");
    /* generator (256 bytes), then the file in chunks: 256, 256, 88, and the end adds nothing */
    EXPECT_EQ(g_adds, (std::vector<int>{256, 256, 256, 88}));
    struct stat st = {};
    ASSERT_EQ(stat(seed.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0); /* emptied for writing */

    hook_(CH_COMM_CYCLE, 0, 0); /* the first cycle already saves slot 0 */
    ASSERT_EQ(stat(seed.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 256);
    for (int cycle = 1; cycle <= 9 * 10000; cycle++) {
        hook_(CH_COMM_CYCLE, 0, 0);
        ASSERT_EQ(stat(seed.c_str(), &st), 0);
        ASSERT_LE(st.st_size, 2048);
    }
    EXPECT_EQ(st.st_size, 2048);
}

TEST_F(CryptoTest, EntropyFileCreatedPrivate)
{
    std::string seed = dir_ + "/new-seed";
    g_count = 1 << 20;
    Start("Linux.EntropyFile=" + seed + "\n");
    struct stat st = {};
    ASSERT_EQ(stat(seed.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(CryptoTest, EntropyFileThatIsALinkIsNeitherFollowedNorChanged)
{
    LogProbeInit();
    std::string victim = dir_ + "/victim";
    std::ofstream(victim) << "not seed material\n";
    chmod(victim.c_str(), 0644);
    std::string seed = dir_ + "/seed";
    ASSERT_EQ(symlink(victim.c_str(), seed.c_str()), 0);
    g_count = 1 << 20;
    RTS_I64 mark = LogProbeMark();
    Start("Linux.EntropyFile=" + seed + "\n");
    for (int i = 0; i < 3; i++)
        hook_(CH_COMM_CYCLE, 0, 0);
    struct stat st = {};
    ASSERT_EQ(stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    std::ifstream in(victim);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "not seed material\n");
    ASSERT_EQ(lstat(seed.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(hostile::LogLines(mark, "is a symbolic link"), 1);
}

TEST(SysCryptoInstance, ProviderAndInterfaces)
{
    RTS_RESULT r = 99;
    EXPECT_EQ(SysCrypto__CreateInstance(0x210, &r), nullptr);
    EXPECT_EQ(r, ERR_FAILED);

    COMPONENT_INIT_RECORD rec = {};
    ASSERT_EQ(SysCrypto__Entry(&rec), ERR_OK);
    EXPECT_EQ(rec.CmpId, 0x141u);
    ASSERT_EQ(rec.pfHookFunction(CH_INIT_SYSTEM, 0, 0), ERR_OK);
    const CRYPTO_PROVIDER *p = SysCryptoGetProvider();
    EXPECT_EQ(p->ulSize, 32u);
    EXPECT_EQ(p->cmpId, 0x141u);
    EXPECT_EQ(p->ulReserved, 16u);
    EXPECT_EQ(p->ulVersion, 0x03051500u);
    EXPECT_EQ(p->ulFlags, 1u);
    ASSERT_NE(p->pIEntropy, nullptr);
    RTS_UI8 buf[8];
    RTS_UI64 bits = 0;
    EXPECT_EQ(p->pIEntropy->pfGetEntropy(p->pIEntropy->hInstance, buf, 8, &bits), ERR_OK);
    EXPECT_EQ(bits, 64u);

    /* The instance begins with the common head: the manager finds the query function in the
       fifth pointer-sized field, and every answered query adds a reference. */
    void *pInst = SysCrypto__CreateInstance(CLASSID_CSysCrypto, &r);
    ASSERT_EQ(pInst, p->pIEntropy->hInstance);
    auto *pHead = static_cast<CLASS_INSTANCE_HEAD *>(pInst);
    EXPECT_EQ(pHead->ClassId, CLASSID_CSysCrypto);
    EXPECT_EQ(pHead->iRefCount, 3); /* the component's own, its provider interface's and this handle's */
    typedef void *(*PF_QUERY)(void *, ITFID, RTS_RESULT *);
    PF_QUERY query = reinterpret_cast<PF_QUERY>(static_cast<void **>(pInst)[4]);
    ASSERT_NE(query, nullptr);
    EXPECT_EQ(query(pInst, ITFID_ICmpBase, &r), pInst);
    EXPECT_EQ(query(pInst, ITFID_ISysCryptoEntropy, &r), p->pIEntropy);
    EXPECT_EQ(query(pInst, 5, &r), nullptr);
    EXPECT_EQ(r, ERR_FAILED);
    EXPECT_EQ(pHead->iRefCount, 5);
    EXPECT_EQ(pHead->Release(pInst), 4);
    EXPECT_EQ(pHead->Release(pInst), 3);
    EXPECT_EQ(SysCrypto__DeleteInstance(pInst), ERR_OK);
    EXPECT_EQ(pHead->iRefCount, 2);

    /* The crypto component names where the record goes; CH_POST_INIT hands it over, and without
       such a name nothing is handed. */
    static std::vector<const void *> s_handed;
    SysCryptoSetProviderSink([](const void *pProvider) -> RTS_RESULT {
        s_handed.push_back(pProvider);
        return ERR_OK;
    });
    ASSERT_EQ(rec.pfHookFunction(CH_POST_INIT, 0, 0), ERR_OK);
    ASSERT_EQ(s_handed.size(), 1u);
    EXPECT_EQ(s_handed[0], p);
    SysCryptoSetProviderSink(nullptr);
    ASSERT_EQ(rec.pfHookFunction(CH_POST_INIT, 0, 0), ERR_OK);
    EXPECT_EQ(s_handed.size(), 1u);
    EXPECT_EQ(CryptoRegisterProvider(p), ERR_FAILED); /* the crypto component takes none before its CH_INIT */
    ASSERT_EQ(rec.pfHookFunction(CH_EXIT_SYSTEM, 0, 0), ERR_OK);
    EXPECT_EQ(SysCryptoGetProvider()->pIEntropy, nullptr);
    EXPECT_EQ(pHead->iRefCount, 0); /* the last reference cleared the instance */
    EXPECT_EQ(static_cast<void **>(pInst)[4], nullptr);
    EXPECT_EQ(SysCrypto__DeleteInstance(pInst), ERR_PARAMETER);
}

} // namespace
