// The playback commands: show, stop, pause, resume, the playlist steps, volume, seek and time.
// After a change of what plays: the API call, then the snapshot, then the status listener,
// then the answer.
#include <cmath>
#include <optional>

#include "app/commands/command_groups.hpp"
#include "app/commands/media_urls.hpp"
#include "app/startup/state.hpp"

namespace tirvane_wallpaper_lib::commands {

namespace {

namespace lib = wallpaper_core::library;
using wallpaper_core::api::ScreenSelector;
using wallpaper_core::api::WallpaperApi;

// Absent, null or negative: every screen.
ScreenSelector selection(std::optional<std::int32_t> screen) {
    // The sign is tested before the cast: -1 as an unsigned number would be 4294967295 and name
    // one screen instead of all.
    if (screen && *screen >= 0) return static_cast<std::uint32_t>(*screen);
    return std::nullopt;
}

// The common end of the commands that change playback. It holds only a reference to the API across
// its suspension, so callers await it directly, after their own API call has finished.
Task<Answer> changed(WallpaperApi& api) {
    co_await api.save_snapshot();
    api.notify_status_changed();
    co_return Json(nullptr);
}

// A number for the time reply: integral values as integers ("-1", not "-1E0"), non-finite as null.
Json seconds(double v) {
    if (!std::isfinite(v)) return nullptr;
    // Below 9e15 a double still holds whole numbers exactly and the value fits an int64, so the
    // cast loses nothing: 12.0 is written as 12, while 12.5 stays a double.
    if (v == std::floor(v) && std::fabs(v) < 9e15) return static_cast<std::int64_t>(v);
    return v;
}

// The target screens come from the record's own runningInfo, not from a separate argument. Paths
// are resolved from the URLs before the show, so a URL that maps to a path wins over the path the
// page sent.
Task<Answer> show_wallpaper(Call call, lib::Wallpaper wallpaper) {
    auto& state = call.state();
    std::vector<std::uint32_t> screens = wallpaper.running_info.screen_indexes;
    lib::Wallpaper copy = wallpaper;
    resolve_wallpaper_paths(state.data_root, copy);
    // Must be taken before the show. The contents are compared afterwards, so a failed show that
    // changed nothing is neither saved nor announced.
    const auto before = state.api->playing_view();
    auto shown = co_await state.api->show_on_screens(std::move(copy), std::move(screens));
    // A failed show that gave a screen back (its old play was stopped) is told all the same.
    if (shown || *state.api->playing_view() != *before) {
        co_await state.api->save_snapshot();
        state.api->notify_status_changed();
    }
    // The error is returned only after the save and the announcement, so pages learn of a changed
    // screen even when the command itself fails.
    if (!shown) co_return base::fail(std::move(shown.error()));
    co_return Json(true);
}

// The state is saved and announced whatever the stop found to do, and the answer is null. Pause,
// resume and the playlist steps follow the same pattern.
Task<Answer> stop_wallpaper(Call call, std::optional<std::int32_t> screen) {
    auto& api = *call.state().api;
    co_await api.stop_screens(selection(screen));
    co_return co_await changed(api);
}

Task<Answer> pause_wallpaper(Call call, std::optional<std::int32_t> screen) {
    auto& api = *call.state().api;
    co_await api.pause_screens(selection(screen));
    co_return co_await changed(api);
}

Task<Answer> resume_wallpaper(Call call, std::optional<std::int32_t> screen) {
    auto& api = *call.state().api;
    co_await api.resume_screens(selection(screen));
    co_return co_await changed(api);
}

Task<Answer> play_next_in_playlist(Call call, std::optional<std::int32_t> screen) {
    auto& api = *call.state().api;
    co_await api.step_playlist(selection(screen), 1);
    co_return co_await changed(api);
}

Task<Answer> play_prev_in_playlist(Call call, std::optional<std::int32_t> screen) {
    auto& api = *call.state().api;
    co_await api.step_playlist(selection(screen), -1);
    co_return co_await changed(api);
}

// Here a missing index is -1 (every screen muted), not "every screen".
Task<Answer> set_volume(Call call, std::uint32_t volume, std::optional<std::int32_t> screen) {
    auto& api = *call.state().api;
    // The index goes through as it is, without selection(), because a negative value has its own
    // meaning here.
    co_await api.update_volume(volume, screen.value_or(-1));
    co_return co_await changed(api);
}

// A seek changes the position, not what plays, so nothing is saved or announced; a failure goes
// back to the page as the error.
Task<Answer> set_progress(Call call, double progress, std::optional<std::int32_t> screen) {
    auto sought = co_await call.state().api->seek_screens(selection(screen), progress);
    if (!sought) co_return base::fail(std::move(sought.error()));
    co_return Json(nullptr);
}

Task<Answer> get_wallpaper_time(Call call, std::optional<std::int32_t> screen) {
    auto time = co_await call.state().api->wallpaper_time(selection(screen));
    // Without a time to report both values are -1, which seconds() writes as integers:
    // {"duration": -1, "position": -1}.
    auto [duration, position] = time.value_or(std::pair{-1.0, -1.0});
    co_return Json(boost::json::object{{"duration", seconds(duration)}, {"position", seconds(position)}});
}

}  // namespace

std::vector<CommandRow> playback_commands() {
    // Shared by the rows whose screen may be left out; the handler then receives an empty
    // optional. The descriptors in a row stand in the order of the handler's parameters after
    // `Call`, so set_volume lists the volume first and the screen second.
    const Opt<std::int32_t> screen{"screenIndex"};
    return {
        async_command("show_wallpaper", Callers::hub_detail, show_wallpaper, Arg<lib::Wallpaper>{"wallpaper"}),
        async_command("stop_wallpaper", Callers::hub_detail, stop_wallpaper, screen),
        async_command("pause_wallpaper", Callers::hub_detail, pause_wallpaper, screen),
        async_command("resume_wallpaper", Callers::hub_detail, resume_wallpaper, screen),
        async_command("play_next_in_playlist", Callers::hub_detail, play_next_in_playlist, screen),
        async_command("play_prev_in_playlist", Callers::hub_detail, play_prev_in_playlist, screen),
        async_command("set_volume", Callers::hub_detail, set_volume, Arg<std::uint32_t>{"volume"}, screen),
        async_command("set_progress", Callers::hub_detail, set_progress, Arg<double>{"progress"}, screen),
        async_command("get_wallpaper_time", Callers::hub_detail, get_wallpaper_time, screen),
    };
}

}  // namespace tirvane_wallpaper_lib::commands
