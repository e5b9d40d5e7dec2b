// The skin commands: listing, activation, the skins folder and the skin author's guide.
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <system_error>

#include <boost/json.hpp>

#include "app/commands/command_groups.hpp"
#include "app/commands/shell.hpp"
#include "app/skins/skin_manifest.hpp"
#include "app/startup/state.hpp"

namespace tirvane_wallpaper_lib::commands {

namespace fs = std::filesystem;

namespace {

// The official skin's manifest speaks Chinese; its own text table says its name and description
// in the interface's language (English when that table lacks them).
std::optional<std::string> official_skin_text(const fs::path& skin, const std::string& lan, std::string_view key) {
    // The interface's language comes first, then English. A file that cannot be opened, a key that
    // is not found and a value that does not parse each move on to the next file; when both fail
    // the result is empty and the caller keeps the manifest's text.
    for (const std::string& file : {lan, std::string("en")}) {
        std::ifstream in(skin / "assets" / "i18n" / (file + ".js"), std::ios::binary);
        if (!in) continue;
        const auto text = std::make_optional<std::string>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        // The table is a script and not JSON, so the entry is found as plain text: the key, a
        // colon and exactly one blank.
        const std::string mark = std::string(key) + ": ";
        auto at = text->find(mark);
        if (at == std::string::npos) continue;
        auto end = text->find('\n', at);
        // The value runs to the end of its line, or of the file when no newline follows. From the
        // line skin_fluent_name: "Fluent", this takes "Fluent", with its comma, which the loop
        // below strips.
        std::string literal = text->substr(at + mark.size(), end == std::string::npos ? std::string::npos : end - at - mark.size());
        while (!literal.empty() && (literal.back() == ',' || literal.back() == ' ' || literal.back() == '\r')) literal.pop_back();
        boost::system::error_code ec;
        // Parsing as JSON removes the quotes and resolves escapes. A single-quoted literal or an
        // expression is refused through ec, without an exception.
        auto v = boost::json::parse(literal, ec);
        if (!ec && v.is_string()) return std::string(v.as_string());
    }
    return std::nullopt;
}

void localize_official_skin(std::vector<SkinInfo>& skins, const fs::path& data, const std::string& lan) {
    for (auto& info : skins) {
        // Only the skin with this id is touched, and only when its manifest was valid; other skins
        // keep the texts they came with.
        if (info.id != "fluent" || !info.valid) continue;
        const fs::path dir = data / "skins" / "fluent";
        // Name and description are looked up separately, so one may be translated while the other
        // stays as the manifest has it.
        if (auto name = official_skin_text(dir, lan, "skin_fluent_name")) info.name = std::move(*name);
        if (auto description = official_skin_text(dir, lan, "skin_fluent_description"))
            info.description = std::move(*description);
    }
}

}  // namespace

std::vector<CommandRow> skin_commands() {
    std::vector<CommandRow> rows;
    rows.push_back(sync_command("list_skins", Callers::interface, [](const Call& call) -> Answer {
        auto& state = call.state();
        std::string lan;
        {
            // The language is copied out and the lock released before the skins are listed, so the
            // file reading below does not hold up others who need the configuration.
            std::lock_guard lock(*state.config_mutex);
            lan = state.config->general.current_lan;
        }
        auto skins = list_skins(state.data_root);
        localize_official_skin(skins, state.data_root, lan);
        return skin_infos_to_value(skins);
    }));
    rows.push_back(async_command(
        "set_active_skin", Callers::interface,
        [](Call call, std::string id) -> Task<Answer> {
            auto r = co_await activate_skin(call.app, std::move(id));
            if (!r) co_return base::fail(std::move(r.error()));
            co_return Json(true);
        },
        Arg<std::string>{"id"}));
    rows.push_back(sync_command("open_skins_folder", Callers::interface, [](const Call& call) -> Answer {
        const fs::path skins = call.state().data_root / "skins";
        std::error_code ec;
        // The folder may not exist yet. An error here is not reported: reveal_in_explorer shows
        // the parent, the data folder, when skins is not a directory.
        fs::create_directories(skins, ec);
        if (auto r = reveal_in_explorer(skins); !r) return base::fail(std::move(r.error()));
        return Json(nullptr);
    }));
    rows.push_back(sync_command("get_custom_skin_doc", Callers::interface,
                                [](const Call&) -> Answer { return Json(custom_skin_doc()); }));
    return rows;
}

}  // namespace tirvane_wallpaper_lib::commands
