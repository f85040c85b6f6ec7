// The "back to where it started" check of a fixture: after the test and the exit of what it started,
// the component manager holds no component, class or instance any more, every block taken from a
// pool since the start point is given back and no pool was deleted with blocks still in use (its
// leak report).
#pragma once

#include <gtest/gtest.h>

#include <mutex>

#include "CM.h"
#include "CMState.h"
#include "MemPoolInternal.h"

namespace support {

class StartPoint {
public:
    /* Taken before anything is started. */
    void Take() { MemPoolGetLiveCounts(&blocks_, &leaked_); }

    /* Pools as they were at the start point. */
    void ExpectPoolsBack() const
    {
        RTS_I32 blocks = 0, leaked = 0;
        MemPoolGetLiveCounts(&blocks, &leaked);
        EXPECT_EQ(blocks_, blocks) << "pool blocks taken since the start and not given back";
        EXPECT_EQ(leaked_, leaked) << "blocks still in use when their pool was deleted";
    }

    /* After the manager's exit: its lists are empty and the pools are back. */
    void ExpectManagerEmpty() const
    {
        RTS_RESULT r = ERR_OK;
        EXPECT_EQ(nullptr, CMGetFirstComponent(&r)) << "components left after exit";
        {
            std::lock_guard<std::recursive_mutex> lock(cm::S().listLock);
            EXPECT_TRUE(cm::S().classes.empty()) << "classes left after exit";
        }
        {
            std::lock_guard<std::recursive_mutex> lock(cm::S().instanceLock);
            EXPECT_TRUE(cm::S().instances.empty()) << "instances left after exit";
        }
        ExpectPoolsBack();
    }

private:
    RTS_I32 blocks_ = 0;
    RTS_I32 leaked_ = 0;
};

} // namespace support
