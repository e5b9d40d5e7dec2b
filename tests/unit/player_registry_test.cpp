/*
 * Checks how the registry lines up the player engines and chooses one for a wanted video player.
 * It is built from a libmpv engine, an mpv engine and the engines of the host, in that order. A
 * lookup by video player prefers an available engine that serves the wanted value, then takes the
 * first available one that serves any, and otherwise gives null. Stub engines stand in for the
 * real ones, so nothing is launched. The last test covers the default methods of the player base
 * class.
 */
#include "core/player/engine_registry.hpp"

#include <gtest/gtest.h>

#include "core/host_services.hpp"
#include "tests/unit/mpv_test_support.hpp"

using namespace wallpaper_core;
using namespace wallpaper_core::player;
using wallpaper_core::library::VideoPlayer;

namespace {

// Only the name, the served list and the availability matter to the registry, so launch and adopt
// just fail.
class StubEngine : public PlayerEngine {
public:
    StubEngine(std::string name, std::vector<VideoPlayer> served, bool available)
        : available_(available), name_(std::move(name)), served_(std::move(served)) {}
    std::string name() const override { return name_; }
    std::vector<VideoPlayer> video_players() const override { return served_; }
    bool is_available() const override {
        // Counts the questions, so a test can show that the answer is not cached. The counter is
        // mutable because the method is const.
        ++asked;
        return available_;
    }
    Task<Result<PlayerPtr>> launch(PlayMedia, PlayOptions) override { co_return fail("stub"); }
    Task<Result<PlayerPtr>> adopt(boost::json::value, std::uint32_t) override { co_return fail("stub"); }
    bool available_;
    mutable int asked = 0;

private:
    std::string name_;
    std::vector<VideoPlayer> served_;
};

// The registry takes just the engine list from the host; the other answers are empty.
class StubHost : public HostServices {
public:
    std::vector<EnginePtr> engines;
    std::filesystem::path mpv_exe_path() const override { return {}; }
    std::filesystem::path libmpv_path() const override { return {}; }
    std::filesystem::path default_cover_path() const override { return {}; }
    std::vector<EnginePtr> host_engines() const override { return engines; }
    std::vector<win::HWND> own_windows() const override { return {}; }
};

struct ChoiceCase {
    bool libmpv_available;
    bool mpv_available;
    // An int and not the enum, so that the table can also hold 0.
    int wanted;  // a VideoPlayer value
    const char* chosen;  // "" for none
};

class RegistryChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(RegistryChoice, ByVideoPlayerFollowsTheRegistryOrder) {
    auto c = GetParam();
    StubHost host;
    // Two host engines follow the two given directly, which makes four. "web" has an empty list,
    // so it is registered but can never be the choice for a video player.
    host.engines = {std::make_shared<StubEngine>("webview", std::vector<VideoPlayer>{VideoPlayer::System_Player}, true),
                    std::make_shared<StubEngine>("web", std::vector<VideoPlayer>{}, true)};
    auto registry = EngineRegistry::build(std::make_shared<StubEngine>("libmpv", std::vector<VideoPlayer>{VideoPlayer::Libmpv_Player}, c.libmpv_available),
                                          std::make_shared<StubEngine>("mpv", std::vector<VideoPlayer>{VideoPlayer::MPV_Player}, c.mpv_available),
                                          host);
    ASSERT_EQ(registry.engines().size(), 4u);
    auto e = registry.by_video_player(static_cast<VideoPlayer>(c.wanted));
    EXPECT_EQ(e ? e->name() : "", c.chosen);
}

// Take {true, false, 1}: mpv serves 1 but is unavailable, so the first available engine with a
// list, libmpv, is chosen. With both unavailable, the search goes on to the host's webview.
INSTANTIATE_TEST_SUITE_P(
    Table, RegistryChoice,
    ::testing::Values(ChoiceCase{true, true, 1, "mpv"}, ChoiceCase{true, true, 3, "libmpv"},
                      ChoiceCase{true, true, 2, "webview"},
                      // the fallback is the first available engine with a video player
                      ChoiceCase{false, false, 1, "webview"}, ChoiceCase{false, false, 3, "webview"},
                      ChoiceCase{false, true, 3, "mpv"}, ChoiceCase{true, false, 1, "libmpv"},
                      // 0 matches no list
                      ChoiceCase{true, true, 0, "libmpv"}, ChoiceCase{false, true, 0, "mpv"}),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(Registry, ByNameFindsEvenTheWebEngineAndAvailabilityIsAskedEveryTime) {
    StubHost host;
    auto web = std::make_shared<StubEngine>("web", std::vector<VideoPlayer>{}, true);
    host.engines = {web};
    auto mpv = std::make_shared<StubEngine>("mpv", std::vector<VideoPlayer>{VideoPlayer::MPV_Player}, false);
    // The libmpv engine may be null; the lookups below must work without it.
    auto registry = EngineRegistry::build(nullptr, mpv, host);
    EXPECT_EQ(registry.by_name("web"), web);
    // A lookup by name ignores availability: mpv is found although it is still marked unavailable.
    EXPECT_EQ(registry.by_name("mpv"), mpv);
    EXPECT_EQ(registry.by_name("nope"), nullptr);
    EXPECT_EQ(registry.by_video_player(VideoPlayer::MPV_Player), nullptr) << "web serves no video player";
    mpv->available_ = true;  // e.g. the player download finished
    // The same registry now gives mpv without being rebuilt, so availability has to be read during
    // the lookup.
    EXPECT_EQ(registry.by_video_player(VideoPlayer::MPV_Player), mpv);
    // One question for each of the two lookups by video player is the least possible. More are
    // allowed, since the fallback may ask again.
    EXPECT_GE(mpv->asked, 2);
}

// Leaves freeze, set_panscan and snapshot out, so that calls to them reach the versions in the
// base class.
class PlainPlayer : public Player {
public:
    std::string name() const override { return "plain"; }
    bool embed_desktop() const override { return true; }
    Task<Status> load(PlayMedia, PlayOptions) override { co_return Status{}; }
    Task<Status> attach() override { co_return Status{}; }
    Task<Status> set_paused(bool) override { co_return Status{}; }
    Task<Status> set_volume_level(std::uint32_t) override { co_return Status{}; }
    Task<Status> seek(double) override { co_return Status{}; }
    Task<PlaybackTime> playback_time() override { co_return PlaybackTime{-1.0, -1.0}; }
    Task<bool> is_alive() override { co_return true; }
    Task<void> quit() override { co_return; }
};

TEST(PlayerDefaults, FreezePanscanAndSnapshotDoNothing) {
    // The player methods return tasks, and run carries one through to its result.
    mpv_test::AsyncRuntime rt;
    auto p = std::make_shared<PlainPlayer>();
    EXPECT_TRUE(rt.run(p->freeze(true)));
    EXPECT_TRUE(rt.run(p->set_panscan(0.7)));
    // A player without snapshot support succeeds with no value, where the two calls above report
    // plain success.
    EXPECT_FALSE(rt.run(p->snapshot()).has_value());
}

}  // namespace
