#pragma once
// Reading a whole small file that outside hands may have placed: only a regular file is read
// (a FIFO, device or folder is refused without blocking), and never more than a cap.
#include <cstddef>
#include <filesystem>
#include <string>

#include "base/result.hpp"

namespace base {

// Caps per kind of file. Each is far above any real file of that kind.
inline constexpr std::size_t kConfigFileCap = 16u << 20;   // configuration and the snapshot
inline constexpr std::size_t kSidecarFileCap = 16u << 20;  // side-cars, project.json, layout.json
inline constexpr std::size_t kImageFileCap = 256u << 20;   // covers read for a thumbnail
inline constexpr std::size_t kPageFileCap = 256u << 20;    // a skin's or interface's file, served whole

// The bytes of the regular file at `p` (links followed), at most `cap` of them. The file is
// opened non-blocking and checked with fstat before any read. Errors name the path:
// "{p}: not a regular file", "{p}: larger than {cap} bytes", or the system's text. `error`, when
// given, receives errno (EINVAL for a file that is not regular, EFBIG for one above the cap).
Result<std::string> read_regular_file(const std::filesystem::path& p, std::size_t cap, int* error = nullptr);

}  // namespace base
