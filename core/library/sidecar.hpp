#pragma once
// Side-car files in the `.metadata` folder beside a media file (metadata, settings, covers,
// thumbnails), project folders described by project.json, and loading a media file as a
// Wallpaper record.
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/library/file_io.hpp"
#include "core/library/wallpaper.hpp"
#include "core/base_names.hpp"

namespace wallpaper_core::library {

inline constexpr std::string_view METADATA_DIR = ".metadata";
inline constexpr std::string_view PROJECT_FILE = "project.json";
inline constexpr std::string_view COVER_SUFFIX = ".cover.jpg";
inline constexpr std::string_view DEFAULT_COVER_SUFFIX = ".cover.default.webp";

// .metadata/(stem).meta.json when that file exists, else .metadata/(file name).meta.json.
std::filesystem::path meta_sidecar_path(const std::filesystem::path& media);
// The same rule with ".setting.json".
std::filesystem::path setting_sidecar_path(const std::filesystem::path& media);

// Held for every read-modify-write of a media file's meta side-car, so that a cover made in
// the background never overwrites an edit saved meanwhile. Keyed by the media path's key.
std::unique_lock<std::mutex> lock_meta_sidecar(const std::filesystem::path& media);

// The side-car's metadata; nothing when it cannot be read or parsed (not logged).
std::optional<WallpaperMeta> read_meta_sidecar(const std::filesystem::path& sidecar);
std::optional<WallpaperSetting> read_setting_sidecar(const std::filesystem::path& sidecar);
// The same reads through a cache of parsed side-cars for the library listing. An entry is
// served only while the file's device, inode, size, modification and change times are those
// seen when it was read, and only files whose change time lay a few seconds in the past when
// read are kept: a write within the file system's timestamp tick cannot hide behind an equal
// stamp. Safe from any thread.
std::optional<WallpaperMeta> read_meta_sidecar_cached(const std::filesystem::path& sidecar);
std::optional<WallpaperSetting> read_setting_sidecar_cached(const std::filesystem::path& sidecar);
// Whether the cache holds an entry for the side-car (for tests).
bool sidecar_cached(const std::filesystem::path& sidecar);
// The metadata side-car of `media`, or the empty metadata.
WallpaperMeta load_wallpaper_meta(const std::filesystem::path& media);

// Write the side-car of `media` (creating .metadata). The text goes to a temporary file in
// the same folder that then replaces the side-car, so a failed write leaves the old one whole.
// A .metadata that is a link is never written through: "{path}: a link is not followed".
Status save_wallpaper_meta(const std::filesystem::path& media, const WallpaperMeta& meta);
Status save_wallpaper_setting(const std::filesystem::path& media, const WallpaperSetting& setting);
// The pretty JSON of the side-car at `path` ("{folder}/.metadata/{name}"), by the same rules.
Status write_json_pretty(const std::filesystem::path& path, const WallpaperMeta& meta);
Status write_json_pretty(const std::filesystem::path& path, const WallpaperSetting& setting);

// The trimmed "file" value of the folder's project.json; nothing when the file cannot be read,
// the value is no string, is empty, contains "..", or is not a plain relative path.
std::optional<std::string> project_json_media_file(const std::filesystem::path& folder);
// Metadata built from a project.json for `media`; nothing when the file cannot be read or is
// not JSON. A "preview" that is not a plain relative path is left out.
std::optional<WallpaperMeta> import_project_json(const std::filesystem::path& project_file,
                                                 const std::filesystem::path& media);
// The metadata's id when present and not empty; else the media file's stem, else a new UUID
// (stored in the metadata either way).
std::string new_wallpaper_id(WallpaperMeta& meta, const std::filesystem::path& media);

// Renames `from` onto `to`, replacing a file there.
Status rename_path(const std::filesystem::path& from, const std::filesystem::path& to);

// Copies `source` to {folder}/.metadata/{name}, replacing what is there: a link at that name
// or on the way below `folder` is never followed.
Status copy_into_metadata(const std::filesystem::path& source, const std::filesystem::path& folder,
                          const std::filesystem::path& name);

// The media file as a Wallpaper record. Moves side-cars of the older layout into .metadata,
// imports a project.json, fills id, title and type, and makes a missing cover (a copy of an
// image, a frame grabbed by `mpv_exe`, or a copy of `default_cover`), writing the metadata
// side-car only when it made a cover. Never fails: each step that fails falls back.
Wallpaper load_wallpaper(const std::filesystem::path& media, const std::filesystem::path& mpv_exe,
                         const std::filesystem::path& default_cover);

// What loading learnt about a media file's folder, so that the next file of the same folder in
// one scan need not ask again. Both facts only ever become true through loading itself (it
// creates .metadata and may delete project.json, never the reverse).
//
// The bounds answers kept here (only for bounds the caller passed) hold for one scan: loading
// never turns a folder into a link, it only creates .metadata as a plain folder.
struct FolderFacts {
    std::filesystem::path folder;
    bool metadata_dir = false;  // .metadata is an existing folder
    bool no_project = false;    // there is no project.json
    const LibraryBounds* bounds = nullptr;          // the bounds the answers below are for
    std::optional<bool> may_write;                  // the folder and its .metadata lie inside them
    std::map<std::filesystem::path, bool> inside;   // folders holding covers, inside them or not
};
// load_wallpaper that reuses and updates `facts` (reset when the media lies in another folder).
// Files are written (side-cars, covers) and removed only inside `bounds`; a media file reached
// through a link that leads out of them is read as it is. A cover must be a regular file inside
// `bounds`. Without bounds, the media file's own folder (links resolved) is the bound.
// With `grab_until`, a frame is grabbed here only until then (a listing's budget); a grab that
// the time is too short for is queued for the cover worker (queue_cover_grab) and the record has
// no cover yet: a listing never waits long on players.
Wallpaper load_wallpaper(const std::filesystem::path& media, const std::filesystem::path& mpv_exe,
                         const std::filesystem::path& default_cover, FolderFacts& facts,
                         const LibraryBounds* bounds = nullptr,
                         std::optional<std::chrono::steady_clock::time_point> grab_until = std::nullopt);

}  // namespace wallpaper_core::library
