#pragma once
// The last playlist entry an mpv core gave up on (its end-file with an error), for a player's
// `play_error`. A load replaces the playlist: an error of an entry before the new first one
// belongs to the file that was replaced, even when it arrives after the load.
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace wallpaper_core::player {

class EntryFailure {
public:
    // From the thread that reads mpv's events.
    void record(std::int64_t entry, std::string reason) {
        std::lock_guard lock(mutex_);
        last_.emplace(entry, std::move(reason));
    }
    // Before the load command: nothing counts until the new entries are known.
    void begin_load() {
        std::lock_guard lock(mutex_);
        first_ = std::numeric_limits<std::int64_t>::max();
    }
    // After it: the id of the playlist's first entry, or none when mpv did not tell (then only
    // what is recorded from now on counts).
    void loaded(std::optional<std::int64_t> first_entry) {
        std::lock_guard lock(mutex_);
        if (!first_entry) last_.reset();
        first_ = first_entry.value_or(0);
    }
    // The page's text for the failure that counts, or none.
    std::optional<std::string> current() const {
        std::lock_guard lock(mutex_);
        if (!last_ || last_->first < first_) return std::nullopt;
        return text(last_->second);
    }
    static std::string text(std::string_view reason) { return "媒体无法播放: " + std::string(reason); }

private:
    mutable std::mutex mutex_;
    std::optional<std::pair<std::int64_t, std::string>> last_;
    std::int64_t first_ = 0;
};

}  // namespace wallpaper_core::player
