// The control pipe's round trip: 10,000 "app_info" requests on one connection (the real
// server, framing and methods), beside a plain line echo over a Unix socket in the same run.
// Goal: the median within 2x of the echo. Prints both medians and 99th percentiles and the ratio.
// Everything runs on one CPU, so thread placement doesn't decide the ratio.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app/control/control_methods.hpp"
#include "app/control/control_server.hpp"
#include "app/startup/runtime.hpp"
#include "bench/headless_program.hpp"
#include "platform/win/named_pipe.hpp"

namespace ctl = tirvane_wallpaper_lib::control;
namespace tw = tirvane_wallpaper_lib;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRequests = 10000;

int connect_to(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
    return fd;
}

// Sends `line` and reads up to its reply's "\n"; the microseconds it took.
double round_trip(int fd, const std::string& line, std::string& buf) {
    const auto t = Clock::now();
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) std::abort();
    for (;;) {
        if (auto pos = buf.find('\n'); pos != std::string::npos) {
            buf.erase(0, pos + 1);
            break;
        }
        char b[8192];
        ssize_t n = ::recv(fd, b, sizeof b, 0);
        if (n <= 0) std::abort();
        buf.append(b, static_cast<std::size_t>(n));
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - t).count();
}

struct Stats {
    double median;
    double p99;
};
Stats stats(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v[v.size() * 99 / 100]};
}

}  // namespace

int main() {
    bench::pin_to_one_cpu();
    char tmpl[] = "/tmp/bench-control-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    ::setenv("XDG_RUNTIME_DIR", tmpl, 1);

    // An application handle without a state: "app_info" answers from the process alone.
    webview::Builder builder;
    builder.engine(webview::EngineKind::Test);
    auto app = builder.build(webview::Context{});
    if (!app) {
        std::fprintf(stderr, "no app: %s\n", app.error().message().c_str());
        return 1;
    }
    auto handle = app->handle();

    // The program's own runtime, as in the program.
    auto io = tw::app_runtime().io;
    auto hub = std::make_shared<tw::EventHub>();
    std::promise<void> listening;
    ctl::Dispatcher dispatch = [handle](std::string m, boost::json::value p, ctl::AfterReply& after) {
        return ctl::dispatch_method(handle, std::move(m), std::move(p), &after);
    };
    boost::asio::co_spawn(io, ctl::serve_control_pipe("bench-control", hub, dispatch, [&] { listening.set_value(); }),
                          boost::asio::detached);
    listening.get_future().wait();

    const std::string request = R"({"id":1,"method":"app_info","params":{}})" "\n";
    std::string buf;
    int pipe_fd = connect_to(win::pipe_socket_path("bench-control")->string());
    for (int i = 0; i < 200; ++i) round_trip(pipe_fd, request, buf);  // warm-up
    std::vector<double> pipe_times;
    pipe_times.reserve(kRequests);

    const std::string echo_path = std::string(tmpl) + "/echo";
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, echo_path.c_str());
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 1) != 0) return 1;
    std::thread echo(bench::echo_lines, listener);
    int echo_fd = connect_to(echo_path);
    std::string echo_buf;
    for (int i = 0; i < 200; ++i) round_trip(echo_fd, request, echo_buf);
    std::vector<double> echo_times;
    echo_times.reserve(kRequests);

    // Interleaved, so both see the same machine load.
    for (int i = 0; i < kRequests; ++i) {
        pipe_times.push_back(round_trip(pipe_fd, request, buf));
        echo_times.push_back(round_trip(echo_fd, request, echo_buf));
    }
    ::close(echo_fd);
    echo.join();
    ::close(listener);
    ::close(pipe_fd);

    const Stats p = stats(pipe_times), e = stats(echo_times);
    std::printf("control pipe app_info: median %.1f us, p99 %.1f us (%d requests, one connection, one CPU)\n", p.median, p.p99,
                kRequests);
    std::printf("plain unix-socket echo: median %.1f us, p99 %.1f us\n", e.median, e.p99);
    std::printf("ratio (median): %.2fx (goal: under 2x)\n", p.median / e.median);

    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
    return 0;
}
