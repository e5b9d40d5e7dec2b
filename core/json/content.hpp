#pragma once
// Content: a JSON value held as it was read, object members in order and repeated keys
// kept. Codecs that must see a whole object before they know how to read it (an
// internally tagged variant, a record whose other keys belong to a flattened member)
// capture the members they cannot place yet and read them afterwards, so the later
// read still sees every key of the text, a repeated one included ("duplicate field").
// boost::json::value cannot do this: an object holds each key once.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/reader.hpp"
#include "core/base_names.hpp"

namespace wallpaper_core::json {

struct ContentMember;

struct Content {
    enum class Kind { null, boolean, int64, uint64, number, string, array, object };
    Kind kind = Kind::null;
    bool boolean = false;
    std::int64_t int64 = 0;
    std::uint64_t uint64 = 0;
    double number = 0;
    std::string string;
    std::vector<Content> items;          // Kind::array
    std::vector<ContentMember> members;  // Kind::object, in document order
};

struct ContentMember {
    std::string key;
    Content value;
};

// The slot that captures any value into `target`.
Slot content_slot(Content& target);

// Feeds captured content to `reader` as the events it was read from.
Status replay(const Content& content, Reader& reader);

// Reads captured content into `root`, by the rules of read_text and read_value.
Status read_content(const Content& content, Slot root);

// Reads captured object members into the open frame `frame` (as if they stood in the
// object it reads), then ends it.
Status read_members(const std::vector<ContentMember>& members, Frame& frame);

}  // namespace wallpaper_core::json
