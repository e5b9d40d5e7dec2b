#pragma once
// Whole-file reads and replacing writes for the library's small files.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_replace.hpp"
#include "core/base_names.hpp"

namespace wallpaper_core::library {

// The bytes of a regular file of at most the side-car cap; nothing when it cannot be opened or
// read, is not a regular file or is larger (see read_regular_file), with errno in `error`.
std::optional<std::string> read_whole_file(const std::filesystem::path& p, int* error = nullptr);

// Creates the parent folder, writes `content` to a temporary file beside `target`, flushes it
// to disk and renames it over `target`. `target` lies below `root` (the folder the caller
// checked), and nothing below `root` is entered through a link: a linked .metadata or
// sub-folder fails with "{path}: a link is not followed". On failure the temporary file is
// removed and `target` is left as it was. Other errors are the file system's text.
Status write_file_replacing(const std::filesystem::path& root, const std::filesystem::path& target,
                            std::string_view content);

// The failure of a write below a folder (base/file_below.hpp) as the library words it.
std::string write_failure_text(const base::ReplaceFailure& failure);

// The library folders with their links resolved. Membership by path text alone is not enough:
// a link inside a library may lead anywhere, so every write, delete and cover is checked
// against these.
struct LibraryBounds {
    std::vector<std::filesystem::path> roots;  // canonical; folders that do not exist are left out

    static LibraryBounds of(std::span<const std::filesystem::path> folders);
    // True when `p`, links resolved (its missing tail taken as written), is a root or lies below one.
    bool contains(const std::filesystem::path& p) const;
    // True when `p` resolves to one of the roots itself.
    bool is_root(const std::filesystem::path& p) const;
};

}  // namespace wallpaper_core::library
