// The folder, layout and move commands through the dispatcher, on a temporary two-root library
// on the real file system, over the playback core's doubles (four screens): refusals in order,
// what stops, what is saved and announced, the files on disk.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <future>
#include <set>
#include <sstream>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/library/sidecar.hpp"
#include "platform/win/file_ops.hpp"
#include "tests/unit/commands_fixture.hpp"

namespace {

using namespace commands_test;
namespace fs = std::filesystem;
namespace json = boost::json;

// Creates missing parent folders first, so a test can name a deep path with no set-up of its own;
// an existing file is replaced. The stream is a temporary that closes at the end of the statement,
// so the bytes are written out before a command looks at the file. Binary mode keeps them exactly
// as given.
void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}
// A file that cannot be opened reads as "", just like an empty one, so a test that cares whether
// the file is there needs fs::exists as well.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
// Lists files and folders below root by relative path with forward slashes: a folder holding
// sub/y.mp4 gives {"sub", "sub/y.mp4"}. The iterator does not enter linked directories by default,
// so a link counts as one entry and a link to a parent cannot make the walk endless. A missing
// root gives the empty set, the same as an empty folder.
std::set<std::string> tree(const fs::path& root) {
    std::set<std::string> out;
    if (!fs::exists(root)) return out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        out.insert(it->path().lexically_relative(root).generic_string());
    return out;
}

// Makes renames that go through the win hook fail with the given errno for as long as the object
// lives. EXDEV steers a move onto its path for another device, while EBUSY stands for a failure
// that has no way round. The destructor installs an empty hook rather than the previous one, so
// two of these must not be nested.
struct RenameFails {
    explicit RenameFails(int err) {
        win::set_rename_hook([err](const fs::path&, const fs::path&) { return err; });
    }
    ~RenameFails() { win::set_rename_hook({}); }
};

// The members are built in the order they are declared, and each path comes from the one before
// it, so app has to stay first and L last. L is the first library root as text, ready to be joined
// into arguments and expected messages.
struct Folders : ::testing::Test {
    CommandApp app{};
    fs::path root = app.dir / "home";
    fs::path lib = root / "Lib";
    fs::path lib2 = root / "Lib2";
    std::string L = lib.native();

    void SetUp() override {
        // Both roots exist on disk before any command runs, so a test can use them as move targets
        // without creating them.
        fs::create_directories(lib);
        fs::create_directories(lib2);
        // The config is shared with the application state, so a test may replace this list after
        // the start, as ListFolders and MovesBetweenRealDevices do.
        app.state->config->wallpaper.directories = {lib.native(), lib2.native()};
        app.start();
    }
    // Clears the hook once more after the test body, so that no failing rename can leak into the
    // next test in the same process.
    void TearDown() override { win::set_rename_hook({}); }

    // Calls as the window "main" from the fixture's default origin and blocks until the answer is
    // there. What a command did to disk and screens can be checked right after it returns.
    webview::TestEngine::BridgeAnswer call(const std::string& command, json::object args) {
        return app.call(command, std::move(args));
    }
    // The rejection text, or "ok: <value>".
    std::string refusal(const std::string& command, json::object args) {
        auto r = call(command, std::move(args));
        if (r.ok) return "ok: " + json::serialize(r.value);
        return r.value.is_string() ? std::string(r.value.as_string()) : json::serialize(r.value);
    }
    // The fake engines play a path with no file behind it, so several tests show files they never
    // write. An ASSERT here only leaves this helper: the test is marked as failed but its body
    // goes on.
    void show(std::uint32_t screen, const fs::path& file) {
        ASSERT_TRUE(app.core.rt.run(app.core.api->show_on_screens(api_test::video(file.native()), {screen})));
    }
    bool playing(std::uint32_t screen) { return app.core.player_on(screen) != nullptr; }
    // Showing a wallpaper does not write the snapshot by itself; the refusal tests show files and
    // still find none. When it exists after a command, that command saved it.
    bool snapshot_written() { return fs::exists(app.core.api->snapshot_path()); }
};

// ---- create_folder

TEST_F(Folders, CreateFolderRulesAndDepths) {
    // Depth is counted from the library root. Below a/b a new folder lands at depth 3 and is
    // accepted, while below a/b/c it would be the fourth level and is refused.
    fs::create_directories(lib / "a" / "b" / "c");
    write(lib / "a" / "taken", "a file");
    fs::create_directories(root / "outside");
    fs::create_directory_symlink(root / "outside", lib / "out");
    // The rows share one disk and run from top to bottom. Names are trimmed, so "  photos "
    // becomes photos, and missing parents are created along the way. A parent spelled with "." or
    // ".." is refused even where it resolves to the library itself, as /a/.. does, whereas a plain
    // trailing slash is accepted.
    struct Case {
        std::string parent, name, expected;
    } cases[] = {
        {L + "/a/b", "  photos ", "ok: \"" + L + "/a/b/photos\""},  // lands at depth 3
        {L + "/a/b/c", "x", "文件夹最多支持 3 层"},
        {L + "/", "new", "ok: \"" + L + "/new\""},
        {L + "/missing/parent", "x", "ok: \"" + L + "/missing/parent/x\""},
        {L + "/a", "taken", "同名文件或文件夹已存在"},
        {L + "/a", "b", "同名文件或文件夹已存在"},
        {L + "/a", "   ", "文件夹名称不能为空"},
        {(root / "outside").native(), "..x", "文件夹名称不能包含路径分隔符"},  // names are checked first
        {(root / "outside").native(), "x", "目标位置不在壁纸库目录内"},
        {(root / "LIB").native(), "x", "目标位置不在壁纸库目录内"},
        {L + "/out", "x", "目标位置不在壁纸库目录内"},  // a link inside that leads out
        {L + "/.", "x", "目标位置不在壁纸库目录内"},
        {L + "/a/..", "x", "目标位置不在壁纸库目录内"},
        {L + "/a", "bad\x01?*", "ok: \"" + L + "/a/bad\\u0001?*\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(refusal("create_folder", {{"parent", c.parent}, {"name", c.name}}), c.expected) << c.parent << " " << c.name;
    EXPECT_TRUE(fs::is_directory(lib / "a" / "b" / "photos"));
    EXPECT_TRUE(fs::is_directory(lib / "missing" / "parent" / "x"));
    // Nothing was created outside, neither by the direct path nor through the link lib/out.
    EXPECT_TRUE(tree(root / "outside").empty());
    EXPECT_FALSE(fs::exists(root / "LIB"));
    // Creating a folder does not concern the screens, so nothing is saved and nobody is notified.
    EXPECT_FALSE(snapshot_written());
    EXPECT_EQ(app.notified, 0);
    // An argument that is missing altogether is refused before the folder rules apply, with a
    // message naming both the argument and the command. Only that part of the text is compared.
    EXPECT_NE(refusal("create_folder", {{"parent", L}}).find("invalid args `name` for command `create_folder`"),
              std::string::npos);
}

// ---- delete_folder

TEST_F(Folders, DeleteFolderRefusalsInOrderStopNothing) {
    fs::create_directories(lib / "a" / "b");
    // This folder differs from a library folder only in case and has to exist: a missing folder is
    // answered first with its own message, and the row below would then not reach the library
    // check.
    fs::create_directories(root / "LIB" / "a");
    fs::create_directories(root / "outside" / "keep");
    fs::create_directory_symlink(root / "outside", lib / "out");
    // The link lies inside the second root but leads to the first one, so it must be treated as a
    // root and not as an ordinary folder.
    fs::create_directory_symlink(lib, lib2 / "back");
    show(0, lib / "a" / "x.mp4");
    show(1, lib / "x.mp4");
    // The rows follow the order of the checks: the folder exists, it lies in the library, it is
    // not a root. Links are judged by where they lead, so /out counts as outside and lib2/back as
    // a root. Extra slashes at the end are ignored, but a "." or ".." part is refused even when
    // the folder it names is inside.
    struct Case {
        std::string dir, expected;
    } cases[] = {
        {L + "/nope", "文件夹不存在: " + L + "/nope"},
        {(root / "outside").native(), "文件夹不在壁纸库内"},
        {(root / "LIB" / "a").native(), "文件夹不在壁纸库内"},
        {L + "/a/../../outside", "文件夹不在壁纸库内"},
        {L + "/.", "文件夹不在壁纸库内"},
        {L + "/a/.", "文件夹不在壁纸库内"},
        {L + "/out", "文件夹不在壁纸库内"},
        {L, "库根目录不能在这里删除"},
        {L + "//", "库根目录不能在这里删除"},
        {(lib2 / "back").native(), "库根目录不能在这里删除"},  // a link that is a root
    };
    for (const auto& c : cases) EXPECT_EQ(refusal("delete_folder", {{"dir", c.dir}}), c.expected) << c.dir;
    // Both screens were showing something under the library, one of them in the very folder named
    // by /a/. in the table. Still playing here means the checks come before any screen is stopped.
    EXPECT_TRUE(playing(0));
    EXPECT_TRUE(playing(1));
    EXPECT_EQ(app.notified, 0);
    EXPECT_FALSE(snapshot_written());
    EXPECT_TRUE(fs::is_directory(lib / "a" / "b"));
    EXPECT_TRUE(fs::is_directory(root / "outside" / "keep"));
}

// A and AB share their first letter on purpose: a comparison of plain text prefixes would count
// AB/z.mp4 as part of A and stop screen 1 too. The trailing slash in the request must not change
// which folder is meant.
TEST_F(Folders, DeleteFolderStopsOnlyItsScreensThenSavesAndAnnounces) {
    write(lib / "A" / "sub" / "y.mp4", "y");
    write(lib / "AB" / "z.mp4", "z");
    show(0, lib / "A" / "sub" / "y.mp4");
    show(1, lib / "AB" / "z.mp4");
    auto r = call("delete_folder", {{"dir", L + "/A/"}});
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value, true);
    EXPECT_FALSE(fs::exists(lib / "A"));
    EXPECT_TRUE(fs::exists(lib / "AB" / "z.mp4"));
    EXPECT_FALSE(playing(0));
    EXPECT_TRUE(playing(1));
    EXPECT_TRUE(snapshot_written());
    // Exactly one notification for the whole delete, not one for each step or screen.
    EXPECT_EQ(app.notified, 1);
}

TEST_F(Folders, DeletingALinkToAFolderRemovesTheLinkNeverWhatItLeadsTo) {
    write(lib / "real" / "keep.mp4", "k");
    write(lib / "real" / "sub" / "deep.mp4", "d");
    // This folder is there so that /a/../link really resolves on disk; the refusal is then due to
    // the ".." in the path and not to a missing folder.
    fs::create_directories(lib / "a");
    const std::set<std::string> kept{"keep.mp4", "sub", "sub/deep.mp4"};
    // Slashes after the link's name still mean the link itself, and deleting it is allowed. A "."
    // or ".." part gets the path refused, and the link stays.
    struct Case {
        std::string dir;
        bool removed;  // the link is gone (else the delete is refused)
    } cases[] = {
        {L + "/link", true},     {L + "/link/", true},       {L + "/link//", true},
        {L + "/link/.", false},  {L + "/a/../link", false},  {L + "/a/../link/", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dir);
        // The link is made anew for each row, because an accepted delete has removed it. The
        // fs::remove at the end of the round clears it after a refused one; it removes only the
        // link and does nothing when the link is already gone.
        fs::create_directory_symlink(lib / "real", lib / "link");
        auto r = call("delete_folder", {{"dir", c.dir}});
        EXPECT_EQ(r.ok, c.removed) << r.value;
        EXPECT_EQ(fs::is_symlink(lib / "link"), !c.removed);
        // The whole tree is compared, so a delete that followed the link and emptied even a
        // subfolder would show up here.
        EXPECT_EQ(tree(lib / "real"), kept);
        fs::remove(lib / "link");
    }
}

// A folder nobody may change, root included, while it lives.
struct Immutable {
    fs::path path;
    // True only if the flag was really put on. That takes a file system that supports it and the
    // privilege to change it, so a test has to look at this before relying on the lock.
    bool set = false;
    explicit Immutable(fs::path p) : path(std::move(p)) { set = flag(FS_IMMUTABLE_FL); }
    // The flag has to come off again, or the temporary directory could not be removed. A local
    // object in a test is destroyed before the fixture and its directory, which gives the right
    // order.
    ~Immutable() {
        if (set) flag(0);
    }
    // Passing FS_IMMUTABLE_FL puts the flag on and passing 0 takes it off. The result is true only
    // if the folder could be opened and its flags were both read and written.
    bool flag(int value) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return false;
        int flags = 0;
        bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        // The flags are written back as a whole, so the current ones are read first and only the
        // immutable bit is changed. If reading failed, the && on the next line keeps the made-up
        // value from being written.
        flags = value ? (flags | value) : (flags & ~FS_IMMUTABLE_FL);
        ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        ::close(fd);
        return ok;
    }
};

// The file in the locked folder cannot be unlinked, so the delete fails after screen 0 has already
// been stopped. The answer is an error naming the requested folder, yet the stopped screen is
// saved and announced, since otherwise the page would go on showing it as playing.
TEST_F(Folders, AFailedDeleteStillAnnouncesTheScreensItStopped) {
    write(lib / "A" / "locked" / "x.mp4", "x");
    show(0, lib / "A" / "locked" / "x.mp4");
    show(1, lib / "other.mp4");
    // Locked only after the file is in place, because nothing can be created in an immutable
    // folder.
    Immutable locked(lib / "A" / "locked");
    if (!locked.set) GTEST_SKIP() << "the file system here keeps no immutable flag for us";
    EXPECT_EQ(refusal("delete_folder", {{"dir", L + "/A"}}), "删除文件夹 " + L + "/A");
    EXPECT_TRUE(fs::exists(lib / "A" / "locked" / "x.mp4"));
    EXPECT_FALSE(playing(0));
    EXPECT_TRUE(playing(1));
    EXPECT_TRUE(snapshot_written());
    EXPECT_EQ(app.notified, 1);
}

// ---- move_folder

TEST_F(Folders, MoveFolderRefusalsInOrderStopNothing) {
    // Each folder here serves one rule: d1/d2/d3 is already at the depth limit, T holds a folder
    // named A for the name clash, and intoB leads back into the folder being moved.
    fs::create_directories(lib / "A" / "B");
    fs::create_directories(lib / "d1" / "d2" / "d3");
    fs::create_directories(lib / "T" / "A");
    fs::create_directories(root / "outside");
    fs::create_directory_symlink(root / "outside", lib / "out");
    fs::create_directory_symlink(lib / "A" / "B", lib / "intoB");
    show(0, lib / "A" / "x.mp4");
    const std::string A = L + "/A";
    // The checks go from existence of source and target, to both being in the library, to the
    // source not being a root, to the target not lying inside the source, to depth, to a name
    // clash. Moving A below d1/d2/d3 would put it at depth 4. Moving A into its own parent gives
    // the path it already has, and that counts as a clash.
    struct Case {
        std::string source, target, expected;
    } cases[] = {
        {L + "/nope", L, "文件夹不存在: " + L + "/nope"},
        {A, L + "/nope", "目标文件夹不存在: " + L + "/nope"},
        {(root / "outside").native(), L, "文件夹不在壁纸库内"},
        {L + "/out", lib2.native(), "文件夹不在壁纸库内"},
        {L, lib2.native(), "库根目录不能被移动"},
        {A, (root / "outside").native(), "目标文件夹不在壁纸库内"},
        {A, L + "/out", "目标文件夹不在壁纸库内"},
        {A, A + "/B", "不能移动到它自己的子文件夹里"},
        {A, A + "//B/", "不能移动到它自己的子文件夹里"},
        {A, L + "/intoB", "不能移动到它自己的子文件夹里"},  // by where the link leads
        {A, L + "/d1/d2/d3", "文件夹最多支持 3 层"},
        {A, L, "目标已存在同名文件夹"},  // its own parent: the new path is the folder itself
        {A, L + "/T", "目标已存在同名文件夹"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(refusal("move_folder", {{"source", c.source}, {"targetDir", c.target}}), c.expected)
            << c.source << " -> " << c.target;
    // The file on screen 0 lies in A, the source of most rows, so a stop made before the last
    // check would be seen here.
    EXPECT_TRUE(playing(0));
    EXPECT_EQ(app.notified, 0);
    EXPECT_FALSE(snapshot_written());
    EXPECT_TRUE(fs::is_directory(lib / "A" / "B"));
}

// Here the target is the folder itself, not its parent. This is answered as a success with the
// unchanged path, whereas naming the parent is refused as a clash. The screen that played from the
// folder is stopped and stays stopped, and that is announced once.
TEST_F(Folders, MoveFolderOntoItselfMovesNothingButAnnounces) {
    fs::create_directories(lib / "A");
    show(0, lib / "A" / "x.mp4");
    auto r = call("move_folder", {{"source", L + "/A"}, {"targetDir", L + "/A/"}});
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value, json::value(L + "/A"));
    EXPECT_TRUE(fs::is_directory(lib / "A"));
    EXPECT_FALSE(playing(0));
    EXPECT_EQ(app.notified, 1);
}

TEST_F(Folders, MoveFolderCarriesItsTreeAndReplaysOnlyItsScreens) {
    write(lib / "A" / "x.mp4", "x");
    write(lib / "A" / ".metadata" / "x.meta.json", "{}");
    write(lib / "A" / "s1" / "s2" / "deep.mp4", "deep");
    write(lib / "AB" / "y.mp4", "y");
    // With two folders above it, A arrives at depth 3, the deepest place allowed. Its file
    // s1/s2/deep.mp4 then lies two levels further down, which does not prevent the move.
    fs::create_directories(lib2 / "t1" / "t2");
    show(0, lib / "A" / "x.mp4");
    show(1, lib / "AB" / "y.mp4");
    // The player is kept to compare it after the move. The same player proves that screen 1 was
    // never restarted, which a look at its path alone would not show.
    const auto untouched = app.core.player_on(1);
    auto r = call("move_folder", {{"source", L + "/A"}, {"targetDir", (lib2 / "t1" / "t2").native() + "/"}});
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value, json::value((lib2 / "t1" / "t2" / "A").native()));
    // Only the moved folder's depth is limited: what it holds may end up deeper.
    EXPECT_EQ(read(lib2 / "t1" / "t2" / "A" / "s1" / "s2" / "deep.mp4"), "deep");
    EXPECT_FALSE(fs::exists(lib / "A"));
    ASSERT_TRUE(playing(0)) << "what played in the folder plays on from where it went";
    EXPECT_EQ(app.core.player_on(0)->media.path, lib2 / "t1" / "t2" / "A" / "x.mp4");
    EXPECT_EQ(app.core.player_on(1), untouched);
    EXPECT_TRUE(snapshot_written());
    EXPECT_EQ(app.notified, 1);
}

// The playlist file and one of its items lie in the moved folder, while the other item is
// elsewhere. Both the playlist's own path and the item being played must be changed to the new
// place.
TEST_F(Folders, APlaylistInAMovedFolderPlaysOnWithItsItemsThere) {
    write(lib / "A" / "mix.playlist", "");
    write(lib / "A" / "x.mp4", "x");
    fs::create_directories(lib / "t");
    auto mix = api_test::playlist({api_test::video("/elsewhere/y.mp4"), api_test::video(L + "/A/x.mp4")});
    mix.file_path = lib / "A" / "mix.playlist";
    // The index counts from 0, so the second item is playing, the one that lies in the moved
    // folder.
    mix.meta.play_index = 1;
    ASSERT_TRUE(app.core.rt.run(app.core.api->show_on_screens(mix, {0})));
    ASSERT_TRUE(call("move_folder", {{"source", L + "/A"}, {"targetDir", L + "/t"}}).ok);
    ASSERT_TRUE(playing(0));
    EXPECT_EQ(app.core.slot(0).wallpaper->file_path, lib / "t" / "A" / "mix.playlist");
    EXPECT_EQ(app.core.player_on(0)->media.path, lib / "t" / "A" / "x.mp4");
}

// A rename between two file systems fails with EXDEV, and the move then copies the tree and
// removes the source. The hook brings this about within one temporary directory.
TEST_F(Folders, MoveFolderAcrossDevicesCopiesAndRecreatesLinks) {
    write(lib / "A" / "x.mp4", "x");
    write(lib / "A" / ".metadata" / "x.cover.jpg", "cover");
    fs::create_directories(root / "outside" / "huge");
    fs::create_directory_symlink(root / "outside", lib / "A" / "out");
    // This relative link leads to the library that holds A itself, so a copy that followed it
    // would go round in circles. The link "out" would likewise pull in a folder from outside. Both
    // must arrive as links.
    fs::create_directory_symlink("..", lib / "A" / "loop");
    RenameFails other_device(EXDEV);
    auto r = call("move_folder", {{"source", L + "/A"}, {"targetDir", lib2.native()}});
    ASSERT_TRUE(r.ok) << r.value;
    const fs::path moved = lib2 / "A";
    EXPECT_EQ(tree(moved), (std::set<std::string>{"x.mp4", ".metadata", ".metadata/x.cover.jpg", "out", "loop"}));
    EXPECT_TRUE(fs::is_symlink(moved / "out"));
    EXPECT_TRUE(fs::is_symlink(moved / "loop"));
    EXPECT_FALSE(fs::exists(lib / "A"));
    // Removing the source after the copy must not reach through the link either.
    EXPECT_TRUE(fs::is_directory(root / "outside" / "huge"));
}

// Only EXDEV leads to a copy; any other error, here EBUSY with number 16, ends the move and its
// text is the answer. The files stay where they were. Screen 0 was stopped before the rename was
// tried and is not started again, so the change is still saved and announced.
TEST_F(Folders, AnyOtherRenameFailureIsTheAnswerAndStillAnnouncesStoppedScreens) {
    write(lib / "A" / "x.mp4", "x");
    show(0, lib / "A" / "x.mp4");
    RenameFails busy(EBUSY);
    EXPECT_EQ(refusal("move_folder", {{"source", L + "/A"}, {"targetDir", lib2.native()}}),
              "Device or resource busy (os error 16)");
    EXPECT_EQ(read(lib / "A" / "x.mp4"), "x");
    EXPECT_FALSE(fs::exists(lib2 / "A"));
    EXPECT_FALSE(playing(0));
    EXPECT_TRUE(snapshot_written());
    EXPECT_EQ(app.notified, 1);
}

TEST_F(Folders, AFailedCrossDeviceCopyNamesTheFile) {
    write(lib / "A" / "x.mp4", "x");
    // A named pipe is neither a regular file, a folder nor a link, and the copy fails on it. The
    // answer gives the path of this entry rather than of the folder being moved.
    ASSERT_EQ(::mkfifo((lib / "A" / "pipe").c_str(), 0600), 0);
    RenameFails other_device(EXDEV);
    EXPECT_EQ(refusal("move_folder", {{"source", L + "/A"}, {"targetDir", lib2.native()}}), "copy " + L + "/A/pipe");
    EXPECT_TRUE(fs::exists(lib / "A" / "x.mp4"));  // the source stays
    EXPECT_EQ(app.notified, 0);                    // nothing played there, nothing to announce
}

// ---- list_folders

TEST_F(Folders, ListFolders) {
    // B and b differ only in case, to show that the order goes by bytes: capitals come before
    // small letters. Names starting with a dot are left out.
    for (const char* d : {"b", "B", "a", ".hidden", ".metadata", "proj", "badproj"}) fs::create_directories(lib / d);
    // A folder with a readable project.json is a wallpaper of its own and is not listed. In
    // badproj the file does not parse, so that folder stays an ordinary one and is listed.
    write(lib / "proj" / "project.json", R"({"file":"index.html"})");
    write(lib / "badproj" / "project.json", "not json");
    write(lib / "file.mp4", "x");
    fs::create_directory_symlink(lib / "a", lib / "link");
    auto r = call("list_folders", {{"dir", L}});
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value, (json::array{L + "/B", L + "/a", L + "/b", L + "/badproj", L + "/link"}));

    // An empty dir asks for the library roots themselves. The root that does not exist is left
    // out, and the rest come back sorted, not in the order of the configuration.
    app.state->config->wallpaper.directories = {lib2.native(), (root / "missing").native(), lib.native()};
    r = call("list_folders", {{"dir", ""}});
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value, (json::array{L, lib2.native()}));

    // The folder that contains both roots is not part of the library itself. A missing folder
    // inside a root passes that check and gets the system's own error.
    EXPECT_EQ(refusal("list_folders", {{"dir", root.native()}}), "目录不在壁纸库内");
    EXPECT_EQ(refusal("list_folders", {{"dir", L + "/nope"}}), "No such file or directory (os error 2)");
    // A link in the library that leads out of it lists nothing of what lies there.
    fs::create_directories(root / "outside" / "secret-folder");
    fs::create_directory_symlink(root / "outside", lib / "out");
    EXPECT_EQ(refusal("list_folders", {{"dir", L + "/out"}}), "目录不在壁纸库内");
}

// ---- layouts

TEST_F(Folders, SaveLayoutWritesCompactSortedBytes) {
    // The folder does not exist yet; saving creates it together with .metadata. A slot may come as
    // an object or as a pair. What is written has one form only: names sorted, c before r, no
    // spaces, and unknown keys such as x dropped.
    auto r = call("save_folder_layout",
                  {{"dir", L + "/new"}, {"layout", json::object{{"b", json::object{{"r", 2}, {"c", 1}, {"x", 9}}},
                                                                {"a", json::array{0, 0}}}}});
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value, true);
    EXPECT_EQ(read(lib / "new" / ".metadata" / "layout.json"), R"({"a":{"c":0,"r":0},"b":{"c":1,"r":2}})");
    // No temporary file may remain next to the layout after a successful save.
    EXPECT_FALSE(fs::exists(lib / "new" / ".metadata" / "layout.json.tmp"));

    // An empty layout is saved as an empty object; the file is not removed.
    ASSERT_TRUE(call("save_folder_layout", {{"dir", L + "/new"}, {"layout", json::object{}}}).ok);
    EXPECT_EQ(read(lib / "new" / ".metadata" / "layout.json"), "{}");

    auto got = call("get_folder_layout", {{"dir", L + "/new"}});
    EXPECT_EQ(got.value, json::object{});
    EXPECT_EQ(app.notified, 0);
}

TEST_F(Folders, SaveLayoutRefusesFoldersOutsideTheLibrary) {
    fs::create_directories(root / "outside");
    fs::create_directory_symlink(root / "outside", lib / "out");
    fs::create_directories(lib / "meta-out");
    // The folder meta-out is in the library, but its .metadata leads outside. The file would be
    // written there, so checking the folder alone is not enough.
    fs::create_directory_symlink(root / "outside", lib / "meta-out" / ".metadata");
    const json::object slots{{"a", json::array{0, 0}}};
    // The last path climbs out by itself: from Lib/x two steps up lead to the folder above the
    // library.
    for (const std::string& dir : {root.native() + "/outside", L + "/out", L + "/meta-out", L + "/.", L + "/x/../.."})
        EXPECT_EQ(refusal("save_folder_layout", {{"dir", dir}, {"layout", slots}}), "目录不在壁纸库内") << dir;
    EXPECT_TRUE(tree(root / "outside").empty());
    // One value for each broken rule: a pair with one number, an object without r, a negative
    // number, a fraction, 4294967296 which is one more than 32 unsigned bits can hold, and a list
    // in place of the object. These are refused as arguments, so no file appears.
    for (json::value bad : {json::value(json::object{{"a", json::array{0}}}),
                            json::value(json::object{{"a", json::object{{"c", 0}}}}),
                            json::value(json::object{{"a", json::array{-1, 0}}}),
                            json::value(json::object{{"a", json::array{0.5, 0}}}),
                            json::value(json::object{{"a", json::array{4294967296LL, 0}}}), json::value(json::array{})})
        EXPECT_NE(refusal("save_folder_layout", {{"dir", L}, {"layout", bad}})
                      .find("invalid args `layout` for command `save_folder_layout`"),
                  std::string::npos)
            << bad;
    EXPECT_FALSE(fs::exists(lib / ".metadata" / "layout.json"));
}

// Spaces, line breaks and extra keys do no harm. A pair means column first, then row, so [5, 6]
// becomes c 5 and r 6. When a slot name occurs twice the last one counts, which is why z does not
// keep [3, 4].
TEST_F(Folders, GetLayoutReadsLenientlyAndDamagedFilesAsEmpty) {
    const fs::path file = lib / ".metadata" / "layout.json";
    write(file, "{\n  \"z\": [3, 4],\n  \"a\" : {\"r\": 1, \"c\": 2, \"extra\": true},\n  \"z\": [5, 6]\n}\n\t");
    auto r = call("get_folder_layout", {{"dir", L}});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(json::serialize(r.value), R"({"a":{"c":2,"r":1},"z":{"c":5,"r":6}})");
    // A single bad entry makes the whole file count as empty, and the call still succeeds. Among
    // the cases are text after the end, a byte order mark, a key that is not valid UTF-8, and a
    // field given twice within one slot, which is not tolerated the way a repeated slot name is.
    for (const std::string& damaged : std::vector<std::string>{R"([{"c":0,"r":0}])", R"({"a":{"c":0}})", R"({"a":{"c":-1,"r":0}})",
                                      R"({"a":{"c":0,"r":0}} x)", R"({"a":{"c":0,"c":1,"r":0}})",
                                      "\xEF\xBB\xBF{}", std::string("{\"\xff\":[0,0]}"), ""}) {
        write(file, damaged);
        r = call("get_folder_layout", {{"dir", L}});
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.value, json::object{}) << damaged;
    }
    // A library folder without a layout has an empty one.
    EXPECT_EQ(call("get_folder_layout", {{"dir", L + "/nope"}}).value, json::object{});
}

TEST_F(Folders, GetLayoutReadsNothingOutsideTheLibrary) {
    // Outside, directly or through a link in the library: the folder, its .metadata or the file.
    write(root / "elsewhere" / ".metadata" / "layout.json", R"({"q":[1,1]})");
    // The three links leave the library at different levels: the folder itself, its .metadata, and
    // the layout file alone.
    fs::create_directory_symlink(root / "elsewhere", lib / "out");
    fs::create_directories(lib / "meta-out");
    fs::create_directory_symlink(root / "elsewhere" / ".metadata", lib / "meta-out" / ".metadata");
    fs::create_directories(lib / "file-out" / ".metadata");
    fs::create_symlink(root / "elsewhere" / ".metadata" / "layout.json", lib / "file-out" / ".metadata" / "layout.json");
    // A folder outside is refused whether or not it exists, so the answer does not tell which.
    // Inside the library a missing folder would give an empty layout instead.
    for (const std::string& dir : {(root / "elsewhere").native(), (root / "nope").native(), L + "/out", L + "/meta-out",
                                   L + "/file-out", L + "/x/../.."})
        EXPECT_EQ(refusal("get_folder_layout", {{"dir", dir}}), "目录不在壁纸库内") << dir;
}

// Either save may win, but the file must hold one of them completely. The large layouts make each
// write long enough for the two to overlap.
TEST_F(Folders, ConcurrentLayoutSavesLeaveOneWholeFile) {
    json::object big_a, big_b;
    for (int i = 0; i < 2000; ++i) {
        // Names are padded to five digits, such as a00007, and start with a letter that tells
        // which of the two saves they came from.
        big_a[fmt::format("a{:05}", i)] = json::array{i, 1};
        big_b[fmt::format("b{:05}", i)] = json::array{i, 2};
    }
    // Goes to the engine directly because the fixture's call waits for its answer, and two of
    // those could never be under way at the same time.
    auto saved = [&](const json::object& layout) {
        return app.engine->invoke("main", "http://skin.localhost", "save_folder_layout",
                                  json::object{{"dir", L}, {"layout", layout}});
    };
    for (int round = 0; round < 8; ++round) {
        auto f1 = saved(big_a);
        auto f2 = saved(big_b);
        ASSERT_TRUE(f1.get().ok);
        ASSERT_TRUE(f2.get().ok);
        const std::string text = read(lib / ".metadata" / "layout.json");
        // A file cut short or with one save's text running into the other's would fail to parse;
        // the count and the first letters then rule out a mix that happens to be valid JSON.
        const auto parsed = json::parse(text).as_object();
        ASSERT_EQ(parsed.size(), 2000u);
        const char first = parsed.begin()->key().front();
        for (const auto& e : parsed) ASSERT_EQ(e.key().front(), first) << "a mix of two saves";
    }
}

// ---- move_wallpaper

TEST_F(Folders, MoveWallpaperRefusalsInOrderStopNothing) {
    write(lib / "a" / "x.mp4", "x");
    write(lib / "a" / "b" / "c" / "d" / "keep", "");
    write(lib / "t" / "x.mp4", "another x");
    write(lib / "p" / "index.mp4", "p");
    // Makes p a project folder: moving index.mp4 means moving all of p, so the rows for it get the
    // rules and messages of a folder move.
    write(lib / "p" / "project.json", R"({"file":"index.mp4"})");
    fs::create_directories(lib / "p" / "inner");
    fs::create_directories(lib / "q" / "p");
    write(root / "outside" / "o.mp4", "o");
    fs::create_directory_symlink(root / "outside", lib / "out");
    show(0, lib / "a" / "x.mp4");
    show(1, lib / "p" / "index.mp4");
    const std::string x = L + "/a/x.mp4", p = L + "/p/index.mp4";
    // The limit works out differently for the two kinds. A single file may go into a folder at
    // depth 3, and only a/b/c/d at depth 4 is too deep for it. The project folder becomes a level
    // of its own, so a/b/c is already too deep for p.
    struct Case {
        std::string file, target, expected;
    } cases[] = {
        {L + "/a/none.mp4", L, "文件不存在: " + L + "/a/none.mp4"},
        {L + "/a", L, "文件不存在: " + L + "/a"},  // a folder is no file
        {x, L + "/nope", "目标文件夹不存在: " + L + "/nope"},
        {(root / "outside" / "o.mp4").native(), L, "壁纸不在壁纸库目录内"},
        {L + "/out/o.mp4", L, "壁纸不在壁纸库目录内"},
        {L + "/a/./x.mp4", L, "壁纸不在壁纸库目录内"},
        {x, (root / "outside").native(), "目标文件夹不在壁纸库内"},
        {x, L + "/out", "目标文件夹不在壁纸库内"},
        {x, L + "/a/b/c/d", "目标文件夹层级超出扫描范围（最多 3 层）"},
        {x, L + "/t", "目标文件夹已有同名文件"},
        {p, L + "/a/b/c", "文件夹最多支持 3 层"},
        {p, L + "/p/inner", "不能移动到它自己的子文件夹里"},
        {p, L + "/q", "目标已存在同名文件夹"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(refusal("move_wallpaper", {{"filePath", c.file}, {"targetDir", c.target}}), c.expected)
            << c.file << " -> " << c.target;
    EXPECT_TRUE(playing(0));
    EXPECT_TRUE(playing(1));
    EXPECT_EQ(app.notified, 0);
    EXPECT_FALSE(snapshot_written());
    // The file with the same name in t was neither overwritten nor swapped in.
    EXPECT_EQ(read(lib / "a" / "x.mp4"), "x");
}

TEST_F(Folders, MoveWallpaperRefusesALinkedMetadataOnEitherSide) {
    write(lib / "a" / "x.mp4", "x");
    write(lib / "a" / ".metadata" / "x.mp4.meta.json", "{}");
    fs::create_directories(lib / "t");
    fs::create_directories(root / "outside" / "md");
    write(root / "outside" / "src" / "y.mp4.meta.json", "outside");
    // The linked .metadata is on the target side here: carrying the side-car along would write it
    // outside the library.
    fs::create_directory_symlink(root / "outside" / "md", lib / "t" / ".metadata");
    write(lib / "b" / "y.mp4", "y");
    // Here it is on the source side: moving y.mp4 would take its side-car out of a folder that is
    // not in the library.
    fs::create_directory_symlink(root / "outside" / "src", lib / "b" / ".metadata");
    show(0, lib / "a" / "x.mp4");
    EXPECT_EQ(refusal("move_wallpaper", {{"filePath", L + "/a/x.mp4"}, {"targetDir", L + "/t"}}),
              L + "/t/.metadata: a link is not followed");
    EXPECT_EQ(refusal("move_wallpaper", {{"filePath", L + "/b/y.mp4"}, {"targetDir", L + "/a"}}),
              L + "/b/.metadata: a link is not followed");
    EXPECT_TRUE(playing(0)) << "refused before any screen stops";
    EXPECT_EQ(read(lib / "a" / "x.mp4"), "x");
    EXPECT_EQ(read(lib / "b" / "y.mp4"), "y");
    EXPECT_TRUE(fs::is_empty(root / "outside" / "md"));
    EXPECT_EQ(tree(root / "outside" / "src"), std::set<std::string>{"y.mp4.meta.json"});
    EXPECT_TRUE(fs::exists(lib / "a" / ".metadata" / "x.mp4.meta.json"));
}

TEST_F(Folders, MoveWallpaperCarriesTheFileWithItsSideCarsInBothForms) {
    write(lib / "a" / "clip.mp4", "clip");
    const std::set<std::string> sidecars{"clip.mp4.meta.json", "clip.mp4.setting.json", "clip.meta.json",
                                         "clip.setting.json", "clip.cover.jpg", "clip.cover.thumb.jpg"};
    for (const auto& n : sidecars) write(lib / "a" / ".metadata" / n, n);
    write(lib / "a" / ".metadata" / "other.mp4.meta.json", "stays");
    fs::create_directories(lib / "t1" / "t2" / "t3");
    const std::string file = L + "/a/clip.mp4";
    // The moved file is only the second item of a playlist here, so the playlist in memory must
    // have that item's path changed.
    ASSERT_TRUE(app.core.rt.run(app.core.api->show_on_screens(
        api_test::playlist({api_test::video("/elsewhere/y.mp4"), api_test::video(file)}), {1})));
    auto r = call("move_wallpaper", {{"filePath", file}, {"targetDir", L + "/t1/t2/t3"}});  // depth 3 is fine
    ASSERT_TRUE(r.ok) << r.value;
    const fs::path to = lib / "t1" / "t2" / "t3";
    EXPECT_EQ(r.value, json::value((to / "clip.mp4").native()));
    EXPECT_EQ(read(to / "clip.mp4"), "clip");
    EXPECT_FALSE(fs::exists(lib / "a" / "clip.mp4"));
    std::set<std::string> moved;
    for (const auto& n : sidecars) moved.insert(".metadata/" + n);
    moved.insert(".metadata");
    moved.insert("clip.mp4");
    EXPECT_EQ(tree(to), moved);
    EXPECT_EQ(tree(lib / "a" / ".metadata"), std::set<std::string>{"other.mp4.meta.json"});
    EXPECT_TRUE(playing(1)) << "a playlist holding the file plays on";
    EXPECT_EQ(app.core.slot(1).wallpaper->meta.wallpapers.at(1).file_path, to / "clip.mp4");
    EXPECT_TRUE(snapshot_written());
    EXPECT_EQ(app.notified, 1);
}

// Moves of a wallpaper, of its project folder and of a folder above it: the playlists on disk,
// the playing playlist and the calendar name the new place; deleting the folder takes it out.
TEST_F(Folders, PlaylistsAndTheCalendarFollowMovesAndLoseWhatADeletedFolderHeld) {
    namespace wl = wallpaper_core::library;
    namespace cal = wallpaper_core::calendar;
    write(lib / "a" / "clip.mp4", "clip");
    write(lib / "p" / "index.html", "<p>");
    write(lib / "p" / "project.json", R"({"file":"index.html"})");
    fs::create_directories(lib / "t");
    fs::create_directories(lib2 / "far");
    write(lib / "mix.playlist", "");
    auto mix = api_test::playlist({api_test::video(L + "/a/clip.mp4"), api_test::video(L + "/p/index.html")});
    mix.file_path = lib / "mix.playlist";
    // The playlist is saved to disk and also shown on a screen below. These are two separate
    // copies of the same list, and a move has to update both.
    ASSERT_TRUE(wl::save_wallpaper_meta(lib / "mix.playlist", mix.meta));
    cal::CalendarDoc doc;
    cal::DayPlan day;
    day.date = "2025-03-07";
    day.plan.all_day = cal::WallpaperRef{lib / "a" / "clip.mp4", {}, {}};
    doc.days.push_back(day);
    auto calendar = app.calendar(doc);
    calendar->set_last_applied(lib / "a" / "clip.mp4");
    ASSERT_TRUE(app.core.rt.run(app.core.api->show_on_screens(mix, {1})));
    // Subscribed only after the set-up, so the first event received comes from the first move.
    auto events = app.listen();
    // Reads the playlist file again at each use, so the checks see what was saved and not what the
    // player holds in memory.
    auto items = [&] {
        std::vector<fs::path> out;
        for (const auto& w : wl::load_wallpaper_meta(lib / "mix.playlist").wallpapers) out.push_back(*w.file_path);
        return out;
    };

    ASSERT_TRUE(call("move_wallpaper", {{"filePath", L + "/a/clip.mp4"}, {"targetDir", L + "/t"}}).ok);
    EXPECT_EQ(items(), (std::vector<fs::path>{lib / "t" / "clip.mp4", lib / "p" / "index.html"}));
    EXPECT_EQ(calendar->snapshot()->doc.days[0].plan.all_day->file_path, lib / "t" / "clip.mp4");
    EXPECT_EQ(calendar->last_applied(), lib / "t" / "clip.mp4") << "the screens keep what they show";
    ASSERT_TRUE(playing(1));
    EXPECT_EQ(app.core.player_on(1)->media.path, lib / "t" / "clip.mp4") << "the item playing restarts where it is";
    auto got = events->try_recv();
    ASSERT_EQ(got.kind, tw::HubReceived::Kind::Event);
    EXPECT_EQ(got.event.payload.at("newPath"), json::value((lib / "t" / "clip.mp4").native()));
    // The event lists the dates of the plans that now point to the new place.
    EXPECT_EQ(got.event.payload.at("calendar").at("moved"), (json::array{"2025-03-07"}));

    // The project folder p goes along as a whole, so the item's new path has p in it. The clip
    // that was moved before is not touched.
    ASSERT_TRUE(call("move_wallpaper", {{"filePath", L + "/p/index.html"}, {"targetDir", L + "/t"}}).ok);
    EXPECT_EQ(items(), (std::vector<fs::path>{lib / "t" / "clip.mp4", lib / "t" / "p" / "index.html"}));

    // Folder t now holds both items, so one folder move has to change two playlist entries, the
    // calendar and the running player together.
    ASSERT_TRUE(call("move_folder", {{"source", L + "/t"}, {"targetDir", (lib2 / "far").native()}}).ok);
    const fs::path far = lib2 / "far" / "t";
    EXPECT_EQ(items(), (std::vector<fs::path>{far / "clip.mp4", far / "p" / "index.html"}));
    EXPECT_EQ(calendar->snapshot()->doc.days[0].plan.all_day->file_path, far / "clip.mp4");
    EXPECT_EQ(app.core.player_on(1)->media.path, far / "clip.mp4");

    // Both items lay in the deleted folder and are dropped from the list, and the day's plan loses
    // its wallpaper. The playlist file lies elsewhere and stays, now empty.
    ASSERT_TRUE(call("delete_folder", {{"dir", far.native()}}).ok);
    EXPECT_TRUE(items().empty());
    EXPECT_TRUE(fs::exists(lib / "mix.playlist"));
    EXPECT_FALSE(calendar->snapshot()->doc.days[0].plan.all_day);
    EXPECT_FALSE(playing(1)) << "a playlist left without items stops";
}

// What the calendar shows on every screen plays on from where the move took it, and the
// calendar's next tick leaves it there.
TEST_F(Folders, TheCalendarsWallpaperPlaysOnFromWhereAMoveTookIt) {
    namespace cal = wallpaper_core::calendar;
    struct Case {
        const char* what;
        fs::path shown;
        std::string command;
        json::object args;
        fs::path now;
    };
    write(lib / "a" / "clip.mp4", "clip");
    write(lib / "b" / "clip.mp4", "clip");
    write(lib / "p" / "index.mp4", "p");
    write(lib / "p" / "project.json", R"({"file":"index.mp4"})");
    fs::create_directories(lib / "t");
    // The cases share one disk. The third finds clip.mp4 and p already in t, but its folder
    // arrives as t/b and clashes with neither.
    const std::vector<Case> cases{
        {"the file", lib / "a" / "clip.mp4", "move_wallpaper", {{"filePath", L + "/a/clip.mp4"}, {"targetDir", L + "/t"}},
         lib / "t" / "clip.mp4"},
        {"its project folder", lib / "p" / "index.mp4", "move_wallpaper",
         {{"filePath", L + "/p/index.mp4"}, {"targetDir", L + "/t"}}, lib / "t" / "p" / "index.mp4"},
        {"the folder above it", lib / "b" / "clip.mp4", "move_folder", {{"source", L + "/b"}, {"targetDir", L + "/t"}},
         lib / "t" / "b" / "clip.mp4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const cal::CalendarDoc doc = api_test::every_day_showing(c.shown);
        auto calendar = app.calendar(doc);
        // The first run puts the wallpaper on the screens. The run after the move is the one that
        // matters: a calendar still holding the old path would send the screens back to a file
        // that is gone.
        app.core.rt.run(cal::apply_calendar_now(calendar, true));
        ASSERT_TRUE(playing(0) && playing(1));

        auto r = call(c.command, c.args);
        ASSERT_TRUE(r.ok) << r.value;
        app.core.rt.run(cal::apply_calendar_now(calendar, false));
        for (std::uint32_t screen : {0u, 1u}) {
            ASSERT_TRUE(playing(screen)) << "screen " << screen;
            EXPECT_EQ(app.core.player_on(screen)->media.path, c.now) << "screen " << screen;
        }
        // The page's own view is checked as well as the players, since it has to name the new path
        // too.
        const auto status = call("get_playing_status", {});
        ASSERT_TRUE(status.ok) << status.value;
        const auto& shown = status.value.at("wallpapers").as_array();
        ASSERT_EQ(shown.size(), 2u) << status.value;
        for (const auto& w : shown) EXPECT_EQ(w.at("filePath"), json::value(c.now.native()));
    }
}

// A wallpaper played on its own plays on from where it went, paused if it was; the screen
// showing another file is left alone.
TEST_F(Folders, MoveWallpaperReplaysOnlyTheScreensShowingThatFile) {
    write(lib / "a" / "x.mp4", "x");
    write(lib / "A" / "x.mp4", "another file on a case-sensitive system");
    fs::create_directories(lib / "t");
    show(0, lib / "a" / "x.mp4");
    show(1, lib / "A" / "x.mp4");
    app.core.rt.run(app.core.api->pause_screens(0));
    const auto untouched = app.core.player_on(1);
    // The doubled slash is deliberate: the screen was given the path with a single one and must
    // still be recognised as showing this file.
    ASSERT_TRUE(call("move_wallpaper", {{"filePath", L + "//a/x.mp4"}, {"targetDir", L + "/t"}}).ok);
    ASSERT_TRUE(playing(0));
    EXPECT_EQ(app.core.player_on(0)->media.path, lib / "t" / "x.mp4");
    EXPECT_TRUE(app.core.slot(0).paused_by_user);
    EXPECT_EQ(app.core.player_on(1), untouched);
    EXPECT_EQ(app.notified, 1);
}

// Unlike a folder moved into its own parent, this is no clash: the answer is a success with the
// same path. The screen is stopped all the same and not started again, which is why it is
// announced.
TEST_F(Folders, MoveWallpaperIntoItsOwnFolderStillAnnounces) {
    write(lib / "a" / "x.mp4", "x");
    show(0, lib / "a" / "x.mp4");
    auto r = call("move_wallpaper", {{"filePath", L + "/a/x.mp4"}, {"targetDir", L + "/a/"}});
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value, json::value(L + "/a/x.mp4"));
    EXPECT_EQ(read(lib / "a" / "x.mp4"), "x");
    EXPECT_FALSE(playing(0));
    EXPECT_EQ(app.notified, 1);
}

// The answer is the new path of the wallpaper file, not of the folder that was moved. With t1 and
// t2 above it the project folder ends at depth 3, which is still allowed.
TEST_F(Folders, MoveWallpaperMovesAProjectFolderWhole) {
    write(lib / "p" / "index.mp4", "p");
    write(lib / "p" / "project.json", R"({"file":"index.mp4"})");
    write(lib / "p" / "assets" / "a.png", "a");
    fs::create_directories(lib2 / "t1" / "t2");
    auto r = call("move_wallpaper", {{"filePath", L + "/p/index.mp4"}, {"targetDir", (lib2 / "t1" / "t2").native()}});
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value, json::value((lib2 / "t1" / "t2" / "p" / "index.mp4").native()));
    EXPECT_EQ(tree(lib2 / "t1" / "t2" / "p"),
              (std::set<std::string>{"index.mp4", "project.json", "assets", "assets/a.png"}));
    EXPECT_FALSE(fs::exists(lib / "p"));
    EXPECT_EQ(app.notified, 1);
}

// A project folder has no copying fallback: EXDEV, which makes move_folder and single files copy,
// is an error here. The answer names both source and target folder. The screen was stopped before
// the rename was tried.
TEST_F(Folders, AProjectFolderNeverCrossesDevicesButAnnouncesWhatItStopped) {
    write(lib / "p" / "index.mp4", "p");
    write(lib / "p" / "project.json", R"({"file":"index.mp4"})");
    show(0, lib / "p" / "index.mp4");
    RenameFails other_device(EXDEV);
    EXPECT_EQ(refusal("move_wallpaper", {{"filePath", L + "/p/index.mp4"}, {"targetDir", lib2.native()}}),
              "移动目录 " + L + "/p -> " + lib2.native() + "/p");
    EXPECT_TRUE(fs::exists(lib / "p" / "index.mp4"));
    EXPECT_FALSE(playing(0));
    EXPECT_EQ(app.notified, 1);
}

// With project.json directly in a library root, the project folder would be the whole library, and
// a root cannot be moved. The file is therefore treated as a single one and leaves with its
// side-car only.
TEST_F(Folders, MoveWallpaperBesideAProjectFileInARootMovesOneFile) {
    write(lib / "x.mp4", "x");
    write(lib / "project.json", R"({"file":"x.mp4"})");
    write(lib / ".metadata" / "x.meta.json", "meta");
    write(lib / "y.mp4", "y");
    fs::create_directories(lib / "t");
    auto r = call("move_wallpaper", {{"filePath", L + "/x.mp4"}, {"targetDir", L + "/t"}});
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value, json::value(L + "/t/x.mp4"));
    EXPECT_EQ(tree(lib / "t"), (std::set<std::string>{"x.mp4", ".metadata", ".metadata/x.meta.json"}));
    EXPECT_TRUE(fs::exists(lib / "project.json"));
    EXPECT_TRUE(fs::exists(lib / "y.mp4"));
}

// The side-cars named after the stem "clip" belong to clip.webm as much as to clip.mp4, so they
// stay while the other file is there. The one with the full name clip.mp4 has a single owner and
// moves.
TEST_F(Folders, MoveWallpaperLeavesASharedStemSideCarWithTheOtherFile) {
    write(lib / "a" / "clip.mp4", "mp4");
    write(lib / "a" / "clip.webm", "webm");
    for (const char* n : {"clip.meta.json", "clip.cover.jpg", "clip.mp4.setting.json"})
        write(lib / "a" / ".metadata" / n, n);
    fs::create_directories(lib / "t");
    ASSERT_TRUE(call("move_wallpaper", {{"filePath", L + "/a/clip.mp4"}, {"targetDir", L + "/t"}}).ok);
    EXPECT_EQ(tree(lib / "a" / ".metadata"), (std::set<std::string>{"clip.meta.json", "clip.cover.jpg"}));
    EXPECT_EQ(tree(lib / "t" / ".metadata"), std::set<std::string>{"clip.mp4.setting.json"});
}

TEST_F(Folders, MoveWallpaperAcrossDevicesCopiesFileAndSideCars) {
    write(lib / "a" / "clip.mp4", "clip");
    for (const char* n : {"clip.mp4.meta.json", "clip.setting.json", "clip.cover.jpg", "clip.cover.thumb.jpg"})
        write(lib / "a" / ".metadata" / n, n);
    RenameFails other_device(EXDEV);
    auto r = call("move_wallpaper", {{"filePath", L + "/a/clip.mp4"}, {"targetDir", lib2.native()}});
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(read(lib2 / "clip.mp4"), "clip");
    EXPECT_EQ(tree(lib2 / ".metadata"), (std::set<std::string>{"clip.mp4.meta.json", "clip.setting.json",
                                                                "clip.cover.jpg", "clip.cover.thumb.jpg"}));
    // The originals are removed after the copy, side-cars included. The .metadata folder itself
    // stays behind, empty.
    EXPECT_EQ(tree(lib / "a"), (std::set<std::string>{".metadata"}));
}

TEST_F(Folders, MoveWallpaperRenameFailureIsTheAnswer) {
    write(lib / "a" / "clip.mp4", "clip");
    RenameFails busy(EBUSY);
    EXPECT_EQ(refusal("move_wallpaper", {{"filePath", L + "/a/clip.mp4"}, {"targetDir", lib2.native()}}),
              "Device or resource busy (os error 16)");
    EXPECT_TRUE(fs::exists(lib / "a" / "clip.mp4"));
    EXPECT_FALSE(fs::exists(lib2 / "clip.mp4"));
    EXPECT_EQ(app.notified, 0);  // nothing played it
}

// A library root on another device (a tmpfs), where the machine has one.
struct OtherDeviceRoot {
    // Stays empty when there is no usable second device; a test has to check that first and skip.
    fs::path path;
    OtherDeviceRoot() {
        struct stat here {}, shm {};
        // Different device numbers are what make a rename fail with EXDEV. If the temporary
        // directory lies on the same device as /dev/shm, it would not fail and the test would
        // prove nothing.
        if (::stat(fs::temp_directory_path().c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 ||
            here.st_dev == shm.st_dev)
            return;
        std::string tmpl = "/dev/shm/tw-lib-XXXXXX";
        // mkdtemp replaces the X's in the string itself, so the path is taken over only after it
        // has succeeded.
        if (::mkdtemp(tmpl.data())) path = tmpl;
    }
    ~OtherDeviceRoot() {
        // With an error code the removal does not throw, which a destructor must not do.
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
};

// The same moves as in the tests with the EXDEV hook, but here the system itself refuses the
// rename, so they also confirm that the copying path is taken without the hook.
TEST_F(Folders, MovesBetweenRealDevices) {
    OtherDeviceRoot shm;
    if (shm.path.empty()) GTEST_SKIP() << "no second device here";
    // The second device has to be a library root, or both moves would be refused because of their
    // target.
    app.state->config->wallpaper.directories = {lib.native(), shm.path.native()};
    write(lib / "A" / "x.mp4", "x");
    write(lib / "A" / ".metadata" / "x.cover.jpg", "cover");
    // The link leads to a folder that contains A itself, so the copy must take it over as a link
    // and not walk into it.
    fs::create_directory_symlink(root, lib / "A" / "up");
    write(lib / "b" / "clip.mp4", "clip");
    write(lib / "b" / ".metadata" / "clip.meta.json", "meta");
    write(lib / "b" / ".metadata" / "clip.mp4.setting.json", "setting");

    auto r = call("move_folder", {{"source", L + "/A"}, {"targetDir", shm.path.native()}});
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(tree(shm.path / "A"), (std::set<std::string>{"x.mp4", ".metadata", ".metadata/x.cover.jpg", "up"}));
    EXPECT_TRUE(fs::is_symlink(shm.path / "A" / "up"));
    EXPECT_FALSE(fs::exists(lib / "A"));

    r = call("move_wallpaper", {{"filePath", L + "/b/clip.mp4"}, {"targetDir", shm.path.native()}});
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(read(shm.path / "clip.mp4"), "clip");
    EXPECT_EQ(read(shm.path / ".metadata" / "clip.meta.json"), "meta");
    EXPECT_EQ(read(shm.path / ".metadata" / "clip.mp4.setting.json"), "setting");
    EXPECT_EQ(tree(lib / "b"), (std::set<std::string>{".metadata"}));
}

}  // namespace
