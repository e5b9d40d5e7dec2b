/*
 * Turns one control request, a method name and its JSON parameters, into a JSON result or an error
 * text by testing the name against a chain of exact strings. dispatch_method answers what needs no
 * waiting on a player itself, and moves the rest onto the application runtime, where with_state
 * runs it while the caller's coroutine is suspended. Small readers yield none for a missing or
 * mistyped parameter, and each branch decides whether that is an error or a default. Requests that
 * start, stop, pause or resume playback end in closing_step. The configuration, the installed
 * session clearer and the cached skin are shared between threads, each behind its own mutex.
 */
#include "app/control/control_methods.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include "app/commands/config_commands.hpp"
#include "app/commands/listing.hpp"
#include "app/commands/media_urls.hpp"
#include "app/control/control_server.hpp"
#include "app/windows/main_window.hpp"
#include "app/startup/runtime.hpp"
#include "app/skins/main_window_target.hpp"
#include "app/startup/state.hpp"
#include "app/windows/tray.hpp"
#include "app/update/mpv_download.hpp"
#include "core/async/blocking.hpp"
#include "core/config/config.hpp"
#include "core/config/data_dir.hpp"
#include "core/config/library_dirs.hpp"
#include "core/download/download.hpp"
#include "core/library/folder_ops.hpp"
#include "base/log.hpp"
#include "core/product.hpp"
#include "core/system/screens.hpp"

namespace tirvane_wallpaper_lib::control {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace lib = wallpaper_core::library;
namespace wlog = base::log;
using boost::json::value;
using base::fail;
using base::Result;
using wallpaper_core::api::ScreenSelector;
using wallpaper_core::async::Task;

namespace {

using Reply = Result<value>;

std::mutex clearer_mutex;  // guards clearer
// Empty until set_github_session_clearer installs one. Readers copy it under the lock and call the
// copy afterwards, so a slow clearer doesn't hold up an installation.
GithubSessionClearer clearer;

// Null when params is no object or lacks the key, so a request without parameters reads like one
// with the field left out. A field holding JSON null still gives a non-null pointer. The pointer
// leads into params, which must outlive it.
const value* param(const value& params, std::string_view key) {
    const auto* o = params.if_object();
    return o ? o->if_contains(key) : nullptr;
}

// A 64-bit index used as the 32-bit screen index of the playback core, saturated.
std::int32_t screen_i32(std::int64_t v) {
    // Clamped before the cast: 5000000000 becomes 2147483647, while a bare cast would wrap it to
    // 705032704, a different index.
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

// Zero or more: that screen; none or negative: every screen.
ScreenSelector selection(const value& params) {
    auto index = param_screen_index(params);
    // An index of the wrong JSON type, such as the text "1" or 1.5, also arrives here as none and
    // so selects all screens.
    if (!index || *index < 0) return std::nullopt;
    // The value lies between 0 and 2147483647 by now, so the change to unsigned keeps it as it is.
    return static_cast<std::uint32_t>(screen_i32(*index));
}

// A JSON integer of zero or more, however large.
std::optional<std::uint64_t> non_negative_integer(const value* v) {
    if (!v) return std::nullopt;
    // Boost.JSON's parser stores an integer as int64 when it fits and as uint64 above that, so
    // both kinds are tested. 30.0 is a double and gives none.
    if (v->is_uint64()) return v->get_uint64();
    if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
    return std::nullopt;
}

// Takes all three numeric kinds, because a client's 12 is parsed as an integer and its 12.5 as a
// double. Integers beyond 2^53 may be rounded.
std::optional<double> number(const value* v) {
    if (!v) return std::nullopt;
    if (v->is_double()) return v->get_double();
    if (v->is_int64()) return static_cast<double>(v->get_int64());
    if (v->is_uint64()) return static_cast<double>(v->get_uint64());
    return std::nullopt;
}

// Runs `work` on the event-loop thread (windows belong to it) and waits for it.
Task<void> on_main_thread(webview::AppHandle app, std::function<void()> work) {
    using Done = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    // The one-slot buffer lets the main thread post its signal before this coroutine has begun to
    // receive; without a slot that try_send would fail and the wait would not end. The shared
    // pointer keeps the channel alive for whichever side finishes last.
    auto done = std::make_shared<Done>(co_await asio::this_coro::executor, 1);
    app.run_on_main_thread([done, work = std::move(work)] {
        work();
        done->try_send(boost::system::error_code{});
    });
    // as_tuple delivers a channel error as a value instead of an exception; the value is dropped,
    // as the signal carries no data.
    co_await done->async_receive(asio::as_tuple(asio::use_awaitable));
}

// The common ending of the playback-changing methods. The snapshot is awaited before the
// notification, so listeners are told after the save has finished. The reply is a plain true.
Task<value> closing_step(wallpaper_core::api::WallpaperApi& api) {
    co_await api.save_snapshot();
    api.notify_status_changed();
    co_return value(true);
}

// The wallpaper of "wallpaper" with its media URLs mapped back to paths.
Result<lib::Wallpaper> request_wallpaper(const AppState& state, const value& params) {
    const value* v = param(params, "wallpaper");
    if (!v) return fail("缺少 wallpaper");
    auto w = wallpaper_param(*v);
    if (!w) return w;
    // Done before the wallpaper is handed on, so the callers compare, play and delete by path and
    // not by media URL.
    resolve_wallpaper_paths(state.data_root, *w);
    return w;
}

// The configured folders are copied under the lock, and library_directories works on the copy
// after its release.
std::vector<fs::path> library_folders(const AppState& state) {
    std::vector<std::string> configured;
    {
        std::lock_guard lock(*state.config_mutex);
        configured = state.config->wallpaper.directories;
    }
    return wallpaper_core::library_directories(configured);
}

// Paths compared component by component; either separator, doubled ones, case kept.
std::string path_key(const fs::path& p) {
    std::string text = p.string();
    // On this platform fs::path takes a backslash for an ordinary character, so the text is
    // rewritten before it is split: "a\b" and "a/b" then get the same key.
    std::replace(text.begin(), text.end(), '\\', '/');
    return lib::normalize_path_key(fs::path(text));
}

// target must already be a path_key result, since the keys are compared as plain strings. Entries
// without a file path don't match, and a playlist's items are searched one level deep.
bool plays_path(const lib::Wallpaper& w, const std::string& target) {
    if (w.file_path && path_key(*w.file_path) == target) return true;
    return std::any_of(w.meta.wallpapers.begin(), w.meta.wallpapers.end(),
                       [&](const lib::Wallpaper& item) { return item.file_path && path_key(*item.file_path) == target; });
}

// Every screen whose wallpaper is `key` or a playlist holding it, one screen at a time.
Task<void> stop_screens_playing(wallpaper_core::api::WallpaperApi& api, std::string key) {
    // The screens are collected in full before the first stop, so the stops can't disturb the
    // search. A playlist on screens 0 and 2 that holds the file adds both, and each is then
    // stopped by its own awaited call.
    const auto playing_now = co_await api.list_playing();
    std::vector<std::uint32_t> screens;
    for (const auto& playing : playing_now)
        if (plays_path(playing, key))
            screens.insert(screens.end(), playing.running_info.screen_indexes.begin(),
                           playing.running_info.screen_indexes.end());
    for (std::uint32_t screen : screens) co_await api.stop_screens(screen);
}

// Deletes on the blocking pool, keeping slow disk work off the runtime's coroutines. The job owns
// its wallpaper and folder list, so it depends on nothing in the caller's frame.
Task<base::Status> delete_files(lib::Wallpaper doomed, std::vector<fs::path> folders) {
    auto job = [doomed = std::move(doomed), folders = std::move(folders)] {
        return lib::delete_wallpaper_files(doomed, folders);
    };
    auto deleted = co_await wallpaper_core::async::run_job(app_runtime().blocking, std::move(job));
    // Two results are nested here: the outer error means the job itself did not complete, the
    // inner status is the deletion's own outcome.
    if (!deleted) co_return fail(std::move(deleted.error()));
    co_return std::move(*deleted);
}

Task<Reply> delete_wallpaper(AppState& state, const value& params) {
    auto w = request_wallpaper(state, params);
    if (!w) co_return fail(std::move(w.error()));
    fs::path target;
    if (w->file_path)
        target = *w->file_path;
    else if (w->file_url)
        target = fs::path(*w->file_url);
    else
        co_return fail("缺少壁纸路径");
    // A pipe client names any path it likes: only a wallpaper placed in a library folder goes.
    const auto folders = library_folders(state);
    // Tested before playback is touched, so a refused request changes nothing. The same folder
    // list goes on to delete_files, so a configuration change during the awaits can't make the
    // test and the deletion use different libraries.
    const auto place = lib::locate_in_library(folders, target);
    if (!place || place->level < 1) co_return fail("文件夹不在壁纸库内");

    // Playback stops before the files go, so that players are not left showing a file while it is
    // removed.
    co_await stop_screens_playing(*state.api, path_key(target));
    lib::Wallpaper doomed = std::move(*w);
    // When the request carried just a file_url, this makes the deletion work on the very path that
    // was tested above.
    doomed.file_path = target;
    auto deleted = co_await delete_files(std::move(doomed), folders);
    if (!deleted) co_return fail(std::move(deleted.error()));
    co_return co_await closing_step(*state.api);
}

Task<Reply> show_wallpaper(AppState& state, const value& params) {
    auto w = request_wallpaper(state, params);
    if (!w) co_return fail(std::move(w.error()));
    // Copied out first, because the wallpaper that holds the list is moved into the call below.
    std::vector<std::uint32_t> screens = w->running_info.screen_indexes;
    // Kept for the failure path, which compares it with the view after the attempt.
    const auto before = state.api->playing_view();
    auto shown = co_await state.api->show_on_screens(std::move(*w), std::move(screens));
    // A failed show that gave a screen back (its old play was stopped) is told all the same.
    if (shown) co_return co_await closing_step(*state.api);
    // Compares the contents of the two views, not their pointers. An attempt that failed without
    // changing anything thus causes neither a save nor a notification.
    if (*state.api->playing_view() != *before) (void)co_await closing_step(*state.api);
    co_return fail(std::move(shown.error()));
}

// The shared pointer is taken by value and lives in the coroutine frame, which keeps the
// references below valid across each co_await.
Task<Reply> with_state(webview::AppHandle app, std::shared_ptr<AppState> st, std::string method,
                       value params) {
    AppState& state = *st;
    auto& api = *state.api;
    if (method == "get_config") {
        const value* key = param(params, "key");
        if (!key || !key->is_string()) co_return fail("缺少 key");
        // The section is built and returned without a co_await under this lock. A suspended
        // coroutine may resume on another thread, and a std::mutex must be unlocked by the thread
        // that locked it.
        std::lock_guard lock(*state.config_mutex);
        co_return wallpaper_core::get_config_section(*state.config, key->get_string());
    }
    if (method == "set_config") {
        const value* key = param(params, "key");
        if (!key || !key->is_string()) co_return fail("缺少 key");
        const value* v = param(params, "value");
        if (!v) co_return fail("缺少 value");
        auto s = co_await set_config_value(app, std::string(key->get_string()), *v);
        if (!s) co_return fail(std::move(s.error()));
        co_return value(true);
    }
    if (method == "get_screens") {
        auto job = [] { return wallpaper_core::system::list_screens(); };
        auto screens = co_await wallpaper_core::async::run_job(app_runtime().blocking, std::move(job));
        // A failed screen query is answered with an empty list, not an error.
        co_return wallpaper_core::system::screens_to_json(screens ? *screens
                                                                  : std::vector<wallpaper_core::system::ScreenInfo>{});
    }
    if (method == "get_wallpapers") co_return wallpapers_to_json(co_await list_library_wallpapers(state));
    if (method == "show_wallpaper") co_return co_await show_wallpaper(state, params);
    if (method == "stop_wallpaper") {
        co_await api.stop_screens(selection(params));
        co_return co_await closing_step(api);
    }
    if (method == "pause_wallpaper") {
        co_await api.pause_screens(selection(params));
        co_return co_await closing_step(api);
    }
    if (method == "resume_wallpaper") {
        co_await api.resume_screens(selection(params));
        co_return co_await closing_step(api);
    }
    if (method == "play_next_in_playlist" || method == "play_prev_in_playlist") {
        // The two names share one call: 1 steps forward, -1 steps back.
        co_await api.step_playlist(selection(params), method == "play_next_in_playlist" ? 1 : -1);
        co_return co_await closing_step(api);
    }
    if (method == "set_volume") {
        auto volume = non_negative_integer(param(params, "volume"));
        if (!volume) co_return fail("缺少 volume");
        // Without an index the audio source becomes -1: every screen is muted.
        auto index = param_screen_index(params);
        // The limit is applied in 64 bits before narrowing: 4294967297 becomes 100, while
        // narrowing first would give 1. Unlike selection, this passes a negative index on as it
        // is.
        co_await api.update_volume(static_cast<std::uint32_t>(std::min<std::uint64_t>(*volume, 100)),
                                   index ? screen_i32(*index) : -1);
        co_return co_await closing_step(api);
    }
    if (method == "set_progress") {
        auto progress = number(param(params, "progress"));
        if (!progress) co_return fail("缺少 progress");
        // A seek returns without closing_step, so this branch neither saves the snapshot nor
        // notifies.
        auto sought = co_await api.seek_screens(selection(params), *progress);
        if (!sought) co_return fail(std::move(sought.error()));
        co_return value(true);
    }
    if (method == "get_wallpaper_time") {
        auto time = co_await api.wallpaper_time(selection(params));
        // No time available is a successful null result, which a client must tell apart from an
        // error.
        if (!time) co_return value(nullptr);
        co_return value(boost::json::object{{"duration", time->first}, {"position", time->second}});
    }
    if (method == "get_screen_coverage") {
        boost::json::array out;
        const auto coverage = co_await api.screen_coverage();
        for (const auto& c : coverage)
            out.push_back(
                boost::json::object{{"screenIndex", c.screen_index}, {"percent", c.percent}, {"covered", c.covered}});
        co_return value(std::move(out));
    }
    if (method == "get_mpv_status") {
        // The state's own host comes first and the API's is the fallback. If both are null, the
        // status is computed from empty paths.
        std::shared_ptr<wallpaper_core::HostServices> host = state.host;
        if (!host) host = api.host();
        const fs::path mpv = host ? host->mpv_exe_path() : fs::path();
        const fs::path libmpv = host ? host->libmpv_path() : fs::path();
        std::string feed;
        if (state.config_mutex && state.config) {
            // Held just long enough to copy the address text; mpv_status runs after the release.
            std::lock_guard lock(*state.config_mutex);
            feed = state.config->update.mpv_url;
        }
        co_return mpv_download::mpv_status_to_value(mpv_download::mpv_status(mpv, libmpv, feed));
    }
    if (method == "get_download_status") {
        std::vector<wallpaper_core::download::DownloadStatus> statuses;
        // Without a download manager the list stays empty and the method still succeeds.
        if (state.downloads) statuses = wallpaper_core::download::list_downloads(*state.downloads->items());
        co_return wallpaper_core::download::download_statuses_to_value(statuses);
    }
    if (method == "delete_wallpaper") co_return co_await delete_wallpaper(state, params);
    // Reached once application state exists; before that an unknown name gets dispatch_method's
    // "app state unavailable" instead.
    co_return fail(fmt::format("unknown method: {}", method));
}

Task<Reply> clear_session(webview::AppHandle app) {
    GithubSessionClearer fn;
    {
        std::lock_guard lock(clearer_mutex);
        fn = clearer;
    }
    // With no clearer installed nothing can be removed, so the answer is a count of 0, not an
    // error.
    if (!fn) co_return value(std::uint64_t{0});
    auto job = [fn, app] { return fn(app); };
    auto removed = co_await wallpaper_core::async::run_job(app_runtime().blocking, std::move(job));
    if (!removed) co_return fail(fmt::format("join failed: {}", removed.error().message()));
    co_return value(*removed);
}

}  // namespace

std::optional<std::int64_t> param_screen_index(const value& params) {
    const value* v = param(params, "screenIndex");
    // The fallback depends on absence, not on type: {"screenIndex": null, "screen_index": 1} gives
    // none, because the first key is present.
    if (!v) v = param(params, "screen_index");
    if (!v || !v->is_int64()) return std::nullopt;
    return v->get_int64();
}

Result<lib::Wallpaper> wallpaper_param(const value& v) {
    auto w = lib::deserialize_wallpaper_value(v);
    if (!w) return base::failf("bad wallpaper: {}", w.error().message());
    return w;
}

namespace {

// The active skin, read and parsed again only when the appearance file is another one than the
// last reading saw (its identity, size or change time): app_info is asked often, the file is
// written seldom, and always replaced whole.
std::string active_skin(const std::filesystem::path& data_root) {
    // One reading of the skin with the circumstances it was taken under; it is reused while all of
    // them still hold.
    struct Seen {
        std::filesystem::path data_root;
        bool exists = false;
        struct stat st {};
        std::string skin;
    };
    static std::mutex mutex;
    static std::optional<Seen> seen;
    struct stat now {};
    // The file's stamp is taken before its contents are read. If the file is replaced in between,
    // the new skin is stored under the old stamp, so the next call sees a mismatch and reads
    // again. The opposite order could keep an outdated skin under a current stamp.
    const bool exists = ::stat(wallpaper_core::config_file_path(data_root, "appearance").c_str(), &now) == 0;
    auto same = [&](const Seen& s) {
        if (s.data_root != data_root || s.exists != exists) return false;
        // A missing file is a cacheable state too; its stat fields carry no information and are
        // not compared.
        if (!exists) return true;
        // Inode and change time catch a replacement that has the same size and modification time
        // as the file before it.
        return s.st.st_dev == now.st_dev && s.st.st_ino == now.st_ino && s.st.st_size == now.st_size &&
               s.st.st_mtim.tv_sec == now.st_mtim.tv_sec && s.st.st_mtim.tv_nsec == now.st_mtim.tv_nsec &&
               s.st.st_ctim.tv_sec == now.st_ctim.tv_sec && s.st.st_ctim.tv_nsec == now.st_ctim.tv_nsec;
    };
    {
        std::lock_guard lock(mutex);
        if (seen && same(*seen)) return seen->skin;
    }
    // Read without the lock, so simultaneous callers may each read the file and the last one to
    // finish fills the cache. Should that be the older reading, its stamp no longer matches and
    // the next call replaces it.
    std::string skin = read_active_skin(data_root);
    std::lock_guard lock(mutex);
    seen = Seen{data_root, exists, now, skin};
    return skin;
}

}  // namespace

// Works before the application state is registered: headless is then false and skin an empty text,
// while name, version and pid are given as usual.
value app_info(const webview::AppHandle& app) {
    auto state = app.try_state<AppState>();
    boost::json::object o;
    o["name"] = wallpaper_core::kProductName;
    o["version"] = wallpaper_core::kProductVersion;
    o["headless"] = state ? state->headless : false;
    o["skin"] = state ? active_skin(state->data_root) : std::string();
    o["pid"] = static_cast<std::uint64_t>(::getpid());
    return value(std::move(o));
}

void quit_from_pipe(webview::AppHandle app) {
    // The quit belongs to the event loop, as the tray's does.
    app.run_on_main_thread([app] { quit_app(app, "app.quit over the control pipe"); });
}

void set_github_session_clearer(GithubSessionClearer fn) {
    // Replaces any earlier clearer; a sign-out already under way goes on with the copy it took.
    std::lock_guard lock(clearer_mutex);
    clearer = std::move(fn);
}

Task<Reply> dispatch_method(webview::AppHandle app, std::string method, value params,
                            std::function<void()>* after_reply) {
    if (method == "ui.show") {
        // Awaited, so the client gets its true after show_main_window has returned on the main
        // thread.
        co_await on_main_thread(app, [app] { show_main_window(app); });
        co_return value(true);
    }
    if (method == "app_info") co_return app_info(app);
    if (method == "app.quit") {
        // Once "true" is on its way to the client, not after a guessed delay.
        if (after_reply)
            *after_reply = [app] { quit_from_pipe(app); };
        else
            quit_from_pipe(app);
        co_return value(true);
    }
    // The pipe's thread only carries lines: the program's work runs on its runtime, where a
    // method that waits on a player holds up no other client.
    if (method == "clear_github_session")
        co_return co_await asio::co_spawn(app_runtime().io, clear_session(std::move(app)), asio::use_awaitable);
    auto state = app.try_state<AppState>();
    // Both pointers are tested here because with_state dereferences them without a test of its
    // own. Methods that must work earlier in the start-up belong above this line.
    if (!state || !state->api) co_return fail("app state unavailable");
    // The status reads what is at hand and waits on no player: answered on the calling thread
    // (the pipe's own), with no hop to the runtime and back.
    if (method == "get_playing_status") co_return playing_status_to_json(co_await build_playing_status(*state));
    // The method, its parameters and the state are moved into the spawned coroutine, which
    // therefore owns all it uses. use_awaitable suspends this coroutine until the reply is there
    // and resumes it on its own executor.
    co_return co_await asio::co_spawn(
        app_runtime().io, with_state(std::move(app), std::move(state), std::move(method), std::move(params)),
        asio::use_awaitable);
}

}  // namespace tirvane_wallpaper_lib::control
