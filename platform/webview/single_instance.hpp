#pragma once
// One process per user: the first instance listens on a Unix socket in the user's private
// runtime folder; a later launch connects, hands over its arguments and working folder, and ends.
// Both ends check that the peer runs as the same user.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.hpp"

namespace webview {

class SingleInstance {
public:
    static constexpr std::string_view hand_over_refused = "the running instance did not take the hand-over";
    using Callback = std::function<void(std::vector<std::string> args, std::string cwd)>;

    // The guard of the first instance, or null when a running instance took the hand-over.
    // `dir` empty: $XDG_RUNTIME_DIR, else "tw-runtime" in the user's own cache folder
    // ($XDG_CACHE_HOME, else ~/.cache), a place no other user can take first. Arguments that are
    // not UTF-8 or too long for one hand-over are mended first (see fit_hand_over).
    // A running instance that answers but does not acknowledge fails with `hand_over_refused`.
    static base::Result<std::unique_ptr<SingleInstance>> acquire(const std::string& identifier,
                                                                          std::filesystem::path dir,
                                                                          const std::vector<std::string>& args);
    // The socket of `identifier` in `dir` (after the same defaults as `acquire`).
    static base::Result<std::filesystem::path> socket_path(const std::string& identifier,
                                                                    std::filesystem::path dir);
    // The arguments as they are handed over: bytes that are not UTF-8 become U+FFFD, and the
    // longest arguments are cut (on a character boundary, by what their escaped text takes) until
    // the message fits its limit; when even their first 256 bytes each would not fit, the last
    // arguments are left out. `cut` is set when anything was cut or left out. Linear in the size.
    static std::vector<std::string> fit_hand_over(std::vector<std::string> args, bool* cut = nullptr);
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
