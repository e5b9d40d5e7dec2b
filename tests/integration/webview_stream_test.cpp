// A scheme handler streams a 200 MB media file to a page in byte ranges; memory stays flat.
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "tests/support/webview_harness.hpp"
#include "tests/support/xvfb.hpp"

namespace {

using webview::Json;

// Finds the line that starts with "VmRSS:" and reads the number after it: in "VmRSS:   51234 kB"
// substr(6) drops the label, stol skips the blanks and stops at " kB", which gives 51234. The
// result is -1 when the file has no such line or cannot be opened. It counts this process alone,
// not the browser's own processes.
long rss_kib() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// A PCM WAV file of `seconds` of a quiet tone: a large media file that Chromium plays and seeks.
void write_wav(const std::filesystem::path& p, unsigned seconds) {
    const unsigned rate = 48000, channels = 2, bytes_per_sample = 2;
    // For 1100 seconds this is 1100 * 48000 * 2 * 2 = 211,200,000 bytes. The sum is 32 bits wide,
    // as the WAV size fields are, so `seconds` must stay at 22,369 or less.
    const std::uint32_t data = seconds * rate * channels * bytes_per_sample;
    std::ofstream out(p, std::ios::binary);
    // The integers go out in the machine's own byte order, which is the order WAV wants only on a
    // little-endian machine.
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    // The comma operator runs the writes from left to right, so the fields land in file order and
    // make a 44-byte header. The RIFF size leaves out its own first 8 bytes, hence 36 + data.
    out.write("RIFF", 4), u32(36 + data), out.write("WAVEfmt ", 8), u32(16), u16(1), u16(channels), u32(rate),
        u32(rate * channels * bytes_per_sample), u16(channels * bytes_per_sample), u16(16), out.write("data", 4), u32(data);
    // One second of sound is built once and written again and again, so making the file costs
    // about 192 KB of memory and does not blur the measurement below.
    std::vector<std::int16_t> second(rate * channels);
    // A sawtooth from -1900 to 95 * 40 - 1900 = 1900, the same in both channels. It repeats every
    // 96 frames, and 48000 / 96 is a whole number, so the seconds join without a click.
    for (unsigned i = 0; i < rate; ++i) second[2 * i] = second[2 * i + 1] = static_cast<std::int16_t>((i % 96) * 40 - 1900);
    for (unsigned s = 0; s < seconds; ++s) out.write(reinterpret_cast<const char*>(second.data()), second.size() * 2);
}

TEST(WebviewStream, LargeFileIsServedInRangesAndAMediaElementSeeksInIt) {
    tw_test::Xvfb xvfb{1280, 800};
    tw_test::TempDir dir{"tw-stream"};
    auto file = dir / "big.wav";
    write_wav(file, 1100);  // 211,200,044 bytes
    const auto size = std::filesystem::file_size(file);
    ASSERT_GT(size, 200u << 20);

    std::mutex mutex;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> served;  // first byte, length
    webview::Builder builder;
    // The handler captures `file`, `size`, `mutex` and `served` by reference; they are declared
    // before the harness and so outlive it.
    builder.register_uri_scheme("media", [&](const webview::AppHandle&, const webview::Request& r, webview::Responder out) {
        if (r.url.ends_with("/page.html"))
            return out.respond({200, {{"Content-Type", "text/html"}},
                                "<!doctype html><video id=v preload=auto src='http://media.localhost/big.wav'></video>",
                                nullptr});
        // Answers every range to the end of the file as one stream; the layer cuts it to pieces.
        std::uint64_t first = 0;
        // "bytes=5000-" gives first = 5000, because stoull stops at the dash; an end given in the
        // range is not looked at. Without a Range header the answer starts at byte 0.
        if (auto range = webview::find_header(r.headers, "Range"); range && range->rfind("bytes=", 0) == 0)
            first = std::stoull(range->substr(6));
        // This has to come before any use of size - first, which is unsigned and would wrap for a
        // start past the end.
        if (first >= size) return out.respond({416, {{"Content-Range", fmt::format("bytes */{}", size)}}, "", nullptr});
        auto body = webview::file_body(file, first, size - first);
        if (!body) return out.respond({404, {}, "error", nullptr});
        {
            std::lock_guard lock(mutex);
            served.emplace_back(first, size - first);
        }
        // The last byte in Content-Range is inclusive, hence size - 1: from byte 0 it reads "bytes
        // 0-211200043/211200044", with a Content-Length of 211200044.
        out.respond({206,
                     {{"Content-Type", "audio/wav"},
                      {"Accept-Ranges", "bytes"},
                      {"Content-Range", fmt::format("bytes {}-{}/{}", first, size - 1, size)},
                      {"Content-Length", std::to_string(size - first)}},
                     "",
                     *body});
    });
    webview::Context context;
    context.identifier = "test.stream";
    context.capabilities = {{"local", {"*"}, {"media"}, {}, {}, webview::core_default_permissions()}};
    tw_test::WebviewHarness harness;
    auto app = harness.start(builder, context);
    // Taken with the app already started and no window yet, so the growth measured is that of the
    // window and the streaming.
    long before = rss_kib();
    auto w = *app.build_window(webview::WindowBuilder("player-0", "http://media.localhost/page.html"));
    // A readyState of 1 means the metadata is known, which the duration below needs.
    ASSERT_TRUE(tw_test::eventually([&] {
        return tw_test::evaluate(w, "document.getElementById('v').readyState >= 1") == Json(true);
    }, std::chrono::seconds(20)));
    EXPECT_NEAR(tw_test::evaluate(w, "document.getElementById('v').duration").to_number<double>(), 1100.0, 1.0);
    // Seek near the end: the element asks for a range far into the file.
    auto seeked = tw_test::evaluate(w, R"(new Promise(res => { const v = document.getElementById('v');
        v.addEventListener('seeked', () => res(v.currentTime), {once: true}); v.currentTime = 1000; }))",
                                    std::chrono::seconds(20));
    ASSERT_TRUE(seeked.is_number()) << boost::json::serialize(seeked);
    EXPECT_NEAR(seeked.to_number<double>(), 1000.0, 1.0);
    std::uint64_t furthest = 0;
    {
        std::lock_guard lock(mutex);
        for (auto& [first, _] : served) furthest = std::max(furthest, first);
    }
    // Second 1000 lies near byte 1000 * 192,000 = 192,000,000, and the limit is 188,743,680, so
    // only a request made for the seek passes it.
    EXPECT_GT(furthest, 180u << 20) << "a range request near the end of the file";
    long after = rss_kib();
    // Both values are in KiB, so the limit is 64 MiB, under a third of the file.
    EXPECT_LT(after - before, 64 * 1024) << "the layer streams the body instead of holding it";
}

}  // namespace
