#pragma once
// Known folders of the current user (SHGetKnownFolderPath), the running executable's path
// (GetModuleFileNameW) and drive roots. Here the folders are the XDG ones:
//   LocalAppData  $XDG_DATA_HOME, else ~/.local/share
//   Videos        $XDG_VIDEOS_DIR, else XDG_VIDEOS_DIR of the user-dirs file, else ~/Videos
//                 (a user-dirs file that cannot be read, a FIFO or folder in its place, is
//                 logged and counts as absent)
//   Profile       $HOME, else the home folder of the user database
// Relative values of the XDG variables are ignored, as the XDG base-directory rules say.
#include <filesystem>
#include <optional>

#include "base/result.hpp"

namespace win {

enum class KnownFolder { LocalAppData, Videos, Profile };

// The folder's absolute path (not created, not checked for existence), or an error when no
// home folder can be found.
base::Result<std::filesystem::path> get_known_folder_path(KnownFolder folder);

// Full path of the running executable, or an error when it cannot be had.
base::Result<std::filesystem::path> module_file_path();

// The root folder of a drive letter ("D:\"), when such a drive exists. Linux has no drive
// letters, so this is always nothing.
std::optional<std::filesystem::path> drive_root(char letter);

}  // namespace win
