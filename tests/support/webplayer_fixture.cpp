/*
 * Lays out a data folder and a library folder under one temporary root, then writes the
 * configuration that makes the first point at the second.
 */
#include "tests/support/webplayer_fixture.hpp"

#include "app/schemes/media_scheme.hpp"
#include "core/config/data_dir.hpp"
#include "tests/support/test_clip.hpp"

namespace fs = std::filesystem;

namespace tw_test {

WebplayerFolders::WebplayerFolders(const std::string& prefix) : root(prefix), data(root / "data"), lib(root / "lib") {
    fs::create_directories(data / "tmp");
    fs::create_directories(lib);
    write_file(wallpaper_core::config_file_path(data, "wallpaper"), "{\"directories\":[\"" + lib.string() + "\"]}");
}

::testing::AssertionResult WebplayerFolders::make_clip() const {
    return make_test_clip(clip(), {.encoder = {"--ovc=libvpx", "--of=webm"}});
}

PlayerAppOptions WebplayerFolders::chromium_options() const {
    tirvane_wallpaper_lib::MediaSchemeContext media;
    // The lambda owns a copy of the path, so the handler holds no reference to this fixture and
    // the options may be used after it is gone.
    media.data_folder = [dir = data] { return dir; };
    return {.engine = webview::EngineKind::Chromium,
            .data_folder = data,
            .schemes = {{"media", tirvane_wallpaper_lib::media_scheme_handler(media)}}};
}

}  // namespace tw_test
