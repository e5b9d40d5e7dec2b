#pragma once
// The host window one mpv core renders into: a window of class "TirvaneLibmpvHost" owned by a
// thread of its own, which runs the window's message loop until WM_CLOSE.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "core/async/runtime.hpp"
#include "core/libmpv/core.hpp"
#include "core/base_names.hpp"
#include "platform/win/window.hpp"

namespace wallpaper_core::libmpv {

inline constexpr const char* kHostClassName = "TirvaneLibmpvHost";

// True from the host window's creation until its thread's message loop ends.
using HostAlive = std::shared_ptr<std::atomic<bool>>;

// The one-shot report from the host thread to the launch: the window, a failure mark, or
// nothing at all when the thread ended without sending.
enum class HostReportKind { Pending, Window, Failed, Dropped, TimedOut };
struct HostReportState;

class HostReportSender {
public:
    explicit HostReportSender(std::shared_ptr<HostReportState> state) : state_(std::move(state)) {}
    HostReportSender(HostReportSender&&) noexcept = default;
    HostReportSender& operator=(HostReportSender&&) noexcept = delete;
    ~HostReportSender();  // unsent: the receiver sees the sender dropped
    // False when the launch stopped waiting: the window is then not used by anyone.
    bool send_window(win::HWND window);
    void send_failure();

private:
    std::shared_ptr<HostReportState> state_;
};

struct HostReport {
    HostReportKind kind;
    win::HWND window = nullptr;
};

// A report channel: its sender goes to the host thread, the state stays with the launch.
std::shared_ptr<HostReportState> new_host_report();
// Waits for the report up to `limit` without blocking the thread. After a time-out the
// channel is abandoned: a window that is sent later is refused.
async::Task<HostReport> receive_host_report(std::shared_ptr<HostReportState> state,
                                            std::chrono::steady_clock::duration limit);

// The host thread's body: registers the class (once per process), creates the window sized to
// the screen (960 × 540 when it has no rectangle), reports it and runs its message loop.
void libmpv_host_thread(HostAlive alive, HostReportSender report, std::uint32_t screen);

// Starts the host thread "TirvaneLibmpvHost-{screen}"; "启动窗口线程失败" (cause: the system
// error) when it cannot start.
Status start_libmpv_host_thread(HostAlive alive, HostReportSender report, std::uint32_t screen);

// Posts WM_CLOSE to a host window (nothing for a null window; a failure is ignored).
void close_libmpv_host(win::HWND window);

// The teardown of one player's core and window: empties the cell, terminates the core it held
// (blocks until mpv is down), then closes the host window. May run more than once.
void destroy_libmpv(LibmpvHandleCell& cell, win::HWND host_window);

}  // namespace wallpaper_core::libmpv
