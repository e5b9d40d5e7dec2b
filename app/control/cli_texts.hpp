#pragma once
// The command line's texts in the person's interface language: the configured language of the
// data folder, else the one of the environment (LC_ALL, LC_MESSAGES, LANG). Chinese holds the
// original texts; a language without its own texts reads in English.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace tirvane_wallpaper_lib::control {

enum class CliText : std::size_t {
    no_instance,      // {} the reason
    start_hint,
    screens,          // {} the screen count
    screens_idle,     // {} the screen count
    paused_mark,
    untitled,
    library_empty,
    no_such_index,    // {} the index, {} the list's length
    play_failed,      // {} the reason
    play_started,     // {} the index
    usage_play,
    usage_volume,
    nothing_playing,
    already_paused,
    none_paused,
    no_playlist,
    volume_set,       // {} the volume
    volume_set_idle,  // {} the volume
    reason_connect,   // the client's failures, for no_instance
    reason_timeout,
    reason_closed,
    no_reply,         // {} the seconds waited
    talk_failed,      // {} the reason
    count_
};

// What a word did to a number of screens: "Paused 2 screens".
enum class CliCount : std::size_t { paused, resumed, stopped, next, prev, count_ };

// The normalised language code: `configured` when it is not empty, else the environment's.
std::string cli_language(std::string_view configured);
// The "currentLan" of configs/general.json in `data`; empty when there is none.
std::string configured_language(const std::filesystem::path& data);

std::string_view cli_text(std::string_view lang, CliText id);
std::string cli_count(std::string_view lang, CliCount id, std::size_t n);
// The client's failure text `reason` (one of the Chinese texts of run_pipe_request) in `lang`.
std::string cli_reason(std::string_view lang, std::string_view reason);
std::string_view cli_help(std::string_view lang);

}  // namespace tirvane_wallpaper_lib::control
