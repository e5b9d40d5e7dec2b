#pragma once
// The skin model: a skin is a folder of static web content in <data>/skins/<id> with a
// skin.json manifest. Reading and checking manifests, the skin page address, the listing the
// pages show and the activation of a skin.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/skins/skin_id.hpp"
#include "core/async/task.hpp"
#include "base/result.hpp"
#include "platform/webview/webview.hpp"

namespace tirvane_wallpaper_lib {

inline constexpr std::string_view kSkinTarget = "tirvane_wallpaper_lib::skin";
inline constexpr std::string_view kFactorySkin = "fluent";

// The content of skin.json; absent fields keep these defaults.
struct SkinManifest {
    std::string id;
    std::string name;
    std::string version = "0.0.0";
    std::string author;
    std::string description;
    std::string type = "app";  // "app" or "style"
    std::string entry = "index.html";
    std::uint32_t compat = 4;
    friend bool operator==(const SkinManifest&, const SkinManifest&) = default;
};

SkinManifest default_skin_manifest();

// Reads and checks <dir>/skin.json; the first failed check gives its text. Whether the entry
// file exists is not looked at.
base::Result<SkinManifest> read_skin_manifest(const std::filesystem::path& dir);
// The check steps alone, for a manifest already parsed.
base::Status check_skin_manifest(const SkinManifest& m);

// One entry of the listing.
struct SkinInfo {
    std::string id;
    std::string name;
    std::string version;
    std::string author;
    std::string description;
    std::string type;
    std::string entry;
    bool builtin = false;
    bool valid = false;
    std::optional<std::string> invalid_reason;
    friend bool operator==(const SkinInfo&, const SkinInfo&) = default;
};

// Every folder of <data>/skins but "dev", sorted by id bytes; empty when the folder cannot be listed.
// An entry is valid only when its skin can be activated (see check_usable_skin).
std::vector<SkinInfo> list_skins(const std::filesystem::path& data);
boost::json::value skin_infos_to_value(const std::vector<SkinInfo>& skins);

// "http://skin.localhost/<id>/<entry>" as a parsed URL, else "http://skin.localhost/".
std::string skin_url(std::string_view id, std::string_view entry);
// The unparsed address text, as the style injection uses it.
std::string skin_url_text(std::string_view id, std::string_view entry);

// `text` as a double-quoted literal: quote and backslash escaped, \n \r \t, other control
// characters as \u{hex}. Also a valid JavaScript string literal.
std::string quoted_literal(std::string_view text);

// Whether <data>/skins/<id> can be the active skin: the id rule, a good manifest whose id is the
// folder's name, and its entry file present. The error is the text the listing shows.
base::Status check_usable_skin(const std::filesystem::path& data, std::string_view id);

// Makes `id` the active skin: checks it with check_usable_skin (nothing is read for "default"),
// then stores the Appearance section with that skin. The error is the check's or the save's text.
wallpaper_core::async::Task<base::Result<bool>> activate_skin(webview::AppHandle app, std::string id);

// The skin author's guide (Markdown).
std::string_view custom_skin_doc();

}  // namespace tirvane_wallpaper_lib
