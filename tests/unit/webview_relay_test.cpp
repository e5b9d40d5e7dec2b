// The loopback relay that carries large scheme bodies: what it serves, and everything it refuses.
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/webview/loopback_relay.hpp"
#include "tests/support/temp_home.hpp"

namespace {

using webview::LoopbackRelay;
using namespace std::chrono_literals;

// Byte i of the body is a function of i, so a lost, repeated or reordered piece shows.
char pattern(std::uint64_t i) { return static_cast<char>((i * 7 + i / 65521) & 0xff); }

// The optional flag is set while the body exists and cleared by its destructor, so a test that
// keeps a copy of the pointer can tell when the relay has let the body go.
class PatternBody : public webview::BodySource {
public:
    PatternBody(std::uint64_t n, std::shared_ptr<bool> alive = {}) : size_(n), alive_(std::move(alive)) {
        if (alive_) *alive_ = true;
    }
    ~PatternBody() override {
        if (alive_) *alive_ = false;
    }
    std::uint64_t size() const override { return size_; }
    std::size_t read(char* buf, std::size_t n) override {
        // The request is cut to what is left, so a body of 10 bytes read with a buffer of 4 gives
        // 4, 4, 2 and then 0, which is the end of the body.
        n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - at_));
        for (std::size_t k = 0; k < n; ++k) buf[k] = pattern(at_ + k);
        at_ += n;
        return n;
    }

private:
    std::uint64_t size_, at_ = 0;
    std::shared_ptr<bool> alive_;
};

// A body that names a file span to send from. Its own reads give the pattern from `offset` (the
// bytes the span should hold) or, when `readable` is false, nothing at all, so a body that
// arrives whole shows it went straight from the file.
class SpanBody : public webview::BodySource {
public:
    // `offset` is a position in the file and `n` the length of the span. The descriptor is
    // borrowed: this class does not close it, so the file or pipe has to stay open until the relay
    // has sent the answer.
    SpanBody(int fd, std::uint64_t offset, std::uint64_t n, bool readable)
        : fd_(fd), at_(offset), size_(n), readable_(readable) {}
    std::uint64_t size() const override { return size_; }
    std::size_t read(char* buf, std::size_t n) override {
        if (!readable_) return 0;
        n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - done_));
        for (std::size_t k = 0; k < n; ++k) buf[k] = pattern(at_ + done_ + k);
        done_ += n;
        return n;
    }
    // The span starts after what read() has already given out. With offset 77 and 1000 bytes read
    // it names position 1077, so a sender may change from reading to the file without repeating
    // bytes.
    std::optional<FileSpan> file_span() const override { return FileSpan{fd_, at_ + done_}; }

private:
    int fd_;
    std::uint64_t at_, size_, done_ = 0;
    bool readable_;
};

// A file of `n` bytes of the pattern, open for reading.
class PatternFile {
public:
    explicit PatternFile(std::uint64_t n) {
        std::string bytes(n, '\0');
        for (std::uint64_t i = 0; i < n; ++i) bytes[i] = pattern(i);
        tw_test::write_file(dir_ / "body", bytes);
        fd_ = ::open((dir_ / "body").c_str(), O_RDONLY | O_CLOEXEC);
    }
    ~PatternFile() { ::close(fd_); }
    int fd() const { return fd_; }

private:
    tw_test::TempDir dir_{"tw-relay-file"};
    int fd_ = -1;
};

// A client connection to 127.0.0.1 (or another loopback address) that sends raw text.
class Client {
public:
    // A failed connection is recorded, not reported as a test failure, because one test expects
    // the refusal. The others have to check connected() or see it in what they read.
    explicit Client(std::uint16_t port, const char* address = "127.0.0.1") {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, address, &a.sin_addr);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Client() { close(fd_); }
    bool connected() const { return connected_; }
    // MSG_NOSIGNAL turns a write to a connection the relay has closed into an error return;
    // without it SIGPIPE would end the whole test program. A failed ASSERT leaves just this
    // function, so the calling test goes on.
    void send_text(std::string_view s) { ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), (ssize_t)s.size()); }
    void get(std::string_view path, std::string_view method = "GET") {
        send_text(std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }
    // Reads until the server closes or `count` bytes arrived (0: until close); false on time-out.
    bool read(std::string& out, std::size_t count = 0, std::chrono::milliseconds limit = 20s) {
        // One deadline covers the whole call. Each poll gets what is left of it, so a server that
        // sends a byte now and then cannot stretch the wait.
        auto end = std::chrono::steady_clock::now() + limit;
        std::vector<char> buf(1 << 20);
        while (count == 0 || out.size() < count) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            // With a count, no more than the missing bytes are taken, so the next answer on a kept
            // connection stays in the socket for head(). What `out` already holds counts towards
            // the total, which is why callers clear it between answers.
            ssize_t n = recv(fd_, buf.data(), count ? std::min(buf.size(), count - out.size()) : buf.size(), 0);
            // The end of the connection is the expected result when reading until close, but a
            // failure when a number of bytes was asked for. A reset counts as a close as well.
            if (n <= 0) return count == 0;
            out.append(buf.data(), static_cast<std::size_t>(n));
        }
        return true;
    }
    // Reads one answer's head (through the blank line).
    std::string head() {
        // One byte is taken at a time so that nothing of the body is swallowed with the head. If
        // the connection closes first, the result is what came until then, possibly empty.
        std::string h;
        char c;
        while (h.find("\r\n\r\n") == std::string::npos && recv(fd_, &c, 1, 0) == 1) h.push_back(c);
        return h;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

std::string path_of(const std::string& url) { return url.substr(url.find('/', std::strlen("http://"))); }

// An EXPECT does not stop the caller, so after a failed start the test receives a null pointer and
// has to assert on it before using the relay.
std::unique_ptr<LoopbackRelay> start_relay(std::chrono::milliseconds ttl = 20s) {
    auto r = LoopbackRelay::start(ttl);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? std::move(*r) : nullptr;
}

TEST(WebviewRelay, ServesAnOfferedAnswerWholeWithItsHeadersInOrder) {
    auto relay = start_relay();
    ASSERT_TRUE(relay);
    constexpr std::uint64_t size = 24u << 20;
    // The size and the range agree: 24 MiB is 25165824 bytes, and bytes 5 to 25165828 inclusive
    // are 25165828 - 5 + 1 = 25165824. The offer names no Content-Length, so the one expected at
    // the end of the head comes from the relay.
    auto url = relay->offer({206,
                             {{"Content-Type", "video/mp4"}, {"Access-Control-Allow-Origin", "*"}, {"Content-Range", "bytes 5-25165828/99999999"}},
                             std::make_shared<PatternBody>(size),
                             size});
    ASSERT_TRUE(url) << url.error().message();
    EXPECT_TRUE(url->starts_with("http://127.0.0.1:" + std::to_string(relay->port()) + "/"));
    EXPECT_TRUE(relay->owns(*url));
    // 128 bits are 32 hex digits, and the leading slash makes 33.
    EXPECT_EQ(path_of(*url).size(), 33u) << "a 128-bit token in hex";

    Client c(relay->port());
    ASSERT_TRUE(c.connected());
    c.get(path_of(*url));
    EXPECT_EQ(c.head(), "HTTP/1.1 206 Partial Content\r\nContent-Type: video/mp4\r\nAccess-Control-Allow-Origin: *\r\n"
                        "Content-Range: bytes 5-25165828/99999999\r\nContent-Length: 25165824\r\n\r\n");
    std::string body;
    ASSERT_TRUE(c.read(body, size));
    ASSERT_EQ(body.size(), size);
    std::uint64_t bad = 0;
    for (std::uint64_t i = 0; i < size; ++i) bad += body[i] != pattern(i);
    EXPECT_EQ(bad, 0u) << "every byte arrives once, in order";
    // The offer is gone once it has been served, since a token is good for one request.
    EXPECT_EQ(relay->pending(), 0u);
}

TEST(WebviewRelay, AnswersSeveralOffersOnOneKeptConnectionAndHeadWithoutBody) {
    auto relay = start_relay();
    ASSERT_TRUE(relay);
    // This offer brings its own Content-Length. The head expected below holds it once, so the
    // relay must not add a second one.
    auto first = relay->offer({200, {{"Content-Length", "5"}}, std::make_shared<PatternBody>(5), 5});
    auto second = relay->offer({404, {{"Content-Type", "text/plain"}}, std::make_shared<PatternBody>(3), 3});
    auto third = relay->offer({200, {}, std::make_shared<PatternBody>(1000), 1000});
    ASSERT_TRUE(first && second && third);
    EXPECT_NE(*first, *second);
    Client c(relay->port());
    c.get(path_of(*first));
    EXPECT_EQ(c.head(), "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
    std::string body;
    ASSERT_TRUE(c.read(body, 5));
    c.get(path_of(*second));
    EXPECT_EQ(c.head(), "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\n");
    body.clear();
    ASSERT_TRUE(c.read(body, 3));
    EXPECT_EQ(body, std::string({pattern(0), pattern(1), pattern(2)}));
    // The answer to HEAD still names the 1000 bytes a GET would have had, but none may follow. The
    // next request goes out on the same connection, so stray body bytes would end up in `body`
    // below.
    c.get(path_of(*third), "HEAD");
    EXPECT_EQ(c.head(), "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
    body.clear();
    c.get("/" + std::string(32, '0'));  // no such token: closed, no body of the HEAD in between
    EXPECT_TRUE(c.read(body));
    EXPECT_EQ(body, "");
}

// A page's call continued to the relay arrives as a POST with its small body: the body is read
// and dropped, so the answer arrives whole and the connection serves the next request. A body
// above the limit is not read; that connection ends after its answer.
// A span of a file goes from the file itself, exact from its offset, one answer after another on
// a kept connection; a span the kernel cannot send from is read like any body.
TEST(WebviewRelay, SendsFileSpansStraightFromTheFile) {
    auto relay = start_relay();
    ASSERT_TRUE(relay);
    // The offset is deliberately not on a page or block boundary. The part that is sent has
    // 25165824 - 5000003 = 20165821 bytes and ends at the end of the file.
    constexpr std::uint64_t size = 24u << 20, offset = 5'000'003, length = size - offset;
    PatternFile file(size);
    ASSERT_GE(file.fd(), 0);
    // A pipe has no file positions to send from. Nothing is written to it, so the bytes the client
    // receives can come just from the body's own read().
    int unseekable[2];
    ASSERT_EQ(pipe2(unseekable, O_CLOEXEC), 0);
    // `false` makes read() give nothing, so these two offers can arrive whole just by way of the
    // file descriptor.
    auto whole = relay->offer({200, {}, std::make_shared<SpanBody>(file.fd(), 0, size, false), size});
    auto part = relay->offer({206, {}, std::make_shared<SpanBody>(file.fd(), offset, length, false), length});
    auto piped = relay->offer({200, {}, std::make_shared<SpanBody>(unseekable[0], 77, 300000, true), 300000});
    ASSERT_TRUE(whole && part && piped);
    Client c(relay->port());
    struct Case {
        const std::string& url;
        std::uint64_t first, length;
    } cases[] = {{*whole, 0, size}, {*part, offset, length}, {*piped, 77, 300000}};
    for (auto& k : cases) {
        SCOPED_TRACE(k.first);
        c.get(path_of(k.url));
        EXPECT_TRUE(c.head().ends_with("Content-Length: " + std::to_string(k.length) + "\r\n\r\n"));
        std::string body;
        ASSERT_TRUE(c.read(body, k.length));
        std::uint64_t bad = 0;
        // The expected pattern starts at the span's own offset: byte 0 of the second answer is
        // pattern(5000003), and byte 0 of the piped one is pattern(77).
        for (std::uint64_t i = 0; i < body.size(); ++i) bad += body[i] != pattern(k.first + i);
        EXPECT_EQ(bad, 0u) << "every byte arrives once, in order";
    }
    ::close(unseekable[0]);
    ::close(unseekable[1]);
}

// A body that ends before its promised length, read or sent from a file, ends the connection
// after what there was: the browser sees the answer cut, never a padded one.
TEST(WebviewRelay, ABodyThatEndsEarlyIsCut) {
    auto relay = start_relay();
    ASSERT_TRUE(relay);
    PatternFile file(1000);
    ASSERT_GE(file.fd(), 0);
    struct Case {
        const char* what;
        std::shared_ptr<webview::BodySource> body;
    } cases[] = {
        {"a source that runs dry", std::make_shared<PatternBody>(1000)},
        {"a file shorter than its span", std::make_shared<SpanBody>(file.fd(), 0, 1000, false)},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.what);
        // Both bodies hold 1000 bytes while the offer promises 300000. The head goes out before
        // the shortage can show, so closing the connection is the one way left to tell the client.
        auto url = relay->offer({200, {}, k.body, 300000});
        ASSERT_TRUE(url);
        Client c(relay->port());
        c.get(path_of(*url));
        EXPECT_EQ(c.head(), "HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n");
        std::string body;
        // Without a count, read() succeeds when the relay closes and fails on a time-out, so a
        // relay that kept waiting for the missing 299000 bytes would fail here.
        EXPECT_TRUE(c.read(body)) << "closed";
        ASSERT_EQ(body.size(), 1000u);
        for (std::uint64_t i = 0; i < body.size(); ++i) ASSERT_EQ(body[i], pattern(i)) << i;
    }
}

TEST(WebviewRelay, ReadsASmallRequestBodyAndKeepsTheConnection) {
    auto relay = start_relay();
    ASSERT_TRUE(relay);
    auto first = relay->offer({200, {}, std::make_shared<PatternBody>(300000), 300000});
    auto second = relay->offer({200, {}, std::make_shared<PatternBody>(10), 10});
    auto third = relay->offer({200, {}, std::make_shared<PatternBody>(10), 10});
    ASSERT_TRUE(first && second && third);
    Client c(relay->port());
    const std::string args = "{\"name\":\"a\"}";
    // The body in two pieces: the head may be read before the rest of it has come.
    c.send_text("POST " + path_of(*first) + " HTTP/1.1\r\nContent-Length: " + std::to_string(args.size()) +
                "\r\n\r\n" + args.substr(0, 4));
    c.send_text(args.substr(4));
    EXPECT_EQ(c.head(), "HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n");
    std::string body;
    ASSERT_TRUE(c.read(body, 300000));
    std::size_t bad = 0;
    for (std::size_t i = 0; i < body.size(); ++i) bad += body[i] != pattern(i);
    EXPECT_EQ(bad, 0u);
    // If part of the POST body were left in the connection, it would stand in front of this GET
    // and spoil the request line.
    c.get(path_of(*second));
    EXPECT_EQ(c.head(), "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n") << "the body was not read as a request";
    body.clear();
    ASSERT_TRUE(c.read(body, 10));

    Client big(relay->port());
    // One byte above the limit is the smallest body the relay will not read. The client sends the
    // head alone, so an answer also shows that the relay does not wait for that body.
    const std::string large(LoopbackRelay::max_request_body + 1, 'x');
    big.send_text("POST " + path_of(*third) + " HTTP/1.1\r\nContent-Length: " + std::to_string(large.size()) +
                  "\r\n\r\n");
    EXPECT_EQ(big.head(), "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n");
    body.clear();
    EXPECT_TRUE(big.read(body)) << "closed after the answer";
    EXPECT_EQ(body.size(), 10u);
}

// Every request that does not carry a live token gets the connection closed with nothing sent.
// The live token sits on a relay of its own with a long life, so a slow machine working through
// the cases never sees it expire.
TEST(WebviewRelay, ClosesEveryRequestWithoutALiveToken) {
    // The short life lets one offer expire within the test. The cases on this relay need dead
    // tokens, while those built around the live token go to the other one.
    auto relay = start_relay(300ms);
    auto lasting = start_relay(60s);
    ASSERT_TRUE(relay && lasting);
    auto used = relay->offer({200, {}, std::make_shared<PatternBody>(10), 10});
    auto expired = relay->offer({200, {}, std::make_shared<PatternBody>(10), 10});
    ASSERT_TRUE(used && expired);
    {
        Client c(relay->port());
        c.get(path_of(*used));
        EXPECT_EQ(c.head(), "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n");
        std::string body;
        ASSERT_TRUE(c.read(body, 10));  // its one good use
    }
    // Twice the 300 ms life, so the second offer has expired by the time it is asked for.
    std::this_thread::sleep_for(600ms);
    auto live = lasting->offer({200, {}, std::make_shared<PatternBody>(10), 10});
    ASSERT_TRUE(live);
    std::string token = path_of(*live).substr(1);
    std::string guessed = token;
    // The last digit becomes '1' if it was '0' and '0' otherwise. The guess therefore always
    // differs from the token yet keeps its length and stays valid hex, so it has to fail on the
    // lookup and not on its form.
    guessed.back() = guessed.back() == '0' ? '1' : '0';
    const auto short_lived = relay->port(), long_lived = lasting->port();
    struct Case {
        const char* what;
        std::uint16_t port;
        std::string request;
    } cases[] = {
        {"a token already used", short_lived, "GET " + path_of(*used) + " HTTP/1.1\r\n\r\n"},
        {"an expired token", short_lived, "GET " + path_of(*expired) + " HTTP/1.1\r\n\r\n"},
        {"a guessed token one digit off", long_lived, "GET /" + guessed + " HTTP/1.1\r\n\r\n"},
        {"no token", long_lived, "GET / HTTP/1.1\r\n\r\n"},
        {"a file path", long_lived, "GET /etc/passwd HTTP/1.1\r\n\r\n"},
        {"the token with more after it", long_lived, "GET /" + token + "/x HTTP/1.1\r\n\r\n"},
        {"the token with a query", long_lived, "GET /" + token + "?a HTTP/1.1\r\n\r\n"},
        {"HTTP/1.0", long_lived, "GET /" + token + " HTTP/1.0\r\n\r\n"},
        {"no HTTP at all", long_lived, std::string(100, 'z') + "\r\n\r\n"},
        {"a head without an end", long_lived, std::string(20000, 'a')},
    };
    // Each case has a connection of its own because the relay is expected to close it. read()
    // without a count then tells a close from a connection that is merely silent.
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        Client client(c.port);
        ASSERT_TRUE(client.connected());
        client.send_text(c.request);
        std::string got;
        EXPECT_TRUE(client.read(got)) << "the connection is closed";
        EXPECT_EQ(got, "") << "nothing is served";
    }
    // Several cases carry the right token in a malformed request. The token must be used up by a
    // proper request alone, and the fetch below shows that it still works.
    EXPECT_EQ(lasting->pending(), 1u) << "the refused requests did not use up the live token";
    Client c(lasting->port());
    c.get(path_of(*live));
    EXPECT_EQ(c.head(), "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n");
}

TEST(WebviewRelay, ClosesAPeerThatConnectsAndSaysNothing) {
    auto relay = start_relay();
    ASSERT_TRUE(relay);
    Client idle(relay->port());
    ASSERT_TRUE(idle.connected());
    std::string got;
    // A time-out makes read() return false, so this passes just when the relay itself closes
    // within 15 seconds.
    EXPECT_TRUE(idle.read(got, 0, 15s)) << "closed well before a kept connection's idle time";
    EXPECT_EQ(got, "");
}

TEST(WebviewRelay, ListensOnlyOn127001) {
    auto relay = start_relay();
    ASSERT_TRUE(relay);
    Client elsewhere(relay->port(), "127.0.0.2");
    EXPECT_FALSE(elsewhere.connected());
}

TEST(WebviewRelay, ReleasesTheBodyOfARevokedOrExpiredOffer) {
    auto relay = start_relay(200ms);
    ASSERT_TRUE(relay);
    auto revoked_alive = std::make_shared<bool>(false), expired_alive = std::make_shared<bool>(false);
    // The test keeps the flag but no pointer to the body, so the relay's release of its own
    // pointer destroys the body and clears the flag.
    auto revoked = relay->offer({200, {}, std::make_shared<PatternBody>(10, revoked_alive), 10});
    auto expired = relay->offer({200, {}, std::make_shared<PatternBody>(10, expired_alive), 10});
    ASSERT_TRUE(revoked && expired);
    EXPECT_TRUE(*revoked_alive && *expired_alive);
    relay->revoke(*revoked);
    // Revoking releases the body before the call returns; there is no wait for the sweep here.
    EXPECT_FALSE(*revoked_alive);
    // The wait has to cover the 200 ms life plus one full sweep interval.
    std::this_thread::sleep_for(1500ms);  // the relay sweeps expired offers about once a second
    EXPECT_FALSE(*expired_alive);
    EXPECT_EQ(relay->pending(), 0u);
    Client c(relay->port());
    c.get(path_of(*revoked));
    std::string got;
    EXPECT_TRUE(c.read(got));
    EXPECT_EQ(got, "");
}

TEST(WebviewRelay, RefusesAnswersThatCannotTravelUnchanged) {
    struct Case {
        const char* what;
        int status;
        webview::Headers headers;
        bool carried;
    } cases[] = {
        {"plain", 200, {{"Content-Type", "text/plain"}, {"X-A", "1"}}, true},
        {"a value with a line break", 200, {{"X-A", "1\r\nSet-Cookie: a=b"}}, false},
        {"a value with a bare line feed", 200, {{"X-A", "1\nX-B: 2"}}, false},
        {"a name with a space", 200, {{"X A", "1"}}, false},
        {"an empty name", 200, {{"", "1"}}, false},
        {"the handler's own framing", 200, {{"Transfer-Encoding", "chunked"}}, false},
        {"a connection header", 200, {{"connection", "close"}}, false},
        {"no content", 204, {}, false},
        {"not modified", 304, {}, false},
        {"an unusual status", 299, {}, false},
    };
    auto relay = start_relay();
    ASSERT_TRUE(relay);
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The check made beforehand and the offer itself must agree, so that a caller who asked
        // can_carry() first is not surprised by a refused offer.
        EXPECT_EQ(LoopbackRelay::can_carry(c.status, c.headers), c.carried);
        EXPECT_EQ(relay->offer({c.status, c.headers, std::make_shared<PatternBody>(1), 1}).has_value(), c.carried);
    }
}

}  // namespace

// ---- peers of another user

// A child process running as `nobody` that opens `count` connections to `port`, sends `request`
// on the first, writes to `report` how many bytes came back (as one byte, 255 for more), and
// holds every connection until the write end of `hold` is closed.
pid_t nobody_peer(std::uint16_t port, int count, const std::string& request, const int (&report)[2],
                  const int (&hold)[2]) {
    // The parent returns at once with the child's id, or -1 if the fork failed. The child must
    // leave through _exit, since returning would run the rest of the test program a second time.
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::close(report[0]);
    ::close(hold[1]);
    // The group goes first: after setuid the process is no longer root and may not change its
    // group. Status 3 tells the test that the change of user failed.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) fds.push_back(fd);
    }
    unsigned char got = 0;
    if (!fds.empty() && !request.empty()) {
        (void)::send(fds[0], request.data(), request.size(), MSG_NOSIGNAL);
        char buf[4096];
        pollfd p{fds[0], POLLIN, 0};
        std::size_t total = 0;
        // The loop ends when the relay closes the connection or when nothing arrives for 10
        // seconds; both leave the count of bytes received so far.
        while (::poll(&p, 1, 10000) > 0) {
            ssize_t n = ::recv(fds[0], buf, sizeof buf, 0);
            if (n <= 0) break;
            total += static_cast<std::size_t>(n);
        }
        // Without the cap a count of 256 would wrap to 0 and look like a refused request.
        got = static_cast<unsigned char>(std::min<std::size_t>(total, 255));
    }
    (void)!::write(report[1], &got, 1);
    // Nothing is written to this pipe: the read returns when its last write end closes. The child
    // closed its own copy at the start for that reason; otherwise it would wait for itself.
    char c;
    (void)!::read(hold[0], &c, 1);
    ::_exit(0);
}

// The child's exit status; a child still there after the deadline is killed.
int end_child(pid_t pid) {
    int status = 0;
    const auto until = std::chrono::steady_clock::now() + 10s;
    // With WNOHANG, 0 means that the child is still running, so the loop polls every 10 ms until
    // it ends or the deadline passes.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(10ms);
    }
    // A child ended by a signal has no exit status and gives -1, as does one that had to be
    // killed.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Lets the child go and ends it, also when an assertion leaves the test early.
struct HeldChild {
    pid_t pid = -1;
    int hold_write = -1;
    HeldChild() = default;
    HeldChild(pid_t p, int h) : pid(p), hold_write(h) {}
    // A copy would close the same descriptor twice and wait for the same child twice.
    HeldChild(const HeldChild&) = delete;
    HeldChild& operator=(const HeldChild&) = delete;
    int release() {
        // Covers an object without a child, a failed fork (-1) and a second call.
        if (pid <= 0) return -1;
        ::close(hold_write);
        // The pipe is closed before the wait because the child stays blocked on it until then; the
        // other order would run into the deadline. Setting pid to -1 lets the destructor follow an
        // explicit release without doing anything.
        return end_child(std::exchange(pid, -1));
    }
    ~HeldChild() { release(); }
};

TEST(WebviewRelay, APeerOfAnotherUserIsRefusedEvenWithALiveTokenAndCannotCrowdOutTheBrowser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    auto relay = start_relay(60s);
    ASSERT_TRUE(relay);
    auto stolen = relay->offer({200, {}, std::make_shared<PatternBody>(10), 10});
    ASSERT_TRUE(stolen);
    int report[2], hold[2];
    ASSERT_EQ(::pipe(report), 0);
    ASSERT_EQ(::pipe(hold), 0);
    // More connections than the relay has places, held open while the browser fetches.
    HeldChild child(nobody_peer(relay->port(), 300, "GET " + path_of(*stolen) + " HTTP/1.1\r\n\r\n", report, hold),
                    hold[1]);
    ::close(report[1]);
    ::close(hold[0]);
    // The start value differs from the expected 0, so a pass needs a byte that really came from
    // the child.
    unsigned char got = 99;
    pollfd p{report[0], POLLIN, 0};
    // The limit is longer than the child's own 10 second wait for an answer. If the child dies
    // early, its end of the pipe closes and the read below gets 0 bytes instead of 1.
    ASSERT_GT(::poll(&p, 1, 30000), 0);
    ASSERT_EQ(::read(report[0], &got, 1), 1);
    EXPECT_EQ(got, 0) << "the other user's request got nothing";
    EXPECT_EQ(relay->pending(), 1u) << "its token is still there for the browser";

    constexpr std::uint64_t size = 1u << 20;
    auto big = relay->offer({200, {}, std::make_shared<PatternBody>(size), size});
    ASSERT_TRUE(big);
    // The first fetch shows that the token survived the other user's attempt, the second that a 1
    // MiB body still gets through while the child holds its connections.
    for (const auto& url : {*stolen, *big}) {
        Client c(relay->port());
        ASSERT_TRUE(c.connected());
        c.get(path_of(url));
        EXPECT_TRUE(c.head().starts_with("HTTP/1.1 200 OK\r\n"));
        std::string body;
        const std::uint64_t want = url == *big ? size : 10;
        ASSERT_TRUE(c.read(body, want));
        EXPECT_EQ(body.size(), want);
    }
    ::close(report[0]);
    // Status 0 also confirms that the child did change its user; otherwise it would have ended
    // with 3.
    EXPECT_EQ(child.release(), 0);
}

TEST(WebviewRelay, ThePeerUidIsFoundByTheDiagnosticsAndByTheSocketTable) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    // The bind left the port at 0, so the kernel chose one, and this call reads it back.
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const std::uint16_t port = ntohs(a.sin_port);
    // Gives the accepted descriptor and the client's address and port, which are what the lookups
    // use to find the owner of the other end.
    auto accept_peer = [&] {
        sockaddr_in peer{};
        socklen_t n = sizeof peer;
        int fd = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &n);
        return std::pair{fd, peer};
    };
    struct Peer {
        std::uint32_t uid;
        sockaddr_in address;
    };
    std::vector<Peer> peers;
    Client own(port);
    ASSERT_TRUE(own.connected());
    // Accepted before the child is started, so that this address surely belongs to the test's own
    // connection.
    auto [own_fd, own_peer] = accept_peer();
    peers.push_back({static_cast<std::uint32_t>(::geteuid()), own_peer});
    int report[2] = {-1, -1}, hold[2] = {-1, -1};
    HeldChild child;
    int nobody_fd = -1;
    if (::geteuid() == 0) {
        ASSERT_EQ(::pipe(report), 0);
        ASSERT_EQ(::pipe(hold), 0);
        // An empty request makes the child connect, report 0 and hold on. The connection has to
        // stay open, because the lookups search among live ones.
        child.pid = nobody_peer(port, 1, "", report, hold);
        child.hold_write = hold[1];
        auto [fd, peer] = accept_peer();
        nobody_fd = fd;
        peers.push_back({65534u, peer});
    }
    using Lookup = std::optional<std::uint32_t> (*)(const sockaddr_in&, std::uint16_t);
    const std::pair<const char*, Lookup> lookups[] = {{"diagnostics", webview::diag_peer_uid},
                                                      {"socket table", webview::table_peer_uid}};
    for (const auto& [what, lookup] : lookups) {
        SCOPED_TRACE(what);
        for (const auto& peer : peers) EXPECT_EQ(lookup(peer.address, port), peer.uid);
        sockaddr_in nobody_there = own_peer;
        // Same address but a port from which no connection was made: both lookups must say that
        // they found nothing, not name some user.
        nobody_there.sin_port = htons(1);
        EXPECT_EQ(lookup(nobody_there, port), std::nullopt);
    }
    if (child.pid > 0) {
        EXPECT_EQ(child.release(), 0);
        // hold[1] is missing from the list because release() has already closed it.
        for (int fd : {report[0], report[1], hold[0], nobody_fd}) ::close(fd);
    }
    ::close(own_fd);
    ::close(listener);
}
