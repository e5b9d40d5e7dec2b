// "get_playing_status" over the control pipe of the running headless program (its own Xvfb with
// the desktop host, a fresh home folder), beside a plain line echo written in C over a Unix
// socket in the same run. The status's own work per request is measured apart in this process:
// its reply built from the screens held in memory, as the program builds it (the program lists
// the screens over X again only after a display change, or a second after the last listing).
// The listing over X is timed too, as it was the floor before the list was held. Goal: within
// 2x the echo plus the own work. All of it runs on one CPU, so thread placement doesn't decide the ratio.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/commands/listing.hpp"
#include "app/control/control_server.hpp"
#include "bench/headless_program.hpp"
#include "core/system/screens.hpp"
#include "platform/win/window.hpp"
#include "platform/win/window_x11.hpp"

using namespace bench;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRuns = 3;
constexpr int kRequests = 1000;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Microseconds of each of `count` round trips of `line`; empty when a reply is missing.
std::vector<double> round_trips(int fd, const std::string& line, int count) {
    std::vector<double> us;
    for (int i = 0; i < count; ++i) {
        const auto t0 = Clock::now();
        if (request(fd, line).empty()) return {};
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    return us;
}

// The same echo as a process of its own that waits in epoll, as the program's pipe thread does:
// on a virtual machine a wake-up of an epoll waiter in another process can cost tens of
// microseconds (the waiting processor is woken from its halt) where the blocking echo in this
// process costs none, so this echo shows what part of a status's time is that wake-up.
void epoll_echo(int fd) {
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    char b[8192];
    for (;;) {
        const ssize_t n = ::recv(fd, b, sizeof b, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN)) return;
        if (n > 0) {
            (void)::send(fd, b, static_cast<std::size_t>(n), MSG_NOSIGNAL);
            continue;
        }
        epoll_event got;
        ::epoll_wait(ep, &got, 1, -1);
    }
}

struct Spread {
    std::array<double, kRuns> v{};
    void sort() { std::sort(v.begin(), v.end()); }
};

}  // namespace

int main() {
    bench::pin_to_one_cpu();  // with the program, its display and the echoes, all started below
    Display display;
    if (display.name.empty()) {
        std::printf("get_playing_status: skipped, no Xvfb\n");
        return 0;
    }
    const auto home = fresh_home("tw-bench-status-", display);
    pid_t app = spawn({(build_root() / "app/tirvane-wallpaper").string(), "--headless"});
    const int fd = answering_control_client(home / "run");
    if (fd < 0) {
        end(app);
        fs::remove_all(home);
        std::printf("get_playing_status: the control pipe never answered\n");
        return 1;
    }

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 1;
    const pid_t epoll_echo_pid = ::fork();
    if (epoll_echo_pid == 0) {
        epoll_echo(pair[1]);
        ::_exit(0);
    }
    ::close(pair[1]);
    const int epoll_echo_fd = pair[0];

    const std::string echo_path = (home / "echo.sock").string();
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", echo_path.c_str());
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 1) != 0) return 1;
    std::thread echo(echo_lines, listener);
    int echo_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(echo_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 1;

    // The screens listed as the program lists them: through its window layer on the display.
    std::string x_error;
    auto ws = win::open_x11_window_system(display.name, &x_error);
    if (!ws) {
        std::printf("get_playing_status: no window layer: %s\n", x_error.c_str());
        return 1;
    }
    win::set_window_system(ws);

    const std::string line = "{\"id\":1,\"method\":\"get_playing_status\",\"params\":{}}\n";
    (void)round_trips(fd, line, 100);  // warm-up
    (void)round_trips(echo_fd, line, 100);
    (void)round_trips(epoll_echo_fd, line, 100);
    Spread status, plain, own, listing_over_x, other_process;
    bool failed = false;
    for (int run = 0; run < kRuns && !failed; ++run) {
        auto s = round_trips(fd, line, kRequests);
        auto e = round_trips(echo_fd, line, kRequests);
        auto o = round_trips(epoll_echo_fd, line, kRequests);
        failed = s.empty() || e.empty() || o.empty();
        if (failed) break;
        status.v[run] = median(std::move(s));
        plain.v[run] = median(std::move(e));
        other_process.v[run] = median(std::move(o));
        std::vector<double> listing, building;
        std::vector<wallpaper_core::system::ScreenInfo> held;
        for (int i = 0; i < kRequests; ++i) {
            const auto t0 = Clock::now();
            auto screens = wallpaper_core::system::list_screens();
            listing.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            if (screens.empty()) failed = true;
            held = std::move(screens);
        }
        listing_over_x.v[run] = median(std::move(listing));
        // Nothing plays in the program: its status is the screens, the settings and empty lists.
        const std::optional<boost::json::value> id = boost::json::value(1);
        for (int i = 0; i < kRequests; ++i) {
            const auto t0 = Clock::now();
            tirvane_wallpaper_lib::PlayingStatus built;
            built.screens = held;
            const std::string reply =
                tirvane_wallpaper_lib::control::result_reply(id, tirvane_wallpaper_lib::playing_status_to_json(built));
            building.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            if (reply.empty()) failed = true;
        }
        own.v[run] = median(std::move(building));
    }
    ::close(echo_fd);
    echo.join();
    ::close(listener);
    ::close(fd);
    ::close(epoll_echo_fd);
    end(epoll_echo_pid);
    end(app);
    fs::remove_all(home);
    if (failed) {
        std::printf("get_playing_status: a request or the screen listing failed\n");
        return 1;
    }
    status.sort();
    plain.sort();
    own.sort();
    listing_over_x.sort();
    other_process.sort();
    const double s = status.v[1], e = plain.v[1], w = own.v[1], x = listing_over_x.v[1], o = other_process.v[1];
    std::printf("control pipe get_playing_status, headless program: %.1f / %.1f / %.1f us; C echo %.1f / %.1f / %.1f us "
                "(min/median/max of run medians)\n",
                status.v[0], s, status.v[2], plain.v[0], e, plain.v[2]);
    std::printf("the status's own work (its reply built from the screens in memory, in this process): %.1f / %.1f / "
                "%.1f us; the screens listed over X (after a display change only): %.1f / %.1f / %.1f us\n",
                own.v[0], w, own.v[2], listing_over_x.v[0], x, listing_over_x.v[2]);
    std::printf("the same echo in a process of its own waiting in epoll: %.1f / %.1f / %.1f us\n", other_process.v[0], o,
                other_process.v[2]);
    std::printf("ratio: %.2fx the echo; %.2fx (2 x echo + own work) (goal: <= 1.00); %.2fx (echo + own work); %.2fx "
                "(2 x echo + listing over X, the floor before the list was held); %.2fx (epoll echo in a process + own "
                "work)\n",
                s / e, s / (2 * e + w), s / (e + w), s / (2 * e + x), s / (o + w));
    return 0;
}
