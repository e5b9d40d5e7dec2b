/*
 * Checks which facade records reach a sink with their arguments filled in, and how escaping
 * confines outside text to one line of limited length.
 */
#include "base/log.hpp"
#include "base/log_escape.hpp"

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

TEST(LogFacade, EscapeKeepsOutsideTextOnOneLine) {
    struct Case {
        std::string in;
        std::size_t limit;
        std::string out;
    };
    // The limit counts bytes of the escaped output, without the added "…". With limit 2, "a\nb"
    // has room for "a" but not for the two bytes of the escaped line feed.
    const Case cases[] = {
        {"plain café", 1024, "plain café"},
        {"x\n[INFO] FORGED by a remote page", 1024, "x\\n[INFO] FORGED by a remote page"},
        {"a\r\"b\\\t", 1024, "a\\r\\\"b\\\\\\t"},
        {std::string("\x1b[31m\x7f", 6), 1024, "\\u{1b}[31m\\u{7f}"},
        {"abcdef", 4, "abcd…"},
        {"ab\xC3\xA9", 3, "ab…"},  // never cut inside a character
        {"a\nb", 2, "a…"},       // nor inside an escape
    };
    for (const Case& c : cases) EXPECT_EQ(wlog::escape(c.in, c.limit), c.out) << c.in;
}
