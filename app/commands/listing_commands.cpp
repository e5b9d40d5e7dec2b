// Screens, coverage, playing status and the library, for pages.
#include <mutex>

#include <boost/asio/post.hpp>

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
#include "base/log.hpp"

namespace tirvane_wallpaper_lib {

namespace fs = std::filesystem;
namespace lib = wallpaper_core::library;
namespace wlog = base::log;
using wallpaper_core::async::Task;

namespace {
constexpr std::string_view kLogTarget = "tirvane_wallpaper_lib::commands";
// Records a thread is worth when a listing's records are worked on side by side.
constexpr std::size_t kRecordsPerWorker = 1024;

Task<std::vector<wallpaper_core::system::ScreenInfo>> screens_now() {
    auto job = [] { return wallpaper_core::system::list_screens(); };
    auto r = co_await wallpaper_core::async::run_job(app_runtime().blocking, std::move(job));
    co_return r ? std::move(*r) : std::vector<wallpaper_core::system::ScreenInfo>{};
}
}  // namespace

Task<PlayingStatus> build_playing_status(const AppState& state) {
    PlayingStatus out;
    out.screens = co_await screens_now();
    out.volume = state.api->settings().volume;
    out.audio_screen_index = state.api->settings().audio_source_index;
    {
        auto guard = co_await state.api->lock_manager();
        for (const auto& slot : state.api->manager().slots)
            if (slot.covered) out.covered_screens.push_back(slot.screen_index);
    }
    out.wallpapers = co_await state.api->list_playing();
    for (auto& w : out.wallpapers) fill_media_urls(w);
    co_return out;
}

Task<std::vector<lib::Wallpaper>> list_library_wallpapers(const AppState& state) {
    std::vector<std::string> configured;
    {
        std::lock_guard lock(*state.config_mutex);
        configured = state.config->wallpaper.directories;
    }
    auto host = state.host;
    // Off the async workers: the scan reads every side-car and may start cover grabs. What each
    // record needs besides is done on the scan's threads as it is read: its media URLs, and a
    // look for its covers' thumbnails (a file check each, queued only when one is missing). A
    // named job: g++ 12 frees a capturing temporary inside a co_await expression twice.
    auto job = [configured = std::move(configured), host] {
        auto folders = wallpaper_core::library_directories(configured);
        fs::path mpv = host ? host->mpv_exe_path() : fs::path();
        fs::path cover = host ? host->default_cover_path() : fs::path();
        return lib::scan_library(folders, mpv, cover, [](lib::Wallpaper& w) {
            fill_media_urls(w);
            if (w.cover_path) lib::queue_thumbnail(*w.cover_path);
            for (const auto& item : w.meta.wallpapers)
                if (item.cover_path) lib::queue_thumbnail(*item.cover_path);
        });
    };
    auto scanned = co_await wallpaper_core::async::run_job(app_runtime().blocking, std::move(job));
    if (!scanned) {
        wlog::warn(kLogTarget, "library scan failed: {}", scanned.error().message());
        co_return std::vector<lib::Wallpaper>{};
    }
    auto list = std::move(*scanned);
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
    std::vector<std::string> texts(parts);
    async::parallel_for(parts, parts, [&](std::size_t p) {
        std::string& out = texts[p];
        for (std::size_t i = p * per_part; i < std::min(wallpapers.size(), (p + 1) * per_part); ++i) {
            // A record of its own per wallpaper: one that fails leaves nothing half written.
            wallpaper_core::json::TextWriter record(wallpaper_core::json::Layout::compact);
            if (auto s = wallpaper_core::json::write(record, wallpapers[i]); !s) {
                wlog::warn(kLogTarget, "wallpaper left out of a reply: {}", s.error().message());
                continue;
            }
            out += ',';
            out += record.text();
        }
    });
    std::size_t size = 2;
    for (const auto& t : texts) size += t.size();
    std::string out;
    out.reserve(size);
    out += '[';
    for (const auto& t : texts) {
        std::string_view piece = t;
        if (out.size() == 1 && !piece.empty()) piece.remove_prefix(1);  // no comma before the first record
        out += piece;
    }
    out += ']';
    return out;
}

Task<std::string> library_listing_text(const AppState& state) {
    auto list = co_await list_library_wallpapers(state);
    std::string text = wallpapers_to_json_text(list);
    // Thousands of records take milliseconds to free: not on the answer's way.
    boost::asio::post(app_runtime().blocking, [list = std::move(list)] {});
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
        async_command("get_wallpapers", Callers::interface, get_wallpapers),
        async_command("get_screens", Callers::interface, get_screens),
        async_command("get_screen_coverage", Callers::interface, get_screen_coverage),
        async_command("get_playing_status", Callers::interface, get_playing_status),
    };
}

}  // namespace commands

}  // namespace tirvane_wallpaper_lib
