/*
 * Captures JSON values into a Content tree and plays such a tree back as reader events. On the way
 * in, the callbacks behind content_slot reset the target, set its kind and, for a container, open
 * a ContentFrame that hands out a slot for each child it appends. On the way out, replay walks the
 * tree into a Reader; read_content makes that Reader for one value, and read_members does so for
 * each member it passes to a frame that is already open.
 */
#include "core/json/content.hpp"

#include <memory>

namespace wallpaper_core::json {
namespace {

class ContentFrame final : public Frame {
public:
    explicit ContentFrame(Content& target) : target_(&target) {}
    // The slot's target stays valid: the next member or element is added only after
    // this one's value has been read completely.
    Result<Slot> member(std::string_view key) override {
        // Appended without looking the key up: {"a":1,"a":2} leaves two entries.
        target_->members.push_back(ContentMember{std::string(key), Content{}});
        return content_slot(target_->members.back().value);
    }
    Result<Slot> element() override {
        target_->items.emplace_back();
        return content_slot(target_->items.back());
    }

private:
    Content* target_;
};

Status content_scalar(void* target, const Scalar& v) {
    auto& out = *static_cast<Content*>(target);
    // The slot's target may already hold a value; without the reset, its old string or items would
    // stay beside the new kind.
    out = Content{};
    switch (v.kind) {
        case Scalar::Kind::null:
            out.kind = Content::Kind::null;
            break;
        case Scalar::Kind::boolean:
            out.kind = Content::Kind::boolean;
            out.boolean = v.boolean;
            break;
        case Scalar::Kind::int64:
            out.kind = Content::Kind::int64;
            out.int64 = v.int64;
            break;
        case Scalar::Kind::uint64:
            out.kind = Content::Kind::uint64;
            out.uint64 = v.uint64;
            break;
        case Scalar::Kind::number:
            out.kind = Content::Kind::number;
            out.number = v.number;
            break;
        case Scalar::Kind::string:
            out.kind = Content::Kind::string;
            out.string.assign(v.string);
            break;
    }
    return {};
}

Result<FramePtr> content_object(void* target) {
    auto& out = *static_cast<Content*>(target);
    out = Content{};
    out.kind = Content::Kind::object;
    return FramePtr(std::make_unique<ContentFrame>(out));
}

Result<FramePtr> content_array(void* target) {
    auto& out = *static_cast<Content*>(target);
    out = Content{};
    out.kind = Content::Kind::array;
    return FramePtr(std::make_unique<ContentFrame>(out));
}

// The object and array callbacks have the same signature, so swapping them would still compile but
// record each container as the wrong kind.
constexpr SlotOps kContentOps{&content_scalar, &content_object, &content_array};

}  // namespace

Slot content_slot(Content& target) { return Slot{&target, &kContentOps}; }

Status replay(const Content& c, Reader& reader) {
    switch (c.kind) {
        case Content::Kind::null:
            return reader.scalar(Scalar::of_null());
        case Content::Kind::boolean:
            return reader.scalar(Scalar::of_bool(c.boolean));
        case Content::Kind::int64:
            return reader.scalar(Scalar::of_int64(c.int64));
        case Content::Kind::uint64:
            return reader.scalar(Scalar::of_uint64(c.uint64));
        case Content::Kind::number:
            return reader.scalar(Scalar::of_number(c.number));
        case Content::Kind::string:
            return reader.scalar(Scalar::of_string(c.string));
        case Content::Kind::array: {
            if (auto s = reader.begin_array(); !s) return s;
            for (const Content& item : c.items)
                if (auto s = replay(item, reader); !s) return s;
            return reader.end();
        }
        case Content::Kind::object: {
            if (auto s = reader.begin_object(); !s) return s;
            for (const ContentMember& m : c.members) {
                // The key goes first because the Reader stores the slot it yields and the next
                // value event uses that slot. Repeated keys are sent again one by one, so the
                // receiving frame applies its own rule to them.
                if (auto s = reader.key(m.key); !s) return s;
                if (auto s = replay(m.value, reader); !s) return s;
            }
            return reader.end();
        }
    }
    return {};
}

Status read_content(const Content& content, Slot root) {
    // A new Reader has no open levels, so the depth limit counts from this value, not from where
    // it stood in the text.
    Reader reader(root);
    return replay(content, reader);
}

Status read_members(const std::vector<ContentMember>& members, Frame& frame) {
    for (const ContentMember& m : members) {
        // Each value is read to its end before the next member() call, which may move the storage
        // the slot points into.
        auto slot = frame.member(m.key);
        if (!slot) return fail(std::move(slot.error()));
        if (auto s = read_content(m.value, *slot); !s) return s;
    }
    return frame.end();
}

}  // namespace wallpaper_core::json
