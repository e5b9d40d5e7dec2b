/*
 * Starts and ends the programs that tests depend on: a private X server, and arbitrary children
 * wrapped in ChildProcess, which also runs the screenshot and pixel tools. Xvfb points DISPLAY at
 * its server for the whole process and restores the former value on destruction, so nested servers
 * must end in reverse order. ChildProcess reaps its child once and remembers the status; `wait`
 * and `stop` both build on `running`.
 */
#include "tests/support/xvfb.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "tests/support/spawn.hpp"


namespace tw_test {


Xvfb::Xvfb(int width, int height) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    // The write end must survive exec; the read end must not.
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    // With -displayfd the server picks a free display itself and writes its number and a newline
    // to the pipe once it is ready, so parallel tests need not agree on numbers.
    std::vector<std::string> args = {"Xvfb",       "-displayfd", std::to_string(fds[1]), "-screen", "0",
                                     std::to_string(width) + "x" + std::to_string(height) + "x24",
                                     "-nolisten",  "tcp",        "-noreset"};
    pid_ = spawn_process(args, {.keep_fds = {fds[1]}});
    // With this copy of the write end closed, a server that dies early gives end of file on the
    // pipe, and the loop stops at once instead of waiting out the 20 seconds.
    close(fds[1]);
    std::string number;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, 200) > 0) {
            char c;
            ssize_t n = read(fds[0], &c, 1);
            if (n <= 0) break;
            if (c == '\n') break;
            // Digits are gathered one byte at a time up to the newline: "99\n" becomes the display
            // ":99".
            number += c;
        }
    }
    close(fds[0]);
    if (number.empty()) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        end_group(pid_);
        throw std::runtime_error("Xvfb did not start");
    }
    display_ = ":" + number;
    if (const char* d = std::getenv("DISPLAY")) {
        had_display_ = true;
        saved_display_ = d;
    }
    setenv("DISPLAY", display_.c_str(), 1);
}

Xvfb::~Xvfb() {
    // `pid_` becomes -1 once the server is reaped, but its group still has to be ended under the
    // original number.
    const pid_t server = pid_;
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        // Allows about two seconds, 100 turns of 20 ms, for an orderly end before SIGKILL.
        for (int i = 0; i < 100; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    end_group(server);
    if (had_display_) setenv("DISPLAY", saved_display_.c_str(), 1);
    else unsetenv("DISPLAY");
}

void keep_screenshot(const std::filesystem::path& png, const std::string& name) {
    const char* dir = std::getenv("TW_KEEP_SCREENSHOTS");
    if (!dir || !*dir) return;
    std::error_code ec;  // a copy for a person; the test does not depend on it
    std::filesystem::copy_file(png, std::filesystem::path(dir) / (name.empty() ? png.filename().string() : name),
                               std::filesystem::copy_options::overwrite_existing, ec);
}

// Crops the picture to one pixel and writes it as raw 8-bit RGB, so the file is just three bytes:
// red, green, blue. A failed conversion gives -1 in each place, which no real pixel can have.
std::array<int, 3> png_pixel(const std::string& png, int x, int y) {
    auto raw = png + ".raw";
    ChildProcess p({"convert", png, "-crop", fmt::format("1x1+{}+{}", x, y), "-depth", "8", "rgb:" + raw});
    if (p.wait(20000) != 0) return {-1, -1, -1};
    std::ifstream in(raw, std::ios::binary);
    unsigned char c[3] = {0, 0, 0};
    in.read(reinterpret_cast<char*>(c), 3);
    return {c[0], c[1], c[2]};
}

bool Xvfb::screenshot(const std::string& png_path) const {
    ChildProcess p({"import", "-display", display_, "-window", "root", png_path});
    return p.wait(30000) == 0;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, bool quiet)
    : pid_(spawn_process(argv, {.quiet = quiet})) {}

// What the child left in its group (players, browsers) goes with it.
ChildProcess::~ChildProcess() {
    if (pid_ > 0 && !reaped_) stop(500);
    end_group(pid_);
}

ChildProcess::ChildProcess(ChildProcess&& o) noexcept : pid_(o.pid_), status_(o.status_), reaped_(o.reaped_) {
    // The moved-from object must not signal or reap the child that now belongs to this one.
    o.pid_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
    if (this != &o) {
        // The child held so far is ended before its pid is overwritten; afterwards nothing could
        // stop or reap it.
        if (pid_ > 0 && !reaped_) stop(500);
        end_group(pid_);
        pid_ = o.pid_;
        status_ = o.status_;
        reaped_ = o.reaped_;
        o.pid_ = -1;
    }
    return *this;
}

bool ChildProcess::running() {
    // A reaped pid may be reused by the system, so it is not waited on again.
    if (pid_ <= 0 || reaped_) return false;
    int st;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
        reaped_ = true;
        // An exit code is kept as it is and a signal becomes negative: exit(3) gives 3, death by
        // SIGKILL gives -9.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
        return false;
    }
    return true;
}

int ChildProcess::wait(int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (running()) {
        // -1000 lies outside both exit codes and negated signals, so it can only mean a time-out.
        // The child keeps running, and `wait` may be called again.
        if (std::chrono::steady_clock::now() >= deadline) return -1000;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
}

// Returns the stored status if the child has already ended. Otherwise it sends SIGTERM, waits for
// the grace period, then sends SIGKILL and waits up to ten seconds to reap it.
int ChildProcess::stop(int grace_ms) {
    if (!running()) return status_;
    kill(pid_, SIGTERM);
    if (wait(grace_ms) != -1000) return status_;
    kill(pid_, SIGKILL);
    return wait(10000);
}

}  // namespace tw_test
