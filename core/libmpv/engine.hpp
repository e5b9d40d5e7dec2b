#pragma once
// The "libmpv" engine: videos played by the mpv client library inside the process, one core
// per screen rendering into a host window of its own.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/async/runtime.hpp"
#include "core/async/task.hpp"
#include "core/host_services.hpp"
#include "core/libmpv/core.hpp"
#include "core/libmpv/host_window.hpp"
#include "core/player/player.hpp"

namespace wallpaper_core::libmpv {

class LibmpvEngine : public player::PlayerEngine {
public:
    LibmpvEngine(std::shared_ptr<const HostServices> host, async::Runtime runtime);

    std::string name() const override { return "libmpv"; }
    std::vector<player::VideoPlayer> video_players() const override { return {player::VideoPlayer(3)}; }
    // Whether a file-system entry exists at `libmpv_path`; nothing is loaded.
    bool is_available() const override;
    async::Task<Result<player::PlayerPtr>> launch(player::PlayMedia media, player::PlayOptions options) override;
    // Always "libmpv 引擎不支持跨启动接管".
    async::Task<Result<player::PlayerPtr>> adopt(boost::json::value data, std::uint32_t screen) override;

private:
    std::shared_ptr<const HostServices> host_;
    async::Runtime runtime_;
};

// One mpv core on one screen. Releasing the last reference tears the core down on the blocking
// pool; a clock task still running then finds the handle cell empty and ends.
class LibmpvPlayer : public player::Player {
public:
    struct Parts {
        HandleCell cell;
        HostAlive host_alive;
        win::HWND host_window = nullptr;
        std::uint32_t screen = 0;
        bool embed = true;
        async::Runtime runtime;
        std::shared_ptr<player::EntryFailure> failure;  // what the core's pump records; may be null
    };
    explicit LibmpvPlayer(Parts parts);
    ~LibmpvPlayer() override;

    std::string name() const override { return "libmpv"; }
    bool embed_desktop() const override { return embed_; }
    async::Task<Status> load(player::PlayMedia media, player::PlayOptions options) override;
    async::Task<Status> attach() override;
    async::Task<Status> set_paused(bool paused) override;
    async::Task<Status> set_volume_level(std::uint32_t level) override;
    async::Task<Status> set_panscan(double value) override;
    async::Task<Status> seek(double percent) override;
    async::Task<player::PlaybackTime> playback_time() override;
    async::Task<bool> is_alive() override;
    async::Task<std::optional<boost::json::value>> snapshot() override;
    // The file the core gave up on (it stays idle then, so only its end-file event tells).
    async::Task<std::optional<std::string>> play_error() override;
    async::Task<void> quit() override;

    win::HWND host_window() const noexcept { return host_window_; }
    const HandleCell& cell() const noexcept { return cell_; }

private:
    void stop_clock();

    const HandleCell cell_;
    const HostAlive host_alive_;
    const win::HWND host_window_;
    std::mutex clock_mutex_;  // guards clock_task_
    async::TaskHandle clock_task_;
    const std::uint32_t screen_;
    const bool embed_;
    const async::Runtime runtime_;
    const std::shared_ptr<player::EntryFailure> failure_;
};

// The body of `launch`.
async::Task<Result<player::PlayerPtr>> launch_libmpv(std::shared_ptr<const HostServices> host, async::Runtime runtime,
                                                     player::PlayMedia media, player::PlayOptions options);

// The clock refresh of one player: the overlay clock every 500 ms until an overlay command
// fails (the core is gone, say) or the task is aborted.
async::Task<void> libmpv_clock_task(HandleCell cell);

// How long the launch waits for the host window.
inline constexpr std::chrono::seconds kHostWindowWait{5};

}  // namespace wallpaper_core::libmpv
