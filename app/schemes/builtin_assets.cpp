/*
 * Looks up files compiled into the program in a table whose end is marked by a null path: one
 * function returns a view of a single entry, the other copies the entries into a map.
 */
#include "app/schemes/builtin_assets.hpp"

#include "app/schemes/builtin_files.hpp"

namespace tirvane_wallpaper_lib {

std::string_view builtin_file(std::string_view path) {
    for (const auto* f = builtin_files; f->path; ++f)
        if (path == f->path) return {reinterpret_cast<const char*>(f->data), f->size};
    return {};
}

std::map<std::string, webview::EmbeddedAsset> builtin_pages() {
    std::map<std::string, webview::EmbeddedAsset> out;
    for (const auto* f = builtin_files; f->path; ++f)
        out[f->path] = webview::EmbeddedAsset{std::string(reinterpret_cast<const char*>(f->data), f->size), ""};
    return out;
}

}  // namespace tirvane_wallpaper_lib
