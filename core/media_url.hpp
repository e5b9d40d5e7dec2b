#pragma once
// Media URLs: how the web views address local files through "http://media.localhost/".
#include <filesystem>
#include <string>
#include <string_view>

#include "core/base_names.hpp"

namespace wallpaper_core {

// "http://media.localhost/" + the path's text with "\" turned into "/" and every byte other
// than an ASCII letter, digit or "/" percent-encoded with upper-case hex digits. A Linux path
// keeps its leading "/": "/home/u/a.mp4" gives "http://media.localhost//home/u/a%2Emp4", which
// never meets the "tmp/" form of temporary files.
std::string to_media_url(const std::filesystem::path& path);

// "%XY" becomes the byte XY; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view s);

}  // namespace wallpaper_core
