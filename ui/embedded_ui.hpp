#pragma once
// The built-in pages as the build embedded them: one entry per file of ui/, at its path
// ("/player.html"), ended by an entry with a null path.
#include <cstddef>

namespace tw_ui {

struct EmbeddedFile {
    const char* path;
    const unsigned char* data;
    std::size_t size;
};

extern const EmbeddedFile embedded_files[];

}  // namespace tw_ui
