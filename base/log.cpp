#include "base/log.hpp"

#include <atomic>
#include <memory>
#include <mutex>

namespace base::log {

namespace {
std::mutex sink_mutex;  // guards `current_sink`
std::shared_ptr<const Sink> current_sink;
std::atomic<int> max_level{static_cast<int>(Level::Info)};
}  // namespace

void set_sink(Sink sink) {
    auto next = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
    std::lock_guard lock(sink_mutex);
    current_sink = std::move(next);
}

void set_max_level(Level level) { max_level.store(static_cast<int>(level)); }

bool enabled(Level level) { return static_cast<int>(level) <= max_level.load(std::memory_order_relaxed); }

void write(Level level, std::string_view target, std::string_view message) {
    std::shared_ptr<const Sink> sink;
    {
        std::lock_guard lock(sink_mutex);
        sink = current_sink;
    }
    if (sink && enabled(level)) (*sink)(level, target, message);
}

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    return "INFO";
}

}  // namespace base::log
