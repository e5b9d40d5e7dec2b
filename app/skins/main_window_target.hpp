#pragma once
// Which interface the main window shows: the updated interface in <data>/ui, an installed
// skin, or the built-in pages. Everything is read from disk at each call, and every broken
// case falls back to the built-in page.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tirvane_wallpaper_lib {

inline constexpr std::string_view kBuiltinMainPage = "index.html";

struct MainWindowTarget {
    // kBuiltinMainPage (a path of the built-in pages) or an absolute URL.
    std::string url;
    // Run at the start of every document loaded from this target, before the page's own.
    std::vector<std::string> init_scripts;
    friend bool operator==(const MainWindowTarget&, const MainWindowTarget&) = default;
};

// The `skin` string of the appearance file as stored (even ""), else "fluent".
std::string read_active_skin(const std::filesystem::path& data);

MainWindowTarget resolve_main_window_url(const std::filesystem::path& data, std::string_view skin);

// The script that lays the stylesheet at `href` over the page.
std::string style_injection_script(std::string_view href);

}  // namespace tirvane_wallpaper_lib
