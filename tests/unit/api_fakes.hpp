/*
 * Puts the playback facade on in-memory doubles, so tests can drive it without real players,
 * monitors or waiting. Core ties them together: it hands the fake engines, a desktop built over
 * DesktopState and the hand clock to the facade, then runs a first screen sync. Through the
 * engines the facade gets FakePlayers, which record what they are told and answer with errors the
 * test planted beforehand. Test and facade share this state through shared pointers, guarded by
 * mutexes and atomics because the facade's work runs on the runtime's threads. The facade has to
 * be gone before the runtime is.
 */
#pragma once
// Doubles for the playback core's tests: players and engines that record what they are told,
// a desktop kept in memory, a hand-moved clock and a small async runtime.
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "core/api/wallpaper_api.hpp"
#include "core/async/block_on.hpp"
#include "core/calendar/document.hpp"
#include "core/host_services.hpp"
#include "core/library/wallpaper.hpp"
#include "core/manager/desktop.hpp"
#include "core/player/player.hpp"
#include "tests/support/test_runtime.hpp"

namespace api_test {

namespace wc = wallpaper_core;
using wc::Result;
using wc::Status;
using wc::async::Task;

// VideoPlayer values by number, whether the engine interface spells them as integers or as the
// enumeration (a braced {2} would make a vector of two elements then).
inline std::vector<wc::player::VideoPlayer> kinds(std::initializer_list<int> ids) {
    std::vector<wc::player::VideoPlayer> out;
    // The cast accepts an integer as well as an enumerator, and push_back adds one element per id,
    // so {3} gives a vector holding the single kind 3.
    for (int id : ids) out.push_back(static_cast<wc::player::VideoPlayer>(id));
    return out;
}

// Two io threads and two blocking ones.
class Runtime : public tw_test::TestRuntime {
public:
    Runtime() : TestRuntime(2, 2) {}
};

// The coroutines take the mutex and finish without suspending, so the lock is never held across a
// co_await. The fields alive and quits are atomic because they are used outside the lock.
struct FakePlayer : wc::player::Player {
    FakePlayer(std::string n, bool embed, std::uint32_t screen) : name_(std::move(n)), embed_(embed), screen(screen) {}
    std::string name() const override { return name_; }
    bool embed_desktop() const override { return embed_; }
    Task<Status> load(wc::player::PlayMedia media, wc::player::PlayOptions) override {
        std::lock_guard l(m);
        // Counted before the error check, so a refused load counts too; attaches, by contrast,
        // counts successes.
        ++loads;
        if (load_error) co_return wc::fail(*load_error);
        // The parameter hides the member of the same name, hence this->. After a refused load the
        // earlier media is still here.
        this->media = media;
        co_return Status{};
    }
    Task<Status> attach() override {
        std::lock_guard l(m);
        if (attach_error) co_return wc::fail(*attach_error);
        ++attaches;
        co_return Status{};
    }
    Task<Status> set_paused(bool p) override {
        std::lock_guard l(m);
        // A failed request uses up one planted failure and leaves paused as it was, so a test can
        // tell what was asked from what arrived.
        if (pause_failures > 0) {
            --pause_failures;
            co_return wc::fail("mpv ipc timeout");
        }
        paused = p;
        co_return Status{};
    }
    Task<Status> set_volume_level(std::uint32_t v) override {
        std::lock_guard l(m);
        volume = v;
        co_return Status{};
    }
    Task<Status> freeze(bool f) override {
        std::lock_guard l(m);
        frozen = f;
        co_return Status{};
    }
    Task<Status> seek(double percent) override {
        std::lock_guard l(m);
        seeks.push_back(percent);
        co_return Status{};
    }
    Task<wc::player::PlaybackTime> playback_time() override {
        std::lock_guard l(m);
        co_return time;
    }
    // Answers from the flag alone, which a test clears to play a dead process; quit clears it as
    // well.
    Task<bool> is_alive() override { co_return alive.load(); }
    Task<std::optional<std::string>> play_error() override {
        std::lock_guard l(m);
        co_return gave_up;
    }
    Task<std::optional<boost::json::value>> snapshot() override {
        std::lock_guard l(m);
        co_return state;
    }
    Task<void> quit() override {
        // Every call counts, so a test can tell a player ended once from one ended twice or left
        // running.
        ++quits;
        alive = false;
        std::lock_guard l(m);
        // Models a player whose reason for dying is known only after its end is collected:
        // play_error answers gave_up, and that takes this text here, not before.
        if (gave_up_once_ended) gave_up = gave_up_once_ended;
        co_return;
    }

    std::mutex m;
    std::string name_;
    bool embed_;
    std::uint32_t screen;
    wc::player::PlayMedia media;
    std::optional<std::string> load_error, attach_error;
    std::optional<std::string> gave_up;  // what play_error answers
    std::optional<std::string> gave_up_once_ended;  // what it answers once quit has collected the end
    std::optional<boost::json::value> state;
    // Duration first, then position, in seconds. The negative default stands for a length not
    // known yet, and a test overwrites it to make the player report one.
    wc::player::PlaybackTime time{-1.0, -1.0};
    bool paused = false, frozen = false;
    // Launch replaces this with the volume from the options; an adopted player keeps it until
    // set_volume_level is called.
    std::uint32_t volume = 999;
    int loads = 0, attaches = 0;
    int pause_failures = 0;  // set_paused requests that fail before the next ones succeed
    std::atomic<int> quits{0};
    std::atomic<bool> alive{true};
    std::vector<double> seeks;
};

// Hands out FakePlayers and keeps a shared pointer to each one, so a test can still read a
// player's counters after the facade has dropped it.
struct FakeEngine : wc::player::PlayerEngine {
    FakeEngine(std::string n, std::vector<wc::player::VideoPlayer> kinds) : name_(std::move(n)), kinds_(std::move(kinds)) {}
    std::string name() const override { return name_; }
    std::vector<wc::player::VideoPlayer> video_players() const override { return kinds_; }
    bool is_available() const override { return available; }
    Task<Result<wc::player::PlayerPtr>> launch(wc::player::PlayMedia media, wc::player::PlayOptions options) override {
        std::lock_guard l(m);
        // Counts failed launches too, while launched grows on success only; the difference is the
        // number of failures.
        ++launch_attempts;
        // Checked ahead of launch_failures, so a standing error fails each launch without using up
        // the counted ones.
        if (launch_error) co_return wc::fail(*launch_error);
        if (launch_failures > 0) {
            --launch_failures;
            co_return wc::fail("mpv pipe connect timeout");
        }
        auto p = std::make_shared<FakePlayer>(name_, options.embed_desktop, options.screen);
        // The media is set directly and not through load, so loads stays 0 on a freshly launched
        // player and rises only when a running one is asked to take a file.
        p->media = media;
        p->volume = options.volume;
        p->attach_error = attach_error;
        // The size is read before the push below, so the first launched player is numbered mpv-0
        // and the second mpv-1.
        if (snapshot_data) p->state = boost::json::value{{"ipcServerName", fmt::format("mpv-{}", launched.size())}};
        launched.push_back(p);
        launch_options.push_back(options);
        co_return wc::player::PlayerPtr(p);
    }
    Task<Result<wc::player::PlayerPtr>> adopt(boost::json::value data, std::uint32_t screen) override {
        // The wait comes before the lock. Held across the suspension, the mutex would block last()
        // and launches() meanwhile and might be unlocked by another thread than the one that
        // locked it.
        if (adopt_delay.count() > 0) co_await wc::async::sleep_for(adopt_delay);
        std::lock_guard l(m);
        // Recorded before the refusal, so adopt_calls shows attempts and adopted shows successes.
        adopt_calls.push_back(data);
        if (!adoptable) co_return wc::fail("not adoptable");
        auto p = std::make_shared<FakePlayer>(name_, true, screen);
        p->state = data;
        adopted.push_back(p);
        co_return wc::player::PlayerPtr(p);
    }
    // The newest launched player, or null when there is none; adopted players are not looked at.
    std::shared_ptr<FakePlayer> last() {
        std::lock_guard l(m);
        return launched.empty() ? nullptr : launched.back();
    }
    std::size_t launches() {
        std::lock_guard l(m);
        return launched.size();
    }

    std::mutex m;
    std::string name_;
    std::vector<wc::player::VideoPlayer> kinds_;
    bool available = true;
    bool snapshot_data = false;  // launched players report a state (as the mpv process player)
    bool adoptable = true;
    std::chrono::milliseconds adopt_delay{0};  // each adoption takes this long (a slow pipe connect)
    std::optional<std::string> launch_error, attach_error;
    int launch_failures = 0;  // launches that fail before the next ones succeed
    int launch_attempts = 0;
    std::vector<std::shared_ptr<FakePlayer>> launched, adopted;
    std::vector<wc::player::PlayOptions> launch_options;
    std::vector<boost::json::value> adopt_calls;
};

// The test writes here and the functions from make_desktop read it, so a change shows at the
// facade's next question to the desktop, not at once.
struct DesktopState {
    std::mutex m;
    std::uint32_t screens = 2;
    // The monitors' names in screen order; when set they also give the count and the ids.
    std::vector<std::string> names;
    std::vector<std::uint32_t> covered;
    // Stands for what the desktop shows now; a test fills an entry to give a screen a wallpaper
    // from before the facade touched it.
    std::map<std::uint32_t, std::pair<std::string, std::int32_t>> wallpaper;  // screen -> (path, position)
    std::vector<wc::manager::ImgRestore> restored;
    std::atomic<int> detections{0};
    int refreshes = 0;
    bool refresh_fails = false;
    std::set<std::string> missing_files;  // media paths the file system no longer has
};

// Each function holds its own shared pointer to the state, so the desktop stays usable however
// long the facade keeps it.
inline std::shared_ptr<wc::manager::Desktop> make_desktop(std::shared_ptr<DesktopState> st) {
    auto d = std::make_shared<wc::manager::Desktop>();
    d->screen_count = [st] {
        std::lock_guard l(st->m);
        return st->names.empty() ? st->screens : static_cast<std::uint32_t>(st->names.size());
    };
    d->screen_names = [st] {
        std::lock_guard l(st->m);
        // Without names this gives one empty string per screen: two screens give two empty names,
        // so the lengths still agree with screen_count.
        return st->names.empty() ? std::vector<std::string>(st->screens) : st->names;
    };
    d->detect_covered_screens = [st](const std::vector<win::HWND>&) {
        ++st->detections;
        std::lock_guard l(st->m);
        std::vector<wc::manager::ScreenCoverage> out;
        // Goes by screens even when names are set, so a test that changes the number of names sets
        // screens to match.
        for (std::uint32_t i = 0; i < st->screens; ++i) {
            const bool c = std::ranges::find(st->covered, i) != st->covered.end();
            out.push_back({i, c ? 100u : 0u, c});
        }
        return out;
    };
    d->set_wallpaper = [st](const std::string& path, std::uint32_t screen,
                            std::int32_t fit) -> Result<wc::manager::ImgRestore> {
        std::lock_guard l(st->m);
        const auto count = st->names.empty() ? st->screens : st->names.size();
        // Refused before the map is touched, since operator[] below would create an entry for a
        // screen that does not exist.
        if (screen >= count) return wc::failf("monitor {} not found", screen);
        auto& cur = st->wallpaper[screen];
        // Taken before the assignment below, because cur refers to the map entry and would
        // otherwise report the new picture as the old one. A screen without an entry gives an
        // empty path and position 0.
        wc::manager::ImgRestore before{st->names.empty() ? fmt::format("monitor-{}", screen) : st->names[screen],
                                       cur.first, cur.second};
        cur = {path, fit};
        return before;
    };
    d->restore_wallpaper = [st](const wc::manager::ImgRestore& r) -> Status {
        std::lock_guard l(st->m);
        // The request is only recorded and the wallpaper map keeps its entry, so tests check a
        // restore through restored.
        st->restored.push_back(r);
        return {};
    };
    d->refresh_wallpapers = [st]() -> Status {
        std::lock_guard l(st->m);
        if (st->refresh_fails) return wc::fail("class not registered");
        ++st->refreshes;
        return {};
    };
    return d;
}

// Has no paths, engines or windows to offer, so the engines in a test are the ones given to the
// registry.
struct FakeHost : wc::HostServices {
    std::filesystem::path mpv_exe_path() const override { return {}; }
    std::filesystem::path libmpv_path() const override { return {}; }
    std::filesystem::path default_cover_path() const override { return {}; }
    std::vector<wc::player::EnginePtr> host_engines() const override { return {}; }
    std::vector<win::HWND> own_windows() const override { return {}; }
};

// A clock moved by hand.
struct FakeClock {
    // Held by shared pointer, so copies of the clock and the functions from fn() all see one time,
    // and a function outlives the clock it came from.
    std::shared_ptr<std::atomic<std::int64_t>> ms = std::make_shared<std::atomic<std::int64_t>>(1'000'000);
    std::function<wc::manager::Clock::time_point()> fn() const {
        return [ms = ms] { return wc::manager::Clock::time_point(std::chrono::milliseconds(ms->load())); };
    }
    void advance(std::chrono::milliseconds d) const { *ms += d.count(); }
};

// Wallpapers of every kind.
inline wc::library::Wallpaper video(std::string path, wc::library::VideoPlayer vp = wc::library::VideoPlayer::MPV_Player) {
    wc::library::Wallpaper w;
    w.file_path = std::filesystem::path(path);
    // The title repeats the path; a test that checks which item a failure names sets its own
    // title.
    w.meta.title = path;
    w.meta.type = wc::library::WallpaperType::Video;
    w.setting.video_player = vp;
    return w;
}
inline wc::library::Wallpaper image(std::string path, bool keep = true,
                                    wc::library::FitMode fit = wc::library::FitMode::Fill) {
    wc::library::Wallpaper w;
    w.file_path = std::filesystem::path(path);
    w.meta.title = path;
    w.meta.type = wc::library::WallpaperType::Img;
    w.setting.keep_wallpaper = keep;
    w.setting.fit = fit;
    return w;
}
inline wc::library::Wallpaper playlist(std::vector<wc::library::Wallpaper> items, bool random = false) {
    wc::library::Wallpaper w;
    w.meta.title = "list";
    w.meta.type = wc::library::WallpaperType::Playlist;
    w.meta.wallpapers = std::move(items);
    // Otherwise the play mode stays at the default of the settings. The list itself has no file
    // path, only its items have.
    if (random) w.setting.play_mode = wc::library::PlayMode::Random;
    return w;
}

// An enabled calendar whose one weekly rule shows `file` all day, every day.
inline wc::calendar::CalendarDoc every_day_showing(std::filesystem::path file) {
    wc::calendar::CalendarDoc doc;
    doc.enabled = true;
    wc::calendar::WeeklyRule every_day;
    every_day.id = "w";
    every_day.enabled = true;
    every_day.weekdays = {0, 1, 2, 3, 4, 5, 6};
    // The file goes in the all-day slot of the plan, so no times of day are needed.
    every_day.plan.all_day = wc::calendar::WallpaperRef{std::move(file), {}, {}};
    doc.weekly.push_back(std::move(every_day));
    return doc;
}

// One facade on doubles: engines "libmpv" (kind 3, unavailable unless asked), "mpv" (kind 1),
// "webview" (kind 2), "web"; a two-monitor desktop; a hand clock.
struct Core {
    // Sets up the doubles before the facade is created, since it may question them from then on.
    explicit Core(std::filesystem::path data_dir, std::uint32_t screens = 2) {
        desktop_state->screens = screens;
        libmpv->available = false;
        mpv->snapshot_data = true;
        wc::api::ApiOptions options;
        options.now = clock.fn();
        // Real delays, not hand-clock ones, so they are cut to a millisecond to keep the tests
        // quick.
        options.probe_delay = std::chrono::milliseconds(1);
        options.restore_retry_pause = std::chrono::milliseconds(1);
        // A path exists unless the test lists it in missing_files, so names such as /v.mp4 need no
        // file on disk.
        options.file_exists = [st = desktop_state](const std::filesystem::path& p) {
            std::lock_guard l(st->m);
            return !st->missing_files.contains(p.string());
        };
        api = wc::api::WallpaperApi::create(std::move(data_dir), std::make_shared<FakeHost>(),
                                            wc::player::EngineRegistry({libmpv, mpv, webview, web}),
                                            make_desktop(desktop_state), rt.runtime(), options);
        // Brings the slots in line with the desktop before the test starts; a test that changes
        // the monitors later runs this again itself.
        rt.run(api->sync_screens());
    }
    ~Core() {
        // The players hold no reference to the facade; end the facade before the runtime.
        api.reset();
    }
    // Declared first and so destroyed last, after the other members. The initialisers here also
    // run before the constructor body, which uses all the doubles.
    Runtime rt;
    FakeClock clock;
    std::shared_ptr<DesktopState> desktop_state = std::make_shared<DesktopState>();
    std::shared_ptr<FakeEngine> libmpv = std::make_shared<FakeEngine>("libmpv", kinds({3}));
    std::shared_ptr<FakeEngine> mpv = std::make_shared<FakeEngine>("mpv", kinds({1}));
    std::shared_ptr<FakeEngine> webview = std::make_shared<FakeEngine>("webview", kinds({2}));
    std::shared_ptr<FakeEngine> web = std::make_shared<FakeEngine>("web", kinds({}));
    std::shared_ptr<wc::api::WallpaperApi> api;

    // The live fake player of a screen, or null.
    std::shared_ptr<FakePlayer> player_on(std::uint32_t screen) {
        // The lambda captures nothing and takes its data as parameters, because a coroutine keeps
        // its parameters in its own frame but reaches captures through the lambda object, which
        // may be gone.
        return rt.run([](wc::api::WallpaperApi& a, std::uint32_t s) -> Task<std::shared_ptr<FakePlayer>> {
            auto g = co_await a.lock_manager();
            for (auto& slot : a.manager().slots)
                if (slot.screen_index == s)
                    co_return std::dynamic_pointer_cast<FakePlayer>(wc::manager::live_player(slot.player));
            // Null covers several cases: no such screen, no live player there, or a player that is
            // not a FakePlayer.
            co_return nullptr;
        }(*api, screen));
    }
    // A copy of a slot's record.
    wc::manager::ScreenSlot slot(std::uint32_t screen) {
        // Copied under the manager's lock, so the test can read it at leisure; it does not follow
        // later changes. An unknown screen gives a default record and no error.
        return rt.run([](wc::api::WallpaperApi& a, std::uint32_t s) -> Task<wc::manager::ScreenSlot> {
            auto g = co_await a.lock_manager();
            for (auto& slot : a.manager().slots)
                if (slot.screen_index == s) co_return slot;
            co_return wc::manager::ScreenSlot{};
        }(*api, screen));
    }
};

}  // namespace api_test
