/*
 * Runs mpv as a child process whose input is a synthetic lavfi picture, then turns its exit status
 * and the resulting file into a gtest assertion result.
 */
#include "tests/support/test_clip.hpp"

#include <system_error>

#include <fmt/format.h>

#include "tests/support/xvfb.hpp"

namespace tw_test {

::testing::AssertionResult make_test_clip(const std::filesystem::path& out, const ClipOptions& options) {
    std::error_code ec;
    std::filesystem::create_directories(out.parent_path(), ec);
    std::vector<std::string> argv{
        options.mpv.string(), "--no-config", "--really-quiet",
        fmt::format("av://lavfi:{}=duration={}:size={}:rate={}", options.source, options.seconds, options.size,
                    options.rate)};
    argv.insert(argv.end(), options.encoder.begin(), options.encoder.end());
    argv.push_back("--o=" + out.string());
    ChildProcess encoder(argv);
    int status = encoder.wait(options.timeout_ms);
    if (status != 0)
        return ::testing::AssertionFailure()
               << "mpv could not encode " << out << (status == -1000 ? ": timed out" : fmt::format(": status {}", status));
    // For a missing file this overload returns the largest uintmax_t, not 0, and sets `ec`, so
    // both tests are needed: the size catches an empty clip, `ec` an absent one.
    if (std::filesystem::file_size(out, ec) == 0 || ec)
        return ::testing::AssertionFailure() << "mpv left no clip at " << out;
    return ::testing::AssertionSuccess();
}

}  // namespace tw_test
