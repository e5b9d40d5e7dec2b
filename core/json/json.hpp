#pragma once
// The JSON record layer: every record of the program is declared once as a table of fields,
// and these functions read and write it in every form.
//
//   struct Tile { std::uint32_t c = 0, r = 0; };
//   struct Folder {
//       std::string title;
//       std::optional<std::filesystem::path> cover;   // null or missing: empty
//       json::OrderedMap<Tile> layout;                 // {"a":{"c":0,"r":0}}, keys in order
//       std::vector<std::uint32_t> screens;
//   };
//   template <> struct json::Record<Tile> {
//       static constexpr std::string_view name = "struct Tile";
//       static constexpr auto fields = std::tuple{
//           json::field("c", &Tile::c).required(), json::field("r", &Tile::r).required()};
//   };
//   template <> struct json::Record<Folder> {
//       static constexpr std::string_view name = "struct Folder";
//       static constexpr auto fields = std::tuple{
//           json::field("title", &Folder::title).null_as_default(),
//           json::field("cover", &Folder::cover),
//           json::field("layout", &Folder::layout),
//           json::field("screens", &Folder::screens).omit_if_empty(),
//       };
//   };
//
//   Result<Folder> f = json::from_text<Folder>(R"({"title":"x","layout":{"a":{"c":0,"r":1}}})");
//   Result<Folder> g = json::from_value<Folder>(boost_json_value);    // same rules, same texts
//   Result<std::string> text = json::to_pretty(*f);                   // files
//   Result<std::string> line = json::to_compact(*f);                  // replies to pages
//   Result<boost::json::value> v = json::to_value(*f);                // the control pipe
//   Status s = json::write(writer, *f);   // inside a document another writer is producing
//
// Rules (record.hpp has the details): unknown keys skipped, repeated table keys refused
// ("duplicate field `{}`"), missing keys defaulted, null only where the codec or field allows,
// the array form by position. Text input: exactly one value then white space only, at most
// 128 levels, errors end in " at line {L} column {C}". Types of their own get a Codec
// (codec.hpp); date-times are in date_time.hpp.
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "core/json/codec.hpp"
#include "core/json/reader.hpp"
#include "core/json/record.hpp"
#include "core/json/writer.hpp"
#include "core/base_names.hpp"

namespace wallpaper_core::json {

// Reads JSON text as a T (codec C).
template <class T, class C = Codec<T>>
Result<T> from_text(std::string_view text) {
    T out = default_value<T>();
    if (auto s = read_text(text, slot_for<T, C>(out)); !s) return fail(std::move(s.error()));
    return out;
}

// Reads an already parsed value as a T (codec C), by the same rules as from_text.
template <class T, class C = Codec<T>>
Result<T> from_value(const boost::json::value& v) {
    T out = default_value<T>();
    if (auto s = read_value(v, slot_for<T, C>(out)); !s) return fail(std::move(s.error()));
    return out;
}

// Writes `v` into a document that `w` is producing (continuing its form and indentation).
template <class T, class C = Codec<T>>
Status write(Writer& w, const T& v) {
    return C::write(w, v);
}

// Pretty text; `depth` is the nesting level the value stands at, for text spliced elsewhere.
template <class T, class C = Codec<T>>
Result<std::string> to_pretty(const T& v, int depth = 0) {
    TextWriter w(Layout::pretty, depth);
    if (auto s = C::write(w, v); !s) return fail(std::move(s.error()));
    return w.take();
}

template <class T, class C = Codec<T>>
Result<std::string> to_compact(const T& v) {
    TextWriter w(Layout::compact);
    if (auto s = C::write(w, v); !s) return fail(std::move(s.error()));
    return w.take();
}

template <class T, class C = Codec<T>>
Result<boost::json::value> to_value(const T& v) {
    ValueWriter w;
    if (auto s = C::write(w, v); !s) return fail(std::move(s.error()));
    return w.take();
}

// Any JSON text as a value, by the text rules (one value, depth, positions in errors);
// a repeated key keeps its first position and its last value.
inline Result<boost::json::value> parse(std::string_view text) { return from_text<boost::json::value>(text); }

}  // namespace wallpaper_core::json
