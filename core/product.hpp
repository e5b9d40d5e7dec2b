#pragma once
#include <string_view>

namespace wallpaper_core {

inline constexpr std::string_view kProductName = "TirvaneWallpaper";
inline constexpr std::string_view kProductVersion = "4.0.1-alpha.4";
inline constexpr std::string_view kAppIdentifier = "cn.tirvane.murawell4";

// The version compiled into this build (kProductVersion), as a function so tests can compare.
std::string_view product_version();

}  // namespace wallpaper_core
