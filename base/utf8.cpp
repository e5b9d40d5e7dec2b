#include "base/utf8.hpp"

#include <cstdint>
#include <cstring>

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

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

void append_escaped_char(std::string& out, unsigned char c) {
    static constexpr char hex[] = "0123456789abcdef";
    switch (c) {
        case '"': out += "\\\""; return;
        case '\\': out += "\\\\"; return;
        case '\b': out += "\\b"; return;
        case '\t': out += "\\t"; return;
        case '\n': out += "\\n"; return;
        case '\f': out += "\\f"; return;
        case '\r': out += "\\r"; return;
        default: break;
    }
    out += "\\u00";
    out += hex[c >> 4];
    out += hex[c & 0xF];
}

// Where the bytes that go into a JSON string as they are end, from `i`: at the first control
// byte, quote, backslash or byte of 0x80 or above. Eight bytes at a step.
std::size_t plain_end(std::string_view s, std::size_t i) noexcept {
    constexpr std::uint64_t kOnes = 0x0101010101010101u, kHigh = 0x8080808080808080u;
    const auto has_zero = [](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
    for (std::uint64_t w; i + 8 <= s.size(); i += 8) {
        std::memcpy(&w, s.data() + i, 8);
        if ((w & kHigh) | ((w - 0x20 * kOnes) & ~w & kHigh) | has_zero(w ^ ('"' * kOnes)) | has_zero(w ^ ('\\' * kOnes)))
            break;
    }
    return i;
}

}  // namespace

void append_json_quoted(std::string& out, std::string_view text) {
    out.reserve(out.size() + text.size() + 2);
    out += '"';
    std::size_t run = 0;  // start of the bytes not yet copied
    for (std::size_t i = plain_end(text, 0); i < text.size(); i = plain_end(text, i)) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
            ++i;
            continue;
        }
        if (c >= 0x80) {
            const long n = utf8_sequence(text, i);
            if (n > 0) {
                i += static_cast<std::size_t>(n);
                continue;
            }
            out.append(text, run, i - run);
            out += kReplacement;
            i += static_cast<std::size_t>(-n);
            run = i;
            continue;
        }
        out.append(text, run, i - run);
        append_escaped_char(out, c);
        run = ++i;
    }
    out.append(text, run, text.size() - run);
    out += '"';
}

}  // namespace base
