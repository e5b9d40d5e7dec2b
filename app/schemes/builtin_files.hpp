#pragma once
// The table the build generates (embed_files.cmake): one entry per stored file, ended by a
// null path.
#include <cstddef>

namespace tirvane_wallpaper_lib {

struct BuiltinFile {
    const char* path;
    const unsigned char* data;
    std::size_t size;
};

extern const BuiltinFile builtin_files[];

}  // namespace tirvane_wallpaper_lib
