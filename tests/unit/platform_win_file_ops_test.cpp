// Moves that never replace: the no-replace rename, copies that fail on an existing target, tree
// copies that recreate links instead of following them, and the copy fallback only across devices.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/win/file_ops.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using Step = win::FileOpError::Step;

// Creates missing parent folders too. The stream is a temporary, so the file is flushed and closed
// before the function returns.
void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}
// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// proves that the file exists.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Fakes the rename's error for as long as it lives.
struct RenameFails {
    // err is captured by value, because the hook is called long after the constructor has
    // returned. It answers for whatever paths are passed.
    explicit RenameFails(int err) {
        win::set_rename_hook([err](const fs::path&, const fs::path&) { return err; });
    }
    // Clears the hook instead of putting an earlier one back, so two of these must not overlap:
    // the end of the inner one would also end the outer one.
    ~RenameFails() { win::set_rename_hook({}); }
};

// A folder on another device than the test's temporary folder, where the machine has one.
struct OtherDevice {
    // Stays empty when there is no second device or no folder could be made there; a test has to
    // check this before using it.
    fs::path path;
    OtherDevice() {
        struct stat here {}, shm {};
        if (::stat(fs::temp_directory_path().c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0) return;
        // Equal device numbers mean that a rename between the two places would simply work, which
        // makes the folder useless for this purpose.
        if (here.st_dev == shm.st_dev) return;
        std::string tmpl = "/dev/shm/tw-fileops-XXXXXX";
        // mkdtemp overwrites the six X characters in place, so it needs a writable buffer, and
        // tmpl holds the real name afterwards.
        if (::mkdtemp(tmpl.data())) path = tmpl;
    }
    ~OtherDevice() {
        // The error_code form keeps remove_all from throwing out of the destructor on a file
        // system error.
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
};

struct FileOps : ::testing::Test {
    tw_test::TempDir dir{"tw-fileops"};
    // A folder with a file, a nested folder, a folder link leading out, a file link and a loop.
    fs::path make_tree(const fs::path& root) {
        write(root / "clip.mp4", "video");
        write(root / "sub" / "deep.txt", "deep");
        // Lies beside the tree, not in it. If a copy followed the link made next, this file would
        // turn up inside the copy.
        write(dir / "outside" / "big.bin", "never copied");
        fs::create_directory_symlink(dir / "outside", root / "out");
        fs::create_symlink("clip.mp4", root / "clip-link.mp4");
        // Points from sub back to the root of the tree, so a walk that follows links would go
        // round through sub/loop/sub/loop.
        fs::create_directory_symlink("..", root / "sub" / "loop");
        return root;
    }
    // Works for a copied and for a moved tree. read_symlink gives the text stored in the link, so
    // relative targets such as ".." must be kept as they are and not resolved.
    void expect_copied_tree(const fs::path& t) {
        EXPECT_EQ(read(t / "clip.mp4"), "video");
        EXPECT_EQ(read(t / "sub" / "deep.txt"), "deep");
        ASSERT_TRUE(fs::is_symlink(t / "out"));
        EXPECT_EQ(fs::read_symlink(t / "out"), dir / "outside");
        EXPECT_TRUE(fs::is_symlink(t / "clip-link.mp4"));
        EXPECT_EQ(fs::read_symlink(t / "clip-link.mp4"), "clip.mp4");
        EXPECT_EQ(fs::read_symlink(t / "sub" / "loop"), "..");
    }
};

TEST_F(FileOps, RenameNeverReplaces) {
    write(dir / "a.mp4", "a");
    write(dir / "b.mp4", "b");
    // The call returns an error code, with a false value for success. That is why the successful
    // rename below is tested with EXPECT_FALSE.
    EXPECT_EQ(win::rename_no_replace(dir / "a.mp4", dir / "b.mp4"), std::errc::file_exists);
    EXPECT_EQ(read(dir / "a.mp4"), "a");
    EXPECT_EQ(read(dir / "b.mp4"), "b");

    // A plain rename would put a folder in the place of an empty one.
    fs::create_directories(dir / "src" / "x");
    fs::create_directories(dir / "empty");
    EXPECT_EQ(win::rename_no_replace(dir / "src", dir / "empty"), std::errc::file_exists);
    EXPECT_TRUE(fs::exists(dir / "src" / "x"));

    EXPECT_FALSE(win::rename_no_replace(dir / "a.mp4", dir / "c.mp4"));
    EXPECT_EQ(read(dir / "c.mp4"), "a");
    EXPECT_FALSE(fs::exists(dir / "a.mp4"));
    EXPECT_EQ(win::rename_no_replace(dir / "gone", dir / "d"), std::errc::no_such_file_or_directory);
}

TEST_F(FileOps, FileCopyKeepsModeAndTimeAndFailsOnAnExistingTarget) {
    write(dir / "a.bin", "content");
    fs::permissions(dir / "a.bin", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // Two days back, so a copy that just got the current time cannot match by chance.
    const auto when = fs::last_write_time(dir / "a.bin") - std::chrono::hours(48);
    fs::last_write_time(dir / "a.bin", when);

    ASSERT_FALSE(win::copy_file_no_replace(dir / "a.bin", dir / "b.bin"));
    EXPECT_EQ(read(dir / "b.bin"), "content");
    // The source was set to 0640, a mode that a newly created file does not get under the usual
    // umask of 022, so equality shows that the mode was carried over.
    EXPECT_EQ(fs::status(dir / "b.bin").permissions(), fs::status(dir / "a.bin").permissions());
    EXPECT_EQ(fs::last_write_time(dir / "b.bin"), when);

    write(dir / "c.bin", "keep me");
    EXPECT_EQ(win::copy_file_no_replace(dir / "a.bin", dir / "c.bin"), std::errc::file_exists);
    EXPECT_EQ(read(dir / "c.bin"), "keep me");

    // The link leads nowhere, so opening it for reading would fail. The copy can succeed only by
    // creating a new link with the same target.
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    ASSERT_FALSE(win::copy_file_no_replace(dir / "dangling", dir / "dangling2"));
    EXPECT_EQ(fs::read_symlink(dir / "dangling2"), dir / "nowhere");
    // A link as the source takes the same rule as a file: an existing target is an error.
    EXPECT_EQ(win::copy_file_no_replace(dir / "dangling", dir / "c.bin"), std::errc::file_exists);
}

TEST_F(FileOps, TreeCopyRecreatesLinksAndNeverLoops) {
    const fs::path src = make_tree(dir / "src");
    ASSERT_TRUE(win::copy_tree_no_replace(src, dir / "copy"));
    expect_copied_tree(dir / "copy");
    // The six entries are clip.mp4, clip-link.mp4, out, sub, sub/deep.txt and sub/loop. The
    // iterator does not enter linked folders by default, so out and loop count as one each.
    EXPECT_EQ(std::distance(fs::recursive_directory_iterator(dir / "copy"), fs::recursive_directory_iterator{}), 6);
}

TEST_F(FileOps, TreeCopyRefusesAnExistingTargetAndOneInsideTheSource) {
    const fs::path src = make_tree(dir / "src");
    write(dir / "there" / "mine.txt", "mine");
    // The target folder holds only an unrelated file, so no single file would clash. The refusal
    // must come from the folder itself, which rules out merging the two trees.
    auto onto = win::copy_tree_no_replace(src, dir / "there");
    ASSERT_FALSE(onto);
    EXPECT_EQ(onto.error().step, Step::copy_folder);
    EXPECT_EQ(onto.error().code, std::errc::file_exists);
    EXPECT_EQ(read(dir / "there" / "mine.txt"), "mine");
    EXPECT_FALSE(fs::exists(dir / "there" / "clip.mp4"));

    // A copy into its own source would keep meeting the files it has just written. It is refused
    // before the target folder is made.
    auto inside = win::copy_tree_no_replace(src, src / "sub" / "again");
    ASSERT_FALSE(inside);
    EXPECT_EQ(inside.error().code, std::errc::invalid_argument);
    EXPECT_FALSE(fs::exists(src / "sub" / "again"));
}

TEST_F(FileOps, TreeCopyNamesTheFileThatFailed) {
    const fs::path src = dir / "src";
    write(src / "a.txt", "a");
    ::mkfifo((src / "pipe").c_str(), 0600);  // not a file the copy can carry
    auto r = win::copy_tree_no_replace(src, dir / "copy");
    // The copy stops with an error that gives the step and the source path, so a caller can name
    // the entry to the user.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().step, Step::copy_file);
    EXPECT_EQ(r.error().path, src / "pipe");
}

TEST_F(FileOps, MoveCopiesOnlyAcrossDevices) {
    const fs::path src = make_tree(dir / "src");
    {
        RenameFails busy(EBUSY);  // an open file, a permission problem: the answer, not a copy
        auto r = win::move_path(src, dir / "moved");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().step, Step::rename);
        EXPECT_EQ(r.error().code.value(), EBUSY);
        EXPECT_FALSE(fs::exists(dir / "moved"));
        EXPECT_TRUE(fs::exists(src / "clip.mp4"));
    }
    {
        // Both paths are really on one device. The faked EXDEV sends move_path down its other
        // route, which copies the tree and then removes the source.
        RenameFails other_device(EXDEV);
        ASSERT_TRUE(win::move_path(src, dir / "moved"));
        expect_copied_tree(dir / "moved");
        EXPECT_FALSE(fs::exists(src));
        EXPECT_TRUE(fs::exists(dir / "outside" / "big.bin"));  // the link went, not what it leads to

        write(dir / "one.mp4", "one");
        write(dir / "two.mp4", "two");
        // The no-replace rule must hold in the fallback too. The rename hook reports only EXDEV,
        // so the existing target is discovered by the copy, hence the step copy_file.
        auto r = win::move_path(dir / "one.mp4", dir / "two.mp4");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().step, Step::copy_file);
        EXPECT_EQ(r.error().code, std::errc::file_exists);
        EXPECT_EQ(read(dir / "two.mp4"), "two");
        // The source may be removed only after a complete copy, so a failed move leaves it in
        // place.
        EXPECT_EQ(read(dir / "one.mp4"), "one");
        ASSERT_TRUE(win::move_path(dir / "one.mp4", dir / "three.mp4"));
        EXPECT_EQ(read(dir / "three.mp4"), "one");
        EXPECT_FALSE(fs::exists(dir / "one.mp4"));
    }
}

TEST_F(FileOps, MoveBetweenRealDevices) {
    OtherDevice shm;
    // GTEST_SKIP returns from the test, and the destructor of shm does nothing for an empty path.
    if (shm.path.empty()) GTEST_SKIP() << "no second device here";
    const fs::path src = make_tree(dir / "src");
    ASSERT_TRUE(win::move_path(src, shm.path / "moved"));
    expect_copied_tree(shm.path / "moved");
    EXPECT_FALSE(fs::exists(src));
    // The way back uses a single file, so the real device boundary is crossed by a tree in one
    // direction and a file in the other.
    write(shm.path / "f.mp4", "f");
    ASSERT_TRUE(win::move_path(shm.path / "f.mp4", dir / "f.mp4"));
    EXPECT_EQ(read(dir / "f.mp4"), "f");
    EXPECT_FALSE(fs::exists(shm.path / "f.mp4"));
}

}  // namespace
