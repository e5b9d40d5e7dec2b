#pragma once
// The data folder's tmp folder as the pages use it: names a page sends made safe, Base64
// bodies decoded, the URLs of temporary files, and the clean-up of old entries.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base_names.hpp"

namespace wallpaper_core::library {

// A name or relative path from a page (or the disk) as a relative path inside tmp: split at
// every "/" and "\"; refused (nothing) when a part is empty, "." or ".."; in each part a letter
// or digit of any script (Alphabetic, or a Nd/Nl/No number), "-", "_" and a "." that does not
// follow another "." pass, any other character becomes one "_"; parts joined with "/".
// A "." after a "." is replaced because tmp URLs holding ".." never map back to a file.
std::optional<std::string> sanitize_relative_path(std::string_view input);

// Strict standard Base64 (RFC 4648 alphabet, padding required, zero trailing bits, nothing
// else accepted). Errors: "Invalid symbol {byte}, offset {i}.", "Invalid input length: {n}",
// "Invalid last symbol {byte}, offset {i}.", "Invalid padding".
Result<std::string> decode_base64(std::string_view text);

// The most an upload may hold once decoded; larger bodies are refused before decoding.
inline constexpr std::size_t UPLOAD_MAX_BYTES = std::size_t{512} << 20;

// "http://media.localhost/tmp/" and the name with every byte other than an ASCII letter or
// digit percent-encoded ("a_b.txt" gives ".../tmp/a%5Fb%2Etxt").
std::string tmp_media_url(std::string_view name);

// The data folder's tmp folder.
std::filesystem::path tmp_dir_of(const std::filesystem::path& data_root);

// Removes the entries directly in `tmp` (folders with their content) last changed more than
// `max_age` before `now`. Links are removed, never followed. Returns how many went.
std::size_t remove_old_tmp_entries(const std::filesystem::path& tmp, std::chrono::system_clock::duration max_age,
                                   std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
inline constexpr std::chrono::hours TMP_MAX_AGE{24};

// Removes from `folder` what saves and cover grabs of an earlier run left when it was killed:
// the temporary files of its replacements ("{name}.{pid}.tmp" or "{name}.{pid}-{n}.tmp" of
// another process than this one) and ".cover-tmp-*" folders. Links are removed, never followed.
std::size_t remove_save_leftovers(const std::filesystem::path& folder);
// remove_save_leftovers in every .metadata folder of the library folders, to the scan's depth.
std::size_t remove_library_save_leftovers(std::span<const std::filesystem::path> library_folders);

}  // namespace wallpaper_core::library
