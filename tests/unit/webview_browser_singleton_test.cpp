#include "platform/webview/browser_singleton.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/app_process.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A running browser's side, as the browser lays it out: a private folder holding the socket and
// the cookie, and links to both in the profile.
struct FakeBrowser {
    // Declared first because the two paths below are built from it, and members are initialised in
    // order of declaration.
    tw_test::TempDir dir;
    fs::path profile = dir / "profile";
    fs::path private_dir = dir / "s";
    int listener = -1;

    FakeBrowser() {
        fs::create_directory(profile);
        fs::create_directory(private_dir);
        ::chmod(private_dir.c_str(), 0700);
        listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        const auto path = (private_dir / "SingletonSocket").string();
        std::strcpy(a.sun_path, path.c_str());
        EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(listener, 4), 0);
        // A cookie is a symbolic link whose target text is the value, so it need not point at a
        // file that exists. The copy in the profile must carry the same text.
        fs::create_symlink("8071", private_dir / "SingletonCookie");
        fs::create_symlink("8071", profile / "SingletonCookie");
        fs::create_symlink(private_dir / "SingletonSocket", profile / "SingletonSocket");
    }
    ~FakeBrowser() { ::close(listener); }

    // Takes one connection, reads the message to its end and answers `answer`; the message, or
    // none when nobody connected within `wait_ms`.
    std::optional<std::string> serve(std::string_view answer, int wait_ms = 10000) {
        pollfd p{listener, POLLIN, 0};
        // With a wait of 0 this only looks whether a client has already connected, which is how
        // the refusal test uses it.
        if (::poll(&p, 1, wait_ms) != 1) return std::nullopt;
        int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return std::nullopt;
        std::string got;
        char buf[256];
        // Reads until the client ends its sending side, so a client must do that while keeping its
        // receiving side open for the answer.
        for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
        // An empty answer sends nothing, and the client just sees the connection end. MSG_NOSIGNAL
        // keeps a client that has already left from ending the test with SIGPIPE.
        if (!answer.empty()) (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(c);
        return got;
    }
};

const std::vector<std::string> kArgv = {"/usr/bin/chromium", "--user-data-dir=/p", "--app=http://tw-boot.localhost/ab"};

TEST(BrowserSingleton, TheCommandLineGoesToTheRunningBrowserWhichAcknowledgesIt) {
    FakeBrowser browser;
    // The length of 4 takes in the terminating NUL, which is part of the answer. The browser's
    // side runs on its own thread because the sender and the reader wait for each other.
    auto served = std::async(std::launch::async, [&] { return browser.serve(std::string("ACK", 4)); });
    auto fd = webview::send_to_running_browser(browser.profile, kArgv);
    ASSERT_TRUE(fd) << fd.error().message();
    EXPECT_TRUE(webview::browser_acknowledged(*fd, 5s));
    const auto got = served.get();
    ASSERT_TRUE(got);
    std::string expected = "START";
    // The expected message is START, the working directory and the arguments, with a NUL between
    // neighbours and none at the end.
    expected.push_back('\0');
    expected += fs::current_path().string();
    for (auto& a : kArgv) {
        expected.push_back('\0');
        expected += a;
    }
    EXPECT_EQ(*got, expected);
}

TEST(BrowserSingleton, ABrowserThatEndsWithoutAnAnswerHasNotTakenTheWindow) {
    FakeBrowser browser;
    auto served = std::async(std::launch::async, [&] { return browser.serve(""); });
    auto fd = webview::send_to_running_browser(browser.profile, kArgv);
    ASSERT_TRUE(fd) << fd.error().message();
    EXPECT_FALSE(webview::browser_acknowledged(*fd, 5s));
    // The message did arrive; what was missing is the answer, and delivery alone does not count as
    // acceptance.
    EXPECT_TRUE(served.get());
}

// Each of these leaves the socket unreached: nothing is sent to a socket that another user could
// have put there, or that belongs to another browser.
TEST(BrowserSingleton, ASocketThatIsNotThisBrowsersAloneGetsNothing) {
    const std::pair<const char*, std::function<void(FakeBrowser&)>> cases[] = {
        {"no browser runs", [](FakeBrowser& b) { fs::remove(b.profile / "SingletonSocket"); }},
        {"the folder is open to others", [](FakeBrowser& b) { ::chmod(b.private_dir.c_str(), 0755); }},
        {"another browser's cookie",
         [](FakeBrowser& b) {
             fs::remove(b.private_dir / "SingletonCookie");
             // The private folder now says 9999 while the profile still says 8071, so the socket
             // belongs to some other browser.
             fs::create_symlink("9999", b.private_dir / "SingletonCookie");
         }},
        {"the profile has no cookie", [](FakeBrowser& b) { fs::remove(b.profile / "SingletonCookie"); }},
        {"a relative link", [](FakeBrowser& b) {
             fs::remove(b.profile / "SingletonSocket");
             fs::create_symlink("s/SingletonSocket", b.profile / "SingletonSocket");
         }},
    };
    for (auto& [what, spoil] : cases) {
        // A new layout for each case, so that one round's damage does not hide what the next one
        // tests.
        FakeBrowser browser;
        spoil(browser);
        auto fd = webview::send_to_running_browser(browser.profile, kArgv);
        EXPECT_FALSE(fd) << what;
        if (fd) ::close(*fd);
        // A connection made would wait in the backlog by now.
        EXPECT_FALSE(browser.serve("ACK", 0)) << what << ": the socket was reached";
    }
}

TEST(BrowserSingleton, AFileInThePlaceOfTheSocketGetsNothing) {
    FakeBrowser browser;
    fs::remove(browser.profile / "SingletonSocket");
    // The file lies in the private folder and the cookies still agree, so the kind of file is the
    // one thing wrong.
    tw_test::write_text(browser.private_dir / "plain", "x");
    fs::create_symlink(browser.private_dir / "plain", browser.profile / "SingletonSocket");
    auto fd = webview::send_to_running_browser(browser.profile, kArgv);
    ASSERT_FALSE(fd);
    EXPECT_NE(fd.error().message().find("not this user's"), std::string::npos) << fd.error().message();
}

}  // namespace
