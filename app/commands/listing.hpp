#pragma once
// What the pages and the control pipe are told about screens, what plays and the library. The
// builders are shared: the page commands and the pipe's methods only write the replies.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "core/async/runtime.hpp"
#include "core/library/wallpaper.hpp"
#include "core/system/screens.hpp"

namespace tirvane_wallpaper_lib {

struct AppState;

struct PlayingStatus {
    std::vector<wallpaper_core::system::ScreenInfo> screens;
    // One entry per screen that has a wallpaper, in screen order, URLs filled.
    std::vector<wallpaper_core::library::Wallpaper> wallpapers;
    std::uint32_t volume = 0;
    std::int32_t audio_screen_index = -1;
    std::vector<std::uint32_t> covered_screens;
};

// Screens, settings, covered screens and what plays. Never fails, and waits on nothing but the
// window system, and on that only when the screens must be listed again (after a display
// change, or a second after the last listing): it may run on any executor.
wallpaper_core::async::Task<PlayingStatus> build_playing_status(const AppState& state);

// Every wallpaper of the library folders with media URLs, newest first; queues the covers'
// thumbnails. The scan runs on the blocking pool. Never fails (no library: empty).
wallpaper_core::async::Task<std::vector<wallpaper_core::library::Wallpaper>> list_library_wallpapers(
    const AppState& state);

// The JSON forms, keys in their fixed order: {screens, wallpapers, volume, audioScreenIndex,
// coveredScreens}; a record whose paths cannot be written as text is left out.
boost::json::value playing_status_to_json(const PlayingStatus& status);
boost::json::value wallpapers_to_json(std::span<const wallpaper_core::library::Wallpaper> wallpapers);
// The same list as the compact text that serialising `wallpapers_to_json` gives, byte for byte,
// written straight from the records (large lists in stretches side by side).
std::string wallpapers_to_json_text(std::span<const wallpaper_core::library::Wallpaper> wallpapers);
// The library listing as that text: the answer to get_wallpapers. Each record's text is written
// on the scan's threads as it is read.
wallpaper_core::async::Task<std::string> library_listing_text(const AppState& state);

// Bounds what big answers leave behind: blocks of 4 MiB or more (answer texts, record tables)
// are mapped on their own and go back to the system when freed. Called once at start, before
// the threads.
void bound_listing_memory();

}  // namespace tirvane_wallpaper_lib
