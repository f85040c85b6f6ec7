// Layout checks of the shared records in include/.
#include <gtest/gtest.h>
#include "ComponentModel.h"

TEST(SharedTypes, InvalidHandleHasAllBitsSet)
{
    EXPECT_EQ(reinterpret_cast<uintptr_t>(RTS_INVALID_HANDLE), ~uintptr_t{0});
    EXPECT_EQ(RTS_VERSION_MAJOR(RTS_KERNEL_VERSION), 3u);
    EXPECT_EQ(RTS_VERSION_PATCH(RTS_KERNEL_VERSION), 30u);
}
