/*
 * Turns inotify events into settled batches of paths. A reader thread polls the inotify
 * descriptor; each event is resolved to a full path through the table of watch descriptors and
 * joins a pending set, which moves to the consumer's queue once it has settled. One mutex guards
 * the tables, the pending set and the queue, and the reader lets go of it while it polls. An
 * eventfd wakes the reader for shutdown, and the destructor joins it before closing the
 * descriptors. A separate function derives a folder's stamp from statx.
 */
#include "platform/win/file_watcher.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

namespace win {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Opens and reads are not asked for, so a consumer that merely reads a reported file does not
// cause another batch.
constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

std::string errno_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// symlink_status does not follow links, so a link to a folder answers false, as does an entry that
// has vanished.
bool is_real_dir(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() == fs::file_type::directory;
}

class InotifyWatcher final : public DebouncedWatcher {
public:
    // The thread starts in the body, when the members it uses are built. If starting it throws,
    // the destructor does not run and `create` closes both descriptors.
    InotifyWatcher(int fd, int wake, std::chrono::milliseconds debounce) : fd_(fd), wake_(wake), debounce_(debounce) {
        reader_ = std::thread([this] { run(); });
    }

    ~InotifyWatcher() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        // The eventfd keeps its count until it is read, so a signal sent between the reader's
        // stopping_ check and its poll still ends that poll.
        signal_reader();
        if (reader_.joinable()) reader_.join();
        ::close(fd_);
        ::close(wake_);
    }

    base::Status watch(const fs::path& path, bool recursive) override {
        std::lock_guard lock(mutex_);
        // Without IN_DONT_FOLLOW a link given as the path is followed; IN_ONLYDIR makes anything
        // but a folder fail.
        auto wd = ::inotify_add_watch(fd_, path.c_str(), kMask | IN_ONLYDIR);
        if (wd < 0) return base::fail(errno_text(errno));
        Root& root = roots_[path];
        root.recursive = recursive;
        add_wd(wd, path, path);
        // Entries already there are not reported. Only `handle` asks for that, so pending_ changes
        // on the reader thread alone and a sleeping poll needs no new timeout.
        if (recursive) add_below(path, path, false);
        return {};
    }

    base::Status unwatch(const fs::path& path) override {
        std::lock_guard lock(mutex_);
        auto it = roots_.find(path);
        if (it == roots_.end()) return base::fail(fmt::format("not watched: {}", path.string()));
        for (auto wd : it->second.wds) {
            ::inotify_rm_watch(fd_, wd);  // EINVAL: the system dropped it when the folder went
            // Events still queued for this descriptor, including the IN_IGNORED caused by the
            // removal, then find no entry in `handle` and are dropped. Changes already in pending_
            // are still delivered.
            wds_.erase(wd);
        }
        roots_.erase(it);
        return {};
    }

    std::optional<WatchDelivery> next() override {
        std::unique_lock lock(mutex_);
        ready_cv_.wait(lock, [&] { return !ready_.empty() || closed_; });
        // Queued deliveries go out first even after `close`; an empty queue past the wait means
        // closed_ is set.
        if (ready_.empty()) return std::nullopt;
        auto d = std::move(ready_.front());
        ready_.pop_front();
        return d;
    }

    void close() override {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        ready_cv_.notify_all();
    }

private:
    struct Root {
        bool recursive = false;
        std::vector<int> wds;
    };
    // An event carries just a descriptor and an entry name; dir completes the path, and root leads
    // to the recursive flag.
    struct Watched {
        fs::path dir;
        fs::path root;
    };

    void signal_reader() {
        std::uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
    }

    // Caller holds mutex_.
    void add_wd(int wd, const fs::path& dir, const fs::path& root) {
        wds_[wd] = Watched{dir, root};
        auto& list = roots_[root].wds;
        // inotify returns the same descriptor when a folder is watched again, so the list is
        // checked first to hold it once.
        if (std::find(list.begin(), list.end(), wd) == list.end()) list.push_back(wd);
    }

    // Watches every real folder below `dir` (links are not followed); with `report`, every
    // entry found is recorded as changed: it may have been made before its folder's watch.
    void add_below(const fs::path& dir, const fs::path& root, bool report) {
        std::error_code ec;
        fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            const fs::path p = it->path();
            if (report) touch(p);
            if (!is_real_dir(p)) {
                it.disable_recursion_pending();
                continue;
            }
            // The watch is set before the iterator steps into `p`, so with `report` an entry made
            // meanwhile is found by the scan, announced by an event, or both; pending_ keeps one
            // copy.
            auto wd = ::inotify_add_watch(fd_, p.c_str(), kMask | IN_ONLYDIR | IN_DONT_FOLLOW);
            if (wd >= 0) add_wd(wd, p, root);
        }
    }

    // The batch's clock runs from its first change and restarts with every change, so a burst
    // spread over several reads (or paths) settles as one batch.
    void touch(const fs::path& p) {
        const auto now = Clock::now();
        if (pending_.empty()) batch_first_ = now;
        batch_last_ = now;
        pending_.insert(p);
    }

    void handle(const inotify_event& e) {
        // An overflow event belongs to no watch, so it must be handled before the lookup, which
        // would drop it.
        if (e.mask & IN_Q_OVERFLOW) {
            ready_.push_back(WatchDelivery{{}, std::string("inotify event queue overflowed")});
            ready_cv_.notify_all();
            return;
        }
        auto it = wds_.find(e.wd);
        if (it == wds_.end()) return;
        // A copy, because the table entry may be erased below while w.root is still needed.
        const Watched w = it->second;
        if (e.mask & IN_IGNORED) {
            wds_.erase(it);
            if (auto r = roots_.find(w.root); r != roots_.end()) std::erase(r->second.wds, e.wd);
            return;
        }
        // An event about the watched folder itself has no name (len is 0) and reports the folder.
        const fs::path p = e.len > 0 ? w.dir / e.name : w.dir;
        touch(p);
        auto r = roots_.find(w.root);
        // A folder moved in brings its contents without events for them, so IN_MOVED_TO needs the
        // same watch and scan as IN_CREATE.
        if (r != roots_.end() && r->second.recursive && (e.mask & IN_ISDIR) && (e.mask & (IN_CREATE | IN_MOVED_TO)) &&
            is_real_dir(p)) {
            auto wd = ::inotify_add_watch(fd_, p.c_str(), kMask | IN_ONLYDIR | IN_DONT_FOLLOW);
            if (wd >= 0) add_wd(wd, p, w.root);
            add_below(p, w.root, true);
        }
    }

    // Hands the batch over once it has settled (or has kept changing too long); caller holds mutex_.
    void flush(Clock::time_point now) {
        if (pending_.empty()) return;
        // With a debounce of 100 ms, changes at 0 and 60 ms are due at 160 ms. Changes every 60 ms
        // never leave a gap of 100 ms, so the second limit makes them due 400 ms after the first.
        if (now - batch_last_ < debounce_ && now - batch_first_ < 4 * debounce_) return;
        WatchDelivery d;
        d.paths.assign(pending_.begin(), pending_.end());
        pending_.clear();
        ready_.push_back(std::move(d));
        ready_cv_.notify_all();
    }

    int timeout_ms() {
        if (pending_.empty()) return -1;
        const auto due = std::min(batch_last_ + debounce_, batch_first_ + 4 * debounce_);
        // Rounded up: with 0.3 ms left, a timeout of 0 would make the reader spin until the batch
        // is due.
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()).count();
        // An overdue batch gives 0, since a negative timeout would block poll indefinitely. Where
        // the cap cuts a wait short, `flush` finds the batch not yet due and the reader sleeps
        // again.
        return static_cast<int>(std::clamp<long long>(wait, 0, 60'000));
    }

    void run() {
        alignas(inotify_event) char buf[64 * 1024];
        for (;;) {
            int timeout;
            {
                std::lock_guard lock(mutex_);
                if (stopping_) return;
                timeout = timeout_ms();
            }
            pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
            int n = ::poll(fds, 2, timeout);
            if (n < 0 && errno != EINTR) return;
            if (fds[1].revents & POLLIN) {
                std::uint64_t v;
                (void)!::read(wake_, &v, sizeof v);
            }
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            // Everything queued is read before the batch is judged settled: a reader woken late
            // must not hand over a batch whose next change is already waiting. The rounds are
            // bounded so that an endless stream still reaches the hand-over.
            for (int round = 0; round < 16; ++round) {
                // The descriptor is non-blocking, so an empty queue ends the loop instead of
                // sleeping with the mutex held.
                ssize_t len = ::read(fd_, buf, sizeof buf);
                if (len <= 0) break;
                for (ssize_t off = 0; off < len;) {
                    const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
                    handle(*e);
                    // Records vary in size: len counts the name with its padding, so the next
                    // header starts right after it.
                    off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
                }
            }
            flush(Clock::now());
        }
    }

    const int fd_;
    const int wake_;
    const std::chrono::milliseconds debounce_;
    std::mutex mutex_;  // guards everything below
    std::map<fs::path, Root> roots_;
    std::unordered_map<int, Watched> wds_;
    // A set, so repeated changes to one path are delivered once. The two batch times have meaning
    // only while it is not empty.
    std::set<fs::path> pending_;
    Clock::time_point batch_first_;
    Clock::time_point batch_last_;
    std::deque<WatchDelivery> ready_;
    std::condition_variable ready_cv_;
    bool closed_ = false;
    bool stopping_ = false;
    std::thread reader_;
};

}  // namespace

base::Result<std::shared_ptr<DebouncedWatcher>> DebouncedWatcher::create(std::chrono::milliseconds debounce) {
    int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return base::fail(errno_text(errno));
    int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake < 0) {
        // Saved first, because close may overwrite errno.
        int err = errno;
        ::close(fd);
        return base::fail(errno_text(err));
    }
    try {
        return std::shared_ptr<DebouncedWatcher>(std::make_shared<InotifyWatcher>(fd, wake, debounce));
    } catch (const std::system_error& e) {
        ::close(fd);
        ::close(wake);
        return base::fail(e.what());
    }
}

std::optional<std::uint64_t> folder_stamp(const fs::path& path) {
    struct statx st {};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_INO, &st) != 0) return std::nullopt;
    // The returned mask tells whether the file system supplied a creation time. 2 s and 5 ns give
    // 2000000005.
    if (st.stx_mask & STATX_BTIME)
        return static_cast<std::uint64_t>(st.stx_btime.tv_sec) * 1'000'000'000ull + st.stx_btime.tv_nsec;
    // Device numbers go into the high bits because inode numbers are unique only within one file
    // system. Device 8:1 with inode 5 gives 0x0800010000000005.
    return (static_cast<std::uint64_t>(st.stx_dev_major) << 56) ^ (static_cast<std::uint64_t>(st.stx_dev_minor) << 40) ^
           st.stx_ino;
}

}  // namespace win
