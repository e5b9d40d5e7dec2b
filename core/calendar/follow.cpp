/*
 * Applies one library path change to every wallpaper reference in a calendar document, editing it
 * in place. Day plans, yearly rules and weekly rules go through the same per-plan step, which
 * rewrites moved references, drops gone ones and reports the plan under the label it was given. A
 * rule with an empty name is reported by its id.
 */
#include "core/calendar/follow.hpp"

#include "core/library/folder_ops.hpp"
#include "core/library/text.hpp"

namespace wallpaper_core::calendar {

namespace fs = std::filesystem;
using library::Fate;

namespace {

// The fate of one reference; a moved one names its new place.
Fate follow_ref(WallpaperRef& ref, const library::PathChange& change) {
    fs::path p = ref.file_path;
    const Fate fate = library::follow_change(change, p);
    if (fate != Fate::moved) return fate;
    if (ref.dir) {
        // The folder is compared with the old parent, so this has to run before file_path is
        // overwritten below. A folder that is not the file's parent is put through the change on
        // its own, and stays as it is unless that moves it.
        fs::path d = *ref.dir;
        if (library::normalize_path_key(d) == library::normalize_path_key(ref.file_path.parent_path()))
            ref.dir = p.parent_path();
        else if (library::follow_change(change, d) == Fate::moved)
            ref.dir = d;
    }
    ref.file_path = p;
    if (ref.file_name) ref.file_name = library::file_name_text(p);
    return fate;
}

void follow_plan(CalendarPlan& plan, const library::PathChange& change, const std::string& name,
                 CalendarFollowed& out) {
    // Gathered over the whole plan, so three moved segments add its name once; a plan can still
    // land in both lists.
    bool moved = false;
    bool lost = false;
    if (plan.all_day) {
        const Fate f = follow_ref(*plan.all_day, change);
        moved |= f == Fate::moved;
        if (f == Fate::gone) {
            plan.all_day.reset();
            lost = true;
        }
    }
    std::erase_if(plan.segments, [&](TimeSegment& s) {
        const Fate f = follow_ref(s.wallpaper, change);
        moved |= f == Fate::moved;
        lost |= f == Fate::gone;
        return f == Fate::gone;
    });
    if (moved) out.moved.push_back(name);
    if (lost) out.lost.push_back(name);
}

}  // namespace

CalendarFollowed follow_in_calendar(CalendarDoc& doc, const library::PathChange& change) {
    CalendarFollowed out;
    for (auto& d : doc.days) follow_plan(d.plan, change, d.date, out);
    for (auto& y : doc.yearly) follow_plan(y.plan, change, y.name.empty() ? y.id : y.name, out);
    for (auto& w : doc.weekly) follow_plan(w.plan, change, w.name.empty() ? w.id : w.name, out);
    return out;
}

}  // namespace wallpaper_core::calendar
