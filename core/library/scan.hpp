#pragma once
// Which files of the library folders are wallpapers, of which kind, and the library listing.
// A file's kind comes from its lower-case extension alone; its content is never looked at.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <span>
#include <utility>
#include <string>
#include <vector>

#include "core/library/wallpaper.hpp"

namespace wallpaper_core::library {

// The deepest folder level below a library folder (level 0) that the scan enters and that
// the folder operations accept.
inline constexpr std::uint8_t MAX_FOLDER_DEPTH = 3;

// "." and the lower-cased extension of the file name (".mp4"), or "" when it has none
// (".mp4" and ".." have none).
std::string lowercase_extension(const std::filesystem::path& p);
// The first row of the kind table that lists the extension; NotSupported when none does.
WallpaperType wallpaper_type_from_path(const std::filesystem::path& p);
// True for image, animated image, video, web page and playlist files only.
bool is_playable_kind(WallpaperType type);
// An existing regular file of a playable kind.
bool is_playable_file(const std::filesystem::path& p);
// The file's creation time in whole seconds since 1970 (UTC); 0 when it cannot be read, the
// file system records none, or it lies before 1970.
std::uint64_t file_time_unix_secs(const std::filesystem::path& p);

// Appends the media files of `folder` (and of its sub-folders down to MAX_FOLDER_DEPTH) to
// `out`, in the order the file system lists them, depth first. A project folder contributes
// only the file its project.json names. Folders that cannot be listed add nothing. Links are
// followed, but each folder (by device and inode) is entered once per walk: `entered` holds
// those of this walk, so a link back up the tree adds nothing.
using EnteredFolders = std::set<std::pair<std::uint64_t, std::uint64_t>>;
void walk_library_dir(const std::filesystem::path& folder, std::vector<std::filesystem::path>& out,
                      std::uint8_t level, EnteredFolders& entered);
void walk_library_dir(const std::filesystem::path& folder, std::vector<std::filesystem::path>& out,
                      std::uint8_t level);

// Every wallpaper of the library folders, loaded with load_wallpaper within the folders'
// bounds (one walk: a folder reached twice is listed once), newest first by createTime (a stable
// sort: equal instants keep the walk order). Never fails. Folders are read side by side; `finish`,
// when given, is called on each record as it is loaded, on the thread that loaded it.
std::vector<Wallpaper> scan_library(std::span<const std::filesystem::path> folders,
                                    const std::filesystem::path& mpv_exe, const std::filesystem::path& default_cover,
                                    const std::function<void(Wallpaper&)>& finish = {});

// What scan_library_with gives: the records in walk order, what `finish` made of each (a text
// in the record's place) and the records' places newest first, the order scan_library returns.
struct ScannedLibrary {
    std::vector<Wallpaper> records;
    std::vector<std::string> texts;
    std::vector<std::size_t> newest_first;
};
// scan_library without moving the records into order: `finish` (required) is called on each
// record as it is loaded, on the thread that loaded it, and what it returns is kept beside the
// record. For work on every record (its answer text) done side by side with the loading.
ScannedLibrary scan_library_with(std::span<const std::filesystem::path> folders, const std::filesystem::path& mpv_exe,
                                 const std::filesystem::path& default_cover,
                                 const std::function<std::string(Wallpaper&)>& finish);

// The sort key of scan_library: createTime in milliseconds, else the file's creation time.
std::int64_t wallpaper_sort_key(const Wallpaper& w);

}  // namespace wallpaper_core::library
