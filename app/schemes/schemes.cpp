/*
 * Answers the webview's requests for the skin, appres and ui schemes. Each registered handler
 * hands the request URL to a serve function, which turns it into a decoded path and then either
 * picks bytes embedded in the program or reads a file below the data folder. A path meant for the
 * disk is first checked as text, then its file is resolved and compared with the served folder,
 * and only then read. Refused and missing paths get the same 404 answer, and nothing is kept here
 * between requests.
 */
#include "app/schemes/schemes.hpp"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <system_error>


#include "app/hub/community_view.hpp"
#include "app/schemes/builtin_assets.hpp"
#include "app/skins/skin_id.hpp"
#include "app/startup/state.hpp"
#include "base/file_read.hpp"
#include "core/media_url.hpp"
#include "ui/embedded_ui.hpp"
#include "ui/official_skins.hpp"

namespace tirvane_wallpaper_lib {

namespace fs = std::filesystem;

namespace {

// Gives -1 for a character that is no hex digit, by which the decoder tells an escape from a stray
// percent sign.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Bytes as UTF-8, each invalid sequence replaced by U+FFFD.

std::vector<std::string_view> split_segments(std::string_view s) {
    // The pieces are views into `s`, and empty ones are kept: "a//b" gives "a", "", "b", and "a/"
    // ends in an empty piece, so safe_relative can refuse doubled and trailing slashes.
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        auto pos = s.find('/', start);
        out.push_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
        if (pos == std::string_view::npos) break;
        start = pos + 1;
    }
    return out;
}

// No empty or ".." segment, no ':' and no NUL (which the file system would cut the name at).
bool safe_relative(std::string_view rest) {
    if (rest.empty() || rest.find(':') != std::string_view::npos || rest.find('\0') != std::string_view::npos)
        return false;
    // Whole segments are compared, so "a..b" passes while "a/../b" does not.
    for (auto seg : split_segments(rest))
        if (seg.empty() || seg == "..") return false;
    return true;
}

// A link inside the served folder must not lead outside it.
bool inside(const fs::path& root, const fs::path& file) {
    std::error_code ec;
    // Both sides are resolved, since the root may itself be reached through a link. A file that
    // does not exist fails to resolve and counts as outside.
    auto r = fs::canonical(root, ec);
    if (ec) return false;
    auto f = fs::canonical(file, ec);
    if (ec) return false;
    // Compared by component, not as text: with the root /d/ui, /d/ui/x.js matches up to the root's
    // end, while /d/ui2/x.js already differs at "ui2".
    auto [ri, fi] = std::mismatch(r.begin(), r.end(), f.begin(), f.end());
    return ri == r.end();
}

webview::Response file_response(const fs::path& root, const fs::path& file) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec) || !inside(root, file)) return not_found_response();
    // Checked again on the open file: what was a file a moment ago may be a FIFO now.
    auto bytes = base::read_regular_file(file, base::kPageFileCap);
    if (!bytes) return not_found_response();
    return no_cache_response(std::move(*bytes), mime_for_path(file));
}

fs::path data_folder_of(const webview::AppHandle& app) { return state_data_root(app); }

webview::Response appres_page(std::string_view body, const char* type) {
    webview::Response r;
    r.status = 200;
    r.headers = {{"Content-Type", type}, {"Cache-Control", "no-cache"}};
    r.body = std::string(body);
    return r;
}

}  // namespace

std::string scheme_request_path(std::string_view uri, bool cut_at_hash) {
    auto scheme_end = uri.find("://");
    if (scheme_end == std::string_view::npos) return {};
    auto slash = uri.find('/', scheme_end + 3);
    if (slash == std::string_view::npos) return {};
    auto rest = uri.substr(slash + 1);
    auto end = rest.find_first_of(cut_at_hash ? "?#" : "?");
    if (end != std::string_view::npos) rest = rest.substr(0, end);
    std::string bytes;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        // An escape needs two characters after the percent sign; a cut-off "%4" at the end or a
        // malformed "%zz" is kept as it stands.
        if (rest[i] == '%' && i + 2 < rest.size()) {
            int hi = hex_value(rest[i + 1]), lo = hex_value(rest[i + 2]);
            if (hi >= 0 && lo >= 0) {
                bytes.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        bytes.push_back(rest[i]);
    }
    return base::utf8_lossy(bytes);
}

std::string mime_for_path(const fs::path& path) {
    const std::string name = path.filename().string();
    auto dot = name.rfind('.');
    // A name whose only dot comes first, such as ".js", has no extension here. Otherwise the text
    // after the last dot counts, in lower case: "A.min.JS" is looked up as "js".
    if (dot == std::string::npos || dot == 0) return "application/octet-stream";
    std::string ext = name.substr(dot + 1);
    std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    static const std::pair<std::string_view, std::string_view> table[] = {
        {"js", "text/javascript"}, {"mjs", "text/javascript"}, {"html", "text/html"},   {"htm", "text/html"},
        {"css", "text/css"},       {"json", "application/json"}, {"png", "image/png"}, {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},    {"gif", "image/gif"},        {"webp", "image/webp"}, {"avif", "image/avif"},
        {"svg", "image/svg+xml"},  {"ico", "image/x-icon"},     {"mp4", "video/mp4"},   {"webm", "video/webm"},
        {"mp3", "audio/mpeg"},     {"woff", "font/woff"},       {"woff2", "font/woff2"}, {"ttf", "font/ttf"},
    };
    for (auto [e, t] : table)
        if (e == ext) return std::string(t);
    return "application/octet-stream";
}

webview::Response no_cache_response(std::string body, std::string content_type) {
    webview::Response r;
    r.status = 200;
    // The headers must be built before the body is moved below, or the length would be taken from
    // a moved-from string.
    r.headers = {{"Content-Type", std::move(content_type)},
                 {"Cache-Control", "no-cache"},
                 {"Content-Length", std::to_string(body.size())}};
    r.body = std::move(body);
    return r;
}

webview::Response not_found_response() {
    webview::Response r;
    r.status = 404;
    r.body = "not found";
    return r;
}

webview::Response internal_error_response() {
    webview::Response r;
    r.status = 500;
    r.body = "internal error";
    return r;
}

webview::Response serve_skin(std::string_view uri, const fs::path& data_folder) {
    // Here a '#' is kept as part of the path, unlike in the other two schemes.
    std::string path = scheme_request_path(uri, false);
    // Done after decoding, so that an escaped backslash also counts as a separator in the split
    // and the checks that follow.
    std::ranges::replace(path, '\\', '/');
    auto slash = path.find('/');
    if (slash == std::string::npos) return not_found_response();
    std::string id = path.substr(0, slash);
    std::string rest = path.substr(slash + 1);
    // "id//a.js" is served like "id/a.js". A remainder of slashes alone becomes empty, which ends
    // in a 404 on either branch below.
    rest.erase(0, rest.find_first_not_of('/') == std::string::npos ? rest.size() : rest.find_first_not_of('/'));
    // Handled before the id check and answered from embedded files only, so a request under this
    // name never reaches the skins folder.
    if (id == "_sdk") {
        if (rest == "client.js") return no_cache_response(std::string(wallpaper_client_script()), "text/javascript");
        if (rest.starts_with("texts/")) {
            auto text = official_failure_texts(rest.substr(6));
            if (!text.empty()) return no_cache_response(std::string(text), "text/javascript");
        }
        return not_found_response();
    }
    if (!is_valid_skin_id(id) || !safe_relative(rest)) return not_found_response();
    auto root = data_folder / "skins" / id;
    return file_response(root, root / rest);
}

webview::Response serve_appres(std::string_view uri) {
    const std::string name = scheme_request_path(uri, true);
    // Names are matched whole, so only these fixed pages can be had through this scheme; no path
    // is built on the disk.
    if (name == "logo.png") return appres_page(builtin_file("/logo.png"), "image/png");
    if (name == "hub-detail.html") {
        auto page = hub::hub_detail_page();
        if (!page.empty()) return appres_page(page, "text/html; charset=utf-8");
    }
    if (name == "splash.html") {
        // The embedded table stores its paths with a leading slash, which the request path has
        // lost.
        auto page = builtin_file("/" + name);
        if (!page.empty()) return appres_page(page, "text/html; charset=utf-8");
    }
    return not_found_response();
}

webview::Response serve_ui(std::string_view uri, const fs::path& data_folder) {
    std::string path = scheme_request_path(uri, true);
    std::ranges::replace(path, '\\', '/');
    // Joining an absolute path would replace the root instead of extending it, so leading slashes
    // have to go before the join.
    path.erase(0, path.find_first_not_of('/') == std::string::npos ? path.size() : path.find_first_not_of('/'));
    if (!safe_relative(path)) return not_found_response();
    auto root = data_folder / "ui";
    return file_response(root, root / path);
}

void register_skin_protocol(webview::Builder& builder) {
    builder.register_uri_scheme("skin", [](const webview::AppHandle& app, const webview::Request& req,
                                           webview::Responder responder) {
        // The data folder is looked up for each request rather than captured when the scheme is
        // registered.
        responder.respond(serve_skin(req.url, data_folder_of(app)));
    });
}

void register_appres_protocol(webview::Builder& builder) {
    builder.register_uri_scheme("appres", [](const webview::AppHandle&, const webview::Request& req,
                                             webview::Responder responder) { responder.respond(serve_appres(req.url)); });
}

void register_ui_protocol(webview::Builder& builder) {
    builder.register_uri_scheme("ui", [](const webview::AppHandle& app, const webview::Request& req,
                                         webview::Responder responder) {
        responder.respond(serve_ui(req.url, data_folder_of(app)));
    });
}

std::string_view official_failure_texts(std::string_view name) {
    // The official skin's failure table and its text tables, as the build embedded them.
    if (!name.ends_with(".js")) return {};
    const std::string_view stem = name.substr(0, name.size() - 3);
    // With only letters and hyphens allowed, a name can hold no slash or dot and so cannot lead to
    // an embedded file in another folder.
    if (stem.empty() || stem.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-") != std::string_view::npos)
        return {};
    if (stem == "languages") return {};
    // "errors.js" gives "assets/errors.js", while "de.js" gives "assets/i18n/de.js". A name
    // without an entry in the table yields an empty view, which serve_skin answers with a 404.
    const std::string path = stem == "errors" ? "assets/errors.js" : "assets/i18n/" + std::string(stem) + ".js";
    for (const auto* f = tw_ui::fluent_skin_files; f->path; ++f)
        if (std::string_view(f->path) == path) return {reinterpret_cast<const char*>(f->data), f->size};
    return {};
}

std::string_view wallpaper_client_script() {
    for (const auto* f = tw_ui::embedded_files; f->path; ++f)
        if (std::string_view(f->path) == "/sdk/client.js") return {reinterpret_cast<const char*>(f->data), f->size};
    return {};
}

}  // namespace tirvane_wallpaper_lib
