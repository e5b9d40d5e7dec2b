/*
 * Makes small pictures in memory for tests and reads back what was made of them. Whole images come
 * from a colour gradient run through stb or libwebp, while GIFs, the Exif block and the bare PNG
 * header are put together byte by byte. Going the other way, one function walks a JPEG's segments
 * for size and coding and another decodes a single pixel. Results are plain byte strings or small
 * values, and no state is kept between calls.
 */
#include "tests/unit/library_test_images.hpp"

#include <vector>

#include <webp/encode.h>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wunused-but-set-variable"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include <stb_image_write.h>
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>
#pragma GCC diagnostic pop

namespace library_test {

namespace {

// The stb writers hand over their output in pieces; `ctx` is the string that collects them.
void append(void* ctx, void* data, int size) { static_cast<std::string*>(ctx)->append(static_cast<char*>(data), size); }

std::vector<unsigned char> pixels(int w, int h) {
    std::vector<unsigned char> rgb(static_cast<std::size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            unsigned char* p = &rgb[(static_cast<std::size_t>(y) * w + x) * 3];
            // Red runs from 0 at the left edge to 255 at the right: with w = 5, x = 2 gives 2 *
            // 255 / 4 = 127. A one-pixel side divides by 1 instead of 0.
            p[0] = static_cast<unsigned char>(x * 255 / (w > 1 ? w - 1 : 1));
            p[1] = static_cast<unsigned char>(y * 255 / (h > 1 ? h - 1 : 1));
            p[2] = 128;
        }
    return rgb;
}

// High byte first, as PNG, JPEG and the "MM" form of TIFF need it; GIF sizes are low byte first
// and are written out by hand.
void put16(std::string& s, unsigned v) {
    s += static_cast<char>(v >> 8);
    s += static_cast<char>(v & 0xFF);
}
void put32(std::string& s, std::uint32_t v) {
    put16(s, v >> 16);
    put16(s, v & 0xFFFF);
}

// The smallest GIF of that size: a two-colour palette and an image of clear codes only,
// which decoders read as colour 0 everywhere.
std::string make_gif(int w, int h) {
    std::string s = "GIF89a";
    s += static_cast<char>(w & 0xFF);
    s += static_cast<char>(w >> 8);
    s += static_cast<char>(h & 0xFF);
    s += static_cast<char>(h >> 8);
    s += static_cast<char>(0x80);  // global palette of 2 colours
    s += '\0';
    s += '\0';
    s += std::string("\x10\x20\x30\xF0\xE0\xD0", 6);
    s += ',';
    s += std::string(4, '\0');
    s += static_cast<char>(w & 0xFF);
    s += static_cast<char>(w >> 8);
    s += static_cast<char>(h & 0xFF);
    s += static_cast<char>(h >> 8);
    s += '\0';
    s += '\x02';              // minimum code size
    s += std::string("\x01\x2C\x00", 3);  // one sub-block: clear, end
    s += ';';
    return s;
}

}  // namespace

std::string make_image(Format format, int w, int h) {
    std::string out;
    // Returns before the gradient is made, as the GIF has one flat colour.
    if (format == Format::gif) return make_gif(w, h);
    const std::vector<unsigned char> rgb = pixels(w, h);
    switch (format) {
        case Format::jpeg: stbi_write_jpg_to_func(append, &out, w, h, 3, rgb.data(), 90); break;
        case Format::png: stbi_write_png_to_func(append, &out, w, h, 3, rgb.data(), w * 3); break;
        case Format::bmp: stbi_write_bmp_to_func(append, &out, w, h, 3, rgb.data()); break;
        case Format::webp: {
            uint8_t* data = nullptr;
            const size_t n = WebPEncodeRGB(rgb.data(), w, h, w * 3, 60, &data);
            out.assign(reinterpret_cast<char*>(data), n);
            // The encoder allocated this buffer, so it is released here once its bytes are copied.
            WebPFree(data);
            break;
        }
        case Format::gif: break;
    }
    return out;
}

std::string make_jpeg_with_orientation(int w, int h, std::uint16_t orientation) {
    const std::string jpeg = make_image(Format::jpeg, w, h);
    std::string tiff = "MM";
    put16(tiff, 42);
    // The first directory starts 8 bytes after the "MM", right behind this header.
    put32(tiff, 8);
    put16(tiff, 1);       // one entry
    put16(tiff, 0x0112);  // Orientation
    put16(tiff, 3);       // SHORT
    put32(tiff, 1);
    put16(tiff, orientation);
    // The value field is four bytes wide and a SHORT fills its first two, so the padding comes
    // after it.
    put16(tiff, 0);
    put32(tiff, 0);  // no next IFD
    std::string app1 = "\xFF\xE1";
    // The length counts its own two bytes and "Exif\0\0" but not the marker: 2 + 6 + 26 = 34.
    put16(app1, static_cast<unsigned>(2 + 6 + tiff.size()));
    app1 += std::string("Exif\0\0", 6);
    app1 += tiff;
    return jpeg.substr(0, 2) + app1 + jpeg.substr(2);
}

// Announces a size without pixel data, so a test can claim huge dimensions at no cost in memory.
std::string png_header_only(std::uint32_t w, std::uint32_t h) {
    std::string s("\x89PNG\r\n\x1a\n", 8);
    put32(s, 13);
    s += "IHDR";
    put32(s, w);
    put32(s, h);
    s += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB
    put32(s, 0);                                    // CRC (not checked by the reader)
    return s;
}

JpegInfo inspect_jpeg(const std::string& b) {
    JpegInfo info;
    bool sof0 = false, other = false;
    // Plain char may be signed; without the cast 0xFF could read as -1 and no marker would match.
    auto at = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
    if (b.size() < 4 || at(0) != 0xFF || at(1) != 0xD8) return info;
    for (std::size_t i = 2; i + 4 <= b.size();) {
        if (at(i) != 0xFF) break;
        const unsigned marker = at(i + 1);
        const std::size_t length = (at(i + 2) << 8) | at(i + 3);
        // The size fields reach up to byte i + 8, so a truncated header is not read.
        if (marker == 0xC0 && i + 9 <= b.size()) {
            sof0 = true;
            info.height = (at(i + 5) << 8) | at(i + 6);
            info.width = (at(i + 7) << 8) | at(i + 8);
        } else if (marker >= 0xC1 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
            other = true;
        }
        if (marker == 0xDA) break;  // scan data follows
        // The length includes its own two bytes, so adding the marker's two lands on the next
        // segment.
        i += 2 + length;
    }
    info.baseline = sof0 && !other;
    return info;
}

Rgb pixel_at(const std::string& bytes, int x, int y) {
    int w = 0, h = 0, comp = 0;
    unsigned char* p = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()),
                                             static_cast<int>(bytes.size()), &w, &h, &comp, 3);
    // Undecodable bytes and a point outside the picture both give a default `Rgb`, so a caller
    // cannot tell these cases apart.
    if (!p) return {};
    Rgb out;
    if (x >= 0 && y >= 0 && x < w && y < h) {
        const unsigned char* px = p + (static_cast<std::size_t>(y) * w + x) * 3;
        out = {px[0], px[1], px[2]};
    }
    stbi_image_free(p);
    return out;
}

}  // namespace library_test
