#include "core/download/download.hpp"

#include <cerrno>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/use_awaitable.hpp>

#include "core/async/task.hpp"
#include "core/download/naming.hpp"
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

http::HttpError fetch_error(http::ErrorKind kind, std::string message) {
    http::HttpError e;
    e.kind = kind;
    e.message = std::move(message);
    return e;
}

bool in_progress(const DownloadStatus& s) { return s.is_downloading && !s.is_download_completed && !s.is_canceled; }

void set_received(DownloadStatus& status, const ProgressTally& tally) {
    status.received_bytes = tally.received_bytes;
    if (tally.total_bytes != 0 && tally.lengths_known)
        status.percent = static_cast<double>(tally.received_bytes) / static_cast<double>(tally.total_bytes) * 100.0;
}

Result<std::uint64_t> filesystem_free_space(const fs::path& folder) {
    std::error_code ec;
    auto info = fs::space(folder, ec);
    if (ec) return fail(ec.message());
    return static_cast<std::uint64_t>(info.available);
}

// The file side of one fetch. Its callbacks run on the HTTP client's I/O thread, one after the
// other; the task reads it again only after the transfer has ended.
struct FetchFile {
    std::shared_ptr<DownloadShared> shared;
    DownloadItemPtr item;
    std::shared_ptr<ProgressTally> tally;
    fs::path target;
    fs::path part;
    int fd = -1;
    bool created = false;
    Clock::time_point last_publication;

    ~FetchFile() { close_file(); }

    Clock::time_point now() const { return shared->clock ? shared->clock() : Clock::now(); }

    int close_file() {
        if (fd < 0) return 0;
        int err = ::close(fd) == 0 ? 0 : errno;
        fd = -1;
        return err;
    }

    void discard() {
        close_file();
        if (created) {
            std::error_code ec;
            fs::remove(part, ec);
        }
    }

    http::HttpStatus open(const http::ResponseHead& head) {
        if (head.content_length) tally->total_bytes += *head.content_length;
        else tally->lengths_known = false;
        {
            std::lock_guard lock(item->status_mutex);
            item->status.total_bytes = tally->total_bytes;
        }
        std::error_code ec;
        if (target.has_parent_path()) {
            fs::create_directories(target.parent_path(), ec);
            if (ec) return std::unexpected(fetch_error(http::ErrorKind::file_create, ec.message()));
        }
        if (head.content_length) {
            // Refused before the part file exists, so a too large download leaves nothing behind.
            auto free = shared->free_space ? shared->free_space(target.parent_path())
                                           : filesystem_free_space(target.parent_path());
            if (free && *head.content_length > *free)
                return std::unexpected(fetch_error(
                    http::ErrorKind::file_create,
                    fmt::format("not enough free space for {}: {} bytes needed, {} bytes available",
                                target.filename().string(), *head.content_length, *free)));
        }
        fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return std::unexpected(fetch_error(http::ErrorKind::file_create, errno_text(errno)));
        created = true;
        last_publication = now() - 1s;  // the first piece is published at once
        return {};
    }

    http::HttpStatus write(std::span<const char> piece) {
        if (item->cancel.load()) {
            discard();
            return std::unexpected(fetch_error(http::ErrorKind::cancelled, std::string(kCanceled)));
        }
        const char* p = piece.data();
        std::size_t left = piece.size();
        while (left > 0) {
            ssize_t n = ::write(fd, p, left);
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(fetch_error(http::ErrorKind::file_write, errno_text(errno)));
            }
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        tally->received_bytes += piece.size();
        auto t = now();
        if (t - last_publication > kPublishInterval) {
            last_publication = t;
            {
                std::lock_guard lock(item->status_mutex);
                set_received(item->status, *tally);
            }
            notify_download_progress(*item, *shared->notifier);
        }
        return {};
    }
};

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

}  // namespace

http::ClientOptions download_client_options() {
    http::ClientOptions o;
    o.user_agent = std::string(http::kDownloadUserAgent);
    o.connect_timeout = 15s;
    o.read_timeout = 30s;
    return o;
}

DownloadManager::DownloadManager(DownloadManagerOptions options) : shared_(std::make_shared<DownloadShared>()) {
    auto& s = *shared_;
    s.history = std::make_shared<DownloadHistory>();
    s.history->items = load_download_history(options.history_path);
    s.history_path = std::move(options.history_path);
    s.items = std::make_shared<DownloadTable>();
    s.gate = std::make_shared<async::FifoSemaphore>(2);
    s.notifier = std::make_shared<DownloadNotifier>(options.notifier ? std::move(options.notifier)
                                                                      : DownloadNotifier([](auto) {}));
    auto client = http::Client::create(options.client);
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
}

void DownloadManager::start_download(std::string id, std::string title, std::string media_url,
                                     std::optional<std::string> cover_url, fs::path media_target,
                                     std::optional<fs::path> cover_target) {
    auto item = std::make_shared<DownloadItem>();
    item->status.id = id;
    item->status.desc = title;
    item->status.is_downloading = true;
    DownloadItemPtr replaced;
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
            if (!it->second->finished.is_set()) replaced = it->second;
            it->second = item;
        } else {
            table.items.emplace(id, item);
        }
    }
    {
        std::lock_guard lock(table.mutex);
        (*shared_->notifier)(collect_download_statuses(table.items));
    }
    // The place in the gate's queue is taken here, in submit order.
    auto turn = shared_->gate->reserve(shared_->executor);
    async::spawn_task(shared_->executor,
                      run_download(shared_, std::move(id), std::move(title), std::move(media_url),
                                   std::move(media_target), std::move(cover_url), std::move(cover_target),
                                   std::move(item), std::move(replaced), std::move(turn)));
}

void cancel_download(const std::shared_ptr<DownloadTable>& items, std::string_view id) {
    DownloadItemPtr item;
    {
        std::lock_guard lock(items->mutex);
        auto it = items->items.find(std::string(id));
        if (it == items->items.end()) return;
        std::lock_guard status_lock(it->second->status_mutex);
        // Only a running download can be canceled: a finished one stays as it ended.
        if (!in_progress(it->second->status)) return;
        it->second->cancel.exchange(true);
        it->second->status.is_canceled = true;
        it->second->status.is_downloading = false;
        item = it->second;
    }
    item->cancel_token.cancel();
}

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
        item = it->second;
    }
    std::lock_guard lock(item->status_mutex);
    return item->status;
}

void notify_download_progress(DownloadItem& item, const DownloadNotifier& notifier) {
    std::lock_guard lock(item.status_mutex);
    notifier(std::vector<DownloadStatus>{item.status});
}

std::string download_status_to_json(const DownloadStatus& status) {
    auto text = json::to_compact(status);
    return text ? std::move(*text) : std::string("null");
}

boost::json::value download_statuses_to_value(const std::vector<DownloadStatus>& statuses) {
    auto v = json::to_value(DownloadStatusList{statuses});
    return v ? std::move(*v) : boost::json::value(nullptr);
}

async::Task<Status> fetch_to_file(std::shared_ptr<DownloadShared> shared, DownloadItemPtr item, std::string url,
                                  fs::path target, std::shared_ptr<ProgressTally> tally) {
    if (item->cancel.load()) co_return fail(kCanceled);
    if (!shared->client) co_return failf("GET {}", log_safe_url(url));

    auto file = std::make_shared<FetchFile>();
    file->shared = shared;
    file->item = item;
    file->tally = tally;
    file->target = target;
    file->part = http::part_path_for(target);

    http::Request request;
    request.url = url;
    request.status_rule = http::StatusRule::fail_client_and_server_errors;
    request.cancel = item->cancel_token;
    http::BodySink sink;
    sink.on_head = [file](const http::ResponseHead& head) { return file->open(head); };
    sink.on_data = [file](std::span<const char> piece) { return file->write(piece); };
    auto result = co_await http::async_fetch(*shared->client, std::move(request), std::move(sink),
                                             boost::asio::use_awaitable);
    if (!result) {
        const auto& e = result.error();
        switch (e.kind) {
        case http::ErrorKind::cancelled:
            file->discard();
            co_return fail(kCanceled);
        case http::ErrorKind::request:
            file->close_file();
            log::debug(kDownloadLogTarget, "GET {}: {}", log_safe_url(url), log_safe_text(e.message));
            co_return failf("GET {}", log_safe_url(url));
        default:
            file->close_file();
            co_return fail(log_safe_text(e.message));
        }
    }
    {
        std::lock_guard lock(item->status_mutex);
        set_received(item->status, *tally);
    }
    std::error_code ec;
    fs::rename(file->part, target, ec);
    int close_err = file->close_file();
    if (ec) co_return fail(ec.message());
    if (close_err != 0) co_return fail(errno_text(close_err));
    co_return Status{};
}

async::Task<void> run_download(std::shared_ptr<DownloadShared> shared, std::string id, std::string title,
                               std::string media_url, fs::path media_target, std::optional<std::string> cover_url,
                               std::optional<fs::path> cover_target, DownloadItemPtr item,
                               DownloadItemPtr replaced, async::FifoSemaphore::Reservation turn) {
    auto tally = std::make_shared<ProgressTally>();
    // A replaced task of the same id still ending would share (and delete) our part file.
    if (replaced) co_await replaced->finished.wait();
    Status outcome;
    {
        auto permit = co_await shared->gate->acquire(std::move(turn));
        outcome = co_await fetch_to_file(shared, item, media_url, media_target, tally);
        if (outcome && cover_url && cover_target) {
            Status cover = co_await fetch_to_file(shared, item, *cover_url, *cover_target, tally);
            if (!cover && cover.error().message() == kCanceled) {
                outcome = std::move(cover);
            } else if (!cover) {
                // The cover is an extra: the media is in place, the library makes a cover itself.
                log::warn(kDownloadLogTarget, "download {} cover failed: {}", id, cover.error().message());
                remove_quietly(http::part_path_for(*cover_target));
            }
        }
    }
    if (!outcome) {
        log::error(kDownloadLogTarget, "download {} failed: {}", id, outcome.error().message());
        remove_quietly(http::part_path_for(media_target));
    }
    bool completed = false;
    std::uint64_t total = 0;
    {
        std::lock_guard lock(item->status_mutex);
        auto& s = item->status;
        s.is_downloading = false;
        if (!outcome) {
            s.is_canceled = true;
        } else {
            s.is_download_completed = true;
            s.is_canceled = false;  // a cancel too late to stop the transfer changes nothing
            s.percent = 100.0;
        }
        completed = s.is_download_completed;
        total = s.total_bytes;
    }
    notify_download_progress(*item, *shared->notifier);
    if (completed) record_download_history(*shared->history, shared->history_path, id, title, media_target,
                                           cover_target, total);
    item->finished.set();

    co_await async::sleep_for(shared->linger);
    {
        std::lock_guard lock(shared->items->mutex);
        auto it = shared->items->items.find(id);
        if (it != shared->items->items.end() && it->second == item) shared->items->items.erase(it);
    }
    notify_download_progress(*item, *shared->notifier);
}

}  // namespace wallpaper_core::download
