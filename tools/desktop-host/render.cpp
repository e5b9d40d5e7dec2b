/*
 * Builds the background picture for one monitor from an image file. Renderer::compose fills the
 * monitor's rectangle with the background colour, gets the decoded image through the cache, turns
 * the position code into a destination rectangle and lets Canvas scale, clip and copy the pixels.
 * Rectangles stay in virtual screen coordinates until Canvas subtracts the monitor's origin, which
 * lets one image span several monitors.
 */
#include "render.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_JPEG
#define STBI_ONLY_PNG
#define STBI_ONLY_BMP
#define STBI_ONLY_GIF
#include <stb_image.h>
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#include <stb_image_resize.h>

namespace desktop_host {

namespace {

// Borrows the target image; `origin` is the virtual screen position of its pixel (0, 0). A clip
// passed to draw must lie within the target, since the copy loop has no other bounds check.
struct Canvas {
    Image& img;
    win::RECT origin;  // virtual screen
    // Draws `src` scaled to `dst` (virtual coordinates), clipped to `clip`.
    void draw(const Image& src, win::RECT dst, win::RECT clip) {
        int dw = dst.right - dst.left, dh = dst.bottom - dst.top;
        if (dw <= 0 || dh <= 0 || src.width <= 0) return;
        std::vector<std::uint32_t> scaled;
        const std::uint32_t* pix = src.pixels.data();
        // At equal size the source pixels are read directly, so tiles and centred images cost no
        // resize.
        if (dw != src.width || dh != src.height) {
            scaled.resize(static_cast<size_t>(dw) * dh);
            // The triangle filter is plenty for a wallpaper and much cheaper than the default.
            stbir_resize_uint8_generic(reinterpret_cast<const unsigned char*>(src.pixels.data()), src.width,
                                       src.height, 0, reinterpret_cast<unsigned char*>(scaled.data()), dw, dh, 0, 4,
                                       STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_CLAMP, STBIR_FILTER_TRIANGLE,
                                       STBIR_COLORSPACE_LINEAR, nullptr);
            pix = scaled.data();
        }
        int x0 = std::max(dst.left, clip.left), x1 = std::min(dst.right, clip.right);
        int y0 = std::max(dst.top, clip.top), y1 = std::min(dst.bottom, clip.bottom);
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x)
                img.pixels[static_cast<size_t>(y - origin.top) * img.width + (x - origin.left)] =
                    pix[static_cast<size_t>(y - dst.top) * dw + (x - dst.left)] & 0xFFFFFF;
    }
};

win::RECT centered(win::RECT box, int w, int h) {
    // An image larger than the box gets a negative offset and is cropped evenly: width 2560 in a
    // box of 1920 starts at -320.
    int x = box.left + ((box.right - box.left) - w) / 2;
    int y = box.top + ((box.bottom - box.top) - h) / 2;
    return {x, y, x + w, y + h};
}

win::RECT scaled_in(win::RECT box, const Image& img, bool cover) {
    double bw = box.right - box.left, bh = box.bottom - box.top;
    // The larger ratio covers the box and overflows one axis; the smaller fits inside and leaves
    // background showing.
    double s = cover ? std::max(bw / img.width, bh / img.height) : std::min(bw / img.width, bh / img.height);
    return centered(box, std::max(1, static_cast<int>(std::lround(img.width * s))),
                    std::max(1, static_cast<int>(std::lround(img.height * s))));
}

}  // namespace

Image load_image(const std::string& path) {
    Image out;
    int w = 0, h = 0, n = 0;
    unsigned char* data = stbi_load(path.c_str(), &w, &h, &n, 4);
    if (!data) return out;
    // A decompression bomb must not take the desktop down.
    if (static_cast<long long>(w) * h > 100'000'000LL) {
        stbi_image_free(data);
        return out;
    }
    out.width = w;
    out.height = h;
    out.pixels.resize(static_cast<size_t>(w) * h);
    // Four channels were requested, so the step is 4 bytes whatever the file holds. Alpha is
    // dropped, not blended.
    for (size_t i = 0; i < out.pixels.size(); ++i) {
        const unsigned char* p = data + i * 4;
        out.pixels[i] = (std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2];
    }
    stbi_image_free(data);
    return out;
}

const Image& Renderer::cached(const std::string& path) {
    std::error_code ec;
    auto t = std::filesystem::last_write_time(path, ec);
    // An unreadable time becomes -1, so a failed load is cached too and retried once the file has
    // a real time.
    long long stamp = ec ? -1 : static_cast<long long>(t.time_since_epoch().count());
    auto it = cache_.find(path);
    if (it == cache_.end() || it->second.first != stamp) {
        cache_[path] = {stamp, load_image(path)};
        it = cache_.find(path);
    }
    // The reference holds until this path is reloaded; adding other paths doesn't move map
    // entries.
    return it->second.second;
}

Image Renderer::compose(const win::desktop_protocol::HostWallpaper& w, win::RECT vs, std::uint32_t background) {
    win::RECT m = w.rect;
    Image out;
    out.width = m.right - m.left;
    out.height = m.bottom - m.top;
    // Clamping keeps a negative size from turning into a huge unsigned count.
    out.pixels.assign(static_cast<size_t>(std::max(0, out.width)) * std::max(0, out.height), background);
    if (w.path.empty() || out.width <= 0 || out.height <= 0) return out;
    const Image& img = cached(w.path);
    if (img.width <= 0) return out;
    Canvas canvas{out, m};
    switch (w.position) {
        case 0: canvas.draw(img, centered(m, img.width, img.height), m); break;
        case 1:
            // Tiling starts at the monitor's own corner, and the clip trims the last row and
            // column.
            for (int y = m.top; y < m.bottom; y += img.height)
                for (int x = m.left; x < m.right; x += img.width) canvas.draw(img, {x, y, x + img.width, y + img.height}, m);
            break;
        case 2: canvas.draw(img, m, m); break;
        case 3: canvas.draw(img, scaled_in(m, img, false), m); break;
        case 5: canvas.draw(img, scaled_in(vs, img, true), m); break;  // spread over all monitors
        default: canvas.draw(img, scaled_in(m, img, true), m); break;  // fill
    }
    return out;
}

}  // namespace desktop_host
