#pragma once
// A plain loopback HTTP/1.1 server for tests and benchmarks: answers GET by path from a table of
// bodies (or a generated body of N bytes), on 127.0.0.1 at a port it picks. Ended on destruction.
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tw_test {

class LoopbackHttpServer {
public:
    // On `port`, or a port it picks (0); a given port can be one a stopped server used.
    explicit LoopbackHttpServer(int port = 0);
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    int port() const { return port_; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    void page(const std::string& path, std::string body, std::string type = "text/html; charset=utf-8");
    // A body of `size` bytes of 'x' served at `path` without holding it in memory.
    void generated(const std::string& path, std::size_t size);

private:
    void serve(int fd);
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;  // guards pages_, sizes_ and workers_
    std::map<std::string, std::pair<std::string, std::string>> pages_;
    std::map<std::string, std::size_t> sizes_;
    std::vector<std::thread> workers_;
};

}  // namespace tw_test
