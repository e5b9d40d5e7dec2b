#pragma once
// Media URLs and local paths, both ways. Pages only ever hold "http://media.localhost/" URLs
// (core/media_url.hpp makes them); what a page sends back is mapped to a path here.
//
// Paths are POSIX paths: "/" is the only separator and absolute means a leading "/".
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/library/wallpaper.hpp"

namespace tirvane_wallpaper_lib {

// The path a page's URL (or plain absolute path) stands for, or nothing.
//   - The text after the first "localhost/", cut at "?", percent-decoded (invalid UTF-8 becomes
//     U+FFFD).
//   - "tmp/NAME": NAME inside `tmp_dir`. Refused when a piece of NAME is empty, ".", "..", holds
//     ":" or NUL, or NAME holds ".." anywhere: a tmp URL never leads out of tmp.
//   - Anything else must be an absolute path; a relative or empty remainder gives nothing.
//   - Without "localhost/" the text counts only when it is an absolute path.
std::optional<std::filesystem::path> media_url_to_path(std::string_view url, const std::filesystem::path& tmp_dir);

// Sets `fileUrl` and `coverUrl` from `filePath` and `coverPath` where those are present, on the
// record and on each of its playlist items (one level).
void fill_media_urls(wallpaper_core::library::Wallpaper& wallpaper);

// Sets `filePath` and `coverPath` from the record's URLs where they map to a path (tmp URLs into
// `data_root`/tmp); a URL that maps to nothing keeps the path the page sent. Playlist items are
// left as they are.
void resolve_wallpaper_paths(const std::filesystem::path& data_root, wallpaper_core::library::Wallpaper& wallpaper);

}  // namespace tirvane_wallpaper_lib
