/*
 * Accepts loopback connections on one thread and serves each on a worker thread of its own.
 * Workers look up the path in tables that tests may fill while the server runs; one mutex guards
 * these tables and the worker list. The waits for connections and request bytes last at most 100
 * ms at a time, so the threads notice `stop_` and the destructor can join them.
 */
#include "tests/support/webview_http_server.hpp"

#include <cstdint>
#include <cstring>
#include <stdexcept>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tw_test {

LoopbackHttpServer::LoopbackHttpServer(int port) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    // Lets a new server bind a port on which a stopped server's old connections still linger in
    // TIME_WAIT.
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_fd_, 16) != 0)
        throw std::runtime_error("loopback server: bind failed");
    // With port 0 the kernel chooses during bind, so the real number has to be read back.
    socklen_t len = sizeof a;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
        while (!stop_) {
            pollfd p{listen_fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::lock_guard lock(mutex_);
            workers_.emplace_back([this, c] { serve(c); });
        }
    });
}

// The accept thread is joined first, so no worker can be added after the list is taken. The list
// is swapped out and the lock released before joining, because a worker may need the same mutex to
// finish its lookup; joining under the lock could deadlock.
LoopbackHttpServer::~LoopbackHttpServer() {
    stop_ = true;
    thread_.join();
    close(listen_fd_);
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        workers.swap(workers_);
    }
    for (auto& w : workers) w.join();
}

void LoopbackHttpServer::page(const std::string& path, std::string body, std::string type) {
    std::lock_guard lock(mutex_);
    pages_[path] = {std::move(body), std::move(type)};
}

void LoopbackHttpServer::generated(const std::string& path, std::size_t size) {
    std::lock_guard lock(mutex_);
    sizes_[path] = size;
}

void LoopbackHttpServer::serve(int fd) {
    std::string req;
    char buf[8192];
    while (!stop_) {
        // One request per connection turn; keep-alive is allowed.
        while (req.find("\r\n\r\n") == std::string::npos) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) {
                if (stop_) break;
                continue;
            }
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                close(fd);
                return;
            }
            req.append(buf, static_cast<std::size_t>(n));
        }
        if (stop_) break;
        auto end = req.find("\r\n\r\n");
        std::string head = req.substr(0, end);
        // Bytes after the blank line stay in `req`: they may begin the next request on this
        // connection, which the next turn then handles without waiting for more input.
        req.erase(0, end + 4);
        auto sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
        // For "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, which gives "/a?x=1"; dropping the
        // query leaves "/a" as the table key.
        std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
        if (auto q = path.find('?'); q != std::string::npos) path.resize(q);
        std::string body, type = "application/octet-stream";
        std::size_t generated = 0;
        bool found = false;
        {
            // The body is copied under the lock and sent after it is released, so a slow reader
            // does not hold up other workers. A path in both tables is answered from `pages_`.
            std::lock_guard lock(mutex_);
            if (auto it = pages_.find(path); it != pages_.end()) {
                body = it->second.first, type = it->second.second, found = true;
            } else if (auto g = sizes_.find(path); g != sizes_.end()) {
                generated = g->second, found = true;
            }
        }
        std::size_t length = generated ? generated : body.size();
        // The 9 is the length of "not found". For a generated body this string holds only the
        // headers, and the bytes follow below.
        std::string out = std::string("HTTP/1.1 ") + (found ? "200 OK" : "404 Not Found") +
                          "\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(found ? length : 9) +
                          "\r\nAccess-Control-Allow-Origin: *\r\nCache-Control: no-store\r\n\r\n" +
                          (found ? body : std::string("not found"));
        bool ok = send(fd, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size());
        if (ok && generated) {
            // One 1 MiB block is sent repeatedly, so memory use does not grow with the size: 2.5
            // MiB goes out as two full blocks and one of 524288 bytes.
            std::string chunk(1 << 20, 'x');
            for (std::size_t left = generated; left > 0 && ok;) {
                std::size_t k = std::min(left, chunk.size());
                ok = send(fd, chunk.data(), k, MSG_NOSIGNAL) == static_cast<ssize_t>(k);
                left -= k;
            }
        }
        // After a failed or short send the announced Content-Length can no longer be met, so the
        // connection is closed, not reused.
        if (!ok) break;
    }
    close(fd);
}

}  // namespace tw_test
