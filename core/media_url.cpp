/*
 * Turns a local path into a media URL byte by byte, and decodes percent escapes in text.
 */
#include "core/media_url.hpp"

#include <cstring>

namespace wallpaper_core {

std::string to_media_url(const std::filesystem::path& path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    static constexpr std::string_view prefix = "http://media.localhost/";
    // The backslash counts as kept because it becomes one "/", so the size pass and the write pass
    // must both use this test or the buffer would not fit.
    const auto keep = [](unsigned char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' || c == '\\';
    };
    const std::string text = path_text_lossy(path);
    // Sized first, then written in place: thousands of these make one listing.
    std::size_t size = prefix.size();
    // Bytes are read as unsigned, so that c >> 4 stays within the hex table for values above 127.
    // "a b" needs 1 + 3 + 1 bytes and becomes "a%20b".
    for (unsigned char c : text) size += keep(c) ? 1 : 3;
    std::string out(size, '\0');
    std::memcpy(out.data(), prefix.data(), prefix.size());
    char* at = out.data() + prefix.size();
    for (unsigned char c : text) {
        if (c == '\\') {
            *at++ = '/';
        } else if (keep(c)) {
            *at++ = static_cast<char>(c);
        } else {
            *at++ = '%';
            *at++ = hex[c >> 4];
            *at++ = hex[c & 0xF];
        }
    }
    return out;
}

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Both digits must lie inside the text, so a trailing "%4" is copied as it is. Decoding
        // runs once: "%2541" gives "%41", not "A".
        if (s[i] == '%' && i + 2 < s.size()) {
            int hi = hex_digit(s[i + 1]), lo = hex_digit(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

}  // namespace wallpaper_core
