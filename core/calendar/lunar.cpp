// Chinese lunisolar dates from a table of the lunar years 1900 to 2101, as the published
// calendar (Purple Mountain and Hong Kong Observatory tables) has them. Astronomical
// computation puts new moons that fall within minutes of Beijing midnight on either day;
// the published tables settle those, so the months are kept as data.
// tests/reference/lunar_table.js writes the table.
#include <array>
#include <cstdint>

#include "core/calendar/evaluation.hpp"

namespace wallpaper_core::calendar {
namespace {

using std::chrono::days;
using std::chrono::sys_days;

constexpr int first_year = 1900;

// One word a lunar year: bits 0-12 its months in order (a leap month at its place, after the
// month it repeats), set for 30 days, clear for 29; bits 13-16 the leap month, 0 for none;
// bits 17-21 the day of its new year counted from 21 January of the same solar year.
constexpr std::array<std::uint32_t, 202> lunar_years = {
    0x1516d2, 0x3a0752, 0x240ea5, 0x10b64a, 0x34064b, 0x1c0a9b, 0x089556, 0x2e056a,  // 1900
    0x180b59, 0x025752, 0x280752, 0x12db25, 0x380b25, 0x200a4b, 0x0ab4ab, 0x3002ad,  // 1908
    0x1a056b, 0x044b69, 0x2a0da9, 0x16fd92, 0x3c0e92, 0x240d25, 0x0eba4d, 0x340a56,  // 1916
    0x1e02b6, 0x0695b5, 0x2e06d4, 0x180ea9, 0x045e92, 0x280e92, 0x12cd26, 0x36052b,  // 1924
    0x200a57, 0x0ab2b6, 0x300b5a, 0x1c06d4, 0x066ec9, 0x2a0749, 0x14f693, 0x3a0a93,  // 1932
    0x24052b, 0x0cca5b, 0x320aad, 0x1e056a, 0x089b55, 0x2e0ba4, 0x180b49, 0x025a93,  // 1940
    0x280a95, 0x10f52d, 0x360536, 0x200aad, 0x0cb5aa, 0x3005b2, 0x1a0da5, 0x067d4a,  // 1948
    0x2c0d4a, 0x150a95, 0x380a97, 0x240556, 0x0ecab5, 0x320ad5, 0x1e06d2, 0x088ea5,  // 1956
    0x2e0ea5, 0x18064a, 0x006c97, 0x260a9b, 0x12f55a, 0x36056a, 0x200b69, 0x0cb752,  // 1964
    0x320b52, 0x1a0b25, 0x04964b, 0x2a0a4b, 0x1514ab, 0x3802ad, 0x22056d, 0x0ecb69,  // 1972
    0x340da9, 0x1e0d92, 0x089d25, 0x2e0d25, 0x195a4d, 0x3c0a56, 0x2602b6, 0x10c5b5,  // 1980
    0x3606d5, 0x200ea9, 0x0cbe92, 0x320e92, 0x1c0d26, 0x046a56, 0x280a57, 0x1514d6,  // 1988
    0x3a035a, 0x2206d5, 0x0eb6c9, 0x340749, 0x1e0693, 0x06952b, 0x2c052b, 0x160a5b,  // 1996
    0x02555a, 0x26056a, 0x10fb55, 0x380ba4, 0x220b49, 0x0aba93, 0x300a95, 0x1a052d,  // 2004
    0x048aad, 0x280ab5, 0x1535aa, 0x3a05d2, 0x240da5, 0x0edd4a, 0x340d4a, 0x1e0c95,  // 2012
    0x08952e, 0x2c0556, 0x160ab5, 0x0255b2, 0x2806d2, 0x10cea5, 0x360725, 0x20064b,  // 2020
    0x0aac97, 0x2e0cab, 0x1a055a, 0x046ad6, 0x2a0b69, 0x157752, 0x3a0b52, 0x240b25,  // 2028
    0x0eda4b, 0x320a4b, 0x1c04ab, 0x06a55b, 0x2c05ad, 0x160b6a, 0x025b52, 0x280d92,  // 2036
    0x12fd25, 0x360d25, 0x200a55, 0x0ab4ad, 0x3004b6, 0x1805b5, 0x046daa, 0x2a0ec9,  // 2044
    0x171e92, 0x3a0e92, 0x240d26, 0x0eca56, 0x320a57, 0x1c04d6, 0x0686d5, 0x2c0755,  // 2052
    0x180749, 0x006e93, 0x260693, 0x10f52b, 0x36052b, 0x1e0a5b, 0x0ab55a, 0x30056a,  // 2060
    0x1a0b65, 0x04974a, 0x2a0b4a, 0x151a95, 0x3a0a95, 0x22052d, 0x0ccaad, 0x320ab5,  // 2068
    0x1e05aa, 0x068ba5, 0x2c0da5, 0x180d4a, 0x027c95, 0x260c96, 0x10f94e, 0x360556,  // 2076
    0x200ab5, 0x0ab5b2, 0x3006d2, 0x1a0ea5, 0x068e4a, 0x28068b, 0x130c97, 0x3804ab,  // 2084
    0x22055b, 0x0ccad6, 0x320b6a, 0x1e0752, 0x089725, 0x2c0b45, 0x160a8b, 0x00549b,  // 2092
    0x2604ab, 0x10e95b,  // 2100
};

constexpr unsigned leap_month_of(std::uint32_t word) { return (word >> 13) & 0xF; }

constexpr sys_days new_year_of(std::size_t index) {
    const std::chrono::year year(first_year + static_cast<int>(index));
    return sys_days(year / 1 / 21) + days((lunar_years[index] >> 17) & 0x1F);
}

// The range the published tables cover, lunar new year 1901 to the eve of lunar new year 2101.
constexpr sys_days first_day = std::chrono::year(1901) / 2 / 19;
constexpr sys_days last_day = std::chrono::year(2101) / 1 / 28;
static_assert(new_year_of(1) == first_day && new_year_of(201) == last_day + days(1));

}  // namespace

std::optional<LunarDate> solar_to_lunar(std::chrono::year_month_day date) {
    if (!date.ok()) return std::nullopt;
    const int year = static_cast<int>(date.year());
    if (year < 1901 || year > 2101) return std::nullopt;
    const sys_days day(date);
    if (day < first_day || day > last_day) return std::nullopt;

    // A solar year holds the start of its own lunar year; days before it belong to the last one.
    auto index = static_cast<std::size_t>(year - first_year);
    if (day < new_year_of(index)) --index;
    const std::uint32_t word = lunar_years[index];
    const unsigned leap = leap_month_of(word);
    const unsigned months = leap ? 13 : 12;
    auto offset = (day - new_year_of(index)).count();
    for (unsigned i = 0; i < months; ++i) {
        const int length = (word >> i) & 1 ? 30 : 29;
        if (offset < length) {
            const bool is_leap = leap != 0 && i == leap;
            const unsigned month = leap != 0 && i >= leap ? i : i + 1;
            return LunarDate{month, is_leap, static_cast<std::uint32_t>(offset + 1)};
        }
        offset -= length;
    }
    return std::nullopt;  // past the year's last month: the table and the new years disagree
}

}  // namespace wallpaper_core::calendar
