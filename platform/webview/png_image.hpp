#pragma once
// PNG icons decoded to 8-bit RGBA, for the window and tray icons drawn over X.
#include <optional>
#include <string_view>
#include <vector>

namespace webview {

struct RgbaImage {
    int width = 0, height = 0;
    std::vector<unsigned char> rgba;  // width * height pixels, 4 bytes each
};

// The image, or nothing when `png` is not a PNG image.
std::optional<RgbaImage> decode_png_rgba(std::string_view png);

}  // namespace webview
