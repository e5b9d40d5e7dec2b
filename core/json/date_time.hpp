#pragma once
// Date-times as the records hold them: an instant to the nanosecond in the computer's local
// time zone, with that zone's offset from UTC at that instant (the TZ rules of the C library,
// so a summer date and a winter date may carry different offsets). JSON form: RFC 3339 text.
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json/codec.hpp"
#include "core/base_names.hpp"

namespace wallpaper_core::json {

struct DateTime {
    std::int64_t seconds = 0;  // since 1970-01-01T00:00:00Z
    std::uint32_t nanos = 0;   // 0 .. 999'999'999
    std::int32_t offset = 0;   // local offset from UTC in seconds, east positive

    // The instant, in the local zone at that instant.
    static DateTime local(std::int64_t seconds, std::uint32_t nanos = 0);
    static DateTime now();

    // Ordered by instant first; the same instant with another offset compares unequal.
    friend auto operator<=>(const DateTime&, const DateTime&) = default;
};

// The local zone's offset from UTC at an instant, in seconds.
std::int32_t local_offset(std::int64_t seconds);

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|UTC|+hh:mm)", with t or one space accepted for T, any
// letter case for UTC, digits past the ninth of the fraction ignored and white space allowed
// at the end. The offset is required; the result is the same instant in the local zone.
// Errors: "premature end of input", "input contains invalid characters",
// "input is out of range", "trailing input".
Result<DateTime> parse_rfc3339(std::string_view text);

// The local date and time the value holds with its offset: "2024-05-01T08:00:00+08:00";
// a fraction only when the nanoseconds are not zero, of 3, 6 or 9 digits (whole milliseconds,
// whole microseconds, otherwise); Z for a zero offset; years outside 0000..9999 with a sign.
// An offset with seconds (old local mean times) is written in whole minutes, with the clock
// time to match, so the text still names the same instant.
std::string format_rfc3339(const DateTime& t);

template <>
struct Codec<DateTime> {
    static constexpr std::string_view expected() { return "an RFC 3339 formatted date and time string"; }
    static Status read(DateTime& out, const Scalar& v) {
        if (v.kind != Scalar::Kind::string) return fail(type_error(v, expected()));
        auto parsed = parse_rfc3339(v.string);
        if (!parsed) return fail(std::move(parsed.error()));
        out = *parsed;
        return {};
    }
    static Status write(Writer& w, const DateTime& v) {
        w.string(format_rfc3339(v));
        return {};
    }
};

}  // namespace wallpaper_core::json
