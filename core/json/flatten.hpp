#pragma once
// Flattened members: a record whose table names one member of record type whose keys
// stand in the holder's own object, after the holder's keys (serde's `flatten`):
//
//   template <> struct json::Record<DayPlan> {
//       static constexpr std::string_view name = "struct DayPlan";
//       static constexpr auto fields = std::tuple{field("date", &DayPlan::date), ...};
//       static constexpr auto flatten = &DayPlan::plan;   // a record: CalendarPlan
//   };
//
// Reading: the holder's own keys are read as they come (its duplicate and missing-field
// rules); every other member is set aside as it stands, repeats included. When the object
// closes, the flattened record is read from the set-aside members by its own rules (its
// keys taken, repeats refused, the rest ignored). Such records exist only as objects: the
// array form is a type error. Writing: the holder's keys, then the flattened record's.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/content.hpp"
#include "core/json/record.hpp"

namespace wallpaper_core::json {

template <class R>
concept flattening_record = record<R> && requires {
    Record<R>::flatten;
};

namespace detail {

template <class R>
using Flattened = std::remove_cvref_t<decltype(std::declval<R&>().*Record<R>::flatten)>;

template <class R>
bool is_own_key(std::string_view key) {
    return visit_fields<R>([&](const auto& entry, std::size_t) { return entry.index_of(key) >= 0; });
}

template <class R>
class FlattenFrame final : public Frame {
public:
    explicit FlattenFrame(R& out) : out_(&out), own_(out, false) {}

    Result<Slot> member(std::string_view key) override {
        if (is_own_key<R>(key)) return own_.member(key);
        rest_.push_back(ContentMember{std::string(key), Content{}});
        return content_slot(rest_.back().value);
    }

    Status end() override {
        if (auto s = own_.end(); !s) return s;
        auto& inner = (*out_).*Record<R>::flatten;
        auto frame = read_object_with<Codec<Flattened<R>>>(inner);
        if (!frame) return fail(std::move(frame.error()));
        return read_members(rest_, **frame);
    }

private:
    R* out_;
    RecordFrame<R> own_;
    std::vector<ContentMember> rest_;
};

}  // namespace detail

template <flattening_record R>
struct Codec<R> {
    static constexpr std::string_view expected() { return Record<R>::name; }
    static Result<FramePtr> read_object(R& out) { return FramePtr(std::make_unique<detail::FlattenFrame<R>>(out)); }
    static Status write(Writer& w, const R& v) {
        w.begin_object();
        if (auto s = write_members(w, v); !s) return s;
        if (auto s = write_members(w, v.*Record<R>::flatten); !s) return s;
        w.end_object();
        return {};
    }
};

}  // namespace wallpaper_core::json
