#pragma once
// The calendar's wallpapers follow a move in the library, and leave it with the file: a
// scheduled wallpaper is not lost to a move, and a deleted one is not scheduled on.
#include <string>
#include <vector>

#include "core/calendar/document.hpp"
#include "core/library/references.hpp"

namespace wallpaper_core::calendar {

struct CalendarFollowed {
    // The day plans (by date) and rules (by name, else id) that the change touched, each once,
    // in document order: days, yearly rules, weekly rules.
    std::vector<std::string> moved;
    std::vector<std::string> lost;
    bool changed() const { return !moved.empty() || !lost.empty(); }
};

// Moved references name the new place; a gone one leaves its plan (an all-day wallpaper is
// cleared, a time segment removed).
CalendarFollowed follow_in_calendar(CalendarDoc& doc, const library::PathChange& change);

}  // namespace wallpaper_core::calendar
