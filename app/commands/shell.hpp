#pragma once
// Opening addresses and showing files in the user's desktop programs. Both start a program with
// an argument vector (never a shell) and do not wait for it.
#include <filesystem>
#include <string_view>

#include "base/result.hpp"

namespace tirvane_wallpaper_lib {

// Opens an absolute http or https address with a host in the user's browser (xdg-open).
// Anything else is refused: "only http and https addresses can be opened: {}".
base::Status shell_open(std::string_view target);

// Shows `path` in the file manager: a folder opens itself, anything else the folder holding it.
base::Status reveal_in_explorer(const std::filesystem::path& path);

// The full path of `name` on PATH, or nothing.
std::filesystem::path find_on_path(std::string_view name);

}  // namespace tirvane_wallpaper_lib
