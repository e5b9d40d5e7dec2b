/*
 * Turns the table of screens into JSON text on disk and fills a table from such text again. A save
 * collects one entry per screen that has a wallpaper, together with the state its player reports,
 * and replaces the file in one step. A restore reads the file, or takes fallback entries and the
 * separately kept settings when there is no valid one, then hands the entries to free screens. For
 * each entry it first tries to take over a player that still runs and only then starts a new one.
 * The manager mutex guards the table on both ways, and the shutdown flag cuts a restore short.
 */
#include "core/api/snapshot.hpp"

#include <boost/json/parse.hpp>

#include "core/config/data_dir.hpp"
#include "base/file_replace.hpp"
#include "core/base_names.hpp"

namespace wallpaper_core::api {

using library::Wallpaper;
using manager::live_player;

Result<std::string> write_snapshot_text(const SnapshotFile& file) { return json::to_pretty(file); }

Result<SnapshotFile> read_snapshot_text(std::string_view text) { return json::from_text<SnapshotFile>(text); }

namespace {

// Through a flushed temporary file and a rename, so the file is always one save's whole text,
// also after a crash in the middle of a write.
Status write_file_atomically(const std::filesystem::path& target, std::string_view text) {
    // The error names the step that failed, so the log line tells a failed write from a failed
    // rename.
    if (auto r = base::replace_file_contents(target, text); !r)
        return failf("{} {}: {}", base::step_text(r.error().step), target.string(), r.error().error.message());
    return {};
}

// Two states name the same player process.
bool same_player(const boost::json::value& a, const boost::json::value& b) {
    // The server name alone decides when both states carry one, so two states of one player match
    // even if their other fields differ. Without it on both sides the whole values must be equal.
    if (a.is_object() && b.is_object()) {
        auto* x = a.as_object().if_contains("ipcServerName");
        auto* y = b.as_object().if_contains("ipcServerName");
        if (x && y) return *x == *y;
    }
    return a == b;
}

constexpr int kRestoreAttempts = 3;

// Plays a restored entry afresh. A start that fails (a player slow to come up on a loaded
// machine) is tried again before the screen is given up, and giving up is logged as an error.
Task<Status> restore_by_playing(WallpaperApi& api, const Wallpaper& wallpaper, ScreenSlot& slot,
                                const manager::ApiSettings& s) {
    Status shown;
    for (int attempt = 1; attempt <= kRestoreAttempts; ++attempt) {
        shown = co_await manager::show_on_slot(api.manager().env, wallpaper, slot, s);
        // Shutdown ends the tries as success does; the caller gets whatever the last try returned.
        if (shown || api.shutting_down.load()) co_return shown;
        // The last failure skips the warning and the pause: three failures give two warnings, two
        // pauses and one error line.
        if (attempt == kRestoreAttempts) break;
        log::warn(manager::kLogTarget, "screen {} restore try {} of {} failed: {}", slot.screen_index, attempt,
                  kRestoreAttempts, shown.error().message());
        co_await async::sleep_for(api.options().restore_retry_pause);
        // The flag may have been set during the pause, and another try would start a player in the
        // middle of a quit.
        if (api.shutting_down.load()) co_return shown;
    }
    log::error(manager::kLogTarget, "screen {} restore failed, nothing plays there: {}", slot.screen_index,
               shown.error().message());
    co_return shown;
}

}  // namespace

Task<void> WallpaperApi::save_snapshot() {
    // Held across collecting and writing: two saves never interleave and the later state
    // is the one that stays on disk.
    auto save_guard = co_await save_mutex_.lock();
    SnapshotFile file;
    {
        // The table is held only while the entries are collected; the settings, the text and the
        // disk write come after it is let go, so slow storage blocks no screen operation.
        auto guard = co_await lock_manager();
        for (auto& slot : manager_.slots) {
            // Empty slots leave no entry and entries carry no screen index, so the order of the
            // slots is all that ties an entry to its screen.
            if (!slot.wallpaper) continue;
            ScreenSnapshot entry;
            entry.wallpaper = *slot.wallpaper;
            // A player that gives no state leaves `players` empty; the wallpaper is still saved
            // and will be played afresh on restore.
            if (auto p = live_player(slot.player))
                if (auto data = co_await p->snapshot()) entry.players.push_back({p->name(), std::move(*data)});
            entry.img_restore = slot.img_restore;
            file.wallpapers.push_back(std::move(entry));
        }
    }
    file.api_settings = settings();
    auto text = write_snapshot_text(file);
    Status written = text ? write_file_atomically(snapshot_path(), *text) : Status(fail(std::move(text.error())));
    if (!written) log::warn(kLogTarget, "save snapshot failed: {}", written.error().message());
}

std::filesystem::path running_settings_path(const std::filesystem::path& snapshot) {
    return snapshot.parent_path() / "running-settings.json";
}

void save_running_settings(const WallpaperApi& api) {
    // The wallpaper list stays empty, which lets the same writer and reader serve both files.
    SnapshotFile file;
    file.api_settings = api.settings();
    auto text = write_snapshot_text(file);
    Status written = text ? write_file_atomically(running_settings_path(api.snapshot_path()), *text)
                          : Status(fail(std::move(text.error())));
    if (!written) log::warn(kLogTarget, "save running settings failed: {}", written.error().message());
}

Task<void> restore_snapshot(WallpaperApi& api, std::vector<ScreenSnapshot> fallback,
                            std::optional<ConfiguredPlayback> configured) {
    // Runs before the manager lock below, because it takes that lock itself.
    co_await api.apply_coverage();

    // Stays empty for an unreadable file and for one that breaks the reading rules; both lead to
    // the fallback.
    std::optional<SnapshotFile> file;
    if (auto text = read_config_text(api.snapshot_path()))
        if (auto parsed = read_snapshot_text(*text)) file = std::move(*parsed);
    std::vector<ScreenSnapshot> entries;
    if (file) {
        api.set_settings(file->api_settings);
        entries = std::move(file->wallpapers);
    } else {
        // The wallpapers were not kept; the settings were.
        if (auto text = read_config_text(running_settings_path(api.snapshot_path())))
            if (auto parsed = read_snapshot_text(*text)) api.set_settings(parsed->api_settings);
        entries = std::move(fallback);
    }
    if (configured) {
        // Changes a copy of the settings in force, so that volume, sound screen and the rest
        // survive the two replacements.
        auto held = api.settings();
        held.covered_behavior = configured->covered_behavior;
        held.default_video_player = configured->default_video_player;
        api.set_settings(held);
    }
    // An older file's "mpv" state becomes one more player of the kind "mpv", tried after those in
    // `players`, so the loop below knows one form only.
    for (auto& e : entries)
        if (e.legacy_mpv && !e.legacy_mpv->is_null()) e.players.push_back({"mpv", std::move(*e.legacy_mpv)});

    const auto s = api.settings();
    auto guard = co_await api.lock_manager();
    auto& m = api.manager();
    // The wait for the lock may have outlasted the start of a quit.
    if (api.shutting_down.load()) co_return;

    // The players the table already drives: adopting one of them again would put one process
    // on two screens (after a display change the new screen gets screen 0's saved entry).
    std::vector<boost::json::value> in_use;
    for (auto& slot : m.slots)
        if (auto p = live_player(slot.player))
            if (auto data = co_await p->snapshot()) in_use.push_back(std::move(*data));

    for (auto& entry : entries) {
        if (api.shutting_down.load()) break;
        // An entry goes to the first slot without a wallpaper, in table order. With screen 0
        // occupied and screen 1 free, the first entry lands on screen 1 and further entries are
        // dropped.
        auto it = std::ranges::find_if(m.slots, [](const ScreenSlot& sl) { return !sl.wallpaper; });
        if (it == m.slots.end()) break;
        ScreenSlot& slot = *it;
        if (entry.img_restore) {
            auto r = *entry.img_restore;
            // Positions run from 0 to 5; a saved 9 or -1 becomes 4.
            if (r.position < 0 || r.position > 5) r.position = 4;
            slot.img_restore = std::move(r);
        }
        // A slot's own engines take precedence over the shared registry.
        const auto& engines = slot.engines ? *slot.engines : *m.env.engines;
        bool adopted = false;
        for (auto& state : entry.players) {
            if (api.shutting_down.load()) co_return;
            // A state already in use is passed over, not the whole entry: the wallpaper can still
            // be shown here by a player of its own.
            if (std::ranges::any_of(in_use, [&](const auto& d) { return same_player(d, state.data); })) continue;
            auto engine = manager::engine_by_name(engines, state.kind);
            if (!engine) {
                log::warn(manager::kLogTarget, "screen {} unknown player engine {}", slot.screen_index, state.kind);
                continue;
            }
            auto player = co_await engine->adopt(state.data, slot.screen_index);
            if (!player) {
                log::warn(manager::kLogTarget, "screen {} engine {} restore error: {}", slot.screen_index,
                          engine->name(), player.error().message());
                continue;
            }
            // The slot is filled only after the attach has worked. A player that cannot be
            // attached is told to quit, since no slot would hold it afterwards.
            if (auto attached = co_await (*player)->attach(); !attached) {
                log::warn(manager::kLogTarget, "screen {} engine {} attach failed after restore", slot.screen_index,
                          engine->name());
                co_await (*player)->quit();
                continue;
            }
            slot.wallpaper = entry.wallpaper;
            slot.playing = manager::current_item(entry.wallpaper);
            slot.player = *player;
            (void)co_await manager::apply_pause_state(slot, s);
            co_await manager::apply_settings_to_slot(slot, s);
            // Later entries that name this same process must not adopt it a second time.
            in_use.push_back(state.data);
            adopted = true;
            break;
        }
        // Reached when no saved state could be adopted, also when the entry had none.
        if (!adopted && !api.shutting_down.load()) (void)co_await restore_by_playing(api, entry.wallpaper, slot, s);
    }
}

std::vector<ScreenSnapshot> import_v3_snapshot(const std::filesystem::path& previous_dir) {
    std::vector<ScreenSnapshot> out;
    auto text = read_config_text(previous_dir / "WallpaperApiSnapshot.json");
    if (!text) return out;
    // With an error code given, broken JSON is reported through it instead of an exception.
    boost::system::error_code ec;
    auto value = boost::json::parse(*text, ec);
    if (ec || !value.is_object()) return out;
    auto* data = value.as_object().if_contains("data");
    if (!data || !data->is_array()) return out;
    for (const auto& element : data->as_array()) {
        // A bad element is skipped alone: of three elements with one lacking "item1", the other
        // two are still imported.
        if (!element.is_object()) continue;
        auto* item = element.as_object().if_contains("item1");
        if (!item) continue;
        auto wallpaper = library::deserialize_wallpaper_value(*item);
        if (!wallpaper) continue;
        ScreenSnapshot entry;
        entry.wallpaper = std::move(*wallpaper);
        out.push_back(std::move(entry));
    }
    if (!out.empty()) log::info(kLogTarget, "从 v3 导入 {} 条壁纸快照", out.size());
    return out;
}

std::vector<ScreenSnapshot> import_v3_snapshot() { return import_v3_snapshot(previous_data_root()); }

}  // namespace wallpaper_core::api
