/*
 * Reads and changes the picture of one monitor through a COM desktop-wallpaper object made afresh
 * for each operation. set_wallpaper turns a screen index into one of the object's monitor ids by
 * comparing rectangles, records what that monitor showed, then applies the new file and position.
 * The record it returns is the one restore_wallpaper takes to undo the change. The helpers own the
 * strings the object hands out and turn a failed HRESULT into an error text.
 */
#include "core/system/syswallpaper.hpp"

#include <fmt/format.h>

#include "core/base_names.hpp"
#include "core/system/screens.hpp"

namespace wallpaper_core::system::syswallpaper {

namespace {

constexpr std::string_view kLogTarget = "wallpaper_core::system::syswallpaper";

// A text handed out by the object, copied and freed.
std::string take(char* text) {
    // A null text becomes an empty string, and CoTaskMemFree accepts null, so both cases share
    // these lines.
    std::string out = text ? text : "";
    win::CoTaskMemFree(text);
    return out;
}

// Backslashes are doubled as quotes are escaped, so the id a\b is logged as "a\\b".
std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string id_list(const std::vector<std::string>& ids) {
    std::string out = "[";
    for (size_t i = 0; i < ids.size(); ++i) {
        if (i) out += ", ";
        out += quoted(ids[i]);
    }
    return out + "]";
}

}  // namespace

std::string com_error_text(win::HRESULT hr) {
    std::string message = win::hresult_message(hr);
    // Failing codes are negative as signed numbers; the cast makes them print as eight hex digits
    // without a minus sign.
    std::string code = fmt::format("0x{:08X}", static_cast<std::uint32_t>(hr));
    if (message.empty()) return code;
    return fmt::format("{} ({})", message, code);
}

Result<DesktopWallpaper> desktop_wallpaper_com() {
    // The result is not looked at: on a thread where COM is already initialised the call merely
    // says so, and the creation below decides.
    win::CoInitializeEx(nullptr, win::COINIT_APARTMENTTHREADED | win::COINIT_DISABLE_OLE1DDE);
    void* obj = nullptr;
    win::HRESULT hr = win::CoCreateInstance(win::CLSID_DesktopWallpaper, nullptr, win::CLSCTX_ALL,
                                            win::IID_IDesktopWallpaper, &obj);
    // A success code with a null object also counts as a failure; E_POINTER then stands in, since
    // hr itself would read as success.
    if (win::FAILED(hr) || !obj) return fail(com_error_text(win::FAILED(hr) ? hr : win::E_POINTER));
    return DesktopWallpaper(static_cast<win::IDesktopWallpaper*>(obj));
}

std::vector<std::string> monitor_device_paths(win::IDesktopWallpaper& wallpaper) {
    std::vector<std::string> out;
    win::UINT count = 0;
    if (win::FAILED(wallpaper.GetMonitorDevicePathCount(&count))) return out;
    for (win::UINT i = 0; i < count; ++i) {
        char* id = nullptr;
        if (win::FAILED(wallpaper.GetMonitorDevicePathAt(i, &id))) continue;
        out.push_back(take(id));
    }
    return out;
}

Result<std::string> get_monitor_wallpaper(win::IDesktopWallpaper& wallpaper, const std::string& monitor_id) {
    char* path = nullptr;
    win::HRESULT hr = wallpaper.GetWallpaper(monitor_id.c_str(), &path);
    if (win::FAILED(hr)) {
        win::CoTaskMemFree(path);
        return fail(com_error_text(hr));
    }
    return take(path);
}

Status set_monitor_wallpaper(win::IDesktopWallpaper& wallpaper, const std::string& monitor_id, const std::string& path) {
    win::HRESULT hr = wallpaper.SetWallpaper(monitor_id.c_str(), path.c_str());
    if (win::FAILED(hr)) return fail(com_error_text(hr));
    return {};
}

Result<ImgRestore> set_wallpaper(const std::string& path, std::uint32_t screen_index, std::int32_t position) {
    auto com = desktop_wallpaper_com();
    if (!com) return fail(com.error());
    win::IDesktopWallpaper& dw = **com;
    auto ids = monitor_device_paths(dw);

    auto rect = screen_rect(screen_index);
    if (!rect) return failf("monitor {} not found", screen_index);
    log::debug(kLogTarget, "monitor match: screen {} bounds ({}, {}, {}, {}), ids {}", screen_index, rect->x, rect->y,
               rect->w, rect->h, id_list(ids));

    std::optional<std::string> chosen;
    for (auto& id : ids) {
        win::RECT r{};
        if (win::FAILED(dw.GetMonitorRECT(id.c_str(), &r))) continue;
        // Taken in 64 bits so that the subtraction cannot overflow: left -1920 and right 0 give a
        // width of 1920.
        std::int64_t w = static_cast<std::int64_t>(r.right) - r.left, h = static_cast<std::int64_t>(r.bottom) - r.top;
        log::debug(kLogTarget, "  id {} rect ({}, {}, {}, {})", id, r.left, r.top, w, h);
        if (r.left == rect->x && r.top == rect->y && w == rect->w && h == rect->h) {
            chosen = id;
            break;
        }
    }
    // No rectangle matched, so the screen index is used as a place in the object's own order, if
    // the list is that long.
    if (!chosen) {
        if (screen_index >= ids.size()) return failf("monitor {} not found", screen_index);
        chosen = ids[screen_index];
    }

    // Must be read before the new picture is set. It stays empty unless both the path and the
    // position can be read.
    std::optional<ImgRestore> previous;
    if (auto old = get_monitor_wallpaper(dw, *chosen)) {
        win::DESKTOP_WALLPAPER_POSITION pos{};
        if (win::SUCCEEDED(dw.GetPosition(&pos))) {
            std::int32_t p = static_cast<std::int32_t>(pos);
            // Positions 0 to 5 are kept as they are; 6 and above are stored as 4.
            previous = ImgRestore{*chosen, *old, p >= 6 ? 4 : p};
        }
    }

    log::info(kLogTarget, "set_wallpaper: screen {} -> monitor {}, file {}", screen_index, *chosen, path);
    if (auto s = set_monitor_wallpaper(dw, *chosen, path); !s) return fail(s.error());
    // Unlike SetWallpaper, this call takes no monitor id.
    win::HRESULT hr = dw.SetPosition(static_cast<win::DESKTOP_WALLPAPER_POSITION>(position));
    if (win::FAILED(hr)) return fail(com_error_text(hr));

    if (previous) return *previous;
    return ImgRestore{*chosen, "", position};
}

Status restore_wallpaper(const ImgRestore& restore) {
    // An empty path is the monitor's state before: no picture of its own, the desktop's default.
    auto com = desktop_wallpaper_com();
    if (!com) return fail(com.error());
    auto set = set_monitor_wallpaper(**com, restore.monitorId, restore.path);
    win::HRESULT hr = (*com)->SetPosition(static_cast<win::DESKTOP_WALLPAPER_POSITION>(restore.position));
    // The position was tried even if the picture failed; the picture's error is the one reported
    // first.
    if (!set) return set;
    if (win::FAILED(hr)) return fail(com_error_text(hr));
    return {};
}

}  // namespace wallpaper_core::system::syswallpaper
