/*
 * Runs a server that takes JSON lines from other processes. An accept loop admits clients, and
 * each client gets a reader task and an event task that share one connection object. Received
 * bytes pass through the line framer, a complete line is parsed and dispatched, and its reply is
 * written before the next line is looked at. Hub events go out between replies under the same
 * write lock. A shared connection count and byte total bound what the clients hold together, and a
 * connection gives its part back when its coroutine ends.
 */
#include "app/control/control_server.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <exception>
#include <memory>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "app/control/control_methods.hpp"
#include "core/async/fifo_mutex.hpp"
#include "core/json/json.hpp"
#include "base/log.hpp"
#include "platform/win/named_pipe.hpp"

namespace tirvane_wallpaper_lib::control {

namespace asio = boost::asio;
namespace wlog = base::log;
namespace wjson = wallpaper_core::json;
using wallpaper_core::async::Task;

// ---- lines

void LineFramer::feed(std::string_view bytes) {
    // Once all bytes are handed out, the buffer can start again at 0. `scan_` needs no reset here,
    // because it is already 0 whenever nothing is pending.
    if (start_ == buffer_.size()) {
        // A long line's storage goes with it, so an idle client holds little.
        if (buffer_.capacity() > (std::size_t{256} << 10))
            std::string().swap(buffer_);
        else
            buffer_.clear();
        start_ = 0;
    } else if (start_ > (std::size_t{64} << 10) && start_ > buffer_.size() / 2) {
        // The used part is cut off only when it is over 64 KiB and over half of the buffer, so an
        // erase moves fewer bytes than it frees. With 100 KiB used of 150 KiB, the last 50 KiB
        // move to the front. `scan_` counts from `start_`, so it stays right.
        buffer_.erase(0, start_);
        start_ = 0;
    }
    buffer_.append(bytes);
}

// Hands out at most one line per call. With "ab\r\ncd" buffered, the first call finds the line end
// at 3, returns "ab" and sets `start_` to 4. The second returns NeedMore with `scan_` at 2, so the
// search after the next `feed` begins behind "cd" and does not read a long line again from its
// start.
LineFramer::Next LineFramer::next() {
    if (failed_) return {Kind::End, {}};
    const std::size_t pos = buffer_.find('\n', start_ + scan_);
    if (pos == std::string::npos) {
        const std::size_t pending = buffer_.size() - start_;
        // An unfinished line is refused as soon as it passes the limit, without waiting for its
        // end; exactly `max_line_` bytes still pass. `failed_` makes later calls return End.
        if (pending > max_line_) {
            failed_ = true;
            return {Kind::TooLong, {}};
        }
        scan_ = pending;
        if (!ended_) return {Kind::NeedMore, {}};
        if (pending == 0) return {Kind::End, {}};
        // The stream ended without a line end, so the rest becomes one last line. The call after
        // this one finds nothing pending and returns End.
        Next last{Kind::Line, buffer_.substr(start_)};
        start_ = buffer_.size();
        scan_ = 0;
        return last;
    }
    // A line can pass the limit and get its end within the same `feed`, so the check above alone
    // would miss it. The length still includes a "\r" that is removed below.
    if (pos - start_ > max_line_) {
        failed_ = true;
        return {Kind::TooLong, {}};
    }
    Next line{Kind::Line, buffer_.substr(start_, pos - start_)};
    if (!line.line.empty() && line.line.back() == '\r') line.line.pop_back();
    start_ = pos + 1;
    scan_ = 0;
    return line;
}

// An empty line counts as blank too, since the search then finds nothing.
bool is_blank_line(std::string_view line) {
    return line.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

namespace {

// A missing id is written as null. Replies put the id first, and `with_raw_id` relies on that: it
// looks for it at the very start of the text.
void write_id(wjson::Writer& w, const std::optional<boost::json::value>& id) {
    w.key("id");
    if (id)
        wjson::write_value(w, *id);
    else
        w.null();
}

}  // namespace

std::string error_reply(const std::optional<boost::json::value>& id, std::string_view message) {
    wjson::TextWriter w(wjson::Layout::compact);
    w.begin_object();
    write_id(w, id);
    w.key("error");
    w.string(message);
    w.end_object();
    return w.take();
}

std::string result_reply(const std::optional<boost::json::value>& id, const boost::json::value& result) {
    wjson::TextWriter w(wjson::Layout::compact);
    w.begin_object();
    write_id(w, id);
    w.key("result");
    wjson::write_value(w, result);
    w.end_object();
    return w.take();
}

std::string event_line(const HubEvent& event) {
    wjson::TextWriter w(wjson::Layout::compact);
    w.begin_object();
    w.key("event");
    w.string(event.name);
    w.key("data");
    wjson::write_value(w, event.payload);
    w.end_object();
    return w.take();
}

// Wrong shapes are not reported here. A line such as [1] gives a request with no id and an empty
// method, which `answer` still passes to the dispatcher, so the refusal has to come from there.
Request read_request(const boost::json::value& line) {
    Request r;
    const auto* o = line.if_object();
    if (!o) return r;
    if (const auto* id = o->if_contains("id")) r.id = *id;
    if (const auto* m = o->if_contains("method"); m && m->is_string()) r.method = std::string(m->get_string());
    if (const auto* p = o->if_contains("params")) r.params = *p;
    return r;
}

// ---- one connection

namespace {

// What all connections of one server hold together: their number and their unread bytes.
struct SharedLimits {
    explicit SharedLimits(const ServerLimits& l) : limits(l) {}
    ServerLimits limits;
    std::atomic<std::size_t> connections{0};
    std::atomic<std::size_t> pending{0};

    // Moves a connection's share from `held` to `wanted` bytes; false when that would pass
    // the limit (the share stays as it was).
    bool hold(std::size_t& held, std::size_t wanted) {
        // Shrinking cannot fail: with 100 held and 40 wanted, 60 go back to the total. This is
        // also how `Share` returns the rest at its end, by asking for 0.
        if (wanted <= held) {
            pending.fetch_sub(held - wanted);
            held = wanted;
            return true;
        }
        const std::size_t more = wanted - held;
        // Check and addition must be one step, or two connections could both fit into the same
        // free space. When another change gets in between, the exchange loads the new total into
        // `now` and the limit is checked again.
        std::size_t now = pending.load();
        do {
            if (now + more > limits.max_pending_input) return false;
        } while (!pending.compare_exchange_weak(now, now + more));
        held = wanted;
        return true;
    }
};
using SharedLimitsPtr = std::shared_ptr<SharedLimits>;

// A connection's place in the count and its share of the unread bytes, given back at its end.
struct Share {
    explicit Share(SharedLimitsPtr l) : limits(std::move(l)) {}
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    // `serve` raised the connection count before it started the coroutine, so the count is only
    // lowered here. That makes one `Share` per counted connection a rule.
    ~Share() {
        limits->hold(held, 0);
        limits->connections.fetch_sub(1);
    }
    SharedLimitsPtr limits;
    std::size_t held = 0;
};

// Both tasks of a connection run on the pipe's one thread: the request reader and the event
// pusher. Whoever writes holds `write_lock` from the first byte to the flush, so lines never mix;
// the reader holds it from a request's arrival to its reply, so events wait meanwhile.
struct Connection {
    Connection(win::PipeSocket s, asio::any_io_executor ex) : socket(std::move(s)), stop(std::move(ex)) {
        // The timer is never meant to run out. It serves as a signal: `close` cancels it, which
        // ends the wait in `push_events`.
        stop.expires_at(asio::steady_timer::time_point::max());
    }
    win::PipeSocket socket;
    wallpaper_core::async::FifoMutex write_lock;
    asio::steady_timer stop;
    bool closed = false;

    // The write lock, taken at once when it is free (nearly always): no waiter is made then.
    Task<wallpaper_core::async::FifoMutex::Guard> hold_writes() {
        auto guard = write_lock.try_lock();
        if (!guard.owns_lock()) guard = co_await write_lock.lock();
        co_return guard;
    }

    // Either task may call this, and a second call does nothing. The flag is set before the cancel
    // and the socket calls, so a task woken by them already sees the connection as closed. Closing
    // the socket also ends a read or write that the other task still waits for.
    void close() {
        if (closed) return;
        closed = true;
        stop.cancel();
        boost::system::error_code ignored;
        socket.shutdown(win::PipeSocket::shutdown_both, ignored);
        socket.close(ignored);
    }

    // Writes one line; false (after the log) when the client is gone. Writes never raise
    // SIGPIPE: Asio sends with MSG_NOSIGNAL.
    Task<bool> write_line(std::string text) {
        if (closed) co_return false;
        text.push_back('\n');
        // Most lines fit the socket's buffer: written at once, with no completion to wait for.
        boost::system::error_code ec;
        std::size_t done = 0;
        if (!socket.non_blocking()) socket.non_blocking(true, ec);
        // May take only part of the line: if 4,096 of 10,000 bytes fit, `done` is 4,096 and the
        // remaining 5,904 go through `async_write` below.
        if (!ec) done = socket.write_some(asio::buffer(text), ec);
        // A full socket buffer is no failure. The error is cleared and, with `done` still 0, the
        // whole line takes the waiting path.
        if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
        if (!ec && done < text.size()) {
            auto [rest, n] = co_await asio::async_write(socket, asio::buffer(text.data() + done, text.size() - done),
                                                        asio::as_tuple(asio::use_awaitable));
            (void)n;
            ec = rest;
        }
        if (ec) {
            wlog::debug(kControlLogTarget, "control connection closed: {}", ec.message());
            co_return false;
        }
        co_return true;
    }
};

namespace {

// The end of the JSON value that starts at `at` in a line known to be valid JSON.
std::size_t skip_value(std::string_view s, std::size_t at) {
    // Brackets are only counted outside strings, so the "}" in {"a":"}"} does not end the object.
    // For {"id":12,"m":1} and a start at 6, the scan stops at the comma at 8.
    int depth = 0;
    bool in_string = false;
    for (; at < s.size(); ++at) {
        const char c = s[at];
        if (in_string) {
            // Steps over the escaped character, so \" does not end the string.
            if (c == '\\') ++at;
            else if (c == '"') {
                in_string = false;
                if (depth == 0) return at + 1;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            // At depth 0 this bracket belongs to the enclosing object or array: in {"id":7} the
            // number ends just before it.
            if (depth == 0) return at;
            if (--depth == 0) return at + 1;
        } else if (depth == 0 && (c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n')) {
            return at;
        }
    }
    return at;
}

// The text of the last top-level "id" member of a valid JSON object line, as it was written.
std::optional<std::string_view> raw_id_text(std::string_view s) {
    constexpr std::string_view ws = " \t\r\n";
    std::size_t at = s.find_first_not_of(ws);
    if (at == std::string_view::npos || s[at] != '{') return std::nullopt;
    std::optional<std::string_view> found;
    // Walks key, colon, value and comma of the outer object. `skip_value` passes over a nested
    // object as a whole, so an "id" inside "params" is not taken for the request's own.
    for (++at;;) {
        at = s.find_first_not_of(ws, at);
        if (at == std::string_view::npos || s[at] != '"') return found;
        const std::size_t key_end = skip_value(s, at);
        const std::string_view key = s.substr(at, key_end - at);
        at = s.find_first_not_of(ws, key_end);
        if (at == std::string_view::npos || s[at] != ':') return found;
        at = s.find_first_not_of(ws, at + 1);
        if (at == std::string_view::npos) return found;
        const std::size_t end = skip_value(s, at);
        // The key is compared with its quotes, as it stands in the text. The search goes on after
        // a match, so a later duplicate replaces it.
        if (key == "\"id\"") found = s.substr(at, end - at);
        at = s.find_first_not_of(ws, end);
        if (at == std::string_view::npos || s[at] != ',') return found;
        ++at;
    }
}

// A reply whose id is written as the request wrote it: a number beyond 64 bits read as a double
// would otherwise come back in another form.
std::string with_raw_id(std::string reply, const std::optional<std::string_view>& raw) {
    constexpr std::string_view null_id = R"({"id":null)";
    // Only a null id is replaced, which is why `answer` clears the id before it builds the reply.
    // With the raw text 1.50, {"id":null,"result":1} becomes {"id":1.50,"result":1}.
    if (!raw || !reply.starts_with(null_id)) return reply;
    return std::string(R"({"id":)") + std::string(*raw) + reply.substr(null_id.size());
}

}  // namespace

// Turns a failure into an error reply: a line that does not parse, an error result from the
// method, or a standard exception it throws. The connection can then go on with the next line. A
// parse error is answered with a null id, as no id could be read.
Task<std::string> answer(const Dispatcher& dispatch, std::string line, AfterReply& after) {
    auto parsed = wjson::parse(line);
    if (!parsed) co_return error_reply(std::nullopt, fmt::format("bad request: {}", parsed.error().message()));
    Request request = read_request(*parsed);
    std::optional<std::string_view> raw;
    // Other id types are written back from the parsed value, so the second walk over the text is
    // made for doubles only. `raw` points into `line`, which must therefore stay unchanged until
    // the reply is built.
    if (request.id && request.id->is_double()) raw = raw_id_text(line);
    if (raw) request.id.reset();
    base::Result<boost::json::value> result = base::fail("dispatch failed");
    try {
        result = co_await dispatch(std::move(request.method), std::move(request.params), after);
    } catch (const std::exception& e) {
        result = base::fail(e.what());
    }
    if (!result) co_return with_raw_id(error_reply(request.id, result.error().message()), raw);
    co_return with_raw_id(result_reply(request.id, *result), raw);
}

// Works through the buffered lines before it reads again, so several requests that arrive in one
// read are answered in order. Returning ends the connection, because `control_connection` closes
// it next. `share` is a reference into that caller, which waits for this coroutine.
Task<void> read_requests(std::shared_ptr<Connection> c, Dispatcher dispatch, Share& share) {
    LineFramer framer;
    std::array<char, 8192> buf{};
    for (;;) {
        auto next = framer.next();
        // Taken after `next`, so a line just handed out no longer counts and only the bytes still
        // in the framer do. If the total has no room, the client gets one error line and is
        // dropped.
        if (!share.limits->hold(share.held, framer.pending())) {
            auto guard = co_await c->hold_writes();
            (void)co_await c->write_line(error_reply(std::nullopt, "bad request: too much unread input"));
            wlog::debug(kControlLogTarget, "control connection closed: too much unread input");
            co_return;
        }
        switch (next.kind) {
            case LineFramer::Kind::NeedMore: {
                auto [ec, n] =
                    co_await c->socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
                if (ec == asio::error::eof) {
                    // End of input is not the end of work: the framer may still hold a last line
                    // without "\n", which is answered before End comes.
                    framer.finish();
                } else if (ec) {
                    if (!c->closed) wlog::debug(kControlLogTarget, "control connection closed: {}", ec.message());
                    co_return;
                } else {
                    framer.feed(std::string_view(buf.data(), n));
                }
                continue;
            }
            case LineFramer::Kind::End: co_return;
            case LineFramer::Kind::TooLong: {
                auto guard = co_await c->hold_writes();
                (void)co_await c->write_line(error_reply(std::nullopt, "bad request: line too long"));
                wlog::debug(kControlLogTarget, "control connection closed: line too long");
                co_return;
            }
            case LineFramer::Kind::Line: break;
        }
        // Checked before parsing, and the connection ends without a reply.
        if (!wjson::is_valid_utf8(next.line)) {
            wlog::debug(kControlLogTarget, "control connection closed: stream did not contain valid UTF-8");
            co_return;
        }
        if (is_blank_line(next.line)) continue;
        // The guard lives until the end of this loop pass, so it covers the method, the reply and
        // the `after` step.
        auto guard = co_await c->hold_writes();
        AfterReply after;
        std::string reply = co_await answer(dispatch, std::move(next.line), after);
        const bool written = co_await c->write_line(std::move(reply));
        // Comes before the check of `written`, so that a client that has gone does not cancel what
        // the method left to do.
        if (after) after();
        if (!written) co_return;
    }
}

Task<void> push_events(std::shared_ptr<Connection> c, std::shared_ptr<HubReceiver> rx) {
    using namespace asio::experimental::awaitable_operators;
    for (;;) {
        // Waits for whichever comes first, the next event at index 0 or the cancelled timer at
        // index 1. Without the timer, this task would stay asleep on a quiet hub after the client
        // had left, and would keep the connection object alive.
        auto got = co_await (rx->recv() || c->stop.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (got.index() == 1 || c->closed) co_return;
        HubReceived r = std::move(std::get<0>(got));
        switch (r.kind) {
            case HubReceived::Kind::Lagged:
                wlog::debug(kControlLogTarget, "control client lagged {} events", r.lagged);
                continue;
            case HubReceived::Kind::Closed:
            case HubReceived::Kind::Empty:
                // With no more events to come, the whole connection ends: closing the socket also
                // wakes the reader out of its read.
                c->close();
                co_return;
            case HubReceived::Kind::Event: break;
        }
        auto guard = co_await c->hold_writes();
        // The connection may have closed while this task waited for the lock; `write_line` then
        // returns false without touching the socket.
        if (!co_await c->write_line(event_line(r.event))) {
            c->close();
            co_return;
        }
    }
}

Task<void> control_connection(win::PipeSocket socket, EventHubPtr hub, Dispatcher dispatch,
                              SharedLimitsPtr limits) {
    // Created first, so that the count and the bytes are given back however the coroutine ends.
    Share share(std::move(limits));
    auto ex = co_await asio::this_coro::executor;
    auto c = std::make_shared<Connection>(std::move(socket), ex);
    std::shared_ptr<HubReceiver> rx = hub->subscribe();
    // The pusher gets its own reference to the connection and runs on the same executor as the
    // reader, so the two never run at the same moment.
    asio::co_spawn(ex, push_events(c, std::move(rx)), asio::detached);
    co_await read_requests(c, std::move(dispatch), share);
    c->close();
}

// These two codes mean that the acceptor itself was cancelled or closed, so trying again could not
// succeed. Other errors are taken as passing.
bool retryable_accept_error(const boost::system::error_code& ec) {
    return ec != asio::error::operation_aborted && ec != asio::error::bad_descriptor;
}

// The pipe's own thread. On it a request is read, answered and written without a hand-off: on a
// runtime of several threads every wake-up of the socket and every write's completion passes to
// another thread, which costs more than the round trip itself. Never destroyed, as the runtime.
asio::any_io_executor pipe_executor() {
    struct PipeThread {
        asio::io_context io{1};
        // Without this guard, `run` would return as soon as no work was queued, and the thread
        // would end before the first connection.
        asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
        PipeThread() { std::thread([this] { io.run(); }).detach(); }
    };
    // A function-local static is set up once, even when several threads call at the same time, so
    // there is one such thread in the process.
    static auto* thread = new PipeThread();
    return thread->io.get_executor();
}

// Loops over accepted clients and returns only with an error: the pipe could not be created, the
// acceptor ended, or the retry wait was broken off. Refusing a single client never ends the loop.
Task<base::Status> serve(std::string pipe_name, EventHubPtr hub, Dispatcher dispatch,
                         std::function<void()> on_listening, ServerLimits limits) {
    auto ex = co_await asio::this_coro::executor;
    auto acceptor = win::create_pipe_server(ex, pipe_name);
    if (!acceptor) co_return base::fail(acceptor.error().message);
    if (on_listening) on_listening();
    const auto own_uid = static_cast<std::uint32_t>(::geteuid());
    auto shared = std::make_shared<SharedLimits>(limits);
    asio::steady_timer retry(ex);
    bool accept_failing = false;
    bool refusing = false;
    for (;;) {
        auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
        // A client that came and went before it was taken counts as served.
        if (ec == asio::error::connection_aborted) continue;
        if (ec && !retryable_accept_error(ec)) co_return base::fail(ec.message());
        if (ec) {
            // Out of file descriptors, mostly: the client waits in the backlog until some close.
            if (!accept_failing) wlog::warn(kControlLogTarget, "control pipe cannot take a client: {}", ec.message());
            // Only the first failure in a row is logged. The pause keeps the loop from spinning,
            // since an accept that fails for lack of descriptors would fail again at once.
            accept_failing = true;
            retry.expires_after(limits.accept_retry);
            auto [waited] = co_await retry.async_wait(asio::as_tuple(asio::use_awaitable));
            if (waited) co_return base::fail(waited.message());
            continue;
        }
        accept_failing = false;
        auto peer = win::pipe_peer_credentials(socket);
        // Unreadable credentials count as a foreign user, so the client is refused in that case
        // too.
        if (!peer || peer->uid != own_uid) {
            wlog::warn(kControlLogTarget, "control pipe refused a client of another user (uid {})",
                       peer ? std::to_string(peer->uid) : peer.error().message);
            boost::system::error_code ignored;
            socket.close(ignored);
            continue;
        }
        if (shared->connections.load() >= limits.max_connections) {
            if (!refusing)
                wlog::warn(kControlLogTarget, "control pipe refused clients over {} connections",
                           limits.max_connections);
            // One warning covers a whole run of refusals; it is armed again once a client is
            // taken. With the default limit, the 257th client at a time is closed.
            refusing = true;
            boost::system::error_code ignored;
            socket.close(ignored);
            continue;
        }
        refusing = false;
        // Counted here and not in the coroutine, so the next pass of the loop already sees this
        // client, whenever its coroutine begins to run.
        shared->connections.fetch_add(1);
        asio::co_spawn(ex, control_connection(std::move(socket), hub, dispatch, shared), asio::detached);
    }
}

}  // namespace

// ---- the server

Task<base::Status> serve_control_pipe(std::string pipe_name, EventHubPtr hub, Dispatcher dispatch,
                                      std::function<void()> on_listening, ServerLimits limits) {
    // Moves the server onto the pipe's thread while the caller waits on its own executor and gets
    // the final status there.
    co_return co_await asio::co_spawn(
        pipe_executor(),
        serve(std::move(pipe_name), std::move(hub), std::move(dispatch), std::move(on_listening), limits),
        asio::use_awaitable);
}

namespace {

Task<base::Result<boost::json::value>> run_method(std::weak_ptr<webview::AppCore> app, std::string method,
                                                  boost::json::value params, AfterReply& after) {
    // The strong reference lasts until the method has finished, so the app cannot go away in the
    // middle of a call. After the app's end, requests get an error reply.
    auto core = app.lock();
    if (!core) co_return base::fail("the application has ended");
    co_return co_await dispatch_method(webview::AppHandle(std::move(core)), std::move(method), std::move(params),
                                       &after);
}

}  // namespace

Task<void> control_server_loop(webview::AppHandle app, EventHubPtr hub) {
    // Nothing ends the server with the app: it holds the app only while a method runs.
    Dispatcher dispatch = [weak = std::weak_ptr<webview::AppCore>(app.core())](
                              std::string method, boost::json::value params, AfterReply& after) {
        // The lambda is no coroutine itself: it hands a copy of the weak pointer to `run_method`,
        // whose frame owns it. A coroutine lambda would read its capture through the lambda
        // object, which would then have to outlive the call.
        return run_method(weak, std::move(method), std::move(params), after);
    };
    // The parameter lives as long as this coroutine, so keeping the handle would hold the app for
    // the server's whole life.
    app = {};
    auto listening = [] { wlog::info(kControlLogTarget, "control pipe listening: {}", kPipeName); };
    auto ended = co_await serve_control_pipe(std::string(kPipeName), std::move(hub), std::move(dispatch), listening);
    if (!ended) wlog::error(kControlLogTarget, "control pipe server exited: {}", ended.error().chain());
}

}  // namespace tirvane_wallpaper_lib::control
