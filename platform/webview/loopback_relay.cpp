#include "platform/webview/loopback_relay.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/log.hpp"

namespace webview {

namespace {

namespace wlog = base::log;
constexpr std::string_view kRelayLogTarget = "webview::relay";
constexpr std::size_t token_bytes = 16;
constexpr std::size_t max_head = 16 * 1024;
// Served connections (a live token seen) and connections still sending their first request head
// are counted apart, so peers that only connect cannot take the places of the browser's fetches.
constexpr std::size_t max_connections = 128;
constexpr std::size_t max_waiting = 256;
// A new connection must ask soon; the browser keeps served connections for reuse, and those are
// closed after a longer silence.
constexpr int first_request_ms = 2'000;
constexpr int idle_ms = 30'000;
constexpr int send_stall_ms = 60'000;

std::string_view reason_phrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 206: return "Partial Content";
        case 300: return "Multiple Choices";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 416: return "Range Not Satisfiable";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 507: return "Insufficient Storage";
        default: return {};
    }
}

bool token_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Equal without an early exit, so the time taken says nothing about how much of a guess was right.
bool same_token(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

Result<std::string> fresh_token() {
    unsigned char raw[token_bytes];
    std::size_t got = 0;
    while (got < sizeof raw) {
        ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return base::failf("no random token: {}", std::strerror(errno));
        }
        got += static_cast<std::size_t>(n);
    }
    std::string out;
    for (unsigned char b : raw) out += fmt::format("{:02x}", b);
    return out;
}

// Waits until `fd` is ready for `events` or `ms` pass; false on time-out, error or `wake`.
bool wait_fd(int fd, short events, int ms) {
    pollfd p{fd, events, 0};
    for (;;) {
        int r = ::poll(&p, 1, ms);
        if (r < 0 && errno == EINTR) continue;
        return r > 0 && (p.revents & events);
    }
}

bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_fd(fd, POLLOUT, send_stall_ms)) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

enum class FileSend { Sent, Failed, Unsupported };

// `length` bytes of `file` from `offset`, moved by the kernel from the file to the socket. A file
// that ends early fails like a lost peer; one the kernel cannot send from, before any byte went,
// is left to be read.
FileSend send_file(int fd, int file, std::uint64_t offset, std::uint64_t length) {
    auto at = static_cast<off_t>(offset);
    for (std::uint64_t left = length; left > 0;) {
        ssize_t n = ::sendfile(fd, file, &at, static_cast<std::size_t>(std::min<std::uint64_t>(left, 1u << 30)));
        if (n > 0) {
            left -= static_cast<std::uint64_t>(n);
            continue;
        }
        if (n == 0) return FileSend::Failed;
        if (errno == EINTR) continue;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_fd(fd, POLLOUT, send_stall_ms)) continue;
        if ((errno == EINVAL || errno == ENOSYS || errno == ESPIPE) && left == length) return FileSend::Unsupported;
        return FileSend::Failed;
    }
    return FileSend::Sent;
}

}  // namespace

struct LoopbackRelay::Connection {
    int fd = -1;
    std::thread thread;
    bool done = false;     // guarded by the relay's mutex
    bool served = false;   // a live token was seen; guarded by the relay's mutex
};

// The owner of the peer's end of a loopback TCP connection, asked of the kernel's socket
// diagnostics by the exact address pair.
std::optional<std::uint32_t> diag_peer_uid(const sockaddr_in& peer, std::uint16_t port) {
    int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return std::nullopt;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } ask{};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST;
    ask.request.sdiag_family = AF_INET;
    ask.request.sdiag_protocol = IPPROTO_TCP;
    ask.request.idiag_states = ~0u;
    ask.request.id.idiag_sport = peer.sin_port;
    ask.request.id.idiag_dport = htons(port);
    ask.request.id.idiag_src[0] = peer.sin_addr.s_addr;
    ask.request.id.idiag_dst[0] = htonl(INADDR_LOOPBACK);
    ask.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    std::optional<std::uint32_t> uid;
    alignas(nlmsghdr) char reply[1024];
    if (::sendto(fd, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
            static_cast<ssize_t>(sizeof ask) &&
        wait_fd(fd, POLLIN, 1000)) {
        ssize_t n = ::recv(fd, reply, sizeof reply, 0);
        const auto* h = reinterpret_cast<const nlmsghdr*>(reply);
        if (n >= static_cast<ssize_t>(NLMSG_LENGTH(sizeof(inet_diag_msg))) && NLMSG_OK(h, static_cast<unsigned>(n)) &&
            h->nlmsg_type == SOCK_DIAG_BY_FAMILY)
            uid = static_cast<const inet_diag_msg*>(NLMSG_DATA(h))->idiag_uid;
    }
    ::close(fd);
    return uid;
}

// The same from the kernel's table of TCP sockets, where the diagnostics are not built in.
std::optional<std::uint32_t> table_peer_uid(const sockaddr_in& peer, std::uint16_t port) {
    const std::string local = fmt::format("{:08X}:{:04X}", peer.sin_addr.s_addr, ntohs(peer.sin_port));
    const std::string remote = fmt::format("{:08X}:{:04X}", htonl(INADDR_LOOPBACK), port);
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
        // "sl local rem st tx:rx tr:when retrnsmt uid ..."
        std::string_view rest(line);
        std::string_view fields[8];
        std::size_t count = 0;
        while (count < 8) {
            auto from = rest.find_first_not_of(' ');
            if (from == std::string_view::npos) break;
            rest.remove_prefix(from);
            auto to = rest.find(' ');
            fields[count++] = rest.substr(0, to);
            rest.remove_prefix(to == std::string_view::npos ? rest.size() : to);
        }
        if (count < 8 || fields[1] != local || fields[2] != remote) continue;
        std::uint32_t uid = 0;
        auto [ptr, ec] = std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), uid);
        if (ec == std::errc()) return uid;
    }
    return std::nullopt;
}

std::optional<std::uint32_t> LoopbackRelay::peer_uid(const sockaddr_in& peer, std::uint16_t port) {
    if (auto uid = diag_peer_uid(peer, port)) return uid;
    return table_peer_uid(peer, port);
}

Result<std::unique_ptr<LoopbackRelay>> LoopbackRelay::start(std::chrono::milliseconds ttl) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return base::failf("relay socket: {}", std::strerror(errno));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        auto e = base::failf("relay listen on 127.0.0.1: {}", std::strerror(errno));
        ::close(fd);
        return std::unexpected(e.error());
    }
    std::unique_ptr<LoopbackRelay> relay(new LoopbackRelay(fd, ntohs(a.sin_port), ttl));
    if (pipe2(relay->wake_, O_CLOEXEC | O_NONBLOCK) != 0) return base::fail("relay wake pipe failed");
    relay->acceptor_ = std::thread([r = relay.get()] { r->accept_loop(); });
    wlog::debug(kRelayLogTarget, "relay listening on 127.0.0.1:{}", relay->port_);
    return relay;
}

LoopbackRelay::LoopbackRelay(int listen_fd, std::uint16_t port, std::chrono::milliseconds ttl)
    : listen_fd_(listen_fd), port_(port), prefix_(fmt::format("http://127.0.0.1:{}/", port)), ttl_(ttl) {}

LoopbackRelay::~LoopbackRelay() {
    std::list<std::shared_ptr<Connection>> connections;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (auto& c : connections_) ::shutdown(c->fd, SHUT_RDWR);
    }
    if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
    if (acceptor_.joinable()) acceptor_.join();
    {
        std::lock_guard lock(mutex_);
        connections.swap(connections_);
        offers_.clear();
    }
    for (auto& c : connections) {
        if (c->thread.joinable()) c->thread.join();
        ::close(c->fd);
    }
    ::close(listen_fd_);
    for (int fd : wake_)
        if (fd >= 0) ::close(fd);
}

bool LoopbackRelay::can_carry(int status, const Headers& headers) {
    // 1xx, 204 and 304 have no body; a status without a known phrase stays with the other path.
    if (reason_phrase(status).empty() || status == 204 || status == 304) return false;
    for (auto& h : headers) {
        if (h.name.empty() || !std::all_of(h.name.begin(), h.name.end(), token_char)) return false;
        if (h.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) return false;
        for (std::string_view framing : {"Transfer-Encoding", "Connection", "Keep-Alive", "Upgrade", "Trailer"})
            if (base::ascii_iequals(h.name, framing)) return false;
    }
    return true;
}

Result<std::string> LoopbackRelay::offer(Answer answer) {
    if (!can_carry(answer.status, answer.headers)) return base::fail("the answer cannot travel as HTTP");
    auto token = fresh_token();
    if (!token) return std::unexpected(token.error());
    bool has_length = false;
    for (auto& h : answer.headers) has_length = has_length || base::ascii_iequals(h.name, "Content-Length");
    if (!has_length) answer.headers.push_back({"Content-Length", std::to_string(answer.length)});
    std::lock_guard lock(mutex_);
    if (stopping_) return base::fail("the relay is stopping");
    auto now = std::chrono::steady_clock::now();
    expire_locked(now);
    offers_.push_back({*token, now + ttl_, std::move(answer)});
    return prefix_ + *token;
}

void LoopbackRelay::revoke(const std::string& url) {
    if (!owns(url)) return;
    auto token = std::string_view(url).substr(prefix_.size());
    std::optional<Answer> dropped = take(token);  // released outside the lock
}

bool LoopbackRelay::owns(std::string_view url) const { return url.starts_with(prefix_); }

std::size_t LoopbackRelay::pending() {
    std::lock_guard lock(mutex_);
    expire_locked(std::chrono::steady_clock::now());
    return offers_.size();
}

std::optional<LoopbackRelay::Answer> LoopbackRelay::take(std::string_view token) {
    auto offer = take_offer(token);
    if (!offer) return std::nullopt;
    return std::move(offer->answer);
}

std::optional<LoopbackRelay::Offer> LoopbackRelay::take_offer(std::string_view token) {
    std::lock_guard lock(mutex_);
    auto now = std::chrono::steady_clock::now();
    expire_locked(now);
    // Every live token is compared in full, whatever matches.
    auto found = offers_.end();
    for (auto it = offers_.begin(); it != offers_.end(); ++it)
        if (same_token(it->token, token)) found = it;
    if (found == offers_.end()) return std::nullopt;
    Offer taken = std::move(*found);
    offers_.erase(found);
    return taken;
}

void LoopbackRelay::expire_locked(std::chrono::steady_clock::time_point now) {
    std::erase_if(offers_, [now](const Offer& o) { return o.deadline <= now; });
}

void LoopbackRelay::reap_locked() {
    for (auto it = connections_.begin(); it != connections_.end();) {
        if (!(*it)->done) {
            ++it;
            continue;
        }
        (*it)->thread.join();
        ::close((*it)->fd);
        it = connections_.erase(it);
    }
}

void LoopbackRelay::accept_loop() {
    for (;;) {
        pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        int r = ::poll(p, 2, 1000);
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            expire_locked(std::chrono::steady_clock::now());
            reap_locked();
        }
        if (r <= 0 || !(p[0].revents & POLLIN)) continue;
        sockaddr_in peer{};
        socklen_t peer_len = sizeof peer;
        // Non-blocking, so a peer that stops reading stalls a send only as long as `send_stall_ms`.
        int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) continue;
        // Any local user can reach the port; only this user's processes (the browser) are served.
        const auto uid = peer_uid(peer, port_);
        if (!uid || *uid != static_cast<std::uint32_t>(::geteuid())) {
            wlog::debug(kRelayLogTarget, "relay refused a peer of another user (uid {})",
                        uid ? std::to_string(*uid) : std::string("unknown"));
            ::close(fd);
            continue;
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::lock_guard lock(mutex_);
        const auto waiting = static_cast<std::size_t>(
            std::count_if(connections_.begin(), connections_.end(), [](const auto& c) { return !c->served; }));
        if (stopping_ || waiting >= max_waiting) {
            ::close(fd);
            continue;
        }
        auto c = std::make_shared<Connection>();
        c->fd = fd;
        connections_.push_back(c);
        c->thread = std::thread([this, c] {
            serve(c);
            ::shutdown(c->fd, SHUT_RDWR);
            std::lock_guard lock2(mutex_);
            c->done = true;
        });
    }
}

bool LoopbackRelay::claim_slot(const std::shared_ptr<Connection>& c) {
    std::lock_guard lock(mutex_);
    const auto served = static_cast<std::size_t>(
        std::count_if(connections_.begin(), connections_.end(), [](const auto& k) { return k->served && !k->done; }));
    if (served >= max_connections) return false;
    c->served = true;
    return true;
}

// Answers requests on one connection while each carries a live token; anything else closes it.
void LoopbackRelay::serve(const std::shared_ptr<Connection>& c) {
    std::string in;
    char buf[4096];
    std::vector<char> body_buf;  // made on the first body that is read, not sent from its file
    for (bool served = false;; served = true) {
        std::size_t end;
        while ((end = in.find("\r\n\r\n")) == std::string::npos) {
            if (in.size() > max_head || !wait_fd(c->fd, POLLIN, served ? idle_ms : first_request_ms)) return;
            ssize_t n = ::recv(c->fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) return;
            in.append(buf, static_cast<std::size_t>(n));
        }
        std::string_view head(in.data(), end);
        // "GET /TOKEN HTTP/1.1"
        auto line_end = head.find("\r\n");
        std::string_view line = head.substr(0, line_end);
        auto sp1 = line.find(' '), sp2 = line.rfind(' ');
        if (sp1 == std::string_view::npos || sp2 <= sp1) return;
        bool head_only = line.substr(0, sp1) == "HEAD";
        std::string_view path = line.substr(sp1 + 1, sp2 - sp1 - 1);
        if (line.substr(sp2 + 1) != "HTTP/1.1" || path.size() != 1 + 2 * token_bytes || path[0] != '/') return;
        bool closing = false, has_body = false;
        std::optional<std::uint64_t> body_length;
        for (std::size_t at = line_end; at != std::string_view::npos && at < head.size();) {
            auto next = head.find("\r\n", at + 2);
            auto field = head.substr(at + 2, next == std::string_view::npos ? std::string_view::npos : next - at - 2);
            at = next;
            auto colon = field.find(':');
            if (colon == std::string_view::npos) return;
            auto name = field.substr(0, colon);
            auto value = field.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            if (base::ascii_iequals(name, "Connection") && base::ascii_iequals(value, "close")) closing = true;
            if (base::ascii_iequals(name, "Content-Length")) {
                std::uint64_t n = 0;
                auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
                if (ec == std::errc() && ptr == value.data() + value.size()) body_length = n;
                else has_body = true;
            }
            if (base::ascii_iequals(name, "Transfer-Encoding")) has_body = true;
        }
        // A continued POST (a page's call) brings its small body along: it is read and dropped,
        // since closing over unread bytes resets the connection and can cut the answer. Other
        // bodies are never read; the connection ends after the answer instead.
        const std::uint64_t drop = !has_body && body_length && *body_length <= max_request_body ? *body_length : 0;
        if (has_body || (body_length && *body_length > max_request_body)) closing = true;
        auto offer = take_offer(path.substr(1));
        if (!offer) {
            wlog::debug(kRelayLogTarget, "relay refused a request without a live token");
            return;
        }
        if (!served && !claim_slot(c)) {
            // The offer stays for a connection that finds a place.
            wlog::debug(kRelayLogTarget, "relay refused a request over {} served connections", max_connections);
            std::lock_guard lock(mutex_);
            offers_.push_back(std::move(*offer));
            return;
        }
        std::optional<Answer> answer(std::move(offer->answer));
        in.erase(0, end + 4);  // `head` and its views end here
        while (in.size() < drop) {
            if (!wait_fd(c->fd, POLLIN, first_request_ms)) return;
            ssize_t n = ::recv(c->fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) return;
            in.append(buf, static_cast<std::size_t>(n));
        }
        in.erase(0, static_cast<std::size_t>(drop));
        std::string out = fmt::format("HTTP/1.1 {} {}\r\n", answer->status, reason_phrase(answer->status));
        for (auto& h : answer->headers) out += fmt::format("{}: {}\r\n", h.name, h.value);
        out += "\r\n";
        if (!send_all(c->fd, out)) return;
        if (!head_only) {
            std::uint64_t left = answer->length;
            // A span of a file goes from the file by the kernel, with no copy through this process.
            if (auto span = answer->body ? answer->body->file_span() : std::nullopt; span && left > 0) {
                switch (send_file(c->fd, span->fd, span->offset, left)) {
                    case FileSend::Sent: left = 0; break;
                    case FileSend::Failed: return;  // the browser sees the cut
                    case FileSend::Unsupported: break;
                }
            }
            if (left > 0 && body_buf.empty()) body_buf.resize(1 << 20);
            while (left > 0) {
                std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, body_buf.size()));
                std::size_t got = answer->body ? answer->body->read(body_buf.data(), want) : 0;
                // A source that ends early cannot fill the promised length: the browser sees the cut.
                if (got == 0) return;
                if (!send_all(c->fd, std::string_view(body_buf.data(), got))) return;
                left -= got;
            }
        }
        if (closing) return;
    }
}

}  // namespace webview
