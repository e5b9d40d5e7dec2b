#include "core/libmpv/host_window.hpp"

#include <chrono>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include <pthread.h>

#include "core/base_names.hpp"
#include "core/system/screens.hpp"

namespace wallpaper_core::libmpv {
namespace lg = base::log;

// Shared by the host thread and the waiting launch. The host thread only ever touches it under
// its mutex: no asio object (a timer, an executor of a strand) is copied, woken or released
// there, for such an object released on a foreign thread races its owner's last use.
struct HostReportState {
    std::mutex mutex;  // guards everything below
    HostReportKind kind = HostReportKind::Pending;
    win::HWND window = nullptr;
    bool abandoned = false;
};

namespace {

// How often the waiting launch looks at the report.
constexpr auto kReportPoll = std::chrono::milliseconds(10);

// Stores the outcome unless the receiver gave up. False when abandoned.
bool deliver(HostReportState& s, HostReportKind kind, win::HWND window) {
    std::lock_guard lock(s.mutex);
    if (s.kind != HostReportKind::Pending) return true;
    if (s.abandoned) return false;
    s.kind = kind;
    s.window = window;
    return true;
}

win::LRESULT host_window_proc(win::HWND hwnd, win::UINT msg, win::WPARAM wparam, win::LPARAM lparam) {
    switch (msg) {
    case win::WM_CLOSE:
        // The thread destroys the window once its loop has ended.
        win::PostQuitMessage(0);
        return 0;
    case win::WM_ERASEBKGND: return 1;
    default: return win::DefWindowProcW(hwnd, msg, wparam, lparam);
    }
}

// The class is registered once per window system, which is once per process in the program
// (tests replace the window system, and a new one knows no classes). A failed registration is
// not retried: it shows as a failed window creation.
std::mutex g_class_mutex;
std::weak_ptr<win::WindowSystem> g_class_registered_for;  // guarded by g_class_mutex

void register_host_class() {
    auto system = win::current_window_system();
    std::lock_guard lock(g_class_mutex);
    if (g_class_registered_for.lock() == system) return;
    g_class_registered_for = system;
    win::WNDCLASSEXW wc{};
    wc.style = 0;
    wc.lpfnWndProc = &host_window_proc;
    wc.hInstance = win::GetModuleHandleW(nullptr);
    wc.lpszClassName = kHostClassName;
    (void)win::RegisterClassExW(&wc);
}

}  // namespace

HostReportSender::~HostReportSender() {
    if (state_) deliver(*state_, HostReportKind::Dropped, nullptr);
}

bool HostReportSender::send_window(win::HWND window) {
    return deliver(*state_, HostReportKind::Window, window);
}

void HostReportSender::send_failure() { deliver(*state_, HostReportKind::Failed, nullptr); }

std::shared_ptr<HostReportState> new_host_report() { return std::make_shared<HostReportState>(); }

async::Task<HostReport> receive_host_report(std::shared_ptr<HostReportState> state,
                                            std::chrono::steady_clock::duration limit) {
    // Looked at every few milliseconds on the caller's own executor: the host thread never has
    // to wake anything of the runtime.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        {
            std::lock_guard lock(state->mutex);
            if (state->kind != HostReportKind::Pending) co_return HostReport{state->kind, state->window};
            if (std::chrono::steady_clock::now() >= deadline) {
                state->abandoned = true;
                co_return HostReport{HostReportKind::TimedOut, nullptr};
            }
        }
        co_await async::sleep_for(kReportPoll);
    }
}

void libmpv_host_thread(HostAlive alive, HostReportSender report, std::uint32_t screen) {
    register_host_class();

    int width = 960, height = 540;
    if (auto rect = system::screen_rect(screen)) {
        width = rect->w;
        height = rect->h;
    }
    win::HWND hwnd = win::CreateWindowExW(0, kHostClassName, "TirvaneWallpaper", win::WS_POPUP, 0, 0, width, height,
                                          nullptr, nullptr, win::GetModuleHandleW(nullptr), nullptr);
    if (!hwnd) {
        Error error(fmt::format("CreateWindowExW 失败: {}", win::error_text(win::GetLastError())));
        lg::error(kLogTarget, "libmpv 宿主窗口创建失败: {}", error.chain());
        alive->store(false);
        report.send_failure();
        return;
    }

    if (!report.send_window(hwnd)) {
        // The launch gave up waiting; nobody will ever close this window.
        lg::warn(kLogTarget, "libmpv[{}] 宿主窗口在等待超时后才创建，已关闭", screen);
        alive->store(false);
        win::DestroyWindow(hwnd);
        return;
    }

    win::MSG msg{};
    for (;;) {
        win::BOOL got = win::GetMessageW(&msg, hwnd, 0, 0);
        if (got == 0 || got == -1) break;
        win::TranslateMessage(&msg);
        win::DispatchMessageW(&msg);
    }
    alive->store(false);
    win::DestroyWindow(hwnd);
}

Status start_libmpv_host_thread(HostAlive alive, HostReportSender report, std::uint32_t screen) {
    try {
        std::thread thread([alive = std::move(alive), report = std::move(report), screen]() mutable {
            // Linux keeps 15 bytes of a thread's name: "TirvaneLibmpvHo" for every screen.
            std::string name = fmt::format("{}-{}", kHostClassName, screen);
            ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
            libmpv_host_thread(std::move(alive), std::move(report), screen);
        });
        thread.detach();
        return {};
    } catch (const std::system_error& e) {
        return fail(Error::with_context("启动窗口线程失败", Error(e.what())));
    }
}

void close_libmpv_host(win::HWND window) {
    if (window) (void)win::PostMessageW(window, win::WM_CLOSE, 0, 0);
}

void destroy_libmpv(LibmpvHandleCell& cell, win::HWND host_window) {
    terminate_libmpv_core(cell);
    close_libmpv_host(host_window);
}

}  // namespace wallpaper_core::libmpv
