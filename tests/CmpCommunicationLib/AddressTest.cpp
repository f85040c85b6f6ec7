// Comparison and bounded copying of node addresses.
#include <gtest/gtest.h>

#include "CmpCommunicationLib.h"

#include <string.h>

namespace {

// The tests build addresses with a chosen count and byte pattern, then compare them whole or
// against a bare word buffer, copy their words into a guarded buffer, and collect the component's
// export rows. Addr writes at most 15 words but stores the count as given, so Addr(16) yields an
// address whose count is out of range while its storage is not overrun.
NODE_ADDRESS Addr(RTS_UI32 n, RTS_UI8 first = 0)
{
    NODE_ADDRESS a = {};
    a.nCount = n;
    RTS_UI8 *b = reinterpret_cast<RTS_UI8 *>(a.address);
    for (RTS_UI32 i = 0; i < 2 * (n < 15 ? n : 15); i++)
        b[i] = static_cast<RTS_UI8>(first + i);
    return a;
}

} // namespace

TEST(CommunicationLib, AddrEquals)
{
    NODE_ADDRESS a = Addr(3), b = Addr(3), c = Addr(3, 1), d = Addr(2);
    EXPECT_EQ(1, AddrEquals(&a, &b));
    EXPECT_EQ(0, AddrEquals(&a, &c));
    EXPECT_EQ(0, AddrEquals(&a, &d));
    EXPECT_EQ(0, AddrEquals(&a, nullptr));
    NODE_ADDRESS e = Addr(0), f = Addr(0, 5);
    EXPECT_EQ(1, AddrEquals(&e, &f)) << "only the first count words count";
    /* Counts beyond 15 never compare equal, even with equal words. */
    NODE_ADDRESS g = Addr(16), h = Addr(16);
    EXPECT_EQ(0, AddrEquals(&g, &h));
    EXPECT_EQ(1, AddrEqualsBuffer(&a, b.address, 3));
    EXPECT_EQ(0, AddrEqualsBuffer(&a, b.address, 2));
    EXPECT_EQ(0, AddrEqualsBuffer(&a, c.address, 3));
    EXPECT_EQ(0, AddrEqualsBuffer(&g, h.address, 16));
}

// The capacity is in words and works both ways: room on entry, words copied on return. With room
// for 2 and 3 words to copy, the call is refused and both the capacity and the buffer stay as they
// were.
TEST(CommunicationLib, CopyAddrToBufferNeverWritesBeyondTheCapacity)
{
    NODE_ADDRESS src = Addr(3, 0x10);
    RTS_UI16 dest[4];
    memset(dest, 0xEE, sizeof(dest));
    RTS_UI32 cap = 2;
    EXPECT_EQ(ERR_PARAMETER, CopyAddrToBuffer(dest, &cap, src.address, 3));
    EXPECT_EQ(2u, cap);
    for (RTS_UI16 w : dest)
        EXPECT_EQ(0xEEEE, w);
    cap = 4;
    EXPECT_EQ(ERR_OK, CopyAddrToBuffer(dest, &cap, src.address, 3));
    EXPECT_EQ(3u, cap);
    EXPECT_EQ(0, memcmp(dest, src.address, 6));
    // Three words are 6 bytes, so the fourth word must still hold the fill pattern although the
    // capacity of 4 would have allowed it.
    EXPECT_EQ(0xEEEE, dest[3]);
    EXPECT_EQ(ERR_PARAMETER, CopyAddrToBuffer(dest, nullptr, src.address, 1));
}

TEST(CommunicationLib, FrameExportsTheHelpers)
{
    // Static so that the captureless lambda can count into it, and set to 0 again for repeated
    // runs.
    static int rows = 0;
    rows = 0;
    COMPONENT_INIT_RECORD rec = {};
    rec.pfCMRegisterAPI = [](const void *pTable, void *, int, RTS_UI32) -> RTS_RESULT {
        for (auto *r = static_cast<const EXPORT_TABLE_ROW *>(pTable); r->pfFunction != nullptr; r++)
            rows++;
        return ERR_OK;
    };
    ASSERT_EQ(ERR_OK, CmpCommunicationLib__Entry(&rec));
    EXPECT_EQ(0xCu, rec.CmpId);
    EXPECT_EQ(ERR_OK, rec.pfExportFunctions());
    EXPECT_EQ(3, rows);
    EXPECT_EQ(ERR_OK, rec.pfImportFunctions());
    EXPECT_EQ(ERR_NOTIMPLEMENTED, rec.pfDeleteInstance(nullptr));
    EXPECT_EQ(ERR_OK, rec.pfHookFunction(CH_COMM_CYCLE, 0, 0));
}
