#pragma once
// The log facade every module writes through. A record is a level, a target (the
// module's namespace path, "wallpaper_core::library") and a message; where records go is
// decided once by whoever installs the sink (the application's file logger, a test).
#include <functional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace base::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

using Sink = std::function<void(Level, std::string_view target, std::string_view message)>;

// Replaces the sink (none: records are dropped). Thread-safe.
void set_sink(Sink sink);
// The most detailed level that is recorded (Info unless set).
void set_max_level(Level level);
bool enabled(Level level);
void write(Level level, std::string_view target, std::string_view message);

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

template <class... Args>
void record(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    if (enabled(level)) write(level, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    record(Level::Error, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    record(Level::Warn, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    record(Level::Info, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    record(Level::Debug, target, f, std::forward<Args>(args)...);
}

}  // namespace base::log
