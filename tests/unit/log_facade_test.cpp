#include "base/log.hpp"

#include <gtest/gtest.h>

#include "tests/support/log_capture.hpp"

namespace wlog = base::log;

TEST(LogFacade, RecordsInfoAndAboveByDefault) {
    tw_test::LogCapture cap;
    wlog::info("wallpaper_core::library", "scan {} done", 3);
    wlog::debug("wallpaper_core::library", "not recorded");
    wlog::error("x", "bad");
    auto r = cap.records();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].target, "wallpaper_core::library");
    EXPECT_EQ(r[0].message, "scan 3 done");
    EXPECT_EQ(r[1].level, wlog::Level::Error);
}
