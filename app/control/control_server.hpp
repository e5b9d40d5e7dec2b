#pragma once
// The control pipe: other processes of this user drive the running instance with JSON lines.
// One reply line per request line, in order; every hub event in between as an event line.
//
// Only this user gets in: the socket lives in the user's private 0700 folder with mode 0600,
// and a peer whose uid is not ours is closed before anything is read. A request line may hold
// at most kMaxRequestLine bytes; a longer one is answered "bad request: line too long" and the
// connection closes, so one client cannot make the program grow without bound. All clients
// together hold at most `ServerLimits::max_pending_input` unread bytes and at most
// `ServerLimits::max_connections` connections; a failed accept (no file descriptor left) is
// waited out and retried, so the server runs as long as the program.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "app/startup/event_hub.hpp"
#include "core/async/runtime.hpp"
#include "base/result.hpp"
#include "platform/webview/webview.hpp"

namespace tirvane_wallpaper_lib::control {

inline constexpr std::string_view kPipeName = "\\\\.\\pipe\\tirvane-wallpaper4";
inline constexpr std::string_view kControlLogTarget = "tirvane_wallpaper_lib::control";
inline constexpr std::size_t kMaxRequestLine = std::size_t{16} << 20;

struct ServerLimits {
    std::size_t max_connections = 256;
    std::size_t max_pending_input = std::size_t{64} << 20;  // bytes of unfinished lines, all clients
    std::chrono::milliseconds accept_retry{100};
};

// Splits a byte stream into lines: "\n" ends a line and one "\r" before it goes; the bytes
// after the last "\n" are a line of their own once the stream has ended.
class LineFramer {
public:
    explicit LineFramer(std::size_t max_line = kMaxRequestLine) : max_line_(max_line) {}

    enum class Kind { Line, NeedMore, TooLong, End };
    struct Next {
        Kind kind = Kind::NeedMore;
        std::string line;
    };

    void feed(std::string_view bytes);
    // No more bytes will come.
    void finish() { ended_ = true; }
    Next next();
    // Bytes received and not yet handed out as lines.
    std::size_t pending() const { return buffer_.size() - start_; }

private:
    std::size_t max_line_;
    std::string buffer_;
    std::size_t start_ = 0;  // first byte of buffer_ not yet handed out
    std::size_t scan_ = 0;   // bytes from start_ already known to hold no "\n"
    bool ended_ = false;
    bool failed_ = false;
};

// A line of spaces, tabs and line-end characters only (or nothing): no reply.
bool is_blank_line(std::string_view line);

// Compact reply texts without their line end. The id is written back exactly as it came.
std::string error_reply(const std::optional<boost::json::value>& id, std::string_view message);
std::string result_reply(const std::optional<boost::json::value>& id, const boost::json::value& result);
std::string event_line(const HubEvent& event);

// What one request line asks, read from its JSON value: "id" copied, "method" (text, else
// empty), "params" (absent: null).
struct Request {
    std::optional<boost::json::value> id;
    std::string method;
    boost::json::value params;
};
Request read_request(const boost::json::value& line);

// What a method leaves to run once its reply line is written: "app.quit" ends the process
// then, so its client has the answer first and nobody waits on a guessed delay.
using AfterReply = std::function<void()>;

// Runs one request; the control methods in the program, doubles in tests. A method may set
// the `AfterReply`; the connection runs it after the reply (also when the client has gone).
using Dispatcher = std::function<wallpaper_core::async::Task<base::Result<boost::json::value>>(
    std::string, boost::json::value, AfterReply&)>;

// Serves `pipe_name` until creating it fails or the runtime stops; that error is the result.
// `on_listening` runs once the pipe takes clients.
wallpaper_core::async::Task<base::Status> serve_control_pipe(std::string pipe_name, EventHubPtr hub,
                                                             Dispatcher dispatch,
                                                             std::function<void()> on_listening = {},
                                                             ServerLimits limits = {});

// The server task of the running program: serves kPipeName with dispatch_method and logs
// "control pipe listening: {}" once, or "control pipe server exited: {}" when it ends.
wallpaper_core::async::Task<void> control_server_loop(webview::AppHandle app, EventHubPtr hub);

}  // namespace tirvane_wallpaper_lib::control
