// An mpv core over the libmpv double: its options in order, the failures that release it,
// the log pump and the teardown, and the guarded calls of the player.
#include <future>

#include <gtest/gtest.h>

#include "core/libmpv/core.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/unit/libmpv_double_control.hpp"

namespace lm = wallpaper_core::libmpv;
using base::log::Level;

namespace {

// double_ is constructed before SetUp, so the double is open and its records are cleared before
// load_libmpv opens the same file. Tests that succeed in making a core end with terminates(),
// which keeps a pump thread from running into the next test.
class LibmpvCoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto api = lm::load_libmpv(tw_test::libmpv_double_path());
        ASSERT_TRUE(api) << api.error().message();
        api_ = *api;
    }
    // A core made the way a launch makes it, in a cell as the player keeps it.
    lm::HandleCell make_cell() {
        auto core = lm::create_libmpv_handle(*api_, 0x10, 30, false, false);
        // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
        // On failure the cell holds nullptr and the test is already marked as failed.
        EXPECT_TRUE(core) << core.error().message();
        return std::make_shared<lm::LibmpvHandleCell>(api_, core ? *core : nullptr);
    }
    // Runs the teardown on a thread of its own; false when it does not return in time.
    static bool terminates(lm::LibmpvHandleCell& cell) {
        // The lambda borrows cell; a future from std::async waits for its thread when destroyed,
        // so the borrow ends before the caller can drop the cell.
        auto done = std::async(std::launch::async, [&] { lm::terminate_libmpv_core(cell); });
        return done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    }

    tw_test::LibmpvDouble double_;
    const lm::LibmpvApi* api_ = nullptr;
};

// Arguments of one launch, followed by the texts expected for the options derived from them.
struct OptionCase {
    std::uint64_t window;
    std::uint32_t volume;
    bool hwdec, panscan;
    std::string wid, hwdec_text, panscan_text, volume_text;
};

TEST_F(LibmpvCoreTest, CreationSetsTheOptionsInOrderThenStartsThePump) {
    for (const auto& c : std::vector<OptionCase>{
             {0x10, 0, false, true, "16", "no", "1.0", "0"},
             {0x1'0000'0010, 100, true, false, "16", "auto-safe", "0.0", "100"},  // wid: the low 32 bits
             {0xFFFF'FFFF, 250, false, false, "4294967295", "no", "0.0", "250"},  // volume unchanged
         }) {
        // Clears the calls of the previous case, including its teardown, so the record starts at
        // mpv_create.
        double_.reset();
        auto core = lm::create_libmpv_handle(*api_, c.window, c.volume, c.hwdec, c.panscan);
        ASSERT_TRUE(core) << core.error().message();
        // The options stand between mpv_create and mpv_initialize because libmpv reads some of
        // them, such as config, during initialisation. The pump's client comes after that and asks
        // for messages from warn upward.
        const std::vector<tw_test::Call> expected = {
            {"mpv_create"},
            {"mpv_set_option_string", "wid", c.wid},
            {"mpv_set_option_string", "hwdec", c.hwdec_text},
            {"mpv_set_option_string", "panscan", c.panscan_text},
            {"mpv_set_option_string", "keepaspect", "yes"},
            {"mpv_set_option_string", "volume", c.volume_text},
            {"mpv_set_option_string", "loop-file", "inf"},
            {"mpv_set_option_string", "stop-screensaver", "no"},
            {"mpv_set_option_string", "input-default-bindings", "no"},
            {"mpv_set_option_string", "input-vo-keyboard", "no"},
            {"mpv_set_option_string", "osc", "no"},
            {"mpv_set_option_string", "osd-level", "0"},
            {"mpv_set_option_string", "config", "no"},
            {"mpv_set_option_string", "vo", "gpu,x11"},
            {"mpv_set_option_string", "gpu-context", "x11egl"},
            {"mpv_initialize"},
            {"mpv_create_client", "tirvane-pump"},
            {"mpv_request_log_messages", "warn"},
        };
        auto calls = double_.calls();
        // The pump thread may already be waiting; its waits are not recorded.
        ASSERT_GE(calls.size(), expected.size());
        // Compares the first 18 calls; the size check above keeps begin() + 18 inside the vector.
        EXPECT_EQ(std::vector<tw_test::Call>(calls.begin(), calls.begin() + expected.size()), expected);
        // The cell takes the raw handle over so that the teardown can release it before the next
        // case resets the records.
        lm::LibmpvHandleCell cell(api_, *core);
        EXPECT_TRUE(terminates(cell));
    }
}

TEST_F(LibmpvCoreTest, ARefusedOptionReleasesTheCoreAndStops) {
    // keepaspect is the fourth option, so four option calls are recorded, the refused one
    // included, and mpv_initialize is not reached.
    double_.set("fail_option", "keepaspect");
    auto core = lm::create_libmpv_handle(*api_, 1, 10, false, false);
    ASSERT_FALSE(core);
    EXPECT_EQ(core.error().message(), "set option keepaspect=yes 失败: option not found");
    auto names = double_.names();
    EXPECT_EQ(names.back(), "mpv_terminate_destroy");
    EXPECT_EQ(double_.calls_of("mpv_set_option_string").size(), 4u);
    EXPECT_TRUE(double_.calls_of("mpv_initialize").empty());
    EXPECT_EQ(double_.counter("live_cores"), 0);
}

TEST_F(LibmpvCoreTest, CreateAndInitialiseFailures) {
    double_.set("create_null", "1");
    auto none = lm::create_libmpv_handle(*api_, 1, 10, false, false);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "mpv_create 失败");
    // With no handle there is nothing to release, so mpv_create stays the sole call.
    EXPECT_EQ(double_.names(), std::vector<std::string>{"mpv_create"});

    // Also clears create_null; otherwise the next creation would fail at its first step again.
    double_.reset();
    double_.set("fail_initialize", "1");
    auto uninit = lm::create_libmpv_handle(*api_, 1, 10, false, false);
    ASSERT_FALSE(uninit);
    EXPECT_EQ(uninit.error().message(), "mpv_initialize 失败: invalid parameter");
    EXPECT_EQ(double_.names().back(), "mpv_terminate_destroy");
    EXPECT_TRUE(double_.calls_of("mpv_create_client").empty());
    EXPECT_EQ(double_.counter("live_cores"), 0);
}

// A missing pump costs the mpv log but not playback: the cell is filled, one warning is logged and
// property writes still succeed.
TEST_F(LibmpvCoreTest, WithoutAPumpClientTheCoreWorksOnAndAWarningIsLogged) {
    tw_test::LogCapture logs;
    double_.set("client_null", "1");
    auto cell = make_cell();
    ASSERT_FALSE(cell->empty());
    auto records = logs.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, Level::Warn);
    EXPECT_EQ(records[0].target, "wallpaper_core::libmpv");
    EXPECT_EQ(records[0].message, "libmpv 事件泵句柄创建失败，mpv 日志不可用");
    EXPECT_TRUE(double_.calls_of("mpv_request_log_messages").empty());
    EXPECT_TRUE(lm::set_libmpv_property(*cell, "pause", "yes"));
    EXPECT_TRUE(terminates(*cell));
}

TEST_F(LibmpvCoreTest, APumpThreadThatCannotStartGivesItsClientBack) {
    // Arms a failure for the next start of a pump thread, so it must come before the core is made.
    lm::testing::fail_next_pump_thread_start();
    auto cell = make_cell();
    // The client is destroyed at once; otherwise the teardown would wait for it for ever.
    EXPECT_EQ(double_.counter("live_clients"), 0);
    // One mpv_destroy for the client, while the core stays alive until terminates() releases it.
    EXPECT_EQ(double_.calls_of("mpv_destroy").size(), 1u);
    EXPECT_TRUE(terminates(*cell));
    EXPECT_EQ(double_.counter("live_cores"), 0);
}

TEST_F(LibmpvCoreTest, ThePumpLogsMpvMessagesAtTheirLevel) {
    tw_test::LogCapture logs;
    auto cell = make_cell();
    struct Case {
        int mpv_level;
        const char* level_name;
        const char* text;
        Level logged;
        std::string message;
    };
    // Trailing white space is cut, so "\xFF \r\n" loses its last three characters, and the bad
    // byte becomes U+FFFD. The prefix goes into brackets. An info message that arrives is logged
    // too, although the pump requests "warn".
    const std::vector<Case> cases = {
        {30, "warn", "Option x is deprecated\n", Level::Warn, "libmpv [vo/gpu] Option x is deprecated"},
        {20, "error", "cannot open file \xFF \r\n", Level::Error, "libmpv [vo/gpu] cannot open file \xEF\xBF\xBD"},
        {10, "fatal", "out of memory\n", Level::Error, "libmpv [vo/gpu] out of memory"},  // fatal is an error
        {40, "info", "Playing: x\n", Level::Info, "libmpv [vo/gpu] Playing: x"},
    };
    for (const auto& c : cases) double_.emit_log("vo/gpu", c.level_name, c.mpv_level, c.text);
    // Messages are logged on the pump thread, so the test polls. A single pump reads them in turn,
    // which lets records[i] be matched with cases[i].
    ASSERT_TRUE(tw_test::eventually([&] { return logs.records().size() >= cases.size(); }));
    auto records = logs.records();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(records[i].message, cases[i].message);
        EXPECT_EQ(records[i].level, cases[i].logged) << records[i].message;
        EXPECT_EQ(records[i].target, "wallpaper_core::libmpv");
    }
    EXPECT_TRUE(terminates(*cell));
}

TEST_F(LibmpvCoreTest, TheTeardownEndsThePumpAndRunsOncePerCore) {
    auto cell = make_cell();
    ASSERT_EQ(double_.counter("live_clients"), 1);
    EXPECT_TRUE(terminates(*cell));
    // The second run finds the cell empty and does not terminate again, which keeps the counter at
    // 1.
    EXPECT_TRUE(terminates(*cell));
    EXPECT_TRUE(cell->empty());
    EXPECT_EQ(double_.counter("terminate"), 1);
    EXPECT_EQ(double_.counter("live_clients"), 0);  // the pump destroyed its client on shutdown
    EXPECT_EQ(double_.counter("after_destroy"), 0);
    auto names = double_.names();
    auto terminate = std::find(names.begin(), names.end(), "mpv_terminate_destroy");
    ASSERT_NE(terminate, names.end());
    // Searching from the terminate call onward proves the order: the pump destroys its client
    // after the shutdown has begun, not before.
    EXPECT_NE(std::find(terminate, names.end(), "mpv_destroy"), names.end());
}

TEST_F(LibmpvCoreTest, GuardedCallsOnAnEmptyCellAnswerEngineGone) {
    auto cell = make_cell();
    ASSERT_TRUE(terminates(*cell));
    // Empties the record so that the last check can demand that nothing at all was called.
    double_.reset();
    // The list runs the three calls before the first check; each hands back the same error in
    // place of using a null handle.
    for (auto status : {lm::set_libmpv_property(*cell, "pause", "yes"), lm::libmpv_command(*cell, {"loadfile", "a"}),
                        lm::set_libmpv_overlay(*cell, "none", "")}) {
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().message(), "引擎已退出");
    }
    EXPECT_EQ(lm::get_libmpv_property(*cell, "mpv-version"), std::nullopt);
    EXPECT_TRUE(double_.calls().empty());  // nothing reached the library
}

TEST_F(LibmpvCoreTest, GuardedCallsPassTheirArgumentsAndReportRefusals) {
    auto cell = make_cell();
    double_.reset();

    ASSERT_TRUE(lm::set_libmpv_property(*cell, "volume", "35"));
    ASSERT_TRUE(lm::libmpv_command(*cell, {"loadfile", "/v/a b.mp4", "replace"}));
    ASSERT_TRUE(lm::set_libmpv_overlay(*cell, "ass-events", "{\\an9}12:00:00"));
    // A path with a space stays one argument, and the overlay text keeps its backslash.
    EXPECT_EQ(double_.calls(), (std::vector<tw_test::Call>{
                                   {"mpv_set_property_string", "volume", "35"},
                                   {"mpv_command", "loadfile", "/v/a b.mp4", "replace"},
                                   {"mpv_command_node", "osd-overlay", "1", "ass-events", "{\\an9}12:00:00"},
                               }));

    double_.set("fail_property", "pause");
    auto set = lm::set_libmpv_property(*cell, "pause", "yes");
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().message(), "set pause=yes 失败: property unavailable");

    double_.set("fail_command", "1");
    auto cmd = lm::libmpv_command(*cell, {"loadfile", "C:\\v\\\"q\".mp4", "replace"});
    ASSERT_FALSE(cmd);
    // The command is shown as a quoted list in which backslash and quote are escaped: C:\v\"q".mp4
    // reads C:\\v\\\"q\".mp4.
    EXPECT_EQ(cmd.error().message(), R"(command ["loadfile", "C:\\v\\\"q\".mp4", "replace"] 失败: error running command)");

    double_.set("fail_command_node", "1");
    auto overlay = lm::set_libmpv_overlay(*cell, "none", "");
    ASSERT_FALSE(overlay);
    EXPECT_EQ(overlay.error().message(), "osd-overlay 失败: error running command");
    EXPECT_TRUE(terminates(*cell));
}

TEST_F(LibmpvCoreTest, PropertyReadsCopyAndFreeTheLibrarysString) {
    auto cell = make_cell();
    double_.reset();
    double_.set("property:time-pos", "12.5\xFF");
    EXPECT_EQ(lm::get_libmpv_property(*cell, "time-pos"), std::optional<std::string>("12.5\xEF\xBF\xBD"));
    // No value was set for duration, so the read finds none. Hence no second mpv_free in the
    // expected calls: a string is freed after it is copied, while a null leaves nothing to free.
    EXPECT_EQ(lm::get_libmpv_property(*cell, "duration"), std::nullopt);
    EXPECT_EQ(double_.names(), (std::vector<std::string>{"mpv_get_property_string", "mpv_free",
                                                         "mpv_get_property_string"}));
    EXPECT_TRUE(terminates(*cell));
}

TEST(LibmpvNumbers, ShortestDecimalWithoutExponent) {
    const std::vector<std::pair<double, std::string>> cases = {
        {1.0, "1"},   {0.0, "0"},     {0.5, "0.5"}, {37.25, "37.25"},
        {100, "100"}, {0.1, "0.1"},   {50.0, "50"}, {1e21, "1000000000000000000000"},
        {-2.5, "-2.5"}, {1e-7, "0.0000001"},
    };
    // Whole numbers carry no ".0", unlike the JSON text, and neither 1e21 nor 1e-7 falls back to
    // an exponent.
    for (const auto& [v, text] : cases) EXPECT_EQ(lm::decimal_text(v), text) << v;
}

}  // namespace
