// The mpv engine and player against a stand-in mpv program (tests/programs/mpv_fake.cpp)
// that records its arguments and every IPC line.
#include "core/mpv/engine.hpp"

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include "tests/support/log_capture.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/webview_harness.hpp"
#include "tests/unit/mpv_test_support.hpp"

namespace fs = std::filesystem;
namespace bjson = boost::json;
using namespace wallpaper_core;
using namespace wallpaper_core::mpv;
using namespace std::chrono_literals;

namespace {

using mpv_test::gone;

// Answers the engine's questions about its surroundings. Just the mpv path varies; the other paths
// and lists come back empty. The fixture and the engine share one object, so a test can point the
// engine at another program after it was built.
class FakeHost : public HostServices {
public:
    // Read afresh on every mpv_exe_path() call, which lets the refusal test swap programs between
    // launches on one engine.
    fs::path mpv;
    fs::path mpv_exe_path() const override { return mpv; }
    fs::path libmpv_path() const override { return {}; }
    fs::path default_cover_path() const override { return {}; }
    std::vector<player::EnginePtr> host_engines() const override { return {}; }
    std::vector<win::HWND> own_windows() const override { return {}; }
};

class MpvEngineTest : public ::testing::Test {
protected:
    tw_test::TempHome home;
    tw_test::TempDir record{"tw-fake-mpv"};
    tw_test::TempDir data{"tw-data"};
    mpv_test::AsyncRuntime rt;
    std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
    std::shared_ptr<MpvEngine> engine;
    fs::path media;
    // The latest start is at the back, which the tests use as the pid of the player just launched.
    // A test that calls engine->launch directly and still causes a start has to add the pid
    // itself.
    std::vector<std::uint32_t> started;  // every fake started, killed at the end

    // The variable has to be set before a launch, because the started program reads it from the
    // environment it inherits.
    void SetUp() override {
        ::setenv("TW_FAKE_MPV_DIR", record.path().c_str(), 1);
        host->mpv = tw_test::build_dir() / "tests/programs/mpv_fake";
        engine = std::make_shared<MpvEngine>(data.path(), host, rt.runtime());
        // A name with non-ASCII letters, a space and a '#', so the playlist, loadfile and argument
        // checks also cover paths that careless quoting or encoding would change.
        media = data / "视频 #1.mp4";
        tw_test::write_file(media, "not really a video");
    }
    void TearDown() override {
        ::unsetenv("TW_FAKE_MPV_DIR");
        ::unsetenv("TW_FAKE_MPV_IGNORE_QUIT");
        ::unsetenv("TW_FAKE_MPV_NO_IPC");
        ::unsetenv("TW_FAKE_MPV_GIVE_UP_MS");
        ::unsetenv("TW_FAKE_MPV_NO_FILE_YET");
        // Many of these have quit by now; kill then fails and its result is ignored. The loop
        // matters for tests that leave a player running on purpose or stop early at a failed
        // ASSERT.
        for (auto pid : started) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }

    // The common starting point, whose values show up again in the expectations: screen 1 gives
    // playlist1.txt and the log prefix mpv[1], volume 35 gives --volume=35, panscan gives
    // --panscan=1.0. Tests change single fields from here.
    static player::PlayOptions options(bool embed) {
        player::PlayOptions o;
        o.screen = 1;
        o.volume = 35;
        o.panscan = true;
        o.hardware_decoding = false;
        o.embed_desktop = embed;
        return o;
    }
    // Starts the fixture's media file and throws on failure, so a test stops with the engine's own
    // message instead of using an empty result. Tests that expect a refusal call engine->launch
    // themselves.
    std::shared_ptr<MpvPlayer> launch(player::PlayOptions o) {
        auto r = rt.run(engine->launch({media, std::nullopt}, o));
        if (!r) throw std::runtime_error(r.error().message());
        // The engine hands out the general player type; the cast gives access to mpv-specific
        // members such as pipe_path() and current_mpv_pid().
        auto p = std::dynamic_pointer_cast<MpvPlayer>(*r);
        started.push_back(rt.run(p->current_mpv_pid()));
        return p;
    }
    bjson::value recorded_argv() {
        return bjson::parse(tw_test::read_file(record / "argv.json"));
    }
    // Reads the file anew on each call, so two calls can be compared to see what arrived between
    // them. A file that does not exist yet gives an empty list, not an error.
    std::vector<std::string> lines() {
        std::ifstream in(record / "lines.txt");
        std::vector<std::string> out;
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
    // Counts lines, not occurrences: a line holding the text twice still adds one. As each line is
    // one request, the result is a number of requests.
    int count_lines(std::string_view needle) {
        int n = 0;
        for (auto& l : lines()) n += l.find(needle) != std::string::npos;
        return n;
    }
};

// Checks the whole argument vector, because a later mpv option can override an earlier one and a
// lost or extra option changes playback without any error.
TEST_F(MpvEngineTest, ArgumentVectorWithEmbedding) {
    tw_test::LogCapture logs;
    auto p = launch(options(true));
    auto v = recorded_argv();
    bjson::array argv = v.at("argv").as_array();
    // An ASSERT, since the fixed index 6 and the comparison loop below would read past the end of
    // a shorter list.
    ASSERT_EQ(argv.size(), 16u);
    const fs::path playlist = data / "tmp" / "playlist1.txt";
    // The server name is random for every launch, so its argument is taken from the recording,
    // checked for its form, and then put into the expected list as it is.
    std::string ipc(argv[6].as_string());
    ASSERT_TRUE(ipc.starts_with("--input-ipc-server="));
    // 19 is the length of "--input-ipc-server=", so what remains is the socket's path.
    fs::path socket = ipc.substr(19);
    EXPECT_EQ(socket.parent_path(), home.runtime_dir() / "tirvane-wallpaper4");
    EXPECT_TRUE(is_ipc_server_name(socket.filename().string())) << socket;
    std::vector<std::string> expected = {"--playlist=" + playlist.string(),
                                         "--log-file=" + (data / "tmp" / "playlist1.mpv.log").string(),
                                         "--stop-screensaver=no",
                                         "--hwdec=no",
                                         "--panscan=1.0",
                                         "--keepaspect=yes",
                                         ipc,
                                         "--loop-file=inf",
                                         "--loop-playlist=inf",
                                         "--window-minimized=yes",
                                         "--geometry=-10000:-10000",
                                         "--no-border",
                                         "--no-osc",
                                         "--volume=35",
                                         "--no-input-default-bindings",
                                         "--no-terminal"};
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(argv[i].as_string(), expected[i]) << i;
    // The playlist holds the path as UTF-8 with no line end.
    EXPECT_EQ(tw_test::read_file(playlist), media.string());
    // The player reports its server in the form of a Windows pipe name, while the socket itself
    // lies in the runtime directory. The last path component is what the two have in common.
    EXPECT_EQ(p->pipe_path(), "\\\\.\\pipe\\" + socket.filename().string());
    EXPECT_TRUE(logs.contains(fmt::format("mpv[1] launched, pid={}, embed=true", v.at("pid").as_int64())));
    rt.run(p->quit());
}

// Without embedding, the three options that hide the window (minimized, geometry, no border) give
// way to two, a size and a title: 16 - 3 + 2 = 15 arguments. Everything from --no-osc on therefore
// moves up by one place.
TEST_F(MpvEngineTest, ArgumentVectorWithoutEmbeddingAndAttachIsImmediate) {
    auto o = options(false);
    o.hardware_decoding = true;
    o.panscan = false;
    auto p = launch(o);
    bjson::array argv = recorded_argv().at("argv").as_array();
    ASSERT_EQ(argv.size(), 15u);
    EXPECT_EQ(argv[3].as_string(), "--hwdec=auto-safe");
    EXPECT_EQ(argv[4].as_string(), "--panscan=0.0");
    EXPECT_EQ(argv[9].as_string(), "--autofit=38%");
    EXPECT_EQ(argv[10].as_string(), "--title=TirvaneWallpaper 播放器预览");
    EXPECT_EQ(argv[11].as_string(), "--no-osc");
    EXPECT_FALSE(p->embed_desktop());
    // The time is the real check here: attach() also succeeds for an embedded player, but only
    // after waiting for mpv's window.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(rt.run(p->attach()));
    EXPECT_LT(mpv_test::seconds_since(t0), 1.0) << "no window search for a player that is not embedded";
    rt.run(p->quit());
}

// Each row must fail with its exact message, and the checks after the loop show that the refusals
// came before the playlist was written and before a process was started.
TEST_F(MpvEngineTest, LaunchRefusesBeforeAnythingIsWrittenOrStarted) {
    tw_test::write_file(data / "line\nbreak.mp4", "x");
    fs::create_directories(data / "folder.mp4");
    struct Case {
        fs::path exe;
        player::PlayMedia media;
        std::string error;
    };
    // Kept apart because the loop overwrites host->mpv with each row's program.
    const fs::path fake = host->mpv;
    // The first two rows fail on the program, the rest on the media: no path, an mpv protocol in
    // place of a file, a relative path, a missing file, a line break, a directory. The line break
    // matters because the playlist is a text file with one entry per line, so such a name would be
    // read as two entries.
    std::vector<Case> cases = {
        {"", {media, std::nullopt}, "mpv.exe 不存在"},
        {data / "no-mpv", {media, std::nullopt}, "mpv.exe 不存在"},
        {fake, {"", std::string("http://media.localhost/x")}, "mpv 引擎需要本地文件路径"},
        {fake, {"av://lavfi:testsrc", std::nullopt}, "mpv 只播放本地媒体文件: av://lavfi:testsrc"},
        {fake, {"ytdl://x", std::nullopt}, "mpv 只播放本地媒体文件: ytdl://x"},
        {fake, {"relative.mp4", std::nullopt}, "mpv 只播放本地媒体文件: relative.mp4"},
        {fake, {data / "missing.mp4", std::nullopt}, "mpv 只播放本地媒体文件: " + (data / "missing.mp4").string()},
        {fake, {data / "line\nbreak.mp4", std::nullopt}, "mpv 只播放本地媒体文件: " + (data / "line\nbreak.mp4").string()},
        {fake, {data / "folder.mp4", std::nullopt}, "mpv 只播放本地媒体文件: " + (data / "folder.mp4").string()},
    };
    for (const auto& c : cases) {
        host->mpv = c.exe;
        // Availability speaks of the program alone: it is true for the seven media rows although
        // their launch is refused.
        EXPECT_EQ(engine->is_available(), !c.exe.empty() && fs::exists(c.exe));
        auto r = rt.run(engine->launch(c.media, options(true)));
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error().message(), c.error);
    }
    EXPECT_FALSE(fs::exists(data / "tmp")) << "nothing is written";
    EXPECT_FALSE(fs::exists(record / "argv.json")) << "no process starts";
}

// The file exists, so it passes the check that refuses a missing mpv.exe, but it has no execute
// permission, so the failure comes from the system when the process is started. The outer error
// names the program and its cause keeps the system's text.
TEST_F(MpvEngineTest, StartFailureCarriesTheSystemErrorAsCause) {
    tw_test::write_file(data / "not-executable", "x");
    host->mpv = data / "not-executable";
    auto r = rt.run(engine->launch({media, std::nullopt}, options(true)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "启动 mpv 失败: " + host->mpv.string());
    ASSERT_NE(r.error().cause(), nullptr);
    EXPECT_EQ(r.error().cause()->message(), "Permission denied (os error 13)");
}

TEST_F(MpvEngineTest, ConnectFailureAfterTheStartKillsAndReapsTheChild) {
    ::setenv("TW_FAKE_MPV_NO_IPC", "1", 1);
    auto r = rt.run(engine->launch({media, std::nullopt}, options(true)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "mpv pipe connect timeout");
    auto pid = static_cast<std::uint32_t>(recorded_argv().at("pid").as_int64());
    started.push_back(pid);
    EXPECT_TRUE(gone(pid)) << "no orphan player may keep playing";
}

// Request ids start at 1 on a new connection and rise by one per request, so the exact lines also
// prove that launching sent nothing and that each call sends what is listed here in this order.
TEST_F(MpvEngineTest, OperationsSendTheirRequests) {
    auto p = launch(options(true));
    EXPECT_TRUE(rt.run(p->set_paused(true)));
    // 150 goes out unchanged: the player does not cut the volume to 100.
    EXPECT_TRUE(rt.run(p->set_volume_level(150)));
    EXPECT_TRUE(rt.run(p->set_panscan(0.0)));
    EXPECT_TRUE(rt.run(p->seek(25.0)));
    EXPECT_EQ(rt.run(p->playback_time()), (player::PlaybackTime{10.0, 1.5}));
    EXPECT_TRUE(rt.run(p->is_alive()));
    EXPECT_TRUE(rt.run(p->freeze(true)));
    auto l = lines();
    // A lower bound, because the calls up to is_alive() account for seven lines and the test does
    // not fix what freeze() may add after them.
    ASSERT_GE(l.size(), 7u);
    EXPECT_EQ(l[0], R"({"command":["set_property","pause",true],"request_id":1})");
    EXPECT_EQ(l[1], R"({"command":["set_property","volume",150],"request_id":2})");
    EXPECT_EQ(l[2], R"({"command":["set_property","panscan",0.0],"request_id":3})");
    EXPECT_EQ(l[3], R"({"command":["set_property","percent-pos",25.0],"request_id":4})");
    EXPECT_EQ(l[4], R"({"command":["get_property","duration"],"request_id":5})");
    EXPECT_EQ(l[5], R"({"command":["get_property","time-pos"],"request_id":6})");
    EXPECT_EQ(l[6], R"({"command":["get_property","filename"],"request_id":7})");

    // The snapshot is compared as text, which fixes the field names and their order. adopt() reads
    // these same fields back. The process name is "mpv" although the program that runs is called
    // mpv_fake.
    auto snap = rt.run(p->snapshot());
    ASSERT_TRUE(snap);
    EXPECT_EQ(bjson::serialize(*snap),
              fmt::format(R"({{"ipcServerName":{},"pid":{},"processName":"mpv","embedDesktop":true}})",
                          bjson::serialize(bjson::value(p->pipe_path())), started.back()));
    rt.run(p->quit());
}

// Follows one player through clock on, on again, off, on and quit. The counts are taken from the
// recorded requests, so each wait has to be longer than the one-second refresh for a missing or
// surplus clock task to show.
TEST_F(MpvEngineTest, LoadRewritesThePlaylistAndRunsTheClockUntilQuit) {
    auto p = launch(options(true));
    fs::path other = data / "other.mp4";
    tw_test::write_file(other, "x");
    auto o = options(true);
    o.overlay_clock = true;
    ASSERT_TRUE(rt.run(p->load({other, std::nullopt}, o)));
    // The loaded path replaces the launch's path in the same file, and mpv is told to read that
    // file again; the path itself is not in the request.
    EXPECT_EQ(tw_test::read_file(data / "tmp" / "playlist1.txt"), other.string());
    EXPECT_EQ(lines().at(0), fmt::format(R"({{"command":["loadlist",{},"replace"],"request_id":1}})",
                                         bjson::serialize(bjson::value((data / "tmp" / "playlist1.txt").string()))));
    std::this_thread::sleep_for(2500ms);
    // The recorded line is JSON, so each backslash of the style block appears doubled. The
    // searched text stops right after the block, before the time, which differs from one refresh
    // to the next.
    int clocks = count_lines(R"(["osd-overlay",1,"ass-events","{\\an9\\fs42\\fnMicrosoft YaHei\\b1\\bord2\\shad1\\1c&HFFFFFF&\\3c&H000000&})");
    EXPECT_GE(clocks, 2) << "one refresh a second";
    EXPECT_LE(clocks, 4);

    // A second load with the clock on replaces the task: still one refresh a second.
    ASSERT_TRUE(rt.run(p->load({other, std::nullopt}, o)));
    // Counted from here so that earlier refreshes drop out. In 2.2 seconds one clock sends two or
    // three refreshes; two clocks side by side would send at least four.
    int before = count_lines("ass-events");
    std::this_thread::sleep_for(2200ms);
    int added = count_lines("ass-events") - before;
    EXPECT_GE(added, 2);
    EXPECT_LE(added, 3) << "the first clock task was not aborted";

    // The clock off: one removal.
    o.overlay_clock = false;
    ASSERT_TRUE(rt.run(p->load({other, std::nullopt}, o)));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(count_lines(R"(["osd-overlay",1,"none",""])"), 1);
    // After the removal the number must stand still for longer than one refresh period, otherwise
    // a task survived and would draw the clock again.
    int after_off = count_lines("ass-events");
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(count_lines("ass-events"), after_off);

    o.overlay_clock = true;
    ASSERT_TRUE(rt.run(p->load({other, std::nullopt}, o)));
    std::this_thread::sleep_for(1200ms);
    rt.run(p->quit());
    // Taken after quit() has returned, so a refresh sent just before the quit is already included
    // and only a surviving task could raise the number.
    int at_quit = count_lines("ass-events");
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(count_lines("ass-events"), at_quit) << "quit stops the clock";
    EXPECT_EQ(count_lines(R"(["osd-overlay",1,"none",""])"), 1) << "quit sends no removal";
}

// The refusal comes before any effect: the playlist still names the file from the launch and not
// one request was sent, so what is playing goes on undisturbed.
TEST_F(MpvEngineTest, LoadRefusesWhatMpvWouldNotReadAsALocalFile) {
    auto p = launch(options(true));
    auto r = rt.run(p->load({"ytdl://x", std::nullopt}, options(true)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "mpv 只播放本地媒体文件: ytdl://x");
    EXPECT_EQ(tw_test::read_file(data / "tmp" / "playlist1.txt"), media.string());
    EXPECT_TRUE(lines().empty());
    rt.run(p->quit());
}

// The first round has a process that obeys the quit request, the second one that ignores it and
// has to be killed. Both take between 0.3 and 1.5 seconds, so a process that ignores the request
// holds up the caller only briefly.
TEST_F(MpvEngineTest, QuitEndsTheProcessAndKillsOneThatIgnoresQuit) {
    for (bool ignore : {false, true}) {
        SCOPED_TRACE(ignore);
        // Set before the launch, as the child gets its environment at its start. TearDown removes
        // it.
        if (ignore) ::setenv("TW_FAKE_MPV_IGNORE_QUIT", "1", 1);
        auto p = launch(options(true));
        auto pid = started.back();
        auto t0 = std::chrono::steady_clock::now();
        rt.run(p->quit());
        double took = mpv_test::seconds_since(t0);
        EXPECT_GE(took, 0.3);
        EXPECT_LT(took, 1.5);
        EXPECT_TRUE(gone(pid));
        EXPECT_FALSE(rt.run(p->is_alive()));
        // The pid is not lost with the process: after the quit the player still reports the one it
        // was started with.
        EXPECT_EQ(rt.run(p->current_mpv_pid()), pid) << "the recorded pid once the exit is collected";
    }
}

// An mpv that gave up on its file closes its pipe, then ends slowly on its own. A quit meanwhile
// leaves it its exit status, which says why: a terminate would make it a crash to revive.
TEST_F(MpvEngineTest, QuitLeavesAnMpvThatEndsOnItsOwnItsReason) {
    ::setenv("TW_FAKE_MPV_GIVE_UP_MS", "200", 1);
    auto p = launch(options(true));
    const auto pid = started.back();
    // is_alive() turns false on the closed pipe alone, without waiting for the process to end.
    ASSERT_TRUE(tw_test::eventually([&] { return !rt.run(p->is_alive()); }, 10s)) << "the pipe closed";
    EXPECT_EQ(rt.run(p->play_error()), std::nullopt) << "still ending";
    // quit() waits for the process's own end and collects its status; play_error() can turn that
    // into a message only afterwards.
    rt.run(p->quit());
    EXPECT_TRUE(gone(pid));
    EXPECT_EQ(rt.run(p->play_error()), "媒体无法播放: unrecognized file format");
}

// Dropping the last reference to a player is not a quit. The process must outlive it, since a
// snapshot taken earlier can be adopted later. TearDown ends this one.
TEST_F(MpvEngineTest, ReleasedPlayerLeavesTheProcessRunning) {
    std::uint32_t pid;
    {
        auto p = launch(options(true));
        pid = started.back();
    }
    // Leaves time for a kill or a quit request to take effect, if the release had wrongly sent
    // one.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(gone(pid));
}

// Right after its start, before its file starts, mpv refuses "filename": it is still alive.
TEST_F(MpvEngineTest, AnMpvThatHasNoFileYetIsAlive) {
    ::setenv("TW_FAKE_MPV_NO_FILE_YET", "1", 1);
    auto p = launch(options(true));
    // An error reply is still a reply, so it counts as a sign of life; what counts is that mpv
    // answered, not that it knew the filename.
    EXPECT_TRUE(rt.run(p->is_alive()));
    ::kill(static_cast<pid_t>(started.back()), SIGKILL);
    // Polled, because SIGKILL takes effect a moment after kill() returns and an early check may
    // still find the process.
    EXPECT_TRUE(tw_test::eventually([&] { return !rt.run(p->is_alive()); }, 10s)) << "until it is gone";
    rt.run(p->quit());
}

// The very first check after the kill has to notice, with no tolerance for a late answer, because
// the process has ended.
TEST_F(MpvEngineTest, IsAliveTurnsFalseWithinTwoSecondsAfterAKill) {
    auto p = launch(options(true));
    EXPECT_TRUE(rt.run(p->is_alive()));
    ::kill(static_cast<pid_t>(started.back()), SIGKILL);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(rt.run(p->is_alive()));
    EXPECT_LT(mpv_test::seconds_since(t0), 4.0) << "the answer limit, not the pipe's five-second silence";
    // Neither the duration nor the position can be read any more; each becomes -1 on its own
    // instead of failing the call.
    EXPECT_EQ(rt.run(p->playback_time()), (player::PlaybackTime{-1.0, -1.0}));
    rt.run(p->quit());
}

// A stale entry (its process ended since) is refused at once instead of after the connect retries.
TEST_F(MpvEngineTest, AdoptionOfAProcessThatIsGoneFailsAtOnce) {
    auto launched = launch(options(false));
    // A genuine snapshot, so that the pid put in below is the one thing wrong with it.
    auto snap = *rt.run(launched->snapshot());
    rt.run(launched->quit());
    // A child that exits at once and is reaped by waitpid gives a pid that did exist and is now
    // free. _exit skips the exit handlers, which the child has as a copy of this test program.
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ASSERT_GT(child, 0);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    snap.as_object()["pid"] = child;
    const auto t0 = std::chrono::steady_clock::now();
    auto adopted = rt.run(engine->adopt(snap, 1));
    ASSERT_FALSE(adopted);
    EXPECT_EQ(adopted.error().message(), fmt::format("mpv process {} is gone", child));
    EXPECT_LT(mpv_test::seconds_since(t0), 5.0) << "not after the ten seconds of connect retries";
}

// Covers what adopt() fills in, what it ignores, and how an adopted player differs from a launched
// one.
TEST_F(MpvEngineTest, AdoptionTakesOverTheRecordedProcess) {
    tw_test::LogCapture logs;
    auto launched = launch(options(false));
    auto snap = *rt.run(launched->snapshot());
    // A bare name gets its prefix, and "embedDesktop" defaults to true.
    std::string full(snap.at("ipcServerName").as_string());
    snap.as_object()["ipcServerName"] = full.substr(9);
    // The player was launched without embedding and its snapshot said false, so the true seen
    // below can only come from the default.
    snap.as_object().erase("embedDesktop");
    // A field that adopt() does not know must not make it fail.
    snap.as_object()["extra"] = 1;
    auto adopted = rt.run(engine->adopt(snap, 1));
    ASSERT_TRUE(adopted) << adopted.error().message();
    auto p = std::dynamic_pointer_cast<MpvPlayer>(*adopted);
    EXPECT_EQ(p->pipe_path(), full);
    EXPECT_TRUE(p->embed_desktop());
    EXPECT_TRUE(logs.contains(fmt::format("mpv[1] adopted, pid={}", started.back())));
    auto again = *rt.run(p->snapshot());
    EXPECT_EQ(again.at("ipcServerName").as_string(), full);

    // An adopted player loads with "loadfile" and the media path, and has no process to kill.
    ASSERT_TRUE(rt.run(p->load({media, std::nullopt}, options(true))));
    EXPECT_TRUE(count_lines(fmt::format(R"(["loadfile",{},"replace"])", bjson::serialize(bjson::value(media.string())))) == 1);
    ::setenv("TW_FAKE_MPV_IGNORE_QUIT", "1", 1);
    // This one ignores the quit request, so whether it still runs shows if quit() also used a
    // kill.
    auto other = launch(options(true));
    auto other_snap = *rt.run(other->snapshot());
    auto adopted_other = *rt.run(engine->adopt(other_snap, 0));
    rt.run(adopted_other->quit());
    EXPECT_FALSE(gone(started.back())) << "only the quit request: an adopted process is not killed";
    // The launched player holds the process itself, so its quit() can kill what the adopted
    // player's quit() left running.
    rt.run(other->quit());
    rt.run(launched->quit());
}

// Each row changes one field of a snapshot that is otherwise genuine, so the named cause can only
// come from that field. The outer message is the same for all rows; the cause tells them apart.
TEST_F(MpvEngineTest, AdoptionTrustsNothingFromTheSnapshot) {
    auto launched = launch(options(true));
    // Kept unchanged: the two helpers below alter a copy, so no row sees the change of another.
    auto good = *rt.run(launched->snapshot());
    std::string name(good.at("ipcServerName").as_string());
    auto with = [&](std::string_view key, bjson::value v) {
        bjson::value s = good;
        s.as_object()[key] = std::move(v);
        return s;
    };
    auto without = [&](std::string_view key) {
        bjson::value s = good;
        s.as_object().erase(key);
        return s;
    };
    std::string upper = name;
    // Starts after the nine characters of the prefix and the three of "mpv", so just the letters
    // of the UUID change and the row tests their case alone.
    for (std::size_t i = 9 + 3; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
    struct Case {
        bjson::value data;
        std::string cause;
    };
    std::vector<Case> cases = {
        {bjson::value(42), "invalid type: integer `42`, expected struct MpvSnapshot"},
        {without("pid"), "missing field `pid`"},
        {without("processName"), "missing field `processName`"},
        {with("pid", -5), "invalid value: integer `-5`, expected an unsigned 32-bit integer"},
        {with("pid", "12"), "invalid type: string \"12\", expected an unsigned 32-bit integer"},
        {with("embedDesktop", "yes"), "invalid type: string \"yes\", expected a boolean"},
        {with("ipcServerName", bjson::string(upper)), "invalid value for `ipcServerName`"},
        {with("ipcServerName", "\\\\.\\pipe\\..\\x"), "invalid value for `ipcServerName`"},
        {with("ipcServerName", bjson::string(name + "x")), "invalid value for `ipcServerName`"},
        {with("ipcServerName", "mpv"), "invalid value for `ipcServerName`"},
    };
    for (const auto& c : cases) {
        auto r = rt.run(engine->adopt(c.data, 0));
        ASSERT_FALSE(r) << c.cause;
        EXPECT_EQ(r.error().message(), "mpv 快照反序列化失败");
        ASSERT_NE(r.error().cause(), nullptr);
        EXPECT_EQ(r.error().cause()->message(), c.cause);
    }
    // The right name but another mpv's pid: the socket's peer is not the recorded one.
    auto other = launch(options(false));
    auto r = rt.run(engine->adopt(with("pid", started.back()), 0));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), fmt::format("mpv pipe peer is not the recorded process: pid={}, uid={}",
                                               started.front(), ::geteuid()));
    rt.run(other->quit());
    rt.run(launched->quit());
}

TEST_F(MpvEngineTest, AdoptionRefusesAForeignSocket) {
    // Someone else serves a socket under a launch-made name and puts our pid in the snapshot.
    std::string name = new_ipc_server_name();
    // The server runs inside this test program, so the socket's peer is the test's own process and
    // not the pid in the snapshot.
    mpv_test::FakeMpvServer squatter(name, mpv_test::FakeMpvServer::answer_success);
    ASSERT_TRUE(squatter.wait_for([&](auto&) { return squatter.listening(); }, 2s));
    // The recorded pid is a live mpv of ours, only not the one serving the socket.
    const std::string program = host->mpv.string();
    // Started by hand because engine->launch would give up on a program without a socket. The
    // switch is set in the child alone, so the environment of the test stays as it was.
    const pid_t other = ::fork();
    if (other == 0) {
        ::setenv("TW_FAKE_MPV_NO_IPC", "1", 1);
        ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(other, 0);
    // Until execl has run, the child is still a copy of the test program and would be refused as
    // not mpv, which is a different error from the one wanted here.
    ASSERT_TRUE(tw_test::eventually([&] { return check_recorded_mpv(other, host->mpv).has_value(); }, 5s));
    bjson::object snap{{"ipcServerName", "\\\\.\\pipe\\" + name}, {"pid", other}, {"processName", "mpv"}};
    auto r = rt.run(engine->adopt(snap, 0));
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("mpv pipe peer is not the recorded process")) << r.error().message();
}

// A recorded pid that a process of ours has taken since (pid reuse) is never adopted: it is
// refused at once, without waiting out the pipe's connect retries.
TEST_F(MpvEngineTest, AdoptionRefusesALiveProcessThatIsNotMpv) {
    // The child keeps running this test's executable and just sleeps in pause(), so it is alive
    // and belongs to the same user but is not mpv.
    const pid_t other = ::fork();
    if (other == 0) {
        ::pause();
        ::_exit(0);
    }
    ASSERT_GT(other, 0);
    // Nobody listens on this fresh name, so trying the socket before checking the process would
    // cost the whole retry time.
    bjson::object snap{{"ipcServerName", "\\\\.\\pipe\\" + new_ipc_server_name()}, {"pid", other}, {"processName", "mpv"}};
    const auto t0 = std::chrono::steady_clock::now();
    auto r = rt.run(engine->adopt(snap, 0));
    // Measured before the clean-up, and the child is killed before the first ASSERT, which could
    // otherwise leave the test early with the child still running.
    const double took = mpv_test::seconds_since(t0);
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), fmt::format("recorded process {} is not mpv", other));
    EXPECT_LT(took, 5.0) << "not after the ten seconds of connect retries";
}

// Either match is enough: the process runs the configured executable, or it was started under the
// name mpv. An empty path leaves only the second rule.
TEST_F(MpvEngineTest, ARecordedProcessIsMpvByItsExecutableOrItsProgramName) {
    auto launched = launch(options(false));
    const auto fake = started.back();
    EXPECT_TRUE(check_recorded_mpv(fake, host->mpv)) << "the configured mpv executable";
    auto r = check_recorded_mpv(fake, {});
    ASSERT_FALSE(r) << "mpv_fake is no program named mpv";
    EXPECT_EQ(r.error().message(), fmt::format("recorded process {} is not mpv", fake));
    EXPECT_FALSE(check_recorded_mpv(::getpid(), host->mpv));
    // Pid 0 is no process; in kill() it would mean the caller's own process group. It is reported
    // as gone.
    EXPECT_EQ(check_recorded_mpv(0, {}).error().message(), "mpv process 0 is gone");
    // 1 << 40 does not fit a 32-bit pid: cut down to 32 bits it would become 0. The message has to
    // show the full number.
    EXPECT_EQ(check_recorded_mpv(std::int64_t{1} << 40, {}).error().message(),
              fmt::format("mpv process {} is gone", std::int64_t{1} << 40));

    // A program started under the name mpv (as the bundled link to the system's mpv is).
    const fs::path named = data / "mpv";
    // The running executable is sleep, so nothing but the name it was started under can make this
    // process pass.
    fs::create_symlink("/bin/sleep", named);
    const pid_t sleeper = ::fork();
    if (sleeper == 0) {
        ::execl(named.c_str(), named.c_str(), "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(sleeper, 0);
    // Polled, because the child carries the test program's name until its execl has taken effect.
    EXPECT_TRUE(tw_test::eventually([&] { return check_recorded_mpv(sleeper, {}).has_value(); }, 5s));
    ::kill(sleeper, SIGKILL);
    ::waitpid(sleeper, nullptr, 0);
    rt.run(launched->quit());
}

// Launch makes these names and adopt() accepts no others. The length is 3 for "mpv" plus 36 for
// the UUID. The version is the first digit of the third group: 469f is version 4 and passes, 169f
// is version 1 and fails.
TEST(MpvNames, IpcServerNameIsMpvAndALowerCaseVersionFourUuid) {
    std::string a = new_ipc_server_name(), b = new_ipc_server_name();
    EXPECT_NE(a, b);
    EXPECT_EQ(a.size(), 39u);
    EXPECT_TRUE(is_ipc_server_name(a));
    EXPECT_FALSE(is_ipc_server_name("mpv0f8fad5b-d9cb-169f-a165-70867728950e")) << "version 1";
    EXPECT_TRUE(is_ipc_server_name("mpv0f8fad5b-d9cb-469f-a165-70867728950e"));
    EXPECT_FALSE(is_ipc_server_name("MPV0f8fad5b-d9cb-469f-a165-70867728950e"));
}

// The text is the 68-character style block followed by eight characters of time, HH:MM:SS, so the
// colons stand at positions 2 and 5 of the remainder. The digits are left unchecked because they
// depend on the moment of the call.
TEST(MpvNames, ClockTextIsTheOverrideBlockAndTheLocalTime) {
    std::string t = clock_overlay_text();
    const std::string block = "{\\an9\\fs42\\fnMicrosoft YaHei\\b1\\bord2\\shad1\\1c&HFFFFFF&\\3c&H000000&}";
    ASSERT_EQ(block.size(), 68u);
    ASSERT_EQ(t.size(), 68u + 8u);
    EXPECT_EQ(t.substr(0, 68), block);
    std::string clock = t.substr(68);
    EXPECT_EQ(clock[2], ':');
    EXPECT_EQ(clock[5], ':');
}

// The screen number is part of the file name, which gives each screen its own playlist. The log
// sits beside it with .txt replaced by .mpv.log.
TEST(MpvNames, PlaylistAndLogPaths) {
    EXPECT_EQ(mpv_playlist_path("/d", 0), fs::path("/d/tmp/playlist0.txt"));
    EXPECT_EQ(mpv_playlist_path("/d", 12), fs::path("/d/tmp/playlist12.txt"));
    EXPECT_EQ(mpv_log_path("/d/tmp/playlist12.txt"), fs::path("/d/tmp/playlist12.mpv.log"));
}

}  // namespace

namespace {

// A player built straight on a fake server's connection, for replies a real mpv rarely gives.
class MpvPlayerOnFakeServer : public ::testing::Test {
protected:
    tw_test::TempHome home;
    mpv_test::AsyncRuntime rt;
    // Random for each test. A test starts its FakeMpvServer on this name first and calls player()
    // or owned() afterwards, as both connect at once.
    std::string name = new_ipc_server_name();

    // Builds the player as an adoption would leave it: no process of its own (the nullopt) and
    // just a recorded pid, 4242. With no process to look at, its replies are the single source for
    // what it reports.
    std::shared_ptr<MpvPlayer> player() {
        auto c = rt.run(connect_mpv_pipe(name));
        if (!c) throw std::runtime_error(c.error().message());
        return std::make_shared<MpvPlayer>(
            MpvPlayer::Parts{mpv_pipe_path(name), {}, std::move(*c), std::nullopt, 4242, 0, true, rt.runtime()});
    }
};

// A player that owns a running process (a sleeper standing in for mpv) on the fake server.
struct OwnedPlayer {
    std::shared_ptr<MpvPlayer> player;
    std::uint32_t pid = 0;
};

// Adds a real process to the player, so is_alive() and attach() can tell a slow mpv from one that
// has ended.
class MpvPlayerOfARunningProcess : public MpvPlayerOnFakeServer {
protected:
    std::vector<std::uint32_t> pids;
    void TearDown() override {
        for (auto pid : pids) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
    // Takes the limits as a parameter so that tests can replace waits of seconds with
    // milliseconds. The sleeper ends by itself after 60 seconds if nothing kills it.
    OwnedPlayer owned(MpvPlayer::Limits limits) {
        auto process = win::Process::spawn("/bin/sleep", {"60"});
        if (!process) throw std::runtime_error(process.error().message());
        // Read before the process is moved into the player, and noted before connecting, so
        // TearDown also ends the sleeper when the connect fails and this function throws.
        const auto pid = process->pid();
        pids.push_back(pid);
        auto c = rt.run(connect_mpv_pipe(name));
        if (!c) throw std::runtime_error(c.error().message());
        return {std::make_shared<MpvPlayer>(MpvPlayer::Parts{mpv_pipe_path(name), {}, std::move(*c),
                                                             std::move(*process), pid, 0, true, rt.runtime(), limits}),
                pid};
    }
};

// mpv on a loaded machine answers late: that is no death while its process runs, only a long
// silence or the process's end is.
TEST_F(MpvPlayerOfARunningProcess, LateAnswersAreNoDeathWhileTheProcessRuns) {
    mpv_test::FakeMpvServer server(name, [](mpv_test::FakeClient&, const std::string&) {});  // never answers
    MpvPlayer::Limits limits;
    // Each check waits 50 ms for its answer. With a limit of three, the first two unanswered
    // checks still say alive and the third says dead.
    limits.alive_answer = 50ms;
    limits.alive_unanswered = 3;
    tw_test::LogCapture logs;
    auto [p, pid] = owned(limits);
    EXPECT_TRUE(rt.run(p->is_alive()));
    EXPECT_TRUE(rt.run(p->is_alive()));
    EXPECT_FALSE(rt.run(p->is_alive())) << "silent for three checks in a row";
    EXPECT_TRUE(logs.contains(fmt::format("mpv[0] pid={} has not answered 3 times in a row", pid)));

    // A second player starts its own count of unanswered checks, so it is alive at its first
    // silent check although the one before it was given up.
    OwnedPlayer q = owned(limits);
    EXPECT_TRUE(rt.run(q.player->is_alive()));
    ::kill(static_cast<pid_t>(q.pid), SIGKILL);
    EXPECT_TRUE(tw_test::eventually([&] { return !rt.run(q.player->is_alive()); }, 10s)) << "the process ended";
}

TEST_F(MpvPlayerOfARunningProcess, AnAnswerEndsTheSilentStreak) {
    // Atomic because the server's handler reads it outside the test's own flow of control.
    std::atomic<bool> answer{false};
    mpv_test::FakeMpvServer server(name, [&](mpv_test::FakeClient& c, const std::string& line) {
        if (answer) c.reply(line, R"("error":"success","data":"x.mp4")");
    });
    MpvPlayer::Limits limits;
    limits.alive_answer = 50ms;
    // With a limit of two: silent (1, alive), answered (back to 0), silent (1, alive), silent (2,
    // dead). If the answer did not reset the count, the third check would already say dead.
    limits.alive_unanswered = 2;
    auto p = owned(limits).player;
    EXPECT_TRUE(rt.run(p->is_alive()));
    answer = true;
    EXPECT_TRUE(rt.run(p->is_alive()));
    answer = false;
    EXPECT_TRUE(rt.run(p->is_alive())) << "one silent check after an answer";
    EXPECT_FALSE(rt.run(p->is_alive()));
}

// The wait for mpv's video output lasts while mpv runs, and ends with a clear error when it exits.
TEST_F(MpvPlayerOfARunningProcess, AttachFailsAtOnceWhenMpvExitsBeforeItsVideoOutputIsReady) {
    // Counts the questions for the video output. The server always answers false, so attach()
    // keeps asking until something else ends its wait.
    std::atomic<int> asked{0};
    mpv_test::FakeMpvServer server(name, [&](mpv_test::FakeClient& c, const std::string& line) {
        if (line.find("vo-configured") != std::string::npos) ++asked;
        c.reply(line, R"("error":"success","data":false)");
    });
    MpvPlayer::Limits limits;
    limits.poll = 10ms;
    OwnedPlayer p = owned(limits);
    // attach() blocks this thread, so the kill has to come from another one. It waits for five
    // questions, which puts the exit in the middle of the polling and not before it.
    std::thread killer([&] {
        (void)tw_test::eventually([&] { return asked.load() >= 5; }, 30s);
        ::kill(static_cast<pid_t>(p.pid), SIGKILL);
    });
    auto attached = rt.run(p.player->attach());
    // Joined before the first ASSERT, because leaving the test with a running std::thread object
    // would terminate the whole program.
    killer.join();
    ASSERT_FALSE(attached);
    EXPECT_EQ(attached.error().message(), "mpv exited before its video output was ready");
    EXPECT_GE(asked.load(), 5);
}

// The two values are read separately: a refused position does not spoil the duration, and the
// integer 12 arrives as 12.0.
TEST_F(MpvPlayerOnFakeServer, PlaybackTimeGivesMinusOneForWhatCannotBeRead) {
    mpv_test::FakeMpvServer server(name, [](mpv_test::FakeClient& c, const std::string& line) {
        if (line.find("duration") != std::string::npos) c.reply(line, R"("error":"success","data":12)");
        else c.reply(line, R"("error":"property unavailable")");
    });
    auto p = player();
    EXPECT_EQ(rt.run(p->playback_time()), (player::PlaybackTime{12.0, -1.0}));
}

TEST_F(MpvPlayerOnFakeServer, NullDataMeansAliveAndANonFinitePanscanGoesAsNull) {
    mpv_test::FakeMpvServer server(name, mpv_test::FakeMpvServer::answer_success);
    auto p = player();
    EXPECT_TRUE(rt.run(p->is_alive())) << "a reply with null data is still a reply";
    EXPECT_EQ(rt.run(p->playback_time()), (player::PlaybackTime{-1.0, -1.0})) << "null is no number";
    // JSON has no way to write NaN, so it is sent as null. The id is 4 because is_alive() used 1
    // and playback_time() used 2 and 3.
    EXPECT_TRUE(rt.run(p->set_panscan(std::nan(""))));
    EXPECT_EQ(server.lines().back(), R"({"command":["set_property","panscan",null],"request_id":4})");
    auto snap = rt.run(p->snapshot());
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->at("pid"), bjson::value(4242)) << "an adopted player reports its recorded pid";
}

// One request holds the connection's lock for four seconds while its reply is delayed. is_alive()
// has to count its wait for that lock against its limit, otherwise it would return only after
// those four seconds.
TEST_F(MpvPlayerOnFakeServer, IsAliveGivesUpAfterTwoSecondsBehindABusyLock) {
    mpv_test::FakeMpvServer server(name, [](mpv_test::FakeClient& c, const std::string& line) {
        if (mpv_test::FakeClient::request_id(line) == 1) std::this_thread::sleep_for(4s);
        c.reply(line, R"("error":"success","data":"x.mp4")");
    });
    auto p = player();
    auto busy = boost::asio::co_spawn(rt.executor(), p->seek(10.0), boost::asio::use_future);
    // Lets the seek take the lock and send request 1 first; if is_alive() went first, it would be
    // the one with the delayed reply.
    std::this_thread::sleep_for(100ms);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(rt.run(p->is_alive()));
    // Not before the limit, and long before the busy request's reply (a loaded machine may add a little).
    EXPECT_GE(mpv_test::seconds_since(t0), 1.95);
    EXPECT_NE(busy.wait_for(0s), std::future_status::ready) << "it gave up while the lock was still held";
    // Waits for the delayed reply. The seek still succeeds, so giving up on the lock did no harm
    // to the request that held it.
    EXPECT_TRUE(busy.get());
    EXPECT_TRUE(rt.run(p->is_alive())) << "the next request finds its own reply";
}

}  // namespace
