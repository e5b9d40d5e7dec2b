/*
 * Turns paths and error codes into printable text, makes random identifiers and checks relative
 * paths; the only state kept between calls is one UUID generator per thread.
 */
#include "core/library/text.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

#include "core/json/writer.hpp"

namespace wallpaper_core::library {

namespace fs = std::filesystem;

std::string path_text(const fs::path& p) {
    const std::string& s = p.native();
    if (json::is_valid_utf8(s)) return s;
    return json::to_valid_utf8(s);
}

std::string file_name_text(const fs::path& p) { return path_text(p.filename()); }

std::string stem_text(const fs::path& p) { return path_text(p.stem()); }

fs::path folder_of(const fs::path& p) {
    fs::path parent = p.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

std::string new_uuid_v4() {
    // One generator per thread, because a generator must not be shared between threads without a
    // lock.
    thread_local boost::uuids::random_generator generate;
    return boost::uuids::to_string(generate());
}

bool is_plain_relative_path(std::string_view s) {
    if (s.empty()) return false;
    fs::path p(s);
    if (p.has_root_path()) return false;
    for (const fs::path& part : p) {
        const std::string& name = part.native();
        // A trailing slash gives an empty last component, so "a/" is refused just as "a/../b" is.
        if (name.empty() || name == "." || name == "..") return false;
    }
    return true;
}

std::string fs_error_text(const std::error_code& ec) { return fmt::format("{} (os error {})", ec.message(), ec.value()); }

}  // namespace wallpaper_core::library
