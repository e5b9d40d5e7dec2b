/*
 * Matches the value of a variant's tag against the known names and words the errors for a bad one.
 * The tagged frames hand out tag_slot for the tag's value; a match leaves its index in
 * TagTarget::chosen, which they later use to open that alternative's record.
 */
#include "core/json/tagged.hpp"

namespace wallpaper_core::json {

Error unknown_variant(std::string_view found, std::span<const std::string_view> names) {
    std::string expected;
    // With no names the word "expected" drops out too: "unknown variant `x`, there are no
    // variants".
    if (names.empty()) {
        expected = "there are no variants";
    } else if (names.size() == 1) {
        expected = fmt::format("expected `{}`", names[0]);
    } else if (names.size() == 2) {
        expected = fmt::format("expected `{}` or `{}`", names[0], names[1]);
    } else {
        expected = "expected one of ";
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i) expected += ", ";
            expected += fmt::format("`{}`", names[i]);
        }
    }
    return Error(fmt::format("unknown variant `{}`, {}", found, expected));
}

namespace detail {
namespace {

constexpr std::string_view kIdentifier = "variant identifier";

Status tag_scalar(void* target, const Scalar& v) {
    auto& tag = *static_cast<TagTarget*>(target);
    // Null is refused here like any other non-string, so chosen stays -1 unless a name matched.
    if (v.kind != Scalar::Kind::string) return fail(type_error(v, kIdentifier));
    for (std::size_t i = 0; i < tag.names.size(); ++i) {
        if (tag.names[i] == v.string) {
            tag.chosen = static_cast<int>(i);
            return {};
        }
    }
    return fail(unknown_variant(v.string, tag.names));
}

Result<FramePtr> tag_object(void*) { return fail(type_error("map", kIdentifier)); }
Result<FramePtr> tag_array(void*) { return fail(type_error("sequence", kIdentifier)); }

constexpr SlotOps kTagOps{&tag_scalar, &tag_object, &tag_array};

}  // namespace

// The slot keeps a bare pointer, so the target must outlive the read; the frames hold it as a
// member.
Slot tag_slot(TagTarget& target) { return Slot{&target, &kTagOps}; }

}  // namespace detail
}  // namespace wallpaper_core::json
