/*
 * Shows wallpapers in webview windows of two kinds: a web wallpaper's window navigates to the page
 * itself, while a video window loads player.html and is steered by "wp-cmd" events. An engine's
 * launch builds or reuses the window on the blocking pool and returns a player; the window is
 * built hidden, so attach has to follow to place and show it, and quit destroys it. The page entry
 * that the host keeps under the window's label is the shared state: the embed and pause flags, the
 * last load command, playback times and failures pass through it between the players and the
 * page's events.
 */
#include "app/players/internal_player.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <fstream>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>

#include "app/players/mouse_hook.hpp"
#include "app/schemes/media_scheme.hpp"
#include "core/async/task.hpp"
#include "base/file_below.hpp"
#include "base/log.hpp"
#include "base/log_escape.hpp"
#include "core/http/client.hpp"
#include "core/media_url.hpp"

namespace tirvane_wallpaper_lib {

namespace json = boost::json;
namespace wlog = base::log;
namespace async = wallpaper_core::async;
using base::Error;
using base::fail;
using base::failf;
using base::Result;
using base::Status;
using wallpaper_core::player::PlaybackTime;
using wallpaper_core::player::PlayerPtr;
using wallpaper_core::player::PlayMedia;
using wallpaper_core::player::PlayOptions;

namespace {

// The sleep between tests in the blocking waits below. Each of those loops also tests for
// quitting, so shutdown is noticed after about one step.
constexpr auto kPoll = std::chrono::milliseconds(50);
// The browser closes a page within about two seconds, or its window is dropped anyway.
constexpr auto kWindowGoneWait = std::chrono::seconds(5);

std::optional<webview::Window> find_window(const AppHost& host, const std::string& label) {
    auto w = host.app().window(label);
    // A label that leads to a window which no longer exists counts as no window, so callers have a
    // single case to test.
    if (!w || !w->exists()) return std::nullopt;
    return w;
}

// Blocking work of a player operation, on the blocking pool; a failed task becomes its error.
// The job stays in the caller's frame and only its address travels (g++ 12 destroys non-trivial
// lambda captures twice when they cross coroutine boundaries).
template <class R>
async::Task<R> on_blocking_pool(async::Executor pool, const std::function<R()>* job) {
    // The outer result tells whether the pool completed the job, the inner one is the job's own
    // outcome; the caller gets both kinds of failure as one R. The caller has to await this task
    // while its job variable is still alive.
    auto r = co_await async::run_blocking(pool, [job] { return (*job)(); });
    if (!r) co_return fail(r.error());
    co_return std::move(*r);
}

std::int64_t unix_ms_now() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    // A system clock set before 1970 gives 0 instead of a negative time.
    return ms < 0 ? 0 : ms;
}

}  // namespace

std::string url_for_log(std::string_view url) { return wallpaper_core::http::url_for_log(url); }

namespace {
std::string html_escape(std::string_view text) {
    // Works through the input once, so the ampersand of an entity just written is not escaped
    // again: a&b gives a&amp;b. With both kinds of quote covered, the result also fits inside a
    // quoted attribute.
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}
}  // namespace

std::string load_failure_page(std::string_view url, std::string_view reason) {
    // The reason and the address come from outside the program, so both are escaped before they go
    // into the markup. The doubled braces are how fmt writes a single one; a new style rule needs
    // them too, or fmt takes it for a placeholder. The empty data icon keeps the browser from
    // asking for a favicon.
    return fmt::format(
        "<!doctype html><html lang=\"zh\"><head><meta charset=\"utf-8\"><link rel=\"icon\" href=\"data:,\">"
        "<title>壁纸页面无法加载</title><style>html,body{{margin:0;height:100%;background:#15171a;color:#c8ccd2;"
        "font:16px sans-serif;overflow:hidden}}body{{display:flex;align-items:center;justify-content:center}}"
        "main{{max-width:70%;text-align:center}}h1{{font-size:22px;font-weight:600;color:#e6e8eb;margin:0 0 12px}}"
        "p{{margin:6px 0;word-break:break-all}}code{{color:#f0a35e}}</style></head><body><main>"
        "<h1>壁纸页面无法加载</h1><p><code>{}</code></p><p>{}</p></main></body></html>",
        html_escape(reason), html_escape(url_for_log(url)));
}

// Blocks the calling thread until the page has loaded or the wait runs out, so the callers here
// run it on the blocking pool. A reused window comes back at once, still showing its old page; the
// caller has to send it the new content.
Result<PlayerWindow> create_player_window(AppHost& host, const std::string& label, const std::string& url) {
    // The entry has to exist before the window is built, because the window's callbacks report
    // into it and the wait below reads its ready flag.
    auto page = host.ensure_page(label);
    if (auto existing = find_window(host, label)) {
        wlog::info(kInternalPlayerLogTarget, "[player:{}] reuse existing window", label);
        return PlayerWindow{*existing, true};
    }
    wlog::info(kInternalPlayerLogTarget, "[player:{}] creating window", label);
    // A flag or failure left by an earlier window of this label must not count for the new one: a
    // stale true would end the wait below at once.
    page->ready->store(false);
    page->clear_failure();
    webview::WindowBuilder b(label, url);
    // Hidden and without focus until attach has put the window in its place and shows it.
    b.visible = false;
    b.focused = false;
    b.decorations = false;
    b.resizable = false;
    b.skip_taskbar = true;
    b.shadow = false;
    // Never a white desktop while the page loads, nor while a page that fails gives way to ours.
    b.frame_colour = webview::Rgba{0, 0, 0, 255};
    b.browser_args = std::string(kPlayerBrowserArgs);
    // A wallpaper is untrusted content and no player page opens windows: every window.open of
    // one, with or without a gesture, is refused before its window shows.
    b.on_new_window = [](const webview::NewWindowRequest&) { return webview::NewWindowResponse::deny(); };
    // Only a finished load sets the flag; the other load events leave the wait below running.
    b.on_page_load = [ready = page->ready](const webview::Window&, webview::PageLoad kind, const std::string&) {
        if (kind == webview::PageLoad::Finished) ready->store(true);
    };
    // A wallpaper view never shows the browser's error page: ours, and the player hears of it.
    b.on_load_failed = [weak = std::weak_ptr<AppHost>(host.shared_from_this()), label](const std::string& failed_url,
                                                                                        const std::string& reason) {
        wlog::warn(kInternalPlayerLogTarget, "[player:{}] page did not load: {} ({})", label, url_for_log(failed_url),
                   reason);
        // The handler holds the host weakly, so a window's callback cannot keep the host alive.
        // With the host gone the failure is not recorded, but the failure page is still returned.
        if (auto h = weak.lock())
            if (auto entry = h->page(label)) entry->set_failure(failed_url, reason);
        return load_failure_page(failed_url, reason);
    };
    auto built = host.app().build_window(std::move(b));
    if (!built) return failf("创建窗口失败: {}", built.error().message());
    bool ready = page->ready->load();
    // The test above is the first of at most 300, so there are up to 299 sleeps of 50 ms, about 15
    // s. A page that is not ready by then is no error: the window is returned all the same and
    // only the log line tells.
    for (int tests = 1; !ready && tests < 300 && !host.quitting(); ++tests) {
        std::this_thread::sleep_for(kPoll);
        ready = page->ready->load();
    }
    wlog::info(kInternalPlayerLogTarget, "[player:{}] window ready={}", label, ready);
    if (host.quitting()) return fail("程序正在退出");
    return PlayerWindow{*built, false};
}

Status attach_window_to_desktop(AppHost& host, const webview::Window& window, std::uint32_t screen,
                                std::chrono::milliseconds handle_wait) {
    // A busy machine can take long to bring up the browser's window: wait while the window lives.
    const auto deadline = std::chrono::steady_clock::now() + handle_wait;
    // The handle is asked for before the deadline is tested, so even a handle_wait of 0 gets one
    // try. This sleeps between tries and therefore belongs on the blocking pool, where both
    // players run it.
    std::optional<std::uint64_t> native;
    while (!host.quitting()) {
        if (auto h = window.native_handle()) {
            native = *h;
            break;
        }
        if (!window.exists()) return fail("获取窗口句柄失败: 窗口已关闭");
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(kPoll);
    }
    // No handle means the deadline passed or the host is quitting; both end with this message.
    if (!native) return fail("获取窗口句柄超时");
    if (!host.attach_to_desktop(*native, screen)) return fail("挂载到桌面失败（WorkerW 不可用）");
    return {};
}

// A destroyed window lingers, found by its label, until the browser has closed its page: a player
// started meanwhile on the same screen would take over the dying window and fail to embed it.
// So a player's end waits (a while) for its window to be gone.
namespace {
async::Task<void> close_page_window(AppHostPtr host, std::string label) {
    if (auto w = find_window(*host, label)) {
        (void)w->destroy();
        // The job holds its own copies of the host and the window handle. It reports success even
        // when the wait runs out, since a window that will not go is only worth a warning and must
        // not stop the cleanup after it.
        const std::function<Status()> job = [host, window = *w, label] {
            const auto deadline = std::chrono::steady_clock::now() + kWindowGoneWait;
            while (window.exists() && !host->quitting()) {
                if (std::chrono::steady_clock::now() >= deadline) {
                    wlog::warn(kInternalPlayerLogTarget, "[player:{}] window still open after destroy", label);
                    break;
                }
                std::this_thread::sleep_for(kPoll);
            }
            return Status{};
        };
        (void)co_await on_blocking_pool(host->runtime().blocking, &job);
    }
    // Runs also when no window was found, so a page entry does not outlive its player, and the
    // next window of this label does not inherit its pause flag or last load command.
    host->remove_page(label);
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// Web wallpapers.

namespace web_scripts {
// Each element has its own try, so one that throws does not keep the rest playing. The query sees
// only the page's own document, not the documents inside its frames.
const std::string_view pause =
    "(function(){try{document.querySelectorAll('video,audio').forEach(function(m){try{m.pause();}catch(e){}});}"
    "catch(e){}})();";
// play() may return a promise that is rejected, for instance by the autoplay rules; the empty
// catch keeps that from surfacing as an unhandled rejection. It starts every video and audio
// element found, including those the page itself had paused.
const std::string_view resume =
    "(function(){try{document.querySelectorAll('video,audio').forEach(function(m){try{var p=m.play();"
    "if(p&&p.catch)p.catch(function(){});}catch(e){}});}catch(e){}})();";
// Can run many times in one page: the element is found by its id and the timer by
// window.__wpClockTimer, so only what is missing gets created. The tick looks the element up each
// time instead of holding on to one that may have been removed. Clicks pass through the clock to
// the page.
const std::string_view clock =
    "(function(){try{if(!document.body)return;var el=document.getElementById('__wp_clock');if(!el){"
    "el=document.createElement('div');el.id='__wp_clock';el.style.cssText='position:fixed;top:16px;right:24px;"
    "z-index:2147483647;pointer-events:none;color:#fff;font-weight:bold;font-size:42px;"
    "font-family:\"Microsoft YaHei\",sans-serif;line-height:1.2;text-shadow:0 0 4px #000,0 2px 6px rgba(0,0,0,.7);"
    "letter-spacing:1px';document.body.appendChild(el);}var tick=function(){var c=document.getElementById("
    "'__wp_clock');if(c)c.textContent=new Date().toLocaleTimeString('zh-CN',{hour12:false});};tick();"
    "if(!window.__wpClockTimer){window.__wpClockTimer=setInterval(tick,500);}}catch(e){}})();";
// The timer variable must go back to null: the clock script starts a timer only when none is set,
// so a stale number would leave a later clock standing still.
const std::string_view clock_removal =
    "(function(){try{if(window.__wpClockTimer)clearInterval(window.__wpClockTimer);window.__wpClockTimer=null;"
    "var el=document.getElementById('__wp_clock');if(el)el.remove();}catch(e){}})();";
// Removing one element is enough, because freeze_frame clears the old pictures before it adds its
// own.
const std::string_view freeze_removal =
    "(function(){try{var el=document.getElementById('__wp_freeze_frame');if(el)el.remove();}catch(e){}})();";

std::string freeze_frame(std::string_view url) {
    // The address goes in as a JSON string, which supplies the quotes and escapes any quote or
    // backslash inside, so it cannot end the literal early. Old pictures are removed in a loop
    // first, so repeated freezes do not pile up.
    return "(function(){try{if(!document.body)return;var old;while((old=document.getElementById('__wp_freeze_frame')))"
           "old.remove();var img=document.createElement('img');img.id='__wp_freeze_frame';img.src=" +
           json::serialize(json::value(json::string(url))) +
           ";img.style.cssText='position:fixed;left:0;top:0;width:100%;height:100%;object-fit:cover;"
           "z-index:2147483647;pointer-events:none;border:0;margin:0;padding:0;';document.body.appendChild(img);}"
           "catch(e){}})();";
}
}  // namespace web_scripts

std::filesystem::path freeze_frame_path(const AppHost& host, std::uint32_t screen) {
    // The file name must match the one in freeze_frame_url: the picture is written under this path
    // and the page fetches it by that address.
    return host.tmp_folder() / fmt::format("freeze-web-{}.png", screen);
}

std::string freeze_frame_url(std::uint32_t screen, std::int64_t unix_ms) {
    // Each screen reuses one file name, so the time in the query makes the address new for each
    // capture and keeps the browser from showing a cached older picture. Screen 1 at 1700 ends in
    // freeze-web-1.png?t=1700.
    return fmt::format("http://media.localhost/tmp/freeze-web-{}.png?t={}", screen, unix_ms < 0 ? 0 : unix_ms);
}

Status web_set_muted(AppHost& host, std::uint32_t screen, bool muted) {
    auto label = web_label(screen);
    auto w = find_window(host, label);
    if (!w) return failf("{} 窗口不存在", label);
    return w->set_muted(muted);
}

Status eval_in_web_window(AppHost& host, std::uint32_t screen, std::string_view script) {
    auto label = web_label(screen);
    auto w = find_window(host, label);
    if (!w) return failf("{} 窗口不存在", label);
    // The scripts above catch their own exceptions, so an error inside the page does not show in
    // this status.
    return w->eval(std::string(script));
}

void apply_clock_overlay(const AppHostPtr& host, std::uint32_t screen, bool on) {
    if (!on) {
        (void)eval_in_web_window(*host, screen, web_scripts::clock_removal);
        return;
    }
    // Repeated so that the clock comes back after the page has (re)loaded.
    auto task = [](AppHostPtr host, std::uint32_t screen) -> async::Task<void> {
        // Ten runs, the first after 0.7 s and the last after about 7 s. The task ends early once
        // the window is gone.
        for (int i = 0; i < 10; ++i) {
            co_await async::sleep_for(std::chrono::milliseconds(700));
            if (!find_window(*host, web_label(screen))) co_return;
            (void)eval_in_web_window(*host, screen, web_scripts::clock);
        }
    };
    // The host and screen are parameters of the coroutine and not captures: parameters are copied
    // into its frame, while captures would die with the lambda when this function returns.
    async::spawn_task(host->runtime().io, task(host, screen));
}

Status set_web_mouse_interaction(AppHost& host, std::uint32_t screen, bool on) {
    auto label = web_label(screen);
    // refresh_hook_targets reads this flag every 2 s and skips the screen when it is off. A
    // missing page or window is passed over, and the result is still success.
    if (auto page = host.page(label)) page->mouse = on;
    if (auto w = find_window(host, label)) (void)w->set_ignore_cursor_events(!on);
    // With interaction off the empty target takes the screen's entry out of the hook table.
    update_hook_target(static_cast<std::int32_t>(screen), on ? find_hook_target(host, screen) : std::nullopt);
    return {};
}

namespace {

// A local web wallpaper's page goes on its folder's own origin, never the shared media host.
std::string web_page_address(const PlayMedia& media) {
    // The caller must have tested that the URL is set. The address changes only when the media has
    // a local path and its URL is on the shared media host; any other URL stays as it is, and so
    // does one whose folder yields no page address.
    const std::string& url = *media.url;
    if (media.path.empty() || !url.starts_with("http://media.localhost/")) return url;
    auto own = wallpaper_page_url(media.path);
    return own.empty() ? url : own;
}

Status check_url(const std::string& url) {
    // Tests the form only: the text must be a full URI with a scheme, so "page/index.html" fails,
    // but which scheme it has is not examined.
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return failf("bad url: {}", parsed.error().message());
    return {};
}

// Holds no window handle: each operation looks the window up by its label, so one that has been
// closed shows up as an error or is passed over. The atomic members can be read and written from
// different threads one by one; no lock ties their values together.
class WebPlayer : public wallpaper_core::player::Player, public std::enable_shared_from_this<WebPlayer> {
public:
    WebPlayer(AppHostPtr host, std::uint32_t screen, std::uint32_t volume, bool mouse, bool embed)
        : host_(std::move(host)), screen_(screen), volume_(std::min(volume, 100u)), mouse_(mouse), embed_(embed) {}

    std::string name() const override { return "web"; }
    bool embed_desktop() const override { return embed_; }

    async::Task<Status> load(PlayMedia media, PlayOptions options) override {
        if (!media.url) co_return fail("web 播放器需要 URL");
        mouse_ = options.mouse_interaction;
        auto w = find_window(*host_, label());
        if (!w) co_return fail("web 窗口不存在");
        const std::string url = web_page_address(media);
        // Tested before the window is touched, so a bad address leaves the current page showing.
        if (auto st = check_url(url); !st) co_return st;
        // The old failure goes before the navigation starts. Cleared afterwards, a quick failure
        // of the new page could be wiped out and play_error would never report it.
        if (auto page = host_->page(label())) page->clear_failure();
        if (auto st = w->navigate(url); !st) co_return failf("导航失败: {}", st.error().message());
        (void)set_web_mouse_interaction(*host_, screen_, options.mouse_interaction);
        apply_clock_overlay(host_, screen_, options.overlay_clock);
        // This call has the last word on the load's status. It also takes the pause into account,
        // so a page loaded while paused stays muted.
        co_return co_await set_volume_level(options.volume);
    }

    async::Task<Status> attach() override {
        auto w = find_window(*host_, label());
        if (!w) co_return fail("web 窗口不存在");
        auto page = host_->page(label());
        // The flag in the page entry decides here, and a missing entry counts as embedded. A
        // window that is not embedded becomes a centred one of 960 by 540.
        bool embed = page ? page->embed.load() : true;
        if (embed) {
            const std::function<Status()> job = [host = host_, window = *w, screen = screen_] {
                return attach_window_to_desktop(*host, window, screen);
            };
            auto st = co_await on_blocking_pool(host_->runtime().blocking, &job);
            // Returning here leaves the window hidden, so one that could not be embedded does not
            // appear on top of the desktop.
            if (!st) co_return st;
        } else {
            (void)w->set_size({960, 540});
            (void)w->center();
        }
        (void)w->show();
        (void)set_web_mouse_interaction(*host_, screen_, mouse_);
        co_return Status{};
    }

    async::Task<Status> set_paused(bool paused) override {
        // Kept so that a volume change during the pause does not unmute the page. The window is
        // muted as well as its media paused, because the script reaches only video and audio
        // elements, not sound made in other ways. Resuming unmutes only when the stored volume is
        // above 0.
        paused_ = paused;
        if (paused) {
            (void)web_set_muted(*host_, screen_, true);
            (void)eval_in_web_window(*host_, screen_, web_scripts::pause);
        } else {
            (void)web_set_muted(*host_, screen_, volume_ == 0);
            (void)eval_in_web_window(*host_, screen_, web_scripts::resume);
        }
        co_return Status{};
    }

    async::Task<Status> set_volume_level(std::uint32_t level) override {
        // The window is only muted or unmuted, so levels 1 to 100 sound alike. Level 40 set during
        // a pause is stored while the window stays muted, and resuming then unmutes it because 40
        // is not 0; 150 is stored as 100.
        volume_ = std::min(level, 100u);
        co_return web_set_muted(*host_, screen_, level == 0 || paused_);
    }

    async::Task<Status> freeze(bool frozen) override {
        auto w = find_window(*host_, label());
        if (!w) co_return failf("{} 窗口不存在", label());
        if (!frozen) co_return w->eval(std::string(web_scripts::freeze_removal));
        // The path and the address name the same file. It has to be written before the script
        // runs, because the page fetches the picture as soon as the image gets its address.
        auto path = freeze_frame_path(*host_, screen_);
        auto url = freeze_frame_url(screen_, unix_ms_now());
        // A std::future can only be moved; behind a shared pointer it can travel in a lambda that
        // may be copied.
        auto capture = std::make_shared<std::future<Result<std::string>>>(w->capture_png());
        // The capture completes on its own; the caller does not wait for it. Any failure on the
        // way leaves the page as it is, silently.
        boost::asio::post(host_->runtime().blocking, [capture, window = *w, path, url] {
            // A window that goes away mid-capture must not hold a pool thread for ever.
            if (capture->wait_for(std::chrono::seconds(30)) != std::future_status::ready) return;
            // The wait above has seen the result ready, so this does not block. It takes the value
            // out of the future and can be done only once.
            auto png = capture->get();
            // Drops failed and empty captures and those above 64 MiB; one of exactly 67108864
            // bytes still passes.
            if (!png || png->empty() || png->size() > 64u * 1024 * 1024) return;
            // Never through a link planted in tmp under the frame's name.
            if (!base::replace_file_below(path.parent_path(), path.filename(), *png, {.sync_folder = false})) return;
            (void)window.eval(web_scripts::freeze_frame(url));
        });
        co_return Status{};
    }

    async::Task<Status> seek(double) override { co_return fail("web 壁纸不支持跳转"); }
    // -1 for both duration and position means unknown, as in the video player before its page has
    // reported any times.
    async::Task<PlaybackTime> playback_time() override { co_return PlaybackTime{-1.0, -1.0}; }
    async::Task<bool> is_alive() override { co_return find_window(*host_, label()).has_value(); }

    async::Task<std::optional<std::string>> play_error() override {
        if (auto page = host_->page(label()))
            if (auto f = page->current_failure()) co_return fmt::format("页面无法加载: {}", f->second);
        co_return std::nullopt;
    }

    async::Task<void> quit() override {
        // Goes first, so the hook table does not go on naming a window that is being destroyed
        // during the wait below.
        update_hook_target(static_cast<std::int32_t>(screen_), std::nullopt);
        co_await close_page_window(host_, label());
    }

private:
    std::string label() const { return web_label(screen_); }

    AppHostPtr host_;
    std::uint32_t screen_;
    std::atomic<std::uint32_t> volume_;
    std::atomic<bool> mouse_;
    std::atomic<bool> paused_{false};
    bool embed_;
};

}  // namespace

async::Task<Result<PlayerPtr>> WebEngine::launch(PlayMedia media, PlayOptions options) {
    if (!media.url) co_return fail("web 播放器需要 URL");
    const std::string url = web_page_address(media);
    const auto screen = options.screen;
    wlog::info(kInternalPlayerLogTarget, "web_open: screen {} url={} embed={}", screen, url_for_log(url),
               options.embed_desktop);
    // Tested before any window is built, so a bad address leaves no hidden window behind.
    if (auto st = check_url(url); !st) co_return fail(st.error());
    auto host = host_;
    auto label = web_label(screen);
    // The job captures copies and stays in this frame until the await is over, as on_blocking_pool
    // needs.
    const std::function<Result<PlayerWindow>()> job = [host, label, url] { return create_player_window(*host, label, url); };
    auto made = co_await on_blocking_pool(host_->runtime().blocking, &job);
    if (!made) co_return fail(made.error());
    // A kept window still shows the page it had: take it to the new address.
    if (made->reused) {
        if (auto page = host_->page(label)) page->clear_failure();
        if (auto st = made->window.navigate(url); !st) co_return failf("导航失败: {}", st.error().message());
    }
    // Set before the player is handed out, because attach and the hook refresh read the embed flag
    // from the page entry and not from the options.
    if (auto page = host_->page(label)) page->embed = options.embed_desktop;
    auto player = std::make_shared<WebPlayer>(host_, screen, options.volume, options.mouse_interaction,
                                              options.embed_desktop);
    // The page may already be making sound while its window is still hidden, so the volume is set
    // here and not left to attach. A failure is only logged, and the player is still returned.
    if (auto st = co_await player->set_volume_level(options.volume); !st)
        wlog::warn(kInternalPlayerLogTarget, "screen {} web 初始静音设置失败: {}", screen, st.error().message());
    apply_clock_overlay(host_, screen, options.overlay_clock);
    co_return PlayerPtr(player);
}

async::Task<Result<PlayerPtr>> WebEngine::adopt(json::value, std::uint32_t) {
    co_return fail("web 播放器不支持跨启动接管");
}

// ---------------------------------------------------------------------------------------------
// The video page.

json::object player_command(std::string_view action, const json::value& payload) {
    // The payload's fields are laid beside the action, so "volume" with a payload of volume 40
    // gives one object with both. The payload is copied last: a field of its own named "action"
    // would replace the one given. A payload that is not an object adds nothing.
    json::object cmd;
    cmd["action"] = action;
    if (auto* o = payload.if_object())
        for (auto& [k, v] : *o) cmd[k] = v;
    return cmd;
}

Status emit_wp_cmd(AppHost& host, const std::string& label, const json::object& command) {
    // Without this test the caller could not tell a command for a closed window from one that was
    // sent.
    if (!find_window(host, label)) return failf("window {} not found", label);
    return host.app().emit_to(label, "wp-cmd", command);
}

// Drops the send status, so player methods that only send a command report success even when the
// window is gone; is_alive is the way to find that out.
void send_player_command(AppHost& host, const std::string& label, std::string_view action, const json::value& payload) {
    (void)emit_wp_cmd(host, label, player_command(action, payload));
}

Result<std::string> page_url_of(const PlayMedia& media) {
    // A given URL wins over the path, which is turned into a media address only when there is no
    // URL.
    if (media.url) return *media.url;
    if (!media.path.empty()) return wallpaper_core::to_media_url(media.path);
    return fail("内嵌播放器需要媒体 URL");
}

Status player_open(AppHost& host, std::uint32_t screen, const std::string& url, std::uint32_t volume, bool panscan,
                   bool embed, bool overlay) {
    wlog::info(kInternalPlayerLogTarget, "player_open: screen {} url={} volume={} panscan={} embed={} overlay={}", screen,
               url_for_log(url), volume, panscan, embed, overlay);
    auto label = player_label(screen);
    // Whether the window was kept or newly built makes no difference here, since the source is
    // sent as a command in both cases. The call can block while a new page loads.
    auto made = create_player_window(host, label, host.app().app_url("player.html"));
    if (!made) return fail(made.error());
    auto page = host.page(label);
    // The pause flag outlives the source: a new one opened during a pause is told to start paused.
    bool paused = page && page->paused;
    json::object payload{{"src", url}, {"volume", volume}, {"panscan", panscan}, {"paused", paused},
                         {"overlayTime", overlay}};
    if (page) {
        page->embed = embed;
        page->clear_failure();
        std::lock_guard lock(page->last_load_mutex);
        // Stored before it is sent, so a page that becomes ready between the two steps still gets
        // it from on_wp_ready. play_error also compares against the address kept here.
        page->last_load = player_command("load", payload);
    }
    send_player_command(host, label, "load", payload);
    return {};
}

namespace {

// Controls the video page through "wp-cmd" commands and keeps no volume, position or pause state
// of its own. What comes back, the times and failures, is read from the page entry that the event
// handlers below fill in.
class WebviewPlayer : public wallpaper_core::player::Player {
public:
    WebviewPlayer(AppHostPtr host, std::uint32_t screen, bool embed)
        : host_(std::move(host)), screen_(screen), embed_(embed) {}

    std::string name() const override { return "webview"; }
    bool embed_desktop() const override { return embed_; }

    async::Task<Status> load(PlayMedia media, PlayOptions options) override {
        auto url = page_url_of(media);
        if (!url) co_return fail(url.error());
        // Goes the same way as a launch, so a window that has been closed is built again; it then
        // stays hidden until attach.
        const std::function<Status()> job = [host = host_, screen = screen_, url = *url, options, embed = embed_] {
            return player_open(*host, screen, url, options.volume, options.panscan, embed, options.overlay_clock);
        };
        co_return co_await on_blocking_pool(host_->runtime().blocking, &job);
    }

    async::Task<Status> attach() override {
        auto w = find_window(*host_, label());
        if (!w) co_return fail("播放器窗口不存在");
        auto page = host_->page(label());
        // Only an entry that says so keeps the window off the desktop; without an entry it is
        // embedded.
        if (page && !page->embed) {
            (void)w->set_size({960, 540});
            (void)w->center();
        } else {
            const std::function<Status()> job = [host = host_, window = *w, screen = screen_] {
                return attach_window_to_desktop(*host, window, screen);
            };
            auto st = co_await on_blocking_pool(host_->runtime().blocking, &job);
            if (!st) co_return st;
        }
        (void)w->show();
        co_return Status{};
    }

    async::Task<Status> set_paused(bool paused) override {
        // Kept in the entry as well as sent, so that on_wp_ready can pause the page again after a
        // reload.
        if (auto page = host_->page(label())) page->paused = paused;
        send_player_command(*host_, label(), "paused", json::object{{"paused", paused}});
        co_return Status{};
    }

    async::Task<Status> set_volume_level(std::uint32_t level) override {
        send_player_command(*host_, label(), "volume", json::object{{"volume", level}});
        co_return Status{};
    }

    async::Task<Status> set_panscan(double value) override {
        // The page takes a yes or no, so the number is cut at one half: 0.5 gives false and 0.6
        // gives true.
        send_player_command(*host_, label(), "panscan", json::object{{"panscan", value > 0.5}});
        co_return Status{};
    }

    async::Task<Status> seek(double percent) override {
        // JSON has no form for NaN or infinity, so such a value is sent as null.
        json::value p = std::isfinite(percent) ? json::value(percent) : json::value(nullptr);
        send_player_command(*host_, label(), "seek", json::object{{"percent", p}});
        co_return Status{};
    }

    async::Task<PlaybackTime> playback_time() override {
        if (auto page = host_->page(label())) {
            // on_wp_time writes the pair under the same lock, so the duration and position
            // returned belong to one report.
            std::lock_guard lock(page->playback_mutex);
            if (page->playback) co_return *page->playback;
        }
        co_return PlaybackTime{-1.0, -1.0};
    }

    async::Task<bool> is_alive() override { co_return find_window(*host_, label()).has_value(); }

    // The page gave up on the source it was last told to show (an earlier source's failure that
    // arrives late does not count).
    async::Task<std::optional<std::string>> play_error() override {
        auto page = host_->page(label());
        if (!page) co_return std::nullopt;
        auto f = page->current_failure();
        if (!f) co_return std::nullopt;
        std::lock_guard lock(page->last_load_mutex);
        const json::value* src = page->last_load ? page->last_load->if_contains("src") : nullptr;
        // The addresses are compared as exact text, so the page has to send back the src it was
        // given unchanged. With b.mp4 loaded last, a late failure of a.mp4 gives no error, and
        // neither does a failure when no load is stored.
        if (!src || !src->is_string() || src->as_string() != f->first) co_return std::nullopt;
        co_return fmt::format("媒体无法播放: {}", f->second);
    }

    async::Task<void> quit() override { co_await close_page_window(host_, label()); }

private:
    std::string label() const { return player_label(screen_); }

    AppHostPtr host_;
    std::uint32_t screen_;
    bool embed_;
};

}  // namespace

async::Task<Result<PlayerPtr>> WebviewEngine::launch(PlayMedia media, PlayOptions options) {
    auto url = page_url_of(media);
    if (!url) co_return fail(url.error());
    const std::function<Status()> job = [host = host_, url = *url, options] {
        return player_open(*host, options.screen, url, options.volume, options.panscan, options.embed_desktop,
                           options.overlay_clock);
    };
    auto st = co_await on_blocking_pool(host_->runtime().blocking, &job);
    if (!st) co_return fail(st.error());
    // The player is returned once the load command has been sent, not once the media plays; a
    // source that cannot be played shows up later through play_error.
    co_return PlayerPtr(std::make_shared<WebviewPlayer>(host_, options.screen, options.embed_desktop));
}

async::Task<Result<PlayerPtr>> WebviewEngine::adopt(json::value, std::uint32_t) {
    co_return fail("内嵌播放器不支持跨启动接管");
}

// ---------------------------------------------------------------------------------------------
// Page events.

namespace {

constexpr std::size_t kPageLogCap = 2048;

bool is_player_label(std::string_view label) {
    if (!label.starts_with("player-")) return false;
    // Skips the 7 characters of "player-". What follows must be a whole 32-bit number: "player-2"
    // passes, while "player-", "player-2x" and "player-4294967296" do not.
    auto digits = label.substr(7);
    std::uint32_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    return !digits.empty() && ec == std::errc() && end == digits.data() + digits.size();
}

// The event's object when it comes from a video page window and names that window.
const json::object* checked_payload(const webview::Event& event, json::value& holder, std::string& label) {
    // The returned pointer leads into the event or into `holder`, so both must outlive its use;
    // that is why the caller supplies the holder. `label` is written only on success.
    if (!is_player_label(event.source_label)) return nullptr;
    const json::value* v = &event.payload;
    // The payload may be the object itself or a string with its JSON text; text that does not
    // parse is dropped.
    if (auto* s = v->if_string()) {
        boost::system::error_code ec;
        holder = json::parse(*s, ec);
        if (ec) return nullptr;
        v = &holder;
    }
    auto* o = v->if_object();
    if (!o) return nullptr;
    auto* l = o->if_contains("label");
    // The label inside the payload must be that of the sending window, so a page cannot report in
    // the name of another.
    if (!l || !l->is_string() || l->as_string() != event.source_label) return nullptr;
    label = std::string(l->as_string());
    return o;
}

std::optional<double> number_of(const json::object& o, std::string_view key) {
    auto* v = o.if_contains(key);
    // A missing key or a value of another type, such as the string "12", gives nothing instead of
    // 0. Whole numbers are accepted and become doubles.
    if (!v || !v->is_number()) return std::nullopt;
    return v->to_number<double>();
}

// Page text for one log line: control characters escaped, at most `kPageLogCap` bytes.
std::string escape_page_text(std::string_view text) { return wlog::escape(text, kPageLogCap); }

}  // namespace

void on_wp_time(const webview::Event& event) {
    auto host = stored_app_host();
    if (!host) return;
    json::value holder;
    std::string label;
    auto* o = checked_payload(event, holder, label);
    if (!o) return;
    auto duration = number_of(*o, "duration");
    auto position = number_of(*o, "timePos");
    // Without both numbers the whole event is dropped, including any error it carries.
    if (!duration || !position) return;
    auto page = host->page(label);
    // An event that arrives after the player's end finds no entry and is dropped; no new entry is
    // made for it.
    if (!page) return;
    {
        std::lock_guard lock(page->playback_mutex);
        // Duration first, then position; playback_time hands the pair out as it is.
        page->playback = std::pair{*duration, *position};
    }
    // The page gave up on "src" after its retries: "error" says why.
    auto* error = o->if_contains("error");
    auto* src = o->if_contains("src");
    // The failure is stored with the source it belongs to, because play_error counts it only while
    // that source is the one last loaded.
    if (error && error->is_string() && src && src->is_string())
        page->set_failure(std::string(src->as_string()), escape_page_text(error->as_string()));
}

// A load command sent before the page was listening is lost, and a reloaded page has forgotten its
// source. So the stored command is sent again whenever the page reports ready.
void on_wp_ready(const webview::Event& event) {
    auto host = stored_app_host();
    if (!host) return;
    json::value holder;
    std::string label;
    if (!checked_payload(event, holder, label)) return;
    auto page = host->page(label);
    if (!page) return;
    std::optional<json::object> load;
    {
        std::lock_guard lock(page->last_load_mutex);
        // Copied under the lock and sent after its release, so player_open does not have to wait
        // for the sending.
        load = page->last_load;
    }
    // No load stored yet means there is nothing to repeat; player_open will send the first one
    // itself.
    if (!load) return;
    (void)emit_wp_cmd(*host, label, *load);
    // The stored load carries the pause state from the time it was made. If that was false and the
    // user paused later, the command sent after it pauses the reloaded page.
    bool paused = page->paused;
    if (paused) (void)emit_wp_cmd(*host, label, json::object{{"action", "paused"}, {"paused", true}});
    wlog::info(kInternalPlayerLogTarget, "[{}] replayed load on wp-ready (paused={})", label, paused);
}

void on_wp_log(const webview::Event& event) {
    if (!stored_app_host()) return;
    json::value holder;
    std::string label;
    auto* o = checked_payload(event, holder, label);
    if (!o) return;
    auto* msg = o->if_contains("msg");
    if (!msg || !msg->is_string()) return;
    // The page chooses this text, so it is escaped first; a line break in it cannot start a log
    // line of its own.
    wlog::info(kInternalPlayerLogTarget, "[{}] page: {}", label, escape_page_text(msg->as_string()));
}

// Should run before the first video window opens: a wp-ready that comes with no listener in place
// is not repeated from here, and the load it should trigger would not be replayed.
void start_page_event_listeners(const webview::AppHandle& app, async::Executor io) {
    auto listen = [&](const char* name, void (*handler)(const webview::Event&)) {
        // One strand per event name: its events are handled one at a time, in arrival order.
        auto strand = std::make_shared<boost::asio::strand<async::Executor>>(boost::asio::make_strand(io));
        app.listen(name, [strand, handler](const webview::Event& e) {
            // The event is copied into the posted job, because the reference is only good during
            // the callback. The handlers then run on `io` and not on the thread that delivers
            // events.
            boost::asio::post(*strand, [handler, e] { handler(e); });
        });
    };
    // Each name has its own strand, so handlers of different events can run at the same time and
    // in any order between them. That is why they lock the parts of the page entry they share.
    listen("wp-time", &on_wp_time);
    listen("wp-log", &on_wp_log);
    listen("wp-ready", &on_wp_ready);
}

std::set<std::string> page_permissions() {
    // Starts from the core defaults and adds these window operations. player_capabilities grants
    // the whole set, so an operation added here reaches its pages too.
    auto out = webview::core_default_permissions();
    for (const char* op : {"start_dragging", "minimize", "close", "hide", "show", "set_focus", "destroy",
                           "toggle_maximize"})
        out.insert(webview::permission::window(op));
    return out;
}

std::vector<webview::Capability> player_capabilities() {
    webview::Capability local;
    local.identifier = "player-pages";
    local.windows = {"player-*", "web-*"};
    // Only this scheme is listed, although web-* windows also show wallpaper pages from other
    // addresses. Adding one of theirs would extend operations such as close and destroy to those
    // pages.
    local.schemes = {"app"};
    local.permissions = page_permissions();
    return {local};
}

}  // namespace tirvane_wallpaper_lib
