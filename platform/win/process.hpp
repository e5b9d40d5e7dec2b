#pragma once
// Child processes the way the Windows program uses them (CreateProcessW without a console,
// GetProcessId, TerminateProcess, a wait with a time-out), served by posix_spawn.
//
// A `Process` is a handle, not an owner: dropping it leaves the child running (players
// outlive the application). A child whose handle was dropped before its exit was collected
// is reaped in the background, so it never lingers as a zombie.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "base/result.hpp"

namespace win {

struct SpawnOptions {
    // stdin, stdout and stderr on the null device (CREATE_NO_WINDOW with no handles).
    bool null_stdio = true;
    // A session of its own, so the child survives the end of ours (terminal hang-up).
    bool new_session = true;
};

// "No such file or directory (os error 2)": the system text of an errno value.
std::string os_error_text(int err);

class Process {
public:
    // Starts `program` (an exact path, never searched for and never run through a shell) with
    // `args` as argv[1...]. No descriptor of ours other than the standard three reaches the
    // child. Fails with the system error text.
    static base::Result<Process> spawn(const std::filesystem::path& program,
                                                 const std::vector<std::string>& args,
                                                 SpawnOptions options = {});

    Process() = default;
    ~Process();
    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // GetProcessId: the child's id; 0 for an empty handle.
    std::uint32_t pid() const noexcept { return pid_ > 0 ? static_cast<std::uint32_t>(pid_) : 0; }
    bool valid() const noexcept { return pid_ > 0; }

    // Collects the exit when it has happened; true once it is collected (or the handle is
    // empty). Never blocks.
    bool exit_collected();
    // The exit status once collected: the exit code, or minus the signal number.
    std::optional<int> exit_status() const noexcept { return status_; }

    // TerminateProcess: kills the child (SIGKILL). False when its exit was already collected
    // or the signal could not be sent.
    bool terminate();

    // Waits for the exit up to `timeout`; true when the exit is collected.
    bool wait_for(std::chrono::milliseconds timeout);
    // Waits for the exit without a limit; its status.
    std::optional<int> wait();

private:
    explicit Process(pid_t pid) : pid_(pid) {}
    void collect(int raw_status);
    void release();

    pid_t pid_ = -1;
    std::optional<int> status_;
};

}  // namespace win
