#pragma once
// What a media file's first bytes say it is, so that a download or an import whose content is
// not of the kind its extension promises (an HTML page saved as .mp4, a text file named .png)
// never becomes a wallpaper. Only the formats the players take are known.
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

// A file the import may copy into the library: of a playable kind by its extension
// ("不支持的壁纸文件类型：{}" otherwise, with the file name), and for image, animated image
// and video whose first bytes fit that kind ("文件内容不是{}：{}", the kind's name and the file
// name). A file that cannot be opened, or is no regular file, passes: the copy then reports it.
Status check_media_file(const std::filesystem::path& path);

}  // namespace wallpaper_core::library
