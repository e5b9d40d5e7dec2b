#include "core/json/writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/utf8.hpp"

namespace wallpaper_core::json {

namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0 with `bad` set to the length of the
// maximal ill-formed subpart (which becomes one U+FFFD, as Unicode recommends).
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad) noexcept {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = byte(i);
    bad = 1;
    if (b0 < 0x80) return 1;
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;  // no UTF-16 surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    for (std::size_t k = 1; k < len; ++k) {
        if (i + k >= s.size()) return 0;
        const unsigned char b = byte(i + k);
        if (b < lo || b > hi) return 0;
        lo = 0x80;
        hi = 0xBF;
        bad = k + 1;
    }
    return len;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

void append_escaped_char(std::string& out, unsigned char c) {
    static constexpr char hex[] = "0123456789abcdef";
    switch (c) {
        case '"': out += "\\\""; return;
        case '\\': out += "\\\\"; return;
        case '\b': out += "\\b"; return;
        case '\t': out += "\\t"; return;
        case '\n': out += "\\n"; return;
        case '\f': out += "\\f"; return;
        case '\r': out += "\\r"; return;
        default: break;
    }
    out += "\\u00";
    out += hex[c >> 4];
    out += hex[c & 0xF];
}

template <class T>
void append_integer(std::string& out, T v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

}  // namespace

bool is_valid_utf8(std::string_view s) noexcept {
    std::size_t bad;
    for (std::size_t i = base::ascii_end(s, 0); i < s.size(); i = base::ascii_end(s, i)) {
        const std::size_t n = utf8_sequence(s, i, bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string to_valid_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t bad;
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = utf8_sequence(s, i, bad);
        if (n == 0) {
            out += kReplacement;
            i += bad;
        } else {
            out.append(s, i, n);
            i += n;
        }
    }
    return out;
}

namespace {

// Where the bytes that go into a JSON string as they are end, from `i`: at the first control
// byte, quote, backslash or byte of 0x80 or above. Eight bytes at a step.
std::size_t plain_end(std::string_view s, std::size_t i) noexcept {
    constexpr std::uint64_t kOnes = 0x0101010101010101u, kHigh = 0x8080808080808080u;
    const auto has_zero = [](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
    for (std::uint64_t w; i + 8 <= s.size(); i += 8) {
        std::memcpy(&w, s.data() + i, 8);
        if ((w & kHigh) | ((w - 0x20 * kOnes) & ~w & kHigh) | has_zero(w ^ ('"' * kOnes)) | has_zero(w ^ ('\\' * kOnes)))
            break;
    }
    return i;
}

}  // namespace

void append_quoted(std::string& out, std::string_view s) {
    out += '"';
    std::size_t bad;
    std::size_t run = 0;  // start of the bytes not yet copied
    for (std::size_t i = plain_end(s, 0); i < s.size(); i = plain_end(s, i)) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
            ++i;
            continue;
        }
        if (c >= 0x80) {
            const std::size_t n = utf8_sequence(s, i, bad);
            if (n != 0) {
                i += n;
                continue;
            }
            out.append(s, run, i - run);
            out += kReplacement;
            i += bad;
            run = i;
            continue;
        }
        out.append(s, run, i - run);
        append_escaped_char(out, c);
        run = ++i;
    }
    out.append(s, run, s.size() - run);
    out += '"';
}

std::string format_number(double v) {
    if (!std::isfinite(v)) return "null";
    // Shortest round-trip digits, then laid out the way ryu-style writers do.
    char buf[40];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    std::string out;
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    const std::size_t e_at = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_at))
        if (c != '.') digits += c;
    const int exp10 = std::atoi(std::string(sci.substr(e_at + 1)).c_str());
    const int n = static_cast<int>(digits.size());
    if (exp10 >= -5 && exp10 < 16) {
        if (exp10 >= 0) {
            const int int_len = exp10 + 1;
            if (n <= int_len) {
                out += digits;
                out.append(static_cast<std::size_t>(int_len - n), '0');
                out += ".0";
            } else {
                out.append(digits, 0, static_cast<std::size_t>(int_len));
                out += '.';
                out.append(digits, static_cast<std::size_t>(int_len));
            }
        } else {
            out += "0.";
            out.append(static_cast<std::size_t>(-exp10 - 1), '0');
            out += digits;
        }
    } else {
        out += digits[0];
        if (n > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += 'e';
        append_integer(out, exp10);
    }
    return out;
}

// ---- TextWriter

void TextWriter::line_break(std::size_t depth) {
    out_ += '\n';
    out_.append(2 * (static_cast<std::size_t>(base_depth_) + depth), ' ');
}

void TextWriter::before_value() {
    if (open_.empty()) return;
    Open& top = open_.back();
    if (top.object) return;  // the key went first
    if (top.members++ != 0) out_ += ',';
    if (layout_ == Layout::pretty) line_break(open_.size());
}

void TextWriter::open(bool object) {
    before_value();
    out_ += object ? '{' : '[';
    open_.push_back({object, 0});
}

void TextWriter::close(char bracket) {
    const Open top = open_.back();
    open_.pop_back();
    if (top.members != 0 && layout_ == Layout::pretty) line_break(open_.size());
    out_ += bracket;
}

void TextWriter::begin_object() { open(true); }
void TextWriter::end_object() { close('}'); }
void TextWriter::begin_array() { open(false); }
void TextWriter::end_array() { close(']'); }

void TextWriter::key(std::string_view name) {
    Open& top = open_.back();
    if (top.members++ != 0) out_ += ',';
    if (layout_ == Layout::pretty) line_break(open_.size());
    append_quoted(out_, name);
    out_ += layout_ == Layout::pretty ? ": " : ":";
}

void TextWriter::null() {
    before_value();
    out_ += "null";
}
void TextWriter::boolean(bool v) {
    before_value();
    out_ += v ? "true" : "false";
}
void TextWriter::int64(std::int64_t v) {
    before_value();
    append_integer(out_, v);
}
void TextWriter::uint64(std::uint64_t v) {
    before_value();
    append_integer(out_, v);
}
void TextWriter::number(double v) {
    before_value();
    out_ += format_number(v);
}
void TextWriter::string(std::string_view v) {
    before_value();
    append_quoted(out_, v);
}

// ---- ValueWriter

boost::json::value& ValueWriter::place(boost::json::value v) {
    if (open_.empty()) {
        root_ = std::move(v);
        return root_;
    }
    boost::json::value& top = *open_.back();
    if (top.is_array()) return top.get_array().emplace_back(std::move(v));
    return top.get_object().insert_or_assign(key_, std::move(v)).first->value();
}

void ValueWriter::begin_object() { open_.push_back(&place(boost::json::object())); }
void ValueWriter::begin_array() { open_.push_back(&place(boost::json::array())); }
void ValueWriter::end_object() { open_.pop_back(); }
void ValueWriter::end_array() { open_.pop_back(); }
void ValueWriter::key(std::string_view name) { key_.assign(name); }
void ValueWriter::null() { place(nullptr); }
void ValueWriter::boolean(bool v) { place(v); }
void ValueWriter::int64(std::int64_t v) { place(v); }
void ValueWriter::uint64(std::uint64_t v) { place(v); }
void ValueWriter::number(double v) {
    if (std::isfinite(v))
        place(v);
    else
        place(nullptr);
}
void ValueWriter::string(std::string_view v) {
    if (is_valid_utf8(v))
        place(boost::json::string(v));
    else
        place(boost::json::string(to_valid_utf8(v)));
}

// ----

void write_value(Writer& w, const boost::json::value& v) {
    switch (v.kind()) {
        case boost::json::kind::null: w.null(); return;
        case boost::json::kind::bool_: w.boolean(v.get_bool()); return;
        case boost::json::kind::int64: w.int64(v.get_int64()); return;
        case boost::json::kind::uint64: w.uint64(v.get_uint64()); return;
        case boost::json::kind::double_: w.number(v.get_double()); return;
        case boost::json::kind::string: w.string(v.get_string()); return;
        case boost::json::kind::array:
            w.begin_array();
            for (const auto& e : v.get_array()) write_value(w, e);
            w.end_array();
            return;
        case boost::json::kind::object:
            w.begin_object();
            for (const auto& m : v.get_object()) {
                w.key(m.key());
                write_value(w, m.value());
            }
            w.end_object();
            return;
    }
}

}  // namespace wallpaper_core::json
