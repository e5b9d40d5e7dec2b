#pragma once
// The files stored inside the program: the built-in pages of ui/ ("/index.html",
// "/splash.html", ...), the logo ("/logo.png") and the window icon ("/icons/128x128.png").
#include <map>
#include <string>
#include <string_view>

#include "platform/webview/webview.hpp"

namespace tirvane_wallpaper_lib {

// The bytes stored at `path`, empty when there is none.
std::string_view builtin_file(std::string_view path);
// Every stored file for the application context.
std::map<std::string, webview::EmbeddedAsset> builtin_pages();

}  // namespace tirvane_wallpaper_lib
