/*
 * Checks that with_context puts its own text in front of an error while the earlier error stays
 * reachable as the cause, and that a value passes through it unchanged.
 */
#include "base/result.hpp"

#include <gtest/gtest.h>

using base::Error;
using base::Result;

TEST(ResultTest, ContextShowsAloneAndKeepsItsCause) {
    Result<int> inner = base::failf("permission denied ({})", 13);
    Result<int> outer = base::with_context(inner, "copy /a");
    ASSERT_FALSE(outer);
    EXPECT_EQ(outer.error().message(), "copy /a");
    EXPECT_EQ(fmt::format("{}", outer.error()), "copy /a");
    ASSERT_NE(outer.error().cause(), nullptr);
    EXPECT_EQ(outer.error().chain(), "copy /a: permission denied (13)");
}

TEST(ResultTest, ValuePassesThroughContext) {
    Result<int> ok = 7;
    EXPECT_EQ(*base::with_context(ok, "ignored"), 7);
}
