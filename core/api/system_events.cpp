/*
 * Reacts to notifications of the system by bringing the table of screens, the coverage and the
 * listeners up to date, and takes the whole core down on quit. Each reaction is a fixed sequence
 * of calls on the shared API object, which does its own locking, so a later step builds on the
 * table the earlier one left.
 */
#include "core/api/system_events.hpp"

#include <system_error>

#include "core/api/snapshot.hpp"
#include "core/base_names.hpp"

namespace wallpaper_core::api {

Task<void> on_system_event(SystemEvent event, std::shared_ptr<WallpaperApi> api, SystemEventHooks hooks) {
    switch (event.kind) {
        case SystemEvent::Kind::ThemeChanged:
            if (hooks.publish_system_theme) hooks.publish_system_theme(event.dark);
            break;
        case SystemEvent::Kind::DisplayChanged:
            log::info(kLogTarget, "display settings changed");
            // The table must match the monitors first: fitting uses the new placement, and the
            // restore fills the slots that are still free.
            co_await api->sync_screens();
            co_await api->fit_players();
            co_await restore_snapshot(*api, {});
            api->notify_status_changed();
            if (hooks.apply_calendar_now) co_await hooks.apply_calendar_now(true);
            if (hooks.publish_signal) hooks.publish_signal("refresh-page");
            break;
        case SystemEvent::Kind::SessionLocked:
            log::info(kLogTarget, "session locked -> all screens covered");
            api->all_covered.exchange(true);
            // Saved before the coverage policy touches the players.
            co_await api->save_snapshot();
            co_await api->apply_coverage();
            api->notify_status_changed();
            break;
        case SystemEvent::Kind::SessionUnlocked:
            log::info(kLogTarget, "session unlocked -> occlusion cleared");
            api->all_covered.exchange(false);
            co_await api->apply_coverage();
            api->notify_status_changed();
            break;
    }
}

void refresh_desktop(const manager::Desktop& desktop) {
    if (!desktop.refresh_wallpapers) return;
    if (auto r = desktop.refresh_wallpapers(); !r)
        log::warn("wallpaper_core::system::workerw", "refresh desktop failed: {}", r.error().message());
}

Task<void> shutdown_api(std::shared_ptr<WallpaperApi> api, bool keep) {
    // Set before the lock is asked for: a restore holding the table checks this flag and lets go
    // early.
    api->shutting_down.store(true);
    api->supervisor_active.exchange(false);
    {
        // The table is released before the save lock is taken. A save takes the two in the order
        // save, then manager, so waiting here with the table held could deadlock.
        auto guard = co_await api->lock_manager();
        auto& m = api->manager();
        for (auto& slot : m.slots) co_await manager::stop_slot(m.env, slot);
    }
    if (!keep) {
        // A save still under way would bring the file back after the removal.
        auto save_guard = co_await api->save_mutex().lock();
        std::error_code ec;
        std::filesystem::remove(api->snapshot_path(), ec);
        save_running_settings(*api);
    }
    refresh_desktop(*api->manager().env.desktop);
}

}  // namespace wallpaper_core::api
