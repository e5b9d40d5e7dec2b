#pragma once
// What a media file's first bytes say it is, so that a download or an import whose content is
// not of the kind its extension promises (an HTML page saved as .mp4, a text file named .png)
// never becomes a wallpaper. Only the formats the players take are known.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <span>
#include <string_view>

#include "core/library/wallpaper.hpp"
#include "core/base_names.hpp"

namespace wallpaper_core::library {

enum class MediaFormat { unknown, iso_media, matroska, avi, flv, png, jpeg, gif, webp, bmp, avif };

// Enough of a file's start to tell every known format apart.
inline constexpr std::size_t MEDIA_SNIFF_BYTES = 16;

// The format whose signature `head` starts with; unknown when none matches (also when `head`
// is shorter than that signature).
MediaFormat sniff_media_format(std::span<const char> head);

// Whether content of `format` is fit for a wallpaper of `kind`: any known video container
// for a video, any known image format for an image or an animated image. Other kinds have no
// signature to check and always fit.
bool format_fits_kind(MediaFormat format, WallpaperType kind);

// Image, animated image and video are the kinds whose content is checked.
bool kind_has_signature(WallpaperType kind);

// The kind's name in error texts: "视频", "图片", "动图".
std::string_view kind_name(WallpaperType kind);

// A Content-Type that no media file of `kind` is sent with (a text or document type); such an
// answer is refused without looking at its body.
bool content_type_rules_out(std::string_view content_type, WallpaperType kind);

// Whether WebP content starting with `head` is one still picture: a simple ("VP8 ", "VP8L")
// file, or an extended one whose header sets no animation flag. False for anything else.
bool webp_is_still(std::span<const char> head);

// The kind of a library file: by its extension, except that a WebP file holding one still
// picture is an image, not an animated image (its first bytes are read for that).
WallpaperType wallpaper_type_of_file(const std::filesystem::path& path);

// A file the import may copy into the library: of a playable kind by its extension
// ("不支持的壁纸文件类型：{}" otherwise, with the file name), and for image, animated image
// and video whose first bytes fit that kind ("文件内容不是{}：{}", the kind's name and the file
// name). A file that cannot be opened, or is no regular file, passes: the copy then reports it.
Status check_media_file(const std::filesystem::path& path);

// Whether the player can open a video file: `mpv_exe` decodes its first frame with no output,
// given `time_limit`. Refused ("文件内容不是视频：{}") only when the player says it cannot play
// the file (a container cut off before its index, say); a file that is no regular file is
// never handed to it and passes, as do a missing player and a probe out of time.
Status probe_video_opens(const std::filesystem::path& mpv_exe, const std::filesystem::path& path,
                         std::chrono::milliseconds time_limit);

}  // namespace wallpaper_core::library
