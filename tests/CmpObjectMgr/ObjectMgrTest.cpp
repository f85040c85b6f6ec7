// Tests of the object dictionaries: bucket counts and keys, reuse of freed keys, duplicates, bounds of
// keys, locking dictionaries shared by threads, and the life of the component.
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "CmpObjectMgr.h"
#include "ObjectDictionary.h"
#include "CM.h"

namespace {

/* The manager's kernel locks work from its CH_INIT_SYSTEM hook on. */
void CallManagerHook(RTS_UI32 ulHook)
{
    // CM__Entry fills in the zeroed record, and the hook is then called directly through it with
    // both parameters zero, so the tests need no running component manager.
    COMPONENT_INIT_RECORD rec = {};
    CM__Entry(&rec);
    rec.pfHookFunction(ulHook, 0, 0);
}

// Every test gets a freshly initialised manager. SetUp sends the init hook before ObjManInit
// because the kernel locks depend on it, and TearDown undoes the two in reverse, so the
// dictionaries are closed while the locks still work.
class ObjectMgr : public ::testing::Test {
protected:
    void SetUp() override
    {
        CallManagerHook(CH_INIT_SYSTEM);
        ASSERT_EQ(ERR_OK, ObjManInit());
    }
    void TearDown() override
    {
        ObjManExit();
        CallManagerHook(CH_EXIT_SYSTEM);
    }
};

} // namespace

TEST_F(ObjectMgr, BucketCountIsTheFirstPrimeFromTheHint)
{
    // The shift is the number of bits that hold a bucket index: 11 buckets need 4 bits, 29 need 5,
    // 907 need 10. Hints 1 and 2 both give 3, so the prime 2 is not used. Hint 888 reaches 907 as
    // the twentieth number tried, while the twenty numbers from 1130 hold no prime, and the open
    // is refused.
    struct Case {
        RTS_UI64 hint;
        RTS_UI64 buckets;
        RTS_UI32 shift;
    } cases[] = {
        {10, 11, 4}, {24, 29, 5}, {2, 3, 2}, {3, 3, 2}, {1, 3, 2}, {888, 907, 10},
        {0, 0, 0},    /* no hint */
        {1130, 0, 0}, /* 1130..1149 holds no prime */
    };
    RTS_UI32 id = 1;
    for (const Case &c : cases) {
        RTS_HANDLE h = ObjManDictionaryOpen(id++, c.hint, 0);
        // Zero buckets in the table marks a hint that must be refused, so there is no handle to
        // query or close.
        if (c.buckets == 0) {
            EXPECT_EQ(RTS_INVALID_HANDLE, h) << c.hint;
            continue;
        }
        ASSERT_NE(RTS_INVALID_HANDLE, h) << c.hint;
        RTS_UI64 buckets = 0;
        RTS_UI32 shift = 0, mask = 0;
        ASSERT_EQ(ERR_OK, ObjManGetTableInfo(h, &buckets, &shift, &mask));
        EXPECT_EQ(c.buckets, buckets) << c.hint;
        EXPECT_EQ(c.shift, shift) << c.hint;
        // The mask cuts the bucket part out of a key: shift 4 gives mask 15.
        EXPECT_EQ((1u << c.shift) - 1, mask) << c.hint;
        EXPECT_EQ(ERR_OK, ObjManDictionaryClose(h));
    }
}

TEST_F(ObjectMgr, KeysCarryBucketAndPlaceAndAreReused)
{
    RTS_HANDLE h = ObjManDictionaryOpen(7, 10, 0);
    ASSERT_NE(RTS_INVALID_HANDLE, h);
    EXPECT_EQ(RTS_INVALID_HANDLE, ObjManDictionaryOpen(7, 10, 0)); /* the id is taken */
    EXPECT_EQ(5u, ObjManDictionaryAddObject(h, 5));
    // 16 % 11 is 5, the bucket that already holds object 5, so the key is (1 << 4) | 5 = 21.
    EXPECT_EQ(21u, ObjManDictionaryAddObject(h, 16)); /* bucket 5, place 1 */
    EXPECT_EQ(OBJMAN_INVALID_KEY, ObjManDictionaryAddObject(h, 16));
    EXPECT_EQ(16u, ObjManDictionaryGetObject(h, 21));
    EXPECT_EQ(21u, ObjManDictionaryGetKey(h, 16));
    EXPECT_EQ(ERR_OK, ObjManDictionaryRemoveObject(h, 5));
    EXPECT_EQ(OBJMAN_INVALID_OBJECT, ObjManDictionaryGetObject(h, 5));
    EXPECT_EQ(5u, ObjManDictionaryAddObject(h, 27)); /* the freed slot keeps its key */
    RTS_UI64 size = 0;
    EXPECT_EQ(ERR_OK, ObjManDictionaryGetSize(h, &size));
    EXPECT_EQ(2u, size);
    // Key 5 now stands for object 27. Removing it and then object 16 empties the chain of bucket
    // 5.
    EXPECT_EQ(ERR_OK, ObjManDictionaryRemoveKey(h, 5));
    EXPECT_EQ(ERR_OK, ObjManDictionaryRemoveObject(h, 16));
    EXPECT_EQ(ERR_FAILED, ObjManDictionaryRemoveObject(h, 16));
    EXPECT_EQ(ERR_FAILED, ObjManDictionaryRemoveKey(h, 21));
    // 38 and 49 also leave 5 when divided by 11, so they fill places 0 and 1 in the order they are
    // added.
    EXPECT_EQ(5u, ObjManDictionaryAddObject(h, 38)); /* the empty chain was released: place 0 again */
    EXPECT_EQ(21u, ObjManDictionaryAddObject(h, 49));
    /* Keys whose bucket part lies beyond the bucket count find nothing. */
    EXPECT_EQ(OBJMAN_INVALID_OBJECT, ObjManDictionaryGetObject(h, 12));
    // This key is 31: its low four bits give bucket 15, past the last bucket 10, and the rest
    // gives place 1. The lookup has to check the bucket before it follows a chain.
    EXPECT_EQ(OBJMAN_INVALID_OBJECT, ObjManDictionaryGetObject(h, 15 | (1 << 4)));
    EXPECT_EQ(ERR_OK, ObjManDictionaryClear(h));
    EXPECT_EQ(ERR_OK, ObjManDictionaryGetSize(h, &size));
    EXPECT_EQ(0u, size);
    // Clearing empties the dictionary but leaves it open, and numbering starts again at place 0.
    EXPECT_EQ(5u, ObjManDictionaryAddObject(h, 5));
    EXPECT_EQ(ERR_OK, ObjManDictionaryClose(h));
    // A handle that was closed before gives ERR_FAILED, while a null or invalid one gives
    // ERR_PARAMETER.
    EXPECT_EQ(ERR_FAILED, ObjManDictionaryClose(h));
}

TEST_F(ObjectMgr, InvalidArguments)
{
    RTS_HANDLE h = ObjManDictionaryOpen(1, 10, 0);
    ASSERT_NE(RTS_INVALID_HANDLE, h);
    EXPECT_EQ(ERR_PARAMETER, ObjManDictionaryClose(RTS_INVALID_HANDLE));
    EXPECT_EQ(ERR_PARAMETER, ObjManDictionaryClose(nullptr));
    // The invalid object value reports a failed lookup, so it cannot be stored as an object
    // itself.
    EXPECT_EQ(OBJMAN_INVALID_KEY, ObjManDictionaryAddObject(h, OBJMAN_INVALID_OBJECT));
    EXPECT_EQ(OBJMAN_INVALID_KEY, ObjManDictionaryAddObject(RTS_INVALID_HANDLE, 1));
    EXPECT_EQ(ERR_PARAMETER, ObjManDictionaryRemoveObject(h, OBJMAN_INVALID_OBJECT));
    EXPECT_EQ(ERR_PARAMETER, ObjManDictionaryRemoveKey(h, OBJMAN_INVALID_KEY));
    EXPECT_EQ(ERR_PARAMETER, ObjManDictionaryClear(RTS_INVALID_HANDLE));
    EXPECT_EQ(ERR_PARAMETER, ObjManDictionaryGetSize(h, nullptr));
    EXPECT_EQ(OBJMAN_INVALID_KEY, ObjManDictionaryGetKey(h, OBJMAN_INVALID_OBJECT));
    EXPECT_EQ(OBJMAN_INVALID_OBJECT, ObjManDictionaryGetObject(h, OBJMAN_INVALID_KEY));
}

TEST_F(ObjectMgr, ManyDictionariesExtendThePoolAndExitClosesThem)
{
    std::vector<RTS_HANDLE> handles;
    // Id 0 is as good as any other. The last argument alternates, so dictionaries with and without
    // locking stand side by side.
    for (RTS_UI32 id = 0; id < 100; ++id) {
        RTS_HANDLE h = ObjManDictionaryOpen(id, 3, id & 1);
        ASSERT_NE(RTS_INVALID_HANDLE, h) << id;
        EXPECT_NE(OBJMAN_INVALID_KEY, ObjManDictionaryAddObject(h, id));
        handles.push_back(h);
    }
    // The lookups run only after all 100 are open, which shows that the earlier handles outlive
    // the growth of the pool.
    for (RTS_UI32 id = 0; id < 100; ++id)
        EXPECT_EQ((RTS_UI64)id, ObjManDictionaryGetObject(handles[id], ObjManDictionaryGetKey(handles[id], id)));
    /* TearDown's exit closes all 100. */
}

TEST_F(ObjectMgr, NotInitialisedAnswersInvalid)
{
    // TearDown calls ObjManExit once more after this, so a repeated exit has to be harmless.
    ObjManExit();
    EXPECT_EQ(RTS_INVALID_HANDLE, ObjManDictionaryOpen(1, 10, 0));
}

TEST_F(ObjectMgr, LockedDictionaryServesSeveralThreads)
{
    // The last argument 1 asks for locking. 2000 objects in 101 buckets give chains of 19 or 20,
    // so the threads often meet in the same bucket.
    RTS_HANDLE h = ObjManDictionaryOpen(3, 101, 1);
    ASSERT_NE(RTS_INVALID_HANDLE, h);
    constexpr int kThreads = 4, kPerThread = 500;
    // The outer vector has its full size before any thread starts, and each thread appends only to
    // its own inner vector, so the test needs no lock of its own.
    std::vector<std::vector<RTS_UI32>> keys(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i)
                keys[t].push_back(ObjManDictionaryAddObject(h, (RTS_UI64)(t * kPerThread + i)));
        });
    for (auto &th : threads)
        th.join();
    std::set<RTS_UI32> all;
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kPerThread; ++i) {
            RTS_UI32 key = keys[t][i];
            ASSERT_NE(OBJMAN_INVALID_KEY, key);
            // The insert reports false for a key that was seen before, which would mean that two
            // threads were given the same place.
            EXPECT_TRUE(all.insert(key).second);
            EXPECT_EQ((RTS_UI64)(t * kPerThread + i), ObjManDictionaryGetObject(h, key));
        }
    RTS_UI64 size = 0;
    ObjManDictionaryGetSize(h, &size);
    EXPECT_EQ((RTS_UI64)kThreads * kPerThread, size);
}

TEST_F(ObjectMgr, AChainLongerThanTheKeyCanNumberIsRefused)
{
    /* 1048573 buckets: key shift 20, so one bucket's chain can number 4096 places in the key's
       12 high bits. The 4097th object of bucket 0 would wrap onto the key of place 0. */
    RTS_HANDLE h = ObjManDictionaryOpen(9, 1048573, 0);
    ASSERT_NE(RTS_INVALID_HANDLE, h);
    RTS_UI32 shift = 0;
    ObjManGetTableInfo(h, nullptr, &shift, nullptr);
    ASSERT_EQ(20u, shift);
    // Multiples of the bucket count all fall into bucket 0, so object i * n takes place i and its
    // key is simply i << 20.
    const RTS_UI64 n = 1048573;
    for (RTS_UI64 i = 0; i < 4096; ++i)
        ASSERT_EQ((RTS_UI32)(i << 20), ObjManDictionaryAddObject(h, i * n)) << i;
    // Place 4096 would need the key 4096 << 20, which is 2^32 and becomes 0 in 32 bits. The add
    // must fail, and key 0 must still lead to the first object.
    EXPECT_EQ(OBJMAN_INVALID_KEY, ObjManDictionaryAddObject(h, 4096 * n));
    EXPECT_EQ(0u, ObjManDictionaryGetObject(h, 0));
    RTS_UI64 size = 0;
    ObjManDictionaryGetSize(h, &size);
    EXPECT_EQ(4096u, size);
}
