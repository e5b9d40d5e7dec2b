// The debounced inotify watcher and the skin watcher thread on it.
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "app/skins/skin_watch.hpp"
#include "platform/webview/test_engine.hpp"
#include "platform/win/file_watcher.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/webview_harness.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tirvane_wallpaper_lib::WatchedFolders;

constexpr auto kDebounce = 60ms;

void write(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// The next delivery, or nothing when none comes within `timeout`.
std::optional<win::WatchDelivery> next_within(win::DebouncedWatcher& w, std::chrono::milliseconds timeout = 5s) {
    auto f = std::async(std::launch::async, [&w] { return w.next(); });
    if (f.wait_for(timeout) != std::future_status::ready) {
        w.close();  // lets the pending next() return
        f.get();
        return std::nullopt;
    }
    return f.get();
}

// Gathers deliveries until `pred` holds for the paths seen so far.
std::set<fs::path> collect_until(win::DebouncedWatcher& w, const std::function<bool(const std::set<fs::path>&)>& pred) {
    std::set<fs::path> seen;
    while (!pred(seen)) {
        auto d = next_within(w);
        if (!d) break;
        seen.insert(d->paths.begin(), d->paths.end());
    }
    return seen;
}

std::shared_ptr<win::DebouncedWatcher> make_watcher() {
    auto w = win::DebouncedWatcher::create(kDebounce);
    EXPECT_TRUE(w) << w.error().message();
    return *w;
}

TEST(FileWatcher, FileInAFolderMadeRightAfterItIsReported) {
    tw_test::TempDir dir{"tw-watch"};
    auto w = make_watcher();
    ASSERT_TRUE(w->watch(dir.path(), true));
    fs::create_directories(dir / "sub/deeper");
    write(dir / "sub/deeper/f.txt", "x");
    auto seen = collect_until(*w, [&](auto& s) { return s.contains(dir / "sub/deeper/f.txt"); });
    EXPECT_TRUE(seen.contains(dir / "sub/deeper/f.txt"));
    // The new folders are watched from now on.
    write(dir / "sub/deeper/g.txt", "y");
    seen = collect_until(*w, [&](auto& s) { return s.contains(dir / "sub/deeper/g.txt"); });
    EXPECT_TRUE(seen.contains(dir / "sub/deeper/g.txt"));
}

// Changes each less than the debounce after the one before are one batch, even when the reader
// sees them in separate reads: here the writes to b.css come a third of the debounce after the
// last write to a.css, so a.css alone settles first and must wait for them.
TEST(FileWatcher, ABurstWithinTheDebounceIsOneBatch) {
    constexpr auto debounce = 300ms;
    using Clock = std::chrono::steady_clock;
    for (int attempt = 1;; ++attempt) {
        tw_test::TempDir dir{"tw-watch"};
        auto created = win::DebouncedWatcher::create(debounce);
        ASSERT_TRUE(created) << created.error().message();
        auto w = *created;
        ASSERT_TRUE(w->watch(dir.path(), true));
        // The longest gap between two writes and the whole burst: a writer the machine paused past
        // the debounce made no burst, and that attempt proves nothing either way.
        const auto start = Clock::now();
        auto previous = start;
        Clock::duration longest{};
        auto step = [&] {
            const auto now = Clock::now();
            longest = std::max(longest, now - previous);
            previous = now;
        };
        for (int i = 0; i < 20; ++i) {
            write(dir / "a.css", std::string(static_cast<std::size_t>(i), 'x'));
            step();
        }
        std::this_thread::sleep_for(debounce / 3);
        write(dir / "b.css", "b");
        step();
        write(dir / "b.css", "bb");
        step();
        auto d = next_within(*w);
        const bool burst = longest < debounce && previous - start < 2 * debounce;
        if (!burst && attempt < 5) continue;
        if (!burst) GTEST_SKIP() << "the machine kept pausing the writer past the debounce";
        ASSERT_TRUE(d);
        std::set<fs::path> paths(d->paths.begin(), d->paths.end());
        EXPECT_EQ(paths.size(), d->paths.size()) << "each path once";
        EXPECT_TRUE(paths.contains(dir / "a.css"));
        EXPECT_TRUE(paths.contains(dir / "b.css"));
        return;
    }
}

TEST(FileWatcher, NotRecursiveSeesOnlyDirectEntries) {
    tw_test::TempDir dir{"tw-watch"};
    fs::create_directories(dir / "sub");
    auto w = make_watcher();
    ASSERT_TRUE(w->watch(dir.path(), false));
    write(dir / "sub/inner.txt", "x");
    write(dir / "top.txt", "x");
    auto seen = collect_until(*w, [&](auto& s) { return s.contains(dir / "top.txt"); });
    EXPECT_FALSE(seen.contains(dir / "sub/inner.txt"));
}

TEST(FileWatcher, LinkLoopDoesNotHangIt) {
    tw_test::TempDir dir{"tw-watch"};
    fs::create_directories(dir / "skin/a");
    fs::create_directory_symlink(dir / "skin", dir / "skin/a/loop");
    fs::create_directory_symlink("..", dir / "skin/up");
    auto w = make_watcher();
    ASSERT_TRUE(w->watch(dir / "skin", true));
    fs::create_directories(dir / "skin/b");
    fs::create_directory_symlink(dir / "skin", dir / "skin/b/loop2");
    write(dir / "skin/a/x.txt", "x");
    auto seen = collect_until(*w, [&](auto& s) { return s.contains(dir / "skin/a/x.txt"); });
    EXPECT_TRUE(seen.contains(dir / "skin/a/x.txt"));
}

TEST(FileWatcher, UnwatchAndFolderStamps) {
    tw_test::TempDir dir{"tw-watch"};
    fs::create_directories(dir / "s");
    auto w = make_watcher();
    EXPECT_FALSE(w->unwatch(dir / "s")) << "not watched";
    ASSERT_TRUE(w->watch(dir / "s", true));
    const auto first = win::folder_stamp(dir / "s");
    ASSERT_TRUE(first);
    EXPECT_EQ(win::folder_stamp(dir / "s"), first);
    fs::remove_all(dir / "s");
    EXPECT_FALSE(win::folder_stamp(dir / "s"));
    EXPECT_TRUE(w->unwatch(dir / "s")) << "a watch the system dropped is no error";
    EXPECT_FALSE(w->watch(dir / "missing", true));
}

TEST(FileWatcher, CloseEndsTheChannel) {
    auto w = make_watcher();
    auto f = std::async(std::launch::async, [&] { return w->next(); });
    w->close();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(f.get());
}

TEST(SkinWatch, RewatchFollowsFoldersMadeAgain) {
    tw_test::TempDir data{"tw-watch"};
    const auto skins = data / "skins";
    fs::create_directories(skins / "one");
    fs::create_directories(skins / "two");
    write(skins / "loose.txt", "");
    auto w = make_watcher();
    WatchedFolders table;
    tirvane_wallpaper_lib::rewatch_skins(*w, skins, table);
    ASSERT_EQ(table.size(), 2u);
    const auto stamp = table.at(skins / "one");
    // Removed and made again before the next batch: a new watch.
    fs::remove_all(skins / "one");
    std::this_thread::sleep_for(15ms);  // distinct creation times on coarse clocks
    fs::create_directories(skins / "one");
    fs::remove_all(skins / "two");
    tirvane_wallpaper_lib::rewatch_skins(*w, skins, table);
    ASSERT_EQ(table.size(), 1u);
    EXPECT_NE(table.at(skins / "one"), stamp);
    write(skins / "one/new.css", "x");
    auto seen = collect_until(*w, [&](auto& s) { return s.contains(skins / "one/new.css"); });
    EXPECT_TRUE(seen.contains(skins / "one/new.css"));
}

TEST(SkinWatch, ThreadReportsChangesAndEndsWithItsChannel) {
    tw_test::TempDir data{"tw-watch"};
    webview::Builder builder;
    tw_test::WebviewHarness harness;
    webview::Context c;
    c.identifier = "test.watch";
    auto app = harness.start(builder, c, webview::EngineKind::Test);
    std::mutex mutex;
    std::vector<std::string> events;
    app.listen_any([&](const webview::Event& e) {
        std::lock_guard lock(mutex);
        events.push_back(e.name);
    });
    auto count = [&](const std::string& name) {
        std::lock_guard lock(mutex);
        return std::count(events.begin(), events.end(), name);
    };
    write(data / "configs/appearance.json", R"({"skin":"mine"})");
    std::promise<std::shared_ptr<win::DebouncedWatcher>> started;
    tirvane_wallpaper_lib::SkinWatchOptions options;
    options.debounce = kDebounce;
    options.on_started = [&](std::shared_ptr<win::DebouncedWatcher> w) { started.set_value(std::move(w)); };
    tw_test::LogCapture log;
    std::thread t([&] { tirvane_wallpaper_lib::skin_watch_thread(app, data.path(), options); });
    auto watcher = started.get_future().get();
    EXPECT_TRUE(log.contains("skin watch: watching " + (data / "skins").string()));
    // A new skin folder, then an edit inside it once it is watched.
    fs::create_directories(data / "skins/other");
    EXPECT_TRUE(tw_test::eventually([&] { return count("skins-changed") == 1; }, 10s));
    write(data / "skins/other/a.css", "x");
    EXPECT_TRUE(tw_test::eventually([&] { return count("skins-changed") == 2; }, 10s));
    EXPECT_EQ(count("refresh-page"), 0);
    fs::create_directories(data / "skins/mine");
    EXPECT_TRUE(tw_test::eventually([&] { return count("refresh-page") == 1; }, 10s));
    watcher->close();
    t.join();
}

TEST(SkinWatch, SkinsFolderThatCannotBeMadeEndsTheThread) {
    tw_test::TempDir data{"tw-watch"};
    write(data / "skins", "a file in its place");
    tw_test::LogCapture log;
    tirvane_wallpaper_lib::skin_watch_thread({}, data.path(), {});
    bool warned = false;
    for (const auto& r : log.records()) warned |= r.message.starts_with("skin watch: create skins dir failed: ");
    EXPECT_TRUE(warned);
}

}  // namespace
