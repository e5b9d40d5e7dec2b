#pragma once
// The desktop's background: each monitor's wallpaper image drawn with its position into one
// picture of the whole virtual screen.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/win/desktop_protocol.hpp"

namespace desktop_host {

struct Image {
    int width = 0, height = 0;
    std::vector<std::uint32_t> pixels;  // 0x00RRGGBB
};

// Decodes JPEG, PNG, BMP, GIF (first frame) by content; empty on failure.
Image load_image(const std::string& path);

class Renderer {
public:
    // The picture of one monitor (`wallpaper.rect`); `virtual_screen` matters for the span position.
    Image compose(const win::desktop_protocol::HostWallpaper& wallpaper, win::RECT virtual_screen,
                  std::uint32_t background);

private:
    const Image& cached(const std::string& path);
    std::map<std::string, std::pair<long long, Image>> cache_;  // by path: modification time, image
};

}  // namespace desktop_host
