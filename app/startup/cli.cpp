/*
 * Holds the command line's help text and the exact, case-sensitive test for the words that ask for
 * it.
 */
#include "app/startup/cli.hpp"

namespace tirvane_wallpaper_lib {

const std::string_view kHelpText =
    "TirvaneWallpaper 命令行\n"
    "\n"
    "启动:\n"
    "  (无参数)                  启动图形界面\n"
    "  --headless                无窗口运行（壁纸/播放列表/下载全功能，可随时用 ui 唤起界面）\n"
    "\n"
    "控制（连接运行中的实例）:\n"
    "  status                    查看播放状态\n"
    "  list                      列出壁纸库\n"
    "  play <序号>               播放指定壁纸（全部屏幕）\n"
    "  pause | resume | stop     暂停 / 恢复 / 停止（所有屏幕）\n"
    "  next | prev               播放列表下一项 / 上一项\n"
    "  volume <0-100>            设置音量\n"
    "  ui                        唤起主窗口（无运行实例时启动应用）\n"
    "  quit                      退出应用（按配置保留壁纸）\n";

// The whole argument must match: "--help" gives true, "--help=x" and "-help" give false.
bool is_help_word(std::string_view arg) { return arg == "-h" || arg == "help" || arg == "--help"; }

}  // namespace tirvane_wallpaper_lib
