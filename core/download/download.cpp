/*
 * Runs wallpaper downloads in the background: a submit registers an item in the shared table,
 * claims its target paths and spawns a task. That task waits for earlier downloads of the same
 * paths and for a place in the gate, fetches the media and then the cover into part files, and
 * renames them into place. The HTTP callbacks judge, write and count the body while the task is
 * suspended. Progress lives in the item's status, under its own mutex, and is published as a copy
 * of the whole table. Where both locks are held, the table's is taken first.
 */
#include "core/download/download.hpp"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/use_awaitable.hpp>

#include "core/async/task.hpp"
#include "core/download/naming.hpp"
#include "core/library/media_sniff.hpp"
#include "core/library/scan.hpp"
#include "core/library/sidecar.hpp"
#include "platform/win/file_ops.hpp"
#include "core/http/asio.hpp"
#include "core/base_names.hpp"
#include "base/log.hpp"

namespace wallpaper_core::download {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kCanceled = "canceled";
constexpr auto kPublishInterval = 200ms;

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// A failed download carries is_canceled too, so it counts as ended here and its id can be
// submitted again.
bool in_progress(const DownloadStatus& s) { return s.is_downloading && !s.is_download_completed && !s.is_canceled; }

// The caller holds the status mutex. The tally spans media and cover, so the percentage can fall
// when the cover's length joins: 900 of 900 bytes is 100, then 900 of 1000 is 90. Without a known
// length for each file the percentage is left as it was.
void set_received(DownloadStatus& status, const ProgressTally& tally) {
    status.received_bytes = tally.received_bytes;
    if (tally.total_bytes != 0 && tally.lengths_known)
        status.percent = static_cast<double>(tally.received_bytes) / static_cast<double>(tally.total_bytes) * 100.0;
}

Result<std::uint64_t> filesystem_free_space(const fs::path& folder) {
    std::error_code ec;
    auto info = fs::space(folder, ec);
    if (ec) return fail(ec.message());
    // `available` is what an unprivileged process may use, which can be less than the free space
    // of the disk.
    return static_cast<std::uint64_t>(info.available);
}

DownloadFailure failure(std::string_view code, std::string text) {
    return DownloadFailure{std::string(code), text, text};
}

DownloadFailure canceled_failure() { return failure(reason::canceled, std::string(kCanceled)); }

std::string_view kind_word(library::WallpaperType kind) {
    switch (kind) {
    case library::WallpaperType::Video: return "video";
    case library::WallpaperType::AnimatedImg: return "animated image";
    default: return "image";
    }
}

std::string a_kind(library::WallpaperType kind) {
    return fmt::format("{} {}", kind == library::WallpaperType::Video ? "a" : "an", kind_word(kind));
}

// Looks at the name itself without following a link, so a dangling symbolic link counts as taken.
// A lookup that fails counts as free; the final rename still refuses a taken name.
bool exists_at(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

// The file side of one fetch. Its callbacks run on the HTTP client's I/O thread, one after the
// other; the task reads it again only after the transfer has ended.
struct FetchFile {
    std::shared_ptr<DownloadShared> shared;
    DownloadItemPtr item;
    // Shared by the media and cover fetches of one download, unlike `written`, which counts this
    // file alone.
    std::shared_ptr<ProgressTally> tally;
    fs::path target;
    fs::path part;
    library::WallpaperType kind = library::WallpaperType::NotSupported;
    // -1 means that no file is open.
    int fd = -1;
    // Set once the part file has been opened, so discard() does not delete a file this fetch never
    // opened.
    bool created = false;
    std::uint64_t written = 0;
    std::uint64_t next_space_check = 0;
    std::string head_bytes;  // the body's first bytes until the content has been judged
    bool judged = false;
    std::optional<DownloadFailure> failed;  // why a callback ended the transfer
    Clock::time_point last_publication;

    // Closes the descriptor when the last owner goes, whichever way the fetch ended. It does not
    // delete the part file; that takes discard().
    ~FetchFile() { close_file(); }

    Clock::time_point now() const { return shared->clock ? shared->clock() : Clock::now(); }

    // Gives 0 or the errno of the close, which can be the first report of a failed write. The
    // descriptor is forgotten even on failure, so a second call does nothing.
    int close_file() {
        if (fd < 0) return 0;
        int err = ::close(fd) == 0 ? 0 : errno;
        fd = -1;
        return err;
    }

    void discard() {
        close_file();
        if (created) remove_quietly(part);
    }

    // Ends the transfer: `why` is what the download reports.
    http::HttpStatus stop(DownloadFailure why) {
        // fetch_to_file prefers this stored failure to the HTTP error built below, which serves to
        // make the client end the transfer.
        failed = std::move(why);
        http::HttpError e;
        e.kind = http::ErrorKind::file_write;
        e.message = failed->log_text;
        return std::unexpected(std::move(e));
    }

    Result<std::uint64_t> free_space() const {
        const fs::path folder = target.parent_path();
        return shared->free_space ? shared->free_space(folder) : filesystem_free_space(folder);
    }

    std::string reserve_text() const {
        return fmt::format("{} bytes kept free", shared->free_space_reserve);
    }

    // Does the checks that need only the response head, then opens the part file. The order
    // matters: the content type is refused before anything on disk changes, and the folder is
    // created before its free space is asked for.
    http::HttpStatus open(const http::ResponseHead& head) {
        if (library::content_type_rules_out(head.content_type, kind))
            return stop(failure(reason::not_media, fmt::format("the server answered {}, not {}", head.content_type,
                                                               a_kind(kind))));
        // Added, not assigned, because the cover continues the media's tally. One missing length
        // switches the percentage off for the rest of the download.
        if (head.content_length) tally->total_bytes += *head.content_length;
        else tally->lengths_known = false;
        {
            std::lock_guard lock(item->status_mutex);
            item->status.total_bytes = tally->total_bytes;
        }
        std::error_code ec;
        if (target.has_parent_path()) {
            fs::create_directories(target.parent_path(), ec);
            if (ec) return stop(failure(reason::disk, ec.message()));
        }
        // Refused before the part file exists, so a too large download leaves nothing behind.
        if (auto free = free_space()) {
            const std::uint64_t needed = head.content_length.value_or(0);
            // The first test keeps the unsigned subtraction from wrapping. With a reserve of 500
            // and 600 bytes free, 100 are usable, so a body of 200 is refused. A body without a
            // length counts as 0 here, and an unknown free space does not stop the download.
            if (*free < shared->free_space_reserve || *free - shared->free_space_reserve < needed)
                return stop(failure(reason::no_space,
                                    fmt::format("not enough free space for {}: {} bytes needed and {}, {} bytes available",
                                                target.filename().string(), needed, reserve_text(), *free)));
        }
        next_space_check = shared->free_space_check_bytes;
        // O_TRUNC drops what an interrupted run left in the part file, and O_NOFOLLOW refuses a
        // symbolic link under that name instead of writing through it.
        fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) return stop(failure(reason::disk, fmt::format("create {}: {}", part.string(), errno_text(errno))));
        created = true;
        last_publication = now() - 1s;  // the first piece is published at once
        return {};
    }

    // Judges the content by its first bytes once enough of them (or the whole body) are in.
    std::optional<DownloadFailure> judge(bool body_ended) {
        // An empty answer means either accepted or not yet decided; `judged` tells the two apart.
        // The verdict is given once, so later calls, including the one at the end of the body,
        // return at once.
        if (judged) return std::nullopt;
        if (!body_ended && head_bytes.size() < library::MEDIA_SNIFF_BYTES) return std::nullopt;
        judged = true;
        if (library::format_fits_kind(library::sniff_media_format(head_bytes), kind)) return std::nullopt;
        if (head_bytes.empty()) return failure(reason::not_media, "the answer is empty");
        return failure(reason::not_media, fmt::format("the answer is not {}: its content is no known {} format",
                                                      a_kind(kind), kind_word(kind)));
    }

    // Handles one piece of the body: cancel check, content check, disk, counters, space check,
    // then perhaps a progress message. An error from any of these steps ends the transfer.
    http::HttpStatus write(std::span<const char> piece) {
        if (item->cancel.load()) {
            discard();
            return stop(canceled_failure());
        }
        if (!judged) {
            // Takes only what is still lacking, so head_bytes never grows beyond MEDIA_SNIFF_BYTES
            // and the subtraction cannot wrap.
            head_bytes.append(piece.data(), std::min(piece.size(), library::MEDIA_SNIFF_BYTES - head_bytes.size()));
            if (auto refused = judge(false)) return stop(std::move(*refused));
        }
        const char* p = piece.data();
        std::size_t left = piece.size();
        // A write may accept only part of the bytes or be interrupted by a signal, so it goes on
        // until the piece is used up.
        while (left > 0) {
            ssize_t n = ::write(fd, p, left);
            if (n < 0) {
                if (errno == EINTR) continue;
                const int err = errno;
                return stop(failure(err == ENOSPC ? reason::no_space : reason::disk,
                                    fmt::format("write {}: {}", part.string(), errno_text(err))));
            }
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        // Counted only after the whole piece is written: check_part_length later compares this
        // number with the size of the file.
        written += piece.size();
        tally->received_bytes += piece.size();
        // An interval of 0 switches the repeated check off. With an interval of 100, a piece that
        // brings `written` to 130 sets the next check at 230.
        if (shared->free_space_check_bytes > 0 && written >= next_space_check) {
            // A body without a length, or a disk that fills from elsewhere, stops at the reserve.
            next_space_check = written + shared->free_space_check_bytes;
            if (auto free = free_space(); free && *free < shared->free_space_reserve)
                return stop(failure(reason::no_space,
                                    fmt::format("not enough free space for {}: stopped after {} bytes with {} bytes "
                                                "available and {}",
                                                target.filename().string(), written, *free, reserve_text())));
        }
        auto t = now();
        if (t - last_publication > kPublishInterval) {
            last_publication = t;
            {
                std::lock_guard lock(item->status_mutex);
                set_received(item->status, *tally);
            }
            // Called after the status lock is released, because it takes the table lock and then
            // each item's status lock, this item's included.
            notify_download_table(*shared->items, *shared->notifier);
        }
        return {};
    }
};

// Translates an HTTP client error into a reason code. The message and the address pass through the
// log_safe functions before they enter a text.
DownloadFailure transfer_failure(const http::HttpError& e, const std::string& url) {
    const std::string detail = log_safe_text(e.message);
    switch (e.kind) {
    case http::ErrorKind::cancelled: return canceled_failure();
    case http::ErrorKind::status: return failure(reason::http_status, detail);
    case http::ErrorKind::request:
        // too_slow is tested before timed_out, so a transfer with both marks is reported as too
        // slow. This is the one case where the failure's two texts differ.
        return DownloadFailure{std::string(e.too_slow ? reason::too_slow
                                           : e.timed_out ? reason::timeout
                                                         : reason::network),
                               fmt::format("GET {}", log_safe_url(url)), detail};
    case http::ErrorKind::body:
        return failure(e.too_slow ? reason::too_slow : e.timed_out ? reason::timeout : reason::network, detail);
    default: return failure(reason::disk, detail);
    }
}

// Every path a download writes for a target: the file and its part file.
std::vector<fs::path> claimed_paths(const fs::path& target) { return {target, http::part_path_for(target)}; }

// A part file holds exactly the bytes that arrived for it.
std::optional<DownloadFailure> check_part_length(const fs::path& part, std::uint64_t received) {
    std::error_code ec;
    const auto size = fs::file_size(part, ec);
    if (ec) return failure(reason::disk, fmt::format("{}: {}", part.string(), ec.message()));
    if (size != received)
        return failure(reason::disk, fmt::format("{} holds {} bytes, {} were received", part.string(), size, received));
    return std::nullopt;
}

// A taken name gets its own reason code, so it can be told from a disk error.
DownloadFailure placing_failure(const std::error_code& ec, const fs::path& target) {
    if (ec == std::errc::file_exists)
        return failure(reason::exists, fmt::format("{} is already in the library", target.string()));
    return failure(reason::disk, fmt::format("rename to {}: {}", target.string(), ec.message()));
}

}  // namespace

http::ClientOptions download_client_options() {
    http::ClientOptions o;
    o.user_agent = std::string(http::kDownloadUserAgent);
    o.connect_timeout = 15s;
    o.read_timeout = 30s;
    o.low_speed_bytes = 1024;
    o.low_speed_time = 60s;
    return o;
}

DownloadManager::DownloadManager(DownloadManagerOptions options) : shared_(std::make_shared<DownloadShared>()) {
    auto& s = *shared_;
    s.history = std::make_shared<DownloadHistory>();
    // Must come before the path is moved into the shared state on the next line.
    s.history->items = load_download_history(options.history_path);
    s.history_path = std::move(options.history_path);
    s.items = std::make_shared<DownloadTable>();
    // Two permits, and run_download holds one for its whole transfer, so no more than two
    // downloads transfer at a time.
    s.gate = std::make_shared<async::FifoSemaphore>(2);
    // An empty notifier is replaced by one that does nothing, so the publishing code can call it
    // without a check.
    s.notifier = std::make_shared<DownloadNotifier>(options.notifier ? std::move(options.notifier)
                                                                      : DownloadNotifier([](auto) {}));
    auto client = http::Client::create(options.client);
    // The fallback drops the caller's client options and sets two generous timeouts. If it cannot
    // be created either, `client` stays empty and fetch_to_file answers each download with a
    // network failure.
    if (!client) {
        log::warn(kDownloadLogTarget, "download client with settings failed: {}; using a plain one",
                  client.error().message());
        http::ClientOptions plain;
        plain.connect_timeout = 300s;
        plain.read_timeout = 24h;
        client = http::Client::create(plain);
    }
    if (client) {
        if (options.configure_client) options.configure_client(*client);
        s.client = std::move(*client);
    }
    s.executor = std::move(options.executor);
    s.linger = options.linger;
    s.clock = std::move(options.clock);
    s.free_space = std::move(options.free_space);
    s.free_space_reserve = options.free_space_reserve;
    s.free_space_check_bytes = options.free_space_check_bytes;
    s.claims = std::make_shared<TargetClaims>();
}

// Returns as soon as the task is spawned; the outcome shows in the table and through the notifier.
// An id still in progress is ignored, whereas an ended entry that still lingers in the table is
// replaced.
void DownloadManager::start_download(std::string id, std::string title, std::string media_url,
                                     std::optional<std::string> cover_url, fs::path media_target,
                                     std::optional<fs::path> cover_target, std::optional<DownloadSidecar> sidecar) {
    auto item = std::make_shared<DownloadItem>();
    item->status.id = id;
    item->status.desc = title;
    item->status.is_downloading = true;
    auto& table = *shared_->items;
    {
        std::lock_guard lock(table.mutex);
        auto it = table.items.find(id);
        if (it != table.items.end()) {
            bool busy = false;
            {
                std::lock_guard status_lock(it->second->status_mutex);
                busy = in_progress(it->second->status);
            }
            if (busy) {
                log::info(kDownloadLogTarget, "download {} already in progress, ignore duplicate submit", id);
                return;
            }
            // The replaced item's task may still be in its linger time; it compares the pointer
            // before erasing, so it leaves this new entry alone.
            it->second = item;
        } else {
            table.items.emplace(id, item);
        }
    }
    {
        std::lock_guard lock(table.mutex);
        (*shared_->notifier)(collect_download_statuses(table.items));
    }
    DownloadJob job;
    {
        std::vector<fs::path> paths = claimed_paths(media_target);
        if (cover_target) std::ranges::move(claimed_paths(*cover_target), std::back_inserter(paths));
        auto& claims = *shared_->claims;
        std::lock_guard lock(claims.mutex);
        // Drops claims whose download is gone or finished, which keeps the map from growing and
        // avoids waiting for nothing.
        std::erase_if(claims.owners, [](const auto& entry) {
            auto owner = entry.second.lock();
            return !owner || owner->finished.is_set();
        });
        for (const auto& p : paths) {
            // The normal form makes "a/./b" and "a/b" the same claim.
            auto& owner = claims.owners[p.lexically_normal()];
            // One earlier download can own several of these paths, for instance a target and its
            // part file, but is waited for once.
            if (auto earlier = owner.lock(); earlier && std::ranges::find(job.earlier, earlier) == job.earlier.end())
                job.earlier.push_back(std::move(earlier));
            // The newest submit becomes the owner, so a third download of the same path waits for
            // the second, which itself waits for the first.
            owner = item;
        }
    }
    // The place in the gate's queue is taken here, in submit order, unless it must wait first.
    if (job.earlier.empty()) job.turn = shared_->gate->reserve(shared_->executor);
    job.id = std::move(id);
    job.title = std::move(title);
    job.media_url = std::move(media_url);
    job.media_target = std::move(media_target);
    job.cover_url = std::move(cover_url);
    job.cover_target = std::move(cover_target);
    job.sidecar = std::move(sidecar);
    // The task gets its own reference to the shared state, so it does not depend on the manager
    // staying alive.
    async::spawn_task(shared_->executor, run_download(shared_, std::move(job), std::move(item)));
}

// Marks the item as canceled at once, so callers see it before the task has noticed. An unknown id
// or an ended download is ignored.
void cancel_download(const std::shared_ptr<DownloadTable>& items, std::string_view id) {
    DownloadItemPtr item;
    {
        std::lock_guard lock(items->mutex);
        auto it = items->items.find(std::string(id));
        if (it == items->items.end()) return;
        std::lock_guard status_lock(it->second->status_mutex);
        // Only a running download can be canceled: a finished one stays as it ended.
        if (!in_progress(it->second->status)) return;
        // Read by fetch_to_file before it starts and by the write callback at each piece.
        it->second->cancel.exchange(true);
        auto& s = it->second->status;
        s.is_canceled = true;
        s.is_downloading = false;
        s.reason = std::string(kCanceled);
        s.reason_code = std::string(reason::canceled);
        item = it->second;
    }
    // Signalled after both locks are released, so whatever runs in response can take them. The
    // local pointer keeps the item alive meanwhile.
    item->cancel_token.cancel();
}

// The caller must hold the table's mutex, since the map is walked here. The result consists of
// copies and can be used after the lock is gone.
std::vector<DownloadStatus> collect_download_statuses(const std::map<std::string, DownloadItemPtr>& items) {
    // The map's order is already the ids' byte order.
    std::vector<DownloadStatus> out;
    out.reserve(items.size());
    for (const auto& [id, item] : items) {
        // Waiting is safe: nobody waits for the table while holding a status.
        std::lock_guard lock(item->status_mutex);
        out.push_back(item->status);
    }
    return out;
}

std::vector<DownloadStatus> list_downloads(DownloadTable& table) {
    std::lock_guard lock(table.mutex);
    return collect_download_statuses(table.items);
}

std::optional<DownloadStatus> download_item_status(DownloadTable& table, std::string_view id) {
    DownloadItemPtr item;
    {
        std::lock_guard lock(table.mutex);
        auto it = table.items.find(std::string(id));
        if (it == table.items.end()) return std::nullopt;
        // The copied pointer keeps the item alive after the table lock is released, even if its
        // task erases the entry meanwhile.
        item = it->second;
    }
    std::lock_guard lock(item->status_mutex);
    return item->status;
}

// The notifier runs with the table locked, so it must not take that lock itself, and a slow one
// holds up submits and cancels.
void notify_download_table(DownloadTable& table, const DownloadNotifier& notifier) {
    std::lock_guard lock(table.mutex);
    notifier(collect_download_statuses(table.items));
}

std::string download_status_to_json(const DownloadStatus& status) {
    auto text = json::to_compact(status);
    return text ? std::move(*text) : std::string("null");
}

boost::json::value download_statuses_to_value(const std::vector<DownloadStatus>& statuses) {
    auto v = json::to_value(DownloadStatusList{statuses});
    return v ? std::move(*v) : boost::json::value(nullptr);
}

// Fetches one address into the part file of `target` and gives the number of bytes written. On
// failure the part file it opened is removed; on success it stays for place_download to rename.
async::Task<std::expected<std::uint64_t, DownloadFailure>> fetch_to_file(std::shared_ptr<DownloadShared> shared,
                                                                          DownloadItemPtr item, std::string url,
                                                                          fs::path target,
                                                                          std::shared_ptr<ProgressTally> tally) {
    if (item->cancel.load()) co_return std::unexpected(canceled_failure());
    if (!shared->client) co_return std::unexpected(failure(reason::network, fmt::format("GET {}", log_safe_url(url))));

    // Shared with the two callbacks, so it exists for as long as the client holds either of them.
    auto file = std::make_shared<FetchFile>();
    file->shared = shared;
    file->item = item;
    file->tally = tally;
    file->target = target;
    file->part = http::part_path_for(target);
    // The expected kind comes from the target's name, not from the address or the server's answer.
    file->kind = library::wallpaper_type_from_path(target);

    http::Request request;
    request.url = url;
    request.status_rule = http::StatusRule::fail_client_and_server_errors;
    // Reaches a transfer that is waiting for data, when no piece arrives for the write callback to
    // check the cancel flag.
    request.cancel = item->cancel_token;
    http::BodySink sink;
    sink.on_head = [file](const http::ResponseHead& head) { return file->open(head); };
    sink.on_data = [file](std::span<const char> piece) { return file->write(piece); };
    auto result = co_await http::async_fetch(*shared->client, std::move(request), std::move(sink),
                                             boost::asio::use_awaitable);
    std::optional<DownloadFailure> failed;
    if (!result) {
        failed = file->failed ? std::move(*file->failed) : transfer_failure(result.error(), url);
        // The error line of run_download carries only log_text, so the reason of a failed request
        // is recorded here.
        if (result.error().kind == http::ErrorKind::request)
            log::debug(kDownloadLogTarget, "GET {}: {}", log_safe_url(url), failed->reason);
    } else {
        // A body shorter than the sniff length has not been judged yet, and an empty one is
        // refused here.
        failed = file->judge(true);
    }
    // Closed before success is declared, because an error of the close means the bytes may not all
    // be on disk. An earlier failure keeps precedence.
    const int close_err = file->close_file();
    if (!failed && close_err != 0)
        failed = failure(reason::disk, fmt::format("close {}: {}", file->part.string(), errno_text(close_err)));
    if (!failed && !file->created) failed = failure(reason::disk, fmt::format("no part file for {}", target.string()));
    if (failed) {
        file->discard();
        co_return std::unexpected(std::move(*failed));
    }
    {
        // The write callback publishes only at intervals, so the last pieces may not be in the
        // status yet.
        std::lock_guard lock(item->status_mutex);
        set_received(item->status, *tally);
    }
    co_return file->written;
}

namespace {

// Puts a finished download in place: the cover unless a file has its name, the side-car, and
// the media file, which never replaces anything. Gives whether the cover was kept.
std::expected<bool, DownloadFailure> place_download(const DownloadJob& job, std::uint64_t media_bytes,
                                                    std::optional<std::uint64_t> cover_bytes) {
    // The media part is checked before anything is moved, and its target is looked at early so
    // that a taken name costs no cover or side-car. The rename at the end repeats that test, since
    // a file may have appeared in between.
    const fs::path media_part = http::part_path_for(job.media_target);
    if (auto bad = check_part_length(media_part, media_bytes)) return std::unexpected(std::move(*bad));
    if (exists_at(job.media_target)) return std::unexpected(placing_failure(std::make_error_code(std::errc::file_exists), job.media_target));
    bool cover_kept = false;
    if (cover_bytes) {
        const fs::path cover_part = http::part_path_for(*job.cover_target);
        // Trouble with the cover drops only the cover: its part file goes and the media is still
        // placed.
        std::optional<DownloadFailure> bad = check_part_length(cover_part, *cover_bytes);
        if (!bad) {
            if (auto ec = win::rename_no_replace(cover_part, *job.cover_target)) bad = placing_failure(ec, *job.cover_target);
            else cover_kept = true;
        }
        if (bad) {
            log::warn(kDownloadLogTarget, "download {} cover dropped: {}", job.id, bad->log_text);
            remove_quietly(cover_part);
        }
    }
    bool sidecar_written = false;
    if (job.sidecar) {
        library::WallpaperMeta meta = job.sidecar->meta;
        // The side-car names the cover only if this call put it in place, and by file name without
        // the folder.
        if (cover_kept) meta.cover = job.cover_target->filename().string();
        std::error_code ec;
        fs::create_directories(job.sidecar->path.parent_path(), ec);
        // Only a side-car whose media file is missing can be here: it belongs to no wallpaper.
        if (auto w = library::write_json_pretty(job.sidecar->path, meta); !w)
            log::warn(kDownloadLogTarget, "download {} side-car not written: {}", job.id, w.error().message());
        else
            sidecar_written = true;
    }
    // The media comes last, so its cover and side-car are already there when it appears. If the
    // rename fails, only what this call added is taken back; run_download removes the part file.
    if (auto ec = win::rename_no_replace(media_part, job.media_target)) {
        if (sidecar_written) remove_quietly(job.sidecar->path);
        if (cover_kept) remove_quietly(*job.cover_target);
        return std::unexpected(placing_failure(ec, job.media_target));
    }
    return cover_kept;
}

}  // namespace

async::Task<void> run_download(std::shared_ptr<DownloadShared> shared, DownloadJob job, DownloadItemPtr item) {
    auto tally = std::make_shared<ProgressTally>();
    // An earlier download of the same files would share (and delete) our part files.
    for (const auto& earlier : job.earlier) co_await earlier->finished.wait();
    // Lets go of the earlier items, which would otherwise be kept in memory for the whole
    // transfer.
    job.earlier.clear();
    std::optional<DownloadFailure> failed;
    bool cover_kept = false;
    // A taken name fails here without waiting for the gate. A canceled item skips this test, so
    // fetch_to_file reports it as canceled and not as existing.
    if (!item->cancel.load() && exists_at(job.media_target)) {
        failed = placing_failure(std::make_error_code(std::errc::file_exists), job.media_target);
    } else {
        // The cover starts as an error, so one that was never tried looks like a failed one;
        // cover_fetched separates the two and keeps the warning for real failures.
        std::expected<std::uint64_t, DownloadFailure> media, cover = std::unexpected(DownloadFailure{});
        bool cover_fetched = false;
        async::FifoSemaphore::Permit permit;
        // The place reserved at submit time keeps the submit order. A download that had to wait
        // for an earlier one queues only now, so it did not block the gate while waiting.
        if (job.turn) permit = co_await shared->gate->acquire(std::move(*job.turn));
        else permit = co_await shared->gate->acquire();
        media = co_await fetch_to_file(shared, item, job.media_url, job.media_target, tally);
        // A cover whose name is taken is never fetched: the library makes one later.
        if (media && job.cover_url && job.cover_target && !exists_at(*job.cover_target)) {
            cover = co_await fetch_to_file(shared, item, *job.cover_url, *job.cover_target, tally);
            cover_fetched = true;
        }
        // Given back before the files are placed, so the next download can start its transfer
        // while this one works on the disk.
        permit.reset();
        if (!media) {
            failed = std::move(media.error());
        } else if (cover_fetched && !cover && cover.error().code == reason::canceled) {
            // A cancel during the cover ends the whole download, although the media has arrived;
            // its part file is removed below.
            failed = std::move(cover.error());
        } else {
            if (cover_fetched && !cover)
                // The cover is an extra: the media goes in place, the library makes a cover itself.
                log::warn(kDownloadLogTarget, "download {} cover failed: {}", job.id, cover.error().log_text);
            auto placed = place_download(job, *media, cover ? std::optional<std::uint64_t>(*cover) : std::nullopt);
            if (placed) cover_kept = *placed;
            else failed = std::move(placed.error());
        }
    }
    if (failed) {
        log::error(kDownloadLogTarget, "download {} failed: {}", job.id, failed->log_text);
        // fetch_to_file discards only its own file, so a media part that finished before the cover
        // was canceled is removed here.
        remove_quietly(http::part_path_for(job.media_target));
        if (job.cover_target) remove_quietly(http::part_path_for(*job.cover_target));
    }
    bool completed = false;
    std::uint64_t total = 0;
    {
        std::lock_guard lock(item->status_mutex);
        auto& s = item->status;
        s.is_downloading = false;
        if (failed) {
            // Failures and cancels share this flag; reason_code tells them apart.
            s.is_canceled = true;
            s.reason = std::move(failed->reason);
            s.reason_code = std::move(failed->code);
        } else {
            s.is_download_completed = true;
            s.is_canceled = false;  // a cancel too late to stop the transfer changes nothing
            s.reason.reset();
            s.reason_code.reset();
            s.percent = 100.0;
        }
        completed = s.is_download_completed;
        total = s.total_bytes;
    }
    notify_download_table(*shared->items, *shared->notifier);
    if (completed)
        record_download_history(*shared->history, shared->history_path, job.id, job.title, job.media_target,
                                cover_kept ? job.cover_target : std::nullopt, total);
    // Set after the files are placed or removed and the history is recorded, because a later
    // download of the same paths starts as soon as this is set.
    item->finished.set();

    // The ended entry stays in the table for this time, so its result can still be read.
    co_await async::sleep_for(shared->linger);
    {
        std::lock_guard lock(shared->items->mutex);
        auto it = shared->items->items.find(job.id);
        // The id may have been submitted again during the wait; only the entry that still belongs
        // to this run is erased.
        if (it != shared->items->items.end() && it->second == item) shared->items->items.erase(it);
    }
    notify_download_table(*shared->items, *shared->notifier);
}

}  // namespace wallpaper_core::download
