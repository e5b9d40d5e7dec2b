/*
 * Decides which page texts may become file names and download addresses, and prepares URLs for the
 * log. The two checks return a Status and change nothing, so they can run before any work starts.
 * Media and cover extensions both come from one URL rule, and each is then held against its own
 * set of accepted types, with a fixed default for the rest. The log helpers work on plain text and
 * do not parse strictly, so they also take malformed URLs.
 */
#include "core/download/naming.hpp"

#include <array>
#include <vector>

#include <boost/url/parse.hpp>

#include "core/base_names.hpp"
#include "base/ascii.hpp"
#include "core/library/scan.hpp"

namespace wallpaper_core::download {

namespace {

// Compares only the part before the first dot, without trailing spaces and in lower case: "CON
// .tar.mp4" becomes "con" and is reserved, while "console" and "com10" are not.
bool reserved_device_name(std::string_view id) {
    // The device names hold with any extension: "con.mp4" is the console too.
    std::string_view base = id.substr(0, id.find('.'));
    while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
    std::string lower = base::to_ascii_lower(base);
    static constexpr std::array<std::string_view, 4> plain{"con", "prn", "aux", "nul"};
    for (auto n : plain)
        if (lower == n) return true;
    // The length test comes first, so that reading lower[3] stays in range.
    if (lower.size() == 4 && (lower.starts_with("com") || lower.starts_with("lpt")) && lower[3] >= '0' &&
        lower[3] <= '9')
        return true;
    return false;
}

}  // namespace

// The first rule that fails picks the message. The empty test must stay in front, because
// id.back() further down needs at least one character.
Status check_download_id(std::string_view id) {
    if (id.empty()) return fail("meta.id is required");
    auto refuse = [&](std::string_view why) { return failf("meta.id \"{}\" cannot name a file: {}", id, why); };
    if (id == "." || id == "..") return refuse("it is a folder name");
    // Unsigned, so the bytes of non-ASCII UTF-8 text count as 0x80 and above; as negative chars
    // they would pass for control characters.
    for (unsigned char c : id) {
        if (c < 0x20 || c == 0x7f) return refuse("it holds a control character");
        if (std::string_view("/\\:<>\"|?*").find(static_cast<char>(c)) != std::string_view::npos)
            return refuse("it holds one of / \\ : < > \" | ? *");
    }
    if (id.back() == '.' || id.back() == ' ') return refuse("it ends in a dot or a space");
    if (reserved_device_name(id)) return refuse("it is a reserved device name");
    return {};
}

Status check_download_url(std::string_view url, std::string_view key) {
    // parse_uri demands a scheme, so a relative address fails here already. The authority test
    // then turns down forms such as "http:name", which parse but have no host.
    auto parsed = boost::urls::parse_uri(url);
    if (parsed) {
        const std::string scheme = base::to_ascii_lower(parsed->scheme());
        if ((scheme == "http" || scheme == "https") && parsed->has_authority() && !parsed->host().empty())
            return {};
    }
    return failf("{} is not an http or https address", key);
}

// With "h.org/a/Clip.MP4?k=1" the query is cut, the segments are "h.org", "a" and "Clip.MP4", and
// the last one gives ".mp4". A trailing slash changes nothing, since empty segments are skipped.
// With no path the host is the last segment, so "h.org" gives ".org"; callers must therefore check
// the result against known types.
std::string url_extension(std::string_view url) {
    url = url.substr(0, url.find_first_of("?#"));
    std::string_view name;
    bool have_name = false;
    std::size_t start = 0;
    // The bound includes url.size(): a start there yields one empty segment, and the next step of
    // end + 1 ends the loop.
    while (start <= url.size()) {
        std::size_t end = url.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = url.size();
        std::string_view seg = url.substr(start, end - start);
        if (!seg.empty() && seg != ".") {
            name = seg;
            have_name = true;
        }
        start = end + 1;
    }
    if (!have_name || name == "..") return {};
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return "." + base::to_ascii_lower(name.substr(dot + 1));
}

std::string media_extension(std::string_view url) {
    std::string ext = url_extension(url);
    if (!ext.empty()) {
        using library::WallpaperType;
        // The type lookup wants a path, so a one-letter stem is put before the extension; a bare
        // ".mp4" would be a name with a leading dot.
        auto type = library::wallpaper_type_from_path("x" + ext);
        if (type == WallpaperType::Img || type == WallpaperType::AnimatedImg || type == WallpaperType::Video)
            return ext;
    }
    return std::string(kDefaultMediaExtension);
}

std::string cover_extension(std::string_view url) {
    static constexpr std::array<std::string_view, 8> images{".jpg",  ".jpeg", ".png", ".webp",
                                                            ".gif",  ".bmp",  ".avif", ".jfif"};
    std::string ext = url_extension(url);
    // The comparison is exact, which works because url_extension already returns lower case.
    for (auto e : images)
        if (ext == e) return ext;
    return std::string(kDefaultCoverExtension);
}

std::string log_safe_url(std::string_view url) {
    url = url.substr(0, url.find_first_of("?#"));
    auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::string(url);
    std::size_t auth_begin = scheme_end + 3;
    std::size_t auth_end = url.find_first_of("/\\", auth_begin);
    if (auth_end == std::string_view::npos) auth_end = url.size();
    // The last "@" before the path ends the user-info, so a password that holds an "@" is removed
    // whole. One in the path lies beyond auth_end and stays.
    std::size_t at = url.substr(0, auth_end).rfind('@');
    if (at == std::string_view::npos || at < auth_begin) return std::string(url);
    return std::string(url.substr(0, auth_begin)) + std::string(url.substr(at + 1));
}

// Copies the text piece by piece: what precedes a URL as it is, then the URL through log_safe_url,
// then on from the URL's end.
std::string log_safe_text(std::string_view text) {
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t mark = text.find("://", pos);
        if (mark == std::string_view::npos) break;
        std::size_t begin = mark;
        while (begin > pos && ((text[begin - 1] | 0x20) >= 'a' && (text[begin - 1] | 0x20) <= 'z')) --begin;
        // A closing bracket ends a URL too, because error texts put it in brackets, as in "for url
        // (...)". The end lies past the "://" mark, so each round moves forward.
        std::size_t end = text.find_first_of(" \t\r\n)\"'<>", mark);
        if (end == std::string_view::npos) end = text.size();
        out += text.substr(pos, begin - pos);
        out += begin == mark ? std::string(text.substr(mark, end - mark)) : log_safe_url(text.substr(begin, end - begin));
        pos = end;
    }
    out += text.substr(pos);
    return out;
}

}  // namespace wallpaper_core::download
