#pragma once
// Starting, stopping and steering one screen slot. The caller holds the manager mutex for the
// whole call; player operations are awaited one after the other.
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/async/runtime.hpp"
#include "core/manager/screen_slot.hpp"
#include "core/base_names.hpp"

namespace wallpaper_core::manager {

using async::Task;

// "h:m:s" or "h:m" (hours and minutes) in seconds; pieces that are no number are dropped,
// any other count of numbers gives none.
std::optional<std::uint64_t> parse_colon_numbers(std::string_view text);

// The first available engine serving `id`, else the first available engine serving any kind.
player::EnginePtr choose_engine(const player::EngineRegistry& engines, library::VideoPlayer id);
// The first engine of that name, available or not.
player::EnginePtr engine_by_name(const player::EngineRegistry& engines, std::string_view name);
// The old handle is a live player of that engine with the wanted embed flag.
bool can_reuse_player(const player::EnginePtr& engine, const PlayerHandle& old, bool embed);

// The item of a wallpaper: a playlist's entry at playIndex (clamped), else the wallpaper itself.
const library::Wallpaper& current_item(const library::Wallpaper& wallpaper);
bool is_playlist(const library::Wallpaper& w);
// The next playIndex of a playlist of `count` entries: (current + step) mod count, or in
// random order (more than one entry) a uniform draw different from `current`.
std::uint32_t next_play_index(std::uint32_t current, std::int32_t step, std::size_t count, bool random);

// Paused by the user, or covered under "pause covered screens".
bool effectively_paused(const ScreenSlot& slot, const ApiSettings& s);

// (Re)starts what the slot shows from its assigned wallpaper. A revival replay keeps the
// revival streak.
Task<Status> play_on_slot(const PlayEnv& env, ScreenSlot& slot, const ApiSettings& s, bool revival = false);
// The path of every item that needs a player; leaves a live player in the slot on success.
Task<Status> play_video(const player::EnginePtr& engine, ScreenSlot& slot, const library::Wallpaper& item,
                        const ApiSettings& s);
// A live player is quit; other handles need nothing.
Task<void> stop_slot_player(PlayerHandle handle);

// Clears the user pause, assigns `wallpaper` and plays it. A failure refused before the slot's
// player was touched leaves the slot as it was; any other leaves it without wallpaper and
// without a player.
Task<Status> show_on_slot(const PlayEnv& env, library::Wallpaper wallpaper, ScreenSlot& slot, const ApiSettings& s);
// Quits the player, puts the saved desktop wallpaper back, clears the assignment.
Task<void> stop_slot(const PlayEnv& env, ScreenSlot& slot);
// Ends a play that failed after it had begun: the slot stops as `stop_slot` stops it, so that
// nothing claims the screen, and the failure names the item.
Task<PlayFailure> give_up_play(const PlayEnv& env, ScreenSlot& slot, std::string error);
// Pauses or resumes the slot's player as `effectively_paused` says, trying once more after a
// failure. The slot's `player_paused` then says what the player confirmed (none after a failure,
// which is logged and left for the supervisor to try again).
Task<Status> apply_pause_state(ScreenSlot& slot, const ApiSettings& s);
// Whether the player's confirmed pause state differs from the wanted one.
bool pause_state_pending(const ScreenSlot& slot, const ApiSettings& s);
Task<void> apply_settings_to_slot(ScreenSlot& slot, const ApiSettings& s);
// The slot's (duration, position) in seconds: the player's answer, else the item timer.
Task<std::optional<player::PlaybackTime>> slot_player_call(const PlayEnv& env, ScreenSlot& slot);
// Whole seconds of a player's duration (at least 1), none when it tells none.
std::optional<std::uint64_t> playing_duration(const player::PlaybackTime& time);
// A stand-in duration is replaced by the player's own once it tells one.
Task<void> refresh_stand_in_duration(ScreenSlot& slot);
// The covered-screen policy for a new covered value; true when the flag changed.
Task<bool> apply_covered_policy(const PlayEnv& env, ScreenSlot& slot, bool covered, const ApiSettings& s);

}  // namespace wallpaper_core::manager
