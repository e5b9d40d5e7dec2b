#pragma once
// A private X server for one test: Xvfb on a display number it picks itself (-displayfd),
// DISPLAY set for the test's process while it lives, the server ended by its pid.
#include <array>
#include <filesystem>
#include <string>
#include <vector>
#include <sys/types.h>

namespace tw_test {

class Xvfb {
public:
    // A screen of width × height at 24 bits; throws when the server does not come up.
    Xvfb(int width = 3840, int height = 1080);
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    const std::string& display() const { return display_; }  // ":N"
    pid_t pid() const { return pid_; }
    // Saves a PNG of the whole root window (ImageMagick's import).
    bool screenshot(const std::string& png_path) const;

private:
    pid_t pid_ = -1;
    std::string display_;
    std::string saved_display_;
    bool had_display_ = false;
};

// Screenshots stay in the test's folder; with TW_KEEP_SCREENSHOTS set, a copy named `name` (the
// file's own name when empty) goes to that folder for a person to see.
void keep_screenshot(const std::filesystem::path& png, const std::string& name = {});
// One pixel of a PNG as {r, g, b}; {-1, -1, -1} when it cannot be read.
std::array<int, 3> png_pixel(const std::string& png, int x, int y);

// A child process started with an argument vector, killed and reaped on destruction.
class ChildProcess {
public:
    ChildProcess() = default;
    explicit ChildProcess(const std::vector<std::string>& argv, bool quiet = true);
    ~ChildProcess();
    ChildProcess(ChildProcess&& o) noexcept;
    ChildProcess& operator=(ChildProcess&& o) noexcept;
    pid_t pid() const { return pid_; }
    bool running();
    // Sends SIGTERM, waits up to `grace_ms`, then SIGKILL; returns the exit status (or -signal).
    int stop(int grace_ms = 2000);
    // Waits for the process to end by itself, up to `timeout_ms`; -1000 on time-out.
    int wait(int timeout_ms);

private:
    pid_t pid_ = -1;
    int status_ = 0;
    bool reaped_ = false;
};

}  // namespace tw_test
