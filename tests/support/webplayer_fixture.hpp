#pragma once
// What the web-player tests in real Chromium start from: a private display (1280x800) and home,
// a data folder with its tmp folder whose wallpaper configuration lists one library folder, and
// player-app options for Chromium with the media scheme serving that data folder.
//
//   tw_test::WebplayerFolders f{"tw-webplayer-video"};
//   ASSERT_TRUE(f.make_clip());                       // f.clip(): lib/clip.webm
//   tw_test::PlayerApp p(f.chromium_options());
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_home.hpp"
#include "tests/support/webplayer_support.hpp"
#include "tests/support/xvfb.hpp"

namespace tw_test {

class WebplayerFolders {
public:
    explicit WebplayerFolders(const std::string& prefix);

    Xvfb xvfb{1280, 800};
    TempHome home;
    TempDir root;
    const std::filesystem::path data;
    const std::filesystem::path lib;

    std::filesystem::path clip() const { return lib / "clip.webm"; }
    // Encodes a six-second 320x240 WebM test picture at clip().
    ::testing::AssertionResult make_clip() const;
    // Chromium with the media scheme answering from `data`.
    PlayerAppOptions chromium_options() const;
};

}  // namespace tw_test
