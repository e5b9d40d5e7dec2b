// A page's download address that carries a line feed and a forged record: the log file keeps
// every record on one line of its own, so no line of the file is the forgery.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "app/startup/logger.hpp"
#include "app/startup/runtime.hpp"
#include "base/log.hpp"
#include "core/download/download.hpp"
#include "tests/support/app_process.hpp"
#include "tests/unit/commands_fixture.hpp"

namespace {

using namespace commands_test;
namespace dl = wallpaper_core::download;
namespace fs = std::filesystem;

const std::string kForged = "[2026-01-01 00:00:00.000] [INFO ] [x] forged";

struct SinkGuard {
    explicit SinkGuard(tw::FileLogger& logger) {
        base::log::set_sink(
            [&logger](base::log::Level l, std::string_view t, std::string_view m) { logger.log(l, t, m); });
    }
    ~SinkGuard() { base::log::set_sink(nullptr); }
};

TEST(DownloadLog, ALineFeedInTheAddressWritesNoRecordOfItsOwn) {
    CommandApp a;
    dl::DownloadManagerOptions options;
    options.notifier = [](std::vector<dl::DownloadStatus>) {};
    options.executor = tw::app_runtime().io;
    a.state->downloads = std::make_shared<dl::DownloadManager>(std::move(options));
    const fs::path file = a.dir.path() / "logs/log.txt";
    tw::FileLogger logger(file);
    SinkGuard sink(logger);
    a.start();

    // Refused as no address, after the call was logged with what the page sent.
    auto answer = a.call("download_wallpaper", boost::json::object{{"wallpaperUrl", "http://127.0.0.1:1/a.mp4\n" + kForged},
                                                                   {"meta", {{"id", "dl-1"}}}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, Json("wallpaperUrl is not an http or https address"));
    a.call("download_wallpaper", boost::json::object{{"wallpaperUrl", "http://127.0.0.1:1/b.mp4\r\n" + kForged},
                                                     {"meta", {{"id", "dl-2"}}}});

    const std::string text = tw_test::slurp(file);
    EXPECT_NE(text.find("download_wallpaper invoked: url=http://127.0.0.1:1/a.mp4\\n" + kForged + "\n"),
              std::string::npos)
        << text;
    const std::regex record(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] \[(TRACE|DEBUG|INFO |WARN |ERROR)\] \[[^\]]+\] .*)");
    std::istringstream lines(text);
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        EXPECT_TRUE(std::regex_match(line, record)) << line;
        EXPECT_FALSE(line.starts_with("[2026-01-01 00:00:00.000]")) << "a forged line: " << line;
    }
    EXPECT_GE(count, 2);
}

}  // namespace
