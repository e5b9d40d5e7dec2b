/*
 * Fetches an mpv build named by a release feed, installs it as one runnable file below the data
 * root, and reports which players are present. A download begins with accept_download, which
 * claims MPV_DOWNLOADING, and goes on in download_mpv_task, which releases it. In between,
 * run_download reads the feed, picks an asset, streams it to a part file, checks it and has
 * extract_mpv_archive unpack it on the blocking runner. MPV_DOWNLOAD_CANCEL is polled while data
 * arrives and once more after the transfer. Progress and the outcome leave as events through the
 * UpdateEnv.
 */
#include "app/update/mpv_download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>

#include <boost/asio/use_awaitable.hpp>

#include "app/startup/runtime.hpp"
#include "app/update/archive_extract.hpp"
#include "app/update/update_source.hpp"
#include "core/async/blocking.hpp"
#include "core/http/asio.hpp"
#include "base/log.hpp"

namespace tirvane_wallpaper_lib::mpv_download {

namespace fs = std::filesystem;
namespace http = wallpaper_core::http;
namespace wlog = base::log;
using boost::json::object;
using base::Error;
using base::fail;

// Held from a successful accept_download to the end of download_mpv_task. The temporary files have
// fixed names, so two runs at once would overwrite each other's data.
std::atomic<bool> MPV_DOWNLOADING{false};
std::atomic<bool> MPV_DOWNLOAD_CANCEL{false};

namespace {

// symlink_status looks at the entry itself, so a link to a runnable file does not count.
// system_mpv_path follows links instead.
bool is_executable_file(const fs::path& p) {
    std::error_code ec;
    auto st = fs::symlink_status(p, ec);
    return !ec && fs::is_regular_file(st) && (st.permissions() & fs::perms::owner_exec) != fs::perms::none;
}

// Player addresses pass the update-source guard and must be https.
http::Request player_request(std::string url) {
    http::Request r;
    r.url = std::move(url);
    r.guard = [](std::string_view u) -> Result<std::string> {
        auto checked = app_update::check_update_source_url(u);
        if (!checked) return fail(checked.error());
        if (checked->scheme() != "https") return base::failf("播放器下载只允许 https 地址: {}", http::redact_url(u));
        return std::string(checked->buffer());
    };
    r.allow_https_to_http = false;
    // Without this rule the body of a 404 or 500 answer could be taken for the feed or the
    // archive.
    r.status_rule = http::StatusRule::fail_client_and_server_errors;
    return r;
}

// A status error's message is passed on alone; every other kind gets the redacted address in front
// as context.
Error request_error(const std::string& url, const http::HttpError& e) {
    if (e.kind == http::ErrorKind::status) return Error(e.message);
    return Error::with_context(fmt::format("GET {}", http::redact_url(url)), Error(e.message));
}

// An environment without a receiver is allowed; its events are dropped.
void emit(const UpdateEnv& env, boost::json::value v) {
    if (env.emit) env.emit(kMpvDownloadEvent, std::move(v));
}

}  // namespace

MpvStatus mpv_status(const fs::path& mpv_path, const fs::path& libmpv_path, std::string_view feed_url) {
    MpvStatus s;
    std::error_code ec;
    s.available = !mpv_path.empty() && fs::exists(fs::status(mpv_path, ec));
    s.path = mpv_path.string();
    s.downloading = MPV_DOWNLOADING.load();
    s.libmpv_available = !libmpv_path.empty() && fs::exists(fs::status(libmpv_path, ec));
    s.feed_configured = !feed_url.empty();
    // getenv gives null when PATH is unset. The empty list used then finds nothing, and
    // system_path stays empty.
    const char* path = std::getenv("PATH");
    s.system_path = system_mpv_path(path ? path : "").string();
    return s;
}

// Walks a PATH-style list in order and returns the first match, or an empty path. With
// "bin::/usr/bin", the relative "bin" and the empty part are passed over and only /usr/bin/mpv is
// looked at.
fs::path system_mpv_path(std::string_view path_list) {
    while (!path_list.empty()) {
        const auto colon = path_list.find(':');
        const auto dir = path_list.substr(0, colon);
        path_list = colon == std::string_view::npos ? std::string_view{} : path_list.substr(colon + 1);
        if (dir.empty() || dir.front() != '/') continue;  // only absolute folders, never the working one
        std::error_code ec;
        const fs::path candidate = fs::path(dir) / "mpv";
        // Links are followed here, so an mpv that is a link to a runnable regular file is
        // accepted.
        auto st = fs::status(candidate, ec);
        if (!ec && fs::is_regular_file(st) && (st.permissions() & fs::perms::owner_exec) != fs::perms::none)
            return candidate;
    }
    return {};
}

boost::json::value mpv_status_to_value(const MpvStatus& s) {
    object o;
    o["available"] = s.available;
    o["path"] = s.path;
    o["downloading"] = s.downloading;
    o["libmpvAvailable"] = s.libmpv_available;
    o["feedConfigured"] = s.feed_configured;
    o["systemPath"] = s.system_path;
    return o;
}

// accept_download tests this path and run_download installs to it; both must keep using the same
// one, or an installed player would be fetched again.
fs::path data_mpv_exe_path(const fs::path& data_root) {
    return data_root / "players" / "mpv" / std::string(kPlayerFileName);
}

// The first asset that fits wins, so the feed's order decides between several.
// "mpv-x86_64-linux-1.tar.xz" fits; "mpv-x86_64-linux-v3-1.tar.xz" and a name with "dev" anywhere
// in it do not.
std::optional<Asset> pick_mpv_asset(const std::vector<Asset>& assets) {
    for (const auto& a : assets) {
        std::string_view n = a.name;
        if (n.starts_with("mpv-x86_64-linux-") && (n.ends_with(".tar.xz") || n.ends_with(".tar.gz")) &&
            n.find("-v3-") == std::string_view::npos && n.find("dev") == std::string_view::npos)
            return a;
    }
    return std::nullopt;
}

// Searches depth first and returns the first match in directory order, which is unspecified.
// Linked folders are not entered, since symlink_status does not report them as directories. A
// folder that cannot be read counts as holding no player.
std::optional<fs::path> find_mpv_exe(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::nullopt;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::nullopt;
        auto st = it->symlink_status(ec);
        if (ec) continue;
        if (fs::is_directory(st)) {
            if (auto found = find_mpv_exe(it->path())) return found;
        } else if (it->path().filename() == kPlayerFileName && is_executable_file(it->path())) {
            return it->path();  // links are never taken: only a file the archive itself held
        }
    }
    return std::nullopt;
}

// Unpacks into a scratch folder beside the archive and moves only the player to dest; everything
// else in the archive is thrown away. The parent folder of dest must exist, and dest must be on
// the same file system as the archive, because rename does not cross file systems.
Status extract_mpv_archive(const fs::path& archive, const fs::path& dest) {
    const fs::path folder = archive.parent_path() / "mpv-player-extract";
    std::error_code ec;
    // Remains of an earlier run have to go first, or find_mpv_exe could pick up an old player.
    fs::remove_all(folder, ec);
    fs::create_directories(folder, ec);
    if (ec) return fail(ec.message());
    auto extracted = update::extract_archive(archive, folder, update::ArchiveFormat::tar);
    auto found = find_mpv_exe(folder);
    // Both are required: a player found in an archive that broke off or was refused part way is
    // not installed.
    if (extracted && found) {
        fs::remove(dest, ec);
        fs::rename(*found, dest, ec);
        if (ec) return fail(ec.message());
        // Entries are written as plain files; the player has to be runnable.
        fs::permissions(dest, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec, ec);
    }
    fs::remove_all(folder, ec);
    if (!extracted) {
        const auto& e = extracted.error();
        std::string text = e.detail;
        // For these two kinds the detail is just the entry name, so it needs words around it; the
        // other kinds already carry a readable text.
        if (e.kind == update::ExtractError::Kind::bad_name) text = fmt::format("illegal entry path {}", e.detail);
        if (e.kind == update::ExtractError::Kind::special) text = fmt::format("link or device entry refused: {}", e.detail);
        return base::failf("解压失败: {}", text);
    }
    // This is also reached when no player was found. accept_download lets a run start only while
    // dest is absent, so a missing dest means that the archive held none.
    if (!fs::exists(fs::symlink_status(dest, ec))) return fail("压缩包中未找到 mpv");
    return {};
}

// Success leaves MPV_DOWNLOADING set, and the caller must then run download_mpv_task, which clears
// it. A refusal leaves the flag as it was before the call.
Status accept_download(const fs::path& data_root, std::string_view feed_url) {
    if (feed_url.empty()) return fail(std::string(kNoFeed));
    // exchange sets the flag and returns its old value in one step, so of two callers at the same
    // moment only one gets past this line.
    if (MPV_DOWNLOADING.exchange(true)) return fail("mpv 正在下载中");
    std::error_code ec;
    // The link itself is examined, so even a dangling link at this path counts as present.
    if (fs::exists(fs::symlink_status(data_mpv_exe_path(data_root), ec))) {
        MPV_DOWNLOADING = false;
        return fail("mpv 已存在，无需下载");
    }
    // Cleared only after the claim: a refused call must not wipe out a cancel meant for the
    // running download.
    MPV_DOWNLOAD_CANCEL = false;
    return {};
}

namespace {

// State shared by run_download and the two sink callbacks. It is held by shared_ptr because the
// sink is moved into the fetch while run_download still needs the descriptor and the counts.
struct Transfer {
    UpdateEnv env;
    fs::path part;
    int fd = -1;
    std::uint64_t received = 0;
    std::uint64_t total = 0;
    std::uint64_t asset_size = 0;
    http::ProgressThrottle throttle;
    void close() {
        if (fd >= 0) ::close(fd);
        // The reset makes a second close harmless: the cancel path, run_download and the
        // destructor may all call it.
        fd = -1;
    }
    ~Transfer() { close(); }
};

// Returns the path of the installed player or the first error. It sends progress events only; the
// final event and the release of the flag are left to download_mpv_task.
Task<Result<fs::path>> run_download(UpdateEnv env) {
    // 1
    auto client = update::make_download_client();
    if (!client) co_return fail(client.error());
    // 2 to 4
    const std::string feed = env.mpv_url ? env.mpv_url() : std::string();
    if (feed.empty()) co_return fail(std::string(kNoFeed));
    auto got = co_await http::async_read_body(*client, player_request(feed), http::kReleaseFeedBodyLimit,
                                              boost::asio::use_awaitable);
    if (!got) {
        // Both cases arrive as ErrorKind::body, so the client's message text tells them apart. If
        // that wording changes, an oversized feed is reported as a failed read.
        if (got.error().kind == http::ErrorKind::body) {
            // A feed beyond its cap is no release object; one that broke off could not be read.
            const bool too_big = got.error().message.find("exceeds the limit") != std::string::npos;
            co_return fail(Error::with_context(too_big ? "解析 release 信息失败" : "读取 release 信息失败",
                                               Error(got.error().message)));
        }
        co_return fail(request_error(feed, got.error()));
    }
    auto release = wallpaper_core::json::from_text<Release>(got->body);
    if (!release) co_return fail(Error::with_context("解析 release 信息失败", release.error()));
    // 5
    auto asset = pick_mpv_asset(release->assets);
    if (!asset) co_return fail("最新 release 中未找到 mpv-x86_64 下载包");
    // 6
    const fs::path tmp = env.data_root / "tmp";
    std::error_code ec;
    fs::create_directories(tmp, ec);
    if (ec) co_return fail(ec.message());
    const fs::path archive = tmp / "mpv-player.tar";
    // However the run ends, its download is no longer needed: placed, refused or cut short.
    struct Leftovers {
        std::vector<fs::path> paths;
        ~Leftovers() {
            std::error_code ec;
            // Removing a file that does not exist is no error, so a path already renamed or
            // removed does no harm here.
            for (const auto& p : paths) fs::remove(p, ec);
        }
    } leftovers{{http::part_path_for(archive), archive}};
    // 7 to 11
    auto t = std::make_shared<Transfer>();
    t->env = env;
    t->part = http::part_path_for(archive);
    t->asset_size = asset->size;
    http::BodySink sink;
    sink.on_head = [t](const http::ResponseHead& head) -> http::HttpStatus {
        // Serves the progress display only. Without a Content-Length the feed's size stands in,
        // and that may be 0.
        t->total = head.content_length.value_or(t->asset_size);
        // O_TRUNC drops what an earlier run left in the part file, and O_NOFOLLOW makes the open
        // fail if a link stands at that name.
        t->fd = ::open(t->part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (t->fd < 0)
            return std::unexpected(http::HttpError{http::ErrorKind::file_create, std::strerror(errno)});
        emit(t->env, update::progress_event(0.0, 0, t->total));
        t->throttle = http::ProgressThrottle();
        return {};
    };
    sink.on_data = [t](std::span<const char> piece) -> http::HttpStatus {
        // The flag is seen only when a piece arrives. The error returned here comes back from
        // async_fetch with the kind cancelled and is turned into the final message below.
        if (MPV_DOWNLOAD_CANCEL.load()) {
            t->close();
            std::error_code ec;
            fs::remove(t->part, ec);
            return std::unexpected(http::HttpError{http::ErrorKind::cancelled, "已取消"});
        }
        for (std::size_t done = 0; done < piece.size();) {
            auto w = ::write(t->fd, piece.data() + done, piece.size() - done);
            if (w < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(http::HttpError{http::ErrorKind::file_write, std::strerror(errno)});
            }
            done += static_cast<std::size_t>(w);
        }
        // Counts a piece only once it is written in full; the total is compared with the feed's
        // size after the transfer.
        t->received += piece.size();
        if (t->throttle.due())
            emit(t->env, update::progress_event(update::percent_of(t->received, t->total), t->received, t->total));
        return {};
    };
    const std::string asset_url = asset->browser_download_url;
    // The asset's address comes out of the feed, so it passes the same guard and https rule as the
    // feed's own.
    auto fetched = co_await http::async_fetch(*client, player_request(asset_url), std::move(sink),
                                              boost::asio::use_awaitable);
    t->close();
    if (!fetched) {
        const auto& e = fetched.error();
        if (e.kind == http::ErrorKind::cancelled) co_return fail("已取消");
        if (e.kind == http::ErrorKind::file_create)
            co_return fail(Error::with_context(fmt::format("创建文件失败: {}", t->part.string()), Error(e.message)));
        if (e.kind == http::ErrorKind::file_write || e.kind == http::ErrorKind::body) co_return fail(Error(e.message));
        co_return fail(request_error(asset_url, e));
    }
    // The whole file and nothing else: its announced length is checked by the client, its
    // size in the feed here.
    if (asset->size > 0 && t->received != asset->size)
        co_return base::failf("下载的文件大小与 release 信息不符: 收到 {} 字节，应为 {} 字节", t->received,
                                        asset->size);
    // 12
    fs::rename(t->part, archive, ec);
    if (ec) co_return fail(Error::with_context(fmt::format("改名失败: {}", archive.string()), Error(ec.message())));
    // 13
    emit(env, update::progress_event(100.0, t->received, t->total));
    // 14
    if (MPV_DOWNLOAD_CANCEL.load()) {
        fs::remove(archive, ec);
        co_return fail("已取消");
    }
    if (!asset->digest.empty() && asset->digest.starts_with("sha256:")) {
        auto d = update::sha256_file(archive);
        // A file that cannot be hashed is treated like a mismatch.
        if (!d || !update::digest_matches(asset->digest, *d)) {
            fs::remove(archive, ec);
            co_return fail("mpv 压缩包校验失败: sha256 不一致");
        }
    }
    // 15
    const fs::path dest = data_mpv_exe_path(env.data_root);
    fs::create_directories(dest.parent_path(), ec);
    if (ec) co_return fail(ec.message());
    // 16
    // Named first: g++ 12 destroys a closure temporary handed to a coroutine twice.
    auto extract = [archive, dest] { return extract_mpv_archive(archive, dest); };
    // Unpacking blocks, so it runs on the blocking runner while this coroutine waits. The cancel
    // flag is not read from here on; a later cancel lets the run finish.
    auto job = co_await wallpaper_core::async::run_job(app_runtime().blocking, std::move(extract));
    // Two results are nested: job holds a failure of the runner, *job the outcome of the
    // extraction.
    if (!job) co_return base::failf("解压任务失败: {}", job.error().message());
    if (!*job) co_return fail(job->error());
    // 17
    fs::remove(archive, ec);
    co_return dest;
}

}  // namespace

// Call it only after accept_download has succeeded, since it clears the flag claimed there
// whatever the result. It ends with one "done" or "error" event; a cancelled run ends as "error".
Task<void> download_mpv_task(UpdateEnv env) {
    auto result = co_await run_download(env);
    // 18: the flag drops before the final event, so a page asking on it sees the end.
    MPV_DOWNLOADING = false;
    if (result) {
        wlog::info(kMpvDownloadTarget, "mpv downloaded to {}", result->string());
        emit(env, update::state_event("done", {{"path", result->string()}}));
    } else {
        // The log gets the whole chain of causes, the event only the error's message().
        wlog::error(kMpvDownloadTarget, "mpv download failed: {}", result.error().chain());
        emit(env, update::state_event("error", {{"message", result.error().message()}}));
    }
}

}  // namespace tirvane_wallpaper_lib::mpv_download
