#pragma once
// Collects the log records written while it lives, for tests that check log lines.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.hpp"

namespace tw_test {

struct LogRecord {
    base::log::Level level;
    std::string target;
    std::string message;
};

class LogCapture {
public:
    // The records live in shared state the sink holds, so a thread that logs after the capture
    // is gone (a detached worker finishing late) writes into live memory, not into a dead object.
    LogCapture() : state_(std::make_shared<State>()) {
        base::log::set_sink([state = state_](base::log::Level l, std::string_view t, std::string_view m) {
            std::lock_guard lock(state->mutex);
            state->records.push_back({l, std::string(t), std::string(m)});
        });
    }
    ~LogCapture() { base::log::set_sink(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogRecord> records() const {
        std::lock_guard lock(state_->mutex);
        return state_->records;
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
    struct State {
        std::mutex mutex;  // guards `records`
        std::vector<LogRecord> records;
    };
    std::shared_ptr<State> state_;
};

}  // namespace tw_test
