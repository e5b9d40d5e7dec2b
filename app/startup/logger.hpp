#pragma once
// The process's log file and the panic hook that records how the process ended.
//
// `FileLogger` turns each record at the facade's maximum level or above into one line of
// log.txt and rotates the file into log.log.1 (newest) … log.log.5 (oldest) once this
// process has written more than `kLogRotateBytes` to it. `install_panic_hook` routes
// uncaught exceptions, fatal signals and `panic` into the same file.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>

#include "base/log.hpp"

namespace tirvane_wallpaper_lib {

inline constexpr std::uint64_t kLogRotateBytes = 5'242'880;
inline constexpr int kLogCopies = 5;
inline constexpr std::string_view kLogFileName = "log.txt";
inline constexpr std::string_view kLoggerLogTarget = "tirvane_wallpaper_lib::logger";
// Exit status of a process stopped by `panic`.
inline constexpr int kPanicExitStatus = 101;

// "2025-03-01 08:15:02.417": local time, milliseconds truncated.
std::string format_log_time(std::chrono::system_clock::time_point t);
// "[2025-03-01 08:15:02.417] [INFO ] [target] message\n"; the message is kept as it is.
std::string format_log_line(std::chrono::system_clock::time_point t, base::log::Level level,
                            std::string_view target, std::string_view message);
// The n-th rotated copy: the log file's extension replaced by "log.{n}" (log.txt -> log.log.1).
std::filesystem::path rotated_log_path(const std::filesystem::path& log_file, int n);

class FileLogger {
public:
    // Nothing is created or opened here; the first record opens (and creates) the file.
    // `rotate_bytes` is the rotation limit; only tests pass another than `kLogRotateBytes`.
    explicit FileLogger(std::filesystem::path path, std::uint64_t rotate_bytes = kLogRotateBytes);
    ~FileLogger();
    FileLogger(const FileLogger&) = delete;
    FileLogger& operator=(const FileLogger&) = delete;

    // True when `level` is not more verbose than the facade's maximum level.
    bool enabled(base::log::Level level) const;
    // Writes one line; never fails and never throws: a line that cannot be written is lost,
    // and the next record tries to open the file again.
    void log(base::log::Level level, std::string_view target, std::string_view message) noexcept;
    // Every line goes straight to the file, so this only waits for a write in progress.
    void flush();

    const std::filesystem::path& path() const { return path_; }
    // Bytes written to the current log.txt by this process (0 after each rotation).
    std::uint64_t written() const { return written_.load(); }
    // The open log.txt or -1; read without the lock by the fatal-signal handler.
    int fd() const { return fd_.load(); }

private:
    void rotate_locked();

    const std::filesystem::path path_;
    const std::uint64_t rotate_bytes_;
    std::mutex file_mutex_;  // guards opening, writing, counting and rotating the file
    std::atomic<int> fd_{-1};
    std::atomic<std::uint64_t> written_{0};
};

// The process's logger set-up: a `FileLogger` for `logs_dir` / "log.txt" (the folder is not
// created here) becomes the facade's sink and the panic hook's file, and the maximum level
// is set to Info. The logger lives until the process ends.
FileLogger& install_file_logger(const std::filesystem::path& logs_dir);

// Records "panic: {}" at error level, target `kLoggerLogTarget`, for std::terminate (an uncaught
// exception) and the fatal signals SIGSEGV, SIGABRT, SIGBUS, SIGFPE and SIGILL, then lets the
// process end as it would have (abort, or the signal's default action). Nothing goes to the
// console once installed.
void install_panic_hook();

// "panicked at FILE:LINE:COLUMN", then ":\n" and the message when there is one.
std::string panic_message(const std::source_location& where, std::string_view message);

// The program's own fatal stop: records the panic and ends the process with status 101.
[[noreturn]] void panic(std::string_view message, std::source_location where = std::source_location::current());

namespace detail {
inline constexpr std::size_t kLogTimeSize = 23;  // "YYYY-MM-DD HH:MM:SS.mmm"
// The same text as `format_log_time`, from a Unix time and a UTC offset, with no library call,
// so that a signal handler can use it.
void format_log_time_raw(char (&out)[kLogTimeSize], std::int64_t unix_seconds, long nanoseconds,
                         long utc_offset_seconds) noexcept;
}  // namespace detail

}  // namespace tirvane_wallpaper_lib
