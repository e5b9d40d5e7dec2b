#pragma once
// Text helpers the calendar shares with its commands: trimming by the Unicode
// White_Space property (U+3000, U+00A0 and friends count, not only ASCII blanks).
#include <cstdint>
#include <optional>
#include <string_view>

namespace wallpaper_core::calendar {

// `text` without Unicode white space at either end. Bytes that are not valid UTF-8
// are never white space, so they stop the trim.
std::string_view trim_unicode_space(std::string_view text);

// An unsigned 32-bit decimal: an optional single '+', then one or more ASCII digits
// and nothing else; none on anything else or a value above 4294967295.
std::optional<std::uint32_t> parse_u32_decimal(std::string_view text);

}  // namespace wallpaper_core::calendar
