/*
 * Installs, switches and removes web interface versions kept in the data folder. A manifest is
 * fetched and its package downloaded to tmp, unpacked into ui.staging, checked for index.html,
 * renamed into ui-versions under its version, and then copied to ui, the folder whose ui.json
 * tells what is installed. Applying and switching work on fixed paths, so the entry points hold
 * UiUpdateLock while they run; apply_ui_update and switch_ui_version do not take it themselves and
 * rely on their caller. Progress and results go out through the optional callbacks of UpdateEnv.
 */
#include "app/update/ui_update.hpp"

// g++ 12 reports the coroutine frames of Asio's awaitables as freed by a mismatched delete
// (a false positive of its inliner; the frame's own operator new and delete are a pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <system_error>

#include <boost/asio/use_awaitable.hpp>

#include "app/startup/runtime.hpp"
#include "app/update/archive_extract.hpp"
#include "app/update/update_source.hpp"
#include "core/async/blocking.hpp"
#include "core/config/data_dir.hpp"
#include "core/http/asio.hpp"
#include "base/file_read.hpp"
#include "base/file_below.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace tirvane_wallpaper_lib::ui_update {

namespace fs = std::filesystem;
namespace http = wallpaper_core::http;
namespace wlog = base::log;
using boost::json::object;
using base::fail;
using base::failf;
using base::trim_unicode_space;

namespace {

// One flag for the whole process: set by UiUpdateLock::try_acquire and cleared by the destructor
// of the lock that owns it.
std::atomic<bool> g_ui_busy{false};

// Errors are dropped and a missing path is no error. A link is removed itself, not what it points
// to. Where a leftover would matter, the create or rename that follows is what reports it.
void remove_dir_tree(const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
}

// A manifest (ui.json) only when it is a regular file within the cap; a FIFO never blocks.
std::optional<std::string> read_text(const fs::path& p) {
    auto text = base::read_regular_file(p, base::kConfigFileCap);
    if (!text) return std::nullopt;
    return std::move(*text);
}

// symlink_status does not follow links, so a link to a regular file is refused, as is a missing
// path.
bool is_regular(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(fs::symlink_status(p, ec));
}

// A version that names one plain folder of the cache.
bool plain_folder_name(std::string_view v) {
    // The version is joined to ui-versions and that path is later removed as a tree, so it must
    // not lead elsewhere: ".." would name the data folder itself and an empty string ui-versions.
    // "1.2.0" passes; "a/b" and "../x" do not.
    return !v.empty() && v != "." && v != ".." && v.find_first_of("/\\:") == std::string_view::npos &&
           v.find('\0') == std::string_view::npos;
}

// The leftovers of an apply: its package and its staging folder, removed when it ends.
struct UnfinishedUpdate {
    fs::path root;
    explicit UnfinishedUpdate(fs::path r) : root(std::move(r)) {}
    // Not copyable, because each copy's destructor would clear the folder while the apply is still
    // using it.
    UnfinishedUpdate(const UnfinishedUpdate&) = delete;
    UnfinishedUpdate& operator=(const UnfinishedUpdate&) = delete;
    ~UnfinishedUpdate() { clear_unfinished_ui_update(root); }
};

// Local time, not UTC, as 19 characters such as "2024-01-31 08:05:09", which fit the buffer with
// their terminator. It becomes the applied_at value that ui_update_status shows.
std::string local_now() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

}  // namespace

std::optional<UiUpdateLock> UiUpdateLock::try_acquire() {
    // exchange sets the flag and returns its former value in one step, so of two simultaneous
    // callers just one sees false and gets the lock. The other gets nullopt at once; nobody waits.
    if (g_ui_busy.exchange(true)) return std::nullopt;
    return UiUpdateLock();
}
UiUpdateLock::~UiUpdateLock() {
    // Only an object with owned_ still set clears the flag. try_acquire moves a temporary into the
    // returned optional, and that temporary is destroyed right away; clearing the flag there would
    // release the lock before the caller had it.
    if (owned_) g_ui_busy = false;
}

// Read from disk at each call, so a saved change counts from the next call on. A missing,
// unreadable or malformed section gives the defaults instead of an error.
wallpaper_core::ConfigUpdate read_update_settings(const fs::path& data_root) {
    auto text = wallpaper_core::read_config_text(wallpaper_core::config_file_path(data_root, "update"));
    if (!text) return wallpaper_core::default_config_update();
    auto section = wallpaper_core::deserialize_config_update(*text);
    return section ? *section : wallpaper_core::default_config_update();
}

Result<UiInstalledManifest> parse_ui_installed_manifest(std::string_view text) {
    return wallpaper_core::json::from_text<UiInstalledManifest>(text);
}

// Nothing is returned for a missing, oversized or malformed ui.json alike; callers treat all of
// these as no installed version.
std::optional<UiInstalledManifest> read_installed_ui_manifest(const fs::path& data_root) {
    auto text = read_text(data_root / "ui" / "ui.json");
    if (!text) return std::nullopt;
    auto m = parse_ui_installed_manifest(*text);
    if (!m) return std::nullopt;
    return *m;
}

// The callback is optional: without one the event is dropped and the work goes on.
void emit_ui_update_state(const UpdateEnv& env, boost::json::value state) {
    if (env.emit) env.emit(kUiUpdateEvent, std::move(state));
}

// An explicit ui_url wins before the channel is looked at, so the "off" channel stops only the
// address derived from app_url. Any channel other than "off" and "preview" means stable: an
// app_url ending in "feed//" gives "feed/ui/stable.json".
Result<std::string> resolve_ui_manifest_url(const fs::path& data_root) {
    const auto s = read_update_settings(data_root);
    if (auto ui = trim_unicode_space(s.ui_url); !ui.empty()) return std::string(ui);
    std::string_view app = trim_unicode_space(s.app_url);
    if (app.empty()) return fail("未配置更新地址");
    if (s.app_channel == "off") return fail("更新通道已关闭");
    while (!app.empty() && app.back() == '/') app.remove_suffix(1);
    return fmt::format("{}/ui/{}.json", app, s.app_channel == "preview" ? "preview" : "stable");
}

// Returns the manifest together with the address text it was requested from, since apply_ui_update
// needs that address to resolve the package's own url and records it in ui.json.
Task<Result<std::pair<UiRemoteManifest, std::string>>> fetch_ui_manifest(std::string url) {
    auto guarded = app_update::check_update_source_url(url);
    if (!guarded) co_return fail(guarded.error());
    auto client = update::make_update_client();
    if (!client) co_return fail(client.error());
    const std::string text(guarded->buffer());
    auto request = app_update::update_request(text, app_update::UpdateFetch::manifest);
    request.status_rule = http::StatusRule::require_success;
    auto got = co_await http::async_read_body(*client, std::move(request), http::kManifestBodyLimit,
                                              boost::asio::use_awaitable);
    if (!got) {
        switch (got.error().kind) {
            case http::ErrorKind::status: co_return failf("更新清单请求失败: {}", got.error().message);
            case http::ErrorKind::body: co_return failf("解析更新清单失败: {}", got.error().message);
            default: co_return failf("请求更新清单失败: {}", got.error().message);
        }
    }
    auto m = wallpaper_core::json::from_text<UiRemoteManifest>(got->body);
    if (!m) co_return failf("解析更新清单失败: {}", m.error().message());
    // Fields of blanks alone count as missing, so an apply never starts without a version to name
    // its folder or a package to load.
    if (trim_unicode_space(m->version).empty() || trim_unicode_space(m->url).empty())
        co_return fail("更新清单缺少 version / url 字段");
    co_return std::pair{std::move(*m), text};
}

// The inner optional tells the two successes apart: a value is a newer version, an empty one means
// nothing to do. With no readable installed manifest the comparison runs against "0.0.0". Only a
// result of 1, newer, counts, so an equal or older feed version is not offered.
Task<Result<std::optional<UiRemoteManifest>>> check_ui_update(fs::path data_root, std::string url) {
    auto fetched = co_await fetch_ui_manifest(std::move(url));
    if (!fetched) co_return fail(fetched.error());
    auto installed = read_installed_ui_manifest(data_root);
    const std::string current = installed ? installed->version : "0.0.0";
    if (app_update::compare_versions(fetched->first.version, current) == 1)
        co_return std::optional<UiRemoteManifest>(std::move(fetched->first));
    co_return std::optional<UiRemoteManifest>();
}

// Blocking work, which apply_ui_update runs as a job on the blocking runtime. It only turns the
// extractor's error kinds into messages; a kind outside the list falls through to the last return.
Status extract_ui_package(const fs::path& package, const fs::path& staging) {
    auto r = update::extract_archive(package, staging, update::ArchiveFormat::zip);
    if (r) return {};
    using K = update::ExtractError::Kind;
    const auto& e = r.error();
    switch (e.kind) {
        case K::library: return failf("解压失败: {}", e.detail);
        case K::open: return failf("打开更新包失败: {}", e.detail);
        case K::read: return failf("读取更新包失败: {}", e.detail);
        case K::bad_name: return failf("更新包包含非法路径: {}", e.detail);
        case K::special: return failf("更新包包含链接或特殊文件: {}", e.detail);
        case K::too_large: return failf("更新包过大: {}", e.detail);
        case K::mkdir: return failf("创建目录失败: {}", e.detail);
        case K::create: return failf("创建文件失败: {}", e.detail);
        case K::data: return failf("解压文件失败: {}", e.detail);
    }
    return failf("读取更新包失败: {}", e.detail);
}

// The caller must hold UiUpdateLock until this ends, as the package, ui.staging and ui.old have
// fixed names. The order protects the running interface: ui is not touched until the package has
// been checked, unpacked and moved into the cache, so an earlier failure leaves it as it was.
Task<Result<std::string>> apply_ui_update(UpdateEnv env, std::string manifest_url, UiRemoteManifest m) {
    // 1, 2
    const fs::path root = env.data_root;
    // Sent before the checks, so even an apply refused for its version name has reported zero
    // progress.
    emit_ui_update_state(env, update::progress_event(0.0, 0, 0));
    // 3
    if (!plain_folder_name(m.version)) co_return failf("界面版本号不能用作目录名: {}", m.version);
    // 4
    auto package_url = app_update::resolve_update_download_url(manifest_url, m.url);
    if (!package_url) co_return fail(package_url.error());
    // 5
    auto client = update::make_update_client();
    if (!client) co_return fail(client.error());
    // 6
    const fs::path package = root / "tmp" / "ui-update.zip";
    std::error_code ec;
    fs::create_directories(package.parent_path(), ec);
    // Whatever way the apply ends, neither the package nor the staging folder (up to the
    // extraction cap in size) stays behind; on success both are gone already.
    UnfinishedUpdate leftovers{root};
    // 7 to 12
    auto request = app_update::update_request(std::string(package_url->buffer()), app_update::UpdateFetch::binary);
    request.status_rule = http::StatusRule::require_success;
    http::DownloadOptions options;
    options.target = package;
    options.write_in_place = true;
    http::DownloadEvents events;
    // The closure holds its own copy of env. When the server gives no content length, the total is
    // passed on as 0.
    events.on_progress = [env](const http::DownloadProgress& p) {
        const auto total = p.content_length.value_or(0);
        emit_ui_update_state(env, update::progress_event(update::percent_of(p.received, total), p.received, total));
    };
    auto done = co_await http::async_download(*client, std::move(request), std::move(options), std::move(events),
                                              boost::asio::use_awaitable);
    if (!done) {
        // Only failures of the local file get their own text; network errors and a refused HTTP
        // status share the default one.
        switch (done.error().kind) {
            case http::ErrorKind::file_create: co_return failf("创建文件失败: {}", done.error().message);
            case http::ErrorKind::file_write: co_return failf("写入文件失败: {}", done.error().message);
            default: co_return failf("下载界面更新失败: {}", done.error().message);
        }
    }
    // The digest is compared when the manifest gives one; a package that cannot be hashed then
    // counts as a mismatch.
    if (!m.sha256.empty()) {
        auto d = update::sha256_file(package);
        if (!d || !update::digest_matches(m.sha256, *d)) {
            fs::remove(package, ec);
            co_return fail("界面更新包校验失败: sha256 不一致");
        }
    }
    // 13
    const fs::path staging = root / "ui.staging";
    // Starts from an empty folder: files left by an earlier run would otherwise end up in the new
    // version, since the whole folder is renamed into the cache.
    remove_dir_tree(staging);
    fs::create_directories(staging, ec);
    if (ec) co_return failf("创建目录失败: {}", ec.message());
    // 14
    // Named first: g++ 12 destroys a closure temporary handed to a coroutine twice.
    auto extract = [package, staging] { return extract_ui_package(package, staging); };
    auto job = co_await wallpaper_core::async::run_job(app_runtime().blocking, std::move(extract));
    // Two layers of result: the outer one says whether the job ran, the inner one whether the
    // extraction succeeded.
    if (!job) co_return failf("解压任务失败: {}", job.error().message());
    if (!*job) co_return fail(job->error());
    // 15
    if (!is_regular(staging / "index.html")) {
        // index.html must lie at the top of the package; one that holds only "dist/index.html" is
        // refused here. switch_ui_version repeats the check on the cached folder.
        remove_dir_tree(staging);
        fs::remove(package, ec);
        co_return failf("更新包缺少入口文件 {}", "index.html");
    }
    // 16
    UiInstalledManifest installed{m.version, m.notes, m.date, manifest_url, local_now()};
    {
        // Written before the rename and copy below, so the cached version and later ui carry the
        // same ui.json. ui_update_versions lists a cached folder by it, and
        // read_installed_ui_manifest finds the active version by it.
        auto text = wallpaper_core::json::to_pretty(installed);
        // The package may have brought a link named ui.json: it is replaced, not followed.
        auto written = base::replace_file_below(staging, "ui.json", text ? std::string_view(*text) : std::string_view());
        if (!written) co_return failf("写入清单失败: {}", base::replace_failure_text(written.error()));
    }
    // 17
    const fs::path versions = root / "ui-versions";
    const fs::path cached = versions / m.version;
    // A rename onto a folder that is not empty fails, so an earlier copy of the same version has
    // to go first.
    remove_dir_tree(cached);
    fs::create_directories(versions, ec);
    if (ec) co_return failf("创建目录失败: {}", ec.message());
    // Moving the finished folder in one step means a half-unpacked version never appears under
    // ui-versions. ui.staging no longer exists afterwards, so the later cleanup finds nothing to
    // remove there.
    fs::rename(staging, cached, ec);
    if (ec) co_return failf("写入版本缓存失败: {}", ec.message());
    // 18, 19
    fs::remove(package, ec);
    // The new version is passed along because ui still holds the previous one, so the installed
    // manifest alone would not protect it.
    prune_ui_versions(root, m.version);
    // 20
    if (auto s = switch_ui_version(env, m.version); !s) co_return fail(s.error());
    // 21
    wlog::info(kUiUpdateTarget, "ui update applied: v{}", m.version);
    co_return m.version;
}

// Also runs from the destructor of UnfinishedUpdate, where a thrown error would end the process,
// so failures are ignored. Call it only under the lock; otherwise it could delete the files of a
// running apply.
void clear_unfinished_ui_update(const fs::path& root) {
    remove_dir_tree(root / "ui.staging");
    std::error_code ec;
    fs::remove(root / "tmp" / "ui-update.zip", ec);
}

// Copies folders recursively and regular files; links and other special files are left out. A
// failed copy returns at once and leaves the target partly filled, which switch_ui_version then
// removes.
Status copy_ui_version_dir(const fs::path& source, const fs::path& target) {
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec) return fail(ec.message());
    fs::directory_iterator it(source, ec);
    if (ec) return fail(ec.message());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return fail(ec.message());
        auto st = it->symlink_status(ec);
        if (ec) return fail(ec.message());
        const fs::path to = target / it->path().filename();
        if (fs::is_symlink(st)) continue;  // a planted link would be served as its target
        if (fs::is_directory(st)) {
            if (auto r = copy_ui_version_dir(it->path(), to); !r) return r;
        } else if (fs::is_regular_file(st)) {
            fs::copy_file(it->path(), to, fs::copy_options::overwrite_existing, ec);
            if (ec) return fail(ec.message());
        }
    }
    return {};
}

// Keeps the five newest names, plus the installed version and the one being applied wherever they
// rank. If ui-versions cannot be opened, the list stays empty and nothing is removed.
void prune_ui_versions(const fs::path& root, const std::optional<std::string>& applying) {
    auto installed = read_installed_ui_manifest(root);
    // The names are gathered first, since ranking needs the full list and deleting while iterating
    // would disturb the directory walk.
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(root / "ui-versions", ec);
    if (!ec)
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            names.push_back(it->path().filename().string());
        }
    std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return app_update::compare_versions(a, b) == 1;
    });
    // Indexes 0 to 4 are the newest five. With 7.0 down to 1.0 cached and 2.0 installed, 7.0 to
    // 3.0 are not looked at, 2.0 is spared at index 5 and 1.0 is removed at index 6.
    for (std::size_t i = 5; i < names.size(); ++i) {
        if (installed && names[i] == installed->version) continue;
        if (applying && names[i] == *applying) continue;  // older than the five, yet about to be switched to
        auto p = root / "ui-versions" / names[i];
        if (fs::is_directory(fs::symlink_status(p, ec))) remove_dir_tree(p);  // a plain file stays
    }
}

// Without a version it returns to the built-in interface by deleting ui; with one it replaces ui
// by a copy of the cached folder. It copies and does not move, so the version stays in the cache
// for a later switch. The caller must hold UiUpdateLock.
Status switch_ui_version(const UpdateEnv& env, const std::optional<std::string>& version) {
    const fs::path root = env.data_root;
    remove_dir_tree(root / "ui.staging");
    if (!version) {
        // Takes ui.json along, so from here on read_installed_ui_manifest reports no installed
        // version. The cached versions stay and can be selected again.
        remove_dir_tree(root / "ui");
        if (env.set_ui_active) env.set_ui_active(false);
        emit_ui_update_state(env, update::state_event("restored"));
        wlog::info(kUiUpdateTarget, "ui switched to builtin frontend");
        return {};
    }
    const std::string& v = *version;
    const fs::path cached = root / "ui-versions" / v;
    // The name is tested first, so a name such as ".." is refused before its path is looked up on
    // disk.
    if (!plain_folder_name(v) || !is_regular(cached / "index.html")) return failf("本地缓存中不存在界面版本 {}", v);
    const fs::path ui = root / "ui", old = root / "ui.old";
    // A leftover ui.old that is not empty would make the rename below fail.
    remove_dir_tree(old);
    std::error_code ec;
    // The link itself is examined, so even a dangling link named ui counts as present and is moved
    // aside.
    const bool had_ui = fs::exists(fs::symlink_status(ui, ec));
    if (had_ui) {
        fs::rename(ui, old, ec);
        if (ec) return failf("备份当前界面失败: {}", ec.message());
    }
    if (auto copied = copy_ui_version_dir(cached, ui); !copied) {
        // Rollback: the partial copy must go first, or the backup could not be renamed back to ui.
        // With no former ui there is nothing to restore.
        remove_dir_tree(ui);
        if (had_ui) fs::rename(old, ui, ec);
        return failf("切换界面版本失败: {}", copied.error().message());
    }
    // The backup is given up only now that the copy is complete; the host is told to use ui after
    // that, not while it is being filled.
    remove_dir_tree(old);
    if (env.set_ui_active) env.set_ui_active(true);
    emit_ui_update_state(env, update::state_event("applied", {{"version", v}}));
    wlog::info(kUiUpdateTarget, "ui switched to cached version v{}", v);
    return {};
}

boost::json::value remote_manifest_value(const UiRemoteManifest& m) {
    object o;
    o["version"] = m.version;
    o["url"] = m.url;
    o["notes"] = m.notes;
    o["date"] = m.date;
    return o;
}

// The settings shown come from the caller's config in memory, while resolvedUrl is worked out from
// the settings on disk, so the two can differ until a change is saved. installedVersion,
// installedAt and resolvedUrl are null when there is nothing to report.
boost::json::value ui_update_status(const fs::path& root, const wallpaper_core::ConfigUpdate& memory) {
    object o;
    o["uiUrl"] = memory.ui_url;
    o["uiAuto"] = memory.ui_auto;
    o["uiActive"] = memory.ui_active;
    auto installed = read_installed_ui_manifest(root);
    o["installedVersion"] = installed ? boost::json::value(installed->version) : boost::json::value(nullptr);
    o["installedAt"] = installed ? boost::json::value(installed->applied_at) : boost::json::value(nullptr);
    o["appVersion"] = "4.0.1-alpha.4";
    auto resolved = resolve_ui_manifest_url(root);
    o["resolvedUrl"] = resolved ? boost::json::value(*resolved) : boost::json::value(nullptr);
    o["urlFollowsChannel"] = trim_unicode_space(memory.ui_url).empty();
    return o;
}

// Newest first. The version shown comes from each folder's ui.json, not from the folder name, and
// an entry without a readable manifest is skipped. One is marked active only if ui_active is set
// on disk and its version equals that of the installed ui.json.
boost::json::value ui_update_versions(const fs::path& root) {
    std::optional<std::string> active;
    if (auto installed = read_installed_ui_manifest(root); installed && read_update_settings(root).ui_active)
        active = installed->version;
    struct Entry {
        UiInstalledManifest m;
        bool active;
    };
    std::vector<Entry> entries;
    std::error_code ec;
    fs::directory_iterator it(root / "ui-versions", ec);
    if (!ec)
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            auto text = read_text(it->path() / "ui.json");
            if (!text) continue;
            auto m = parse_ui_installed_manifest(*text);
            if (!m) continue;
            entries.push_back({*m, active && m->version == *active});
        }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return app_update::compare_versions(a.m.version, b.m.version) == 1;
    });
    boost::json::array out;
    for (const auto& e : entries)
        out.push_back(object{{"version", e.m.version}, {"date", e.m.date}, {"notes", e.m.notes}, {"active", e.active}});
    return out;
}

// A url given by the caller bypasses the settings, so it works even with the channel "off"; a
// blank one counts as not given.
Result<std::string> choose_manifest_url(const fs::path& root, const std::optional<std::string>& url) {
    if (url && !trim_unicode_space(*url).empty()) return *url;
    return resolve_ui_manifest_url(root);
}

// The lock lives in the coroutine's frame, so it covers the fetch, the apply and the apply's own
// cleanup. A second call meanwhile gets the busy text at once.
Task<Result<std::string>> apply_from_url(UpdateEnv env, std::optional<std::string> url) {
    auto lock = UiUpdateLock::try_acquire();
    if (!lock) co_return fail(std::string(kUiBusyText));
    auto address = choose_manifest_url(env.data_root, url);
    if (!address) co_return fail(address.error());
    auto fetched = co_await fetch_ui_manifest(*address);
    if (!fetched) co_return fail(fetched.error());
    co_return co_await apply_ui_update(env, fetched->second, std::move(fetched->first));
}

Status select_ui_version(const UpdateEnv& env, const std::optional<std::string>& version) {
    auto lock = UiUpdateLock::try_acquire();
    if (!lock) return fail(std::string(kUiBusyText));
    return switch_ui_version(env, version);
}

Status restore_builtin_ui(const UpdateEnv& env) {
    auto lock = UiUpdateLock::try_acquire();
    if (!lock) return fail(std::string(kUiBusyText));
    if (auto s = switch_ui_version(env, std::nullopt); !s) return s;
    // Switching to the built-in interface does not touch ui.old, so a backup left by an
    // interrupted version switch is removed here.
    remove_dir_tree(env.data_root / "ui.old");
    wlog::info(kUiUpdateTarget, "ui update restored to builtin frontend");
    return {};
}

// Leftovers are cleared even when ui_auto is off; the automatic check comes after that. The lock
// for the cleanup ends with its if statement, and the check runs without one, so a manual apply
// can start in the meantime.
Task<void> startup_ui_update(UpdateEnv env, std::function<void()> reload) {
    // An apply that a crash or a kill ended leaves its staging folder; none runs yet at start,
    // and one that does holds the lock.
    if (auto lock = UiUpdateLock::try_acquire()) clear_unfinished_ui_update(env.data_root);
    if (!read_update_settings(env.data_root).ui_auto) co_return;
    auto url = resolve_ui_manifest_url(env.data_root);
    // An unset address or a closed channel is a normal state at startup: it is logged as
    // information and sends no error event.
    if (!url) {
        wlog::info(kUiUpdateTarget, "ui update skipped: {}", url.error().message());
        co_return;
    }
    emit_ui_update_state(env, update::state_event("checking"));
    auto found = co_await check_ui_update(env.data_root, *url);
    if (!found) {
        wlog::warn(kUiUpdateTarget, "startup ui update check failed: {}", found.error().message());
        emit_ui_update_state(env, update::state_event("error", {{"message", found.error().message()}}));
        co_return;
    }
    if (!*found) co_return;
    emit_ui_update_state(env, update::state_event("available", {{"version", (*found)->version},
                                                                      {"notes", (*found)->notes}}));
    auto lock = UiUpdateLock::try_acquire();
    // Starts out as the busy failure, so not getting the lock takes the same error path below as a
    // failed apply.
    Result<std::string> applied = fail(std::string(kUiBusyText));
    if (lock) applied = co_await apply_ui_update(env, *url, std::move(**found));
    if (!applied) {
        wlog::warn(kUiUpdateTarget, "startup ui update failed: {}", applied.error().message());
        emit_ui_update_state(env, update::state_event("error", {{"message", applied.error().message()}}));
        co_return;
    }
    // Released before the callback, because the frame would otherwise hold the lock during reload
    // and any update action started from it would be refused as busy.
    lock.reset();
    if (reload) reload();
}

}  // namespace tirvane_wallpaper_lib::ui_update
