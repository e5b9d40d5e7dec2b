// The built-in main page is stored in the program with everything it loads, so a broken or
// missing skin folder never leaves the user without an interface.
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "app/players/player_pages.hpp"

namespace {

using tirvane_wallpaper_lib::embedded_ui_assets;

TEST(UiBuiltinPages, MainPageLoadsOnlyStoredFilesBesidesThePageScript) {
    const auto assets = embedded_ui_assets();
    ASSERT_TRUE(assets.contains("/index.html"));
    const std::string page = assets.at("/index.html").bytes;
    const std::regex ref(R"re((?:src|href)="([^"]+)")re");
    int relative = 0;
    for (std::sregex_iterator it(page.begin(), page.end(), ref), end; it != end; ++it) {
        const std::string target = (*it)[1];
        if (target == "http://skin.localhost/_sdk/client.js") continue;  // served by the program itself
        if (target == "data:,") continue;                               // the empty icon asks for nothing
        ASSERT_EQ(target.find(':'), std::string::npos) << "the page reaches outside the program: " << target;
        EXPECT_TRUE(assets.contains("/" + target)) << target << " is not stored with the page";
        ++relative;
    }
    EXPECT_GE(relative, 4);  // two styles and the two scripts of the interface
}

TEST(UiBuiltinPages, TheOfficialSkinsFilesAndTheImagesAreStored) {
    const auto assets = embedded_ui_assets();
    for (const char* path : {"/skins/fluent/index.html", "/skins/fluent/assets/core.js", "/skins/fluent/assets/app.js",
                             "/skins/fluent/assets/style.css", "/skins/fluent/assets/logo.png", "/logo.png",
                             "/wp-placeholder.webp"})
        EXPECT_TRUE(assets.contains(path)) << path;
    const std::string skin = assets.at("/skins/fluent/index.html").bytes;
    EXPECT_NE(skin.find("SKIN_META"), std::string::npos);
    EXPECT_NE(skin.find("skipAutoRefresh: true"), std::string::npos);
    EXPECT_NE(skin.find("<script src=\"/_sdk/client.js\"></script>"), std::string::npos);
}

}  // namespace
