// The core start of the program: the engine registry it builds (the core's own libmpv and mpv
// engines first, then the host's) and one empty slot per monitor.
#include <gtest/gtest.h>

#include "app/startup/host_services.hpp"
#include "app/startup/runtime.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/unit/api_fakes.hpp"

namespace {

namespace wc = wallpaper_core;
using api_test::FakeEngine;

struct HostWithEngines : api_test::FakeHost {
    std::vector<wc::player::EnginePtr> engines;
    std::vector<wc::player::EnginePtr> host_engines() const override { return engines; }
};

// The first list names the fakes the host offers. The second is the whole registry in order, so it
// also has to name the core's own two engines.
struct RegistryCase {
    std::vector<std::string> host_engines;
    std::vector<std::string> expected;
};

class CoreStart : public ::testing::TestWithParam<RegistryCase> {};

TEST_P(CoreStart, RegistryHasTheCoresEnginesThenTheHostsAndASlotPerMonitor) {
    tw_test::TempDir data{"tw-core-start"};
    auto host = std::make_shared<HostWithEngines>();
    for (const auto& name : GetParam().host_engines)
        host->engines.push_back(std::make_shared<FakeEngine>(name, std::vector<wc::player::VideoPlayer>{}));
    auto desktop_state = std::make_shared<api_test::DesktopState>();
    // Three screens here are what the slot check below expects as indexes 0, 1 and 2.
    desktop_state->screens = 3;

    auto api = wc::async::block_on(tirvane_wallpaper_lib::app_runtime().io,
                                   tirvane_wallpaper_lib::start_core_api(data.path(), host,
                                                                         api_test::make_desktop(desktop_state)));
    ASSERT_TRUE(api);
    api->supervisor_active = false;
    struct Seen {
        std::vector<std::string> engines;
        std::vector<std::uint32_t> screens;
        bool any_wallpaper = false;
    };
    // Takes the pointer by value so the coroutine frame keeps the api alive across the wait for
    // the lock. Names and indexes are copied out while the guard is held, so the checks afterwards
    // never touch the manager unlocked.
    auto look = [](std::shared_ptr<wc::api::WallpaperApi> a) -> wc::async::Task<Seen> {
        auto guard = co_await a->lock_manager();
        Seen seen;
        for (const auto& e : a->manager().env.engines->engines()) seen.engines.push_back(e->name());
        for (const auto& slot : a->manager().slots) {
            seen.screens.push_back(slot.screen_index);
            // Gathered with |= so that one filled slot is enough to fail the test.
            seen.any_wallpaper |= slot.wallpaper.has_value();
        }
        co_return seen;
    };
    auto seen = wc::async::block_on(tirvane_wallpaper_lib::app_runtime().io, look(api));
    EXPECT_EQ(seen.engines, GetParam().expected);
    EXPECT_EQ(seen.screens, (std::vector<std::uint32_t>{0, 1, 2}));
    EXPECT_FALSE(seen.any_wallpaper);
}

INSTANTIATE_TEST_SUITE_P(Engines, CoreStart,
                         ::testing::Values(RegistryCase{{}, {"libmpv", "mpv"}},
                                           RegistryCase{{"webview", "web"}, {"libmpv", "mpv", "webview", "web"}}));

}  // namespace
