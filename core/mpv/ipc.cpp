#include "core/mpv/ipc.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>

#include "core/json/writer.hpp"
#include "core/media_url.hpp"
#include "platform/win/process.hpp"

namespace asio = boost::asio;
namespace wjson = wallpaper_core::json;

namespace wallpaper_core::mpv {

namespace json = boost::json;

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

template <class Integer>
void write_integer(std::string& out, Integer v) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, end);
}

// mpv's replies are ASCII nearly always: the full check only for a line with other bytes.
bool valid_text(std::string_view line) {
    std::uint64_t any = 0;
    std::size_t i = 0;
    for (; i + 8 <= line.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, line.data() + i, 8);
        any |= word;
    }
    for (; i < line.size(); ++i) any |= static_cast<unsigned char>(line[i]);
    return (any & 0x8080808080808080u) == 0 || is_valid_utf8(line);
}

// The result a line gives request `id`, none when it is not that request's reply. One parse,
// into scratch space on the stack; only the data is copied out of it.
std::optional<Result<json::value>> reply_to(std::string_view line, std::uint64_t id) {
    // Only a line naming a request id can be a reply: event lines are not parsed.
    if (line.find("\"request_id\"") == std::string_view::npos) return std::nullopt;
    unsigned char scratch_bytes[2048];
    json::monotonic_resource scratch(scratch_bytes, sizeof scratch_bytes);
    boost::system::error_code ec;
    const json::value reply = json::parse(json::string_view(line.data(), line.size()), ec, &scratch);
    if (ec || !is_reply_to(reply, id)) return std::nullopt;
    const json::object& obj = reply.get_object();
    const json::value* error = obj.if_contains("error");
    if (!error || !error->is_string()) return Result<json::value>(json::value(nullptr));
    if (error->get_string() != "success")
        return Result<json::value>(failf("{}{}", kMpvReplyError, std::string_view(error->get_string())));
    const json::value* data = obj.if_contains("data");
    // The plain copy would stay in the scratch space.
    return Result<json::value>(data ? json::value(*data, json::storage_ptr()) : json::value(nullptr));
}

// The commands a request line can carry, each written straight into the line.
struct ArrayCommand {
    json::array command;
    void operator()(std::string& out) const { write_compact_json(out, command); }
};
struct GetPropertyCommand {
    std::string name;
    void operator()(std::string& out) const {
        out += "[\"get_property\",";
        wjson::append_quoted(out, name);
        out += ']';
    }
};
struct SetPropertyCommand {
    std::string name;
    json::value value;
    void operator()(std::string& out) const {
        out += "[\"set_property\",";
        wjson::append_quoted(out, name);
        out += ',';
        write_compact_json(out, value);
        out += ']';
    }
};

}  // namespace

// The line time-out with one timer for the connection, not one per request: a request that
// finds it idle sets it for five seconds on; when it fires while a request waits it moves on to
// five seconds after the last line, and with none waiting it lies idle. A request costs a clock
// reading per line and never touches the timer while it is set. When the watch finds five
// seconds of silence it cancels the pending read. Everything here, the timer included, is
// touched under `mutex` only: the timer's handler and the request may run on different threads.
struct IpcLineWatch {
    explicit IpcLineWatch(const asio::any_io_executor& ex) : timer(ex) {}
    std::mutex mutex;
    asio::steady_timer timer;
    bool armed = false;  // a wait on `timer` is pending
    std::chrono::steady_clock::time_point last_line;
    win::PipeSocket* socket = nullptr;  // set while a request waits for its reply
    bool timed_out = false;
};

namespace {

void arm(IpcLineWatch& watch, std::chrono::steady_clock::time_point at, std::weak_ptr<IpcLineWatch> weak);

// Holds the watch weakly: a connection that ends takes its timer with it, never leaving the
// timer to a handler that the runtime might destroy only at its own end.
struct WatchExpired {
    std::weak_ptr<IpcLineWatch> weak;
    void operator()(const boost::system::error_code& ec) const {
        const auto watch = weak.lock();
        if (!watch) return;
        std::lock_guard lock(watch->mutex);
        watch->armed = false;
        if (ec || !watch->socket) return;
        const auto now = std::chrono::steady_clock::now();
        if (!watch->timed_out) {
            const auto due = watch->last_line + ipc_line_timeout;
            if (now < due) return arm(*watch, due, weak);
            watch->timed_out = true;
        }
        // Again shortly after, until the request has ended: a read begun just after this
        // cancel would otherwise wait on.
        boost::system::error_code ignored;
        watch->socket->cancel(ignored);
        arm(*watch, now + std::chrono::milliseconds(50), weak);
    }
};

void arm(IpcLineWatch& watch, std::chrono::steady_clock::time_point at, std::weak_ptr<IpcLineWatch> weak) {
    watch.timer.expires_at(at);
    watch.timer.async_wait(WatchExpired{std::move(weak)});
    watch.armed = true;
}

// A request's hold on the watch, from its write to its end (also when it is abandoned).
class WatchedRequest {
public:
    WatchedRequest(const std::shared_ptr<IpcLineWatch>& watch, win::PipeSocket& socket) : watch_(*watch) {
        std::lock_guard lock(watch_.mutex);
        watch_.socket = &socket;
        watch_.timed_out = false;
        watch_.last_line = std::chrono::steady_clock::now();
        if (!watch_.armed) arm(watch_, watch_.last_line + ipc_line_timeout, watch);
    }
    WatchedRequest(const WatchedRequest&) = delete;
    WatchedRequest& operator=(const WatchedRequest&) = delete;
    ~WatchedRequest() {
        std::lock_guard lock(watch_.mutex);
        watch_.socket = nullptr;
    }
    void line_arrived() {
        std::lock_guard lock(watch_.mutex);
        watch_.last_line = std::chrono::steady_clock::now();
        watch_.timed_out = false;
    }

private:
    IpcLineWatch& watch_;  // the connection's, which outlives every request on it
};

bool watch_timed_out(IpcLineWatch& watch) {
    std::lock_guard lock(watch.mutex);
    return watch.timed_out;
}

}  // namespace

void write_compact_json(std::string& out, const json::value& value) {
    switch (value.kind()) {
        case json::kind::double_: write_double(out, value.get_double()); break;
        case json::kind::int64: write_integer(out, value.get_int64()); break;
        case json::kind::uint64: write_integer(out, value.get_uint64()); break;
        case json::kind::bool_: out += value.get_bool() ? "true" : "false"; break;
        case json::kind::null: out += "null"; break;
        case json::kind::string: {
            const json::string& text = value.get_string();
            wjson::append_quoted(out, std::string_view(text.data(), text.size()));
            break;
        }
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
                wjson::append_quoted(out, std::string_view(kv.key().data(), kv.key().size()));
                out += ':';
                write_compact_json(out, kv.value());
            }
            out += '}';
            break;
        }
    }
}

std::string mpv_pipe_path(std::string_view name) {
    if (name.starts_with(win::pipe_prefix)) return std::string(name);
    return std::string(win::pipe_prefix) + std::string(name);
}

MpvIpcConnection::MpvIpcConnection(win::PipeSocket socket)
    : socket_(std::move(socket)),
      read_buffer_(ipc_read_buffer_size),
      watch_(std::make_shared<IpcLineWatch>(socket_.get_executor())) {
    // A request line is written at once where the socket takes it (nearly always), with no
    // completion to wait for; the rest, if any, asynchronously.
    boost::system::error_code ignored;
    socket_.non_blocking(true, ignored);
    request_.reserve(ipc_request_buffer_size);
}

async::Task<Result<MpvIpcConnection>> connect_mpv_pipe(std::string name) {
    co_return co_await connect_mpv_pipe(std::move(name), {});
}

async::Task<Result<MpvIpcConnection>> connect_mpv_pipe(std::string name, std::function<bool()> server_gone) {
    const std::string path = mpv_pipe_path(name);
    auto executor = co_await asio::this_coro::executor;
    for (int attempt = 0; attempt < ipc_connect_attempts; ++attempt) {
        auto socket = win::open_pipe_client(executor, path);
        if (socket) co_return MpvIpcConnection(std::move(*socket));
        if (!retried_connect_error(socket.error().code))
            co_return failf("connect mpv pipe failed: {}", socket.error().message);
        if (server_gone && server_gone()) co_return fail("mpv exited before its pipe was ready");
        co_await async::sleep_for(ipc_connect_pause);
    }
    co_return fail("mpv pipe connect timeout");
}

// The reading and writing of one connection; a request's whole way, from the lock to the
// reply, is one coroutine.
struct IpcExchange {
    enum class Took { line, need_more, too_long };

    // The next whole line of the read buffer, up to and including its line feed: a view of the
    // read buffer when the line is whole in it, else of line_, where the start of a line that
    // ended a read waits for its rest. Too long: the connection is broken.
    static Took take_line(MpvIpcConnection& c, std::string_view& line) {
        const char* begin = c.read_buffer_.data() + c.read_begin_;
        const char* end = c.read_buffer_.data() + c.read_end_;
        const char* nl = std::find(begin, end, '\n');
        if (nl == end) {
            if (begin != end) {
                if (c.line_complete_) c.line_.clear();
                c.line_complete_ = false;
                c.line_.append(begin, end);
            }
            c.read_begin_ = c.read_end_;
            if (!c.line_complete_ && c.line_.size() > ipc_max_line_length) {
                c.line_complete_ = true;
                c.broken_ = fmt::format("mpv read failed: line longer than {} bytes", ipc_max_line_length);
                return Took::too_long;
            }
            return Took::need_more;
        }
        c.read_begin_ += static_cast<std::size_t>(nl + 1 - begin);
        if (c.line_complete_) {
            line = std::string_view(begin, static_cast<std::size_t>(nl + 1 - begin));
            return Took::line;
        }
        c.line_.append(begin, nl + 1);
        c.line_complete_ = true;
        line = c.line_;
        return Took::line;
    }

    // At the end of the stream: the start of a line still held is a last line of its own.
    static bool take_last_line(MpvIpcConnection& c, std::string_view& line) {
        if (c.line_complete_) return false;
        c.line_complete_ = true;
        line = c.line_;
        return true;
    }

    enum class Read { more, ended, failed, cancelled };
    static Read took_read(MpvIpcConnection& c, const boost::system::error_code& ec, std::size_t n) {
        if (ec == asio::error::eof) return Read::ended;
        if (ec == asio::error::operation_aborted) return Read::cancelled;
        if (ec) {
            c.broken_ = fmt::format("mpv read failed: {}", io_error_text(ec));
            return Read::failed;
        }
        c.read_begin_ = 0;
        c.read_end_ = n;
        return Read::more;
    }

    // The request under `lock` (none: the caller holds the connection).
    template <class Command>
    static async::Task<Result<json::value>> request(MpvIpcConnection& c, async::FifoMutex* lock, Command command) {
        async::FifoMutex::Guard guard;
        if (lock) {
            guard = lock->try_lock();
            if (!guard.owns_lock()) guard = co_await lock->lock();
        }
        const std::uint64_t id = c.next_request_id++;
        if (c.broken_) co_return fail(*c.broken_);
        c.request_.clear();
        c.request_ += "{\"command\":";
        command(c.request_);
        c.request_ += ",\"request_id\":";
        write_integer(c.request_, id);
        c.request_ += "}\n";

        // The write is never cut short by a cancellation: half a line would garble the stream
        // for every later request.
        boost::system::error_code wec;
        std::size_t written = c.socket_.write_some(asio::buffer(c.request_), wec);
        if (wec == asio::error::would_block || wec == asio::error::try_again) {
            wec = {};
            written = 0;
        }
        if (!wec && written < c.request_.size()) {
            auto [rest, n] = co_await asio::async_write(
                c.socket_, asio::buffer(c.request_.data() + written, c.request_.size() - written),
                asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
            wec = rest;
            written += n;
        }
        if (wec || written != c.request_.size()) {
            c.broken_ = wec ? fmt::format("mpv write failed: {}", io_error_text(wec))
                            : std::string("mpv write failed: failed to write whole buffer");
            co_return fail(*c.broken_);
        }

        WatchedRequest watched(c.watch_, c.socket_);
        for (;;) {
            std::string_view line;
            const Took took = take_line(c, line);
            if (took == Took::too_long) co_return fail(*c.broken_);
            if (took == Took::need_more) {
                // Half a line read before the time-out stays for the next request, which goes on with it.
                if (watch_timed_out(*c.watch_)) co_return fail(std::string(kMpvIpcTimeout));
                auto [ec, n] = co_await c.socket_.async_read_some(asio::buffer(c.read_buffer_),
                                                                  asio::as_tuple(asio::use_awaitable));
                switch (took_read(c, ec, n)) {
                    case Read::more: continue;
                    case Read::failed: co_return fail(*c.broken_);
                    case Read::cancelled:
                        if (watch_timed_out(*c.watch_)) co_return fail(std::string(kMpvIpcTimeout));
                        throw boost::system::system_error(ec);
                    case Read::ended: break;
                }
                if (!take_last_line(c, line)) {
                    c.broken_ = "mpv ipc closed";
                    co_return fail(*c.broken_);
                }
            }
            watched.line_arrived();
            if (!valid_text(line)) co_return fail("mpv read failed: stream did not contain valid UTF-8");
            if (auto reply = reply_to(line, id)) co_return std::move(*reply);
        }
    }

    static async::Task<Result<std::optional<json::object>>> next_event(MpvIpcConnection& c) {
        if (c.broken_) co_return fail(*c.broken_);
        for (;;) {
            std::string_view line;
            const Took took = take_line(c, line);
            if (took == Took::too_long) co_return fail(*c.broken_);
            if (took == Took::need_more) {
                auto [ec, n] = co_await c.socket_.async_read_some(asio::buffer(c.read_buffer_),
                                                                  asio::as_tuple(asio::use_awaitable));
                switch (took_read(c, ec, n)) {
                    case Read::more: continue;
                    case Read::failed: co_return fail(*c.broken_);
                    case Read::cancelled: throw boost::system::system_error(ec);
                    case Read::ended: break;
                }
                if (!take_last_line(c, line)) co_return std::nullopt;
            }
            // A line that is no UTF-8 is skipped: the stream goes on.
            if (!valid_text(line) || line.find("\"event\"") == std::string_view::npos) continue;
            boost::system::error_code ec;
            json::value v = json::parse(json::string_view(line.data(), line.size()), ec);
            if (ec || !v.is_object() || !v.get_object().contains("event")) continue;
            co_return std::move(v.get_object());
        }
    }
};

// The commands are named before they go into the coroutine: see core/async/runtime.hpp.
async::Task<Result<json::value>> mpv_ipc_request(MpvIpcConnection& c, json::array command) {
    ArrayCommand named{std::move(command)};
    return IpcExchange::request(c, nullptr, std::move(named));
}

async::Task<Result<std::optional<json::object>>> read_mpv_event(MpvIpcConnection& c) {
    return IpcExchange::next_event(c);
}

async::Task<Result<json::value>> mpv_command(LockedMpvConnection& connection, json::array command) {
    ArrayCommand named{std::move(command)};
    return IpcExchange::request(connection.connection(), &connection.lock(), std::move(named));
}

async::Task<Status> mpv_set_property(LockedMpvConnection& connection, std::string name, json::value value) {
    SetPropertyCommand named{std::move(name), std::move(value)};
    auto r = co_await IpcExchange::request(connection.connection(), &connection.lock(), std::move(named));
    if (!r) co_return fail(r.error());
    co_return Status{};
}

async::Task<Result<json::value>> mpv_get_property(LockedMpvConnection& connection, std::string name) {
    GetPropertyCommand named{std::move(name)};
    return IpcExchange::request(connection.connection(), &connection.lock(), std::move(named));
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
