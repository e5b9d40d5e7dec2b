/*
 * Passes records to one replaceable sink and escapes outside text for them. The sink sits behind a
 * mutex and the level in an atomic, so the level test takes no lock. A record that passes the test
 * is delivered on the calling thread, and several threads may be inside the sink at once.
 */
#include "base/log.hpp"
#include "base/log_escape.hpp"

#include <algorithm>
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
    // An empty function becomes a null pointer, which write takes as no sink.
    auto next = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
    std::lock_guard lock(sink_mutex);
    current_sink = std::move(next);
}

void set_max_level(Level level) { max_level.store(static_cast<int>(level)); }

// Larger numbers are more detailed: at Info (3), Warn (2) passes and Debug (4) does not.
bool enabled(Level level) { return static_cast<int>(level) <= max_level.load(std::memory_order_relaxed); }

void write(Level level, std::string_view target, std::string_view message) {
    std::shared_ptr<const Sink> sink;
    {
        // Just the pointer is copied under the lock. The sink runs after it is released, so it may
        // log or replace the sink itself, and the copy keeps it alive if another thread replaces
        // it meanwhile.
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


std::string escape(std::string_view text, std::size_t limit) {
    std::string out;
    out.reserve(std::min(text.size(), limit));
    std::size_t whole = 0;  // the end of the last complete character in `out`
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const bool continues = (c & 0xC0) == 0x80;
        if (!continues) whole = out.size();
        char piece[8];
        std::size_t n = 0;
        switch (c) {
            case '"': n = 2, piece[0] = '\\', piece[1] = '"'; break;
            case '\\': n = 2, piece[0] = '\\', piece[1] = '\\'; break;
            case '\n': n = 2, piece[0] = '\\', piece[1] = 'n'; break;
            case '\r': n = 2, piece[0] = '\\', piece[1] = 'r'; break;
            case '\t': n = 2, piece[0] = '\\', piece[1] = 't'; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    n = static_cast<std::size_t>(fmt::format_to(piece, "\\u{{{:x}}}", c) - piece);
                } else {
                    piece[0] = static_cast<char>(c);
                    n = 1;
                }
        }
        // The limit counts escaped bytes, and the ellipsis comes on top of it. With limit 4,
        // "abcé" has room for the first byte of é but not the second, so `out` goes back to
        // `whole` = 3 and the result is "abc…".
        if (out.size() + n > limit) {
            // Never end inside a character.
            out.resize(continues ? whole : out.size());
            out += "…";
            return out;
        }
        out.append(piece, n);
    }
    return out;
}

}  // namespace base::log
