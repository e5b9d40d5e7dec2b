#pragma once
#include <string_view>

namespace tirvane_wallpaper_lib {

// The help text the command line prints for "-h", "help" and "--help".
extern const std::string_view kHelpText;

bool is_help_word(std::string_view arg);

}  // namespace tirvane_wallpaper_lib
