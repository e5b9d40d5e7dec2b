#pragma once
// Primitives the library-editing commands build on: library membership and folder level,
// copying a folder tree, carrying a media file's side-cars along, deleting a wallpaper with
// its side-cars, error contexts for folder moves and removals, and the folder layout file.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "core/json/json.hpp"
#include "core/library/wallpaper.hpp"
#include "core/base_names.hpp"

namespace wallpaper_core::library {

// The comparison form of a path for library membership: its text after lexical normalisation
// ("." components and repeated separators gone), without trailing "/" (kept when nothing else
// would remain). Case is kept: the file systems here are case-sensitive.
std::string normalize_path_key(const std::filesystem::path& p);

struct LibraryLocation {
    std::filesystem::path folder;  // the library folder as configured
    std::size_t level = 0;         // 0 for the folder itself, else the components below it
    friend bool operator==(const LibraryLocation&, const LibraryLocation&) = default;
};

// The first library folder (in list order) that holds `p`, and how deep. Nothing for a path
// outside every folder or with a ".." component; an empty folder entry matches nothing.
std::optional<LibraryLocation> locate_in_library(std::span<const std::filesystem::path> folders,
                                                 const std::filesystem::path& p);

// Copies `source` into `target` (created with its parents), everything included. Directory
// links are copied as links, never followed; a target inside the source is refused. Stops at
// the first failure ("copy {}" for a file), keeping what was copied.
Status copy_dir_recursive(const std::filesystem::path& source, const std::filesystem::path& target);

// Moves the side-cars of the media file `file_name` from the .metadata of `source_dir` to that
// of `target_dir`: its meta and setting files in both name forms and every entry whose name
// begins with "(stem).cover". The media file itself is not moved. Failures are ignored.
void move_wallpaper_files(const std::filesystem::path& source_dir, const std::filesystem::path& target_dir,
                          const std::filesystem::path& file_name);

// The folder's .metadata joined with `name`; nothing without a name.
std::optional<std::filesystem::path> metadata_entry_path(const std::filesystem::path& folder,
                                                         const std::optional<std::filesystem::path>& name);

// Deletes the wallpaper's media file with its side-cars, and its folder when that is left
// empty. Refuses a file that does not lie in a library folder at level 1 or deeper. A whole
// folder is removed only when it is a project folder below a library folder whose
// project.json names this file; a library folder itself is never removed. Other removal
// failures are ignored. Errors: "wallpaper has no file path", "wallpaper is outside the library: {}".
Status delete_wallpaper_files(const Wallpaper& wallpaper, std::span<const std::filesystem::path> library_folders);

// Nothing when `outcome` succeeded; else its error wrapped with "remove {}" (the path).
Status remove_context(Status outcome, const std::filesystem::path& p);
Status remove_context(const std::error_code& outcome, const std::filesystem::path& p);
// Nothing when `outcome` succeeded; else its error wrapped with "移动目录 {} -> {}".
Status move_dir_context(Status outcome, const std::filesystem::path& from, const std::filesystem::path& to);
Status move_dir_context(const std::error_code& outcome, const std::filesystem::path& from,
                        const std::filesystem::path& to);

// The place of one entry in the interface's arrangement of a folder.
struct LayoutSlot {
    std::uint32_t c = 0;  // column
    std::uint32_t r = 0;  // row
    friend bool operator==(const LayoutSlot&, const LayoutSlot&) = default;
};
using FolderLayout = json::OrderedMap<LayoutSlot>;
// Far above the entries of any folder a person arranges; a layout beyond it is refused on
// reading and on writing.
inline constexpr std::size_t kMaxLayoutEntries = 200'000;

// The folder's .metadata joined with "layout.json".
std::filesystem::path layout_json_path(const std::filesystem::path& folder);

// The layout as one object with its keys in ascending byte order and each slot as {"c":..,"r":..}.
// With a compact writer: {"a":{"c":0,"r":0},"b":{"c":1,"r":0}}. A layout of more than
// kMaxLayoutEntries entries fails with "布局条目过多: {n}（上限 200000）" and writes nothing.
Status write_layout_slots(json::Writer& writer, const FolderLayout& layout);

// Reads layout text (slots also as [c, r]). Errors: "missing field `{}`", "duplicate field `{}`",
// type errors naming "struct LayoutSlot" or "a map", and "invalid length: more than 200000
// entries, expected a map" for an object beyond kMaxLayoutEntries.
Result<FolderLayout> parse_layout(std::string_view text);
// The folder's layout; empty when the file is missing, unreadable or does not parse (logged).
FolderLayout read_layout_file(const std::filesystem::path& folder);
// Writes the compact layout through a temporary file in the folder's .metadata (created) that
// then replaces layout.json.
Status write_layout_file(const std::filesystem::path& folder, const FolderLayout& layout);

}  // namespace wallpaper_core::library

namespace wallpaper_core::json {

template <>
struct Record<library::LayoutSlot> {
    using R = library::LayoutSlot;
    static constexpr std::string_view name = "struct LayoutSlot";
    static constexpr auto fields = std::tuple{
        field("c", &R::c).required(),
        field("r", &R::r).required(),
    };
};

template <>
struct Codec<library::FolderLayout>
    : MapCodec<library::LayoutSlot, Codec<library::LayoutSlot>, library::kMaxLayoutEntries> {};

}  // namespace wallpaper_core::json
