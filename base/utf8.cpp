#include "base/utf8.hpp"

namespace base {

namespace {

// Length of the valid UTF-8 sequence at s[i] (positive), or minus the length of the
// maximal invalid subpart there, which becomes one U+FFFD (as the Unicode standard advises).
long utf8_sequence(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) return 1;
    std::size_t n;
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else return -1;
    for (std::size_t k = 1; k < n; ++k) {
        if (i + k >= s.size()) return -static_cast<long>(k);
        unsigned l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (b(i + k) < l || b(i + k) > h) return -static_cast<long>(k);
    }
    return static_cast<long>(n);
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t i = ascii_end(bytes, 0); i < bytes.size(); i = ascii_end(bytes, i)) {
        long n = utf8_sequence(bytes, i);
        if (n < 0) return false;
        i += static_cast<std::size_t>(n);
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t run = 0;  // start of the valid bytes not yet copied
    for (std::size_t i = ascii_end(bytes, 0); i < bytes.size(); i = ascii_end(bytes, i)) {
        long n = utf8_sequence(bytes, i);
        if (n < 0) {
            out.append(bytes.substr(run, i - run));
            out += "\xEF\xBF\xBD";
            i += static_cast<std::size_t>(-n);
            run = i;
        } else {
            i += static_cast<std::size_t>(n);
        }
    }
    out.append(bytes.substr(run));
    return out;
}

std::string path_text_lossy(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

}  // namespace base
