// The crypto API brought up as the component does it: the settings and file paths in a temporary
// directory, the pools' locking, then the whole component (memory functions, providers, entropy
// provider, every start-up hook) before anything touches the library, and taken down in hook order
// at the end. Helpers for byte strings and keys.
#pragma once

#include <gtest/gtest.h>

#include "CmpSettings.h"
#include "CryptoApiInternal.h"
#include "OpenSSLTestRuntime.h"
#include "SysFile.h"
#include "SysFileInternal.h"
#include "../support/TempDir.h"
#include "../SysSem/LogProbe.h"

#include <unistd.h>

#include <string>
#include <vector>

using Bytes = std::vector<RTS_UI8>;

void ReleaseSharedKeys();

/* The start-up of the whole component in this test process, made by the first crypto API or
   certificate test that runs, before that test touches the library (other tests of this program
   bring the component up their own way); the exit hooks and the check that every key object went
   back run when the program ends. */
class CryptoApiEnvironment : public ::testing::Environment {
public:
    static void Up()
    {
        if (up_)
            return;
        up_ = true;
        ASSERT_FALSE(tmp_.Dir().empty());
        ASSERT_EQ(chdir(tmp_.Dir().c_str()), 0);
        tmp_.Write("Gateway.cfg", "[SysFile]\nFilePath=" + tmp_.Dir() + "\n");
        COMPONENT_INIT_RECORD rec = {};
        ASSERT_EQ(CmpSettings__Entry(&rec), ERR_OK);
        ASSERT_EQ(SettgSetDatabaseName(tmp_.Path("Gateway.cfg").c_str()), ERR_OK);
        ASSERT_EQ(SysFileLoadPathTables(), ERR_OK);
        ASSERT_EQ(SysFileBlacklistCreate(), ERR_OK);
        LogProbeInit();
        ASSERT_EQ(LogSetFilter(nullptr, LOG_ALL), ERR_OK); /* the pool's leak report is a debug entry */
        /* the pools' locking starts first, as at the system's start: without it the component's
           handle pools are made without their locks, and tasks sharing a pool race */
        ASSERT_EQ(CmpMemPool__HookFunction(CH_INIT_SYSTEM, 0, 0), ERR_OK);
        ASSERT_EQ(BringUp(&provider_), ERR_OK);
        ASSERT_EQ(CmpOpenSSLGetState(), CMPOPENSSL_STATE_OPERATIONAL);
    }
    void TearDown() override
    {
        if (!up_)
            return;
        ReleaseSharedKeys();
        RTS_I64 mark = LogProbeMark();
        EXPECT_EQ(TakeDown(), ERR_OK);
        /* every key object a test made went back to the pool */
        EXPECT_FALSE(LogProbeContains(mark, "**** Pool leak: Cmp=CmpOpenSSL"));
    }
    static std::string Dir() { return tmp_.Dir(); }

private:
    static inline TempDir tmp_{"cryptoapi"};
    static inline bool up_ = false;
    static inline FakeProvider provider_;
};

/* Every crypto API test starts from the operational crypto part. */
class CryptoApiTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(CryptoApiEnvironment::Up()); }
};

/* An output byte string over a buffer of the given capacity (no data area when capacity is -1). */
struct Out {
    explicit Out(int capacity, RTS_UI8 fill = 0xEE) : buf(capacity < 0 ? 0 : static_cast<size_t>(capacity), fill)
    {
        bs = {0, static_cast<RTS_UI32>(buf.size()), capacity < 0 ? nullptr : buf.data(), 0};
    }
    Bytes Content() const { return Bytes(buf.begin(), buf.begin() + bs.ui32Len); }
    bool Wiped() const
    {
        for (RTS_UI8 b : buf)
            if (b != 0)
                return false;
        return true;
    }
    Bytes buf;
    RtsByteString bs;
};

/* An input byte string over a copy of the bytes. */
struct In {
    explicit In(const Bytes &b) : buf(b) { bs = {static_cast<RTS_UI32>(buf.size()), static_cast<RTS_UI32>(buf.size()), buf.data(), 0}; }
    explicit In(const std::string &s) : In(Bytes(s.begin(), s.end())) {}
    Bytes buf;
    RtsByteString bs;
};

inline Bytes Seq(size_t n, RTS_UI8 start = 1)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<RTS_UI8>(start + i);
    return b;
}

/* A symmetric or HMAC key over a copy of the bytes. */
struct SymKey {
    explicit SymKey(const Bytes &b) : buf(b)
    {
        key = {};
        key.ui32Kind = RTS_CRYPTO_KEY_BYTES;
        key.value.byteString = {static_cast<RTS_UI32>(buf.size()), static_cast<RTS_UI32>(buf.size()), buf.data(), 0};
    }
    Bytes buf;
    RtsCryptoKey key;
};

/* A key object released at the end of the scope. */
struct KeyObj {
    KeyObj() { key = {}; }
    ~KeyObj() { CryptoKeyExit(&key); }
    KeyObj(const KeyObj &) = delete;
    KeyObj &operator=(const KeyObj &) = delete;
    RtsCryptoKey key;
};

inline RTS_CRYPTO_ALGORITHM Algo(RTS_UI32 id)
{
    RTS_RESULT r = ERR_FAILED;
    RTS_CRYPTO_ALGORITHM h = CryptoGetAlgorithmById(id, &r);
    EXPECT_EQ(r, ERR_OK);
    return h;
}

inline std::string Hex(const Bytes &b)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (RTS_UI8 x : b) {
        s += d[x >> 4];
        s += d[x & 0xF];
    }
    return s;
}

inline Bytes FromHex(const std::string &s)
{
    Bytes b;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        b.push_back(static_cast<RTS_UI8>(std::stoul(s.substr(i, 2), nullptr, 16)));
    return b;
}

/* One exportable 2048-bit RSA key pair shared by the tests (generation is slow). */
const RtsCryptoKey &SharedRsaKey();
