// The DevTools dispatch: the browser's events routed to the views they concern, and each view's
// operations sent to its page session once the page is ready.
#include "platform/webview/chromium_internal.hpp"

#include "base/utf8.hpp"

#include <charconv>

namespace webview::chromium {

namespace {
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
            // A feature without a value, such as a bare "popup", says nothing about the place or
            // size.
            if (eq == std::string::npos) continue;
            std::string key = text.substr(0, eq);
            double value = 0;
            try {
                // stod throws on text that does not start with a number or is out of range; that
                // one feature is skipped and the others still count. Trailing text is ignored, so
                // "400px" gives 400.
                value = std::stod(text.substr(eq + 1));
            } catch (...) {
                continue;
            }
            // When both names of a feature are given, the later one wins. A position may be zero
            // or negative, a width or height must be above zero.
            if (key == "left" || key == "screenx") left = value;
            else if (key == "top" || key == "screeny") top = value;
            else if ((key == "width" || key == "innerwidth") && value > 0) width = value;
            else if ((key == "height" || key == "innerheight") && value > 0) height = value;
        }
    }
    // One coordinate is enough for a position, the other becomes 0, but a size needs both sides.
    // "left=40" with "width=300" gives the position 40,0 and no size.
    if (left || top) r.position = Position{left.value_or(0), top.value_or(0)};
    if (width && height) r.size = Size{*width, *height};
    return r;
}

}  // namespace

// The session map holds weak pointers, so null means either an unknown session or a view already
// freed. It takes the browser's mutex itself: call it without that lock held.
std::shared_ptr<View> Browser::view_of_session(const std::string& sid) {
    std::lock_guard lock(mutex);
    auto it = by_session.find(sid);
    return it == by_session.end() ? nullptr : it->second.lock();
}

namespace {

// A console call's arguments, each after a space: strings as they are, other values as JSON.
void append_console_args(std::string& text, const json::object& params) {
    auto* args = params.if_contains("args");
    if (!args || !args->is_array()) return;
    for (auto& a : args->as_array()) {
        if (!a.is_object()) continue;
        auto& o = a.as_object();
        auto* value = o.if_contains("value");
        // An object or function arrives without a value and is shown by its description. The
        // string a gives " a", the number 5 gives " 5".
        text += " " + (value && value->is_string() ? std::string(value->as_string())
                       : value                     ? json::serialize(*value)
                                                   : str_of(o, "description"));
    }
}

}  // namespace

// The text of a page error event; empty for console calls and log entries that are no errors.
std::string page_error_text(const std::string& method, const json::object& params) {
    // Null when the member is absent or no object, so a malformed event ends in a plainer text and
    // not in a thrown exception.
    auto obj = [](const json::object& o, std::string_view k) -> const json::object* {
        auto* v = o.if_contains(k);
        return v && v->is_object() ? &v->as_object() : nullptr;
    };
    if (method == "Runtime.exceptionThrown") {
        auto* d = obj(params, "exceptionDetails");
        if (!d) return "exception";
        std::string text = str_of(*d, "text");
        if (auto* e = obj(*d, "exception"); e && !str_of(*e, "description").empty()) text += " " + str_of(*e, "description");
        // The protocol counts lines from 0, the text from 1: a lineNumber of 11 is shown as 12,
        // and a missing one as 0.
        return fmt::format("exception: {} ({}:{})", text, str_of(*d, "url"),
                           d->if_contains("lineNumber") && d->at("lineNumber").is_int64() ? d->at("lineNumber").as_int64() + 1 : 0);
    }
    if (method == "Runtime.consoleAPICalled") {
        if (str_of(params, "type") != "error" && str_of(params, "type") != "assert") return {};
        std::string text = "console." + str_of(params, "type") + ":";
        append_console_args(text, params);
        return text;
    }
    // What is left is taken for a log entry; an event without an entry object gives the empty
    // text, which callers read as nothing to report.
    auto* e = obj(params, "entry");
    if (!e || str_of(*e, "level") != "error") return {};
    return fmt::format("log: {} ({})", str_of(*e, "text"), str_of(*e, "url"));
}

namespace {

// A page's console call, uncaught exception or browser entry as one log text; empty for the
// browser's entries below a warning.
std::string page_console_text(const std::string& method, const json::object& params) {
    if (method == "Runtime.exceptionThrown") return page_error_text(method, params);
    if (method == "Runtime.consoleAPICalled") {
        std::string text = "console." + str_of(params, "type") + ":";
        append_console_args(text, params);
        // Where the call stands: the script and its line.
        if (auto* st = params.if_contains("stackTrace"); st && st->is_object())
            if (auto* frames = st->as_object().if_contains("callFrames"); frames && frames->is_array() &&
                                                                          !frames->as_array().empty() &&
                                                                          frames->as_array()[0].is_object()) {
                // Only the innermost frame is named, its line again counted from 1, with 0 for an
                // unknown line.
                auto& f = frames->as_array()[0].as_object();
                auto* line = f.if_contains("lineNumber");
                text += fmt::format(" ({}:{})", str_of(f, "url"), line && line->is_int64() ? line->as_int64() + 1 : 0);
            }
        return text;
    }
    auto* e = params.if_contains("entry");
    if (!e || !e->is_object()) return {};
    const auto& entry = e->as_object();
    const std::string level = str_of(entry, "level");
    if (level != "error" && level != "warning") return {};
    std::string text = "browser " + level + ": " + str_of(entry, "text");
    if (!str_of(entry, "url").empty()) text += " (" + str_of(entry, "url") + ")";
    return text;
}

// Cut at `limit` bytes without splitting a character.
std::string cut_text(std::string text, std::size_t limit) {
    if (text.size() <= limit) return text;
    // text[end] is the first byte to be dropped. While it is a UTF-8 continuation byte the cut
    // falls inside a character, so it moves back to that character's lead byte. With a limit of 4,
    // "abcé" has 5 bytes and byte 4 is a continuation: the cut moves to 3 and "abc" stays. The
    // mark is added after the cut, so the result can be longer than the limit.
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
    return text + "… (cut)";
}

// The address must go on with a slash right after the origin. Without that check an origin on port
// 80 would also match an address on port 8080, and a host name would match a longer one that
// begins with it.
bool on_logged_origin(const std::string& url, const std::vector<std::string>& origins) {
    for (const auto& o : origins)
        if (url.size() > o.size() && url.starts_with(o) && url[o.size()] == '/') return true;
    return false;
}

// Writes one console event to the log if the view's page is on a listed origin, with a cap on the
// lines per time window. The view's mutex is taken twice for short reads and updates, so building
// the text and writing the log happen outside it.
void log_page_console(View& v, const std::vector<std::string>& origins, const std::string& method,
                      const json::object& params) {
    if (origins.empty()) return;
    std::string url;
    {
        std::lock_guard lock(v.mutex);
        url = v.page_url;
    }
    if (!on_logged_origin(url, origins)) return;
    const std::string text = page_console_text(method, params);
    if (text.empty()) return;
    int dropped = 0;
    {
        std::lock_guard lock(v.mutex);
        const auto now = std::chrono::steady_clock::now();
        // The window is not a sliding one: it starts with the first line that comes after the last
        // window has run out. The count of lines left out is taken here and reported with that
        // line, so after a flood it stays unreported until the page logs again.
        if (now - v.console_window >= kPageConsoleWindow) {
            dropped = std::exchange(v.console_dropped, 0);
            v.console_window = now;
            v.console_lines = 0;
        }
        if (v.console_lines >= kPageConsoleLines) {
            ++v.console_dropped;
            return;
        }
        ++v.console_lines;
    }
    if (dropped > 0)
        wlog::warn(kPageConsoleLogTarget, "{}: {} console lines left out (more than {} in {} s)", url, dropped,
                   kPageConsoleLines, kPageConsoleWindow.count());
    // The level is read back from the prefixes page_console_text gave the text, so the two must
    // change together. "console.warn" also covers "console.warning", the type the protocol uses
    // for console.warn.
    const bool error = method == "Runtime.exceptionThrown" || text.starts_with("console.error") ||
                       text.starts_with("console.assert") || text.starts_with("browser error");
    const bool warning = text.starts_with("console.warn") || text.starts_with("browser warning");
    wlog::record(error ? wlog::Level::Error : warning ? wlog::Level::Warn : wlog::Level::Info, kPageConsoleLogTarget,
                 "{}: {}", url, cut_text(text, kPageConsoleLineBytes));
}

}  // namespace

// Receives the browser's events from the pipe. Those about targets, sessions, contexts and paused
// requests are handled first, as they matter even when no view belongs to the session; from the
// view lookup on, an event without a view is dropped. Locks are released before a view's methods
// are called, since those take the same mutexes.
void Browser::on_event(const std::string& method, const json::object& params, const std::string& session) {
    // The level is checked first so that the parameters are not turned into text for nothing; at
    // most 300 bytes of them are logged.
    if (wlog::enabled(wlog::Level::Trace)) wlog::record(wlog::Level::Trace, kChromiumLogTarget, "{} [{}] {}", method, session, json::serialize(params).substr(0, 300));
    if (method == "Target.attachedToTarget") {
        attached(params, session);
        return;
    }
    if (method == "Fetch.requestPaused") {
        // A paused request stays paused until it is answered. One from a session without a view is
        // therefore let through unchanged, or its load would hang.
        if (auto v = view_of_session(session)) request_paused(v, session, params);
        else pipe->send("Fetch.continueRequest", {{"requestId", str_of(params, "requestId")}}, session);
        return;
    }
    if (method == "Target.detachedFromTarget") {
        std::lock_guard lock(mutex);
        // The session that ended is named in the parameters; it is not the one the event came on.
        // Its contexts go with it, as context_origins is keyed by session and context id.
        const std::string gone = str_of(params, "sessionId");
        by_session.erase(gone);
        std::erase_if(context_origins, [&](const auto& e) { return e.first.first == gone; });
        return;
    }
    if (method.starts_with("Runtime.executionContext")) {
        track_context(method, params, session);
        return;
    }
    if (method == "Target.targetDestroyed" || method == "Target.targetCrashed") {
        std::shared_ptr<View> v;
        {
            std::lock_guard lock(mutex);
            auto it = by_target.find(str_of(params, "targetId"));
            // Only copied here and told after the lock is released: gone() takes the browser's
            // mutex itself. The copy also keeps the view alive while gone() removes it from the
            // maps.
            if (it != by_target.end()) v = it->second;
            window_open.erase(str_of(params, "targetId"));
            pending_popups.erase(str_of(params, "targetId"));
        }
        if (v) v->gone();
        return;
    }
    auto v = view_of_session(session);
    if (!v) return;
    if (method == "Runtime.bindingCalled") {
        binding_called(v, session, params);
        return;
    }
    if (method == "Runtime.exceptionThrown" || method == "Runtime.consoleAPICalled" || method == "Log.entryAdded") {
        // Errors are reported for any session that maps to the view, but the console log below
        // takes only the view's own page session.
        if (auto text = page_error_text(method, params); !text.empty()) engine.host_.report_page_error(v->label, text);
        if (session == v->session) log_page_console(*v, engine.host_.chromium_options().console_log_origins, method, params);
        return;
    }
    if (method == "Page.windowOpen") {
        std::lock_guard lock(mutex);
        // Kept under the opener's target id; another windowOpen from the same page replaces the
        // entry, and the end of the target removes it.
        window_open[v->target_id] = window_open_request(params);
        return;
    }
    if (method == "Page.frameNavigated") {
        auto* frame = params.if_contains("frame");
        // A frame with a parent is a subframe, whose navigation does not change what page the view
        // is on.
        if (!frame || !frame->is_object() || frame->as_object().if_contains("parentId")) return;
        std::string url = str_of(frame->as_object(), "url");
        std::string id = str_of(frame->as_object(), "id");
        std::string loader = str_of(frame->as_object(), "loaderId");
        bool ready, muted, again = false, on_page;
        std::string page;
        const bool boot = url == v->boot_url();
        {
            std::lock_guard lock(v->mutex);
            if (session != v->session) return;
            v->main_frame = id;
            v->at_boot = boot;
            // Keeps the last address that was not the bootstrap page's; the console log judges the
            // origin by it.
            if (!boot) v->page_url = url;
            ready = v->phase == View::Phase::Ready;
            // Only a page committed once the view went on to it is the real page: a document
            // before, or the error page of the load the browser ran before it was set up (which
            // can commit after the view went on), is not.
            const bool early_error = url.starts_with("chrome-error:") && v->page_loader.empty();
            // A non-empty page_loader means the real page has committed. The paint and load events
            // are checked against it, and a return to the bootstrap page clears it.
            v->page_loader = ready && !boot && !early_error ? loader : std::string();
            on_page = !v->page_loader.empty();
            muted = v->muted;
            // The bootstrap page has committed although the view had already gone on. The exchange
            // clears the flag, so one request for another go leads to one navigation and not to a
            // loop.
            if (boot && ready) again = std::exchange(v->boot_again, false);
            page = v->url;
        }
        // Called after the lock is released, because go_on_when_booted takes the view's mutex.
        if (boot && !ready) v->go_on_when_booted();
        if (again) pipe->send("Page.navigate", {{"url", page}}, session);
        if (on_page) {
            if (auto core = v->core.lock()) engine.host_.report_page_load(core, PageLoad::Started, url);
            // The muted state lives in the view and is sent again for each new document of the
            // real page. The && makes the call do nothing in a page without that function.
            if (muted) pipe->send("Runtime.evaluate", {{"expression", "window.__TW_MUTE__&&window.__TW_MUTE__(true)"}}, session);
        }
        return;
    }
    if (method == "Page.lifecycleEvent") {
        if (str_of(params, "name") == "load") {
            // The bootstrap page has loaded. A navigation under way when the page's events were
            // enabled can leave out both frameNavigated and loadEventFired: this one still comes.
            bool booted;
            {
                std::lock_guard lock(v->mutex);
                // The frame is compared with the target id, which a page's main frame shares,
                // because main_frame is set by frameNavigated and that may not have come.
                // boot_served keeps the load of an earlier blank document from counting.
                booted = session == v->session && v->phase == View::Phase::Booting && v->boot_served &&
                         str_of(params, "frameId") == v->target_id;
                if (booted) v->at_boot = true;
            }
            if (booted) {
                // Both calls may be repeated by loadEventFired for the same page. take_in starts
                // once only, and go_on_when_booted does nothing until the window is in.
                take_in(v);
                v->go_on_when_booted();
            }
            return;
        }
        if (str_of(params, "name") != "firstContentfulPaint") return;
        bool ours;
        {
            std::lock_guard lock(v->mutex);
            // The loader id ties the paint to the document now committed, so a late paint of the
            // page before it does not count, nor does one in a subframe.
            ours = session == v->session && v->phase == View::Phase::Ready && !v->at_boot &&
                   str_of(params, "frameId") == v->main_frame && !v->page_loader.empty() &&
                   str_of(params, "loaderId") == v->page_loader;
        }
        // The page has shown what it holds: the load may still wait on images and the like.
        if (ours) v->painted_now();
        return;
    }
    if (method == "Page.loadEventFired") {
        // The view's state is copied under its lock and judged afterwards, as the calls below take
        // locks of their own.
        View::Phase phase;
        bool served, at_boot, on_page;
        {
            std::lock_guard lock(v->mutex);
            if (session != v->session) return;
            phase = v->phase;
            served = v->boot_served;
            at_boot = v->at_boot;
            on_page = !v->page_loader.empty();
        }
        if (phase == View::Phase::Ready) {
            // The bootstrap page's own load, when the real page was asked for before it ended, or
            // that of a document before the real page.
            if (at_boot || !on_page) return;
            auto core = v->core.lock();
            if (!core) return;
            std::string url;
            {
                std::lock_guard lock(core->mutex);
                url = core->url;
            }
            if (url != v->boot_url()) {
                // Closes the pair that frameNavigated opened with PageLoad::Started. The wait for
                // the paint and the check for the bridge start only now, with the document loaded.
                engine.host_.report_page_load(core, PageLoad::Finished, url);
                v->wait_for_paint(session);
                check_bridge(v, session);
            }
            return;
        }
        if (phase != View::Phase::Booting || !served) return;
        // The bootstrap page has loaded: on a loaded machine the browser can leave out its
        // frameNavigated, and the page would wait for it for ever.
        {
            std::lock_guard lock(v->mutex);
            // The lock was released since the first check, so the session is compared again before
            // the state is changed.
            if (session != v->session) return;
            v->at_boot = true;
        }
        take_in(v);
        v->go_on_when_booted();
        return;
    }
}

// Starts the search for the view's window, which runs in an engine helper so that the event
// callback does not wait for it. The flag is set under the lock, so however many load events
// arrive, one helper is started. The helper holds the view and the browser by shared_ptr and keeps
// both alive until it ends.
void Browser::take_in(const std::shared_ptr<View>& v) {
    {
        std::lock_guard lock(v->mutex);
        if (v->take_in_begun || v->phase != View::Phase::Booting) return;
        v->take_in_begun = true;
    }
    // The bootstrap page is up, or, with a display, its window is made: find the window by the
    // token in its class name (the browser's app windows are named after their first address)
    // or in the title only that page gives it, take it in, go to the real page.
    engine.spawn_helper([v, self = shared_from_this()] {
        // Without a window taken_in stays false, and go_on_when_booted goes on returning at its
        // first check.
        if (!v->take_in_window([&] { return self->engine.x11_->find_window(self->pid, v->token); }, v->label))
            return;
        {
            std::lock_guard lock(v->mutex);
            v->taken_in = true;
        }
        // The window and the bootstrap page can be ready in either order. Both sides call this,
        // and the one that comes second gets through.
        v->go_on_when_booted();
    });
}

// Moves the view from the bootstrap page to the real one, once. It needs the window taken in, and
// either the bootstrap page loaded or its request still held in boot_request. The phase changes
// under the lock, so a second caller finds it no longer Booting and returns.
void View::go_on_when_booted() {
    std::string to, sid, rid;
    bool elsewhere = false;
    {
        std::lock_guard lock(mutex);
        if (!taken_in || phase != Phase::Booting || (!at_boot && boot_request.empty())) return;
        sid = session;
        rid = std::exchange(boot_request, {});
        // A held request can be redirected only if boot_redirects_to accepts the address. If not,
        // the phase stays Booting: the bootstrap page is served after all, its load sets at_boot
        // and calls this again, and then no request is held and Page.navigate is used.
        elsewhere = !rid.empty() && !boot_redirects_to(url);
        if (!elsewhere) {
            phase = Phase::Ready;
            to = url;
        }
    }
    if (elsewhere) {
        // Sent to another host meanwhile: the page goes on from the bootstrap page once that is in.
        serve_boot_page(sid, rid);
        return;
    }
    if (!rid.empty()) {
        // The bootstrap page's own request goes on to the page, so nothing of it ever commits.
        browser->pipe->fulfill(sid, rid, 302, {{"Location", to}, {"Cache-Control", "no-store"}}, nullptr, 0, {});
    } else {
        // The bootstrap page is already up, so there is no request left to redirect and the page
        // is told to navigate.
        browser->pipe->send("Page.navigate", {{"url", to}}, sid);
    }
    // Comes after the navigation has been sent, so that the waiting operations follow it down the
    // pipe.
    flush_queue();
}

// Keeps the origin of each live script context, for binding_called to look up. The key joins
// session and context id because two sessions can use the same id. Entries go when a context is
// destroyed, when a session's contexts are cleared, or when the session detaches.
void Browser::track_context(const std::string& method, const json::object& params, const std::string& sid) {
    std::lock_guard lock(mutex);
    if (method == "Runtime.executionContextsCleared") {
        std::erase_if(context_origins, [&](const auto& e) { return e.first.first == sid; });
        return;
    }
    if (method == "Runtime.executionContextDestroyed") {
        if (auto* id = params.if_contains("executionContextId"); id && id->is_int64())
            context_origins.erase({sid, id->as_int64()});
        return;
    }
    if (method != "Runtime.executionContextCreated") return;
    auto* c = params.if_contains("context");
    if (!c || !c->is_object()) return;
    auto* id = c->as_object().if_contains("id");
    if (!id || !id->is_int64()) return;
    // An opaque origin is the Origin header's "null".
    std::string origin = str_of(c->as_object(), "origin");
    // An empty origin, a bare "://" and anything without a scheme separator become "null".
    if (origin.empty() || origin == "://" || origin.find("://") == std::string::npos) origin = "null";
    context_origins[{sid, id->as_int64()}] = std::move(origin);
}

// Asks the loaded page whether its bridge object exists and reloads it if not, at most
// kMostReloads times in a row. The reload ends in another loadEventFired, which calls this again,
// so the count is kept in the view. It is called without the view's mutex, which the answer's
// callback takes.
void Browser::check_bridge(const std::shared_ptr<View>& v, const std::string& sid) {
    constexpr int kMostReloads = 2;
    std::weak_ptr<Browser> weak = shared_from_this();
    pipe->send("Runtime.evaluate", {{"expression", "typeof window.__TW__ === 'object'"}, {"returnByValue", true}}, sid,
               [weak, v, sid](Result<json::object> r) {
                   auto b = weak.lock();
                   if (!b || !r) return;  // the page moved on or the window went: nothing to mend
                   const auto* result = r->if_contains("result");
                   const auto* value = result && result->is_object() ? result->as_object().if_contains("value") : nullptr;
                   if (!value || !value->is_bool()) return;
                   int reloads;
                   {
                       std::lock_guard lock(v->mutex);
                       if (value->as_bool()) {
                           v->bridge_reloads = 0;
                           return;
                       }
                       if (sid != v->session || v->phase != View::Phase::Ready) return;
                       // Zero stands for giving up, and also resets the count. With the bridge
                       // missing each time, the first load gives 1 and the second 2, both
                       // reloading; the third finds 2 not below 2, gives 0 and logs the error
                       // after 3 loads. A later load starts counting afresh.
                       reloads = v->bridge_reloads < kMostReloads ? ++v->bridge_reloads : 0;
                   }
                   if (reloads == 0) {
                       wlog::error(kChromiumLogTarget, "{}: the page still has no bridge after {} loads", v->label,
                                   kMostReloads + 1);
                       return;
                   }
                   wlog::warn(kChromiumLogTarget, "{}: the page came up without its bridge, loading it again", v->label);
                   b->pipe->send("Page.reload", {}, sid);
               });
}

// Turns a call of the page's binding into a POST request for the host and sends the answer back
// into the script context that made it. A malformed call is dropped without an answer. The request
// is handed over with no lock held, as the Responder may take the browser's mutex.
void Browser::binding_called(const std::shared_ptr<View>& v, const std::string& sid, const json::object& params) {
    auto* name = params.if_contains("name");
    if (!name || !name->is_string() || name->get_string() != ipc_binding) return;
    auto* ctx_v = params.if_contains("executionContextId");
    if (!ctx_v || !ctx_v->is_int64()) return;
    const std::int64_t ctx = ctx_v->as_int64();
    // "ID PATH BODY"; anything else is not the bridge's and gets no answer.
    auto* payload_v = params.if_contains("payload");
    if (!payload_v || !payload_v->is_string()) return;
    const std::string_view payload = payload_v->get_string();
    const auto first = payload.find(' ');
    // A missing first space is carried over as npos, so the one check below covers both spaces.
    const auto second = first == std::string_view::npos ? first : payload.find(' ', first + 1);
    if (second == std::string_view::npos) return;
    std::uint64_t id = 0;
    auto [end, ec] = std::from_chars(payload.data(), payload.data() + first, id);
    // The number must reach exactly to the space: an empty id, "12x" and "-1" are refused, as is
    // one too large for 64 bits.
    if (ec != std::errc() || end != payload.data() + first) return;
    std::string origin;
    {
        std::lock_guard lock(mutex);
        // The origin is the one the browser reported for this context; the payload has no say in
        // it. A context that is already gone gets no answer.
        auto it = context_origins.find({sid, ctx});
        if (it == context_origins.end()) return;
        origin = it->second;
    }
    auto core = v->core.lock();
    if (!core) return;
    Request request;
    request.method = "POST";
    // Only the first two spaces divide the payload, so the body may hold more. "7 app/open {"a":
    // 1}" gives the id 7, the path app/open and the body {"a": 1}.
    request.url = fmt::format("http://{}.localhost/{}", ipc_host, payload.substr(first + 1, second - first - 1));
    request.headers.push_back({"Origin", origin});
    request.body = payload.substr(second + 1);
    request.webview_label = v->label;
    std::weak_ptr<Browser> weak = shared_from_this();
    // The answer can come long after the call, so only a weak pointer to the browser is held and a
    // late answer is dropped once the browser is freed.
    engine.host_.handle_request(core, std::move(request), Responder([weak, sid, ctx, id, origin](Response r) {
        auto b = weak.lock();
        if (!b) return;
        const bool ok = r.status >= 200 && r.status < 300;
        std::string text = std::move(r.body);
        if (r.stream) {
            char buf[65536];
            // The answer travels as one text, so a stream is read to its end first and added to
            // the body.
            for (std::size_t n; (n = r.stream->read(buf, sizeof buf)) > 0;) text.append(buf, n);
        }
        std::string url;
        if (text.size() >= b->engine.host_.chromium_options().relay_min_body) {
            // Large texts are costly inside a script; the page fetches them beside the pipe.
            std::random_device random;
            std::string token;
            // Four random 32-bit numbers, each padded to 8 hex digits, make a token of 32
            // characters.
            for (int i = 0; i < 4; ++i) token += fmt::format("{:08x}", random());
            url = fmt::format("http://{}.localhost/{}{}", ipc_host, ipc_answer_path, token);
            const auto now = std::chrono::steady_clock::now();
            std::lock_guard lock(b->mutex);
            // No timer removes answers nobody fetched; the expired ones are cleared whenever
            // another large answer is stored.
            std::erase_if(b->waiting_answers, [now](const auto& e) { return e.second.deadline <= now; });
            b->waiting_answers[token] = {sid, origin, std::move(text), now + std::chrono::seconds(30)};
            // The page gets an empty text and the address to fetch the real one from.
            text.clear();
        }
        // The page's settling function is the same text every time, so the page compiles it once;
        // the answer goes in as its argument, escaped once.
        static const std::string declaration = [] {
            std::string d;
            base::append_json_quoted(d, binding_answer_function());
            return d;
        }();
        std::string call;
        // Room for the fixed parts and the unescaped text; escaping may need more, and the string
        // then grows by itself.
        call.reserve(declaration.size() + text.size() + url.size() + 128);
        call += R"({"functionDeclaration":)";
        call += declaration;
        call += fmt::format(R"(,"executionContextId":{},"arguments":[{{"value":{}}},{{"value":{}}},{{"value":)", ctx, id, ok);
        base::append_json_quoted(call, text);
        // The fourth argument is present only for an answer that waits at an address; a small one
        // is called with three.
        if (!url.empty()) {
            call += R"(},{"value":)";
            base::append_json_quoted(call, url);
        }
        call += "}]}";
        // A context gone meanwhile (the page moved on) makes this fail, unanswered as it should.
        b->pipe->send_text("Runtime.callFunctionOn", call, sid);
    }));
}

// Answers the page's fetch of a large text that binding_called put aside. False means the address
// is not under the answer path and the request is still unanswered; true means it has been
// answered, even if with a 404.
bool Browser::serve_waiting_answer(const std::string& sid, const std::string& rid, const std::string& url) {
    const std::string prefix = fmt::format("http://{}.localhost/{}", ipc_host, ipc_answer_path);
    if (!url.starts_with(prefix)) return false;
    std::optional<WaitingAnswer> found;
    {
        std::lock_guard lock(mutex);
        auto it = waiting_answers.find(url.substr(prefix.size()));
        // Only the session that made the call reads its answer, once.
        if (it != waiting_answers.end() && it->second.session == sid &&
            it->second.deadline > std::chrono::steady_clock::now()) {
            // Moved out and erased under one lock, so two requests with the same token cannot both
            // get the text. The response is sent after the lock is released.
            found = std::move(it->second);
            waiting_answers.erase(it);
        }
    }
    // An unknown, expired or already used token and one from another session get the same 404.
    if (!found) {
        respond(sid, rid, Response{404, {{"Access-Control-Allow-Origin", "null"}}, "no such answer", nullptr}, std::nullopt,
                false);
        return true;
    }
    // The page's origin differs from the answer's host, so its script can read the text only if
    // the response names that origin.
    respond(sid, rid,
            Response{200,
                     {{"Content-Type", "application/json"}, {"Access-Control-Allow-Origin", found->origin},
                      {"Cache-Control", "no-store"}},
                     std::move(found->text), nullptr},
            std::nullopt, true);
    return true;
}

// Runs `op` at once when the page is ready, queues it before that, and calls `lost` when the view
// is gone. `op` runs without the view's mutex, which some operations take themselves, and gets the
// session current at that moment. An empty `lost` means the operation is dropped silently.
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

// The queue is swapped out under the lock and run after it, in the order the operations came. An
// entry is taken either here or by gone(), so its operation and its `lost` never both run.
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

// Ends the view, whether the page, its browser or a failed launch was the cause. Several of these
// can happen for one view, and the phase lets only the first through. Callers need their own
// shared_ptr, since the erases below can drop the browser's, and must hold neither the view's nor
// the browser's mutex.
void View::gone() {
    decltype(queued) dropped;
    decltype(after_paint) waiting;
    {
        std::lock_guard lock(mutex);
        if (phase == Phase::Gone) return;
        phase = Phase::Gone;
        dropped.swap(queued);
        waiting.swap(after_paint);
    }
    for (auto& [_, lost] : dropped)
        if (lost) lost();
    // Those waiting for a paint are called although none will come, or they would wait for ever.
    for (auto& f : waiting) f();
    {
        std::lock_guard lock(browser->mutex);
        browser->by_token.erase(token);
        // With no target known yet there is no entry to erase by target, and the token is noted as
        // abandoned.
        if (!target_id.empty()) browser->by_target.erase(target_id);
        else browser->abandoned.insert(token);
    }
    if (engine.x11_ && frame) engine.x11_->destroy(frame);
    // Reported last, when the maps no longer hold the view and its frame is destroyed.
    if (auto c = core.lock()) engine.host_.report_destroyed(c);
}


void View::navigate(const std::string& u) {
    {
        std::lock_guard lock(mutex);
        // Until the page is ready only the address is replaced, and go_on_when_booted reads it
        // when it leaves the bootstrap page. Of several calls before that, the last one counts.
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
            // A script that returns a promise is answered when that settles, and the result comes
            // back as JSON instead of a reference to an object in the page.
            json::object params{{"expression", script}, {"awaitPromise", true}, {"returnByValue", true}};
            CdpPipe::Callback cb;
            // Without `done` no callback is made, and a failure of the script goes unreported
            // here.
            if (done)
                cb = [done](Result<json::object> r) {
                    if (!r) return done(std::unexpected(r.error()));
                    if (auto* ex = r->if_contains("exceptionDetails"); ex && ex->is_object()) {
                        // The thrown value's description is preferred, then its value as JSON,
                        // then the general text. A thrown string has no description, so throwing
                        // the string no gives "no" with its quotes.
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
                    // A result such as undefined carries no value and is passed on as null.
                    done(Json(nullptr));
                };
            self->browser->pipe->send("Runtime.evaluate", std::move(params), sid, std::move(cb));
        },
        lost);
}
void View::set_muted(bool m) {
    {
        std::lock_guard lock(mutex);
        // Stored before the operation is sent or queued, so that a document committed later is
        // muted too, by on_event.
        muted = m;
    }
    with_session([self = shared_from_this(), m](const std::string& sid) {
        std::string expr = fmt::format("window.__TW_MUTE__&&window.__TW_MUTE__({})", m);
        std::vector<std::string> frames;
        {
            std::lock_guard lock(self->mutex);
            // Copied when the operation runs, not when it was queued, so frames attached in
            // between are included. The lock is released before sending.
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
                // A reply without image data counts as a failure, so the caller does not get an
                // empty picture as a success.
                if (data.empty()) return done(base::fail("the capture is empty"));
                done(base64_decode(data));
            });
        },
        [done] { done(base::fail("the web view is gone")); });
}

}  // namespace webview::chromium
