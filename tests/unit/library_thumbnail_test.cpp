// Cover thumbnails: the size rule, decoding by content, EXIF orientation, baseline JPEG output,
// the header check for huge pictures, and the queue with its worker thread.
#include <chrono>
#include <thread>

#include <sys/resource.h>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/library/cover.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/unit/library_test_images.hpp"

namespace fs = std::filesystem;
using namespace wallpaper_core::library;
using library_test::Format;

namespace {

// Polls every 20 ms until the path is a regular file or the limit has passed, and returns false on
// timeout. The steady clock keeps a change of the system time from shortening or stretching the
// wait, and the error_code overload turns a missing file into a plain "not yet" instead of an
// exception. Callers read the file right after this returns, so they rely on it appearing under
// its final name already complete.
bool wait_for_file(const fs::path& p, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        std::error_code ec;
        if (fs::is_regular_file(p, ec)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace

// The longer side is brought down to 1280 and the other scaled with it; an empty expected size
// means the picture already fits. For 1281x721 the height is 721 * 1280 / 1281 = 720.4, so 720.
// For 20000x1 the height would be 0.06, and the expected 1 shows that a side never drops to zero.
TEST(LibraryThumbnail, SizeRule) {
    struct Case {
        std::uint32_t w, h;
        ThumbnailSize expected;
    };
    const Case cases[] = {
        {1280, 720, {}},           {720, 1280, {}},         {1281, 721, {1280, 720}},
        {4000, 3000, {1280, 960}}, {3000, 4000, {960, 1280}}, {10, 20000, {1, 1280}},
        {20000, 1, {1280, 1}},     {1281, 1281, {1280, 1280}},
    };
    for (const Case& c : cases) EXPECT_EQ(thumbnail_size(c.w, c.h), c.expected) << c.w << "x" << c.h;
}

// Only the last extension is replaced, so "clip.cover.default.webp" keeps its ".default" part and
// the result ends in .jpg whatever the cover was. The folder name must match ".metadata" exactly,
// including the dot and the case.
TEST(LibraryThumbnail, PathsAndPlace) {
    EXPECT_EQ(thumbnail_path("/l/.metadata/clip.cover.jpg"), fs::path("/l/.metadata/clip.cover.thumb.jpg"));
    EXPECT_EQ(thumbnail_path("/l/.metadata/clip.cover.default.webp"),
              fs::path("/l/.metadata/clip.cover.default.thumb.jpg"));
    EXPECT_TRUE(is_in_metadata_dir("/l/.metadata/a.jpg"));
    EXPECT_FALSE(is_in_metadata_dir("/l/metadata/a.jpg"));
    EXPECT_FALSE(is_in_metadata_dir("/l/.Metadata/a.jpg"));
}

struct ThumbCase {
    const char* name;
    Format format;
    int w, h;
    int out_w, out_h;  // 0: no thumbnail
};

// GoogleTest finds this overload by argument-dependent lookup and prints it for a failing case;
// without it the parameter would be shown as raw bytes.
void PrintTo(const ThumbCase& c, std::ostream* os) { *os << c.name << " " << c.w << "x" << c.h; }

class LibraryThumbnailFormats : public ::testing::TestWithParam<ThumbCase> {};

TEST_P(LibraryThumbnailFormats, MakesBaselineJpegOfTheRightSize) {
    const ThumbCase& c = GetParam();
    tw_test::TempDir dir;
    const fs::path cover = dir / ".metadata" / c.name;
    fs::create_directories(cover.parent_path());
    tw_test::write_file(cover, library_test::make_image(c.format, c.w, c.h));

    // Success does not mean that a thumbnail was written: a cover that already fits gives a true
    // result too, which is why the file itself is checked next.
    ASSERT_TRUE(make_thumbnail(cover)) << c.name;
    const fs::path thumb = thumbnail_path(cover);
    if (c.out_w == 0) {
        EXPECT_FALSE(fs::exists(thumb));
        return;
    }
    ASSERT_TRUE(fs::exists(thumb));
    const auto info = library_test::inspect_jpeg(tw_test::read_file(thumb));
    EXPECT_TRUE(info.baseline);
    EXPECT_EQ(info.width, c.out_w);
    EXPECT_EQ(info.height, c.out_h);
    fs::path part = thumb;
    part.replace_extension("thumb.jpg.part");
    EXPECT_FALSE(fs::exists(part));
}

// Several names end in .jpg while the bytes are PNG, BMP or GIF, so these cases pass only if the
// decoder is chosen from the content. The GIF case scales 650 * 1280 / 1300 = 640.
INSTANTIATE_TEST_SUITE_P(
    Covers, LibraryThumbnailFormats,
    ::testing::Values(ThumbCase{"small.cover.jpg", Format::jpeg, 1280, 720, 0, 0},
                      ThumbCase{"just.cover.jpg", Format::jpeg, 1281, 721, 1280, 720},
                      ThumbCase{"png-named-jpg.cover.jpg", Format::png, 1281, 721, 1280, 720},
                      ThumbCase{"photo.cover.jpg", Format::bmp, 4000, 3000, 1280, 960},
                      ThumbCase{"tall.cover.jpg", Format::png, 10, 20000, 1, 1280},
                      ThumbCase{"anim.cover.jpg", Format::gif, 1300, 650, 1280, 640},
                      ThumbCase{"page.cover.default.webp", Format::webp, 2000, 1000, 1280, 640}),
    [](const auto& info) {
        // GoogleTest accepts only letters, digits and underscores in a parameter name, so
        // "just.cover.jpg" becomes "just_cover_jpg". The cast is needed because isalnum is
        // undefined for negative char values.
        std::string n = info.param.name;
        for (char& ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

TEST(LibraryThumbnail, AppliesExifOrientationBeforeSizing) {
    tw_test::TempDir dir;
    const fs::path cover = dir / ".metadata/photo.cover.jpg";
    fs::create_directories(cover.parent_path());
    // Orientation 6 swaps the sides: the stored 4000x3000 is shown as 3000x4000, which gives a
    // width of 3000 * 1280 / 4000 = 960.
    tw_test::write_file(cover, library_test::make_jpeg_with_orientation(4000, 3000, 6));
    ASSERT_TRUE(make_thumbnail(cover));
    const std::string thumb = tw_test::read_file(thumbnail_path(cover));
    const auto info = library_test::inspect_jpeg(thumb);
    EXPECT_TRUE(info.baseline);
    EXPECT_EQ(info.width, 960);
    EXPECT_EQ(info.height, 1280);
    // The stored top-left corner (no red, no green) is shown top right after a quarter turn
    // clockwise; the stored bottom-left corner (full green) top left.
    const auto top_right = library_test::pixel_at(thumb, 955, 4);
    const auto top_left = library_test::pixel_at(thumb, 4, 4);
    // Samples are taken a few pixels inside the corners and compared with wide margins, since
    // scaling and JPEG compression shift the exact colours. An unreadable picture gives -1, which
    // would pass the checks below 40, so the green check above 215 is the one that proves a pixel
    // was really read.
    EXPECT_LT(top_right.r, 40);
    EXPECT_LT(top_right.g, 40);
    EXPECT_LT(top_left.r, 40);
    EXPECT_GT(top_left.g, 215);
}

TEST(LibraryThumbnail, RefusesHugePicturesFromTheirHeader) {
    tw_test::TempDir dir;
    const fs::path cover = dir / ".metadata/bomb.cover.jpg";
    fs::create_directories(cover.parent_path());
    // The file announces 120 million pixels but holds none, so this exact message can only come
    // from a check made on the header before decoding.
    tw_test::write_file(cover, library_test::png_header_only(12000, 10000));
    auto r = make_thumbnail(cover);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "image too large: 12000x10000");
    EXPECT_FALSE(fs::exists(thumbnail_path(cover)));
}

TEST(LibraryThumbnail, UnsupportedOrOutsideCoversGetNone) {
    tw_test::TempDir dir;
    fs::create_directories(dir / ".metadata");
    const fs::path avif = dir / ".metadata/pic.cover.jpg";
    // The explicit length 12 keeps the leading zero bytes, at which a plain C string would end.
    // The literal is split because the "f" of "ftyp" would otherwise be read as another hex digit
    // of \x1c.
    tw_test::write_file(avif, std::string("\0\0\0\x1c" "ftypavif", 12) + std::string(4000, 'x'));
    EXPECT_FALSE(make_thumbnail(avif));
    EXPECT_FALSE(fs::exists(thumbnail_path(avif)));

    const fs::path outside = dir / "big.jpg";
    // At 1400 pixels wide this picture would need a thumbnail, so the refusal comes from its place
    // outside .metadata and not from its size.
    tw_test::write_file(outside, library_test::make_image(Format::jpeg, 1400, 100));
    EXPECT_FALSE(make_thumbnail(outside));
    queue_thumbnail(outside);  // never queued
    // Something that must not happen cannot be waited for, so the worker gets a short time in
    // which a wrongly queued cover would show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(fs::exists(thumbnail_path(outside)));
}

TEST(LibraryThumbnail, ACoverThatIsNoRegularFileIsRefusedAtOnce) {
    tw_test::TempDir dir;
    fs::create_directories(dir / ".metadata");
    const fs::path fifo = dir / ".metadata/pic.cover.jpg";
    // Name and folder are those of a valid cover, which leaves the kind of file as the only reason
    // for the refusal.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto r = make_thumbnail(fifo);  // would wait for a writer forever
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "cover is not a regular file");
}

TEST(LibraryThumbnail, QueueMakesThumbnailsOnTheWorker) {
    tw_test::TempDir dir;
    fs::create_directories(dir / ".metadata");
    const fs::path a = dir / ".metadata/a.cover.jpg";
    const fs::path b = dir / ".metadata/b.cover.jpg";
    tw_test::write_file(a, library_test::make_image(Format::jpeg, 1600, 900));
    tw_test::write_file(b, library_test::make_image(Format::png, 900, 1600));
    for (int i = 0; i < 3; ++i) queue_thumbnail(a);
    queue_thumbnail(b);
    ASSERT_TRUE(wait_for_file(thumbnail_path(a)));
    ASSERT_TRUE(wait_for_file(thumbnail_path(b)));
    // The 900x1600 cover is limited by its height: 900 * 1280 / 1600 = 720.
    EXPECT_EQ(library_test::inspect_jpeg(tw_test::read_file(thumbnail_path(b))).width, 720);
}

TEST(LibraryThumbnail, WorkerThatCannotStartWarnsAndTheNextRequestStartsOne) {
    tw_test::TempDir dir;
    fs::create_directories(dir / ".metadata");
    const fs::path cover = dir / ".metadata/c.cover.jpg";
    tw_test::write_file(cover, library_test::make_image(Format::jpeg, 1500, 800));
    tw_test::LogCapture logs;

    // No room for a new thread's stack: the start fails.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
    long pages = 0;
    {
        std::FILE* f = std::fopen("/proc/self/statm", "r");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fscanf(f, "%ld", &pages), 1);
        std::fclose(f);
    }
    rlimit tight = saved;
    // The first number in /proc/self/statm is the total address space in pages. Allowing just 1
    // MiB more than that leaves too little for a usual thread stack of several MiB. Only the soft
    // limit is lowered, because an unprivileged process could not raise the hard limit again.
    tight.rlim_cur = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + 1024 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
    queue_thumbnail(cover);
    // The limit is lifted right after the one call under test, before the log checks and the later
    // decoding need memory.
    ASSERT_EQ(setrlimit(RLIMIT_AS, &saved), 0);

    if (logs.records().empty()) {
        // Run in one process with the other tests, the thread may get a cached stack and start.
        EXPECT_TRUE(wait_for_file(thumbnail_path(cover)));
        // Reported as skipped and not as passed, so that the result shows the failing start was
        // not exercised.
        GTEST_SKIP() << "the worker started on a reused thread stack";
    }
    ASSERT_EQ(logs.records().size(), 1u);
    EXPECT_EQ(logs.records()[0].target, "wallpaper_core::library");
    EXPECT_TRUE(logs.records()[0].message.starts_with("start thumbnail worker failed: "));
    queue_thumbnail(cover);  // still queued once; this request starts the worker
    EXPECT_TRUE(wait_for_file(thumbnail_path(cover)));
}
