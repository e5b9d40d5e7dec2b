#pragma once
// The write side of the record layer: a token sink with three forms (pretty text, compact
// text, an in-memory boost::json::value) and the number and string spellings every form
// shares.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace wallpaper_core::json {

// Receives one JSON document token by token. Codecs write through this interface only, so
// a record written into an enclosing document (a wallpaper inside a snapshot) takes that
// document's form and indentation without knowing it.
//
// Contract: tokens arrive in a well-formed order (key() only directly inside an object and
// before each member's value). A codec whose write fails leaves the output unbalanced; the
// caller throws the whole output away (the to_* functions of json.hpp do).
class Writer {
public:
    virtual ~Writer() = default;
    virtual void begin_object() = 0;
    virtual void key(std::string_view name) = 0;
    virtual void end_object() = 0;
    virtual void begin_array() = 0;
    virtual void end_array() = 0;
    virtual void null() = 0;
    virtual void boolean(bool v) = 0;
    virtual void int64(std::int64_t v) = 0;
    virtual void uint64(std::uint64_t v) = 0;
    // Finite doubles as format_number spells them; NaN and infinities as null.
    virtual void number(double v) = 0;
    // UTF-8 text. Invalid sequences are written as U+FFFD so the output always reads back.
    virtual void string(std::string_view v) = 0;
};

enum class Layout {
    pretty,   // two spaces per level, "key": value, [] and {} when empty, no final line break
    compact,  // no white space at all
};

// JSON text in either layout. `depth` is the nesting level the first token stands at, for
// text that is spliced into a document written elsewhere.
class TextWriter final : public Writer {
public:
    explicit TextWriter(Layout layout, int depth = 0) : layout_(layout), base_depth_(depth) {}

    const std::string& text() const noexcept { return out_; }
    std::string take() noexcept { return std::move(out_); }
    void reserve(std::size_t bytes) { out_.reserve(bytes); }

    void begin_object() override;
    void key(std::string_view name) override;
    void end_object() override;
    void begin_array() override;
    void end_array() override;
    void null() override;
    void boolean(bool v) override;
    void int64(std::int64_t v) override;
    void uint64(std::uint64_t v) override;
    void number(double v) override;
    void string(std::string_view v) override;

private:
    struct Open {
        bool object;
        std::size_t members;
    };
    void before_value();
    void open(bool object);
    void close(char bracket);
    void line_break(std::size_t depth);

    Layout layout_;
    int base_depth_;
    std::string out_;
    std::vector<Open> open_;
};

// An in-memory value; objects keep their keys in the order written.
class ValueWriter final : public Writer {
public:
    boost::json::value take() noexcept { return std::move(root_); }

    void begin_object() override;
    void key(std::string_view name) override;
    void end_object() override;
    void begin_array() override;
    void end_array() override;
    void null() override;
    void boolean(bool v) override;
    void int64(std::int64_t v) override;
    void uint64(std::uint64_t v) override;
    void number(double v) override;
    void string(std::string_view v) override;

private:
    boost::json::value& place(boost::json::value v);

    boost::json::value root_;
    std::vector<boost::json::value*> open_;
    std::string key_;
};

// Writes an in-memory value token by token (object keys in their stored order).
void write_value(Writer& w, const boost::json::value& v);

// Shortest text that reads back to the same double, with ".0" on whole values and an
// exponent only outside 1e-5 .. 1e16 ("1e16", "1.5e-7"; never "1E0" or "1e+16").
// NaN and infinities give "null".
std::string format_number(double v);

// Appends `s` as a JSON string: quote and backslash escaped, U+0000..U+001F as \b \t \n \f \r
// or \u00xx (lower-case hex), everything else (slash, non-ASCII) unchanged; invalid UTF-8 as U+FFFD.
void append_quoted(std::string& out, std::string_view s);

bool is_valid_utf8(std::string_view s) noexcept;
// `s` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view s);

}  // namespace wallpaper_core::json
