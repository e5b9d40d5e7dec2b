#pragma once
// The media URL scheme: http://media.localhost/ followed by an absolute path serves a file of one
// of the configured library folders, and http://media.localhost/tmp/NAME a file of the data
// folder's `tmp`; with byte ranges for video elements and ready thumbnails for covers. Pages
// served from that shared host run sandboxed, in an origin of their own that reads nothing.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/webview/webview.hpp"

namespace tirvane_wallpaper_lib {

struct MediaSchemeContext {
    // The data folder (the registered application state's, else `data_root`).
    std::function<std::filesystem::path()> data_folder;
    // Queues a cover for thumbnail making in the background; returns at once.
    std::function<void(const std::filesystem::path&)> queue_thumbnail;
};

// A ranged answer carries at most this many bytes.
inline constexpr std::uint64_t kMediaRangeChunk = 4'194'304;

std::string media_mime_for_path(const std::filesystem::path& path);
// Whether a page of `origin` may read media: the program's own origins only.
bool is_own_origin(std::string_view origin);
// The given status (404, 416) with the body "error", readable by the program's own origins.
webview::Response media_error_response(int status, const webview::Request& request);

// The request's path: after the first '/' behind "://", cut at '?', percent-decoded.
std::string media_request_path(std::string_view uri);

// A usable Range header: the start and, when given, the end.
struct ByteRange {
    std::uint64_t start = 0;
    std::optional<std::uint64_t> end;
};
std::optional<ByteRange> parse_range_header(std::string_view value);

// The library folders: "directories" of the configuration file "wallpaper", or the default
// library folder.
std::vector<std::filesystem::path> media_library_folders(const std::filesystem::path& data_folder);

// A local web wallpaper is untrusted content: each is served from an origin of its own,
// http://LABEL.media.localhost/ with the page's absolute path, which reaches only the files of its
// own folder (for a page lying in a library folder itself, that folder's own files, not its
// sub-folders) and never tmp. LABEL is "w" and 32 hex digits of
// the SHA-256 of the folder's real path, so a page cannot name another folder's origin.
std::string wallpaper_origin_label(const std::filesystem::path& folder);
// The address of a local web wallpaper's page on its folder's origin; empty when the file's
// folder cannot be resolved.
std::string wallpaper_page_url(const std::filesystem::path& page);

// Answers one request synchronously.
void serve_media(const webview::Request& request, const webview::Responder& responder,
                 const MediaSchemeContext& context);
webview::SchemeHandler media_scheme_handler(MediaSchemeContext context);

}  // namespace tirvane_wallpaper_lib
