// The skin commands: listing, activation, the skins folder and the skin author's guide.
#include <spawn.h>
#include <sys/wait.h>

#include <system_error>
#include <thread>

#include "app/commands/command_groups.hpp"
#include "app/skins/skin_manifest.hpp"
#include "app/state.hpp"

extern char** environ;

namespace tirvane_wallpaper_lib::commands {

namespace fs = std::filesystem;

namespace {

// Shows `folder` in the file manager: xdg-open with an argument vector, never a shell.
// TODO(merge): the shell commands' reveal_in_explorer replaces this.
void reveal_folder(const fs::path& folder) {
    const std::string arg = folder.string();
    char* argv[] = {const_cast<char*>("xdg-open"), const_cast<char*>(arg.c_str()), nullptr};
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) != 0) return;
    // Reaped off the event loop: the launcher may take a while to hand over.
    std::thread([pid] {
        int status = 0;
        ::waitpid(pid, &status, 0);
    }).detach();
}

}  // namespace

std::vector<CommandRow> skin_commands() {
    std::vector<CommandRow> rows;
    rows.push_back(sync_command("list_skins", Callers::interface, [](const Call& call) -> Answer {
        return skin_infos_to_value(list_skins(call.state().data_root));
    }));
    rows.push_back(async_command(
        "set_active_skin", Callers::interface,
        [](Call call, std::string id) -> Task<Answer> {
            auto r = co_await activate_skin(call.app, std::move(id));
            if (!r) co_return wallpaper_core::fail(std::move(r.error()));
            co_return Json(true);
        },
        Arg<std::string>{"id"}));
    rows.push_back(sync_command("open_skins_folder", Callers::interface, [](const Call& call) -> Answer {
        const fs::path skins = call.state().data_root / "skins";
        std::error_code ec;
        fs::create_directories(skins, ec);
        reveal_folder(skins);
        return Json(nullptr);
    }));
    rows.push_back(sync_command("get_custom_skin_doc", Callers::interface,
                                [](const Call&) -> Answer { return Json(custom_skin_doc()); }));
    return rows;
}

}  // namespace tirvane_wallpaper_lib::commands
