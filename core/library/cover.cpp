#include "core/library/cover.hpp"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <system_error>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "core/library/sidecar.hpp"
#include "core/library/text.hpp"
#include "core/base_names.hpp"
#include "platform/win/process.hpp"

namespace wallpaper_core::library {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "wallpaper_core::library";
constexpr std::string_view kGrabFailed = "mpv cover generation failed";

// The media path as the player's first argument. An absolute path begins with "/", so a file
// named "--script=x.lua" can never be read as an option.
std::string media_argument(const fs::path& media) {
    std::error_code ec;
    fs::path abs = fs::absolute(media, ec);
    if (!ec) return abs.native();
    return (fs::path(".") / media).native();
}

struct ThumbnailQueue {
    std::mutex mutex;  // guards paths, queued and running
    std::deque<fs::path> paths;
    // The paths of `paths`, so that a listing of thousands of covers does not search the queue
    // once per cover.
    std::unordered_set<std::string> queued;
    bool running = false;
};

ThumbnailQueue& thumbnail_queue() {
    // Never destroyed: a detached worker may still use it while the process exits.
    static ThumbnailQueue* queue = new ThumbnailQueue;
    return *queue;
}

void* thumbnail_thread_main(void*) {
    pthread_setname_np(pthread_self(), "cover-thumbs");
    thumbnail_worker();
    return nullptr;
}

bool is_regular(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

}  // namespace

namespace {

struct GrabJob {
    fs::path media, mpv_exe, default_cover;
};

struct GrabQueue {
    std::mutex mutex;  // guards everything below but `stop`
    std::condition_variable wake;
    std::deque<GrabJob> jobs;
    std::unordered_set<std::string> queued;  // media paths queued or being grabbed
    std::thread worker;
    bool stopping = false;
    std::function<void()> done;  // told when grabs have made covers
    // Read by a grab that waits on its player: set, the player is killed.
    std::atomic<bool> stop{false};
};

GrabQueue& grab_queue() {
    // Never destroyed: a listing on another thread may queue while the process exits.
    static GrabQueue* queue = new GrabQueue;
    return *queue;
}

void grab_worker() {
    pthread_setname_np(pthread_self(), "cover-grabs");
    GrabQueue& q = grab_queue();
    constexpr auto kTellEvery = std::chrono::seconds(3);
    auto told = std::chrono::steady_clock::now();
    for (;;) {
        GrabJob job;
        {
            std::unique_lock lock(q.mutex);
            q.wake.wait(lock, [&] { return q.stopping || !q.jobs.empty(); });
            if (q.stopping) return;
            job = std::move(q.jobs.front());
            q.jobs.pop_front();
        }
        try {
            // The load grabs the frame and writes the side-car, keeping an edit made meanwhile.
            (void)load_wallpaper(job.media, job.mpv_exe, job.default_cover);
        } catch (...) {
            // One file that fails to load passes over, like any other grab failure.
        }
        std::function<void()> tell;
        {
            std::lock_guard lock(q.mutex);
            q.queued.erase(job.media.native());
            const auto now = std::chrono::steady_clock::now();
            if (!q.stopping && (q.jobs.empty() || now - told >= kTellEvery)) {
                tell = q.done;
                told = now;
            }
        }
        if (tell) tell();
    }
}

bool regular_file(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

void on_cover_grabs_done(std::function<void()> listener) {
    GrabQueue& q = grab_queue();
    std::lock_guard lock(q.mutex);
    q.done = std::move(listener);
}

void queue_cover_grab(const fs::path& media, const fs::path& mpv_exe, const fs::path& default_cover) {
    GrabQueue& q = grab_queue();
    std::lock_guard lock(q.mutex);
    if (!q.queued.insert(media.native()).second) return;
    q.jobs.push_back({media, mpv_exe, default_cover});
    if (!q.worker.joinable()) q.worker = std::thread(grab_worker);
    q.wake.notify_one();
}

void stop_cover_grabs() {
    GrabQueue& q = grab_queue();
    std::thread worker;
    {
        std::lock_guard lock(q.mutex);
        q.stopping = true;
        q.stop = true;
        q.jobs.clear();
        worker = std::move(q.worker);
        q.wake.notify_all();
    }
    if (worker.joinable()) worker.join();
    std::lock_guard lock(q.mutex);
    q.queued.clear();
    q.stopping = false;
    q.stop = false;
}

bool cover_grabs_stopping() { return grab_queue().stop; }

bool cover_grabs_idle() {
    GrabQueue& q = grab_queue();
    std::lock_guard lock(q.mutex);
    return q.queued.empty();
}

bool cover_grab_queued(const fs::path& media) {
    GrabQueue& q = grab_queue();
    std::lock_guard lock(q.mutex);
    return q.queued.contains(media.native());
}

Status generate_cover_with_mpv(const fs::path& mpv_exe, const fs::path& media, const fs::path& target,
                               std::chrono::milliseconds time_limit, bool* timed_out) {
    if (timed_out) *timed_out = false;
    if (!regular_file(media)) return fail(Error::with_context(std::string(kGrabFailed), Error("not a regular file")));
    const fs::path tmp = target.parent_path() / (".cover-tmp-" + new_uuid_v4());
    std::error_code ec;
    fs::create_directories(tmp, ec);
    if (ec) return fail(Error::with_context("create cover tmp dir failed", Error(fs_error_text(ec))));

    const std::vector<std::string> args{
        media_argument(media),
        "--frames=1",
        "--audio=no",
        "--sub=no",
        "--vo=image",
        "--vo-image-format=jpg",
        fmt::format("--vo-image-outdir={}", tmp.native()),
        "--really-quiet",
        "--no-terminal",
    };
    std::optional<Error> run_error;
    bool exit_ok = false;
    auto child = win::Process::spawn(mpv_exe, args, win::SpawnOptions{.new_session = false, .die_with_parent = true});
    const auto deadline = std::chrono::steady_clock::now() + time_limit;
    const auto waited = [&] {
        // In steps, so that a quit ends the wait at once.
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || grab_queue().stop) return false;
            if (child->wait_for(std::min(left, std::chrono::milliseconds(100)))) return true;
        }
    };
    if (!child) {
        run_error = child.error();
    } else if (!waited()) {
        // A player stuck on a broken file must not hold up the library listing.
        child->terminate();
        child->wait();
        run_error = Error(fmt::format("no frame within {} ms", time_limit.count()));
        if (timed_out) *timed_out = !grab_queue().stop;
    } else {
        exit_ok = child->exit_status() == 0;
    }

    bool renamed = false;
    fs::directory_iterator it(tmp, ec);
    if (!ec) {
        for (fs::directory_iterator end; it != end && !renamed; it.increment(ec)) {
            if (ec) break;
            std::error_code entry_ec;
            if (!fs::is_regular_file(it->symlink_status(entry_ec)) || entry_ec) continue;
            std::error_code rename_ec;
            fs::rename(it->path(), target, rename_ec);
            renamed = !rename_ec;
        }
    }
    fs::remove_all(tmp, ec);

    if (run_error) return fail(Error::with_context(std::string(kGrabFailed), std::move(*run_error)));
    if (exit_ok && renamed && fs::exists(target, ec)) return {};
    return fail(kGrabFailed);
}

fs::path thumbnail_path(const fs::path& cover) {
    std::string name = cover.stem().native();
    name += ".thumb.jpg";
    return cover.parent_path() / name;
}

bool is_in_metadata_dir(const fs::path& p) { return p.parent_path().filename() == METADATA_DIR; }

namespace {

// Queues the cover (once) and starts the worker when none runs.
void enqueue(const fs::path& cover) {
    ThumbnailQueue& q = thumbnail_queue();
    {
        std::lock_guard lock(q.mutex);
        if (q.queued.insert(cover.native()).second) q.paths.push_back(cover);
        // Even an already queued cover starts a worker when none runs (its start failed before).
        if (q.running) return;
        q.running = true;
    }

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 2 * 1024 * 1024);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int err = pthread_create(&thread, &attr, thumbnail_thread_main, nullptr);
    pthread_attr_destroy(&attr);
    if (err != 0) {
        // The cover stays queued; the next request starts a worker again.
        {
            std::lock_guard lock(q.mutex);
            q.running = false;
        }
        log::warn(kLogTarget, "start thumbnail worker failed: {}", std::strerror(err));
    }
}

bool wants_thumbnail(const fs::path& cover) {
    // Every listing asks this of every cover: worked out on the path's text, not its parts.
    const std::string& s = cover.native();
    const std::size_t slash = s.rfind('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == s.size() || s[slash - 1] == '/')
        return is_in_metadata_dir(cover) && !is_regular(thumbnail_path(cover));
    const std::size_t dir = s.rfind('/', slash - 1) + 1;  // npos + 1 is 0
    if (std::string_view(s).substr(dir, slash - dir) != METADATA_DIR) return false;
    const std::string_view name = std::string_view(s).substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    const std::string_view stem = name == ".." || dot == 0 || dot == name.npos ? name : name.substr(0, dot);
    std::string thumb;
    thumb.reserve(slash + 1 + stem.size() + 10);
    thumb.append(s, 0, slash + 1).append(stem).append(".thumb.jpg");
    struct stat st;
    return !(::stat(thumb.c_str(), &st) == 0 && S_ISREG(st.st_mode));
}

}  // namespace

void queue_thumbnail(const fs::path& cover) {
    if (!wants_thumbnail(cover)) return;
    enqueue(cover);
}

void thumbnail_worker() {
    ThumbnailQueue& q = thumbnail_queue();
    for (;;) {
        fs::path cover;
        {
            std::lock_guard lock(q.mutex);
            if (q.paths.empty()) {
                q.running = false;
                return;
            }
            cover = std::move(q.paths.front());
            q.paths.pop_front();
            q.queued.erase(cover.native());
        }
        if (is_regular(thumbnail_path(cover))) continue;
        try {
            (void)make_thumbnail(cover);
        } catch (...) {
            // Out of memory on one image passes that cover over, like any other failure.
        }
    }
}

}  // namespace wallpaper_core::library
