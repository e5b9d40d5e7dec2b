/*
 * Drives typed targets from JSON text or from a parsed boost::json::value through one stream of
 * events. read_text feeds a Reader from Boost's basic_parser by way of TextHandler, and read_value
 * feeds one by walking the value. The Reader keeps a stack of open containers, asks the innermost
 * frame for the slot of each value and calls that slot's callbacks, which store a scalar or open a
 * new frame. ValueFrame and BufferFrame are the frames for targets that are themselves boost::json
 * values. The first failed Status stops the run; read_text adds the position to it.
 */
#include "core/json/reader.hpp"

#include <charconv>
#include <cmath>
#include <optional>

#include <boost/json/basic_parser_impl.hpp>

#include "core/json/writer.hpp"

namespace wallpaper_core::json {

// ---- error texts

std::string describe(const Scalar& found) {
    switch (found.kind) {
        case Scalar::Kind::null: return "null";
        case Scalar::Kind::boolean: return fmt::format("boolean `{}`", found.boolean);
        case Scalar::Kind::int64: return fmt::format("integer `{}`", found.int64);
        case Scalar::Kind::uint64: return fmt::format("integer `{}`", found.uint64);
        case Scalar::Kind::number: return fmt::format("floating point `{}`", format_number(found.number));
        case Scalar::Kind::string: {
            std::string out = "string ";
            append_quoted(out, found.string);
            return out;
        }
    }
    return {};
}

Error type_error(const Scalar& found, std::string_view expected) {
    return type_error(describe(found), expected);
}

Error type_error(std::string_view found, std::string_view expected) {
    return Error(fmt::format("invalid type: {}, expected {}", found, expected));
}

// Takes the number as text, so callers with different integer types can share it: "300" gives
// "invalid value: integer `300`, ...".
Error range_error(std::string_view value, std::string_view expected) {
    return Error(fmt::format("invalid value: integer `{}`, expected {}", value, expected));
}

// ---- frames

Result<Slot> Frame::member(std::string_view) { return fail("unexpected object member"); }
// The defaults refuse, so a frame that overrides only one of the two reports a call to the other
// instead of losing the value.
Result<Slot> Frame::element() { return fail("unexpected array element"); }

namespace {

// The target must already hold an object or array, since get_object() and get_array() do not
// convert; value_object and value_array assign one first.
class ValueFrame : public Frame {
public:
    explicit ValueFrame(boost::json::value& target) : target_(&target) {}
    Result<Slot> member(std::string_view key) override {
        auto& obj = target_->get_object();
        // A repeated key is reset to null and read again in its old place: {"a":1,"b":2,"a":3}
        // ends as a 3, b 2. The slot points into the object's storage, so it must be used before
        // the next member is inserted.
        return value_slot(obj.insert_or_assign(key, nullptr).first->value());
    }
    Result<Slot> element() override { return value_slot(target_->get_array().emplace_back(nullptr)); }

private:
    boost::json::value* target_;
};

// Builds a container in its own buffer and hands it to done_ when the container closes, for a
// reader that needs the complete value first. inner_ points at buffer_, so the frame must stay
// where it was built; buffer_frame keeps it on the heap.
class BufferFrame final : public Frame {
public:
    BufferFrame(bool object, std::function<Status(boost::json::value&&)> done)
        : buffer_(object ? boost::json::value(boost::json::object())
                         : boost::json::value(boost::json::array())),
          inner_(buffer_),
          done_(std::move(done)) {}
    Result<Slot> member(std::string_view key) override { return inner_.member(key); }
    Result<Slot> element() override { return inner_.element(); }
    // The buffer is moved out, so this may run only once. An error from done_ becomes the error of
    // the closing event.
    Status end() override { return done_(std::move(buffer_)); }

private:
    boost::json::value buffer_;
    ValueFrame inner_;
    std::function<Status(boost::json::value&&)> done_;
};

Status value_scalar(void* target, const Scalar& v) {
    auto& out = *static_cast<boost::json::value*>(target);
    switch (v.kind) {
        case Scalar::Kind::null: out = nullptr; break;
        case Scalar::Kind::boolean: out = v.boolean; break;
        case Scalar::Kind::int64: out = v.int64; break;
        case Scalar::Kind::uint64: out = v.uint64; break;
        case Scalar::Kind::number: out = v.number; break;
        case Scalar::Kind::string: out = boost::json::string(v.string); break;
    }
    return {};
}

Result<FramePtr> value_object(void* target) {
    auto& out = *static_cast<boost::json::value*>(target);
    out = boost::json::object();
    return std::make_unique<ValueFrame>(out);
}

Result<FramePtr> value_array(void* target) {
    auto& out = *static_cast<boost::json::value*>(target);
    out = boost::json::array();
    return std::make_unique<ValueFrame>(out);
}

constexpr SlotOps kValueOps{&value_scalar, &value_object, &value_array};

}  // namespace

Slot value_slot(boost::json::value& target) { return Slot{&target, &kValueOps}; }

FramePtr buffer_frame(bool object, std::function<Status(boost::json::value&&)> done) {
    return std::make_unique<BufferFrame>(object, std::move(done));
}

// ---- the event router

Result<Slot> Reader::next_slot() {
    // Picks where the next value goes: the root, the slot left by key(), or a new array element.
    // element() may append, so this is called exactly once per value.
    if (open_.empty()) return root_;
    Open& top = open_.back();
    if (top.object) return pending_;
    // A level without a frame is being skipped, and so is whatever it contains.
    if (!top.frame) return skip_slot;
    return top.frame->element();
}

Status Reader::scalar(const Scalar& v) {
    auto slot = next_slot();
    if (!slot) return fail(std::move(slot.error()));
    if (!slot->ops) return {};
    return slot->ops->scalar(slot->target, v);
}

Status Reader::begin(bool object) {
    auto slot = next_slot();
    if (!slot) return fail(std::move(slot.error()));
    // Tested before the push, so kMaxDepth containers may be open and one more fails. Skipped
    // levels count too. This also bounds the recursion of walk and replay, which have no parser
    // limit.
    if (open_.size() >= kMaxDepth) return fail("recursion limit exceeded");
    if (!slot->ops) {
        // A skipped container still takes a level, so that its end() pops the right entry and its
        // keys are recognised as skipped.
        open_.push_back({nullptr, object});
        return {};
    }
    auto frame = object ? slot->ops->object(slot->target) : slot->ops->array(slot->target);
    if (!frame) return fail(std::move(frame.error()));
    open_.push_back({std::move(*frame), object});
    return {};
}

Status Reader::begin_object() { return begin(true); }
Status Reader::begin_array() { return begin(false); }

Status Reader::key(std::string_view k) {
    // Needs an open object, as back() on an empty stack is undefined. One pending_ is enough for
    // all levels: the value's own event takes the slot before a nested key can replace it.
    Open& top = open_.back();
    if (!top.frame) {
        pending_ = skip_slot;
        return {};
    }
    auto slot = top.frame->member(k);
    if (!slot) return fail(std::move(slot.error()));
    pending_ = *slot;
    return {};
}

Status Reader::end() {
    // The level leaves the stack before its frame finishes, while the local keeps the frame alive
    // through end().
    Open top = std::move(open_.back());
    open_.pop_back();
    if (!top.frame) return {};
    return top.frame->end();
}

// ---- JSON text

namespace {

namespace bj = boost::json;

// basic_parser's handler: collects split strings and numbers, forwards to the Reader, and
// keeps the Reader's error text (basic_parser only carries an error code).
struct TextHandler {
    // basic_parser requires these four limits from its handler; the largest size_t leaves sizes
    // unbounded.
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    explicit TextHandler(Reader& r) : reader(r) {}

    Reader& reader;
    std::string part;  // pieces of a string, key or number split across the input
    std::optional<Error> error;

    // Returning false with ec set stops the parser. The code is only a marker; read_text takes the
    // real message from error.
    bool check(Status s, bj::error_code& ec) {
        if (s) return true;
        error = std::move(s.error());
        ec = bj::error::exception;
        return false;
    }
    // Joins the last piece to those collected before it. A string that came in one piece is viewed
    // in place without a copy. The result may point into part, so handlers clear part only after
    // the Reader has taken the value.
    std::string_view whole(bj::string_view last) {
        if (part.empty()) return {last.data(), last.size()};
        part.append(last.data(), last.size());
        return part;
    }

    bool on_document_begin(bj::error_code&) { return true; }
    bool on_document_end(bj::error_code&) { return true; }
    bool on_array_begin(bj::error_code& ec) { return check(reader.begin_array(), ec); }
    bool on_array_end(std::size_t, bj::error_code& ec) { return check(reader.end(), ec); }
    bool on_object_begin(bj::error_code& ec) { return check(reader.begin_object(), ec); }
    bool on_object_end(std::size_t, bj::error_code& ec) { return check(reader.end(), ec); }
    bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
        part.append(s.data(), s.size());
        return true;
    }
    bool on_string(bj::string_view s, std::size_t, bj::error_code& ec) {
        const bool ok = check(reader.scalar(Scalar::of_string(whole(s))), ec);
        part.clear();
        return ok;
    }
    bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
        part.append(s.data(), s.size());
        return true;
    }
    bool on_key(bj::string_view s, std::size_t, bj::error_code& ec) {
        const bool ok = check(reader.key(whole(s)), ec);
        part.clear();
        return ok;
    }
    bool on_number_part(bj::string_view s, bj::error_code&) {
        part.append(s.data(), s.size());
        return true;
    }
    bool on_int64(std::int64_t v, bj::string_view, bj::error_code& ec) {
        // The digits are not needed, as v is already converted; left in place, they would be
        // prefixed to the next string or key.
        part.clear();
        return check(reader.scalar(Scalar::of_int64(v)), ec);
    }
    bool on_uint64(std::uint64_t v, bj::string_view, bj::error_code& ec) {
        part.clear();
        return check(reader.scalar(Scalar::of_uint64(v)), ec);
    }
    bool on_double(double v, bj::string_view s, bj::error_code& ec) {
        // Boost 1.81's own conversion can be off in the last digit; from_chars rounds correctly,
        // so a number written by format_number reads back exactly.
        const std::string_view text = whole(s);
        // If from_chars reports an error, such as a literal outside the range of double, the
        // parser's own value stands; the finite check below then refuses an infinity.
        double exact = v;
        if (std::from_chars(text.data(), text.data() + text.size(), exact).ec != std::errc()) exact = v;
        part.clear();
        if (!std::isfinite(exact)) return check(fail("number out of range"), ec);
        return check(reader.scalar(Scalar::of_number(exact)), ec);
    }
    bool on_bool(bool v, bj::error_code& ec) { return check(reader.scalar(Scalar::of_bool(v)), ec); }
    bool on_null(bj::error_code& ec) { return check(reader.scalar(Scalar::of_null()), ec); }
    bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
    bool on_comment(bj::string_view, bj::error_code&) { return true; }
};

// The depth text is the same as in Reader::begin, so callers see one message whichever limit is
// hit first.
std::string syntax_text(const bj::error_code& ec) {
    if (ec == bj::error::too_deep) return "recursion limit exceeded";
    if (ec == bj::error::incomplete) return "EOF while parsing a value";
    return ec.message();
}

Error at_position(std::string_view text, std::size_t offset, std::string_view reason) {
    if (offset > text.size()) offset = text.size();
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return Error(fmt::format("{} at line {} column {}", reason, line, offset - line_start + 1));
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

Status read_text(std::string_view text, Slot root) {
    Reader reader(root);
    bj::parse_options options;
    options.max_depth = kMaxDepth;
    bj::basic_parser<TextHandler> parser(options, reader);
    bj::error_code ec;
    // The false says that no more input follows, so a text that breaks off is an error and not a
    // pause. The parser stops after one value, and the code below checks the rest: "1 2" fails at
    // column 3.
    std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (ec) {
        auto& handler = parser.handler();
        const std::string reason = handler.error ? handler.error->message() : syntax_text(ec);
        return fail(at_position(text, used, reason));
    }
    while (used < text.size() && is_space(text[used])) ++used;
    if (used < text.size()) return fail(at_position(text, used, "trailing characters"));
    return {};
}

// ---- parsed values

namespace {

// Sends the events the same value would give as text. Object keys are unique here, so a
// repeated-key error cannot arise from the value itself, and errors carry no line or column.
Status walk(Reader& reader, const bj::value& v) {
    switch (v.kind()) {
        case bj::kind::null: return reader.scalar(Scalar::of_null());
        case bj::kind::bool_: return reader.scalar(Scalar::of_bool(v.get_bool()));
        case bj::kind::int64: return reader.scalar(Scalar::of_int64(v.get_int64()));
        case bj::kind::uint64: return reader.scalar(Scalar::of_uint64(v.get_uint64()));
        case bj::kind::double_: return reader.scalar(Scalar::of_number(v.get_double()));
        case bj::kind::string: {
            const auto& s = v.get_string();
            return reader.scalar(Scalar::of_string({s.data(), s.size()}));
        }
        case bj::kind::array: {
            if (auto s = reader.begin_array(); !s) return s;
            for (const auto& e : v.get_array())
                if (auto s = walk(reader, e); !s) return s;
            return reader.end();
        }
        case bj::kind::object: {
            if (auto s = reader.begin_object(); !s) return s;
            for (const auto& m : v.get_object()) {
                if (auto s = reader.key({m.key().data(), m.key().size()}); !s) return s;
                if (auto s = walk(reader, m.value()); !s) return s;
            }
            return reader.end();
        }
    }
    return {};
}

}  // namespace

Status read_value(const boost::json::value& v, Slot root) {
    // A failure can leave the root's target partly filled; from_value drops it in that case.
    Reader reader(root);
    return walk(reader, v);
}

}  // namespace wallpaper_core::json
