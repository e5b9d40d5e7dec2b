#pragma once
// A private HTTP server on 127.0.0.1 that hands the browser the bodies of scheme answers.
//
// A fulfilled answer travels base64-encoded inside one DevTools message, which costs several
// times the body; a paused request continued to an address of this server instead reads the body
// over a socket at network speed. The server answers only what the layer offered: each offer gets
// an address with a fresh 128-bit token from the kernel's random source, good for one request and
// for a short time. A request without a live token gets its connection closed with nothing sent,
// and the server never reads anything of its own. Peers of another user are refused when they
// connect, and a connection takes one of the served places only once its token is checked. A body
// that is a span of a file is moved from the file to the socket by the kernel.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>

#include "platform/webview/webview.hpp"

namespace webview {

// The uid owning the peer end `peer` of a connection to 127.0.0.1:`port`: from the kernel's
// socket diagnostics, or from /proc/net/tcp where those are not built in; none when not found.
std::optional<std::uint32_t> diag_peer_uid(const sockaddr_in& peer, std::uint16_t port);
std::optional<std::uint32_t> table_peer_uid(const sockaddr_in& peer, std::uint16_t port);

class LoopbackRelay {
public:
    // One answer, sent as it is: the headers in their order, then `length` bytes of `body`.
    struct Answer {
        int status = 200;
        Headers headers;
        std::shared_ptr<BodySource> body;
        std::uint64_t length = 0;
    };

    // A request may bring a body up to this size (a page's call continued here); it is read and
    // dropped. A larger one ends its connection after the answer.
    static constexpr std::uint64_t max_request_body = 64 * 1024;

    // Listens on an ephemeral port of 127.0.0.1; offers expire `ttl` after they are made.
    static Result<std::unique_ptr<LoopbackRelay>> start(std::chrono::milliseconds ttl = std::chrono::seconds(20));
    ~LoopbackRelay();
    LoopbackRelay(const LoopbackRelay&) = delete;
    LoopbackRelay& operator=(const LoopbackRelay&) = delete;

    // Whether the answer can travel as HTTP/1.1 unchanged: a known status with a body, header
    // names and values without line breaks, and no framing headers of the handler's own.
    static bool can_carry(int status, const Headers& headers);
    // The one-time address of `answer`; fails when it cannot be carried or no token can be made.
    Result<std::string> offer(Answer answer);
    // Drops an offer nobody will fetch (its body is released now).
    void revoke(const std::string& url);
    // Whether `url` is one of this server's addresses.
    bool owns(std::string_view url) const;
    std::uint16_t port() const { return port_; }
    // Offers not yet fetched nor expired.
    std::size_t pending();

private:
    struct Offer {
        std::string token;
        std::chrono::steady_clock::time_point deadline;
        Answer answer;
    };
    struct Connection;

    LoopbackRelay(int listen_fd, std::uint16_t port, std::chrono::milliseconds ttl);
    void accept_loop();
    void serve(const std::shared_ptr<Connection>& c);
    bool claim_slot(const std::shared_ptr<Connection>& c);
    static std::optional<std::uint32_t> peer_uid(const sockaddr_in& peer, std::uint16_t port);
    std::optional<Answer> take(std::string_view token);
    std::optional<Offer> take_offer(std::string_view token);
    void expire_locked(std::chrono::steady_clock::time_point now);
    void reap_locked();

    int listen_fd_;
    int wake_[2] = {-1, -1};
    std::uint16_t port_;
    std::string prefix_;
    std::chrono::milliseconds ttl_;

    std::mutex mutex_;  // guards the fields below
    bool stopping_ = false;
    std::vector<Offer> offers_;
    std::list<std::shared_ptr<Connection>> connections_;
    std::thread acceptor_;
};

}  // namespace webview
