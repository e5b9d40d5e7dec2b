#include "app/startup/logger.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <iterator>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace fs = std::filesystem;
namespace wlog = base::log;

namespace tirvane_wallpaper_lib {

namespace {

// The UTC offset of the last formatted line, for the signal handler, which cannot ask the
// time-zone database.
std::atomic<long> last_utc_offset{0};

void write_all(int fd, const char* data, std::size_t size) noexcept {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

int open_log_file(const char* path) noexcept {
    // Owner-only: the log holds paths and other texts of the user. Close-on-exec keeps it out
    // of the players and browsers the program starts.
    return ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

// Line breaks and other control characters of a record written out as escapes, so a text from
// outside (a link, a page, a server's answer, a file name) can never forge a line of its own.
std::string one_line(std::string_view message, bool keep_first_line_feed) {
    std::string out;
    out.reserve(message.size());
    bool kept = !keep_first_line_feed;
    for (char c : message) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\n' && !kept) {
            kept = true;
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if ((u < 0x20 && c != '\t') || u == 0x7f) {
            fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", u);
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

std::string format_log_time(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    auto secs = floor<seconds>(t);
    auto ms = duration_cast<milliseconds>(t - secs).count();
    std::time_t tt = system_clock::to_time_t(secs);
    std::tm local{};
    localtime_r(&tt, &local);
    last_utc_offset.store(local.tm_gmtoff, std::memory_order_relaxed);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", local.tm_year + 1900, local.tm_mon + 1,
                       local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, ms);
}

std::string format_log_line(std::chrono::system_clock::time_point t, wlog::Level level, std::string_view target,
                            std::string_view message) {
    // One record, one line, whatever text a record carries; only a panic keeps the line feed
    // before its message.
    const bool panic = target == kLoggerLogTarget && message.starts_with("panic: ");
    return fmt::format("[{}] [{:<5}] [{}] {}\n", format_log_time(t), wlog::level_name(level), target,
                       one_line(message, panic));
}

fs::path rotated_log_path(const fs::path& log_file, int n) {
    fs::path p = log_file;
    p.replace_extension(fmt::format("log.{}", n));
    return p;
}

FileLogger::FileLogger(fs::path path, std::uint64_t rotate_bytes)
    : path_(std::move(path)), rotate_bytes_(rotate_bytes) {}

FileLogger::~FileLogger() {
    int fd = fd_.exchange(-1);
    if (fd >= 0) ::close(fd);
}

bool FileLogger::enabled(wlog::Level level) const { return wlog::enabled(level); }

void FileLogger::log(wlog::Level level, std::string_view target, std::string_view message) noexcept {
    if (!enabled(level)) return;
    std::string line;
    try {
        // Formatted before the lock: lines of waiting threads may land out of time order.
        line = format_log_line(std::chrono::system_clock::now(), level, target, message);
    } catch (...) {
        return;
    }
    std::lock_guard lock(file_mutex_);
    int fd = fd_.load();
    if (fd < 0) {
        try {
            std::error_code ec;
            fs::create_directories(path_.parent_path(), ec);
        } catch (...) {
        }
        fd = open_log_file(path_.c_str());
        if (fd < 0) return;
        fd_.store(fd);
    }
    write_all(fd, line.data(), line.size());
    // The line that crosses the limit stays in the file it was written to.
    if (written_.fetch_add(line.size()) + line.size() > rotate_bytes_) rotate_locked();
}

void FileLogger::flush() { std::lock_guard lock(file_mutex_); }

void FileLogger::rotate_locked() {
    int fd = fd_.exchange(-1);
    if (fd >= 0) ::close(fd);
    try {
        std::error_code ec;  // missing copies and failed renames are skipped silently
        for (int n = kLogCopies - 1; n >= 1; --n) fs::rename(rotated_log_path(path_, n), rotated_log_path(path_, n + 1), ec);
        fs::rename(path_, rotated_log_path(path_, 1), ec);
    } catch (...) {
    }
    written_.store(0);
}

// ---- panic hook ----

namespace {

std::atomic<FileLogger*> panic_logger{nullptr};
std::atomic<bool> hook_installed{false};
thread_local bool panicking = false;

struct FatalSignal {
    int number;
    const char* name;
};
constexpr FatalSignal kFatalSignals[] = {
    {SIGSEGV, "SIGSEGV"}, {SIGABRT, "SIGABRT"}, {SIGBUS, "SIGBUS"}, {SIGFPE, "SIGFPE"}, {SIGILL, "SIGILL"},
};
constexpr std::size_t kSignalCount = sizeof(kFatalSignals) / sizeof(kFatalSignals[0]);

// Everything after the time of a signal's line, prepared at install time: the handler may
// neither allocate nor format.
struct SignalLineTail {
    char text[256];
    std::size_t size;
};
SignalLineTail signal_tails[kSignalCount];
char signal_line[1 + detail::kLogTimeSize + sizeof(SignalLineTail::text)];
std::atomic_flag signal_reported = ATOMIC_FLAG_INIT;

alignas(16) char alt_stack[64 * 1024];  // so that a stack overflow can still be reported

void report_panic(const std::string& text) {
    if (hook_installed.load()) {
        wlog::write(wlog::Level::Error, kLoggerLogTarget, "panic: " + text);
    } else {
        std::string out = "panic: " + text + "\n";
        write_all(STDERR_FILENO, out.data(), out.size());
    }
}

[[noreturn]] void abort_without_hook() {
    std::signal(SIGABRT, SIG_DFL);
    std::abort();
}

[[noreturn]] void on_terminate() {
    if (!panicking) {
        panicking = true;
        std::string message;
        if (auto e = std::current_exception()) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                message = ex.what();
            } catch (...) {
            }
        }
        try {
            // A stray exception carries no source position.
            report_panic(message.empty() ? std::string("panicked at unknown") : "panicked at unknown:\n" + message);
        } catch (...) {
        }
    }
    abort_without_hook();
}

// Creates the folders above `file` with mkdir(2) alone, for a crash before the first record.
char folder_buffer[4096];
void make_parent_folders(const char* file) noexcept {
    std::size_t n = 0;
    while (file[n] && n + 1 < sizeof(folder_buffer)) {
        folder_buffer[n] = file[n];
        ++n;
    }
    if (file[n]) return;
    for (std::size_t i = 1; i < n; ++i) {
        if (folder_buffer[i] != '/') continue;
        folder_buffer[i] = '\0';
        ::mkdir(folder_buffer, 0777);
        folder_buffer[i] = '/';
    }
}

extern "C" void on_fatal_signal(int sig) {
    int saved_errno = errno;
    FileLogger* logger = panic_logger.load();
    // One line per process: a second fault while reporting is not reported again. (The abort
    // after a recorded uncaught exception never gets here: its handler is reset first.)
    if (logger && !signal_reported.test_and_set()) {
        std::size_t i = 0;
        while (i < kSignalCount && kFatalSignals[i].number != sig) ++i;
        if (i < kSignalCount) {
            timespec now{};
            clock_gettime(CLOCK_REALTIME, &now);
            char time_text[detail::kLogTimeSize];
            detail::format_log_time_raw(time_text, now.tv_sec, now.tv_nsec, last_utc_offset.load());
            std::size_t n = 0;
            signal_line[n++] = '[';
            for (char c : time_text) signal_line[n++] = c;
            for (std::size_t k = 0; k < signal_tails[i].size; ++k) signal_line[n++] = signal_tails[i].text[k];
            int fd = logger->fd();
            if (fd < 0) {
                make_parent_folders(logger->path().c_str());
                fd = open_log_file(logger->path().c_str());
            }
            if (fd >= 0) write_all(fd, signal_line, n);
        }
    }
    errno = saved_errno;
    // The handler was reset to the default on entry; raising again ends the process as the
    // signal would have (core dump included) once this handler returns.
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

}  // namespace

FileLogger& install_file_logger(const fs::path& logs_dir) {
    // Never destroyed: any thread, a signal handler included, may write to it until the end.
    auto* logger = new FileLogger(logs_dir / kLogFileName);
    wlog::set_sink([logger](wlog::Level level, std::string_view target, std::string_view message) {
        logger->log(level, target, message);
    });
    wlog::set_max_level(wlog::Level::Info);
    panic_logger.store(logger);
    return *logger;
}

void install_panic_hook() {
    auto now = std::chrono::system_clock::now();
    for (std::size_t i = 0; i < kSignalCount; ++i) {
        std::string line = format_log_line(now, wlog::Level::Error, kLoggerLogTarget,
                                           fmt::format("panic: panicked at unknown:\nfatal signal {}", kFatalSignals[i].name));
        std::string_view tail = std::string_view(line).substr(1 + detail::kLogTimeSize);
        signal_tails[i].size = std::min(tail.size(), sizeof(signal_tails[i].text));
        std::memcpy(signal_tails[i].text, tail.data(), signal_tails[i].size);
    }

    stack_t ss{};
    ss.ss_sp = alt_stack;
    ss.ss_size = sizeof(alt_stack);
    sigaltstack(&ss, nullptr);

    struct sigaction sa{};
    sa.sa_handler = on_fatal_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND | SA_ONSTACK;
    for (const auto& s : kFatalSignals) sigaction(s.number, &sa, nullptr);

    std::set_terminate(on_terminate);
    hook_installed.store(true);
}

std::string panic_message(const std::source_location& where, std::string_view message) {
    std::string text = fmt::format("panicked at {}:{}:{}", where.file_name(), where.line(), where.column());
    if (!message.empty()) fmt::format_to(std::back_inserter(text), ":\n{}", message);
    return text;
}

void panic(std::string_view message, std::source_location where) {
    if (!panicking) {
        panicking = true;
        try {
            report_panic(panic_message(where, message));
        } catch (...) {
        }
    }
    std::fflush(nullptr);
    std::_Exit(kPanicExitStatus);
}

namespace detail {

namespace {
void put_digits(char* out, long value, int width) noexcept {
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}
}  // namespace

void format_log_time_raw(char (&out)[kLogTimeSize], std::int64_t unix_seconds, long nanoseconds,
                         long utc_offset_seconds) noexcept {
    std::int64_t local = unix_seconds + utc_offset_seconds;
    std::int64_t days = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
    std::int64_t secs = local - days * 86400;
    // Days since 1970-01-01 to a civil date (proleptic Gregorian).
    std::int64_t z = days + 719468;
    std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    std::int64_t doe = z - era * 146097;
    std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    std::int64_t mp = (5 * doy + 2) / 153;
    std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);

    put_digits(out, static_cast<long>(year), 4);
    out[4] = '-';
    put_digits(out + 5, static_cast<long>(month), 2);
    out[7] = '-';
    put_digits(out + 8, static_cast<long>(day), 2);
    out[10] = ' ';
    put_digits(out + 11, static_cast<long>(secs / 3600), 2);
    out[13] = ':';
    put_digits(out + 14, static_cast<long>(secs / 60 % 60), 2);
    out[16] = ':';
    put_digits(out + 17, static_cast<long>(secs % 60), 2);
    out[19] = '.';
    put_digits(out + 20, nanoseconds / 1'000'000, 3);
}

}  // namespace detail

}  // namespace tirvane_wallpaper_lib
