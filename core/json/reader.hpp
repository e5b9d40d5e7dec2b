#pragma once
// The read side of the record layer. Both inputs (JSON text through Boost.JSON's streaming
// basic_parser, and an already parsed boost::json::value) are turned into the same events
// and fed to one Reader, which routes each value into a Slot. Records, vectors, maps and
// the other codecs (codec.hpp) only ever see these events, so every rule (types, nulls,
// duplicates, missing fields) reads the same whatever the input and gives the same texts.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "core/base_names.hpp"

namespace wallpaper_core::json {

// Arrays and objects nested deeper than this fail ("recursion limit exceeded").
inline constexpr std::size_t kMaxDepth = 128;

// One JSON scalar as the codecs see it. `string` is only valid during the call it is passed to.
struct Scalar {
    enum class Kind { null, boolean, int64, uint64, number, string };
    Kind kind = Kind::null;
    bool boolean = false;
    std::int64_t int64 = 0;
    std::uint64_t uint64 = 0;
    double number = 0;
    std::string_view string;

    static Scalar of_null() { return {}; }
    static Scalar of_bool(bool v) { Scalar s; s.kind = Kind::boolean; s.boolean = v; return s; }
    static Scalar of_int64(std::int64_t v) { Scalar s; s.kind = Kind::int64; s.int64 = v; return s; }
    static Scalar of_uint64(std::uint64_t v) { Scalar s; s.kind = Kind::uint64; s.uint64 = v; return s; }
    static Scalar of_number(double v) { Scalar s; s.kind = Kind::number; s.number = v; return s; }
    static Scalar of_string(std::string_view v) { Scalar s; s.kind = Kind::string; s.string = v; return s; }
};

// How a found value is named in type errors: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"".
std::string describe(const Scalar& found);
// "invalid type: {found}, expected {expected}"; `found` also "map" or "sequence".
Error type_error(const Scalar& found, std::string_view expected);
Error type_error(std::string_view found, std::string_view expected);
// "invalid value: integer `{value}`, expected {expected}" (a number outside the type's range).
Error range_error(std::string_view value, std::string_view expected);

class Frame;
using FramePtr = std::unique_ptr<Frame>;

// Where one JSON value goes: a target object and the three ways to fill it. Made by
// slot_for<T, Codec>() (codec.hpp); a Slot is used for exactly one value.
struct SlotOps {
    Status (*scalar)(void* target, const Scalar& v);
    Result<FramePtr> (*object)(void* target);  // an object begins; its frame takes the members
    Result<FramePtr> (*array)(void* target);   // an array begins; its frame takes the elements
};
struct Slot {
    void* target = nullptr;
    const SlotOps* ops = nullptr;  // nullptr: the value is skipped, whatever it holds
};
inline constexpr Slot skip_slot{};

// An open object or array being read into its target. The target stays valid while the frame
// is open: the frame's parent adds no further value until this one has ended.
class Frame {
public:
    virtual ~Frame() = default;
    // An object member `key` follows: where its value goes (skip_slot to drop it). Default:
    // an error, for frames opened only by arrays.
    virtual Result<Slot> member(std::string_view key);
    // The next array element follows. Default: an error, for frames opened only by objects.
    virtual Result<Slot> element();
    // The closing bracket: final checks (missing fields, lengths).
    virtual Status end() { return {}; }
};

// Routes the events of one JSON document into `root`. Both inputs drive it; a codec may also
// drive one itself (to re-read a buffered value as another type).
class Reader {
public:
    explicit Reader(Slot root) : root_(root) {}
    Status scalar(const Scalar& v);
    Status begin_object();
    Status begin_array();
    Status key(std::string_view k);
    Status end();  // of the innermost open object or array

private:
    Result<Slot> next_slot();
    Status begin(bool object);

    struct Open {
        FramePtr frame;  // nullptr while skipping
        bool object;
    };
    Slot root_;
    Slot pending_;
    std::vector<Open> open_;
};

// Reads JSON text into `root`: exactly one value, then only white space (a byte-order mark
// is not white space); nesting up to kMaxDepth. The error is the reason followed by
// " at line {L} column {C}" (1-based, columns in bytes) where reading stopped.
Status read_text(std::string_view text, Slot root);
// Reads an already parsed value into `root`, with the same rules and texts (no position).
Status read_value(const boost::json::value& v, Slot root);

// The frame that collects one object or array into a boost::json::value and hands the result
// to `done` when it closes. A codec that must see a whole object before it can decide how to
// read it (an internally tagged variant) returns this from its read_object and then reads the
// buffered value with read_value. Object members keep their first position; a repeated key
// keeps the last value.
FramePtr buffer_frame(bool object, std::function<Status(boost::json::value&&)> done);
// The slot that stores any value as it is into `target` (raw boost::json::value fields).
Slot value_slot(boost::json::value& target);

}  // namespace wallpaper_core::json
