#include "core/calendar/document_json.hpp"

#include <fstream>
#include <iterator>

#include "core/log.hpp"

namespace wallpaper_core::calendar {

Result<CalendarDoc> calendar_doc_from_text(std::string_view text) { return json::from_text<CalendarDoc>(text); }

Result<CalendarDoc> calendar_doc_from_value(const boost::json::value& value) {
    return json::from_value<CalendarDoc>(value);
}

Result<CalendarPayloadDoc> calendar_payload_doc_from_value(const boost::json::value& value) {
    return json::from_value<CalendarPayloadDoc>(value);
}

Result<std::string> calendar_doc_to_pretty(const CalendarDoc& doc) { return json::to_pretty(doc); }

Result<std::string> write_calendar_payload(const CalendarPayload& payload) { return json::to_compact(payload); }

namespace {

std::optional<std::string> read_utf8_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || !json::is_valid_utf8(text)) return std::nullopt;
    return text;
}

}  // namespace

CalendarDoc load_calendar_file(const std::filesystem::path& file) {
    std::error_code ec;
    // A folder opens as a stream on Linux and reads as empty: treat it as unreadable.
    if (std::filesystem::is_directory(file, ec)) return CalendarDoc{};
    const auto text = read_utf8_file(file);
    if (!text) return CalendarDoc{};
    auto doc = calendar_doc_from_text(*text);
    if (!doc) {
        log::warn("wallpaper_core::config", "解析配置失败 {}: {}", file.string(), doc.error().message());
        return CalendarDoc{};
    }
    return std::move(*doc);
}

CalendarDoc load_calendar_doc(const std::filesystem::path& configs_dir) {
    return load_calendar_file(configs_dir / "calendar.json");
}

}  // namespace wallpaper_core::calendar
