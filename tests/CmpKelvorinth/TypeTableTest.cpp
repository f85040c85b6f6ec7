// Type-name table: the hash of upper-cased names, chain behaviour, and every rule that turns a
// type text into a type code.
#include <gtest/gtest.h>

#include "TypeTable.h"

#include <string>

// Checks the table at three levels: the code found for a type text, the bucket a name hashes to,
// and who owns an entry through insert, remove and destruction. GetTypeId combines table lookups
// with rules on the text and the size, so its cases give both. The ownership test uses entries
// that count their own destruction, which makes each release visible as a step of one counter.
TEST(TypeTable, TypeCodesOfTypeTexts)
{
    HashTable t;
    InitTypeTable(&t);
    // The size decides where the text alone does not: "REF" gives 0x40006 with size 2 and 0x40009
    // with size 4. An array of a known element type gives 0x20000 plus the element's code, so INT,
    // 4, becomes 0x20004. In nested arrays the innermost element counts, as it stands behind the
    // last bracket. A text that nothing matches gives 19.
    const struct {
        const char *text;
        RTS_UI64 size, code;
    } cases[] = {
        {"INT", 2, 4},
        {"int", 2, 4},
        {"Int", 2, 4},
        {"dt", 8, 17},
        {"DATE_AND_TIME", 8, 17},
        {"TIME_OF_DAY", 4, 16},
        {"BIT", 0, 25},
        {"LWORD", 8, 24},
        {"POINTER", 2, 0x40006},
        {"pointer", 8, 0x40009},
        {"REF", 2, 0x40006},
        {"ref", 4, 0x40009},
        {"POINTER TO INT", 8, 19},
        {"ENUM", 1, 0x80003},
        {"ENUM", 2, 0x80006},
        {"ENUM", 4, 0x80009},
        {"ENUM", 8, 0x80006},
        {"DATA", 12, 0x10003},
        {"ARRAY [0..9] OF INT", 20, 0x20004},
        {"array [0..9] of int", 20, 0x20004},
        {"ARRAY [1..2, 1..3] OF DATA", 12, 0x30003},
        {"ARRAY [0..9] OF ARRAY [0..1] OF BYTE", 20, 0x20003},
        {"ARRAY [0..9] OF MyStruct", 20, 0x20013},
        {"ARRAY", 0, 0x30003},
        /* fewer than five characters behind the last ']': nothing is read past the text */
        {"ARRAY [0..1]", 2, 0x30003},
        {"ARRAY [0..1] OF", 2, 0x30003},
        {"ARRAY [0..1] OF ", 2, 0x20013},
        {"STRING(80)", 81, 13},
        {"string(80)", 81, 13},
        {"STRING[80]", 81, 19},
        {"STRING)(", 81, 19},
        {"STRING", 81, 13},
        {"WSTRING(80)", 162, 23},
        {"WSTRING", 162, 23},
        {"WSTRING[80]", 162, 19},
        {"MyStruct", 4, 19},
        {"", 0, 19},
    };
    for (const auto &c : cases)
        EXPECT_EQ(GetTypeId(&t, c.text, c.size), c.code) << '"' << c.text << "\" size " << c.size;
    EXPECT_EQ(GetTypeId(&t, nullptr, 0), 19u);
    EXPECT_EQ(GetTypeId(nullptr, "ENUM", 4), 0x80009u); /* the rules need no table */
}

TEST(TypeTable, HashOfUpperCasedNames)
{
    HashTable t;
    ASSERT_TRUE(t.Create(37));
    // Each further character is added after multiplying by 17: for INT, 73 * 17 + 78 = 1319, then
    // 1319 * 17 + 84 = 22507, and 22507 % 37 = 11. BOOL and REAL both land in bucket 5, so a
    // lookup there has to compare names along the chain.
    const struct {
        const char *name;
        RTS_I32 bucket;
    } cases[] = {
        {"INT", 11}, {"int", 11}, {"BOOL", 5}, {"REAL", 5}, {"", 0},
        {"A", (17 * 'A') % 37}, /* one character: 17 x C, not C */
        {"a", (17 * 'A') % 37},
        {"AB", (17 * 'A' + 'B') % 37},
    };
    for (const auto &c : cases)
        EXPECT_EQ(t.Hash(c.name), c.bucket) << c.name;
    // Only the given number of characters counts, so the first three of INTEGER hash like INT.
    EXPECT_EQ(t.HashN("INTEGER", 3), 11);
    EXPECT_EQ(t.HashN("INT", 0), 0);
}

namespace {
int g_destroyed = 0;
// Keeps the key pointer it is handed without copying the text, so the key is read only while the
// entry is in the table.
struct Counted : HashVarType {
    explicit Counted(RTS_UI64 id) : HashVarType(id) {}
    ~Counted() override { g_destroyed++; }
    void SetKey(const char *pszKey) override { key = pszKey; }
    const char *key = nullptr;
};
} // namespace

TEST(TypeTable, InsertFindRemoveAndDuplicates)
{
    g_destroyed = 0;
    {
        // The inner scope ends the table's life before the last count is checked.
        HashTable t;
        InitTypeTable(&t);
        EXPECT_EQ(t.GetBucketCount(), 37);
        /* A second BOOL is destroyed, the first id stays. */
        EXPECT_EQ(t.Insert("bool", new Counted(99)), nullptr);
        // Insert takes ownership even when it refuses: after a null result the new entry is gone
        // and its pointer must not be used.
        EXPECT_EQ(g_destroyed, 1);
        EXPECT_EQ(static_cast<HashVarType *>(t.Find("BOOL"))->GetTypeId(), 0u);
        /* All 25 names are there, also those sharing a chain. */
        for (const char *n : {"BOOL", "SINT", "USINT", "BYTE", "INT", "UINT", "WORD", "DINT", "UDINT", "DWORD", "DATE",
                              "DT", "TOD", "TIME", "REAL", "LREAL", "STRING", "LINT", "ULINT", "LTIME", "WSTRING",
                              "LWORD", "BIT", "DATE_AND_TIME", "TIME_OF_DAY"})
            EXPECT_NE(t.Find(n), nullptr) << n;
        auto *c = new Counted(7);
        EXPECT_EQ(t.Insert("MyType", c), c);
        EXPECT_STREQ(c->key, "MyType");
        // The lookup ignores case but returns the spelling used at insertion.
        EXPECT_STREQ(t.FindKey("MYTYPE"), "MyType");
        // With 0 the entry is merely unlinked and belongs to the caller again; with 1, as below,
        // the table destroys it. The result is the number removed, 0 when the name is not there.
        EXPECT_EQ(t.Remove("mytype", 0), 1);
        EXPECT_EQ(g_destroyed, 1); /* removed without destroying */
        delete c;
        EXPECT_EQ(g_destroyed, 2);
        EXPECT_EQ(t.Remove("mytype", 1), 0);
        EXPECT_EQ(t.Insert("Other", new Counted(8)) != nullptr, true);
        EXPECT_EQ(t.Remove("OTHER", 1), 1);
        EXPECT_EQ(g_destroyed, 3);
        EXPECT_EQ(t.Insert("Kept", new Counted(9)) != nullptr, true);
    }
    EXPECT_EQ(g_destroyed, 4); /* the destructor releases what is left */

    // Create was not called, so there are no buckets to insert into or search.
    HashTable empty;
    g_destroyed = 0;
    EXPECT_EQ(empty.Insert("X", new Counted(1)), nullptr); /* no buckets: nothing kept */
    EXPECT_EQ(g_destroyed, 1);
    EXPECT_EQ(empty.Find("X"), nullptr);
}
