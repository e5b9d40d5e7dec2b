#pragma once
// What a download takes from the page's texts: whether a wallpaper id may name files, the
// extensions of the media and cover files, and URLs in a form fit for the log.
#include <string>
#include <string_view>

#include "core/base_names.hpp"
#include "base/result.hpp"

namespace wallpaper_core::download {

inline constexpr std::string_view kDefaultMediaExtension = ".mp4";
inline constexpr std::string_view kDefaultCoverExtension = ".jpg";

// "meta.id is required" for an empty id; a refusal for an id that is not one plain file-name
// component on every system the library may be shared with: no "/", "\", ":", no "." or
// "..", no reserved device name (CON, NUL, COM1...), none of <>"|?*, no control character,
// no trailing dot or space. Blanks elsewhere are fine, and the id is not trimmed.
Status check_download_id(std::string_view id);

// "{key} is not an http or https address" unless `url` is an absolute http or https URL with
// a host.
Status check_download_url(std::string_view url, std::string_view key);

// The extension by the URL rule: query and fragment cut, last path segment (the host when
// there is no path; "." and empty segments skipped, ".." gives none), the text after its last
// dot unless that dot leads, lower case, with the dot. Empty when there is none.
std::string url_extension(std::string_view url);

// The media file's extension: the URL's when it is one of a playable image, animated image or
// video, else ".mp4". A page or a program never lands in the library under a download's name.
std::string media_extension(std::string_view url);
// The cover's extension: the URL's when it is an image's, else ".jpg".
std::string cover_extension(std::string_view url);

// `url` without user-info, query and fragment: signed addresses carry their keys there.
std::string log_safe_url(std::string_view url);
// `text` with every http(s) URL in it made log-safe (the HTTP client's own error texts quote them).
std::string log_safe_text(std::string_view text);

}  // namespace wallpaper_core::download
