// Growable strings: inline while the text fits, then an exactly sized heap block.
#include <gtest/gtest.h>

#include <string>

#include "CMUtils.h"

namespace {

// Exercises the growable string record through its life: create, append, copy, extend, delete. The
// tests look at capacity and flags as well as text, since these tell whether the text lives inside
// the record or on the heap. Capacity counts the terminator, and once it has grown it stays. A
// record must be created before other operations accept it, and deleted to release its heap block.
const char kTag[] = "CMStringTest";

TEST(CMString, InlineUpTo127CharactersThenHeap)
{
    // The terminator needs a place too: 127 characters fill the 128 inline bytes exactly, while
    // 128 characters need 129 and go to the heap.
    struct {
        RTS_SIZE length;
        RTS_UI64 capacity;
        RTS_UI32 where;
    } cases[] = {{0, 128, CM_STRING_FLAG_INLINE}, {127, 128, CM_STRING_FLAG_INLINE}, {128, 129, CM_STRING_FLAG_HEAP}};
    for (const auto &c : cases) {
        std::string text(c.length, 'a');
        CM_STRING s;
        EXPECT_EQ(CMStringCreate(&s, kTag, text.c_str()), ERR_OK) << c.length;
        EXPECT_EQ(s.nCapacity, c.capacity) << c.length;
        EXPECT_EQ(s.ulFlags, c.where | CM_STRING_FLAG_CREATED) << c.length;
        EXPECT_EQ(CMStringGetText(&s), text);
        EXPECT_EQ(CMStringDelete(&s), ERR_OK);
    }
}

TEST(CMString, AppendMovesToAnExactlySizedHeapBlock)
{
    CM_STRING s;
    std::string a(50, 'a'), b(100, 'b');
    ASSERT_EQ(CMStringCreate(&s, kTag, a.c_str()), ERR_OK);
    EXPECT_EQ(CMStringCat(&s, b.c_str()), ERR_OK);
    // 50 + 100 characters plus the terminator make 151, which no longer fits the 128 inline bytes.
    EXPECT_EQ(s.nCapacity, 151u);
    EXPECT_TRUE(s.ulFlags & CM_STRING_FLAG_HEAP);
    EXPECT_FALSE(s.ulFlags & CM_STRING_FLAG_INLINE);
    EXPECT_EQ(CMStringGetText(&s), a + b);
    EXPECT_EQ(CMStringCat(&s, "c"), ERR_OK);
    // One more character raises the capacity by exactly one, so growth keeps no reserve.
    EXPECT_EQ(s.nCapacity, 152u);
    EXPECT_EQ(CMStringGetText(&s), a + b + "c");
    EXPECT_EQ(CMStringDelete(&s), ERR_OK);
}

TEST(CMString, NeverShrinksOrMovesBack)
{
    CM_STRING s;
    // The last argument forces the heap: "x" needs just 2 bytes and would fit inline, yet the heap
    // flag is set.
    ASSERT_EQ(CMStringCreate2(&s, kTag, "x", 1), ERR_OK);
    EXPECT_TRUE(s.ulFlags & CM_STRING_FLAG_HEAP);
    EXPECT_EQ(s.nCapacity, 2u);
    EXPECT_EQ(CMStringExtend(&s, 300), ERR_OK);
    EXPECT_EQ(s.nCapacity, 300u);
    EXPECT_STREQ(CMStringGetText(&s), "x");
    // Asking for less than the current capacity succeeds and changes nothing.
    EXPECT_EQ(CMStringExtend(&s, 10), ERR_OK);
    EXPECT_EQ(s.nCapacity, 300u);
    EXPECT_EQ(CMStringCopy2(&s, "short"), ERR_OK);
    EXPECT_EQ(s.nCapacity, 300u);
    EXPECT_STREQ(CMStringGetText(&s), "short");
    EXPECT_EQ(CMStringDelete(&s), ERR_OK);
}

TEST(CMString, CopyTakesTheFirstNCharacters)
{
    CM_STRING s;
    ASSERT_EQ(CMStringCreate(&s, kTag, nullptr), ERR_OK);
    EXPECT_STREQ(CMStringGetText(&s), "");
    EXPECT_EQ(CMStringCopy(&s, "abcdef", 3), ERR_OK);
    EXPECT_STREQ(CMStringGetText(&s), "abc");
    std::string big(200, 'z');
    // The count is an upper limit: the copy stops at the end of the 200 characters, giving a
    // capacity of 201 rather than 1001.
    EXPECT_EQ(CMStringCopy(&s, big.c_str(), 1000), ERR_OK);
    EXPECT_EQ(s.nCapacity, 201u);
    EXPECT_EQ(CMStringGetText(&s), big);
    EXPECT_EQ(CMStringDelete(&s), ERR_OK);
}

TEST(CMString, ForcedHeapWithoutTextIsStillCreated)
{
    CM_STRING s;
    ASSERT_EQ(CMStringCreate3(&s, kTag, 0, 1), ERR_OK);
    // Without text there is no exact size to expect, only that some room exists for the later
    // append.
    EXPECT_NE(s.nCapacity, 0u);
    EXPECT_EQ(CMStringCat(&s, "abc"), ERR_OK);
    EXPECT_STREQ(CMStringGetText(&s), "abc");
    EXPECT_EQ(CMStringDelete(&s), ERR_OK);
}

TEST(CMString, MissingOrUncreatedRecords)
{
    // Zeroed so that the created flag is reliably absent; an uninitialised record could hold it by
    // chance.
    CM_STRING s{};
    EXPECT_EQ(CMStringDelete(nullptr), ERR_PARAMETER);
    EXPECT_EQ(CMStringDelete(&s), ERR_NOTINITIALIZED);
    EXPECT_EQ(CMStringCat(&s, "a"), ERR_NOTINITIALIZED);
    EXPECT_EQ(CMStringCopy(&s, "a", 1), ERR_NOTINITIALIZED);
    EXPECT_EQ(CMStringExtend(&s, 4), ERR_NOTINITIALIZED);
    EXPECT_STREQ(CMStringGetText(nullptr), "");
    ASSERT_EQ(CMStringCreate(&s, kTag, "a"), ERR_OK);
    EXPECT_EQ(CMStringCat(&s, nullptr), ERR_PARAMETER);
    EXPECT_EQ(CMStringDelete(&s), ERR_OK);
    // Deleting ends the created state, so a second delete is refused instead of releasing the
    // block twice.
    EXPECT_EQ(CMStringDelete(&s), ERR_NOTINITIALIZED);
}

} // namespace
