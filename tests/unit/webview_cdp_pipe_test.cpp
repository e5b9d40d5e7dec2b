// The DevTools pipe's end, against a browser played by the test on plain pipes: close() hands
// over everything before it returns, a callback that destroys the pipe is its last one, and what
// it sends reaches the browser as one JSON text per message, a params text unchanged.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "base/utf8.hpp"

#include "platform/webview/cdp_pipe.hpp"

namespace {

using namespace std::chrono_literals;

// Our side's two pipe ends go to the CdpPipe; the browser's two stay here.
struct BrowserEnds {
    int to_browser[2] = {-1, -1};
    int from_browser[2] = {-1, -1};
    BrowserEnds() {
        EXPECT_EQ(::pipe2(to_browser, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(from_browser, O_CLOEXEC), 0);
    }
    ~BrowserEnds() {
        close_reply_end();
        if (to_browser[0] >= 0) ::close(to_browser[0]);
    }
    void say(std::string_view text) {
        std::string msg(text);
        msg.push_back('\0');
        EXPECT_EQ(::write(from_browser[1], msg.data(), msg.size()), static_cast<ssize_t>(msg.size()));
    }
    void close_reply_end() {
        if (from_browser[1] >= 0) ::close(from_browser[1]);
        from_browser[1] = -1;
    }
};

struct Latch {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    void release() {
        {
            std::lock_guard lock(m);
            open = true;
        }
        cv.notify_all();
    }
    bool wait(std::chrono::milliseconds timeout) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, timeout, [&] { return open; });
    }
};

// What the callbacks saw; shared so that it outlives a pipe destroyed on its reader.
struct Seen {
    std::atomic<int> first{0}, second{0}, events{0}, closes{0};
    std::mutex m;
    std::string second_error;
};

TEST(CdpPipe, CloseReturnsOnceEverythingIsHandedOver) {
    // Whether the browser has ended (its end closed) or something still holds its end open,
    // close() returns having delivered what it wrote, failed the unanswered call and run the
    // close callback: nothing of the pipe runs after it (at exit that met freed objects).
    for (bool browser_ended : {true, false}) {
        SCOPED_TRACE(browser_ended ? "the browser ended" : "the browser's end stays open");
        BrowserEnds browser;
        auto seen = std::make_shared<Seen>();
        Latch in_first, closing;
        webview::CdpPipe pipe(
            browser.to_browser[1], browser.from_browser[0],
            [seen](const std::string&, const boost::json::object&, const std::string&) { ++seen->events; },
            [seen] { ++seen->closes; });
        pipe.send("Target.setDiscoverTargets", {}, {}, [&, seen](webview::Result<boost::json::object> r) {
            EXPECT_TRUE(r.has_value());
            in_first.release();
            // The reader is still busy here when the close begins.
            EXPECT_TRUE(closing.wait(10s));
            ++seen->first;
        });
        pipe.send("Target.setAutoAttach", {}, {}, [seen](webview::Result<boost::json::object> r) {
            std::lock_guard lock(seen->m);
            if (!r) seen->second_error = r.error().message();
            ++seen->second;
        });
        browser.say(R"({"id":1,"result":{}})");
        browser.say(R"({"method":"Target.targetCreated","params":{}})");
        if (browser_ended) browser.close_reply_end();
        ASSERT_TRUE(in_first.wait(10s));
        closing.release();
        pipe.close();
        EXPECT_EQ(seen->first.load(), 1);
        EXPECT_EQ(seen->events.load(), 1) << "what the browser wrote before the close is delivered";
        EXPECT_EQ(seen->second.load(), 1) << "the unanswered call fails before close() returns";
        {
            std::lock_guard lock(seen->m);
            EXPECT_EQ(seen->second_error, "the browser is gone");
        }
        EXPECT_EQ(seen->closes.load(), 1);
        EXPECT_FALSE(pipe.open());
        browser.close_reply_end();
    }
}

TEST(CdpPipe, ACallbackThatDestroysThePipeIsItsLast) {
    // The owner's last hold can go on the reader's thread, in a callback's body or with the
    // callback itself: the messages and the end that follow go to no callback of the pipe that
    // is gone (a browser window's quit met freed memory there).
    for (bool in_body : {true, false}) {
        SCOPED_TRACE(in_body ? "let go in the body" : "let go with the callback");
        BrowserEnds browser;
        auto seen = std::make_shared<Seen>();
        auto gone = std::make_shared<Latch>();
        struct OnDestroy {
            std::shared_ptr<Latch> latch;
            ~OnDestroy() { latch->release(); }
        };
        auto marker = std::make_shared<OnDestroy>();
        marker->latch = gone;
        auto holder = std::make_shared<std::shared_ptr<webview::CdpPipe>>(std::make_shared<webview::CdpPipe>(
            browser.to_browser[1], browser.from_browser[0],
            [seen](const std::string&, const boost::json::object&, const std::string&) { ++seen->events; },
            [seen, marker] { ++seen->closes; }));
        marker.reset();
        auto start = std::make_shared<Latch>();
        (*holder)->send("Target.setDiscoverTargets", {}, {},
                        [start, seen, body = in_body ? holder : nullptr,
                         owner = in_body ? nullptr : *holder](webview::Result<boost::json::object>) {
                            EXPECT_TRUE(start->wait(10s));
                            ++seen->first;
                            if (body) body->reset();
                        });
        (*holder)->send("Target.setAutoAttach", {}, {}, [seen](webview::Result<boost::json::object>) { ++seen->second; });
        if (!in_body) holder->reset();
        // All of it in one read, so that the reader has the rest in hand when the pipe goes.
        browser.say(std::string(R"({"id":1,"result":{}})") + '\0' + R"({"id":2,"result":{}})" + '\0' +
                    R"({"method":"Target.targetCreated","params":{}})");
        browser.close_reply_end();
        start->release();
        ASSERT_TRUE(gone->wait(10s));
        EXPECT_EQ(seen->first.load(), 1);
        EXPECT_EQ(seen->second.load(), 0);
        EXPECT_EQ(seen->events.load(), 0);
        EXPECT_EQ(seen->closes.load(), 0);
    }
}

TEST(CdpPipe, JsonStringsReadBackAsTheirText) {
    const std::string texts[] = {
        "",
        "plain",
        "say \"hi\" \\ /",
        std::string("\0\x01\x1f\x7f\b\f\n\r\t", 10),
        "山间 🌄 \u2028 \u2029 </script>",
        std::string(70000, '"'),
    };
    for (const auto& t : texts) {
        std::string out = "[";
        base::append_json_quoted(out, t);
        out += "]";
        boost::system::error_code ec;
        auto v = boost::json::parse(out, ec);
        ASSERT_FALSE(ec) << out.substr(0, 80);
        EXPECT_EQ(v.as_array().at(0), boost::json::value(t)) << out.substr(0, 80);
        EXPECT_EQ(out.find('\0'), std::string::npos) << "a NUL would end the message";
    }
    // Bytes that are not UTF-8 would make the whole message unreadable to the browser.
    std::string out;
    base::append_json_quoted(out, "a\xFF" "b");
    EXPECT_EQ(boost::json::parse(out), boost::json::value("a\xEF\xBF\xBD" "b"));
}

TEST(CdpPipe, EachMessageReachesTheBrowserAsOneJsonTextAndAParamsTextUnchanged) {
    BrowserEnds browser;
    // The browser reads while we write: the last message is larger than the pipe holds.
    std::string got;
    std::thread reader([&] {
        char buf[65536];
        for (ssize_t n; std::count(got.begin(), got.end(), '\0') < 3 && (n = ::read(browser.to_browser[0], buf, sizeof buf)) > 0;)
            got.append(buf, static_cast<std::size_t>(n));
    });
    const std::string big(3 << 20, 'x');
    {
        webview::CdpPipe pipe(
            browser.to_browser[1], browser.from_browser[0],
            [](const std::string&, const boost::json::object&, const std::string&) {}, [] {});
        pipe.send("Runtime.evaluate", {{"expression", "say \"hi\"\n"}}, "S1");
        pipe.send_text("Runtime.callFunctionOn", R"({"a": [1, 2.50]})", "S\"2");
        pipe.send_text("Runtime.callFunctionOn", R"({"big":")" + big + R"("})");
        reader.join();
        browser.close_reply_end();
    }
    std::vector<boost::json::object> messages;
    for (std::size_t at = 0, nul; (nul = got.find('\0', at)) != std::string::npos; at = nul + 1)
        messages.push_back(boost::json::parse(std::string_view(got).substr(at, nul - at)).as_object());
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0], (boost::json::object{{"id", 1}, {"method", "Runtime.evaluate"}, {"sessionId", "S1"},
                                                {"params", {{"expression", "say \"hi\"\n"}}}}));
    EXPECT_EQ(messages[1].at("id"), 2);
    EXPECT_EQ(messages[1].at("sessionId"), "S\"2");
    EXPECT_NE(got.find(R"("params":{"a": [1, 2.50]})"), std::string::npos) << "the params text goes as it was written";
    EXPECT_FALSE(messages[2].contains("sessionId"));
    EXPECT_EQ(messages[2].at("params").at("big").as_string().size(), big.size());
}

}  // namespace

// A call to a browser that has died fails; the write to its closed pipe does not end the process
// (each test runs in a process of its own, which starts with SIGPIPE's default action).
TEST(CdpPipe, ACallToABrowserThatDiedFailsWithoutEndingTheProcess) {
    BrowserEnds browser;
    auto failed = std::make_shared<std::atomic<bool>>(false);
    {
        webview::CdpPipe pipe(browser.to_browser[1], browser.from_browser[0],
                              [](const std::string&, const boost::json::object&, const std::string&) {}, [] {});
        ::close(browser.to_browser[0]);  // the browser is gone: nothing reads what we write
        browser.to_browser[0] = -1;
        pipe.send("Browser.getVersion", {}, {}, [failed](webview::Result<boost::json::object> r) {
            if (!r) *failed = true;
        });
        EXPECT_TRUE(failed->load()) << "the call fails at once";
        pipe.close();
    }
}
