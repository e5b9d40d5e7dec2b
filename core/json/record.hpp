#pragma once
// Records: a struct declared once as a table of fields, read and written by one generic codec.
//
//   template <> struct json::Record<OverlayConfig> {
//       static constexpr std::string_view name = "struct OverlayConfig";  // in type errors
//       static constexpr auto fields = std::tuple{
//           json::field("time", &OverlayConfig::time),
//       };
//       // optional: static constexpr bool positional = false;  (refuse the array form)
//       // optional: static OverlayConfig make_default();       (a default computed at run time)
//   };
//
// Declare the specialisation right after the type, in the type's header, so that every user
// sees it before Codec<T> is first needed.
//
// Defaults: the record's default (T{} from the member initialisers, or make_default()) holds
// the value of every key that is missing; reading `{}` gives exactly that default.
//
// Reading an object: members in the order given; a key of the table read by its field's codec;
// a table key given twice fails with "duplicate field `{}`"; any other key is skipped with its
// whole value (repeats included); at the closing brace a `required()` key that did not occur
// fails with "missing field `{}`". Keys match exactly, letter case included.
// Reading an array (the positional form, unless `positional = false`): the values in table
// order; missing values at the end keep their defaults (a required one fails with
// "invalid length {n}, expected {name} with {N} elements"); more values than keys fail with
// "invalid length {n}, expected fewer elements in array".
// Writing: an object with every field's key in table order (unless the field says otherwise).
//
// Null: a field's codec decides (std::optional takes null as empty, everything else refuses it
// with its type error); `.null_as_default()` makes null give the member's default instead,
// `.refuse_null()` makes even an optional refuse it.
//
// The table holds entries; field() makes the plain one. An entry type E for record R offers
// (so other kinds, such as a flattened sub-record, can stand in the same table):
//   static constexpr std::size_t width;           how many keys it owns (a plain field: 1)
//   int index_of(std::string_view key) const;     which of its keys `key` is (0..width-1), or -1
//   std::string_view key_at(int i) const;         key i, for "duplicate field"/"missing field"
//   bool required_at(int i) const;                whether a missing key i fails the record
//   Slot slot(R& rec, int i) const;               where the value of key i goes
//   Status write(Writer& w, const R& rec) const;  writes its members: w.key(...) then one value each
// The record frame numbers all keys of the table in order (entry by entry, `width` each) for
// duplicate tracking and for the positional form; at most 64 keys per record. visit_fields()
// and key_count() below let such an entry walk another record's table; write_members() writes
// a record's members without its braces.
#include <bit>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/json/codec.hpp"

namespace wallpaper_core::json {

template <class T>
concept record = requires {
    Record<T>::fields;
    Record<T>::name;
};

// null gives the member's default (T{}); other values go to C.
template <class T, class C>
struct NullAsDefault {
    static constexpr std::string_view expected() { return C::expected(); }
    static Status read(T& out, const Scalar& v) {
        if (v.kind == Scalar::Kind::null) {
            out = T{};
            return {};
        }
        return read_scalar_with<C>(out, v);
    }
    static Result<FramePtr> read_object(T& out) { return read_object_with<C>(out); }
    static Result<FramePtr> read_array(T& out) { return read_array_with<C>(out); }
    static Status write(Writer& w, const T& v) { return C::write(w, v); }
};

// null is a type error even where C would take it.
template <class T, class C>
struct RefuseNull {
    static constexpr std::string_view expected() { return C::expected(); }
    static Status read(T& out, const Scalar& v) {
        if (v.kind == Scalar::Kind::null) return fail(type_error(v, expected()));
        return read_scalar_with<C>(out, v);
    }
    static Result<FramePtr> read_object(T& out) { return read_object_with<C>(out); }
    static Result<FramePtr> read_array(T& out) { return read_array_with<C>(out); }
    static Status write(Writer& w, const T& v) { return C::write(w, v); }
};

namespace detail {
template <class M>
bool not_empty(const M& m) {
    if constexpr (requires { m.has_value(); })
        return m.has_value();
    else
        return !m.empty();
}
}  // namespace detail

// One plain field: key, member, codec C, and how it is written.
template <class R, class M, class C>
struct Field {
    using record_type = R;
    using member_type = M;
    using codec = C;
    static constexpr std::size_t width = 1;

    std::string_view key;
    M R::*member;
    bool is_required = false;
    bool is_read_only = false;
    bool (*write_when)(const M&) = nullptr;  // nullptr: always written

    // A missing key fails the record ("missing field `{}`").
    constexpr Field required() const {
        Field f = *this;
        f.is_required = true;
        return f;
    }
    // Read but never written (a key kept for older files).
    constexpr Field read_only() const {
        Field f = *this;
        f.is_read_only = true;
        return f;
    }
    // Written only when `pred` holds for the member.
    constexpr Field write_if(bool (*pred)(const M&)) const {
        Field f = *this;
        f.write_when = pred;
        return f;
    }
    // Written only when the optional holds a value or the container has elements.
    constexpr Field omit_if_empty() const { return write_if(&detail::not_empty<M>); }
    constexpr Field<R, M, NullAsDefault<M, C>> null_as_default() const {
        return {key, member, is_required, is_read_only, write_when};
    }
    constexpr Field<R, M, RefuseNull<M, C>> refuse_null() const {
        return {key, member, is_required, is_read_only, write_when};
    }

    // The entry interface (see the top of this file).
    constexpr int index_of(std::string_view k) const { return k == key ? 0 : -1; }
    constexpr std::string_view key_at(int) const { return key; }
    constexpr bool required_at(int) const { return is_required; }
    Slot slot(R& rec, int) const { return slot_for<M, C>(rec.*member); }
    Status write(Writer& w, const R& rec) const {
        if (is_read_only) return {};
        const M& value = rec.*member;
        if (write_when && !write_when(value)) return {};
        w.key(key);
        return C::write(w, value);
    }
};

// field("key", &R::member): read and written with Codec<M>;
// field<MyCodec>("key", &R::member): with a codec of its own (date formats, special paths).
template <class C = void, class R, class M>
constexpr auto field(std::string_view key, M R::*member) {
    using Used = std::conditional_t<std::is_void_v<C>, Codec<M>, C>;
    return Field<R, M, Used>{key, member};
}

namespace detail {
template <class R>
using FieldTable = std::remove_cvref_t<decltype(Record<R>::fields)>;
}  // namespace detail

// The number of keys a record's table owns (the sum of its entries' widths).
template <class R>
constexpr std::size_t key_count() {
    return []<std::size_t... I>(std::index_sequence<I...>) {
        return (std::size_t{0} + ... + std::tuple_element_t<I, detail::FieldTable<R>>::width);
    }(std::make_index_sequence<std::tuple_size_v<detail::FieldTable<R>>>{});
}

// Calls f(entry, number_of_its_first_key) for each entry of R's table in order, until f
// returns true; returns whether one did. Entry kinds built on other records (a flattened
// sub-record) use it to search and write the inner table.
template <class R, class F>
bool visit_fields(F&& f) {
    return []<std::size_t... I>(F& fn, std::index_sequence<I...>) {
        std::size_t offset = 0;
        return (... || [&] {
            const auto& entry = std::get<I>(Record<R>::fields);
            const std::size_t first = offset;
            offset += std::remove_cvref_t<decltype(entry)>::width;
            return fn(entry, first);
        }());
    }(f, std::make_index_sequence<std::tuple_size_v<detail::FieldTable<R>>>{});
}

namespace detail {

template <class R>
constexpr bool positional() {
    if constexpr (requires { Record<R>::positional; })
        return Record<R>::positional;
    else
        return true;
}

template <class R>
class RecordFrame final : public Frame {
public:
    static constexpr std::size_t kKeys = key_count<R>();
    static_assert(kKeys <= 64, "a record has at most 64 keys");

    RecordFrame(R& rec, bool array) : rec_(&rec), array_(array) {}

    Result<Slot> member(std::string_view key) override {
        Result<Slot> out = skip_slot;
        visit_fields<R>([&](const auto& entry, std::size_t first) {
            const int i = entry.index_of(key);
            if (i < 0) return false;
            const std::uint64_t bit = std::uint64_t{1} << (first + static_cast<std::size_t>(i));
            if (seen_ & bit)
                out = failf("duplicate field `{}`", entry.key_at(i));
            else {
                seen_ |= bit;
                out = entry.slot(*rec_, i);
            }
            return true;
        });
        return out;
    }

    Result<Slot> element() override {
        const std::size_t n = count_++;
        if (n >= kKeys) return failf("invalid length {}, expected fewer elements in array", count_);
        Result<Slot> out = skip_slot;
        visit_fields<R>([&](const auto& entry, std::size_t first) {
            using E = std::remove_cvref_t<decltype(entry)>;
            if (n >= first + E::width) return false;
            seen_ |= std::uint64_t{1} << n;
            out = entry.slot(*rec_, static_cast<int>(n - first));
            return true;
        });
        return out;
    }

    Status end() override {
        Status out;
        visit_fields<R>([&](const auto& entry, std::size_t first) {
            using E = std::remove_cvref_t<decltype(entry)>;
            for (std::size_t i = 0; i < E::width; ++i) {
                if ((seen_ >> (first + i)) & 1) continue;
                if (!entry.required_at(static_cast<int>(i))) continue;
                if (array_)
                    out = failf("invalid length {}, expected {} with {} element{}", count_, Record<R>::name, kKeys,
                                kKeys == 1 ? "" : "s");
                else
                    out = failf("missing field `{}`", entry.key_at(static_cast<int>(i)));
                return true;
            }
            return false;
        });
        return out;
    }

private:
    R* rec_;
    bool array_;
    std::uint64_t seen_ = 0;
    std::size_t count_ = 0;
};

}  // namespace detail

// Writes the members of `rec` (without the braces): for records that are written inside
// another object's braces.
template <record R>
Status write_members(Writer& w, const R& rec) {
    Status out;
    visit_fields<R>([&](const auto& entry, std::size_t) {
        out = entry.write(w, rec);
        return !out;
    });
    return out;
}

template <record R>
struct Codec<R> {
    static constexpr std::string_view expected() { return Record<R>::name; }
    static Result<FramePtr> read_object(R& out) {
        return FramePtr(std::make_unique<detail::RecordFrame<R>>(out, false));
    }
    static Result<FramePtr> read_array(R& out) {
        if constexpr (detail::positional<R>())
            return FramePtr(std::make_unique<detail::RecordFrame<R>>(out, true));
        else
            return fail(type_error("sequence", expected()));
    }
    static Status write(Writer& w, const R& v) {
        w.begin_object();
        if (auto s = write_members(w, v); !s) return s;
        w.end_object();
        return {};
    }
};

}  // namespace wallpaper_core::json
