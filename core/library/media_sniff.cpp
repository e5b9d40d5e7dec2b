#include "core/library/media_sniff.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>

#include "core/library/scan.hpp"
#include "core/library/text.hpp"

namespace wallpaper_core::library {

namespace {

bool at(std::span<const char> head, std::size_t offset, std::string_view sig) {
    return head.size() >= offset + sig.size() && std::string_view(head.data() + offset, sig.size()) == sig;
}

}  // namespace

MediaFormat sniff_media_format(std::span<const char> head) {
    using namespace std::string_view_literals;
    if (at(head, 0, "\x89PNG\r\n\x1a\n"sv)) return MediaFormat::png;
    if (at(head, 0, "\xff\xd8\xff"sv)) return MediaFormat::jpeg;
    if (at(head, 0, "GIF87a") || at(head, 0, "GIF89a")) return MediaFormat::gif;
    if (at(head, 0, "RIFF") && at(head, 8, "WEBP")) return MediaFormat::webp;
    if (at(head, 0, "RIFF") && at(head, 8, "AVI ")) return MediaFormat::avi;
    if (at(head, 0, "\x1a\x45\xdf\xa3"sv)) return MediaFormat::matroska;  // EBML: WebM and Matroska
    if (at(head, 0, "FLV\x01"sv)) return MediaFormat::flv;
    // "BM" alone starts many texts: the header's reserved word must be zero too.
    if (at(head, 0, "BM") && at(head, 6, "\0\0\0\0"sv)) return MediaFormat::bmp;
    if (at(head, 4, "ftyp")) {
        for (auto brand : {"avif", "avis", "mif1", "msf1"})
            if (at(head, 8, brand)) return MediaFormat::avif;
        return MediaFormat::iso_media;
    }
    // QuickTime files older than the ftyp box start with one of these atoms.
    for (auto atom : {"moov", "mdat", "wide", "free", "skip", "pnot"})
        if (at(head, 4, atom)) return MediaFormat::iso_media;
    return MediaFormat::unknown;
}

bool kind_has_signature(WallpaperType kind) {
    return kind == WallpaperType::Img || kind == WallpaperType::AnimatedImg || kind == WallpaperType::Video;
}

bool format_fits_kind(MediaFormat format, WallpaperType kind) {
    switch (kind) {
    case WallpaperType::Video:
        return format == MediaFormat::iso_media || format == MediaFormat::matroska || format == MediaFormat::avi ||
               format == MediaFormat::flv;
    case WallpaperType::Img:
    case WallpaperType::AnimatedImg:
        // The image players decode by content, so a PNG under a .jpg name still shows.
        return format == MediaFormat::png || format == MediaFormat::jpeg || format == MediaFormat::gif ||
               format == MediaFormat::webp || format == MediaFormat::bmp || format == MediaFormat::avif;
    default: return true;
    }
}

std::string_view kind_name(WallpaperType kind) {
    switch (kind) {
    case WallpaperType::Video: return "视频";
    case WallpaperType::AnimatedImg: return "动图";
    default: return "图片";
    }
}

bool content_type_rules_out(std::string_view content_type, WallpaperType kind) {
    if (!kind_has_signature(kind)) return false;
    if (content_type.starts_with("text/")) return true;
    for (auto t : {"application/json", "application/xml", "application/xhtml+xml", "application/javascript",
                   "application/x-javascript", "application/ecmascript"})
        if (content_type == t) return true;
    return false;
}

Status check_media_file(const std::filesystem::path& path) {
    const WallpaperType kind = wallpaper_type_from_path(path);
    const std::string name = file_name_text(path);
    if (!is_playable_kind(kind)) return failf("不支持的壁纸文件类型：{}", name);
    if (!kind_has_signature(kind)) return {};
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return {};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return {};
    }
    std::array<char, MEDIA_SNIFF_BYTES> head{};
    std::size_t got = 0;
    while (got < head.size()) {
        const ssize_t n = ::read(fd, head.data() + got, head.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (!format_fits_kind(sniff_media_format(std::span<const char>(head.data(), got)), kind))
        return failf("文件内容不是{}：{}", kind_name(kind), name);
    return {};
}

}  // namespace wallpaper_core::library
