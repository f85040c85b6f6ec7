// Ciphers, hashes, HMAC and key derivation of the crypto API: sizes, argument checks, wiping of
// failed outputs, published test vectors.
#include "CryptoApiFixture.h"

#include <openssl/err.h>

namespace {

using CryptoApiCipher = CryptoApiTest;
using CryptoApiDerive = CryptoApiTest;
using CryptoApiHash = CryptoApiTest;
using CryptoApiHmac = CryptoApiTest;

// One cipher call: the row's id, the plaintext length, the padding flag and the ciphertext length
// expected from them.
struct SizeCase {
    RTS_UI32 id;
    size_t plain;
    RTS_I32 padding;
    RTS_UI32 size;
};

TEST_F(CryptoApiCipher, OutputSizesAndRoundTripOfEveryCipher)
{
    // With padding, a CBC row grows to the next full block and gains at least one byte: 5 becomes
    // 16, 17 becomes 32, and 32 becomes 48 because a whole block is added. Without padding 32
    // stays 32. Rows with block size 1 keep the length whatever the flag says.
    const SizeCase cases[] = {
        {0x1001, 32, 1, 48}, {0x1001, 32, 0, 32}, {0x1001, 5, 1, 16}, {0x1001, 0, 1, 16}, {0x1006, 5, 1, 5},
        {0x1006, 5, 0, 5},   {0x1002, 7, 1, 7},   {0x1003, 17, 1, 32}, {0x1004, 8, 1, 16}, {0x1005, 33, 0, 33},
    };
    for (const SizeCase &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.id << std::dec << " plain " << c.plain << " padding " << c.padding);
        RTS_RESULT r;
        RtsCryptoAlgorithm *row = CryptoGetAlgorithmInfo(Algo(c.id), &r);
        ASSERT_NE(row, nullptr);
        // Key and IV take their lengths from the row, so a new case needs no lengths of its own.
        SymKey key(Seq(row->ui32KeyOrDigestSize, 0x40));
        In iv(Seq(row->ui32IvLength, 0x80));
        In plain(Seq(c.plain));
        Out query(-1);
        // This first call serves as a size query: it succeeds and leaves the needed length in
        // ui32Len.
        ASSERT_EQ(CryptoSymmetricEncrypt(Algo(c.id), &plain.bs, &key.key, &iv.bs, c.padding, &query.bs), ERR_OK);
        EXPECT_EQ(query.bs.ui32Len, c.size);
        // One byte less than needed must fail; the output is not cut short.
        Out small(static_cast<int>(c.size) - 1);
        if (c.size > 0) {
            EXPECT_EQ(CryptoSymmetricEncrypt(Algo(c.id), &plain.bs, &key.key, &iv.bs, c.padding, &small.bs), ERR_FAILED);
        }
        // The 8 spare bytes show that ui32Len reports the bytes written and not the capacity.
        Out cipher(static_cast<int>(c.size) + 8);
        ASSERT_EQ(CryptoSymmetricEncrypt(Algo(c.id), &plain.bs, &key.key, &iv.bs, c.padding, &cipher.bs), ERR_OK);
        EXPECT_EQ(cipher.bs.ui32Len, c.size);
        In back(cipher.Content());
        Out decrypted(static_cast<int>(c.size));
        ASSERT_EQ(CryptoSymmetricDecrypt(Algo(c.id), &back.bs, &key.key, &iv.bs, c.padding, &decrypted.bs), ERR_OK);
        // For padded rows the plaintext is shorter than the buffer, for example 5 bytes out of a
        // 16-byte ciphertext, so decryption has to set the length after removing the padding.
        EXPECT_EQ(decrypted.Content(), plain.buf);
    }
}

TEST_F(CryptoApiCipher, EncryptInPlace)
{
    SymKey key(Seq(16));
    In iv(Seq(16, 9));
    Bytes area(48, 0);
    Bytes plain = Seq(32);
    std::copy(plain.begin(), plain.end(), area.begin());
    // Length 32 and capacity 48: the padding adds a full block to the 32 bytes, so the buffer
    // needs 16 bytes behind the plaintext.
    RtsByteString bs = {32, 48, area.data(), 0};
    // The same record is input and output. Its ui32Len is the plaintext length on entry and the
    // ciphertext length on return.
    ASSERT_EQ(CryptoSymmetricEncrypt(Algo(0x1001), &bs, &key.key, &iv.bs, 1, &bs), ERR_OK);
    EXPECT_EQ(bs.ui32Len, 48u);
    In cipher(area);
    Out back(48);
    ASSERT_EQ(CryptoSymmetricDecrypt(Algo(0x1001), &cipher.bs, &key.key, &iv.bs, 1, &back.bs), ERR_OK);
    EXPECT_EQ(back.Content(), plain);
}

TEST_F(CryptoApiCipher, BadKeysIvsAndLengths)
{
    In plain(Seq(16));
    In iv16(Seq(16)), iv8(Seq(8));
    SymKey k15(Seq(15)), k16(Seq(16)), k32(Seq(32));
    // A copy of the shared key record, needed because the table takes a non-const pointer. It is
    // not passed to CryptoKeyExit here, since ReleaseSharedKeys does that for the shared key.
    RtsCryptoKey object = SharedRsaKey();
    struct Case {
        const char *what;
        RTS_UI32 id;
        RtsCryptoKey *key;
        RtsByteString *iv;
        RTS_RESULT expected;
    } cases[] = {
        {"15-byte AES-128 key", 0x1001, &k15.key, &iv16.bs, ERR_PARAMETER},
        {"8-byte IV for AES-256-CTR", 0x1005, &k32.key, &iv8.bs, ERR_PARAMETER},
        {"key object for a cipher", 0x1001, &object, &iv16.bs, ERR_PARAMETER},
        {"AES-256 key for AES-128", 0x1001, &k32.key, &iv16.bs, ERR_PARAMETER},
        {"hash row", 0x3004, &k16.key, &iv16.bs, ERR_INVALID_HANDLE},
    };
    // Key and IV lengths must match the row exactly: a 32-byte key is refused for AES-128, not
    // truncated. Both directions have to give the same result.
    for (const Case &c : cases) {
        Out out(64);
        EXPECT_EQ(CryptoSymmetricEncrypt(Algo(c.id), &plain.bs, c.key, c.iv, 1, &out.bs), c.expected) << c.what;
        EXPECT_EQ(CryptoSymmetricDecrypt(Algo(c.id), &plain.bs, c.key, c.iv, 1, &out.bs), c.expected) << c.what;
    }
    Out out(64);
    // The invalid handle counts as a bad parameter here, while a real row of the wrong class gives
    // ERR_INVALID_HANDLE, as the hash row above shows.
    EXPECT_EQ(CryptoSymmetricEncrypt(RTS_INVALID_HANDLE, &plain.bs, &k16.key, &iv16.bs, 1, &out.bs), ERR_PARAMETER);
    EXPECT_EQ(CryptoSymmetricEncrypt(Algo(0x1001), nullptr, &k16.key, &iv16.bs, 1, &out.bs), ERR_PARAMETER);
    EXPECT_EQ(CryptoSymmetricDecrypt(Algo(0x1001), &plain.bs, &k16.key, nullptr, 1, &out.bs), ERR_PARAMETER);
    In seventeen(Seq(17));
    // 17 bytes are not a multiple of the 16-byte block, so this is refused as an argument error.
    EXPECT_EQ(CryptoSymmetricDecrypt(Algo(0x1001), &seventeen.bs, &k16.key, &iv16.bs, 1, &out.bs), ERR_PARAMETER);
    Out small(15);
    // Too little room is ERR_FAILED and not ERR_PARAMETER: without padding the 16 bytes of input
    // need 16 bytes of output.
    EXPECT_EQ(CryptoSymmetricDecrypt(Algo(0x1001), &plain.bs, &k16.key, &iv16.bs, 0, &small.bs), ERR_FAILED);
}

TEST_F(CryptoApiCipher, BadPaddingWipesTheOutput)
{
    SymKey key(Seq(16)), other(Seq(16, 0x30));
    In iv(Seq(16));
    In plain(Seq(20));
    Out cipher(32);
    ASSERT_EQ(CryptoSymmetricEncrypt(Algo(0x1001), &plain.bs, &key.key, &iv.bs, 1, &cipher.bs), ERR_OK);
    In wrong(cipher.Content());
    /* the wrong key decrypts to garbage whose last block almost never ends in valid padding; the
       few keys that happen to give valid padding are skipped */
    int refused = 0;
    // Tries up to eight keys, starting at 0x30, and stops after three refusals, so a key that
    // happens to fit does not fail the test.
    for (RTS_UI8 k = 0; k < 8 && refused < 3; k++) {
        SymKey guess(Seq(16, static_cast<RTS_UI8>(0x30 + k)));
        // The 0xEE fill makes it visible whether the buffer was really cleared after the failure.
        Out out(32, 0xEE);
        RTS_RESULT r = CryptoSymmetricDecrypt(Algo(0x1001), &wrong.bs, &guess.key, &iv.bs, 1, &out.bs);
        if (r == ERR_OK)
            continue;
        EXPECT_EQ(r, ERR_FAILED);
        EXPECT_EQ(out.bs.ui32Len, 0u);
        // The 20 bytes were padded to two blocks, and the padding is known to be bad only at the
        // last one. Bytes decrypted before that must not stay in the buffer.
        EXPECT_TRUE(out.Wiped());
        EXPECT_EQ(ERR_peek_error(), 0u); /* the library's error queue is left empty */
        refused++;
    }
    EXPECT_EQ(refused, 3);
}

TEST_F(CryptoApiHash, VectorsAndArguments)
{
    In abc("abc");
    Out out(64);
    ASSERT_EQ(CryptoGenerateHash(Algo(0x3004), &abc.bs, &out.bs), ERR_OK);
    EXPECT_EQ(Hex(out.Content()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // A buffer of exactly the digest size is enough, here 20 bytes for SHA1 and below 16 for MD5.
    Out sha1(20);
    ASSERT_EQ(CryptoGenerateHash(Algo(0x3002), &abc.bs, &sha1.bs), ERR_OK);
    EXPECT_EQ(Hex(sha1.Content()), "a9993e364706816aba3e25717850c26c9cd0d89d");
    Out md5(16);
    ASSERT_EQ(CryptoGenerateHash(Algo(0x3001), &abc.bs, &md5.bs), ERR_OK);
    EXPECT_EQ(Hex(md5.Content()), "900150983cd24fb0d6963f7d28e17f72");

    Out short31(31);
    // Unlike the ciphers, which answer ERR_FAILED, the hash reports a buffer that is one byte
    // short as ERR_PARAMETER.
    EXPECT_EQ(CryptoGenerateHash(Algo(0x3004), &abc.bs, &short31.bs), ERR_PARAMETER);
    In empty(Bytes{});
    // Empty input is refused, although SHA-256 itself defines a digest for it.
    EXPECT_EQ(CryptoGenerateHash(Algo(0x3004), &empty.bs, &out.bs), ERR_PARAMETER);
    Out noData(-1);
    // There is no size query for hashes: the kind of output record that the ciphers answer with a
    // length is an error here.
    EXPECT_EQ(CryptoGenerateHash(Algo(0x3004), &abc.bs, &noData.bs), ERR_PARAMETER);
}

TEST_F(CryptoApiHmac, SignAndVerify)
{
    /* RFC 4231, test case 2 */
    SymKey key(Bytes{'J', 'e', 'f', 'e'});
    In data("what do ya want for nothing?");
    Out mac(64);
    ASSERT_EQ(CryptoHMACSign(Algo(0x4004), &data.bs, &key.key, &mac.bs), ERR_OK);
    const Bytes expected = FromHex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_EQ(mac.Content(), expected);

    In good(expected);
    EXPECT_EQ(CryptoHMACVerify(Algo(0x4004), &data.bs, &key.key, &good.bs), ERR_OK);
    Bytes longer = expected;
    longer.push_back(0x99); /* only the digest length is compared */
    In withTail(longer);
    EXPECT_EQ(CryptoHMACVerify(Algo(0x4004), &data.bs, &key.key, &withTail.bs), ERR_OK);
    In shortMac(Bytes(expected.begin(), expected.end() - 1));
    // A MAC shorter than the digest is an argument error and not a wrong signature, so callers can
    // see two different codes.
    EXPECT_EQ(CryptoHMACVerify(Algo(0x4004), &data.bs, &key.key, &shortMac.bs), ERR_PARAMETER);
    // Flips one bit in the first, a middle and the last byte, so a comparison that stops early or
    // skips the end is noticed.
    for (size_t at : {size_t(0), size_t(16), expected.size() - 1}) {
        Bytes off = expected;
        off[at] ^= 1;
        In bad(off);
        EXPECT_EQ(CryptoHMACVerify(Algo(0x4004), &data.bs, &key.key, &bad.bs), ERR_INVALID_SIGNATURE) << at;
    }
    SymKey emptyKey(Bytes{});
    EXPECT_EQ(CryptoHMACSign(Algo(0x4004), &data.bs, &emptyKey.key, &mac.bs), ERR_PARAMETER);
    RtsCryptoKey object = SharedRsaKey();
    EXPECT_EQ(CryptoHMACSign(Algo(0x4004), &data.bs, &object, &mac.bs), ERR_PARAMETER);
    Out small(31);
    EXPECT_EQ(CryptoHMACSign(Algo(0x4004), &data.bs, &key.key, &small.bs), ERR_PARAMETER);
    // Verification takes only rows of the HMAC class; the hash row of the same name and size is
    // refused.
    EXPECT_EQ(CryptoHMACVerify(Algo(0x3004), &data.bs, &key.key, &good.bs), ERR_INVALID_HANDLE);
}

TEST_F(CryptoApiDerive, ExactlyTheOutputCapacity)
{
    In secret("secret"), seed("seed");
    // The capacity decides how much is derived. SHA-256 yields 32 bytes per round, so 48 and 100
    // end in the middle of a block and 1 uses a single byte of it.
    for (int capacity : {1, 48, 100}) {
        Out out(capacity);
        ASSERT_EQ(CryptoDeriveKey(Algo(0x6002), &secret.bs, &seed.bs, nullptr, &out.bs), ERR_OK) << capacity;
        EXPECT_EQ(out.bs.ui32Len, static_cast<RTS_UI32>(capacity));
    }
    /* RFC 7914 test vector 2 */
    In password("password"), salt("NaCl");
    RtsCryptoScryptParams params = {1024, 8, 16};
    Out dk(64);
    ASSERT_EQ(CryptoDeriveKey(Algo(0x6003), &password.bs, &salt.bs, &params, &dk.bs), ERR_OK);
    EXPECT_EQ(Hex(dk.Content()), "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b373162"
                                 "2eaf30d92e22a3886ff109279d9830dac727afb94a83ee6d8360cbdfa2cc0640");

    Out out(32);
    // Scrypt cannot run without its parameters, whereas the P_SHA rows are called with null.
    EXPECT_EQ(CryptoDeriveKey(Algo(0x6003), &password.bs, &salt.bs, nullptr, &out.bs), ERR_PARAMETER);
    In empty(Bytes{});
    EXPECT_EQ(CryptoDeriveKey(Algo(0x6001), &secret.bs, &empty.bs, nullptr, &out.bs), ERR_PARAMETER);
    RTS_UI8 nothing = 0;
    // The record points at a real byte, so only its length is zero and the pointer is not null.
    RtsByteString emptySecret = {0, 1, &nothing, 0}; /* an empty secret is allowed */
    EXPECT_EQ(CryptoDeriveKey(Algo(0x6001), &emptySecret, &seed.bs, nullptr, &out.bs), ERR_OK);
    // The derivation above set the length to 32. The output must come in with length 0, as the
    // used record below shows, or the next call would fail for that reason instead of the bad N.
    out.bs.ui32Len = 0;
    RtsCryptoScryptParams bad = {1000, 8, 1}; /* N must be a power of two */
    EXPECT_EQ(CryptoDeriveKey(Algo(0x6003), &password.bs, &salt.bs, &bad, &out.bs), ERR_FAILED);
    EXPECT_EQ(ERR_peek_error(), 0u);
    Out used(32);
    used.bs.ui32Len = 1;
    EXPECT_EQ(CryptoDeriveKey(Algo(0x6002), &secret.bs, &seed.bs, nullptr, &used.bs), ERR_PARAMETER);
    EXPECT_EQ(CryptoDeriveKey(Algo(0x3004), &secret.bs, &seed.bs, nullptr, &out.bs), ERR_INVALID_HANDLE);
}

} // namespace
