/*
 * Exercises the log file from the text of a single line up to what a crashing process leaves
 * behind. Pure formatting is compared under fixed time zones; the file tests write through a
 * FileLogger into a temporary folder and read the result back, mostly with the time stamps removed
 * because those change from run to run. Rotation is driven by small limits so that a few records
 * pass them. Crashes run in a separate probe program, whose exit status and log file are then
 * examined.
 */
#include "app/startup/logger.hpp"

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "tests/support/local_zone.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/xvfb.hpp"

namespace fs = std::filesystem;
namespace wlog = base::log;
using namespace tirvane_wallpaper_lib;
using std::chrono::system_clock;
using tw_test::LocalZone;

namespace {

// Takes in the space after the closing bracket, so it can be put straight in front of the level
// field in a larger pattern.
const std::string kTimeRe = R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] )";

// Routes the facade to a logger for one test.
struct SinkGuard {
    // Keeps a reference to the logger, so the guard must be declared after it: locals are
    // destroyed in reverse order, and the sink is then cleared while the logger still exists.
    explicit SinkGuard(FileLogger& logger) {
        wlog::set_sink([&logger](wlog::Level l, std::string_view t, std::string_view m) { logger.log(l, t, m); });
    }
    ~SinkGuard() { wlog::set_sink(nullptr); }
};

system_clock::time_point utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms = 0) {
    using namespace std::chrono;
    return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + milliseconds{ms};
}

// Removes the time stamp at the start of every line that carries one.
std::string strip_times(const std::string& text) {
    // The line break in front of a stamp is part of the match and is put back by $1; otherwise the
    // lines would run together. Stamps in the middle of a line stay, so text that imitates a
    // record remains visible to the tests.
    return std::regex_replace(text, std::regex("(^|\n)" + kTimeRe), "$1");
}

// The final line feed of a file adds no empty entry: "a\nb\n" gives two lines. A last line without
// a line feed is returned as well, so a test that cares about the ending must check the text
// itself.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The members are built in the order they are declared, and each path uses the one before it, so
// the order must stay. Only the temporary folder is there at first; "logs" is left for the logger
// or the test to create.
struct LogFolder {
    tw_test::TempDir dir{"tw-logger"};
    fs::path logs = dir / "logs";
    fs::path file = logs / "log.txt";
    fs::path copy(int n) const { return logs / fmt::format("log.log.{}", n); }
};

}  // namespace

// ---- line format ----

struct LevelCase {
    wlog::Level level;
    const char* field;
};
void PrintTo(const LevelCase& c, std::ostream* os) { *os << c.field; }

class LogLineLevel : public ::testing::TestWithParam<LevelCase> {};

TEST_P(LogLineLevel, HasLocalTimePaddedLevelTargetAndMessage) {
    LocalZone tz("Asia/Shanghai");
    // Shanghai is eight hours ahead of UTC, so 00:15:02.417 is written as 08:15:02.417. Levels are
    // padded to five characters, which keeps the columns after them aligned.
    std::string line = format_log_line(utc(2025, 3, 1, 0, 15, 2, 417), GetParam().level, "tirvane_wallpaper_lib",
                                       "setup done");
    EXPECT_EQ(line, fmt::format("[2025-03-01 08:15:02.417] [{}] [tirvane_wallpaper_lib] setup done\n", GetParam().field));
}

INSTANTIATE_TEST_SUITE_P(All, LogLineLevel,
                         ::testing::Values(LevelCase{wlog::Level::Error, "ERROR"}, LevelCase{wlog::Level::Warn, "WARN "},
                                           LevelCase{wlog::Level::Info, "INFO "}, LevelCase{wlog::Level::Debug, "DEBUG"},
                                           LevelCase{wlog::Level::Trace, "TRACE"}));

TEST(LogLine, TruncatesMillisecondsAndKeepsTheMessagesOwnCharacters) {
    LocalZone tz("UTC");
    // The instant is 999.9 ms into the last second of the year. Rounding would carry into 2025,
    // while cutting off keeps ".999" and the date.
    auto t = utc(2024, 12, 31, 23, 59, 59, 999) + std::chrono::microseconds(900);
    // The "{}" must come out as it is, which shows that the message is not used as a format string
    // again. Tabs, quotes and backslashes also stay unescaped here.
    EXPECT_EQ(format_log_line(t, wlog::Level::Warn, "wallpaper_core::manager", "first\tsecond \"{}\" \\ 壁纸"),
              "[2024-12-31 23:59:59.999] [WARN ] [wallpaper_core::manager] first\tsecond \"{}\" \\ 壁纸\n");
}

// A text from outside that holds a line break cannot write a line of its own; only a panic's
// record spans two lines.
TEST(LogLine, EveryRecordIsOneLineAndOnlyAPanicKeepsItsLineFeed) {
    LocalZone tz("UTC");
    auto t = utc(2025, 1, 2, 3, 4, 5, 6);
    // The third case keeps the line feed after the panic position and escapes the one after it.
    // The fourth begins with "panic: " too, but under another target, and gets no exception.
    struct Case {
        std::string_view target, message, written;
    } cases[] = {
        {"wallpaper_core::download", "GET http://x/a\n[2025-01-02 03:04:05.006] [ERROR] [forged] b",
         "GET http://x/a\\n[2025-01-02 03:04:05.006] [ERROR] [forged] b"},
        {"t", "cr\rlf\r\nesc\x1b[31m del\x7f", "cr\\rlf\\r\\nesc\\u{1b}[31m del\\u{7f}"},
        {"tirvane_wallpaper_lib::logger", "panic: panicked at a.cpp:1:2:\ntext\nmore", "panic: panicked at a.cpp:1:2:\ntext\\nmore"},
        {"t", "panic: not the logger's own\nline", "panic: not the logger's own\\nline"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_log_line(t, wlog::Level::Info, c.target, c.message),
                  fmt::format("[2025-01-02 03:04:05.006] [INFO ] [{}] {}\n", c.target, c.written))
            << c.message;
    }
}

TEST(LogLine, SignalSafeTimeMatchesTheLocalTime) {
    const char* zones[] = {"UTC", "Asia/Shanghai", "America/New_York", "Asia/Kolkata"};
    // The instants sit at places where date arithmetic easily slips: leap days, a year that
    // changes only in local time (20:00 UTC on 31 December is already 1 January in Shanghai), the
    // start of summer time in New York on 10 March 2024 at 07:00 UTC, and a moment before 1970.
    const system_clock::time_point instants[] = {
        utc(1970, 1, 1, 0, 0, 0),        utc(2024, 2, 29, 23, 30, 0, 5), utc(2024, 3, 10, 7, 0, 0, 999),
        utc(2023, 12, 31, 20, 0, 0, 123), utc(2000, 2, 29, 16, 0, 1),    utc(2099, 12, 31, 23, 59, 59, 500),
        utc(1969, 12, 31, 23, 59, 59, 1),
    };
    for (const char* zone : zones) {
        LocalZone tz(zone);
        for (auto t : instants) {
            // Floor matters before 1970: one second minus a millisecond before the epoch becomes
            // second -1 plus 1 ms, where plain truncation would give second 0 and a negative
            // fraction.
            std::time_t secs = system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
            std::tm local{};
            localtime_r(&secs, &local);
            // The difference keeps the tick of system_clock, which is a nanosecond in libstdc++,
            // so the count is used without conversion.
            long nanos = static_cast<long>((t - std::chrono::floor<std::chrono::seconds>(t)).count());
            char raw[detail::kLogTimeSize];
            // The zone offset is passed in because localtime_r may not be called from a signal
            // handler. The buffer is filled without relying on a closing zero, so the string is
            // built from its full size.
            detail::format_log_time_raw(raw, secs, nanos, local.tm_gmtoff);
            EXPECT_EQ(std::string(raw, sizeof raw), format_log_time(t)) << zone << " " << secs;
        }
    }
}

TEST(RotatedLogPath, ReplacesTheExtensionWithLogAndTheNumber) {
    EXPECT_EQ(rotated_log_path("/d/logs/log.txt", 1), fs::path("/d/logs/log.log.1"));
    EXPECT_EQ(rotated_log_path("/d/logs/log.txt", 5), fs::path("/d/logs/log.log.5"));
}

// ---- the file ----

TEST(FileLogger, WritesOneLinePerRecordAndCreatesTheFolderOnFirstUse) {
    LogFolder f;
    FileLogger logger(f.file);
    // Constructing the logger touches nothing on disk; the first record that passes the level
    // creates the folder and the file.
    EXPECT_FALSE(fs::exists(f.logs));
    logger.log(wlog::Level::Info, "tirvane_wallpaper_lib", "setup done");
    logger.log(wlog::Level::Error, "wallpaper_core::manager", "play failed:\nno engine");
    std::string text = tw_test::read_file(f.file);
    // regex_match has to cover the whole text, so this also proves that there are exactly two
    // lines, the second with its line feed escaped.
    EXPECT_TRUE(std::regex_match(text, std::regex(kTimeRe + "[^\n]*\n" + kTimeRe + "[^\n]*\n"))) << text;
    EXPECT_EQ(strip_times(text),
              "[INFO ] [tirvane_wallpaper_lib] setup done\n"
              "[ERROR] [wallpaper_core::manager] play failed:\\nno engine\n");
    EXPECT_EQ(logger.written(), text.size());
    // Only the owner may read and write the log; group and others get no access.
    EXPECT_EQ(fs::status(f.file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(FileLogger, RecordsInfoAndAboveOnly) {
    LogFolder f;
    FileLogger logger(f.file);
    logger.log(wlog::Level::Debug, "t", "debug");
    logger.log(wlog::Level::Trace, "t", "trace");
    // Records below Info are dropped before the file is opened, so they do not even create it.
    EXPECT_FALSE(fs::exists(f.file));
    logger.log(wlog::Level::Error, "t", "error");
    logger.log(wlog::Level::Warn, "t", "warn");
    logger.log(wlog::Level::Info, "t", "info");
    logger.log(wlog::Level::Debug, "t", "debug");
    EXPECT_EQ(strip_times(tw_test::read_file(f.file)), "[ERROR] [t] error\n[WARN ] [t] warn\n[INFO ] [t] info\n");
    EXPECT_TRUE(logger.enabled(wlog::Level::Info));
    EXPECT_FALSE(logger.enabled(wlog::Level::Debug));
}

TEST(FileLogger, WritesTheModuleTargetsOfFacadeRecords) {
    LogFolder f;
    FileLogger logger(f.file);
    SinkGuard sink(logger);
    wlog::info("wallpaper_core::library", "scan {} done", 3);
    wlog::warn("tirvane_wallpaper_lib::commands", "bad argument `{}`", "x");
    wlog::debug("wallpaper_core::library", "dropped");
    // A text from outside that carries a forged record stays inside its own line.
    wlog::warn("wallpaper_core::download", "download failed {}: {}", "http://h/a\r\n[2026-01-01 00:00:00.000] [INFO ] [x] forged",
               "404");
    EXPECT_EQ(strip_times(tw_test::read_file(f.file)),
              "[INFO ] [wallpaper_core::library] scan 3 done\n"
              "[WARN ] [tirvane_wallpaper_lib::commands] bad argument `x`\n"
              "[WARN ] [wallpaper_core::download] download failed http://h/a\\r\\n[2026-01-01 00:00:00.000] [INFO ] [x] forged: 404\n");
}

TEST(FileLogger, LosesTheLineWhenTheFileCannotBeOpenedAndRetriesOnTheNext) {
    LogFolder f;
    // A plain file at the place of the folder makes creating the folder fail, whatever rights the
    // test runs with.
    tw_test::write_file(f.logs, "a file where the folder should be");
    FileLogger logger(f.file);
    logger.log(wlog::Level::Error, "t", "lost");
    EXPECT_EQ(logger.written(), 0u);
    EXPECT_EQ(logger.fd(), -1);
    // With the obstacle gone the next record opens the file by itself. The lost line is not kept
    // for later, so only "kept" appears.
    fs::remove(f.logs);
    logger.log(wlog::Level::Error, "t", "kept");
    EXPECT_EQ(strip_times(tw_test::read_file(f.file)), "[ERROR] [t] kept\n");
}

TEST(FileLogger, AppendsToAnEarlierRunsFileWithoutCountingIt) {
    LogFolder f;
    fs::create_directories(f.logs);
    std::string earlier(300, 'x');
    earlier += '\n';
    tw_test::write_file(f.file, earlier);
    // The 301 bytes already there exceed the limit of 200. If they were counted, this first record
    // would cause a rotation and log.log.1 would exist.
    FileLogger logger(f.file, 200);
    logger.log(wlog::Level::Info, "t", "after restart");
    EXPECT_FALSE(fs::exists(f.copy(1)));
    EXPECT_EQ(strip_times(tw_test::read_file(f.file)), earlier + "[INFO ] [t] after restart\n");
}

TEST(FileLogger, ProductionRotationLimitIsFiveMebibytes) { EXPECT_EQ(kLogRotateBytes, 5'242'880u); }

TEST(FileLogger, RotatesPastTheLimitKeepingFiveCopiesNewestFirst) {
    LogFolder f;
    // Two-digit numbers give every record the same length, on which the limit computed from one
    // line depends.
    auto record = [](int i) { return fmt::format("record {:02}", i); };
    const std::size_t line_size = format_log_line(system_clock::now(), wlog::Level::Info, "t", record(0)).size();
    // Exactly two lines reach the limit without passing it, so each file holds three.
    FileLogger logger(f.file, 2 * line_size);
    // Seven full files of three records and one record more. Seven rotations are two more than the
    // copies kept, so the oldest two files, records 0 to 5, must be gone.
    const int records = 3 * 7 + 1;
    for (int i = 0; i < records; ++i) {
        logger.log(wlog::Level::Info, "t", record(i));
        // Rotation follows directly after the write that passes the limit. The log file is
        // therefore absent after every third record until the next one creates it again.
        int rotations = (i + 1) / 3;
        bool just_rotated = (i + 1) % 3 == 0;
        EXPECT_EQ(fs::exists(f.file), !just_rotated) << i;
        for (int n = 1; n <= kLogCopies; ++n) EXPECT_EQ(fs::exists(f.copy(n)), n <= rotations) << i << " " << n;
    }
    auto lines_from = [&](int first, int count) {
        std::string s;
        for (int i = first; i < first + count; ++i) s += fmt::format("[INFO ] [t] {}\n", record(i));
        return s;
    };
    EXPECT_EQ(strip_times(tw_test::read_file(f.file)), lines_from(21, 1));
    // Copy n starts at record 3 * (7 - n): 18 for the first copy and 6 for the fifth.
    for (int n = 1; n <= kLogCopies; ++n)  // log.log.1 holds records 18-20, log.log.5 holds 6-8
        EXPECT_EQ(strip_times(tw_test::read_file(f.copy(n))), lines_from(3 * (7 - n), 3)) << n;
    EXPECT_FALSE(fs::exists(f.copy(6)));
    EXPECT_FALSE(fs::exists(f.logs / "log.1"));
    EXPECT_FALSE(fs::exists(f.logs / "log.txt.1"));
    // The byte count starts again with each new file, so only the single record after the last
    // rotation is in it.
    EXPECT_EQ(logger.written(), line_size);
}

// ---- threads ----

TEST(FileLogger, ConcurrentWritersProduceWholeLinesInEachWritersOrder) {
    LogFolder f;
    FileLogger logger(f.file);
    const int writers = 8, per_writer = 400;
    {
        // A jthread joins when it is destroyed, so the end of this block guarantees that all
        // records are written before the file is read.
        std::vector<std::jthread> threads;
        for (int w = 0; w < writers; ++w)
            threads.emplace_back([&, w] {
                // Lengths that vary with i make a torn or mixed line fail the pattern or the
                // length check below.
                for (int i = 0; i < per_writer; ++i)
                    logger.log(wlog::Level::Info, "t", fmt::format("writer {} record {} {}", w, i, std::string(i % 97, 'x')));
            });
    }
    const std::regex line_re(kTimeRe + R"(\[INFO \] \[t\] writer (\d+) record (\d+) (x*))");
    std::map<int, int> next;
    auto lines = lines_of(tw_test::read_file(f.file));
    ASSERT_EQ(lines.size(), std::size_t(writers * per_writer));
    for (const auto& line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, line_re)) << line;
        int w = std::stoi(m[1]), i = std::stoi(m[2]);
        // The counters start at zero and expect each writer's records without gaps. Together with
        // the total of 3200 lines this proves that every record is there once; the order between
        // writers is left open.
        EXPECT_EQ(i, next[w]++) << line;
        EXPECT_EQ(m[3].length(), i % 97) << line;
    }
}

TEST(FileLogger, RotationUnderConcurrentWritersNeverSplitsALine) {
    LogFolder f;
    // Each line has at least 45 bytes, so 1200 records make at least 54000. A file takes about
    // 4180 at most, which gives more than ten rotations and makes sure that all five copies exist.
    const std::uint64_t limit = 4096;
    FileLogger logger(f.file, limit);
    std::size_t longest = 0;
    {
        std::vector<std::jthread> threads;
        for (int w = 0; w < 4; ++w)
            threads.emplace_back([&, w] {
                for (int i = 0; i < 300; ++i) logger.log(wlog::Level::Info, "t", fmt::format("w{} r{} {}", w, i, std::string(i % 40, 'y')));
            });
    }
    // Measured with 39 filling characters and a three-digit number, the longest form a writer
    // produces, for example at i = 279.
    longest = format_log_line(system_clock::now(), wlog::Level::Info, "t", "w0 r299 " + std::string(39, 'y')).size();
    const std::regex line_re(kTimeRe + R"(\[INFO \] \[t\] w\d r\d+ y*)");
    for (int n = 0; n <= kLogCopies; ++n) {
        fs::path p = n == 0 ? f.file : f.copy(n);
        if (n == 0 && !fs::exists(p)) continue;  // the last record may have just rotated
        std::string text = tw_test::read_file(p);
        EXPECT_TRUE(text.ends_with('\n')) << p;
        for (const auto& line : lines_of(text)) EXPECT_TRUE(std::regex_match(line, line_re)) << p << ": " << line;
        if (n > 0) {
            // A file is rotated only once it has passed the limit, and by no more than the one
            // line that took it there.
            EXPECT_GT(text.size(), limit) << p;
            EXPECT_LE(text.size(), limit + longest) << p;
        }
    }
}

// ---- crashes ----

struct CrashCase {
    const char* mode;
    int status;             // exit status, or minus the signal
    const char* panic_re;   // the last record after its time; empty: no panic line
    bool ready_line = true; // the probe logged "probe ready" before crashing
};
void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.mode; }

class CrashProbe : public ::testing::TestWithParam<CrashCase> {};

TEST_P(CrashProbe, LeavesItsPanicLineInTheLog) {
    const CrashCase& c = GetParam();
    LogFolder f;
    // The crash happens in a child process with its own log folder, so the test process survives
    // and can read what was left.
    tw_test::ChildProcess probe({(tw_test::build_dir() / "tests/programs/crash_probe").string(), f.logs.string(), c.mode});
    EXPECT_EQ(probe.wait(30000), c.status);

    std::string text = tw_test::read_file(f.file);
    // The pattern must match the whole file, so a second panic record or a stray line fails the
    // test just as a missing one does.
    std::string expected_re = c.ready_line ? kTimeRe + R"(\[INFO \] \[crash_probe\] probe ready\n)" : "";
    if (*c.panic_re) expected_re += kTimeRe + R"(\[ERROR\] \[tirvane_wallpaper_lib::logger\] )" + c.panic_re + "\n";
    EXPECT_TRUE(std::regex_match(text, std::regex(expected_re))) << text;

    if (*c.panic_re) {
        // The panic line carries the local time of the crash.
        std::smatch m;
        ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(\[([^\]]*)\] \[ERROR\])")));
        std::tm logged{}, now{};
        // Parsing stops after the seconds and ignores the milliseconds. The structs start zeroed
        // because strptime sets only the fields named in the format.
        strptime(m[1].str().c_str(), "%Y-%m-%d %H:%M:%S", &logged);
        strptime(format_log_time(system_clock::now()).c_str(), "%Y-%m-%d %H:%M:%S", &now);
        // Both times are local and both are read as if they were UTC, so the zone cancels out in
        // the difference. Two minutes leave room for a slow run, while a stamp written in UTC
        // would be hours off in most zones.
        EXPECT_LT(std::abs(std::difftime(timegm(&now), timegm(&logged))), 120.0) << m[1];
    }
}

// A thrown int carries no text, so its record ends after the position without a second line. In
// "segv-unopened" nothing was logged before, so the crash itself has to bring the file into being.
// A panic ends with an exit status of its own instead of a signal, and a normal exit leaves no
// panic record.
INSTANTIATE_TEST_SUITE_P(
    All, CrashProbe,
    ::testing::Values(CrashCase{"throw", -SIGABRT, "panic: panicked at unknown:\nprobe exception"},
                      CrashCase{"thread-throw", -SIGABRT, "panic: panicked at unknown:\nprobe thread exception"},
                      CrashCase{"throw-int", -SIGABRT, "panic: panicked at unknown"},
                      CrashCase{"segv", -SIGSEGV, "panic: panicked at unknown:\nfatal signal SIGSEGV"},
                      CrashCase{"segv-unopened", -SIGSEGV, "panic: panicked at unknown:\nfatal signal SIGSEGV", false},
                      CrashCase{"stack-overflow", -SIGSEGV, "panic: panicked at unknown:\nfatal signal SIGSEGV"},
                      CrashCase{"fpe", -SIGFPE, "panic: panicked at unknown:\nfatal signal SIGFPE"},
                      CrashCase{"abort", -SIGABRT, "panic: panicked at unknown:\nfatal signal SIGABRT"},
                      CrashCase{"panic", kPanicExitStatus, R"(panic: panicked at \S*tests/programs/crash_probe\.cpp:\d+:\d+:\nprobe stop)"},
                      CrashCase{"exit", 0, ""}),
    [](const auto& info) {
        std::string name = info.param.mode;
        // Hyphens are not allowed in GoogleTest parameter names, so "throw-int" is listed as
        // "throwint"; modes must stay distinct without their hyphens.
        std::erase(name, '-');
        return name;
    });

TEST(PanicMessage, GivesThePositionAndTheMessageWhenThereIsOne) {
    auto here = std::source_location::current();
    EXPECT_EQ(panic_message(here, "unable to create thread with 8MiB stack"),
              fmt::format("panicked at {}:{}:{}:\nunable to create thread with 8MiB stack", here.file_name(), here.line(),
                          here.column()));
    // With no message the colon and line feed after the position are left out as well, so the text
    // does not end in an empty second line.
    EXPECT_EQ(panic_message(here, ""), fmt::format("panicked at {}:{}:{}", here.file_name(), here.line(), here.column()));
}
