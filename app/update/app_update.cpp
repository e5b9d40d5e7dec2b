/*
 * Finds a newer build of the program, downloads its installer and hands over to it. A check
 * fetches the channel's manifest, keeps a newer offer in a process-wide record and reports to the
 * pages; the download takes an offer, fills a part file, compares its digest and renames it; the
 * install hashes the file again, launches a shell script and asks the program to quit. The records
 * are lock-guarded optionals plus one atomic flag, shared by these steps and the status query. An
 * install needs the record left by a finished download or by a check that found the installer on
 * disk.
 */
#include "app/update/app_update.hpp"

// g++ 12 reports the coroutine frames of Asio's awaitables as freed by a mismatched delete
// (a false positive of its inliner; the frame's own operator new and delete are a pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <system_error>
#include <unistd.h>

#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "app/update/update_source.hpp"
#include "core/http/asio.hpp"
#include "base/file_below.hpp"
#include "base/log.hpp"
#include "core/product.hpp"
#include "base/text.hpp"
#include "platform/win/process.hpp"

namespace tirvane_wallpaper_lib::app_update {

namespace fs = std::filesystem;
namespace http = wallpaper_core::http;
namespace wlog = base::log;
using boost::json::object;
using update::progress_event;
using update::state_event;
using base::fail;
using base::failf;
using base::Status;

namespace {

// A manifest's version must compare as greater than this one to be offered.
constexpr std::string_view kRunningVersion = "4.0.1-alpha.4";

// An optional value behind its own lock. Reads hand out a copy, so a caller can keep using it
// across a co_await while another thread replaces the record. Each call is atomic by itself; a get
// followed by a set is not.
template <class T>
struct Guarded {
    std::mutex mutex;
    std::optional<T> value;
    std::optional<T> get() {
        std::lock_guard lock(mutex);
        return value;
    }
    void set(std::optional<T> v) {
        std::lock_guard lock(mutex);
        value = std::move(v);
    }
};

Guarded<AppUpdateInfo> g_latest;
// Holds the digest computed from the file itself, not the manifest's text, so the install can
// compare like with like even when the manifest named none.
Guarded<DownloadedUpdate> g_downloaded;
Guarded<std::string> g_last_error;
// Claimed with exchange, so one download runs at a time; whoever claimed it must clear it on each
// way out.
std::atomic<bool> g_downloading{false};

std::string unfit_version_text(std::string_view version) {
    return fmt::format("版本号不能用作文件名: {}", version);
}

std::string fs_text(const std::error_code& ec) { return ec.message(); }

}  // namespace

std::optional<AppUpdateInfo> latest_update() { return g_latest.get(); }
std::optional<DownloadedUpdate> downloaded_update() { return g_downloaded.get(); }
std::optional<std::string> last_update_error() { return g_last_error.get(); }
bool update_downloading() { return g_downloading.load(); }
void set_last_update_error(std::optional<std::string> text) { g_last_error.set(std::move(text)); }
void reset_update_records() {
    g_latest.set(std::nullopt);
    g_downloaded.set(std::nullopt);
    g_last_error.set(std::nullopt);
    g_downloading = false;
}

// The check and the download both derive the path here, which is how a check recognises an
// installer that an earlier run downloaded. Version 4.1.0 gives update/TirvaneWallpaper_4.1.0 plus
// the platform's suffix below the data folder.
Result<fs::path> installer_path(const fs::path& data_root, std::string_view version) {
    // Only plain version characters: the name can neither leave the folder nor carry text
    // that a command interpreter would expand.
    if (!update::file_name_version(version)) return fail(unfit_version_text(version));
    return data_root / "update" / fmt::format("TirvaneWallpaper_{}{}", version, kInstallerSuffix);
}

// An environment without an emit function drops the event; the records are kept either way.
void emit_app_update_state(const UpdateEnv& env, boost::json::value state) {
    if (env.emit) env.emit(kAppUpdateEvent, std::move(state));
}

// Gives an empty optional when there is nothing to offer: channel off, no source address, or no
// newer version. Failures are only returned, not put into the last-error record; the startup task
// stores them itself. The environment is taken by value because the coroutine may outlive the
// caller's copy.
Task<Result<std::optional<AppUpdateInfo>>> check_app_update(UpdateEnv env) {
    using R = Result<std::optional<AppUpdateInfo>>;
    // 1, 2
    const auto setting = read_update_channel(env.data_root);
    const auto channel = parse_update_channel(setting.channel);
    // Cleared before the early returns, so even a check with the channel off drops an old error.
    g_last_error.set(std::nullopt);
    // 3, 4
    if (channel == UpdateChannel::off) co_return R(std::nullopt);
    std::string app_url = env.app_url ? env.app_url() : std::string();
    // A missing or blank address ends the check before "checking" is sent, so the pages are not
    // told of a check that makes no request.
    if (base::trim_unicode_space(app_url).empty()) co_return R(std::nullopt);
    // 5, 6
    emit_app_update_state(env, state_event("checking"));
    auto base = check_update_source_url(app_url);
    if (!base) co_return fail(base.error());
    // 7: relative resolution, so the base's last segment, query and fragment go.
    boost::urls::url manifest_url;
    // Channel off has already returned, so whatever is not preview reads the stable manifest. A
    // base path of /updates/ resolves to /updates/stable.json, while /updates without the final
    // slash resolves to /stable.json.
    auto ref = boost::urls::parse_relative_ref(channel == UpdateChannel::preview ? "preview.json" : "stable.json");
    if (auto r = boost::urls::resolve(*base, *ref, manifest_url); !r)
        co_return failf("地址无效: {}", r.error().message());
    // 8
    auto client = update::make_update_client();
    if (!client) co_return fail(client.error());
    auto request = update_request(std::string(manifest_url.buffer()), UpdateFetch::manifest);
    // With this rule an error status comes back as a failure of its own kind, which the switch
    // below words differently from a broken body or a failed connection.
    request.status_rule = http::StatusRule::fail_client_and_server_errors;
    auto got = co_await http::async_read_body(*client, std::move(request), http::kManifestBodyLimit,
                                              boost::asio::use_awaitable);
    if (!got) {
        switch (got.error().kind) {
            case http::ErrorKind::status: co_return failf("更新清单请求失败: {}", got.error().message);
            case http::ErrorKind::body: co_return failf("解析更新清单失败: {}", got.error().message);
            default: co_return failf("请求更新清单失败: {}", got.error().message);
        }
    }
    auto info = wallpaper_core::json::from_text<AppUpdateInfo>(got->body);
    if (!info) co_return failf("解析更新清单失败: {}", info.error().message());
    // A manifest of several platforms: ours is the installer named by this platform's ending.
    if (!info->assets.empty()) {
        // The first matching asset wins. Its address and digest are taken together, since a digest
        // is only meaningful for the file it was made from; the manifest's top-level pair serves
        // only when it lists no assets.
        auto ours = std::find_if(info->assets.begin(), info->assets.end(),
                                 [](const AppUpdateAsset& a) { return a.name.ends_with(kInstallerSuffix); });
        if (ours == info->assets.end()) co_return failf("更新清单中没有本平台的安装包: *{}", kInstallerSuffix);
        info->url = ours->url;
        info->sha256 = ours->sha256;
    }
    // 9
    if (base::trim_unicode_space(info->version).empty() || base::trim_unicode_space(info->url).empty())
        co_return fail("更新清单缺少 version / url 字段");
    // Tested ahead of the version comparison, so a version unfit for a file name is an error even
    // when it is not newer.
    auto installer = installer_path(env.data_root, info->version);
    if (!installer) co_return fail(installer.error());
    // 10
    if (channel == UpdateChannel::stable) {
        std::string_view v = info->version;
        // A hyphen marks a pre-release only before the build metadata: 4.1.0-beta.1+7 is cut to
        // 4.1.0-beta.1 and turned down, while 4.1.0+build-7 is cut to 4.1.0 and goes on. Without a
        // plus sign the whole text is searched.
        if (v.substr(0, v.find('+')).find('-') != std::string_view::npos) {
            emit_app_update_state(env, state_event("upToDate"));
            co_return R(std::nullopt);
        }
    }
    // 11, 12
    info->channel = setting.channel;
    // Any result but 1 counts as up to date, so an equal version is not offered again.
    if (compare_versions(info->version, kRunningVersion) != 1) {
        emit_app_update_state(env, state_event("upToDate"));
        co_return R(std::nullopt);
    }
    // 13
    g_latest.set(*info);
    // 14: an installer on disk counts only when it is a regular file (and, when the manifest
    // names a digest, only when it matches).
    std::error_code ec;
    // The link itself is examined, not its target, so a symbolic link under the installer's name
    // does not count. A failed lookup also yields a type that is not a regular file, which is why
    // ec needs no test.
    bool present = fs::is_regular_file(fs::symlink_status(*installer, ec));
    std::string digest;
    if (present) {
        auto d = update::sha256_file(*installer);
        // A file that cannot be hashed counts as absent, and the update is then reported as
        // available.
        present = d && (info->sha256.empty() || update::digest_matches(info->sha256, *d));
        if (d) digest = *d;
    }
    if (present) {
        g_downloaded.set(DownloadedUpdate{info->version, *installer, digest});
        emit_app_update_state(env, state_event("downloaded", {{"version", info->version}}));
    } else {
        emit_app_update_state(env, state_event("available", {{"version", info->version},
                                                                   {"notes", info->notes},
                                                                   {"channel", info->channel}}));
    }
    co_return R(std::move(*info));
}

// Downloads the given update, or the last one found when none is given. With from_page set, the
// given record must equal the stored offer in full, so a changed address or digest is refused; the
// startup task passes its own check result and skips that comparison.
Task<Status> download_app_update(UpdateEnv env, std::optional<AppUpdateInfo> given, bool from_page) {
    // 1: a page may only name the update the configured source offered.
    auto latest = g_latest.get();
    AppUpdateInfo info;
    if (given && !from_page) {
        info = *given;
    } else if (given) {
        if (!latest || !(*given == *latest)) co_return fail("更新信息与检查结果不一致，请先检查更新");
        info = *given;
    } else {
        if (!latest) co_return fail("请先检查更新");
        info = *latest;
    }
    // 2
    if (g_downloading.exchange(true)) co_return fail("正在下载更新");
    // 3, 12
    auto finish = [&env](std::string text) -> Status {
        // Every failure from here on goes through this step; a plain return would leave the flag
        // set and block later downloads. The captured reference stays valid across the co_await
        // because env lives in this coroutine's frame.
        g_downloading = false;
        g_last_error.set(text);
        emit_app_update_state(env, state_event("error", {{"message", text}}));
        return fail(std::move(text));
    };
    // 4, 5
    const std::string app_url = env.app_url ? env.app_url() : std::string();
    auto url = resolve_update_download_url(app_url, info.url);
    if (!url) co_return finish(url.error().message());
    // 6
    auto installer = installer_path(env.data_root, info.version);
    if (!installer) co_return finish(installer.error().message());
    std::error_code ec;
    // A folder that already exists is no error.
    fs::create_directories(installer->parent_path(), ec);
    if (ec) co_return finish(fmt::format("创建目录失败: {}", fs_text(ec)));
    // 7
    auto client = update::make_update_client();
    if (!client) co_return finish(client.error().message());
    auto request = update_request(std::string(url->buffer()), UpdateFetch::binary);
    request.status_rule = http::StatusRule::fail_client_and_server_errors;
    // 8 to 10: the body goes into the part file; the opening report once it is open.
    const fs::path part = http::part_path_for(*installer);
    http::DownloadOptions options;
    // The target is the part name, so an unfinished or unchecked body does not appear under the
    // installer's name, where a later check would look for it.
    options.target = part;
    options.write_in_place = true;
    http::DownloadEvents events;
    events.on_open = [env](const http::ResponseHead& head) {
        // A response without a length is reported with total 0, here and in the progress events.
        emit_app_update_state(env, progress_event(0.0, 0, head.content_length.value_or(0)));
    };
    events.on_progress = [env](const http::DownloadProgress& p) {
        const auto total = p.content_length.value_or(0);
        emit_app_update_state(env, progress_event(update::percent_of(p.received, total), p.received, total));
    };
    auto done = co_await http::async_download(*client, std::move(request), std::move(options), std::move(events),
                                              boost::asio::use_awaitable);
    if (!done) {
        switch (done.error().kind) {
            case http::ErrorKind::file_create: co_return finish(fmt::format("创建文件失败: {}", done.error().message));
            case http::ErrorKind::file_write: co_return finish(fmt::format("写入文件失败: {}", done.error().message));
            case http::ErrorKind::file_rename: co_return finish(fmt::format("保存安装包失败: {}", done.error().message));
            default: co_return finish(fmt::format("下载安装包失败: {}", done.error().message));
        }
    }
    // The file must be what the manifest names before it takes the installer's name.
    auto digest = update::sha256_file(part);
    // The digest is taken from the finished file rather than from the bytes as they arrive, so it
    // covers what was really written.
    if (!digest) co_return finish(fmt::format("保存安装包失败: {}", digest.error().message()));
    if (!info.sha256.empty() && !update::digest_matches(info.sha256, *digest)) {
        // A part file with the wrong content is removed; whether the removal worked does not
        // change the reported error.
        fs::remove(part, ec);
        co_return finish(fmt::format("安装包校验失败: sha256 应为 {}，实际为 {}", info.sha256, *digest));
    }
    // 11
    fs::rename(part, *installer, ec);
    if (ec) co_return finish(fmt::format("保存安装包失败: {}", fs_text(ec)));
    // 12
    g_downloading = false;
    g_downloaded.set(DownloadedUpdate{info.version, *installer, *digest});
    // Sent last, so a page that asks for the status on receiving it finds the flag cleared and the
    // download recorded.
    emit_app_update_state(env, state_event("downloaded", {{"version", info.version}}));
    co_return Status{};
}

// The script polls with signal 0, which only tests whether the process exists, five times a
// second. A failed chmod skips the installer but not the restart. The program starts in the
// background so that the script can go on to delete itself.
std::string install_script_text() {
    // The paths come in as arguments ($1 installer, $2 program, $3 the program's process id),
    // never as script text, so nothing in them is expanded. The program is gone before the
    // installer replaces its files; it starts again whatever the installer's outcome.
    return "#!/bin/sh\n"
           "while kill -0 \"$3\" 2>/dev/null; do sleep 0.2; done\n"
           "chmod u+x \"$1\" && \"$1\" --silent\n"
           "\"$2\" &\n"
           "rm -f -- \"$0\"\n";
}

// Every failure returns before the quit request, so the program keeps running if the script cannot
// be written or started.
Status app_update_install(const UpdateEnv& env) {
    // 1
    auto downloaded = g_downloaded.get();
    if (!downloaded) return fail("没有已下载的更新");
    // 2: the file is checked again, not trusted because something exists at its path.
    std::error_code ec;
    auto st = fs::symlink_status(downloaded->path, ec);
    if (ec || !fs::exists(st)) {
        // Dropping the record makes the status leave "downloaded", and a further install is
        // refused until a download or check records a file again.
        g_downloaded.set(std::nullopt);
        return fail("安装包不存在，请重新下载");
    }
    // A link or folder at the path becomes an error without being read, and so fails the same test
    // as a changed file.
    auto digest = fs::is_regular_file(st) ? update::sha256_file(downloaded->path) : Result<std::string>(fail("not a file"));
    if (!digest || (!downloaded->digest.empty() && *digest != downloaded->digest)) {
        g_downloaded.set(std::nullopt);
        return fail("安装包校验失败，请重新下载");
    }
    // 3
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    // The running program's own path becomes the script's second argument, the one it starts again
    // after the installer.
    if (ec) return failf("定位程序失败: {}", fs_text(ec));
    // 4
    const fs::path tmp = env.data_root / "tmp";
    fs::create_directories(tmp, ec);
    if (ec) return failf("创建目录失败: {}", fs_text(ec));
    const fs::path script = tmp / kInstallScriptName;
    // Never through a link planted in tmp under the script's name.
    if (auto r = base::replace_file_below(tmp, script.filename(), install_script_text()); !r)
        return failf("写入安装脚本失败: {}", base::replace_failure_text(r.error()));
    // 5: a session of its own (the spawner's default), so the script outlives our quit.
    auto child = win::Process::spawn(kShell, {script.string(), downloaded->path.string(), exe.string(),
                                              std::to_string(::getpid())});
    if (!child) return failf("启动安装程序失败: {}", child.error().message());
    // 6, 7
    wlog::info(kAppUpdateTarget, "app update install launched: v{}", downloaded->version);
    // The launched script waits for this process to end, so nothing is installed until the quit
    // has gone through.
    if (env.quit) env.quit();
    return {};
}

// Each record is copied under its own lock, so the answer is no single snapshot if a check or
// download changes them meanwhile.
boost::json::value app_update_status(const UpdateEnv& env) {
    const auto setting = read_update_channel(env.data_root);
    auto latest = g_latest.get();
    auto error = g_last_error.get();
    auto downloaded = g_downloaded.get();
    bool downloading = g_downloading.load();
    // The order decides when several records are set: after a failed download the offer is still
    // stored, yet the phase is "error", and a retry shows "downloading" although the old error is
    // still there.
    const char* phase = downloading ? "downloading"
                        : downloaded ? "downloaded"
                        : error      ? "error"
                        : latest     ? "available"
                                     : "idle";
    object o;
    o["channel"] = setting.channel;
    o["autoDownload"] = setting.auto_download;
    o["phase"] = phase;
    // Fixed at zero here; the live figure travels in the progress events.
    o["percent"] = 0.0;
    if (latest) {
        auto v = wallpaper_core::json::to_value(*latest);
        // An offer that cannot be turned into JSON is shown as null rather than failing the whole
        // status.
        o["info"] = v ? *v : boost::json::value(nullptr);
    } else {
        o["info"] = nullptr;
    }
    o["error"] = error ? boost::json::value(*error) : boost::json::value(nullptr);
    o["downloadedVersion"] = downloaded ? boost::json::value(downloaded->version) : boost::json::value(nullptr);
    return o;
}

Task<void> startup_app_update(UpdateEnv env) {
    const auto setting = read_update_channel(env.data_root);
    if (parse_update_channel(setting.channel) == UpdateChannel::off) co_return;
    auto found = co_await check_app_update(env);
    if (!found) {
        wlog::warn(kAppUpdateTarget, "startup app update check failed: {}", found.error().message());
        // The check returns its error without storing it, so it is stored here for the status
        // query.
        g_last_error.set(found.error().message());
        co_return;
    }
    // An empty result is no failure: the check found nothing to offer. Without automatic download
    // the offer stays in its record for a later request.
    if (!*found || !setting.auto_download) co_return;
    auto done = co_await download_app_update(env, std::move(*found), /*from_page=*/false);
    // Only logged, since a download that fails after claiming the flag has already recorded and
    // announced its error.
    if (!done) wlog::warn(kAppUpdateTarget, "app update auto download failed: {}", done.error().message());
}

}  // namespace tirvane_wallpaper_lib::app_update
