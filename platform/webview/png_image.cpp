/*
 * Decodes PNG bytes in memory to RGBA pixels with a decoder compiled into this source alone, and
 * returns them in a vector.
 */
#include "platform/webview/png_image.hpp"

// A private PNG-only stb_image: no other image format reaches these icons.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#endif
#include <stb_image.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace webview {

std::optional<RgbaImage> decode_png_rgba(std::string_view png) {
    if (png.empty()) return std::nullopt;
    int w = 0, h = 0, n = 0;
    // The final 4 forces four channels whatever the image stores, which the size of the copy below
    // relies on.
    auto* px = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(png.data()), static_cast<int>(png.size()), &w,
                                     &h, &n, 4);
    if (!px) return std::nullopt;
    // Widened before multiplying, so the byte count is not computed in int: 16 by 16 pixels give
    // 1024.
    RgbaImage image{w, h, std::vector<unsigned char>(px, px + static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4)};
    stbi_image_free(px);
    return image;
}

}  // namespace webview
