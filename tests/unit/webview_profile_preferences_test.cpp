#include "platform/webview/chromium_profile.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "tests/support/app_process.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

ino_t inode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The browser's own settings stay; ours are added. A file that already says what we need is not
// written again (it is replaced whole when written, so its inode tells).
TEST(ProfilePreferences, OurTwoSettingsJoinTheBrowsersAndAFileThatHasThemIsLeftAlone) {
    tw_test::TempDir dir{"tw-prefs"};
    const fs::path file = dir.path() / "Default/Preferences";
    tw_test::write_text(file, R"({"browser":{"window_placement":{"top":5}},"profile":{"name":"x"}})");

    ASSERT_TRUE(webview::chromium::write_profile_preferences(dir.path()));
    auto v = json::parse(tw_test::read_file(file)).as_object();
    EXPECT_EQ(v.at("browser").at("custom_chrome_frame"), false);
    EXPECT_EQ(v.at("browser").at("window_placement").at("top"), 5);
    EXPECT_EQ(v.at("translate").at("enabled"), false);
    EXPECT_EQ(v.at("profile").at("name"), "x");

    const ino_t written = inode_of(file);
    ASSERT_TRUE(webview::chromium::write_profile_preferences(dir.path()));
    EXPECT_EQ(inode_of(file), written) << "already set: not written again";

    // A setting the browser turned back on is set again.
    tw_test::write_text(file, R"({"browser":{"custom_chrome_frame":true},"translate":{"enabled":false}})");
    ASSERT_TRUE(webview::chromium::write_profile_preferences(dir.path()));
    EXPECT_EQ(json::parse(tw_test::read_file(file)).at("browser").at("custom_chrome_frame"), false);
}

}  // namespace
