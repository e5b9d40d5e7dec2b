/*
 * Carries out the operations on the table of screens: showing, stopping, pausing, stepping
 * playlists, seeking, following monitor changes and reviving players. An operation typically
 * copies the settings, takes the manager lock, walks the slots and leaves the player work to the
 * manager functions. Releasing the guard publishes a read-only view, so readers of the playing
 * state need not wait for a slow player. Settings, view and listener have small locks of their
 * own. The supervisor repeats a tick that applies coverage, advances playlists and looks after
 * dead or failed players, until it is switched off or the API object is gone.
 */
#include "core/api/wallpaper_api.hpp"

#include <algorithm>

#include "core/async/interval.hpp"
#include "core/async/blocking.hpp"
#include "core/async/task.hpp"
#include "core/base_names.hpp"

#include <fmt/ranges.h>

namespace wallpaper_core::api {

using library::Wallpaper;
using manager::live_player;

namespace {

// An empty selector means all screens.
bool selected(const ScreenSlot& slot, const ScreenSelector& sel) { return !sel || slot.screen_index == *sel; }

// A slot's wallpaper as the listings give it.
Wallpaper listed(const ScreenSlot& slot) {
    // The slot must hold a wallpaper; callers check that first. The running info goes into a copy,
    // so it never reaches the table or the saved state.
    Wallpaper w = *slot.wallpaper;
    w.running_info = library::RunningInfo{{slot.screen_index}, slot.paused_by_user};
    return w;
}

}  // namespace

void ManagerGuard::reset() {
    // Publishes before unlocking, while the table cannot change. The pointer is exchanged for
    // null, so a repeated call neither publishes nor unlocks twice.
    if (!guard_.owns_lock()) return;
    if (auto* api = std::exchange(api_, nullptr)) api->publish_playing_view();
    guard_.reset();
}

Task<ManagerGuard> WallpaperApi::lock_manager() { co_return ManagerGuard(*this, co_await manager_mutex_.lock()); }

// The caller must hold the manager lock, as the slots are read here without taking it. The new
// view is built aside and only the pointer is swapped under the view lock; a reader that holds the
// old view keeps it unchanged.
void WallpaperApi::publish_playing_view() {
    auto view = std::make_shared<PlayingView>();
    for (const auto& slot : manager_.slots) {
        if (slot.wallpaper) view->wallpapers.push_back(listed(slot));
        if (slot.covered) view->covered_screens.push_back(slot.screen_index);
    }
    std::lock_guard lock(view_mutex_);
    view_ = std::move(view);
}

std::shared_ptr<const PlayingView> WallpaperApi::playing_view() const {
    std::lock_guard lock(view_mutex_);
    return view_;
}

std::shared_ptr<WallpaperApi> WallpaperApi::create(std::filesystem::path data_dir, std::shared_ptr<HostServices> host,
                                                   player::EngineRegistry engines,
                                                   std::shared_ptr<const manager::Desktop> desktop,
                                                   async::Runtime runtime, ApiOptions options) {
    WallpaperManager m;
    m.env.engines = std::make_shared<const player::EngineRegistry>(std::move(engines));
    m.env.desktop = std::move(desktop);
    m.env.now = options.now;
    m.env.probe_delay = options.probe_delay;
    // An empty function leaves the environment's own check in place. The options are read here
    // before they are moved into the object below.
    if (options.file_exists) m.env.file_exists = options.file_exists;
    return std::make_shared<WallpaperApi>(std::move(data_dir), std::move(host), std::move(m), std::move(runtime),
                                          std::move(options));
}

WallpaperApi::WallpaperApi(std::filesystem::path data_dir, std::shared_ptr<HostServices> host,
                           WallpaperManager manager, async::Runtime runtime, ApiOptions options)
    : data_dir_(std::move(data_dir)),
      host_(std::move(host)),
      runtime_(std::move(runtime)),
      options_(std::move(options)),
      manager_(std::move(manager)) {}

ApiSettings WallpaperApi::settings() const {
    // Gives out a copy, so an operation works with one consistent set even if the settings change
    // meanwhile.
    std::lock_guard lock(settings_mutex_);
    return settings_;
}

void WallpaperApi::set_settings(const ApiSettings& s) {
    std::lock_guard lock(settings_mutex_);
    settings_ = s;
}

void WallpaperApi::update_settings(const std::function<void(ApiSettings&)>& change) {
    // Reading and changing happen in one hold of the lock; with settings() followed by
    // set_settings() a change made in between would be lost.
    std::lock_guard lock(settings_mutex_);
    change(settings_);
}

void WallpaperApi::set_listener(StatusListener listener) {
    std::lock_guard lock(listener_mutex_);
    listener_ = std::move(listener);
}

void WallpaperApi::notify_status_changed(const std::vector<PlayFailure>& failed) {
    // The listener runs with its lock held, so set_listener waits for a call in progress and the
    // old listener is not called once it has returned.
    std::lock_guard lock(listener_mutex_);
    if (listener_) listener_(failed);
}

Task<Status> WallpaperApi::show_on_screens(Wallpaper wallpaper, std::vector<std::uint32_t> screens) {
    // An empty list stands for the screens the desktop counts now: with two monitors it becomes 0
    // and 1.
    if (screens.empty()) {
        const std::uint32_t n = manager_.env.desktop->screen_count();
        for (std::uint32_t i = 0; i < n; ++i) screens.push_back(i);
    }
    // Takes the manager lock itself, so it must come before the lock below.
    co_await apply_coverage();
    const auto s = settings();
    std::vector<std::string> errors;
    {
        auto guard = co_await lock_manager();
        for (auto& slot : manager_.slots) {
            // Requested screens without a slot are passed over and add no error.
            if (std::ranges::find(screens, slot.screen_index) == screens.end()) continue;
            auto r = co_await manager::show_on_slot(manager_.env, wallpaper, slot, s);
            // A failure on one screen does not keep the others from being tried; the messages are
            // joined at the end.
            if (!r) errors.push_back(fmt::format("屏幕 {}: {}", slot.screen_index, r.error().message()));
        }
    }
    if (errors.empty()) co_return Status{};
    co_return fail(fmt::format("{}", fmt::join(errors, "; ")));
}

Task<void> WallpaperApi::stop_screens(ScreenSelector sel) {
    auto guard = co_await lock_manager();
    for (auto& slot : manager_.slots)
        if (selected(slot, sel)) co_await manager::stop_slot(manager_.env, slot);
}

Task<void> WallpaperApi::pause_screens(ScreenSelector sel) {
    const auto s = settings();
    auto guard = co_await lock_manager();
    for (auto& slot : manager_.slots) {
        if (!selected(slot, sel)) continue;
        // The wish is recorded before the player is asked. If the player does not confirm it, the
        // supervisor finds the state pending and applies it again.
        slot.paused_by_user = true;
        (void)co_await manager::apply_pause_state(slot, s);
    }
}

Task<void> WallpaperApi::resume_screens(ScreenSelector sel) {
    co_await apply_coverage();
    const auto s = settings();
    auto guard = co_await lock_manager();
    for (auto& slot : manager_.slots) {
        if (!selected(slot, sel)) continue;
        // A slot can keep its wallpaper without having a player; one is started here before the
        // pause is lifted.
        if (manager::is_empty(slot.player) && slot.wallpaper) (void)co_await manager::play_on_slot(manager_.env, slot, s);
        slot.paused_by_user = false;
        (void)co_await manager::apply_pause_state(slot, s);
    }
}

Task<void> WallpaperApi::step_playlist(ScreenSelector sel, std::int32_t step) {
    co_await apply_coverage();
    const auto s = settings();
    auto guard = co_await lock_manager();
    for (auto& slot : manager_.slots) {
        if (!selected(slot, sel) || !slot.wallpaper || !manager::is_playlist(*slot.wallpaper)) continue;
        auto& meta = slot.wallpaper->meta;
        if (meta.wallpapers.empty()) continue;
        // The new index is stored before the play, so it stays even if that item fails to start
        // and the next step goes on from there.
        meta.play_index = manager::next_play_index(meta.play_index, step, meta.wallpapers.size(),
                                                   slot.wallpaper->setting.play_mode == library::PlayMode::Random);
        (void)co_await manager::play_on_slot(manager_.env, slot, s);
    }
}

Task<WallpaperApi::PlaylistsFollowed> WallpaperApi::follow_playlists(library::PathChange change) {
    const auto s = settings();
    auto guard = co_await lock_manager();
    PlaylistsFollowed out;
    for (auto& slot : manager_.slots) {
        if (!slot.wallpaper || !manager::is_playlist(*slot.wallpaper)) continue;
        auto& meta = slot.wallpaper->meta;
        // The list is checked for emptiness only after this call, because the change may take its
        // items away.
        const auto followed = library::follow_items(meta.wallpapers, meta.play_index, change);
        if (!followed.changed()) continue;
        ++out.screens;
        // A playlist with nothing left to play ends its screen without being reported as a
        // failure.
        if (meta.wallpapers.empty()) {
            co_await manager::stop_slot(manager_.env, slot);
        } else if (followed.current) {
            // The player had the old file open: it starts again on the file where it now is.
            if (auto r = co_await manager::play_on_slot(manager_.env, slot, s); !r)
                out.failed.push_back(co_await manager::give_up_play(manager_.env, slot, r.error().message()));
        }
    }
    co_return out;
}

Task<std::vector<Wallpaper>> WallpaperApi::list_playing() {
    auto guard = co_await lock_manager();
    std::vector<Wallpaper> out;
    for (const auto& slot : manager_.slots)
        if (slot.wallpaper) out.push_back(listed(slot));
    co_return out;
}

Task<void> WallpaperApi::update_volume(std::uint32_t volume, std::int32_t audio_screen) {
    {
        std::lock_guard lock(settings_mutex_);
        // Volumes above 100 are cut: 150 becomes 100.
        settings_.volume = std::min<std::uint32_t>(volume, 100);
        // Values below -1 leave the sound screen as it is, so -2 changes the volume alone.
        if (audio_screen >= -1) settings_.audio_source_index = audio_screen;
    }
    // The block above has released the settings lock by now; apply_settings reads the settings
    // again and needs it.
    co_await apply_settings();
}

Task<void> WallpaperApi::apply_settings() {
    auto guard = co_await lock_manager();
    // Read under the players' lock: of two changes in flight, the one applied last is the newest.
    const auto s = settings();
    for (auto& slot : manager_.slots) co_await manager::apply_settings_to_slot(slot, s);
}

Task<Status> WallpaperApi::seek_screens(ScreenSelector sel, double seconds) {
    auto guard = co_await lock_manager();
    // Only the last failure is returned, and a later success does not clear it. A selection with
    // nothing to seek in counts as success.
    Status last;
    for (auto& slot : manager_.slots) {
        // A named screen is matched by its index; without one, the screens that have a wallpaper
        // are meant.
        if (sel ? slot.screen_index != *sel : !slot.wallpaper) continue;
        auto time = co_await manager::slot_player_call(manager_.env, slot);
        // The length is the divisor below, so an answer without a positive length is skipped.
        if (!time || !(time->first > 0)) continue;
        // Players seek by percent: 30 seconds into a length of 120 gives 25, and 200 seconds is
        // held at 100.
        const double percent = std::clamp(seconds / time->first * 100.0, 0.0, 100.0);
        if (auto p = live_player(slot.player)) {
            if (auto r = co_await p->seek(percent); !r) last = fail(std::move(r.error()));
        } else {
            last = fail("当前壁纸不支持跳转");
        }
    }
    co_return last;
}

Task<std::optional<player::PlaybackTime>> WallpaperApi::wallpaper_time(ScreenSelector sel) {
    // The player is asked with the table let go: a player that hangs holds this answer for its
    // own limit only, and nobody else's operation.
    player::PlayerPtr p;
    {
        auto guard = co_await lock_manager();
        auto slot = std::ranges::find_if(manager_.slots, [&](const ScreenSlot& s) {
            return sel ? s.screen_index == *sel : s.wallpaper.has_value();
        });
        // Without a selector the first screen with a wallpaper answers; if there is none, so does
        // nobody.
        if (slot == manager_.slots.end()) co_return std::nullopt;
        p = live_player(slot->player);
        // Without a live player the slot itself is needed for the answer, so this call stays under
        // the lock.
        if (!p) co_return co_await manager::slot_player_call(manager_.env, *slot);
    }
    co_return co_await p->playback_time();
}

Task<std::vector<ScreenCoverage>> WallpaperApi::screen_coverage() {
    auto own = host_ ? host_->own_windows() : std::vector<win::HWND>{};
    auto desktop = manager_.env.desktop;
    // A named job: g++ 12 mishandles a capturing temporary inside a co_await expression.
    auto job = [desktop, own] { return desktop->detect_covered_screens(own); };
    // The detection runs on the blocking executor, away from the coroutines. If the job fails the
    // result is an empty list, which callers take as no screen covered.
    auto r = co_await async::run_job(runtime_.blocking, std::move(job));
    co_return r ? std::move(*r) : std::vector<ScreenCoverage>{};
}

Task<void> WallpaperApi::sync_screens() {
    const auto& desktop = *manager_.env.desktop;
    std::vector<std::string> names;
    // Without a source of names each screen gets an empty one, and the slots are then matched by
    // index alone.
    if (desktop.screen_names) names = desktop.screen_names();
    else names.resize(desktop.screen_count());
    const auto n = static_cast<std::uint32_t>(names.size());
    const auto s = settings();
    auto guard = co_await lock_manager();
    auto& slots = manager_.slots;

    // Each slot follows its monitor: a monitor's picture, status and saved desktop wallpaper
    // stay with it when the screen order changes. A slot that knows no name yet keeps its index
    // and learns the name found there.
    std::vector<std::optional<std::uint32_t>> place(slots.size());
    // Each screen can be claimed once, so two monitors of the same name go to two different slots.
    std::vector<bool> taken(n, false);
    // Known names are placed first, for the whole table, so that a nameless slot cannot take a
    // screen which belongs to a named one. Slots A at 0 and B at 1 with the names now B, A get the
    // places 1 and 0; with B alone, A has no place and B moves to 0.
    for (std::size_t i = 0; i < slots.size(); ++i) {
        if (slots[i].monitor.empty()) continue;
        for (std::uint32_t j = 0; j < n; ++j)
            if (!taken[j] && names[j] == slots[i].monitor) {
                place[i] = j;
                taken[j] = true;
                break;
            }
    }
    for (std::size_t i = 0; i < slots.size(); ++i) {
        const auto at = slots[i].screen_index;
        // A named slot whose monitor is missing gets no place here, even if its old index is free;
        // its slot is dropped below.
        if (!place[i] && slots[i].monitor.empty() && at < n && !taken[at]) {
            place[i] = at;
            taken[at] = true;
        }
    }

    // A removed monitor's player would go on playing where nobody can see or reach it.
    for (std::size_t i = 0; i < slots.size(); ++i)
        if (!place[i]) co_await manager::stop_slot(manager_.env, slots[i]);
    // A moved monitor's player is started again on its new screen: players name their windows
    // and files by screen index, so every moved one ends before any starts.
    std::vector<std::string> replay;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        if (!place[i] || *place[i] == slots[i].screen_index) continue;
        log::info(kLogTarget, "monitor {} moves from screen {} to screen {}", slots[i].monitor, slots[i].screen_index,
                  *place[i]);
        if (live_player(slots[i].player)) {
            co_await manager::stop_slot_player(manager::take_player(slots[i].player));
            // The confirmed pause state belonged to the player that has just ended.
            slots[i].player_paused.reset();
            // Remembered by name, since indexes and positions in the table change before the
            // replay. Only slots that had a live player are listed, so a screen without one is not
            // started by a move.
            replay.push_back(slots[i].monitor);
        }
    }
    std::vector<ScreenSlot> kept;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        if (!place[i]) continue;
        // Indexes are changed only after the old players have ended under their old ones.
        slots[i].screen_index = *place[i];
        slots[i].monitor = names[*place[i]];
        kept.push_back(std::move(slots[i]));
    }
    slots = std::move(kept);
    for (std::uint32_t j = 0; j < n; ++j)
        if (!taken[j]) slots.push_back(manager_.new_slot(j, names[j]));
    // The kept slots still stand in their old order. Sorting puts the lowest screen first, which
    // is also the order in which a restore fills free slots.
    std::ranges::stable_sort(slots, {}, &ScreenSlot::screen_index);

    for (auto& slot : slots) {
        if (slot.monitor.empty() || std::ranges::find(replay, slot.monitor) == replay.end() || !slot.wallpaper)
            continue;
        // The slot's own copy must be current, because a revival by the supervisor plays with it.
        slot.settings = s;
        // A replay that fails is tried again by the supervisor, as a revival.
        if (!co_await manager::play_on_slot(manager_.env, slot, s, true)) slot.revival_pending = true;
    }
}

Task<void> WallpaperApi::fit_players() {
    auto guard = co_await lock_manager();
    for (auto& slot : manager_.slots) {
        auto p = live_player(slot.player);
        // Players that are not embedded in the desktop have no placement to renew.
        if (!p || !p->embed_desktop()) continue;
        if (auto placed = co_await p->attach(); !placed)
            log::warn(kLogTarget, "screen {} player not fitted to its monitor: {}", slot.screen_index,
                      placed.error().message());
    }
}

// ---- covered screens

Task<std::vector<std::uint32_t>> WallpaperApi::covered_set() {
    // Must be called without the manager lock, which the first branch takes. With everything
    // covered the table gives the answer; otherwise the desktop is asked, with no lock held.
    std::vector<std::uint32_t> out;
    if (all_covered.load()) {
        auto guard = co_await lock_manager();
        for (const auto& slot : manager_.slots) out.push_back(slot.screen_index);
        co_return out;
    }
    for (const auto& c : co_await screen_coverage())
        if (c.covered) out.push_back(c.screen_index);
    co_return out;
}

Task<void> WallpaperApi::apply_coverage() {
    const auto s = settings();
    // Found before the table is locked, so a slow detection delays no other operation. A screen
    // that is missing from the result counts as uncovered.
    const auto covered = co_await covered_set();
    auto guard = co_await lock_manager();
    for (auto& slot : manager_.slots) {
        slot.settings = s;
        const bool c = std::ranges::find(covered, slot.screen_index) != covered.end();
        (void)co_await manager::apply_covered_policy(manager_.env, slot, c, s);
    }
}

Task<bool> WallpaperApi::supervisor_tick() {
    // False is the sign for the loop to end; a tick that found nothing to do still returns true.
    if (!supervisor_active.load()) co_return false;
    const auto s = settings();
    // Asked before the lock below, which covered_set may need for itself.
    const auto covered = co_await covered_set();
    auto guard = co_await lock_manager();
    auto& env = manager_.env;
    bool changed = false;
    // Plays that cannot go on: their screens are given back and the failures announced.
    std::vector<PlayFailure> failed;
    // One replay of a revival. A player that keeps dying, or a third replay that fails, leaves
    // nothing on the screen: the slot must not go on claiming it (the replay logged its failure).
    auto revive = [&env](ScreenSlot& slot) -> Task<std::optional<PlayFailure>> {
        // Cleared first and set again only when another replay is due, so one failure leads to one
        // further try.
        slot.revival_pending = false;
        if (slot.revival_streak <= 3 && slot.wallpaper) {
            const auto own = slot.settings;
            auto r = co_await manager::play_on_slot(env, slot, own, true);
            if (r) co_return std::nullopt;
            // With replays that fail, the streak is 1 after the crash, then 2 and 3 on the next
            // ticks. The first two failures leave the slot pending, the third gives the screen up.
            if (slot.revival_streak < 3) {
                slot.revival_pending = true;
                co_return std::nullopt;
            }
            co_return co_await manager::give_up_play(env, slot, r.error().message());
        }
        // Here the replays worked but the player died after each one: deaths 1 to 3 are replayed,
        // the fourth ends it.
        if (slot.revival_streak == 4) {
            log::error(manager::kLogTarget, "screen {} giving up player revival", slot.screen_index);
            if (slot.wallpaper) co_return co_await manager::give_up_play(env, slot, "播放器多次意外退出");
        }
        co_return std::nullopt;
    };
    for (auto& slot : manager_.slots) {
        slot.settings = s;
        const bool c = std::ranges::find(covered, slot.screen_index) != covered.end();
        if (co_await manager::apply_covered_policy(env, slot, c, s)) changed = true;

        // A pause or resume the player did not confirm is applied again until it does.
        if (manager::pause_state_pending(slot, s)) {
            (void)co_await manager::apply_pause_state(slot, s);
        } else if (manager::effectively_paused(slot, s)) {
            // The pause is already in force and is sent again on each tick. A refusal clears the
            // recorded state, so it no longer counts as confirmed.
            if (auto p = live_player(slot.player))
                if (!co_await p->set_paused(true)) slot.player_paused.reset();
        }

        // Done before the comparison below, which needs a duration that is up to date.
        if (slot.wallpaper && manager::is_playlist(*slot.wallpaper)) co_await manager::refresh_stand_in_duration(slot);
        if (slot.wallpaper && manager::is_playlist(*slot.wallpaper) && slot.item_started && slot.item_duration) {
            const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(env.now() - *slot.item_started);
            // Elapsed time is cut to whole seconds: for a duration of 30, 29.9 seconds count as 29
            // and do not advance yet. The check for a negative value comes first, because after a
            // clock set back the cast to unsigned would give a huge number and advance at once.
            if (elapsed.count() >= 0 && static_cast<std::uint64_t>(elapsed.count()) >= *slot.item_duration) {
                log::info(manager::kLogTarget, "screen {} playlist advance", slot.screen_index);
                auto& meta = slot.wallpaper->meta;
                if (!meta.wallpapers.empty()) {
                    meta.play_index =
                        manager::next_play_index(meta.play_index, 1, meta.wallpapers.size(),
                                                 slot.wallpaper->setting.play_mode == library::PlayMode::Random);
                    (void)co_await manager::play_on_slot(env, slot, s);
                }
                changed = true;
            }
        }

        if (auto p = live_player(slot.player)) {
            // The error is asked for first, since a player can have failed on its file and still
            // be alive; whether it lives matters only without one.
            auto why = co_await p->play_error();
            bool dead = false;
            if (!why) dead = !co_await p->is_alive();
            if (dead) {
                // Stopped for good: a player that only answered too late would otherwise play on
                // beside its replacement, out of the table's reach.
                co_await manager::stop_slot_player(manager::take_player(slot.player));
                // A player that died of its file says so once its end is collected: mpv closes
                // its pipe before its exit status can be read. That is a failed play, not a crash.
                why = co_await p->play_error();
            }
            // A failed play is not revived, as the same file would fail again; the screen is given
            // up and the reason goes to the listener.
            if (why) {
                log::error(manager::kLogTarget, "screen {} play failed: {}", slot.screen_index, *why);
                failed.push_back(co_await manager::give_up_play(env, slot, std::move(*why)));
                slot.revival_streak = 0;
            } else if (!dead) {
                // Only a player found alive on a later tick ends the streak. A replay that merely
                // started does not, or a player that dies after each start would be revived
                // forever.
                slot.revival_streak = 0;
            } else {
                // Raised before the revival, which decides by the new value.
                ++slot.revival_streak;
                log::warn(manager::kLogTarget, "screen {} player died unexpectedly (streak {}), reviving",
                          slot.screen_index, slot.revival_streak);
                // Pause state and item timing came from the dead player and must not be applied to
                // its replacement.
                slot.player_paused.reset();
                slot.item_started.reset();
                slot.item_duration.reset();
                if (auto f = co_await revive(slot)) failed.push_back(std::move(*f));
            }
        } else if (slot.revival_pending && slot.wallpaper) {
            // The last revival's replay failed: the next one is tried now, one per tick, so
            // that no screen holds the others' ticks with a series of its own.
            ++slot.revival_streak;
            log::warn(manager::kLogTarget, "screen {} reviving again (streak {})", slot.screen_index,
                      slot.revival_streak);
            if (auto f = co_await revive(slot)) failed.push_back(std::move(*f));
        } else {
            // Neither a player nor a pending revival is left, so a wallpaper shown here later
            // begins with a fresh count.
            slot.revival_streak = 0;
            slot.revival_pending = false;
        }
    }
    if (changed || !failed.empty()) {
        // Told while the table is still held: whoever reads the status on hearing it must see the change.
        publish_playing_view();
        notify_status_changed(failed);
    }
    co_return true;
}

Task<void> supervisor_loop(std::weak_ptr<WallpaperApi> weak) {
    std::chrono::steady_clock::duration period;
    {
        // The strong reference lives only in this block; kept any longer, it would hold the API
        // object alive during the waits.
        auto api = weak.lock();
        if (!api) co_return;
        period = api->options().tick_period;
    }
    async::Interval interval(co_await boost::asio::this_coro::executor, period);
    while (true) {
        co_await interval.tick();
        // Locked anew for each tick and dropped at the end of the pass, so the object can be
        // destroyed between ticks and the loop then ends by itself.
        auto api = weak.lock();
        if (!api || !co_await api->supervisor_tick()) co_return;
    }
}

void spawn_supervisor(const std::shared_ptr<WallpaperApi>& api) {
    (void)async::spawn_task(api->runtime().io, supervisor_loop(api));
}

}  // namespace wallpaper_core::api
