/*
 * Reads, checks, lists and activates the skins installed below the data folder. The text of
 * skin.json is checked as UTF-8, parsed through the Record tables and passed to
 * check_skin_manifest; unusable_reason then compares the result with the folder it came from.
 * list_skins and check_usable_skin share this path, so a skin listed as valid passes the same
 * tests when it is activated. Nothing is cached between calls, and activate_skin ends by saving
 * the id in the appearance settings.
 */
#include "app/skins/skin_manifest.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <unicode/utf8.h>

#include "app/commands/config_commands.hpp"
#include "app/startup/event_hub.hpp"
#include "app/windows/main_window.hpp"
#include "app/startup/state.hpp"
#include "base/file_read.hpp"
#include "core/config/config.hpp"
#include "core/json/json.hpp"
#include "base/log.hpp"
#include "core/media_url.hpp"

namespace wallpaper_core::json {
// Both specializations must stand before the first from_text or to_value on their types, because
// C++ does not allow specializing a template after it has been implicitly instantiated.
template <>
struct Record<tirvane_wallpaper_lib::SkinManifest> {
    using R = tirvane_wallpaper_lib::SkinManifest;
    static constexpr std::string_view name = "struct SkinManifest";
    static constexpr auto fields = std::tuple{
        field("id", &R::id),
        field("name", &R::name),
        field("version", &R::version),
        field("author", &R::author),
        field("description", &R::description),
        field("type", &R::type),
        field("entry", &R::entry),
        field("compat", &R::compat),
    };
};
template <>
struct Record<tirvane_wallpaper_lib::SkinInfo> {
    using R = tirvane_wallpaper_lib::SkinInfo;
    static constexpr std::string_view name = "struct SkinInfo";
    static constexpr auto fields = std::tuple{
        field("id", &R::id),
        field("name", &R::name),
        field("version", &R::version),
        field("author", &R::author),
        field("description", &R::description),
        field("type", &R::type),
        field("entry", &R::entry),
        field("builtin", &R::builtin),
        field("valid", &R::valid),
        field("invalidReason", &R::invalid_reason),
    };
};
}  // namespace wallpaper_core::json

namespace tirvane_wallpaper_lib {

namespace fs = std::filesystem;
namespace wlog = base::log;
using base::fail;
using base::failf;
using base::Result;

namespace {

bool valid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    const auto n = static_cast<std::int32_t>(s.size());
    for (std::int32_t i = 0; i < n;) {
        UChar32 c;
        U8_NEXT(p, i, n, c);
        if (c < 0) return false;
    }
    return true;
}

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

Result<std::string> read_utf8_file(const fs::path& file) {
    int error = 0;
    auto bytes = base::read_regular_file(file, base::kConfigFileCap, &error);
    if (!bytes) {
        // The reader's own refusals name the file; system errors read as they always have.
        if (error == EINVAL || error == EFBIG) return fail(bytes.error());
        // A failure that came without an error number is shown as EIO, since number 0 would read
        // as success.
        return fail(os_error_text(error ? error : EIO));
    }
    if (!valid_utf8(*bytes)) return fail("stream did not contain valid UTF-8");
    return std::move(*bytes);
}

// Folder names that are not valid UTF-8 show with U+FFFD in their place.

bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

}  // namespace

SkinManifest default_skin_manifest() { return SkinManifest{}; }

std::string quoted_literal(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f)
                    out += fmt::format("\\u{{{:x}}}", c);
                else
                    out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

base::Status check_skin_manifest(const SkinManifest& m) {
    if (!is_valid_skin_id(m.id)) return failf("非法皮肤 id: {}", quoted_literal(m.id));
    if (m.compat != 4) return failf("不兼容的清单版本 {}（需要 {}）", m.compat, 4);
    if (m.type != "app" && m.type != "style") return failf("未知皮肤类型: {}", m.type);
    // Any two dots in a row are refused, even in "a..b.css". A leading slash is refused because an
    // absolute right side would replace dir in dir / entry.
    if (m.entry.empty() || m.entry.find("..") != std::string::npos || m.entry.front() == '/' ||
        m.entry.front() == '\\')
        return failf("非法 entry: {}", quoted_literal(m.entry));
    if (m.name.empty()) return fail("缺少皮肤名称");
    return {};
}

Result<SkinManifest> read_skin_manifest(const fs::path& dir) {
    auto text = read_utf8_file(dir / "skin.json");
    if (!text) return failf("读取 skin.json 失败: {}", text.error().message());
    auto m = wallpaper_core::json::from_text<SkinManifest>(*text);
    if (!m) return failf("解析 skin.json 失败: {}", m.error().message());
    if (auto ok = check_skin_manifest(*m); !ok) return fail(std::move(ok.error()));
    return std::move(*m);
}

// Why a folder with a good manifest still cannot be activated, if it cannot: pages activate the
// listed id, which names a folder only when the two agree.
std::optional<std::string> unusable_reason(const fs::path& dir, const SkinManifest& m) {
    const auto folder = base::path_text_lossy(dir.filename());
    if (folder != m.id)
        return fmt::format("皮肤文件夹 {} 与清单 id {} 不一致", quoted_literal(folder), quoted_literal(m.id));
    if (!is_file(dir / m.entry)) return fmt::format("入口文件缺失: {}", m.entry);
    return std::nullopt;
}

// Broken skins are listed too, under their folder name and with the reason, instead of vanishing.
// A missing or unreadable skins folder gives an empty list.
std::vector<SkinInfo> list_skins(const fs::path& data) {
    std::vector<SkinInfo> out;
    std::error_code ec;
    fs::directory_iterator it(data / "skins", ec), end;
    if (ec) return out;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        // Kept apart from ec so that one unreadable entry is skipped without ending the walk.
        std::error_code entry_ec;
        if (!it->is_directory(entry_ec) || entry_ec) continue;  // follows links to folders
        const fs::path dir = it->path();
        SkinInfo info;
        if (auto m = read_skin_manifest(dir)) {
            // Filled by position: reordering the members of SkinInfo would silently swap texts
            // here and in the branch below.
            info = {m->id, m->name, m->version, m->author, m->description, m->type, m->entry, false, false, {}};
            info.invalid_reason = unusable_reason(dir, *m);
            info.valid = !info.invalid_reason;
        } else {
            const auto name = base::path_text_lossy(dir.filename());
            info = {name, name, "", "", "", "app", "", false, false, m.error().message()};
        }
        if (info.id != "dev") out.push_back(std::move(info));
    }
    // Directory order is unspecified, so the list is sorted by the bytes of the id. Two folders
    // may carry the same manifest id; these keep the order in which they were found.
    std::stable_sort(out.begin(), out.end(), [](const SkinInfo& a, const SkinInfo& b) { return a.id < b.id; });
    return out;
}

// The id is checked before it enters a path. The tests after that read the disk afresh, so a skin
// deleted or damaged since it was listed is refused.
base::Status check_usable_skin(const fs::path& data, std::string_view id) {
    if (!is_valid_skin_id(id)) return failf("非法皮肤 id: {}", quoted_literal(id));
    const fs::path dir = data / "skins" / std::string(id);
    std::error_code ec;
    if (!fs::is_directory(dir, ec))
        return failf("no skin \"{}\" is installed: the skins folder has no folder of that name", id);
    auto m = read_skin_manifest(dir);
    if (!m) return fail(std::move(m.error()));
    if (auto reason = unusable_reason(dir, *m)) return fail(std::move(*reason));
    return {};
}

boost::json::value skin_infos_to_value(const std::vector<SkinInfo>& skins) {
    auto v = wallpaper_core::json::to_value(skins);
    return v ? std::move(*v) : boost::json::value(boost::json::array());
}

std::string skin_url_text(std::string_view id, std::string_view entry) {
    return fmt::format("http://skin.localhost/{}/{}", id, entry);
}

// Id "night" with entry "pages\my page.html" gives the path /night/pages/my%20page.html: the
// backslash turns into a slash and the space, 0x20, into %20. A "%" is passed through, so an entry
// that is already encoded is not encoded twice.
std::string skin_url(std::string_view id, std::string_view entry) {
    // A browser's lenient parse: backslashes are slashes, and bytes a URL cannot hold
    // (spaces, controls, non-ASCII, quotes, angle brackets) are percent-encoded; "?" and "#"
    // keep their meaning.
    std::string text;
    for (unsigned char c : skin_url_text(id, entry)) {
        if (c == '\\')
            text += '/';
        else if (c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' || c == '}' ||
                 c == '|' || c == '^')
            text += fmt::format("%{:02X}", c);
        else
            text += static_cast<char>(c);
    }
    auto parsed = boost::urls::parse_uri(text);
    // Reached for instance by a "%" without two hex digits after it, which parse_uri rejects.
    if (!parsed) return "http://skin.localhost/";
    return std::string(parsed->buffer());
}

// The parameters are taken by value because the coroutine may still need them after it has been
// suspended.
wallpaper_core::async::Task<Result<bool>> activate_skin(webview::AppHandle app, std::string id) {
    auto state = app.try_state<AppState>();
    if (!state) co_return fail("app state is not registered");
    // "default" has no folder and is_valid_skin_id refuses it, so it skips the check.
    if (id != "default")
        if (auto usable = check_usable_skin(state->data_root, id); !usable) co_return fail(std::move(usable.error()));
    boost::json::value value;
    {
        // The lock covers only the copy and is released before co_await, so the mutex is not held
        // while the coroutine is suspended. The whole appearance section is copied because it is
        // handed on as one value with just "skin" changed.
        std::lock_guard lock(*state->config_mutex);
        value = wallpaper_core::appearance_to_value(state->config->appearance);
    }
    value.as_object()["skin"] = id;
    if (auto s = co_await set_config_value(app, "Appearance", std::move(value)); !s)
        co_return fail(std::move(s.error()));
    co_return true;
}

}  // namespace tirvane_wallpaper_lib
