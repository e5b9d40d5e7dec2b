#pragma once
// The Win32 error codes of the layer in one place (GetLastError values, LSTATUS results, the
// codes a pipe open reports), so that any file may use several parts of the layer at once. The
// registry declares the codes it returns; the others are added here.
#include "platform/win/registry.hpp"

namespace win {

inline constexpr LSTATUS ERROR_INVALID_NAME = 123;
inline constexpr LSTATUS ERROR_MOD_NOT_FOUND = 126;
inline constexpr LSTATUS ERROR_PIPE_BUSY = 231;
inline constexpr LSTATUS ERROR_INVALID_WINDOW_HANDLE = 1400;
inline constexpr LSTATUS ERROR_CANNOT_FIND_WND_CLASS = 1407;
inline constexpr LSTATUS ERROR_CLASS_ALREADY_EXISTS = 1410;
inline constexpr LSTATUS ERROR_INVALID_THREAD_ID = 1444;
inline constexpr LSTATUS ERROR_TIMEOUT = 1460;

}  // namespace win
