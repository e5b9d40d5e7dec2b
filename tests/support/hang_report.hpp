#pragma once
// For tests of the program in this process: the log records of a test that fails, and of one
// that hangs past `limit` (then the process aborts with them, where a run's time-out would
// only kill it, silent).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/log_capture.hpp"

namespace tw_test {

class HangReport {
public:
    explicit HangReport(std::chrono::seconds limit = std::chrono::seconds(240))
        : watch_([this, limit](std::stop_token stop) {
              const auto end = std::chrono::steady_clock::now() + limit;
              while (!stop.stop_requested() && std::chrono::steady_clock::now() < end)
                  std::this_thread::sleep_for(std::chrono::milliseconds(100));
              if (stop.stop_requested()) return;
              std::fprintf(stderr, "the test still runs after %lld s; the program's log:\n",
                           static_cast<long long>(limit.count()));
              print();
              std::abort();
          }) {}
    ~HangReport() {
        watch_.request_stop();
        watch_.join();
        if (::testing::Test::HasFailure()) {
            std::fprintf(stderr, "the program's log of the failed test:\n");
            print();
        }
    }
    HangReport(const HangReport&) = delete;
    HangReport& operator=(const HangReport&) = delete;

private:
    void print() const {
        for (const auto& r : logs_.records()) std::fprintf(stderr, "  %s: %s\n", r.target.c_str(), r.message.c_str());
        std::fflush(stderr);
    }
    LogCapture logs_;
    std::jthread watch_;
};

}  // namespace tw_test
