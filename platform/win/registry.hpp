#pragma once
// The registry of the current user (advapi32), shaped as the Win32 calls are: the same
// operations, arguments, access rights and status codes. Texts are UTF-16 (char16_t).
//
// Where the values live on a Linux desktop:
//   HKCU\Software\Microsoft\Windows\CurrentVersion\Run, value N (REG_SZ)
//       the XDG autostart entry $XDG_CONFIG_HOME/autostart/N.desktop; its Exec runs the
//       value, read as a Windows command line (CommandLineToArgvW rules) and quoted by the
//       desktop-entry rules, so the entry starts exactly that argument vector.
//   HKCU\Software\Classes\S (default value, "URL Protocol") and ...\S\shell\open\command
//   (default value), for a URL scheme S
//       the URL-scheme handler entry $XDG_DATA_HOME/applications/tirvanewallpaper-url-S.desktop
//       (MimeType x-scheme-handler/S once both "URL Protocol" and the command exist; a "%1"
//       argument of the command becomes the entry's %u); the handler is made the default
//       with xdg-mime where it exists, run with an argument vector.
//   every other key and value
//       the layer's own file $XDG_CONFIG_HOME/TirvaneWallpaper/registry.
// Key and value names compare without regard to ASCII case, as on Windows (autostart value
// names are file names and compare exactly). Only HKEY_CURRENT_USER exists.
// A backing file that is there but cannot be read (a FIFO or folder in its place, no permission)
// fails the call with the status of its errno (ERROR_GEN_FAILURE for a file that is not
// regular) and a warning, and is never written over.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace win {

// The icon every desktop entry written here names (Icon=): the program installs it under
// $XDG_DATA_HOME/icons/hicolor/<size>/apps/ by this name.
inline constexpr std::string_view kDesktopIconName = "tirvanewallpaper";

using DWORD = std::uint32_t;
using BYTE = std::uint8_t;
using LSTATUS = std::int32_t;
using REGSAM = DWORD;

struct RegKey;
using HKEY = RegKey*;
extern const HKEY HKEY_CURRENT_USER;

inline constexpr LSTATUS ERROR_SUCCESS = 0;
inline constexpr LSTATUS ERROR_FILE_NOT_FOUND = 2;
inline constexpr LSTATUS ERROR_PATH_NOT_FOUND = 3;
inline constexpr LSTATUS ERROR_ACCESS_DENIED = 5;
inline constexpr LSTATUS ERROR_INVALID_HANDLE = 6;
inline constexpr LSTATUS ERROR_GEN_FAILURE = 31;
inline constexpr LSTATUS ERROR_INVALID_PARAMETER = 87;
inline constexpr LSTATUS ERROR_DISK_FULL = 112;
inline constexpr LSTATUS ERROR_BAD_PATHNAME = 161;
inline constexpr LSTATUS ERROR_FILENAME_EXCED_RANGE = 206;
inline constexpr LSTATUS ERROR_MORE_DATA = 234;
inline constexpr LSTATUS ERROR_NO_UNICODE_TRANSLATION = 1113;
inline constexpr LSTATUS ERROR_UNSUPPORTED_TYPE = 1630;

inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;

inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_READ = 0x20019;
inline constexpr REGSAM KEY_WRITE = 0x20006;
inline constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

inline constexpr DWORD RRF_RT_REG_SZ = 0x0002;
inline constexpr DWORD RRF_RT_REG_EXPAND_SZ = 0x0004;
inline constexpr DWORD RRF_RT_REG_BINARY = 0x0008;
inline constexpr DWORD RRF_RT_REG_DWORD = 0x0010;
inline constexpr DWORD RRF_RT_ANY = 0xFFFF;

// Opens `sub_key` below `key`, creating it and its missing parents. `sub_key` null or empty
// opens `key` itself. A leading or doubled backslash gives ERROR_BAD_PATHNAME.
LSTATUS RegCreateKeyExW(HKEY key, const char16_t* sub_key, DWORD reserved, char16_t* cls, DWORD options,
                        REGSAM sam, const void* security, HKEY* result, DWORD* disposition);
// RegCreateKeyExW with all access and no disposition.
LSTATUS RegCreateKeyW(HKEY key, const char16_t* sub_key, HKEY* result);
// Opens an existing key; ERROR_FILE_NOT_FOUND when it does not exist.
LSTATUS RegOpenKeyExW(HKEY key, const char16_t* sub_key, DWORD options, REGSAM sam, HKEY* result);
// Sets a value (null or empty name: the key's default value). The key needs KEY_SET_VALUE.
// REG_SZ data is UTF-16 with its terminating NUL; the text ends at the first NUL.
LSTATUS RegSetValueExW(HKEY key, const char16_t* value_name, DWORD reserved, DWORD type, const BYTE* data,
                       DWORD cb_data);
// Reads a value: its type, and its bytes when `data` is given. A buffer that is too small
// gives ERROR_MORE_DATA with the size needed in *cb_data.
LSTATUS RegQueryValueExW(HKEY key, const char16_t* value_name, DWORD* reserved, DWORD* type, BYTE* data,
                         DWORD* cb_data);
// Reads a value of `sub_key` (may be null) restricted to the RRF_RT_* types in `flags`;
// another type gives ERROR_UNSUPPORTED_TYPE.
LSTATUS RegGetValueW(HKEY key, const char16_t* sub_key, const char16_t* value_name, DWORD flags, DWORD* type,
                     void* data, DWORD* cb_data);
// Deletes a value; ERROR_FILE_NOT_FOUND when there is none.
LSTATUS RegDeleteValueW(HKEY key, const char16_t* value_name);
// Deletes a key with its sub-keys and values. Keys every user has (Software, Software\Classes,
// the Run key and their parents) give ERROR_ACCESS_DENIED.
LSTATUS RegDeleteTreeW(HKEY key, const char16_t* sub_key);
// Releases a handle; ERROR_INVALID_HANDLE for one that is not open.
LSTATUS RegCloseKey(HKEY key);

// UTF-8 <-> UTF-16 for the texts of these calls; nothing when the input is not valid.
std::optional<std::u16string> registry_utf16(std::string_view utf8);
std::optional<std::string> registry_utf8(std::u16string_view utf16);

}  // namespace win
