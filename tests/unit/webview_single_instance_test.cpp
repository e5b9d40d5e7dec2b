/*
 * Starts several instances against one Unix socket and checks who becomes the first, what is
 * handed over and what is refused. acquire gives one of three results: an error, a guard when the
 * caller is the first instance, or an empty guard when its arguments went to a running one. A
 * guard takes hand-overs only through the callback given to start. Some tests run the helper
 * program as real processes and watch its files; others speak to the socket directly. Each test
 * keeps its socket in its own temporary folder, so the instance names do not clash between tests.
 */
#include "platform/webview/single_instance.hpp"

#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/app_process.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/webview_harness.hpp"
#include "tests/support/xvfb.hpp"

namespace {

// The mode is set with chmod because the mode create_directory gives depends on the umask.
// RefusesARuntimeFolderOpenToOthers shows that acquire turns down a folder with looser rights, so
// the other tests need 0700 here.
std::filesystem::path private_dir(const tw_test::TempDir& d) {
    auto p = d / "run";
    std::filesystem::create_directory(p);
    chmod(p.c_str(), 0700);
    return p;
}

TEST(WebviewSingleInstance, SecondLaunchHandsItsArgumentsToTheFirstAndExitsZero) {
    tw_test::TempDir dir;
    auto run = private_dir(dir);
    auto out = (dir / "got.txt").string();
    auto program = (tw_test::build_dir() / "tests/programs/webview_single").string();
    tw_test::ChildProcess first({program, run.string(), out});
    // The second launch must not start before the first one listens, or it could become the first
    // itself. The helper's .ready file marks that moment.
    ASSERT_TRUE(tw_test::eventually([&] { return std::filesystem::exists(out + ".ready"); }));
    struct stat st {};
    ASSERT_EQ(stat((run / "test.single.instance").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "owner-only socket";

    tw_test::ChildProcess second({program, run.string(), out, "murawell4://hub/1", "--headless"});
    EXPECT_EQ(second.wait(10000), 0);
    // The output file can exist before it is fully written. The line with "cwd=" comes last, so
    // seeing it means the arguments before it are there as well.
    ASSERT_TRUE(tw_test::eventually([&] {
        return std::filesystem::exists(out) && tw_test::read_file(out).find("cwd=") != std::string::npos;
    }));
    auto got = tw_test::read_file(out);
    EXPECT_EQ(got, "murawell4://hub/1\n--headless\ncwd=" + std::filesystem::current_path().string() + "\n");
    EXPECT_TRUE(first.running());
    first.stop();
}

TEST(WebviewSingleInstance, RefusesARuntimeFolderOpenToOthers) {
    tw_test::TempDir dir;
    auto run = private_dir(dir);
    chmod(run.c_str(), 0755);
    // The runtime folder is now 0755, which lets others read and enter it; acquire must report
    // this as an error and not fall back to running without the check.
    auto guard = webview::SingleInstance::acquire("test.open", run, {});
    ASSERT_FALSE(guard);
    EXPECT_NE(guard.error().message().find("open to other users"), std::string::npos);
}

TEST(WebviewSingleInstance, StaleSocketIsReplacedAndMalformedHandOversAreRefused) {
    tw_test::TempDir dir;
    auto run = private_dir(dir);
    {
        // A socket file nobody listens on, as a crashed instance leaves it.
        int s = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, (run / "test.stale.instance").c_str());
        ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        // close does not remove the name that bind made, so the path stays in the folder while a
        // connect to it is refused.
        close(s);
    }
    auto guard = webview::SingleInstance::acquire("test.stale", run, {});
    // Two checks on purpose: the outer one rules out an error, the inner one an empty guard, which
    // would mean that the arguments were handed to somebody else.
    ASSERT_TRUE(guard) << guard.error().message();
    ASSERT_TRUE(*guard) << "the first instance again";
    // Atomic, because the callback can run on another thread while the test polls the count.
    std::atomic<int> handed{0};
    (*guard)->start([&](std::vector<std::string>, std::string) { ++handed; });
    int c = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, (run / "test.stale.instance").c_str());
    ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // A complete line of valid JSON whose "args" is a number and not a list, so it is the content
    // that gets refused and not a line cut short.
    std::string junk = "{\"args\": 5}\n";
    ASSERT_EQ(write(c, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
    char buf[8];
    // Both an orderly close (0) and a reset connection (-1) count as a refusal; one byte or more
    // would be an answer.
    EXPECT_LE(read(c, buf, sizeof buf), 0) << "no acknowledgement";
    close(c);
    // After the refused client the instance must still serve the next one: this launch gets an
    // empty guard, and its hand-over reaches the callback.
    auto second = webview::SingleInstance::acquire("test.stale", run, {"x"});
    ASSERT_TRUE(second);
    EXPECT_FALSE(*second) << "handed over";
    EXPECT_TRUE(tw_test::eventually([&] { return handed.load() == 1; }));
}

// A running instance that reads the hand-over and closes without "ok": the second launch says
// so on stderr and ends with the usage status 2, not as a crash.
TEST(WebviewSingleInstance, ARefusedHandOverExitsTwoWithAClearMessage) {
    tw_test::TempDir dir;
    auto run = private_dir(dir);
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, (run / "test.single.instance").c_str());
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Listening starts before the thread and the program do, so the launch can connect even if
    // accept has not been called yet.
    ASSERT_EQ(listen(s, 4), 0);
    std::thread refuser([s] {
        int c = accept(s, nullptr, nullptr);
        if (c < 0) return;
        char buf[4096];
        (void)!read(c, buf, sizeof buf);
        close(c);
    });
    auto program = (tw_test::build_dir() / "tests/programs/webview_single").string();
    // The shell merges stderr into the output and then prints the exit status, so one comparison
    // covers both the message and the status 2.
    auto out = tw_test::run_output(program + " '" + run.string() + "' '" + (dir / "got.txt").string() +
                                   "' murawell4://hub/1 2>&1; echo \"status=$?\"");
    // accept returns once the launch has connected, so the thread is joined first and the
    // listening socket closed after it.
    refuser.join();
    close(s);
    EXPECT_EQ(out, "the running instance did not take the hand-over\nstatus=2\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "got.txt.ready")) << "the second launch never ran as the first";
}

}  // namespace

// Clients that drip their line or only connect hold no later launch back; every hand-over that
// is acknowledged is acted on, once.
TEST(WebviewSingleInstance, DrippingAndIdleClientsDoNotStopASecondLaunch) {
    tw_test::TempDir dir;
    auto run = private_dir(dir);
    auto guard = webview::SingleInstance::acquire("test.drip", run, {});
    ASSERT_TRUE(guard && *guard);
    std::mutex m;
    std::vector<std::vector<std::string>> handed;
    (*guard)->start([&](std::vector<std::string> args, std::string) {
        std::lock_guard lock(m);
        handed.push_back(std::move(args));
    });
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, (run / "test.drip.instance").c_str());
    // Never blocking here: an instance that serves one client at a time fills its backlog.
    const auto connected = [&] {
        int c = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        // With a full backlog a non-blocking connect fails at once, which is accepted here: the
        // client is then simply missing and -1 marks it.
        if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(c);
            return -1;
        }
        return c;
    };
    std::atomic<bool> stop{false};
    std::thread dripper([&] {
        int c = connected();
        // Sends an opening brace every 300 ms and never a newline, so the line stays unfinished. A
        // hundred rounds, about 30 seconds, bound the thread if stop is not set earlier.
        // MSG_NOSIGNAL keeps a connection closed by the instance from ending the test with
        // SIGPIPE.
        for (int i = 0; !stop && i < 100; ++i) {
            (void)!::send(c, "{", 1, MSG_NOSIGNAL);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        close(c);
    });
    std::vector<int> idle;
    for (int i = 0; i < 300; ++i) idle.push_back(connected());
    auto second = webview::SingleInstance::acquire("test.drip", run, {"second"});
    EXPECT_TRUE(second && !*second) << (second ? "became the first instance" : second.error().message());
    auto third = webview::SingleInstance::acquire("test.drip", run, {"third"});
    EXPECT_TRUE(third && !*third) << (third ? "became the first instance" : third.error().message());
    stop = true;
    dripper.join();
    for (int c : idle)
        if (c >= 0) close(c);
    EXPECT_TRUE(tw_test::eventually([&] {
        // The lock is taken anew for each poll and released between polls; holding it across the
        // wait would block the callback that adds the entries.
        std::lock_guard lock(m);
        return handed.size() == 2;
    }));
    std::lock_guard lock(m);
    // The third launch began after the second had its result, hence the fixed order. Comparing the
    // whole list also catches an entry delivered twice.
    EXPECT_EQ(handed, (std::vector<std::vector<std::string>>{{"second"}, {"third"}}));
}

// Many short arguments fit by leaving the last ones out; one whose escaping doubles it keeps
// the start that fits.
TEST(WebviewSingleInstance, ArgumentsAreFittedByWhatTheirEscapedTextTakes) {
    // 20,000 one-letter arguments are little text, but quotes and separators come on top of each.
    // The lower bound of 1,000 fails a version that keeps the entries and empties them.
    bool cut = false;
    auto many = webview::SingleInstance::fit_hand_over(std::vector<std::string>(20'000, "a"), &cut);
    EXPECT_TRUE(cut);
    EXPECT_GT(many.size(), 1000u);
    EXPECT_LE(many.size(), 20'000u);
    std::size_t kept_whole = 0;
    for (auto& x : many) kept_whole += x == "a";
    EXPECT_GT(kept_whole, 1000u) << "short arguments are kept, not all cut to nothing";

    // A quote takes two bytes once escaped, so 60,000 of them need 120,000. Keeping between 20,000
    // and 30,000 means 40,000 to 60,000 escaped bytes, and the short argument after it must still
    // fit.
    auto quotes = webview::SingleInstance::fit_hand_over({std::string(60'000, '"'), "next"}, &cut);
    EXPECT_TRUE(cut);
    ASSERT_EQ(quotes.size(), 2u);
    EXPECT_GT(quotes[0].size(), 20'000u);
    EXPECT_LT(quotes[0].size(), 30'000u);
    EXPECT_EQ(quotes[1], "next");
    auto controls = webview::SingleInstance::fit_hand_over({std::string(20'000, '\x01')}, &cut);
    EXPECT_TRUE(cut);
    ASSERT_EQ(controls.size(), 1u);
    EXPECT_GT(controls[0].size(), 8'000u);
}

// A link of 70 KB or with bytes that are not UTF-8 still reaches the running instance, mended.
TEST(WebviewSingleInstance, LongAndInvalidArgumentsAreMendedForTheHandOver) {
    bool cut = false;
    auto fitted = webview::SingleInstance::fit_hand_over({"murawell4://hub/" + std::string(70 * 1024, 'a'), "x"}, &cut);
    EXPECT_TRUE(cut);
    ASSERT_EQ(fitted.size(), 2u);
    EXPECT_LT(fitted[0].size(), 64u * 1024);
    EXPECT_TRUE(fitted[0].starts_with("murawell4://hub/aaa"));
    EXPECT_EQ(fitted[1], "x");

    // Two bad bytes: 0xFF never occurs in UTF-8, and 0xC3 wants a continuation byte but is
    // followed by a parenthesis. Each becomes one U+FFFD, and the parenthesis survives. Mending
    // alone does not set cut.
    fitted = webview::SingleInstance::fit_hand_over({std::string("murawell4://a\xff\xc3(b", 17), "é"}, &cut);
    EXPECT_FALSE(cut);
    EXPECT_EQ(fitted[0], "murawell4://a\xEF\xBF\xBD\xEF\xBF\xBD(b");
    EXPECT_EQ(fitted[1], "é");

    tw_test::TempDir dir;
    auto run = private_dir(dir);
    auto out = (dir / "got.txt").string();
    auto program = (tw_test::build_dir() / "tests/programs/webview_single").string();
    tw_test::ChildProcess first({program, run.string(), out});
    ASSERT_TRUE(tw_test::eventually([&] { return std::filesystem::exists(out + ".ready"); }));
    // The same through real processes: about 70 KB in one argument, which Linux still passes to a
    // program, with an invalid byte at the end.
    tw_test::ChildProcess second({program, run.string(), out, "murawell4://" + std::string(70 * 1024, 'b') + "\xff"});
    EXPECT_EQ(second.wait(10000), 0);
    ASSERT_TRUE(tw_test::eventually([&] {
        return std::filesystem::exists(out) && tw_test::read_file(out).find("cwd=") != std::string::npos;
    }));
    EXPECT_TRUE(tw_test::read_file(out).starts_with("murawell4://bbbb"));
    EXPECT_TRUE(first.running());
    first.stop();
}

// Without XDG_RUNTIME_DIR the socket lives in the user's own cache folder, never below /tmp.
TEST(WebviewSingleInstance, WithoutRuntimeFolderTheSocketIsInTheOwnCache) {
    tw_test::TempHome home;
    ::unsetenv("XDG_RUNTIME_DIR");  // TempHome puts it back
    ::setenv("XDG_CACHE_HOME", (home.root() / "cache").c_str(), 1);
    auto path = webview::SingleInstance::socket_path("test.cache", {});
    ::unsetenv("XDG_CACHE_HOME");
    ASSERT_TRUE(path) << path.error().message();
    EXPECT_EQ(*path, home.root() / "cache/tw-runtime/test.cache.instance");
    // The folder is there although no instance was acquired, so socket_path creates it itself, and
    // for the owner alone.
    struct stat st {};
    ASSERT_EQ(stat(path->parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}
