#pragma once
// Web wallpaper folders brought in from disk: measuring a chosen folder (size, files, the
// likely entry page) and copying its tree. Folder links are never entered, so a link cycle or
// a link to a large disk cannot make either run away.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/json/json.hpp"
#include "core/base_names.hpp"

namespace wallpaper_core::library {

struct WebFolderStat {
    std::uint64_t total_size = 0;  // listed sizes of every entry that is not a folder
    std::uint32_t file_count = 0;
    std::optional<std::string> entry_rel;  // "/"-joined, relative to the chosen folder
    friend bool operator==(const WebFolderStat&, const WebFolderStat&) = default;
};

// One HTML file of the walk: its depth (the "/" in its relative path) and relative path.
using HtmlFile = std::pair<std::size_t, std::string>;

// Adds the tree below `folder` to the totals and `html`; `prefix` is the folder's own relative
// path ("" at the top). Entries that cannot be read are skipped; a folder that cannot be
// listed ends the walk with the system's text.
Status walk_web_folder(const std::filesystem::path& folder, const std::string& prefix, WebFolderStat& stat,
                       std::vector<HtmlFile>& html);

// The suggested entry page: "index.html" at the top (ASCII case ignored), else the shallowest
// HTML file, ties by byte order; nothing without any.
std::optional<std::string> choose_entry_rel(std::vector<HtmlFile> html);

// Errors: "folder not found: {}" (src as given), "walk failed: {}".
Result<WebFolderStat> web_folder_stat(const std::string& src_dir);

// Creates `target` with its parents and copies the tree of `source` into it: folders by
// recursion, files (and links to files, as the file) by the file copy, replacing existing
// files; links to folders or to nothing are left out. Folders and files below `target` are
// made without following a link there. Stops at the first failure with the system's text,
// keeping what was copied.
Status copy_web_folder_tree(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace wallpaper_core::library

namespace wallpaper_core::json {

template <>
struct Record<library::WebFolderStat> {
    using R = library::WebFolderStat;
    static constexpr std::string_view name = "struct WebFolderStat";
    static constexpr auto fields = std::tuple{
        field("totalSize", &R::total_size),
        field("fileCount", &R::file_count),
        field("entryRel", &R::entry_rel),
    };
};

}  // namespace wallpaper_core::json
