#include "core/mpv/ipc.hpp"

#include <charconv>
#include <cmath>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "core/media_url.hpp"
#include "platform/win/process.hpp"

namespace json = boost::json;
namespace asio = boost::asio;

namespace wallpaper_core::mpv {

namespace {

std::string io_error_text(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category()) return win::os_error_text(ec.value());
    return ec.message();
}

void write_double(std::string& out, double d) {
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
    std::string_view text(buf, static_cast<std::size_t>(end - buf));
    out += text;
    // Keep a number that was a double recognisable as one ("0.0", not "0").
    if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

bool retried_connect_error(std::uint32_t code) {
    return code == win::ERROR_FILE_NOT_FOUND || code == win::ERROR_PATH_NOT_FOUND ||
           code == win::ERROR_ACCESS_DENIED || code == win::ERROR_PIPE_BUSY;
}

// Whether a parsed line is the reply to request `id`.
bool is_reply_to(const json::value& line, std::uint64_t id) {
    const json::object* obj = line.if_object();
    if (!obj) return false;
    const json::value* rid = obj->if_contains("request_id");
    if (!rid) return false;
    if (rid->is_uint64()) return rid->get_uint64() == id;
    if (rid->is_int64()) return rid->get_int64() >= 0 && static_cast<std::uint64_t>(rid->get_int64()) == id;
    return false;
}

// Built outside the coroutines: g++ 12 cannot keep a braced list in a coroutine frame.
json::array command_of(std::string_view verb, std::string_view name) {
    json::array a;
    a.emplace_back(verb);
    a.emplace_back(name);
    return a;
}

}  // namespace

// The line time-out without a timer per line: one timer per request, set for five seconds after
// the last line and moved on only when it fires, so a line costs a clock reading. When it finds
// five seconds of silence it cancels the pending read. Everything here, the timer included, is
// touched under `mutex` only: the timer's handler and the request may run on different threads.
struct IpcLineWatch {
    explicit IpcLineWatch(const asio::any_io_executor& ex) : timer(ex) {}
    std::mutex mutex;
    asio::steady_timer timer;
    std::chrono::steady_clock::time_point last_line;
    win::PipeSocket* socket = nullptr;  // set while a request waits for its reply
    bool timed_out = false;
};

namespace {

// Holds the watch weakly: a connection that ends takes its timer with it, never leaving the
// timer to a handler that the runtime might destroy only at its own end.
struct WatchExpired {
    std::weak_ptr<IpcLineWatch> weak;
    void operator()(const boost::system::error_code& ec) const {
        if (ec) return;
        const auto watch = weak.lock();
        if (!watch) return;
        std::lock_guard lock(watch->mutex);
        if (!watch->socket) return;
        if (!watch->timed_out) {
            const auto due = watch->last_line + ipc_line_timeout;
            if (std::chrono::steady_clock::now() < due) {
                watch->timer.expires_at(due);
                watch->timer.async_wait(WatchExpired{weak});
                return;
            }
            watch->timed_out = true;
        }
        // Again shortly after, until the request has ended: a read begun just after this
        // cancel would otherwise wait on.
        boost::system::error_code ignored;
        watch->socket->cancel(ignored);
        watch->timer.expires_after(std::chrono::milliseconds(50));
        watch->timer.async_wait(WatchExpired{weak});
    }
};

// A request's hold on the watch, from its write to its end (also when it is abandoned).
class WatchedRequest {
public:
    WatchedRequest(std::shared_ptr<IpcLineWatch> watch, win::PipeSocket& socket) : watch_(std::move(watch)) {
        std::lock_guard lock(watch_->mutex);
        watch_->socket = &socket;
        watch_->timed_out = false;
        watch_->last_line = std::chrono::steady_clock::now();
        watch_->timer.expires_at(watch_->last_line + ipc_line_timeout);
        watch_->timer.async_wait(WatchExpired{watch_});
    }
    WatchedRequest(const WatchedRequest&) = delete;
    WatchedRequest& operator=(const WatchedRequest&) = delete;
    ~WatchedRequest() {
        std::lock_guard lock(watch_->mutex);
        watch_->socket = nullptr;
        watch_->timer.cancel();
    }
    void line_arrived() {
        std::lock_guard lock(watch_->mutex);
        watch_->last_line = std::chrono::steady_clock::now();
        watch_->timed_out = false;
    }

private:
    std::shared_ptr<IpcLineWatch> watch_;
};

bool watch_timed_out(IpcLineWatch& watch) {
    std::lock_guard lock(watch.mutex);
    return watch.timed_out;
}

}  // namespace

void write_compact_json(std::string& out, const json::value& value) {
    switch (value.kind()) {
        case json::kind::double_: write_double(out, value.get_double()); break;
        case json::kind::array: {
            out += '[';
            bool first = true;
            for (const auto& v : value.get_array()) {
                if (!first) out += ',';
                first = false;
                write_compact_json(out, v);
            }
            out += ']';
            break;
        }
        case json::kind::object: {
            out += '{';
            bool first = true;
            for (const auto& kv : value.get_object()) {
                if (!first) out += ',';
                first = false;
                out += json::serialize(json::string_view(kv.key()));
                out += ':';
                write_compact_json(out, kv.value());
            }
            out += '}';
            break;
        }
        default: out += json::serialize(value); break;
    }
}

std::string mpv_pipe_path(std::string_view name) {
    if (name.starts_with(win::pipe_prefix)) return std::string(name);
    return std::string(win::pipe_prefix) + std::string(name);
}

MpvIpcConnection::MpvIpcConnection(win::PipeSocket socket)
    : socket_(std::move(socket)),
      read_buffer_(ipc_read_buffer_size),
      watch_(std::make_shared<IpcLineWatch>(socket_.get_executor())) {}

async::Task<Result<MpvIpcConnection>> connect_mpv_pipe(std::string name) {
    const std::string path = mpv_pipe_path(name);
    auto executor = co_await asio::this_coro::executor;
    for (int attempt = 0; attempt < ipc_connect_attempts; ++attempt) {
        auto socket = win::open_pipe_client(executor, path);
        if (socket) co_return MpvIpcConnection(std::move(*socket));
        if (!retried_connect_error(socket.error().code))
            co_return failf("connect mpv pipe failed: {}", socket.error().message);
        co_await async::sleep_for(ipc_connect_pause);
    }
    co_return fail("mpv pipe connect timeout");
}

// One line (up to and including its line feed) into the connection's line buffer; the
// number of bytes, 0 at the end of the stream. A read that is cancelled half-way keeps what
// it has, and the next call goes on with the same line.
async::Task<Result<std::size_t>> read_ipc_line(MpvIpcConnection& c) {
    if (c.line_complete_) c.line_.clear();
    c.line_complete_ = false;
    for (;;) {
        if (c.read_begin_ < c.read_end_) {
            const char* begin = c.read_buffer_.data() + c.read_begin_;
            const char* end = c.read_buffer_.data() + c.read_end_;
            const char* nl = std::find(begin, end, '\n');
            const char* take_end = nl == end ? end : nl + 1;
            c.line_.append(begin, take_end);
            c.read_begin_ += static_cast<std::size_t>(take_end - begin);
            if (nl != end) break;
        }
        if (c.line_.size() > ipc_max_line_length) {
            c.line_complete_ = true;
            c.broken_ = fmt::format("mpv read failed: line longer than {} bytes", ipc_max_line_length);
            co_return fail(*c.broken_);
        }
        // Half a line read before the time-out stays for the next request, which goes on with it.
        if (watch_timed_out(*c.watch_)) co_return fail(std::string(kMpvIpcTimeout));
        auto [ec, n] = co_await c.socket_.async_read_some(asio::buffer(c.read_buffer_),
                                                          asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::eof) break;
        if (ec == asio::error::operation_aborted && watch_timed_out(*c.watch_))
            co_return fail(std::string(kMpvIpcTimeout));
        if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
        if (ec) {
            c.line_complete_ = true;
            c.broken_ = fmt::format("mpv read failed: {}", io_error_text(ec));
            co_return fail(*c.broken_);
        }
        c.read_begin_ = 0;
        c.read_end_ = n;
    }
    c.line_complete_ = true;
    if (!is_valid_utf8(c.line_)) co_return fail("mpv read failed: stream did not contain valid UTF-8");
    co_return c.line_.size();
}

async::Task<Result<json::value>> mpv_ipc_request(MpvIpcConnection& c, json::array command) {
    const std::uint64_t id = c.next_request_id++;
    if (c.broken_) co_return fail(*c.broken_);
    std::string request;
    request.reserve(ipc_request_buffer_size);
    request += "{\"command\":";
    write_compact_json(request, command);
    request += ",\"request_id\":";
    request += std::to_string(id);
    request += "}\n";

    // The write is never cut short by a cancellation: half a line would garble the stream
    // for every later request.
    auto [wec, written] = co_await asio::async_write(
        c.socket_, asio::buffer(request),
        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
    if (wec || written != request.size()) {
        c.broken_ = wec ? fmt::format("mpv write failed: {}", io_error_text(wec))
                        : std::string("mpv write failed: failed to write whole buffer");
        co_return fail(*c.broken_);
    }

    WatchedRequest watched(c.watch_, c.socket_);
    for (;;) {
        auto line = co_await read_ipc_line(c);
        if (!line) co_return fail(line.error());
        if (*line == 0) {
            c.broken_ = "mpv ipc closed";
            co_return fail(*c.broken_);
        }
        watched.line_arrived();
        // Only a line naming a request id can be a reply: event lines are not parsed.
        if (std::string_view(c.line_).find("\"request_id\"") == std::string_view::npos) continue;

        boost::system::error_code ec;
        json::value reply = json::parse(c.line_, ec);
        if (ec || !is_reply_to(reply, id)) continue;

        const json::object& obj = reply.get_object();
        const json::value* error = obj.if_contains("error");
        if (!error || !error->is_string()) co_return json::value(nullptr);
        if (error->get_string() != "success") co_return failf("{}{}", kMpvReplyError, std::string_view(error->get_string()));
        const json::value* data = obj.if_contains("data");
        co_return data ? *data : json::value(nullptr);
    }
}

async::Task<Result<std::optional<json::object>>> read_mpv_event(MpvIpcConnection& c) {
    if (c.broken_) co_return fail(*c.broken_);
    for (;;) {
        auto line = co_await read_ipc_line(c);
        if (!line && c.broken_) co_return fail(line.error());
        if (!line) continue;  // a line that is no UTF-8: skipped, the stream goes on
        if (*line == 0) co_return std::nullopt;
        if (std::string_view(c.line_).find("\"event\"") == std::string_view::npos) continue;
        boost::system::error_code ec;
        json::value v = json::parse(c.line_, ec);
        if (ec || !v.is_object() || !v.get_object().contains("event")) continue;
        co_return std::move(v.get_object());
    }
}

async::Task<Result<json::value>> mpv_command(LockedMpvConnection& connection, json::array command) {
    auto guard = co_await connection.lock().lock();
    co_return co_await mpv_ipc_request(connection.connection(), std::move(command));
}

async::Task<Status> mpv_set_property(LockedMpvConnection& connection, std::string name, json::value value) {
    json::array command = command_of("set_property", name);
    command.push_back(std::move(value));
    auto r = co_await mpv_command(connection, std::move(command));
    if (!r) co_return fail(r.error());
    co_return Status{};
}

async::Task<Result<json::value>> mpv_get_property(LockedMpvConnection& connection, std::string name) {
    co_return co_await mpv_command(connection, command_of("get_property", name));
}

async::Task<Result<double>> get_mpv_number(LockedMpvConnection& connection, std::string name) {
    auto r = co_await mpv_get_property(connection, name);
    if (!r) co_return fail(r.error());
    if (r->is_double()) co_return r->get_double();
    if (r->is_int64()) co_return static_cast<double>(r->get_int64());
    if (r->is_uint64()) co_return static_cast<double>(r->get_uint64());
    co_return failf("no property {}", name);
}

}  // namespace wallpaper_core::mpv
