/*
 * Plays wallpaper videos through the mpv client library inside the process. A launch loads the
 * library, starts a host thread and waits for its window, creates an mpv core that renders into
 * that window, and wraps both in a player whose first load sends the file. The player talks to the
 * core through a shared handle cell, which the clock task and the teardown also hold, so either
 * can outlive the player. Placement, core creation and teardown run on the blocking pool, while
 * property reads and writes run directly in the calling coroutine. Teardown terminates the core
 * before it closes the window.
 */
#include "core/libmpv/engine.hpp"

#include <charconv>

#include <boost/asio/post.hpp>

#include "core/base_names.hpp"
#if __has_include("core/mpv/window.hpp")
#include "core/mpv/engine.hpp"
#include "core/mpv/window.hpp"
#define TW_LIBMPV_SHARES_MPV 1
#else
#include <ctime>

#include "core/system/workerw.hpp"
#endif

namespace wallpaper_core::libmpv {
namespace lg = base::log;

namespace {

// The clock text changes once a second; refreshing twice as often keeps the shown second at most
// about half a second late.
constexpr auto kClockInterval = std::chrono::milliseconds(500);

// Built outside the coroutines: g++ 12 cannot keep a braced list in a coroutine frame.
std::vector<std::string> loadfile_args(const std::filesystem::path& path) {
    return {"loadfile", lossy_utf8(path.string()), "replace"};
}

// Yields -1.0 for an absent property, for text that is not a number and for trailing characters:
// "12.5" gives 12.5, "12.5s" gives -1.0. Callers read a negative value as unknown.
double parse_number(const std::optional<std::string>& text) {
    if (!text) return -1.0;
    double v = 0;
    const char* first = text->data();
    const char* last = first + text->size();
    auto [end, ec] = std::from_chars(first, last, v);
    if (ec != std::errc() || end != last) return -1.0;
    return v;
}

// destroy_libmpv with a result, for the blocking pool's task.
bool teardown(LibmpvHandleCell& cell, win::HWND window) {
    destroy_libmpv(cell, window);
    return true;
}

#if TW_LIBMPV_SHARES_MPV
using mpv::check_media_path;
using mpv::clock_overlay_text;
using mpv::place_player_window;
#else
// The process engine's placement, clock text and media check, for a tree without it.
Status place_player_window(std::uint64_t window, std::uint32_t screen, bool embed) {
    win::HWND hwnd = win::hwnd_from(window);
    if (embed) {
        if (!system::workerw::attach_to_desktop(hwnd, screen)) return fail("WorkerW 不可用");
        return {};
    }
    // Windowed mode ignores `screen` and measures the primary monitor. With no primary monitor
    // both sizes stay 0.
    int cx = 0, cy = 0;
    for (const auto& m : win::current_window_system()->monitors()) {
        if (!m.primary) continue;
        cx = m.monitor.right - m.monitor.left;
        cy = m.monitor.bottom - m.monitor.top;
    }
    // Integer arithmetic, rounded down: a 1920 × 1080 monitor gives a 729 × 410 window, placed at
    // (595, 335) to centre it.
    const int w = cx * 38 / 100, h = cy * 38 / 100;
    (void)win::SetWindowPos(hwnd, nullptr, (cx - w) / 2, (cy - h) / 2, w, h, win::SWP_SHOWWINDOW | win::SWP_NOZORDER);
    // Shows the window without taking the focus from whatever the user is working in.
    win::ShowWindow(hwnd, win::SW_SHOWNOACTIVATE);
    return {};
}

std::string clock_overlay_text() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char clock[16] = {};
    std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
    // ASS override tags put the text at the top right, bold, in white with a black outline. The
    // "%H:%M:%S" result is 8 characters, well within the 16-byte buffer.
    return std::string("{\\an9\\fs42\\fnMicrosoft YaHei\\b1\\bord2\\shad1\\1c&HFFFFFF&\\3c&H000000&}") + clock;
}

// mpv would take anything but an existing local file (a URL, av://, ytdl://) for something
// to open.
Status check_media_path(const std::filesystem::path& media_path) {
    const std::string& s = media_path.native();
    std::error_code ec;
    // A URL is not an absolute path, so it already fails the first test. A name that lossy_utf8
    // would alter is refused because loadfile_args sends the converted text, which would then name
    // another file. The error_code overload turns a missing file into false instead of an
    // exception.
    if (!media_path.is_absolute() || s.find_first_of("\r\n") != std::string::npos ||
        lossy_utf8(s) != s || !std::filesystem::is_regular_file(media_path, ec))
        return failf("mpv 只播放本地媒体文件: {}", lossy_utf8(s));
    return {};
}
#endif

}  // namespace

// ---- the engine

LibmpvEngine::LibmpvEngine(std::shared_ptr<const HostServices> host, async::Runtime runtime)
    : host_(std::move(host)), runtime_(std::move(runtime)) {}

bool LibmpvEngine::is_available() const {
    auto path = host_->libmpv_path();
    return !path.empty() && entry_exists(path);
}

async::Task<Result<player::PlayerPtr>> LibmpvEngine::launch(player::PlayMedia media, player::PlayOptions options) {
    co_return co_await launch_libmpv(host_, runtime_, std::move(media), options);
}

async::Task<Result<player::PlayerPtr>> LibmpvEngine::adopt(boost::json::value, std::uint32_t) {
    co_return fail("libmpv 引擎不支持跨启动接管");
}

async::Task<Result<player::PlayerPtr>> launch_libmpv(std::shared_ptr<const HostServices> host, async::Runtime runtime,
                                                     player::PlayMedia media, player::PlayOptions options) {
    // Loaded before anything else is started, so a failure here leaves no thread or window to
    // clean up.
    auto api = load_libmpv(host->libmpv_path());
    if (!api) co_return fail(std::move(api.error()));

    // Shared by the host thread, which clears it when its loop ends, and the player, which reads
    // it in is_alive().
    auto alive = std::make_shared<std::atomic<bool>>(true);
    auto report_state = new_host_report();
    if (auto started = start_libmpv_host_thread(alive, HostReportSender(report_state), options.screen); !started)
        co_return fail(std::move(started.error()));

    HostReport report = co_await receive_host_report(report_state, kHostWindowWait);
    // None of these failure exits has a window to close: after a time-out the host thread finds
    // its report refused and destroys a late window itself. The default case covers a thread that
    // ended without reporting.
    switch (report.kind) {
    case HostReportKind::Window: break;
    case HostReportKind::Failed: co_return fail("宿主窗口创建失败");
    case HostReportKind::TimedOut: co_return fail("窗口创建超时");
    default: co_return fail("窗口线程异常退出");
    }
    // From here on the window exists, and each failure exit has to close it, or its thread would
    // keep running the message loop.
    win::HWND window = report.window;

    const LibmpvApi* table = *api;
    const std::uint64_t window_id = win::hwnd_value(window);
    // In place and shown before mpv opens its output: mpv takes a map of its parent, once it
    // watches it, for a map of its own window, and would never show that window. A placement
    // that fails here fails again in attach(), which reports it.
    auto place_early = [window, screen = options.screen, embed = options.embed_desktop] {
        return place_player_window(window, screen, embed);
    };
    (void)co_await async::run_blocking(runtime.blocking, std::move(place_early));
    // Callables are named locals: g++ 12 destroys a lambda temporary of a co_await twice.
    auto failure = std::make_shared<player::EntryFailure>();
    auto create = [table, window_id, options, failure] {
        return create_libmpv_handle(*table, window_id, options.volume, options.hardware_decoding, options.panscan,
                                    failure);
    };
    // Two layers of result: the outer one tells whether the pool ran the task, the inner one
    // whether mpv was created.
    auto created = co_await async::run_blocking(runtime.blocking, std::move(create));
    if (!created) {
        close_libmpv_host(window);
        co_return failf("mpv 初始化任务失败: {}", created.error().message());
    }
    if (!*created) {
        close_libmpv_host(window);
        co_return fail(std::move(created->error()));
    }

    LibmpvPlayer::Parts parts;
    // The cell takes over the handle, so later cleanup goes through the cell rather than closing
    // only the window.
    parts.cell = std::make_shared<LibmpvHandleCell>(table, **created);
    parts.host_alive = alive;
    parts.host_window = window;
    parts.screen = options.screen;
    parts.embed = options.embed_desktop;
    parts.runtime = runtime;
    parts.failure = failure;
    auto player = std::make_shared<LibmpvPlayer>(std::move(parts));

    if (auto loaded = co_await player->load(media, options); !loaded) {
        // Awaited, so the core is down before the error is returned. The player's destructor then
        // finds the cell empty and only posts another close.
        auto release = [cell = player->cell(), window] { return teardown(*cell, window); };
        co_await async::run_blocking(runtime.blocking, std::move(release));
        co_return fail(std::move(loaded.error()));
    }

    lg::info(kLogTarget, "libmpv[{}] launched, hwnd=0x{:x}, embed={}", options.screen, window_id,
             options.embed_desktop);
    co_return player::PlayerPtr(std::move(player));
}

// ---- the player

LibmpvPlayer::LibmpvPlayer(Parts parts)
    : cell_(std::move(parts.cell)),
      host_alive_(std::move(parts.host_alive)),
      host_window_(parts.host_window),
      screen_(parts.screen),
      embed_(parts.embed),
      runtime_(std::move(parts.runtime)),
      failure_(parts.failure ? std::move(parts.failure) : std::make_shared<player::EntryFailure>()) {}

LibmpvPlayer::~LibmpvPlayer() {
    stop_clock();
    // An empty cell means the core has already been torn down, by quit() for instance, so nothing
    // here can block.
    if (cell_->empty()) {
        close_libmpv_host(host_window_);
        return;
    }
    // mpv_terminate_destroy blocks until mpv is down: never on the releasing (async) thread.
    auto teardown = [cell = cell_, window = host_window_] { destroy_libmpv(*cell, window); };
    // The task captures copies of the cell and window, since the player is gone by the time it
    // runs. Without a pool the teardown runs inline and blocks.
    if (runtime_.blocking) boost::asio::post(runtime_.blocking, std::move(teardown));
    else teardown();
}

void LibmpvPlayer::stop_clock() {
    std::lock_guard lock(clock_mutex_);
    if (clock_task_) clock_task_.abort();
    clock_task_ = {};
}

async::Task<Status> LibmpvPlayer::load(player::PlayMedia media, player::PlayOptions options) {
    if (media.path.empty()) co_return fail("libmpv 引擎需要本地文件路径");
    // mpv would take a URL or a protocol (av://, ytdl://) for something to open.
    if (auto ok = check_media_path(media.path); !ok) co_return fail(std::move(ok.error()));
    failure_->begin_load();
    auto sent = libmpv_command(*cell_, loadfile_args(media.path));
    // The new playlist's first entry: errors of entries before it are of the replaced file.
    std::optional<std::int64_t> first_entry;
    if (sent) {
        // A missing or unreadable id parses as -1.0 and leaves first_entry empty; "7" gives entry
        // 7.
        const double id = parse_number(get_libmpv_property(*cell_, "playlist/0/id"));
        if (id >= 0) first_entry = static_cast<std::int64_t>(id);
    }
    // Runs even when the command failed, so that each begin_load() is paired before the error is
    // returned.
    failure_->loaded(first_entry);
    if (!sent) co_return fail(std::move(sent.error()));
    if (auto set = set_libmpv_property(*cell_, "panscan", options.panscan ? "1.0" : "0.0"); !set)
        co_return fail(std::move(set.error()));

    std::lock_guard lock(clock_mutex_);
    // Repeats stop_clock() instead of calling it: the mutex is already held and is not recursive.
    // Holding it until the new task is stored keeps two concurrent loads from leaving two clocks
    // running.
    if (clock_task_) clock_task_.abort();
    clock_task_ = {};
    // The task gets the cell, not the player, so a running clock does not keep the player alive.
    // Without a clock, the "none" format removes an overlay left by an earlier load.
    if (options.overlay_clock) clock_task_ = async::spawn_task(runtime_.io, libmpv_clock_task(cell_));
    else (void)set_libmpv_overlay(*cell_, "none", "");
    co_return Status{};
}

async::Task<Status> LibmpvPlayer::attach() {
    const win::HWND window = host_window_;
    const std::uint32_t screen = screen_;
    const bool embed = embed_;
    // The members were copied to locals so that [=] captures values and not `this`, which the pool
    // thread would otherwise dereference.
    auto place = [=] { return place_player_window(window, screen, embed); };
    auto placed = co_await async::run_blocking(runtime_.blocking, std::move(place));
    if (!placed) co_return failf("attach 任务失败: {}", placed.error().message());
    co_return std::move(*placed);
}

async::Task<Status> LibmpvPlayer::set_paused(bool paused) {
    co_return set_libmpv_property(*cell_, "pause", paused ? "yes" : "no");
}

async::Task<Status> LibmpvPlayer::set_volume_level(std::uint32_t level) {
    co_return set_libmpv_property(*cell_, "volume", std::to_string(level));
}

async::Task<Status> LibmpvPlayer::set_panscan(double value) {
    co_return set_libmpv_property(*cell_, "panscan", decimal_text(value));
}

async::Task<Status> LibmpvPlayer::seek(double percent) {
    co_return set_libmpv_property(*cell_, "percent-pos", decimal_text(percent));
}

// Both values are in seconds, and each is -1.0 on its own when mpv does not report it, for example
// while no file is loaded.
async::Task<player::PlaybackTime> LibmpvPlayer::playback_time() {
    double duration = parse_number(get_libmpv_property(*cell_, "duration"));
    double position = parse_number(get_libmpv_property(*cell_, "time-pos"));
    co_return player::PlaybackTime{duration, position};
}

async::Task<bool> LibmpvPlayer::is_alive() {
    if (!host_alive_->load()) co_return false;
    if (cell_->empty()) co_return false;
    // The version does not depend on a loaded file, so an idle core still counts as alive as long
    // as it answers.
    co_return get_libmpv_property(*cell_, "mpv-version").has_value();
}

// There is no state to hand over, in line with adopt(), which refuses every takeover.
async::Task<std::optional<boost::json::value>> LibmpvPlayer::snapshot() { co_return std::nullopt; }

async::Task<std::optional<std::string>> LibmpvPlayer::play_error() { co_return failure_->current(); }

// Returns after the core has been terminated; the window's close is only posted, so its thread may
// end slightly later.
async::Task<void> LibmpvPlayer::quit() {
    stop_clock();
    auto release = [cell = cell_, window = host_window_] { return teardown(*cell, window); };
    // A failure of the blocking task itself is ignored: quit never fails.
    (void)co_await async::run_blocking(runtime_.blocking, std::move(release));
}

async::Task<void> libmpv_clock_task(HandleCell cell) {
    if (!loaded_libmpv()) co_return;
    for (;;) {
        // Draws before the first sleep, so the clock appears at once rather than after one
        // interval.
        if (!set_libmpv_overlay(*cell, "ass-events", clock_overlay_text())) co_return;
        co_await async::sleep_for(kClockInterval);
    }
}

}  // namespace wallpaper_core::libmpv
