#pragma once
// A debounced file-system watcher: paths are watched alone or with everything below them, and
// changes reach the owner as batches of full paths. A batch is handed over once none of its
// paths has seen a further change for the debounce time, so changes less than the debounce
// apart share a batch (a batch that never settles is handed over anyway after a few debounce
// periods). Errors of the notification source arrive as deliveries of their own.
//
// Recursive watches follow no links below the watched path (a link loop cannot trap it); the
// watched path itself may be a link to a folder. A folder made inside a recursive watch is
// watched at once and scanned, so files made in it before its watch are reported too.
//
// Threads: one reader thread per watcher. `watch`, `unwatch` and `close` may be called from any
// thread; `next` is for one consumer.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace win {

struct WatchDelivery {
    std::vector<std::filesystem::path> paths;  // each path once
    std::optional<std::string> error;          // set for an error delivery (paths then empty)
};

class DebouncedWatcher {
public:
    static base::Result<std::shared_ptr<DebouncedWatcher>> create(std::chrono::milliseconds debounce);
    virtual ~DebouncedWatcher() = default;

    virtual base::Status watch(const std::filesystem::path& path, bool recursive) = 0;
    // Fails when `path` is not watched; watches the system already dropped are no error.
    virtual base::Status unwatch(const std::filesystem::path& path) = 0;
    // The next delivery; nothing once the watcher is closed (the channel has ended).
    virtual std::optional<WatchDelivery> next() = 0;
    // Ends the channel: `next` returns nothing from now on, once pending deliveries are taken.
    virtual void close() = 0;
};

// The folder's creation time as a stamp (nanoseconds), or its inode identity where the file
// system keeps no creation time; nothing when its metadata cannot be read. Links are followed.
std::optional<std::uint64_t> folder_stamp(const std::filesystem::path& path);

}  // namespace win
