/*
 * Picks the page the main window loads, working from the files below the data folder.
 * read_active_skin yields the stored skin id, and resolve_main_window_url turns an id into a page
 * address. An updated interface outranks the id; after it come the id, the manifest, the entry
 * file and the manifest's type, each test guarding the one after it. style_injection_script
 * supplies the script for skins that restyle the built-in pages.
 */
#include "app/skins/main_window_target.hpp"

#include <system_error>

#include <boost/json/parse.hpp>

#include "app/skins/skin_manifest.hpp"
#include "core/config/config.hpp"
#include "core/config/data_dir.hpp"
#include "base/log.hpp"

namespace tirvane_wallpaper_lib {

namespace fs = std::filesystem;
namespace wlog = base::log;

namespace {

inline constexpr std::string_view kUiUpdateTarget = "tirvane_wallpaper_lib::ui_update";

// The updated interface is switched on: `uiActive` of the update file, false when unreadable.
bool ui_update_active(const fs::path& data) {
    auto text = wallpaper_core::read_config_text(wallpaper_core::config_file_path(data, "update"));
    if (!text) return false;
    auto update = wallpaper_core::deserialize_config_update(*text);
    return update && update->ui_active;
}

}  // namespace

std::string read_active_skin(const fs::path& data) {
    auto text = wallpaper_core::read_config_text(wallpaper_core::config_file_path(data, "appearance"));
    if (text) {
        boost::system::error_code ec;
        auto v = boost::json::parse(*text, ec);
        if (!ec && v.is_object())
            if (auto* skin = v.as_object().if_contains("skin"); skin && skin->is_string())
                return std::string(skin->as_string());
    }
    return std::string(kFactorySkin);
}

// quoted_literal keeps a quote or backslash in href from ending the JavaScript string. The script
// may run before the document has a head; adding the link then waits for DOMContentLoaded.
std::string style_injection_script(std::string_view href) {
    return "(function(){var h=" + quoted_literal(href) +
           ";function add(){var l=document.createElement('link');l.rel='stylesheet';l.href=h;"
           "document.head.appendChild(l);}if(document.head){add()}else{document.addEventListener("
           "'DOMContentLoaded',add)}})();";
}

MainWindowTarget resolve_main_window_url(const fs::path& data, std::string_view skin) {
    std::error_code ec;
    if (ui_update_active(data)) {
        if (fs::is_regular_file(data / "ui" / "index.html", ec)) {
            wlog::info(kSkinTarget, "main window target: ui hot update");
            return {"http://ui.localhost/index.html", {}};
        }
        wlog::warn(kUiUpdateTarget, "热更新界面目录不可用，回退常规皮肤解析");
    }
    const MainWindowTarget builtin{std::string(kBuiltinMainPage), {}};
    // Must come before the id becomes part of a path: a valid id holds no slash and no leading
    // dot, so it names one folder directly below skins/.
    if (skin.empty() || skin == "default" || !is_valid_skin_id(skin)) return builtin;
    const fs::path dir = data / "skins" / std::string(skin);
    auto manifest = read_skin_manifest(dir);
    if (!manifest) {
        wlog::warn(kSkinTarget, "皮肤 {} 清单无效，回退默认皮肤", skin);
        return builtin;
    }
    if (!fs::is_regular_file(dir / manifest->entry, ec)) {
        wlog::warn(kSkinTarget, "皮肤 {} 入口 {} 缺失，回退默认皮肤", skin, manifest->entry);
        return builtin;
    }
    // A style skin has no page of its own: id "night" with entry "main.css" loads index.html plus
    // a script that links night/main.css from the skin host.
    if (manifest->type == "style")
        return {std::string(kBuiltinMainPage), {style_injection_script(skin_url_text(skin, manifest->entry))}};
    return {skin_url(skin, manifest->entry), {}};
}

}  // namespace tirvane_wallpaper_lib
