#pragma once
// The two shapes of a request that callers need on top of Client::fetch: a small body read
// whole (manifests, release feeds) under a size cap, and a download streamed into a file.
// Both complete on the client's I/O thread; core/http/asio.hpp has awaitable forms.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/http/client.hpp"

namespace wallpaper_core::http {

// Caps for bodies read whole.
inline constexpr std::uint64_t kManifestBodyLimit = 1u << 20;      // 1 MiB
inline constexpr std::uint64_t kReleaseFeedBodyLimit = 8u << 20;   // 8 MiB

struct BodyResult {
    ResponseHead head;
    std::string body;
};

using BodyDone = std::move_only_function<void(HttpResult<BodyResult>)>;

// Reads the whole body; more than `max_bytes` (announced or arriving) is an ErrorKind::body
// error.
void read_body(const Client& client, Request request, std::uint64_t max_bytes, BodyDone done);

// Progress reports at most once per interval. The clock starts one second in the past, so
// the first piece is always reported.
class ProgressThrottle {
public:
    enum class Edge { at_least, strictly_more };  // "200 ms have passed" vs "more than 200 ms"
    using Clock = std::chrono::steady_clock;

    explicit ProgressThrottle(std::chrono::milliseconds interval = std::chrono::milliseconds(200),
                              Edge edge = Edge::at_least, Clock::time_point now = Clock::now());
    // True (and the clock restarts at `now`) when a report is due.
    bool due(Clock::time_point now = Clock::now());

private:
    std::chrono::milliseconds interval_;
    Edge edge_;
    Clock::time_point last_;
};

// `target` with its extension replaced by "part": abc.mp4 -> abc.part.
std::filesystem::path part_path_for(const std::filesystem::path& target);

struct DownloadOptions {
    std::filesystem::path target;
    bool write_in_place = false;      // write `target` itself instead of its part file
    bool create_parent_dirs = false;  // create the target's folder and its parents first
    std::chrono::milliseconds progress_interval{200};
    ProgressThrottle::Edge progress_edge = ProgressThrottle::Edge::at_least;
};

struct DownloadProgress {
    std::uint64_t received = 0;
    std::optional<std::uint64_t> content_length;
};

struct DownloadEvents {
    // The file has been created (truncated when present); no piece has been read yet.
    std::function<void(const ResponseHead&)> on_open;
    // After a piece has been written, when the throttle lets it through.
    std::function<void(const DownloadProgress&)> on_progress;
};

struct DownloadResult {
    ResponseHead head;
    std::uint64_t received = 0;
    std::filesystem::path path;  // where the finished file is
};

using DownloadDone = std::move_only_function<void(HttpResult<DownloadResult>)>;

// Streams the body into the part file (created only once an accepted head has arrived) and
// renames it to the target at the end. A cancel before the request sends nothing and
// touches no file; a cancel later closes and deletes the part file. Any other failure
// leaves the part file as far as it got.
void download_to_file(const Client& client, Request request, DownloadOptions options, DownloadEvents events,
                      DownloadDone done);

}  // namespace wallpaper_core::http
