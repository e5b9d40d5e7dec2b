#pragma once
// Changing the library on a page's behalf: new wallpapers with their cover, edits of a stored
// wallpaper's meta, deletions, settings, temporary files and web wallpaper folders. The
// callers map URLs to paths and talk to the players; everything here is file work that blocks.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/library/sidecar.hpp"
#include "core/library/wallpaper.hpp"
#include "core/base_names.hpp"

namespace wallpaper_core::library {

// The page's `cover` name when it is one plain file-name piece (no separator, no ":", not
// "." or ".."), else nothing: a cover always lies inside .metadata.
std::optional<std::string> plain_cover_name(const std::optional<std::string>& cover);

// Two paths name the same file: compared component by component after lexical normalisation,
// letter case kept.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

struct NewWallpaper {
    std::filesystem::path library;  // L, the first library folder
    std::filesystem::path media_source;
    std::optional<std::filesystem::path> cover_source;
    WallpaperMeta meta;  // playlist items already filled
    WallpaperSetting setting;
};

struct CreatedWallpaper {
    std::filesystem::path media;  // L/N
    bool has_cover = false;       // the meta names a cover (copied or sent by the page)
};

// Copies the media to L under a new id, the cover beside the side-cars, and writes the meta and
// setting side-cars. Errors: "media file not found: {}", the system's text for L or .metadata,
// "copy media {}", the side-car writers' texts. What was made before a failure stays.
Result<CreatedWallpaper> create_wallpaper_files(NewWallpaper request);

// The cover of a new wallpaper without one: an image copied, else a frame grabbed with mpv,
// else a copy of the default cover; then the meta side-car names it. Reports nothing.
void make_new_wallpaper_cover(const std::filesystem::path& media, const std::filesystem::path& library,
                              const std::filesystem::path& mpv_exe, const std::filesystem::path& default_cover);

struct WallpaperEdit {
    std::filesystem::path old_path;
    std::optional<std::filesystem::path> cover_source;
    std::string title;
    std::string description;
    std::vector<Wallpaper> wallpapers;  // playlist items already filled
    std::uint32_t play_index = 0;
};

// Applies the edit to the first of `items` (a library scan) whose file is `old_path`: title,
// description, items and play index replaced, updateTime now, a new cover "{K}.cover{C}" when
// the source can be copied (the old cover stays). Errors: "未找到要更新的壁纸", the system's
// text when .metadata cannot be made, the side-car writer's text.
Status update_wallpaper_files(std::span<const Wallpaper> items, WallpaperEdit edit);

// The page names a file that edits may touch: one below a library folder or inside `tmp`
// (links resolved), never a folder root itself. Error "壁纸不在壁纸库目录内".
Status check_editable(std::span<const std::filesystem::path> library_folders, const std::filesystem::path& tmp,
                      const std::filesystem::path& path);

// delete_wallpaper_files over the library folders and tmp, after check_editable.
Status delete_editable_wallpaper(std::span<const std::filesystem::path> library_folders,
                                 const std::filesystem::path& tmp, const std::filesystem::path& path);

// ---- temporary files

// Copies a picked file into tmp as "{epoch ms}-{sanitized name}", or "{epoch ms}-{n}-{sanitized
// name}" when an earlier copy has that name; answers its tmp URL.
// Errors: "file not found: {}" (src as sent), "invalid file name", the system's text for tmp,
// "copy failed: {}".
Result<std::string> copy_to_tmp(const std::filesystem::path& tmp, const std::string& src_path,
                                std::int64_t now_ms);

// Writes a page's Base64 body to tmp under the sanitized name; answers its tmp URL.
// Errors: "invalid file name", the system's text, "bad base64: {}", and "file too large: more
// than {} bytes" for bodies above UPLOAD_MAX_BYTES (or `max_bytes`).
Result<std::string> upload_to_tmp(const std::filesystem::path& tmp, const std::string& file_name,
                                  std::string_view content, std::size_t max_bytes);

// Stages a copy of a chosen folder as tmp/"web-{uuid}"; answers the name.
// Errors: "folder not found: {}", the system's text for tmp, "copy folder failed: {}".
Result<std::string> copy_web_folder_to_tmp(const std::filesystem::path& tmp, const std::string& src_dir);

// The default setting of a new web wallpaper.
WallpaperSetting default_web_setting();

// Makes a web wallpaper from an entry page staged in tmp: its folder copied to L/{uuid} with a
// compact project.json naming it, the side-cars written and the staged folder removed. An
// entry directly in tmp is refused: tmp itself is never copied or removed. Answers the new
// media path. Errors: "invalid entry path", "入口网页不存在", "入口文件不是网页", the system's
// text, the side-car writers' texts.
Result<std::filesystem::path> create_web_wallpaper_folder(const std::filesystem::path& library,
                                                          const std::filesystem::path& tmp,
                                                          const std::string& entry, const std::string& title,
                                                          std::optional<WallpaperSetting> setting);

}  // namespace wallpaper_core::library
