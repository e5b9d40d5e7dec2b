// Media URLs back to paths, and the record helpers: the POSIX path model, and tmp URLs that
// never lead out of tmp.
#include <gtest/gtest.h>

#include "app/commands/media_urls.hpp"
#include "core/media_url.hpp"

namespace {

namespace fs = std::filesystem;
namespace tw = tirvane_wallpaper_lib;
namespace lib = wallpaper_core::library;

// Converts between media URLs and file paths in both directions, then applies the conversion to
// whole wallpaper records. The tables call media_url_to_path and to_media_url separately, the
// round trip feeds the result of one into the other, and the last tests let two helpers change
// records in place. This constant is the tmp folder handed to media_url_to_path, and a URL whose
// remainder starts with tmp/ resolves below it. The tests create no files, so the expected paths
// need not exist.
const fs::path tmp = "/data/tmp";

TEST(MediaUrlToPath, Table) {
    // An empty path means that the URL must be refused. A given one is compared with the native
    // text of the result, so a path that differs only in spelling, such as a doubled slash, fails
    // its row.
    struct Case {
        const char* url;
        std::optional<const char*> path;
    } cases[] = {
        {"http://media.localhost//home/u/a%20b.mp4", "/home/u/a b.mp4"},
        {"http://media.localhost//home/u/a b.mp4?t=3", "/home/u/a b.mp4"},
        {"http://media.localhost//home/u/a#b.mp4", "/home/u/a#b.mp4"},  // "#" has no meaning here
        {"http://media.localhost//x/%zz%4", "/x/%zz%4"},                // a bad escape stays
        {"http://media.localhost//x/%FF.png", "/x/\xEF\xBF\xBD.png"},   // invalid UTF-8: U+FFFD
        {"http://media.localhost/tmp/clip.mp4", "/data/tmp/clip.mp4"},
        {"http://media.localhost/tmp/sub/x.png", "/data/tmp/sub/x.png"},
        {"http://media.localhost/tmp%2Fclip.mp4", "/data/tmp/clip.mp4"},  // decoded before the test
        {"http://media.localhost/tmp/../configs/general.json", std::nullopt},
        {"http://media.localhost/tmp/a..b.png", std::nullopt},
        {"http://media.localhost/tmp/%2E%2E/x", std::nullopt},
        {"http://media.localhost/tmp//etc/passwd", std::nullopt},
        {"http://media.localhost/tmp/%2F%2Fetc", std::nullopt},
        {"http://media.localhost/tmp/a/../../x", std::nullopt},
        {"http://media.localhost/tmp/./x", std::nullopt},
        {"http://media.localhost/tmp/a/", std::nullopt},
        {"http://media.localhost/tmp/", std::nullopt},
        {"http://media.localhost/tmp/C:/Windows/win.ini", std::nullopt},
        {"http://media.localhost/tmp/a%00b", std::nullopt},
        {"http://media.localhost/tmp/a\\..\\b", std::nullopt},
        // Relative or empty remainders name nothing.
        {"http://media.localhost/TMP/x.png", std::nullopt},
        {"http://skin.localhost/x/y.css", std::nullopt},
        {"http://media.localhost/", std::nullopt},
        {"http://skin.localhost//srv/y.css", "/srv/y.css"},  // the host is not examined
        // Without "localhost/": an absolute path only.
        {"/lib/clip.mp4", "/lib/clip.mp4"},
        {"clip.mp4", std::nullopt},
        {"", std::nullopt},
        {"file:///lib/clip.mp4", std::nullopt},
        {"C:\\Lib\\clip.mp4", std::nullopt},
    };
    for (auto& c : cases) {
        auto got = tw::media_url_to_path(c.url, tmp);
        if (c.path) {
            // ASSERT leaves the test at the first URL that wrongly gives nothing, because the next
            // line dereferences the result.
            ASSERT_TRUE(got) << c.url;
            EXPECT_EQ(got->native(), *c.path) << c.url;
        } else {
            EXPECT_FALSE(got) << c.url << " gave " << (got ? got->native() : "");
        }
    }
}

// A POSIX path keeps its own leading slash behind the host's, hence the double slash, while a
// drive path has only the one. In the second row the colon becomes %3A, back-slashes turn into
// slashes, the space becomes %20 and the dot %2E. A byte that is not UTF-8 is replaced first, and
// the three bytes of U+FFFD are then encoded.
TEST(MediaUrl, KeepsLettersDigitsAndSlashesAndEncodesEveryOtherByte) {
    const std::pair<std::string, std::string> cases[] = {
        {"/home/u/a.mp4", "http://media.localhost//home/u/a%2Emp4"},
        {"C:\\w\\a b.mp4", "http://media.localhost/C%3A/w/a%20b%2Emp4"},
        {"/l/\xE8\xA7\x86", "http://media.localhost//l/%E8%A7%86"},
        {"/l/\xFFz", "http://media.localhost//l/%EF%BF%BDz"},  // not UTF-8: U+FFFD
        {"", "http://media.localhost/"},
    };
    for (const auto& [path, url] : cases) EXPECT_EQ(wallpaper_core::to_media_url(path), url) << path;
}

// These names hold characters that a decoder would take for syntax. Left as it is, a%41.mp4 would
// come back as aA.mp4, and a?b.mp4 would lose everything from the question mark on.
TEST(MediaUrlToPath, RoundTripOfAwkwardNames) {
    for (const char* name : {"/lib/a b.mp4", "/lib/a#b.mp4", "/lib/a?b.mp4", "/lib/a%41.mp4", "/lib/视频 ü.webm",
                             "/lib/100%.png", "/lib/x&y=z;.gif"}) {
        auto url = wallpaper_core::to_media_url(name);
        auto back = tw::media_url_to_path(url, tmp);
        ASSERT_TRUE(back) << url;
        EXPECT_EQ(back->native(), name) << url;
    }
}

// An absent argument leaves that path unset, which is not the same as an empty path. The URLs stay
// unset too, so a test adds its own stale ones.
lib::Wallpaper record(std::optional<std::string> file, std::optional<std::string> cover) {
    lib::Wallpaper w;
    if (file) w.file_path = fs::path(*file);
    if (cover) w.cover_path = fs::path(*cover);
    return w;
}

TEST(FillMediaUrls, FromPathsOnRecordAndItemsOneLevel) {
    auto w = record("/lib/a b.mp4", std::nullopt);
    // This one is replaced because the record has a file path; the cover URL below survives
    // because there is no cover path to derive it from.
    w.file_url = "stale";
    w.cover_url = "kept";
    auto item = record("/lib/i.png", "/lib/.metadata/i.cover.jpg");
    auto no_path = record(std::nullopt, std::nullopt);
    no_path.file_url = "keep me";
    auto nested = record("/lib/n.png", std::nullopt);
    // The nested record goes in before the next line, since the list takes copies of item.
    item.meta.wallpapers.push_back(nested);
    w.meta.wallpapers = {item, no_path};
    tw::fill_media_urls(w);
    EXPECT_EQ(w.file_url, wallpaper_core::to_media_url("/lib/a b.mp4"));
    EXPECT_EQ(w.cover_url, "kept");
    EXPECT_EQ(w.meta.wallpapers[0].file_url, wallpaper_core::to_media_url("/lib/i.png"));
    EXPECT_EQ(w.meta.wallpapers[0].cover_url, wallpaper_core::to_media_url("/lib/.metadata/i.cover.jpg"));
    EXPECT_EQ(w.meta.wallpapers[1].file_url, "keep me");
    EXPECT_FALSE(w.meta.wallpapers[0].meta.wallpapers[0].file_url) << "items of items are not visited";
}

TEST(ResolveWallpaperPaths, UrlsBecomePathsWhereTheyMap) {
    lib::Wallpaper w;
    w.file_url = "http://media.localhost/tmp/up.mp4";
    w.cover_url = wallpaper_core::to_media_url("/lib/.metadata/c.jpg");
    lib::Wallpaper item;
    item.file_url = "http://media.localhost/tmp/item.mp4";
    w.meta.wallpapers.push_back(item);
    // The first argument is the data folder and not tmp itself: the upload comes out below
    // /data/tmp.
    tw::resolve_wallpaper_paths("/data", w);
    EXPECT_EQ(w.file_path, fs::path("/data/tmp/up.mp4"));
    EXPECT_EQ(w.cover_path, fs::path("/lib/.metadata/c.jpg"));
    EXPECT_FALSE(w.meta.wallpapers[0].file_path) << "playlist items are left as sent";

    // Neither URL here maps to a path. The file path already in the record stays, and the cover
    // path stays unset.
    lib::Wallpaper relative;
    relative.file_url = "clip.mp4";
    relative.file_path = fs::path("/lib/clip.mp4");
    relative.cover_url = "http://media.localhost/tmp/../../etc/passwd";
    tw::resolve_wallpaper_paths("/data", relative);
    EXPECT_EQ(relative.file_path, fs::path("/lib/clip.mp4"));
    EXPECT_FALSE(relative.cover_path);
}

}  // namespace
