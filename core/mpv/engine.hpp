#pragma once
// The "mpv" engine: a local media file played by a separate mpv process that is driven over
// its JSON IPC pipe and embedded behind the desktop icons.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/async/runtime.hpp"
#include "core/async/task.hpp"
#include "core/host_services.hpp"
#include "core/mpv/ipc.hpp"
#include "core/player/entry_failure.hpp"
#include "core/player/player.hpp"
#include "platform/win/process.hpp"

namespace wallpaper_core::mpv {

inline constexpr std::string_view kLogTarget = "wallpaper_core::mpv";

class MpvEngine : public player::PlayerEngine {
public:
    // `data_root`: the per-user data folder, whose `tmp` folder gets the playlist and log files.
    MpvEngine(std::filesystem::path data_root, std::shared_ptr<const HostServices> host, async::Runtime runtime);

    std::string name() const override { return "mpv"; }
    std::vector<player::VideoPlayer> video_players() const override { return {player::VideoPlayer::MPV_Player}; }
    bool is_available() const override;
    async::Task<Result<player::PlayerPtr>> launch(player::PlayMedia media, player::PlayOptions options) override;
    async::Task<Result<player::PlayerPtr>> adopt(boost::json::value data, std::uint32_t screen) override;

private:
    std::filesystem::path data_root_;
    std::shared_ptr<const HostServices> host_;
    async::Runtime runtime_;
};

// How long a player waits for mpv. A loaded machine can make mpv slow to start or to answer;
// these bound the wait for a process that still runs.
struct MpvLimits {
    std::chrono::steady_clock::duration video_output = std::chrono::seconds(60);
    std::chrono::milliseconds window_search = std::chrono::seconds(30);
    std::chrono::steady_clock::duration poll = std::chrono::milliseconds(100);
    // is_alive: one answer's limit, and the unanswered checks in a row that mean dead.
    std::chrono::steady_clock::duration alive_answer = std::chrono::seconds(2);
    int alive_unanswered = 5;
};

// The playlist entries mpv has started, as its events tell, against the first entry of the
// newest load: until that one has started, mpv's properties are of the file before.
struct FileStarts {
    std::mutex mutex;
    // The newest load's first entry (max while a load is under way); the launch's own file is
    // whatever mpv plays first.
    std::int64_t wanted = -1;
    std::int64_t pending = -1; // the entry of the last start-file event
    std::int64_t loaded = -1;  // the entry whose file-loaded came last
    bool watching = true;      // false once the event connection ended: nothing more is known
    bool started() {
        std::lock_guard lock(mutex);
        return !watching || loaded >= wanted;
    }
};

// Whether process `pid` is stopped (SIGSTOP, a debugger): it can answer nothing until continued.
bool process_stopped(std::uint32_t pid);
// Removes the socket file of an mpv pipe (mpv leaves it when it is killed).
void remove_mpv_socket(std::string_view pipe_path);
// Removes the sockets in the pipe folder named as `new_ipc_server_name` makes them that no
// process serves any more (left by an mpv that was killed); returns how many went.
std::size_t remove_stale_mpv_sockets();

// The live player of one mpv process.
class MpvPlayer : public player::Player {
public:
    using Limits = MpvLimits;
    struct Parts {
        std::string pipe_path;                   // `\\.\pipe\` + IPC server name
        std::filesystem::path playlist_path;     // empty for an adopted player
        MpvIpcConnection connection;
        std::optional<win::Process> process;    // none for an adopted player
        std::uint32_t pid = 0;
        std::uint32_t screen = 0;
        bool embed = true;
        async::Runtime runtime;
        Limits limits{};
    };
    explicit MpvPlayer(Parts parts);
    ~MpvPlayer() override;

    std::string name() const override { return "mpv"; }
    bool embed_desktop() const override { return embed_; }
    async::Task<Status> load(player::PlayMedia media, player::PlayOptions options) override;
    async::Task<Status> attach() override;
    async::Task<Status> set_paused(bool paused) override;
    async::Task<Status> set_volume_level(std::uint32_t level) override;
    async::Task<Status> set_panscan(double value) override;
    async::Task<Status> seek(double percent) override;
    async::Task<player::PlaybackTime> playback_time() override;
    async::Task<bool> is_alive() override;
    async::Task<std::optional<boost::json::value>> snapshot() override;
    // The file mpv gave up on (its end-file error), or, for an owned mpv that ended with the
    // status of a file it could not play, the reason from its log.
    async::Task<std::optional<std::string>> play_error() override;
    async::Task<void> quit() override;

    // The live process's id while its exit is not collected, else the recorded pid.
    async::Task<std::uint32_t> current_mpv_pid();

    const std::string& pipe_path() const noexcept { return pipe_path_; }
    LockedMpvConnection& connection() noexcept { return connection_; }

private:
    async::Task<void> stop_clock();
    // Why an mpv whose pipe closed has ended, once its exit is collected (within a second);
    // none while it still runs.
    async::Task<std::optional<std::string>> ended_reason();
    // Whether mpv has started the file of the newest load (its duration is then that file's).
    bool loaded_file_started() const;
    // The owned process has not exited, or the recorded one of an adopted player still runs mpv.
    async::Task<bool> process_running();

    const std::string pipe_path_;
    const std::filesystem::path playlist_path_;
    LockedMpvConnection connection_;  // the connection lock of every request
    async::FifoMutex process_lock_;   // guards process_
    std::optional<win::Process> process_;
    async::FifoMutex clock_lock_;     // guards clock_task_
    async::TaskHandle clock_task_;
    const std::uint32_t pid_;
    const std::uint32_t screen_;
    const bool embed_;
    const async::Runtime runtime_;
    const Limits limits_;
    std::atomic<int> unanswered_{0};  // is_alive checks in a row that got no answer in time
    const std::shared_ptr<player::EntryFailure> failure_ = std::make_shared<player::EntryFailure>();
    const std::shared_ptr<FileStarts> starts_ = std::make_shared<FileStarts>();
    async::TaskHandle events_task_;  // watch_mpv_events, aborted with the player
};

// What survives of a player for adoption after a restart (the data of its PlayerSnapshot).
struct MpvSnapshot {
    std::string ipcServerName;  // the pipe path
    std::uint32_t pid = 0;
    std::string processName;  // always "mpv"; never compared
    bool embedDesktop = true;
};

// ---- the steps of launch and adoption, open for tests

// tmp/playlist{screen}.txt in the data folder.
std::filesystem::path mpv_playlist_path(const std::filesystem::path& data_root, std::uint32_t screen);
// The playlist path with its extension replaced by "mpv.log".
std::filesystem::path mpv_log_path(const std::filesystem::path& playlist_path);
// "mpv" + a fresh version-4 UUID in lower-case hyphenated form.
std::string new_ipc_server_name();
// Whether `name` is exactly what `new_ipc_server_name` makes.
bool is_ipc_server_name(std::string_view name);
// Creates the folder, then writes the media path's text (no line end), replacing the file.
Status write_mpv_playlist(const std::filesystem::path& playlist_path, const std::filesystem::path& media_path);
// A media path mpv may be given: an absolute path of an existing regular file, UTF-8, with no
// line break. mpv would take anything else for an option, a URL or a protocol (av://, ytdl://)
// or, in the playlist file, for more than one entry.
Status check_media_path(const std::filesystem::path& media_path);
// The command line after the program name, in order. `ipc_server` is what
// --input-ipc-server= takes: on Linux the socket's full path.
std::vector<std::string> mpv_arguments(const std::filesystem::path& playlist_path, const std::string& ipc_server,
                                       const player::PlayOptions& options);
// The overlay text: the ASS override block followed by the local time "%H:%M:%S".
std::string clock_overlay_text();
// The clock overlay task: refreshes the overlay every second on a connection of its own
// until a request fails or the task is aborted.
async::Task<void> set_mpv_overlay(std::string pipe_path);
// Records every file mpv gives up on (an end-file event with reason "error") into `failure`,
// on a connection of its own, until mpv's end or the task is aborted.
async::Task<void> watch_mpv_events(std::string pipe_path, std::shared_ptr<player::EntryFailure> failure,
                                   std::shared_ptr<FileStarts> starts = nullptr);
// The reason of the last file mpv's log says it could not play ("finished playback, {} (reason 4)").
std::optional<std::string> logged_mpv_failure(const std::filesystem::path& log_path);
// Removes the overlay once, on a connection of its own.
async::Task<void> clear_mpv_overlay(std::string pipe_path);
// The body of `adopt`. The recorded process must be ours and run mpv: its executable is `mpv_exe`
// (when given) or a program named "mpv".
async::Task<Result<player::PlayerPtr>> adopt_mpv_process(boost::json::value data, std::uint32_t screen,
                                                         async::Runtime runtime,
                                                         std::filesystem::path mpv_exe = {});
// Whether process `pid` runs as us and is mpv (see adopt_mpv_process); the reason when not.
Result<void> check_recorded_mpv(std::int64_t pid, const std::filesystem::path& mpv_exe);

}  // namespace wallpaper_core::mpv

namespace wallpaper_core::json {
template <>
struct Record<mpv::MpvSnapshot> {
    using R = mpv::MpvSnapshot;
    static constexpr std::string_view name = "struct MpvSnapshot";
    static constexpr auto fields = std::tuple{
        field("ipcServerName", &R::ipcServerName).required(),
        field("pid", &R::pid).required(),
        field("processName", &R::processName).required(),
        field("embedDesktop", &R::embedDesktop),
    };
};
}  // namespace wallpaper_core::json
