#pragma once
// The one HTTP client of the program (libcurl underneath). Updates, the player download
// and the wallpaper downloads all go through it.
//
// Threads: every transfer runs on one shared I/O thread ("http-io") that drives curl's
// multi interface, so no caller thread ever blocks on the network. libcurl is opened and the
// thread started by the first request, not before. `Client::fetch` returns at once; the sink
// callbacks and the completion run on the I/O thread and must not block for long (writing a
// piece to a file is fine, waiting for a lock held across a network wait is not).
// core/http/asio.hpp turns the same calls into awaitable operations.
//
// Policy, the same for every request:
// - GET only, no extra headers, no automatic decompression (Content-Length stays the length
//   of the bytes that arrive);
// - TLS peer and host verification with the system's CA store, always on;
// - a connect time-out, an idle read time-out (no byte of the head or the body for that
//   long ends the transfer), an optional low-speed limit, and no limit on the transfer as a
//   whole;
// - redirects are followed here, not by curl: at most `max_redirects` hops, only to http or
//   https, each hop passed through the request's guard, and https -> http only where the
//   request allows it;
// - a body that ends before its announced Content-Length is an error.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base_names.hpp"

namespace wallpaper_core::http {

// User agents: update requests name the full version, downloads of media and players the
// major version only.
inline constexpr std::string_view kUpdateUserAgent = "TirvaneWallpaper/4.0.1-alpha.4";
inline constexpr std::string_view kDownloadUserAgent = "TirvaneWallpaper/4";

struct ClientOptions {
    std::string user_agent;
    std::chrono::milliseconds connect_timeout{15000};
    // Longest wait for the next byte, from the moment the request has been sent.
    std::chrono::milliseconds read_timeout{30000};
    int max_redirects = 10;
    // A transfer whose average speed stays below `low_speed_bytes` per second for
    // `low_speed_time` fails (ErrorKind::body, too_slow); 0 bytes: no such limit. A server that
    // drips a byte now and then never trips the read time-out, so this is what ends it.
    std::uint64_t low_speed_bytes = 0;
    std::chrono::seconds low_speed_time{60};
};

// What went wrong, so that callers can put their own prefix in front of `message`.
enum class ErrorKind {
    request,      // no response head: bad URL, connection, TLS, time-out, refused redirect
    status,       // the head arrived with a status the request's rule refuses
    body,         // the body broke off, timed out, ended short or exceeded its cap
    cancelled,    // the request's CancelToken fired
    file_create,  // download: the target folder or file could not be created
    file_write,   // download: a piece could not be written
    file_rename,  // download: the finished part file could not be renamed
};

struct HttpError {
    ErrorKind kind = ErrorKind::request;
    std::string message;  // the client's text; never holds the credentials of a URL
    bool timed_out = false;
    bool too_slow = false;  // the low-speed limit ended it (timed_out is set too)
    long status = 0;  // for ErrorKind::status

    Error to_error() const { return Error(message); }
};

template <class T>
using HttpResult = std::expected<T, HttpError>;
using HttpStatus = std::expected<void, HttpError>;

// Shared cancel flag. Copies share one flag; cancel() ends the transfer it is attached
// to at once (also one that waits for data) and is safe from any thread.
class CancelToken {
public:
    CancelToken();
    void cancel() const;
    bool cancelled() const noexcept;

    // For the transport: `hook` runs on cancel(), or at once when already cancelled. One
    // token may serve several transfers, each with its own hook.
    std::uint64_t add_hook(std::function<void()> hook) const;
    void remove_hook(std::uint64_t id) const;

private:
    struct State {
        std::atomic<bool> flag{false};
        std::mutex mutex;  // guards hooks and next_id
        std::map<std::uint64_t, std::function<void()>> hooks;
        std::uint64_t next_id = 1;
    };
    std::shared_ptr<State> state_;
};

// Which statuses count as failures (ErrorKind::status).
enum class StatusRule {
    accept_all,
    fail_client_and_server_errors,  // 400 to 599
    require_success,                // anything but 200 to 299
};

// Judges one address (the first one and every redirect target) and gives the URL text to
// contact, or the refusal text.
using UrlGuard = std::function<Result<std::string>(std::string_view url)>;

struct Request {
    std::string url;
    UrlGuard guard;  // empty: any http or https address
    bool allow_https_to_http = true;
    StatusRule status_rule = StatusRule::fail_client_and_server_errors;
    CancelToken cancel;
};

struct ResponseHead {
    long status = 0;
    std::string reason;  // reason phrase of the status line, or the standard one
    std::optional<std::uint64_t> content_length;  // only when exactly known
    std::string content_type;  // the media type in lower case, without parameters; empty when none
    std::string url;                              // the address that answered
};

// Receives the final response. Either callback may end the transfer by returning an error,
// which becomes the request's error.
struct BodySink {
    std::function<HttpStatus(const ResponseHead&)> on_head;
    std::function<HttpStatus(std::span<const char>)> on_data;
};

struct FetchResult {
    ResponseHead head;
    std::uint64_t received = 0;  // body bytes handed to on_data
};

using FetchDone = std::move_only_function<void(HttpResult<FetchResult>)>;

class Client {
public:
    // Fails only for options that cannot hold (a time-out that is not positive, ...).
    static Result<Client> create(ClientOptions options);

    const ClientOptions& options() const { return options_; }

    // Sends the GET. `done` runs exactly once, on the I/O thread, after the last sink call; when
    // libcurl or the I/O thread cannot be had, at once on this thread with ErrorKind::request
    // and that text ("cannot load libcurl.so.4: ...").
    void fetch(Request request, BodySink sink, FetchDone done) const;

private:
    explicit Client(ClientOptions options) : options_(std::move(options)) {}

    // Test code only reaches the loopback and test-CA settings, through ClientTestHooks
    // (tests/support/http_test_server.hpp); no setting or environment variable sets them.
    friend struct ClientTestHooks;
    ClientOptions options_;
    std::vector<std::string> connect_to_;
    std::string ca_file_;
};

// `url` without a user name or password, for messages and logs.
std::string redact_url(std::string_view url);
// `url` for a log line: without user-info, query and fragment (which may carry tokens).
std::string url_for_log(std::string_view url);

// The standard reason phrase of a status ("Not Found"), empty when unknown.
std::string_view reason_phrase(long status);

// The error text for a refused status: "HTTP status 404 Not Found for url (https://h/x)".
std::string status_error_text(const ResponseHead& head);

}  // namespace wallpaper_core::http
