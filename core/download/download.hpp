#pragma once
// The download engine: fetches a wallpaper's media file (and its cover) from the community
// site into the library, at most two transfers at a time, and reports every change of a
// download's status through the notifier the application supplies.
//
// Locks: the table (`DownloadTable::mutex`) is always taken before an item's status lock,
// never the reverse, and neither is held across a wait of the runtime or the network. That is
// why plain mutexes serve here: the HTTP client's I/O thread updates a status between two
// pieces of a body without hopping to the runtime, and the notifier, which runs while one of
// the two is held, only posts to the event hub. The history lock is never held with either.
#include <atomic>
#include <expected>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/json/value.hpp>

#include "core/async/fifo_semaphore.hpp"
#include "core/async/runtime.hpp"
#include "core/download/history.hpp"
#include "core/http/client.hpp"
#include "core/json/json.hpp"
#include "core/library/wallpaper.hpp"
#include "core/base_names.hpp"
#include "base/result.hpp"

namespace wallpaper_core::download {

inline constexpr std::string_view kDownloadLogTarget = "wallpaper_core::download";
inline constexpr std::string_view kDownloadStatusEvent = "download-status-changed";

// Why a download ended without its file, as `reasonCode`: pages show each in their language.
namespace reason {
inline constexpr std::string_view canceled = "canceled";        // the person canceled it
inline constexpr std::string_view http_status = "http-status";  // the server answered 400 to 599
inline constexpr std::string_view network = "network";          // no answer, or the answer broke off
inline constexpr std::string_view timeout = "timeout";          // no data within the read time-out
inline constexpr std::string_view too_slow = "too-slow";        // below the low-speed limit too long
inline constexpr std::string_view not_media = "not-media";      // the answer is not media of the kind
inline constexpr std::string_view no_space = "no-space";        // it would eat into the free-space reserve
inline constexpr std::string_view disk = "disk";                // a folder or file could not be made or written
inline constexpr std::string_view exists = "exists";            // the library already has the file
}  // namespace reason

struct DownloadStatus {
    std::string id;
    std::string desc;
    double percent = 0.0;
    std::uint64_t total_bytes = 0;
    std::uint64_t received_bytes = 0;
    bool is_downloading = false;
    bool is_download_completed = false;
    bool is_canceled = false;  // also set by every failure
    // Set when it is canceled or fails: the text (the program's or the server's, in English)
    // and one of the `reason` codes; null otherwise.
    std::optional<std::string> reason;
    std::optional<std::string> reason_code;
    friend bool operator==(const DownloadStatus&, const DownloadStatus&) = default;
};

struct DownloadStatusList {
    std::vector<DownloadStatus> items;
};

// Takes a list of statuses; called from any thread, with a table or status lock held, so it
// must neither block nor reach back into the engine.
using DownloadNotifier = std::function<void(std::vector<DownloadStatus>)>;

struct DownloadItem {
    std::mutex status_mutex;  // guards `status`
    DownloadStatus status;
    std::atomic<bool> cancel{false};  // read without a lock by the transfer
    http::CancelToken cancel_token;   // ends a transfer that waits for data at once
    // Opened once the task no longer touches its files: a later download of the same target
    // files waits for it.
    async::AsyncLatch finished;
};
using DownloadItemPtr = std::shared_ptr<DownloadItem>;

struct DownloadTable {
    std::mutex mutex;  // guards `items`
    std::map<std::string, DownloadItemPtr> items;  // ids compared byte for byte
};

// The download that last claimed each target file. A download writes a target's part file
// only after every earlier claimant of that target has finished, so no two ever share one.
struct TargetClaims {
    std::mutex mutex;  // guards `owners`
    std::map<std::filesystem::path, std::weak_ptr<DownloadItem>> owners;
};

// The meta side-car of a download, written only once its files have arrived.
struct DownloadSidecar {
    std::filesystem::path path;
    library::WallpaperMeta meta;  // `cover` is replaced by the cover's file name when it is kept
};

// Shared by the media and cover fetches of one download, so both add up in one status.
struct ProgressTally {
    std::uint64_t total_bytes = 0;
    std::uint64_t received_bytes = 0;
    bool lengths_known = true;
};

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;
// Bytes free to this user on the file system that holds the folder.
using FreeSpace = std::function<Result<std::uint64_t>(const std::filesystem::path& folder)>;

// What a download always leaves free on the library's file system.
inline constexpr std::uint64_t kFreeSpaceReserve = std::uint64_t{256} << 20;

// User agent "TirvaneWallpaper/4", connect time-out 15 s, read time-out 30 s (for the head and
// between pieces of the body), no limit on the whole transfer, but less than 1 KiB/s for a
// minute fails it.
http::ClientOptions download_client_options();

struct DownloadManagerOptions {
    std::optional<std::filesystem::path> history_path;  // none: the history lives in memory
    DownloadNotifier notifier;
    async::Executor executor;  // runs the download tasks
    http::ClientOptions client = download_client_options();
    std::chrono::steady_clock::duration linger = std::chrono::seconds(30);  // listed after the end
    MonotonicClock clock;  // the publication throttle's clock; steady_clock when empty
    FreeSpace free_space;  // std::filesystem::space when empty
    std::uint64_t free_space_reserve = kFreeSpaceReserve;
    std::uint64_t free_space_check_bytes = std::uint64_t{1} << 20;  // asked again after this many bytes
    std::function<void(http::Client&)> configure_client;  // tests: loopback hooks
};

// Everything a download task shares with the manager.
struct DownloadShared {
    std::optional<http::Client> client;
    std::shared_ptr<DownloadTable> items;
    std::shared_ptr<async::FifoSemaphore> gate;
    std::shared_ptr<DownloadNotifier> notifier;
    std::shared_ptr<DownloadHistory> history;
    std::optional<std::filesystem::path> history_path;
    async::Executor executor;
    std::chrono::steady_clock::duration linger;
    MonotonicClock clock;
    FreeSpace free_space;
    std::uint64_t free_space_reserve = kFreeSpaceReserve;
    std::uint64_t free_space_check_bytes = 0;
    std::shared_ptr<TargetClaims> claims;
};

class DownloadManager {
public:
    // Loads the history, makes the table and the gate of two and builds the client (a plain
    // client when the configured one cannot be built). Never fails.
    explicit DownloadManager(DownloadManagerOptions options);

    // Registers and starts a download, or ignores it while one of the id is in progress.
    // A download whose target files an earlier one still works on waits for it. Nothing is
    // put in place before both transfers have ended: then the cover (unless a file has its
    // name), the side-car, and last the media file, which never replaces one that exists (the
    // download fails with `reason::exists` instead, as it does at once when the media file is
    // there before the transfer). A failure leaves neither part files nor side-car.
    void start_download(std::string id, std::string title, std::string media_url, std::optional<std::string> cover_url,
                        std::filesystem::path media_target, std::optional<std::filesystem::path> cover_target,
                        std::optional<DownloadSidecar> sidecar = std::nullopt);

    const std::shared_ptr<DownloadTable>& items() const { return shared_->items; }
    DownloadHistory& history() const { return *shared_->history; }
    const std::optional<std::filesystem::path>& history_path() const { return shared_->history_path; }
    const DownloadShared& shared() const { return *shared_; }

private:
    std::shared_ptr<DownloadShared> shared_;
};

// Marks a download that is in progress canceled; anything else is left alone.
void cancel_download(const std::shared_ptr<DownloadTable>& items, std::string_view id);

// The statuses of every entry, sorted by id bytes (stable).
std::vector<DownloadStatus> list_downloads(DownloadTable& table);
// The same for a table the caller has locked.
std::vector<DownloadStatus> collect_download_statuses(const std::map<std::string, DownloadItemPtr>& items);
// The status of one id, or nothing when the table has no entry for it.
std::optional<DownloadStatus> download_item_status(DownloadTable& table, std::string_view id);

// Every change sends the whole table, as list_downloads gives it, so a listener can redraw from
// any one event; an entry that left the table is absent from the next one.
void notify_download_table(DownloadTable& table, const DownloadNotifier& notifier);

std::string download_status_to_json(const DownloadStatus& status);
boost::json::value download_statuses_to_value(const std::vector<DownloadStatus>& statuses);

// Why a download failed: one of the `reason` codes, the text of the log line "download {}
// failed: {}", and the text of the status's `reason` (which may say more).
struct DownloadFailure {
    std::string code;
    std::string log_text;
    std::string reason;
};

// One download's files and what it waits for before it transfers.
struct DownloadJob {
    std::string id;
    std::string title;
    std::string media_url;
    std::filesystem::path media_target;
    std::optional<std::string> cover_url;
    std::optional<std::filesystem::path> cover_target;
    std::optional<DownloadSidecar> sidecar;
    std::vector<DownloadItemPtr> earlier;  // claimants of the same targets, still working
    // The place in the gate's queue taken at the submit; none when it waits for `earlier`
    // (it then queues once they have finished, so it never holds a permit while it waits).
    std::optional<async::FifoSemaphore::Reservation> turn;
};

// The whole life of one download; spawned by start_download.
async::Task<void> run_download(std::shared_ptr<DownloadShared> shared, DownloadJob job, DownloadItemPtr item);

// Streams `url` into the part file of `target` and checks that it is media of the target's
// kind; gives the number of bytes in the part file. The part file stays for the caller to put
// in place, or is removed on failure.
async::Task<std::expected<std::uint64_t, DownloadFailure>> fetch_to_file(std::shared_ptr<DownloadShared> shared,
                                                                          DownloadItemPtr item, std::string url,
                                                                          std::filesystem::path target,
                                                                          std::shared_ptr<ProgressTally> tally);

}  // namespace wallpaper_core::download

namespace wallpaper_core::json {
template <>
struct Record<download::DownloadStatus> {
    using R = download::DownloadStatus;
    static constexpr std::string_view name = "struct DownloadStatus";
    static constexpr auto fields = std::tuple{
        field("id", &R::id),
        field("desc", &R::desc),
        field("percent", &R::percent),
        field("totalBytes", &R::total_bytes),
        field("receivedBytes", &R::received_bytes),
        field("isDownloading", &R::is_downloading),
        field("isDownloadCompleted", &R::is_download_completed),
        field("IsCanceled", &R::is_canceled),
        field("reason", &R::reason),
        field("reasonCode", &R::reason_code),
    };
};
template <>
struct Record<download::DownloadStatusList> {
    using R = download::DownloadStatusList;
    static constexpr std::string_view name = "struct DownloadStatusList";
    static constexpr auto fields = std::tuple{field("items", &R::items)};
};
}  // namespace wallpaper_core::json
