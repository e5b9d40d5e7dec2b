#pragma once
// The URL schemes skin, appres and ui, and the request helpers the media scheme shares.
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/webview/webview.hpp"

namespace tirvane_wallpaper_lib {

// The decoded path after the host: cut at '?' (and at '#' when `cut_at_hash`), percent-decoded,
// read as UTF-8 with U+FFFD for invalid sequences. Empty without "://" or a '/' after the host.
std::string scheme_request_path(std::string_view uri, bool cut_at_hash);
// Content type by the lower-case extension after the last dot of the file name.
std::string mime_for_path(const std::filesystem::path& path);

webview::Response no_cache_response(std::string body, std::string content_type);
webview::Response not_found_response();
webview::Response internal_error_response();

// The answers of the three schemes for a request URI, given the data folder.
webview::Response serve_skin(std::string_view uri, const std::filesystem::path& data_folder);
webview::Response serve_appres(std::string_view uri);
webview::Response serve_ui(std::string_view uri, const std::filesystem::path& data_folder);

void register_skin_protocol(webview::Builder& builder);
void register_appres_protocol(webview::Builder& builder);
void register_ui_protocol(webview::Builder& builder);

// The page client script (ui/sdk/client.js, stored in the program) served at "_sdk/client.js".
std::string_view wallpaper_client_script();
// "errors.js" or "<language>.js" of /_sdk/texts/: the official skin's failure table or one of its
// text tables; empty for any other name.
std::string_view official_failure_texts(std::string_view name);

}  // namespace tirvane_wallpaper_lib
