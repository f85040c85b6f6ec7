// Start-up self tests: they pass on this build, and a failing check prints its exact text.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "CMBasicChecks.h"
#include "CMUtils.h"

namespace {

// Runs the start-up checks once against the real build, where they must succeed silently, and then
// feeds their building blocks faulty input. The GUID check takes its two conversion functions as
// parameters, and the type check takes a table of rows, so a mismatch can be staged without
// touching the build. Captured standard output is compared in full, which makes the exact wording
// part of the contract.
TEST(CMBasicChecks, PassOnThisBuild)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(CMBasicChecks(), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

/* Formats every GUID with Data2 and Data3 swapped. */
RTS_RESULT BrokenGuidToString(const RTS_GUID *pGuid, char *pszBuffer, RTS_SIZE nSize)
{
    RTS_GUID g = *pGuid;
    // The swap shows in the text only when Data2 and Data3 differ.
    std::swap(g.Data2, g.Data3);
    return CMUtlGUIDToString(&g, pszBuffer, nSize);
}

/* Accepts everything: the truncated text must give 54. */
RTS_RESULT LenientStringToGuid(const char *pszGuid, RTS_GUID *pGuid)
{
    RTS_RESULT r = CMUtlStringToGUID(pszGuid, pGuid);
    // Only the invalid-GUID result is turned into success; other errors still pass through.
    return r == ERR_INVALID_GUID ? ERR_OK : r;
}

TEST(CMBasicChecks, BrokenGuidRoundTripIsReported)
{
    const char expected[] = "CMBasicChecks error: <cmp>CMBasicChecks</cmp>: CMUtlStringToGUID()/CMUtlGUIDToString() check failed\n";
    // The arrays are paired by index, so each round has one faulty function: round 0 joins the
    // broken formatter to the real parser, round 1 the real formatter to the lenient parser.
    PF_CM_GUID_TO_STRING toString[] = {BrokenGuidToString, CMUtlGUIDToString};
    PF_CM_STRING_TO_GUID toGuid[] = {CMUtlStringToGUID, LenientStringToGuid};
    for (int i = 0; i < 2; i++) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(CMCheckGuidStrings2(toGuid[i], toString[i]), 0) << i;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), expected) << i;
    }
}

TEST(CMBasicChecks, TypeRowMismatchesAreReported)
{
    // Sizes and maxima stand as actual, then expected: the first row claims 2 bytes against 1, the
    // second 0x7FFF (32767) against 0x7FFFFFFF (2147483647).
    const CM_BASIC_TYPE_ROW rows[] = {
        {73, "RTS_I8", 2, 1, 0x7F, 0x7F, 0},
        {55, "RTS_I32", 4, 4, 0x7FFF, 0x7FFFFFFF, 0},
        {59, "RTS_RESULT", 2, 2, 0, 0, 1},
        {59, "RTS_RESULT", 1, 2, 0, 0, 1},
    };
    testing::internal::CaptureStdout();
    // Both bad rows are reported, so checking goes on after the first failure; the third row
    // matches and prints nothing.
    EXPECT_EQ(CMCheckTypeRows(rows, 3), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "CMBasicChecks error: <cmp>CMBasicChecks</cmp>: sizeof(RTS_I8) is <size>2</size> instead of 1 byte\n"
              "CMBasicChecks error: <cmp>CMBasicChecks</cmp>: max(RTS_I32) is <max>32767</max> instead of 2147483647\n");
    // One capture spans both calls, so the single expected line also shows that the matching row
    // stayed silent.
    testing::internal::CaptureStdout();
    EXPECT_EQ(CMCheckTypeRows(rows + 2, 1), 1);
    EXPECT_EQ(CMCheckTypeRows(rows + 3, 1), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "CMBasicChecks error: <cmp>CMBasicChecks</cmp>: sizeof(RTS_RESULT) is <size>1</size> instead of 2 byte\n");
}

} // namespace
