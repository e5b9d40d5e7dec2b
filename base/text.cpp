/*
 * Lower-cases UTF-8 text and trims white space at its ends, deciding ASCII by hand and leaving
 * other characters to ICU.
 */
#include "base/text.hpp"

#include <cstddef>
#include <cstdint>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace base {
namespace {

// ASCII first: the texts trimmed are nearly always plain ASCII, and ICU's property lookup is
// the slow part of parsing a time.
bool is_white_space(UChar32 c) {
    if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
    return u_isUWhiteSpace(c);
}

}  // namespace

std::string unicode_lower(std::string_view s) {
    bool ascii = true;
    for (unsigned char c : s) {
        if (c >= 0x80) {
            ascii = false;
            break;
        }
    }
    if (ascii) {
        std::string out(s);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    // The root locale keeps the result independent of the user's language: "I" becomes "i" even on
    // a Turkish system.
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::string_view trim_unicode_space(std::string_view text) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());

    std::int32_t begin = 0;
    while (begin < length) {
        std::int32_t next = begin;
        UChar32 c;
        // Moves `next` past one code point and makes `c` negative on malformed bytes; `begin`
        // follows only after the test, so the character that stops the trim is kept.
        U8_NEXT(s, next, length, c);
        if (c < 0 || !is_white_space(c)) break;
        begin = next;
    }
    std::int32_t end = length;
    while (end > begin) {
        std::int32_t prev = end;
        UChar32 c;
        // Never reads before `begin`. For U+3000, "a", space (5 bytes), `begin` is 3 and `end`
        // drops to 4, leaving "a"; all-blank text skips this loop and gives an empty view.
        U8_PREV(s, begin, prev, c);
        if (c < 0 || !is_white_space(c)) break;
        end = prev;
    }
    return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

}  // namespace base
