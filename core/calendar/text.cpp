/*
 * Parses decimal numbers strictly, digit by digit, without regard to locale.
 */
#include "core/calendar/text.hpp"

#include <cstdint>

namespace wallpaper_core::calendar {

std::optional<std::uint32_t> parse_u32_decimal(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(ch - '0');
        // Checked after each digit, so value peaks at 42949672959 and the 64-bit sum cannot wrap.
        if (value > 0xFFFF'FFFFu) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace wallpaper_core::calendar
