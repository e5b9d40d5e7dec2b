// The built-in main page must work with no skins folder at all: every file it loads from its
// own origin is one of the stored pages the program serves.
#include <gtest/gtest.h>

#include <regex>

#include "app/schemes/builtin_assets.hpp"

namespace {

namespace tw = tirvane_wallpaper_lib;

TEST(BuiltinPages, EveryLocalFileTheMainPageLoadsIsStored) {
    const auto pages = tw::builtin_pages();
    ASSERT_TRUE(pages.contains("/index.html"));
    const std::string html = pages.at("/index.html").bytes;
    const std::regex ref(R"re((?:src|href)="([^"]+)")re");
    int local = 0;
    for (std::sregex_iterator it(html.begin(), html.end(), ref), end; it != end; ++it) {
        const std::string url = (*it)[1];
        if (url.starts_with("http://") || url.starts_with("https://") || url.starts_with("data:")) continue;
        ++local;
        EXPECT_TRUE(pages.contains("/" + url)) << url << " is not stored";
    }
    EXPECT_GE(local, 4) << "the style sheets and the engine's scripts";
}

TEST(BuiltinPages, TheSkinFilesAreTheOfficialSkinsOwn) {
    const auto pages = tw::builtin_pages();
    for (const char* p : {"/skins/fluent/assets/core.js", "/skins/fluent/assets/app.js", "/skins/fluent/assets/style.css"}) {
        ASSERT_TRUE(pages.contains(p)) << p;
        EXPECT_GT(pages.at(p).bytes.size(), 1000u) << p;
    }
}

}  // namespace
