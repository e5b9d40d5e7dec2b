/*
 * Decides whether a file's content fits the kind its extension promises. A file's first bytes are
 * read, matched against known signatures, and the resulting format is held against the kind.
 * Videos can also go through a probe that has the player decode one frame, which catches damage
 * the first bytes do not show. Both checks refuse on evidence and let a file pass when they could
 * not look at it, so success does not prove that it is playable.
 */
#include "core/library/media_sniff.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <vector>

#include "core/library/scan.hpp"
#include "core/library/text.hpp"
#include "platform/win/process.hpp"

namespace wallpaper_core::library {

namespace {

// The length is tested first, so a head that is too short is a mismatch and not a read past its
// end: "WEBP" at offset 8 needs 12 bytes.
bool at(std::span<const char> head, std::size_t offset, std::string_view sig) {
    return head.size() >= offset + sig.size() && std::string_view(head.data() + offset, sig.size()) == sig;
}

// Up to `want` first bytes of a regular file; none for anything else (a FIFO is never waited on).
std::string read_head(const std::filesystem::path& path, std::size_t want, bool& regular) {
    regular = false;
    std::string out;
    // O_NONBLOCK lets the open of a FIFO return at once. The type is then asked of the open
    // descriptor, so the file checked is the file read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return out;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return out;
    }
    // Set before reading: an empty file, or one whose read fails, still counts as regular and
    // gives a short head, which check_media_file then refuses as unknown.
    regular = true;
    out.resize(want);
    std::size_t got = 0;
    // One read may return less than asked, so it goes on until `want` bytes, the end of the file
    // or an error.
    while (got < want) {
        const ssize_t n = ::read(fd, out.data() + got, want - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // Without this cut the zeros from the first resize would pass for content: a two-byte file
    // "BM" would satisfy the bitmap test.
    out.resize(got);
    return out;
}

}  // namespace

MediaFormat sniff_media_format(std::span<const char> head) {
    using namespace std::string_view_literals;
    // The sv suffix takes the length from the literal. The bitmap test below depends on it, as its
    // zero bytes would otherwise end the string at once and match nearly anything.
    if (at(head, 0, "\x89PNG\r\n\x1a\n"sv)) return MediaFormat::png;
    if (at(head, 0, "\xff\xd8\xff"sv)) return MediaFormat::jpeg;
    if (at(head, 0, "GIF87a") || at(head, 0, "GIF89a")) return MediaFormat::gif;
    // Bytes 4 to 7 of a RIFF file hold its size, so they are skipped and the form type at 8 tells
    // WebP from AVI.
    if (at(head, 0, "RIFF") && at(head, 8, "WEBP")) return MediaFormat::webp;
    if (at(head, 0, "RIFF") && at(head, 8, "AVI ")) return MediaFormat::avi;
    if (at(head, 0, "\x1a\x45\xdf\xa3"sv)) return MediaFormat::matroska;  // EBML: WebM and Matroska
    if (at(head, 0, "FLV\x01"sv)) return MediaFormat::flv;
    // "BM" alone starts many texts: the header's reserved word must be zero too.
    if (at(head, 0, "BM") && at(head, 6, "\0\0\0\0"sv)) return MediaFormat::bmp;
    // Bytes 0 to 3 are the box size and 8 to 11 the major brand. A brand outside this list, such
    // as "isom", counts as a video container.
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

// An unknown format fails for the three checked kinds and passes for the others.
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
    // Without this a web page, rightly sent as text/html, would be ruled out.
    if (!kind_has_signature(kind)) return false;
    // The prefix also covers types with parameters; the names below must match whole, in lower
    // case and with nothing after them.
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
    // Web pages and playlists pass here without being opened.
    if (!kind_has_signature(kind)) return {};
    bool regular = false;
    const std::string head = read_head(path, MEDIA_SNIFF_BYTES, regular);
    if (!regular) return {};
    if (!format_fits_kind(sniff_media_format(std::span<const char>(head.data(), head.size())), kind))
        return failf("文件内容不是{}：{}", kind_name(kind), name);
    return {};
}

bool webp_is_still(std::span<const char> head) {
    if (!at(head, 0, "RIFF") || !at(head, 8, "WEBP")) return false;
    if (at(head, 12, "VP8 ") || at(head, 12, "VP8L")) return true;
    // VP8X: the flags byte follows the chunk's size; 0x02 is the animation flag.
    if (at(head, 12, "VP8X") && head.size() > 20) return (static_cast<unsigned char>(head[20]) & 0x02) == 0;
    return false;
}

WallpaperType wallpaper_type_of_file(const std::filesystem::path& path) {
    const WallpaperType kind = wallpaper_type_from_path(path);
    // Other files, GIFs included, are answered from the name alone, which spares them an open and
    // a read.
    if (kind != WallpaperType::AnimatedImg || lowercase_extension(path) != ".webp") return kind;
    bool regular = false;
    // 21 bytes reach just to the flags byte at index 20; MEDIA_SNIFF_BYTES would stop short of it.
    // A failed read gives an empty head, which is not still, so the kind stays AnimatedImg.
    const std::string head = read_head(path, 21, regular);
    return webp_is_still(std::span<const char>(head.data(), head.size())) ? WallpaperType::Img : kind;
}

Status probe_video_opens(const std::filesystem::path& mpv_exe, const std::filesystem::path& path,
                         std::chrono::milliseconds time_limit) {
    if (mpv_exe.empty() || wallpaper_type_from_path(path) != WallpaperType::Video) return {};
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    // "./" keeps a name that starts with a dash from being read as an option.
    const std::string target = path.is_absolute() ? path.string() : "./" + path.string();
    // --no-config keeps the user's own player settings from changing the outcome.
    const std::vector<std::string> args{"--no-config", "--vo=null", "--ao=null", "--audio=no", "--sub=no",
                                        "--frames=1", "--really-quiet", "--no-terminal", "--", target};
    auto child = win::Process::spawn(mpv_exe, args, win::SpawnOptions{.new_session = false});
    if (!child) return {};
    // Running out of time says nothing about the content, so the probe is ended and the file
    // passes.
    if (!child->wait_for(time_limit)) {
        child->terminate();
        child->wait();
        return {};
    }
    // mpv's status 2: the file could not be played.
    if (child->exit_status() == 2) return failf("文件内容不是{}：{}", kind_name(WallpaperType::Video), file_name_text(path));
    return {};
}

}  // namespace wallpaper_core::library
