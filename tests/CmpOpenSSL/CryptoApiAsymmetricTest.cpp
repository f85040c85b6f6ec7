// RSA encryption in blocks, signatures, key generation with its minimum, maximum and stop flag,
// key export and import (PEM, DER, raw), X25519 key agreement and stored private keys.
#include "CryptoApiFixture.h"
#include "CmpSecurityManager.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

namespace {

using CryptoApiExport = CryptoApiTest;
using CryptoApiKeygen = CryptoApiTest;
using CryptoApiRawKeys = CryptoApiTest;
using CryptoApiRsa = CryptoApiTest;
using CryptoApiSignature = CryptoApiTest;
using CryptoApiStoredKeys = CryptoApiTest;

RtsCryptoKey Rsa()
{
    return SharedRsaKey();
}

/* The public part of the shared key as a key object of its own (class 2). */
struct PublicRsa : KeyObj {
    PublicRsa()
    {
        RtsCryptoKey k = Rsa();
        Out der(2048);
        EXPECT_EQ(CryptoExportAsymmetricKey(&k, 0, 0, &der.bs), ERR_OK);
        In in(der.Content());
        EXPECT_EQ(CryptoImportAsymmetricKey(&in.bs, 0, 0, &key), ERR_OK);
    }
};

struct BlockCase {
    RTS_UI32 id;
    size_t plain;
    RTS_UI32 cipher;
};

TEST_F(CryptoApiRsa, BlocksOfEveryPaddingRoundTrip)
{
    const BlockCase cases[] = {
        {0x2002, 300, 512}, {0x2002, 214, 256}, {0x2002, 215, 512}, {0x2004, 190, 256}, {0x2004, 191, 512},
        {0x2004, 300, 512}, {0x2003, 245, 256}, {0x2003, 246, 512}, {0x2003, 1000, 1280},
    };
    PublicRsa pub;
    RtsCryptoKey priv = Rsa();
    for (const BlockCase &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.id << std::dec << " plain " << c.plain);
        In plain(Seq(c.plain));
        Out query(-1);
        ASSERT_EQ(CryptoAsymmetricEncrypt(Algo(c.id), &plain.bs, &pub.key, &query.bs), ERR_OK);
        EXPECT_EQ(query.bs.ui32Len, c.cipher);
        Out small(static_cast<int>(c.cipher) - 1);
        EXPECT_EQ(CryptoAsymmetricEncrypt(Algo(c.id), &plain.bs, &pub.key, &small.bs), ERR_BUFFERSIZE);
        Out cipher(static_cast<int>(c.cipher));
        ASSERT_EQ(CryptoAsymmetricEncrypt(Algo(c.id), &plain.bs, &pub.key, &cipher.bs), ERR_OK);
        EXPECT_EQ(cipher.bs.ui32Len, c.cipher);
        In back(cipher.Content());
        Out plainQuery(-1);
        ASSERT_EQ(CryptoAsymmetricDecrypt(Algo(c.id), &back.bs, &priv, &plainQuery.bs), ERR_OK);
        EXPECT_EQ(plainQuery.bs.ui32Len, c.cipher);
        Out tooSmall(static_cast<int>(c.cipher) - 1);
        EXPECT_EQ(CryptoAsymmetricDecrypt(Algo(c.id), &back.bs, &priv, &tooSmall.bs), ERR_BUFFERSIZE);
        Out decrypted(static_cast<int>(c.cipher));
        ASSERT_EQ(CryptoAsymmetricDecrypt(Algo(c.id), &back.bs, &priv, &decrypted.bs), ERR_OK);
        EXPECT_EQ(decrypted.Content(), plain.buf);
    }
}

TEST_F(CryptoApiRsa, RawBlocksAndBadLengths)
{
    PublicRsa pub;
    RtsCryptoKey priv = Rsa();
    Bytes block = Seq(512);
    block[0] = 0; /* each block below the modulus */
    block[256] = 0;
    In plain(block);
    Out cipher(512);
    ASSERT_EQ(CryptoAsymmetricEncrypt(Algo(0x2001), &plain.bs, &pub.key, &cipher.bs), ERR_OK);
    In back(cipher.Content());
    Out decrypted(512);
    ASSERT_EQ(CryptoAsymmetricDecrypt(Algo(0x2001), &back.bs, &priv, &decrypted.bs), ERR_OK);
    EXPECT_EQ(decrypted.Content(), block);

    In notWhole(Seq(100));
    Out out(512, 0xEE);
    EXPECT_EQ(CryptoAsymmetricEncrypt(Algo(0x2001), &notWhole.bs, &pub.key, &out.bs), ERR_FAILED);
    EXPECT_EQ(out.bs.ui32Len, 0u);
    EXPECT_TRUE(out.Wiped());
    EXPECT_EQ(ERR_peek_error(), 0u);
    In ragged(Seq(255));
    EXPECT_EQ(CryptoAsymmetricDecrypt(Algo(0x2002), &ragged.bs, &priv, &out.bs), ERR_FAILED);
    SymKey sym(Seq(16));
    EXPECT_EQ(CryptoAsymmetricEncrypt(Algo(0x2002), &notWhole.bs, &sym.key, &out.bs), ERR_PARAMETER);
    EXPECT_EQ(CryptoAsymmetricEncrypt(Algo(0x5005), &notWhole.bs, &pub.key, &out.bs), ERR_INVALID_HANDLE);
    In empty(Bytes{});
    EXPECT_EQ(CryptoAsymmetricEncrypt(Algo(0x2002), &empty.bs, &pub.key, &out.bs), ERR_PARAMETER);
}

TEST_F(CryptoApiRsa, PkcsV15BadPaddingDependsOnTheLibraryVersion)
{
    RtsCryptoKey priv = Rsa();
    In garbage(Seq(256, 7));
    Out out(256, 0xEE);
    RTS_RESULT r = CryptoAsymmetricDecrypt(Algo(0x2003), &garbage.bs, &priv, &out.bs);
    if (OpenSSL_version_num() >= 0x30200000L) {
        /* implicit rejection: a random plain text instead of an error */
        EXPECT_EQ(r, ERR_OK);
        EXPECT_LE(out.bs.ui32Len, 245u);
    } else {
        EXPECT_EQ(r, ERR_FAILED);
        EXPECT_EQ(out.bs.ui32Len, 0u);
        EXPECT_TRUE(out.Wiped());
    }
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(CryptoApiSignature, SignAndVerifyEveryRow)
{
    PublicRsa pub;
    RtsCryptoKey priv = Rsa();
    In data("the hello challenge");
    for (RTS_UI32 id : {0x5001u, 0x5002u, 0x5005u}) {
        SCOPED_TRACE(testing::Message() << std::hex << id);
        Out noData(-1);
        EXPECT_EQ(CryptoSignatureGenerate(Algo(id), &data.bs, &priv, &noData.bs), ERR_BUFFERSIZE);
        Out small(255);
        EXPECT_EQ(CryptoSignatureGenerate(Algo(id), &data.bs, &priv, &small.bs), ERR_BUFFERSIZE);
        Out sig(300);
        ASSERT_EQ(CryptoSignatureGenerate(Algo(id), &data.bs, &priv, &sig.bs), ERR_OK);
        EXPECT_EQ(sig.bs.ui32Len, 256u);
        In good(sig.Content());
        EXPECT_EQ(CryptoSignatureVerify(Algo(id), &data.bs, &pub.key, &good.bs), ERR_OK);
        Bytes off = sig.Content();
        off[100] ^= 0x10;
        In bad(off);
        EXPECT_EQ(CryptoSignatureVerify(Algo(id), &data.bs, &pub.key, &bad.bs), ERR_INVALID_SIGNATURE);
        In shortSig(Bytes(off.begin(), off.end() - 1));
        EXPECT_EQ(CryptoSignatureVerify(Algo(id), &data.bs, &pub.key, &shortSig.bs), ERR_INVALID_SIGNATURE);
        EXPECT_EQ(ERR_peek_error(), 0u);
    }
    /* PSS is randomised, v1.5 is not */
    Out a(256), b(256);
    ASSERT_EQ(CryptoSignatureGenerate(Algo(0x5005), &data.bs, &priv, &a.bs), ERR_OK);
    ASSERT_EQ(CryptoSignatureGenerate(Algo(0x5005), &data.bs, &priv, &b.bs), ERR_OK);
    EXPECT_NE(a.Content(), b.Content());
    Out c(256), d(256);
    ASSERT_EQ(CryptoSignatureGenerate(Algo(0x5002), &data.bs, &priv, &c.bs), ERR_OK);
    ASSERT_EQ(CryptoSignatureGenerate(Algo(0x5002), &data.bs, &priv, &d.bs), ERR_OK);
    EXPECT_EQ(c.Content(), d.Content());
    In v15(c.Content());
    EXPECT_EQ(CryptoSignatureVerify(Algo(0x5005), &data.bs, &pub.key, &v15.bs), ERR_INVALID_SIGNATURE);
    SymKey sym(Seq(16));
    EXPECT_EQ(CryptoSignatureGenerate(Algo(0x5005), &data.bs, &sym.key, &a.bs), ERR_FAILED);
    EXPECT_EQ(CryptoSignatureVerify(Algo(0x2002), &data.bs, &pub.key, &v15.bs), ERR_INVALID_HANDLE);
}

TEST_F(CryptoApiKeygen, MinimumMaximumAndDefaultLength)
{
    KeyObj k;
    EXPECT_EQ(CryptoGenerateAsymmetricKeyPair(Algo(0x2002), 1024, &k.key, 0), ERR_CRYPTO_LENGTH);
    EXPECT_EQ(CryptoGenerateAsymmetricKeyPair(Algo(0x5005), 16385, &k.key, 0), ERR_CRYPTO_LENGTH);
    EXPECT_EQ(CryptoGenerateAsymmetricKeyPair(Algo(0x5005), 0xFFFFFFFFu, &k.key, 0), ERR_CRYPTO_LENGTH);
    EXPECT_EQ(CryptoGenerateAsymmetricKeyPair(Algo(0x3004), 2048, &k.key, 0), ERR_INVALID_HANDLE);
    EXPECT_EQ(CryptoGenerateAsymmetricKeyPair(Algo(0x2002), 2048, nullptr, 0), ERR_PARAMETER);

    /* the setting is declared with the security settings registry, which may change it at run time */
    RTS_RESULT r = ERR_FAILED;
    RTS_HANDLE hSetting = SecManFindSetting(CMPID_CmpOpenSSL, "SECURITY.RSAMinKeyLen", &r);
    ASSERT_EQ(r, ERR_OK);
    SecurityEditableValue *pValue = SecManGetEditableSetting(hSetting, &r);
    ASSERT_NE(pValue, nullptr);
    EXPECT_EQ(pValue->ulType, SECMAN_TYPE_INTEGER);
    EXPECT_EQ(pValue->defaultValue, 2048u);
    pValue->current = 3072;
    EXPECT_EQ(CmpOpenSSLGetRsaMinKeyLen(), 3072u);
    EXPECT_EQ(CryptoGenerateAsymmetricKeyPair(Algo(0x2002), 2048, &k.key, 0), ERR_CRYPTO_LENGTH);
    pValue->current = 2048;

    ASSERT_EQ(CryptoGenerateAsymmetricKeyPair(Algo(0x2002), 0, &k.key, 0), ERR_OK);
    EXPECT_EQ(CryptoGetAsymmetricKeyLength(&k.key, &r), 2048u);
}

TEST_F(CryptoApiKeygen, StopFlagEndsAGeneration)
{
    KeyObj k;
    CryptoSetStopping(true);
    EXPECT_EQ(CryptoGenerateAsymmetricKeyPair(Algo(0x2002), 2048, &k.key, 0), ERR_FAILED);
    CryptoSetStopping(false);

    /* a long generation in progress stops once the flag is set */
    RTS_RESULT r = ERR_OK;
    std::thread t([&] { r = CryptoGenerateAsymmetricKeyPair(Algo(0x2002), 16384, &k.key, 0); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    CmpOpenSSLCryptoInit(CH_EXIT_COMM, 0, 0);
    t.join();
    CryptoSetStopping(false);
    EXPECT_EQ(r, ERR_FAILED);
    EXPECT_EQ(k.key.ui32Kind, 0u);
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(CryptoApiExport, PemDerAndRawForms)
{
    RtsCryptoKey priv = Rsa();
    for (RTS_I32 pem : {0, 1}) {
        for (RTS_I32 isPrivate : {0, 1}) {
            SCOPED_TRACE(testing::Message() << "pem " << pem << " private " << isPrivate);
            Out query(-1);
            ASSERT_EQ(CryptoExportAsymmetricKey(&priv, pem, isPrivate, &query.bs), ERR_OK);
            ASSERT_GT(query.bs.ui32Len, 200u);
            Out small(static_cast<int>(query.bs.ui32Len) - 1);
            EXPECT_EQ(CryptoExportAsymmetricKey(&priv, pem, isPrivate, &small.bs), ERR_FAILED);
            Out out(static_cast<int>(query.bs.ui32Len));
            ASSERT_EQ(CryptoExportAsymmetricKey(&priv, pem, isPrivate, &out.bs), ERR_OK);
            EXPECT_EQ(out.bs.ui32Len, query.bs.ui32Len);
            std::string text(out.buf.begin(), out.buf.end());
            if (pem) {
                EXPECT_EQ(text.rfind(isPrivate ? "-----BEGIN PRIVATE KEY-----" : "-----BEGIN PUBLIC KEY-----", 0), 0u);
            }
            KeyObj back;
            In in(out.Content());
            ASSERT_EQ(CryptoImportAsymmetricKey(&in.bs, pem, isPrivate, &back.key), ERR_OK);
            RTS_UI32 exportable = 9;
            ASSERT_NE(CmpOpenSSLGetKey(&back.key, &exportable), nullptr);
            EXPECT_EQ(exportable, isPrivate ? 1u : 0u);
            EXPECT_EQ(EVP_PKEY_eq(static_cast<EVP_PKEY *>(CmpOpenSSLGetKey(&back.key, nullptr)),
                                  static_cast<EVP_PKEY *>(CmpOpenSSLGetKey(&priv, nullptr))),
                      1);
        }
    }
    Out rawRsa(-1);
    EXPECT_EQ(CryptoExportRawAsymmetricKey(&priv, 0, &rawRsa.bs), ERR_NOT_SUPPORTED);
    In junk(std::string("not a key"));
    KeyObj none;
    EXPECT_EQ(CryptoImportAsymmetricKey(&junk.bs, 1, 1, &none.key), ERR_FAILED);
    EXPECT_EQ(CryptoImportAsymmetricKey(&junk.bs, 0, 0, &none.key), ERR_FAILED);
    EXPECT_EQ(ERR_peek_error(), 0u);
    In raw(Seq(32));
    EXPECT_EQ(CryptoImportRawAsymmetricKey(Algo(0x2002), &raw.bs, 1, &none.key), ERR_NOT_SUPPORTED);
    EXPECT_EQ(CryptoImportRawAsymmetricKey(Algo(0x3004), &raw.bs, 1, &none.key), ERR_INVALID_HANDLE);
}

TEST_F(CryptoApiExport, PrivatePartOfAKeyThatMayNotBeExported)
{
    KeyObj rsa, x;
    ASSERT_EQ(CryptoGenerateAsymmetricKeyPair(Algo(0x7001), 0, &x.key, 0), ERR_OK);
    /* an RSA key read as public only counts as not exportable as well */
    PublicRsa pub;
    for (RtsCryptoKey *k : {&x.key, &pub.key}) {
        for (RTS_I32 pem : {0, 1}) {
            Out out(4096);
            EXPECT_EQ(CryptoExportAsymmetricKey(k, pem, 1, &out.bs), ERR_NOT_SUPPORTED);
            EXPECT_EQ(CryptoExportAsymmetricKey(k, pem, 0, &out.bs), ERR_OK);
        }
        Out raw(64);
        EXPECT_EQ(CryptoExportRawAsymmetricKey(k, 1, &raw.bs), ERR_NOT_SUPPORTED);
    }
}

TEST_F(CryptoApiRawKeys, X25519RawFormAndAgreement)
{
    KeyObj a, b;
    ASSERT_EQ(CryptoGenerateAsymmetricKeyPair(Algo(0x7001), 0, &a.key, 1), ERR_OK);
    ASSERT_EQ(CryptoGenerateAsymmetricKeyPair(Algo(0x7001), 12345, &b.key, 0), ERR_OK);
    Out query(-1);
    ASSERT_EQ(CryptoExportRawAsymmetricKey(&a.key, 1, &query.bs), ERR_OK);
    EXPECT_EQ(query.bs.ui32Len, 32u);
    Out small(31);
    EXPECT_EQ(CryptoExportRawAsymmetricKey(&a.key, 1, &small.bs), ERR_CRYPTO_LENGTH);
    Out privA(32), pubB(32);
    ASSERT_EQ(CryptoExportRawAsymmetricKey(&a.key, 1, &privA.bs), ERR_OK);
    ASSERT_EQ(CryptoExportRawAsymmetricKey(&b.key, 0, &pubB.bs), ERR_OK);

    Out ab(32), ba(32);
    ASSERT_EQ(CryptoKeyAgreement(Algo(0x7001), &a.key, &b.key, &ab.bs), ERR_OK);
    ASSERT_EQ(CryptoKeyAgreement(Algo(0x7001), &b.key, &a.key, &ba.bs), ERR_OK);
    EXPECT_EQ(ab.bs.ui32Len, 32u);
    EXPECT_EQ(ab.Content(), ba.Content());

    /* the same secret from keys rebuilt from their raw bytes */
    KeyObj a2, b2;
    In rawA(privA.Content()), rawB(pubB.Content());
    ASSERT_EQ(CryptoImportRawAsymmetricKey(Algo(0x7001), &rawA.bs, 1, &a2.key), ERR_OK);
    ASSERT_EQ(CryptoImportRawAsymmetricKey(Algo(0x7001), &rawB.bs, 0, &b2.key), ERR_OK);
    Out again(32);
    ASSERT_EQ(CryptoKeyAgreement(Algo(0x7001), &a2.key, &b2.key, &again.bs), ERR_OK);
    EXPECT_EQ(again.Content(), ab.Content());

    Out size(-1);
    ASSERT_EQ(CryptoKeyAgreement(Algo(0x7001), &a.key, &b.key, &size.bs), ERR_OK);
    EXPECT_EQ(size.bs.ui32Len, 32u);
    Out sixteen(16, 0xEE);
    EXPECT_EQ(CryptoKeyAgreement(Algo(0x7001), &a.key, &b.key, &sixteen.bs), ERR_CRYPTO_LENGTH);
    EXPECT_TRUE(sixteen.Wiped());
    EXPECT_EQ(sixteen.bs.ui32Len, 0u);
    RtsCryptoKey rsa = Rsa();
    Out out(32);
    EXPECT_EQ(CryptoKeyAgreement(Algo(0x7001), &a.key, &rsa, &out.bs), ERR_FAILED);
    EXPECT_EQ(CryptoKeyAgreement(Algo(0x2002), &a.key, &b.key, &out.bs), ERR_INVALID_HANDLE);
    SymKey sym(Seq(32));
    EXPECT_EQ(CryptoKeyAgreement(Algo(0x7001), &a.key, &sym.key, &out.bs), ERR_PARAMETER);
    EXPECT_EQ(ERR_peek_error(), 0u);
}

/* SHA-1 of the key's SubjectPublicKeyInfo in DER, as hex. */
std::string KeyIdHex(RtsCryptoKey *k)
{
    Out der(4096);
    EXPECT_EQ(CryptoExportAsymmetricKey(k, 0, 0, &der.bs), ERR_OK);
    In in(der.Content());
    Out sha(20);
    EXPECT_EQ(CryptoGenerateHash(Algo(0x3002), &in.bs, &sha.bs), ERR_OK);
    return Hex(sha.Content());
}

mode_t Mode(const std::string &path)
{
    struct stat st = {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

TEST_F(CryptoApiStoredKeys, StoreLoadDeleteInTheirDirectories)
{
    const std::string dir = CryptoApiEnvironment::Dir() + "/.pki/own/";
    EXPECT_EQ(Mode(dir), 0700u);
    EXPECT_EQ(Mode(dir + "key"), 0700u);
    EXPECT_EQ(Mode(dir + "key_exportable"), 0700u);

    KeyObj x;
    ASSERT_EQ(CryptoGenerateAsymmetricKeyPair(Algo(0x7001), 0, &x.key, 0), ERR_OK);
    RtsCryptoKey rsa = Rsa();
    struct Case {
        RtsCryptoKey *key;
        const char *sub;
        RTS_UI32 exportable;
    } cases[] = {{&rsa, "key_exportable/", 1}, {&x.key, "key/", 0}};
    for (const Case &c : cases) {
        Out id(20);
        ASSERT_EQ(CryptoStorePrivateKey(c.key, &id.bs), ERR_OK);
        ASSERT_EQ(id.bs.ui32Len, 20u);
        EXPECT_EQ(Hex(id.Content()), KeyIdHex(c.key));
        const std::string file = dir + c.sub + Hex(id.Content()) + ".key";
        EXPECT_EQ(Mode(file), 0600u);

        KeyObj loaded;
        In idIn(id.Content());
        ASSERT_EQ(CryptoLoadPrivateKey(&idIn.bs, &loaded.key), ERR_OK);
        RTS_UI32 exportable = 9;
        auto *pk = static_cast<EVP_PKEY *>(CmpOpenSSLGetKey(&loaded.key, &exportable));
        ASSERT_NE(pk, nullptr);
        EXPECT_EQ(exportable, c.exportable);
        EXPECT_EQ(EVP_PKEY_eq(pk, static_cast<EVP_PKEY *>(CmpOpenSSLGetKey(c.key, nullptr))), 1);
        EXPECT_EQ(CryptoDeletePrivateKey(&idIn.bs), ERR_OK);
        EXPECT_NE(access(file.c_str(), F_OK), 0);
        EXPECT_EQ(CryptoDeletePrivateKey(&idIn.bs), ERR_NO_OBJECT);
        KeyObj gone;
        EXPECT_EQ(CryptoLoadPrivateKey(&idIn.bs, &gone.key), ERR_NO_OBJECT);
    }
    In tooLong(Seq(64));
    KeyObj none;
    EXPECT_EQ(CryptoLoadPrivateKey(&tooLong.bs, &none.key), ERR_NO_OBJECT);
    EXPECT_EQ(CryptoDeletePrivateKey(&tooLong.bs), ERR_NO_OBJECT);
    In empty(Bytes{});
    EXPECT_EQ(CryptoDeletePrivateKey(&empty.bs), ERR_PARAMETER);

    /* a public key has no private part to store; a failed store releases the id */
    PublicRsa pub;
    RtsByteString owned;
    ASSERT_EQ(CryptoRtsByteStringInit3(&owned, 20, nullptr, 1), ERR_OK);
    EXPECT_EQ(CryptoStorePrivateKey(&pub.key, &owned), ERR_NOT_SUPPORTED);
    EXPECT_EQ(owned.pByData, nullptr);
    Out small(19);
    EXPECT_EQ(CryptoStorePrivateKey(&rsa, &small.bs), ERR_PARAMETER);
}

TEST_F(CryptoApiStoredKeys, PkiDirectoryBlacklistAndTightening)
{
    const std::string dir = CryptoApiEnvironment::Dir() + "/.pki/own/";
    EXPECT_EQ(SysFileIsBlacklisted("$.pki$/own/key/x.key"), ERR_OK);
    /* directories left open by hand are tightened at the next start */
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(chmod((dir + "key").c_str(), 0777), 0);
    SysFileBlacklistDelete();
    ASSERT_EQ(SysFileBlacklistCreate(), ERR_OK);
    ASSERT_EQ(SettgSetIntValue("CmpOpenSSL", "EnforceBlacklistOnPKIDir", 0, 10), ERR_OK);
    EXPECT_EQ(CmpOpenSSLCryptoInit(CH_INIT2, 0, 0), ERR_OK);
    EXPECT_EQ(SysFileIsBlacklisted("$.pki$/own/key/x.key"), ERR_FAILED);
    EXPECT_EQ(Mode(dir), 0700u);
    EXPECT_EQ(Mode(dir + "key"), 0700u);
    ASSERT_EQ(SettgSetIntValue("CmpOpenSSL", "EnforceBlacklistOnPKIDir", 1, 10), ERR_OK);
    EXPECT_EQ(CmpOpenSSLCryptoInit(CH_INIT2, 0, 0), ERR_OK);
    EXPECT_EQ(SysFileIsBlacklisted("$.pki$/own/key/x.key"), ERR_OK);
}

} // namespace
