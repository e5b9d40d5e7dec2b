// Which ids may name a download's files, the extensions taken from URLs, and log-safe URLs.
#include <gtest/gtest.h>

#include "core/download/naming.hpp"

namespace {

namespace dl = wallpaper_core::download;

// The rule refuses separators, reserved characters, control characters, a trailing dot or space,
// and device names. Device names count in any letter case and with an extension, as in "nul.txt",
// while "console" passes because it merely begins like one.
TEST(DownloadNaming, IdRule) {
    // A leading space is accepted but a trailing one is not, so " a" passes and "a " fails. The id
    // with a NUL needs its explicit length of 3: without it the string would end at the NUL and
    // become the valid id "a".
    const std::vector<std::pair<std::string, bool>> cases = {
        {"6f1c2a90-uuid", true}, {" a", true},  {"  ", false},      {"a b", true},      {"Clip.v2", true},  {"console", true},
        {"", false},             {".", false},      {"..", false},      {"a/b", false},     {"a\\b", false},
        {"c:x", false},          {"a<b", false},    {"a>b", false},     {"a\"b", false},    {"a|b", false},
        {"a?b", false},          {"a*b", false},    {"a\tb", false},    {std::string("a\0b", 3), false},
        {"a.", false},           {"a ", false},     {"CON", false},     {"nul.txt", false}, {"com1", false},
        {"LPT9", false},         {"aux ", false},
    };
    for (const auto& [id, ok] : cases) {
        SCOPED_TRACE(id);
        EXPECT_EQ(dl::check_download_id(id).has_value(), ok);
    }
    EXPECT_EQ(dl::check_download_id("").error().message(), "meta.id is required");
}

TEST(DownloadNaming, Extensions) {
    // The field raw is the lower-cased extension found in the URL. The fields media and cover are
    // what the files get, with .mp4 and .jpg standing in when raw is not on the respective list.
    struct Case {
        std::string url, raw, media, cover;
    };
    const std::vector<Case> cases = {
        {"https://h.test/v/Clip.MP4?sig=1", ".mp4", ".mp4", ".jpg"},
        {"https://h.test/download?id=5", "", ".mp4", ".jpg"},
        {"https://h.test/a.b/c", "", ".mp4", ".jpg"},
        {"https://h.test/v/clip.webm#t=3", ".webm", ".webm", ".jpg"},
        {"https://h.test/v/clip.mp4/", ".mp4", ".mp4", ".jpg"},
        {"https://h.net", ".net", ".mp4", ".jpg"},
        {"https://h.test/v/.hidden", "", ".mp4", ".jpg"},
        {"https://h.test/v/x.exe", ".exe", ".mp4", ".jpg"},
        {"https://h.test/v/page.HTML", ".html", ".mp4", ".jpg"},
        {"https://a.b:8080", ".b:8080", ".mp4", ".jpg"},
        {"https://h.test/v/..", "", ".mp4", ".jpg"},
        {"https://h.test/c/p.PNG", ".png", ".png", ".png"},
        {"https://h.test/c/p.webp?x", ".webp", ".webp", ".webp"},
        {"https://h.test/c/p.gif", ".gif", ".gif", ".gif"},
        {"https://h.test\\c\\p.jpeg", ".jpeg", ".jpeg", ".jpeg"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(dl::url_extension(c.url), c.raw);
        EXPECT_EQ(dl::media_extension(c.url), c.media);
        EXPECT_EQ(dl::cover_extension(c.url), c.cover);
    }
}

TEST(DownloadNaming, LogSafeUrls) {
    // User name, password, query and fragment are dropped, while scheme, host and path stay.
    EXPECT_EQ(dl::log_safe_url("https://user:pw@h.test/a/b.mp4?sig=SECRET#t=1"), "https://h.test/a/b.mp4");
    // An @ inside the path does not mark a user name, so nothing before it may be cut.
    EXPECT_EQ(dl::log_safe_url("https://h.test/a@b.mp4"), "https://h.test/a@b.mp4");
    EXPECT_EQ(dl::log_safe_url("not a url?x"), "not a url");
    // The URL is found inside running text, and the closing bracket after the query must survive
    // the cut.
    EXPECT_EQ(dl::log_safe_text("HTTP status 403 Forbidden for url (https://u@h.test/x?sig=S)"),
              "HTTP status 403 Forbidden for url (https://h.test/x)");
    EXPECT_EQ(dl::log_safe_text("no url here"), "no url here");
}

}  // namespace
