#pragma once
// Test helpers of the mpv tests: a small async runtime, and a fake mpv IPC server on the
// pipe folder's socket that records every line it receives and answers through a handler.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/async/runtime.hpp"
#include "platform/win/named_pipe.hpp"
#include "platform/win/process.hpp"
#include "tests/support/test_clip.hpp"
#include "tests/support/test_runtime.hpp"

namespace mpv_test {

using namespace std::chrono_literals;

// An io_context on a few threads plus a two-thread blocking pool, for the length of a test.
class AsyncRuntime : public tw_test::TestRuntime {
public:
    explicit AsyncRuntime(int threads = 3) : TestRuntime(threads, 2) {}
};

// True once no process has this id.
inline bool gone(std::uint32_t pid) { return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

inline double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// A small test video made by mpv's own encoder from its lavfi test source (moving pattern
// with a frame counter); false when mpv could not make it.
inline bool make_test_video(const std::filesystem::path& out, int seconds = 6, const char* size = "640x360") {
    // a key frame every 5 frames, so that seeks land near their target
    return tw_test::make_test_clip(out, {.seconds = seconds, .size = size, .encoder = {"--ovcopts=g=5"},
                                         .timeout_ms = 120000});
}

// Runs a program with stdout (and stderr) into a string; the exit status, -1000 on time-out
// (the program is killed then).
struct Captured {
    int status = -1;
    std::string out;
};
inline Captured run_capture(const std::vector<std::string>& argv, std::chrono::milliseconds limit = 60s) {
    char tmpl[] = "/tmp/tw-capture-XXXXXX";
    int fd = ::mkstemp(tmpl);
    std::string prog = argv.at(0);
    std::vector<std::string> rest(argv.begin() + 1, argv.end());
    // The shell only redirects; the argument vector reaches the program unchanged.
    std::vector<std::string> sh_args = {"-c", "exec \"$0\" \"$@\" >\"$TW_CAPTURE\" 2>&1", prog};
    sh_args.insert(sh_args.end(), rest.begin(), rest.end());
    ::setenv("TW_CAPTURE", tmpl, 1);
    auto p = win::Process::spawn("/bin/sh", sh_args);
    ::unsetenv("TW_CAPTURE");
    Captured c;
    if (p) {
        if (p->wait_for(limit)) c.status = *p->exit_status();
        else {
            p->terminate();
            p->wait();
            c.status = -1000;
        }
    }
    std::string out;
    char buf[4096];
    ssize_t n;
    ::lseek(fd, 0, SEEK_SET);
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    ::unlink(tmpl);
    c.out = out;
    return c;
}

// One accepted client of the fake server.
class FakeClient {
public:
    explicit FakeClient(int fd) : fd_(fd) {}
    void send(const std::string& bytes) {
        std::lock_guard lock(mutex_);
        if (fd_ < 0) return;
        std::size_t off = 0;
        while (off < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += static_cast<std::size_t>(n);
        }
    }
    // A reply line for the request `line` (its request_id echoed).
    void reply(const std::string& line, const std::string& fields) {
        send("{" + fields + ",\"request_id\":" + std::to_string(request_id(line)) + "}\n");
    }
    void close() {
        std::lock_guard lock(mutex_);
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    }
    void forget() {
        std::lock_guard lock(mutex_);
        fd_ = -1;
    }
    static std::int64_t request_id(const std::string& line) {
        boost::system::error_code ec;
        auto v = boost::json::parse(line, ec);
        if (ec || !v.is_object() || !v.as_object().contains("request_id")) return -1;
        return v.as_object().at("request_id").to_number<std::int64_t>();
    }
    static std::string verb(const std::string& line) {
        boost::system::error_code ec;
        auto v = boost::json::parse(line, ec);
        if (ec) return {};
        return std::string(v.at("command").at(0).as_string());
    }

private:
    std::mutex mutex_;
    int fd_;
};

class FakeMpvServer {
public:
    // Called for every line received (without its line feed), on the connection's thread.
    using Handler = std::function<void(FakeClient&, const std::string& line)>;

    // Default answer: success with null data.
    static void answer_success(FakeClient& c, const std::string& line) { c.reply(line, R"("error":"success")"); }

    FakeMpvServer(std::string pipe_name, Handler handler, std::chrono::milliseconds start_delay = 0ms)
        : handler_(std::move(handler)) {
        auto path = win::pipe_socket_path(pipe_name);
        if (!path) throw std::runtime_error(path.error().message);
        path_ = path->string();
        if (::pipe(stop_) != 0) throw std::runtime_error("pipe");
        accept_thread_ = std::thread([this, start_delay] {
            if (wait_stop(start_delay)) return;
            listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
            ::unlink(path_.c_str());
            if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
            ::listen(listen_fd_, 16);
            listening_ = true;
            for (;;) {
                pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
                ::poll(p, 2, -1);
                if (p[1].revents) return;
                int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) continue;
                std::lock_guard lock(mutex_);
                auto client = std::make_shared<FakeClient>(fd);
                clients_.push_back(client);
                ++connections_;
                conn_threads_.emplace_back([this, client, fd] { serve(*client, fd); });
            }
        });
    }
    ~FakeMpvServer() {
        char c = 1;
        (void)!::write(stop_[1], &c, 1);
        accept_thread_.join();
        {
            std::lock_guard lock(mutex_);
            for (auto& cl : clients_) cl->close();
        }
        for (auto& t : conn_threads_) t.join();
        if (listen_fd_ >= 0) {
            ::close(listen_fd_);
            ::unlink(path_.c_str());
        }
        ::close(stop_[0]);
        ::close(stop_[1]);
    }

    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::string raw() const {
        std::lock_guard lock(mutex_);
        return raw_;
    }
    int connections() const {
        std::lock_guard lock(mutex_);
        return connections_;
    }
    bool listening() const { return listening_; }
    const std::string& socket_path() const { return path_; }
    // Waits until `pred(lines())` holds, up to `limit`.
    bool wait_for(const std::function<bool(const std::vector<std::string>&)>& pred,
                  std::chrono::milliseconds limit = 10s) const {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (pred(lines())) return true;
            std::this_thread::sleep_for(10ms);
        }
        return pred(lines());
    }

private:
    bool wait_stop(std::chrono::milliseconds d) {
        pollfd p{stop_[0], POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(d.count())) > 0;
    }
    void serve(FakeClient& client, int fd) {
        std::string pending;
        char buf[4096];
        for (;;) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            {
                std::lock_guard lock(mutex_);
                raw_.append(buf, static_cast<std::size_t>(n));
            }
            pending.append(buf, static_cast<std::size_t>(n));
            std::size_t nl;
            while ((nl = pending.find('\n')) != std::string::npos) {
                std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                {
                    std::lock_guard lock(mutex_);
                    lines_.push_back(line);
                }
                handler_(client, line);
            }
        }
        client.forget();
        ::close(fd);
    }

    Handler handler_;
    std::string path_;
    int stop_[2] = {-1, -1};
    int listen_fd_ = -1;
    std::atomic<bool> listening_{false};
    std::thread accept_thread_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<FakeClient>> clients_;
    std::vector<std::thread> conn_threads_;
    std::vector<std::string> lines_;
    std::string raw_;
    int connections_ = 0;
};

}  // namespace mpv_test
