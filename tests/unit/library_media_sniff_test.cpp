// Telling media from what only carries a media name: signatures by kind, the Content-Types that
// rule a download out, and the import's check of a file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>

#include "core/library/media_sniff.hpp"
#include "tests/support/test_clip.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace lib = wallpaper_core::library;
using lib::MediaFormat;
using lib::WallpaperType;
using namespace std::string_literals;

TEST(MediaSniff, FirstBytesGiveTheFormatAndWhetherItFitsTheKind) {
    struct Case {
        std::string head;
        MediaFormat format;
        bool video, image;
    };
    // The `s` suffix keeps embedded zero bytes; a plain literal would end at the first one and
    // leave the heads that start with zero empty. "\x18" is kept apart from "ftyp" because a hex
    // escape runs on through hex digits and would swallow the `f`.
    const std::vector<Case> cases = {
        {"\0\0\0\x18" "ftypmp42\0\0\0\0"s, MediaFormat::iso_media, true, false},
        {"\0\0\0\x14" "ftypqt  "s, MediaFormat::iso_media, true, false},
        {"\0\0\0\x08" "wide\0\0\0\0mdat"s, MediaFormat::iso_media, true, false},
        {"\0\0\0\x1c" "ftypavif"s, MediaFormat::avif, false, true},
        {"\x1a\x45\xdf\xa3\x9f\x42\x86\x81"s, MediaFormat::matroska, true, false},
        {"RIFF\x10\0\0\0AVI LIST"s, MediaFormat::avi, true, false},
        {"FLV\x01\x05\0\0\0\x09"s, MediaFormat::flv, true, false},
        {"\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s, MediaFormat::png, false, true},
        {"\xff\xd8\xff\xe0\0\x10JFIF"s, MediaFormat::jpeg, false, true},
        {"GIF89a\x01\0\x01\0"s, MediaFormat::gif, false, true},
        {"RIFF\x10\0\0\0WEBPVP8 "s, MediaFormat::webp, false, true},
        {"BM\x3a\0\0\0\0\0\0\0\x36\0\0\0"s, MediaFormat::bmp, false, true},
        {"<!doctype html><html>", MediaFormat::unknown, false, false},
        {"RIFF\x10\0\0\0WAVEfmt "s, MediaFormat::unknown, false, false},
        {"\x89PN", MediaFormat::unknown, false, false},  // cut short
        {"", MediaFormat::unknown, false, false},
    };
    for (const auto& c : cases) {
        // Prints the head with its unprintable bytes escaped, so a failure names its row.
        SCOPED_TRACE(testing::PrintToString(c.head));
        EXPECT_EQ(lib::sniff_media_format(c.head), c.format);
        EXPECT_EQ(lib::format_fits_kind(c.format, WallpaperType::Video), c.video);
        EXPECT_EQ(lib::format_fits_kind(c.format, WallpaperType::Img), c.image);
        // Still and animated images share one expectation: the format alone does not separate
        // them, and a PNG fits both kinds.
        EXPECT_EQ(lib::format_fits_kind(c.format, WallpaperType::AnimatedImg), c.image);
        EXPECT_TRUE(lib::format_fits_kind(c.format, WallpaperType::Web)) << "a web page has no signature";
    }
}

TEST(MediaSniff, TextAndDocumentContentTypesRuleOutMedia) {
    for (auto t : {"text/html", "text/plain", "application/json", "application/xhtml+xml"}) {
        EXPECT_TRUE(lib::content_type_rules_out(t, WallpaperType::Video)) << t;
        EXPECT_TRUE(lib::content_type_rules_out(t, WallpaperType::Img)) << t;
    }
    // An empty or generic type says nothing about the content, so it must not stop a download.
    // Even image/png is let through for a video: this check turns away text and documents and does
    // not compare media kinds.
    for (auto t : {"", "video/mp4", "application/octet-stream", "binary/octet-stream", "image/png"})
        EXPECT_FALSE(lib::content_type_rules_out(t, WallpaperType::Video)) << t;
}

TEST(MediaSniff, TheImportTakesOnlyMediaOfTheKindItsNameSays) {
    tw_test::TempDir dir{"tw-sniff"};
    tw_test::write_file(dir / "notes.txt", "shopping list");
    tw_test::write_file(dir / "page.mp4", "<!doctype html><html><body>login</body></html>");
    tw_test::write_file(dir / "short.png", "\x89PN");
    tw_test::write_file(dir / "tool.exe", "MZ\x90\0");
    tw_test::write_file(dir / "clip.mp4", "\0\0\0\x18" "ftypmp42VIDEO"s);
    tw_test::write_file(dir / "clip.webm", "\x1a\x45\xdf\xa3\x9f\x42\x86\x81 and so on"s);
    tw_test::write_file(dir / "still.jpg", "\x89PNG\r\n\x1a\n\0\0\0\rIHDR..."s);  // decoded by content
    tw_test::write_file(dir / "mix.playlist", "");
    tw_test::write_file(dir / "aurora.html", "<!doctype html>");
    // An empty string means the file is accepted. Otherwise the message shows which step refused
    // it: notes.txt fails on its extension before its content matters, while page.mp4 has a good
    // extension and fails on its bytes. Playlists and web pages have no signature to check, so
    // even an empty playlist passes.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"notes.txt", "不支持的壁纸文件类型：notes.txt"},
        {"tool.exe", "不支持的壁纸文件类型：tool.exe"},
        {"page.mp4", "文件内容不是视频：page.mp4"},
        {"short.png", "文件内容不是图片：short.png"},
        {"clip.mp4", ""},
        {"clip.webm", ""},
        {"still.jpg", ""},
        {"mix.playlist", ""},
        {"aurora.html", ""},
        {"missing.mp4", ""},  // the copy that follows names what is missing
    };
    for (const auto& [name, error] : cases) {
        SCOPED_TRACE(name);
        auto r = lib::check_media_file(dir / name);
        // Success becomes an empty string, so accepted and refused files share one comparison.
        EXPECT_EQ(r ? std::string() : r.error().message(), error);
    }
}

// A WebP with one picture is an image; only one that says it is animated is an animated image.
TEST(MediaSniff, AStillWebPIsAnImageAndAnAnimatedOneAnAnimation) {
    tw_test::TempDir dir{"tw-sniff-webp"};
    const std::string riff = "RIFF\x40\0\0\0WEBP"s;
    tw_test::write_file(dir / "lossy.webp", riff + "VP8 \x20\0\0\0 frame data");
    tw_test::write_file(dir / "lossless.webp", riff + "VP8L\x20\0\0\0 frame data");
    // This file and moving.webp differ in one flag byte, 0x10 against 0x12. The bit 0x02 is thus
    // what makes a WebP animated, and the extended header by itself does not.
    tw_test::write_file(dir / "alpha.webp", riff + "VP8X\x0a\0\0\0\x10\0\0\0 rest"s);  // alpha, no animation
    tw_test::write_file(dir / "moving.webp", riff + "VP8X\x0a\0\0\0\x12\0\0\0 rest"s);
    // The extended header is named but the file ends before its flags.
    tw_test::write_file(dir / "short.webp", riff + "VP8X"s);
    tw_test::write_file(dir / "loop.gif", "GIF89a....");
    tw_test::write_file(dir / "photo.png", "\x89PNG\r\n\x1a\n"s);
    // Where the flags cannot be read, as in short.webp and missing.webp, the answer falls back to
    // the animated kind. A still picture is reported for a .webp only when its header was read and
    // shows no animation.
    const std::vector<std::pair<std::string, WallpaperType>> cases = {
        {"lossy.webp", WallpaperType::Img},          {"lossless.webp", WallpaperType::Img},
        {"alpha.webp", WallpaperType::Img},          {"moving.webp", WallpaperType::AnimatedImg},
        {"short.webp", WallpaperType::AnimatedImg},  {"missing.webp", WallpaperType::AnimatedImg},
        {"loop.gif", WallpaperType::AnimatedImg},    {"photo.png", WallpaperType::Img},
    };
    for (const auto& [name, type] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(lib::wallpaper_type_of_file(dir / name), type);
    }
}

// The import's probe: the player opens a whole clip and refuses one cut off before its index;
// what is no regular file is never handed to it, and no player means no probe.
TEST(MediaSniff, TheProbeRefusesAVideoThePlayerCannotOpen) {
    tw_test::TempDir dir{"tw-sniff-probe"};
    // A real clip is needed because the player has to open it; the made-up heads used in the tests
    // above would satisfy just the signature check.
    ASSERT_TRUE(tw_test::make_test_clip(dir / "whole.mp4", {.seconds = 2}));
    const std::string bytes = tw_test::read_file(dir / "whole.mp4");
    // The first half keeps the opening bytes, so a look at the signature would still take this for
    // a video. Only trying to open it reveals the damage.
    tw_test::write_file(dir / "half.mp4", bytes.substr(0, bytes.size() / 2));
    ASSERT_EQ(::mkfifo((dir / "pipe.mp4").c_str(), 0600), 0);
    // The test needs a working player at this path; without one the refusal expected for half.mp4
    // could not come about.
    const std::filesystem::path mpv = "/usr/bin/mpv";
    const auto limit = std::chrono::seconds(30);
    auto half = lib::probe_video_opens(mpv, dir / "half.mp4", limit);
    ASSERT_FALSE(half);
    EXPECT_EQ(half.error().message(), "文件内容不是视频：half.mp4");
    EXPECT_TRUE(lib::probe_video_opens(mpv, dir / "whole.mp4", limit));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(lib::probe_video_opens(mpv, dir / "pipe.mp4", limit));
    // The bound is well under the 30-second limit, so a probe that handed the FIFO to the player
    // and sat out the limit would fail here even though it returned success.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5)) << "a FIFO is never opened";
    // The same half clip that was refused above now passes, which shows that an empty player path
    // skips the probe instead of failing it.
    EXPECT_TRUE(lib::probe_video_opens("", dir / "half.mp4", limit));
}

}  // namespace
