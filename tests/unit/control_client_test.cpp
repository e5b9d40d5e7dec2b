// The command line's client: number parsing, the printed texts, the reply rules against a
// scripted peer, and the refusal of a socket that is not the user's own.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "app/control/control_client.hpp"
#include "platform/win/named_pipe.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace ctl = tirvane_wallpaper_lib::control;
namespace json = boost::json;

// The whole argument has to be decimal digits after at most one plus sign. Leading zeros are
// allowed, so "007" is 7. The largest 64-bit value is accepted, and one more gives no value
// instead of wrapping to 0. A missing argument and an empty one both give no value.
TEST(CliNumbers, DigitsWithAnOptionalPlusWithin64Bits) {
    const std::pair<std::optional<std::string_view>, std::optional<std::uint64_t>> cases[] = {
        {"0", 0},
        {"007", 7},
        {"+2", 2},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"-1", std::nullopt},
        {"++1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"x", std::nullopt},
        {"1.0", std::nullopt},
    };
    for (const auto& [arg, expected] : cases) EXPECT_EQ(ctl::parse_cli_number(arg), expected) << arg.value_or("(none)");
}

TEST(CliTexts, StatusAndListLinesAndTheRestAsIndentedJson) {
    // Odd data is printed, not refused. In the two-wallpaper status, the second one has no title
    // and prints "?", its indexes -2 and "x" are dropped to leave [1], and isPaused "yes" is no
    // boolean, so no paused mark appears. In the library list an empty title stays empty while a
    // missing one is replaced, and type -1 prints as 0.
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"get_playing_status", R"({"screens":[{}],"wallpapers":[]})", "屏幕数: 1，当前无播放中的壁纸"},
        {"get_playing_status", R"({"screens":5})", "屏幕数: 0，当前无播放中的壁纸"},
        {"get_playing_status",
         R"({"screens":[{},{}],"wallpapers":[{"meta":{"title":"Sea"},"runningInfo":{"screenIndexes":[0,1],"isPaused":true}},)"
         R"({"meta":{},"runningInfo":{"screenIndexes":[1,-2,"x"],"isPaused":"yes"}}]})",
         "屏幕数: 2\nscreen [0, 1]: Sea (已暂停)\nscreen [1]: ?"},
        {"get_wallpapers", "[]", "(壁纸库为空)"},
        {"get_wallpapers", R"([{"meta":{"title":"Sea","type":3},"filePath":"D:\\a.mp4"},{"meta":{"title":"","type":-1}},{}])",
         "  0: Sea [3] D:\\a.mp4\n  1:  [0] ?\n  2: (无标题) [0] ?"},
        {"get_wallpapers", R"({"a":1})", R"({"a":1})"},
        {"pause_wallpaper", "true", "true"},
        {"app.quit", "null", "null"},
        {"set_volume", R"({"a":[1]})", "{\n  \"a\": [\n    1\n  ]\n}"},
    };
    for (const auto& [method, result, text] : cases)
        EXPECT_EQ(ctl::format_cli_result(method, json::parse(result)), text) << method << " " << result;

    // The array holds 1235 nulls, and a null entry prints like one without fields. Numbers are
    // padded to three places, as in "  0", but a longer one such as 1234 is not cut.
    json::array many(1235);
    EXPECT_TRUE(ctl::format_cli_result("get_wallpapers", many).ends_with("\n1234: (无标题) [0] ?"));
    EXPECT_EQ(ctl::format_status_line(json::parse("{}")), "screen []: ?");
}

// What a changing word says, from the screens before it (and after it, for resume), in the
// person's language; the counts read from a status.
TEST(CliTexts, EachChangeSaysWhatItChangedInThePersonsLanguage) {
    // Screens are counted, not wallpapers. The first entry, of type 6, adds two to playing, paused
    // and playlists. The second adds one to playing, and the third has no runningInfo and adds
    // nothing, which gives 3, 2 and 2.
    const auto counts = ctl::count_screens(json::parse(
        R"({"wallpapers":[{"meta":{"type":6},"runningInfo":{"screenIndexes":[0,1],"isPaused":true}},)"
        R"({"meta":{"type":3},"runningInfo":{"screenIndexes":[2],"isPaused":false}},{"meta":{}}]})"));
    EXPECT_EQ(counts.playing, 3u);
    EXPECT_EQ(counts.paused, 2u);
    EXPECT_EQ(counts.playlists, 2u);
    // The numbers are playing, paused and playlists, in that order.
    const ctl::ScreenCounts none{}, two{2, 0, 0}, one_paused{2, 1, 1}, all_paused{2, 2, 0};
    // Pause reports the screens not paused yet: with two playing and one paused that is 2 - 1 = 1.
    // Resume reports the drop in paused screens, so 2 before and 1 after gives 1. Next and prev
    // count the screens that play a playlist.
    const std::tuple<const char*, ctl::ScreenCounts, ctl::ScreenCounts, const char*, std::string> cases[] = {
        {"pause", two, none, "en", "Paused 2 screens"},
        {"pause", one_paused, none, "en", "Paused 1 screen"},
        {"pause", all_paused, none, "en", "Every screen is paused already"},
        {"pause", none, none, "en", "Nothing is playing"},
        {"resume", all_paused, none, "en", "Resumed 2 screens"},
        {"resume", all_paused, ctl::ScreenCounts{2, 1, 0}, "en", "Resumed 1 screen"},  // one stays covered
        {"resume", two, none, "en", "No screen is paused"},
        {"stop", two, none, "en", "Stopped 2 screens"},
        {"stop", none, none, "zh", "当前无播放中的壁纸"},
        {"next", two, none, "en", "No playlist is playing"},
        {"next", one_paused, none, "en", "Next item on 1 screen"},
        {"prev", one_paused, none, "de", "Vorheriger Eintrag auf 1 Bildschirm"},
        {"volume", two, none, "en", "Volume set to 30"},
        {"volume", none, none, "en", "Volume set to 30; nothing is playing"},
        {"pause", two, none, "zh", "已暂停 2 个屏幕"},
        {"pause", two, none, "ru", "Поставлено на паузу экранов: 2"},
        {"pause", two, none, "xx", "Paused 2 screens"},  // a language without texts reads in English
    };
    // The 30 is passed with each word but shows up in the volume texts alone.
    for (const auto& [word, before, after, lang, text] : cases)
        EXPECT_EQ(ctl::describe_change(word, before, after, 30, lang), text) << word << " " << lang;
    EXPECT_EQ(ctl::format_cli_result("get_playing_status", json::parse(R"({"screens":[{}]})"), "en"),
              "Screens: 1, no wallpaper is playing");
    EXPECT_EQ(ctl::format_cli_result("get_wallpapers", json::parse("[]"), "fr"), "(la bibliothèque est vide)");
}

// A peer on the control socket that answers the first line it reads with `script`, then
// closes (or, with `hold`, keeps the connection until the client leaves).
class ScriptedPeer {
public:
    // The socket is already listening when the constructor returns, so a client can connect at
    // once without waiting for the thread. A socket file left by an earlier peer of the same name
    // is removed first, or bind would fail.
    ScriptedPeer(const std::string& name, std::string script, bool hold = false) {
        path_ = *win::pipe_socket_path(name);
        ::unlink(path_.c_str());
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, path_.c_str());
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 4) != 0)
            throw std::runtime_error("bind");
        // The script is moved into the thread's function because the parameter ends with the
        // constructor. The thread also uses this object's members, so the destructor has to join
        // it.
        thread_ = std::thread([this, script = std::move(script), hold] {
            // A single connection is accepted. A second client would wait in the queue without an
            // answer.
            int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) return;
            // Reading one byte at a time stops exactly at the newline, which is not stored in
            // request_.
            char c;
            while (::recv(fd, &c, 1, 0) == 1 && c != '\n') request_.push_back(c);
            (void)::send(fd, script.data(), script.size(), MSG_NOSIGNAL);
            // Blocks until the client closes its end. The client then sees silence and not an end
            // of stream.
            if (hold)
                while (::recv(fd, &c, 1, 0) > 0) {
                }
            ::close(fd);
        });
    }
    // If no client ever came, the thread is still blocked in accept, and shutting the listener
    // down wakes it so that the join can return. The descriptor is closed after the join, when the
    // thread no longer uses it.
    ~ScriptedPeer() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    const std::filesystem::path& path() const { return path_; }
    // The request line, once the peer has answered.
    std::string request() {
        // Joining makes request_ readable without a lock. It waits for the peer's one connection
        // to finish, so call this after the client has run.
        thread_.join();
        // The destructor joins without a check, and joining a finished, already joined thread
        // throws. An empty thread takes its place.
        thread_ = std::thread([] {});
        return request_;
    }

private:
    std::filesystem::path path_;
    int listener_ = -1;
    std::thread thread_;
    std::string request_;
};

// Three tries with 20 ms pauses let a missing socket fail quickly. The long default deadline keeps
// it out of tests that aren't about it, and the fixed language makes the error texts comparable.
ctl::PipeClientOptions quick(std::chrono::milliseconds deadline = std::chrono::milliseconds(15000)) {
    ctl::PipeClientOptions o;
    o.pipe_name = "tw-cli-test";
    o.attempts = 3;
    o.pause = std::chrono::milliseconds(20);
    o.reply_deadline = deadline;
    o.language = "zh";
    return o;
}

using Reply = base::Result<json::value>;

TEST(CliRequest, TheReplyIsTheFirstLineThatIsNoEvent) {
    tw_test::TempHome home;
    // A line with an "event" key is skipped even when its value is null. The reply's id is not
    // compared with the request's, since 7 is accepted for 1. A missing result reads as null, and
    // an error that is not text is ignored in favour of the result.
    const std::tuple<const char*, Reply> cases[] = {
        {"{\"event\":\"x\",\"data\":1}\r\n{\"event\":null}\n{\"id\":7,\"result\":[1]}\n", Reply(json::array{1})},
        {"{\"id\":1}\n", Reply(json::value(nullptr))},
        {"{\"id\":1,\"error\":5,\"result\":2}\n", Reply(json::value(2))},
        {"{\"id\":1,\"error\":\"unknown method: x\"}\n", base::fail("unknown method: x")},
        {"{\"id\":1,\"result\":3}", Reply(json::value(3))},  // the end of the stream ends the last line
        {"", base::fail("管道已关闭")},
        {"{\"event\":\"x\"}\n", base::fail("管道已关闭")},
    };
    for (const auto& [script, expected] : cases) {
        ScriptedPeer peer("tw-cli-test", script);
        auto got = ctl::run_pipe_request("pause_wallpaper", json::object{}, quick());
        EXPECT_EQ(got, expected) << script;
        // request() joins the peer's thread, so the line is complete when it is compared.
        EXPECT_EQ(peer.request(), R"({"id":1,"method":"pause_wallpaper","params":{}})");
    }
    // A line that is not JSON ends the request with an error. It is not skipped as an event would
    // be.
    ScriptedPeer garbage("tw-cli-test", "hello\n");
    auto bad = ctl::run_pipe_request("x", json::object{}, quick());
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().message().starts_with("bad response: ")) << bad.error().message();
}

TEST(CliRequest, EventsAloneRunIntoTheDeadline) {
    tw_test::TempHome home;
    // The peer holds the connection open. If it closed, the client would report the end of the
    // stream and never reach the deadline.
    ScriptedPeer peer("tw-cli-test", "{\"event\":\"a\",\"data\":null}\n", true);
    auto got = ctl::run_pipe_request("x", json::object{}, quick(std::chrono::milliseconds(300)));
    EXPECT_EQ(got, Reply(base::fail("等待响应超时")));
}

// A running instance that does not answer in time is named as such, not as none running.
TEST(CliRequest, ASilentInstanceIsReportedAsNotAnsweringInTime) {
    tw_test::TempHome home;
    {
        ScriptedPeer silent("tw-cli-test", "", true);
        testing::internal::CaptureStderr();
        EXPECT_EQ(ctl::print_cli_result("get_wallpapers", json::object{}, quick(std::chrono::milliseconds(300))), 1);
        // The 300 ms deadline is reported as 1 second: the time shown is rounded up and never
        // reads as 0.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "运行中的 TirvaneWallpaper 实例未在 1 秒内应答\n");
    }
    testing::internal::CaptureStderr();
    // The silent peer has closed its listener but left its socket file behind. With nobody
    // listening the connection fails, and the user is told that no instance runs.
    EXPECT_EQ(ctl::print_cli_result("get_wallpapers", json::object{}, quick()), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "无运行中的 TirvaneWallpaper 实例（连接控制管道失败）\n"
              "先运行 tirvane-wallpaper 或 tirvane-wallpaper --headless\n");
}

TEST(CliRequest, NoInstanceGivesTheConnectFailure) {
    tw_test::TempHome home;
    // Running out of tries comes back as an error value, not as an exception.
    EXPECT_EQ(ctl::run_pipe_request("x", json::object{}, quick()), Reply(base::fail("连接控制管道失败")));
}

// A socket that another user planted, or one in a folder others can reach, is not trusted:
// nothing is sent to it.
TEST(CliRequest, ASocketNotOfThisUserIsNeverUsed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the socket to another user";
    tw_test::TempHome home;
    {
        // The peer has a valid reply ready, so a refusal can't be due to the answer.
        ScriptedPeer planted("tw-cli-test", "{\"id\":1,\"result\":true}\n");
        ASSERT_EQ(::chown(planted.path().c_str(), 65534, 65534), 0);
        EXPECT_EQ(ctl::run_pipe_request("x", json::object{}, quick()), Reply(base::fail("连接控制管道失败")));
        ASSERT_EQ(::chown(planted.path().c_str(), 0, 0), 0);
        // The peer serves one connection. That this request is answered also shows that the
        // refused one before it did not use that connection up.
        EXPECT_EQ(ctl::run_pipe_request("x", json::object{}, quick()), Reply(json::value(true)));
    }
    ScriptedPeer open_folder("tw-cli-test", "{\"id\":1,\"result\":true}\n");
    ::chmod(open_folder.path().parent_path().c_str(), 0755);
    // The socket now belongs to the user, but its folder can be entered by others, which is reason
    // enough to refuse it. Restoring the mode to 0700 is all that the successful request below
    // needs.
    EXPECT_EQ(ctl::run_pipe_request("x", json::object{}, quick()), Reply(base::fail("连接控制管道失败")));
    ::chmod(open_folder.path().parent_path().c_str(), 0700);
    EXPECT_EQ(ctl::run_pipe_request("x", json::object{}, quick()), Reply(json::value(true)));
}

}  // namespace
