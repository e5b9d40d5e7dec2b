#pragma once
// Whole-file reads and replacing writes for the library's small files.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base_names.hpp"

namespace wallpaper_core::library {

// The file's bytes; nothing when it cannot be opened or read (a folder included), with the
// errno value in `error` when given.
std::optional<std::string> read_whole_file(const std::filesystem::path& p, int* error = nullptr);

// Creates the parent folder, writes `content` to a temporary file beside `target`, flushes it
// to disk and renames it over `target`. On failure the temporary file is removed and `target`
// is left as it was. Errors are the file system's text.
Status write_file_replacing(const std::filesystem::path& target, std::string_view content);

}  // namespace wallpaper_core::library
