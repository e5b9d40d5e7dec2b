// Every part of the Win32-shaped layer can be used from one file: no name is defined twice.
#include <gtest/gtest.h>

#include "platform/win/desktop_protocol.hpp"
#include "platform/win/desktop_wallpaper.hpp"
#include "platform/win/errors.hpp"
#include "platform/win/known_folders.hpp"
#include "platform/win/locale.hpp"
#include "platform/win/mouse_system.hpp"
#include "platform/win/named_pipe.hpp"
#include "platform/win/process.hpp"
#include "platform/win/registry.hpp"
#include "platform/win/types.hpp"
#include "platform/win/window.hpp"
#include "platform/win/window_x11.hpp"

TEST(PlatformWinHeaders, ErrorCodesHaveOneDefinition) {
    EXPECT_EQ(win::ERROR_FILE_NOT_FOUND, 2);
    EXPECT_EQ(win::ERROR_PIPE_BUSY, 231);
    EXPECT_EQ(win::ERROR_TIMEOUT, 1460);
    EXPECT_EQ(win::error_text(win::ERROR_INVALID_WINDOW_HANDLE), "Invalid window handle.");
}
