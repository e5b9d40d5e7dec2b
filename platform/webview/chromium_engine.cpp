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
#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <limits>
#include <random>
#include <set>
#include <sstream>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>

#include "base/log.hpp"
#include "platform/webview/cdp_pipe.hpp"
#include "platform/webview/internal.hpp"
#include "platform/webview/loopback_relay.hpp"
#include "platform/webview/x11_frames.hpp"

extern char** environ;

namespace webview {

namespace {

namespace wlog = base::log;
namespace json = boost::json;
constexpr std::string_view kChromiumLogTarget = "webview::chromium";
constexpr std::string_view boot_host = "tw-boot";
// Over the pipe, bodies above this are sent as partial answers to requests that ask for byte
// ranges; through the relay they go whole.
constexpr std::uint64_t range_chunk_limit = 16ull << 20;
// The browser refuses pipe messages of about 100 MB; base64 makes 64 MiB about 85 MB.
constexpr std::uint64_t message_body_limit = 64ull << 20;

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
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string a; in >> a;) out.push_back(a);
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

// "bytes=S-[E]" → S, E.
std::optional<std::pair<std::uint64_t, std::optional<std::uint64_t>>> parse_range(const std::string& v) {
    if (v.rfind("bytes=", 0) != 0) return std::nullopt;
    auto rest = v.substr(6);
    auto dash = rest.find('-');
    if (dash == std::string::npos || dash == 0) return std::nullopt;
    try {
        std::uint64_t s = std::stoull(rest.substr(0, dash));
        std::optional<std::uint64_t> e;
        if (dash + 1 < rest.size() && std::isdigit(static_cast<unsigned char>(rest[dash + 1])))
            e = std::stoull(rest.substr(dash + 1));
        return std::pair{s, e};
    } catch (...) {
        return std::nullopt;
    }
}

// "bytes a-b/N".
std::optional<std::tuple<std::uint64_t, std::uint64_t, std::string>> parse_content_range(const std::string& v) {
    if (v.rfind("bytes ", 0) != 0) return std::nullopt;
    auto dash = v.find('-', 6), slash = v.find('/', 6);
    if (dash == std::string::npos || slash == std::string::npos || slash < dash) return std::nullopt;
    try {
        return std::tuple{std::stoull(v.substr(6, dash - 6)), std::stoull(v.substr(dash + 1, slash - dash - 1)),
                          v.substr(slash + 1)};
    } catch (...) {
        return std::nullopt;
    }
}

void set_header(Headers& headers, std::string_view name, std::string value) {
    for (auto& h : headers) {
        if (find_header({h}, name)) {
            h.value = std::move(value);
            return;
        }
    }
    headers.push_back({std::string(name), std::move(value)});
}

// Skips `n` bytes of a source (a handler that answered a ranged request with the whole body).
void skip(BodySource& s, std::uint64_t n) {
    char buf[65536];
    while (n > 0) {
        auto got = s.read(buf, static_cast<std::size_t>(std::min<std::uint64_t>(n, sizeof buf)));
        if (got == 0) return;
        n -= got;
    }
}

struct StringBody : BodySource {
    explicit StringBody(std::string b) : body(std::move(b)) {}
    std::uint64_t size() const override { return body.size(); }
    std::size_t read(char* buf, std::size_t n) override {
        n = std::min(n, body.size() - at);
        std::memcpy(buf, body.data() + at, n);
        at += n;
        return n;
    }
    std::string body;
    std::size_t at = 0;
};

class ChromiumEngine;
struct Browser;

struct View : WebviewBackend, std::enable_shared_from_this<View> {
    enum class Phase { Launching, Booting, Ready, Gone };

    ChromiumEngine& engine;
    std::shared_ptr<Browser> browser;
    std::weak_ptr<WebviewCore> core;
    std::string label;
    std::string token;
    std::uint64_t frame = 0;

    std::mutex mutex;  // guards the fields below
    Phase phase = Phase::Launching;
    bool closing = false;
    bool boot_served = false;
    std::string target_id, session, main_frame;
    std::string url;  // where the page goes after the bootstrap
    bool muted = false;
    std::vector<std::string> frame_sessions;
    std::vector<std::pair<std::function<void(const std::string&)>, std::function<void()>>> queued;

    View(ChromiumEngine& e, std::shared_ptr<Browser> b, std::shared_ptr<WebviewCore> c)
        : engine(e), browser(std::move(b)), core(c), label(c->label), token(random_token()), url(c->builder.url) {}

    std::string boot_url() const { return fmt::format("http://{}.localhost/{}", boot_host, token); }

    // Runs `op` with the page session once the page is ready; `lost` when it never will be.
    void with_session(std::function<void(const std::string&)> op, std::function<void()> lost = {});
    void flush_queue();
    void gone();

    void set_visible(bool visible) override;
    void destroy() override;
    void focus() override;
    void set_minimized(bool m) override;
    void set_maximized(bool m) override;
    void start_dragging() override;
    void set_title(const std::string& t) override;
    void set_geometry(std::optional<Position> p, std::optional<Size> s) override;
    void set_min_size(std::optional<Size> s) override;
    void center() override;
    void set_ignore_cursor_events(bool ignore) override;
    void navigate(const std::string& u) override;
    void reload() override;
    void evaluate(const std::string& script, std::function<void(Result<Json>)> done) override;
    void set_muted(bool m) override;
    void capture_png(std::function<void(Result<std::string>)> done) override;
    void cookies(std::function<void(Result<std::vector<Cookie>>)> done) override;
    void delete_cookie(const Cookie& c, std::function<void(Status)> done) override;
};

struct Browser : std::enable_shared_from_this<Browser> {
    ChromiumEngine& engine;
    std::string key;
    std::vector<std::string> extra;
    std::filesystem::path profile;
    pid_t pid = -1;
    std::unique_ptr<CdpPipe> pipe;

    std::mutex mutex;  // guards the fields below
    bool ready = false, dead = false;
    std::vector<std::function<void()>> on_ready;
    std::map<std::string, std::shared_ptr<View>> by_token, by_target;
    std::map<std::string, std::weak_ptr<View>> by_session;  // page and frame sessions
    std::map<std::string, std::string> window_open_url;      // opener target → last window.open address
    std::set<std::string> abandoned;                         // tokens of views gone before their target came

    Browser(ChromiumEngine& e, std::string k, std::vector<std::string> x, std::filesystem::path p)
        : engine(e), key(std::move(k)), extra(std::move(x)), profile(std::move(p)) {}

    Status start();
    void when_ready(std::function<void()> f);
    void on_event(const std::string& method, const json::object& params, const std::string& session);
    void attached(const json::object& params, const std::string& parent);
    void setup_session(const std::shared_ptr<View>& v, const std::string& sid, bool page);
    void request_paused(const std::shared_ptr<View>& v, const std::string& sid, const json::object& params);
    // `relayable`: the request may be continued to the loopback relay (a GET of a subresource).
    void respond(const std::string& sid, const std::string& rid, Response r, const std::optional<std::string>& range,
                 bool relayable);
    void launch_window(const std::shared_ptr<View>& v);
    void popup(const std::shared_ptr<View>& opener, const std::string& sid, const json::object& info);
    std::shared_ptr<View> view_of_session(const std::string& sid);
    void stop();
};

class ChromiumEngine : public Engine {
public:
    explicit ChromiumEngine(AppCore& app) : app_(app) {
        if (!app.chromium.headless) x11_ = X11Frames::open();
    }
    ~ChromiumEngine() override { shutdown(); }

    Result<std::shared_ptr<WebviewBackend>> create(const std::shared_ptr<WebviewCore>& w) override;
    void shutdown() override;

    AppCore& app_;
    std::shared_ptr<X11Frames> x11_;
    std::mutex mutex_;  // guards browsers_ and stopped_
    std::map<std::string, std::shared_ptr<Browser>> browsers_;
    bool stopped_ = false;
    std::mutex helpers_mutex_;  // guards helpers_
    std::condition_variable helpers_done_;
    int helpers_ = 0;  // short-lived threads still running

    // Started with the first browser, whose command line names its port; null when it could not
    // start (every body then goes over the pipe).
    LoopbackRelay* relay() {
        std::call_once(relay_once_, [this] {
            auto r = LoopbackRelay::start();
            if (!r) {
                wlog::warn(kChromiumLogTarget, "no loopback relay, scheme bodies go over the pipe: {}", r.error().message());
                return;
            }
            relay_ = std::move(*r);
            relay_started_ = relay_.get();
        });
        return relay_.get();
    }
    LoopbackRelay* relay_if_started() const { return relay_started_.load(); }
    std::once_flag relay_once_;
    std::unique_ptr<LoopbackRelay> relay_;
    std::atomic<LoopbackRelay*> relay_started_{nullptr};

    std::mutex launchers_mutex_;  // guards launchers_ and launchers_closed_
    std::set<pid_t> launchers_;
    bool launchers_closed_ = false;
    // A launcher started once shut-down has begun (a window whose browser became ready just
    // then) is ended at once: with its browser gone it would linger, a browser of its own.
    void track_launcher(pid_t pid, bool running) {
        std::lock_guard lock(launchers_mutex_);
        if (running && launchers_closed_) kill(pid, SIGKILL);
        if (running) launchers_.insert(pid);
        else launchers_.erase(pid);
    }

    // Runs `f` on a short-lived thread of its own; shutdown waits for all of them.
    void spawn_helper(std::function<void()> f) {
        {
            std::lock_guard lock(helpers_mutex_);
            ++helpers_;
        }
        std::thread([this, f = std::move(f)] {
            f();
            std::lock_guard lock(helpers_mutex_);
            if (--helpers_ == 0) helpers_done_.notify_all();
        }).detach();
    }
};

// ---------------------------------------------------------------------------------------------
// Browser.

Status Browser::start() {
    std::error_code ec;
    std::filesystem::create_directories(profile / "Default", ec);
    if (ec) return base::failf("create {}: {}", profile.string(), ec.message());
    // The system title bar setting makes the browser draw no frame of its own: the window is the page.
    auto prefs_path = profile / "Default" / "Preferences";
    json::object prefs;
    if (std::ifstream in(prefs_path); in) {
        std::stringstream ss;
        ss << in.rdbuf();
        boost::system::error_code jec;
        auto v = json::parse(ss.str(), jec);
        if (!jec && v.is_object()) prefs = std::move(v.as_object());
    }
    if (!prefs["browser"].is_object()) prefs["browser"] = json::object{};
    prefs["browser"].as_object()["custom_chrome_frame"] = false;
    if (std::ofstream out(prefs_path, std::ios::trunc); out) out << json::serialize(prefs);

    auto& opts = engine.app_.chromium;
    std::vector<std::string> args = {opts.executable.empty() ? default_executable().string() : opts.executable.string(),
                                     "--remote-debugging-pipe",
                                     "--user-data-dir=" + profile.string(),
                                     "--no-first-run",
                                     "--no-default-browser-check",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--disable-gpu",
                                     "--password-store=basic",
                                     // Every window.open reaches the new-window handler, which decides.
                                     "--disable-popup-blocking"};
    if (geteuid() == 0) {
        args.push_back("--no-sandbox");
        args.push_back("--test-type");  // keeps the unsupported-flag bar away
    }
    // Our pages count as public to the browser's local-network checks, which would block their
    // continued requests to the relay; only the relay's own port is declared public.
    if (auto* relay = engine.relay())
        args.push_back(fmt::format("--ip-address-space-overrides=127.0.0.1:{}=public", relay->port()));
    if (opts.headless) args.push_back("--headless=new");
    else args.push_back("--no-startup-window");
    for (auto& a : split_args(opts.extra_args)) args.push_back(a);
    for (auto& a : extra) args.push_back(a);

    int to_browser[2], from_browser[2];
    if (pipe2(to_browser, O_CLOEXEC) != 0) return base::fail("pipe failed");
    if (pipe2(from_browser, O_CLOEXEC) != 0) {
        ::close(to_browser[0]);
        ::close(to_browser[1]);
        return base::fail("pipe failed");
    }
    // Move the child's ends above 4 so dup2 onto 3 and 4 always makes fresh descriptors.
    int child_in = fcntl(to_browser[0], F_DUPFD_CLOEXEC, 10), child_out = fcntl(from_browser[1], F_DUPFD_CLOEXEC, 10);
    ::close(to_browser[0]);
    ::close(from_browser[1]);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, child_in, 3);
    posix_spawn_file_actions_adddup2(&fa, child_out, 4);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    auto log_path = (profile / "browser.log").string();
    posix_spawn_file_actions_addopen(&fa, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(child_in);
    ::close(child_out);
    if (rc != 0) {
        ::close(to_browser[1]);
        ::close(from_browser[0]);
        return base::failf("start {}: {}", args[0], std::strerror(rc));
    }
    wlog::info(kChromiumLogTarget, "browser {} started (pid {}, profile {})", key.empty() ? "default" : key, pid, profile.string());
    std::weak_ptr<Browser> weak = shared_from_this();
    pipe = std::make_unique<CdpPipe>(
        to_browser[1], from_browser[0],
        [weak](const std::string& m, const json::object& p, const std::string& s) {
            if (auto b = weak.lock()) b->on_event(m, p, s);
        },
        [weak] {
            auto b = weak.lock();
            if (!b) return;
            std::vector<std::shared_ptr<View>> views;
            {
                std::lock_guard lock(b->mutex);
                b->dead = true;
                for (auto& [_, v] : b->by_token) views.push_back(v);
                b->on_ready.clear();
            }
            for (auto& v : views) v->gone();
        });
    // Discovery brings title changes and target destruction; auto-attach pauses every new target.
    pipe->send("Target.setDiscoverTargets", {{"discover", true}});
    pipe->send("Target.setAutoAttach", {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}}, {},
               [weak](Result<json::object> r) {
                   auto b = weak.lock();
                   if (!b) return;
                   if (!r) wlog::error(kChromiumLogTarget, "browser auto-attach failed: {}", r.error().message());
                   std::vector<std::function<void()>> run;
                   {
                       std::lock_guard lock(b->mutex);
                       b->ready = true;
                       run.swap(b->on_ready);
                   }
                   for (auto& f : run) f();
               });
    return {};
}

void Browser::when_ready(std::function<void()> f) {
    {
        std::lock_guard lock(mutex);
        if (dead) return;
        if (!ready) {
            on_ready.push_back(std::move(f));
            return;
        }
    }
    f();
}

void Browser::launch_window(const std::shared_ptr<View>& v) {
    auto core = v->core.lock();
    if (!core) return;
    if (engine.app_.chromium.headless) {
        pipe->send("Target.createTarget",
                   {{"url", v->boot_url()},
                    {"newWindow", true},
                    {"width", static_cast<int>(core->builder.size.width)},
                    {"height", static_cast<int>(core->builder.size.height)}});
        return;
    }
    auto& opts = engine.app_.chromium;
    std::vector<std::string> args = {opts.executable.empty() ? default_executable().string() : opts.executable.string(),
                                     "--user-data-dir=" + profile.string(), "--app=" + v->boot_url()};
    if (geteuid() == 0) {
        args.push_back("--no-sandbox");
        args.push_back("--test-type");
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t launcher = -1;
    int rc = posix_spawn(&launcher, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        wlog::error(kChromiumLogTarget, "cannot launch a window for {}: {}", v->label, std::strerror(rc));
        v->gone();
        return;
    }
    // The launcher only hands its address to the running browser and ends. One that lingers
    // (the browser went away meanwhile and it would become a browser itself) is ended.
    engine.track_launcher(launcher, true);
    engine.spawn_helper([launcher, e = &engine] {
        for (int i = 0; i < 600; ++i) {
            if (waitpid(launcher, nullptr, WNOHANG) == launcher) return e->track_launcher(launcher, false);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        kill(launcher, SIGKILL);
        waitpid(launcher, nullptr, 0);
        e->track_launcher(launcher, false);
    });
}

std::shared_ptr<View> Browser::view_of_session(const std::string& sid) {
    std::lock_guard lock(mutex);
    auto it = by_session.find(sid);
    return it == by_session.end() ? nullptr : it->second.lock();
}

void Browser::on_event(const std::string& method, const json::object& params, const std::string& session) {
    if (wlog::enabled(wlog::Level::Trace)) wlog::record(wlog::Level::Trace, kChromiumLogTarget, "{} [{}] {}", method, session, json::serialize(params).substr(0, 300));
    if (method == "Target.attachedToTarget") {
        attached(params, session);
        return;
    }
    if (method == "Fetch.requestPaused") {
        if (auto v = view_of_session(session)) request_paused(v, session, params);
        else pipe->send("Fetch.continueRequest", {{"requestId", str_of(params, "requestId")}}, session);
        return;
    }
    if (method == "Target.detachedFromTarget") {
        std::lock_guard lock(mutex);
        by_session.erase(str_of(params, "sessionId"));
        return;
    }
    if (method == "Target.targetDestroyed" || method == "Target.targetCrashed") {
        std::shared_ptr<View> v;
        {
            std::lock_guard lock(mutex);
            auto it = by_target.find(str_of(params, "targetId"));
            if (it != by_target.end()) v = it->second;
            window_open_url.erase(str_of(params, "targetId"));
        }
        if (v) v->gone();
        return;
    }
    auto v = view_of_session(session);
    if (!v) return;
    if (method == "Page.windowOpen") {
        std::lock_guard lock(mutex);
        window_open_url[v->target_id] = str_of(params, "url");
        return;
    }
    if (method == "Page.frameNavigated") {
        auto* frame = params.if_contains("frame");
        if (!frame || !frame->is_object() || frame->as_object().if_contains("parentId")) return;
        std::string url = str_of(frame->as_object(), "url");
        std::string id = str_of(frame->as_object(), "id");
        bool ready, muted;
        {
            std::lock_guard lock(v->mutex);
            if (session != v->session) return;
            v->main_frame = id;
            ready = v->phase == View::Phase::Ready;
            muted = v->muted;
        }
        if (ready && url != v->boot_url()) {
            if (auto core = v->core.lock()) engine.app_.report_page_load(core, PageLoad::Started, url);
            if (muted) pipe->send("Runtime.evaluate", {{"expression", "window.__TW_MUTE__&&window.__TW_MUTE__(true)"}}, session);
        }
        return;
    }
    if (method == "Page.loadEventFired") {
        View::Phase phase;
        bool served;
        {
            std::lock_guard lock(v->mutex);
            if (session != v->session) return;
            phase = v->phase;
            served = v->boot_served;
        }
        if (phase == View::Phase::Ready) {
            auto core = v->core.lock();
            if (!core) return;
            std::string url;
            {
                std::lock_guard lock(core->mutex);
                url = core->url;
            }
            if (url != v->boot_url()) engine.app_.report_page_load(core, PageLoad::Finished, url);
            return;
        }
        if (phase != View::Phase::Booting || !served) return;
        // The bootstrap page is up: find its window by title, take it in, go to the real page.
        engine.spawn_helper([v, self = shared_from_this()] {
            auto& x11 = self->engine.x11_;
            std::optional<std::uint64_t> client;
            if (x11) {
                for (int i = 0; i < 400 && !client; ++i) {
                    client = x11->find_window(self->pid, v->token);
                    if (!client) std::this_thread::sleep_for(std::chrono::milliseconds(25));
                    std::lock_guard lock(v->mutex);
                    if (v->phase == View::Phase::Gone) return;
                }
                if (!client) {
                    wlog::error(kChromiumLogTarget, "the browser window of {} did not appear", v->label);
                } else {
                    x11->adopt(v->frame, *client);
                }
            }
            auto core = v->core.lock();
            if (!core) return;
            bool visible, focused;
            {
                std::lock_guard lock(core->mutex);
                if (client || !x11) core->native = v->frame ? v->frame : 0;
                visible = core->visible;
                focused = core->builder.focused;
            }
            if (x11 && visible && focused) x11->focus(v->frame);
            std::string url;
            {
                std::lock_guard lock(v->mutex);
                v->phase = View::Phase::Ready;
                url = v->url;
            }
            self->pipe->send("Page.navigate", {{"url", url}}, v->session);
            v->flush_queue();
        });
        return;
    }
}

void Browser::attached(const json::object& params, const std::string& parent) {
    std::string sid = str_of(params, "sessionId");
    auto* info_v = params.if_contains("targetInfo");
    if (!info_v || !info_v->is_object()) return;
    const auto& info = info_v->as_object();
    std::string type = str_of(info, "type"), url = str_of(info, "url"), tid = str_of(info, "targetId");
    auto resume = [&] { pipe->send("Runtime.runIfWaitingForDebugger", {}, sid); };

    if (!parent.empty()) {
        // A frame in its own process, or a worker, of one of our pages.
        auto v = view_of_session(parent);
        if (v && type == "iframe") {
            {
                std::lock_guard lock(mutex);
                by_session[sid] = v;
            }
            {
                std::lock_guard lock(v->mutex);
                v->frame_sessions.push_back(sid);
            }
            setup_session(v, sid, false);
        }
        resume();
        return;
    }
    if (type != "page") {
        resume();
        return;
    }
    std::shared_ptr<View> v;
    {
        std::lock_guard lock(mutex);
        for (auto& [token, view] : by_token)
            if (url.find(token) != std::string::npos) v = view;
        if (v) by_target[tid] = v;
        for (auto it = abandoned.begin(); !v && it != abandoned.end(); ++it) {
            if (url.find(*it) == std::string::npos) continue;
            // Its window was destroyed before the browser made it.
            abandoned.erase(it);
            pipe->send("Target.closeTarget", {{"targetId", tid}});
            return;
        }
    }
    if (v) {
        bool close_now;
        {
            std::lock_guard lock(v->mutex);
            v->target_id = tid;
            v->session = sid;
            v->phase = View::Phase::Booting;
            close_now = v->closing;
        }
        {
            std::lock_guard lock(mutex);
            by_session[sid] = v;
        }
        if (close_now) {
            pipe->send("Target.closeTarget", {{"targetId", tid}});
            return;
        }
        setup_session(v, sid, true);
        // Load the bootstrap page again now that it is intercepted.
        pipe->send("Page.navigate", {{"url", v->boot_url()}}, sid);
        return;
    }
    std::string opener = str_of(info, "openerId");
    std::shared_ptr<View> from;
    {
        std::lock_guard lock(mutex);
        if (auto it = by_target.find(opener); !opener.empty() && it != by_target.end()) from = it->second;
    }
    if (from) {
        popup(from, sid, info);
        return;
    }
    resume();
}

void Browser::setup_session(const std::shared_ptr<View>& v, const std::string& sid, bool page) {
    auto core = v->core.lock();
    if (!core) return;
    json::array patterns;
    for (auto& host : engine.app_.intercepted_hosts())
        patterns.push_back(json::object{{"urlPattern", fmt::format("http://{}.localhost/*", host)}, {"requestStage", "Request"}});
    patterns.push_back(
        json::object{{"urlPattern", fmt::format("http://{}.localhost/*", boot_host)}, {"requestStage", "Request"}});
    if (page && core->builder.on_navigation)
        patterns.push_back(json::object{{"urlPattern", "*"}, {"resourceType", "Document"}, {"requestStage", "Request"}});
    pipe->send("Fetch.enable", {{"patterns", std::move(patterns)}}, sid);
    pipe->send("Page.enable", {}, sid);
    std::string window_label = core->builder.parent.empty() ? core->label : core->builder.parent;
    pipe->send("Page.addScriptToEvaluateOnNewDocument", {{"source", bridge_script(core->label, window_label)}}, sid);
    pipe->send("Page.addScriptToEvaluateOnNewDocument", {{"source", mute_script()}}, sid);
    for (auto& s : core->builder.init_scripts) {
        if (s.main_frame_only && !page) continue;
        std::string source = s.main_frame_only ? "if (window.top === window) {\n" + s.source + "\n}" : s.source;
        pipe->send("Page.addScriptToEvaluateOnNewDocument", {{"source", source}}, sid);
    }
    pipe->send("Target.setAutoAttach", {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}}, sid);
    if (auto bg = core->builder.background)
        pipe->send("Emulation.setDefaultBackgroundColorOverride",
                   {{"color", json::object{{"r", bg->r}, {"g", bg->g}, {"b", bg->b}, {"a", bg->a / 255.0}}}}, sid);
    pipe->send("Runtime.runIfWaitingForDebugger", {}, sid);
}

void Browser::popup(const std::shared_ptr<View>& opener, const std::string& sid, const json::object& info) {
    auto core = opener->core.lock();
    std::string url = str_of(info, "url"), tid = str_of(info, "targetId");
    {
        std::lock_guard lock(mutex);
        if (auto it = window_open_url.find(opener->target_id); it != window_open_url.end() && !it->second.empty())
            url = it->second;
        window_open_url.erase(opener->target_id);
    }
    if (!core) {
        pipe->send("Target.closeTarget", {{"targetId", tid}});
        return;
    }
    NewWindowRequest request{url, std::nullopt, std::nullopt, opener->label};
    std::weak_ptr<Browser> weak = shared_from_this();
    engine.app_.report_new_window(core, request, [weak, sid, tid, url, app = &engine.app_](NewWindowResponse r) {
        auto b = weak.lock();
        if (!b) return;
        // A popup shares its opener's renderer, which stays paused while the popup waits: resume first.
        b->pipe->send("Runtime.runIfWaitingForDebugger", {}, sid);
        if (r.kind == NewWindowResponse::Kind::Allow) return;
        b->pipe->send("Target.closeTarget", {{"targetId", tid}});
        if (r.kind == NewWindowResponse::Kind::Create && r.builder) {
            auto builder = *r.builder;
            builder.url = url;
            auto built = app->handle().build_window(std::move(builder));
            if (!built) wlog::warn(kChromiumLogTarget, "new window for {} failed: {}", url, built.error().message());
        }
    });
}

void Browser::request_paused(const std::shared_ptr<View>& v, const std::string& sid, const json::object& params) {
    std::string rid = str_of(params, "requestId");
    auto* req_v = params.if_contains("request");
    if (!req_v || !req_v->is_object()) return;
    const auto& req = req_v->as_object();
    Request request;
    request.method = str_of(req, "method");
    request.url = str_of(req, "url");
    request.webview_label = v->label;
    if (auto* h = req.if_contains("headers"); h && h->is_object())
        for (auto& [k, val] : h->as_object())
            if (val.is_string()) request.headers.push_back({std::string(k), std::string(val.as_string())});
    if (auto* entries = req.if_contains("postDataEntries"); entries && entries->is_array()) {
        for (auto& e : entries->as_array())
            if (e.is_object()) request.body += base64_decode(str_of(e.as_object(), "bytes"));
    } else {
        request.body = str_of(req, "postData");
    }
    auto range = find_header(request.headers, "Range");
    if (auto* relay = engine.relay_if_started(); relay && relay->owns(request.url)) {
        pipe->send("Fetch.continueRequest", {{"requestId", rid}}, sid);  // already answered: ours to relay
        return;
    }

    if (request.url.rfind(fmt::format("http://{}.localhost/", boot_host), 0) == 0) {
        if (request.url == v->boot_url()) {
            {
                std::lock_guard lock(v->mutex);
                v->boot_served = true;
            }
            pipe->fulfill(sid, rid, 200, {{"Content-Type", "text/html; charset=utf-8"}}, nullptr, 0,
                          fmt::format("<!doctype html><title>{}</title>", v->token));
        } else {
            pipe->send("Fetch.failRequest", {{"requestId", rid}, {"errorReason", "BlockedByClient"}}, sid);
        }
        return;
    }
    auto core = v->core.lock();
    if (!core) {
        pipe->send("Fetch.failRequest", {{"requestId", rid}, {"errorReason", "Aborted"}}, sid);
        return;
    }
    auto hosts = engine.app_.intercepted_hosts();
    auto ours = [&] {
        for (auto& h : hosts)
            if (request.url.rfind(fmt::format("http://{}.localhost/", h), 0) == 0 ||
                request.url == fmt::format("http://{}.localhost", h))
                return true;
        return false;
    }();
    std::weak_ptr<Browser> weak = shared_from_this();
    // Documents stay on the pipe: a navigation must never see another address.
    bool relayable = request.method == "GET" && str_of(params, "resourceType") != "Document";
    auto serve = [weak, v, core, sid, rid, request, range, ours, relayable]() {
        auto b = weak.lock();
        if (!b) return;
        if (!ours) {
            b->pipe->send("Fetch.continueRequest", {{"requestId", rid}}, sid);
            return;
        }
        b->engine.app_.handle_request(core, request, Responder([weak, sid, rid, range, relayable](Response r) {
            if (auto b2 = weak.lock()) b2->respond(sid, rid, std::move(r), range, relayable);
        }));
    };
    bool is_document = str_of(params, "resourceType") == "Document";
    bool main_frame;
    View::Phase phase;
    {
        std::lock_guard lock(v->mutex);
        main_frame = sid == v->session && (v->main_frame.empty() || str_of(params, "frameId") == v->main_frame);
        phase = v->phase;
    }
    if (is_document && main_frame && phase == View::Phase::Ready && core->builder.on_navigation) {
        engine.app_.report_navigation(core, request.url, [weak, sid, rid, serve](bool allow) {
            auto b = weak.lock();
            if (!b) return;
            if (allow) serve();
            else b->pipe->send("Fetch.failRequest", {{"requestId", rid}, {"errorReason", "Aborted"}}, sid);
        });
        return;
    }
    serve();
}

void Browser::respond(const std::string& sid, const std::string& rid, Response r, const std::optional<std::string>& range,
                      bool relayable) {
    std::shared_ptr<BodySource> source = r.stream;
    if (!source) source = std::make_shared<StringBody>(std::move(r.body));
    std::uint64_t length = source->size();
    // Small bodies are cheapest in the pause's own answer; larger ones go through the relay.
    LoopbackRelay* relay = nullptr;
    if (relayable && length >= engine.app_.chromium.relay_min_body && LoopbackRelay::can_carry(r.status, r.headers))
        relay = engine.relay();
    // Parts are capped only over the pipe, whose messages have a size limit.
    const std::uint64_t part_limit = relay ? std::numeric_limits<std::uint64_t>::max() : range_chunk_limit;
    // Large bodies go in pieces to requests that can take pieces: a partial answer is valid HTTP.
    if (range && length > range_chunk_limit && (r.status == 200 || r.status == 206)) {
        auto asked = parse_range(*range);
        if (r.status == 206) {
            if (auto cr = parse_content_range(find_header(r.headers, "Content-Range").value_or(""));
                cr && length > part_limit) {
                auto [first, last, total] = *cr;
                std::uint64_t end = std::min(last, first + part_limit - 1);
                length = end - first + 1;
                set_header(r.headers, "Content-Range", fmt::format("bytes {}-{}/{}", first, end, total));
            }
        } else if (asked) {
            std::uint64_t total = length, first = std::min(asked->first, total);
            if (first >= total) {
                r = Response{416, {{"Content-Range", fmt::format("bytes */{}", total)}}, "", nullptr};
                source = std::make_shared<StringBody>("");
                length = 0;
                relay = nullptr;
            } else {
                skip(*source, first);
                std::uint64_t last = std::min(asked->second.value_or(total - 1), total - 1);
                if (last - first >= part_limit) last = first + part_limit - 1;
                length = last - first + 1;
                r.status = 206;
                set_header(r.headers, "Content-Range", fmt::format("bytes {}-{}/{}", first, last, total));
            }
        }
    }
    if (find_header(r.headers, "Content-Length")) set_header(r.headers, "Content-Length", std::to_string(length));
    if (relay) {
        auto url = relay->offer({r.status, r.headers, source, length});
        if (url) {
            // The browser fetches the answer from the relay; the page still sees its own address.
            pipe->send("Fetch.continueRequest", {{"requestId", rid}, {"url", *url}}, sid,
                       [relay, url = *url](Result<json::object> res) {
                           if (res) return;
                           wlog::debug(kChromiumLogTarget, "continue to the relay failed: {}", res.error().message());
                           relay->revoke(url);
                       });
            return;
        }
        wlog::debug(kChromiumLogTarget, "relay offer failed, the body goes over the pipe: {}", url.error().message());
    }
    if (length > message_body_limit) {
        wlog::error(kChromiumLogTarget, "a response body of {} bytes is too large for the web view", length);
        pipe->fulfill(sid, rid, 507, {{"Content-Type", "text/plain"}}, nullptr, 0,
                      fmt::format("response too large ({} bytes): ask for byte ranges", length));
        return;
    }
    pipe->fulfill(sid, rid, r.status, r.headers, source.get(), length, {}, [](Result<json::object> res) {
        if (!res) wlog::debug(kChromiumLogTarget, "fulfil failed: {}", res.error().message());
    });
}

void Browser::stop() {
    std::vector<std::shared_ptr<View>> views;
    {
        std::lock_guard lock(mutex);
        for (auto& [_, v] : by_token) views.push_back(v);
    }
    for (auto& v : views) v->gone();
    if (pipe && pipe->open()) pipe->send("Browser.close", {});
    if (pid > 0) {
        bool exited = false;
        for (int i = 0; i < 150 && !exited; ++i) {
            exited = waitpid(pid, nullptr, WNOHANG) == pid;
            if (!exited) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!exited) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
    pipe.reset();
}

// ---------------------------------------------------------------------------------------------
// View.

void View::with_session(std::function<void(const std::string&)> op, std::function<void()> lost) {
    std::string sid;
    {
        std::lock_guard lock(mutex);
        if (phase == Phase::Gone) {
            if (lost) lost();
            return;
        }
        if (phase != Phase::Ready) {
            queued.emplace_back(std::move(op), std::move(lost));
            return;
        }
        sid = session;
    }
    op(sid);
}

void View::flush_queue() {
    decltype(queued) run;
    std::string sid;
    {
        std::lock_guard lock(mutex);
        run.swap(queued);
        sid = session;
    }
    for (auto& [op, _] : run) op(sid);
}

void View::gone() {
    decltype(queued) dropped;
    {
        std::lock_guard lock(mutex);
        if (phase == Phase::Gone) return;
        phase = Phase::Gone;
        dropped.swap(queued);
    }
    for (auto& [_, lost] : dropped)
        if (lost) lost();
    {
        std::lock_guard lock(browser->mutex);
        browser->by_token.erase(token);
        if (!target_id.empty()) browser->by_target.erase(target_id);
        else browser->abandoned.insert(token);
    }
    if (engine.x11_ && frame) engine.x11_->destroy(frame);
    if (auto c = core.lock()) engine.app_.report_destroyed(c);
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
void View::navigate(const std::string& u) {
    {
        std::lock_guard lock(mutex);
        if (phase != Phase::Ready) {
            url = u;  // the bootstrap goes there
            return;
        }
    }
    with_session([self = shared_from_this(), u](const std::string& sid) {
        self->browser->pipe->send("Page.navigate", {{"url", u}}, sid);
    });
}
void View::reload() {
    with_session([self = shared_from_this()](const std::string& sid) { self->browser->pipe->send("Page.reload", {}, sid); });
}
void View::evaluate(const std::string& script, std::function<void(Result<Json>)> done) {
    auto lost = [done] {
        if (done) done(base::fail("the web view is gone"));
    };
    with_session(
        [self = shared_from_this(), script, done](const std::string& sid) {
            json::object params{{"expression", script}, {"awaitPromise", true}, {"returnByValue", true}};
            CdpPipe::Callback cb;
            if (done)
                cb = [done](Result<json::object> r) {
                    if (!r) return done(std::unexpected(r.error()));
                    if (auto* ex = r->if_contains("exceptionDetails"); ex && ex->is_object()) {
                        std::string text = str_of(ex->as_object(), "text");
                        if (auto* e = ex->as_object().if_contains("exception"); e && e->is_object()) {
                            auto d = str_of(e->as_object(), "description");
                            if (d.empty())
                                if (auto* val = e->as_object().if_contains("value")) d = json::serialize(*val);
                            if (!d.empty()) text = d;
                        }
                        return done(base::fail(text.empty() ? "script failed" : text));
                    }
                    if (auto* res = r->if_contains("result"); res && res->is_object())
                        if (auto* val = res->as_object().if_contains("value")) return done(*val);
                    done(Json(nullptr));
                };
            self->browser->pipe->send("Runtime.evaluate", std::move(params), sid, std::move(cb));
        },
        lost);
}
void View::set_muted(bool m) {
    {
        std::lock_guard lock(mutex);
        muted = m;
    }
    with_session([self = shared_from_this(), m](const std::string& sid) {
        std::string expr = fmt::format("window.__TW_MUTE__&&window.__TW_MUTE__({})", m);
        std::vector<std::string> frames;
        {
            std::lock_guard lock(self->mutex);
            frames = self->frame_sessions;
        }
        self->browser->pipe->send("Runtime.evaluate", {{"expression", expr}}, sid);
        for (auto& f : frames) self->browser->pipe->send("Runtime.evaluate", {{"expression", expr}}, f);
    });
}
void View::capture_png(std::function<void(Result<std::string>)> done) {
    with_session(
        [self = shared_from_this(), done](const std::string& sid) {
            self->browser->pipe->send("Page.captureScreenshot", {{"format", "png"}}, sid, [done](Result<json::object> r) {
                if (!r) return done(std::unexpected(r.error()));
                auto data = str_of(*r, "data");
                if (data.empty()) return done(base::fail("the capture is empty"));
                done(base64_decode(data));
            });
        },
        [done] { done(base::fail("the web view is gone")); });
}
void View::cookies(std::function<void(Result<std::vector<Cookie>>)> done) {
    with_session(
        [self = shared_from_this(), done](const std::string&) {
            self->browser->pipe->send("Storage.getCookies", {}, {}, [done](Result<json::object> r) {
                if (!r) return done(std::unexpected(r.error()));
                std::vector<Cookie> out;
                if (auto* list = r->if_contains("cookies"); list && list->is_array()) {
                    for (auto& c : list->as_array()) {
                        if (!c.is_object()) continue;
                        const auto& o = c.as_object();
                        Cookie k{str_of(o, "name"), str_of(o, "value"), str_of(o, "domain"), str_of(o, "path")};
                        if (auto* e = o.if_contains("expires"); e && e->is_number()) k.expires = e->to_number<double>();
                        if (auto* h = o.if_contains("httpOnly"); h && h->is_bool()) k.http_only = h->as_bool();
                        if (auto* s = o.if_contains("secure"); s && s->is_bool()) k.secure = s->as_bool();
                        out.push_back(std::move(k));
                    }
                }
                done(std::move(out));
            });
        },
        [done] { done(base::fail("the web view is gone")); });
}
void View::delete_cookie(const Cookie& c, std::function<void(Status)> done) {
    with_session(
        [self = shared_from_this(), c, done](const std::string& sid) {
            json::object p{{"name", c.name}};
            if (!c.domain.empty()) p["domain"] = c.domain;
            if (!c.path.empty()) p["path"] = c.path;
            self->browser->pipe->send("Network.deleteCookies", std::move(p), sid, [done](Result<json::object> r) {
                if (!r) return done(std::unexpected(r.error()));
                done({});
            });
        },
        [done] { done(base::fail("the web view is gone")); });
}

// ---------------------------------------------------------------------------------------------
// Engine.

Result<std::shared_ptr<WebviewBackend>> ChromiumEngine::create(const std::shared_ptr<WebviewCore>& w) {
    auto& b = w->builder;
    auto extra = split_args(b.browser_args);
    std::sort(extra.begin(), extra.end());
    extra.erase(std::unique(extra.begin(), extra.end()), extra.end());
    std::string key;
    for (auto& a : extra) key += (key.empty() ? "" : " ") + a;
    if (!b.parent.empty()) {
        // A child web view lives in its parent's browser.
        std::lock_guard lock(app_.windows_mutex);
        if (auto it = app_.windows.find(b.parent); it != app_.windows.end() && it->second->builder.parent.empty())
            key = it->second->builder.browser_args, extra = split_args(key);
        std::sort(extra.begin(), extra.end());
        extra.erase(std::unique(extra.begin(), extra.end()), extra.end());
        key.clear();
        for (auto& a : extra) key += (key.empty() ? "" : " ") + a;
    }
    if (!x11_ && !app_.chromium.headless) return base::fail("no X display for browser windows");
    std::shared_ptr<Browser> browser;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return base::fail("the web view engine is stopped");
        auto it = browsers_.find(key);
        bool dead = false;
        if (it != browsers_.end()) {
            std::lock_guard block(it->second->mutex);
            dead = it->second->dead;
        }
        if (it != browsers_.end() && !dead) {
            browser = it->second;
        } else {
            if (it != browsers_.end()) {
                // A browser that died is reaped before its successor starts on the same profile.
                it->second->stop();
                browsers_.erase(it);
            }
            auto profile = app_.chromium.profile_root /
                           (key.empty() ? std::string("chromium") : fmt::format("chromium-{:016x}", fnv1a(key)));
            browser = std::make_shared<Browser>(*this, key, extra, profile);
            if (auto st = browser->start(); !st) return std::unexpected(st.error());
            browsers_[key] = browser;
        }
    }
    auto view = std::make_shared<View>(*this, browser, w);
    if (x11_) {
        FrameOptions frame_options;
        frame_options.title = b.title;
        frame_options.wm_class = app_.context.product_name.empty() ? "webview" : app_.context.product_name;
        frame_options.width = static_cast<int>(b.size.width);
        frame_options.height = static_cast<int>(b.size.height);
        if (b.position) frame_options.x = static_cast<int>(b.position->x), frame_options.y = static_cast<int>(b.position->y);
        frame_options.center = b.center && !b.position;
        frame_options.decorations = b.decorations;
        frame_options.resizable = b.resizable;
        frame_options.skip_taskbar = b.skip_taskbar;
        frame_options.min_size = b.min_size;
        if (b.background) frame_options.background = *b.background;
        if (!b.parent.empty()) {
            auto parent = app_.find(b.parent);
            std::lock_guard lock(parent->mutex);
            if (parent->backend) frame_options.parent = std::static_pointer_cast<View>(parent->backend)->frame;
        }
        std::weak_ptr<WebviewCore> weak = w;
        FrameEvents events;
        events.resized = [this, weak](int width, int height) {
            if (auto c = weak.lock()) {
                WindowEvent e{WindowEvent::Kind::Resized};
                e.size = {static_cast<double>(width), static_cast<double>(height)};
                app_.report_window_event(c, e);
            }
        };
        events.moved = [this, weak](int x, int y) {
            if (auto c = weak.lock()) {
                WindowEvent e{WindowEvent::Kind::Moved};
                e.position = {static_cast<double>(x), static_cast<double>(y)};
                app_.report_window_event(c, e);
            }
        };
        events.focus = [this, weak](bool in) {
            if (auto c = weak.lock()) {
                WindowEvent e{WindowEvent::Kind::Focused};
                e.focused = in;
                app_.report_window_event(c, e);
            }
        };
        events.close_requested = [this, weak] {
            if (auto c = weak.lock()) app_.report_window_event(c, WindowEvent{WindowEvent::Kind::CloseRequested});
        };
        view->frame = x11_->create(frame_options, std::move(events));
        {
            std::lock_guard lock(w->mutex);
            auto [sx, sy] = std::pair{frame_options.x, frame_options.y};
            if (frame_options.center) {
                auto [screen_w, screen_h] = x11_->screen_size();
                sx = (screen_w - frame_options.width) / 2, sy = (screen_h - frame_options.height) / 2;
            }
            w->position = {static_cast<double>(sx), static_cast<double>(sy)};
            w->size = b.size;
        }
        if (b.visible) x11_->set_visible(view->frame, true);
    }
    {
        std::lock_guard lock(browser->mutex);
        browser->by_token[view->token] = view;
    }
    std::weak_ptr<View> weak_view = view;
    browser->when_ready([browser, weak_view] {
        if (auto v = weak_view.lock()) browser->launch_window(v);
    });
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
    for (auto& [_, b] : browsers) b->stop();
    {
        std::unique_lock lock(helpers_mutex_);
        helpers_done_.wait(lock, [this] { return helpers_ == 0; });
    }
    x11_.reset();
}

}  // namespace

std::unique_ptr<Engine> make_chromium_engine(AppCore& app) { return std::make_unique<ChromiumEngine>(app); }

}  // namespace webview
