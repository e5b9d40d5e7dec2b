#pragma once
// One mpv core: its creation with the player's options, the log pump that carries mpv's own
// messages into our log, the guarded calls the player makes on it, and its teardown.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/libmpv/api.hpp"
#include "core/player/entry_failure.hpp"

namespace wallpaper_core::libmpv {

// The player's handle cell: the core while it lives, null once it was torn down. Shared by the
// player and its clock task. Every library call on the core holds `guard_` shared; the teardown
// takes it exclusively to empty the cell, so no call can reach a core once its
// mpv_terminate_destroy began.
class LibmpvHandleCell {
public:
    LibmpvHandleCell(const LibmpvApi* api, mpv_handle* core) : api_(api), core_(core) {}
    LibmpvHandleCell(const LibmpvHandleCell&) = delete;
    LibmpvHandleCell& operator=(const LibmpvHandleCell&) = delete;

    // Runs fn(api, core) while the core cannot be torn down; nullopt when the cell is empty.
    template <class F>
    auto with_core(F&& fn) const {
        using R = std::invoke_result_t<F, const LibmpvApi&, mpv_handle*>;
        std::shared_lock lock(guard_);
        if constexpr (std::is_void_v<R>) {
            if (!core_) return false;
            fn(*api_, core_);
            return true;
        } else {
            if (!core_) return std::optional<R>();
            return std::optional<R>(fn(*api_, core_));
        }
    }

    // Empties the cell once no call is in flight; the handle that was in it, or null.
    mpv_handle* take() {
        std::unique_lock lock(guard_);
        return std::exchange(core_, nullptr);
    }
    bool empty() const {
        std::shared_lock lock(guard_);
        return core_ == nullptr;
    }
    const LibmpvApi& api() const noexcept { return *api_; }

private:
    const LibmpvApi* api_;
    mutable std::shared_mutex guard_;
    mpv_handle* core_;  // guarded by guard_
};
using HandleCell = std::shared_ptr<LibmpvHandleCell>;

// Options before initialisation: "set option {}={} 失败: {}".
Status set_libmpv_option(const LibmpvApi& api, mpv_handle* core, const char* name, const std::string& value);

// A new core rendering into `host_window` (its id as "wid"), with its options in order,
// initialised and with its log pump running (recording into `failure` when given). Blocks;
// errors: "mpv_create 失败", the option's error, "mpv_initialize 失败: {}" (the core is
// released on each).
Result<mpv_handle*> create_libmpv_handle(const LibmpvApi& api, std::uint64_t host_window, std::uint32_t volume,
                                         bool hardware_decoding, bool panscan,
                                         std::shared_ptr<player::EntryFailure> failure = {});

// Starts the "libmpv-pump" thread on a client of `core`; never fails (without a client, or
// when the thread cannot start, mpv's messages are simply not logged, nor its failures recorded).
void start_libmpv_pump(const LibmpvApi& api, mpv_handle* core, std::shared_ptr<player::EntryFailure> failure = {});

// The pump thread's body: logs mpv's messages, and records into `failure` each file it gives up
// on, until the core shuts down; then destroys the client.
void libmpv_pump_loop(mpv_handle* client, const LibmpvApi& api, std::shared_ptr<player::EntryFailure> failure);

// Empties the cell and terminates the core it held (blocks until mpv is down and the pump has
// destroyed its client). Runs once per core however many callers race; never on the pump.
void terminate_libmpv_core(LibmpvHandleCell& cell);

// Guarded calls over the handle cell. Writes fail with "引擎已退出" on an empty cell.
Status set_libmpv_property(const LibmpvHandleCell& cell, const char* name, const std::string& value);
std::optional<std::string> get_libmpv_property(const LibmpvHandleCell& cell, const char* name);
Status libmpv_command(const LibmpvHandleCell& cell, const std::vector<std::string>& args);
// mpv's "osd-overlay" command for overlay id 1.
Status set_libmpv_overlay(const LibmpvHandleCell& cell, const std::string& format, const std::string& data);

// `["a", "b"]`: each argument quoted, its backslashes and double quotes escaped.
std::string quoted_args(const std::vector<std::string>& args);
// The shortest decimal text that reads back as `v`, without exponent ("1", "0.5").
std::string decimal_text(double v);

namespace testing {
// Makes the next start of a pump thread fail as if the system had no threads left.
void fail_next_pump_thread_start();
}  // namespace testing

}  // namespace wallpaper_core::libmpv
