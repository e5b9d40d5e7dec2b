#pragma once
// The two interfaces the playback manager plays through: `PlayerEngine`, which starts a player
// for one screen (or takes over one that survived a restart), and `Player`, one live player on
// one screen. Engines and players are shared and thread-safe; their asynchronous operations are
// coroutines that may run on any thread of the async runtime.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "core/async/runtime.hpp"
#include "core/json/json.hpp"
#include "core/library/wallpaper.hpp"
#include "core/base_names.hpp"

namespace wallpaper_core::player {

using async::Task;

using library::VideoPlayer;

// What to play: at least one of the two is set (the manager refuses otherwise).
struct PlayMedia {
    std::filesystem::path path;      // the local media file; empty when the wallpaper has none
    std::optional<std::string> url;  // the wallpaper's fileUrl
};

// How to play it, on which screen.
struct PlayOptions {
    std::uint32_t screen = 0;     // index in the monitor list
    std::uint32_t volume = 0;     // 0..100
    bool panscan = false;         // crop to fill instead of letterboxing
    bool hardware_decoding = false;
    bool mouse_interaction = false;  // web wallpapers receive the mouse
    bool embed_desktop = true;       // behind the desktop icons; false: a floating preview
    bool overlay_clock = false;
};

// What survives of a running player so that a restarted application can adopt it.
struct PlayerSnapshot {
    std::string kind;         // the player's name = the engine that can adopt it
    boost::json::value data;  // the player's `snapshot`, private to its engine
};

// (duration, position) in seconds; -1.0 for a value the player cannot tell.
using PlaybackTime = std::pair<double, double>;

class Player {
public:
    virtual ~Player() = default;

    // The engine's name.
    virtual std::string name() const = 0;
    // The `embed_desktop` option the player was launched with.
    virtual bool embed_desktop() const = 0;
    // Plays other media in the running player, reusing its process, handle or window.
    virtual Task<Status> load(PlayMedia media, PlayOptions options) = 0;
    // Puts the window in place: behind the desktop icons of its screen, or as the preview.
    virtual Task<Status> attach() = 0;
    virtual Task<Status> set_paused(bool paused) = 0;
    // level 0..100.
    virtual Task<Status> set_volume_level(std::uint32_t level) = 0;
    // Shows (true) or removes (false) a still picture in place of the live content.
    // Default: succeeds and does nothing.
    virtual Task<Status> freeze(bool frozen);
    // value 0.0..1.0. Default: succeeds and does nothing.
    virtual Task<Status> set_panscan(double value);
    // Moves to a position given as a percentage of the duration.
    virtual Task<Status> seek(double percent) = 0;
    // Cannot fail: -1.0 for what cannot be read.
    virtual Task<PlaybackTime> playback_time() = 0;
    // Cannot fail: whether the player still runs.
    virtual Task<bool> is_alive() = 0;
    // Cannot fail: the data of a `PlayerSnapshot`, or none. Default: none.
    virtual Task<std::optional<boost::json::value>> snapshot();
    // Cannot fail: why the player gave up on its media after its own retries (a file it cannot
    // decode, a page that did not load); none while it plays or still tries. Default: none.
    virtual Task<std::optional<std::string>> play_error();
    // Stops the player and releases its process, handle or window. Cannot fail.
    virtual Task<void> quit() = 0;
};

using PlayerPtr = std::shared_ptr<Player>;

class PlayerEngine {
public:
    virtual ~PlayerEngine() = default;

    // "mpv", "libmpv", "web", "webview".
    virtual std::string name() const = 0;
    // The `VideoPlayer` values the engine serves (none for "web").
    virtual std::vector<VideoPlayer> video_players() const = 0;
    // Asked anew at every choice of an engine.
    virtual bool is_available() const = 0;
    virtual Task<Result<PlayerPtr>> launch(PlayMedia media, PlayOptions options) = 0;
    // Takes over a player still running from before a restart, from its snapshot data.
    virtual Task<Result<PlayerPtr>> adopt(boost::json::value data, std::uint32_t screen) = 0;
};

using EnginePtr = std::shared_ptr<PlayerEngine>;

}  // namespace wallpaper_core::player

namespace wallpaper_core::json {
// {"kind", "data"} in the saved running state.
template <>
struct Record<player::PlayerSnapshot> {
    using R = player::PlayerSnapshot;
    static constexpr std::string_view name = "struct PlayerSnapshot";
    static constexpr auto fields = std::tuple{
        field("kind", &R::kind).required(),
        field("data", &R::data).required(),
    };
};
}  // namespace wallpaper_core::json
