// Writing below one of the program's folders: links planted there, for the file or a folder on
// its way, are replaced or refused and nothing outside is written.
#include "base/file_below.hpp"

#include <cerrno>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/temp_home.hpp"

namespace fs = std::filesystem;
using tw_test::read_file;
using tw_test::write_file;

namespace {

// Holds a root to write below and a sibling folder that links can point at. Each test or case
// builds a fresh one, so a link planted for one case cannot affect the next.
struct Planted {
    tw_test::TempDir dir{"tw-below"};
    // Must come after dir: members are initialized in order of declaration, and both paths are
    // built from dir.
    fs::path root = dir / "root";
    fs::path outside = dir / "outside";
    Planted() {
        fs::create_directories(root);
        write_file(outside / "victim", "outside");
        write_file(outside / "sub/victim", "outside");
    }
    // Everything outside as it was, and nothing new there.
    void outside_untouched() const {
        EXPECT_EQ(read_file(outside / "victim"), "outside");
        EXPECT_EQ(read_file(outside / "sub/victim"), "outside");
        std::size_t n = 0;
        // The iterator does not follow directory links by default, so it counts just what lies in
        // outside itself. A file created through a link, such as outside/new, would raise the
        // count above 3.
        for (auto it = fs::recursive_directory_iterator(outside); it != fs::recursive_directory_iterator(); ++it) ++n;
        EXPECT_EQ(n, 3u) << "victim, sub, sub/victim";
    }
};

}  // namespace

TEST(FileBelow, APlantedLinkIsReplacedOrRefusedNeverWrittenThrough) {
    // A link in the place of the file is replaced, since the new file takes over its name. A link
    // in the place of a folder is refused, since passing through it would lead out of the root.
    struct Case {
        const char* name;
        // A plain function pointer suffices because the lambdas capture nothing and get the paths
        // from the argument.
        void (*plant)(const Planted&);
        const char* rel;
        bool written;       // the write succeeds, as a regular file at rel
        const char* stops;  // else: where it stopped, relative to the root
    };
    const Case cases[] = {
        {"a link named like the file", [](const Planted& p) { fs::create_symlink(p.outside / "victim", p.root / "f"); },
         "f", true, ""},
        {"a link to nothing named like the file",
         [](const Planted& p) { fs::create_symlink(p.outside / "new", p.root / "f"); }, "f", true, ""},
        {"a linked sub-folder", [](const Planted& p) { fs::create_directory_symlink(p.outside, p.root / "d"); },
         "d/victim", false, "d"},
        {"a linked folder deeper down",
         [](const Planted& p) {
             // The folder a is real and only b is a link, so the error must name a/b: neither the
             // first folder nor the file at the end.
             fs::create_directories(p.root / "a");
             fs::create_directory_symlink(p.outside / "sub", p.root / "a/b");
         },
         "a/b/victim", false, "a/b"},
        {"a link to a folder that is missing",
         [](const Planted& p) { fs::create_directory_symlink(p.outside / "new", p.root / "d"); }, "d/x", false, "d"},
        {"a link at the fixed temporary name",
         [](const Planted& p) { fs::create_symlink(p.outside / "victim", p.root / "f.tmp"); }, "f", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Planted p;
        c.plant(p);
        // The fixed temporary name makes the last case meaningful: the link planted at f.tmp lies
        // exactly where the write puts its temporary file.
        auto r = base::replace_file_below(p.root, c.rel, "new", {.temporary = base::TemporaryName::Fixed});
        if (c.written) {
            ASSERT_TRUE(r) << base::replace_failure_text(r.error());
            // Reading alone would not be enough, because read_file would follow a link and find
            // "new" in the victim too.
            EXPECT_FALSE(fs::is_symlink(p.root / c.rel));
            EXPECT_EQ(read_file(p.root / c.rel), "new");
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().step, base::ReplaceStep::CreateFolder);
            EXPECT_EQ(r.error().error.value(), ELOOP);
            // The error names the path component that was the link, not the full target: for
            // a/b/victim it is root/a/b.
            EXPECT_EQ(r.error().at, p.root / c.stops);
            EXPECT_EQ(base::replace_failure_text(r.error()), (p.root / c.stops).native() + ": a link is not followed");
        }
        p.outside_untouched();
        // The copy takes the same way.
        auto copied = base::copy_file_below(p.outside / "victim", p.root, c.rel);
        // In the refused cases the link still stands when the copy runs. In the others the
        // replacement above has already left a regular file at rel.
        EXPECT_EQ(copied.has_value(), c.written);
        p.outside_untouched();
    }
}

TEST(FileBelow, FoldersAreMadeOnTheWayAndTheRootMayBeALink) {
    Planted p;
    // Links are refused below the root but not at the root itself, so a folder reached through a
    // link can serve as the root.
    fs::create_directory_symlink(p.root, p.dir / "chosen");
    ASSERT_TRUE(base::replace_file_below(p.dir / "chosen", "x/y/z.txt", "z"));
    EXPECT_EQ(read_file(p.root / "x/y/z.txt"), "z");
    ASSERT_TRUE(base::replace_file_below(p.dir / "fresh", "a.txt", "a")) << "a missing root is made";
    EXPECT_EQ(read_file(p.dir / "fresh/a.txt"), "a");

    // The last argument decides about missing folders: true makes m and m/n, while false reports
    // the missing m/none as a failure.
    auto folder = base::open_folder_below(p.root, "m/n", true);
    ASSERT_TRUE(folder);
    EXPECT_TRUE(fs::is_directory(p.root / "m/n"));
    EXPECT_FALSE(base::open_folder_below(p.root, "m/none", false));

    // The caller passes just O_TRUNC, yet the missing file is created and can be written, so the
    // function itself supplies the flags for creating and writing.
    auto file = base::open_file_below(p.root, "m/n/f", O_TRUNC, 0644, false);
    ASSERT_TRUE(file);
    ASSERT_EQ(::write(file->get(), "f", 1), 1);
    EXPECT_EQ(read_file(p.root / "m/n/f"), "f");
    fs::create_symlink(p.outside / "victim", p.root / "m/n/l");
    // Here a link at the file's own name is refused, not replaced: opening works on the file in
    // place, so following the link would truncate the victim.
    auto through = base::open_file_below(p.root, "m/n/l", O_TRUNC, 0644, false);
    ASSERT_FALSE(through);
    EXPECT_EQ(through.error().error, ELOOP);
    p.outside_untouched();
}

TEST(FileBelow, OnlyPlainNamesBelowTheRoot) {
    Planted p;
    // Even paths that would stay inside, such as "./f" and "a/./f", are refused. The rule looks at
    // the form of the path and does not resolve it first.
    for (const char* rel : {"", "../outside/victim", "a/../../outside/victim", "./f", "a/./f", "/f", "a/"}) {
        SCOPED_TRACE(rel);
        auto r = base::replace_file_below(p.root, rel, "new");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().error.value(), EINVAL);
        EXPECT_TRUE(base::replace_failure_text(r.error()).ends_with(": not a plain path below its folder"));
    }
    p.outside_untouched();
    // Not even the folder a was made for "a/" or "a/./f", so the whole path is checked before the
    // first folder is created.
    EXPECT_TRUE(fs::is_empty(p.root));

    // The comparison goes by whole components, so "/a/bc/d" is not below "/a/b" although the text
    // begins the same. The folder itself gives an empty path, which differs from the nullopt for a
    // path outside or one containing "..".
    EXPECT_EQ(base::relative_below("/a/b", "/a/b/c/d"), fs::path("c/d"));
    EXPECT_EQ(base::relative_below("/a/b/", "/a/b/c"), fs::path("c"));
    EXPECT_EQ(base::relative_below("/a/b", "/a/b"), fs::path());
    EXPECT_EQ(base::relative_below("/a/b", "/a/bc/d"), std::nullopt);
    EXPECT_EQ(base::relative_below("/a/b", "/a/b/../c"), std::nullopt);
    EXPECT_EQ(base::relative_below("/a/b", "/a"), std::nullopt);
}
