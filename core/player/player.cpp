/*
 * Supplies immediate, successful or empty results for the optional operations, so a player
 * overrides only those it supports.
 */
#include "core/player/player.hpp"

namespace wallpaper_core::player {

Task<Status> Player::freeze(bool) { co_return Status{}; }

Task<Status> Player::set_panscan(double) { co_return Status{}; }

Task<std::optional<boost::json::value>> Player::snapshot() { co_return std::nullopt; }

Task<std::optional<std::string>> Player::play_error() { co_return std::nullopt; }

}  // namespace wallpaper_core::player
