/*
 * Translates between the media URLs that pages hold and local file paths. Records on their way out
 * get URLs built from their paths by fill_media_urls. Records coming in pass through
 * resolve_wallpaper_paths, which maps each URL back with media_url_to_path and replaces the path
 * only when that succeeds. The way back works on text alone, so a returned path need not exist on
 * disk.
 */
#include "app/commands/media_urls.hpp"

#include <string>
#include <vector>

#include "core/media_url.hpp"

namespace tirvane_wallpaper_lib {

namespace fs = std::filesystem;
using wallpaper_core::library::Wallpaper;

namespace {

bool absolute_path_text(std::string_view s) { return !s.empty() && s.front() == '/' && s.find('\0') == s.npos; }

// NAME of a "tmp/NAME" URL as a path inside `tmp`, or nothing when it would leave it.
std::optional<fs::path> inside_tmp(std::string_view name, const fs::path& tmp) {
    // Looks for ".." anywhere in the name, so "a..b.mp4" is refused too; the loop below therefore
    // needs no test for a ".." piece.
    if (name.find("..") != name.npos) return std::nullopt;
    fs::path out = tmp;
    std::size_t start = 0;
    for (;;) {
        // A backslash splits as well: "a\b.mp4" becomes a/b.mp4 inside `tmp`. A trailing separator
        // leaves an empty last piece, which is refused.
        auto end = name.find_first_of("/\\", start);
        auto piece = name.substr(start, end == name.npos ? name.npos : end - start);
        if (piece.empty() || piece == "." || piece.find(':') != piece.npos || piece.find('\0') != piece.npos)
            return std::nullopt;
        out /= fs::path(std::string(piece));
        if (end == name.npos) break;
        start = end + 1;
    }
    // Each piece is a plain name, so this holds by construction; kept as the last word.
    auto rel = out.lexically_normal().lexically_relative(tmp.lexically_normal());
    if (rel.empty() || *rel.begin() == "..") return std::nullopt;
    return out;
}

}  // namespace

std::optional<fs::path> media_url_to_path(std::string_view url, const fs::path& tmp_dir) {
    constexpr std::string_view marker = "localhost/";
    auto at = url.find(marker);
    if (at == url.npos) {
        if (absolute_path_text(url)) return fs::path(std::string(url));
        return std::nullopt;
    }
    auto rest = url.substr(at + marker.size());
    if (auto q = rest.find('?'); q != rest.npos) rest = rest.substr(0, q);
    // Decoded after the cut at "?", so an encoded "%3F" stays part of the file name, and before
    // the checks below, so they see encoded slashes and dots in their real form.
    const std::string decoded = base::utf8_lossy(wallpaper_core::percent_decode(rest));
    if (decoded.starts_with("tmp/")) return inside_tmp(std::string_view(decoded).substr(4), tmp_dir);
    if (absolute_path_text(decoded)) return fs::path(decoded);
    return std::nullopt;
}

void fill_media_urls(Wallpaper& w) {
    auto one = [](Wallpaper& x) {
        if (x.file_path) x.file_url = wallpaper_core::to_media_url(*x.file_path);
        if (x.cover_path) x.cover_url = wallpaper_core::to_media_url(*x.cover_path);
    };
    one(w);
    for (auto& item : w.meta.wallpapers) one(item);
}

void resolve_wallpaper_paths(const fs::path& data_root, Wallpaper& w) {
    const fs::path tmp = data_root / "tmp";
    if (w.file_url)
        if (auto p = media_url_to_path(*w.file_url, tmp)) w.file_path = std::move(*p);
    if (w.cover_url)
        if (auto p = media_url_to_path(*w.cover_url, tmp)) w.cover_path = std::move(*p);
}

}  // namespace tirvane_wallpaper_lib
