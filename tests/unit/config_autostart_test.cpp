/*
 * Checks that autostart and URI scheme registration can be read back in two ways: as registry
 * values through reg_sz, and as the text of a .desktop entry below a temporary home. Tests that
 * touch this state create TempHome before they call the library, and LogCapture before the calls
 * whose records they count. Both registrations are repeated and removed again to show that neither
 * step depends on the state it finds. Failures are compared by message text.
 */
#include "core/config/autostart.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/log_capture.hpp"
#include "tests/support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace wallpaper_core;

namespace {

// Gives an empty string for any failure, so an absent value and an empty one look alike unless the
// caller passes status. An empty name reads the default value of the key.
std::string reg_sz(const char* key, const char* name, win::LSTATUS* status = nullptr) {
    auto k = *win::registry_utf16(key);
    auto n = *win::registry_utf16(name);
    char16_t buf[1024] = {};
    // Counted in bytes, not characters: the call is told 2048 and overwrites it with the size of
    // the value it found.
    win::DWORD size = sizeof buf;
    win::LSTATUS s = win::RegGetValueW(win::HKEY_CURRENT_USER, k.c_str(), n.c_str(), win::RRF_RT_REG_SZ, nullptr, buf,
                                       &size);
    if (status) *status = s;
    if (s != win::ERROR_SUCCESS) return {};
    // The returned size includes the terminating null: "ab" gives 6 bytes, and 6 / 2 - 1 leaves 2
    // characters. An empty value gives 2 bytes and so length 0.
    return *win::registry_utf8(std::u16string(buf, size / 2 - 1));
}

// Spaces make the quoting matter, and the Chinese and Cyrillic letters must survive the trip
// through UTF-16 and back.
const fs::path kExe = "/opt/Tirvane 壁纸 Живые/tirvane-wallpaper";

}  // namespace

TEST(ConfigAutostart, CommandLineQuotesTheExecutable) {
    EXPECT_EQ(*autostart_command_line(kExe, false), "\"" + kExe.string() + "\"");
    EXPECT_EQ(*autostart_command_line(kExe, true), "\"" + kExe.string() + "\" --headless");
    // A quote would end the quoted path early, and a newline would split the Exec line of the
    // entry.
    for (const char* bad : {"/opt/a\"b/app", "/opt/a\nb/app"}) {
        auto r = autostart_command_line(bad, false);
        ASSERT_FALSE(r) << bad;
        EXPECT_TRUE(r.error().message().starts_with("executable path not usable in a command line: "));
    }
}

TEST(ConfigAutostart, SetAndRemoveUnderATemporaryHome) {
    tw_test::TempHome home;
    fs::path entry = home.config_home() / "autostart" / "TirvaneWallpaper.desktop";
    tw_test::LogCapture logs;

    ASSERT_TRUE(apply_autostart(true, false, kExe));
    // Differs from the call before only in the headless flag, so a value left over from the first
    // call fails the checks below.
    ASSERT_TRUE(apply_autostart(true, true, kExe));
    EXPECT_EQ(reg_sz(std::string(kRunKeyPath).c_str(), "TirvaneWallpaper"), "\"" + kExe.string() + "\" --headless");
    std::string text = tw_test::read_file(entry);
    // The newlines on both sides pin the whole line; an extra argument after --headless would not
    // match.
    EXPECT_NE(text.find("\nExec=\"" + kExe.string() + "\" --headless\n"), std::string::npos) << text;

    apply_autostart(false, false, kExe);
    EXPECT_FALSE(fs::exists(entry));
    remove_autostart();  // removing twice is silent
    EXPECT_TRUE(logs.records().empty()) << ::testing::PrintToString(logs.messages());
}

TEST(ConfigAutostart, FailedChangeIsAWarningAndAnError) {
    tw_test::TempHome home;
    tw_test::write_file(home.config_home() / "autostart", "a file where the folder goes");
    tw_test::LogCapture logs;
    auto r = apply_autostart(true, false, kExe);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "RegSetValueExW failed: WIN32_ERROR(3)");
    ASSERT_EQ(logs.records().size(), 1u);
    EXPECT_EQ(logs.records()[0].level, log::Level::Warn);
    EXPECT_EQ(logs.records()[0].message, "set autostart failed: RegSetValueExW failed: WIN32_ERROR(3)");
}

TEST(ConfigAutostart, SchemeRegistrationWritesTheHandlerEntry) {
    tw_test::TempHome home;
    ASSERT_TRUE(register_uri_scheme(kExe));
    ASSERT_TRUE(register_uri_scheme(kExe)) << "every start registers again";
    EXPECT_EQ(reg_sz("Software\\Classes\\murawell4", ""), "URL:murawell4");
    // Starts as a non-success value, so the check below passes only if reg_sz really stored a
    // status. The text alone cannot tell, because a missing value also reads as "".
    win::LSTATUS status = -1;
    EXPECT_EQ(reg_sz("Software\\Classes\\murawell4", "URL Protocol", &status), "");
    EXPECT_EQ(status, win::ERROR_SUCCESS);
    EXPECT_EQ(reg_sz("Software\\Classes\\murawell4\\shell\\open\\command", ""), "\"" + kExe.string() + "\" \"%1\"");

    fs::path entry = home.data_home() / "applications" / "tirvanewallpaper-url-murawell4.desktop";
    std::string text = tw_test::read_file(entry);
    EXPECT_NE(text.find("\nExec=\"" + kExe.string() + "\" %u\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nMimeType=x-scheme-handler/murawell4;\n"), std::string::npos) << text;

    ASSERT_TRUE(unregister_uri_scheme());
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_TRUE(unregister_uri_scheme()) << "removing twice is no failure";
    EXPECT_FALSE(register_uri_scheme("/opt/a\"b/app"));
}

TEST(ConfigAutostart, RegistryErrorTextsCarryTheWin32Code) {
    tw_test::TempHome home;
    auto r = create_hkcu_key("\\leading");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "create key failed: WIN32_ERROR(161)");
    auto key = create_hkcu_key("Software\\Tirvane");
    ASSERT_TRUE(key);
    EXPECT_TRUE(set_registry_value(*key, "name", "value"));
    // The byte 0xFF occurs in no valid UTF-8 text, so this value cannot be converted to UTF-16.
    EXPECT_EQ(set_registry_value(*key, "name", "\xFF").error().message(), "RegSetValueExW failed: WIN32_ERROR(1113)");
}
