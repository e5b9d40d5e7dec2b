#pragma once
// The command groups that make up the table, one function per group file. A new group adds
// its function here and to the list in command_table.cpp.
#include <vector>

#include "app/commands/command_table.hpp"

namespace tirvane_wallpaper_lib::commands {

std::vector<CommandRow> window_commands();    // window_commands.cpp
std::vector<CommandRow> playback_commands();  // playback_commands.cpp
std::vector<CommandRow> listing_commands();   // listing_commands.cpp
std::vector<CommandRow> config_commands();  // config_commands.cpp
std::vector<CommandRow> dialog_commands();  // dialog_commands.cpp
std::vector<CommandRow> shell_commands();   // shell_commands.cpp

// The extensions of a file dialog's "Media" filter: a leading "*" and leading dots dropped,
// lower-cased, empty entries dropped, order and repeats kept; a pattern no extension can stand
// for (wildcards, separators, blanks) is an error.
base::Result<std::vector<std::string>> media_filter_extensions(const std::vector<std::string>& filters);
// The route show_shell navigates to: `path` without white space at either end, else "/".
std::string shell_route(const std::optional<std::string>& path);
std::vector<CommandRow> skin_commands();    // skin_commands.cpp
std::vector<CommandRow> download_commands();  // download_commands.cpp
std::vector<CommandRow> calendar_commands();  // calendar_commands.cpp
std::vector<CommandRow> update_commands();  // update_commands.cpp
std::vector<CommandRow> wallpaper_edit_commands();  // wallpaper_edit_commands.cpp
std::vector<CommandRow> folder_commands();  // folder_commands.cpp
std::vector<CommandRow> hub_commands();     // hub_commands.cpp

}  // namespace tirvane_wallpaper_lib::commands
