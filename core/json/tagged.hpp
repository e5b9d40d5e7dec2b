#pragma once
// Internally tagged variants: one JSON object whose tag key names the alternative and
// whose other keys are the alternative's record, the tag anywhere in the object:
//
//   struct YearlyDate { std::variant<Solar, Lunar> value; };   // Solar, Lunar: records
//   template <> struct json::TaggedVariant<YearlyDate> {
//       static constexpr std::string_view name = "internally tagged enum YearlyDate";
//       static constexpr std::string_view tag = "kind";
//       static constexpr auto member = &YearlyDate::value;
//       static constexpr std::array<std::string_view, 2> names{"solar", "lunar"};  // per alternative
//   };
//
// Reading an object: the tag's value must be one of `names` exactly, else "unknown variant
// `{}`, expected `a` or `b`" at once; a repeated tag is "duplicate field `{}`", no tag
// "missing field `{}`". The other members are captured as they stand (repeats kept) and read
// into the chosen alternative's record when the object closes, by that record's rules.
// Reading an array: the tag first, then the alternative's values by position (its record's
// array rules, so a short one fails naming the record and its length).
// Writing: an object, the tag first, then the alternative's keys.
#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/json/content.hpp"
#include "core/json/record.hpp"

namespace wallpaper_core::json {

template <class T>
struct TaggedVariant;

template <class T>
concept tagged_variant = requires {
    TaggedVariant<T>::name;
    TaggedVariant<T>::tag;
    TaggedVariant<T>::member;
    TaggedVariant<T>::names;
};

// "unknown variant `{}`, expected ..." listing `names` as serde does: "`a`", "`a` or `b`",
// "one of `a`, `b`, `c`".
Error unknown_variant(std::string_view found, std::span<const std::string_view> names);

namespace detail {

// The tag's value: picks the alternative by name, or fails as soon as it is read.
struct TagTarget {
    std::span<const std::string_view> names;
    int chosen = -1;
};
Slot tag_slot(TagTarget& target);

template <class T>
using TaggedAlternatives = std::remove_cvref_t<decltype(std::declval<T&>().*TaggedVariant<T>::member)>;

// Makes alternative `index` the value of `v` (a fresh default) and gives f's frame for it.
template <class V, class F>
Result<FramePtr> with_alternative(V& v, int index, F&& f) {
    Result<FramePtr> out = fail("no variant chosen");
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((static_cast<int>(I) == index
              ? (void)(out = f(v.template emplace<I>(default_value<std::variant_alternative_t<I, V>>())))
              : (void)0),
         ...);
    }
    (std::make_index_sequence<std::variant_size_v<V>>{});
    return out;
}

template <class T>
class TaggedObjectFrame final : public Frame {
public:
    explicit TaggedObjectFrame(T& out) : out_(&out), tag_{TaggedVariant<T>::names} {}

    Result<Slot> member(std::string_view key) override {
        if (key == TaggedVariant<T>::tag) {
            if (tag_seen_) return failf("duplicate field `{}`", TaggedVariant<T>::tag);
            tag_seen_ = true;
            return tag_slot(tag_);
        }
        rest_.push_back(ContentMember{std::string(key), Content{}});
        return content_slot(rest_.back().value);
    }

    Status end() override {
        if (tag_.chosen < 0) return failf("missing field `{}`", TaggedVariant<T>::tag);
        auto frame = with_alternative((*out_).*TaggedVariant<T>::member, tag_.chosen, [](auto& alt) {
            return read_object_with<Codec<std::remove_cvref_t<decltype(alt)>>>(alt);
        });
        if (!frame) return fail(std::move(frame.error()));
        return read_members(rest_, **frame);
    }

private:
    T* out_;
    TagTarget tag_;
    bool tag_seen_ = false;
    std::vector<ContentMember> rest_;
};

template <class T>
class TaggedArrayFrame final : public Frame {
public:
    explicit TaggedArrayFrame(T& out) : out_(&out), tag_{TaggedVariant<T>::names} {}

    Result<Slot> element() override {
        if (count_++ == 0) return tag_slot(tag_);
        if (auto s = open_alternative(); !s) return fail(std::move(s.error()));
        return inner_->element();
    }

    Status end() override {
        if (count_ == 0) return failf("missing field `{}`", TaggedVariant<T>::tag);
        if (auto s = open_alternative(); !s) return s;
        return inner_->end();
    }

private:
    // The tag has been read by now: its slot fails on anything but a known name.
    Status open_alternative() {
        if (inner_) return {};
        auto frame = with_alternative((*out_).*TaggedVariant<T>::member, tag_.chosen, [](auto& alt) {
            return read_array_with<Codec<std::remove_cvref_t<decltype(alt)>>>(alt);
        });
        if (!frame) return fail(std::move(frame.error()));
        inner_ = std::move(*frame);
        return {};
    }

    T* out_;
    TagTarget tag_;
    std::size_t count_ = 0;
    FramePtr inner_;
};

}  // namespace detail

template <tagged_variant T>
struct Codec<T> {
    static constexpr std::string_view expected() { return TaggedVariant<T>::name; }
    static Result<FramePtr> read_object(T& out) {
        return FramePtr(std::make_unique<detail::TaggedObjectFrame<T>>(out));
    }
    static Result<FramePtr> read_array(T& out) { return FramePtr(std::make_unique<detail::TaggedArrayFrame<T>>(out)); }
    static Status write(Writer& w, const T& v) {
        const auto& alternatives = v.*TaggedVariant<T>::member;
        w.begin_object();
        w.key(TaggedVariant<T>::tag);
        w.string(TaggedVariant<T>::names[alternatives.index()]);
        Status out = std::visit([&](const auto& alt) { return write_members(w, alt); }, alternatives);
        if (!out) return out;
        w.end_object();
        return {};
    }
};

}  // namespace wallpaper_core::json
