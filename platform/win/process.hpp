#pragma once
// Child processes the way the Windows program uses them (CreateProcessW without a console,
// GetProcessId, TerminateProcess, a wait with a time-out), served by posix_spawn. Every child
// of the program starts here.
//
// A `Process` is a handle, not an owner: dropping it leaves the child running (players
// outlive the application). A child whose handle was dropped before its exit was collected
// is reaped in the background, so it never lingers as a zombie.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "base/result.hpp"

namespace win {

// Where one descriptor of the child comes from.
struct ChildFd {
    enum class From { null_device, ours, file, child };

    // The null device: read-only as descriptor 0, write-only as any other.
    static ChildFd null_device() { return {}; }
    // A copy of our descriptor `fd`; ours stays open and the caller's to close.
    static ChildFd ours(int fd) { return {From::ours, fd, {}, 0, 0}; }
    // `path` opened for the child with open(2) `flags` (O_WRONLY | O_CREAT | O_TRUNC for a log).
    static ChildFd file(std::filesystem::path path, int flags, mode_t mode = 0600) {
        return {From::file, -1, std::move(path), flags, mode};
    }
    // The same open file as the child's descriptor `fd` (stderr where stdout goes).
    static ChildFd child(int fd) { return {From::child, fd, {}, 0, 0}; }

    From from = From::null_device;
    int fd = -1;
    std::filesystem::path path;
    int flags = 0;
    mode_t mode = 0;
};

struct SpawnOptions {
    // The child's descriptors by number. 0, 1 and 2 that are not named here are the null
    // device; no other descriptor of ours reaches the child.
    std::map<int, ChildFd> fds;
    // A session of its own, so the child survives the end of ours (terminal hang-up).
    bool new_session = true;
    // A bare program name is looked up in PATH (tools of the desktop: xdg-mime, zenity).
    bool search_path = false;
    // Where the child starts; empty: our working directory.
    std::filesystem::path working_directory;
    // The child's whole environment as "NAME=value" entries; none: ours.
    std::optional<std::vector<std::string>> environment;
    // The child is killed when the spawning thread ends (PR_SET_PDEATHSIG), so a helper of ours
    // never outlives us; the thread must wait for the child. Not with `search_path`.
    bool die_with_parent = false;
};

// "No such file or directory (os error 2)": the system text of an errno value.
std::string os_error_text(int err);

class Process {
public:
    // Starts `program` (never run through a shell) with `args` as argv[1...]: the descriptors
    // of `options.fds` and nothing else open, no signal blocked, every signal at its default
    // action. Fails with the system error text.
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

struct Completed {
    // The exit code, or minus the signal number (-SIGKILL after the time limit).
    int status = 0;
    bool timed_out = false;
    // What the child wrote to its standard output.
    std::string output;
};

// Runs `program` to its end with its standard output collected (whatever `options.fds` says
// for descriptor 1). A child still running after `limit` is killed.
base::Result<Completed> run_to_end(const std::filesystem::path& program, const std::vector<std::string>& args,
                                   SpawnOptions options = {},
                                   std::optional<std::chrono::milliseconds> limit = std::nullopt);

}  // namespace win
