/*
 * Turns one sequence of write calls into JSON text (TextWriter) or into a boost::json::value
 * (ValueWriter). Both keep a stack of open containers: the text side counts members to place
 * commas and line breaks, the value side points at the container being filled. Inside an object
 * key() must come before each value, and each begin needs its matching end. write_value replays a
 * parsed value through the same calls, so it works with either writer.
 */
#include "core/json/writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/utf8.hpp"

namespace wallpaper_core::json {

namespace {

template <class T>
void append_integer(std::string& out, T v) {
    // The longest 64-bit integers take 20 characters, sign included, so to_chars cannot run out of
    // room.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

}  // namespace

bool is_valid_utf8(std::string_view s) noexcept { return base::is_valid_utf8(s); }

std::string to_valid_utf8(std::string_view s) { return base::utf8_lossy(s); }

void append_quoted(std::string& out, std::string_view s) { base::append_json_quoted(out, s); }

// Non-finite numbers have no JSON form and become null. Zero keeps its sign: -0.0 gives "-0.0".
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
    // The exponent comes with a sign and at least two digits, as in "1.5e+00"; atoi accepts the
    // leading plus, which from_chars would not.
    const int exp10 = std::atoi(std::string(sci.substr(e_at + 1)).c_str());
    const int n = static_cast<int>(digits.size());
    // Plain notation covers exponents -5 to 15: 1e15 is written out in full with ".0", while 1e16
    // stays "1e16".
    if (exp10 >= -5 && exp10 < 16) {
        if (exp10 >= 0) {
            const int int_len = exp10 + 1;
            // All digits lie before the point: 1200 has digits "12" and int_len 4, so two zeros
            // are added, giving "1200.0". The ".0" keeps the number a floating point one when read
            // back.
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
            // For 0.00012 the exponent is -4, so three zeros go between the point and the digits
            // "12".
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
        // Written without plus sign or padding: 1.5e+20 becomes "1.5e20".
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
    // key() has already counted this member and written its comma and line break; doing it again
    // here would put a comma after the colon.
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
    // The container is popped first, so the bracket lines up with the line that opened it. An
    // empty one stays on one line as {} or [].
    if (top.members != 0 && layout_ == Layout::pretty) line_break(open_.size());
    out_ += bracket;
}

void TextWriter::begin_object() { open(true); }
void TextWriter::end_object() { close('}'); }
void TextWriter::begin_array() { open(false); }
void TextWriter::end_array() { close(']'); }

// Needs an open object, since it reads the top of the stack unchecked.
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
    // With nothing open the value becomes the root, replacing an earlier one. The returned
    // reference is to the stored value, which the begin calls push as the new open container.
    if (open_.empty()) {
        root_ = std::move(v);
        return root_;
    }
    boost::json::value& top = *open_.back();
    if (top.is_array()) return top.get_array().emplace_back(std::move(v));
    // A repeated key overwrites the earlier value. key_ can be reused by nested objects because it
    // is consumed here, before any inner key arrives.
    return top.get_object().insert_or_assign(key_, std::move(v)).first->value();
}

// The stacked pointer stays good while the container is open: its parent receives nothing more
// until the matching end, so its storage does not move.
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
    // Matches the text form, where format_number also gives null.
    if (std::isfinite(v))
        place(v);
    else
        place(nullptr);
}
void ValueWriter::string(std::string_view v) {
    // Invalid UTF-8 is replaced before storing, so the tree holds only valid string values; the
    // copy is made just when needed.
    if (is_valid_utf8(v))
        place(boost::json::string(v));
    else
        place(boost::json::string(to_valid_utf8(v)));
}

// ----

void write_value(Writer& w, const boost::json::value& v) {
    // Integers keep their signed or unsigned kind and doubles go through number(), so 1.0 does not
    // turn into 1. Recursion goes as deep as the value is nested.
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
