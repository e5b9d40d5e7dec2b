// The skin author's guide that get_custom_skin_doc answers: ui/sdk/skin-guide.md, embedded with
// the built-in pages, so the page tests read the very text the program answers.
#include "app/skins/skin_manifest.hpp"
#include "ui/embedded_ui.hpp"

namespace tirvane_wallpaper_lib {

std::string_view custom_skin_doc() {
    for (const auto* f = tw_ui::embedded_files; f->path; ++f)
        if (std::string_view(f->path) == "/sdk/skin-guide.md") return {reinterpret_cast<const char*>(f->data), f->size};
    return {};
}

}  // namespace tirvane_wallpaper_lib
