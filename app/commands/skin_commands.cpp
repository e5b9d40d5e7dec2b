// The skin commands: listing, activation, the skins folder and the skin author's guide.
#include <system_error>

#include "app/commands/command_groups.hpp"
#include "app/commands/shell.hpp"
#include "app/skins/skin_manifest.hpp"
#include "app/startup/state.hpp"

namespace tirvane_wallpaper_lib::commands {

namespace fs = std::filesystem;

std::vector<CommandRow> skin_commands() {
    std::vector<CommandRow> rows;
    rows.push_back(sync_command("list_skins", Callers::interface, [](const Call& call) -> Answer {
        return skin_infos_to_value(list_skins(call.state().data_root));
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
        fs::create_directories(skins, ec);
        if (auto r = reveal_in_explorer(skins); !r) return base::fail(std::move(r.error()));
        return Json(nullptr);
    }));
    rows.push_back(sync_command("get_custom_skin_doc", Callers::interface,
                                [](const Call&) -> Answer { return Json(custom_skin_doc()); }));
    return rows;
}

}  // namespace tirvane_wallpaper_lib::commands
