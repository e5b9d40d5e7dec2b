// The control pipe's line protocol against its real socket, with a dispatcher double: framing,
// replies, ids copied unchanged, pushed events, and who may connect.
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "app/control/control_server.hpp"
#include "app/startup/runtime.hpp"
#include "platform/win/named_pipe.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/test_runtime.hpp"

namespace {

namespace ctl = tirvane_wallpaper_lib::control;
namespace tw = tirvane_wallpaper_lib;
namespace json = boost::json;
using wallpaper_core::async::Task;
using Reply = base::Result<json::value>;

// SetUp serves this name for the fixture's tests. The test for a second server reuses it to
// collide, while tests that need their own limits start one more server under another name.
constexpr const char* kTestPipe = "tw-ctl-test";

// ---- framing, without a socket

struct FramingCase {
    // Each piece goes into its own feed() call, so a case can split a line across two reads. The
    // failure message prints pieces[0], so a case needs at least one piece, even an empty one.
    std::vector<std::string> pieces;
    // Whether finish() is called after the last piece. Only then does a tail without a line feed
    // count as a line: "ab", "c\nd" gives "abc" alone while the stream is open, and "abc", "d"
    // once it has ended.
    bool end;
    std::vector<std::string> lines;
};

// A carriage return is dropped only as part of the line ending, and only one of them: "a\r\r\n"
// keeps one, and "x\r" at the end of the stream keeps its own because no line feed follows. Two
// bare line feeds are two empty lines, but an empty stream has none.
TEST(ControlFraming, LinesEndAtLineFeedWithOneCarriageReturnDropped) {
    const FramingCase cases[] = {
        {{"a\nb\n"}, false, {"a", "b"}},
        {{"a\r\nb\r\n"}, false, {"a", "b"}},
        {{"a\r\r\n"}, false, {"a\r"}},
        {{"ab", "c\nd"}, false, {"abc"}},
        {{"ab", "c\nd"}, true, {"abc", "d"}},
        {{"\n\n"}, true, {"", ""}},
        {{"x\r"}, true, {"x\r"}},
        {{""}, true, {}},
    };
    for (const auto& c : cases) {
        ctl::LineFramer framer;
        for (const auto& p : c.pieces) framer.feed(p);
        if (c.end) framer.finish();
        std::vector<std::string> got;
        // The loop consumes the first result that is not a line, so the check below asks once more
        // and proves that NeedMore or End is repeated, not reported a single time.
        for (auto n = framer.next(); n.kind == ctl::LineFramer::Kind::Line; n = framer.next()) got.push_back(n.line);
        EXPECT_EQ(got, c.lines) << "pieces[0]=" << c.pieces[0] << " end=" << c.end;
        EXPECT_EQ(framer.next().kind, c.end ? ctl::LineFramer::Kind::End : ctl::LineFramer::Kind::NeedMore);
    }
}

// The cap counts the bytes before the line feed. With a cap of 8, "12345678" passes, while 5 + 4 =
// 9 bytes are refused without waiting for a line feed. After the refusal the framer yields End
// even when a good line follows, so a caller cannot pick up the stream in the middle. A line that
// arrives whole in one feed gets no exception.
TEST(ControlFraming, ALineAboveTheCapIsRefusedOnceAndEndsTheStream) {
    ctl::LineFramer ok(8);
    ok.feed("12345678\n");
    EXPECT_EQ(ok.next().line, "12345678");

    ctl::LineFramer growing(8);
    growing.feed("12345");
    EXPECT_EQ(growing.next().kind, ctl::LineFramer::Kind::NeedMore);
    growing.feed("6789");
    EXPECT_EQ(growing.next().kind, ctl::LineFramer::Kind::TooLong);
    growing.feed("\nnext\n");
    EXPECT_EQ(growing.next().kind, ctl::LineFramer::Kind::End);

    ctl::LineFramer whole(8);
    whole.feed("123456789\nnext\n");
    EXPECT_EQ(whole.next().kind, ctl::LineFramer::Kind::TooLong);
}

// A carriage return counts as blank too, as the second input shows.
TEST(ControlFraming, BlankLinesAreSpacesAndTabsOnly) {
    EXPECT_TRUE(ctl::is_blank_line(""));
    EXPECT_TRUE(ctl::is_blank_line("  \t \r"));
    EXPECT_FALSE(ctl::is_blank_line(" x "));
}

// The reply functions get the parsed value, not the text, so the exact spelling has to survive
// parsing and writing. Boost.JSON's own serializer would write 1.5 as 1.5E0, and 1.0 must not
// shrink to 1. 18446744073709551615 is the largest unsigned 64-bit number, which a double could
// not hold exactly.
TEST(ControlReplies, IdsComeBackExactlyAsSent) {
    const char* ids[] = {"1.5", "1.0", "-7", "18446744073709551615", R"("a")", "[1,[2],{}]", R"({"k":[1,"x"],"b":null})",
                         "null"};
    for (const char* id : ids) {
        auto v = json::parse(id);
        EXPECT_EQ(ctl::result_reply(v, true), std::string(R"({"id":)") + id + R"(,"result":true})");
        EXPECT_EQ(ctl::error_reply(v, "no"), std::string(R"({"id":)") + id + R"(,"error":"no"})");
    }
    // A reply without a known id still carries the key, as null, and quotes inside the message are
    // escaped.
    EXPECT_EQ(ctl::error_reply(std::nullopt, "bad \"x\""), R"({"id":null,"error":"bad \"x\""})");
    EXPECT_EQ(ctl::event_line({"playing-status-changed", nullptr}), R"({"event":"playing-status-changed","data":null})");
    EXPECT_EQ(ctl::event_line({"e", json::object{{"percent", 12.5}}}), R"({"event":"e","data":{"percent":12.5}})");
}

// Reading a request never fails on valid JSON of the wrong shape. A method that is not a string,
// or a request that is not an object, yields an empty method name, which the dispatcher then
// answers as unknown. Extra keys such as "x" are ignored.
TEST(ControlReplies, RequestFieldsWithTheirFallbacks) {
    auto r = ctl::read_request(json::parse(R"({"id":{"a":1},"method":"m","params":[1],"x":2})"));
    EXPECT_EQ(r.id, json::parse(R"({"a":1})"));
    EXPECT_EQ(r.method, "m");
    EXPECT_EQ(r.params, json::parse("[1]"));
    auto bare = ctl::read_request(json::parse(R"({"method":5})"));
    // A missing id is an empty optional here and becomes null only when the reply is written.
    EXPECT_FALSE(bare.id);
    EXPECT_EQ(bare.method, "");
    EXPECT_TRUE(bare.params.is_null());
    EXPECT_EQ(ctl::read_request(json::parse("[1,2,3]")).method, "");
}

// ---- the server on its socket

// A blocking client of the test's socket.
class RawClient {
public:
    // Connecting only needs a place in the server's backlog, so connected() does not show that the
    // server has accepted this client or will keep it. A failure is recorded rather than reported,
    // since some tests expect it.
    explicit RawClient(const std::filesystem::path& socket_path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, socket_path.c_str());
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~RawClient() { close(); }
    bool connected() const { return connected_; }
    int fd() const { return fd_; }
    // Resetting fd_ makes a second call harmless. Without it the destructor would close the same
    // number again after an explicit close(), and by then the server, which shares this process,
    // could own that descriptor.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Ends the input only: the server sees the end of the stream while its replies can still be
    // read here.
    void half_close() { ::shutdown(fd_, SHUT_WR); }
    // Repeats until partial writes add up to the whole text. The server may close in the middle,
    // so MSG_NOSIGNAL turns that into false instead of a signal that would kill the test program.
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    // The next line without its "\n"; none at the end of the stream or after `timeout`.
    std::optional<std::string> line(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        // One deadline covers the whole call, so a server that sends a few bytes at a time cannot
        // stretch the wait.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // The buffer is searched before the socket, because one recv can bring several lines
            // and the rest must serve later calls without waiting for new data.
            if (auto pos = buffer_.find('\n'); pos != std::string::npos) {
                std::string out = buffer_.substr(0, pos);
                buffer_.erase(0, pos + 1);
                return out;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            // A timeout leaves eof_ unset, which is how closed_by_server() tells a silent server
            // from a closed connection.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char buf[65536];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            // An orderly end and a receive error such as a reset both count as closed. An
            // unfinished line stays in buffer_ and is not returned.
            if (n <= 0) {
                eof_ = true;
                return std::nullopt;
            }
            buffer_.append(buf, static_cast<std::size_t>(n));
        }
    }
    // True when the server closed the connection (nothing more to read) within `timeout`.
    bool closed_by_server(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        // Any further line makes the answer false, so this also checks that nothing was sent
        // before the close.
        auto extra = line(timeout);
        return !extra && eof_;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
    bool eof_ = false;
    std::string buffer_;
};

// Counts finished "slow" calls. It is atomic because the methods run on the program's runtime
// while the test thread reads it.
std::atomic<int> slow_done{0};

// What the "later" method's after-reply action saw: whether the client could already read its
// reply (1) or not (0); -1 until it ran.
std::atomic<int> later_saw_reply{-1};
// The client socket that the action looks at. The test sets it before sending the request; poll
// ignores a negative descriptor, so the default would be recorded as 0.
std::atomic<int> later_client_fd{-1};

// Hub, method and params are taken by value so that they live in the coroutine's frame across the
// sleep in "slow". `after` refers to the caller's slot, which has to outlive the call. Names match
// exactly: "Echo" and the empty name both end in the unknown method error.
Task<Reply> fake_method(std::shared_ptr<tw::EventHub> hub, std::string method, json::value params,
                        ctl::AfterReply& after) {
    if (method == "echo") co_return params;
    if (method == "later") {
        after = [] {
            // A timeout of 0 only looks and does not wait, and poll takes no bytes, so the reply
            // is still there for the test to read.
            pollfd p{later_client_fd.load(), POLLIN, 0};
            later_saw_reply = ::poll(&p, 1, 0) == 1 ? 1 : 0;
        };
        co_return json::value("soon");
    }
    if (method == "fail") co_return base::fail("boom");
    if (method == "flood") {
        // More events than the hub holds while this request runs.
        for (int i = 0; i < 300; ++i) tw::publish_event(*hub, "n", json::value(i));
        co_return json::value(true);
    }
    if (method == "slow") {
        // Events published while a request runs wait for its reply.
        tw::publish_event(*hub, "during", json::value(1));
        // Suspends the request, leaving the server time in which it could wrongly push the event
        // before the reply.
        co_await wallpaper_core::async::sleep_for(std::chrono::milliseconds(300));
        ++slow_done;
        co_return json::value("slow done");
    }
    co_return base::fail(fmt::format("unknown method: {}", method));
}

// The server runs on the program's own runtime, as in the program: the hub's receivers wake
// their tasks there, so no task is left on a runtime that a test has already ended.
struct ControlServer : ::testing::Test {
    // The socket lies below this folder, so the home has to exist before SetUp starts the server.
    tw_test::TempHome home;
    // Shared with the dispatcher and the server, which run detached and may still hold it after
    // the fixture is gone.
    std::shared_ptr<tw::EventHub> hub = std::make_shared<tw::EventHub>();
    // For a coroutine that a test itself waits on, such as the refused second server. start() does
    // not use it.
    tw_test::TestRuntime rt;
    std::filesystem::path socket_path;

    void SetUp() override { socket_path = start(kTestPipe, {}); }

    // One more server of the fake methods; its socket, once it takes clients.
    std::filesystem::path start(const char* name, ctl::ServerLimits limits) {
        // Blocks start() until the server reports that it is listening, so a client that connects
        // afterwards cannot come too early.
        std::promise<void> listening;
        auto ready = listening.get_future();
        auto dispatch = [hub = hub](std::string m, json::value p, ctl::AfterReply& after) {
            return fake_method(hub, std::move(m), std::move(p), after);
        };
        // Detached means that the server's result is dropped: one that cannot start shows up here
        // only as the wait below running out.
        boost::asio::co_spawn(
            tw::app_runtime().io,
            ctl::serve_control_pipe(name, hub, dispatch, [&listening] { listening.set_value(); }, limits),
            boost::asio::detached);
        EXPECT_EQ(ready.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        return *win::pipe_socket_path(name);
    }
};

// Waits until the server has read every byte `fd` sent.
bool all_read_by_peer(int fd) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        int unread = 0;
        // For a Unix socket this covers what the peer has not yet taken from its receive queue, so
        // 0 means that the server itself now holds the bytes.
        if (::ioctl(fd, SIOCOUTQ, &unread) != 0) return false;
        if (unread == 0) return true;
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Calls the predicate at least once and then about every 10 ms, so it must bear being repeated.
// The limit is checked between calls and does not cut a slow predicate short.
template <class Pred>
bool eventually(Pred pred) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

TEST_F(ControlServer, RepliesInOrderOneLinePerRequestLine) {
    RawClient c(socket_path);
    ASSERT_TRUE(c.connected());
    // Eleven lines go out at once and nine replies are due, since the empty line and the one of
    // blanks get none. A client may thus send ahead without waiting, and the order of the replies
    // tells it which is which.
    ASSERT_TRUE(c.send(R"({"id":1,"method":"echo","params":{"a":[1,2]}})" "\r\n"
                       "\n"
                       "   \t\n"
                       "hello\n"
                       "[1,2,3]\n"
                       R"({"id":1.5,"method":"fail"})" "\n"
                       R"({"id" : 123456789012345678901234567890,"method":"echo","params":1})" "\n"
                       R"({"id":1,"x":"\"id\":2","id":-1e30,"method":"fail"})" "\n"
                       R"({"id":{"k":[1]},"method":"Echo"})" "\n"
                       R"({"method":"echo"})" "\n"
                       R"({"id":"last","method":"echo","params":7})"));
    c.half_close();  // the last line has no "\n": the end of the stream ends it
    // In the request with two "id" keys the last one wins, giving -1e30, and the text "id":2
    // inside a string is not mistaken for a key.
    const char* expected[] = {
        R"({"id":1,"result":{"a":[1,2]}})",
        R"({"id":null,"error":"bad request: expected value at line 1 column 1"})",
        R"({"id":null,"error":"unknown method: "})",
        R"({"id":1.5,"error":"boom"})",
        // Numbers beyond 64 bits come back as written, never as a float.
        R"({"id":123456789012345678901234567890,"result":1})",
        R"({"id":-1e30,"error":"boom"})",
        R"({"id":{"k":[1]},"error":"unknown method: Echo"})",
        R"({"id":null,"result":null})",
        R"({"id":"last","result":7})",
    };
    for (const char* e : expected) {
        auto got = c.line();
        ASSERT_TRUE(got) << "no reply for " << e;
        // The words of the parse error are not compared in full, only the prefix and the position,
        // which are what must hold.
        if (std::string_view(e).find("bad request") != std::string_view::npos) {
            EXPECT_TRUE(got->starts_with(R"({"id":null,"error":"bad request: )")) << *got;
            EXPECT_NE(got->find("line 1 column 1"), std::string::npos) << *got;
        } else {
            EXPECT_EQ(*got, e);
        }
    }
    EXPECT_TRUE(c.closed_by_server());
}

// Replies far larger than the socket holds come whole and in order: the part that did not fit at
// once is written after it.
TEST_F(ControlServer, RepliesLargerThanTheSocketHoldsArriveWhole) {
    RawClient c(socket_path);
    // Each text is 3 MiB of one letter, 'a' to 'c', so bytes left over from one reply would show
    // in the next. The request has to stay below kMaxRequestLine.
    for (int i = 0; i < 3; ++i) {
        const std::string text(3u << 20, static_cast<char>('a' + i));
        ASSERT_TRUE(c.send(fmt::format(R"({{"id":{},"method":"echo","params":"{}"}})", i, text) + "\n"));
        auto got = c.line(std::chrono::seconds(30));
        ASSERT_TRUE(got) << "reply " << i;
        EXPECT_EQ(*got, fmt::format(R"({{"id":{},"result":"{}"}})", i, text));
    }
}

TEST_F(ControlServer, EventsArePushedBetweenRepliesAndWaitForARunningRequest) {
    RawClient c(socket_path);
    // The round trip proves that the server has taken this client on. An event published before
    // that could be missed.
    ASSERT_TRUE(c.send(R"({"id":1,"method":"echo","params":0})" "\n"));
    ASSERT_EQ(c.line(), R"({"id":1,"result":0})");  // subscribed by now
    tw::publish_event(*hub, "download-status-changed", json::object{{"id", "x"}});
    EXPECT_EQ(c.line(), R"({"event":"download-status-changed","data":{"id":"x"}})");

    // Both requests are sent together, so the third is already waiting when "slow" ends and
    // competes with the held event for the next line.
    ASSERT_TRUE(c.send(R"({"id":2,"method":"slow"})" "\n" R"({"id":3,"method":"echo","params":3})" "\n"));
    EXPECT_EQ(c.line(), R"({"id":2,"result":"slow done"})");
    // After the slow reply: its event and the next reply, in either order.
    std::vector<std::string> rest{*c.line(), *c.line()};
    // Sorting removes the permitted difference in order: the event line sorts before the one
    // starting with "id".
    std::sort(rest.begin(), rest.end());
    EXPECT_EQ(rest, (std::vector<std::string>{R"({"event":"during","data":1})", R"({"id":3,"result":3})"}));
}

TEST_F(ControlServer, AClientThatFellBehindLosesItsOldestEventsOnly) {
    tw_test::LogCapture logs;
    // The lag line checked at the end needs the debug level. The level is global, so it is put
    // back once the events are in.
    base::log::set_max_level(base::log::Level::Debug);
    RawClient c(socket_path);
    ASSERT_TRUE(c.send(R"({"id":1,"method":"echo","params":0})" "\n"));
    ASSERT_EQ(c.line(), R"({"id":1,"result":0})");
    ASSERT_TRUE(c.send(R"({"id":2,"method":"flood"})" "\n"));
    EXPECT_EQ(c.line(), R"({"id":2,"result":true})");
    std::vector<std::int64_t> got;
    // The newest event is never the one dropped, so 299 is certain to arrive and can end the loop.
    while (got.empty() || got.back() != 299) {
        auto l = c.line();
        ASSERT_TRUE(l) << "events stopped after " << got.size();
        got.push_back(json::parse(*l).at("data").as_int64());
    }
    base::log::set_max_level(base::log::Level::Info);
    // At most the hub's 256 slots plus the one already taken, in order, ending with the last.
    EXPECT_LE(got.size(), 257u);
    EXPECT_GE(got.size(), 256u);
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
    // 300 events less 256 slots leaves 44 overwritten, so the last 256 received are 44 to 299. A
    // 257th, if there is one, stands in front and was taken before the flood overran the hub.
    EXPECT_EQ(got[got.size() - 256], 44);
    bool lag_logged = false;
    // The number in the message is left open, since 43 or 44 events are lost depending on whether
    // one had already been taken.
    for (const auto& m : logs.messages()) lag_logged |= m.starts_with("control client lagged ") && m.ends_with(" events");
    EXPECT_TRUE(lag_logged);
}

TEST_F(ControlServer, InvalidUtf8EndsOnlyThatConnection) {
    RawClient bad(socket_path);
    RawClient good(socket_path);
    // The byte 0xff occurs nowhere in UTF-8. The connection ends without an error reply, unlike
    // broken JSON, which is answered and lets the client go on.
    ASSERT_TRUE(bad.send("{\"method\":\"echo\",\"params\":\"\xff\"}\n"));
    EXPECT_TRUE(bad.closed_by_server());
    ASSERT_TRUE(good.send(R"({"id":9,"method":"echo","params":true})" "\n"));
    EXPECT_EQ(good.line(), R"({"id":9,"result":true})");
}

TEST_F(ControlServer, AClientGoneBeforeItsReplyLeavesTheServerServing) {
    // The counter outlives a single test and the event test also runs "slow", so counting starts
    // afresh here.
    slow_done = 0;
    for (int i = 0; i < 3; ++i) {
        RawClient gone(socket_path);
        ASSERT_TRUE(gone.send(R"({"id":1,"method":"slow"})" "\n"));
        gone.close();  // the reply then goes to a closed socket: EPIPE, never SIGPIPE
    }
    RawClient empty(socket_path);  // connects and leaves at once
    empty.close();
    // The replies then go to the closed sockets, right after the methods end.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (slow_done < 3 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // All three methods ran to their end although their clients had left: a disconnect does not
    // cancel a running request.
    ASSERT_EQ(slow_done, 3);
    RawClient next(socket_path);
    ASSERT_TRUE(next.send(R"({"id":2,"method":"echo","params":"still here"})" "\n"));
    EXPECT_EQ(next.line(), R"({"id":2,"result":"still here"})");
}

TEST_F(ControlServer, AnOverLongLineIsRefusedAndTheConnectionClosed) {
    RawClient c(socket_path);
    // One byte over the cap and no line feed. The refusal can come only after the last byte has
    // been read, so the send completes before the server closes.
    std::string big(ctl::kMaxRequestLine + 1, 'x');
    ASSERT_TRUE(c.send(big));
    EXPECT_EQ(c.line(), R"({"id":null,"error":"bad request: line too long"})");
    EXPECT_TRUE(c.closed_by_server());
}

// What a method leaves for after its reply (the quit) runs once the reply can be read.
TEST_F(ControlServer, TheAfterReplyActionRunsOnceTheReplyIsWritten) {
    RawClient c(socket_path);
    ASSERT_TRUE(c.connected());
    later_saw_reply = -1;
    later_client_fd = c.fd();
    ASSERT_TRUE(c.send(R"({"id":3,"method":"later"})" "\n"));
    // The reply is deliberately left unread until the action has run. Reading it first would empty
    // the socket, and the action would record 0.
    ASSERT_TRUE(eventually([] { return later_saw_reply.load() != -1; }));
    EXPECT_EQ(later_saw_reply.load(), 1) << "the reply was readable when the action ran";
    EXPECT_EQ(c.line(), R"({"id":3,"result":"soon"})");
}

TEST_F(ControlServer, TheSocketIsOwnerOnly) {
    // lstat does not follow links, so the socket file itself is checked. Linux asks for write
    // permission to connect, which 0600 leaves to the owner, and the 0700 folder keeps others from
    // reaching the file at all.
    struct stat st {};
    ASSERT_EQ(::lstat(socket_path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::lstat(socket_path.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(ControlServer, ASecondServerOfTheSameNameFailsAndTheFirstServesOn) {
    // The run returns because the name is taken, so this dispatcher is never asked. The failed
    // start must also leave the first server's socket file in place, which the client below proves
    // by connecting through it.
    auto second = rt.run(ctl::serve_control_pipe(kTestPipe, hub, [](std::string, json::value, ctl::AfterReply&) -> Task<Reply> {
        co_return json::value(nullptr);
    }));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "pipe is in use");
    RawClient c(socket_path);
    ASSERT_TRUE(c.send(R"({"id":1,"method":"echo","params":1})" "\n"));
    EXPECT_EQ(c.line(), R"({"id":1,"result":1})");
}

TEST_F(ControlServer, ClientsOverTheConnectionLimitAreClosedAndAFreedPlaceIsTakenAgain) {
    const auto path = start("tw-ctl-few", {.max_connections = 3});
    std::vector<std::unique_ptr<RawClient>> held;
    // The round trip makes sure that each client really holds one of the three places before the
    // fourth one tries.
    for (int i = 0; i < 3; ++i) {
        held.push_back(std::make_unique<RawClient>(path));
        ASSERT_TRUE(held.back()->send(R"({"id":1,"method":"echo","params":1})" "\n"));
        ASSERT_EQ(held.back()->line(), R"({"id":1,"result":1})");
    }
    // Its connect succeeds through the backlog; the refusal is a close without any reply.
    RawClient over(path);
    EXPECT_TRUE(over.closed_by_server());
    held.front()->close();
    // The place comes free once the server has seen the close.
    std::optional<std::string> reply;
    // Each try needs a new connection, because a refused one stays closed. The client is destroyed
    // on return and gives its own place back.
    ASSERT_TRUE(eventually([&] {
        RawClient next(path);
        if (!next.send(R"({"id":2,"method":"echo","params":2})" "\n")) return false;
        reply = next.line(std::chrono::seconds(1));
        return reply.has_value();
    }));
    EXPECT_EQ(reply, R"({"id":2,"result":2})");
    // The two clients that stayed must not have been disturbed by the refusal or by the change of
    // places.
    for (std::size_t i = 1; i < held.size(); ++i) {
        ASSERT_TRUE(held[i]->send(R"({"id":3,"method":"echo","params":3})" "\n"));
        EXPECT_EQ(held[i]->line(), R"({"id":3,"result":3})");
    }
}

TEST_F(ControlServer, UnreadInputOfAllClientsIsBoundedAndTheClientOverItAloneIsRefused) {
    // The budget is 256 KiB for all clients together. The first holds about 200 KiB in an
    // unfinished line, so the second one's 100 KiB would make 300 and is refused, although it
    // would fit alone.
    const auto path = start("tw-ctl-budget", {.max_pending_input = 256 << 10});
    RawClient first(path);
    const std::string head = R"({"id":1,"method":"echo","params":")";
    const std::string text(200 << 10, 'a');
    ASSERT_TRUE(first.send(head + text));
    // Without this wait the second client's bytes could be counted first, and the refusal might
    // hit the wrong client.
    ASSERT_TRUE(all_read_by_peer(first.fd()));

    RawClient second(path);
    (void)second.send(std::string(100 << 10, 'b'));  // the server may close before it has all
    EXPECT_EQ(second.line(), R"({"id":null,"error":"bad request: too much unread input"})");
    EXPECT_TRUE(second.closed_by_server());

    // The first client's line is whole and answered; what it held is given back.
    ASSERT_TRUE(first.send("\"}\n"));
    auto reply = first.line();
    ASSERT_TRUE(reply);
    EXPECT_EQ(json::parse(*reply).at("result").as_string(), text);
    RawClient third(path);
    // 150 KiB fits only if the first client's 200 were given back on its reply: together they
    // would be 350.
    const std::string smaller(150 << 10, 'c');
    ASSERT_TRUE(third.send(head + smaller + "\"}\n"));
    reply = third.line();
    ASSERT_TRUE(reply);
    EXPECT_EQ(json::parse(*reply).at("result").as_string(), smaller);
}

TEST_F(ControlServer, AcceptWithoutFileDescriptorsIsLoggedOnceAndRetriedUntilItWorks) {
    tw_test::LogCapture logs;
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    std::size_t open_now = 0;
    // Counts the descriptors now in use, including the one that this listing itself holds open.
    for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) open_now += e.is_symlink() ? 1 : 0;
    rlimit low = saved;
    // Only the soft limit is lowered, so it can be raised again afterwards. Client and server
    // share the process and each accepted connection takes two descriptors, so 16 spare ones run
    // out well before 40 clients.
    low.rlim_cur = open_now + 16;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    // Clients take the descriptors the server needs for accepting; later ones wait in the backlog.
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 40; ++i) {
        clients.push_back(std::make_unique<RawClient>(socket_path));
        // Once the limit is hit, a client gets no socket of its own and is dropped again.
        if (!clients.back()->connected()) clients.pop_back();
    }
    const bool logged = eventually([&] {
        return logs.contains("control pipe cannot take a client: Too many open files");
    });
    // The limit is restored before the result is asserted, since a failed assertion would
    // otherwise leave the whole test program short of descriptors.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    clients.clear();
    ASSERT_TRUE(logged);
    RawClient next(socket_path);
    ASSERT_TRUE(next.send(R"({"id":1,"method":"echo","params":"back"})" "\n"));
    EXPECT_EQ(next.line(), R"({"id":1,"result":"back"})");
    // The server kept failing while the limit was low, yet one warning is all it may write.
    std::size_t warnings = 0;
    for (const auto& m : logs.messages()) warnings += m.starts_with("control pipe cannot take a client") ? 1 : 0;
    EXPECT_EQ(warnings, 1u);
}

// What a client running as `nobody` reads after sending a request: the exit code is 0 when it
// got a reply, 1 when the server closed on it, 2 when it could not connect at all.
int nobody_client(const std::filesystem::path& socket_path) {
    // The child leaves through _exit on each path, so it never returns into the test framework or
    // runs its cleanup. Code 3 means that it could not change user, 4 that nothing happened within
    // ten seconds; the parent returns -1 if a signal ended the child.
    pid_t pid = ::fork();
    if (pid == 0) {
        // The group comes first: after giving up root the process may no longer change it.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, socket_path.c_str());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(2);
        const char req[] = "{\"id\":1,\"method\":\"echo\",\"params\":1}\n";
        (void)::send(fd, req, sizeof req - 1, MSG_NOSIGNAL);
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) ::_exit(4);
        char buf[256];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        ::_exit(n > 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(ControlServer, AnotherUserCannotReachTheServer) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    // The private folder stops another user before the socket.
    EXPECT_EQ(nobody_client(socket_path), 2);
    // Even with the way there and the socket opened up, the server closes a peer of another
    // uid unread.
    std::vector<std::pair<std::filesystem::path, mode_t>> opened;
    // Walks from the socket's folder up to and including the temporary home. Reaching a file needs
    // search permission on each folder along the way, so 0011 adds just that, and the old modes
    // are kept to be put back.
    for (auto dir = socket_path.parent_path(); dir != home.root().parent_path(); dir = dir.parent_path()) {
        struct stat st {};
        ASSERT_EQ(::stat(dir.c_str(), &st), 0);
        opened.emplace_back(dir, st.st_mode & 07777);
        ::chmod(dir.c_str(), (st.st_mode & 07777) | 0011);
    }
    ::chmod(socket_path.c_str(), 0666);
    // The connection now succeeds, so 1 shows that the refusal rests on the peer's uid and not on
    // file permissions.
    EXPECT_EQ(nobody_client(socket_path), 1);
    for (const auto& [dir, mode] : opened) ::chmod(dir.c_str(), mode);
    RawClient own(socket_path);
    ASSERT_TRUE(own.send(R"({"id":1,"method":"echo","params":1})" "\n"));
    EXPECT_EQ(own.line(), R"({"id":1,"result":1})");
}

}  // namespace
