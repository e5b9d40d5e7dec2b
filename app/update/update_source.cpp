/*
 * Decides which addresses an update may be fetched from and how two versions compare. An address
 * is trimmed, percent-encoded and parsed, then its host is judged as IPv6, IPv4 or a name, and the
 * caller gets back a normalised URL to use instead of the original text. Download references from
 * a manifest and the guard placed on requests go through this same check. Versions are split into
 * a numeric core and a pre-release part before they are compared. The rest builds the client and
 * reads the channel settings.
 */
#include "app/update/update_source.hpp"

#include <array>
#include <charconv>

#include <boost/url/parse.hpp>

#include "base/ascii.hpp"
#include "core/config/config.hpp"
#include "core/config/data_dir.hpp"
#include "core/http/host.hpp"

namespace tirvane_wallpaper_lib::app_update {

namespace http = wallpaper_core::http;
using base::fail;
using base::failf;

namespace {

// --- text helpers -----------------------------------------------------------------------

// Code point at the start of `s` (0xFFFFFFFF when malformed) and its length in bytes.
std::pair<char32_t, size_t> decode_utf8(std::string_view s) {
    auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    if (s.empty()) return {0xFFFFFFFF, 0};
    unsigned char c = b(0);
    if (c < 0x80) return {c, 1};
    // The lead byte gives the length. 0x80 to 0xBF are continuation bytes, which cannot start a
    // character, so they give 0 and are reported as malformed with length 1.
    size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    if (n == 0 || s.size() < n) return {0xFFFFFFFF, 1};
    // Keeps the payload bits of the lead byte: the mask is 0x1F for two bytes, 0x0F for three and
    // 0x07 for four.
    char32_t cp = c & (0x3F >> (n - 1));
    for (size_t i = 1; i < n; ++i) {
        if ((b(i) & 0xC0) != 0x80) return {0xFFFFFFFF, 1};
        cp = (cp << 6) | (b(i) & 0x3F);
    }
    return {cp, n};
}

// The malformed marker 0xFFFFFFFF lies outside these ranges, so trimming stops at a broken byte
// instead of removing it.
bool is_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// Trims Unicode white space from both ends.
std::string_view trim_space(std::string_view s) {
    while (!s.empty()) {
        auto [cp, n] = decode_utf8(s);
        if (!is_white_space(cp)) break;
        s.remove_prefix(n);
    }
    while (!s.empty()) {
        // Starts at the last byte and steps back over at most three continuation bytes to reach
        // the lead byte. U+3000, for instance, is E3 80 80, so `start` ends two bytes before the
        // last one.
        size_t start = s.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4) --start;
        auto [cp, n] = decode_utf8(s.substr(start));
        // The decoded character must fill the tail exactly. If it is shorter, stray bytes follow
        // it and nothing more is trimmed.
        if (n != s.size() - start || !is_white_space(cp)) break;
        s.remove_suffix(n);
    }
    return s;
}

// Non-ASCII bytes percent-encoded, so that an address typed with Unicode (an IRI) parses
// as the URI the HTTP client will send.
std::string iri_to_uri(std::string_view s) {
    // ASCII is copied as it stands, '%' included, so escapes already in the address are not
    // encoded twice. "é" (C3 A9) becomes "%C3%A9".
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x80) {
            out += c;
        } else {
            out += fmt::format("%{:02X}", u);
        }
    }
    return out;
}

// --- addresses --------------------------------------------------------------------------

using Ipv4 = std::array<unsigned char, 4>;
using Ipv6 = std::array<unsigned char, 16>;

bool ipv4_refused(const Ipv4& ip) {
    const unsigned a = ip[0], b = ip[1], c = ip[2];
    return a == 0 || a == 10 || a == 127 ||                       // this network, private, loopback
           (a == 100 && b >= 64 && b <= 127) ||                   // shared address space
           (a == 169 && b == 254) ||                              // link-local
           (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) ||
           (a == 192 && b == 0 && c == 0) || (a == 192 && b == 0 && c == 2) ||
           (a == 198 && (b == 18 || b == 19)) || (a == 198 && b == 51 && c == 100) ||
           (a == 203 && b == 0 && c == 113) ||
           a >= 224;  // multicast, reserved, broadcast
}

bool ipv6_refused(const Ipv6& ip) {
    // Tests the half-open byte range [from, to).
    auto zero = [&](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i)
            if (ip[i] != 0) return false;
        return true;
    };
    auto embedded_v4 = [&] { return Ipv4{ip[12], ip[13], ip[14], ip[15]}; };
    if (zero(0, 16)) return true;                                    // ::
    if (zero(0, 15) && ip[15] == 1) return true;                     // ::1
    if ((ip[0] & 0xFE) == 0xFC) return true;                         // fc00::/7
    if (ip[0] == 0xFE && (ip[1] & 0xC0) == 0x80) return true;        // fe80::/10
    if (ip[0] == 0xFE && (ip[1] & 0xC0) == 0xC0) return true;        // fec0::/10, old site-local
    if (ip[0] == 0xFF) return true;                                  // ff00::/8
    if (zero(0, 10) && ip[10] == 0xFF && ip[11] == 0xFF) return ipv4_refused(embedded_v4());  // ::ffff:a.b.c.d
    if (zero(0, 12)) return ipv4_refused(embedded_v4());             // ::a.b.c.d (IPv4-compatible)
    if (ip[0] == 0x00 && ip[1] == 0x64 && ip[2] == 0xFF && ip[3] == 0x9B && zero(4, 12))
        return ipv4_refused(embedded_v4());                          // 64:ff9b::/96 (NAT64)
    return false;
}

// One part of a numeric IPv4 host as the URL standard (and inet_aton) reads it: 0x hex,
// a leading 0 octal, else decimal.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    int radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        radix = 16;
        s.remove_prefix(2);
    } else if (s.size() >= 2 && s[0] == '0') {
        radix = 8;
        s.remove_prefix(1);
    }
    // A bare "0x" counts as zero. A plain "0" does not come here: it is too short for either
    // prefix and is read as decimal.
    if (s.empty()) return 0;
    std::uint64_t v = 0;
    // Hex digits are matched in lower case, so callers must lower the host first. A digit too
    // large for the radix, such as the 8 in "08", makes the whole part unreadable.
    for (char c : s) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else return std::nullopt;
        if (d >= radix) return std::nullopt;
        v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
        if (v > 0xFFFFFFFFull) v = 0x100000000ull;  // too big either way; stops overflow
    }
    return v;
}

// Gives at least one part, even for empty text, so back() on the result is valid. Empty pieces are
// kept: "a..b" gives three parts. The parts are views into `s` and must not outlive it.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        size_t pos = s.find(sep, start);
        parts.push_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
        if (pos == std::string_view::npos) break;
        start = pos + 1;
    }
    return parts;
}

// A name whose last label is a number must be an IPv4 address (URL standard); an address
// that does not read as one is no name either.
enum class NumericHost { no, invalid, address };
NumericHost read_numeric_host(std::string_view host, Ipv4& out) {
    auto parts = split(host, '.');
    std::string_view last = parts.back();
    // Tested apart from ipv4_number because a label such as "08" is all digits yet not valid
    // octal. It has to make the host invalid rather than let it pass as a name.
    bool digits = !last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos;
    if (!digits && !ipv4_number(last)) return NumericHost::no;
    if (parts.size() > 4) return NumericHost::invalid;
    std::vector<std::uint64_t> nums;
    for (auto p : parts) {
        auto n = ipv4_number(p);
        if (!n) return NumericHost::invalid;
        nums.push_back(*n);
    }
    // Every part but the last stands for one byte.
    for (size_t i = 0; i + 1 < nums.size(); ++i)
        if (nums[i] > 255) return NumericHost::invalid;
    // The last part fills all the bytes that remain: below 2^8 with four parts, 2^24 with two,
    // 2^32 with one.
    if (nums.back() >= (std::uint64_t{1} << (8 * (5 - nums.size())))) return NumericHost::invalid;
    std::uint64_t v = nums.back();
    // "127.1" starts from 1 and adds 127 << 24, which gives 127.0.0.1.
    for (size_t i = 0; i + 1 < nums.size(); ++i) v += nums[i] << (8 * (3 - i));
    out = Ipv4{static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
               static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
    return NumericHost::address;
}

// Expects lower-case text with a trailing root dot already removed, since an empty label fails.
// Underscores are accepted.
bool valid_name(std::string_view name) {
    if (name.empty()) return false;
    for (auto label : split(name, '.'))
        if (label.empty()) return false;
    return name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-_.") == std::string_view::npos;
}

// The suffixes include the dot, so "mylocalhost" does not match.
bool local_name(std::string_view name) {
    return name == "localhost" || name.ends_with(".localhost") || name.ends_with(".local");
}

auto refused(std::string_view host) { return failf("不允许的更新源地址: {}", host); }

std::string ipv4_text(const Ipv4& ip) { return fmt::format("{}.{}.{}.{}", ip[0], ip[1], ip[2], ip[3]); }

// `encoded` (an absolute http(s) URL) with its host read as a registered name; nothing unless
// the host is a valid public-looking name that is not an address and the port is all digits.
std::optional<boost::urls::url> reread_host_as_name(std::string_view encoded) {
    const std::size_t start = encoded.find("://");
    if (start == std::string_view::npos) return std::nullopt;
    const std::size_t begin = start + 3;
    // Without a path, query or fragment the search gives npos, which min turns into the end of the
    // text.
    const std::size_t end = std::min(encoded.find_first_of("/?#", begin), encoded.size());
    std::string_view authority = encoded.substr(begin, end - begin);
    // Text before the last '@' is user information. It is left out of the judgement but stays in
    // the rebuilt address.
    const std::size_t at = authority.rfind('@');
    const std::size_t host_begin = at == std::string_view::npos ? 0 : at + 1;
    std::string_view host = authority.substr(host_begin);
    std::string_view port;
    if (const std::size_t colon = host.find(':'); colon != std::string_view::npos) {
        port = host.substr(colon + 1);
        host = host.substr(0, colon);
        if (port.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    }
    std::string name = base::to_ascii_lower(host);
    std::string_view judged = name;
    if (judged.size() > 1 && judged.ends_with('.')) judged.remove_suffix(1);
    Ipv4 ip;
    // `ip` is a required output that is not used here; an address or a malformed number ends the
    // attempt just as a bad or local name does.
    if (!valid_name(judged) || local_name(judged) || read_numeric_host(judged, ip) != NumericHost::no)
        return std::nullopt;
    // A placeholder name parses as a name; the real one is then set as a name.
    std::string text(encoded.substr(0, begin + host_begin));
    text += "placeholder.invalid";
    text += encoded.substr(begin + host_begin + host.size());
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed) return std::nullopt;
    boost::urls::url out(*parsed);
    out.set_encoded_host_name(name);
    return out;
}

}  // namespace

// On success, use the returned URL and not `text`: the scheme is lower case, and a name or a
// numeric host may have been rewritten. Empty text, other schemes and a missing host fail with
// their own messages before the host is judged.
Result<boost::urls::url> check_update_source_url(std::string_view text) {
    std::string_view trimmed = trim_space(text);
    if (trimmed.empty()) return fail("地址为空");
    std::string encoded = iri_to_uri(trimmed);
    auto parsed = boost::urls::parse_uri(encoded);
    if (!parsed) return failf("地址无效: {}", parsed.error().message());
    const boost::urls::url_view& u = *parsed;

    std::string scheme = base::to_ascii_lower(u.scheme());
    if (scheme != "http" && scheme != "https") return failf("仅支持 http/https 地址: {}", scheme);
    if (!u.has_authority() || u.encoded_host().empty()) return fail("地址缺少主机名");
    boost::urls::url out(u);
    // Boost.URL 1.81 reads "1.2.3.4.5" or "10.0.0.1.example.com" as the address 1.2.3.4 or
    // 10.0.0.1 and pushes the rest into the path; the HTTP client reads the whole name. The whole
    // name is judged again: a public name is a name, anything else such text is refused.
    if (!u.encoded_path().empty() && !u.encoded_path().starts_with('/')) {
        auto renamed = reread_host_as_name(encoded);
        if (!renamed) return fail("地址无效: invalid host");
        out = std::move(*renamed);
    }
    const boost::urls::url_view& checked = out;
    out.set_scheme(scheme);
    switch (checked.host_type()) {
    case boost::urls::host_type::ipv6: {
        std::string shown = "[" + checked.host_ipv6_address().to_string() + "]";
        if (ipv6_refused(checked.host_ipv6_address().to_bytes())) return refused(shown);
        break;
    }
    case boost::urls::host_type::ipv4: {
        auto bytes = checked.host_ipv4_address().to_bytes();
        Ipv4 ip{bytes[0], bytes[1], bytes[2], bytes[3]};
        if (ipv4_refused(ip)) return refused(ipv4_text(ip));
        break;
    }
    case boost::urls::host_type::name: {
        std::string name = checked.host();  // percent-decoded, as the HTTP client decodes it
        bool ascii = true;
        for (char c : name)
            if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
        if (!ascii) {
            // A Unicode host arrives here because iri_to_uri escaped it and host() decoded it
            // again. The mapping comes before the tests below so that they judge the ASCII form; a
            // name that cannot be mapped is refused.
            auto mapped = wallpaper_core::http::idna_to_ascii(name);
            if (!mapped) return refused(name);
            name = std::move(*mapped);
        }
        name = base::to_ascii_lower(name);
        std::string_view judged = name;
        // One trailing root dot is dropped for the judgement, so "localhost." is refused like
        // "localhost". The URL itself keeps the dot. A lone "." is left alone and then fails
        // valid_name.
        if (judged.size() > 1 && judged.ends_with('.')) judged.remove_suffix(1);
        if (!valid_name(judged)) return refused(name);
        Ipv4 ip;
        switch (read_numeric_host(judged, ip)) {
        case NumericHost::invalid: return refused(name);
        case NumericHost::address:
            if (ipv4_refused(ip)) return refused(ipv4_text(ip));
            out.set_encoded_host(ipv4_text(ip));
            break;
        case NumericHost::no:
            if (local_name(judged)) return refused(name);
            out.set_encoded_host_name(name);  // never re-read: "10.0.0.1.example.com" stays a name
            break;
        }
        break;
    }
    default:  // IPvFuture: nothing the client can connect to
        return refused(base::to_ascii_lower(checked.encoded_host()));
    }
    return out;
}

namespace {

// RFC 3986 5.2.4 on an absolute path: "." and ".." segments removed, ".." above the root dropped.
std::string remove_dot_segments(std::string_view path) {
    std::vector<std::string_view> kept;
    bool trailing = false;  // the last segment was "." or "..": the path ends with "/"
    std::size_t i = path.starts_with('/') ? 1 : 0;
    // Runs once more when `i` equals the size, so that a path ending in "/" yields its empty last
    // segment. "/a/" gives "a", then the empty segment that sets `trailing`.
    while (i <= path.size()) {
        std::size_t next = std::min(path.find('/', i), path.size());
        std::string_view seg = path.substr(i, next - i);
        trailing = false;
        if (seg == ".") {
            trailing = true;
        } else if (seg == "..") {
            // With nothing kept, ".." is simply dropped: "/../x" becomes "/x".
            if (!kept.empty()) kept.pop_back();
            trailing = true;
        } else if (next < path.size() || !seg.empty()) {
            // Empty segments inside the path are kept, so a double slash survives.
            kept.push_back(seg);
        } else {
            trailing = true;  // an empty last segment: the path ends with "/"
        }
        i = next + 1;
    }
    std::string out;
    for (std::string_view seg : kept) {
        out += '/';
        out += seg;
    }
    // "/a/b/.." keeps "a" and ends as "/a/"; "/a/.." keeps nothing and ends as "/".
    if (trailing || out.empty()) out += '/';
    return out;
}

}  // namespace

Result<boost::urls::url> resolve_update_download_url(std::string_view base, std::string_view reference) {
    std::string_view ref = trim_space(reference);
    if (ref.empty()) return fail("清单缺少下载地址");
    // An absolute reference that passes needs no base. The error of a failed try is dropped,
    // because a relative path fails here too; a refused absolute address resolves to itself and
    // fails again in the last check.
    if (auto direct = check_update_source_url(ref)) return direct;
    auto base_url = check_update_source_url(base);
    if (!base_url) return base_url;
    std::string encoded = iri_to_uri(ref);
    auto ref_parsed = boost::urls::parse_uri_reference(encoded);
    if (!ref_parsed) return failf("地址无效: {}", ref_parsed.error().message());
    boost::urls::url resolved;
    if (auto r = boost::urls::resolve(*base_url, *ref_parsed, resolved); !r)
        return failf("地址无效: {}", r.error().message());
    // Boost.URL 1.81 keeps ".." segments that climb above the root; RFC 3986 drops them.
    if (!resolved.encoded_path().empty()) resolved.set_encoded_path(remove_dot_segments(resolved.encoded_path()));
    return check_update_source_url(resolved.buffer());
}

// --- versions ---------------------------------------------------------------------------

VersionParts split_version(std::string_view text) {
    std::string_view s = trim_space(text);
    while (s.starts_with('v')) s.remove_prefix(1);
    // Build text is cut before the dash is looked for, so a dash inside it does not start a
    // pre-release. "v1.2.0-beta.1+7" gives core "1.2.0" and pre-release "beta.1".
    if (auto plus = s.find('+'); plus != std::string_view::npos) s = s.substr(0, plus);
    VersionParts parts;
    if (auto dash = s.find('-'); dash != std::string_view::npos) {
        parts.core = std::string(s.substr(0, dash));
        parts.pre_release = std::string(s.substr(dash + 1));
    } else {
        parts.core = std::string(s);
    }
    return parts;
}

namespace {

// An optional '+' and then digits only, within 64 bits.
std::optional<std::uint64_t> plain_number(std::string_view s) {
    // Removed by hand because from_chars accepts no plus sign.
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Checking `end` rejects trailing text such as "12a"; a value beyond 64 bits is reported
    // through `ec`.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// Pieces are compared from the left: two numbers by value, so "beta.10" is above "beta.9", a
// number below a text, and two texts byte by byte. If all shared pieces are equal, the longer list
// wins, so "beta.1" is above "beta".
int compare_pre_release(std::string_view a, std::string_view b) {
    auto xs = split(a, '.');
    auto ys = split(b, '.');
    for (size_t i = 0; i < xs.size() && i < ys.size(); ++i) {
        auto x = plain_number(xs[i]);
        auto y = plain_number(ys[i]);
        if (x && y) {
            if (*x != *y) return *x > *y ? 1 : -1;
        } else if (x) {
            return -1;
        } else if (y) {
            return 1;
        } else if (int c = xs[i].compare(ys[i]); c != 0) {
            return c > 0 ? 1 : -1;
        }
    }
    if (xs.size() == ys.size()) return 0;
    return xs.size() > ys.size() ? 1 : -1;
}

}  // namespace

std::vector<std::uint64_t> parse_version_core(std::string_view core) {
    std::vector<std::uint64_t> numbers;
    // A piece that is not a number counts as 0 instead of failing: "1.x.3" gives 1, 0, 3, and
    // empty text gives a single 0.
    for (auto piece : split(core, '.')) numbers.push_back(plain_number(piece).value_or(0));
    return numbers;
}

// Returns 1, 0 or -1 for `a` above, equal to or below `b`. Missing core numbers count as 0, so
// "1.2" equals "1.2.0", and build text has no effect.
int compare_versions(std::string_view a, std::string_view b) {
    VersionParts va = split_version(a);
    VersionParts vb = split_version(b);
    auto ca = parse_version_core(va.core);
    auto cb = parse_version_core(vb.core);
    for (size_t i = 0; i < std::max(ca.size(), cb.size()); ++i) {
        std::uint64_t x = i < ca.size() ? ca[i] : 0;
        std::uint64_t y = i < cb.size() ? cb[i] : 0;
        if (x != y) return x > y ? 1 : -1;
    }
    if (!va.pre_release && !vb.pre_release) return 0;
    // With equal cores, the version without a pre-release part is the higher one: 1.2.0 is above
    // 1.2.0-rc.1.
    if (!va.pre_release) return 1;
    if (!vb.pre_release) return -1;
    return compare_pre_release(*va.pre_release, *vb.pre_release);
}

// --- client and channel -----------------------------------------------------------------

Result<http::Client> update_http_client() {
    // Built without the preparer hook; make_update_client adds that.
    http::ClientOptions options;
    options.user_agent = std::string(http::kUpdateUserAgent);
    options.connect_timeout = std::chrono::seconds(15);
    options.read_timeout = std::chrono::seconds(30);
    options.max_redirects = 10;
    return http::Client::create(std::move(options));
}

// Hands back the normalised address rather than the text it was given, or the error of the check.
http::UrlGuard update_source_guard() {
    return [](std::string_view url) -> Result<std::string> {
        auto checked = check_update_source_url(url);
        if (!checked) return fail(checked.error());
        return std::string(checked->buffer());
    };
}

http::Request update_request(std::string url, UpdateFetch kind) {
    http::Request request;
    request.url = std::move(url);
    request.guard = update_source_guard();
    // A manifest fetch may step down from https to http; the other kinds may not.
    request.allow_https_to_http = kind == UpdateFetch::manifest;
    return request;
}

UpdateChannelSetting read_update_channel(const std::filesystem::path& data_dir) {
    // Read afresh at every call, so a saved change counts at the next check; a file that is
    // missing, unreadable or not a valid section silently gives the defaults.
    UpdateChannelSetting setting{"stable", true};
    auto text = wallpaper_core::read_config_text(wallpaper_core::config_file_path(data_dir, "update"));
    if (!text) return setting;
    auto section = wallpaper_core::deserialize_config_update(*text);
    if (!section) return setting;
    setting.channel = wallpaper_core::normalize_app_channel(section->app_channel);
    setting.auto_download = section->app_auto_download;
    return setting;
}

// The match is exact, so "Stable" or empty text gives off. This differs from read_update_channel,
// which falls back to "stable" when there is no usable section.
UpdateChannel parse_update_channel(std::string_view text) {
    if (text == "stable") return UpdateChannel::stable;
    if (text == "preview") return UpdateChannel::preview;
    return UpdateChannel::off;
}

// A registered folder is taken as it is, without a test that it exists; the configuration's own
// root serves when none is given.
std::filesystem::path resolve_data_root(const std::optional<std::filesystem::path>& registered_data_dir) {
    if (registered_data_dir) return *registered_data_dir;
    return wallpaper_core::data_root();
}

}  // namespace tirvane_wallpaper_lib::app_update
