// The crypto API's records and algorithm table: layouts, the 29 rows with the library's names and
// sizes, iteration by class, handle checks, and the refusal of every export outside the
// operational state with its own name in the log.
#include "CryptoApiFixture.h"
#include "CryptoApiExports.h"

#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace {

using CryptoApiRecords = CryptoApiTest;
using CryptoApiRows = CryptoApiTest;
using CryptoApiState = CryptoApiTest;

// These records cross the component boundary as raw memory, so sizes and offsets are pinned one by
// one. In RtsByteString two 32-bit lengths fill bytes 0 to 7, the 8-byte pointer follows, and the
// flag at 16 is padded out to 24. The figures hold only for a build with 64-bit pointers.
TEST_F(CryptoApiRecords, Layouts)
{
    EXPECT_EQ(sizeof(RtsByteString), 24u);
    EXPECT_EQ(offsetof(RtsByteString, ui32Len), 0u);
    EXPECT_EQ(offsetof(RtsByteString, ui32MaxLen), 4u);
    EXPECT_EQ(offsetof(RtsByteString, pByData), 8u);
    EXPECT_EQ(offsetof(RtsByteString, bAllocated), 16u);
    EXPECT_EQ(sizeof(RtsCryptoKey), 32u);
    // The value starts at 8 in a 32-byte record, which leaves 24 bytes, exactly the size of one
    // RtsByteString.
    EXPECT_EQ(offsetof(RtsCryptoKey, value), 8u);
}

// One expected table row. The class has no field here because the test derives it from the id.
struct RowCase {
    RTS_UI32 id;
    const char *name;
    RTS_UI32 size, block, iv;
};

// The order is that of the table and not of the ids: 0x1005 stands at index 21, behind 0x5002, and
// 0x1006 comes last at index 28. A new row has to be entered at its own index, since the rows are
// compared position by position.
const RowCase kRows[RTSCRYPTO_NUM_ALGORITHMS] = {
    {0x1001, "AES-128-CBC", 16, 16, 16}, {0x1002, "AES-128-CFB", 16, 1, 16}, {0x1003, "AES-256-CBC", 32, 16, 16},
    {0x1004, "DES-CBC", 8, 8, 8},        {0x2001, "RSA", 0, 0, 0},           {0x2002, "RSA-OAEP", 0, 0, 0},
    {0x2003, "RSA-PKCS1-V15", 0, 0, 0},  {0x3001, "MD5", 16, 0, 0},          {0x3002, "SHA1", 20, 0, 0},
    {0x3003, "SHA224", 28, 0, 0},        {0x3004, "SHA256", 32, 0, 0},       {0x3005, "SHA384", 48, 0, 0},
    {0x3006, "SHA512", 64, 0, 0},        {0x4001, "MD5", 16, 0, 0},          {0x4002, "SHA1", 20, 0, 0},
    {0x4003, "SHA224", 28, 0, 0},        {0x4004, "SHA256", 32, 0, 0},       {0x4005, "SHA384", 48, 0, 0},
    {0x4006, "SHA512", 64, 0, 0},        {0x5001, "RSA-SHA1", 0, 0, 0},      {0x5002, "RSA-SHA256", 0, 0, 0},
    {0x1005, "AES-256-CTR", 32, 1, 16},  {0x5005, "RSA-SHA256", 0, 0, 0},    {0x6001, "P_SHA1", 0, 0, 0},
    {0x6002, "P_SHA256", 0, 0, 0},       {0x6003, "Scrypt", 0, 0, 0},        {0x7001, "", 0, 0, 0},
    {0x2004, "RSA-OAEP-SHA256", 0, 0, 0}, {0x1006, "AES-128-CTR", 16, 1, 16},
};

TEST_F(CryptoApiRows, TableInOrderWithTheLibrarysNamesAndSizes)
{
    RTS_RESULT r = ERR_FAILED;
    // The row of 0x1001 is the base for the pointer arithmetic below, so it has to be the first
    // row of the table.
    auto *first = CryptoGetAlgorithmInfo(CryptoGetAlgorithmById(0x1001, &r), &r);
    ASSERT_NE(first, nullptr);
    for (int i = 0; i < RTSCRYPTO_NUM_ALGORITHMS; i++) {
        const RowCase &c = kRows[i];
        // The address of a row also serves as its handle, which is why first + i can be passed in
        // directly.
        RtsCryptoAlgorithm *row = CryptoGetAlgorithmInfo(first + i, &r);
        ASSERT_NE(row, nullptr) << i;
        EXPECT_EQ(r, ERR_OK);
        EXPECT_EQ(row->ui32Id, c.id) << i;
        // The top four bits of the id are the class, for example 0x5005 & 0xF000 = 0x5000.
        EXPECT_EQ(row->ui32Class, c.id & 0xF000u) << i;
        EXPECT_STREQ(row->pszName, c.name) << i;
        EXPECT_EQ(row->ui32KeyOrDigestSize, c.size) << i;
        EXPECT_EQ(row->ui32BlockSize, c.block) << i;
        EXPECT_EQ(row->ui32IvLength, c.iv) << i;
    }
    /* two rows share the name; the id finds the PSS row */
    RtsCryptoAlgorithm *pss = CryptoGetAlgorithmInfo(CryptoGetAlgorithmById(0x5005, &r), &r);
    ASSERT_NE(pss, nullptr);
    // Index 22 is the place of 0x5005 in kRows, while the other RSA-SHA256 row, 0x5002, stands at
    // index 20.
    EXPECT_EQ(pss, first + 22);
    // An unknown id shows only in the handle, as the result still reads ERR_OK. A caller that
    // tests the result alone would go on with an invalid handle.
    EXPECT_EQ(CryptoGetAlgorithmById(0x5003, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_OK);
}

// Walks one class with the first and next calls and collects the ids they write. The name buffer
// is left out with a null pointer and length 0. pLast receives the result of the call that ended
// the walk, which for a class without rows is the first call itself.
std::vector<RTS_UI32> Iterate(RTS_UI32 cls, RTS_RESULT *pLast)
{
    std::vector<RTS_UI32> ids;
    RTS_UI32 id = 0;
    RTS_RESULT r = ERR_FAILED;
    for (RTS_CRYPTO_ALGORITHM h = CryptoGetFirstAlgorithm(cls, nullptr, 0, &id, &r); h != RTS_INVALID_HANDLE;
         h = CryptoGetNextAlgorithm(h, cls, nullptr, 0, &id, &r))
        ids.push_back(id);
    *pLast = r;
    return ids;
}

TEST_F(CryptoApiRows, IterationByClass)
{
    RTS_RESULT last;
    // 0x1005 and 0x1006 lie behind rows of other classes, so the iteration has to skip foreign
    // rows and may not stop at the first one.
    EXPECT_EQ(Iterate(0x1000, &last), (std::vector<RTS_UI32>{0x1001, 0x1002, 0x1003, 0x1004, 0x1005, 0x1006}));
    // Running off the end of a class that has rows is reported as ERR_INVALID_HANDLE, unlike the
    // class without rows below.
    EXPECT_EQ(last, ERR_INVALID_HANDLE);
    EXPECT_EQ(Iterate(0x2000, &last), (std::vector<RTS_UI32>{0x2001, 0x2002, 0x2003, 0x2004}));
    EXPECT_EQ(Iterate(0x5000, &last), (std::vector<RTS_UI32>{0x5001, 0x5002, 0x5005}));
    EXPECT_EQ(Iterate(0x8000, &last), std::vector<RTS_UI32>{});
    EXPECT_EQ(last, ERR_OK); /* a class without rows: invalid handle, result 0 */

    char name[8];
    // The fill makes untouched bytes visible: the comparison below passes only if the call has
    // overwritten all eight with zeros.
    memset(name, 'x', sizeof(name));
    RTS_UI32 id = 0;
    RTS_RESULT r = ERR_FAILED;
    ASSERT_NE(CryptoGetFirstAlgorithm(0x7000, name, sizeof(name), &id, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(id, 0x7001u);
    EXPECT_EQ(std::string(name, sizeof(name)), std::string(8, '\0'));
    /* a name as long as the buffer fills it without a terminating zero */
    char four[4];
    CryptoGetFirstAlgorithm(0x3000, four, sizeof(four), nullptr, &r);
    // The inner call gets no buffer, so the text in four comes from the step to the second hash
    // row. SHA1 has exactly four characters, hence the comparison by length instead of as a C
    // string.
    CryptoGetNextAlgorithm(CryptoGetFirstAlgorithm(0x3000, nullptr, 0, nullptr, &r), 0x3000, four, sizeof(four), nullptr, &r);
    EXPECT_EQ(std::string(four, 4), "SHA1");
    char longer[16];
    memset(longer, 'x', sizeof(longer));
    CryptoGetFirstAlgorithm(0x2000, longer, sizeof(longer), nullptr, &r);
    // The explicit length keeps the two zeros in the expected string, so the terminator and the
    // byte after it are compared as well.
    EXPECT_EQ(std::string(longer, 5), std::string("RSA\0\0", 5));
}

TEST_F(CryptoApiRows, HandlesOutsideTheRowsOrOfAnotherClass)
{
    RTS_RESULT r = ERR_FAILED;
    auto *first = reinterpret_cast<RtsCryptoAlgorithm *>(CryptoGetAlgorithmById(0x1001, &r));
    RTS_CRYPTO_ALGORITHM sha256 = Algo(0x3004);
    // In order: an address inside the first row, one row before the table, one row past its end,
    // the invalid handle and null. The operations at the end of the test pick entries 0 and 2 by
    // index, so the order matters.
    const RTS_CRYPTO_ALGORITHM bad[] = {
        reinterpret_cast<RTS_UI8 *>(first) + 4,
        reinterpret_cast<RTS_UI8 *>(first) - sizeof(RtsCryptoAlgorithm),
        first + RTSCRYPTO_NUM_ALGORITHMS,
        RTS_INVALID_HANDLE,
        nullptr,
    };
    for (RTS_CRYPTO_ALGORITHM h : bad) {
        EXPECT_EQ(CryptoGetAlgorithmInfo(h, &r), nullptr);
        EXPECT_EQ(r, ERR_INVALID_HANDLE);
        EXPECT_EQ(CmpOpenSSLCheckAlgorithm(h, 0), ERR_INVALID_HANDLE);
    }
    // The handle is a valid row, but its class 0x3000 is not the class asked for, so the walk is
    // refused instead of moving on to some cipher row.
    EXPECT_EQ(CryptoGetNextAlgorithm(sha256, 0x1000, nullptr, 0, nullptr, &r), RTS_INVALID_HANDLE);
    EXPECT_EQ(r, ERR_INVALID_HANDLE);
    EXPECT_EQ(CmpOpenSSLCheckAlgorithm(sha256, 0x3000), ERR_OK);
    // Class 0 leaves the class open: the same SHA256 row passes with 0 and with its own 0x3000,
    // but not with 0x4000.
    EXPECT_EQ(CmpOpenSSLCheckAlgorithm(sha256, 0), ERR_OK);
    EXPECT_EQ(CmpOpenSSLCheckAlgorithm(sha256, 0x4000), ERR_INVALID_HANDLE);

    /* an operation handed a row of another class or a handle inside a row */
    In data("abc");
    Out out(64);
    SymKey key(Seq(16));
    // 0x4004 is also named SHA256 and also has size 32, but it belongs to the HMAC class. Only the
    // class tells the two rows apart, and the next line tries the opposite mix-up.
    EXPECT_EQ(CryptoGenerateHash(Algo(0x4004), &data.bs, &out.bs), ERR_INVALID_HANDLE);
    EXPECT_EQ(CryptoHMACSign(sha256, &data.bs, &key.key, &out.bs), ERR_INVALID_HANDLE);
    EXPECT_EQ(CryptoGenerateHash(bad[0], &data.bs, &out.bs), ERR_INVALID_HANDLE);
    EXPECT_EQ(CryptoGenerateHash(bad[2], &data.bs, &out.bs), ERR_INVALID_HANDLE);
}

TEST_F(CryptoApiRows, ExportRowsNameEveryOperation)
{
    std::vector<std::string> names;
    // The table ends at the row with a null function pointer, so that row is not counted.
    for (const EXPORT_TABLE_ROW *r = g_CryptoApiExports; r->pfFunction != nullptr; r++) {
        names.push_back(r->pszName);
        EXPECT_EQ(r->ulVersion, 0u);
    }
    // Adding or removing an export changes this count, so it has to be updated together with the
    // table.
    EXPECT_EQ(names.size(), 34u);
    for (const char *n : {"CryptoDeriveKey", "CryptoKeyAgreement", "CryptoGenerateRandomNumber", "CryptoRtsByteStringInit3",
                          "CryptoStorePrivateKey", "CryptoGetAlgorithmInfo"})
        EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
}

/* Every operation that checks the state: its name and the call, with the result expected outside
   the operational state. */
struct StateCase {
    const char *name;
    RTS_RESULT expected;
    std::function<RTS_RESULT()> call;
};

// The handles and buffers are prepared while the process is still operational, because the lookups
// themselves are refused later. Each child then runs the whole list in one state and hands its
// number of mismatches back as the exit status.
TEST_F(CryptoApiState, EveryOperationRefusesOutsideTheOperationalStateWithItsName)
{
    RTS_CRYPTO_ALGORITHM aes = Algo(0x1001);
    RTS_CRYPTO_ALGORITHM x = Algo(0x7001);
    In data("abc");
    Out out(64);
    SymKey key(Seq(16));
    RtsCryptoKey none = {};
    RTS_RESULT r;
    // Turns a handle lookup into a result code. Only an invalid handle together with ERR_FAILED
    // counts as a refusal; anything else becomes ERR_OK and so a mismatch.
    auto handle = [&](RTS_CRYPTO_ALGORITHM h) { return h == RTS_INVALID_HANDLE && r == ERR_FAILED ? ERR_FAILED : ERR_OK; };
    // Many arguments would be wrong in the operational state too, such as the AES row given to
    // CryptoGenerateHash. The expected 1 instead of ERR_INVALID_HANDLE shows that the state is
    // checked before the arguments.
    const StateCase cases[] = {
        {"CryptoGetAlgorithmById", 1, [&] { return handle(CryptoGetAlgorithmById(0x1001, &r)); }},
        {"CryptoGetFirstAlgorithm", 1, [&] { return handle(CryptoGetFirstAlgorithm(0x1000, nullptr, 0, nullptr, &r)); }},
        {"CryptoGetNextAlgorithm", 1, [&] { return handle(CryptoGetNextAlgorithm(aes, 0x1000, nullptr, 0, nullptr, &r)); }},
        {"CryptoGetAlgorithmInfo", 1, [&] { return CryptoGetAlgorithmInfo(aes, &r) == nullptr ? r : ERR_OK; }},
        {"CryptoGenerateRandomNumber", 1, [&] { return CryptoGenerateRandomNumber(4, &out.bs); }},
        {"CryptoGetAsymmetricKeyLength", 1, [&] { return CryptoGetAsymmetricKeyLength(&none, &r) == 0 ? r : ERR_OK; }},
        {"CryptoBase64Encode", 1, [&] { return CryptoBase64Encode(&data.bs, &out.bs); }},
        {"CryptoBase64Decode", 1, [&] { return CryptoBase64Decode(&data.bs, &out.bs); }},
        {"CryptoSymmetricEncrypt", 1, [&] { return CryptoSymmetricEncrypt(aes, &data.bs, &key.key, &data.bs, 1, &out.bs); }},
        {"CryptoSymmetricDecrypt", 1, [&] { return CryptoSymmetricDecrypt(aes, &data.bs, &key.key, &data.bs, 1, &out.bs); }},
        {"CryptoAsymmetricEncrypt", 1, [&] { return CryptoAsymmetricEncrypt(aes, &data.bs, &none, &out.bs); }},
        {"CryptoAsymmetricDecrypt", 1, [&] { return CryptoAsymmetricDecrypt(aes, &data.bs, &none, &out.bs); }},
        {"CryptoGenerateAsymmetricKeyPair", 1, [&] { return CryptoGenerateAsymmetricKeyPair(x, 0, &none, 0); }},
        {"CryptoExportAsymmetricKey", 1, [&] { return CryptoExportAsymmetricKey(&none, 1, 0, &out.bs); }},
        {"CryptoImportAsymmetricKey", 1, [&] { return CryptoImportAsymmetricKey(&data.bs, 1, 0, &none); }},
        {"CryptoExportRawAsymmetricKey", 67, [&] { return CryptoExportRawAsymmetricKey(&none, 0, &out.bs); }},
        {"CryptoImportRawAsymmetricKey", 67, [&] { return CryptoImportRawAsymmetricKey(x, &data.bs, 0, &none); }},
        {"CryptoStorePrivateKey", 1, [&] { return CryptoStorePrivateKey(&none, &out.bs); }},
        {"CryptoLoadPrivateKey", 1, [&] { return CryptoLoadPrivateKey(&data.bs, &none); }},
        {"CryptoDeletePrivateKey", 1, [&] { return CryptoDeletePrivateKey(&data.bs); }},
        {"CryptoGenerateHash", 1, [&] { return CryptoGenerateHash(aes, &data.bs, &out.bs); }},
        {"CryptoHMACSign", 1, [&] { return CryptoHMACSign(aes, &data.bs, &key.key, &out.bs); }},
        {"CryptoHMACVerify", 1, [&] { return CryptoHMACVerify(aes, &data.bs, &key.key, &out.bs); }},
        {"CryptoSignatureGenerate", 1, [&] { return CryptoSignatureGenerate(aes, &data.bs, &none, &out.bs); }},
        {"CryptoSignatureVerify", 1, [&] { return CryptoSignatureVerify(aes, &data.bs, &none, &out.bs); }},
        {"CryptoKeyAgreement", 67, [&] { return CryptoKeyAgreement(x, &none, &none, &out.bs); }},
        {"CryptoDeriveKey", 1, [&] { return CryptoDeriveKey(aes, &data.bs, &data.bs, nullptr, &out.bs); }},
    };
    /* the state only rises: each state is entered in a child of this operational process */
    for (RTS_UI32 state : {CMPOPENSSL_STATE_EXITING, CMPOPENSSL_STATE_ERROR}) {
        // Empties the stdio buffers before the fork, so that the child does not inherit pending
        // output and print it a second time.
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            int mismatches = 0;
            CmpOpenSSLSetState(state);
            for (const StateCase &c : cases) {
                // The mark limits the search to log entries made from here on, so a line from an
                // earlier call cannot satisfy this case.
                RTS_I64 mark = LogProbeMark();
                // The lambdas share r by reference. Without the reset, an ERR_FAILED left by the
                // previous lookup could pass for the result of this one.
                r = ERR_OK;
                RTS_RESULT got = c.call();
                const std::string text =
                    std::string(c.name) + (state == CMPOPENSSL_STATE_ERROR
                                               ? ": CmpOpenSSL in error state. Not allowed to call this function."
                                               : ": CmpOpenSSL not a valid state for this function. Not allowed to call this function.");
                if (got != c.expected || !LogProbeContains(mark, text, LOG_ERROR)) {
                    fprintf(stderr, "%s in state %u: result %u, log line %s\n", c.name, state, got,
                            LogProbeContains(mark, text, LOG_ERROR) ? "found" : "missing");
                    mismatches++;
                }
            }
            // All the calls share out, so a length other than 0 means that at least one refused
            // operation still reported output.
            if (out.bs.ui32Len != 0)
                mismatches++;
            // _exit ends the child without running the test program's exit handlers or its
            // remaining tests. A status carries only 8 bits, which is enough here: 27 cases and
            // the length check give at most 28.
            _exit(mismatches);
        }
        int status = -1;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // A child killed by a signal has no exit status, so this is checked apart from the
        // mismatch count.
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "mismatches in state " << state;
    }
}

} // namespace
