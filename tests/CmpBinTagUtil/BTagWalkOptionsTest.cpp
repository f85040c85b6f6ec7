// The two-level walk, strict and with the options the device services walk their requests with, over
// the bodies where the two part: empty and nested complex tags, cut bodies and lengths beyond a parent.
#include <gtest/gtest.h>

#include "BTagTestUtil.h"

namespace {

constexpr RTS_UI32 kLenient = BTAG_WALK_SKIP_EMPTY_COMPLEX | BTAG_WALK_SKIP_NESTED_COMPLEX;

/* parent/id:size per delivered tag, then the closing result; the body is an exact-size heap copy so
   that a read past its end shows under the address sanitizer. */
std::string Walk(const char *hex, RTS_UI32 ulOptions)
{
    const Bytes body = FromHex(hex);
    RTS_UI8 *heap = static_cast<RTS_UI8 *>(malloc(body.size() + 1));
    if (!body.empty())
        memcpy(heap, body.data(), body.size());
    BTAG_READER r;
    EXPECT_EQ(ERR_OK, BTagReaderInit(&r, heap, static_cast<RTS_UI32>(body.size())));
    std::string out;
    RTS_UI32 parent = 0, id = 0, size = 0;
    RTS_RESULT res = ERR_OK;
    RTS_UI8 *p = BTagReaderWalkFirst(&r, ulOptions, &parent, &id, &size, &res);
    for (int guard = 0; guard < 16 && res == ERR_OK; ++guard) {
        EXPECT_NE(nullptr, p);
        char item[40];
        snprintf(item, sizeof(item), "%x/%x:%u ", parent, id, size);
        out += item;
        p = BTagReaderWalkNext(&r, ulOptions, &parent, &id, &size, &res);
    }
    EXPECT_EQ(nullptr, p);
    free(heap);
    return out + std::to_string(res);
}

} // namespace

TEST(BTagWalkOptions, StrictAndLenientWalks)
{
    struct Case {
        const char *what;
        const char *body;
        const char *strict;  /* GetFirstTag/GetNextTag */
        const char *lenient; /* skip empty and nested complex tags */
    } cases[] = {
        {"well formed: both walks alike", "01 848000 11111111 81 01 8800 02 848000 22222222 03 848000 33333333",
         "ffffffff/1:4 81/2:4 ffffffff/3:4 16", "ffffffff/1:4 81/2:4 ffffffff/3:4 16"},
        {"empty complex tag alone", "81 01 8000", "1", "16"},
        {"empty complex tag between data tags", "01 848000 11111111 81 01 8000 03 848000 33333333", "ffffffff/1:4 1",
         "ffffffff/1:4 ffffffff/3:4 16"},
        {"empty complex tag before a complex tag", "81 01 8000 82 01 8800 02 848000 22222222", "1", "82/2:4 16"},
        {"two empty complex tags, then data", "81 01 8000 82 01 8000 03 848000 33333333", "1", "ffffffff/3:4 16"},
        {"nested complex tag first: passed over unread", "81 01 9400 82 01 8800 05 848000 55555555 02 848000 22222222", "1",
         "81/2:4 16"},
        {"nested complex tag after a data child",
         "81 01 9400 02 848000 22222222 82 01 8800 05 848000 55555555 03 848000 33333333", "81/2:4 1",
         "81/2:4 ffffffff/3:4 16"},
        {"complex tag holding only an empty complex tag", "81 01 8400 82 01 8000 03 848000 33333333", "1",
         "ffffffff/3:4 16"},
        {"nested complex tag with a garbage content", "81 01 9000 82 01 8400 ffffffff 02 848000 22222222", "1",
         "81/2:4 16"},
        {"empty data tag", "01 808000 02 848000 22222222", "ffffffff/1:0 ffffffff/2:4 16", "ffffffff/1:0 ffffffff/2:4 16"},
        {"top-level data tag cut short", "01 848000 11111111 02 888000 2222", "ffffffff/1:4 1", "ffffffff/1:4 1"},
        {"complex tag cut short", "81 01 9000 02 848000 22222222", "1", "1"},
        {"cut short behind an empty complex tag", "81 01 8000 02 8c8000 2222", "1", "1"},
        /* leaving a complex tag, a cut tag behind it ends the walk like the end of the body */
        {"cut short behind a complex tag", "81 01 8800 02 848000 22222222 03 8c8000 3333", "81/2:4 16", "81/2:4 16"},
        {"child longer than its parent", "81 01 8800 02 8c8000 22222222", "1", "1"},
        {"nested complex tag longer than its parent", "81 01 8800 82 01 8c00 22222222", "1", "1"},
        {"child length beyond 32 bits", "81 01 8c00 02 ffffffff0f 000000 000000", "1", "1"},
        {"empty body", "", "16", "16"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.strict, Walk(c.body, BTAG_WALK_STRICT)) << c.what;
        EXPECT_EQ(c.lenient, Walk(c.body, kLenient)) << c.what;
    }
}
