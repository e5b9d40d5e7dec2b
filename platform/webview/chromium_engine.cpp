// Web views in Chromium, driven over its DevTools pipe.
//
// One browser process per distinct set of additional browser arguments, each with its own
// profile below the profile root, started with no window of its own. A window is one more
// `--app=` launch against that profile, which the running browser takes over and opens as an app
// window; the launch address is a one-time bootstrap page that the layer serves itself, so the
// new target is recognised by its address and its X11 window by its title. That window is then
// reparented into a frame of ours (the native handle), and the target navigates to its page.
//
// Browser-level auto-attach pauses every new target (windows, popups, out-of-process frames)
// until the layer has enabled request interception for the app's hosts and installed the page
// bridge, so no document runs before them.
//
// A paused request is answered in the pause itself (Fetch.fulfillRequest) when its body is small;
// a large body of a subresource GET is offered on the loopback relay and the request continued
// to the relay's one-time address, which the page never sees.
//
// This file is the engine itself: it makes views (finding or starting their browser, making their
// frame) and carries out window operations on those frames. The rest of the backend sits beside
// it, listed in chromium_internal.hpp.
#include "platform/webview/chromium_internal.hpp"

#include <signal.h>
#include <unistd.h>

namespace webview::chromium {

View::View(ChromiumEngine& e, std::shared_ptr<Browser> b, std::shared_ptr<WebviewCore> c)
    : engine(e), browser(std::move(b)), core(c), label(c->label), token(random_token()), url(c->builder.url) {
    // On the real page's host when that is one of ours: the real page then goes on in the
    // renderer that the bootstrap page started, instead of waiting for a second one to start.
    boot = fmt::format("http://{}.localhost/{}", boot_host, token);
    for (auto& host : e.host_.intercepted_hosts()) {
        const std::string origin = fmt::format("http://{}.localhost", host);
        if (url.starts_with(origin + "/")) {
            boot = origin + std::string(boot_path) + token;
            boot_origin = origin;
        }
    }
}

bool View::boot_redirects_to(const std::string& page) const {
    return !boot_origin.empty() && page.starts_with(boot_origin + "/") &&
           page.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

void View::serve_boot_page(const std::string& sid, const std::string& rid) {
    browser->pipe->fulfill(sid, rid, 200, {{"Content-Type", "text/html; charset=utf-8"}}, nullptr, 0,
                           fmt::format("<!doctype html><link rel=\"icon\" href=\"data:,\"><title>{}</title>", token));
}

std::string random_token() {
    std::random_device rd;
    std::string out;
    for (int i = 0; i < 4; ++i) out += fmt::format("{:08x}", rd());
    return out;
}

std::filesystem::path default_executable() {
    for (const char* p : {"/usr/lib/chromium/chromium", "/usr/bin/chromium", "/usr/bin/chromium-browser"})
        if (access(p, X_OK) == 0) return p;
    return "chromium";
}

std::vector<std::string> split_args(const std::string& text) {
    // Space-separated; double quotes keep spaces inside one argument (host mapping rules).
    std::vector<std::string> out;
    std::string current;
    bool quoted = false, any = false;
    for (char c : text) {
        if (c == '"') {
            quoted = !quoted;
            any = true;
        } else if (!quoted && std::isspace(static_cast<unsigned char>(c))) {
            if (any) out.push_back(std::move(current));
            current.clear();
            any = false;
        } else {
            current += c;
            any = true;
        }
    }
    if (any) out.push_back(std::move(current));
    return out;
}

std::string str_of(const json::object& o, std::string_view key) {
    if (auto* v = o.if_contains(key); v && v->is_string()) return std::string(v->as_string());
    return "";
}

std::uint64_t fnv1a(std::string_view s) {
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
    return h;
}

// ---------------------------------------------------------------------------------------------
// Window operations on the view's frame.

bool View::take_in_window(const std::function<std::optional<std::uint64_t>()>& find, const std::string& what) {
    auto& x11 = engine.x11_;
    std::optional<std::uint64_t> client;
    if (x11) {
        // A loaded machine can take minutes to map the window: the wait lasts while the view
        // lives (a browser that dies ends it at once); the bound only catches a browser that
        // lives on without ever mapping it.
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(5);
        for (int i = 0; !client && (i < 400 || std::chrono::steady_clock::now() < until); ++i) {
            client = find();
            // The window is mostly there at once; the first second is looked at closely.
            if (!client) std::this_thread::sleep_for(std::chrono::milliseconds(i < 200 ? 5 : 25));
            std::lock_guard lock(mutex);
            if (phase == Phase::Gone) return false;
        }
        if (client) x11->adopt(frame, *client);
        else wlog::error(kChromiumLogTarget, "the browser window of {} did not appear", what);
    }
    std::weak_ptr<View> weak = shared_from_this();
    engine.run_at(std::chrono::steady_clock::now() + kPaintWait, [weak] {
        if (auto v = weak.lock()) v->painted_now();
    });
    auto c = core.lock();
    if (!c) return false;
    bool visible, focused;
    {
        std::lock_guard lock(c->mutex);
        if (client || !x11) c->native = frame ? frame : 0;
        visible = c->visible;
        focused = c->builder.focused;
    }
    if (x11 && visible && focused) x11->focus(frame);
    return true;
}

namespace {
// Resolves once the document has loaded and the page has drawn a frame after that: the second
// animation frame comes only once the first one's frame is done.
constexpr std::string_view kPaintedScript = R"(new Promise((done) => {
  const painted = () => requestAnimationFrame(() => requestAnimationFrame(() => done(true)));
  if (document.readyState === 'complete') painted(); else addEventListener('load', painted, {once: true});
}))";
}  // namespace

void View::wait_for_paint(const std::string& sid) {
    {
        std::lock_guard lock(mutex);
        if (paint_asked || painted || phase == Phase::Gone) return;
        paint_asked = true;
    }
    std::weak_ptr<View> weak = shared_from_this();
    // A failed evaluation (the page went elsewhere meanwhile) lifts the curtain all the same.
    browser->pipe->send("Runtime.evaluate", {{"expression", kPaintedScript}, {"awaitPromise", true}, {"returnByValue", true}},
                        sid, [weak](Result<json::object>) {
                            if (auto v = weak.lock()) v->painted_now();
                        });
}

void View::painted_now() {
    decltype(after_paint) waiting;
    {
        std::lock_guard lock(mutex);
        if (painted || phase == Phase::Gone) return;
        painted = true;
        waiting.swap(after_paint);
    }
    if (engine.x11_ && frame) engine.x11_->lift_curtain(frame);
    for (auto& f : waiting) f();
}

void View::when_painted(std::function<void()> f) {
    {
        std::lock_guard lock(mutex);
        if (!painted && phase != Phase::Gone) {
            after_paint.push_back(std::move(f));
            return;
        }
    }
    f();
}

void View::set_visible(bool visible) {
    if (engine.x11_) engine.x11_->set_visible(frame, visible);
}
void View::destroy() {
    std::string tid;
    {
        std::lock_guard lock(mutex);
        if (phase == Phase::Gone || closing) return;
        closing = true;
        tid = target_id;
    }
    if (engine.x11_) engine.x11_->set_visible(frame, false);
    if (tid.empty() || !browser->pipe || !browser->pipe->open()) {
        if (tid.empty() && browser->pipe && browser->pipe->open()) {
            // Not attached yet: the attach closes it; the window is gone for the app now.
        }
        gone();
        return;
    }
    std::weak_ptr<View> weak = shared_from_this();
    browser->pipe->send("Target.closeTarget", {{"targetId", tid}}, {}, [weak](Result<json::object>) {
        // The target's destruction event finishes the job; this covers a browser that never sends it.
        if (auto v = weak.lock()) v->engine.spawn_helper([weak] {
            std::this_thread::sleep_for(std::chrono::seconds(2));
            if (auto v2 = weak.lock()) v2->gone();
        });
    });
}
void View::focus() {
    if (engine.x11_) engine.x11_->focus(frame);
}
void View::set_minimized(bool m) {
    if (engine.x11_) engine.x11_->set_minimized(frame, m);
}
void View::set_maximized(bool m) {
    if (engine.x11_) engine.x11_->set_maximized(frame, m);
}
void View::start_dragging() {
    if (engine.x11_) engine.x11_->start_dragging(frame);
}
void View::set_title(const std::string& t) {
    if (engine.x11_) engine.x11_->set_title(frame, t);
}
void View::set_geometry(std::optional<Position> p, std::optional<Size> s) {
    if (engine.x11_) engine.x11_->move_resize(frame, p, s);
}
void View::set_min_size(std::optional<Size> s) {
    auto c = core.lock();
    if (engine.x11_ && c) engine.x11_->set_min_size(frame, s, c->builder.resizable);
}
void View::center() {
    if (engine.x11_) engine.x11_->center(frame);
}
void View::set_ignore_cursor_events(bool ignore) {
    if (engine.x11_) engine.x11_->set_ignore_cursor_events(frame, ignore);
}

// ---------------------------------------------------------------------------------------------
// Engine.

Result<std::shared_ptr<Browser>> ChromiumEngine::browser_for(const std::string& key, const std::vector<std::string>& extra) {
    std::lock_guard lock(mutex_);
    if (stopped_) return base::fail("the web view engine is stopped");
    auto it = browsers_.find(key);
    if (it != browsers_.end()) {
        std::lock_guard block(it->second->mutex);
        if (!it->second->dead) return it->second;
    }
    if (it != browsers_.end()) {
        // A browser that died is reaped before its successor starts on the same profile.
        it->second->stop();
        browsers_.erase(it);
    }
    auto profile = host_.chromium_options().profile_root /
                   (key.empty() ? std::string("chromium") : fmt::format("chromium-{:016x}", fnv1a(key)));
    auto browser = std::make_shared<Browser>(*this, key, extra, profile);
    if (auto st = browser->start(); !st) return std::unexpected(st.error());
    browsers_[key] = browser;
    return browser;
}

void ChromiumEngine::prestart() {
    if (!x11_ && !host_.chromium_options().headless) return;
    if (auto b = browser_for("", {}); !b) wlog::warn(kChromiumLogTarget, "browser not started early: {}", b.error().message());
}

Result<std::shared_ptr<WebviewBackend>> ChromiumEngine::create(const std::shared_ptr<WebviewCore>& w) {
    auto& b = w->builder;
    auto extra = split_args(b.browser_args);
    std::sort(extra.begin(), extra.end());
    extra.erase(std::unique(extra.begin(), extra.end()), extra.end());
    std::string key;
    for (auto& a : extra) key += (key.empty() ? "" : " ") + a;
    if (!b.parent.empty()) {
        // A child web view lives in its parent's browser.
        if (auto parent = host_.find_window(b.parent); parent && parent->builder.parent.empty())
            key = parent->builder.browser_args, extra = split_args(key);
        std::sort(extra.begin(), extra.end());
        extra.erase(std::unique(extra.begin(), extra.end()), extra.end());
        key.clear();
        for (auto& a : extra) key += (key.empty() ? "" : " ") + a;
    }
    if (!x11_ && !host_.chromium_options().headless) return base::fail("no X display for browser windows");
    std::shared_ptr<Browser> browser;
    if (!b.adopt.empty()) {
        // A popup lives in its opener's browser.
        std::lock_guard lock(mutex_);
        for (auto& [_, candidate] : browsers_)
            if (candidate->has_pending_popup(b.adopt)) browser = candidate;
        if (!browser) return base::failf("the popup {} is not waiting for a window", b.adopt);
    }
    if (!browser) {
        auto running = browser_for(key, extra);
        if (!running) return std::unexpected(running.error());
        browser = std::move(*running);
    }
    auto view = std::make_shared<View>(*this, browser, w);
    if (x11_) {
        FrameOptions frame_options;
        frame_options.title = b.title;
        frame_options.wm_class = host_.window_class();
        frame_options.icon_png = host_.window_icon_png();
        frame_options.width = static_cast<int>(b.size.width);
        frame_options.height = static_cast<int>(b.size.height);
        if (b.position) frame_options.x = static_cast<int>(b.position->x), frame_options.y = static_cast<int>(b.position->y);
        frame_options.center = b.center && !b.position;
        frame_options.decorations = b.decorations;
        frame_options.resizable = b.resizable;
        frame_options.skip_taskbar = b.skip_taskbar;
        frame_options.always_on_top = b.always_on_top;
        frame_options.min_size = b.min_size;
        if (auto colour = b.frame_colour ? b.frame_colour : b.background) frame_options.background = *colour;
        if (!b.parent.empty()) {
            if (auto parent = host_.find_window(b.parent)) {
                std::lock_guard lock(parent->mutex);
                if (parent->backend) frame_options.parent = std::static_pointer_cast<View>(parent->backend)->frame;
            }
        }
        std::weak_ptr<WebviewCore> weak = w;
        FrameEvents events;
        events.resized = [this, weak](int width, int height) {
            if (auto c = weak.lock()) {
                WindowEvent e{WindowEvent::Kind::Resized};
                e.size = {static_cast<double>(width), static_cast<double>(height)};
                host_.report_window_event(c, e);
            }
        };
        events.moved = [this, weak](int x, int y) {
            if (auto c = weak.lock()) {
                WindowEvent e{WindowEvent::Kind::Moved};
                e.position = {static_cast<double>(x), static_cast<double>(y)};
                host_.report_window_event(c, e);
            }
        };
        events.focus = [this, weak](bool in) {
            if (auto c = weak.lock()) {
                WindowEvent e{WindowEvent::Kind::Focused};
                e.focused = in;
                host_.report_window_event(c, e);
            }
        };
        events.close_requested = [this, weak] {
            if (auto c = weak.lock()) host_.report_window_event(c, WindowEvent{WindowEvent::Kind::CloseRequested});
        };
        view->frame = x11_->create(frame_options, std::move(events));
        {
            std::lock_guard lock(w->mutex);
            auto [sx, sy] = x11_->position(view->frame);
            w->position = {static_cast<double>(sx), static_cast<double>(sy)};
            w->size = b.size;
        }
        if (b.visible) x11_->set_visible(view->frame, true);
    }
    {
        std::lock_guard lock(browser->mutex);
        browser->by_token[view->token] = view;
    }
    if (!b.adopt.empty()) {
        browser->adopt_popup(view, b.adopt);
        return std::shared_ptr<WebviewBackend>(view);
    }
    std::weak_ptr<View> weak_view = view;
    auto launch = [browser, weak_view] {
        browser->when_ready([browser, weak_view] {
            if (auto v = weak_view.lock()) browser->launch_window(v);
        });
    };
    std::shared_ptr<View> yield_to;
    if (!b.yields_to.empty()) {
        if (auto other = host_.find_window(b.yields_to)) {
            std::lock_guard lock(other->mutex);
            if (auto ov = std::static_pointer_cast<View>(other->backend); ov && ov->browser == browser) yield_to = ov;
        }
    }
    if (!yield_to) {
        launch();
        return std::shared_ptr<WebviewBackend>(view);
    }
    // Whichever comes first: the other window's paint (or end), or the limit, counted from when
    // the browser can start pages: its own start is no part of the other page's wait.
    auto once = std::make_shared<std::atomic<bool>>(false);
    auto launch_once = [launch, once] {
        if (!once->exchange(true)) launch();
    };
    browser->when_ready([this, limit = b.yield_limit, launch_once] {
        run_at(std::chrono::steady_clock::now() + limit, launch_once);
    });
    yield_to->when_painted(launch_once);
    return std::shared_ptr<WebviewBackend>(view);
}

void ChromiumEngine::shutdown() {
    std::map<std::string, std::shared_ptr<Browser>> browsers;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        stopped_ = true;
        browsers.swap(browsers_);
    }
    {
        std::lock_guard lock(launchers_mutex_);
        launchers_closed_ = true;
        for (pid_t p : launchers_) kill(p, SIGKILL);  // reaped by their helpers
    }
    stop_timers();
    for (auto& [_, b] : browsers) b->stop();
    {
        std::unique_lock lock(helpers_mutex_);
        helpers_done_.wait(lock, [this] { return helpers_ == 0; });
    }
    x11_.reset();
}

}  // namespace webview::chromium

namespace webview {
std::unique_ptr<Engine> make_chromium_engine(EngineHost& host) { return std::make_unique<chromium::ChromiumEngine>(host); }
}  // namespace webview
