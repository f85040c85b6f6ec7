// Start-up self tests of the build: type sizes and ranges, little-endian storage, structure
// packing and the GUID text round trip. Every failure goes to the console and the log.
#include "CMBasicChecks.h"
#include "CMUtils.h"
#include "ComponentIds.h"
#include "LogClasses.h"
#include "LogCalls.h"
#include "SysOut.h"

#include <cstdio>
#include <cstring>
#include <limits>

namespace {

// Compares what the compiler produced with fixed expectations and turns each deviation into a
// message with its own info id. CMBasicChecks combines four independent checks, which return 1 or
// 0 and share no changing state, so their order is free. The type and GUID checks are split into a
// worker that takes its table or converters as arguments and a wrapper that passes the real ones,
// so the worker can also be run on inputs that must fail. All failures leave through
// CMBasicChecksError.
const char kCmp[] = "CMBasicChecks";

template <typename T>
constexpr unsigned long MaxOf()
{
    // Signed maxima are not negative, so the cast keeps their value; the 64-bit rows need an
    // unsigned long of 8 bytes.
    return (unsigned long)std::numeric_limits<T>::max();
}

#pragma pack(push, 2)
// Under pack(2) one padding byte follows small, so value sits at offset 2 and the size is 1 + 1 +
// 4 = 6.
struct PackedPair {
    RTS_UI8 small;
    RTS_UI32 value;
};
#pragma pack(pop)

// Declared after the pop: with 4-byte alignment restored, value moves to offset 4 and the size
// becomes 8.
struct NaturalPair {
    RTS_UI8 small;
    RTS_UI32 value;
};

// Preloaded into the output, so a converter that reports success without writing fails the
// comparison.
const RTS_UI8 kGuidFill[16] = {0x00, 0x11, 0x22, 0x03, 0x04, 0x55, 0x66, 0x07, 0x08, 0x99, 0xAA, 0x0B, 0x0C, 0xDD, 0xEE, 0xFF};

// The result code must match exactly. A null pExpected skips the comparison, for texts that must
// be rejected and whose output does not matter.
bool ParsesTo(PF_CM_STRING_TO_GUID pfStringToGuid, const char *pszText, RTS_RESULT expected, const RTS_GUID *pExpected)
{
    RTS_GUID guid;
    std::memcpy(&guid, kGuidFill, sizeof(guid));
    RTS_RESULT result = pfStringToGuid(pszText, &guid);
    if (result != expected)
        return false;
    return pExpected == nullptr || std::memcmp(&guid, pExpected, sizeof(guid)) == 0;
}

} // namespace

extern "C" {

void CMBasicChecksError(RTS_UI32 ulInfoId, const char *pszFormat, ...)
{
    char format[256];
    // Only wraps the format: its conversions are copied as plain text here and expanded later by
    // SysOutVPrintf.
    CMUtlsnprintf(format, sizeof(format), "CMBasicChecks error: %s\n", pszFormat);
    va_list args;
    va_start(args, pszFormat);
    va_list args2;
    // Printing consumes args, so the log call needs its own copy, with its own va_end.
    va_copy(args2, args);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    SysOutVPrintf(format, args);
#pragma GCC diagnostic pop
    LogAddArg(nullptr, CMPID_CM, LOG_ERROR, ERR_FAILED, ulInfoId, pszFormat, args2);
    va_end(args2);
    va_end(args);
}

// Continues after a failure, so one run names every bad row; a row wrong in both size and maximum
// reports twice.
int CMCheckTypeRows(const CM_BASIC_TYPE_ROW *pRows, RTS_SIZE nRows)
{
    int ok = 1;
    for (RTS_SIZE i = 0; i < nRows; i++) {
        const CM_BASIC_TYPE_ROW &r = pRows[i];
        bool sizeOk = r.bAtLeast ? r.ulSize >= r.ulExpectedSize : r.ulSize == r.ulExpectedSize;
        if (!sizeOk) {
            CMBasicChecksError(r.ulInfoId, "<cmp>%s</cmp>: sizeof(%s) is <size>%lu</size> instead of %lu byte", kCmp, r.pszType,
                               r.ulSize, r.ulExpectedSize);
            ok = 0;
        }
        // The maximum also exposes wrong signedness, which the size cannot: a signed RTS_UI8 still
        // has 1 byte but gives 127 instead of 255.
        if (r.ulExpectedMax != 0 && r.ulMax != r.ulExpectedMax) {
            CMBasicChecksError(r.ulInfoId, "<cmp>%s</cmp>: max(%s) is <max>%lu</max> instead of %lu", kCmp, r.pszType, r.ulMax,
                               r.ulExpectedMax);
            ok = 0;
        }
    }
    return ok;
}

int CMCheckTypeSizes(void)
{
    // The pointer and size types are expected to have 8 bytes, so a 32-bit build fails here.
    // RTS_RESULT may be wider than 2 bytes.
    static const CM_BASIC_TYPE_ROW rows[] = {
        {73, "RTS_I8", sizeof(RTS_I8), 1, MaxOf<RTS_I8>(), 0x7F, 0},
        {54, "RTS_I16", sizeof(RTS_I16), 2, MaxOf<RTS_I16>(), 0x7FFF, 0},
        {55, "RTS_I32", sizeof(RTS_I32), 4, MaxOf<RTS_I32>(), 0x7FFFFFFF, 0},
        {56, "RTS_UI8", sizeof(RTS_UI8), 1, MaxOf<RTS_UI8>(), 0xFF, 0},
        {57, "RTS_UI16", sizeof(RTS_UI16), 2, MaxOf<RTS_UI16>(), 0xFFFF, 0},
        {58, "RTS_UI32", sizeof(RTS_UI32), 4, MaxOf<RTS_UI32>(), 0xFFFFFFFF, 0},
        {89, "RTS_CSTRING", sizeof(RTS_CSTRING), 1, 0, 0, 0},
        {61, "RTS_WCHAR", sizeof(RTS_WCHAR), 2, 0, 0, 0},
        {85, "RTS_I64", sizeof(RTS_I64), 8, MaxOf<RTS_I64>(), 0x7FFFFFFFFFFFFFFFul, 0},
        {86, "RTS_UI64", sizeof(RTS_UI64), 8, MaxOf<RTS_UI64>(), 0xFFFFFFFFFFFFFFFFul, 0},
        {87, "RTS_INTPTR", sizeof(RTS_INTPTR), 8, MaxOf<RTS_INTPTR>(), 0x7FFFFFFFFFFFFFFFul, 0},
        {67, "RTS_UINTPTR", sizeof(RTS_UINTPTR), 8, MaxOf<RTS_UINTPTR>(), 0xFFFFFFFFFFFFFFFFul, 0},
        {68, "RTS_SIZE", sizeof(RTS_SIZE), 8, MaxOf<RTS_SIZE>(), 0xFFFFFFFFFFFFFFFFul, 0},
        {88, "RTS_SSIZE", sizeof(RTS_SSIZE), 8, MaxOf<RTS_SSIZE>(), 0x7FFFFFFFFFFFFFFFul, 0},
        {80, "RTS_GUID", sizeof(RTS_GUID), 16, 0, 0, 0},
        {59, "RTS_RESULT", sizeof(RTS_RESULT), 2, 0, 0, 1},
    };
    return CMCheckTypeRows(rows, sizeof(rows) / sizeof(rows[0]));
}

int CMCheckByteOrder(void)
{
    int ok = 1;
    RTS_UI8 b[4];
    RTS_UI16 u16 = 0xD372;
    // Copying the bytes out shows the storage order: 0xD372 must appear as 72 D3, low byte first.
    std::memcpy(b, &u16, 2);
    if (b[0] != 0x72 || b[1] != 0xD3) {
        CMBasicChecksError(62, "<cmp>%s</cmp>: SWAP16u failed with values <swap>{%x, %x}</swap>", kCmp, b[0], b[1]);
        ok = 0;
    }
    // Starts with 0x53 so that the value fits the positive range of a signed 16-bit type.
    RTS_I16 i16 = 0x5372;
    std::memcpy(b, &i16, 2);
    if (b[0] != 0x72 || b[1] != 0x53) {
        CMBasicChecksError(63, "<cmp>%s</cmp>: SWAP16s failed with values <swap>{%x, %x}</swap>", kCmp, b[0], b[1]);
        ok = 0;
    }
    RTS_UI32 u32 = 0xD3725A86u;
    std::memcpy(b, &u32, 4);
    if (b[0] != 0x86 || b[1] != 0x5A || b[2] != 0x72 || b[3] != 0xD3) {
        CMBasicChecksError(64, "<cmp>%s</cmp>: SWAP32u failed with values <swap>{%x, %x, %x, %x}</swap>", kCmp, b[0], b[1], b[2],
                           b[3]);
        ok = 0;
    }
    // Above 0x7FFFFFFF, so the value becomes negative; its bytes must still equal those of the
    // unsigned case.
    RTS_I32 i32 = (RTS_I32)0xD3725A86u;
    std::memcpy(b, &i32, 4);
    if (b[0] != 0x86 || b[1] != 0x5A || b[2] != 0x72 || b[3] != 0xD3) {
        CMBasicChecksError(65, "<cmp>%s</cmp>: SWAP32s failed with values <swap>{%x, %x, %x, %x}</swap>", kCmp, b[0], b[1], b[2],
                           b[3]);
        ok = 0;
    }
    return ok;
}

int CMCheckPacking(void)
{
    // Ignored packing would give PackedPair size 8, and pack(1) would give 5. A packing of 2
    // leaking past the pop would shrink NaturalPair to 6.
    if (sizeof(PackedPair) != 6 || offsetof(PackedPair, value) != 2 || sizeof(NaturalPair) != 8) {
        CMBasicChecksError(77, "<cmp>%s</cmp>: Pack mode check failed", kCmp);
        return 0;
    }
    return 1;
}

int CMCheckGuidStrings2(PF_CM_STRING_TO_GUID pfStringToGuid, PF_CM_GUID_TO_STRING pfGuidToString)
{
    static const char kStandard[] = "f81d4fae-7dec-11d0-a765-00a0c91e6bf6";
    static const char kBraced[] = "{f81d4fae-7dec11d0-a76500a0-c91e6bf6}";
    // The same GUID as four 32-bit words: 7dec and 11d0 join as 11d07dec, and the bytes a7 65 00
    // a0 read as the little-endian word a00065a7. The trailing " XX" must not cause a rejection.
    static const char kWords[] = "f81d4fae-11d07dec-a00065a7-f66b1ec9 XX";
    const RTS_GUID expected = {0xf81d4fae, 0x7dec, 0x11d0, {0xa7, 0x65, 0x00, 0xa0, 0xc9, 0x1e, 0x6b, 0xf6}};

    // From here on the first failure skips the remaining steps, so a null converter is never
    // called; all cases share one message.
    bool ok = pfStringToGuid != nullptr && pfGuidToString != nullptr && ParsesTo(pfStringToGuid, kStandard, ERR_OK, &expected);
    if (ok) {
        char text[37];
        // Exactly 36 characters and the NUL. The filler has 0 where dashes belong, so a dash left
        // unwritten shows up; the comparison also requires lower-case digits.
        std::memcpy(text, "xxxxxxxx0xxxx0xxxx0xxxx0xxxxxxxxxxxx", sizeof(text));
        ok = pfGuidToString(&expected, text, sizeof(text)) == ERR_OK && std::memcmp(text, kStandard, sizeof(kStandard)) == 0;
    }
    ok = ok && ParsesTo(pfStringToGuid, kBraced, ERR_OK, &expected);
    ok = ok && ParsesTo(pfStringToGuid, kWords, ERR_OK, &expected);
    if (ok) {
        char truncated[30];
        // 29 characters end two digits into the last word ("f6"), which must give
        // ERR_INVALID_GUID.
        std::memcpy(truncated, kWords, 29);
        truncated[29] = '\0';
        ok = ParsesTo(pfStringToGuid, truncated, ERR_INVALID_GUID, nullptr);
    }
    if (!ok) {
        CMBasicChecksError(81, "<cmp>%s</cmp>: CMUtlStringToGUID()/CMUtlGUIDToString() check failed", kCmp);
        return 0;
    }
    return 1;
}

int CMCheckGuidStrings(void)
{
    return CMCheckGuidStrings2(CMUtlStringToGUID, CMUtlGUIDToString);
}

int CMBasicChecks(void)
{
    /* All four run, so one start-up reports every failure. */
    int ok = CMCheckTypeSizes();
    // Bitwise & is sufficient because each check returns exactly 0 or 1.
    ok &= CMCheckByteOrder();
    ok &= CMCheckPacking();
    ok &= CMCheckGuidStrings();
    return ok;
}

} // extern "C"
