#pragma once
// The command line's client of the control pipe: the same executable started with a command
// word sends one request to the running instance, prints the answer and exits with a code
// scripts can test (0 done, 1 no instance or a failed request, 2 a usage error).
//
// The client trusts only a socket of its own user: the socket's folder must be the user's
// private folder, the socket file must belong to the user and so must the process serving it.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/result.hpp"

namespace tirvane_wallpaper_lib::control {


struct PipeClientOptions {
    std::string pipe_name;  // empty: the control pipe
    int attempts = 10;
    std::chrono::milliseconds pause{100};
    std::chrono::milliseconds reply_deadline{15000};
    // The configured interface language the texts are in; empty: the environment's.
    std::string language;
};

// The screens of a status: how many show something, how many of those are paused and how
// many play a playlist.
struct ScreenCounts {
    std::size_t playing = 0;
    std::size_t paused = 0;
    std::size_t playlists = 0;
};
inline constexpr std::uint64_t kPlaylistType = 6;
ScreenCounts count_screens(const boost::json::value& status);
// What a changing word did, said from the status before it (and after it, for "resume"):
// "Paused 2 screens", "Nothing is playing", "Volume set to 30".
std::string describe_change(std::string_view word, const ScreenCounts& before, const ScreenCounts& after,
                            std::uint64_t volume, std::string_view lang);

// One request on a connection of its own: the reply's result (null when it has none) or an
// error text ("连接控制管道失败", "等待响应超时", "管道已关闭", "bad response: {}", the
// answer's error, or the system's text).
base::Result<boost::json::value> run_pipe_request(std::string_view method, const boost::json::value& params,
                                                            const PipeClientOptions& options = {});

// An optional "+" and decimal digits only, within 64 unsigned bits; else none.
std::optional<std::uint64_t> parse_cli_number(std::optional<std::string_view> arg);

// "screen [0, 1]: title (已暂停)" for one element of the status's "wallpapers".
std::string format_status_line(const boost::json::value& wallpaper, std::string_view lang = "zh");
// What a word prints for the result of `method`, without the final line feed.
std::string format_cli_result(std::string_view method, const boost::json::value& result, std::string_view lang = "zh");

// Runs the request and prints its result; the exit code (0, or 1 after the no-instance text).
int print_cli_result(std::string_view method, const boost::json::value& params, const PipeClientOptions& options = {});
// The two requests of `play`; the exit code.
int play_by_index(std::uint64_t index, const PipeClientOptions& options = {});

// The word dispatch of the process entry. An exit code when the first argument was a command
// word that ends the process; none when the interface is to start (no word, a deep link,
// any other argument, or "ui" with no instance answering).
std::optional<int> run_command_word(const std::vector<std::string>& args, const PipeClientOptions& options = {});

}  // namespace tirvane_wallpaper_lib::control
