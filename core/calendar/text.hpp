#pragma once
// Text helpers the calendar shares with its commands (Unicode trimming is in core/text.hpp).
#include <cstdint>
#include <optional>
#include <string_view>

namespace wallpaper_core::calendar {

// An unsigned 32-bit decimal: an optional single '+', then one or more ASCII digits
// and nothing else; none on anything else or a value above 4294967295.
std::optional<std::uint32_t> parse_u32_decimal(std::string_view text);

}  // namespace wallpaper_core::calendar
