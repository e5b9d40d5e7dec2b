#pragma once
// WallpaperApi: the one object through which the rest of the program changes what plays on
// the desktop. It owns the screen table behind one async mutex; every operation that reads or
// changes slots holds that mutex for its whole run; the status reads instead the view of the
// slots that letting the mutex go publishes. No operation saves the running state or
// notifies; callers do that afterwards (save_snapshot, then notify_status_changed).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/async/fifo_mutex.hpp"
#include "core/async/runtime.hpp"
#include "core/host_services.hpp"
#include "core/library/references.hpp"
#include "core/library/wallpaper.hpp"
#include "core/manager/play.hpp"
#include "core/manager/screen_slot.hpp"
#include "core/manager/settings.hpp"
#include "core/base_names.hpp"

namespace wallpaper_core::api {

using async::Task;
using manager::ApiSettings;
using manager::ImgRestore;
using manager::ScreenCoverage;
using manager::ScreenSlot;
using manager::WallpaperManager;

inline constexpr std::string_view kLogTarget = "wallpaper_core::api";

using manager::PlayFailure;

// Called after a change of what plays, with the plays that failed since they began (the
// supervisor's finds; empty for every other change). It must return without waiting for the
// screen table: the supervisor calls it with the table's mutex held.
using StatusListener = std::function<void(const std::vector<PlayFailure>& failed)>;

// Screen selector: none selects every slot.
using ScreenSelector = std::optional<std::uint32_t>;

struct ApiOptions {
    std::chrono::steady_clock::duration tick_period = std::chrono::seconds(1);
    std::function<manager::Clock::time_point()> now = [] { return manager::Clock::now(); };
    std::chrono::steady_clock::duration probe_delay = std::chrono::milliseconds(200);
    // The pause before a restored screen whose start failed is tried again.
    std::chrono::steady_clock::duration restore_retry_pause = std::chrono::seconds(1);
    // Whether a media file is there (none: the file system is asked).
    std::function<bool(const std::filesystem::path&)> file_exists;
};

// What the status reads of the screen table, without its mutex.
struct PlayingView {
    // One copy per slot that has a wallpaper, in slot order, runningInfo {[screen], paused_by_user}.
    std::vector<library::Wallpaper> wallpapers;
    std::vector<std::uint32_t> covered_screens;  // slots whose covered flag is set, in slot order
    friend bool operator==(const PlayingView&, const PlayingView&) = default;
};

class WallpaperApi;

// The hold on the screen table that `lock_manager()` gives. Letting it go first publishes what
// the slots hold (`playing_view()`), so whoever reads the view after an operation has ended
// sees what it did.
class ManagerGuard {
public:
    ManagerGuard() = default;
    ManagerGuard(WallpaperApi& api, async::FifoMutex::Guard guard) : api_(&api), guard_(std::move(guard)) {}
    ManagerGuard(ManagerGuard&& o) noexcept : api_(std::exchange(o.api_, nullptr)), guard_(std::move(o.guard_)) {}
    ManagerGuard& operator=(ManagerGuard&& o) noexcept {
        if (this != &o) {
            reset();
            api_ = std::exchange(o.api_, nullptr);
            guard_ = std::move(o.guard_);
        }
        return *this;
    }
    ~ManagerGuard() { reset(); }
    bool owns_lock() const noexcept { return guard_.owns_lock(); }
    void reset();

private:
    WallpaperApi* api_ = nullptr;
    async::FifoMutex::Guard guard_;
};

class WallpaperApi : public std::enable_shared_from_this<WallpaperApi> {
public:
    // `engines`: libmpv, mpv, then the host's engines (EngineRegistry::build).
    static std::shared_ptr<WallpaperApi> create(std::filesystem::path data_dir, std::shared_ptr<HostServices> host,
                                                player::EngineRegistry engines,
                                                std::shared_ptr<const manager::Desktop> desktop,
                                                async::Runtime runtime, ApiOptions options = {});

    // ---- facade
    // Empty `screens`: every monitor now. Errors "屏幕 {}: {}" joined by "; ".
    Task<Status> show_on_screens(library::Wallpaper wallpaper, std::vector<std::uint32_t> screens);
    Task<void> stop_screens(ScreenSelector sel);
    Task<void> pause_screens(ScreenSelector sel);
    Task<void> resume_screens(ScreenSelector sel);
    // step +1 next, -1 previous.
    Task<void> step_playlist(ScreenSelector sel, std::int32_t step);
    // Playing playlists whose items `change` touched play on with their items followed: the
    // item playing now starts again from its new place (the next one when it went), and a
    // playlist left without items stops. The screens changed, and the plays that then failed.
    struct PlaylistsFollowed {
        std::size_t screens = 0;
        std::vector<PlayFailure> failed;
    };
    Task<PlaylistsFollowed> follow_playlists(library::PathChange change);
    // One copy per screen with runningInfo {[screen], paused_by_user}.
    Task<std::vector<library::Wallpaper>> list_playing();
    // What the slots held when the screen table was last let go (or before the supervisor told
    // of a change): waits neither for the table nor for its players, which an operation may be
    // waiting on while it holds the table.
    std::shared_ptr<const PlayingView> playing_view() const;
    Task<void> update_volume(std::uint32_t volume, std::int32_t audio_screen);
    Task<void> apply_settings();
    Task<Status> seek_screens(ScreenSelector sel, double seconds);
    Task<std::optional<player::PlaybackTime>> wallpaper_time(ScreenSelector sel);
    Task<std::vector<ScreenCoverage>> screen_coverage();
    Task<void> sync_screens();
    // Puts every live player of an embedded wallpaper in place again on its monitor (its size
    // and place may have changed with the display): one that cannot be placed is logged.
    Task<void> fit_players();
    void notify_status_changed(const std::vector<PlayFailure>& failed = {});

    // ---- covered screens and the supervisor
    Task<void> apply_coverage();
    // One supervisor run; false when the supervisor is to end.
    Task<bool> supervisor_tick();

    // ---- running state (snapshot.cpp)
    Task<void> save_snapshot();
    std::filesystem::path snapshot_path() const { return data_dir_ / "snapshot.json"; }

    // ---- shared state
    ApiSettings settings() const;
    void set_settings(const ApiSettings& s);
    // Changes what `change` changes, under the settings' lock: a volume set meanwhile is kept.
    void update_settings(const std::function<void(ApiSettings&)>& change);
    void set_listener(StatusListener listener);
    const std::filesystem::path& data_dir() const noexcept { return data_dir_; }
    const async::Runtime& runtime() const noexcept { return runtime_; }
    const ApiOptions& options() const noexcept { return options_; }
    const std::shared_ptr<HostServices>& host() const noexcept { return host_; }

    std::atomic<bool> supervisor_active{true};
    // Set once the shut-down begins: a restore still running stops at its next entry or player
    // state and lets go of the screen table, so quitting never waits for the whole restore.
    std::atomic<bool> shutting_down{false};
    std::atomic<bool> all_covered{false};

    // The screen table; touch `manager()` only while holding the guard of `lock_manager()`.
    Task<ManagerGuard> lock_manager();
    WallpaperManager& manager() noexcept { return manager_; }
    // Saves take this before the manager mutex and keep it through the file write.
    async::FifoMutex& save_mutex() noexcept { return save_mutex_; }

    WallpaperApi(std::filesystem::path data_dir, std::shared_ptr<HostServices> host, WallpaperManager manager,
                 async::Runtime runtime, ApiOptions options);

private:
    friend class ManagerGuard;
    Task<std::vector<std::uint32_t>> covered_set();
    // Copies the slots into the view; the caller holds the screen table.
    void publish_playing_view();

    const std::filesystem::path data_dir_;
    const std::shared_ptr<HostServices> host_;
    const async::Runtime runtime_;
    const ApiOptions options_;

    async::FifoMutex manager_mutex_;
    WallpaperManager manager_;
    async::FifoMutex save_mutex_;

    mutable std::mutex settings_mutex_;  // guards settings_
    ApiSettings settings_;
    std::mutex listener_mutex_;  // guards listener_
    StatusListener listener_;
    mutable std::mutex view_mutex_;  // guards view_
    std::shared_ptr<const PlayingView> view_ = std::make_shared<const PlayingView>();
};

// The supervisor task: one tick per period, first at once, missed ticks skipped. Holds the
// facade only for the length of a tick.
Task<void> supervisor_loop(std::weak_ptr<WallpaperApi> api);
// Starts supervisor_loop on the runtime (after the first sync_screens).
void spawn_supervisor(const std::shared_ptr<WallpaperApi>& api);

}  // namespace wallpaper_core::api
