#pragma once
// std::map keyed by text as a JSON object: members written in the map's order (byte order
// of the keys), for maps whose members must come out sorted. A key read twice keeps the
// last value.
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/json/codec.hpp"

namespace wallpaper_core::json {

template <class V, class C = Codec<V>>
struct SortedMapCodec {
    using Map = std::map<std::string, V>;
    static constexpr std::string_view expected() { return "a map"; }
    class Members final : public Frame {
    public:
        explicit Members(Map& out) : out_(&out) {}
        Result<Slot> member(std::string_view key) override {
            auto& value = out_->insert_or_assign(std::string(key), default_value<V>()).first->second;
            return slot_for<V, C>(value);
        }

    private:
        Map* out_;
    };
    static Result<FramePtr> read_object(Map& out) {
        out.clear();
        return FramePtr(std::make_unique<Members>(out));
    }
    static Status write(Writer& w, const Map& v) {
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
struct Codec<std::map<std::string, V>> : SortedMapCodec<V> {};

}  // namespace wallpaper_core::json
