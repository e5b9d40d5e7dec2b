/*
 * Drives the registry calls as a Windows program would and checks both what they return and which
 * desktop files appear under a temporary home. Plain keys end up in one registry file, a value of
 * the Run key becomes an autostart entry, and the keys of a URL scheme become a handler entry with
 * its MIME type. The helpers convert between UTF-8 test text and the UTF-16 bytes the calls take,
 * and read single lines back from the desktop files. Each test needs its TempHome before its first
 * registry call, so that the files land there.
 */
#include "platform/win/registry.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/app_process.hpp"
#include "tests/support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace win;

namespace {

// For valid UTF-8 only: the conversion gives nothing for invalid text, and the result is
// dereferenced unchecked.
std::u16string w(std::string_view s) { return *registry_utf16(s); }

// REG_SZ data as bytes: each UTF-16 unit low byte first, then a two-byte NUL. "A" becomes 41 00 00
// 00, and the euro sign U+20AC becomes AC 20 00 00.
std::vector<BYTE> sz(std::string_view s) {
    std::vector<BYTE> out;
    for (char16_t c : w(s)) {
        out.push_back(static_cast<BYTE>(c & 0xFF));
        out.push_back(static_cast<BYTE>(c >> 8));
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

// A null name addresses the key's default value. The size passed on includes the terminating NUL,
// which get_sz expects to find again.
LSTATUS set_sz(HKEY key, const char16_t* name, std::string_view text) {
    auto bytes = sz(text);
    return RegSetValueExW(key, name, 0, REG_SZ, bytes.data(), static_cast<DWORD>(bytes.size()));
}

// The REG_SZ text of a value, or the status that reading it gave.
std::string get_sz(const char* key_path, const char* name, LSTATUS* status = nullptr) {
    std::u16string key = w(key_path), n = w(name);
    DWORD size = 0;
    // The first call has no buffer and only asks for the size in bytes; the second fills a buffer
    // of that size. A failure of either ends up in the status.
    LSTATUS s = RegGetValueW(HKEY_CURRENT_USER, key.c_str(), n.c_str(), RRF_RT_REG_SZ, nullptr, nullptr, &size);
    std::vector<BYTE> data(size);
    if (s == ERROR_SUCCESS)
        s = RegGetValueW(HKEY_CURRENT_USER, key.c_str(), n.c_str(), RRF_RT_REG_SZ, nullptr, data.data(), &size);
    if (status) *status = s;
    // A failed read and an empty value both give an empty string, so a caller that must tell them
    // apart passes the status pointer.
    if (s != ERROR_SUCCESS) return {};
    EXPECT_EQ(size % 2, 0u);
    std::u16string text;
    // Puts the units together again, low byte first: AC and 20 give 0x20AC.
    for (size_t i = 0; i + 1 < size; i += 2) text += static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    EXPECT_FALSE(text.empty());
    if (!text.empty()) {
        EXPECT_EQ(text.back(), u'\0') << "REG_SZ data keeps its terminating NUL";
        text.pop_back();
    }
    return *registry_utf8(text);
}

// The caller closes the key. A failure is recorded but does not stop the test, and null is
// returned.
HKEY create(const char* path) {
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyW(HKEY_CURRENT_USER, w(path).c_str(), &key), ERROR_SUCCESS) << path;
    return key;
}

// Gives the text after "key=" on the first line that starts with it. A line that is absent gives
// "<missing>", which differs from a line with an empty value.
std::string desktop_line(const fs::path& file, std::string_view key) {
    std::string text = tw_test::read_file(file);
    std::string prefix = std::string(key) + "=";
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        // On a last line without a newline, end is npos; the count is then larger than the rest of
        // the text and substr stops at the end.
        std::string line = text.substr(pos, end - pos);
        if (line.starts_with(prefix)) return line.substr(prefix.size());
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    return "<missing>";
}

constexpr const char* kRun = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

}  // namespace

TEST(WinRegistry, StatusCodesOfBadCalls) {
    tw_test::TempHome home;
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\NoSuchVendor", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
    // A leading backslash and a doubled one both leave an empty key name in the path, which is
    // refused and not tidied up.
    EXPECT_EQ(RegCreateKeyW(HKEY_CURRENT_USER, u"\\Software\\X", &key), ERROR_BAD_PATHNAME);
    EXPECT_EQ(RegCreateKeyW(HKEY_CURRENT_USER, u"Software\\\\X", &key), ERROR_BAD_PATHNAME);
    // The address of a local variable stands for a handle that was not given out by any open call;
    // it must be recognised without being used as a key.
    int not_a_key = 0;
    EXPECT_EQ(RegCloseKey(reinterpret_cast<HKEY>(&not_a_key)), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegSetValueExW(nullptr, u"x", 0, REG_SZ, nullptr, 0), ERROR_INVALID_HANDLE);

    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, w(kRun).c_str(), 0, KEY_READ, &key), ERROR_SUCCESS)
        << "the Run key exists for every user";
    EXPECT_EQ(set_sz(key, u"TirvaneWallpaper", "x"), ERROR_ACCESS_DENIED) << "a key opened for reading";
    EXPECT_EQ(RegDeleteValueW(key, u"TirvaneWallpaper"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE) << "closed twice";

    // Deleting a whole tree is denied for the shared branches Software\Classes and Run, while a
    // tree that does not exist gives "not found".
    EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, u"Software\\Classes"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, w(kRun).c_str()), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, u"Software\\NoSuchVendor"), ERROR_FILE_NOT_FOUND);
}

TEST(WinRegistry, OtherKeysKeepTheirValuesInTheLayersFile) {
    tw_test::TempHome home;
    HKEY key = nullptr;
    DWORD disposition = 0;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Tirvane\\Tests", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    // The tab, the non-ASCII text and the percent sign test the escaping in the file: if the value
    // were percent-decoded without having been encoded, %41 would come back as A.
    EXPECT_EQ(set_sz(key, u"Name\twith tab", "值 %41"), ERROR_SUCCESS);
    DWORD one = 1;
    EXPECT_EQ(RegSetValueExW(key, u"Flag", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    EXPECT_TRUE(fs::is_regular_file(home.config_home() / "TirvaneWallpaper" / "registry"));

    // Names compare without regard to case, as on Windows.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"SOFTWARE\\tirvane\\TESTS", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    EXPECT_EQ(get_sz("software\\tirvane\\tests", "NAME\tWITH TAB"), "值 %41");

    DWORD value = 0, size = sizeof value, type = 0;
    EXPECT_EQ(RegGetValueW(HKEY_CURRENT_USER, u"Software\\Tirvane\\Tests", u"flag", RRF_RT_REG_DWORD, &type, &value,
                           &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(value, 1u);
    // The value exists but is a DWORD, so a read limited to REG_SZ reports the type and not a
    // missing value.
    EXPECT_EQ(RegGetValueW(HKEY_CURRENT_USER, u"Software\\Tirvane\\Tests", u"flag", RRF_RT_REG_SZ, nullptr, nullptr,
                           &size),
              ERROR_UNSUPPORTED_TYPE);
    BYTE small[2];
    // Two bytes are offered for a four-byte value: the call fails with ERROR_MORE_DATA and puts
    // the needed size, 4, into size.
    size = sizeof small;
    EXPECT_EQ(RegGetValueW(HKEY_CURRENT_USER, u"Software\\Tirvane\\Tests", u"flag", RRF_RT_REG_DWORD, nullptr, small,
                           &size),
              ERROR_MORE_DATA);
    EXPECT_EQ(size, 4u);

    // Deleting the parent key takes Tests and its values with it, as the failed open after it
    // shows.
    EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, u"Software\\Tirvane"), ERROR_SUCCESS);
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Tirvane\\Tests", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
}

// The Run value is an XDG autostart entry whose Exec starts the value's argument vector.
TEST(WinRegistry, RunValueIsAnAutostartEntry) {
    struct Case {
        const char* value;
        const char* exec;  // as it stands in the file, after both levels of escaping
    };
    // First the Exec quoting: an argument with a space or another reserved character goes in
    // double quotes, with a backslash before a quote, dollar sign or backquote, and a percent sign
    // is doubled. Then the desktop file's string escaping doubles each backslash, so $HOME stands
    // in the file with two backslashes before it. An argument that needs no quotes loses those it
    // had, as /opt/app does.
    const Case cases[] = {
        {"\"/opt/壁纸 应用/tirvane-wallpaper\" --headless", "\"/opt/壁纸 应用/tirvane-wallpaper\" --headless"},
        {"\"/opt/app\"", "/opt/app"},
        {"\"/opt/$HOME/`id`/app\"", "\"/opt/\\\\$HOME/\\\\`id\\\\`/app\""},
        {"\"/opt/100%/app\" --x", "/opt/100%%/app --x"},
        {"/usr/bin/app \"say \\\"hi\\\"\" plain", "/usr/bin/app \"say \\\\\"hi\\\\\"\" plain"},
        {"\"/opt/a;rm -rf ~/app\"", "\"/opt/a;rm -rf ~/app\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // A new home for each case, so no entry of the case before can satisfy the checks.
        tw_test::TempHome home;
        HKEY key = create(kRun);
        ASSERT_EQ(set_sz(key, u"TirvaneWallpaper", c.value), ERROR_SUCCESS);
        RegCloseKey(key);
        fs::path file = home.config_home() / "autostart" / "TirvaneWallpaper.desktop";
        ASSERT_TRUE(fs::is_regular_file(file));
        EXPECT_EQ(desktop_line(file, "Type"), "Application");
        EXPECT_EQ(desktop_line(file, "Exec"), c.exec);
        // Exec can drop or change the quotes, as with "/opt/app", so the value as written cannot
        // be rebuilt from the Exec line alone.
        EXPECT_EQ(get_sz(kRun, "TirvaneWallpaper"), c.value) << "the value reads back byte for byte";
    }
}

TEST(WinRegistry, DeletingTheRunValueRemovesTheEntry) {
    tw_test::TempHome home;
    HKEY key = create(kRun);
    ASSERT_EQ(set_sz(key, u"TirvaneWallpaper", "\"/opt/a\""), ERROR_SUCCESS);
    ASSERT_EQ(set_sz(key, u"TirvaneWallpaper", "\"/opt/b\" --headless"), ERROR_SUCCESS);
    EXPECT_EQ(get_sz(kRun, "TirvaneWallpaper"), "\"/opt/b\" --headless") << "the last write wins";
    EXPECT_EQ(RegDeleteValueW(key, u"TirvaneWallpaper"), ERROR_SUCCESS);
    EXPECT_FALSE(fs::exists(home.config_home() / "autostart" / "TirvaneWallpaper.desktop"));
    // The second delete must report that nothing is there, which also shows that the first removed
    // the value and not just the desktop file.
    EXPECT_EQ(RegDeleteValueW(key, u"TirvaneWallpaper"), ERROR_FILE_NOT_FOUND);
    LSTATUS status = 0;
    get_sz(kRun, "TirvaneWallpaper", &status);
    EXPECT_EQ(status, ERROR_FILE_NOT_FOUND);
    RegCloseKey(key);
}

TEST(WinRegistry, AutostartFolderThatIsAFileFailsTheWrite) {
    tw_test::TempHome home;
    // A regular file takes the place of the folder. Creating the key still succeeds; the error
    // appears when the value has to be written as an entry.
    tw_test::write_file(home.config_home() / "autostart", "not a folder");
    HKEY key = create(kRun);
    EXPECT_EQ(set_sz(key, u"TirvaneWallpaper", "\"/opt/a\""), ERROR_PATH_NOT_FOUND);
    RegCloseKey(key);
}

TEST(WinRegistry, SchemeKeysAreAUrlHandlerEntry) {
    tw_test::TempHome home;
    const std::string exe = "/opt/Tirvane 壁纸/tirvane-wallpaper";
    HKEY cls = create("Software\\Classes\\murawell4");
    ASSERT_EQ(set_sz(cls, nullptr, "URL:murawell4"), ERROR_SUCCESS);
    ASSERT_EQ(set_sz(cls, u"URL Protocol", ""), ERROR_SUCCESS);
    RegCloseKey(cls);
    fs::path file = home.data_home() / "applications" / "tirvanewallpaper-url-murawell4.desktop";
    // The two values of the scheme key name no program yet, so the entry must not offer itself for
    // the scheme.
    EXPECT_EQ(desktop_line(file, "MimeType"), "<missing>") << "no handler before the command exists";

    HKEY cmd = create("Software\\Classes\\murawell4\\shell\\open\\command");
    // The registry's quoted "%1" stands for the URL; in the Exec line it turns into the unquoted
    // field code %u.
    ASSERT_EQ(set_sz(cmd, nullptr, "\"" + exe + "\" \"%1\""), ERROR_SUCCESS);
    RegCloseKey(cmd);

    EXPECT_EQ(desktop_line(file, "Exec"), "\"" + exe + "\" %u");
    EXPECT_EQ(desktop_line(file, "MimeType"), "x-scheme-handler/murawell4;");
    EXPECT_EQ(desktop_line(file, "NoDisplay"), "true");
    EXPECT_EQ(get_sz("Software\\Classes\\murawell4", ""), "URL:murawell4");
    // Preset to a value other than success, so the check below passes only if the call itself has
    // set it. The text alone would not do, as a missing value also reads as empty.
    LSTATUS status = -1;
    EXPECT_EQ(get_sz("Software\\Classes\\murawell4", "URL Protocol", &status), "");
    EXPECT_EQ(status, ERROR_SUCCESS) << "the empty value exists";
    EXPECT_EQ(get_sz("Software\\Classes\\murawell4\\shell\\open\\command", ""), "\"" + exe + "\" \"%1\"");

    // The default handler is checked only where xdg-mime is installed.
    if (fs::exists("/usr/bin/xdg-mime")) {
        std::string mimeapps = tw_test::read_file(home.config_home() / "mimeapps.list");
        EXPECT_NE(mimeapps.find("x-scheme-handler/murawell4=tirvanewallpaper-url-murawell4.desktop"), std::string::npos)
            << mimeapps;
    }

    EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, u"Software\\Classes\\murawell4"), ERROR_SUCCESS);
    EXPECT_FALSE(fs::exists(file));
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Classes\\murawell4", 0, KEY_READ, &key),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, u"Software\\Classes\\murawell4"), ERROR_FILE_NOT_FOUND);
}

// What desktop-file-validate says of an entry, empty when it finds nothing wrong.
std::string desktop_file_complaints(const fs::path& file) {
    // Single quotes keep the shell from touching the path. A quote inside it closes the string,
    // adds an escaped quote and opens the string again: a'b becomes 'a'\''b'.
    std::string quoted = "'";
    for (char c : file.string()) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    quoted += "'";
    // The echo makes a non-zero exit visible even when the validator prints nothing, so an empty
    // result means that it ran and accepted the file.
    return tw_test::run_output("desktop-file-validate " + quoted + " 2>&1 || echo 'desktop-file-validate failed'");
}

TEST(WinRegistry, EveryDesktopEntryNamesTheIconAndIsValid) {
    tw_test::TempHome home;
    HKEY run = create(kRun);
    // A path with a dollar sign, backquotes, a percent sign and a space, so that the validator
    // sees each kind of escaping at once.
    ASSERT_EQ(set_sz(run, u"TirvaneWallpaper", "\"/opt/$HOME/`id`/100% app\" --headless"), ERROR_SUCCESS);
    RegCloseKey(run);
    const fs::path autostart = home.config_home() / "autostart" / "TirvaneWallpaper.desktop";
    const fs::path handler = home.data_home() / "applications" / "tirvanewallpaper-url-murawell4.desktop";
    HKEY cls = create("Software\\Classes\\murawell4");
    ASSERT_EQ(set_sz(cls, nullptr, "URL:murawell4"), ERROR_SUCCESS);
    ASSERT_EQ(set_sz(cls, u"URL Protocol", ""), ERROR_SUCCESS);
    RegCloseKey(cls);
    EXPECT_EQ(desktop_file_complaints(handler), "") << "the handler before its command";
    HKEY cmd = create("Software\\Classes\\murawell4\\shell\\open\\command");
    ASSERT_EQ(set_sz(cmd, nullptr, "\"/opt/Tirvane 壁纸/tirvane-wallpaper\" \"%1\""), ERROR_SUCCESS);
    RegCloseKey(cmd);
    for (const fs::path& file : {autostart, handler}) {
        SCOPED_TRACE(file.string());
        EXPECT_EQ(desktop_line(file, "Icon"), kDesktopIconName);
        EXPECT_EQ(desktop_file_complaints(file), "");
    }
}

TEST(WinRegistry, Utf16ConversionRefusesInvalidText) {
    // One, three and four bytes of UTF-8 become one, one and two UTF-16 units: the emoji needs a
    // surrogate pair, in both directions.
    EXPECT_EQ(*registry_utf16("a€😀"), u"a€😀");
    EXPECT_EQ(*registry_utf8(u"a€😀"), "a€😀");
    EXPECT_FALSE(registry_utf16("\xC0\xAF"));      // overlong
    EXPECT_FALSE(registry_utf16("\xED\xA0\x80"));  // a surrogate written as UTF-8
    EXPECT_FALSE(registry_utf16("\xE2\x82"));      // cut short
    // Half of a surrogate pair alone is no character and has no UTF-8 form.
    EXPECT_FALSE(registry_utf8(std::u16string(1, char16_t(0xD800))));
}
