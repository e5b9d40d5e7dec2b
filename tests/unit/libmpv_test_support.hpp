/*
 * Gives engine tests an environment they can steer and observe. NamedRuntime drives two
 * io_contexts, one for coroutines and one for blocking work, from threads it starts in its
 * constructor and joins in its destructor, so work that uses its executors has to be over before
 * it goes. The threads name themselves before they take work, and current_thread_name reads that
 * name back from inside a call. GatedWindowSystem alters window creation through two atomics,
 * which a test can change while other threads are calling it. FixedHost and make_media_file supply
 * the library path and a file to play.
 */
#pragma once
// Helpers of the libmpv engine tests: a small async runtime whose threads carry names (so a
// test can tell where a library call ran), host services that point at a given library, and
// a window system that forwards to another one but can hold up or refuse window creation.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <pthread.h>

#include "core/async/block_on.hpp"
#include "core/async/runtime.hpp"
#include "core/host_services.hpp"
#include "platform/win/window.hpp"

namespace tw_test {

// Threads named "tw-io-N" run the tasks, "tw-block-N" the blocking pool.
class NamedRuntime {
public:
    // The work guards exist before the first thread starts. Without them run() would return at
    // once on a context with no work, and the threads would end before a task was posted.
    explicit NamedRuntime(int io_threads = 3, int blocking_threads = 2)
        : io_work_(io_.get_executor()), blocking_work_(blocking_.get_executor()) {
        // i is captured by value because the loop moves on while the threads start; the default of
        // three gives tw-io-0 to tw-io-2.
        for (int i = 0; i < io_threads; ++i) threads_.emplace_back([this, i] { run(io_, "tw-io-" + std::to_string(i)); });
        for (int i = 0; i < blocking_threads; ++i)
            threads_.emplace_back([this, i] { run(blocking_, "tw-block-" + std::to_string(i)); });
    }
    // Dropping the guards alone would let run() go on until all pending work had ended, so stop()
    // follows to make it return soon. The joins come last and must happen here, since destroying a
    // joinable std::thread terminates the process. Do not destroy the object from one of its own
    // threads, which cannot join itself.
    ~NamedRuntime() {
        io_work_.reset();
        blocking_work_.reset();
        io_.stop();
        blocking_.stop();
        for (auto& t : threads_) t.join();
    }
    wallpaper_core::async::Runtime runtime() { return {io_.get_executor(), blocking_.get_executor()}; }
    wallpaper_core::async::Executor io() { return io_.get_executor(); }

    // Holds the calling thread until the task has its result, so call it from outside the runtime:
    // with a single io thread, a call made on that thread would wait for itself.
    template <class T>
    T run(wallpaper_core::async::Task<T> task) {
        return wallpaper_core::async::block_on(io_.get_executor(), std::move(task));
    }

private:
    // The name is set before the loop is entered, so the first handler already sees it. Linux
    // refuses thread names longer than 15 characters, and the result is not checked here;
    // "tw-block-1" takes 10.
    static void run(boost::asio::io_context& ctx, const std::string& name) {
        ::pthread_setname_np(::pthread_self(), name.c_str());
        ctx.run();
    }
    // The contexts are declared ahead of the guards and threads that refer to them, so they are
    // built first and destroyed last.
    boost::asio::io_context io_;
    boost::asio::io_context blocking_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> io_work_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> blocking_work_;
    std::vector<std::thread> threads_;
};

inline std::string current_thread_name() {
    // Linux needs room for 16 bytes. The zeroed buffer makes a failed call give an empty string.
    char name[32] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    return name;
}

// Host services with a fixed library path (the other operations are not used by the engine).
class FixedHost final : public wallpaper_core::HostServices {
public:
    explicit FixedHost(std::filesystem::path libmpv) : libmpv_(std::move(libmpv)) {}
    std::filesystem::path mpv_exe_path() const override { return {}; }
    std::filesystem::path libmpv_path() const override { return libmpv_; }
    std::filesystem::path default_cover_path() const override { return {}; }
    std::vector<wallpaper_core::player::EnginePtr> host_engines() const override { return {}; }
    std::vector<win::HWND> own_windows() const override { return {}; }

private:
    std::filesystem::path libmpv_;
};

// Forwards to `inner`; window creation can be delayed or refused.
class GatedWindowSystem final : public win::WindowSystem {
public:
    // The forwarding calls dereference inner_ unchecked, so it must not be null.
    explicit GatedWindowSystem(std::shared_ptr<win::WindowSystem> inner) : inner_(std::move(inner)) {}
    std::atomic<int> create_delay_ms{0};
    std::atomic<bool> refuse_create{false};

    win::HWND desktop_window() override { return inner_->desktop_window(); }
    std::vector<win::HWND> top_level_windows() override { return inner_->top_level_windows(); }
    std::vector<win::HWND> child_windows(win::HWND p) override { return inner_->child_windows(p); }
    bool is_window(win::HWND h) override { return inner_->is_window(h); }
    std::optional<std::string> class_name(win::HWND h) override { return inner_->class_name(h); }
    std::optional<std::string> window_text(win::HWND h) override { return inner_->window_text(h); }
    win::HWND parent(win::HWND h) override { return inner_->parent(h); }
    std::optional<win::RECT> window_rect(win::HWND h) override { return inner_->window_rect(h); }
    std::optional<win::POINT> client_origin(win::HWND h) override { return inner_->client_origin(h); }
    bool is_visible(win::HWND h) override { return inner_->is_visible(h); }
    bool is_iconic(win::HWND h) override { return inner_->is_iconic(h); }
    bool is_zoomed(win::HWND h) override { return inner_->is_zoomed(h); }
    win::HRESULT cloaked(win::HWND h, win::DWORD* v) override { return inner_->cloaked(h, v); }
    win::DWORD thread_process_id(win::HWND h, win::DWORD* pid) override { return inner_->thread_process_id(h, pid); }
    std::optional<win::LONG_PTR> get_long(win::HWND h, int i) override { return inner_->get_long(h, i); }
    std::optional<win::LONG_PTR> set_long(win::HWND h, int i, win::LONG_PTR v) override { return inner_->set_long(h, i, v); }
    bool set_window_pos(win::HWND h, win::HWND after, int x, int y, int cx, int cy, win::UINT f) override {
        return inner_->set_window_pos(h, after, x, y, cx, cy, f);
    }
    win::HWND set_parent(win::HWND c, win::HWND p) override { return inner_->set_parent(c, p); }
    std::optional<bool> show_window(win::HWND h, int cmd) override { return inner_->show_window(h, cmd); }
    win::HWND window_from_point(win::POINT pt) override { return inner_->window_from_point(pt); }
    // The delay comes before the refusal is read, so a test can still switch refuse_create while a
    // caller sleeps here. A refused call does not reach inner_ and fails as Win32 does, with the
    // last error set and a null handle returned.
    win::HWND create_window(const win::CreateWindowParams& p) override {
        if (int ms = create_delay_ms.load()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        if (refuse_create) {
            win::SetLastError(win::ERROR_ACCESS_DENIED);
            return nullptr;
        }
        return inner_->create_window(p);
    }
    bool destroy_window(win::HWND h) override { return inner_->destroy_window(h); }
    bool post_message(win::HWND h, win::UINT m, win::WPARAM w, win::LPARAM l) override {
        return inner_->post_message(h, m, w, l);
    }
    std::optional<win::LRESULT> send_message(win::HWND h, win::UINT m, win::WPARAM w, win::LPARAM l,
                                             win::UINT t) override {
        return inner_->send_message(h, m, w, l, t);
    }
    std::vector<win::MonitorDesc> monitors() override { return inner_->monitors(); }
    win::HRESULT create_desktop_wallpaper(win::IDesktopWallpaper** out) override {
        return inner_->create_desktop_wallpaper(out);
    }
    win::LSTATUS apps_use_light_theme(win::DWORD* v) override { return inner_->apps_use_light_theme(v); }

private:
    std::shared_ptr<win::WindowSystem> inner_;
};

// A small file standing in for a video (the double plays anything).
inline std::filesystem::path make_media_file(const std::filesystem::path& folder, const std::string& name) {
    // The folder must exist already, as ofstream does not create it. The stream is a temporary,
    // closed at the end of its statement, so the file is complete when the path is returned.
    auto p = folder / name;
    std::ofstream(p) << "not really a video";
    return p;
}

}  // namespace tw_test
