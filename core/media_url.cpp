#include "core/media_url.hpp"

namespace wallpaper_core {

std::string to_media_url(const std::filesystem::path& path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out = "http://media.localhost/";
    for (unsigned char c : path_text_lossy(path)) {
        if (c == '\\') c = '/';
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/';
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

}  // namespace wallpaper_core
