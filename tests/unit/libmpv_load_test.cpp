// Loading the mpv client library: the path check, the 14 look-ups in order, the retry after
// a missing export and the reuse of a filled table.
#include <fstream>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "core/libmpv/api.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/unit/libmpv_double_control.hpp"

namespace lm = wallpaper_core::libmpv;

namespace {

// The look-up order the tests demand exactly. mpv_command_node is the tenth entry, which the
// missing-export test counts on.
const std::vector<std::string> kExportOrder = {
    "mpv_create",          "mpv_initialize",          "mpv_terminate_destroy",   "mpv_destroy",
    "mpv_create_client",   "mpv_set_option_string",   "mpv_set_property_string", "mpv_get_property_string",
    "mpv_command",         "mpv_command_node",        "mpv_request_log_messages", "mpv_wait_event",
    "mpv_free",            "mpv_error_string",
};

// Records what load_libmpv opens and looks up, from an unloaded library.
class LibmpvLoadTest : public ::testing::Test {
protected:
    // The loaded table outlives a single test, so it is forgotten first. The observers may be
    // called from several threads at once, as in RacingLaunchesGetTheSameTable, hence the lock in
    // each.
    void SetUp() override {
        lm::testing::forget_loaded_libmpv();
        lm::testing::set_load_observer({
            [this](const std::filesystem::path& p) {
                std::lock_guard lock(mutex_);
                opened_.push_back(p);
            },
            [this](std::string_view name) {
                std::lock_guard lock(mutex_);
                looked_up_.emplace_back(name);
            },
        });
    }
    // The observers capture this and must be removed before the fixture is destroyed.
    void TearDown() override {
        lm::testing::set_load_observer({});
        lm::testing::forget_loaded_libmpv();
    }
    std::vector<std::filesystem::path> opened() {
        std::lock_guard lock(mutex_);
        return opened_;
    }
    // Hands the names over and leaves the list empty, so a following call sees new look-ups only.
    std::vector<std::string> take_lookups() {
        std::lock_guard lock(mutex_);
        return std::exchange(looked_up_, {});
    }
    void forget_opens() {
        std::lock_guard lock(mutex_);
        opened_.clear();
    }

    // Guards opened_ and looked_up_.
    std::mutex mutex_;
    std::vector<std::filesystem::path> opened_;
    std::vector<std::string> looked_up_;
};

TEST_F(LibmpvLoadTest, MissingPathIsReportedBeforeAnythingIsLoaded) {
    for (std::filesystem::path p : {std::filesystem::path(), std::filesystem::path("/nonexistent/libmpv-2.dll")}) {
        auto r = lm::load_libmpv(p);
        ASSERT_FALSE(r);
        // For the empty path the message ends after the colon and space.
        EXPECT_EQ(r.error().message(), "libmpv-2.dll 不存在: " + p.string());
    }
    EXPECT_TRUE(opened().empty());
    EXPECT_EQ(lm::loaded_libmpv(), nullptr);
}

TEST_F(LibmpvLoadTest, AFileThatIsNoLibraryFailsWithTheLoadersText) {
    tw_test::TempDir dir("tw-libmpv");
    auto bogus = dir / "libmpv-2.dll";
    // The temporary stream closes at the end of the statement, so the text is written out before
    // the load.
    std::ofstream(bogus) << "not a shared object";
    auto r = lm::load_libmpv(bogus);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "加载 " + bogus.string() + " 失败");
    // The outer message names the file; the dynamic loader's own text is kept as the cause, and is
    // checked merely for being there because it varies by system.
    ASSERT_NE(r.error().cause(), nullptr);
    EXPECT_FALSE(r.error().cause()->message().empty());
    EXPECT_EQ(lm::loaded_libmpv(), nullptr);
    EXPECT_TRUE(take_lookups().empty());
}

TEST_F(LibmpvLoadTest, MissingExportStopsTheLookupsAndTheNextLaunchRetries) {
    // Ten entries: the failing look-up itself is reported too.
    const std::vector<std::string> up_to_command_node(kExportOrder.begin(), kExportOrder.begin() + 10);
    // A second attempt must open the file and search from the start again, so a failed load may
    // not leave a partly filled table behind. Two attempts make the two opens checked at the end.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto r = lm::load_libmpv(tw_test::libmpv_double_no_command_node_path());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "libmpv-2.dll 缺少导出 mpv_command_node");
        // mpv_request_log_messages and the exports after it are never looked up.
        EXPECT_EQ(take_lookups(), up_to_command_node) << "attempt " << attempt;
        EXPECT_EQ(lm::loaded_libmpv(), nullptr);
    }
    EXPECT_EQ(opened().size(), 2u);
}

TEST_F(LibmpvLoadTest, TheFilledTableIsReusedWhateverThePath) {
    auto first = lm::load_libmpv(tw_test::libmpv_double_path());
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(take_lookups(), kExportOrder);
    ASSERT_EQ(opened().size(), 1u);
    // First and last entries of the look-up order stand for the filled table.
    for (auto* entry : {reinterpret_cast<void*>((*first)->mpv_create), reinterpret_cast<void*>((*first)->mpv_error_string)})
        EXPECT_NE(entry, nullptr);
    forget_opens();

    // Another library, even one that would fail, is not opened again.
    auto second = lm::load_libmpv(tw_test::libmpv_double_no_command_node_path());
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, *first);
    EXPECT_TRUE(opened().empty());
    EXPECT_TRUE(take_lookups().empty());
    EXPECT_EQ(lm::loaded_libmpv(), *first);

    // The path is still checked first.
    auto missing = lm::load_libmpv("/nonexistent/libmpv-2.dll");
    ASSERT_FALSE(missing);
    // A filled table does not hide a wrong path: the existence check fails before the reuse is
    // considered.
    EXPECT_EQ(missing.error().message(), "libmpv-2.dll 不存在: /nonexistent/libmpv-2.dll");
}

TEST_F(LibmpvLoadTest, RacingLaunchesGetTheSameTable) {
    std::vector<std::future<base::Result<const lm::LibmpvApi*>>> loads;
    // std::launch::async gives each load a thread of its own; deferred calls would run one after
    // another in get() and never race.
    for (int i = 0; i < 8; ++i)
        loads.push_back(std::async(std::launch::async, [] { return lm::load_libmpv(tw_test::libmpv_double_path()); }));
    const lm::LibmpvApi* table = nullptr;
    for (auto& f : loads) {
        auto r = f.get();
        ASSERT_TRUE(r);
        // The first result sets the standard that the others, and the table reported as loaded,
        // must equal.
        if (!table) table = *r;
        EXPECT_EQ(*r, table);
    }
    EXPECT_EQ(lm::loaded_libmpv(), table);
}

TEST(LibmpvText, InvalidUtf8IsReplaced) {
    struct Case {
        std::string in, out;
    };
    // U+FFFD in UTF-8. In the table "\xFF" and "b" are separate literals because b would be read
    // as a further hex digit.
    const std::string r = "\xEF\xBF\xBD";
    for (const auto& c : std::vector<Case>{
             {"plain", "plain"},
             {"中文 ok", "中文 ok"},
             {"a\xFF" "b", "a" + r + "b"},
             {"\xE4\xB8", r},                    // cut-off sequence: one replacement
             {"\xC0\xAF", r + r},                // overlong
             {"\xED\xA0\x80", r + r + r},        // surrogate
             {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
         })
        EXPECT_EQ(lm::lossy_utf8(c.in), c.out) << c.in;
}

}  // namespace
