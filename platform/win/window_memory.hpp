#pragma once
// The in-memory window system: a test double for unit tests that need what X cannot give
// (monitors left of the primary, cloaked windows, SetParent failing on purpose, each layout
// of the shell's desktop windows, wallpaper calls failing). The program never uses it.
//
//   auto desk = std::make_shared<win::MemoryWindowSystem>();
//   win::ScopedWindowSystem use(desk);
//   desk->add_monitor({"DISPLAY1", {-1920, 0, 0, 1080}, {-1920, 0, 0, 1040}});
//   HWND w = desk->add_window({.class_name = "Notepad", .rect = {0, 0, 960, 1080}});
//   desk->build_shell(win::ShellLayout::Sibling);
//
// Thread-safe: one mutex guards the whole model.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/win/desktop_wallpaper.hpp"
#include "platform/win/window.hpp"

namespace win {

// How the shell's desktop windows lie, and what message 0x052C to Progman makes.
enum class ShellLayout {
    // Progman holds "SHELLDLL_DefView"; 0x052C moves the icon layer into a new top-level
    // "WorkerW" and makes a second top-level "WorkerW" right behind it (Windows 10 style).
    Sibling,
    // Progman holds "SHELLDLL_DefView"; 0x052C makes a "WorkerW" child of Progman below the
    // icon layer (Windows 11 24H2 style).
    Child,
    // Only top-level "WorkerW" windows without an icon layer; no Progman.
    BareWorkerW,
    // No desktop windows at all.
    None,
};

struct MemoryWindow {
    std::string class_name;
    std::string title;
    RECT rect;               // screen coordinates (for children: placed relative to the parent)
    HWND parent = nullptr;   // null: top-level
    bool visible = true;
    bool iconic = false;
    bool zoomed = false;
    DWORD cloaked = 0;
    HRESULT cloak_error = S_OK;  // a failing DwmGetWindowAttribute
    bool rect_fails = false;     // GetWindowRect fails
    DWORD pid = 0;               // 0: this process
    DWORD tid = 0;               // 0: the calling thread
    DWORD style = WS_OVERLAPPEDWINDOW;
    DWORD ex_style = 0;
};

struct MemorySentMessage {
    HWND hwnd;
    UINT msg;
    WPARAM wparam;
    LPARAM lparam;
    UINT timeout_ms;  // 0 for posted messages
    bool posted;
};

// One monitor of the desktop wallpaper object.
struct MemoryWallpaperMonitor {
    std::string id;
    RECT rect;
    std::string path;
    bool rect_fails = false;
};

class MemoryWindowSystem final : public WindowSystem {
public:
    MemoryWindowSystem();
    ~MemoryWindowSystem() override;

    // --- building the scene
    void add_monitor(MonitorDesc monitor);
    void clear_monitors();
    // A new window on top of its siblings (or behind them with `at_bottom`).
    HWND add_window(const MemoryWindow& w, bool at_bottom = false);
    // Makes the shell's windows covering all monitors (or 3840×1080 without monitors).
    // Returns Progman (null for BareWorkerW and None).
    HWND build_shell(ShellLayout layout);
    // Names of the shell windows after build_shell and 0x052C.
    HWND progman() const;
    HWND icon_layer() const;  // "SHELLDLL_DefView"
    // Makes SetParent fail the next `times` calls (-1: always).
    void fail_set_parent(int times);
    int set_parent_calls() const;
    // Messages sent or posted to windows this process did not make.
    std::vector<MemorySentMessage> sent_messages() const;
    MemoryWindow window(HWND hwnd) const;
    void update_window(HWND hwnd, const std::function<void(MemoryWindow&)>& change);

    // --- desktop wallpaper object
    void add_wallpaper_monitor(MemoryWallpaperMonitor m);
    void set_wallpaper_position(DESKTOP_WALLPAPER_POSITION p);
    DESKTOP_WALLPAPER_POSITION wallpaper_position() const;
    std::string wallpaper_of(const std::string& id) const;
    // Makes one operation of the object fail: "create", "count", "at", "rect", "get", "set",
    // "getpos", "setpos".
    void fail_wallpaper(const std::string& op, HRESULT hr);
    // Every call made on the object, e.g. "SetWallpaper id path".
    std::vector<std::string> wallpaper_calls() const;

    // --- theme: the "AppsUseLightTheme" value (nullopt: missing), or a value of another type.
    void set_apps_use_light_theme(std::optional<DWORD> value);
    void set_apps_use_light_theme_wrong_type();

    // --- notifications, as the desktop would send them to this process's top-level windows
    void broadcast_setting_change(const char* name);  // null: lParam 0
    void broadcast_display_change();
    void session_change(WPARAM code);

    // WindowSystem
    HWND desktop_window() override;
    std::vector<HWND> top_level_windows() override;
    std::vector<HWND> child_windows(HWND parent) override;
    bool is_window(HWND hwnd) override;
    std::optional<std::string> class_name(HWND hwnd) override;
    std::optional<std::string> window_text(HWND hwnd) override;
    HWND parent(HWND hwnd) override;
    std::optional<RECT> window_rect(HWND hwnd) override;
    std::optional<POINT> client_origin(HWND hwnd) override;
    bool is_visible(HWND hwnd) override;
    bool is_iconic(HWND hwnd) override;
    bool is_zoomed(HWND hwnd) override;
    HRESULT cloaked(HWND hwnd, DWORD* value) override;
    DWORD thread_process_id(HWND hwnd, DWORD* pid) override;
    std::optional<LONG_PTR> get_long(HWND hwnd, int index) override;
    std::optional<LONG_PTR> set_long(HWND hwnd, int index, LONG_PTR value) override;
    bool set_window_pos(HWND hwnd, HWND insert_after, int x, int y, int cx, int cy, UINT flags) override;
    HWND set_parent(HWND child, HWND parent) override;
    std::optional<bool> show_window(HWND hwnd, int cmd) override;
    HWND window_from_point(POINT pt) override;
    HWND create_window(const CreateWindowParams& params) override;
    bool destroy_window(HWND hwnd) override;
    bool post_message(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) override;
    std::optional<LRESULT> send_message(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam, UINT timeout_ms) override;
    std::vector<MonitorDesc> monitors() override;
    HRESULT create_desktop_wallpaper(IDesktopWallpaper** out) override;
    LSTATUS apps_use_light_theme(DWORD* value) override;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace win
