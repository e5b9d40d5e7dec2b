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
#include "platform/webview/chromium_internal.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace webview::chromium {

namespace {
// Over the pipe, bodies above this are sent as partial answers to requests that ask for byte
// ranges; through the relay they go whole.
constexpr std::uint64_t range_chunk_limit = 16ull << 20;
// The browser refuses pipe messages of about 100 MB; base64 makes 64 MiB about 85 MB.
constexpr std::uint64_t message_body_limit = 64ull << 20;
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

// The address and the position and size features of a Page.windowOpen.
NewWindowRequest window_open_request(const json::object& params) {
    NewWindowRequest r;
    r.url = str_of(params, "url");
    std::optional<double> left, top, width, height;
    if (auto* features = params.if_contains("windowFeatures"); features && features->is_array()) {
        for (auto& f : features->as_array()) {
            if (!f.is_string()) continue;
            std::string text(f.as_string());
            auto eq = text.find('=');
            if (eq == std::string::npos) continue;
            std::string key = text.substr(0, eq);
            double value = 0;
            try {
                value = std::stod(text.substr(eq + 1));
            } catch (...) {
                continue;
            }
            if (key == "left" || key == "screenx") left = value;
            else if (key == "top" || key == "screeny") top = value;
            else if ((key == "width" || key == "innerwidth") && value > 0) width = value;
            else if ((key == "height" || key == "innerheight") && value > 0) height = value;
        }
    }
    if (left || top) r.position = Position{left.value_or(0), top.value_or(0)};
    if (width && height) r.size = Size{*width, *height};
    return r;
}

}  // namespace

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
    if (opts.headless) {
        args.push_back("--headless=new");
    } else {
        args.push_back("--no-startup-window");
        // Every window of this browser opens off screen: it shows only inside its frame, never as
        // a blank window of its own before it is taken in.
        args.push_back("--window-position=-10000,-10000");
    }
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

// The text of a page error event; empty for console calls and log entries that are no errors.
std::string page_error_text(const std::string& method, const json::object& params) {
    auto obj = [](const json::object& o, std::string_view k) -> const json::object* {
        auto* v = o.if_contains(k);
        return v && v->is_object() ? &v->as_object() : nullptr;
    };
    if (method == "Runtime.exceptionThrown") {
        auto* d = obj(params, "exceptionDetails");
        if (!d) return "exception";
        std::string text = str_of(*d, "text");
        if (auto* e = obj(*d, "exception"); e && !str_of(*e, "description").empty()) text += " " + str_of(*e, "description");
        return fmt::format("exception: {} ({}:{})", text, str_of(*d, "url"),
                           d->if_contains("lineNumber") && d->at("lineNumber").is_int64() ? d->at("lineNumber").as_int64() + 1 : 0);
    }
    if (method == "Runtime.consoleAPICalled") {
        if (str_of(params, "type") != "error" && str_of(params, "type") != "assert") return {};
        std::string text = "console." + str_of(params, "type") + ":";
        if (auto* args = params.if_contains("args"); args && args->is_array())
            for (auto& a : args->as_array()) {
                if (!a.is_object()) continue;
                auto& o = a.as_object();
                auto* value = o.if_contains("value");
                text += " " + (value && value->is_string() ? std::string(value->as_string())
                               : value ? json::serialize(*value)
                                       : str_of(o, "description"));
            }
        return text;
    }
    auto* e = obj(params, "entry");
    if (!e || str_of(*e, "level") != "error") return {};
    return fmt::format("log: {} ({})", str_of(*e, "text"), str_of(*e, "url"));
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
            window_open.erase(str_of(params, "targetId"));
            pending_popups.erase(str_of(params, "targetId"));
        }
        if (v) v->gone();
        return;
    }
    auto v = view_of_session(session);
    if (!v) return;
    if (method == "Runtime.exceptionThrown" || method == "Runtime.consoleAPICalled" || method == "Log.entryAdded") {
        if (auto text = page_error_text(method, params); !text.empty() && engine.app_.chromium.on_page_error)
            engine.app_.chromium.on_page_error(v->label, text);
        return;
    }
    if (method == "Page.windowOpen") {
        std::lock_guard lock(mutex);
        window_open[v->target_id] = window_open_request(params);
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
                          fmt::format("<!doctype html><link rel=\"icon\" href=\"data:,\"><title>{}</title>", v->token));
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
    if (!b.adopt.empty()) {
        // A popup lives in its opener's browser.
        std::lock_guard lock(mutex_);
        for (auto& [_, candidate] : browsers_)
            if (candidate->has_pending_popup(b.adopt)) browser = candidate;
        if (!browser) return base::failf("the popup {} is not waiting for a window", b.adopt);
    }
    if (!browser) {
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
    if (!b.adopt.empty()) {
        browser->adopt_popup(view, b.adopt);
        return std::shared_ptr<WebviewBackend>(view);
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

}  // namespace webview::chromium

namespace webview {
std::unique_ptr<Engine> make_chromium_engine(AppCore& app) { return std::make_unique<chromium::ChromiumEngine>(app); }
}  // namespace webview
