#pragma once
#include <string_view>

namespace tirvane_wallpaper_lib {

// Not empty, not "default", at most 64 bytes, only Unicode letters and digits and "-", "_",
// ".", and not starting with ".".
bool is_valid_skin_id(std::string_view id);

}  // namespace tirvane_wallpaper_lib
