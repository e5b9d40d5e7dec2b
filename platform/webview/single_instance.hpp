#pragma once
// One process per user: the first instance listens on a Unix socket in the user's private
// runtime folder; a later launch connects, hands over its arguments and working folder, and ends.
// Both ends check that the peer runs as the same user.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/result.hpp"

namespace webview {

class SingleInstance {
public:
    using Callback = std::function<void(std::vector<std::string> args, std::string cwd)>;

    // The guard of the first instance, or null when a running instance took the hand-over.
    // `dir` empty: $XDG_RUNTIME_DIR, else a private folder below /tmp.
    static base::Result<std::unique_ptr<SingleInstance>> acquire(const std::string& identifier,
                                                                          std::filesystem::path dir,
                                                                          const std::vector<std::string>& args);
    // The socket of `identifier` in `dir` (after the same defaults as `acquire`).
    static base::Result<std::filesystem::path> socket_path(const std::string& identifier,
                                                                    std::filesystem::path dir);
    ~SingleInstance();
    // Starts accepting hand-overs on a thread of its own; `cb` runs on that thread.
    void start(Callback cb);

private:
    SingleInstance(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
    void loop();
    int fd_;
    std::filesystem::path path_;
    int wake_[2] = {-1, -1};
    Callback cb_;
    std::thread thread_;
};

}  // namespace webview
