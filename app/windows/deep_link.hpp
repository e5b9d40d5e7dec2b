#pragma once
// Single instance and deep links of the scheme "murawell4".
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/webview/webview.hpp"

namespace tirvane_wallpaper_lib {

inline constexpr std::string_view kDeepLinkScheme = "murawell4";
inline constexpr std::string_view kDeepLinkPrefix = "murawell4://";

// The first argument that starts with the prefix, with every leading repetition of the prefix removed.
std::optional<std::string> deep_link_target(const std::vector<std::string>& args);
// `text` safe for one log line: control characters, '"' and '\' escaped, cut at 1 KiB.
std::string escape_for_log(std::string_view text);
// ["a", "b"]: each argument quoted and escaped as above.
std::string debug_list(const std::vector<std::string>& args);

void on_second_instance(const webview::AppHandle& app, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace tirvane_wallpaper_lib
