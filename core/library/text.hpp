#pragma once
// Names as text and the small text rules the library shares: lossy UTF-8 forms of paths,
// new identifiers, plain relative paths (Unicode casing and trimming are in core/text.hpp).
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace wallpaper_core::library {

// The path as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string path_text(const std::filesystem::path& p);
// The whole file name (clip.mp4) and the stem (clip) as text; ".mp4" is all stem.
std::string file_name_text(const std::filesystem::path& p);
std::string stem_text(const std::filesystem::path& p);

// The media file's folder: its parent, or "." when the path has none.
std::filesystem::path folder_of(const std::filesystem::path& p);

// A random version-4 UUID in its 36-character lower-case hyphenated form.
std::string new_uuid_v4();

// True when `s` is a relative path made only of ordinary names: no root, no empty, "." or
// ".." component. Paths read from files (a project's "file" and "preview", a side-car's
// "cover") must be of this form before they are joined to a folder.
bool is_plain_relative_path(std::string_view s);

// "No such file or directory (os error 2)".
std::string fs_error_text(const std::error_code& ec);

}  // namespace wallpaper_core::library
