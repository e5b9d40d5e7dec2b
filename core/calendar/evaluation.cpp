/*
 * Finds the wallpaper the calendar asks for at a date and second of the day. There are two routes:
 * `resolve_calendar_target_at` reads the raw document on each call, while `CalendarIndex` parses
 * the times and picks the enabled entries once, then answers from those. Both try the same steps
 * in the same order and share `Day` for date matching, so a change to precedence or to the window
 * test belongs in both. Answers refer to paths inside the document, which therefore has to outlive
 * them.
 */
#include "core/calendar/evaluation.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

#include "core/calendar/text.hpp"
#include "core/base_names.hpp"
#include "base/text.hpp"

namespace wallpaper_core::calendar {
namespace {

using std::chrono::sys_days;
using std::chrono::year_month_day;

// Both bounds are minutes after midnight, 0 to 1440; `end` itself is outside the window.
struct Window {
    std::uint32_t start;
    std::uint32_t end;
};

// One unreadable bound voids the whole segment; no default time is put in its place.
std::optional<Window> segment_window(const TimeSegment& segment) {
    auto start = parse_hhmm(segment.start);
    if (!start) return std::nullopt;
    auto end = parse_hhmm(segment.end);
    if (!end) return std::nullopt;
    return Window{*start, *end};
}

using KeyBuffer = std::array<char, 24>;

// Returns the number of bytes written; no terminator is added, so the buffer is only meaningful
// together with that length.
std::size_t write_date_key(year_month_day date, KeyBuffer& out) {
    const int y = static_cast<int>(date.year());
    const unsigned m = static_cast<unsigned>(date.month());
    const unsigned d = static_cast<unsigned>(date.day());
    if (y >= 0 && y <= 9999 && m <= 99 && d <= 99) {
        const unsigned uy = static_cast<unsigned>(y);
        const unsigned digits[] = {uy / 1000, uy / 100 % 10, uy / 10 % 10, uy % 10, m / 10, m % 10, d / 10, d % 10};
        // The positions skip the hyphens at 4 and 7: for 7 March 2024 the digits 2,0,2,4,0,3,0,7
        // land at 0-3, 5-6 and 8-9, giving "2024-03-07".
        constexpr std::size_t at[] = {0, 1, 2, 3, 5, 6, 8, 9};
        constexpr std::string_view shape = "0000-00-00";
        std::copy(shape.begin(), shape.end(), out.begin());
        for (std::size_t i = 0; i < std::size(digits); ++i) out[at[i]] = static_cast<char>('0' + digits[i]);
        return shape.size();
    }
    // Years outside 0 to 9999 come here. `written.size` is the length the full text would need,
    // not what was stored, hence the `min` with the buffer size.
    const auto written = fmt::format_to_n(out.data(), out.size(), "{:04}-{:02}-{:02}", y, m, d);
    return std::min(written.size, out.size());
}

// A date key as the day scan compares it: its length and, for the usual ten bytes,
// the last eight as one word (the day digits differ first, so one compare rules most out).
class KeyProbe {
public:
    // For "2024-03-07" the word holds "24-03-07", and `matches` compares the leading "20"
    // separately. `memcpy` is used because the text at offset 2 need not be aligned for a 64-bit
    // read.
    explicit KeyProbe(std::string_view key) : key_(key) {
        if (key.size() == 10) std::memcpy(&tail_, key.data() + 2, sizeof tail_);
    }
    bool matches(std::string_view other) const {
        if (other.size() != key_.size()) return false;
        if (key_.size() != 10) return other == key_;
        std::uint64_t tail;
        std::memcpy(&tail, other.data() + 2, sizeof tail);
        return tail == tail_ && other[0] == key_[0] && other[1] == key_[1];
    }

private:
    // A view, not a copy: the `Day` whose buffer it shows must outlive the probe.
    std::string_view key_;
    std::uint64_t tail_ = 0;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One calendar day as the resolver looks at it; the lunar date is worked out only
// when a lunar rule asks, and then once.
class Day {
public:
    // `date` must be a real calendar date, since the conversion to `sys_days` means nothing
    // otherwise; the callers test `ok()` first. `c_encoding` counts from 0 = Sunday, the numbering
    // the weekly rules use.
    explicit Day(year_month_day date) : date_(date) {
        key_length_ = write_date_key(date, key_);
        weekday_ = std::chrono::weekday(sys_days(date)).c_encoding();
    }

    // Points into this object's own buffer, so the view must not outlive the `Day`.
    std::string_view key() const { return {key_.data(), key_length_}; }
    unsigned weekday() const { return weekday_; }

    // Not const, because a lunar rule may fill `lunar_`. One `Day` is therefore passed over all
    // rules of a lookup, so that many lunar rules cost one conversion.
    bool matches(const YearlyDate& rule_date) {
        if (const auto* solar = std::get_if<YearlyDate::Solar>(&rule_date.value)) {
            return static_cast<unsigned>(date_.month()) == solar->month &&
                   static_cast<unsigned>(date_.day()) == solar->day;
        }
        const auto& lunar = std::get<YearlyDate::Lunar>(rule_date.value);
        if (!lunar_) lunar_ = solar_to_lunar(date_);
        const auto& found = *lunar_;
        // `leap` has to agree both ways: a rule for ordinary month 4 does not match in leap month
        // 4, nor the reverse. A date without a lunar form matches no lunar rule.
        return found && found->leap == lunar.leap && found->month == lunar.month && found->day == lunar.day;
    }

private:
    year_month_day date_;
    KeyBuffer key_{};
    std::size_t key_length_ = 0;
    unsigned weekday_ = 0;
    // The outer optional tells whether the conversion was tried, the inner one whether it gave a
    // date; a failed conversion is thus remembered and not repeated.
    std::optional<std::optional<LunarDate>> lunar_;
};

struct DayEntries {
    const DayPlan* today = nullptr;
    const DayPlan* yesterday = nullptr;
};

// The first enabled entry for each key, in one pass over the list.
DayEntries first_enabled_days(const std::vector<DayPlan>& days, std::string_view today, std::string_view yesterday) {
    DayEntries found;
    const KeyProbe today_key(today), yesterday_key(yesterday);
    for (const DayPlan& day : days) {
        // Skipping disabled entries before the key test lets a later enabled entry for the same
        // date count.
        if (!day.enabled) continue;
        if (!found.today && today_key.matches(day.date))
            found.today = &day;
        else if (!found.yesterday && yesterday_key.matches(day.date))
            found.yesterday = &day;
        if (found.today && found.yesterday) break;
    }
    return found;
}

// An all-day wallpaper with an empty path counts as none, so the search goes on to lower-ranked
// sources.
const WallpaperRef* usable_all_day(const CalendarPlan& plan) {
    if (plan.all_day && !plan.all_day->file_path.empty()) return &*plan.all_day;
    return nullptr;
}

// Serves yearly and weekly rules alike, as both have `id`, `name` and `plan`. The count covers all
// the plan's segments, including those the lookup skips for an empty path or a bad time.
template <class Rule>
CalendarTargetView rule_target(CalendarSourceKind kind, const Rule& rule, const WallpaperRef& wallpaper) {
    return CalendarTargetView{CalendarSource{kind, rule.id, rule.name}, std::cref(wallpaper.file_path),
                              rule.plan.segments.size()};
}

CalendarTargetView day_target(const DayPlan& day, const WallpaperRef& wallpaper) {
    return CalendarTargetView{CalendarSource{}, std::cref(wallpaper.file_path), day.plan.segments.size()};
}

// A rule's same-day answer: a segment holding now, else its non-empty all-day wallpaper.
const WallpaperRef* same_day_answer(const CalendarPlan& plan, std::uint32_t second_of_day) {
    if (const auto* w = find_segment_at(plan.segments, second_of_day)) return w;
    return usable_all_day(plan);
}

bool has_weekday(const WeeklyRule& rule, unsigned weekday) {
    return std::ranges::find(rule.weekdays, weekday) != rule.weekdays.end();
}

}  // namespace

// Gives minutes after midnight, or none for text that is no time: "07:30" becomes 7 x 60 + 30 =
// 450. "24:00" is accepted as 1440 so that a segment can end at midnight; "24:01" is refused.
std::optional<std::uint32_t> parse_hhmm(std::string_view text) {
    // The form every page writes, "HH:MM", without the general path's trimming.
    if (text.size() == 5 && text[2] == ':' && is_digit(text[0]) && is_digit(text[1]) && is_digit(text[3]) &&
        is_digit(text[4])) {
        const std::uint32_t hour = std::uint32_t(text[0] - '0') * 10 + std::uint32_t(text[1] - '0');
        const std::uint32_t minute = std::uint32_t(text[3] - '0') * 10 + std::uint32_t(text[4] - '0');
        if (hour > 24 || minute > 59 || (hour == 24 && minute != 0)) return std::nullopt;
        return hour * 60 + minute;
    }
    // The general path takes forms such as "8:30" or "8:30:15". Both give 510: a third piece is
    // allowed but its content is not looked at.
    const std::string_view whole = base::trim_unicode_space(text);
    std::array<std::string_view, 3> pieces;
    std::size_t count = 0;
    std::size_t from = 0;
    for (;;) {
        // Refuses a fourth piece before it would be written past the end of the array.
        if (count == pieces.size()) return std::nullopt;
        const std::size_t colon = whole.find(':', from);
        pieces[count++] = whole.substr(from, colon == std::string_view::npos ? std::string_view::npos : colon - from);
        if (colon == std::string_view::npos) break;
        from = colon + 1;
    }
    if (count < 2) return std::nullopt;
    const auto hour = parse_u32_decimal(base::trim_unicode_space(pieces[0]));
    const auto minute = parse_u32_decimal(base::trim_unicode_space(pieces[1]));
    if (!hour || !minute) return std::nullopt;
    // These limits must stay equal to those of the quick path, or the same time would be judged
    // differently by its spelling.
    if (*hour > 24 || *minute > 59 || (*hour == 24 && *minute != 0)) return std::nullopt;
    return *hour * 60 + *minute;
}

// The first segment in list order that holds wins, so where segments overlap the user's order
// decides. Covers only the part of a segment that falls on its own day; the part after midnight is
// left to `find_carried_segment_at`.
const WallpaperRef* find_segment_at(const std::vector<TimeSegment>& segments, std::uint32_t second_of_day) {
    // Seconds are dropped, so a segment ending at 22:00 still holds at 21:59:59 and no longer at
    // 22:00:00.
    const std::uint32_t t = second_of_day / 60;
    for (const TimeSegment& segment : segments) {
        // A segment without a wallpaper must not answer, or it would hide a later one that holds
        // at the same time.
        if (segment.wallpaper.file_path.empty()) continue;
        const auto window = segment_window(segment);
        if (!window) continue;
        // For 22:00 to 06:00 (1320 to 360) this holds from minute 1320 until midnight; minute 330
        // of the same day does not hold. An end of 24:00 is 1440, above any start before it, so it
        // takes the ordinary branch and nothing carries over.
        const bool holds = window->start < window->end   ? window->start <= t && t < window->end
                           : window->start > window->end ? t >= window->start
                                                         : true;
        if (holds) return &segment.wallpaper;
    }
    return nullptr;
}

// Called with the segments of yesterday's plan and today's time. With 22:00 to 06:00 at 05:30, `t`
// is 330, below 360, and 360 is below 1320, so the segment still holds; at 06:00 it has ended.
const WallpaperRef* find_carried_segment_at(const std::vector<TimeSegment>& segments, std::uint32_t second_of_day) {
    const std::uint32_t t = second_of_day / 60;
    for (const TimeSegment& segment : segments) {
        if (segment.wallpaper.file_path.empty()) continue;
        // The end alone rules most segments out; the start must still parse.
        const auto end = parse_hhmm(segment.end);
        if (!end || t >= *end) continue;
        const auto start = parse_hhmm(segment.start);
        // Strictly less: equal times fill their own day only and carry nothing into the next.
        if (start && *end < *start) return &segment.wallpaper;
    }
    return nullptr;
}

// Builds a fresh `Day` per call, so a lunar conversion is not shared between calls; the resolvers
// keep one `Day` for all rules instead.
bool yearly_date_matches(const YearlyDate& rule_date, year_month_day date) {
    if (!date.ok()) return false;
    return Day(date).matches(rule_date);
}

std::optional<CalendarTargetView> resolve_calendar_target_at(const CalendarDoc& doc, year_month_day date,
                                                             std::uint32_t second_of_day, bool ignore_enabled) {
    // `ignore_enabled` passes over the master switch alone; the `enabled` of each entry and rule
    // still counts below.
    if (!ignore_enabled && !doc.enabled) return std::nullopt;
    if (!date.ok()) return std::nullopt;
    Day today(date);
    // Going through `sys_days` makes the step a true day, so the day before 1 March is the last of
    // February.
    Day yesterday(year_month_day(sys_days(date) - std::chrono::days(1)));

    const auto [today_plan, yesterday_plan] = first_enabled_days(doc.days, today.key(), yesterday.key());

    // Day entries: today's segments, yesterday's carry, today's all-day wallpaper.
    if (today_plan) {
        if (const auto* w = find_segment_at(today_plan->plan.segments, second_of_day))
            return day_target(*today_plan, *w);
    }
    // A segment running on from last night outranks today's all-day wallpaper, but not a segment
    // of today that holds now.
    if (yesterday_plan) {
        if (const auto* w = find_carried_segment_at(yesterday_plan->plan.segments, second_of_day)) {
            return day_target(*yesterday_plan, *w);
        }
    }
    if (today_plan) {
        if (const auto* w = usable_all_day(today_plan->plan)) return day_target(*today_plan, *w);
    }

    // Rules: every rule's same-day answer comes before any rule's carry from yesterday.
    for (const YearlyRule& rule : doc.yearly) {
        if (!rule.enabled || !rule.date || !today.matches(*rule.date)) continue;
        // A matching rule without an answer for this time does not end the search; the next rule
        // gets its turn.
        if (const auto* w = same_day_answer(rule.plan, second_of_day)) {
            return rule_target(CalendarSourceKind::yearly, rule, *w);
        }
    }
    for (const YearlyRule& rule : doc.yearly) {
        if (!rule.enabled || !rule.date || !yesterday.matches(*rule.date)) continue;
        if (const auto* w = find_carried_segment_at(rule.plan.segments, second_of_day)) {
            return rule_target(CalendarSourceKind::yearly, rule, *w);
        }
    }
    // Weekly rules are reached only when no yearly rule answered, not even by a carry from
    // yesterday.
    for (const WeeklyRule& rule : doc.weekly) {
        if (!rule.enabled || !has_weekday(rule, today.weekday())) continue;
        if (const auto* w = same_day_answer(rule.plan, second_of_day)) {
            return rule_target(CalendarSourceKind::weekly, rule, *w);
        }
    }
    for (const WeeklyRule& rule : doc.weekly) {
        if (!rule.enabled || !has_weekday(rule, yesterday.weekday())) continue;
        if (const auto* w = find_carried_segment_at(rule.plan.segments, second_of_day)) {
            return rule_target(CalendarSourceKind::weekly, rule, *w);
        }
    }
    return std::nullopt;
}

std::optional<CalendarTarget> resolve_calendar_target(const CalendarDoc& doc, year_month_day date,
                                                      std::uint32_t second_of_day) {
    auto view = resolve_calendar_target_at(doc, date, second_of_day, false);
    if (!view) return std::nullopt;
    return CalendarTarget{std::move(view->source), view->file_path.get()};
}

namespace {

// The result keeps pointers into `plan`, which must stay in place and unchanged as long as the
// index is used.
CalendarIndex::Plan index_plan(const CalendarPlan& plan) {
    CalendarIndex::Plan out;
    // Taken from the full list, since the loop drops segments without a wallpaper; hits then
    // report the same count as the unindexed route.
    out.segment_count = plan.segments.size();
    out.all_day = usable_all_day(plan);
    for (const TimeSegment& segment : plan.segments) {
        if (segment.wallpaper.file_path.empty()) continue;
        const auto start = parse_hhmm(segment.start);
        const auto end = parse_hhmm(segment.end);
        CalendarIndex::Segment s;
        // The 0 for an unreadable time is only a filler: lookups test `whole` or `carries` first,
        // and both are false then. Valid times reach 1440 at most, so 16 bits are enough.
        s.start = static_cast<std::uint16_t>(start.value_or(0));
        s.end = static_cast<std::uint16_t>(end.value_or(0));
        s.whole = start && end;
        s.carries = s.whole && s.end < s.start;
        s.wallpaper = &segment.wallpaper;
        out.segments.push_back(s);
    }
    return out;
}

// As find_segment_at and find_carried_segment_at, on times read in advance.
const WallpaperRef* indexed_segment_at(const CalendarIndex::Plan& plan, std::uint32_t second_of_day) {
    const std::uint32_t t = second_of_day / 60;
    for (const auto& s : plan.segments) {
        if (!s.whole) continue;
        // The same window test as in `find_segment_at`; the two must agree for both routes to give
        // one answer.
        const bool holds = s.start < s.end ? s.start <= t && t < s.end : s.start > s.end ? t >= s.start : true;
        if (holds) return s.wallpaper;
    }
    return nullptr;
}

const WallpaperRef* indexed_carried_at(const CalendarIndex::Plan& plan, std::uint32_t second_of_day) {
    const std::uint32_t t = second_of_day / 60;
    // `carries` is set only when both times were read, so `whole` needs no test here.
    for (const auto& s : plan.segments)
        if (s.carries && t < s.end) return s.wallpaper;
    return nullptr;
}

const WallpaperRef* indexed_same_day(const CalendarIndex::Plan& plan, std::uint32_t second_of_day) {
    if (const auto* w = indexed_segment_at(plan, second_of_day)) return w;
    // Null when the plan has no usable all-day wallpaper, as `index_plan` already sorted out empty
    // paths.
    return plan.all_day;
}

CalendarHit day_hit(const CalendarIndex::Plan& plan, const WallpaperRef& w) {
    return CalendarHit{CalendarSourceKind::day, {}, {}, &w.file_path, plan.segment_count};
}

template <class Rule>
CalendarHit rule_hit(CalendarSourceKind kind, const CalendarIndex::IndexedRule<Rule>& r, const WallpaperRef& w) {
    return CalendarHit{kind, r.rule->id, r.rule->name, &w.file_path, r.plan.segment_count};
}

}  // namespace

// Stores the addresses of rules and wallpapers inside `doc`, so the caller must keep that document
// alive and unmodified while the index is in use. For repeated dates the first enabled entry is
// kept, as in `first_enabled_days`.
CalendarIndex::CalendarIndex(const CalendarDoc& doc) : doc_(doc) {
    for (const DayPlan& day : doc.days)
        if (day.enabled && !days_.contains(day.date)) days_.emplace(day.date, index_plan(day.plan));
    // Rules without a date are left out here, which is what lets `resolve_at` dereference `date`
    // unchecked.
    for (const YearlyRule& rule : doc.yearly)
        if (rule.enabled && rule.date) yearly_.push_back({&rule, index_plan(rule.plan)});
    for (const WeeklyRule& rule : doc.weekly) {
        if (!rule.enabled) continue;
        weekly_.push_back({&rule, index_plan(rule.plan)});
        std::uint8_t bits = 0;
        // Bit d stands for weekday d: Monday and Friday, 1 and 5, give 2 + 32 = 34. Larger numbers
        // are dropped, as no day has them and a shift by 32 or more would be undefined.
        for (std::uint32_t d : rule.weekdays)
            if (d < 7) bits = static_cast<std::uint8_t>(bits | (1u << d));
        // Pushed once per entry of `weekly_`, so the same position in both vectors means the same
        // rule.
        weekly_days_.push_back(bits);
    }
}

// Follows the order of `resolve_calendar_target_at` step by step: day entries, then yearly rules,
// then weekly rules, each kind of rule tried for today before yesterday's carries.
std::optional<CalendarHit> CalendarIndex::resolve_at(year_month_day date, std::uint32_t second_of_day,
                                                     bool ignore_enabled) const {
    if (!ignore_enabled && !doc_.enabled) return std::nullopt;
    if (!date.ok()) return std::nullopt;
    Day today(date);
    Day yesterday(year_month_day(sys_days(date) - std::chrono::days(1)));
    const auto find_day = [&](const Day& d) -> const Plan* {
        auto it = days_.find(d.key());
        return it == days_.end() ? nullptr : &it->second;
    };
    // With no day entries the lookups by key are skipped altogether.
    const Plan* today_plan = days_.empty() ? nullptr : find_day(today);
    const Plan* yesterday_plan = days_.empty() ? nullptr : find_day(yesterday);

    if (today_plan) {
        if (const auto* w = indexed_segment_at(*today_plan, second_of_day)) return day_hit(*today_plan, *w);
    }
    if (yesterday_plan) {
        if (const auto* w = indexed_carried_at(*yesterday_plan, second_of_day)) return day_hit(*yesterday_plan, *w);
    }
    if (today_plan && today_plan->all_day) return day_hit(*today_plan, *today_plan->all_day);

    for (const auto& r : yearly_) {
        if (!today.matches(*r.rule->date)) continue;
        if (const auto* w = indexed_same_day(r.plan, second_of_day)) return rule_hit(CalendarSourceKind::yearly, r, *w);
    }
    for (const auto& r : yearly_) {
        // Without segments nothing can carry over, so such a rule is passed by before it could
        // cause a lunar conversion of yesterday's date.
        if (r.plan.segments.empty() || !yesterday.matches(*r.rule->date)) continue;
        if (const auto* w = indexed_carried_at(r.plan, second_of_day)) return rule_hit(CalendarSourceKind::yearly, r, *w);
    }
    const unsigned today_bit = 1u << today.weekday(), yesterday_bit = 1u << yesterday.weekday();
    for (std::size_t i = 0; i < weekly_.size(); ++i) {
        if (!(weekly_days_[i] & today_bit)) continue;
        if (const auto* w = indexed_same_day(weekly_[i].plan, second_of_day))
            return rule_hit(CalendarSourceKind::weekly, weekly_[i], *w);
    }
    for (std::size_t i = 0; i < weekly_.size(); ++i) {
        if (!(weekly_days_[i] & yesterday_bit)) continue;
        if (const auto* w = indexed_carried_at(weekly_[i].plan, second_of_day))
            return rule_hit(CalendarSourceKind::weekly, weekly_[i], *w);
    }
    return std::nullopt;
}

std::optional<CalendarTarget> CalendarIndex::resolve(year_month_day date, std::uint32_t second_of_day) const {
    auto hit = resolve_at(date, second_of_day, false);
    if (!hit) return std::nullopt;
    return hit->target();
}

// Takes the paths as they stand, including empty ones and those of segments whose times cannot be
// read.
void collect_plan_paths(const CalendarPlan& plan, PathSet& refs) {
    if (plan.all_day) refs.insert(plan.all_day->file_path);
    for (const TimeSegment& segment : plan.segments) refs.insert(segment.wallpaper.file_path);
}

// `enabled` is not looked at: wallpapers named by switched-off entries and rules are collected
// too.
void collect_doc_refs(const CalendarDoc& doc, PathSet& refs) {
    collect_doc_refs(doc.days | std::views::transform(&DayPlan::plan), refs);
    collect_doc_refs(doc.yearly | std::views::transform(&YearlyRule::plan), refs);
    collect_doc_refs(doc.weekly | std::views::transform(&WeeklyRule::plan), refs);
}

std::string date_key(year_month_day date) {
    KeyBuffer key;
    // Both arguments are evaluated before the string is built, so the buffer is filled by the time
    // it is read, whichever comes first.
    return std::string(key.data(), write_date_key(date, key));
}

}  // namespace wallpaper_core::calendar
