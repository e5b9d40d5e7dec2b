#pragma once
// Collects the log records written while it lives, for tests that check log lines.
#include <mutex>
#include <string>
#include <vector>

#include "core/log.hpp"

namespace tw_test {

struct LogRecord {
    wallpaper_core::log::Level level;
    std::string target;
    std::string message;
};

class LogCapture {
public:
    LogCapture() {
        wallpaper_core::log::set_sink([this](wallpaper_core::log::Level l, std::string_view t, std::string_view m) {
            std::lock_guard lock(mutex_);
            records_.push_back({l, std::string(t), std::string(m)});
        });
    }
    ~LogCapture() { wallpaper_core::log::set_sink(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogRecord> records() const {
        std::lock_guard lock(mutex_);
        return records_;
    }
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (auto& r : records()) out.push_back(r.message);
        return out;
    }
    bool contains(std::string_view message) const {
        for (auto& r : records())
            if (r.message == message) return true;
        return false;
    }

private:
    mutable std::mutex mutex_;
    std::vector<LogRecord> records_;
};

}  // namespace tw_test
