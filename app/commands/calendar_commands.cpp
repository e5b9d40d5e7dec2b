// The calendar's page commands: read, save and check the calendar, what it selects now, and
// the year laid out day by day.
#include "app/commands/calendar_commands.hpp"

#include <algorithm>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "app/commands/command_groups.hpp"
#include "app/startup/host_services.hpp"
#include "app/startup/runtime.hpp"
#include "app/startup/state.hpp"
#include "core/async/blocking.hpp"
#include "core/calendar/document_json.hpp"
#include "core/config/data_dir.hpp"
#include "base/file_replace.hpp"
#include "core/library/scan.hpp"
#include "core/library/text.hpp"
#include "core/media_url.hpp"
#include "base/text.hpp"

namespace tirvane_wallpaper_lib::commands {

namespace fs = std::filesystem;
namespace wc = wallpaper_core;
using namespace std::chrono;

// ---- payload

namespace {

// cover_url is set only when the wallpaper has a cover, so its absence in the answer means there
// is none to show.
cal::CalendarPreviewInfo preview_info(const fs::path& file, const wc::library::Wallpaper& wp) {
    cal::CalendarPreviewInfo info;
    info.file_url = wc::to_media_url(file);
    if (wp.cover_path) info.cover_url = wc::to_media_url(*wp.cover_path);
    info.title = wp.meta.title;
    info.wallpaper_type = static_cast<std::int32_t>(wp.meta.type);
    return info;
}

// An info that cannot be written becomes null, so one bad entry does not fail a whole answer.
Json to_json(const cal::CalendarPreviewInfo& info) {
    auto v = wc::json::to_value(info);
    return v ? std::move(*v) : Json(nullptr);
}

}  // namespace

std::map<std::string, cal::CalendarPreviewInfo> calendar_preview_map(const cal::CalendarSnapshot& snapshot) {
    std::map<std::string, cal::CalendarPreviewInfo> out;
    // Should two paths give the same text, emplace keeps the first and ignores the later one.
    for (const auto& [file, wp] : snapshot.resolved) out.emplace(wc::path_text_lossy(file), preview_info(file, wp));
    return out;
}

// The document, the invalid paths and the previews all come from the one snapshot passed in, so
// they agree with each other.
cal::CalendarPayload calendar_payload(const cal::CalendarSnapshot& snapshot) {
    cal::CalendarPayload payload;
    payload.doc = snapshot.doc;
    for (const auto& p : snapshot.invalid) payload.invalid.push_back(wc::path_text_lossy(p));
    payload.previews = calendar_preview_map(snapshot);
    return payload;
}

// ---- save

namespace {

// Only segments are dropped. An all-day entry with an empty path stays in the plan.
void drop_pathless_segments(cal::CalendarPlan& plan) {
    std::erase_if(plan.segments, [](const cal::TimeSegment& s) { return s.wallpaper.file_path.empty(); });
}

// An id of white space alone counts as blank and is replaced; an id with any other text is kept
// exactly as it is, outer spaces included.
void fill_blank_id(std::string& id, const std::function<std::string()>& new_id) {
    if (base::trim_unicode_space(id).empty()) id = new_id();
}

}  // namespace

void normalize_calendar_doc(cal::CalendarDoc& doc, const std::function<std::string()>& new_id) {
    for (auto& day : doc.days) {
        // day_plan compares the date with the day's key as exact text, so a stray space left here
        // would keep the entry from ever matching there.
        day.date = std::string(base::trim_unicode_space(day.date));
        drop_pathless_segments(day.plan);
    }
    for (auto& rule : doc.yearly) {
        fill_blank_id(rule.id, new_id);
        drop_pathless_segments(rule.plan);
    }
    for (auto& rule : doc.weekly) {
        fill_blank_id(rule.id, new_id);
        // The order of these three steps matters, since unique removes only equal neighbours and
        // so needs the sort first. Weekdays {5, 1, 9, 5} become {5, 1, 5}, then {1, 5, 5}, then
        // {1, 5}.
        std::erase_if(rule.weekdays, [](std::uint32_t d) { return d >= 7; });
        std::sort(rule.weekdays.begin(), rule.weekdays.end());
        rule.weekdays.erase(std::unique(rule.weekdays.begin(), rule.weekdays.end()), rule.weekdays.end());
        drop_pathless_segments(rule.plan);
    }
}

void normalize_calendar_doc(cal::CalendarDoc& doc) { normalize_calendar_doc(doc, wc::library::new_uuid_v4); }

base::Status store_calendar_doc(const fs::path& target, const cal::CalendarDoc& doc) {
    // The text is complete before the file is touched, so a document that cannot be written as
    // JSON leaves the stored calendar as it was.
    auto text = cal::calendar_doc_to_pretty(doc);
    if (!text) return base::fail(std::move(text.error()));
    base::ReplaceOptions options;
    // With a fixed name, two stores to one target would share the same temporary file. Both
    // callers here therefore hold the state's save mutex around this call.
    options.temporary = base::TemporaryName::Fixed;  // calendar.json.tmp
    options.keep_temporary_on_failure = true;
    if (auto r = base::replace_file_contents(target, *text, options); !r)
        return base::fail(wc::library::fs_error_text(r.error().error));
    return {};
}

namespace {

// The snapshot of `doc` built on the blocking pool.
wc::async::Task<base::Status> rebuild_on_pool(cal::CalendarStatePtr state, cal::CalendarDoc doc,
                                              SaveCalendarContext context) {
    // Named first: g++ 12 destroys a lambda temporary handed to a coroutine twice.
    auto job = [state, doc = std::move(doc), mpv = context.mpv_exe, cover = context.default_cover]() mutable {
        // The job owns its copies of the state pointer, the document and the paths, so it borrows
        // nothing from the coroutine that waits for it. It is mutable because the document is
        // moved out of the capture. The returned true carries no news; only a failure of run_job
        // is looked at.
        cal::rebuild_calendar_snapshot(*state, std::move(doc), mpv, cover);
        return true;
    };
    auto rebuilt = co_await wc::async::run_job(context.blocking, std::move(job));
    // By the time this error is returned both callers have already stored the file, so the file
    // may be newer than the snapshot until a later rebuild succeeds.
    if (!rebuilt) co_return base::fail(std::move(rebuilt.error()));
    co_return base::Status{};
}

}  // namespace

wc::async::Task<base::Result<cal::CalendarPayload>> save_calendar_doc(cal::CalendarStatePtr state, cal::CalendarDoc doc,
                                                                      SaveCalendarContext context) {
    // This touches only the call's own copy of the document, so it needs no lock.
    normalize_calendar_doc(doc);
    {
        // Overlapping saves one after the other: the file, the snapshot and the screens all
        // end up from the same call.
        auto guard = co_await state->save_mutex().lock();
        // The file goes first: when it cannot be written, the call ends with the snapshot and the
        // screens unchanged.
        if (auto stored = store_calendar_doc(context.calendar_file, doc); !stored)
            co_return base::fail(std::move(stored.error()));
        // The document is moved away here and must not be read below, which is why the payload is
        // built from the state's snapshot.
        if (auto rebuilt = co_await rebuild_on_pool(state, std::move(doc), context); !rebuilt)
            co_return base::fail(std::move(rebuilt.error()));
        co_await cal::apply_calendar_now(state, true);
    }
    // The lock is already released, so if another save has finished its rebuild in between, this
    // answer shows that later document.
    co_return calendar_payload(*state->snapshot());
}

SaveCalendarContext save_context_of(const AppState& app) {
    SaveCalendarContext context;
    context.calendar_file = wc::config_file_path(app.data_root, "calendar");
    // Without a host both tool paths stay empty, while the calendar file and the blocking pool are
    // still filled in.
    if (app.host) {
        context.mpv_exe = app.host->mpv_exe_path();
        context.default_cover = app.host->default_cover_path();
    }
    context.blocking = app_runtime().blocking;
    return context;
}

wc::async::Task<base::Result<cal::CalendarFollowed>> follow_calendar_change(cal::CalendarStatePtr state,
                                                                            wc::library::PathChange change,
                                                                            SaveCalendarContext context) {
    // The lock is taken before the document is read. A save that ran between the read and the
    // store below would otherwise be overwritten by the older document.
    auto guard = co_await state->save_mutex().lock();
    // This is a copy to edit; the snapshot that others may be reading keeps its document until the
    // rebuild replaces it.
    cal::CalendarDoc doc = state->snapshot()->doc;
    cal::CalendarFollowed followed = cal::follow_in_calendar(doc, change);
    // When no reference was touched, nothing is written or rebuilt, and the record of the last
    // applied wallpaper is left alone too.
    if (!followed.changed()) co_return followed;
    if (auto stored = store_calendar_doc(context.calendar_file, doc); !stored)
        co_return base::fail(std::move(stored.error()));
    // The record changes only after the new document is stored, so a failed store leaves both as
    // they were. Unlike a save, this path makes no apply call of its own.
    if (auto last = state->last_applied()) {
        fs::path p = *last;
        // follow_change rewrites p in place, and the result is recorded only for a move. With any
        // other fate the old record stays.
        if (wc::library::follow_change(change, p) == wc::library::Fate::moved) state->set_last_applied(p);
    }
    if (auto rebuilt = co_await rebuild_on_pool(state, std::move(doc), std::move(context)); !rebuilt)
        co_return base::fail(std::move(rebuilt.error()));
    co_return followed;
}

// ---- validate

const std::string_view kEmptyReference = "(empty filePath: a segment or all-day entry names no wallpaper)";

// The document is checked as given, without being normalised first, so a segment with an empty
// path is still there to be reported, although a save would drop it.
std::vector<std::string> validate_calendar_doc(const cal::CalendarDoc& doc) {
    cal::PathSet refs;
    cal::collect_doc_refs(doc, refs);
    std::vector<std::string> out;
    for (const auto& p : refs) {
        if (wc::library::is_playable_file(p)) continue;
        out.push_back(p.empty() ? std::string(kEmptyReference) : wc::path_text_lossy(p));
    }
    return out;
}

namespace {

// The keys one record of a page's calendar may hold, and those it must.
struct Shape {
    // An initializer_list only refers to the array its braces create. A Shape written as an
    // argument is therefore good for that call only, and must not be stored beyond it.
    std::initializer_list<std::string_view> keys;
    std::initializer_list<std::string_view> required;
};

// Reports the first problem only, with unknown keys ahead of missing ones. A misspelt key is thus
// named itself: {"filepath": "x"} held against ref_problem's shape gives "unknown field
// `filepath`", not "missing field `filePath`". A required key whose value is null counts as
// present.
std::optional<std::string> shape_problem(const boost::json::value& v, const std::string& where, const Shape& shape) {
    const auto* o = v.if_object();
    if (!o) return std::nullopt;  // the positional form has every field in its place
    for (const auto& [key, _] : *o)
        if (std::find(shape.keys.begin(), shape.keys.end(), std::string_view(key)) == shape.keys.end())
            return fmt::format("{}: unknown field `{}`", where, std::string_view(key));
    for (auto key : shape.required)
        if (!o->contains(key)) return fmt::format("{}: missing field `{}`", where, key);
    return std::nullopt;
}

// Reads a field from either form of a record, by key from an object or by position from an array.
// In ["08:00", "12:00", w] the wallpaper is at position 2. A missing key, a short array and any
// other kind of value all give null.
const boost::json::value* member(const boost::json::value& v, std::string_view key, std::size_t position) {
    if (const auto* o = v.if_object()) return o->if_contains(key);
    if (const auto* a = v.if_array()) return position < a->size() ? &(*a)[position] : nullptr;
    return nullptr;
}

// dir and fileName may accompany the path but are not asked for.
std::optional<std::string> ref_problem(const boost::json::value& v, const std::string& where) {
    return shape_problem(v, where, {{"filePath", "dir", "fileName"}, {"filePath"}});
}

// A day or rule: its own keys, then one wallpaper at least named (allDay or segments).
std::optional<std::string> plan_problem(const boost::json::value& v, const std::string& where, const Shape& shape) {
    // shape_problem lets a value that is not an object pass, so the as_object below depends on the
    // reader having accepted the record beforehand.
    if (auto p = shape_problem(v, where, shape)) return p;
    const auto& o = v.as_object();  // these records are read only as objects
    // Only the presence of a key is asked for, so an empty segments list or a null allDay is
    // enough to pass.
    if (!o.contains("allDay") && !o.contains("segments"))
        return fmt::format("{}: missing field `allDay` or `segments` (the wallpaper it shows)", where);
    if (const auto* all = o.if_contains("allDay"); all && !all->is_null())
        if (auto p = ref_problem(*all, where + ".allDay")) return p;
    // as_array expects a list here; as with the records, the reader must have settled that before
    // this check runs.
    if (const auto* segments = o.if_contains("segments"))
        for (std::size_t i = 0; i < segments->as_array().size(); ++i) {
            const auto& seg = segments->as_array()[i];
            // The place grows with the depth, so a message can read
            // "days[0].segments[1].wallpaper: missing field `filePath`".
            const std::string at = fmt::format("{}.segments[{}]", where, i);
            if (auto p = shape_problem(seg, at, {{"start", "end", "wallpaper"}, {"start", "end", "wallpaper"}})) return p;
            // A segment may be in positional form, which shape_problem does not look into, so its
            // wallpaper is fetched through member and checked all the same.
            if (const auto* w = member(seg, "wallpaper", 2))
                if (auto p = ref_problem(*w, at + ".wallpaper")) return p;
        }
    return std::nullopt;
}

}  // namespace

// The reader takes a missing key as its default and skips keys it does not know, which is right
// for the stored file; a page's document is held to the whole shape, so that a misspelt or
// misplaced field is not stored as an empty plan.
std::optional<std::string> calendar_shape_problem(const boost::json::value& wrapper) {
    const auto* doc = member(wrapper, "doc", 0);
    if (!doc) return std::nullopt;  // the reader has refused it already
    // No key is required at this level. The order of the keys is also the positional order:
    // enabled is 0, and days, yearly, weekly and rest are the 1 to 4 used below. A new field has
    // to be added to both.
    if (auto p = shape_problem(*doc, "doc", {{"enabled", "days", "yearly", "weekly", "rest"}, {}})) return p;
    struct List {
        std::string_view key;
        std::size_t position;
        Shape shape;
    };
    // Rules may leave out their id, since normalize_calendar_doc fills a blank one on save, but
    // they must say when they apply: a date, or weekdays.
    const List lists[] = {
        {"days", 1, {{"date", "enabled", "allDay", "segments"}, {"date", "enabled"}}},
        {"yearly", 2, {{"id", "name", "enabled", "date", "allDay", "segments"}, {"enabled", "date"}}},
        {"weekly", 3, {{"id", "name", "enabled", "weekdays", "allDay", "segments"}, {"enabled", "weekdays"}}},
    };
    for (const auto& list : lists) {
        const auto* items = member(*doc, list.key, list.position);
        // An absent list is no fault, because the reader gives it a default.
        if (!items || !items->is_array()) continue;
        for (std::size_t i = 0; i < items->as_array().size(); ++i)
            if (auto p = plan_problem(items->as_array()[i], fmt::format("{}[{}]", list.key, i), list.shape)) return p;
    }
    // rest and its ranges may be left out, but a range written as an object needs both of its
    // ends.
    if (const auto* rest = member(*doc, "rest", 4)) {
        if (auto p = shape_problem(*rest, "rest", {{"enabled", "ranges"}, {}})) return p;
        if (const auto* ranges = member(*rest, "ranges", 1); ranges && ranges->is_array())
            for (std::size_t i = 0; i < ranges->as_array().size(); ++i)
                if (auto p = shape_problem(ranges->as_array()[i], fmt::format("rest.ranges[{}]", i),
                                           {{"start", "end"}, {"start", "end"}}))
                    return p;
    }
    return std::nullopt;
}

// ---- now and preview

const std::array<Festival, 13> FESTIVALS{{
    {"new_year", false, false, 1, 1},
    {"spring", true, false, 1, 1},
    {"lantern", true, false, 1, 15},
    {"valentine", false, false, 2, 14},
    {"women", false, false, 3, 8},
    {"labor", false, false, 5, 1},
    {"children", false, false, 6, 1},
    {"dragon_boat", true, false, 5, 5},
    {"qixi", true, false, 7, 7},
    {"mid_autumn", true, false, 8, 15},
    {"national", false, false, 10, 1},
    {"double_ninth", true, false, 9, 9},
    {"christmas", false, false, 12, 25},
}};

// Both month tables are indexed by month - 1 and must keep the same order, since lunar_text picks
// one or the other by the leap flag alone.
const std::array<std::string_view, 12> LUNAR_MONTH_NAMES{"正月", "二月", "三月", "四月", "五月", "六月",
                                                         "七月", "八月", "九月", "十月", "冬月", "腊月"};
const std::array<std::string_view, 12> LUNAR_LEAP_MONTH_NAMES{"闰正月", "闰二月", "闰三月", "闰四月",
                                                              "闰五月", "闰六月", "闰七月", "闰八月",
                                                              "闰九月", "闰十月", "闰冬月", "闰腊月"};
// Indexed by day - 1. lunar_text does not reach the first entry, because day 1 shows the month's
// name instead.
const std::array<std::string_view, 30> LUNAR_DAY_NAMES{
    "初一", "初二", "初三", "初四", "初五", "初六", "初七", "初八", "初九", "初十",
    "十一", "十二", "十三", "十四", "十五", "十六", "十七", "十八", "十九", "二十",
    "廿一", "廿二", "廿三", "廿四", "廿五", "廿六", "廿七", "廿八", "廿九", "三十"};

// A solar festival ignores the lunar date, and a lunar one cannot match without it. The leap flag
// must agree as well: FESTIVALS has it false throughout, so day 5 of a leap fifth month is not a
// second dragon_boat.
bool festival_matches(year_month_day date, const std::optional<cal::LunarDate>& lunar, const Festival& festival) {
    if (!festival.lunar)
        return static_cast<unsigned>(date.month()) == festival.month &&
               static_cast<unsigned>(date.day()) == festival.day;
    return lunar && lunar->month == festival.month && lunar->leap == festival.leap && lunar->day == festival.day;
}

std::string lunar_text(const std::optional<cal::LunarDate>& lunar) {
    // The ranges are checked before any table is indexed, and a date outside them gives an empty
    // text. Month 8 day 1 gives 八月, or 闰八月 in a leap month, and month 8 day 15 gives 十五.
    if (!lunar || lunar->month < 1 || lunar->month > 12 || lunar->day < 1 || lunar->day > 30) return "";
    if (lunar->day == 1)
        return std::string(lunar->leap ? LUNAR_LEAP_MONTH_NAMES[lunar->month - 1] : LUNAR_MONTH_NAMES[lunar->month - 1]);
    return std::string(LUNAR_DAY_NAMES[lunar->day - 1]);
}

namespace {

Json source_value(const cal::CalendarSource& source) {
    boost::json::object o;
    switch (source.kind) {
        // A day entry returns at once with its kind alone; the two kinds of rule go on to add
        // their id and name.
        case cal::CalendarSourceKind::day: o["kind"] = "day"; return o;
        case cal::CalendarSourceKind::yearly: o["kind"] = "yearly"; break;
        case cal::CalendarSourceKind::weekly: o["kind"] = "weekly"; break;
    }
    o["id"] = source.id;
    o["name"] = source.name;
    return o;
}

Json previews_value(const cal::CalendarSnapshot& snapshot) {
    boost::json::object o;
    for (const auto& [key, info] : calendar_preview_map(snapshot)) o[key] = to_json(info);
    return o;
}

// The plan of the day, without times of day: day entry, else yearly rule, else weekly rule.
const cal::CalendarPlan* day_plan(const cal::CalendarDoc& doc, year_month_day date, std::string_view key,
                                  unsigned weekday) {
    // The first enabled match in document order wins, and the search ends there even if its plan
    // is empty, so a lower level never fills in for a higher one. The calendar's own enabled flag
    // is not asked.
    for (const auto& d : doc.days)
        if (d.enabled && d.date == key) return &d.plan;
    for (const auto& y : doc.yearly)
        if (y.enabled && y.date && cal::yearly_date_matches(*y.date, date)) return &y.plan;
    for (const auto& w : doc.weekly)
        if (w.enabled && std::find(w.weekdays.begin(), w.weekdays.end(), weekday) != w.weekdays.end())
            return &w.plan;
    return nullptr;
}

// Lists the plan's wallpapers in the order of the day, each once: segments by start time, then the
// all-day one. A null plan gives an empty list.
std::vector<fs::path> plan_wallpapers(const cal::CalendarPlan* plan) {
    std::vector<fs::path> out;
    if (!plan) return out;
    std::vector<const cal::TimeSegment*> order;
    for (const auto& s : plan->segments) order.push_back(&s);
    // Pointers are sorted so that the plan itself keeps its order. The sort is stable, so equal
    // starts stay in document order, and a start that does not parse counts as 0 and comes to the
    // front.
    std::stable_sort(order.begin(), order.end(), [](const cal::TimeSegment* a, const cal::TimeSegment* b) {
        return cal::parse_hhmm(a->start).value_or(0) < cal::parse_hhmm(b->start).value_or(0);
    });
    auto add = [&out](const fs::path& p) {
        if (p.empty()) return;
        // Sameness is judged by paths_equal, not by the path's own ==, and the first spelling met
        // is the one kept.
        for (const auto& have : out)
            if (cal::paths_equal(have, p)) return;
        out.push_back(p);
    };
    for (const auto* s : order) add(s->wallpaper.file_path);
    // Added last, so the front of the list is the earliest segment's wallpaper whenever a segment
    // names one; the year preview falls back on that front.
    if (plan->all_day) add(plan->all_day->file_path);
    return out;
}

}  // namespace

Json calendar_now_value(const cal::CalendarSnapshot& snapshot, const cal::LocalTime& now) {
    const auto date = cal::local_date(now);
    const auto second = cal::local_second_of_day(now);
    boost::json::object o;
    o["date"] = cal::date_key(date);
    // Seconds are cut off, not rounded: 49530 gives 49530 / 3600 = 13 and 825 % 60 = 45, so
    // "13:45".
    o["time"] = fmt::format("{:02}:{:02}", second / 3600, second / 60 % 60);
    o["enabled"] = snapshot.doc.enabled;
    // These start as null so that the early returns below, for a calendar switched off or with no
    // target, still answer with the same keys.
    o["source"] = nullptr;
    o["filePath"] = nullptr;
    o["info"] = nullptr;
    if (!snapshot.doc.enabled) return o;
    auto target = cal::resolve_calendar_target(snapshot.doc, date, second);
    if (!target) return o;
    o["source"] = source_value(target->source);
    o["filePath"] = wc::path_text_lossy(target->file_path);
    // A target missing from the resolved wallpapers keeps its filePath while info stays null.
    if (auto found = snapshot.resolved.find(target->file_path); found != snapshot.resolved.end())
        o["info"] = to_json(preview_info(target->file_path, found->second));
    return o;
}

Json calendar_preview_value(const cal::CalendarSnapshot& snapshot, std::int32_t year_number) {
    boost::json::array days_out;
    const year y{year_number};
    // A year object built from a number out of its range holds an unspecified value, so y is used
    // only inside this check.
    if (year_number >= static_cast<int>(year::min()) && year_number <= static_cast<int>(year::max())) {
        const sys_days first = sys_days(y / January / 1);
        const sys_days last = sys_days(y / December / 31);
        // Built once and asked for each day, so the document is not indexed anew 365 times.
        const cal::CalendarIndex index(snapshot.doc);
        // Stepping in whole days leaves month ends and leap years to the calendar types, and the
        // last day is included, which gives 365 or 366 records.
        for (sys_days d = first; d <= last; d += days(1)) {
            const year_month_day ymd(d);
            // 43200 is 12 * 3600, so each day is represented by what the calendar selects at noon.
            const auto hit = index.resolve_at(ymd, 43200, true);
            // noon is a view taken from hit, so hit stays a named variable for as long as noon is
            // read.
            const auto noon = hit ? std::optional(hit->view()) : std::nullopt;
            const std::string key = cal::date_key(ymd);
            // c_encoding counts from 0 for Sunday to 6 for Saturday, the same range that
            // normalising leaves in a rule's weekdays.
            const unsigned weekday = std::chrono::weekday(d).c_encoding();
            const auto wallpapers = plan_wallpapers(day_plan(snapshot.doc, ymd, key, weekday));
            const auto lunar = cal::solar_to_lunar(ymd);

            boost::json::object o;
            o["date"] = key;
            o["source"] = noon ? source_value(noon->source) : Json(nullptr);
            // When nothing is selected at noon, the first wallpaper of the day's plan stands in.
            // source is then still null and segmentCount 0, so a plan with a morning segment only
            // can show a path without a source.
            if (noon)
                o["filePath"] = wc::path_text_lossy(noon->file_path.get());
            else if (!wallpapers.empty())
                o["filePath"] = wc::path_text_lossy(wallpapers.front());
            else
                o["filePath"] = nullptr;
            o["segmentCount"] = static_cast<std::uint64_t>(noon ? noon->segment_count : 0);
            boost::json::array festivals;
            // A day may collect several ids, in table order, since a lunar festival can fall on a
            // solar one.
            for (const auto& f : FESTIVALS)
                if (festival_matches(ymd, lunar, f)) festivals.emplace_back(f.id);
            o["festivals"] = std::move(festivals);
            boost::json::array paths;
            for (const auto& p : wallpapers) paths.emplace_back(wc::path_text_lossy(p));
            o["wallpapers"] = std::move(paths);
            o["lunar"] = lunar_text(lunar);
            days_out.emplace_back(std::move(o));
        }
    }
    boost::json::object out;
    out["days"] = std::move(days_out);
    // Sent once for the whole year. The keys are made by the same path_text_lossy as the paths in
    // the day records, so a path found there can be looked up here.
    out["previews"] = previews_value(snapshot);
    return out;
}

// ---- the rows

namespace {

// Throws instead of returning an error; inside a command's task, spawn_any turns the exception
// into a rejected reply.
cal::CalendarStatePtr calendar_of(const Call& call) {
    auto state = call.state().calendar;
    if (!state) throw std::runtime_error("calendar state is not ready");
    return state;
}

Answer payload_answer(const cal::CalendarPayload& payload) {
    auto v = wc::json::to_value(payload);
    if (!v) return base::fail(std::move(v.error()));
    return std::move(*v);
}

Task<Answer> get_calendar(Call call) {
    co_return payload_answer(calendar_payload(*calendar_of(call)->snapshot()));
}

// The page's document read as the reader reads it, then held to the whole shape.
base::Result<cal::CalendarPayloadDoc> page_calendar(const Call& call, const Json& raw) {
    // The reader must come first, because the shape check takes the kinds of the values for
    // granted. A shape problem then reads like "invalid args `doc` for command `save_calendar`:
    // days[0]: missing field `date`".
    auto doc = cal::calendar_payload_doc_from_value(raw);
    if (!doc) return base::fail(invalid_args_text(call.command, "doc", doc.error().message()));
    if (auto problem = calendar_shape_problem(raw)) return base::fail(invalid_args_text(call.command, "doc", *problem));
    return std::move(*doc);
}

Task<Answer> save_calendar(Call call, Json raw) {
    auto doc = page_calendar(call, raw);
    if (!doc) co_return base::fail(std::move(doc.error()));
    auto state = calendar_of(call);
    auto saved = co_await save_calendar_doc(std::move(state), std::move(doc->doc), save_context_of(call.state()));
    if (!saved) co_return base::fail(std::move(saved.error()));
    co_return payload_answer(*saved);
}

// Stores nothing. The answer lists the references that cannot be played, and an empty array means
// that none was found.
Task<Answer> validate_calendar(Call call, Json raw) {
    auto doc = page_calendar(call, raw);
    if (!doc) co_return base::fail(std::move(doc.error()));
    boost::json::array out;
    for (auto& p : validate_calendar_doc(doc->doc)) out.emplace_back(std::move(p));
    co_return Json(std::move(out));
}

Task<Answer> get_calendar_now(Call call) {
    auto state = calendar_of(call);
    // The clock is read once, so the date, the time and the selected source belong to the same
    // moment.
    co_return calendar_now_value(*state->snapshot(), state->clock());
}

Task<Answer> get_calendar_preview(Call call, std::int32_t year) {
    co_return calendar_preview_value(*calendar_of(call)->snapshot(), year);
}

}  // namespace

// The order of the rows is free, since build_table sorts them, but a name must not occur in any
// other group. The Arg texts are the keys the page has to send.
std::vector<CommandRow> calendar_commands() {
    std::vector<CommandRow> rows;
    rows.push_back(async_command("get_calendar", Callers::interface, get_calendar));
    rows.push_back(async_command("save_calendar", Callers::interface, save_calendar, Arg<Json>{"doc"}));
    rows.push_back(async_command("validate_calendar", Callers::interface, validate_calendar, Arg<Json>{"doc"}));
    rows.push_back(async_command("get_calendar_now", Callers::interface, get_calendar_now));
    rows.push_back(async_command("get_calendar_preview", Callers::interface, get_calendar_preview,
                                 Arg<std::int32_t>{"year"}));
    return rows;
}

}  // namespace tirvane_wallpaper_lib::commands
