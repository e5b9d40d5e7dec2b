// The mpv engine with the real mpv program under a private X server.
#include "core/mpv/engine.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include "tests/support/log_capture.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/webview_harness.hpp"
#include "tests/support/xvfb.hpp"
#include "tests/unit/mpv_system_host.hpp"
#include "tests/unit/mpv_test_support.hpp"

namespace fs = std::filesystem;
namespace bjson = boost::json;
using namespace wallpaper_core;
using namespace wallpaper_core::mpv;
using namespace std::chrono_literals;

namespace {

using mpv_test::SystemHost;
using mpv_test::gone;

class RealMpv : public ::testing::Test {
protected:
    tw_test::TempHome home;
    tw_test::TempDir data{"tw-mpv-data"};
    std::unique_ptr<tw_test::Xvfb> x;
    mpv_test::AsyncRuntime rt;
    std::shared_ptr<MpvEngine> engine;
    fs::path video, other;
    std::vector<std::uint32_t> pids;

    void SetUp() override {
        x = std::make_unique<tw_test::Xvfb>(1280, 720);
        engine = std::make_shared<MpvEngine>(data.path(), std::make_shared<SystemHost>(), rt.runtime());
        video = data / "测试 clip #1.mp4";
        other = data / "other.mp4";
        ASSERT_TRUE(mpv_test::make_test_video(video, 6));
        ASSERT_TRUE(mpv_test::make_test_video(other, 4, "320x240"));
    }
    void TearDown() override {
        for (auto pid : pids) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }

    std::shared_ptr<MpvPlayer> launch(bool embed, std::uint32_t screen = 0, const fs::path& file = {}) {
        player::PlayOptions o;
        o.screen = screen;
        o.volume = 35;
        o.embed_desktop = embed;
        auto r = rt.run(engine->launch({file.empty() ? video : file, std::nullopt}, o));
        if (!r) throw std::runtime_error(r.error().message());
        auto p = std::dynamic_pointer_cast<MpvPlayer>(*r);
        pids.push_back(rt.run(p->current_mpv_pid()));
        return p;
    }
    // A connection of the test's own, to read what the player did.
    LockedMpvConnection observe(const std::string& pipe) {
        auto c = rt.run(connect_mpv_pipe(pipe));
        if (!c) throw std::runtime_error(c.error().message());
        return LockedMpvConnection(std::move(*c));
    }
    bjson::value property(LockedMpvConnection& c, const std::string& name) {
        auto r = rt.run(mpv_get_property(c, name));
        return r ? *r : bjson::value(nullptr);
    }
    // A loaded mpv may answer late (null meanwhile): the property is read until it says `want`.
    bool property_becomes(LockedMpvConnection& c, const std::string& name, const bjson::value& want) {
        return tw_test::eventually([&] { return property(c, name) == want; }, 20s);
    }
    bool wait_playing(LockedMpvConnection& c) {
        return tw_test::eventually([&] {
            auto t = rt.run(get_mpv_number(c, "time-pos"));
            return t && *t > 0.2;
        }, 60s);
    }
};

TEST_F(RealMpv, OperationsActOnTheRealPlayer) {
    tw_test::LogCapture logs;
    auto p = launch(false);
    auto c = observe(p->pipe_path());
    ASSERT_TRUE(wait_playing(c));
    EXPECT_TRUE(property_becomes(c, "volume", bjson::value(35.0)));
    EXPECT_TRUE(property_becomes(c, "filename", bjson::value(video.filename().string())));

    {
        auto paused = rt.run(p->set_paused(true));
        ASSERT_TRUE(paused) << paused.error().message();
    }
    EXPECT_TRUE(property_becomes(c, "pause", bjson::value(true)));
    ASSERT_TRUE(rt.run(p->set_volume_level(20)));
    EXPECT_TRUE(property_becomes(c, "volume", bjson::value(20.0)));
    ASSERT_TRUE(rt.run(p->set_panscan(1.0)));
    EXPECT_TRUE(property_becomes(c, "panscan", bjson::value(1.0)));
    ASSERT_TRUE(rt.run(p->seek(50.0)));
    std::this_thread::sleep_for(300ms);
    auto [duration, position] = rt.run(p->playback_time());
    EXPECT_NEAR(duration, 6.0, 0.2);
    EXPECT_NEAR(position, 3.0, 0.45) << "50 % of 6 s, at the key frame before it";
    ASSERT_TRUE(rt.run(p->set_paused(false)));
    EXPECT_TRUE(tw_test::eventually([&] { return rt.run(p->playback_time()).second > position; }, 20s))
        << "playing on after the pause";
    EXPECT_TRUE(rt.run(p->is_alive()));

    // mpv's own refusal comes back as "mpv: {}".
    auto bad = rt.run(mpv_set_property(c, "no-such-property", 1));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "mpv: property not found");

    // The player writes its log beside its playlist.
    EXPECT_TRUE(fs::exists(data / "tmp" / "playlist0.mpv.log"));
    ASSERT_TRUE(x->screenshot((data / "preview.png").string()));
    tw_test::keep_screenshot(data / "preview.png");

    const auto pid = pids.back();
    rt.run(p->quit());
    EXPECT_TRUE(gone(pid));
    EXPECT_FALSE(rt.run(p->is_alive()));
}

// The first bytes of a real clip: mpv opens the file and gives up on it.
fs::path truncated_copy(const fs::path& clip, const fs::path& out) {
    tw_test::write_file(out, tw_test::read_file(clip).substr(0, 2000));
    return out;
}

TEST_F(RealMpv, PlayErrorNamesTheFileMpvGaveUpOn) {
    const fs::path broken = truncated_copy(video, data / "broken.mp4");
    for (bool at_launch : {true, false}) {
        SCOPED_TRACE(at_launch ? "launched with it" : "loaded into a playing mpv");
        std::shared_ptr<MpvPlayer> p;
        if (at_launch) {
            player::PlayOptions o;
            o.embed_desktop = false;
            auto r = rt.run(engine->launch({broken, std::nullopt}, o));
            if (!r) {
                // mpv gave up before its pipe was reached: the launch itself says why, from mpv's
                // log, or by mpv's exit status when mpv's log writer dropped the log's end as it exited.
                EXPECT_THAT(r.error().message(), ::testing::AnyOf("媒体无法播放: unrecognized file format",
                                                                  "媒体无法播放: mpv 退出码 2"));
                continue;
            }
            p = std::dynamic_pointer_cast<MpvPlayer>(*r);
            pids.push_back(rt.run(p->current_mpv_pid()));
        } else {
            p = launch(false);
            auto c = observe(p->pipe_path());
            ASSERT_TRUE(wait_playing(c));
            EXPECT_EQ(rt.run(p->play_error()), std::nullopt) << "a file that plays";
            player::PlayOptions o;
            o.embed_desktop = false;
            ASSERT_TRUE(rt.run(p->load({broken, std::nullopt}, o)));
        }
        std::optional<std::string> why;
        EXPECT_TRUE(tw_test::eventually([&] { return (why = rt.run(p->play_error())).has_value(); }, 30s));
        EXPECT_EQ(why, "媒体无法播放: unrecognized file format");
        rt.run(p->quit());
    }
}

// What an mpv that gave up before its events could be read leaves: its log says why.
TEST_F(RealMpv, LogOfAFileMpvGaveUpOnGivesTheReason) {
    const fs::path broken = truncated_copy(video, data / "broken.mp4");
    const struct {
        fs::path file;
        std::optional<std::string> reason;
    } cases[] = {
        {broken, "unrecognized file format"},
        {data / "moved away.mp4", "loading failed"},
        {video, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.string());
        const fs::path log = data / "one.mpv.log";
        auto run = mpv_test::run_capture({"/usr/bin/mpv", "--no-config", "--vo=null", "--ao=null", "--frames=5",
                                          "--log-file=" + log.string(), "--", c.file.string()});
        EXPECT_EQ(run.status, c.reason ? 2 : 0) << run.out;
        const std::string text = fs::exists(log) ? tw_test::read_file(log) : std::string("(no log)");
        const auto found = logged_mpv_failure(log);
        // A loaded machine can make mpv drop log lines ("log message buffer overflow: N messages
        // skipped"), and mpv's log writer can leave the last lines unwritten as mpv exits; the
        // reason may be among them, and the program then names the exit status.
        const bool reason_lost = text.find("log message buffer overflow") != std::string::npos ||
                                 text.find("finished playback, ") == std::string::npos;
        if (!(found == std::nullopt && c.reason && reason_lost)) {
            EXPECT_EQ(found, c.reason) << "the log's end:\n" << text.substr(text.size() > 3000 ? text.size() - 3000 : 0);
        }
    }
    EXPECT_EQ(logged_mpv_failure(data / "no such.log"), std::nullopt);
}

TEST_F(RealMpv, IsAliveTurnsFalseWithinTwoSecondsOfAKill) {
    auto p = launch(false);
    auto c = observe(p->pipe_path());
    ASSERT_TRUE(wait_playing(c));  // a starting mpv may answer late while its video output opens
    EXPECT_TRUE(rt.run(p->is_alive()));
    ::kill(static_cast<pid_t>(pids.back()), SIGKILL);
    auto t0 = std::chrono::steady_clock::now();
    bool alive = true;
    while (alive && mpv_test::seconds_since(t0) < 2.0) alive = rt.run(p->is_alive());
    EXPECT_FALSE(alive);
    EXPECT_LT(mpv_test::seconds_since(t0), 2.0);
    rt.run(p->quit());
}

// Pixels that differ between two screenshots (ImageMagick's compare).
long differing_pixels(const fs::path& a, const fs::path& b) {
    auto r = mpv_test::run_capture({"/usr/bin/compare", "-metric", "AE", a.string(), b.string(), "null:"});
    try {
        return std::stol(r.out);
    } catch (...) {
        return -1;
    }
}

TEST_F(RealMpv, ClockOverlayIsDrawnEverySecondUntilRemoved) {
    auto p = launch(false);
    auto c = observe(p->pipe_path());
    ASSERT_TRUE(wait_playing(c));
    ASSERT_TRUE(rt.run(p->set_paused(true)));  // only the clock moves now
    player::PlayOptions o;
    o.overlay_clock = true;
    o.embed_desktop = false;
    ASSERT_TRUE(rt.run(p->load({video, std::nullopt}, o)));
    ASSERT_TRUE(rt.run(p->set_paused(true)));
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(x->screenshot((data / "clock1.png").string()));
    std::this_thread::sleep_for(1200ms);
    ASSERT_TRUE(x->screenshot((data / "clock2.png").string()));
    tw_test::keep_screenshot(data / "clock2.png");
    long changed = differing_pixels(data / "clock1.png", data / "clock2.png");
    EXPECT_GT(changed, 20) << "the seconds of the clock changed";
    EXPECT_LT(changed, 20000) << "and nothing else did";

    o.overlay_clock = false;
    ASSERT_TRUE(rt.run(p->load({video, std::nullopt}, o)));
    ASSERT_TRUE(rt.run(p->set_paused(true)));
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(x->screenshot((data / "noclock1.png").string()));
    std::this_thread::sleep_for(1200ms);
    ASSERT_TRUE(x->screenshot((data / "noclock2.png").string()));
    EXPECT_EQ(differing_pixels(data / "noclock1.png", data / "noclock2.png"), 0) << "the clock is gone";
    rt.run(p->quit());
}

TEST_F(RealMpv, SecondProcessAdoptsThePlayerAndLoadsAnotherFile) {
    auto p = launch(true);
    const auto pid = pids.back();
    auto snap = rt.run(p->snapshot());
    ASSERT_TRUE(snap);
    tw_test::write_file(data / "snapshot.json", bjson::serialize(*snap));
    const std::string helper = (tw_test::build_dir() / "tests/programs/mpv_adopt").string();

    auto run = mpv_test::run_capture({helper, (data / "snapshot.json").string(), "0", other.string()});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find(fmt::format("LOG mpv[0] adopted, pid={}\n", pid)), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("ADOPTED\nLOADED\n"), std::string::npos) << run.out << "mpv's log on its clients:\n" << [&] {
        // What mpv said of the connections it served, to tell who ended one.
        std::string lines, text = fs::exists(data / "tmp/playlist0.mpv.log") ? tw_test::read_file(data / "tmp/playlist0.mpv.log") : "";
        for (std::size_t at = 0, end; at < text.size(); at = end + 1) {
            end = std::min(text.find('\n', at), text.size());
            const std::string_view line(text.data() + at, end - at);
            if (line.find("][ipc") != std::string_view::npos || line.find("[e]") != std::string_view::npos)
                lines.append(line).push_back('\n');
        }
        return lines;
    }();
    auto c = observe(p->pipe_path());
    // The name is null while mpv opens the new file, which a loaded machine makes take a while.
    bjson::value name;
    EXPECT_TRUE(tw_test::eventually([&] {
        name = property(c, "filename");
        return name == bjson::value(other.filename().string());
    }, 60s)) << name;
    EXPECT_FALSE(gone(pid)) << "the adopting process left mpv running";

    // A tampered name is refused before anything is opened.
    bjson::value tampered = *snap;
    tampered.as_object()["ipcServerName"] = "\\\\.\\pipe\\..\\..\\tmp\\x";
    tw_test::write_file(data / "tampered.json", bjson::serialize(tampered));
    run = mpv_test::run_capture({helper, (data / "tampered.json").string(), "0"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find("ERROR mpv 快照反序列化失败\n"), std::string::npos) << run.out;

    // A socket served by another process under a launch-made name, with mpv's pid recorded.
    std::string name2 = new_ipc_server_name();
    mpv_test::FakeMpvServer squatter(name2, mpv_test::FakeMpvServer::answer_success);
    ASSERT_TRUE(squatter.wait_for([&](auto&) { return squatter.listening(); }, 2s));
    bjson::value foreign = *snap;
    foreign.as_object()["ipcServerName"] = name2;
    tw_test::write_file(data / "foreign.json", bjson::serialize(foreign));
    run = mpv_test::run_capture({helper, (data / "foreign.json").string(), "0"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find("ERROR mpv pipe peer is not the recorded process"), std::string::npos) << run.out;
    EXPECT_TRUE(squatter.lines().empty()) << "nothing is sent to a foreign peer";

    rt.run(p->quit());
    EXPECT_TRUE(gone(pid));
}

}  // namespace
