#pragma once
// Codecs: how one C++ type is read from and written to JSON. Every reader and writer of the
// layer goes through Codec<T> (or a codec named for one field), so a type is taught to JSON
// once and then works inside any record, vector, optional or map.
//
// A codec C for a type T is a struct of static functions:
//   static constexpr std::string_view expected();         what type errors say was expected,
//                                                         e.g. "a boolean", "struct Wallpaper"
//   static Status read(T& out, const Scalar& v);          a scalar (null, bool, number, string)
//   static Result<FramePtr> read_object(T& out);          an object begins; the frame reads it
//   static Result<FramePtr> read_array(T& out);           an array begins
//   static Status write(Writer& w, const T& v);           exactly one JSON value
// The three read functions are optional: a JSON kind without one is a type error
// ("invalid type: map, expected a boolean"). `out` starts as the type's default
// (default_value<T>()); a failed read leaves it half-filled, and the caller drops it.
// write() fails only for values that have no JSON form (a path that is not UTF-8).
#include <algorithm>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/base_names.hpp"

namespace wallpaper_core::json {

template <class T>
struct Codec;  // specialised per type below, in record.hpp and next to the types themselves

// Record<T>: the field table of a record type (record.hpp).
template <class T>
struct Record;

// The value a target starts as before it is read: Record<T>::make_default() when the record
// declares one (a default computed at run time), otherwise T{}.
template <class T>
T default_value() {
    if constexpr (requires { Record<T>::make_default(); })
        return Record<T>::make_default();
    else
        return T{};
}

template <class C, class T>
Status read_scalar_with(T& out, const Scalar& v) {
    if constexpr (requires { C::read(out, v); })
        return C::read(out, v);
    else
        return fail(type_error(v, C::expected()));
}

template <class C, class T>
Result<FramePtr> read_object_with(T& out) {
    if constexpr (requires { C::read_object(out); })
        return C::read_object(out);
    else
        return fail(type_error("map", C::expected()));
}

template <class C, class T>
Result<FramePtr> read_array_with(T& out) {
    if constexpr (requires { C::read_array(out); })
        return C::read_array(out);
    else
        return fail(type_error("sequence", C::expected()));
}

namespace detail {
template <class T, class C>
struct SlotThunks {
    static Status scalar(void* p, const Scalar& v) { return read_scalar_with<C>(*static_cast<T*>(p), v); }
    static Result<FramePtr> object(void* p) { return read_object_with<C>(*static_cast<T*>(p)); }
    static Result<FramePtr> array(void* p) { return read_array_with<C>(*static_cast<T*>(p)); }
    static constexpr SlotOps ops{&scalar, &object, &array};
};
}  // namespace detail

// The slot that reads one JSON value into `target` with codec C.
template <class T, class C = Codec<T>>
Slot slot_for(T& target) {
    return Slot{&target, &detail::SlotThunks<T, C>::ops};
}

// ---- scalars

template <>
struct Codec<bool> {
    static constexpr std::string_view expected() { return "a boolean"; }
    static Status read(bool& out, const Scalar& v) {
        if (v.kind != Scalar::Kind::boolean) return fail(type_error(v, expected()));
        out = v.boolean;
        return {};
    }
    static Status write(Writer& w, const bool& v) {
        w.boolean(v);
        return {};
    }
};

// Integers: a JSON integer within the type's range. A number with a fraction or an exponent
// (even 1.0) is a type error; an integer outside the range is a range error.
template <std::integral T>
struct Codec<T> {
    static constexpr std::string_view expected() {
        constexpr bool s = std::is_signed_v<T>;
        switch (sizeof(T)) {
            case 1: return s ? "a signed 8-bit integer" : "an unsigned 8-bit integer";
            case 2: return s ? "a signed 16-bit integer" : "an unsigned 16-bit integer";
            case 4: return s ? "a signed 32-bit integer" : "an unsigned 32-bit integer";
            default: return s ? "a signed 64-bit integer" : "an unsigned 64-bit integer";
        }
    }
    static Status read(T& out, const Scalar& v) {
        if (v.kind == Scalar::Kind::int64) {
            if (!std::in_range<T>(v.int64)) return fail(range_error(fmt::format("{}", v.int64), expected()));
            out = static_cast<T>(v.int64);
            return {};
        }
        if (v.kind == Scalar::Kind::uint64) {
            if (!std::in_range<T>(v.uint64)) return fail(range_error(fmt::format("{}", v.uint64), expected()));
            out = static_cast<T>(v.uint64);
            return {};
        }
        return fail(type_error(v, expected()));
    }
    static Status write(Writer& w, const T& v) {
        if constexpr (std::is_signed_v<T>)
            w.int64(static_cast<std::int64_t>(v));
        else
            w.uint64(static_cast<std::uint64_t>(v));
        return {};
    }
};

// Doubles: any JSON number.
template <std::floating_point T>
struct Codec<T> {
    static constexpr std::string_view expected() { return "a number"; }
    static Status read(T& out, const Scalar& v) {
        switch (v.kind) {
            case Scalar::Kind::int64: out = static_cast<T>(v.int64); return {};
            case Scalar::Kind::uint64: out = static_cast<T>(v.uint64); return {};
            case Scalar::Kind::number: out = static_cast<T>(v.number); return {};
            default: return fail(type_error(v, expected()));
        }
    }
    static Status write(Writer& w, const T& v) {
        w.number(static_cast<double>(v));
        return {};
    }
};

template <>
struct Codec<std::string> {
    static constexpr std::string_view expected() { return "a string"; }
    static Status read(std::string& out, const Scalar& v) {
        if (v.kind != Scalar::Kind::string) return fail(type_error(v, expected()));
        out.assign(v.string);
        return {};
    }
    static Status write(Writer& w, const std::string& v) {
        w.string(v);
        return {};
    }
};

// Paths travel as their UTF-8 text. A path that is not valid UTF-8 (what a Windows path that
// is not valid Unicode becomes here) fails the whole write.
template <>
struct Codec<std::filesystem::path> {
    static constexpr std::string_view expected() { return "a path string"; }
    static Status read(std::filesystem::path& out, const Scalar& v) {
        if (v.kind != Scalar::Kind::string) return fail(type_error(v, expected()));
        out = std::filesystem::path(std::string(v.string));
        return {};
    }
    static Status write(Writer& w, const std::filesystem::path& v) {
        const std::string& text = v.native();
        if (!is_valid_utf8(text)) return fail("path contains invalid UTF-8 characters");
        w.string(text);
        return {};
    }
};

// Any JSON value, stored as it is (object keys in their order).
template <>
struct Codec<boost::json::value> {
    static constexpr std::string_view expected() { return "any valid JSON value"; }
    static Status read(boost::json::value& out, const Scalar& v) { return value_slot(out).ops->scalar(&out, v); }
    static Result<FramePtr> read_object(boost::json::value& out) { return value_slot(out).ops->object(&out); }
    static Result<FramePtr> read_array(boost::json::value& out) { return value_slot(out).ops->array(&out); }
    static Status write(Writer& w, const boost::json::value& v) {
        write_value(w, v);
        return {};
    }
};

// ---- enumerations

// The integers an enumeration E may hold, for its codec:
//   template <> struct EnumValues<FitMode> { static constexpr std::array values{0, 1, 2, 3, 4, 5}; };
// Reading takes a JSON integer that fits the underlying type (else its type or range error),
// then refuses one outside the list with "invalid value: {}, expected one of: {}, {}, ..."
// (the values ascending). Written as the bare integer.
template <class E>
struct EnumValues;

template <class E>
concept listed_enum = std::is_enum_v<E> && requires { EnumValues<E>::values; };

// "invalid value: 7, expected one of: 0, 1, 2"
Error invalid_enum_value(std::int64_t value, std::span<const std::int64_t> allowed);

template <listed_enum E>
struct Codec<E> {
    using Underlying = std::underlying_type_t<E>;
    static constexpr std::string_view expected() { return Codec<Underlying>::expected(); }
    static Status read(E& out, const Scalar& v) {
        Underlying raw{};
        if (auto s = Codec<Underlying>::read(raw, v); !s) return s;
        for (auto allowed : EnumValues<E>::values) {
            if (static_cast<Underlying>(allowed) == raw) {
                out = static_cast<E>(raw);
                return {};
            }
        }
        std::vector<std::int64_t> list(std::begin(EnumValues<E>::values), std::end(EnumValues<E>::values));
        std::sort(list.begin(), list.end());
        return fail(invalid_enum_value(raw, list));
    }
    static Status write(Writer& w, const E& v) { return Codec<Underlying>::write(w, static_cast<Underlying>(v)); }
};

// ---- containers

// null leaves the optional empty; anything else is read by C into a fresh default value.
// Written as null when empty.
template <class T, class C = Codec<T>>
struct OptionalCodec {
    static constexpr std::string_view expected() { return C::expected(); }
    static Status read(std::optional<T>& out, const Scalar& v) {
        if (v.kind == Scalar::Kind::null) {
            out.reset();
            return {};
        }
        out.emplace(default_value<T>());
        return read_scalar_with<C>(*out, v);
    }
    static Result<FramePtr> read_object(std::optional<T>& out) {
        out.emplace(default_value<T>());
        return read_object_with<C>(*out);
    }
    static Result<FramePtr> read_array(std::optional<T>& out) {
        out.emplace(default_value<T>());
        return read_array_with<C>(*out);
    }
    static Status write(Writer& w, const std::optional<T>& v) {
        if (!v) {
            w.null();
            return {};
        }
        return C::write(w, *v);
    }
};
template <class T>
struct Codec<std::optional<T>> : OptionalCodec<T> {};

// A JSON array, each element read by C into a fresh default value (null elements are C's to
// accept or refuse).
template <class T, class C = Codec<T>>
struct VectorCodec {
    static constexpr std::string_view expected() { return "a sequence"; }
    class Elements final : public Frame {
    public:
        explicit Elements(std::vector<T>& out) : out_(&out) {}
        Result<Slot> element() override {
            out_->push_back(default_value<T>());
            return slot_for<T, C>(out_->back());
        }

    private:
        std::vector<T>* out_;
    };
    static Result<FramePtr> read_array(std::vector<T>& out) {
        out.clear();
        return FramePtr(std::make_unique<Elements>(out));
    }
    static Status write(Writer& w, const std::vector<T>& v) {
        w.begin_array();
        for (const T& e : v)
            if (auto s = C::write(w, e); !s) return s;
        w.end_array();
        return {};
    }
};
template <class T>
struct Codec<std::vector<T>> : VectorCodec<T> {};

// A map from text keys to values that keeps its keys in insertion order, as JSON objects are
// read and written here ({"a":{"c":0,"r":0}}). Inserting a key that is there replaces its
// value in place. A hash index of the keys keeps lookups constant, so reading an object of n
// keys takes n steps, not n squared.
template <class V>
class OrderedMap {
public:
    using value_type = std::pair<std::string, V>;
    using iterator = typename std::vector<value_type>::iterator;
    using const_iterator = typename std::vector<value_type>::const_iterator;

    OrderedMap() = default;
    OrderedMap(std::initializer_list<value_type> init) {
        for (const auto& e : init) insert_or_assign(e.first, e.second);
    }

    V* find(std::string_view key) {
        auto it = index_.find(key);
        return it == index_.end() ? nullptr : &entries_[it->second].second;
    }
    const V* find(std::string_view key) const { return const_cast<OrderedMap*>(this)->find(key); }
    V& insert_or_assign(std::string_view key, V value) {
        if (V* v = find(key)) return *v = std::move(value);
        auto& added = entries_.emplace_back(std::string(key), std::move(value));
        index_.emplace(added.first, entries_.size() - 1);
        return added.second;
    }
    bool erase(std::string_view key) {
        auto it = index_.find(key);
        if (it == index_.end()) return false;
        const std::size_t at = it->second;
        index_.erase(it);
        entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(at));
        for (std::size_t i = at; i < entries_.size(); ++i) index_[entries_[i].first] = i;
        return true;
    }
    void clear() noexcept {
        entries_.clear();
        index_.clear();
    }
    void reserve(std::size_t n) {
        entries_.reserve(n);
        index_.reserve(n);
    }
    std::size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }
    // Keys are not to be changed through these; values may be.
    iterator begin() noexcept { return entries_.begin(); }
    iterator end() noexcept { return entries_.end(); }
    const_iterator begin() const noexcept { return entries_.begin(); }
    const_iterator end() const noexcept { return entries_.end(); }

    friend bool operator==(const OrderedMap& a, const OrderedMap& b) { return a.entries_ == b.entries_; }

private:
    struct KeyHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view k) const noexcept { return std::hash<std::string_view>{}(k); }
    };
    std::vector<value_type> entries_;
    std::unordered_map<std::string, std::size_t, KeyHash, std::equal_to<>> index_;  // key -> place in entries_
};

// A JSON object into an OrderedMap; each value read by C into a fresh default value. A key
// given twice keeps its first place and takes the later value. An object of more than
// `Max` keys is refused when the key after the last allowed one arrives.
template <class V, class C = Codec<V>, std::size_t Max = std::numeric_limits<std::size_t>::max()>
struct MapCodec {
    static constexpr std::string_view expected() { return "a map"; }
    class Members final : public Frame {
    public:
        explicit Members(OrderedMap<V>& out) : out_(&out) {}
        Result<Slot> member(std::string_view key) override {
            if (out_->size() >= Max && !out_->find(key))
                return fail(fmt::format("invalid length: more than {} entries, expected {}", Max, expected()));
            return slot_for<V, C>(out_->insert_or_assign(key, default_value<V>()));
        }

    private:
        OrderedMap<V>* out_;
    };
    static Result<FramePtr> read_object(OrderedMap<V>& out) {
        out.clear();
        return FramePtr(std::make_unique<Members>(out));
    }
    static Status write(Writer& w, const OrderedMap<V>& v) {
        w.begin_object();
        for (const auto& [key, value] : v) {
            w.key(key);
            if (auto s = C::write(w, value); !s) return s;
        }
        w.end_object();
        return {};
    }
};
template <class V>
struct Codec<OrderedMap<V>> : MapCodec<V> {};

}  // namespace wallpaper_core::json
