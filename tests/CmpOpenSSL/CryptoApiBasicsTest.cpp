// Byte strings, key records, random numbers, Base64 and key objects of the crypto API.
#include "CryptoApiFixture.h"

#include <string.h>

#include <set>
#include <thread>

namespace {

using CryptoApiBase64 = CryptoApiTest;
using CryptoApiByteStrings = CryptoApiTest;
using CryptoApiKeys = CryptoApiTest;
using CryptoApiRandom = CryptoApiTest;

// Calls the basic functions of the crypto API with good and bad arguments and compares result
// codes, lengths and buffer contents. The suite names are aliases of one fixture, whose SetUp
// brings the component up once, so each test starts from the operational state. In, Out and SymKey
// lend buffers they own to the API, and KeyObj releases its key at the end of the scope; plain key
// records are released by hand. The table of key objects and the source of key ids are shared by
// the whole process, so a test that swaps the source must put it back.
TEST_F(CryptoApiByteStrings, InitForms)
{
    RTS_UI8 buf[32];
    RtsByteString bs;
    EXPECT_EQ(CryptoRtsByteStringInit(nullptr), ERR_PARAMETER);
    EXPECT_EQ(CryptoRtsByteStringInit3(nullptr, 4, buf, 0), ERR_PARAMETER);
    // The last argument asks for allocation. Without it a length of 32 needs an area, and with it
    // a length of 0 leaves nothing to allocate, so both calls are refused.
    EXPECT_EQ(CryptoRtsByteStringInit3(&bs, 32, nullptr, 0), ERR_PARAMETER);
    EXPECT_EQ(CryptoRtsByteStringInit3(&bs, 0, nullptr, 1), ERR_PARAMETER);
    // The test has given bs no value so far: a refused call must itself leave the data pointer
    // null.
    EXPECT_EQ(bs.pByData, nullptr);

    ASSERT_EQ(CryptoRtsByteStringInit3(&bs, 32, buf, 0), ERR_OK);
    EXPECT_EQ(bs.ui32Len, 32u);
    EXPECT_EQ(bs.ui32MaxLen, 32u);
    EXPECT_EQ(bs.pByData, buf);
    EXPECT_EQ(bs.bAllocated, 0);
    // Init3 counts a caller's area as filled (length 32), while Init2 takes the same area as empty
    // (length 0).
    ASSERT_EQ(CryptoRtsByteStringInit2(&bs, 32, buf), ERR_OK);
    EXPECT_EQ(bs.ui32Len, 0u);
    ASSERT_EQ(CryptoRtsByteStringExit(&bs), ERR_OK); /* the caller's area stays */
    EXPECT_EQ(bs.pByData, nullptr);

    // An area allocated by the call starts empty, with length 0, capacity 32 and all bytes zero,
    // and belongs to the byte string until Exit.
    ASSERT_EQ(CryptoRtsByteStringInit3(&bs, 32, nullptr, 1), ERR_OK);
    ASSERT_NE(bs.pByData, nullptr);
    EXPECT_EQ(bs.bAllocated, 1);
    EXPECT_EQ(bs.ui32Len, 0u);
    EXPECT_EQ(bs.ui32MaxLen, 32u);
    EXPECT_EQ(Bytes(bs.pByData, bs.pByData + 32), Bytes(32, 0));
    EXPECT_EQ(CryptoRtsByteStringExit(&bs), ERR_OK);
    EXPECT_EQ(bs.pByData, nullptr);
    EXPECT_EQ(bs.ui32MaxLen, 0u);
    EXPECT_EQ(CryptoRtsByteStringExit(nullptr), ERR_PARAMETER);
}

TEST_F(CryptoApiByteStrings, Compare)
{
    In a(Bytes{1, 2, 3}), b(Bytes{1, 2, 4}), shorter(Bytes{1, 2});
    RtsByteString empty1 = {}, empty2 = {};
    // Claims three bytes but has no area, so a comparison must answer without reading the data.
    RtsByteString noData = {3, 3, nullptr, 0};
    EXPECT_EQ(CryptoRtsByteStringCompare(nullptr, &a.bs), 1);
    EXPECT_EQ(CryptoRtsByteStringCompare(&a.bs, &a.bs), 0);
    // {1, 2} is a prefix of {1, 2, 3}, so the length alone decides here.
    EXPECT_EQ(CryptoRtsByteStringCompare(&shorter.bs, &a.bs), -1);
    EXPECT_EQ(CryptoRtsByteStringCompare(&a.bs, &shorter.bs), 1);
    EXPECT_EQ(CryptoRtsByteStringCompare(&empty1, &empty2), 0);
    EXPECT_EQ(CryptoRtsByteStringCompare(&a.bs, &noData), 1);
    // With equal lengths the first differing byte decides, here 3 against 4. Only the sign of the
    // result is checked, not its size.
    EXPECT_LT(CryptoRtsByteStringCompare(&a.bs, &b.bs), 0);
    EXPECT_GT(CryptoRtsByteStringCompare(&b.bs, &a.bs), 0);
}

TEST_F(CryptoApiKeys, InitAndExitOfBothKinds)
{
    RtsCryptoKey key;
    RtsCryptoKeyValue v = {};
    EXPECT_EQ(CryptoKeyInit(nullptr, v, 0), ERR_PARAMETER);
    EXPECT_EQ(CryptoKeyInit(&key, v, 2), ERR_PARAMETER);
    ASSERT_EQ(CryptoRtsByteStringInit3(&v.byteString, 16, nullptr, 1), ERR_OK);
    ASSERT_EQ(CryptoKeyInit(&key, v, RTS_CRYPTO_KEY_BYTES), ERR_OK);
    // The key takes over the pointer and does not copy the bytes. CryptoKeyExit then frees the
    // area, so v must not be released as well.
    EXPECT_EQ(key.value.byteString.pByData, v.byteString.pByData);
    EXPECT_EQ(CryptoKeyExit(&key), ERR_OK); /* frees the owned area (the pool check at exit would see a leak) */
    EXPECT_EQ(key.ui32Kind, 0u);
    EXPECT_EQ(key.value.byteString.pByData, nullptr);
    EXPECT_EQ(CryptoKeyExit(nullptr), ERR_PARAMETER);

    KeyObj a, b;
    ASSERT_EQ(CryptoGenerateAsymmetricKeyPair(Algo(0x7001), 0, &a.key, 0), ERR_OK);
    ASSERT_EQ(CryptoGenerateAsymmetricKeyPair(Algo(0x7001), 0, &b.key, 0), ERR_OK);
    EXPECT_EQ(a.key.ui32Kind, RTS_CRYPTO_KEY_OBJECT);
    EXPECT_NE(a.key.value.ui64KeyId, b.key.value.ui64KeyId);
    EXPECT_NE(a.key.value.ui64KeyId, CRYPTO_INVALID_KEY_ID);
    // Starts at a value that is neither 0 nor 1, so the 0 expected below proves that the call
    // wrote it. The pair was generated with 0 as its last argument.
    RTS_UI32 exportable = 7;
    EXPECT_NE(CmpOpenSSLGetKey(&a.key, &exportable), nullptr);
    EXPECT_EQ(exportable, 0u);
    // Copies only the record with the id, not the key object. Once a.key is released, the copy
    // holds a stale id that each lookup must refuse, while b.key stays valid.
    RtsCryptoKey copy = a.key;
    ASSERT_EQ(CryptoKeyExit(&a.key), ERR_OK);
    EXPECT_EQ(CmpOpenSSLGetKey(&copy, nullptr), nullptr);
    EXPECT_EQ(CmpOpenSSLFindKey(&copy), nullptr);
    EXPECT_EQ(CmpOpenSSLRemoveKey(&copy), ERR_INVALID_HANDLE);
    EXPECT_EQ(CryptoKeyExit(&copy), ERR_OK); /* an id no longer in the table is ignored */
    EXPECT_NE(CmpOpenSSLGetKey(&b.key, nullptr), nullptr);
}

TEST_F(CryptoApiKeys, AsymmetricKeyLength)
{
    RTS_RESULT r = ERR_FAILED;
    // A copy of the shared record. It is not released here, because the other tests still use the
    // key object behind it.
    RtsCryptoKey rsa = SharedRsaKey();
    EXPECT_EQ(CryptoGetAsymmetricKeyLength(&rsa, &r), 2048u);
    EXPECT_EQ(r, ERR_OK);
    KeyObj x;
    ASSERT_EQ(CryptoGenerateAsymmetricKeyPair(Algo(0x7001), 0, &x.key, 0), ERR_OK);
    // The length is 253 bits, not the 256 that the 32 raw bytes would suggest.
    EXPECT_EQ(CryptoGetAsymmetricKeyLength(&x.key, &r), 253u);
    SymKey sym(Seq(16));
    // A key of plain bytes has no asymmetric length: the result is 0 and the reason is in r.
    EXPECT_EQ(CryptoGetAsymmetricKeyLength(&sym.key, &r), 0u);
    EXPECT_EQ(r, ERR_PARAMETER);
}

int g_draws = 0;
// Reports failure and leaves the buffer alone.
int FailingDraw(unsigned char *, int)
{
    g_draws++;
    return 0;
}
// Reports success but gives the same unusable value each time, so a retry loop that looked only at
// the return code would never end.
int ConstantDraw(unsigned char *p, int n)
{
    g_draws++;
    memset(p, 0xFF, static_cast<size_t>(n)); /* all bits set: never an id */
    return 1;
}

// Swaps the source of key ids for one that can't deliver, then checks that the id function gives
// up after a bounded number of draws and that an import passes the failure on.
TEST_F(CryptoApiKeys, FailingGeneratorGivesNoIdAndAZeroedKey)
{
    for (PF_CRYPTO_DRAW draw : {FailingDraw, ConstantDraw}) {
        CryptoSetKeyIdSource(draw);
        g_draws = 0;
        EXPECT_EQ(CmpOpenSSLNewKeyId(), CRYPTO_INVALID_KEY_ID);
        EXPECT_GT(g_draws, 1);
        EXPECT_LE(g_draws, 64); /* bounded */
        RtsCryptoKey key;
        // Filled with a pattern so that the comparison with a zeroed record shows whether the
        // failed import really cleared it.
        memset(&key, 0x5A, sizeof(key));
        In raw(Seq(32));
        EXPECT_EQ(CryptoImportRawAsymmetricKey(Algo(0x7001), &raw.bs, 1, &key), ERR_FAILED);
        RtsCryptoKey zero = {};
        EXPECT_EQ(memcmp(&key, &zero, sizeof(key)), 0);
    }
    // Null brings back the normal source, as the next line proves. The loop uses only EXPECT
    // checks, which don't leave the test, so a failed check can't skip this reset.
    CryptoSetKeyIdSource(nullptr);
    EXPECT_NE(CmpOpenSSLNewKeyId(), CRYPTO_INVALID_KEY_ID);
}

TEST_F(CryptoApiKeys, KeyObjectsFromSeveralTasksAtOnce)
{
    constexpr int kThreads = 4, kKeys = 40;
    // Sized before the threads start. Each thread changes only its own element, so the vectors
    // need no lock and the API alone is under contention.
    std::vector<std::vector<RtsCryptoKey>> made(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&made, t] {
            In raw(Seq(32, static_cast<RTS_UI8>(t)));
            for (int i = 0; i < kKeys; i++) {
                RtsCryptoKey k = {};
                if (CryptoImportRawAsymmetricKey(Algo(0x7001), &raw.bs, 0, &k) == ERR_OK)
                    made[t].push_back(k);
                // At i = 1 the key just made is released, at i = 3 the next, and so on, so the
                // keys of the even rounds 0, 2 to 38 stay: 20 for each thread.
                if (i % 2 == 1) { /* release every other key while the others register */
                    CryptoKeyExit(&made[t].back());
                    made[t].pop_back();
                }
            }
        });
    }
    for (auto &th : threads)
        th.join();
    std::set<RTS_UI64> ids;
    for (auto &keys : made) {
        EXPECT_EQ(keys.size(), size_t(kKeys / 2));
        for (RtsCryptoKey &k : keys) {
            EXPECT_NE(CmpOpenSSLGetKey(&k, nullptr), nullptr);
            ids.insert(k.value.ui64KeyId);
        }
    }
    // 4 * 40 / 2 = 80 different ids; a smaller set would mean that two live keys share an id.
    EXPECT_EQ(ids.size(), size_t(kThreads * kKeys / 2));
    for (auto &keys : made)
        for (RtsCryptoKey &k : keys)
            EXPECT_EQ(CryptoKeyExit(&k), ERR_OK);
}

TEST_F(CryptoApiRandom, ArgumentsAndResult)
{
    struct Case {
        int capacity;
        RTS_UI32 n;
        RTS_RESULT expected;
    } cases[] = {
        {-1, 8, ERR_PARAMETER}, {0, 8, ERR_PARAMETER}, {16, 0, ERR_PARAMETER}, {15, 16, ERR_PARAMETER}, {16, 16, ERR_OK}, {16, 8, ERR_OK},
    };
    for (const Case &c : cases) {
        // Filled with zeros, so Wiped can tell that a refused call wrote nothing.
        Out o(c.capacity, 0);
        EXPECT_EQ(CryptoGenerateRandomNumber(c.n, &o.bs), c.expected) << c.capacity << " " << c.n;
        if (c.expected != ERR_OK) {
            EXPECT_EQ(o.bs.ui32Len, 0u);
            EXPECT_TRUE(o.Wiped()); /* untouched */
        } else {
            EXPECT_EQ(o.bs.ui32Len, c.n);
            // Bytes past the requested count must stay as they were: with capacity 16 and n = 8,
            // bytes 8 to 15 are still zero.
            EXPECT_EQ(Bytes(o.buf.begin() + c.n, o.buf.end()), Bytes(o.buf.size() - c.n, 0));
        }
    }
    EXPECT_EQ(CryptoGenerateRandomNumber(4, nullptr), ERR_PARAMETER);
    Out a(16), b(16);
    ASSERT_EQ(CryptoGenerateRandomNumber(16, &a.bs), ERR_OK);
    ASSERT_EQ(CryptoGenerateRandomNumber(16, &b.bs), ERR_OK);
    // Two draws of 16 random bytes are equal by chance only once in 2^128.
    EXPECT_NE(a.Content(), b.Content());
}

TEST_F(CryptoApiBase64, EncodeTable)
{
    // The capacity must hold the text and a terminating zero. "abc" gives 4 characters and needs 5
    // bytes, so 4 is too small; "abcdefg" gives 12 characters and needs 13.
    struct Case {
        std::string in;
        int capacity;
        RTS_RESULT expected;
        std::string text;
    } cases[] = {
        {"abc", 5, ERR_OK, "YWJj"},        {"ab", 5, ERR_OK, "YWI="},       {"a", 5, ERR_OK, "YQ=="},
        {"abc", 4, ERR_BUFFERSIZE, ""},    {"", 8, ERR_PARAMETER, ""},      {"abc", -1, ERR_PARAMETER, ""},
        {"abcdefg", 13, ERR_OK, "YWJjZGVmZw=="},
    };
    for (const Case &c : cases) {
        In in(c.in);
        Out o(c.capacity);
        EXPECT_EQ(CryptoBase64Encode(&in.bs, &o.bs), c.expected) << c.in;
        EXPECT_EQ(o.bs.ui32Len, c.text.size());
        if (c.expected == ERR_OK) {
            EXPECT_EQ(std::string(o.buf.begin(), o.buf.begin() + o.bs.ui32Len), c.text);
            // The terminator lies just past the counted length. Out fills its buffer with 0xEE, so
            // a zero here was written by the call.
            EXPECT_EQ(o.buf[o.bs.ui32Len], 0); /* terminated */
        }
    }
    In in("abc");
    Out used(8);
    used.bs.ui32Len = 1; /* an output must start empty */
    EXPECT_EQ(CryptoBase64Encode(&in.bs, &used.bs), ERR_PARAMETER);
}

TEST_F(CryptoApiBase64, DecodeTable)
{
    // "YWJj" decodes to 3 bytes, yet a capacity of 3 is refused and 4 is enough. Text whose length
    // is no multiple of four, a space, a foreign character or too much padding fails as a whole.
    struct Case {
        std::string in;
        int capacity;
        RTS_RESULT expected;
        std::string bytes;
    } cases[] = {
        {"YWJj", 4, ERR_OK, "abc"},   {"YQ==", 4, ERR_OK, "a"},      {"YWI=", 4, ERR_OK, "ab"},
        {"YWJ", 4, ERR_FAILED, ""},   {"YWJj", 3, ERR_BUFFERSIZE, ""}, {"Y===", 4, ERR_FAILED, ""},
        {"YW J", 4, ERR_FAILED, ""},  {"Y!Jj", 4, ERR_FAILED, ""},   {"", 4, ERR_PARAMETER, ""},
        {"YWJjZGVmZw==", 10, ERR_OK, "abcdefg"},
    };
    for (const Case &c : cases) {
        In in(c.in);
        Out o(c.capacity);
        EXPECT_EQ(CryptoBase64Decode(&in.bs, &o.bs), c.expected) << c.in;
        // The capacity must survive the call, on success and on failure alike.
        EXPECT_EQ(o.bs.ui32MaxLen, static_cast<RTS_UI32>(c.capacity)) << c.in;
        if (c.expected == ERR_OK)
            EXPECT_EQ(std::string(o.buf.begin(), o.buf.begin() + o.bs.ui32Len), c.bytes) << c.in;
        else
            EXPECT_EQ(o.bs.ui32Len, 0u) << c.in;
    }
}

} // namespace
