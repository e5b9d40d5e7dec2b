// The update commands' rows in the page command table: all fourteen, with their kinds.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/commands/command_table.hpp"

namespace {

TEST(UpdateCommands, TheTableHoldsTheUpdateRowsWithTheirKinds) {
    const std::pair<std::string_view, bool> expected[] = {
        {"app_update_check", true},      {"app_update_state", false},  {"app_update_download", true},
        {"app_update_install", false},   {"ui_update_status", false},  {"ui_update_check", true},
        {"ui_update_apply", true},       {"ui_update_versions", false}, {"ui_update_select", false},
        {"ui_update_restore", false},    {"get_mpv_status", false},    {"download_mpv", false},
        {"cancel_download_mpv", false},  {"open_mpv_folder", false},
    };
    auto table = tirvane_wallpaper_lib::commands::command_table();
    for (auto [name, async] : expected) {
        auto row = std::find_if(table.begin(), table.end(), [&](const auto& r) { return r.name == name; });
        ASSERT_NE(row, table.end()) << name;
        EXPECT_EQ(row->async, async) << name;
    }
}

}  // namespace
