// Targets the browser attaches: our windows, their out-of-process frames and their popups.
#include "platform/webview/chromium_internal.hpp"

namespace webview::chromium {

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
            return;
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
        // Load the bootstrap page again once it is intercepted.
        setup_session(v, sid, true, [self = shared_from_this(), sid, boot = v->boot_url()] {
            self->pipe->send("Page.navigate", {{"url", boot}}, sid);
        });
        // The window is looked for at once, by the token in its class name: the bootstrap page
        // is held until it is in (without a display there is none, and the page goes on at once).
        take_in(v);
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

void Browser::setup_session(const std::shared_ptr<View>& v, const std::string& sid, bool page,
                            std::function<void()> then) {
    // The target runs on only once every setup step is answered: the page's own renderer applies
    // the scripts, the binding and the events, and a target let go before that (a loaded
    // machine) commits its first document without them.
    struct Steps {
        std::atomic<int> left{1};
        std::function<void()> release;
        void done() {
            if (--left == 0) release();
        }
    };
    auto steps = std::make_shared<Steps>();
    steps->release = [self = shared_from_this(), sid, then = std::move(then)] {
        self->pipe->send("Runtime.runIfWaitingForDebugger", {}, sid);
        if (then) then();
    };
    auto send = [&](std::string_view method, json::object params) {
        ++steps->left;
        pipe->send(method, std::move(params), sid, [steps](Result<json::object>) { steps->done(); });
    };
    auto core = v->core.lock();
    if (!core) {
        steps->done();
        return;
    }
    json::array patterns;
    for (auto& host : engine.host_.intercepted_hosts()) {
        patterns.push_back(json::object{{"urlPattern", fmt::format("http://{}.localhost/*", host)}, {"requestStage", "Request"}});
        // Sub-hosts of a scheme too: one is never left to the network.
        patterns.push_back(json::object{{"urlPattern", fmt::format("http://*.{}.localhost/*", host)}, {"requestStage", "Request"}});
    }
    patterns.push_back(
        json::object{{"urlPattern", fmt::format("http://{}.localhost/*", boot_host)}, {"requestStage", "Request"}});
    if (page && core->builder.on_navigation)
        patterns.push_back(json::object{{"urlPattern", "*"}, {"resourceType", "Document"}, {"requestStage", "Request"}});
    if (page && core->builder.on_load_failed)
        patterns.push_back(json::object{{"urlPattern", "*"}, {"resourceType", "Document"}, {"requestStage", "Response"}});
    send("Fetch.enable", {{"patterns", std::move(patterns)}});
    send("Page.enable", {});
    // The first contentful paint lifts the curtain, a frame or more before the load would.
    if (page) send("Page.setLifecycleEventsEnabled", {{"enabled", true}});
    // The contexts' origins name the callers of the binding; both come before any page script.
    send("Runtime.enable", {});
    send("Runtime.addBinding", {{"name", ipc_binding}});
    std::string window_label = core->builder.parent.empty() ? core->label : core->builder.parent;
    send("Page.addScriptToEvaluateOnNewDocument", {{"source", bridge_script(core->label, window_label)}});
    send("Page.addScriptToEvaluateOnNewDocument", {{"source", mute_script()}});
    for (auto& s : core->builder.init_scripts) {
        if (s.main_frame_only && !page) continue;
        // The boot page and a document with no origin yet are ours, on the way to the real page:
        // the window's scripts wait for that page.
        std::string guard = "location.origin !== 'null' && " + off_boot_page_js();
        if (s.main_frame_only) guard = "window.top === window && " + guard;
        std::string source = "if (" + guard + ") {\n" + s.source + "\n}";
        send("Page.addScriptToEvaluateOnNewDocument", {{"source", source}});
    }
    if (engine.host_.chromium_options().on_page_error || !engine.host_.chromium_options().console_log_origins.empty())
        send("Log.enable", {});
    send("Target.setAutoAttach", {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}});
    if (auto bg = core->builder.background)
        pipe->send("Emulation.setDefaultBackgroundColorOverride",
                   {{"color", json::object{{"r", bg->r}, {"g", bg->g}, {"b", bg->b}, {"a", bg->a / 255.0}}}}, sid);
    steps->done();
}

void Browser::response_paused(const std::shared_ptr<View>& v, const std::string& sid, const json::object& params) {
    const std::string rid = str_of(params, "requestId");
    std::string reason = str_of(params, "responseErrorReason");
    const auto* code = params.if_contains("responseStatusCode");
    const std::int64_t status = code && code->is_int64() ? code->as_int64() : 0;
    auto core = v->core.lock();
    bool main_frame;
    {
        std::lock_guard lock(v->mutex);
        main_frame = sid == v->session && (v->main_frame.empty() || str_of(params, "frameId") == v->main_frame);
    }
    // An aborted load was replaced by the next one: no failure.
    const bool failed = reason.empty() ? status >= 400 : reason != "Aborted";
    if (!core || !core->builder.on_load_failed || !main_frame || !failed) {
        pipe->send("Fetch.continueRequest", {{"requestId", rid}}, sid);
        return;
    }
    if (reason.empty()) reason = fmt::format("HTTP {}", status);
    std::string url;
    if (auto* req = params.if_contains("request"); req && req->is_object()) url = str_of(req->as_object(), "url");
    pipe->fulfill(sid, rid, 200, {{"Content-Type", "text/html; charset=utf-8"}}, nullptr, 0,
                  core->builder.on_load_failed(url, reason));
}

void Browser::popup(const std::shared_ptr<View>& opener, const std::string& sid, const json::object& info) {
    auto core = opener->core.lock();
    std::string tid = str_of(info, "targetId");
    NewWindowRequest request;
    request.url = str_of(info, "url");
    {
        std::lock_guard lock(mutex);
        if (auto it = window_open.find(opener->target_id); it != window_open.end()) {
            if (!it->second.url.empty()) request.url = it->second.url;
            request.position = it->second.position;
            request.size = it->second.size;
        }
        window_open.erase(opener->target_id);
        if (core) pending_popups[tid] = sid;
    }
    if (!core) {
        pipe->send("Target.closeTarget", {{"targetId", tid}});
        return;
    }
    request.opener_label = opener->label;
    request.popup_id = tid;
    std::weak_ptr<Browser> weak = shared_from_this();
    std::string url = request.url;
    engine.host_.report_new_window(core, request, [weak, sid, tid, url, host = &engine.host_](NewWindowResponse r) {
        auto b = weak.lock();
        if (!b) return;
        bool adopted = false;
        if (r.kind == NewWindowResponse::Kind::Create && r.builder) {
            auto builder = *r.builder;
            builder.url = url;
            builder.adopt = tid;
            auto built = host->open_window(std::move(builder));
            if (!built) wlog::warn(kChromiumLogTarget, "new window for {} failed: {}", url, built.error().message());
            adopted = built.has_value();
        }
        bool still_waiting;
        {
            std::lock_guard lock(b->mutex);
            still_waiting = b->pending_popups.erase(tid) > 0;
        }
        // A popup shares its opener's renderer, which stays paused while the popup waits; one
        // taken in as our window runs on once its session is set up.
        if (!adopted || still_waiting) b->pipe->send("Runtime.runIfWaitingForDebugger", {}, sid);
        // Allowed popups go on as the browser's own windows; one no window took over closes.
        if (still_waiting && r.kind != NewWindowResponse::Kind::Allow) b->pipe->send("Target.closeTarget", {{"targetId", tid}});
        if (r.kind == NewWindowResponse::Kind::Allow) {
            // The browser's own window for it opens off screen like every window: bring it into view.
            std::weak_ptr<Browser> again = b;
            b->pipe->send("Browser.getWindowForTarget", {{"targetId", tid}}, {}, [again](Result<json::object> w) {
                auto b2 = again.lock();
                if (!b2 || !w || !w->contains("windowId")) return;
                b2->pipe->send("Browser.setWindowBounds",
                               {{"windowId", w->at("windowId")}, {"bounds", json::object{{"left", 80}, {"top", 80}}}});
            });
        }
    });
}

bool Browser::has_pending_popup(const std::string& tid) {
    std::lock_guard lock(mutex);
    return pending_popups.contains(tid);
}

void Browser::adopt_popup(const std::shared_ptr<View>& v, const std::string& tid) {
    std::string sid;
    {
        std::lock_guard lock(mutex);
        auto it = pending_popups.find(tid);
        if (it == pending_popups.end()) return;
        sid = it->second;
        pending_popups.erase(it);
        by_token[v->token] = v;
        by_target[tid] = v;
        by_session[sid] = v;
    }
    {
        std::lock_guard lock(v->mutex);
        v->target_id = tid;
        v->session = sid;
        v->phase = View::Phase::Ready;
    }
    // Scripts, interception and the bridge are in place before the popup runs on.
    setup_session(v, sid, true);
    engine.spawn_helper([v, sid, self = shared_from_this()] {
        // Its page may have loaded already: the paint is asked for once the window is in.
        if (v->take_in_window(
            [&] {
                std::lock_guard lock(self->mutex);
                auto client = self->engine.x11_->find_new_window(self->pid, self->claimed_clients);
                if (client) self->claimed_clients.insert(*client);
                return client;
            },
            "popup " + v->label))
            v->wait_for_paint(sid);
    });
}

}  // namespace webview::chromium
