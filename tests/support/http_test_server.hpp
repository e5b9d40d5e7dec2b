#pragma once
// Loopback HTTP servers for tests of HTTP clients, and the test-only hooks that point a
// wallpaper_core::http::Client at them.
//
// HttpTestServer: plain HTTP/1.1 on 127.0.0.1 with a port of its own (ephemeral), one
// thread per connection, "Connection: close" after every answer. Each path (the request
// target without its query) is given a canned Response; unknown paths get 404. A Response
// can announce a length other than the body's (a short body), use chunked framing or no
// length at all (end by close), come in pieces with pauses between them (a slow stream),
// wait before its head, or stall after some body bytes (a read time-out). Stalls and pauses
// end early when the server is destroyed, so a test never waits for them. Every request is
// recorded (method, target, headers).
//
//   tw_test::HttpTestServer server;
//   server.serve("/app/stable.json", tw_test::HttpTestServer::text(R"({"version":"9.0.0"})"));
//   auto client = *wallpaper_core::http::Client::create({...});
//   wallpaper_core::http::ClientTestHooks::connect_to(client, {server.connect_to("updates.test")});
//   // http://updates.test/app/stable.json now reaches the server on loopback.
//
// HttpTestServer(Tls{names}) is the same server over TLS, with a self-signed certificate made
// for the names: every Response feature (slow pieces, stalls) works over https too.
//
// HttpsTestServer: TLS on 127.0.0.1, run by `openssl s_server -HTTP` with a self-signed
// certificate made for the given names; each file it serves is a raw HTTP response. Point
// the client's CA file at ca_file(): verification stays on.
//
// Test hosts should be names under ".test" (reserved, never resolvable), so a missing
// connect-to entry fails instead of reaching the network.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "core/http/client.hpp"

struct ssl_ctx_st;
struct ssl_st;

namespace wallpaper_core::http {
// Friend of Client; defined only here, in test code.
struct ClientTestHooks {
    // curl CONNECT_TO entries, "HOST:PORT:CONNECT-HOST:CONNECT-PORT".
    static void connect_to(Client& client, std::vector<std::string> entries) {
        client.connect_to_ = std::move(entries);
    }
    static void ca_file(Client& client, std::string path) { client.ca_file_ = std::move(path); }
};
}  // namespace wallpaper_core::http

namespace tw_test {

class HttpTestServer {
public:
    struct Response {
        int status = 200;
        std::string reason;  // empty: the standard phrase
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        enum class Framing { content_length, chunked, close } framing = Framing::content_length;
        std::optional<std::uint64_t> announced_length;  // Content-Length to send instead of the body's
        std::size_t piece_size = 0;                     // body in pieces of this size (0: one piece)
        std::chrono::milliseconds piece_delay{0};       // pause before every piece but the first
        std::chrono::milliseconds head_delay{0};        // pause before the head
        std::optional<std::size_t> stall_after;         // after this many body bytes ...
        std::chrono::milliseconds stall_for{0};         // ... send nothing for this long
    };

    struct Received {
        std::string method;
        std::string target;
        std::map<std::string, std::string> headers;  // names in lower case
    };

    static Response text(std::string body, int status = 200);
    static Response redirect(std::string location, int status = 302);

    struct Tls {
        std::vector<std::string> names{"updates.test"};
    };

    HttpTestServer();
    explicit HttpTestServer(Tls tls);  // https; point the client's CA file at ca_file()
    ~HttpTestServer();
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    std::uint16_t port() const { return port_; }
    const std::filesystem::path& ca_file() const { return cert_; }
    // "http://127.0.0.1:PORT" followed by `path`.
    std::string url(std::string_view path) const;
    // A CONNECT_TO entry sending `host`:`port` to this server.
    std::string connect_to(std::string_view host, int port = 80) const;

    void serve(std::string path, Response response);
    void serve(std::string path, std::function<Response(const Received&)> handler);

    std::vector<Received> requests() const;
    std::size_t request_count(std::string_view path) const;

private:
    void listen();
    void accept_loop();
    void handle(int fd);
    bool pause(std::chrono::milliseconds d);  // false when the server is stopping
    bool send_all(int fd, ssl_st* ssl, std::string_view data);

    int listen_fd_ = -1;
    ssl_ctx_st* tls_ = nullptr;  // set for https
    std::filesystem::path tls_dir_;
    std::filesystem::path cert_;
    std::uint16_t port_ = 0;
    std::thread acceptor_;

    mutable std::mutex mutex_;  // guards everything below
    std::condition_variable stopping_cv_;
    bool stopping_ = false;
    std::map<std::string, std::function<Response(const Received&)>> routes_;
    std::vector<Received> requests_;
    std::vector<int> open_fds_;
    std::vector<std::thread> workers_;
};

// The raw bytes of a response as HttpTestServer would send it (whole, no pauses).
std::string raw_response(const HttpTestServer::Response& response);

class HttpsTestServer {
public:
    explicit HttpsTestServer(std::vector<std::string> names = {"updates.test"});
    ~HttpsTestServer();
    HttpsTestServer(const HttpsTestServer&) = delete;
    HttpsTestServer& operator=(const HttpsTestServer&) = delete;

    std::uint16_t port() const { return port_; }
    const std::filesystem::path& ca_file() const { return cert_; }
    std::string connect_to(std::string_view host, int port = 443) const;

    // Serves `response` at "/" + name (a plain file name).
    void serve(const std::string& name, const HttpTestServer::Response& response);

private:
    void cleanup();
    std::filesystem::path dir_;
    std::filesystem::path cert_;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace tw_test
