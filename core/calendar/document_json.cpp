/*
 * Binds the generic JSON templates to the calendar types, so that callers link to plain functions.
 * The two loaders read the stored document and turn every failure they see into a default one.
 */
#include "core/calendar/document_json.hpp"

#include "core/config/data_dir.hpp"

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

CalendarDoc load_calendar_file(const std::filesystem::path& file) {
    // With `ec` the check does not throw; a missing path is simply no folder and goes on to the
    // reader.
    std::error_code ec;
    // A folder opens as a stream on Linux and reads as empty text: it counts as unreadable.
    if (std::filesystem::is_directory(file, ec)) return CalendarDoc{};
    auto doc = read_config_file(file, [](std::string_view text) { return calendar_doc_from_text(text); });
    // A default document has its master switch off, so a failed load leaves the calendar inactive.
    return doc ? std::move(*doc) : CalendarDoc{};
}

CalendarDoc load_calendar_doc(const std::filesystem::path& data_root) {
    return load_calendar_file(config_file_path(data_root, "calendar"));
}

}  // namespace wallpaper_core::calendar
