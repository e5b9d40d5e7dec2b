/*
 * Checks the table of paths and their media URLs, and the UTF-8 repair for bad bytes. The path is
 * appended after the host's slash, so an absolute path gives two slashes in a row, and a backslash
 * comes out as a slash.
 */
#include "core/media_url.hpp"

#include <gtest/gtest.h>

using wallpaper_core::to_media_url;

namespace {

struct UrlCase {
    std::string path;
    const char* url;
};

class MediaUrl : public ::testing::TestWithParam<UrlCase> {};

TEST_P(MediaUrl, EveryByteButLettersDigitsAndSlashIsEncoded) {
    EXPECT_EQ(to_media_url(GetParam().path), GetParam().url);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MediaUrl,
    ::testing::Values(
        UrlCase{"/home/u/a.mp4", "http://media.localhost//home/u/a%2Emp4"},
        UrlCase{"C:\\v\\a b.mp4", "http://media.localhost/C%3A/v/a%20b%2Emp4"},
        UrlCase{"/v/#1?x=%41-_~.webm", "http://media.localhost//v/%231%3Fx%3D%2541%2D%5F%7E%2Ewebm"},
        UrlCase{"/视频/a.mp4", "http://media.localhost//%E8%A7%86%E9%A2%91/a%2Emp4"},
        // not UTF-8: each bad sequence becomes U+FFFD
        UrlCase{"/x\xff.mp4", "http://media.localhost//x%EF%BF%BD%2Emp4"},
        UrlCase{"", "http://media.localhost/"}),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(Utf8Lossy, MaximalInvalidSubpartsBecomeOneReplacementEach) {
    // The literal is split because a hex escape would otherwise swallow the "b". E2 82 begins a
    // three-byte character that never ends, so both bytes share one replacement.
    EXPECT_EQ(base::utf8_lossy("a\xE2\x82" "b"), "a\xEF\xBF\xBD" "b");
    // A0 may not follow ED, so none of the three bytes joins another.
    EXPECT_EQ(base::utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD") << "a surrogate";
    EXPECT_TRUE(base::is_valid_utf8("žluť 黄"));
    // An overlong form of NUL, which UTF-8 forbids.
    EXPECT_FALSE(base::is_valid_utf8("\xC0\x80"));
}

}  // namespace
