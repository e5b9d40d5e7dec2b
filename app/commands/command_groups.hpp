#pragma once
// The command groups that make up the table, one function per group file. A new group adds
// its function here and to the list in command_table.cpp.
#include <vector>

#include "app/commands/command_table.hpp"

namespace tirvane_wallpaper_lib::commands {

std::vector<CommandRow> window_commands();  // window_commands.cpp
std::vector<CommandRow> update_commands();  // update_commands.cpp

}  // namespace tirvane_wallpaper_lib::commands
