/*
 * Converts wallpaper records to and from JSON by handing each call to the json templates, which
 * take keys and enum values from the Record and EnumValues specialisations in the header. A new
 * field is therefore added there, not here. Only the two list functions do work of their own,
 * framing the records as one array.
 */
#include "core/library/wallpaper.hpp"

namespace wallpaper_core::library {

Result<Wallpaper> deserialize_wallpaper_json(std::string_view text) { return json::from_text<Wallpaper>(text); }

Result<WallpaperMeta> deserialize_wallpaper_meta_json(std::string_view text) {
    return json::from_text<WallpaperMeta>(text);
}

Result<WallpaperSetting> deserialize_wallpaper_setting_json(std::string_view text) {
    return json::from_text<WallpaperSetting>(text);
}

Result<Wallpaper> deserialize_wallpaper_value(const boost::json::value& v) { return json::from_value<Wallpaper>(v); }

Result<WallpaperMeta> deserialize_wallpaper_meta_value(const boost::json::value& v) {
    return json::from_value<WallpaperMeta>(v);
}

Result<WallpaperSetting> deserialize_wallpaper_setting_value(const boost::json::value& v) {
    return json::from_value<WallpaperSetting>(v);
}

Result<std::string> write_wallpaper_meta_json(const WallpaperMeta& meta) { return json::to_pretty(meta); }

Result<std::string> write_wallpaper_setting_json(const WallpaperSetting& setting) { return json::to_pretty(setting); }

// Adds one value to the caller's writer; opening and closing the surrounding array or object stays
// with the caller.
Status write_wallpaper_json(json::Writer& w, const Wallpaper& wallpaper) { return json::write(w, wallpaper); }

Result<std::string> write_wallpaper_json(const Wallpaper& wallpaper) { return json::to_pretty(wallpaper); }

Result<std::string> serialize_wallpaper_list(std::span<const Wallpaper> wallpapers) {
    json::TextWriter w(json::Layout::compact);
    w.begin_array();
    // The first record that fails ends the call, and the text built so far is dropped with the
    // local writer. An empty span gives an empty array.
    for (const Wallpaper& wp : wallpapers)
        if (auto s = json::write(w, wp); !s) return fail(std::move(s.error()));
    w.end_array();
    return w.take();
}

// Same walk as serialize_wallpaper_list, but builds a boost::json value directly, with no text to
// parse again.
Result<boost::json::value> wallpapers_to_value(std::span<const Wallpaper> wallpapers) {
    json::ValueWriter w;
    w.begin_array();
    for (const Wallpaper& wp : wallpapers)
        if (auto s = json::write(w, wp); !s) return fail(std::move(s.error()));
    w.end_array();
    return w.take();
}

}  // namespace wallpaper_core::library
