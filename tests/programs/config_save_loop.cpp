// Saves the configuration of the data folder given as argument over and over, until it is
// killed. Rounds alternate between a small and a large wallpaper section, so a file cut short
// by the kill cannot pass for a complete one.
#include <cstdio>
#include <string>

#include "core/config/config.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: config_save_loop DATA_DIR\n");
        return 2;
    }
    wallpaper_core::Config config;
    config.data_dir = argv[1];
    for (unsigned round = 0;; ++round) {
        auto& dirs = config.wallpaper.directories;
        dirs.assign(round % 2 ? 2000 : 1, "");
        for (size_t k = 0; k < dirs.size(); ++k) dirs[k] = "/library/壁纸/" + std::to_string(round) + "/" + std::to_string(k);
        config.general.current_lan = round % 2 ? "de" : "ja";
        config.appearance.theme = "theme-" + std::to_string(round);
        config.update.ui_url = std::string(round % 2 ? 5000 : 1, 'u');
        if (!wallpaper_core::save_config(config)) return 1;
    }
}
