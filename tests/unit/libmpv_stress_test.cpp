// The clock refresh, quit and the release of the last player reference racing for a few
// hundred rounds over the libmpv double: no library call may reach a core once its teardown
// began, and every core is terminated exactly once. Also built with AddressSanitizer (and,
// on request, ThreadSanitizer) as its own test program.
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "core/libmpv/engine.hpp"
#include "core/libmpv/host_window.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/unit/libmpv_double_control.hpp"
#include "tests/unit/libmpv_test_support.hpp"

namespace lm = wallpaper_core::libmpv;
namespace pl = wallpaper_core::player;
using namespace std::chrono_literals;

namespace {

constexpr int kRounds = 300;

template <class T>
T run_on(wallpaper_core::async::Executor ex, wallpaper_core::async::Task<T> task) {
    return boost::asio::co_spawn(ex, std::move(task), boost::asio::use_future).get();
}
void run_on(wallpaper_core::async::Executor ex, wallpaper_core::async::Task<void> task) {
    boost::asio::co_spawn(ex, std::move(task), boost::asio::use_future).get();
}

TEST(LibmpvStress, ClockTicksQuitAndReleaseRaceWithoutReachingADestroyedCore) {
    tw_test::LibmpvDouble library;
    library.set("record", "0");
    auto api = lm::load_libmpv(tw_test::libmpv_double_path());
    ASSERT_TRUE(api) << api.error().message();
    tw_test::TempDir dir("tw-libmpv-stress");
    pl::PlayMedia media{tw_test::make_media_file(dir.path(), "clip.mp4"), std::nullopt};
    pl::PlayOptions clock;
    clock.overlay_clock = true;

    {
        tw_test::NamedRuntime rt(4, 2);
        for (int round = 0; round < kRounds; ++round) {
            auto core = lm::create_libmpv_handle(**api, 0, 0, false, false);
            ASSERT_TRUE(core) << core.error().message();
            lm::LibmpvPlayer::Parts parts;
            parts.cell = std::make_shared<lm::LibmpvHandleCell>(*api, *core);
            parts.host_alive = std::make_shared<std::atomic<bool>>(true);
            parts.runtime = rt.runtime();
            pl::PlayerPtr player = std::make_shared<lm::LibmpvPlayer>(std::move(parts));
            // The clock task starts here and shows the time at once, racing what follows.
            ASSERT_TRUE(run_on(rt.io(), player->load(media, clock)));

            const bool with_quit = round % 2 == 0;  // odd rounds: the release alone
            std::latch go(3);
            std::thread quitter([&, p = player]() mutable {
                go.arrive_and_wait();
                if (with_quit) run_on(rt.io(), p->quit());
                p.reset();
            });
            std::thread caller([&, p = player]() mutable {
                go.arrive_and_wait();
                for (int i = 0; i < 3; ++i) {
                    (void)run_on(rt.io(), p->set_paused(i % 2 == 0));
                    (void)run_on(rt.io(), p->playback_time());
                    (void)run_on(rt.io(), p->is_alive());
                }
                p.reset();
            });
            go.arrive_and_wait();
            player.reset();  // whichever of the three lets go last releases the player
            quitter.join();
            caller.join();
        }
        ASSERT_TRUE(tw_test::eventually([&] { return library.counter("terminate") == kRounds; }, 20000ms))
            << library.counter("terminate") << " of " << kRounds << " cores terminated";
    }
    EXPECT_EQ(library.counter("after_destroy"), 0);
    EXPECT_EQ(library.counter("live_cores"), 0);
    EXPECT_EQ(library.counter("live_clients"), 0);
}

// The host thread reports its window while the launch waits, for a few hundred rounds: every
// report arrives, and the host thread never touches an object of the runtime (under
// ThreadSanitizer, a timer or a strand's executor released there showed as a race).
TEST(LibmpvStress, HostReportsFromTheWindowThreadReachTheWaitingLaunch) {
    tw_test::NamedRuntime rt(4, 2);
    for (int round = 0; round < kRounds; ++round) {
        auto state = lm::new_host_report();
        std::thread host([sender = lm::HostReportSender(state), round]() mutable {
            if (round % 2) std::this_thread::sleep_for(1ms);
            EXPECT_TRUE(sender.send_window(win::hwnd_from(0x1000 + static_cast<std::uint64_t>(round))));
        });
        auto report = run_on(rt.io(), lm::receive_host_report(state, 30s));
        host.join();
        ASSERT_EQ(report.kind, lm::HostReportKind::Window) << "round " << round;
        EXPECT_EQ(report.window, win::hwnd_from(0x1000 + static_cast<std::uint64_t>(round)));
    }
    // A window sent after the launch gave up is refused; a thread that ends unsent is seen.
    auto late = lm::new_host_report();
    lm::HostReportSender late_sender(late);
    EXPECT_EQ(run_on(rt.io(), lm::receive_host_report(late, 0ms)).kind, lm::HostReportKind::TimedOut);
    EXPECT_FALSE(late_sender.send_window(win::hwnd_from(0x42)));
    auto dropped = lm::new_host_report();
    std::thread([sender = lm::HostReportSender(dropped)] {}).join();
    EXPECT_EQ(run_on(rt.io(), lm::receive_host_report(dropped, 30s)).kind, lm::HostReportKind::Dropped);
}

}  // namespace
