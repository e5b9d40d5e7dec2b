// The command words as the real executable against the real program on a private desktop
// (Xvfb, the desktop host, real mpv): each word's printed lines and exit code, a video played by
// `play`, a raw client of the control socket that sees pushed events, the texts without an
// instance, and the arguments that start the interface instead.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <sstream>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "platform/win/named_pipe.hpp"
#include "tests/support/app_process.hpp"
#include "tests/unit/mpv_test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using tw_test::wait_until;

// Runs short-lived command clients against a long-lived instance of the same executable. The
// fixture's start() launches the instance and waits on its log, run_cli() runs one command and
// collects its output, and SocketClient talks to the instance's socket directly to see replies and
// events. Clients inherit this process's environment, which is how LocaleEnv reaches them. A test
// that starts an instance ends it with quit(), which also checks the exit status. The screen
// checks compare pixels with the plain desktop colour to tell whether something plays.
constexpr std::uint32_t kWallpaperBlue = 0x0063B1;
// Kept apart from the hint because `play` prints this line alone, while the other words tested
// without an instance print both.
constexpr const char* kNoInstance = "无运行中的 TirvaneWallpaper 实例（连接控制管道失败）\n";
constexpr const char* kHint = "先运行 tirvane-wallpaper 或 tirvane-wallpaper --headless\n";

// The locale variables of this process (and so of the clients it starts) for a test's length.
class LocaleEnv {
public:
    // All three variables are cleared before LANG is set, because LC_ALL and LC_MESSAGES take
    // precedence over LANG and a leftover value would win.
    explicit LocaleEnv(const char* lang) {
        for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
            const char* old = std::getenv(name);
            // The value is copied at once, since changing the environment may invalidate the
            // pointer from getenv. An unset variable is stored as nullopt, so that the destructor
            // unsets it again instead of leaving it empty.
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            ::unsetenv(name);
        }
        set(lang);
    }
    // Takes effect for clients started afterwards; a process that already runs keeps the
    // environment it was given.
    void set(const char* lang) { ::setenv("LANG", lang, 1); }
    ~LocaleEnv() {
        for (auto& [name, value] : saved_)
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

struct CliRun {
    // Stays -1 if the pipes could not be made, and is -1 too if a signal ended the child, as after
    // the timeout. 127 means that the exec failed.
    int code = -1;
    std::string out;
    std::string err;
};

// The program with `args`, its two output streams and its exit code (killed after 60 s).
CliRun run_cli(const std::vector<std::string>& args) {
    // These strings own the bytes that `raw` points into, so the vector must not change once the
    // pointers are taken. The pointer array ends in null, as execv requires.
    std::vector<std::string> argv{tw_test::program().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    int out[2], err[2];
    // The close-on-exec flag drops the pipe ends in the child at exec, while the dup2 copies on 1
    // and 2 do not inherit it and stay open.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
    // The parent closes its write ends right after the fork. If it kept them, the pipes would not
    // report end of file and the loop below would run to its deadline. The child leaves by _exit,
    // so that a failed exec does not flush the test's own buffers a second time.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::execv(raw[0], raw.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    CliRun r;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open = 2;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // Both pipes are polled together: reading one to its end first could block a child that has
    // filled the other. The loop ends when both have reached end of file.
    while (open > 0) {
        // Recomputed on each pass, so the 60 seconds limit the whole run and not one wait.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || ::poll(fds, 2, static_cast<int>(left.count())) <= 0) {
            ::kill(pid, SIGKILL);
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // POLLHUP can come without POLLIN once the writer is gone; the read then returns 0 and
            // closes that end.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buf[4096];
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else {
                ::close(fds[i].fd);
                // poll ignores negative descriptors, so the finished pipe drops out while the
                // other is still read.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    // Finds something to close only after the timeout path, which leaves the loop with pipes still
    // open.
    for (auto& f : fds)
        if (f.fd >= 0) ::close(f.fd);
    // Reaps the child in either case, also after the kill, so no zombie is left behind.
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

std::string describe(const CliRun& r) { return "exit " + std::to_string(r.code) + "\nout: " + r.out + "\nerr: " + r.err; }

// A plain client of the control socket, reading line by line.
class SocketClient {
public:
    // Connects once and does not retry, so the instance must be listening already; start() waits
    // for that.
    SocketClient() {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, win::pipe_socket_path("tirvane-wallpaper4")->c_str());
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~SocketClient() { ::close(fd_); }
    bool connected() const { return connected_; }
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that would end the test program.
    void send(std::string_view s) { (void)::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
    // Serves a buffered line first and reads the socket only when none is complete. With "a\nb" in
    // the buffer it returns "a" and keeps "b" for the next call. The timeout spans all reads of
    // one call; a timeout, a closed connection or an error gives nullopt, and a partial line stays
    // buffered.
    std::optional<std::string> line(std::chrono::milliseconds timeout = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (auto pos = buf_.find('\n'); pos != std::string::npos) {
                auto l = buf_.substr(0, pos);
                buf_.erase(0, pos + 1);
                return l;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char b[65536];
            ssize_t n = ::recv(fd_, b, sizeof b, 0);
            if (n <= 0) return std::nullopt;
            buf_.append(b, static_cast<std::size_t>(n));
        }
    }
    // The next line that is an event named `name`.
    std::optional<json::value> event(const std::string& name) {
        // Replies and other events passed on the way are discarded, so read an awaited reply
        // before calling this. The timeout applies to each line, not to the whole search.
        while (auto l = line()) {
            auto v = json::parse(*l);
            if (v.is_object() && v.as_object().if_contains("event") && v.at("event") == name.c_str()) return v;
        }
        return std::nullopt;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
    std::string buf_;
};

using tw_test::Reaper;

class ControlCli : public ::testing::Test {
protected:
    tw_test::TempHome home;
    tw_test::DesktopFixture desk;
    tw_test::TempDir media{"tw-cli-media"};
    tw_test::TempDir shots{"tw-cli-shots"};
    // Built from `home`, as `log` is from this, so the three must stay declared in this order.
    fs::path data = tw_test::program_data_dir(home);
    fs::path log = data / "logs/log.txt";
    Reaper reaper;

    // Also called while an instance runs: clients started after the write print in the new
    // language.
    void language_config(const std::string& lang) {
        tw_test::write_text(data / "configs/general.json", "{\"currentLan\": \"" + lang + "\"}");
    }
    // Must be written before start() for the instance to come up with this directory and player.
    void library_config() {
        tw_test::write_text(data / "configs/wallpaper.json",
                            "{\"directories\": [\"" + media.path().string() + "\"], \"defaultVideoPlayer\": 1}");
    }
    // `from` is a byte offset into the log; text before it is not searched.
    bool logged(const std::string& text, std::size_t from = 0) {
        return tw_test::slurp(log).find(text, from) != std::string::npos;
    }
    // The program started with `args`, once its control pipe listens.
    tw_test::ChildProcess start(std::vector<std::string> args) {
        // Marks the end of the log before launch, so that lines of an earlier run in the same home
        // do not count as this one's. The test that starts several instances in a row depends on
        // it.
        const auto before = tw_test::slurp(log).size();
        args.insert(args.begin(), tw_test::program().string());
        tw_test::ChildProcess app(args);
        EXPECT_TRUE(wait_until([&] { return logged("setup done", before); }, 60s)) << tw_test::slurp(log);
        // Searches from the same offset as the wait above, so the two lines may be logged in
        // either order.
        EXPECT_TRUE(wait_until([&] { return logged("control pipe listening: ", before); }, 20s))
            << tw_test::slurp(log);
        return app;
    }
    // Checks both sides: the client reports success, and the instance itself then exits within 30
    // seconds.
    void quit(tw_test::ChildProcess& app) {
        auto r = run_cli({"quit"});
        EXPECT_EQ(r.code, 0) << describe(r);
        EXPECT_EQ(r.out, "true\n");
        EXPECT_EQ(app.wait(30000), 0) << "quit ends the program with status 0";
    }
};

TEST_F(ControlCli, TheWordsDriveTheRunningProgram) {
    ASSERT_TRUE(mpv_test::make_test_video(media / "clip-a.mp4", 30));
    ASSERT_TRUE(mpv_test::make_test_video(media / "clip-b.mp4", 30, "320x240"));
    library_config();
    // The Chinese texts first; the person's own language is the configured one (below).
    language_config("zh");
    auto app = start({"--headless"});

    // A raw client: compact replies with the id as sent, then the events it is pushed.
    SocketClient raw;
    ASSERT_TRUE(raw.connected());
    // The id is a nested array rather than a number, to show that it comes back unchanged. The
    // request has a carriage return before its newline and an empty line after it.
    raw.send("{\"id\":[1.5,{\"k\":null}],\"method\":\"app_info\"}\r\n\n");
    auto info_line = raw.line();
    ASSERT_TRUE(info_line);
    // Ending in the child's pid, the reply must come from the instance started here.
    EXPECT_EQ(*info_line, R"({"id":[1.5,{"k":null}],"result":{"name":"TirvaneWallpaper","version":"4.0.1-alpha.4",)"
                          R"("headless":true,"skin":"fluent","pid":)" +
                              std::to_string(app.pid()) + "}}");

    auto status = run_cli({"status"});
    EXPECT_EQ(status.code, 0) << describe(status);
    EXPECT_EQ(status.out, "屏幕数: 2，当前无播放中的壁纸\n");

    auto list = run_cli({"list"});
    ASSERT_EQ(list.code, 0) << describe(list);
    std::vector<std::string> lines;
    {
        std::istringstream in(list.out);
        for (std::string l; std::getline(in, l);) lines.push_back(l);
    }
    ASSERT_EQ(lines.size(), 2u) << list.out;
    EXPECT_TRUE(lines[0].starts_with("  0: ")) << lines[0];
    EXPECT_TRUE(lines[1].starts_with("  1: ")) << lines[1];
    // The order of the two clips in the list is not assumed. Whichever file stands at index 1 is
    // the one `play 1` shows, so the expected title follows from it.
    const bool second_is_b = lines[1].ends_with((media / "clip-b.mp4").string());
    EXPECT_TRUE(second_is_b || lines[1].ends_with((media / "clip-a.mp4").string())) << lines[1];
    EXPECT_NE(lines[1].find(" [3] "), std::string::npos) << "a video is type 3: " << lines[1];
    const std::string title = second_is_b ? "clip-b" : "clip-a";

    // play 1: the second element of the list plays on both screens, behind the icons.
    auto play = run_cli({"play", "1"});
    EXPECT_EQ(play.code, 0) << describe(play);
    EXPECT_EQ(play.out, "已开始播放第 1 项\n");
    // The two monitors lie side by side, each 1920 wide, so x = 960 and x = 2880 (1920 + 960) are
    // their centres. Both must have lost the desktop colour.
    auto first = desk.capture_until(shots / "play-1.png", [](const tw_test::Screenshot& s) {
        return s.at(960, 540) != kWallpaperBlue && s.at(2880, 540) != kWallpaperBlue;
    }, 60000);
    ASSERT_NE(first.at(960, 540), kWallpaperBlue) << "nothing plays on screen 0\n" << tw_test::slurp(log);
    // A still frame would pass the colour check, so a later capture must differ from the first in
    // more than 50 pixels. The compared area stops at row 1040, which leaves out the strip at the
    // bottom of the first screen.
    ASSERT_TRUE(wait_until([&] {
        auto next = desk.capture(shots / "play-2.png");
        return tw_test::changed_pixels(first, next, 0, 0, 1920, 1040) > 50;
    }, 20s)) << "the picture moves";
    tw_test::keep_screenshot(shots / "play-2.png", "control-cli-play-1.png");
    // wallpaper.json was written before the first start: its default player (mpv) holds.
    const auto players = tw_test::children_named(app.pid(), "mpv");
    for (auto pid : players) reaper.pids.push_back(pid);
    EXPECT_EQ(players.size(), 2u) << "one mpv a screen, as the stored defaultVideoPlayer says\n" << tw_test::slurp(log);

    status = run_cli({"status"});
    EXPECT_EQ(status.code, 0);
    EXPECT_EQ(status.out, "屏幕数: 2\nscreen [0]: " + title + "\nscreen [1]: " + title + "\n");

    // Each word says what it changed; each change is pushed to the raw client.
    for (auto [word, said] : {std::pair{"pause", "已暂停 2 个屏幕\n"}, {"resume", "已恢复 2 个屏幕\n"},
                              {"next", "当前没有播放中的播放列表\n"}, {"prev", "当前没有播放中的播放列表\n"}}) {
        // Without a playlist, `next` and `prev` still exit with 0 and merely say so.
        auto r = run_cli({word});
        EXPECT_EQ(r.code, 0) << word << " " << describe(r);
        EXPECT_EQ(r.out, said) << word;
        EXPECT_TRUE(raw.event("playing-status-changed")) << word << ": no event pushed";
        // Checked here because the next word, `resume`, removes the paused marks again. The
        // string_view makes this a comparison of text; two char pointers would compare addresses.
        if (std::string_view(word) == "pause") {
            auto paused = run_cli({"status"});
            EXPECT_EQ(paused.out, "屏幕数: 2\nscreen [0]: " + title + " (已暂停)\nscreen [1]: " + title + " (已暂停)\n");
        }
    }
    auto volume = run_cli({"volume", "30"});
    EXPECT_EQ(volume.code, 0) << describe(volume);
    EXPECT_EQ(volume.out, "音量已设为 30\n");
    // Without a screen index every screen is muted.
    raw.send(R"({"id":2,"method":"get_playing_status"})" "\n");
    bool answered = false;
    for (auto l = raw.line(); l && !answered; l = raw.line()) {
        // Events share the connection with replies and may arrive first, so they are skipped until
        // the answer comes.
        if (l->find("\"event\"") != std::string::npos) continue;
        auto v = json::parse(*l);
        EXPECT_EQ(v.at("id"), 2);
        EXPECT_EQ(v.at("result").at("volume"), 30) << *l;
        EXPECT_EQ(v.at("result").at("audioScreenIndex"), -1) << *l;
        answered = true;
    }
    EXPECT_TRUE(answered);

    // Usage errors and an index beyond the list: code 2, the running program untouched.
    const std::pair<std::vector<std::string>, std::string> usage[] = {
        {{"play"}, "用法: play <序号>（先用 list 查看）\n"},
        {{"play", "-1"}, "用法: play <序号>（先用 list 查看）\n"},
        {{"play", "+"}, "用法: play <序号>（先用 list 查看）\n"},
        {{"volume"}, "用法: volume <0-100>\n"},
        {{"volume", "4294967296"}, "用法: volume <0-100>\n"},
        {{"play", "2"}, "序号 2 不存在（用 list 查看，共 2 项）\n"},
    };
    // 4294967296 is 2^32, which would wrap to 0 in 32 bits and pass as a valid volume. `play 2`
    // fails with two items because the indexes start at 0 and end at 1. The messages go to the
    // error stream, and the output stream stays empty.
    for (const auto& [args, text] : usage) {
        auto r = run_cli(args);
        EXPECT_EQ(r.code, 2) << args[0] << " " << describe(r);
        EXPECT_EQ(r.err, text) << args[0];
        EXPECT_EQ(r.out, "");
    }

    auto stop = run_cli({"stop"});
    EXPECT_EQ(stop.code, 0) << describe(stop);
    EXPECT_EQ(stop.out, "已停止 2 个屏幕\n");
    EXPECT_EQ(desk.capture_until(shots / "stopped.png", [](const tw_test::Screenshot& s) {
        return s.at(960, 540) == kWallpaperBlue;
    }, 20000).at(960, 540), kWallpaperBlue) << "the desktop comes back";
    EXPECT_EQ(run_cli({"status"}).out, "屏幕数: 2，当前无播放中的壁纸\n");

    // The same texts in English once that is the configured language.
    language_config("en");
    // The order is part of the test, since each line depends on the state left by those before it:
    // the first `pause` follows the `stop` above and finds nothing, `play 0` starts both screens,
    // and the second `pause` after it finds them paused already. Finding nothing to do still exits
    // with 0.
    const std::pair<std::vector<std::string>, std::string> english[] = {
        {{"status"}, "Screens: 2, no wallpaper is playing\n"},
        {{"pause"}, "Nothing is playing\n"},
        {{"volume", "20"}, "Volume set to 20; nothing is playing\n"},
        {{"play", "0"}, "Playing number 0\n"},
        {{"pause"}, "Paused 2 screens\n"},
        {{"pause"}, "Every screen is paused already\n"},
        {{"resume"}, "Resumed 2 screens\n"},
        {{"next"}, "No playlist is playing\n"},
        {{"stop"}, "Stopped 2 screens\n"},
    };
    for (const auto& [args, text] : english) {
        auto r = run_cli(args);
        EXPECT_EQ(r.code, 0) << args[0] << " " << describe(r);
        EXPECT_EQ(r.out, text) << args[0];
    }
    auto missing = run_cli({"play", "9"});
    EXPECT_EQ(missing.code, 2);
    EXPECT_EQ(missing.err, "There is no number 9 (see list: 2 items)\n");

    quit(app);
}

// The screens the status holds follow the desktop: a new monitor layout reaches the status
// through the display change the program is told of.
TEST_F(ControlCli, AMonitorChangeReachesTheStatus) {
    auto app = start({"--headless"});
    SocketClient raw;
    ASSERT_TRUE(raw.connected());
    // Asks for the status, skips pushed events and returns the screens part as text. If no reply
    // comes, it returns a text without any bounds, so the searches below fail with a readable
    // message.
    auto screens = [&]() -> std::string {
        raw.send(R"({"id":7,"method":"get_playing_status"})" "\n");
        for (auto l = raw.line(); l; l = raw.line()) {
            if (l->find("\"event\"") != std::string::npos) continue;
            auto v = json::parse(*l);
            return json::serialize(v.at("result").at("screens"));
        }
        return "no answer";
    };
    const std::string before = screens();
    EXPECT_NE(before.find(R"("bounds":"1920, 0, 1920, 1080")"), std::string::npos) << before;

    // The second monitor is 2560x1080 at x = 1280, which the status should show as "1280, 0, 2560,
    // 1080".
    ASSERT_TRUE(desk.command("monitors 1280x1024+0+0,2560x1080+1280+0"));
    std::string now;
    // The change arrives asynchronously, so the status is asked for repeatedly. The last answer
    // stays in `now` for the failure message and the checks below.
    EXPECT_TRUE(wait_until([&] { return (now = screens()).find(R"("bounds":"1280, 0, 2560, 1080")") != std::string::npos; },
                           20s))
        << now;
    auto v = json::parse(now);
    ASSERT_EQ(v.as_array().size(), 2u) << now;
    EXPECT_EQ(v.at(0).at("bounds"), "0, 0, 1280, 1024");
    quit(app);
}

TEST_F(ControlCli, WithoutAnInstanceEachWordSaysSoAndFails) {
    // No configured language: the environment's.
    LocaleEnv locale("zh_CN.UTF-8");
    // 150 is above the range in the usage text, yet without an instance it ends in the connection
    // error with code 1, not in the usage error with code 2.
    const std::vector<std::vector<std::string>> words = {{"status"}, {"list"}, {"pause"}, {"resume"}, {"stop"},
                                                         {"next"},   {"prev"}, {"volume", "150"}, {"quit"}};
    for (const auto& w : words) {
        auto r = run_cli(w);
        EXPECT_EQ(r.code, 1) << w[0] << " " << describe(r);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::string(kNoInstance) + kHint) << w[0];
    }
    auto play = run_cli({"play", "0"});
    EXPECT_EQ(play.code, 1) << describe(play);
    EXPECT_EQ(play.err, kNoInstance) << "play prints no hint line";
    // An argument that is not a number is refused before any connection is tried, hence code 2
    // although nothing is running.
    auto usage = run_cli({"volume", "x"});
    EXPECT_EQ(usage.code, 2);
    EXPECT_EQ(usage.err, "用法: volume <0-100>\n");
    // Changes the language for the clients that follow, as no language is configured yet.
    locale.set("de_DE.UTF-8");
    auto german = run_cli({"pause"});
    EXPECT_EQ(german.code, 1);
    EXPECT_EQ(german.err, "Keine TirvaneWallpaper-Instanz läuft (Verbindung zur Steuer-Pipe fehlgeschlagen)\n"
                          "Zuerst tirvane-wallpaper oder tirvane-wallpaper --headless starten\n");
    // A configured language holds over the environment's.
    language_config("en");
    auto english = run_cli({"stop"});
    EXPECT_EQ(english.err, "No TirvaneWallpaper instance is running (could not connect to the control pipe)\n"
                           "Start tirvane-wallpaper or tirvane-wallpaper --headless first\n");
    EXPECT_FALSE(fs::exists(log)) << "the client opens no log";
}

TEST_F(ControlCli, OtherFirstArgumentsStartTheInterface) {
    // Words are exact: a capital word is no word; a deep link is a start; "ui" with no instance
    // becomes the instance. Only the first argument counts.
    for (std::vector<std::string> args : {std::vector<std::string>{"STATUS", "--headless"},
                                          std::vector<std::string>{"murawell4://x", "status", "--headless"},
                                          std::vector<std::string>{"ui", "--headless"}}) {
        // The instances share one home and run one after another. The quit at the end of the loop
        // body is needed, or the next start would meet a running instance.
        auto app = start(args);
        // A status that exits with 0 shows that the arguments started an instance that answers;
        // without one the code would be 1.
        auto info = run_cli({"status"});
        EXPECT_EQ(info.code, 0) << args[0] << " " << describe(info);
        // "ui" against the instance it started: it answers, prints nothing, exits 0.
        if (args[0] == "ui") {
            auto again = run_cli({"ui"});
            EXPECT_EQ(again.code, 0) << describe(again);
            EXPECT_EQ(again.out + again.err, "");
        }
        quit(app);
    }
}

}  // namespace
