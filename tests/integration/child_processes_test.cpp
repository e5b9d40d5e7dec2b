// What the children of a running program inherit: read from /proc while the program plays a
// video in mpv, shows its window in Chromium and registers its URL scheme with xdg-mime, and
// while a file picker (zenity) is open. A child holds only the descriptors it was given (0-2,
// and the browser its two pipe ends 3 and 4) and starts with no signal blocked and none of
// ours ignored.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <future>
#include <map>
#include <set>
#include <sstream>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/webview/dialog.hpp"
#include "tests/support/app_process.hpp"
#include "tests/unit/mpv_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tw_test::slurp;
using tw_test::wait_until;

// glibc's posix_spawn leaves its own two thread signals (32 and 33) ignored in every child.
constexpr std::uint64_t kGlibcThreadSignals = 0x180000000ULL;


std::string comm_of(pid_t pid) {
    auto text = slurp(fs::path("/proc") / std::to_string(pid) / "comm");
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// A signal set of /proc/PID/status ("SigBlk", "SigIgn").
std::uint64_t signal_set(pid_t pid, const std::string& field) {
    auto status = slurp(fs::path("/proc") / std::to_string(pid) / "status");
    auto at = status.find("\n" + field + ":\t");
    if (at == std::string::npos) return ~0ULL;
    return std::strtoull(status.c_str() + at + field.size() + 3, nullptr, 16);
}

struct OpenFile {
    std::string target;  // what the link names: a path, "pipe:[N]", "socket:[N]"
    dev_t dev = 0;
    ino_t ino = 0;
};

std::map<int, OpenFile> descriptors(pid_t pid) {
    std::map<int, OpenFile> out;
    std::error_code ec;
    auto dir = fs::path("/proc") / std::to_string(pid) / "fd";
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        // One closed while the folder is read is not held: it is left out, as it would match any
        // other such one by its empty name and zero inode.
        OpenFile f;
        std::error_code link_ec;
        f.target = fs::read_symlink(it->path(), link_ec).string();
        struct stat st {};
        if (link_ec || ::stat(it->path().c_str(), &st) != 0) continue;
        f.dev = st.st_dev, f.ino = st.st_ino;
        out.emplace(std::stoi(it->path().filename().string()), f);
    }
    return out;
}

// One child as first seen after its exec: what it inherited, before it opens much of its own.
struct Child {
    pid_t pid = 0;
    std::string comm;
    std::map<int, OpenFile> fds;
    std::uint64_t blocked = 0, ignored = 0;
};

// What a child holds that it was not given: a descriptor of an object the parent holds too.
// What the child opened itself is its business. Anonymous inodes (eventfd, epoll) and the null
// device are the same inode for everyone: those count when they sit at a number where ours do.
std::string leaks(const Child& c, const std::map<int, OpenFile>& parent, const std::set<int>& given) {
    std::set<std::pair<dev_t, ino_t>> ours;
    for (auto& [_, f] : parent)
        if (!f.target.starts_with("anon_inode:") && f.target != "/dev/null") ours.insert({f.dev, f.ino});
    std::string out;
    for (auto& [fd, f] : c.fds) {
        if (given.contains(fd)) continue;
        auto same_number = parent.find(fd);
        bool at_our_number = same_number != parent.end() && same_number->second.target == f.target;
        if (ours.contains({f.dev, f.ino}) || at_our_number) out += fmt::format(" {} -> {};", fd, f.target);
    }
    return out;
}

std::string describe(const Child& c) {
    std::string out = fmt::format("{} (pid {}): SigBlk {:016x} SigIgn {:016x}, fds", c.comm, c.pid, c.blocked, c.ignored);
    for (auto& [fd, f] : c.fds) out += fmt::format(" {}={}", fd, f.target);
    return out;
}

// Watches the children of `parent` until `done` says enough was seen, keeping each one's first
// look after its exec (a child still showing our own name has not run its program yet).
template <class Done>
std::map<pid_t, Child> watch_children(pid_t parent, std::chrono::milliseconds limit, Done done) {
    const std::string own = comm_of(parent);
    std::map<pid_t, Child> seen;
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
        for (pid_t pid : tw_test::children_of(parent)) {
            if (seen.contains(pid)) continue;
            auto comm = comm_of(pid);
            if (comm.empty() || comm == own) continue;
            Child c{pid, comm, descriptors(pid), signal_set(pid, "SigBlk"), signal_set(pid, "SigIgn")};
            seen.emplace(pid, std::move(c));
        }
        if (done(seen)) break;
        std::this_thread::sleep_for(10ms);
    }
    return seen;
}

// The browser is the child that was handed the DevTools pipe as 3 and 4.
bool has_pipe_ends(const Child& c) {
    return c.fds.contains(3) && c.fds.contains(4) && c.fds.at(3).target.starts_with("pipe:") &&
           c.fds.at(4).target.starts_with("pipe:");
}

class ChildProcesses : public ::testing::Test {
protected:
    void SetUp() override {
        old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
        // An xdg-mime that stays long enough to be looked at.
        tw_test::write_text(tools_.path() / "xdg-mime", "#!/bin/sh\nexec sleep 4\n");
        fs::permissions(tools_.path() / "xdg-mime", fs::perms::owner_all);
        ::setenv("PATH", (tools_.path().string() + ":" + old_path_).c_str(), 1);
        // The browser ignores SIGPIPE and opens eventfds of its own at once, sooner than a look
        // from outside can come on a loaded machine: it notes what it was started with first.
        ::setenv("TW_CHROMIUM", tw_test::DesktopFixture::test_program("exec_notes").c_str(), 1);
        ::setenv("TW_EXEC_NOTES_DIR", tools_.path().c_str(), 1);
        ::setenv("TW_EXEC_NOTES_PROGRAM", "/usr/lib/chromium/chromium", 1);
    }
    void TearDown() override {
        ::setenv("PATH", old_path_.c_str(), 1);
        for (const char* name : {"TW_CHROMIUM", "TW_EXEC_NOTES_DIR", "TW_EXEC_NOTES_PROGRAM"}) ::unsetenv(name);
    }

    // What the browser `pid` noted before its exec.
    std::optional<Child> browser_notes(pid_t pid) {
        const fs::path notes = tools_.path() / (std::to_string(pid) + ".notes");
        if (!wait_until([&] { return fs::exists(notes); }, 30s)) return std::nullopt;
        Child c{.pid = pid, .comm = "chromium"};
        std::istringstream in(slurp(notes));
        for (std::string key; in >> key;) {
            if (key == "SigBlk:" || key == "SigIgn:") {
                std::string hex;
                in >> hex;
                (key == "SigBlk:" ? c.blocked : c.ignored) = std::strtoull(hex.c_str(), nullptr, 16);
            } else if (key == "fd") {
                int fd = -1;
                unsigned long long dev = 0, ino = 0;
                std::string target;
                in >> fd >> dev >> ino;
                std::getline(in >> std::ws, target);
                c.fds[fd] = OpenFile{target, static_cast<dev_t>(dev), static_cast<ino_t>(ino)};
            }
        }
        return c;
    }

    tw_test::TempDir tools_{"tw-child-tools"};
    std::string old_path_;
};

TEST_F(ChildProcesses, EveryChildOfTheRunningProgramHoldsOnlyWhatItWasGiven) {
    tw_test::TempHome home;
    tw_test::DesktopFixture desk;
    tw_test::TempDir media{"tw-child-media"};
    const fs::path data = tw_test::program_data_dir(home), log = data / "logs/log.txt";
    const auto clip = media / "clip.mp4";
    ASSERT_TRUE(mpv_test::make_test_video(clip, 30));
    const std::string clip_json = "\"" + clip.string() + "\"";
    tw_test::write_text(data / "configs/wallpaper.json",
                        "{\"directories\": [\"" + media.path().string() + "\"], \"keepWallpaper\": false}");
    tw_test::write_text(data / "snapshot.json", R"({"wallpapers": [{"wallpaper": {"filePath": )" + clip_json +
                                                    R"(, "meta": {"type": 3, "title": "clip"}, "setting": {"videoPlayer": 0}}}],
                                                    "apiSettings": {"defaultVideoPlayer": 1}})");

    tw_test::ChildProcess app({tw_test::program().string()});
    auto seen = watch_children(app.pid(), 90s, [](const std::map<pid_t, Child>& s) {
        bool mpv = false, browser = false, xdg = false;
        for (auto& [_, c] : s) {
            mpv |= c.comm == "mpv";
            browser |= has_pipe_ends(c);
            xdg |= c.comm == "xdg-mime" || c.comm == "sleep";
        }
        return mpv && browser && xdg;
    });
    const auto parent = descriptors(app.pid());
    const auto parent_ignored = signal_set(app.pid(), "SigIgn") & ~kGlibcThreadSignals;
    // Each player the program started ends with this test, also when an assertion stopped it.
    tw_test::Reaper reaper;
    for (auto& [pid, c] : seen)
        if (c.comm == "mpv") reaper.pids.push_back(pid);

    std::string all;
    for (auto& [_, c] : seen) all += describe(c) + "\n";
    std::set<std::string> kinds;
    for (auto& [pid, look] : seen) {
        const bool browser = has_pipe_ends(look);
        std::optional<Child> noted = browser ? browser_notes(pid) : std::nullopt;
        if (browser) {
            ASSERT_TRUE(noted) << "the browser noted nothing: " << describe(look);
        }
        const Child& c = browser ? *noted : look;
        const std::set<int> given = browser ? std::set<int>{0, 1, 2, 3, 4} : std::set<int>{0, 1, 2};
        kinds.insert(browser ? "browser" : c.comm);
        const auto leaked = leaks(c, parent, given);
        EXPECT_EQ(leaked, "") << describe(c);
        EXPECT_EQ(c.blocked, 0u) << describe(c);
        EXPECT_EQ(c.ignored & parent_ignored, 0u) << describe(c);
    }
    EXPECT_TRUE(kinds.contains("mpv")) << all << slurp(log);
    EXPECT_TRUE(kinds.contains("browser")) << all << slurp(log);
    EXPECT_TRUE(kinds.contains("xdg-mime") || kinds.contains("sleep")) << all << slurp(log);
    ::testing::Test::RecordProperty("children", all);
    std::printf("%s", all.c_str());
}

// The picker runs on a thread that blocks signals, while we hold a descriptor without
// close-on-exec: neither reaches zenity.
TEST_F(ChildProcesses, TheFilePickerGetsNoDescriptorAndNoSignalMaskOfOurs) {
    tw_test::TempHome home;
    tw_test::Xvfb x(1280, 800);
    int stray = ::open("/dev/zero", O_RDONLY);  // no close-on-exec
    ASSERT_GE(stray, 3);
    auto picked = std::async(std::launch::async, [] {
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGTERM);
        sigaddset(&block, SIGUSR1);
        pthread_sigmask(SIG_BLOCK, &block, nullptr);
        webview::dialog::Options options;
        options.title = "Pick a folder";
        return webview::dialog::pick_folder(options);
    });
    auto seen = watch_children(::getpid(), 60s, [](const std::map<pid_t, Child>& s) {
        for (auto& [_, c] : s)
            if (c.comm == "zenity") return true;
        return false;
    });
    const auto parent = descriptors(::getpid());
    ::close(stray);
    const Child* zenity = nullptr;
    for (auto& [_, c] : seen)
        if (c.comm == "zenity") zenity = &c;
    ASSERT_NE(zenity, nullptr) << "the picker started";
    EXPECT_EQ(leaks(*zenity, parent, {0, 1, 2}), "") << describe(*zenity);
    EXPECT_TRUE(zenity->fds.at(1).target.starts_with("pipe:")) << "its answer comes back on a pipe: " << describe(*zenity);
    EXPECT_EQ(zenity->blocked, 0u) << describe(*zenity);
    ::kill(zenity->pid, SIGKILL);
    ASSERT_EQ(picked.wait_for(30s), std::future_status::ready);
    auto r = picked.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "zenity failed (status -9)");
}

}  // namespace
