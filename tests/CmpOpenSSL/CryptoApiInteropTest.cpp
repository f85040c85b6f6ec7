// The crypto API against independent implementations in the same test: the "openssl" command line
// (enc, dgst, pkeyutl, kdf, pkey) and python3-cryptography for X25519 and raw keys.
#include "CryptoApiFixture.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace {

// Gives the same keys and data to the crypto API and to an outside program and requires equal
// bytes, or, where the output is random as in RSA encryption and PSS signatures, lets one side
// undo or check what the other made. Run is the way out: it starts the program with a file as
// stdin and returns what the program wrote. Keys travel as hex arguments or as files made by
// Export. The files have fixed names in the fixture's temporary directory, so a later run replaces
// the stdin and stdout files of an earlier one.
class CryptoApiInterop : public CryptoApiTest {
protected:
    /* Runs a program (no shell) with stdin from a file of the given bytes; its stdout is returned
       and its exit code must be 0. */
    Bytes Run(const std::vector<std::string> &argv, const Bytes &input = {})
    {
        // Written even for empty input, so the program meets the end of the file and doesn't wait
        // on the terminal.
        const std::string in = Put("stdin.bin", input);
        const std::string out = tmp_.Path("stdout.bin");
        pid_t pid = fork();
        if (pid == 0) {
            int i = open(in.c_str(), O_RDONLY);
            // Truncation matters because stdout.bin is used again by each run: a shorter result
            // would otherwise keep the tail of the previous one.
            int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // The child leaves through _exit, which skips the exit handlers and the stream
            // flushing inherited from the test process. The parent sees code 127 as a failed run.
            if (i < 0 || o < 0 || dup2(i, 0) < 0 || dup2(o, 1) < 0)
                _exit(127);
            std::vector<char *> args;
            for (const std::string &a : argv)
                args.push_back(const_cast<char *>(a.c_str()));
            // execvp finds the end of the arguments by this null pointer.
            args.push_back(nullptr);
            execvp(args[0], args.data());
            // Reached only when execvp failed, since on success it doesn't return.
            _exit(127);
        }
        int status = -1;
        // The output file is complete only after the child has ended, so the wait must come before
        // Get.
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "");
        return Get("stdout.bin");
    }
    std::string Put(const std::string &name, const Bytes &b)
    {
        // The stream is a temporary that closes at the end of this statement, so the data is in
        // the file before a program is given its path.
        std::ofstream(tmp_.Path(name), std::ios::binary).write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
        return tmp_.Path(name);
    }
    Bytes Get(const std::string &name)
    {
        std::string s = tmp_.Read(name);
        return Bytes(s.begin(), s.end());
    }
    /* Exports a key of the API into a file: PEM or DER, private or public part. */
    std::string Export(RtsCryptoKey *k, RTS_I32 pem, RTS_I32 isPrivate, const std::string &name)
    {
        // Filled with 0xEE beyond the exported bytes; Content cuts at the length that the call
        // set.
        Out out(8192);
        EXPECT_EQ(CryptoExportAsymmetricKey(k, pem, isPrivate, &out.bs), ERR_OK);
        return Put(name, out.Content());
    }
    static Bytes Text(const std::string &s) { return Bytes(s.begin(), s.end()); }

    TempDir tmp_{"cryptointerop"};
};

// plain is a length in bytes, not the data. Without padding the CBC cases need whole blocks: 32 is
// two AES blocks and 24 is three DES blocks. With padding, 37 bytes become 48 under AES-CBC, and
// 16 become 32, since a full block is added.
struct CipherCase {
    RTS_UI32 id;
    const char *cli;
    size_t plain;
    RTS_I32 padding;
};

TEST_F(CryptoApiInterop, SymmetricCiphersAgainstEnc)
{
    const CipherCase cases[] = {
        {0x1001, "-aes-128-cbc", 37, 1}, {0x1001, "-aes-128-cbc", 32, 0}, {0x1002, "-aes-128-cfb", 37, 1},
        {0x1003, "-aes-256-cbc", 16, 1}, {0x1005, "-aes-256-ctr", 37, 1}, {0x1006, "-aes-128-ctr", 5, 0},
        {0x1004, "-des-cbc", 19, 1},     {0x1004, "-des-cbc", 24, 0},
    };
    for (const CipherCase &c : cases) {
        SCOPED_TRACE(testing::Message() << c.cli << " padding " << c.padding);
        RTS_RESULT r;
        RtsCryptoAlgorithm *row = CryptoGetAlgorithmInfo(Algo(c.id), &r);
        ASSERT_NE(row, nullptr);
        // Key and IV take their sizes from the algorithm's own row and start at different values,
        // so mixing them up would change the result.
        SymKey key(Seq(row->ui32KeyOrDigestSize, 0x21));
        In iv(Seq(row->ui32IvLength, 0x61));
        In plain(Seq(c.plain, 3));
        // With -K and -iv the key is used as given, with no password derivation and no salt header
        // in the output, so the bytes can be compared directly.
        std::vector<std::string> argv = {"openssl", "enc", "-e", c.cli, "-K", Hex(key.buf), "-iv", Hex(iv.buf)};
        if (!c.padding)
            argv.push_back("-nopad");
        // DES lives in the legacy provider of OpenSSL 3. Naming a provider stops the automatic
        // loading of the default one, so that must be named too.
        if (c.id == 0x1004)
            argv.insert(argv.end(), {"-provider", "legacy", "-provider", "default"});
        const Bytes theirs = Run(argv, plain.buf);
        // Padding adds at most one block, which is 16 bytes for AES.
        Out ours(static_cast<int>(c.plain) + 16);
        ASSERT_EQ(CryptoSymmetricEncrypt(Algo(c.id), &plain.bs, &key.key, &iv.bs, c.padding, &ours.bs), ERR_OK);
        EXPECT_EQ(ours.Content(), theirs);
        // Replaces "-e" at index 2; options may be added only behind it, or this would overwrite
        // the wrong argument.
        argv[2] = "-d";
        EXPECT_EQ(Run(argv, ours.Content()), plain.buf);
        In back(theirs);
        // The plaintext is never longer than the ciphertext, so the ciphertext's length is room
        // enough.
        Out decrypted(static_cast<int>(theirs.size()));
        ASSERT_EQ(CryptoSymmetricDecrypt(Algo(c.id), &back.bs, &key.key, &iv.bs, c.padding, &decrypted.bs), ERR_OK);
        EXPECT_EQ(decrypted.Content(), plain.buf);
    }
}

TEST_F(CryptoApiInterop, HashesAndHmacAgainstDgst)
{
    const struct {
        RTS_UI32 hash;
        const char *cli;
    } cases[] = {{0x3001, "-md5"}, {0x3002, "-sha1"}, {0x3003, "-sha224"}, {0x3004, "-sha256"}, {0x3005, "-sha384"}, {0x3006, "-sha512"}};
    In data(Seq(1000, 5));
    SymKey key(Seq(40, 0x77));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cli);
        // 64 bytes hold the longest digest here, SHA-512. Content cuts to the real length, such as
        // 16 for MD5.
        Out digest(64), mac(64);
        ASSERT_EQ(CryptoGenerateHash(Algo(c.hash), &data.bs, &digest.bs), ERR_OK);
        EXPECT_EQ(digest.Content(), Run({"openssl", "dgst", c.cli, "-binary"}, data.buf));
        // The id of each HMAC is that of its hash plus 0x1000: 0x3004 for SHA-256 gives 0x4004.
        ASSERT_EQ(CryptoHMACSign(Algo(c.hash + 0x1000), &data.bs, &key.key, &mac.bs), ERR_OK);
        const Bytes theirs = Run({"openssl", "dgst", c.cli, "-mac", "HMAC", "-macopt", "hexkey:" + Hex(key.buf), "-binary"}, data.buf);
        EXPECT_EQ(mac.Content(), theirs);
        In expected(theirs);
        EXPECT_EQ(CryptoHMACVerify(Algo(c.hash + 0x1000), &data.bs, &key.key, &expected.bs), ERR_OK);
    }
}

TEST_F(CryptoApiInterop, RsaEncryptionBothWaysWithPkeyutl)
{
    RtsCryptoKey priv = SharedRsaKey();
    const std::string privPem = Export(&priv, 1, 1, "priv.pem");
    const std::string pubPem = Export(&priv, 1, 0, "pub.pem");
    const struct {
        RTS_UI32 id;
        // With no digest named, pkeyutl uses SHA-1 for OAEP, so the first case holds only if
        // 0x2002 does the same.
        std::vector<std::string> opts;
    } cases[] = {
        {0x2002, {"-pkeyopt", "rsa_padding_mode:oaep"}},
        {0x2004, {"-pkeyopt", "rsa_padding_mode:oaep", "-pkeyopt", "rsa_oaep_md:sha256", "-pkeyopt", "rsa_mgf1_md:sha256"}},
        {0x2003, {"-pkeyopt", "rsa_padding_mode:pkcs1"}},
    };
    // 100 bytes fit each padding with a 256-byte modulus. The tightest is OAEP with SHA-256, which
    // leaves 256 - 2 * 32 - 2 = 190 bytes.
    In plain(Seq(100, 11));
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.id);
        Out ours(256);
        ASSERT_EQ(CryptoAsymmetricEncrypt(Algo(c.id), &plain.bs, &priv, &ours.bs), ERR_OK);
        std::vector<std::string> dec = {"openssl", "pkeyutl", "-decrypt", "-inkey", privPem};
        dec.insert(dec.end(), c.opts.begin(), c.opts.end());
        // These paddings are random, so two ciphertexts of the same text differ; only decrypting
        // on the other side can show agreement.
        EXPECT_EQ(Run(dec, ours.Content()), plain.buf);

        std::vector<std::string> enc = {"openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", pubPem};
        enc.insert(enc.end(), c.opts.begin(), c.opts.end());
        In theirs(Run(enc, plain.buf));
        Out decrypted(256);
        ASSERT_EQ(CryptoAsymmetricDecrypt(Algo(c.id), &theirs.bs, &priv, &decrypted.bs), ERR_OK);
        EXPECT_EQ(decrypted.Content(), plain.buf);
    }
}

TEST_F(CryptoApiInterop, SignaturesBothWaysWithDgst)
{
    RtsCryptoKey priv = SharedRsaKey();
    const std::string privPem = Export(&priv, 1, 1, "priv.pem");
    const std::string pubPem = Export(&priv, 1, 0, "pub.pem");
    const std::string data = Put("data.bin", Seq(500, 9));
    // Must hold the same bytes as data.bin, because the API signs this copy while the command line
    // reads the file.
    In in(Seq(500, 9));
    const struct {
        RTS_UI32 id;
        std::vector<std::string> opts;
    } cases[] = {
        {0x5005, {"-sha256", "-sigopt", "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:digest"}},
        {0x5002, {"-sha256"}},
        {0x5001, {"-sha1"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.id);
        Out ours(256);
        ASSERT_EQ(CryptoSignatureGenerate(Algo(c.id), &in.bs, &priv, &ours.bs), ERR_OK);
        const std::string sig = Put("ours.sig", ours.Content());
        std::vector<std::string> verify = {"openssl", "dgst"};
        verify.insert(verify.end(), c.opts.begin(), c.opts.end());
        verify.insert(verify.end(), {"-verify", pubPem, "-signature", sig, data});
        // The returned text isn't needed: dgst exits with an error code when the signature doesn't
        // match, and Run reports that.
        Run(verify);

        std::vector<std::string> sign = {"openssl", "dgst"};
        sign.insert(sign.end(), c.opts.begin(), c.opts.end());
        sign.insert(sign.end(), {"-sign", privPem, data});
        In theirs(Run(sign));
        EXPECT_EQ(CryptoSignatureVerify(Algo(c.id), &in.bs, &priv, &theirs.bs), ERR_OK);
    }
}

TEST_F(CryptoApiInterop, DerivationsAgainstKdf)
{
    In secret(Seq(48, 0x10)), seed(Seq(64, 0x90));
    for (const auto &[id, md] : {std::pair{0x6001u, "SHA1"}, std::pair{0x6002u, "SHA256"}}) {
        // The capacity sets how many bytes are derived and must equal -keylen. 72 is no multiple
        // of the digest sizes 20 and 32, so the cut of the last block is tested too.
        Out ours(72);
        ASSERT_EQ(CryptoDeriveKey(Algo(id), &secret.bs, &seed.bs, nullptr, &ours.bs), ERR_OK);
        EXPECT_EQ(ours.Content(), Run({"openssl", "kdf", "-keylen", "72", "-kdfopt", std::string("digest:") + md, "-kdfopt",
                                       "hexsecret:" + Hex(secret.buf), "-kdfopt", "hexseed:" + Hex(seed.buf), "-binary", "TLS1-PRF"}))
            << md;
    }
    In pass("correct horse"), salt("battery staple");
    // N, r and p in this order, matching the n, r and p options below. N must be a power of two;
    // these values need about 128 * 2048 * 4 bytes, which is 1 MiB.
    RtsCryptoScryptParams params = {2048, 4, 2};
    Out ours(40);
    ASSERT_EQ(CryptoDeriveKey(Algo(0x6003), &pass.bs, &salt.bs, &params, &ours.bs), ERR_OK);
    EXPECT_EQ(ours.Content(), Run({"openssl", "kdf", "-keylen", "40", "-kdfopt", "pass:correct horse", "-kdfopt", "salt:battery staple",
                                   "-kdfopt", "n:2048", "-kdfopt", "r:4", "-kdfopt", "p:2", "-binary", "SCRYPT"}));
}

TEST_F(CryptoApiInterop, PkeyReadsExportsAndNamesStoredKeys)
{
    RtsCryptoKey priv = SharedRsaKey();
    const std::string der = Export(&priv, 0, 1, "priv.der");
    // The public key in DER form, worked out by openssl from our private export, is the reference
    // for the other exports and for the id of the stored key.
    const Bytes spki = Run({"openssl", "pkey", "-inform", "DER", "-in", der, "-pubout", "-outform", "DER"});
    Out ourSpki(1024);
    ASSERT_EQ(CryptoExportAsymmetricKey(&priv, 0, 0, &ourSpki.bs), ERR_OK);
    EXPECT_EQ(ourSpki.Content(), spki);
    const std::string pem = Export(&priv, 1, 1, "priv.pem");
    EXPECT_EQ(Run({"openssl", "pkey", "-in", pem, "-pubout", "-outform", "DER"}), spki);
    const std::string pubPem = Export(&priv, 1, 0, "pub.pem");
    EXPECT_EQ(Run({"openssl", "pkey", "-pubin", "-in", pubPem, "-pubout", "-outform", "DER"}), spki);

    Out id(20);
    ASSERT_EQ(CryptoStorePrivateKey(&priv, &id.bs), ERR_OK);
    // The id of a stored key is the SHA-1 of its DER public key, hence the 20-byte buffer above.
    const Bytes sha1 = Run({"openssl", "dgst", "-sha1", "-binary"}, spki);
    EXPECT_EQ(id.Content(), sha1);
    // The stored file is named after the id in lower-case hex, the form Hex gives, and lies below
    // the directory that the environment set as its file path.
    const std::string file = CryptoApiEnvironment::Dir() + "/.pki/own/key_exportable/" + Hex(sha1) + ".key";
    EXPECT_EQ(Run({"openssl", "pkey", "-inform", "DER", "-in", file, "-pubout", "-outform", "DER"}), spki);
    In idIn(id.Content());
    // The key directory is shared by the tests of this program, so the stored key is removed
    // again.
    EXPECT_EQ(CryptoDeletePrivateKey(&idIn.bs), ERR_OK);
}

// Takes our raw private and public key as hex arguments and prints four lines: the peer's private
// key, its public key, the shared secret and our public key as the peer derives it. The reader
// below depends on this order.
const char *kPython = R"(
import sys
from cryptography.hazmat.primitives.asymmetric import x25519
from cryptography.hazmat.primitives import serialization as s
raw = s.Encoding.Raw
ours_priv = bytes.fromhex(sys.argv[1])
ours_pub = bytes.fromhex(sys.argv[2])
mine = x25519.X25519PrivateKey.generate()
derived_pub = x25519.X25519PrivateKey.from_private_bytes(ours_priv).public_key().public_bytes(raw, s.PublicFormat.Raw)
print(mine.private_bytes(raw, s.PrivateFormat.Raw, s.NoEncryption()).hex())
print(mine.public_key().public_bytes(raw, s.PublicFormat.Raw).hex())
print(mine.exchange(x25519.X25519PublicKey.from_public_bytes(ours_pub)).hex())
print(derived_pub.hex())
)";

TEST_F(CryptoApiInterop, X25519AndRawKeysAgainstPythonCryptography)
{
    KeyObj own;
    // Made exportable by the last argument, because the raw private half is handed to the peer.
    ASSERT_EQ(CryptoGenerateAsymmetricKeyPair(Algo(0x7001), 0, &own.key, 1), ERR_OK);
    Out priv(32), pub(32);
    ASSERT_EQ(CryptoExportRawAsymmetricKey(&own.key, 1, &priv.bs), ERR_OK);
    ASSERT_EQ(CryptoExportRawAsymmetricKey(&own.key, 0, &pub.bs), ERR_OK);
    const std::string script = Put("peer.py", Text(kPython));
    const Bytes out = Run({"/usr/bin/python3", script, Hex(priv.Content()), Hex(pub.Content())});
    std::istringstream lines(std::string(out.begin(), out.end()));
    std::string peerPriv, peerPub, peerSecret, ourPubByPeer;
    lines >> peerPriv >> peerPub >> peerSecret >> ourPubByPeer;
    // 32 bytes are 64 hex digits. If the script failed, the strings would be empty, and the test
    // stops here before importing them.
    ASSERT_EQ(peerSecret.size(), 64u);
    /* the peer's reading of our raw private key gives our public key */
    EXPECT_EQ(ourPubByPeer, Hex(pub.Content()));

    KeyObj peer, peerPair;
    In peerPubIn(FromHex(peerPub)), peerPrivIn(FromHex(peerPriv));
    ASSERT_EQ(CryptoImportRawAsymmetricKey(Algo(0x7001), &peerPubIn.bs, 0, &peer.key), ERR_OK);
    Out secret(32);
    // Our private key with the peer's public key must give the same secret as the peer got from
    // its private key and our public key.
    ASSERT_EQ(CryptoKeyAgreement(Algo(0x7001), &own.key, &peer.key, &secret.bs), ERR_OK);
    EXPECT_EQ(Hex(secret.Content()), peerSecret);
    /* the peer's raw private key read by us gives the peer's public key */
    ASSERT_EQ(CryptoImportRawAsymmetricKey(Algo(0x7001), &peerPrivIn.bs, 1, &peerPair.key), ERR_OK);
    Out peerPubOut(32);
    ASSERT_EQ(CryptoExportRawAsymmetricKey(&peerPair.key, 0, &peerPubOut.bs), ERR_OK);
    EXPECT_EQ(Hex(peerPubOut.Content()), peerPub);
}

} // namespace
