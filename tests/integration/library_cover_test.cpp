// Covers made with the real mpv program, and the grab's handling of players that misbehave
// (stand-in scripts that write nothing, write two images, or hang).
#include <algorithm>
#include <csignal>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/library/cover.hpp"
#include "core/library/scan.hpp"
#include "core/library/sidecar.hpp"
#include "platform/win/process.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/webview_harness.hpp"
#include "tests/support/test_clip.hpp"
#include "tests/support/xvfb.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace wallpaper_core::library;
using tw_test::read_file;
using tw_test::write_file;

namespace {

const fs::path kMpv = "/usr/bin/mpv";

// Maps each path below root to its content and its modification time in nanoseconds, so 5 s and 7
// ns become 5000000007. Folders carry empty content but keep their time, which changes even when
// an entry is created in them and removed again. lstat reads the time of a link itself, not of its
// target.
std::map<std::string, std::pair<std::string, std::int64_t>> snapshot(const fs::path& root) {
    std::map<std::string, std::pair<std::string, std::int64_t>> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        out[fs::relative(it->path(), root).string()] = {it->is_regular_file() ? read_file(it->path()) : "",
                                                         st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec};
    }
    return out;
}

// Lists hidden names too, so a leftover temporary folder shows up. It throws when the folder does
// not exist, which means a caller that gets an empty set also knows the folder is there.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
    return out;
}

// A two-second test picture encoded by mpv itself.
void make_clip(const fs::path& out) {
    ASSERT_TRUE(tw_test::make_test_clip(out, {.seconds = 2, .rate = 10, .mpv = kMpv}));
}

// The mode becomes 0700, since a script without the execute bit could not be started as a player.
fs::path make_script(const fs::path& path, const std::string& body) {
    write_file(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

// Shell lines put in front of a script's body: they search the arguments for the output folder and
// leave it in $d. With --vo-image-outdir=/a/b the prefix is cut off and $d is /a/b.
constexpr const char* kOutdir =
    "for a in \"$@\"; do case \"$a\" in --vo-image-outdir=*) d=\"${a#--vo-image-outdir=}\";; esac; done\n";

class LibraryCover : public ::testing::Test {
protected:
    tw_test::TempHome home;  // mpv reads no configuration of the real user
    tw_test::TempDir dir;
};

}  // namespace

TEST_F(LibraryCover, FirstLoadGrabsAFrameWithMpvAndASecondLoadChangesNothing) {
    const fs::path lib = dir / "Lib";
    make_clip(lib / "clip.mp4");
    write_file(dir / "default_cover.webp", "default");

    const Wallpaper w = load_wallpaper(lib / "clip.mp4", kMpv, dir / "default_cover.webp");
    ASSERT_EQ(w.cover_path, lib / ".metadata/clip.cover.jpg");
    const std::string cover = read_file(lib / ".metadata/clip.cover.jpg");
    ASSERT_GE(cover.size(), 3u);
    EXPECT_EQ(cover.substr(0, 3), "\xFF\xD8\xFF");  // a JPEG frame, not the default cover
    // The exact set also rules out a temporary folder left beside the cover and the sidecar.
    EXPECT_EQ(names_in(lib / ".metadata"), (std::set<std::string>{"clip.cover.jpg", "clip.mp4.meta.json"}));
    auto meta = read_meta_sidecar(lib / ".metadata/clip.mp4.meta.json");
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->title, "clip");
    EXPECT_EQ(meta->id, "clip");
    EXPECT_EQ(meta->type, WallpaperType::Video);
    EXPECT_EQ(meta->cover, "clip.cover.jpg");

    // Taken after the first load has made its files. Because folder times are compared as well, a
    // second grab that cleaned up after itself would still be noticed.
    const auto before = snapshot(dir.path());
    const auto listed = scan_library(std::vector<fs::path>{lib}, kMpv, dir / "default_cover.webp");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].cover_path, w.cover_path);
    EXPECT_EQ(snapshot(dir.path()), before);
}

// The media name looks like an mpv option and is given relative to the current folder. Passed on
// unchanged, the player would take it for an option; as an absolute path it begins with a slash.
TEST_F(LibraryCover, PassesTheArgumentsInOrderWithAnAbsoluteMediaPath) {
    const fs::path args = dir / "args.txt";
    // The fake player appends each argument on a line of its own, then writes one image so that
    // the grab succeeds.
    const fs::path fake = make_script(dir / "fake-mpv", std::string(kOutdir) + "for a in \"$@\"; do echo \"$a\" >> '" +
                                                            args.string() + "'; done\nprintf 'JPG' > \"$d/1.jpg\"\n");
    write_file(dir / "--script=evil.mp4", "");
    const fs::path old_cwd = fs::current_path();
    fs::current_path(dir.path());
    auto r = generate_cover_with_mpv(fake, "--script=evil.mp4", dir / ".metadata/x.cover.jpg");
    // Restored before the first assertion, because a failing ASSERT returns from the test and
    // would leave later tests in a folder that is about to be removed.
    fs::current_path(old_cwd);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(read_file(dir / ".metadata/x.cover.jpg"), "JPG");

    std::vector<std::string> lines;
    std::string text = read_file(args), line;
    for (char c : text) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    // The media path and eight options. This has to be an ASSERT, since the lines below index up
    // to 8.
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_EQ(lines[0], (dir / "--script=evil.mp4").string());
    EXPECT_EQ(lines[1], "--frames=1");
    EXPECT_EQ(lines[2], "--audio=no");
    EXPECT_EQ(lines[3], "--sub=no");
    EXPECT_EQ(lines[4], "--vo=image");
    EXPECT_EQ(lines[5], "--vo-image-format=jpg");
    EXPECT_TRUE(lines[6].starts_with("--vo-image-outdir=" + (dir / ".metadata/.cover-tmp-").string())) << lines[6];
    // Exactly 36 characters follow the prefix. Only their number is checked, so the test holds
    // whatever they are.
    EXPECT_EQ(lines[6].size(), std::string("--vo-image-outdir=").size() + (dir / ".metadata/.cover-tmp-").string().size() + 36);
    EXPECT_EQ(lines[7], "--really-quiet");
    EXPECT_EQ(lines[8], "--no-terminal");
    EXPECT_EQ(names_in(dir / ".metadata"), std::set<std::string>{"x.cover.jpg"});
}

// Each case gets its own folder and script but shares one media file, so what is left in a folder
// can only come from that case. The later parts cover failures before a player runs at all.
TEST_F(LibraryCover, GrabFailuresLeaveNoTemporaryFolder) {
    struct Case {
        const char* name;
        std::string body;
        bool ok;
        std::set<std::string> expected_one_of;
    };
    const Case cases[] = {
        {"writes-nothing", "exit 0\n", false, {}},  // and leaves nothing behind
        {"fails", std::string(kOutdir) + "printf 'JPG' > \"$d/1.jpg\"\nexit 3\n", false, {}},
        {"two-images", std::string(kOutdir) + "printf 'one' > \"$d/1.jpg\"\nprintf 'two' > \"$d/2.jpg\"\n", true,
         {"one", "two"}},
    };
    write_file(dir / "media.mp4", "media");
    for (const Case& c : cases) {
        const fs::path folder = dir / c.name / ".metadata";
        // Created here so that names_in can list it even when the grab fails.
        fs::create_directories(folder);
        const fs::path fake = make_script(dir / c.name / "fake-mpv", c.body);
        auto r = generate_cover_with_mpv(fake, dir / "media.mp4", folder / "m.cover.jpg");
        EXPECT_EQ(r.has_value(), c.ok) << c.name;
        if (!r) {
            EXPECT_EQ(r.error().message(), "mpv cover generation failed") << c.name;
        }
        if (c.ok) {
            EXPECT_EQ(names_in(folder), std::set<std::string>{"m.cover.jpg"}) << c.name;
            EXPECT_TRUE(c.expected_one_of.contains(read_file(folder / "m.cover.jpg"))) << c.name;
        }
        if (std::string_view(c.name) == "writes-nothing") {
            EXPECT_TRUE(names_in(folder).empty());
        }
        for (const std::string& n : names_in(folder)) EXPECT_FALSE(n.starts_with(".cover-tmp-")) << c.name;
    }

    auto missing = generate_cover_with_mpv(dir / "no-such-mpv", dir / "media.mp4", dir / "m/.metadata/m.cover.jpg");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "mpv cover generation failed");
    // The message is the same as for a player that ran and failed; the cause keeps the underlying
    // error apart from it.
    ASSERT_NE(missing.error().cause(), nullptr);
    // The test never made this folder, so listing it shows that the grab created it and then left
    // it empty.
    EXPECT_TRUE(names_in(dir / "m/.metadata").empty());

    // Only a regular file reaches the player: a FIFO or a missing file never starts it.
    ASSERT_EQ(::mkfifo((dir / "fifo.mp4").c_str(), 0600), 0);
    const fs::path ran = dir / "ran";
    // Running this player leaves a file behind, so the absence of that file proves it was not
    // started. Opening a FIFO that has no writer would block a player that tried to read it.
    const fs::path marks = make_script(dir / "marking-mpv", "touch '" + ran.string() + "'\n");
    for (const char* media : {"fifo.mp4", "gone.mp4"}) {
        auto r = generate_cover_with_mpv(marks, dir / media, dir / "f/.metadata/m.cover.jpg");
        ASSERT_FALSE(r) << media;
        EXPECT_EQ(r.error().message(), "mpv cover generation failed");
        EXPECT_FALSE(fs::exists(ran)) << media;
    }

    write_file(dir / "blocked", "a file where the folder should be");
    // The media file is a regular one here, so the grab gets as far as its output folder. No
    // folder can be made below a plain file, and that failure has a message of its own.
    auto blocked = generate_cover_with_mpv(kMpv, dir / "media.mp4", dir / "blocked/m.cover.jpg");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().message(), "create cover tmp dir failed");
}

TEST_F(LibraryCover, AHangingPlayerIsKilledAtTheTimeLimit) {
    const fs::path pid_file = dir / "pid";
    // exec replaces the shell with sleep under the same process id, so the recorded id is that of
    // the process that hangs, with no child left over.
    const fs::path fake = make_script(dir / "hang-mpv", "echo $$ > '" + pid_file.string() + "'\nexec sleep 60\n");
    fs::create_directories(dir / ".metadata");
    write_file(dir / "media.mp4", "media");
    const auto start = std::chrono::steady_clock::now();
    auto r = generate_cover_with_mpv(fake, dir / "media.mp4", dir / ".metadata/m.cover.jpg", 500ms);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "mpv cover generation failed");
    // Wide slack over the 500 ms limit for a slow machine, yet far below the 60 seconds the player
    // would sleep if nobody killed it.
    EXPECT_LT(took, 20s);
    EXPECT_TRUE(names_in(dir / ".metadata").empty());
    const pid_t pid = static_cast<pid_t>(std::stol(read_file(pid_file)));
    // Signal 0 only asks whether the process exists. A killed process that nobody has waited for
    // still exists as a zombie, so a failure here shows both steps were done.
    EXPECT_NE(::kill(pid, 0), 0);  // killed and reaped
}


// A listing never waits long on a player: with a FIFO named like a video and a folder of 1,000 new
// videos whose player hangs, it answers within its short grab budget; the grabs go on behind it,
// one per file, and a quit ends the running one with its player and its temporary folder.
TEST_F(LibraryCover, AListingWithAFifoAndAThousandNewVideosAnswersAtOnce) {
    const fs::path lib = dir / "Lib";
    for (int i = 0; i < 1000; ++i) write_file(lib / "new" / fmt::format("v{:04}.mp4", i), "not a real video");
    ASSERT_EQ(::mkfifo((lib / "stuck.mp4").c_str(), 0600), 0);
    write_file(dir / "default_cover.webp", "default");
    const fs::path pids = dir / "pids";
    // Appends instead of overwriting, so the file gathers the id of every player that gets
    // started.
    const fs::path fake = make_script(dir / "hang-mpv", "echo $$ >> '" + pids.string() + "'\nexec sleep 60\n");

    // Run on another thread so that a listing that blocks shows up as a timeout here.
    auto listing = std::async(std::launch::async, [&] {
        return scan_library(std::vector<fs::path>{lib}, fake, dir / "default_cover.webp");
    });
    ASSERT_EQ(listing.wait_for(30s), std::future_status::ready) << "the listing waited on the player";
    const auto listed = listing.get();
    EXPECT_EQ(listed.size(), 1000u) << "the FIFO is no wallpaper";
    for (const auto& w : listed) EXPECT_FALSE(w.cover_path) << "a cover still to be grabbed";
    // A second listing queues nothing again while the first grab hangs.
    ASSERT_EQ(std::async(std::launch::async, [&] {
                  return scan_library(std::vector<fs::path>{lib}, fake, dir / "default_cover.webp").size();
              }).wait_for(30s),
              std::future_status::ready);
    // Wait until a player is really running; otherwise the stop below could come before the first
    // start, and the loop over the ids would have nothing to check.
    ASSERT_TRUE(tw_test::eventually([&] { return fs::exists(pids) && !read_file(pids).empty(); }, 30s));
    EXPECT_FALSE(cover_grabs_idle());

    stop_cover_grabs();
    EXPECT_TRUE(cover_grabs_idle());
    // Read only after the stop, so players started while the test was still looking are included.
    std::istringstream started(read_file(pids));
    for (std::string pid; std::getline(started, pid);)
        EXPECT_NE(::kill(static_cast<pid_t>(std::stol(pid)), 0), 0) << "every hanging player is killed and reaped";
    for (const auto& e : fs::directory_iterator(lib / "new" / ".metadata")) {
        EXPECT_FALSE(e.path().filename().string().starts_with(".cover-tmp-")) << e.path();
        EXPECT_FALSE(e.path().filename().string().ends_with(".cover.default.webp"))
            << "a grab cut short by the quit is tried again, not given the default cover";
    }
}

// A grab's player dies with the thread that started it, even when that thread never waits.
TEST_F(LibraryCover, AGrabsPlayerDiesWithItsThread) {
    pid_t pid = 0;
    std::thread([&] {
        auto child = win::Process::spawn("/bin/sleep", {"60"}, win::SpawnOptions{.die_with_parent = true});
        ASSERT_TRUE(child) << child.error().message();
        pid = static_cast<pid_t>(child->pid());
    }).join();
    ASSERT_GT(pid, 0);
    // Polled, because the end of the thread and the end of its player need not fall together.
    EXPECT_TRUE(tw_test::eventually([&] { return ::kill(pid, 0) != 0; }, 30s)) << "killed and reaped";
    // A program that does not exist must be reported by spawn itself with the system's error text,
    // not as a child that starts and then exits.
    auto missing = win::Process::spawn(dir / "no-such-program", {}, win::SpawnOptions{.die_with_parent = true});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), win::os_error_text(ENOENT));
}

// A cover made after its listing answered is announced, so a page that listed without it lists again.
TEST_F(LibraryCover, AQueuedGrabTellsItsListenerOnceTheCoverIsMade) {
    const fs::path lib = dir / "Lib";
    make_clip(lib / "late.mp4");
    write_file(dir / "default_cover.webp", "default");
    // Atomic because the listener may be called on a different thread from the one that polls the
    // count.
    std::atomic<int> told{0};
    // Registered before the grab is queued, since a quick grab could otherwise finish with nobody
    // listening.
    on_cover_grabs_done([&told] { ++told; });
    queue_cover_grab(lib / "late.mp4", kMpv, dir / "default_cover.webp");
    EXPECT_TRUE(tw_test::eventually([&] { return told.load() > 0; }, 60s)) << "the listener hears of the grab";
    // The listener holds a reference to the local counter, so it is removed before the counter
    // goes out of scope.
    on_cover_grabs_done(nullptr);
    EXPECT_TRUE(fs::exists(lib / ".metadata/late.cover.jpg")) << "told only once the cover is there";
    // The announcement may come shortly before the queue counts as idle, so this is polled rather
    // than checked once.
    EXPECT_TRUE(tw_test::eventually([] { return cover_grabs_idle(); }, 30s));
}
