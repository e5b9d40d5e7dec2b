#include "core/result.hpp"

#include <gtest/gtest.h>

using wallpaper_core::Error;
using wallpaper_core::Result;

TEST(ResultTest, ContextShowsAloneAndKeepsItsCause) {
    Result<int> inner = wallpaper_core::failf("permission denied ({})", 13);
    Result<int> outer = wallpaper_core::with_context(inner, "copy /a");
    ASSERT_FALSE(outer);
    EXPECT_EQ(outer.error().message(), "copy /a");
    EXPECT_EQ(fmt::format("{}", outer.error()), "copy /a");
    ASSERT_NE(outer.error().cause(), nullptr);
    EXPECT_EQ(outer.error().chain(), "copy /a: permission denied (13)");
}

TEST(ResultTest, ValuePassesThroughContext) {
    Result<int> ok = 7;
    EXPECT_EQ(*wallpaper_core::with_context(ok, "ignored"), 7);
}
