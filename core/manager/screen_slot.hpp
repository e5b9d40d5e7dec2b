#pragma once
// The screen table: one ScreenSlot per monitor, and what every start of a slot needs.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/library/wallpaper.hpp"
#include "core/manager/desktop.hpp"
#include "core/manager/settings.hpp"
#include "core/player/engine_registry.hpp"
#include "core/player/player.hpp"

namespace wallpaper_core::manager {

using Clock = std::chrono::steady_clock;

// An image set as the system desktop wallpaper: the screen shows something, no player runs.
struct ShownWithoutPlayer {
    friend bool operator==(ShownWithoutPlayer, ShownWithoutPlayer) = default;
};
// Empty, shown without a player, or a live player.
using PlayerHandle = std::variant<std::monostate, ShownWithoutPlayer, player::PlayerPtr>;

inline player::PlayerPtr live_player(const PlayerHandle& h) {
    if (auto* p = std::get_if<player::PlayerPtr>(&h)) return *p;
    return nullptr;
}
inline bool is_empty(const PlayerHandle& h) { return std::holds_alternative<std::monostate>(h); }
inline PlayerHandle take_player(PlayerHandle& h) { return std::exchange(h, PlayerHandle{}); }

struct ScreenSlot {
    PlayerHandle player;
    std::optional<std::uint64_t> item_duration;  // whole seconds the current item plays
    // The duration is the stand-in of a probe that found none yet: the supervisor asks the
    // player again, as a file that loads slowly tells its own length only later.
    bool duration_stand_in = false;
    std::optional<library::Wallpaper> wallpaper;  // assigned; may be a playlist
    std::optional<library::Wallpaper> playing;    // the item actually played
    std::optional<ImgRestore> img_restore;
    ApiSettings settings;  // defaults until an operation copies the current ones in
    std::optional<Clock::time_point> item_started;
    std::uint32_t screen_index = 0;
    // The monitor's device name: the slot follows its monitor when the screen order changes.
    std::string monitor;
    std::uint32_t revival_streak = 0;
    // The last revival's replay failed: the supervisor tries the next one at its next tick.
    bool revival_pending = false;
    bool paused_by_user = false;
    bool covered = false;
    // The pause state the player last confirmed; none while unknown (no player yet, or its last
    // request failed). The supervisor applies the wanted state again until the player confirms it.
    std::optional<bool> player_paused;
    std::uint32_t pause_failures = 0;  // failed pause requests in a row
    std::shared_ptr<const player::EngineRegistry> engines;
};

// A play that could not be carried through once it had begun; the screen was given back.
struct PlayFailure {
    std::uint32_t screen = 0;
    std::string title;  // the item that failed (a playlist's entry, not the playlist)
    std::string error;
    friend bool operator==(const PlayFailure&, const PlayFailure&) = default;
};

// The engines, the desktop and the time source every start of a slot uses.
struct PlayEnv {
    std::shared_ptr<const player::EngineRegistry> engines;
    std::shared_ptr<const Desktop> desktop;
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
    // Whether a media file is there; a start refuses one that is gone.
    std::function<bool(const std::filesystem::path&)> file_exists = [](const std::filesystem::path& p) {
        return entry_exists(p);
    };
    // The pause between two tries of the item duration probe.
    Clock::duration probe_delay = std::chrono::milliseconds(200);
};

struct WallpaperManager {
    std::vector<ScreenSlot> slots;  // ascending screen_index
    PlayEnv env;

    ScreenSlot new_slot(std::uint32_t screen, std::string monitor = {}) const {
        ScreenSlot s;
        s.screen_index = screen;
        s.monitor = std::move(monitor);
        s.engines = env.engines;
        return s;
    }
};

}  // namespace wallpaper_core::manager
