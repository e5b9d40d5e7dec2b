#include "core/calendar/text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstddef>

namespace wallpaper_core::calendar {
namespace {

// ASCII first: the texts trimmed here are nearly always plain ASCII, and ICU's
// property lookup is the slow part of parsing a time.
bool is_white_space(UChar32 c) {
    if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
    return u_isUWhiteSpace(c);
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());

    std::int32_t begin = 0;
    while (begin < length) {
        std::int32_t next = begin;
        UChar32 c;
        U8_NEXT(s, next, length, c);
        if (c < 0 || !is_white_space(c)) break;
        begin = next;
    }
    std::int32_t end = length;
    while (end > begin) {
        std::int32_t prev = end;
        UChar32 c;
        U8_PREV(s, begin, prev, c);
        if (c < 0 || !is_white_space(c)) break;
        end = prev;
    }
    return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::optional<std::uint32_t> parse_u32_decimal(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(ch - '0');
        if (value > 0xFFFF'FFFFu) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace wallpaper_core::calendar
