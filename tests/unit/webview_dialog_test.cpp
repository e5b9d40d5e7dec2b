/*
 * Runs the webview file and folder pickers against a fake dialog program, so no window opens and
 * the exact command line can be checked. The fixture puts the answer, the exit status and a log
 * path into the environment, then points the options at the fake program. A picker call runs it,
 * and the test compares the returned paths with the scripted answer and the logged arguments with
 * the expected list. The fixture must be built before the picker is called.
 */
#include "platform/webview/dialog.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "tests/support/temp_home.hpp"

namespace {

struct FakeZenity {
    tw_test::TempDir dir;
    webview::dialog::Options options;
    FakeZenity(const char* answer, const char* status) {
        setenv("FAKE_ZENITY_LOG", (dir / "args").c_str(), 1);
        setenv("FAKE_ZENITY_ANSWER", answer, 1);
        setenv("FAKE_ZENITY_STATUS", status, 1);
        options.program = tw_test::build_dir() / "tests/programs/webview_fake_zenity";
    }
    std::vector<std::string> args() const {
        std::vector<std::string> out;
        auto text = tw_test::read_file(dir / "args");
        // Each logged argument ends with the byte 0x1e, not a line break, because an argument such
        // as "--separator=\n" holds a line break itself.
        for (std::size_t at = 0, end; (end = text.find('\x1e', at)) != std::string::npos; at = end + 1)
            out.push_back(text.substr(at, end - at));
        return out;
    }
};

TEST(WebviewDialog, FilePickerPassesAnArgumentVectorAndReturnsThePaths) {
    FakeZenity z("/home/u/a b.mp4\n/home/u/$(x).webm\n", "0");
    z.options.title = "选择视频; rm -rf ~";
    z.options.filters = {{"Videos", {"mp4", "webm"}}, {"", {"*"}}};
    z.options.multiple = true;
    z.options.directory = "/home/u";
    auto r = webview::dialog::pick_files(z.options);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(*r);
    EXPECT_EQ(**r, (std::vector<std::filesystem::path>{"/home/u/a b.mp4", "/home/u/$(x).webm"}));
    EXPECT_EQ(z.args(), (std::vector<std::string>{"--file-selection", "--title=选择视频; rm -rf ~", "--multiple",
                                                  "--separator=\n", "--filename=/home/u/",
                                                  "--file-filter=Videos | *.mp4 *.webm", "--file-filter=*"}));
}

TEST(WebviewDialog, CancelGivesNoResultAndFailuresAreErrors) {
    {
        FakeZenity z("", "1");
        auto r = webview::dialog::pick_folder(z.options);
        // The outer result tells error from success, the inner one choice from cancel: status 1 is
        // a success without a value.
        ASSERT_TRUE(r);
        EXPECT_FALSE(*r);
        EXPECT_EQ(z.args(), (std::vector<std::string>{"--file-selection", "--directory"}));
    }
    {
        FakeZenity z("", "5");
        EXPECT_FALSE(webview::dialog::pick_file(z.options));
    }
    webview::dialog::Options missing;
    missing.program = "/nonexistent/zenity";
    EXPECT_FALSE(webview::dialog::pick_file(missing));
}

}  // namespace
