#pragma once
// What the Chromium engine's files share. The backend reaches the framework only through its
// `EngineHost`.
//   chromium_engine.cpp    the engine: views made, their browser found or started, frame operations
//   chromium_browser.cpp   the browser process: profile, launch, window launches, exit
//   chromium_dispatch.cpp  DevTools events routed to their views; page operations over the pipe
//   chromium_targets.cpp   targets attached (windows, popups, out-of-process frames), popups decided
//   chromium_schemes.cpp   intercepted requests answered, with byte ranges and the loopback relay
//   chromium_cookies.cpp   the profile's cookie store
// Not part of the public interface.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>

#include "base/log.hpp"
#include "platform/webview/cdp_pipe.hpp"
#include "platform/webview/engine_host.hpp"
#include "platform/webview/loopback_relay.hpp"
#include "platform/webview/x11_frames.hpp"
#include "platform/win/process.hpp"

namespace webview::chromium {

namespace wlog = base::log;
namespace json = boost::json;
inline constexpr std::string_view kChromiumLogTarget = "webview::chromium";
// How long a window's curtain waits for its page to paint: a page that never paints still shows.
// Long, because a loaded machine can take many seconds to serve and paint a page, and a curtain
// lifted early shows the browser's blank white instead of the window's colour.
inline constexpr auto kPaintWait = std::chrono::seconds(20);

std::string random_token();
std::filesystem::path default_executable();
std::vector<std::string> split_args(const std::string& text);
// Puts `own` (comma-separated entries, may be empty) and the values of every `prefix` argument
// (such as "--disable-features=") into one argument at the end, `own` first.
void merge_list_switch(std::vector<std::string>& args, std::string_view prefix, std::string_view own);
std::string str_of(const json::object& o, std::string_view key);
std::uint64_t fnv1a(std::string_view s);

class ChromiumEngine;
struct Browser;

struct View : WebviewBackend, std::enable_shared_from_this<View> {
    enum class Phase { Launching, Booting, Ready, Gone };

    ChromiumEngine& engine;
    std::shared_ptr<Browser> browser;
    std::weak_ptr<WebviewCore> core;
    std::string label;
    std::string token;
    std::string boot;         // the bootstrap page's address
    std::string boot_origin;  // its origin when it is on the real page's host, else empty
    std::uint64_t frame = 0;

    std::mutex mutex;  // guards the fields below
    Phase phase = Phase::Launching;
    bool closing = false;
    bool boot_served = false;
    bool take_in_begun = false;
    std::string target_id, session, main_frame;
    std::string url;  // where the page goes after the bootstrap
    // The main frame's document is the bootstrap page. The real page is asked for once this and
    // `taken_in` hold: a page sent on before the bootstrap page is in its first renderer can come
    // up without the window's scripts.
    bool at_boot = false;
    bool taken_in = false;
    // The paused request for the bootstrap page, held until the window is in and then answered
    // with a redirect to the real page: one navigation instead of two.
    std::string boot_request;
    // The bootstrap page was loaded again after the view went on to its page: once it commits,
    // the view goes on again.
    bool boot_again = false;
    bool muted = false;
    bool paint_asked = false, painted = false;
    std::vector<std::function<void()>> after_paint;  // run once it has painted or is gone
    std::vector<std::string> frame_sessions;
    std::vector<std::pair<std::function<void(const std::string&)>, std::function<void()>>> queued;
    std::string page_url;  // the main frame's address once off the bootstrap page
    std::string page_loader;  // the main frame's document when it is the real page, else empty
    // Loads of the page again because its document came up without the window's scripts.
    int bridge_reloads = 0;
    // The console lines written to the log in the current window of time, and those left out.
    std::chrono::steady_clock::time_point console_window{};
    int console_lines = 0, console_dropped = 0;

    View(ChromiumEngine& e, std::shared_ptr<Browser> b, std::shared_ptr<WebviewCore> c);

    const std::string& boot_url() const { return boot; }
    // Whether the bootstrap page's request can be answered with a redirect to `page`: only to its
    // own host, as a redirect to another site moves the page to another renderer before anything
    // has committed there, and the window's scripts can miss that renderer.
    bool boot_redirects_to(const std::string& page) const;
    // The bootstrap page itself, whose title is the token.
    void serve_boot_page(const std::string& sid, const std::string& rid);
    // Goes to the real page once the window is in and the bootstrap page committed, the first
    // time both hold; `mutex` is not held.
    void go_on_when_booted();

    // Runs `op` with the page session once the page is ready; `lost` when it never will be.
    void with_session(std::function<void(const std::string&)> op, std::function<void()> lost = {});
    void flush_queue();
    void gone();
    // Waits for the view's browser window (`find` looks once; called only with a display), takes
    // it into the frame and makes the frame the native handle. False when the view went away.
    bool take_in_window(const std::function<std::optional<std::uint64_t>()>& find, const std::string& what);
    // Asks the page in session `sid` to tell when it has drawn a frame of its loaded document,
    // then lifts the curtain; once per view.
    void wait_for_paint(const std::string& sid);
    // The page has painted or the wait for it is over: the curtain goes, once.
    void painted_now();
    // Runs `f` once this view has painted or is gone (at once when it already has).
    void when_painted(std::function<void()> f);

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
    win::Process process;
    pid_t pid = -1;  // the browser's, while it runs
    std::unique_ptr<CdpPipe> pipe;

    std::mutex mutex;  // guards the fields below
    bool ready = false, dead = false;
    std::vector<std::function<void()>> on_ready;
    std::map<std::string, std::shared_ptr<View>> by_token, by_target;
    std::map<std::string, std::weak_ptr<View>> by_session;  // page and frame sessions
    std::map<std::string, NewWindowRequest> window_open;     // opener target → its last window.open
    std::map<std::string, std::string> pending_popups;       // paused popup target → its session
    std::set<std::uint64_t> claimed_clients;                 // browser windows adopted popups took
    std::set<std::string> abandoned;                         // tokens of views gone before their target came
    // The origin of each live JavaScript context of our sessions, as the browser reports it: a
    // page's call names its caller by this, never by what the page says.
    std::map<std::pair<std::string, std::int64_t>, std::string> context_origins;
    // Large answers of binding calls, by one-time token, until their page fetches them.
    struct WaitingAnswer {
        std::string session, origin, text;
        std::chrono::steady_clock::time_point deadline;
    };
    std::map<std::string, WaitingAnswer> waiting_answers;

    Browser(ChromiumEngine& e, std::string k, std::vector<std::string> x, std::filesystem::path p)
        : engine(e), key(std::move(k)), extra(std::move(x)), profile(std::move(p)) {}

    Status start();
    void when_ready(std::function<void()> f);
    void on_event(const std::string& method, const json::object& params, const std::string& session);
    void attached(const json::object& params, const std::string& parent);
    // Interception, the bridge and the window's scripts on session `sid`; the target then runs on
    // and `then` runs, once the browser has answered them all.
    void setup_session(const std::shared_ptr<View>& v, const std::string& sid, bool page, std::function<void()> then = {});
    // Once per view, while it boots: waits for its browser window, takes it in and sends the
    // page on to its real address.
    void take_in(const std::shared_ptr<View>& v);
    void request_paused(const std::shared_ptr<View>& v, const std::string& sid, const json::object& params);
    // A main-frame document's answer, paused for windows that show their own page when it failed.
    void response_paused(const std::shared_ptr<View>& v, const std::string& sid, const json::object& params);
    // A page's call through the bridge's DevTools binding; answered in the calling context.
    void binding_called(const std::shared_ptr<View>& v, const std::string& sid, const json::object& params);
    void track_context(const std::string& method, const json::object& params, const std::string& sid);
    // A loaded page without the bridge (its navigation began before the window's scripts were in
    // place) is loaded again: its own scripts found no bridge and nothing would reach it.
    void check_bridge(const std::shared_ptr<View>& v, const std::string& sid);
    // Serves a waiting large answer to the session that called; true when `url` is such an address.
    bool serve_waiting_answer(const std::string& sid, const std::string& rid, const std::string& url);
    // `relayable`: the request may be continued to the loopback relay (a GET of a subresource).
    void respond(const std::string& sid, const std::string& rid, Response r, const std::optional<std::string>& range,
                 bool relayable);
    void launch_window(const std::shared_ptr<View>& v);
    void popup(const std::shared_ptr<View>& opener, const std::string& sid, const json::object& info);
    // Whether `tid` is a paused popup waiting for its new-window decision.
    bool has_pending_popup(const std::string& tid);
    // The view takes over the paused popup `tid`: its page, its opener link, its browser window.
    void adopt_popup(const std::shared_ptr<View>& v, const std::string& tid);
    std::shared_ptr<View> view_of_session(const std::string& sid);
    void stop();
};

class ChromiumEngine : public Engine {
public:
    explicit ChromiumEngine(EngineHost& host) : host_(host) {
        if (!host.chromium_options().headless) x11_ = X11Frames::open();
    }
    ~ChromiumEngine() override { shutdown(); }

    Result<std::shared_ptr<WebviewBackend>> create(const std::shared_ptr<WebviewCore>& w) override;
    void prestart() override;
    void shutdown() override;
    // The running browser of these extra arguments, started when there is none (or it died).
    Result<std::shared_ptr<Browser>> browser_for(const std::string& key, const std::vector<std::string>& extra);

    EngineHost& host_;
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

    // Runs `f` on the engine's timer thread at `at`, unless shutdown comes first.
    void run_at(std::chrono::steady_clock::time_point at, std::function<void()> f) {
        std::lock_guard lock(timer_mutex_);
        if (timer_stopped_) return;
        timers_.emplace(at, std::move(f));
        if (!timer_.joinable()) timer_ = std::thread([this] { run_timers(); });
        timer_wake_.notify_all();
    }
    void run_timers() {
        std::unique_lock lock(timer_mutex_);
        while (!timer_stopped_) {
            if (timers_.empty()) {
                timer_wake_.wait(lock);
                continue;
            }
            auto first = timers_.begin();
            if (std::chrono::steady_clock::now() < first->first) {
                timer_wake_.wait_until(lock, first->first);
                continue;
            }
            auto f = std::move(first->second);
            timers_.erase(first);
            lock.unlock();
            f();
            lock.lock();
        }
    }
    void stop_timers() {
        decltype(timers_) dropped;
        {
            std::lock_guard lock(timer_mutex_);
            timer_stopped_ = true;
            dropped.swap(timers_);
            timer_wake_.notify_all();
        }
        if (timer_.joinable()) timer_.join();
    }
    std::mutex timer_mutex_;  // guards timers_ and timer_stopped_
    std::condition_variable timer_wake_;
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timers_;
    bool timer_stopped_ = false;
    std::thread timer_;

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

}  // namespace webview::chromium
