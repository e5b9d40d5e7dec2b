/*
 * Turns RFC 3339 text into an instant with the local offset, and back. Parsing runs a Cursor over
 * the text, converts the date to a day count, subtracts the written offset and passes the UTC
 * seconds to DateTime::local, which looks up the computer's own offset; the one in the text is not
 * kept. Formatting adds the stored offset and splits the sum into a date and a time of day.
 */
#include "core/json/date_time.hpp"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>

#include <fmt/format.h>

namespace wallpaper_core::json {

namespace {

// Days from 1970-01-01, negative before it. Years start in March, which puts the leap day last,
// and are grouped in 400-year eras of 146097 days. For 1970-01-01, y becomes 1969, era 4, yoe 369
// and doy 306, so doe is 135080 and 4 * 146097 + 135080 - 719468 gives 0.
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
    std::int64_t year;
    unsigned month, day;
};

// Inverse of days_from_civil. The terms in yoe take out leap days before the division by 365, and
// mp counts months from March (0) to February (11). Day 0 gives doe 135080, yoe 369, doy 306 and
// mp 10: January 1 of the next civil year, 1970.
constexpr Civil civil_from_days(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {y + (m <= 2), m, d};
}

constexpr unsigned days_in_month(std::int64_t y, unsigned m) {
    constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : days[m - 1];
}

// Rounds toward minus infinity, where / rounds toward zero: floor_div(-1, 86400) is -1. Instants
// before 1970 need this for a remainder that is not negative.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

const char* const kPremature = "premature end of input";
const char* const kInvalid = "input contains invalid characters";
const char* const kOutOfRange = "input is out of range";

// Reads left to right; the first failure sticks and every later step does nothing.
class Cursor {
public:
    explicit Cursor(std::string_view s) : s_(s) {}
    bool ok() const { return error_ == nullptr; }
    const char* error() const { return error_; }
    bool at_end() const { return i_ >= s_.size(); }
    char peek() const { return at_end() ? '\0' : s_[i_]; }
    // Does not check bounds: callers first make sure a character is there, since rest() throws
    // once i_ is past the end.
    void skip(std::size_t n = 1) { i_ += n; }
    std::string_view rest() const { return s_.substr(i_); }
    void set_error(const char* e) {
        if (!error_) error_ = e;
    }

    unsigned digits(std::size_t n) {
        unsigned v = 0;
        for (std::size_t k = 0; k < n && ok(); ++k) {
            if (at_end()) return set_error(kPremature), 0;
            const char c = peek();
            if (c < '0' || c > '9') return set_error(kInvalid), 0;
            v = v * 10 + static_cast<unsigned>(c - '0');
            skip();
        }
        return v;
    }
    // One of `chars` must come next.
    char expect(std::string_view chars) {
        if (!ok()) return '\0';
        if (at_end()) return set_error(kPremature), '\0';
        const char c = peek();
        if (chars.find(c) == std::string_view::npos) return set_error(kInvalid), '\0';
        skip();
        return c;
    }

private:
    std::string_view s_;
    std::size_t i_ = 0;
    const char* error_ = nullptr;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::int32_t local_offset(std::int64_t seconds) {
    // glibc's localtime_r reads TZ only once, so tzset() again when TZ has changed; not on
    // every call, since with TZ unset tzset() stats /etc/localtime each time.
    {
        static std::mutex mutex;
        static std::optional<std::string> seen_tz;
        static bool initialised = false;
        const std::lock_guard lock(mutex);
        const char* tz = std::getenv("TZ");
        // The flag forces tzset() on the first call even with TZ unset, which seen_tz alone would
        // take for no change. *seen_tz is read only when both sides have a value.
        if (!initialised || seen_tz.has_value() != (tz != nullptr) || (tz && *seen_tz != tz)) {
            ::tzset();
            initialised = true;
            seen_tz = tz ? std::optional<std::string>(tz) : std::nullopt;
        }
    }
    const auto t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    if (!::localtime_r(&t, &tm)) return 0;
    return static_cast<std::int32_t>(tm.tm_gmtoff);
}

DateTime DateTime::local(std::int64_t seconds, std::uint32_t nanos) {
    return DateTime{seconds, nanos, local_offset(seconds)};
}

DateTime DateTime::now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return local(floor_div(ns, 1'000'000'000), static_cast<std::uint32_t>(ns - floor_div(ns, 1'000'000'000) * 1'000'000'000));
}

Result<DateTime> parse_rfc3339(std::string_view text) {
    Cursor c(text);
    const unsigned year = c.digits(4);
    c.expect("-");
    const unsigned month = c.digits(2);
    c.expect("-");
    const unsigned day = c.digits(2);
    c.expect("Tt ");
    const unsigned hour = c.digits(2);
    c.expect(":");
    const unsigned minute = c.digits(2);
    c.expect(":");
    const unsigned second = c.digits(2);
    if (!c.ok()) return fail(c.error());

    std::uint32_t nanos = 0;
    if (c.peek() == '.') {
        c.skip();
        if (c.at_end()) return fail(kPremature);
        if (!is_digit(c.peek())) return fail(kInvalid);
        // Nanoseconds per unit of the first digit: ".25" adds 2 * 100'000'000 and 5 * 10'000'000,
        // giving 250'000'000.
        std::uint32_t scale = 100'000'000;
        for (; is_digit(c.peek()); c.skip()) {
            nanos += static_cast<std::uint32_t>(c.peek() - '0') * scale;
            scale /= 10;  // past the ninth digit: 0, so the rest is read and ignored
        }
    }

    std::int64_t offset = 0;
    const char sign = c.expect("Zz+-Uu");
    if (sign == 'U' || sign == 'u') {
        c.expect("Tt");
        c.expect("Cc");
    } else if (sign == '+' || sign == '-') {
        const unsigned oh = c.digits(2);
        c.expect(":");
        const unsigned om = c.digits(2);
        if (c.ok() && (oh > 23 || om > 59)) return fail(kOutOfRange);
        offset = (sign == '-' ? -1 : 1) * static_cast<std::int64_t>(oh * 3600 + om * 60);
    }
    if (!c.ok()) return fail(c.error());
    for (char ch : c.rest())
        if (ch != ' ' && ch != '\t' && ch != '\n' && ch != '\r') return fail("trailing input");

    // The month is tested before days_in_month uses it as an index. Second 60 is refused, so leap
    // seconds are out of range.
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
        second > 59)
        return fail(kOutOfRange);
    // For 2024-05-01T08:00:00+08:00, day 19844 and eight hours make clock 1714550400; subtracting
    // offset 28800 leaves 1714521600, midnight UTC.
    const std::int64_t clock = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    return DateTime::local(clock - offset, nanos);
}

std::string format_rfc3339(const DateTime& t) {
    // Whole minutes (RFC 3339 has no offset seconds), truncated toward zero.
    const std::int64_t offset = t.offset / 60 * 60;
    // Adds the rounded offset, not t.offset, so that clock and printed offset agree: -17762
    // becomes -17760, printed as -04:56, and the clock reads 2 seconds later than with the full
    // offset.
    const std::int64_t clock = t.seconds + offset;
    const std::int64_t days = floor_div(clock, 86400);
    // Lies in 0 to 86399 because days is rounded down: clock -1 is 23:59:59 on day -1.
    const std::int64_t in_day = clock - days * 86400;
    const Civil civil = civil_from_days(days);

    std::string out;
    if (civil.year >= 0 && civil.year <= 9999)
        out = fmt::format("{:04}", civil.year);
    else
        out = fmt::format("{:+05}", civil.year);
    out += fmt::format("-{:02}-{:02}T{:02}:{:02}:{:02}", civil.month, civil.day, in_day / 3600, in_day / 60 % 60,
                       in_day % 60);
    if (t.nanos != 0) {
        // The coarsest unit is tried first, since its multiples pass the next test too:
        // 500'000'000 prints .500, and 1'500 prints .000001500.
        if (t.nanos % 1'000'000 == 0)
            out += fmt::format(".{:03}", t.nanos / 1'000'000);
        else if (t.nanos % 1'000 == 0)
            out += fmt::format(".{:06}", t.nanos / 1'000);
        else
            out += fmt::format(".{:09}", t.nanos);
    }
    if (offset == 0) {
        out += 'Z';
    } else {
        const std::int64_t a = offset < 0 ? -offset : offset;
        out += fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', a / 3600, a / 60 % 60);
    }
    return out;
}

}  // namespace wallpaper_core::json
