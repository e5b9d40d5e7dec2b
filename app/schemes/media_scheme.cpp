#include "app/schemes/media_scheme.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "core/config/data_dir.hpp"
#include "core/config/library_dirs.hpp"
#include "core/media_url.hpp"

namespace tirvane_wallpaper_lib {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool regular_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// `inner` lies in `outer`, compared whole component by component.
bool contains(const fs::path& outer, const fs::path& inner) {
    auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    if (o == outer.end()) return true;
    // A trailing separator of the folder shows as one empty last component.
    return std::next(o) == outer.end() && o->empty();
}

std::optional<fs::path> canonical_of(const fs::path& p) {
    std::error_code ec;
    auto c = fs::canonical(p, ec);
    if (ec) return std::nullopt;
    return c;
}

// The file a temporary-folder request names, or none when the name may not be served.
std::optional<fs::path> tmp_file(const fs::path& data, std::string_view rest) {
    if (rest.find("..") != std::string_view::npos || rest.find(':') != std::string_view::npos ||
        rest.find('\0') != std::string_view::npos || rest.empty() || rest.front() == '/' || rest.front() == '\\')
        return std::nullopt;
    auto tmp = data / "tmp";
    auto file = tmp / fs::path(std::string(rest));
    // Links inside the folder may not lead out of it.
    auto c_tmp = canonical_of(tmp);
    auto c_file = canonical_of(file);
    if (!c_tmp || !c_file || !contains(*c_tmp, *c_file)) return std::nullopt;
    return *c_file;
}

std::optional<fs::path> library_file(const fs::path& data, const std::string& path, std::string_view origin_label) {
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) return std::nullopt;
    auto file = canonical_of(fs::path(path));
    if (!file) return std::nullopt;
    for (auto& folder : media_library_folders(data)) {
        auto c = canonical_of(folder);
        if (!c || !contains(*c, *file)) continue;
        if (origin_label.empty()) return *file;
        // A wallpaper's origin reaches its own folder only: one of the file's folders must be the
        // one the origin was made for. A page lying in the library folder itself reaches that
        // folder's own files, never its sub-folders (other wallpapers' folders).
        for (auto at = file->parent_path(); contains(*c, at); at = at.parent_path()) {
            if (wallpaper_origin_label(at) == origin_label && (at != *c || file->parent_path() == *c)) return *file;
            if (at == *c || at == at.parent_path()) break;
        }
    }
    return std::nullopt;
}

// The LABEL of http://LABEL.media.localhost/..., lower-cased; empty for the shared host.
std::string origin_label_of(std::string_view url) {
    auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return "";
    auto host = url.substr(scheme + 3);
    host = host.substr(0, host.find_first_of("/?#"));
    constexpr std::string_view shared = ".media.localhost";
    if (host.size() <= shared.size()) return "";
    std::string h = lower(std::string(host));
    if (!std::string_view(h).ends_with(shared)) return "";
    return h.substr(0, h.size() - shared.size());
}

// A decimal number that fits 64 bits, with one optional leading '+'.
std::optional<std::uint64_t> number(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// `length` bytes of an open file from `offset`, read at their own offset, so the relay may also
// send them straight from the file.
class FileSpanBody : public webview::BodySource {
public:
    FileSpanBody(int fd, std::uint64_t offset, std::uint64_t length) : fd_(fd), at_(offset), left_(length), size_(length) {}
    ~FileSpanBody() override { ::close(fd_); }
    FileSpanBody(const FileSpanBody&) = delete;
    FileSpanBody& operator=(const FileSpanBody&) = delete;

    std::uint64_t size() const override { return size_; }
    std::size_t read(char* buf, std::size_t n) override {
        n = static_cast<std::size_t>(std::min<std::uint64_t>(n, left_));
        ssize_t got;
        do got = ::pread(fd_, buf, n, static_cast<off_t>(at_));
        while (got < 0 && errno == EINTR);
        // A read error or a file cut short ends the body here; the sender sees it fall short.
        if (got <= 0) {
            left_ = 0;
            return 0;
        }
        at_ += static_cast<std::uint64_t>(got);
        left_ -= static_cast<std::uint64_t>(got);
        return static_cast<std::size_t>(got);
    }
    std::optional<FileSpan> file_span() const override { return FileSpan{fd_, at_}; }

private:
    int fd_;
    std::uint64_t at_, left_, size_;
};

// Opened without waiting (a FIFO put in the file's place must not hang the answer) and refused
// unless it is still a regular file.
std::shared_ptr<webview::BodySource> open_file_span(const fs::path& p, std::uint64_t offset, std::uint64_t length) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return nullptr;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    return std::make_shared<FileSpanBody>(fd, offset, length);
}

}  // namespace

std::string media_mime_for_path(const fs::path& path) {
    auto name = path.filename().string();
    auto dot = name.rfind('.');
    std::string ext = dot == std::string::npos ? "" : lower(name.substr(dot + 1));
    static const std::pair<std::string_view, std::string_view> table[] = {
        {"jpg", "image/jpeg"},      {"jpeg", "image/jpeg"},     {"jfif", "image/jpeg"},
        {"png", "image/png"},       {"bmp", "image/bmp"},       {"gif", "image/gif"},
        {"webp", "image/webp"},     {"avif", "image/avif"},     {"mp4", "video/mp4"},
        {"m4v", "video/mp4"},       {"webm", "video/webm"},     {"mkv", "video/x-matroska"},
        {"avi", "video/x-msvideo"}, {"mov", "video/quicktime"}, {"flv", "video/x-flv"},
        {"blv", "video/x-flv"},     {"html", "text/html"},      {"htm", "text/html"},
        {"css", "text/css"},        {"js", "text/javascript"}};
    for (auto& [e, type] : table)
        if (ext == e) return std::string(type);
    return "application/octet-stream";
}

std::string wallpaper_origin_label(const fs::path& folder) {
    const std::string& text = folder.native();
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!EVP_Digest(text.data(), text.size(), md, &n, EVP_sha256(), nullptr) || n < 16) return "";
    static constexpr char hex[] = "0123456789abcdef";
    std::string label = "w";
    for (unsigned int i = 0; i < 16; ++i) {
        label += hex[md[i] >> 4];
        label += hex[md[i] & 0xF];
    }
    return label;
}

std::string wallpaper_page_url(const fs::path& page) {
    auto file = canonical_of(page);
    if (!file) return "";
    const std::string shared = wallpaper_core::to_media_url(*file);
    constexpr std::string_view prefix = "http://media.localhost";
    if (!std::string_view(shared).starts_with(prefix)) return "";
    return fmt::format("http://{}.media.localhost{}", wallpaper_origin_label(file->parent_path()),
                       std::string_view(shared).substr(prefix.size()));
}

bool is_own_origin(std::string_view origin) {
    // The pages that show media: the main window and its skins, the splash, the player pages.
    // Never a page of the media host: those are wallpapers' or sandboxed.
    for (std::string_view own : {"http://app.localhost", "http://skin.localhost", "http://ui.localhost",
                                 "http://appres.localhost"})
        if (origin == own) return true;
    return false;
}

void add_cors_headers(webview::Headers& headers, const webview::Request& request) {
    // Other origins (a remote wallpaper, a foreign frame) may embed media but never read it.
    auto origin = webview::find_header(request.headers, "Origin");
    if (!origin || !is_own_origin(*origin)) return;
    headers.push_back({"Access-Control-Allow-Origin", *origin});
    headers.push_back({"Vary", "Origin"});
}

webview::Response media_error_response(int status, const webview::Request& request) {
    webview::Response r{status, {}, "error", nullptr};
    add_cors_headers(r.headers, request);
    return r;
}

std::string media_request_path(std::string_view uri) {
    auto scheme = uri.find("://");
    if (scheme == std::string_view::npos) return "";
    auto slash = uri.find('/', scheme + 3);
    if (slash == std::string_view::npos) return "";
    auto path = uri.substr(slash + 1);
    path = path.substr(0, path.find('?'));
    return base::utf8_lossy(wallpaper_core::percent_decode(path));
}

std::optional<ByteRange> parse_range_header(std::string_view value) {
    if (value.size() < 6) return std::nullopt;
    for (unsigned char c : value)
        if (!((c >= 0x21 && c <= 0x7E) || c == '\t')) return std::nullopt;
    if (!value.starts_with("bytes=")) return std::nullopt;
    auto rest = value.substr(6);
    auto dash = rest.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    auto start = number(rest.substr(0, dash));
    if (!start) return std::nullopt;
    return ByteRange{*start, number(rest.substr(dash + 1))};
}

std::vector<fs::path> media_library_folders(const fs::path& data_folder) {
    std::vector<fs::path> out;
    if (auto text = wallpaper_core::read_config_text(wallpaper_core::config_file_path(data_folder, "wallpaper"))) {
        boost::system::error_code ec;
        auto v = json::parse(*text, ec);
        if (!ec && v.is_object())
            if (auto* dirs = v.as_object().if_contains("directories"); dirs && dirs->is_array())
                for (auto& e : dirs->as_array())
                    if (e.is_string()) out.emplace_back(std::string(e.as_string()));
    }
    if (out.empty()) out.push_back(wallpaper_core::default_library_directory());
    return out;
}

void serve_media(const webview::Request& request, const webview::Responder& responder,
                 const MediaSchemeContext& context) {
    auto data = context.data_folder ? context.data_folder() : wallpaper_core::data_root();
    auto path = media_request_path(request.url);

    const std::string label = origin_label_of(request.url);
    std::optional<fs::path> file;
    if (path.starts_with("tmp/")) {
        if (label.empty()) file = tmp_file(data, std::string_view(path).substr(4));
    } else {
        file = library_file(data, path, label);
    }
    if (!file || !regular_file(*file)) return responder.respond(media_error_response(404, request));

    auto type = media_mime_for_path(*file);
    fs::path served = *file;
    if (auto q = request.url.find('?'); q != std::string::npos && type.starts_with("image/")) {
        std::string_view query(request.url);
        query = query.substr(q + 1);
        query = query.substr(0, query.find('#'));
        bool thumb = false;
        for (std::size_t at = 0; at <= query.size();) {
            auto amp = query.find('&', at);
            auto part = query.substr(at, amp == std::string_view::npos ? std::string_view::npos : amp - at);
            if (part == "thumb=1") thumb = true;
            if (amp == std::string_view::npos) break;
            at = amp + 1;
        }
        if (thumb) {
            auto small = file->parent_path() / (file->stem().string() + ".thumb.jpg");
            if (regular_file(small)) {
                served = small;
                type = "image/jpeg";
            } else if (context.queue_thumbnail) {
                context.queue_thumbnail(*file);
            }
        }
    }

    std::error_code ec;
    std::uint64_t n = fs::file_size(served, ec);
    if (ec) return responder.respond(media_error_response(404, request));

    int status = 200;
    std::uint64_t first = 0, last = n == 0 ? 0 : n - 1;
    std::optional<ByteRange> range;
    if (auto header = webview::find_header(request.headers, "Range")) range = parse_range_header(*header);
    if (range) {
        if (range->start >= n) return responder.respond(media_error_response(416, request));
        if (range->end && *range->end < range->start) return responder.respond(media_error_response(416, request));
        last = range->end && *range->end <= n - 1 ? *range->end : n - 1;
        last = std::min(last, range->start + (kMediaRangeChunk - 1));
        first = range->start;
        status = 206;
    }
    std::uint64_t length = n == 0 ? 0 : last - first + 1;
    // The body is read as it is sent, never held whole.
    auto body = open_file_span(served, first, length);
    if (!body) return responder.respond(media_error_response(404, request));

    webview::Headers headers{{"Content-Type", type}, {"Accept-Ranges", "bytes"}, {"Cache-Control", "no-cache"}};
    if (status == 206) headers.push_back({"Content-Range", fmt::format("bytes {}-{}/{}", first, last, n)});
    headers.push_back({"Content-Length", std::to_string(length)});
    add_cors_headers(headers, request);
    // A page opened from the shared host (a wallpaper's page framed by another) would share its
    // origin with every library file and tmp: it runs in an opaque origin instead.
    if (label.empty() && type == "text/html") headers.push_back({"Content-Security-Policy", "sandbox allow-scripts"});
    responder.respond(webview::Response{status, std::move(headers), "", std::move(body)});
}

webview::SchemeHandler media_scheme_handler(MediaSchemeContext context) {
    return [context = std::move(context)](const webview::AppHandle&, const webview::Request& request,
                                          webview::Responder responder) { serve_media(request, responder, context); };
}

}  // namespace tirvane_wallpaper_lib
