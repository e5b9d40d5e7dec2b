#include "core/mpv/engine.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <limits>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <csignal>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "base/file_read.hpp"
#include "core/async/timeout.hpp"
#include "core/json/json.hpp"
#include "core/base_names.hpp"
#include "core/media_url.hpp"
#include "core/mpv/window.hpp"
#include "core/system/workerw.hpp"

namespace fs = std::filesystem;
namespace bjson = boost::json;
namespace wlog = base::log;

namespace wallpaper_core::mpv {

namespace {

constexpr std::string_view snapshot_error = "mpv 快照反序列化失败";

// Built outside the coroutines: g++ 12 cannot keep a braced list in a coroutine frame.
bjson::array make_command(std::string_view verb) {
    bjson::array a;
    a.emplace_back(verb);
    return a;
}
bjson::array load_command(std::string_view verb, const std::string& path) {
    bjson::array a = make_command(verb);
    a.emplace_back(path);
    a.emplace_back("replace");
    return a;
}
bjson::array overlay_command(std::string_view format, const std::string& text) {
    bjson::array a = make_command("osd-overlay");
    a.emplace_back(1);
    a.emplace_back(format);
    a.emplace_back(text);
    return a;
}

// mpv's playlist entry and reason of an end-file event for a file it could not play.
std::optional<std::pair<std::int64_t, std::string>> file_error_of(const bjson::object& event) {
    const auto* name = event.if_contains("event");
    const auto* reason = event.if_contains("reason");
    if (!name || *name != "end-file" || !reason || *reason != "error") return std::nullopt;
    const auto* entry = event.if_contains("playlist_entry_id");
    const auto* text = event.if_contains("file_error");
    return std::pair{entry && entry->is_int64() ? entry->get_int64() : 0,
                     text && text->is_string() ? std::string(text->get_string()) : std::string("error")};
}

// The reason of an mpv that ended with the status of a file it could not play (2: the file, 3:
// some of the files), from its log.
std::optional<std::string> exit_failure(std::optional<int> status, const fs::path& playlist_path) {
    if (status != 2 && status != 3) return std::nullopt;
    if (auto why = logged_mpv_failure(mpv_log_path(playlist_path))) return player::EntryFailure::text(*why);
    return player::EntryFailure::text(fmt::format("mpv 退出码 {}", *status));
}

std::string local_clock() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
    return buf;
}

}  // namespace

// ---- files, names, arguments

fs::path mpv_playlist_path(const fs::path& data_root, std::uint32_t screen) {
    return data_root / "tmp" / fmt::format("playlist{}.txt", screen);
}

fs::path mpv_log_path(const fs::path& playlist_path) {
    fs::path p = playlist_path;
    return p.replace_extension("mpv.log");
}

std::string new_ipc_server_name() {
    static thread_local boost::uuids::random_generator gen;
    return "mpv" + boost::uuids::to_string(gen());
}

bool is_ipc_server_name(std::string_view name) {
    if (name.size() != 3 + 36 || !name.starts_with("mpv")) return false;
    std::string_view u = name.substr(3);
    for (std::size_t i = 0; i < u.size(); ++i) {
        char c = u[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    // version 4, RFC 4122 variant
    return u[14] == '4' && (u[19] == '8' || u[19] == '9' || u[19] == 'a' || u[19] == 'b');
}

Status write_mpv_playlist(const fs::path& playlist_path, const fs::path& media_path) {
    std::error_code ec;
    fs::create_directories(playlist_path.parent_path(), ec);
    if (ec) return failf("{} (os error {})", ec.message(), ec.value());
    const std::string text = path_text_lossy(media_path);
    int fd = ::open(playlist_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return fail(win::os_error_text(errno));
    std::size_t off = 0;
    while (off < text.size()) {
        ssize_t n = ::write(fd, text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int err = errno;
            ::close(fd);
            return fail(win::os_error_text(err));
        }
        off += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) return fail(win::os_error_text(errno));
    return {};
}

Status check_media_path(const fs::path& media_path) {
    const std::string& s = media_path.native();
    auto refuse = [&] { return failf("mpv 只播放本地媒体文件: {}", path_text_lossy(media_path)); };
    if (!media_path.is_absolute() || !is_valid_utf8(s)) return refuse();
    if (s.find_first_of("\r\n") != std::string::npos) return refuse();
    std::error_code ec;
    if (!fs::is_regular_file(media_path, ec)) return refuse();
    return {};
}

std::vector<std::string> mpv_arguments(const fs::path& playlist_path, const std::string& ipc_server,
                                       const player::PlayOptions& o) {
    std::vector<std::string> a = {
        "--playlist=" + playlist_path.string(),
        "--log-file=" + mpv_log_path(playlist_path).string(),
        "--stop-screensaver=no",
        o.hardware_decoding ? "--hwdec=auto-safe" : "--hwdec=no",
        o.panscan ? "--panscan=1.0" : "--panscan=0.0",
        "--keepaspect=yes",
        "--input-ipc-server=" + ipc_server,
        "--loop-file=inf",
        "--loop-playlist=inf",
    };
    if (o.embed_desktop) {
        a.insert(a.end(), {"--window-minimized=yes", "--geometry=-10000:-10000", "--no-border"});
    } else {
        a.insert(a.end(), {"--autofit=38%", "--title=TirvaneWallpaper 播放器预览"});
    }
    a.insert(a.end(), {"--no-osc", fmt::format("--volume={}", o.volume), "--no-input-default-bindings", "--no-terminal"});
    return a;
}

std::string clock_overlay_text() {
    return "{\\an9\\fs42\\fnMicrosoft YaHei\\b1\\bord2\\shad1\\1c&HFFFFFF&\\3c&H000000&}" + local_clock();
}

// ---- the engine

MpvEngine::MpvEngine(fs::path data_root, std::shared_ptr<const HostServices> host, async::Runtime runtime)
    : data_root_(std::move(data_root)), host_(std::move(host)), runtime_(std::move(runtime)) {}

bool MpvEngine::is_available() const { return entry_exists(host_->mpv_exe_path()); }

async::Task<Result<player::PlayerPtr>> MpvEngine::launch(player::PlayMedia media, player::PlayOptions options) {
    const fs::path exe = host_->mpv_exe_path();
    if (!entry_exists(exe)) co_return fail("mpv.exe 不存在");
    if (media.path.empty()) co_return fail("mpv 引擎需要本地文件路径");
    if (auto ok = check_media_path(media.path); !ok) co_return fail(ok.error());

    const fs::path playlist = mpv_playlist_path(data_root_, options.screen);
    if (auto ok = write_mpv_playlist(playlist, media.path); !ok) co_return fail(ok.error());

    const std::string pipe_path = mpv_pipe_path(new_ipc_server_name());
    // mpv takes a socket path here; a bare name would be relative to its working folder.
    auto socket_path = win::pipe_socket_path(pipe_path);
    if (!socket_path) co_return failf("connect mpv pipe failed: {}", socket_path.error().message);

    auto process = win::Process::spawn(exe, mpv_arguments(playlist, socket_path->string(), options));
    if (!process) co_return fail(Error::with_context(fmt::format("启动 mpv 失败: {}", exe.string()), process.error()));
    const std::uint32_t pid = process->pid();

    // An mpv that gives up at once (a file it cannot open) is seen as soon as it has ended.
    auto connection = co_await connect_mpv_pipe(pipe_path, [&process] { return process->exit_collected(); });
    if (!connection) {
        // A player we cannot drive would play on, with sound, until logout.
        process->terminate();
        process->wait_for(std::chrono::seconds(1));
        remove_mpv_socket(pipe_path);
        wlog::warn(kLogTarget, "mpv[{}] pid={} ended: {}", options.screen, pid, connection.error().message());
        // One that gave up on the file before its pipe was reached: that is the reason.
        if (auto why = exit_failure(process->exit_status(), playlist)) co_return fail(*why);
        co_return fail(connection.error());
    }

    auto player = std::make_shared<MpvPlayer>(MpvPlayer::Parts{pipe_path, playlist, std::move(*connection),
                                                               std::move(*process), pid, options.screen,
                                                               options.embed_desktop, runtime_});
    wlog::info(kLogTarget, "mpv[{}] launched, pid={}, embed={}", options.screen, pid, options.embed_desktop);
    co_return player;
}

async::Task<Result<player::PlayerPtr>> MpvEngine::adopt(bjson::value data, std::uint32_t screen) {
    co_return co_await adopt_mpv_process(std::move(data), screen, runtime_, host_->mpv_exe_path());
}

namespace {

bool is_mpv_program(const fs::path& program, const fs::path& mpv_exe) {
    if (program.filename() == "mpv") return true;
    if (mpv_exe.empty()) return false;
    std::error_code ec;
    auto expected = fs::canonical(mpv_exe, ec);
    return !ec && expected == program;
}

}  // namespace

Result<void> check_recorded_mpv(std::int64_t pid, const fs::path& mpv_exe) {
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return failf("mpv process {} is gone", pid);
    const fs::path proc = fmt::format("/proc/{}", pid);
    struct stat st {};
    if (::stat(proc.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return failf("mpv process {} is gone", pid);
    // The pid may have been reused since the snapshot: never adopt (or send quit to) another program.
    std::error_code ec;
    fs::path exe = fs::read_symlink(proc / "exe", ec);
    if (!ec && is_mpv_program(exe, mpv_exe)) return {};
    // An executable replaced since mpv started reads "... (deleted)": its command line still names it.
    std::string argv0;
    if (auto cmdline = base::read_regular_file(proc / "cmdline", base::kConfigFileCap))
        argv0 = cmdline->substr(0, std::min(cmdline->find('\0'), std::size_t{4096}));
    if (!argv0.empty() && is_mpv_program(argv0, mpv_exe)) return {};
    return failf("recorded process {} is not mpv", pid);
}

async::Task<Result<player::PlayerPtr>> adopt_mpv_process(bjson::value data, std::uint32_t screen,
                                                         async::Runtime runtime, fs::path mpv_exe) {
    auto snap = json::from_value<MpvSnapshot>(data);
    if (!snap) co_return fail(Error::with_context(std::string(snapshot_error), snap.error()));
    // Only a name that launch makes: the snapshot file is outside input.
    std::string_view bare = snap->ipcServerName;
    if (bare.starts_with(win::pipe_prefix)) bare.remove_prefix(win::pipe_prefix.size());
    if (!is_ipc_server_name(bare))
        co_return fail(Error::with_context(std::string(snapshot_error), Error("invalid value for `ipcServerName`")));
    const std::string pipe_path = mpv_pipe_path(snap->ipcServerName);

    // A process that is gone (or was never ours, or is no mpv) cannot serve the pipe: no connect retries for it.
    if (auto mpv = check_recorded_mpv(snap->pid, mpv_exe); !mpv) co_return fail(mpv.error());
    auto connection = co_await connect_mpv_pipe(pipe_path);
    if (!connection) co_return fail(connection.error());
    // Whoever serves the socket must be the recorded mpv process, running as us.
    auto peer = win::pipe_peer_credentials(connection->socket());
    if (!peer) co_return failf("mpv pipe peer unknown: {}", peer.error().message);
    if (peer->pid != snap->pid || peer->uid != ::geteuid())
        co_return failf("mpv pipe peer is not the recorded process: pid={}, uid={}", peer->pid, peer->uid);

    auto player = std::make_shared<MpvPlayer>(MpvPlayer::Parts{pipe_path, {}, std::move(*connection), std::nullopt,
                                                               snap->pid, screen, snap->embedDesktop,
                                                               std::move(runtime)});
    wlog::info(kLogTarget, "mpv[{}] adopted, pid={}", screen, snap->pid);
    co_return player;
}

// ---- the player

MpvPlayer::MpvPlayer(Parts p)
    : pipe_path_(std::move(p.pipe_path)),
      playlist_path_(std::move(p.playlist_path)),
      connection_(std::move(p.connection)),
      process_(std::move(p.process)),
      pid_(p.pid),
      screen_(p.screen),
      embed_(p.embed),
      runtime_(std::move(p.runtime)),
      limits_(p.limits) {
    if (runtime_.io) events_task_ = async::spawn_task(runtime_.io, watch_mpv_events(pipe_path_, failure_, starts_));
}

MpvPlayer::~MpvPlayer() { events_task_.abort(); }

async::Task<std::uint32_t> MpvPlayer::current_mpv_pid() {
    auto guard = co_await process_lock_.lock();
    if (process_ && !process_->exit_collected()) co_return process_->pid();
    co_return pid_;
}

async::Task<void> MpvPlayer::stop_clock() {
    auto guard = co_await clock_lock_.lock();
    if (clock_task_) clock_task_.abort();
    clock_task_ = {};
}

async::Task<Status> MpvPlayer::load(player::PlayMedia media, player::PlayOptions options) {
    if (auto ok = check_media_path(media.path); !ok) co_return fail(ok.error());
    Result<bjson::value> sent;
    failure_->begin_load();
    {
        std::lock_guard lock(starts_->mutex);
        starts_->wanted = std::numeric_limits<std::int64_t>::max();
    }
    if (!playlist_path_.empty()) {
        if (auto ok = write_mpv_playlist(playlist_path_, media.path); !ok) co_return fail(ok.error());
        sent = co_await mpv_command(connection_, load_command("loadlist", playlist_path_.string()));
    } else {
        sent = co_await mpv_command(connection_, load_command("loadfile", path_text_lossy(media.path)));
    }
    // The replaced playlist's first entry: errors of entries before it are of the earlier file.
    std::optional<std::int64_t> first_entry;
    if (sent) {
        auto id = co_await get_mpv_number(connection_, "playlist/0/id");
        if (id) first_entry = static_cast<std::int64_t>(*id);
    }
    failure_->loaded(first_entry);
    {
        std::lock_guard lock(starts_->mutex);
        // Unknown: only a file started from now on counts.
        starts_->wanted = first_entry.value_or(starts_->pending + 1);
    }
    if (!sent) co_return fail(sent.error());

    co_await stop_clock();
    std::string pipe = pipe_path_;
    if (options.overlay_clock) {
        auto task = async::spawn_task(runtime_.io, set_mpv_overlay(pipe));
        auto guard = co_await clock_lock_.lock();
        clock_task_ = std::move(task);  // one stored meanwhile is dropped, not aborted
    } else {
        async::spawn_task(runtime_.io, clear_mpv_overlay(pipe));
    }
    co_return Status{};
}

async::Task<bool> MpvPlayer::process_running() {
    {
        auto guard = co_await process_lock_.lock();
        if (process_) co_return !process_->exit_collected();
    }
    co_return pid_ != 0 && check_recorded_mpv(pid_, {}).has_value();
}

async::Task<Status> MpvPlayer::attach() {
    if (!embed_) co_return Status{};
    const std::uint32_t pid = co_await current_mpv_pid();
    // On X11 mpv makes and drops windows while it probes its video outputs, and moves its
    // window to --geometry when the output is configured: search once that is done. A loaded
    // machine can take far longer than usual for that, so the wait lasts while mpv runs (up to
    // a generous limit), and a request that times out only means mpv was busy.
    const auto deadline = std::chrono::steady_clock::now() + limits_.video_output;
    for (;;) {
        auto configured = co_await mpv_get_property(connection_, "vo-configured");
        if (configured && configured->is_bool() && configured->get_bool()) break;
        if (!configured && configured.error().message() != kMpvIpcTimeout) {
            // A closed pipe is mostly an mpv that gave up on its file: its own reason, at once,
            // rather than a long search for a window that never comes.
            if (!configured.error().message().starts_with(kMpvReplyError))
                if (auto why = co_await ended_reason(); why) co_return fail(*why);
            break;
        }
        if (!co_await process_running()) {
            if (auto why = co_await ended_reason(); why) co_return fail(*why);
            co_return fail("mpv exited before its video output was ready");
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            wlog::warn(kLogTarget, "mpv[{}] video output not ready after {} s, searching its window anyway", screen_,
                       std::chrono::duration_cast<std::chrono::seconds>(limits_.video_output).count());
            break;
        }
        co_await async::sleep_for(limits_.poll);
    }
    const auto search = limits_.window_search;
    auto found = co_await async::run_blocking(runtime_.blocking, [pid, search] { return find_mpv_window(pid, search); });
    if (!found) co_return failf("等待 mpv 窗口失败: {}", found.error().message());
    if (!*found) co_return fail(found->error());
    const win::HWND window = **found;
    const std::uint32_t screen = screen_;
    // Up to six seconds of waiting: on the blocking pool, not on a runtime thread.
    auto attached = co_await async::run_blocking(
        runtime_.blocking, [window, screen] { return system::workerw::attach_to_desktop(window, screen); });
    if (!attached) co_return failf("等待 mpv 窗口失败: {}", attached.error().message());
    if (!*attached) co_return fail("WorkerW 不可用");
    co_return Status{};
}

async::Task<std::optional<std::string>> MpvPlayer::ended_reason() {
    // The pipe closes a moment before the exit can be collected.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (co_await process_running()) {
        if (std::chrono::steady_clock::now() >= until) co_return std::nullopt;
        co_await async::sleep_for(std::chrono::milliseconds(20));
    }
    if (auto why = co_await play_error()) co_return why;
    std::optional<int> status;
    {
        auto guard = co_await process_lock_.lock();
        if (process_) status = process_->exit_status();
    }
    // A status of its own (a signal's end says nothing of the file).
    if (status && *status > 0)
        co_return fmt::format("mpv exited before its video output was ready (exit status {})", *status);
    co_return std::string("mpv exited before its video output was ready");
}

bool MpvPlayer::loaded_file_started() const { return starts_->started(); }

async::Task<Status> MpvPlayer::set_paused(bool paused) {
    co_return co_await mpv_set_property(connection_, "pause", paused);
}

async::Task<Status> MpvPlayer::set_volume_level(std::uint32_t level) {
    co_return co_await mpv_set_property(connection_, "volume", level);
}

async::Task<Status> MpvPlayer::set_panscan(double value) {
    co_return co_await mpv_set_property(connection_, "panscan", value);
}

async::Task<Status> MpvPlayer::seek(double percent) {
    co_return co_await mpv_set_property(connection_, "percent-pos", percent);
}

async::Task<player::PlaybackTime> MpvPlayer::playback_time() {
    // A hung mpv must not hold its caller (and the screen table) for the pipe's silence limit.
    auto read = [](LockedMpvConnection& c) -> async::Task<player::PlaybackTime> {
        auto duration = co_await get_mpv_number(c, "duration");
        auto position = co_await get_mpv_number(c, "time-pos");
        co_return player::PlaybackTime{duration.value_or(-1.0), position.value_or(-1.0)};
    };
    auto r = co_await async::with_timeout(read(connection_), limits_.alive_answer);
    if (!r) co_return player::PlaybackTime{-1.0, -1.0};
    // Until the newest load has started its file, mpv still tells of the file before it.
    if (!loaded_file_started()) r->first = -1.0;
    co_return *r;
}

async::Task<bool> MpvPlayer::is_alive() {
    // The limit starts before the lock is taken: waiting for it counts.
    auto r = co_await async::with_timeout(mpv_get_property(connection_, "filename"), limits_.alive_answer);
    if (r) {
        unanswered_ = 0;
        // mpv's own refusal is an answer: before its first file starts, and between files, it
        // has no "filename" yet. Declared dead then, a healthy player would be replaced.
        co_return r->has_value() || r->error().message().starts_with(kMpvReplyError);
    }
    // No answer in time. On a loaded machine mpv answers late; declaring it dead would start a
    // second player beside it. A process that is gone or stopped, or one silent for long, is dead.
    const int missed = ++unanswered_;
    if (!co_await process_running()) co_return false;
    const std::uint32_t pid = co_await current_mpv_pid();
    if (process_stopped(pid)) {
        wlog::warn(kLogTarget, "mpv[{}] pid={} is stopped and does not answer", screen_, pid);
        co_return false;
    }
    if (missed >= limits_.alive_unanswered) {
        wlog::warn(kLogTarget, "mpv[{}] pid={} has not answered {} times in a row", screen_, pid, missed);
        co_return false;
    }
    co_return true;
}

async::Task<std::optional<bjson::value>> MpvPlayer::snapshot() {
    const std::uint32_t pid = co_await current_mpv_pid();
    if (pid == 0) co_return std::nullopt;
    auto v = json::to_value(MpvSnapshot{pipe_path_, pid, "mpv", embed_});
    if (!v) co_return std::nullopt;
    co_return std::move(*v);
}

async::Task<std::optional<std::string>> MpvPlayer::play_error() {
    if (auto why = failure_->current()) co_return why;
    // mpv can give up before the event connection is made; its exit status still tells.
    std::optional<int> status;
    {
        auto guard = co_await process_lock_.lock();
        if (process_ && process_->exit_collected()) status = process_->exit_status();
    }
    auto why = exit_failure(status, playlist_path_);
    if (!why) co_return std::nullopt;
    if (auto seen = failure_->current()) co_return seen;  // its event, read meanwhile
    co_return why;
}

async::Task<void> MpvPlayer::quit() {
    co_await stop_clock();
    // A stopped mpv would keep the request, and its socket, for ever; a hung one never answers,
    // so the end does not wait for the pipe's silence limit.
    const bool stopped = process_stopped(co_await current_mpv_pid());
    bool quit_sent = false;
    if (!stopped) {
        const auto asked =
            co_await async::with_timeout(mpv_command(connection_, make_command("quit")), limits_.alive_answer);
        quit_sent = asked && asked->has_value();
        co_await async::sleep_for(std::chrono::milliseconds(300));
    }
    auto guard = co_await process_lock_.lock();
    if (!process_) {
        // An adopted mpv that did not take the request is ended by its pid.
        if (!quit_sent && pid_ != 0 && check_recorded_mpv(pid_, {})) ::kill(static_cast<pid_t>(pid_), SIGKILL);
    } else {
        // At most a second, without holding up a runtime thread.
        auto ended_within_a_second = [this]() -> async::Task<bool> {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            while (!process_->exit_collected()) {
                if (std::chrono::steady_clock::now() >= until) co_return false;
                co_await async::sleep_for(std::chrono::milliseconds(10));
            }
            co_return true;
        };
        // An mpv that no longer reads its pipe may be ending on its own, having given up on its
        // file: its exit status says why, and a terminate would replace it.
        if (stopped || !co_await ended_within_a_second()) {
            if (!process_->exit_collected()) process_->terminate();
            (void)co_await ended_within_a_second();
        }
    }
    remove_mpv_socket(pipe_path_);
}

// ---- the overlay tasks

async::Task<void> set_mpv_overlay(std::string pipe_path) {
    auto connection = co_await connect_mpv_pipe(pipe_path);
    if (!connection) co_return;
    for (;;) {
        auto r = co_await mpv_ipc_request(*connection, overlay_command("ass-events", clock_overlay_text()));
        if (!r) co_return;
        co_await async::sleep_for(std::chrono::seconds(1));
    }
}

async::Task<void> watch_mpv_events(std::string pipe_path, std::shared_ptr<player::EntryFailure> failure,
                                   std::shared_ptr<FileStarts> starts) {
    struct EndWatch {
        std::shared_ptr<FileStarts> starts;
        ~EndWatch() {
            if (!starts) return;
            std::lock_guard lock(starts->mutex);
            starts->watching = false;
        }
    } end_watch{starts};
    auto connection = co_await connect_mpv_pipe(pipe_path);
    if (!connection) co_return;
    for (;;) {
        auto event = co_await read_mpv_event(*connection);
        if (!event || !*event) co_return;
        if (auto f = file_error_of(**event)) failure->record(f->first, std::move(f->second));
        if (!starts) continue;
        const auto* name = (*event)->if_contains("event");
        if (!name || !name->is_string()) continue;
        if (*name == "start-file") {
            const auto* entry = (*event)->if_contains("playlist_entry_id");
            std::lock_guard lock(starts->mutex);
            starts->pending = entry && entry->is_int64() ? entry->get_int64() : starts->pending;
        } else if (*name == "file-loaded") {
            std::lock_guard lock(starts->mutex);
            starts->loaded = starts->pending;
        }
    }
}

bool process_stopped(std::uint32_t pid) {
    if (pid == 0) return false;
    auto stat = base::read_regular_file(fmt::format("/proc/{}/stat", pid), base::kConfigFileCap);
    if (!stat) return false;
    // "pid (comm) S ...": the name may hold spaces and parentheses, the state follows the last ')'.
    const auto close = stat->rfind(')');
    if (close == std::string::npos || close + 2 >= stat->size()) return false;
    const char state = (*stat)[close + 2];
    return state == 'T' || state == 't';
}

void remove_mpv_socket(std::string_view pipe_path) {
    auto socket = win::pipe_socket_path(pipe_path);
    if (!socket) return;
    std::error_code ec;
    if (fs::is_socket(fs::symlink_status(*socket, ec))) fs::remove(*socket, ec);
}

std::size_t remove_stale_mpv_sockets() {
    auto folder = win::pipe_folder();
    if (!folder) return 0;
    std::size_t removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(*folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!is_ipc_server_name(name)) continue;
        std::error_code sec;
        if (!fs::is_socket(it->symlink_status(sec))) continue;
        // Served still: a player of ours, or one a restart is about to adopt.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string path = it->path().string();
        if (path.size() >= sizeof addr.sun_path) {
            ::close(fd);
            continue;
        }
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        const bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno == ECONNREFUSED;
        ::close(fd);
        if (refused && fs::remove(it->path(), sec)) ++removed;
    }
    return removed;
}

std::optional<std::string> logged_mpv_failure(const fs::path& log_path) {
    constexpr std::string_view head = "finished playback, ", tail = " (reason 4)";
    constexpr std::streamoff window = 64 * 1024;  // the end of a log that can grow for days
    std::ifstream in(log_path, std::ios::binary | std::ios::ate);
    if (!in) return std::nullopt;
    const std::streamoff size = in.tellg();
    const std::streamoff take = std::min(size, window);
    std::string text(static_cast<std::size_t>(take), '\0');
    in.seekg(size - take);
    if (!in.read(text.data(), take)) return std::nullopt;
    for (auto at = text.rfind(head); at != std::string::npos;
         at = at == 0 ? std::string::npos : text.rfind(head, at - 1)) {
        const auto from = at + head.size();
        const auto end = std::min(text.find('\n', from), text.size());
        std::string_view line(text.data() + from, end - from);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.ends_with(tail)) return utf8_lossy(line.substr(0, line.size() - tail.size()));
    }
    return std::nullopt;
}

async::Task<void> clear_mpv_overlay(std::string pipe_path) {
    auto connection = co_await connect_mpv_pipe(pipe_path);
    if (!connection) co_return;
    (void)co_await mpv_ipc_request(*connection, overlay_command("none", ""));
}

}  // namespace wallpaper_core::mpv
