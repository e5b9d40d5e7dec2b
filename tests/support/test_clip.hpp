#pragma once
// Moving test pictures made by mpv's own encoder from its lavfi sources, for tests that play,
// scan or show a real video file.
//
//   ASSERT_TRUE(tw_test::make_test_clip(dir / "clip.webm", {.encoder = {"--ovc=libvpx", "--of=webm"}}));
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tw_test {

struct ClipOptions {
    std::string source = "testsrc";  // the lavfi source: "testsrc", "testsrc2", ...
    int seconds = 6;
    std::string size = "320x240";
    int rate = 25;
    // Encoder options after the source, e.g. {"--ovc=libvpx", "--of=webm"}, {"--ovcopts=g=5"}.
    std::vector<std::string> encoder;
    std::filesystem::path mpv = "/usr/bin/mpv";
    int timeout_ms = 60000;  // generous: the machine is often loaded
};

// Encodes the clip into `out` (its folder is made), reading no user configuration; fails with
// mpv's status when it did not end well or left no file.
::testing::AssertionResult make_test_clip(const std::filesystem::path& out, const ClipOptions& options = {});

}  // namespace tw_test
