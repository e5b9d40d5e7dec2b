// Screens, coverage, playing status and the library, for pages.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <type_traits>

#include <malloc.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "app/commands/command_groups.hpp"
#include "app/commands/listing.hpp"
#include "app/commands/media_urls.hpp"
#include "app/startup/runtime.hpp"
#include "app/startup/state.hpp"
#include "core/async/blocking.hpp"
#include "core/async/parallel.hpp"
#include "core/config/library_dirs.hpp"
#include "core/json/json.hpp"
#include "core/library/cover.hpp"
#include "core/library/scan.hpp"
#include "core/system/events.hpp"
#include "platform/win/window.hpp"
#include "base/log.hpp"

namespace tirvane_wallpaper_lib {

namespace fs = std::filesystem;
namespace lib = wallpaper_core::library;
namespace wlog = base::log;
using wallpaper_core::async::Task;

namespace {
constexpr std::string_view kLogTarget = "tirvane_wallpaper_lib::commands";
// Records a helper is worth when a listing's records are written side by side; the helpers
// are kept between calls, so a listing of a thousand is split too.
constexpr std::size_t kRecordsPerWorker = 128;

using Screens = std::vector<wallpaper_core::system::ScreenInfo>;

// The last screen list, so a status asked many times a second costs no round trips to the
// window system: listed again after a display change (the system events tell it) and at the
// latest a second after the last listing, should a change come without an event.
class ScreenCache {
public:
    std::optional<Screens> fresh() {
        std::lock_guard lock(mutex_);
        if (!events_) events_.emplace(wallpaper_core::system::events::subscribe());
        while (auto e = events_->try_recv())
            if (e->kind == wallpaper_core::system::events::SystemEvent::Kind::DisplayChanged) screens_.reset();
        if (screens_ && same_window_system() && std::chrono::steady_clock::now() - listed_at_ < kMaxAge)
            return screens_;
        screens_.reset();
        return std::nullopt;
    }
    // `from`: the window layer when the listing began.
    void store(const Screens& screens, std::chrono::steady_clock::time_point listed_at,
               std::weak_ptr<win::WindowSystem> from) {
        std::lock_guard lock(mutex_);
        // A display change during the listing leaves its event for the next call.
        screens_ = screens;
        listed_at_ = listed_at;
        window_system_ = std::move(from);
    }

private:
    static constexpr auto kMaxAge = std::chrono::seconds(1);
    std::mutex mutex_;
    std::optional<wallpaper_core::system::events::Receiver> events_;
    std::optional<Screens> screens_;
    std::chrono::steady_clock::time_point listed_at_;
    // The window layer the list came from: another one (a test's, a new display) is listed anew.
    std::weak_ptr<win::WindowSystem> window_system_;

    bool same_window_system() const {
        const auto now = win::current_window_system();
        return !now.owner_before(window_system_) && !window_system_.owner_before(now) && !window_system_.expired();
    }
};

ScreenCache& screen_cache() {
    static ScreenCache cache;
    return cache;
}

Task<Screens> screens_now() {
    if (auto cached = screen_cache().fresh()) co_return std::move(*cached);
    const auto listed_at = std::chrono::steady_clock::now();
    std::weak_ptr<win::WindowSystem> from = win::current_window_system();
    auto job = [] { return wallpaper_core::system::list_screens(); };
    auto r = co_await wallpaper_core::async::run_job(app_runtime().blocking, std::move(job));
    if (!r) co_return Screens{};
    screen_cache().store(*r, listed_at, std::move(from));
    co_return std::move(*r);
}
}  // namespace

Task<PlayingStatus> build_playing_status(const AppState& state) {
    PlayingStatus out;
    out.screens = co_await screens_now();
    const auto settings = state.api->settings();
    out.volume = settings.volume;
    out.audio_screen_index = settings.audio_source_index;
    // What the slots hold, not what their players answer: the table may be held by an operation
    // that waits on a slow player.
    const auto view = state.api->playing_view();
    out.covered_screens = view->covered_screens;
    out.wallpapers = view->wallpapers;
    for (auto& w : out.wallpapers) fill_media_urls(w);
    co_return out;
}

namespace {

// What a listed record needs besides its loading: its media URLs, and a look for its covers'
// thumbnails (a file check each, queued only when one is missing).
void finish_listed(lib::Wallpaper& w) {
    fill_media_urls(w);
    if (w.cover_path) lib::queue_thumbnail(*w.cover_path);
    for (const auto& item : w.meta.wallpapers)
        if (item.cover_path) lib::queue_thumbnail(*item.cover_path);
}

// Most records take under a kilobyte: room for one, so a record's text is not grown step by step.
constexpr std::size_t kRecordTextGuess = 1024;

// The compact text of one record; "" when it cannot be written (it is left out).
std::string record_text(const lib::Wallpaper& w) {
    // A record of its own per wallpaper: one that fails leaves nothing half written.
    wallpaper_core::json::TextWriter record(wallpaper_core::json::Layout::compact);
    record.reserve(kRecordTextGuess);
    if (auto s = wallpaper_core::json::write(record, w); !s) {
        wlog::warn(kLogTarget, "wallpaper left out of a reply: {}", s.error().message());
        return {};
    }
    return record.take();
}

// The records' texts as one array, in the order `at(0..n)` gives them; empty ones left out.
template <class At>
std::string join_records(std::size_t n, At&& at) {
    std::size_t size = 2;
    for (std::size_t i = 0; i < n; ++i) size += at(i).size() + 1;
    std::string out;
    out.reserve(size);
    out += '[';
    for (std::size_t i = 0; i < n; ++i) {
        const std::string& t = at(i);
        if (t.empty()) continue;
        if (out.size() > 1) out += ',';
        out += t;
    }
    out += ']';
    return out;
}

// The library scan of the configured folders with `finish` on each record, off the async
// workers: the scan reads every side-car and may start cover grabs. Nothing when it fails.
template <class Scan>
Task<std::optional<std::invoke_result_t<Scan&, std::span<const fs::path>, const fs::path&, const fs::path&>>>
scan_configured(const AppState& state, Scan scan) {
    std::vector<std::string> configured;
    {
        std::lock_guard lock(*state.config_mutex);
        configured = state.config->wallpaper.directories;
    }
    auto host = state.host;
    // A named job: g++ 12 frees a capturing temporary inside a co_await expression twice.
    auto job = [configured = std::move(configured), host, scan = std::move(scan)] {
        auto folders = wallpaper_core::library_directories(configured);
        fs::path mpv = host ? host->mpv_exe_path() : fs::path();
        fs::path cover = host ? host->default_cover_path() : fs::path();
        return scan(std::span<const fs::path>(folders), mpv, cover);
    };
    auto scanned = co_await wallpaper_core::async::run_job(app_runtime().blocking, std::move(job));
    if (!scanned) {
        wlog::warn(kLogTarget, "library scan failed: {}", scanned.error().message());
        co_return std::nullopt;
    }
    co_return std::move(*scanned);
}

// A listing of thousands of records spreads its garbage over the arenas of the threads that
// built it, and the allocator keeps all of it: a while after the last big answer (sent and
// freed by then), what the arenas hold free goes back to the system. One trim per quiet spell.
std::atomic<bool> trim_pending{false};

void trim_after_big_answer() {
    if (trim_pending.exchange(true)) return;
    auto timer = std::make_shared<boost::asio::steady_timer>(app_runtime().io, std::chrono::seconds(2));
    timer->async_wait([timer](const boost::system::error_code&) {
        boost::asio::post(app_runtime().blocking, [] {
            trim_pending = false;
            ::malloc_trim(0);
        });
    });
}

}  // namespace

void bound_listing_memory() {
    // Fixed, so that answer texts and record tables of megabytes go back to the system when
    // freed, instead of raising the threshold and staying in the heap. Fewer arenas would keep
    // less, but a listing then takes twice as long.
    ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
}

Task<std::vector<lib::Wallpaper>> list_library_wallpapers(const AppState& state) {
    auto scan = [](std::span<const fs::path> folders, const fs::path& mpv, const fs::path& cover) {
        return lib::scan_library(folders, mpv, cover, &finish_listed);
    };
    auto scanned = co_await scan_configured(state, std::move(scan));
    if (!scanned) co_return std::vector<lib::Wallpaper>{};
    auto list = std::move(*scanned);
    trim_after_big_answer();
    co_return list;
}

boost::json::value wallpapers_to_json(std::span<const lib::Wallpaper> wallpapers) {
    boost::json::array out;
    out.reserve(wallpapers.size());
    for (const auto& w : wallpapers) {
        auto v = wallpaper_core::json::to_value(w);
        if (v)
            out.push_back(std::move(*v));
        else
            wlog::warn(kLogTarget, "wallpaper left out of a reply: {}", v.error().message());
    }
    return out;
}

std::string wallpapers_to_json_text(std::span<const lib::Wallpaper> wallpapers) {
    // Written in a few stretches side by side, then joined in order.
    namespace async = wallpaper_core::async;
    const std::size_t parts = async::parallel_workers(wallpapers.size(), kRecordsPerWorker);
    const std::size_t per_part = (wallpapers.size() + parts - 1) / parts;
    std::vector<std::string> texts(wallpapers.size());
    async::parallel_for(parts, parts, [&](std::size_t p) {
        for (std::size_t i = p * per_part; i < std::min(wallpapers.size(), (p + 1) * per_part); ++i)
            texts[i] = record_text(wallpapers[i]);
    });
    return join_records(texts.size(), [&](std::size_t i) -> const std::string& { return texts[i]; });
}

Task<std::string> library_listing_text(const AppState& state) {
    // Each record's text is written on the scan's threads as the record is read, beside the
    // loading of the others; only the join is left for after the scan.
    auto scan = [](std::span<const fs::path> folders, const fs::path& mpv, const fs::path& cover) {
        return lib::scan_library_with(folders, mpv, cover, [](lib::Wallpaper& w) {
            finish_listed(w);
            return record_text(w);
        });
    };
    auto scanned = co_await scan_configured(state, std::move(scan));
    if (!scanned) co_return std::string("[]");
    const auto& texts = scanned->texts;
    const auto& order = scanned->newest_first;
    std::string text = join_records(order.size(), [&](std::size_t i) -> const std::string& { return texts[order[i]]; });
    // Thousands of records take milliseconds to free: not on the answer's way.
    boost::asio::post(app_runtime().blocking, [done = std::move(*scanned)] {});
    trim_after_big_answer();
    co_return text;
}

boost::json::value playing_status_to_json(const PlayingStatus& s) {
    boost::json::object o;
    o["screens"] = wallpaper_core::system::screens_to_json(s.screens);
    o["wallpapers"] = wallpapers_to_json(s.wallpapers);
    o["volume"] = s.volume;
    o["audioScreenIndex"] = s.audio_screen_index;
    boost::json::array covered;
    for (auto i : s.covered_screens) covered.push_back(i);
    o["coveredScreens"] = std::move(covered);
    return o;
}

namespace commands {

namespace {

Task<Answer> get_screens(Call) {
    co_return wallpaper_core::system::screens_to_json(co_await screens_now());
}

Task<Answer> get_screen_coverage(Call call) {
    auto coverage = co_await call.state().api->screen_coverage();
    boost::json::array out;
    for (const auto& c : coverage)
        out.push_back(boost::json::object{{"screenIndex", c.screen_index}, {"percent", c.percent}, {"covered", c.covered}});
    co_return Json(std::move(out));
}

Task<Answer> get_playing_status(Call call) {
    co_return playing_status_to_json(co_await build_playing_status(call.state()));
}

// The largest answer of all (megabytes for a big library): written as text, not as a value tree.
Task<TextAnswer> get_wallpapers(Call call) {
    // Named: g++ 12 frees a temporary that a co_await result initialises twice.
    std::string text = co_await library_listing_text(call.state());
    co_return JsonText{std::move(text)};
}

}  // namespace

std::vector<CommandRow> listing_commands() {
    return {
        async_command("get_wallpapers", Callers::hub_detail, get_wallpapers),
        async_command("get_screens", Callers::hub_detail, get_screens),
        async_command("get_screen_coverage", Callers::interface, get_screen_coverage),
        async_command("get_playing_status", Callers::hub_detail, get_playing_status),
    };
}

}  // namespace commands

}  // namespace tirvane_wallpaper_lib
