#pragma once
// The program's values in the current user's registry: the autostart value and the keys of
// the deep-link scheme murawell4.
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "core/base_names.hpp"
#include "platform/win/registry.hpp"

namespace wallpaper_core {

inline constexpr std::string_view kRunKeyPath = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view kAutostartValueName = "TirvaneWallpaper";
inline constexpr std::string_view kUriScheme = "murawell4";

// An open key below HKEY_CURRENT_USER, closed (RegCloseKey) when it goes.
class HkcuKey {
public:
    explicit HkcuKey(win::HKEY key = nullptr) : key_(key) {}
    ~HkcuKey() { close(); }
    HkcuKey(HkcuKey&& o) noexcept : key_(std::exchange(o.key_, nullptr)) {}
    HkcuKey& operator=(HkcuKey&& o) noexcept {
        if (this != &o) {
            close();
            key_ = std::exchange(o.key_, nullptr);
        }
        return *this;
    }
    HkcuKey(const HkcuKey&) = delete;
    HkcuKey& operator=(const HkcuKey&) = delete;
    win::HKEY get() const { return key_; }
    void close() {
        if (key_) win::RegCloseKey(std::exchange(key_, nullptr));
    }

private:
    win::HKEY key_;
};

// Opens or creates the key; "create key failed: WIN32_ERROR(n)" on failure.
Result<HkcuKey> create_hkcu_key(std::string_view path);
// REG_SZ value; "RegSetValueExW failed: WIN32_ERROR(n)" on failure.
Status set_registry_value(const HkcuKey& key, std::string_view name, std::string_view data);
Status set_registry_default_value(const HkcuKey& key, std::string_view data);

// The autostart value TirvaneWallpaper holding `command_line`.
Status set_autostart(std::string_view command_line);
// Deletes the autostart value; a missing value or Run key is no failure. Other failures are
// logged as warnings, never reported.
void remove_autostart();
// The command line the autostart runs: the executable in double quotes, then " --headless"
// when asked. Refuses a path holding a double quote or a line break, which would change the
// arguments the command line stands for.
Result<std::string> autostart_command_line(const std::filesystem::path& exe, bool headless);
// The step applied after a change of the general section: set_autostart with the command
// line when `auto_start`, else remove_autostart. A failure is logged as the warning
// "set autostart failed: {}" and returned, so the caller may go on or show it.
Status apply_autostart(bool auto_start, bool headless, const std::filesystem::path& exe);

// The deep-link registration of every start: Software\Classes\murawell4 with its default value
// "URL:murawell4" and an empty "URL Protocol", then its shell\open\command with
// "\"{exe}\" \"%1\"". The first failure ends it and is returned.
Status register_uri_scheme(const std::filesystem::path& exe);
// Removes the scheme's keys; removing what is not there is no failure.
Status unregister_uri_scheme();

}  // namespace wallpaper_core
