/*
 * Converts monitor layouts and wallpaper lists to text and back, and parses the layout given as an
 * option. The two format functions write one line per entry, and their parse partners read those
 * lines by splitting them into fields and numbers. The parsers differ in strictness: the layout
 * option is refused whole at the first bad item, while the property parsers drop a malformed line
 * and keep the rest. Nothing is kept between calls.
 */
#include "platform/win/desktop_protocol.hpp"

#include <charconv>

#include <fmt/format.h>

namespace win::desktop_protocol {

namespace {

// Keeps empty pieces, so "a,,b" gives three and an empty text gives one. The pieces are views into
// `s` and must not outlive its text.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    size_t start = 0;
    for (;;) {
        size_t p = s.find(sep, start);
        out.push_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
        if (p == std::string_view::npos) break;
        start = p + 1;
    }
    return out;
}

// The whole text must be one number that fits a LONG. from_chars takes no leading '+', so one is
// removed first: "+-1920" reads as -1920, while "+" alone and "12a" are refused.
bool read_int(std::string_view s, LONG& out) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

// The backslash is escaped as well, so that a path holding a real backslash followed by 't' does
// not come back as a tab.
std::string escape(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c == '\\') out += "\\\\";
        else if (c == '\t') out += "\\t";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

// A backslash before any character but 't' or 'n' yields that character, which also undoes the
// doubled backslash. A lone one at the end is kept.
std::string unescape(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            char n = s[++i];
            out += n == 't' ? '\t' : n == 'n' ? '\n' : n;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    for (auto w : split(s, ' '))
        if (!w.empty()) out.push_back(w);
    return out;
}

}  // namespace

std::optional<std::vector<HostMonitor>> parse_layout_option(std::string_view text) {
    std::vector<HostMonitor> out;
    for (auto item : split(text, ',')) {
        // WxH then two signed offsets, each introduced by '+' or '-'.
        size_t x = item.find('x');
        if (x == std::string_view::npos) return std::nullopt;
        size_t off = item.find_first_of("+-", x + 1);
        if (off == std::string_view::npos) return std::nullopt;
        // For "1920x1080+-1920+0", off is 9 and off2 is first 10, the second sign of the same
        // offset. The search then goes on to 15, leaving "+-1920" and "+0".
        size_t off2 = item.find_first_of("+-", off + 1);
        // "+-1920" is one offset written with both signs.
        if (off2 == off + 1) off2 = item.find_first_of("+-", off2 + 1);
        if (off2 == std::string_view::npos) return std::nullopt;
        LONG w, h, left, top;
        if (!read_int(item.substr(0, x), w) || !read_int(item.substr(x + 1, off - x - 1), h) ||
            !read_int(item.substr(off, off2 - off), left) || !read_int(item.substr(off2), top))
            return std::nullopt;
        if (w <= 0 || h <= 0) return std::nullopt;
        HostMonitor m;
        m.name = fmt::format("DISPLAY{}", out.size() + 1);
        // Right and bottom lie one past the last pixel: a 1920 wide monitor at -1920 ends at 0,
        // where its neighbour starts.
        m.rect = {left, top, left + w, top + h};
        m.work = m.rect;
        out.push_back(m);
    }
    if (out.empty()) return std::nullopt;
    size_t primary = 0;
    for (size_t i = 0; i < out.size(); ++i)
        if (out[i].rect.left == 0 && out[i].rect.top == 0) {
            primary = i;
            break;
        }
    out[primary].primary = true;
    return out;
}

// The name is written as it is, so it must hold no space: parse_monitors counts ten words to a
// line.
std::string format_monitors(const std::vector<HostMonitor>& monitors) {
    std::string out;
    for (auto& m : monitors)
        out += fmt::format("{} {} {} {} {} {} {} {} {} {}\n", m.name, m.rect.left, m.rect.top, m.rect.right,
                           m.rect.bottom, m.work.left, m.work.top, m.work.right, m.work.bottom, m.primary ? 1 : 0);
    return out;
}

std::vector<HostMonitor> parse_monitors(std::string_view text) {
    std::vector<HostMonitor> out;
    for (auto line : split(text, '\n')) {
        auto w = words(line);
        // Also passes over the empty piece after the last newline.
        if (w.size() != 10) continue;
        HostMonitor m;
        m.name = std::string(w[0]);
        LONG v[9];
        bool ok = true;
        for (int i = 0; i < 9; ++i) ok = ok && read_int(w[i + 1], v[i]);
        if (!ok) continue;
        m.rect = {v[0], v[1], v[2], v[3]};
        m.work = {v[4], v[5], v[6], v[7]};
        m.primary = v[8] != 0;
        out.push_back(m);
    }
    return out;
}

std::string format_wallpapers(const std::vector<HostWallpaper>& wallpapers) {
    std::string out;
    for (auto& w : wallpapers)
        out += fmt::format("{}\t{} {} {} {}\t{}\t{}\n", escape(w.id), w.rect.left, w.rect.top, w.rect.right,
                           w.rect.bottom, w.position, escape(w.path));
    return out;
}

// Splitting on tabs comes before unescaping, so tabs and newlines inside a text cannot be taken
// for separators, and spaces in a path survive. An empty path still makes a fourth field because
// split keeps empty pieces.
std::vector<HostWallpaper> parse_wallpapers(std::string_view text) {
    std::vector<HostWallpaper> out;
    for (auto line : split(text, '\n')) {
        auto f = split(line, '\t');
        if (f.size() != 4) continue;
        auto r = words(f[1]);
        LONG v[4], pos;
        if (r.size() != 4) continue;
        bool ok = read_int(f[2], pos);
        for (int i = 0; i < 4; ++i) ok = ok && read_int(r[i], v[i]);
        if (!ok) continue;
        out.push_back({unescape(f[0]), {v[0], v[1], v[2], v[3]}, pos, unescape(f[3])});
    }
    return out;
}

// DISPLAY1 becomes \\?\DISPLAY#DISPLAY1#0.
std::string monitor_id(const HostMonitor& m) { return fmt::format("\\\\?\\DISPLAY#{}#0", m.name); }

}  // namespace win::desktop_protocol
