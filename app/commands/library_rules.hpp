#pragma once
// The rules every command that arranges the library shares: which folders form it, where a
// path lies in it and how deep, what a new folder may be called, which screens stop before
// files change, how playlists and the calendar follow a change, and the announcement after it.
//
// Paths follow the POSIX model: "/" is the only separator and names keep their letter case
// (/home/u/LIB/x does not lie in /home/u/lib). Placement goes by the text of a path; every
// command that writes, moves or deletes also checks where the path really is, links resolved.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/wallpaper_api.hpp"
#include "core/async/runtime.hpp"
#include "core/calendar/follow.hpp"
#include "core/library/file_io.hpp"
#include "core/library/folder_ops.hpp"
#include "core/library/references.hpp"
#include "core/library/scan.hpp"
#include "base/result.hpp"

namespace tirvane_wallpaper_lib {
struct AppState;
}

namespace tirvane_wallpaper_lib::commands {

// The deepest folder level the library scan enters, and the limit the folder commands keep.
inline constexpr std::uint64_t MAX_FOLDER_DEPTH = wallpaper_core::library::MAX_FOLDER_DEPTH;

// The library folders of the Wallpaper section (`library_directories`), read afresh.
std::vector<std::filesystem::path> library_roots(const AppState& state);

// The root that holds `p` and the depth below it, by the path's text. No placement for a path
// with a "." or ".." piece (either could name a root or leave the library once resolved) or a
// NUL byte (the system would act on the text before it).
std::optional<wallpaper_core::library::LibraryLocation> place_in_library(
    std::span<const std::filesystem::path> roots, const std::filesystem::path& p);

// The roots with links resolved, for checking where a path really is. A root that does not
// exist yet counts as far as its existing part resolves.
wallpaper_core::library::LibraryBounds library_bounds(std::span<const std::filesystem::path> roots);
// `p`, links resolved, lies in a root (or is one).
bool resolves_inside(const wallpaper_core::library::LibraryBounds& bounds, const std::filesystem::path& p);
// `p`, links resolved, is a root or holds one (removing or moving it would take a root along).
bool resolves_to_root(const wallpaper_core::library::LibraryBounds& bounds, const std::filesystem::path& p);
// `inner`, links resolved, is `outer` (resolved) or lies below it.
bool resolves_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

// The trimmed name a new folder gets, or the refusal of the first rule that fails.
base::Result<std::string> check_folder_name(std::string_view name);

// The reply form of a path: `folder`, a "/" unless it already ends in one, then `name`.
std::string join_path_text(std::string_view folder, std::string_view name);

// The same path component by component (repeated and trailing "/" do not count; case does).
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// The key of `folder` with one "/" behind it, and whether `file` lies in that folder or below.
// /lib/A covers /lib/A/x.mp4 and /lib/A/b/c.mp4, never /lib/AB/x.mp4.
bool lies_under(const std::filesystem::path& folder, const std::filesystem::path& file);

// What a stop took off the screens: one wallpaper per screen, its runningInfo naming that
// screen and whether it was paused.
using StoppedScreens = std::vector<wallpaper_core::library::Wallpaper>;

// Stops every screen whose playing wallpaper file lies in `folder` or below (by its text or,
// links resolved, where it really is), one screen at a time. Saves and announces nothing.
wallpaper_core::async::Task<StoppedScreens> stop_wallpapers_in_folder(AppState& state, std::filesystem::path folder);

// Stops every screen whose wallpaper is `file` itself; playlists holding it play on (they follow
// the file with follow_library_change). Saves and announces nothing.
wallpaper_core::async::Task<StoppedScreens> stop_wallpapers_showing(AppState& state, std::filesystem::path file);

// After a change of what plays: the running state is saved, then the status announced (with
// the plays that failed on the way).
wallpaper_core::async::Task<void> save_and_announce(AppState& state,
                                                    std::vector<wallpaper_core::api::PlayFailure> failed = {});

// The event that tells the pages which playlists and calendar plans a move or deletion touched:
// {filePath, newPath (null: gone), folder, title (the wallpaper's, when the caller knew it),
//  playlists: [{filePath, title, removed, empty}], calendar: {moved: [names], lost: [names]}}.
inline constexpr std::string_view kReferencesChangedEvent = "wallpaper-references-changed";

struct LibraryChangeFollowed {
    std::vector<wallpaper_core::library::PlaylistFollowed> playlists;  // on disk
    wallpaper_core::calendar::CalendarFollowed calendar;
    std::vector<wallpaper_core::api::PlayFailure> failed;  // playing items that could not start again
};

// After a wallpaper or folder of the library moved or went: the playlists on disk, the playing
// playlists and the calendar follow it, the screens stopped for a move (`stopped`) show their
// wallpaper again from its new place, and the event above tells what they lost or renamed
// (sent only when something named it). Saves and announces nothing.
wallpaper_core::async::Task<LibraryChangeFollowed> follow_library_change(AppState& state,
                                                                         wallpaper_core::library::PathChange change,
                                                                         StoppedScreens stopped = {},
                                                                         std::optional<std::string> title = {});

}  // namespace tirvane_wallpaper_lib::commands
