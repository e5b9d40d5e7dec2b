/*
 * Holds the path checks and the follow-up steps that library commands share. A path is judged
 * twice, by its text against the configured roots and by where it leads once links are resolved,
 * since either test alone can be misled. A command runs these checks first, then stops the screens
 * concerned and does its file work. A move hands the stopped screens to follow_library_change,
 * which updates playlists and calendar and plays them again; save_and_announce comes last.
 */
#include "app/commands/library_rules.hpp"

#include <array>
#include <mutex>
#include <utility>

#include "app/commands/calendar_commands.hpp"
#include "app/startup/state.hpp"
#include "core/async/blocking.hpp"
#include "core/config/library_dirs.hpp"
#include "core/library/text.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace tirvane_wallpaper_lib::commands {

namespace fs = std::filesystem;
namespace lib = wallpaper_core::library;
namespace wlog = base::log;
using wallpaper_core::async::Task;

constexpr std::string_view kRulesLogTarget = "tirvane_wallpaper_lib::commands";

namespace {

// The path without trailing "/" (a path of slashes only stays as it is).
fs::path trimmed(const fs::path& p) {
    std::string s = p.native();
    // Stops at one character: "/lib/a//" becomes "/lib/a", while "//" becomes "/" and not an empty
    // path.
    std::size_t end = s.size();
    while (end > 1 && s[end - 1] == '/') --end;
    s.resize(end);
    return fs::path(std::move(s));
}

// Where a path really leads, links followed. weakly_canonical resolves the part that exists and
// keeps the rest, so a folder not created yet can be judged too. No value means it could not be
// found out, which the callers here treat as no match.
std::optional<fs::path> resolved(const fs::path& p) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(trimmed(p), ec);
    if (ec) return std::nullopt;
    fs::path r = fs::weakly_canonical(absolute, ec);
    if (ec || r.empty()) return std::nullopt;
    return trimmed(r);
}

// Compares whole components, not characters: "/lib/a" is within "/lib", "/library" is not. Equal
// paths count as within.
bool within(const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty()) continue;
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

// Only the part before the first dot counts, in any ASCII case: "nul.txt" and "Com1" are reserved,
// "COM0" and "COM10" are not.
bool reserved_device_name(std::string_view name) {
    std::string base(name.substr(0, name.find('.')));
    for (char& ch : base)
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    static constexpr std::array<std::string_view, 4> plain{"CON", "PRN", "AUX", "NUL"};
    for (auto r : plain)
        if (base == r) return true;
    if (base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) && base[3] >= '1' && base[3] <= '9')
        return true;
    return false;
}

}  // namespace

std::vector<fs::path> library_roots(const AppState& state) {
    std::vector<std::string> configured;
    {
        // The lock covers just the copy; the directories are worked out after it is released.
        std::lock_guard lock(*state.config_mutex);
        configured = state.config->wallpaper.directories;
    }
    return wallpaper_core::library_directories(configured);
}

// Judges by text alone. "/lib/../etc" starts like a library path yet leads out of it, so "." and
// ".." are refused instead of resolved. Links go unnoticed here, so callers pair this with
// resolves_inside.
std::optional<lib::LibraryLocation> place_in_library(std::span<const fs::path> roots, const fs::path& p) {
    if (p.native().find('\0') != std::string::npos) return std::nullopt;
    for (const fs::path& piece : p)
        if (piece.native() == "." || piece.native() == "..") return std::nullopt;
    return lib::locate_in_library(roots, p);
}

lib::LibraryBounds library_bounds(std::span<const fs::path> roots) {
    lib::LibraryBounds bounds;
    for (const fs::path& root : roots) {
        if (root.empty()) continue;
        // A root that cannot be resolved is left out, so nothing counts as inside it; with no
        // roots left, resolves_inside refuses every path.
        if (auto r = resolved(root)) bounds.roots.push_back(std::move(*r));
    }
    return bounds;
}

bool resolves_inside(const lib::LibraryBounds& bounds, const fs::path& p) {
    const auto r = resolved(p);
    if (!r) return false;
    for (const fs::path& root : bounds.roots)
        if (within(*r, root)) return true;
    return false;
}

// The test runs the other way round from resolves_inside: it also holds when a root lies somewhere
// below `p`. With roots "/lib" and "/lib/a/b", the folder "/lib/a" is caught, as moving or
// deleting it would take the second root along.
bool resolves_to_root(const lib::LibraryBounds& bounds, const fs::path& p) {
    const auto r = resolved(p);
    if (!r) return false;
    for (const fs::path& root : bounds.roots)
        if (within(root, *r)) return true;
    return false;
}

bool resolves_within(const fs::path& inner, const fs::path& outer) {
    const auto i = resolved(inner);
    const auto o = resolved(outer);
    return i && o && within(*i, *o);
}

// Returns the name with outer white space trimmed; callers must build the path from this result,
// not from the raw text.
base::Result<std::string> check_folder_name(std::string_view raw) {
    const std::string_view name = base::trim_unicode_space(raw);
    if (name.empty() || name == "." || name == "..") return base::fail("文件夹名称不能为空");
    if (name.find_first_of("/\\:") != std::string_view::npos) return base::fail("文件夹名称不能包含路径分隔符");
    if (name.find("..") != std::string_view::npos) return base::fail("文件夹名称不能包含路径分隔符");
    // list_folders passes over names with a leading dot, so such a folder would be created and
    // then never listed.
    if (name.starts_with('.')) return base::fail("文件夹名称不能以 . 开头");
    if (reserved_device_name(name)) return base::fail("文件夹名称为 Windows 保留名");
    // The system would cut the name at a NUL and create another folder than the one named.
    if (name.find('\0') != std::string_view::npos)
        return base::fail(lib::fs_error_text(std::make_error_code(std::errc::invalid_argument)));
    return std::string(name);
}

std::string join_path_text(std::string_view folder, std::string_view name) {
    std::string out(folder);
    if (!out.ends_with('/')) out += '/';
    out += name;
    return out;
}

// Compares text by component, ignoring empty ones: "/lib/a/" equals "/lib/a". Case counts and
// links are not followed.
bool same_path(const fs::path& a, const fs::path& b) {
    auto i = a.begin();
    auto j = b.begin();
    for (;;) {
        while (i != a.end() && i->empty()) ++i;
        while (j != b.end() && j->empty()) ++j;
        if (i == a.end() || j == b.end()) return i == a.end() && j == b.end();
        if (i->native() != j->native()) return false;
        ++i;
        ++j;
    }
}

bool lies_under(const fs::path& folder, const fs::path& file) {
    std::string key = lib::normalize_path_key(folder);
    // Without the closing "/", the folder "/lib/a" would also claim "/lib/ab/x.mp4".
    if (!key.ends_with('/')) key += '/';
    return lib::normalize_path_key(file).starts_with(key);
}

namespace {

// Adds one entry per screen: a wallpaper on screens 0 and 2 gives two entries with one index each.
// play_moved relies on this when it takes the front index.
Task<void> stop_screens_of(wallpaper_core::api::WallpaperApi& api, const lib::Wallpaper& w, StoppedScreens& stopped) {
    for (std::uint32_t screen : w.running_info.screen_indexes) {
        co_await api.stop_screens(screen);
        lib::Wallpaper one = w;
        one.running_info.screen_indexes = {screen};
        stopped.push_back(std::move(one));
    }
}

}  // namespace

Task<StoppedScreens> stop_wallpapers_in_folder(AppState& state, fs::path folder) {
    auto& api = *state.api;
    const auto playing = co_await api.list_playing();
    const auto real_folder = resolved(folder);
    StoppedScreens stopped;
    for (const auto& w : playing) {
        if (!w.file_path) continue;
        bool under = lies_under(folder, *w.file_path);
        // The text may differ when the file plays through a link, so real places are compared as
        // well.
        if (!under && real_folder) {
            const auto real_file = resolved(*w.file_path);
            under = real_file && lies_under(*real_folder, *real_file);
        }
        if (under) co_await stop_screens_of(api, w, stopped);
    }
    co_return stopped;
}

Task<StoppedScreens> stop_wallpapers_showing(AppState& state, fs::path file) {
    auto& api = *state.api;
    const auto playing = co_await api.list_playing();
    const auto real_file = resolved(file);
    auto shows = [&](const std::optional<fs::path>& p) {
        if (!p) return false;
        if (same_path(*p, file)) return true;
        // The same file reached by another name (a link): it moves too.
        std::error_code ec;
        // A missing file still resolves to a path, but that proves no shared file, so only an
        // existing one is compared this way.
        if (!real_file || !fs::exists(*real_file, ec)) return false;
        const auto real = resolved(*p);
        return real && *real == *real_file;
    };
    StoppedScreens stopped;
    for (const auto& w : playing)
        if (shows(w.file_path)) co_await stop_screens_of(api, w, stopped);
    co_return stopped;
}

Task<void> save_and_announce(AppState& state, std::vector<wallpaper_core::api::PlayFailure> failed) {
    co_await state.api->save_snapshot();
    state.api->notify_status_changed(failed);
}

namespace {

boost::json::value path_value(const std::optional<fs::path>& p) {
    return p ? boost::json::value(lib::path_text(*p)) : boost::json::value(nullptr);
}

boost::json::value followed_payload(const lib::PathChange& change, const std::optional<std::string>& title,
                                    const LibraryChangeFollowed& f) {
    boost::json::array playlists;
    for (const auto& p : f.playlists)
        playlists.push_back(boost::json::object{{"filePath", lib::path_text(p.file)},
                                                {"title", p.title},
                                                {"removed", p.items.gone},
                                                {"empty", p.empty}});
    boost::json::array moved;
    for (const auto& n : f.calendar.moved) moved.emplace_back(n);
    boost::json::array lost;
    for (const auto& n : f.calendar.lost) lost.emplace_back(n);
    return boost::json::object{{"filePath", lib::path_text(change.from)},
                               {"newPath", path_value(change.to)},
                               {"folder", change.folder},
                               {"title", title ? boost::json::value(*title) : boost::json::value(nullptr)},
                               {"playlists", std::move(playlists)},
                               {"calendar", boost::json::object{{"moved", std::move(moved)}, {"lost", std::move(lost)}}}};
}

// A wallpaper a move stopped plays again from its new place on the screen it had, as a playing
// playlist does; a calendar's wallpaper too, which the calendar would not show again before
// its target changes.
Task<void> play_moved(AppState& state, const lib::PathChange& change, StoppedScreens stopped,
                      std::vector<wallpaper_core::api::PlayFailure>& failed) {
    // After a delete there is no new place, so the screens stay stopped.
    if (!change.to) co_return;
    for (auto& w : stopped) {
        std::vector<lib::Wallpaper> one{std::move(w)};
        std::uint32_t index = 0;
        // follow_items may drop the item from the list; an item dropped or left unchanged is not
        // played again.
        if (!lib::follow_items(one, index, change).changed() || one.empty()) continue;
        lib::Wallpaper again = std::move(one.front());
        if (wallpaper_core::manager::is_playlist(again))
            lib::follow_items(again.meta.wallpapers, again.meta.play_index, change);
        // Screens and pause state are taken out before the wallpaper is handed over, as both are
        // needed afterwards.
        const lib::RunningInfo was = std::exchange(again.running_info, {});
        const std::string title = wallpaper_core::manager::current_item(again).meta.title;
        auto shown = co_await state.api->show_on_screens(std::move(again), was.screen_indexes);
        if (!shown)
            failed.push_back({was.screen_indexes.front(), title, shown.error().message()});
        else if (was.is_paused)
            co_await state.api->pause_screens(was.screen_indexes.front());
    }
}

}  // namespace

// Call it once the file work has succeeded. Playlists on disk come first, then playing ones,
// stopped screens and the calendar; a failure in one step does not end the others.
Task<LibraryChangeFollowed> follow_library_change(AppState& state, lib::PathChange change, StoppedScreens stopped,
                                                  std::optional<std::string> title) {
    LibraryChangeFollowed out;
    auto job = [roots = library_roots(state), change] { return lib::follow_in_playlists(roots, change); };
    auto on_disk = co_await wallpaper_core::async::run_job(state.api->runtime().blocking, std::move(job));
    if (on_disk) out.playlists = std::move(*on_disk);
    auto playing = co_await state.api->follow_playlists(change);
    // Assigned before play_moved appends its own failures; in the other order those would be
    // overwritten.
    out.failed = std::move(playing.failed);
    co_await play_moved(state, change, std::move(stopped), out.failed);
    if (state.calendar) {
        auto context = save_context_of(state);
        auto followed = co_await follow_calendar_change(state.calendar, change, std::move(context));
        if (followed)
            out.calendar = std::move(*followed);
        else
            wlog::warn(kRulesLogTarget, "calendar could not follow {}: {}", lib::path_text(change.from),
                       followed.error().message());
    }
    // Sent only when a saved playlist or the calendar changed. Failed plays do not trigger it;
    // they return in `failed` for the caller to announce.
    if (state.events && (!out.playlists.empty() || out.calendar.changed()))
        publish_event(*state.events, kReferencesChangedEvent, followed_payload(change, title, out));
    co_return out;
}

}  // namespace tirvane_wallpaper_lib::commands
