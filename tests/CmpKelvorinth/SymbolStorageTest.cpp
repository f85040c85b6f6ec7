// Symbol storage: the growing symbol list, the name list and the text pool's chunks, limits and
// de-duplication; the type descriptions of V3 type classes the list asks for.
#include <gtest/gtest.h>

#include "SymbolStorage.h"
#include "OwnedText.h"

#include <string>

TEST(StringPool, ChunksLimitsAndDeduplication)
{
    struct Case {
        RTS_I32 dedup;
        size_t len;
        bool stored;
    };
    const Case cases[] = {
        {1, 0, true},      {1, 10235, true}, /* the chunk taken for it can serve it */
        {1, 10236, false}, {1, 20000, false}, {0, 10239, true}, {0, 10240, false},
    };
    for (const Case &c : cases) {
        StringPool pool;
        StringPoolInit(&pool, c.dedup, 10240, 0x100000);
        std::string text(c.len, 'x');
        const char *p = StringPoolAdd(&pool, text.c_str());
        EXPECT_EQ(p != nullptr, c.stored) << "dedup " << c.dedup << " length " << c.len;
        if (p != nullptr)
            EXPECT_EQ(std::string(p), text);
        else
            EXPECT_EQ(pool.pFirst, nullptr); /* nothing stored, no chunk made for it */
        StringPoolFree(&pool);
    }

    StringPool pool;
    StringPoolInit(&pool, 1, 10240, 0x100000);
    EXPECT_EQ(StringPoolAdd(&pool, nullptr), nullptr);
    const char *a = StringPoolAdd(&pool, "INT");
    EXPECT_EQ(StringPoolAdd(&pool, "INT"), a);
    EXPECT_NE(StringPoolAdd(&pool, "int"), a);
    ASSERT_NE(pool.pFirst, nullptr);
    EXPECT_EQ(pool.pFirst->pLast - reinterpret_cast<char *>(pool.pFirst + 1), 10239); /* 10240 data bytes */
    /* Fill the first chunk until one more text does not fit: the second chunk doubles. */
    std::string big(6000, 'b');
    StringPoolAdd(&pool, big.c_str());
    StringPoolAdd(&pool, (big + "c").c_str());
    ASSERT_NE(pool.pFirst->pNext, nullptr);
    EXPECT_EQ(pool.pFirst->pNext->pLast - reinterpret_cast<char *>(pool.pFirst->pNext + 1), 20479);
    EXPECT_EQ(StringPoolAdd(&pool, "INT"), a); /* still found in the first chunk */
    StringPoolFree(&pool);
    EXPECT_EQ(pool.pFirst, nullptr);
    EXPECT_EQ(pool.iCount, 0);

    StringPool plain;
    StringPoolInit(&plain, 0, 16, 64);
    const char *x = StringPoolAdd(&plain, "abc");
    const char *y = StringPoolAdd(&plain, "abc");
    EXPECT_NE(x, y);
    /* 16 bytes, 8 used: a request of exactly the 8 left starts a new chunk. */
    EXPECT_EQ(plain.iLeft, 8);
    const char *z = StringPoolAdd(&plain, "1234567");
    ASSERT_NE(z, nullptr);
    EXPECT_NE(plain.pFirst, plain.pLast);
    StringPoolFree(&plain);
}

TEST(SymbolList, GrowsByItsStepAndKeepsEntries)
{
    CSymbolList list(100, nullptr);
    for (int i = 0; i < 101; i++) {
        SymbolBrowseNode n{7, static_cast<RTS_UI16>(i % 4), 2, 0, 0, TextDup(("v" + std::to_string(i)).c_str())};
        EXPECT_EQ(list.Build(&n), 0);
        EXPECT_EQ(n.pszName, nullptr); /* the list took the name */
        if (i == 99) {
            EXPECT_EQ(list.GetCount(), 100u);
        }
    }
    ASSERT_EQ(list.GetCount(), 101u);
    SymbolEntry *e = list.GetItems();
    EXPECT_STREQ(e[0].pszName, "v0");
    EXPECT_STREQ(e[99].pszName, "v99");
    EXPECT_STREQ(e[100].pszName, "v100");
    /* Without an owning connection there are no type descriptions. */
    EXPECT_STREQ(e[5].pszType, "NONE");
    EXPECT_EQ(e[5].ulTypeId, 19u);
    const char access[] = {'n', 'r', 'w', 'b'};
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(e[i].cAccess, access[i % 4]);
    SymbolBrowseNode n7{1, 7, 0, 0, 0, TextDup("bit")};
    list.Build(&n7);
    EXPECT_EQ(list.GetItems()[101].cAccess, 'n');
}

TEST(NameList, AddGetAndValues)
{
    NameList l;
    NameListClear(&l);
    EXPECT_EQ(NameListSetValue(&l, 5), 0);
    EXPECT_EQ(NameListAdd(&l, "dir", 2), 1);
    EXPECT_EQ(NameListSetValue(&l, 5), 1);
    EXPECT_EQ(NameListAdd(&l, "file", 0), 1);
    EXPECT_EQ(NameListSetValue(&l, -3), 1);
    EXPECT_EQ(NameListGetCount(&l), 2u);
    const char *name = nullptr;
    RTS_UI8 kind = 9;
    RTS_I32 value = 0;
    EXPECT_EQ(NameListGet(&l, &name, &kind, 0), 1);
    EXPECT_STREQ(name, "dir");
    EXPECT_EQ(kind, 2);
    EXPECT_EQ(NameListGetValue(&l, &value, 0), 1);
    EXPECT_EQ(value, 5);
    EXPECT_EQ(NameListGetValue(&l, &value, 1), 1);
    EXPECT_EQ(value, -3); /* the sign is kept */
    name = "unchanged";
    EXPECT_EQ(NameListGet(&l, &name, &kind, 2), 0);
    EXPECT_STREQ(name, "unchanged");
    EXPECT_EQ(NameListGetValue(&l, &value, 2), 0);
    NameListFree(&l);
    EXPECT_EQ(NameListGetCount(&l), 0u);
}

TEST(SymbolEntry, InitAndFree)
{
    SymbolEntry e;
    SymbolEntryInit(&e);
    EXPECT_EQ(e.pszName, nullptr);
    e.pszName = TextDup("x");
    e.pszType = TextDup("INT");
    e.ulSize = 2;
    e.cAccess = 'b';
    SymbolEntryFree(&e);
    EXPECT_EQ(e.pszName, nullptr);
    EXPECT_EQ(e.ulTypeId, ~0ull);
    EXPECT_EQ(e.ulSize, 0u);
    EXPECT_EQ(e.cAccess, 0);
}
