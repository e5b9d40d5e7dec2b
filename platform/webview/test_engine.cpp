/*
 * Plays a browser engine in memory, so that an application can be driven and watched by tests.
 * Commands from the application arrive through Backend and are written as text or values into one
 * PageState per window label, under the engine's mutex, and a condition variable wakes tests that
 * wait on them. Traffic the other way, such as page loads, requests and window events, goes
 * through EngineHost as a real engine's would. Loads, late native handles and delayed destroys run
 * on a small thread pool; the other reports run on the caller's thread. The host is held by
 * reference and must outlive the engine.
 */
#include "platform/webview/test_engine.hpp"

#include <condition_variable>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>

#include "platform/webview/engine_host.hpp"

namespace webview {

namespace {

// A 1x1 transparent PNG for captures.
constexpr unsigned char tiny_png_bytes[] = {137,80,78,71,13,10,26,10,0,0,0,13,73,72,68,82,0,0,0,1,0,0,0,1,8,6,0,0,0,31,21,196,137,0,0,0,11,73,68,65,84,120,156,99,96,0,2,0,0,5,0,1,122,94,171,63,0,0,0,0,73,69,78,68,174,66,96,130};
// The length is given because the bytes contain zeros: built as a C string, the text would end
// after the first 8 bytes.
const std::string tiny_png(reinterpret_cast<const char*>(tiny_png_bytes), sizeof tiny_png_bytes);

// Backend keeps a reference to the engine, so its methods that reach into the engine are defined
// below, after the engine's full class.
class InProcessEngine;

// The application's handle on one window. The core is held weakly, so the backend does not keep
// its window alive; commands that record or report something lock it first and skip that once the
// window is gone.
class Backend : public WebviewBackend {
public:
    Backend(InProcessEngine& engine, std::shared_ptr<WebviewCore> core) : engine_(engine), core_(std::move(core)) {}
    void set_visible(bool v) override { op(v ? "show" : "hide"); }
    void destroy() override;
    void focus() override { op("set_focus"); }
    void set_minimized(bool m) override { op(m ? "minimize" : "unminimize"); }
    void set_maximized(bool m) override { op(m ? "maximize" : "unmaximize"); }
    void start_dragging() override { op("start_dragging"); }
    void set_title(const std::string& t) override { op("set_title " + t); }
    void set_geometry(std::optional<Position> p, std::optional<Size> s) override;
    // The minimum is only recorded; set_geometry does not hold later sizes to it.
    void set_min_size(std::optional<Size> s) override {
        op(s ? fmt::format("set_min_size {}x{}", s->width, s->height) : "set_min_size none");
    }
    void center() override { op("center"); }
    void set_ignore_cursor_events(bool i) override { op(fmt::format("set_ignore_cursor_events {}", i)); }
    void navigate(const std::string& url) override;
    void reload() override;
    void evaluate(const std::string& script, std::function<void(Result<Json>)> done) override;
    void set_muted(bool m) override;
    // Answers before it returns, on the caller's thread and with the same image for any page.
    // `done` must be callable, since it is not tested here as it is in evaluate.
    void capture_png(std::function<void(Result<std::string>)> done) override { done(tiny_png); }
    void cookies(std::function<void(Result<std::vector<Cookie>>)> done) override;
    void delete_cookie(const Cookie& c, std::function<void(Status)> done) override;
    void deliver(const std::string& name, const Json& payload, const std::string& source,
                 const std::string& source_origin) override;

    void op(std::string what);

    InProcessEngine& engine_;
    std::weak_ptr<WebviewCore> core_;
};

// One object with two faces: the application sees the Engine, a test sees the TestEngine, and both
// work on the same pages and cookies.
class InProcessEngine : public webview::Engine, public TestEngine {
public:
    explicit InProcessEngine(EngineHost& host) : host_(host) {}
    // The pool must be joined here: pool_ is declared before the mutex and the maps, so these
    // would be destroyed first while queued jobs still use them.
    ~InProcessEngine() override { shutdown(); }

    Result<std::shared_ptr<WebviewBackend>> create(const std::shared_ptr<WebviewCore>& w) override {
        {
            std::lock_guard lock(mutex_);
            // Taken out and cleared under the lock, so one call of fail_next_build fails exactly
            // one build. This window then gets no page entry and no load.
            if (fail_next_) {
                auto e = std::move(*fail_next_);
                fail_next_.reset();
                return base::fail(e);
            }
            // Replaces what an earlier window with the same label left behind, so a reused label
            // starts with empty lists and no finished loads.
            pages_[w->label] = PageState{w->builder.url};
        }
        auto backend = std::make_shared<Backend>(*this, w);
        {
            std::lock_guard lock(w->mutex);
            w->visible = w->builder.visible;
            w->size = w->builder.size;
            if (w->builder.position) w->position = *w->builder.position;
        }
        // The native window appears after the configured delay, as a real one does.
        auto delay = native_delay_;
        // The id is taken here, on the calling thread, so ids follow the order of creation however
        // the pool runs the jobs. The job holds the core itself and sleeps before it takes the
        // core's mutex, which stays free during the delay.
        boost::asio::post(pool_, [w, delay, id = next_native_++] {
            std::this_thread::sleep_for(delay);
            std::lock_guard lock(w->mutex);
            // A window destroyed during the delay must not gain a native handle afterwards.
            if (!w->destroyed) w->native = id;
        });
        // With two pool threads the load can run while the job above still sleeps, so a page may
        // finish loading before its window has a native handle.
        if (auto_load_) {
            std::string url = w->builder.url;
            start_load(w, url);
        }
        return std::shared_ptr<WebviewBackend>(backend);
    }

    // Waits for the jobs already queued, delays included. The exchange lets the destructor follow
    // an explicit shutdown without a second join. It must not be called from a pool job, which
    // would wait for itself.
    void shutdown() override {
        if (!stopped_.exchange(true)) pool_.join();
    }

    // Runs `f` on the page's state under mutex_, so `f` must not call back into page, record or
    // cookie_jar. A label without an entry gets one. Waiters are woken after the lock is released,
    // so they can take it at once.
    void record(const std::string& label, const std::function<void(PageState&)>& f) {
        {
            std::lock_guard lock(mutex_);
            f(pages_[label]);
        }
        changed_.notify_all();
    }

    // A new load of a window supersedes the one still running, as in a browser: the older one
    // reports nothing more, so the pool's two threads never finish loads out of order.
    void start_load(const std::shared_ptr<WebviewCore>& w, const std::string& url) {
        std::uint64_t gen;
        {
            std::lock_guard lock(mutex_);
            // Numbered when the load is asked for, not when it runs. With two quick calls the
            // first gets 1 and the second 2; the job with 1 then finds 2 in the map and gives up.
            gen = ++load_generation_[w.get()];
        }
        boost::asio::post(pool_, [this, w, url, gen] { do_load(w, url, gen); });
    }

    // Runs on a pool thread: Started, the request if a scheme serves the url, then Finished. The
    // count rises only after the Finished report returns, so a test that waits for loads_finished
    // knows the host has been told.
    void do_load(const std::shared_ptr<WebviewCore>& w, const std::string& url, std::uint64_t gen) {
        // Check and report are one step under report_mutex_, so another load's report cannot fall
        // between them. mutex_ is let go before the host is called, because the application may
        // answer with calls that take it, such as a new navigation.
        auto report = [&](PageLoad stage) {
            std::lock_guard order(report_mutex_);
            {
                std::lock_guard lock(mutex_);
                if (load_generation_[w.get()] != gen) return false;
            }
            host_.report_page_load(w, stage, url);
            return true;
        };
        if (!report(PageLoad::Started)) return;
        record(w->label, [&](PageState& p) { p.url = url; });
        // The first test finds hosts followed by a path, the second a url that ends with the host.
        // Other urls are reported as started and finished with no request made and no status
        // recorded.
        if (url.find(".localhost/") != std::string::npos || url.ends_with(".localhost")) {
            Request r{"GET", url, {{"Accept", "text/html"}}, "", w->label};
            // Blocks this pool thread until the application answers, so an unanswered request also
            // holds up shutdown.
            auto response = fetch_core(w, std::move(r)).get();
            record(w->label, [&](PageState& p) { p.load_statuses.push_back(response.status); });
        }
        if (!report(PageLoad::Finished)) return;
        record(w->label, [&](PageState& p) { ++p.loads_finished; });
    }

    // Hands the request to the host and turns its responder into a future. The responder shares
    // the promise, so the answer may come after this returns and from another thread. It must come
    // once: a second set_value throws, and a promise dropped unanswered makes get() throw.
    std::future<Response> fetch_core(const std::shared_ptr<WebviewCore>& w, Request request) {
        auto promise = std::make_shared<std::promise<Response>>();
        auto future = promise->get_future();
        host_.handle_request(w, std::move(request), Responder([promise](Response r) {
            if (r.stream) {
                // Drain the stream as the engine would into the page.
                std::string all;
                char buf[65536];
                // A read may fill less than the buffer; only 0 ends the loop. The collected bytes
                // then replace the body, so callers meet a plain response whether or not it was
                // streamed.
                for (std::size_t n; (n = r.stream->read(buf, sizeof buf)) > 0;) all.append(buf, n);
                r.body = std::move(all);
                r.stream.reset();
            }
            promise->set_value(std::move(r));
        }));
        return future;
    }

    // An unknown label gives a ready 404 instead of an exception. The label in the request is
    // overwritten, so a test cannot speak for another window by accident.
    std::future<Response> fetch(const std::string& label, Request request) override {
        auto w = host_.find_window(label);
        if (!w) {
            std::promise<Response> p;
            p.set_value(Response{404, {}, "no such web view", nullptr});
            return p.get_future();
        }
        request.webview_label = label;
        return fetch_core(w, std::move(request));
    }

    // Sends the POST at once but reads the answer lazily: the deferred part runs inside the
    // caller's get(). A wait_for on the returned future therefore reports `deferred`, not `ready`.
    std::future<BridgeAnswer> bridge(const std::string& label, const std::string& origin, const std::string& path,
                                     const Json& body) {
        Request r{"POST", "http://ipc.localhost/" + path, {{"Origin", origin}, {"Content-Type", "text/plain"}},
                  boost::json::serialize(body), label};
        auto response = fetch(label, std::move(r));
        return std::async(std::launch::deferred, [response = std::move(response)]() mutable {
            auto res = response.get();
            boost::system::error_code ec;
            // An empty body becomes null and a body that is not JSON is kept as a string, so a
            // refusal with the plain text "denied" and status 403 gives ok = false and the value
            // "denied".
            Json v = res.body.empty() ? Json(nullptr) : boost::json::parse(res.body, ec);
            if (ec) v = Json(res.body);
            return BridgeAnswer{res.status >= 200 && res.status < 300, std::move(v)};
        });
    }

    std::future<BridgeAnswer> invoke(const std::string& label, const std::string& origin, const std::string& command,
                                     Json args) override {
        // Encoded so that the command stays one path segment: "a/b c" is sent as "a%2Fb%20c".
        return bridge(label, origin, "invoke/" + boost::urls::encode(command, boost::urls::pchars), args);
    }
    std::future<BridgeAnswer> emit(const std::string& label, const std::string& origin, const std::string& event,
                                   Json payload, const std::string& target) override {
        boost::json::object o{{"event", event}, {"payload", std::move(payload)}};
        // Left out rather than sent empty, so the receiver can tell an emit without a target by
        // the missing key.
        if (!target.empty()) o["target"] = target;
        return bridge(label, origin, "emit", o);
    }
    std::future<BridgeAnswer> listen(const std::string& label, const std::string& origin,
                                     const std::string& event) override {
        return bridge(label, origin, "listen", boost::json::object{{"event", event}});
    }
    std::future<BridgeAnswer> window_op(const std::string& label, const std::string& origin,
                                        const std::string& op) override {
        return bridge(label, origin, "window/" + op, boost::json::object{});
    }

    void load(const std::string& label, const std::string& url) override {
        // A label with no window is ignored, as in the other page events below.
        if (auto w = host_.find_window(label)) start_load(w, url);
    }
    void set_document_title(const std::string& label, const std::string& title) override {
        if (auto w = host_.find_window(label)) host_.report_title(w, title);
    }
    void request_close(const std::string& label) override {
        if (auto w = host_.find_window(label)) host_.report_window_event(w, WindowEvent{WindowEvent::Kind::CloseRequested});
    }
    void resize(const std::string& label, Size physical) override {
        if (auto w = host_.find_window(label)) {
            WindowEvent e{WindowEvent::Kind::Resized};
            e.size = physical;
            host_.report_window_event(w, e);
        }
    }
    void focus_changed(const std::string& label, bool focused) override {
        if (auto w = host_.find_window(label)) {
            WindowEvent e{WindowEvent::Kind::Focused};
            e.focused = focused;
            host_.report_window_event(w, e);
        }
    }
    // The future is filled when the application decides, which may be after this returns; an
    // unknown label counts as Deny.
    std::future<NewWindowResponse::Kind> request_new_window(const std::string& label, NewWindowRequest request) override {
        auto promise = std::make_shared<std::promise<NewWindowResponse::Kind>>();
        auto future = promise->get_future();
        auto w = host_.find_window(label);
        if (!w) {
            promise->set_value(NewWindowResponse::Kind::Deny);
            return future;
        }
        request.opener_label = label;
        // The request is copied into the callback because the caller's may be gone by then. For
        // Create with a builder, the page's url replaces the builder's, and a window that fails to
        // open is answered as Deny.
        host_.report_new_window(w, request, [this, promise, request](NewWindowResponse r) {
            if (r.kind == NewWindowResponse::Kind::Create && r.builder) {
                auto b = *r.builder;
                b.url = request.url;
                auto built = host_.open_window(std::move(b));
                promise->set_value(built ? r.kind : NewWindowResponse::Kind::Deny);
                return;
            }
            promise->set_value(r.kind);
        });
        return future;
    }

    void fail_next_build(std::string error) override {
        std::lock_guard lock(mutex_);
        fail_next_ = std::move(error);
    }
    void set_auto_load(bool on) override { auto_load_ = on; }
    // Both delays are read when a window is created or destroyed, so a change does not affect jobs
    // already queued.
    void set_native_delay(std::chrono::milliseconds d) override { native_delay_ = d; }
    void set_destroy_delay(std::chrono::milliseconds d) override { destroy_delay_ = d; }
    void set_cookies(std::vector<Cookie> cookies) override {
        std::lock_guard lock(mutex_);
        jar_ = std::move(cookies);
    }
    std::vector<Cookie> cookie_jar() const override {
        std::lock_guard lock(mutex_);
        return jar_;
    }
    PageState page(const std::string& label) const override {
        std::lock_guard lock(mutex_);
        auto it = pages_.find(label);
        return it == pages_.end() ? PageState{} : it->second;
    }
    // The predicate is tested first and again after wake-ups, with mutex_ held, so it should look
    // only at the state it is given. A label without a page counts as not yet, so a test may start
    // waiting before the window exists.
    bool wait_for(const std::string& label, const std::function<bool(const PageState&)>& pred,
                  std::chrono::milliseconds timeout) const override {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            auto it = pages_.find(label);
            return it != pages_.end() && pred(it->second);
        });
    }

    EngineHost& host_;
    boost::asio::thread_pool pool_{2};
    std::atomic<bool> stopped_{false};
    mutable std::mutex mutex_;  // guards pages_, jar_, fail_next_, load_generation_
    std::recursive_mutex report_mutex_;  // a load's check of its generation and its report, as one
    // Keyed by the core and not by its label, so a window that reuses a label does not share a
    // count with the earlier one.
    std::map<const WebviewCore*, std::uint64_t> load_generation_;
    mutable std::condition_variable changed_;
    std::map<std::string, PageState> pages_;
    std::vector<Cookie> jar_;
    std::optional<std::string> fail_next_;
    std::atomic<bool> auto_load_{true};
    std::chrono::milliseconds native_delay_{0};
    std::chrono::milliseconds destroy_delay_{0};
    std::atomic<std::uint64_t> next_native_{0x100001};
};

void Backend::op(std::string what) {
    if (auto c = core_.lock()) engine_.record(c->label, [&](TestEngine::PageState& p) { p.operations.push_back(what); });
}
// "destroy" is recorded before the host is told. Without a delay the host hears of it before this
// returns; otherwise a pool job tells it later.
void Backend::destroy() {
    auto c = core_.lock();
    if (!c) return;
    op("destroy");
    const auto delay = engine_.destroy_delay_;
    if (delay.count() == 0) {
        engine_.host_.report_destroyed(c);
        return;
    }
    // Captures the host and the core, not this backend, which may be gone when the delay ends. The
    // strong pointer keeps the core alive until it is reported.
    boost::asio::post(engine_.pool_, [&host = engine_.host_, c, delay] {
        std::this_thread::sleep_for(delay);
        host.report_destroyed(c);
    });
}
// The two parts differ: a new size goes to the host as a Resized event, while a position is stored
// straight in the core with no event. The core's mutex is taken only after the report, so the host
// is free to lock it.
void Backend::set_geometry(std::optional<Position> p, std::optional<Size> s) {
    auto c = core_.lock();
    if (!c) return;
    if (s) {
        op(fmt::format("set_size {}x{}", s->width, s->height));
        WindowEvent e{WindowEvent::Kind::Resized};
        e.size = *s;
        engine_.host_.report_window_event(c, e);
    }
    if (p) {
        op(fmt::format("set_position {},{}", p->x, p->y));
        std::lock_guard lock(c->mutex);
        c->position = *p;
    }
}
void Backend::navigate(const std::string& url) {
    op("navigate " + url);
    if (auto c = core_.lock()) engine_.start_load(c, url);
}
void Backend::reload() {
    op("reload");
    if (auto c = core_.lock()) {
        std::string url;
        {
            // The url is copied so that the core's mutex is released before start_load takes the
            // engine's; the two are not held together.
            std::lock_guard lock(c->mutex);
            url = c->url;
        }
        engine_.start_load(c, url);
    }
}
// No script is run: the text is recorded and the result is null. `done` may be empty, and it is
// called even when the window is gone.
void Backend::evaluate(const std::string& script, std::function<void(Result<Json>)> done) {
    if (auto c = core_.lock()) engine_.record(c->label, [&](TestEngine::PageState& p) { p.evaluations.push_back(script); });
    if (done) done(Json(nullptr));
}
void Backend::set_muted(bool m) {
    // The flag is set before the operation is recorded, so a test that waits for the operation
    // also sees the new flag.
    if (auto c = core_.lock()) engine_.record(c->label, [&](TestEngine::PageState& p) { p.muted = m; });
    op(fmt::format("set_muted {}", m));
}
void Backend::cookies(std::function<void(Result<std::vector<Cookie>>)> done) { done(engine_.cookie_jar()); }
void Backend::delete_cookie(const Cookie& c, std::function<void(Status)> done) {
    {
        std::lock_guard lock(engine_.mutex_);
        // An empty path matches any path. With cookies at "/" and "/a", an empty path removes both
        // and "/a" only the second. Name and domain must match exactly; the value is not compared.
        std::erase_if(engine_.jar_, [&](const Cookie& k) {
            return k.name == c.name && k.domain == c.domain && (c.path.empty() || k.path == c.path);
        });
    }
    // Called after the lock is released, so `done` may read the cookies again. Finding nothing to
    // delete is also a success.
    done({});
}
void Backend::deliver(const std::string& name, const Json& payload, const std::string& source,
                      const std::string&) {
    // The event is recorded whether or not the page asked to listen for it, and its origin is not
    // kept.
    if (auto c = core_.lock())
        engine_.record(c->label, [&](TestEngine::PageState& p) { p.events.push_back(Event{name, payload, source}); });
}

}  // namespace

// The caller owns the engine; `*out` is a second, borrowed pointer to the same object and ends
// with it. `out` must not be null.
std::unique_ptr<webview::Engine> make_test_engine(EngineHost& host, TestEngine** out) {
    auto e = std::make_unique<InProcessEngine>(host);
    *out = e.get();
    return e;
}

}  // namespace webview
