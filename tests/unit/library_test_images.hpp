#pragma once
// Small generated pictures for the library tests.
#include <cstdint>
#include <string>

namespace library_test {

enum class Format { jpeg, png, bmp, gif, webp };

// A width x height picture in the format, with a gradient so the encoders have content.
std::string make_image(Format format, int width, int height);
// A JPEG with an EXIF block holding only the orientation tag.
std::string make_jpeg_with_orientation(int width, int height, std::uint16_t orientation);
// Only a PNG signature and IHDR chunk announcing the size (no pixels follow).
std::string png_header_only(std::uint32_t width, std::uint32_t height);

struct JpegInfo {
    bool baseline = false;     // an SOF0 frame and no other frame kind
    int width = 0, height = 0;
};
JpegInfo inspect_jpeg(const std::string& bytes);

// The red, green and blue of one pixel of a decoded picture; {-1,-1,-1} when it cannot be read.
struct Rgb {
    int r = -1, g = -1, b = -1;
};
Rgb pixel_at(const std::string& bytes, int x, int y);

}  // namespace library_test
