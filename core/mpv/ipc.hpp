#pragma once
// The client side of mpv's JSON IPC over a named pipe: one command at a time as a line of
// JSON, answered by the reply line that carries the same request id; mpv's event lines and
// late replies of abandoned requests are skipped.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/async/fifo_mutex.hpp"
#include "core/async/runtime.hpp"
#include "core/base_names.hpp"
#include "platform/win/named_pipe.hpp"

namespace wallpaper_core::mpv {

inline constexpr std::size_t ipc_read_buffer_size = 8192;
inline constexpr std::size_t ipc_request_buffer_size = 128;
// A reply or event line longer than this is refused rather than held in memory.
inline constexpr std::size_t ipc_max_line_length = 1 << 20;
inline constexpr auto ipc_line_timeout = std::chrono::seconds(5);
inline constexpr int ipc_connect_attempts = 100;
inline constexpr auto ipc_connect_pause = std::chrono::milliseconds(100);

// `\\.\pipe\` + name, unless the name already starts with it.
std::string mpv_pipe_path(std::string_view name);

struct IpcLineWatch;
struct IpcExchange;

// One open client end of an mpv pipe.
class MpvIpcConnection {
public:
    explicit MpvIpcConnection(win::PipeSocket socket);
    MpvIpcConnection(MpvIpcConnection&&) = default;
    MpvIpcConnection& operator=(MpvIpcConnection&&) = default;

    win::PipeSocket& socket() noexcept { return socket_; }
    std::uint64_t next_request_id = 1;

private:
    friend struct IpcExchange;

    win::PipeSocket socket_;
    std::vector<char> read_buffer_;  // bytes [read_begin_, read_end_) are read but not taken
    std::size_t read_begin_ = 0;
    std::size_t read_end_ = 0;
    // The start of a line that the read buffer could not hold whole; a line that arrives
    // whole in one read is taken from the read buffer itself.
    std::string line_;
    bool line_complete_ = true;  // false while line_ holds the start of a line
    std::string request_;        // the request line being sent, reused
    // Set once the pipe failed (closed, a read or write error): later requests fail the same
    // way without touching the socket again.
    std::optional<std::string> broken_;
    // The line time-out of the requests; on the heap, so its timer outlives a move.
    std::shared_ptr<IpcLineWatch> watch_;
};

// Opens the pipe, waiting up to about ten seconds for one that does not exist yet.
// Errors: "mpv pipe connect timeout", "connect mpv pipe failed: {}".
async::Task<Result<MpvIpcConnection>> connect_mpv_pipe(std::string name);
// The same, giving up at once when `server_gone` says the serving process has ended (an mpv
// that exits at start never makes its pipe). Error: "mpv exited before its pipe was ready".
async::Task<Result<MpvIpcConnection>> connect_mpv_pipe(std::string name, std::function<bool()> server_gone);

// Sends one request and returns its reply's "data" (null when absent). The caller holds the
// connection exclusively for the whole call. Abandoning the call at an await point leaves the
// connection usable: its id is spent, and its late reply is skipped by the next request.
// The line time-out's timer stays set for up to five seconds after the last request, so an
// io_context run until it has no work left ends only then (or when the connection goes).
// Errors: "mpv write failed: {}", "mpv ipc timeout", "mpv read failed: {}", "mpv ipc closed",
// "mpv: {}".
async::Task<Result<boost::json::value>> mpv_ipc_request(MpvIpcConnection& connection, boost::json::array command);

// The next event mpv sends, on a connection that makes no requests; none at the end of the
// stream (mpv exited). Lines that are no event are skipped. Errors: "mpv read failed: {}".
async::Task<Result<std::optional<boost::json::object>>> read_mpv_event(MpvIpcConnection& connection);

// The error of a request that got no reply in time (mpv busy, not necessarily gone).
inline constexpr std::string_view kMpvIpcTimeout = "mpv ipc timeout";
// How the error of a request that mpv answered with a refusal begins ("mpv: {}").
inline constexpr std::string_view kMpvReplyError = "mpv: ";

// A connection behind the first-come-first-served lock that every request holds for its
// whole exchange.
class LockedMpvConnection {
public:
    explicit LockedMpvConnection(MpvIpcConnection connection) : connection_(std::move(connection)) {}
    async::FifoMutex& lock() noexcept { return lock_; }
    MpvIpcConnection& connection() noexcept { return connection_; }

private:
    async::FifoMutex lock_;
    MpvIpcConnection connection_;
};

// The request under the connection lock, which is released however the request ends
// (reply, error, or the caller abandoning it). No time-out of its own.
async::Task<Result<boost::json::value>> mpv_command(LockedMpvConnection& connection, boost::json::array command);
async::Task<Status> mpv_set_property(LockedMpvConnection& connection, std::string name, boost::json::value value);
async::Task<Result<boost::json::value>> mpv_get_property(LockedMpvConnection& connection, std::string name);
// A number property as a double; data of another type fails with "no property {}".
async::Task<Result<double>> get_mpv_number(LockedMpvConnection& connection, std::string name);

// Compact JSON as mpv reads it: a double that JSON cannot hold becomes null, bytes of a text
// that are not UTF-8 become U+FFFD.
void write_compact_json(std::string& out, const boost::json::value& value);

}  // namespace wallpaper_core::mpv
