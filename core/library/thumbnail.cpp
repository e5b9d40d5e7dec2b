// Thumbnails of large covers: JPEG, PNG, BMP, GIF (stb_image) and WebP (libwebp) recognised
// by content, EXIF orientation (libexif), triangle-filter resampling (stb_image_resize) and a
// baseline JPEG at quality 85 (stb_image_write).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <libexif/exif-data.h>
#include <webp/decode.h>
#include <webp/demux.h>

// Private copies of the stb implementations, limited to the formats covers may hold.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_JPEG
#define STBI_ONLY_PNG
#define STBI_ONLY_BMP
#define STBI_ONLY_GIF
#define STBI_NO_HDR
#define STBI_NO_LINEAR
#define STB_IMAGE_RESIZE_STATIC
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-but-set-variable"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wtype-limits"
#include <stb_image.h>
#include <stb_image_resize.h>
#include <stb_image_write.h>
#pragma GCC diagnostic pop

#include "core/base_names.hpp"
#include "base/file_read.hpp"
#include "core/library/cover.hpp"
#include "core/library/file_io.hpp"
#include "core/library/scan.hpp"
#include "core/library/text.hpp"

namespace wallpaper_core::library {

namespace fs = std::filesystem;

namespace {

// The value unknown means "no match" in both lookups below, which lets read_header try the second
// when the first finds nothing.
enum class ImageFormat { unknown, jpeg, png, bmp, gif, webp };

// Compares the leading bytes with each format's signature. Every test checks `n` first, so a file
// shorter than a signature is never read past its end.
ImageFormat sniff(const unsigned char* b, std::size_t n) {
    if (n >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return ImageFormat::jpeg;
    if (n >= 8 && std::memcmp(b, "\x89PNG\r\n\x1a\n", 8) == 0) return ImageFormat::png;
    if (n >= 6 && (std::memcmp(b, "GIF87a", 6) == 0 || std::memcmp(b, "GIF89a", 6) == 0)) return ImageFormat::gif;
    if (n >= 12 && std::memcmp(b, "RIFF", 4) == 0 && std::memcmp(b + 8, "WEBP", 4) == 0) return ImageFormat::webp;
    // Two letters are the weakest signature of all, so this test comes after the longer ones.
    if (n >= 2 && b[0] == 'B' && b[1] == 'M') return ImageFormat::bmp;
    return ImageFormat::unknown;
}

// The fallback for content that sniff does not recognise. The answer is only a guess from the
// name: read_header still has to parse a header before the format is used.
ImageFormat from_extension(const fs::path& p) {
    const std::string ext = lowercase_extension(p);
    if (ext == ".jpg" || ext == ".jpeg" || ext == ".jfif") return ImageFormat::jpeg;
    if (ext == ".png") return ImageFormat::png;
    if (ext == ".bmp") return ImageFormat::bmp;
    if (ext == ".gif") return ImageFormat::gif;
    if (ext == ".webp") return ImageFormat::webp;
    return ImageFormat::unknown;
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

struct Header {
    ImageFormat format = ImageFormat::unknown;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The format and size, reading no more of the file than the header needs.
Result<Header> read_header(const fs::path& cover) {
    File f(std::fopen(cover.c_str(), "rb"));
    if (!f) return fail(fs_error_text(std::error_code(errno, std::generic_category())));
    // Enough for every signature and for the WebP header, which stands at the very start of the
    // file. A short file simply gives a smaller `n`.
    unsigned char head[1024];
    const std::size_t n = std::fread(head, 1, sizeof head, f.get());
    Header h;
    h.format = sniff(head, n);
    if (h.format == ImageFormat::unknown) h.format = from_extension(cover);
    if (h.format == ImageFormat::unknown) return fail("unsupported image format");
    int w = 0, hh = 0;
    if (h.format == ImageFormat::webp) {
        if (!WebPGetInfo(head, n, &w, &hh)) return fail("cannot read image header");
    } else {
        // The fread above moved the position, and stb_image parses from wherever the file stands.
        // It gets the file rather than `head` because a JPEG's size can stand behind long metadata
        // segments.
        std::rewind(f.get());
        int comp = 0;
        if (!stbi_info_from_file(f.get(), &w, &hh, &comp)) return fail("cannot read image header");
    }
    // The libraries report signed sizes; a zero or negative one must stop here, before the cast to
    // unsigned would turn it into a huge side.
    if (w <= 0 || hh <= 0) return fail("cannot read image header");
    h.width = static_cast<std::uint32_t>(w);
    h.height = static_cast<std::uint32_t>(hh);
    return h;
}

// Tightly packed RGB without row padding: `rgb` holds width * height * 3 bytes, and pixel (x, y)
// starts at (y * width + x) * 3. Both decoders and orient keep to this.
struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<unsigned char> rgb;  // 3 bytes per pixel, rows top to bottom
};

// Decodes a still picture in one call and an animated one through the animation decoder, as
// WebPDecodeRGB does not handle animations. Either way the result is packed RGB.
Result<Image> decode_webp(const std::string& bytes) {
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    WebPBitstreamFeatures features;
    if (WebPGetFeatures(data, bytes.size(), &features) != VP8_STATUS_OK) return fail("cannot decode image");
    Image img;
    if (!features.has_animation) {
        int w = 0, h = 0;
        uint8_t* pixels = WebPDecodeRGB(data, bytes.size(), &w, &h);
        if (!pixels) return fail("cannot decode image");
        img.width = static_cast<std::uint32_t>(w);
        img.height = static_cast<std::uint32_t>(h);
        // The cast comes first so that the whole product is computed in size_t; w * h * 3 in int
        // could overflow.
        img.rgb.assign(pixels, pixels + static_cast<std::size_t>(w) * h * 3);
        // The buffer was allocated by libwebp and must go back through WebPFree, once its pixels
        // are copied.
        WebPFree(pixels);
        return img;
    }
    // An animated picture: its first frame.
    WebPData webp{data, bytes.size()};
    WebPAnimDecoderOptions options;
    if (!WebPAnimDecoderOptionsInit(&options)) return fail("cannot decode image");
    // The animation decoder offers only four-channel output, hence the step of 4 bytes in the copy
    // loop below.
    options.color_mode = MODE_RGBA;
    std::unique_ptr<WebPAnimDecoder, void (*)(WebPAnimDecoder*)> decoder(WebPAnimDecoderNew(&webp, &options),
                                                                          WebPAnimDecoderDelete);
    if (!decoder) return fail("cannot decode image");
    WebPAnimInfo info;
    uint8_t* frame = nullptr;
    int timestamp = 0;
    // `frame` points into memory owned by the decoder, so the pixels have to be copied out before
    // `decoder` is destroyed at the end of the function.
    if (!WebPAnimDecoderGetInfo(decoder.get(), &info) || !WebPAnimDecoderGetNext(decoder.get(), &frame, &timestamp))
        return fail("cannot decode image");
    img.width = info.canvas_width;
    img.height = info.canvas_height;
    const std::size_t pixels = static_cast<std::size_t>(img.width) * img.height;
    img.rgb.resize(pixels * 3);
    // Takes R, G and B and drops the fourth byte: pixel 2 is read from offset 8 and written to
    // offset 6. Transparency is discarded, not blended with a background.
    for (std::size_t i = 0; i < pixels; ++i) std::memcpy(&img.rgb[i * 3], frame + i * 4, 3);
    return img;
}

// Here `format` only chooses between libwebp and stb_image, which recognises the format from the
// bytes itself. The last argument, 3, forces RGB output; `comp` receives the channel count of the
// file, not of the buffer.
Result<Image> decode(const std::string& bytes, ImageFormat format) {
    if (format == ImageFormat::webp) return decode_webp(bytes);
    int w = 0, h = 0, comp = 0;
    unsigned char* pixels = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()),
                                                  static_cast<int>(bytes.size()), &w, &h, &comp, 3);
    if (!pixels) return fail(fmt::format("cannot decode image: {}", stbi_failure_reason()));
    Image img;
    img.width = static_cast<std::uint32_t>(w);
    img.height = static_cast<std::uint32_t>(h);
    img.rgb.assign(pixels, pixels + static_cast<std::size_t>(w) * h * 3);
    stbi_image_free(pixels);
    return img;
}

// Reads a big-endian number, as PNG stores its chunk lengths: bytes 00 00 01 02 give 258. Nothing
// is returned when fewer than four bytes remain.
std::optional<std::uint32_t> be32(const std::string& s, std::size_t at) {
    if (at + 4 > s.size()) return std::nullopt;
    const auto* b = reinterpret_cast<const unsigned char*>(s.data() + at);
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

// The raw EXIF block (a TIFF structure, perhaps behind "Exif\0\0") of a PNG or WebP file.
std::string exif_block(const std::string& bytes, ImageFormat format) {
    if (format == ImageFormat::png) {
        // Walks the PNG chunks after the 8-byte signature. A chunk is a 4-byte length, a 4-byte
        // type, the data and a 4-byte checksum, so it takes 12 + length bytes: a 13-byte IHDR at 8
        // puts the next chunk at 33.
        for (std::size_t at = 8; at + 8 <= bytes.size();) {
            auto length = be32(bytes, at);
            // A chunk that claims more bytes than the file has ends the walk, so the substr below
            // always lies within the data.
            if (!length || at + 12 + *length > bytes.size()) break;
            const std::string_view type(bytes.data() + at + 4, 4);
            if (type == "eXIf") return bytes.substr(at + 8, *length);
            // The search ends where the pixel data begins, so the image chunks are not walked; a
            // block placed behind them counts as absent.
            if (type == "IDAT" || type == "IEND") break;
            at += 12 + *length;
        }
        return {};
    }
    if (format == ImageFormat::webp) {
        WebPData webp{reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
        WebPDemuxer* demux = WebPDemux(&webp);
        if (!demux) return {};
        std::string out;
        WebPChunkIterator chunk;
        // Chunk numbers start at 1, so this asks for the first EXIF chunk. Its bytes are copied
        // into `out` before the iterator and the demuxer are released.
        if (WebPDemuxGetChunk(demux, "EXIF", 1, &chunk)) {
            out.assign(reinterpret_cast<const char*>(chunk.chunk.bytes), chunk.chunk.size);
            WebPDemuxReleaseChunkIterator(&chunk);
        }
        WebPDemuxDelete(demux);
        return out;
    }
    return {};
}

// The EXIF orientation 1..8; 1 when there is none or it cannot be read.
int exif_orientation(const std::string& bytes, ImageFormat format) {
    std::string block;
    // A JPEG is handed over whole, since libexif finds the EXIF segment in it by itself. PNG and
    // WebP replace these two values with the extracted block.
    const unsigned char* data = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t size = bytes.size();
    if (format == ImageFormat::png || format == ImageFormat::webp) {
        block = exif_block(bytes, format);
        if (block.empty()) return 1;
        // libexif expects the "Exif\0\0" prefix, which these containers usually leave out, so it
        // is added when missing. The explicit length 6 is needed because the literal's zero bytes
        // would otherwise end the string.
        if (block.compare(0, 6, std::string_view("Exif\0\0", 6)) != 0) block.insert(0, std::string_view("Exif\0\0", 6));
        data = reinterpret_cast<const unsigned char*>(block.data());
        size = block.size();
    } else if (format != ImageFormat::jpeg) {
        return 1;
    }
    ExifData* exif = exif_data_new_from_data(data, static_cast<unsigned int>(size));
    if (!exif) return 1;
    int orientation = 1;
    // The tag's type, count and size come from the file, so all are checked before two bytes are
    // read as a short.
    if (ExifEntry* entry = exif_data_get_entry(exif, EXIF_TAG_ORIENTATION);
        entry && entry->format == EXIF_FORMAT_SHORT && entry->components >= 1 && entry->size >= 2) {
        const int v = exif_get_short(entry->data, exif_data_get_byte_order(exif));
        if (v >= 1 && v <= 8) orientation = v;
    }
    // `entry` belongs to `exif`, so its value has to be read before this releases both.
    exif_data_unref(exif);
    return orientation;
}

// Turns and mirrors the image as the EXIF orientation says.
Image orient(Image src, int orientation) {
    if (orientation <= 1 || orientation > 8) return src;
    const std::size_t W = src.width, H = src.height;
    // Orientations 5 to 8 exchange rows and columns, so the result's width is the source's height.
    const bool swap = orientation >= 5;
    Image dst;
    dst.width = static_cast<std::uint32_t>(swap ? H : W);
    dst.height = static_cast<std::uint32_t>(swap ? W : H);
    dst.rgb.resize(src.rgb.size());
    // The target index must use the new row length. For orientation 6 and a 4x2 source, DW is 2:
    // pixel (0, 0) goes to (1, 0), the top right corner, at byte 3.
    const std::size_t DW = dst.width;
    for (std::size_t y = 0; y < H; ++y) {
        for (std::size_t x = 0; x < W; ++x) {
            std::size_t dx = x, dy = y;
            switch (orientation) {
                case 2: dx = W - 1 - x; break;                       // mirrored
                case 3: dx = W - 1 - x; dy = H - 1 - y; break;       // half turn
                case 4: dy = H - 1 - y; break;                       // mirrored upside down
                case 5: dx = y; dy = x; break;                       // transposed
                case 6: dx = H - 1 - y; dy = x; break;               // quarter turn clockwise
                case 7: dx = H - 1 - y; dy = W - 1 - x; break;       // transverse
                case 8: dx = y; dy = W - 1 - x; break;               // quarter turn anticlockwise
                default: break;
            }
            std::memcpy(&dst.rgb[(dy * DW + dx) * 3], &src.rgb[(y * W + x) * 3], 3);
        }
    }
    return dst;
}

// stb_image_write calls this repeatedly with pieces of the JPEG; `context` is the string that
// collects them in order.
void append_bytes(void* context, void* data, int size) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

// Writes `bytes` to `part`, flushes it (a flush failure is ignored) and renames it onto `target`.
Status write_through_part(const fs::path& part, const fs::path& target, const std::string& bytes) {
    // A link planted under the part's name is refused, never written through.
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return fail(fs_error_text(std::error_code(errno, std::generic_category())));
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A write may take fewer bytes than asked, so the loop goes on from `done`. An interrupted
        // call has written nothing and is repeated.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, because close may overwrite errno and the message would then name the
            // wrong error.
            const int err = errno;
            ::close(fd);
            return fail(fs_error_text(std::error_code(err, std::generic_category())));
        }
        done += static_cast<std::size_t>(n);
    }
    (void)::fsync(fd);
    // Some file systems report a failed write only on close, so its result is checked before the
    // part may replace the target.
    if (::close(fd) != 0) return fail(fs_error_text(std::error_code(errno, std::generic_category())));
    std::error_code ec;
    // The rename replaces the target in one step: a reader sees either the previous thumbnail or
    // the complete new one.
    fs::rename(part, target, ec);
    if (ec) return fail(fs_error_text(ec));
    return {};
}

}  // namespace

// Scales both sides by one factor so that the longer one meets the limit. Were THUMBNAIL_MAX_SIDE
// 400, 1000x500 would give s = 0.4 and 400x200. A picture already within the limit gives an empty
// size, which make_thumbnail recognises by its zero width.
ThumbnailSize thumbnail_size(std::uint32_t width, std::uint32_t height) {
    const std::uint32_t longer = std::max(width, height);
    if (longer <= THUMBNAIL_MAX_SIDE) return {};
    const float s = static_cast<float>(THUMBNAIL_MAX_SIDE) / static_cast<float>(longer);
    auto side = [s](std::uint32_t v) {
        const float scaled = std::round(static_cast<float>(v) * s);  // half away from zero
        // A very narrow picture could round to nothing: with s = 0.4 a side of 1 becomes 0, and is
        // raised to 1 so that the resampler gets a real image.
        return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(scaled));
    };
    return {side(width), side(height)};
}

// Runs the cheap checks first (folder, file type, header, pixel count) and only then reads and
// decodes the whole file. Success does not imply that a thumbnail exists: a cover within the size
// limit returns success with nothing written.
Status make_thumbnail(const fs::path& cover) {
    if (!is_in_metadata_dir(cover)) return fail("cover is not in a .metadata folder");
    // A FIFO or device under a cover's name would block the reads below or never end.
    if (std::error_code ec; !fs::is_regular_file(cover, ec)) return fail("cover is not a regular file");
    auto header = read_header(cover);
    if (!header) return fail(header.error());
    if (std::max(header->width, header->height) <= THUMBNAIL_MAX_SIDE) return {};
    // A picture this large is refused from its header: decoding it could exhaust memory.
    if (std::uint64_t{header->width} * header->height > THUMBNAIL_MAX_PIXELS)
        return failf("image too large: {}x{}", header->width, header->height);

    std::optional<std::string> bytes;
    if (auto read = read_regular_file(cover, kImageFileCap)) bytes = std::move(*read);
    if (!bytes) return fail("cannot read image");
    auto decoded = decode(*bytes, header->format);
    if (!decoded) return fail(decoded.error());
    // The orientation is read from the file's bytes, not from the decoded pixels, so `bytes` has
    // to live until this line is done; it is released right after to lower the memory peak.
    Image img = orient(std::move(*decoded), exif_orientation(*bytes, header->format));
    bytes.reset();

    // Computed from the turned image, not from the header, because orientation may have exchanged
    // width and height.
    const ThumbnailSize size = thumbnail_size(img.width, img.height);
    if (size.width == 0) return {};
    std::vector<unsigned char> scaled(static_cast<std::size_t>(size.width) * size.height * 3);
    // The zero strides mean rows without padding, as Image keeps them. The linear colour space
    // setting averages the stored values as they are, with no gamma conversion.
    if (!stbir_resize_uint8_generic(img.rgb.data(), static_cast<int>(img.width), static_cast<int>(img.height), 0,
                                    scaled.data(), static_cast<int>(size.width), static_cast<int>(size.height), 0, 3,
                                    STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_CLAMP, STBIR_FILTER_TRIANGLE,
                                    STBIR_COLORSPACE_LINEAR, nullptr))
        return fail("cannot resize image");
    // The full-size pixels are no longer needed while the JPEG is built. clear alone would keep
    // the capacity, hence the request to shrink.
    img.rgb.clear();
    img.rgb.shrink_to_fit();

    std::string jpeg;
    if (!stbi_write_jpg_to_func(append_bytes, &jpeg, static_cast<int>(size.width), static_cast<int>(size.height), 3,
                                scaled.data(), 85))
        return fail("cannot encode thumbnail");
    const fs::path target = thumbnail_path(cover);
    fs::path part = target;
    // Swaps the last extension and adds the dot itself, so "x.jpg" would become
    // "x.thumb.jpg.part". The part stays in the target's folder, which lets the rename work
    // without crossing file systems.
    part.replace_extension("thumb.jpg.part");
    return write_through_part(part, target, jpeg);
}

}  // namespace wallpaper_core::library
