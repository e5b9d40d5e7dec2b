// The replacing writer: the target is the old or the new file, the failing step is reported,
// and no temporary file is left behind unless asked for.
#include "base/file_replace.hpp"

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_home.hpp"

namespace fs = std::filesystem;
using base::replace_file_contents;
using base::ReplaceOptions;
using base::ReplaceStep;
using base::TemporaryName;

namespace {

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder)) out.insert(entry.path().filename().string());
    return out;
}

const TemporaryName kNamings[] = {TemporaryName::Fixed, TemporaryName::PerProcess, TemporaryName::PerWriter};

TEST(FileReplace, ReplacesTheTargetWithEveryNamingAndLeavesNoTemporary) {
    for (TemporaryName naming : kNamings) {
        SCOPED_TRACE(static_cast<int>(naming));
        tw_test::TempDir dir;
        const fs::path target = dir / "a.json";
        tw_test::write_file(target, "old and longer than the new");
        const ReplaceOptions options{.temporary = naming};
        ASSERT_TRUE(replace_file_contents(target, "new", options));
        EXPECT_EQ(tw_test::read_file(target), "new");
        ASSERT_TRUE(replace_file_contents(target, "", options));
        EXPECT_EQ(tw_test::read_file(target), "");
        EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"a.json"});
    }
}

TEST(FileReplace, CreatesMissingFolders) {
    tw_test::TempDir dir;
    const fs::path target = dir / "x" / "y" / "a.json";
    ASSERT_TRUE(replace_file_contents(target, "{}"));
    EXPECT_EQ(tw_test::read_file(target), "{}");
    EXPECT_EQ(names_in(target.parent_path()), std::set<std::string>{"a.json"});
}

// Tests run as root, for whom permissions block nothing, so each failure comes from a folder
// or file standing where the writer needs to put something.
TEST(FileReplace, FailedStepKeepsTheOldFileAndIsReported) {
    struct Case {
        const char* name;
        void (*arrange)(const fs::path& folder);
        ReplaceStep step;
        int error;  // 0: any
        fs::path kept;  // relative to the folder; holds "old" afterwards
        std::set<std::string> names;  // the folder's entries afterwards
    };
    const Case cases[] = {
        {"folder in the way of the temporary",
         [](const fs::path& f) { fs::create_directories(f / "a.json.tmp" / "x"); }, ReplaceStep::OpenTemporary, EISDIR,
         "a.json", {"a.json", "a.json.tmp"}},
        {"folder in the way of the target",
         [](const fs::path& f) {
             fs::remove(f / "a.json");
             tw_test::write_file(f / "a.json" / "keep", "old");
         },
         ReplaceStep::Rename, EISDIR, "a.json/keep", {"a.json"}},
        {"file in the way of the folder",
         [](const fs::path& f) {
             fs::remove(f / "a.json");
             tw_test::write_file(f / "sub", "old");
         },
         ReplaceStep::CreateFolder, 0, "sub", {"sub"}},
    };
    for (const Case& c : cases) {
        for (TemporaryName naming : kNamings) {
            // A folder in the way of a per-writer name cannot be arranged: the name is new each time.
            if (c.step == ReplaceStep::OpenTemporary && naming != TemporaryName::Fixed) continue;
            SCOPED_TRACE(std::string(c.name) + " / naming " + std::to_string(static_cast<int>(naming)));
            tw_test::TempDir dir;
            tw_test::write_file(dir / "a.json", "old");
            c.arrange(dir.path());
            const fs::path target = c.step == ReplaceStep::CreateFolder ? dir / "sub" / "a.json" : dir / "a.json";
            auto r = replace_file_contents(target, "new", {.temporary = naming});
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().step, c.step);
            EXPECT_NE(r.error().error.value(), 0);
            if (c.error) {
                EXPECT_EQ(r.error().error.value(), c.error) << r.error().error.message();
            }
            EXPECT_EQ(tw_test::read_file(dir / c.kept), "old");
            EXPECT_EQ(names_in(dir.path()), c.names);
        }
    }
}

TEST(FileReplace, TemporaryStaysOnFailureWhenAskedFor) {
    tw_test::TempDir dir;
    tw_test::write_file(dir / "a.json" / "keep", "old");
    auto r = replace_file_contents(dir / "a.json", "new",
                                   {.temporary = TemporaryName::Fixed, .keep_temporary_on_failure = true});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().step, ReplaceStep::Rename);
    EXPECT_EQ(tw_test::read_file(dir / "a.json" / "keep"), "old");
    EXPECT_EQ(tw_test::read_file(dir / "a.json.tmp"), "new");
}

TEST(FileReplace, ConcurrentWritersNeverShareATemporary) {
    tw_test::TempDir dir;
    const fs::path target = dir / "a.json";
    const std::set<std::string> contents{std::string(5000, 'a'), std::string(7000, 'b'), std::string(9000, 'c')};
    std::vector<std::jthread> writers;
    std::atomic<int> failures{0};
    for (const std::string& content : contents)
        writers.emplace_back([&, content] {
            for (int i = 0; i < 30; ++i)
                if (!replace_file_contents(target, content)) ++failures;
        });
    writers.clear();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(contents.contains(tw_test::read_file(target)));
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"a.json"});
}

}  // namespace
