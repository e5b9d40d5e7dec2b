// The texts the program answers with when something fails, and the message keys of the
// interface's text tables (assets/i18n/<code>.js) that say them in a language. This one table
// serves the official skin and, through the page client's describeError, every other skin.
//
// "{}" takes over a part of the text, which is looked up again (a per-screen failure holds the
// screen's own text); a text not listed here is shown as it is. The first row that matches
// decides, so exact texts stand before the wider patterns.
(function (root) {
  'use strict';

  const ROWS = [
    ['屏幕 {}: {}', 'be_screen', (r, again) => [String(Number(r[0]) + 1), again(r[1])]],
    ['播放失败: {}', 'be_play_failed'],
    ['页面无法加载: {}', 'be_page_failed'], ['媒体无法播放: {}', 'be_media_failed'],
    ['播放器多次意外退出', 'be_player_crashed'],
    ['mpv 退出码 {}', 'be_mpv_exit'],
    ['缺少壁纸路径', 'be_no_wallpaper_path'],
    ['当前壁纸不支持跳转', 'be_no_seek'], ['web 壁纸不支持跳转', 'be_no_seek'],
    ['引擎已退出', 'be_player_exited'],
    ['无可用视频播放引擎', 'be_no_video_player'],
    ['无可用 web 播放器', 'be_no_web_player'], ['无可用叠加渲染器', 'be_no_web_player'],
    ['mpv.exe 不存在', 'be_mpv_missing'],
    ['启动 mpv 失败: {}', 'be_mpv_start'],
    ['等待 mpv 窗口失败: {}', 'be_mpv_window'],
    ['mpv 引擎需要本地文件路径', 'be_local_file_only'], ['libmpv 引擎需要本地文件路径', 'be_local_file_only'],
    ['mpv 只播放本地媒体文件: {}', 'be_local_media_only'],
    ['libmpv-2.dll 不存在: {}', 'be_libmpv_missing'],
    ['libmpv-2.dll 缺少导出 {}', 'be_libmpv_export'],
    ['加载 {} 失败', 'be_load_failed'],
    ['mpv_create 失败', 'be_libmpv_init'], ['mpv_initialize 失败: {}', 'be_libmpv_init'], ['mpv 初始化任务失败: {}', 'be_libmpv_init'],
    // "set option" before the wider "set".
    ['set option {}={} 失败: {}', 'be_player_option'], ['set {}={} 失败: {}', 'be_player_option'],
    ['command {} 失败: {}', 'be_player_command'],
    ['osd-overlay 失败: {}', 'be_player_overlay'],
    ['web 播放器需要 URL', 'be_needs_url'], ['内嵌播放器需要媒体 URL', 'be_needs_url'],
    ['web 窗口不存在', 'be_player_window_gone'], ['播放器窗口不存在', 'be_player_window_gone'], ['{} 窗口不存在', 'be_player_window_gone'],
    ['挂载到桌面失败（WorkerW 不可用）', 'be_embed_failed'], ['挂载到桌面失败: {}', 'be_embed_failed'], ['WorkerW 不可用', 'be_embed_failed'],
    ['attach 任务失败: {}', 'be_embed_failed'],
    ['Wayland 会话不能把壁纸放到桌面后面（请登录 X11 会话）', 'be_wayland_desktop'],
    ['exe 壁纸暂不支持', 'be_exe_unsupported'],
    ['嵌套播放列表不支持', 'be_nested_playlist'],
    ['缺少有效的媒体文件', 'be_no_media'],
    ['不支持的壁纸文件类型：{}', 'be_wallpaper_type'],
    // The kind is one of the three names below, read again in the page's language.
    ['文件内容不是{}：{}', 'be_content_mismatch'], ['视频', 'type_video'], ['动图', 'type_animated_img'], ['图片', 'type_img'],
    ['缺少媒体源', 'be_no_source'], ['缺少文件路径', 'be_no_source'],
    ['设置桌面壁纸失败: {}', 'be_desktop_wallpaper'],
    ['创建窗口失败: {}', 'be_window_failed'], ['窗口创建超时', 'be_window_failed'], ['获取窗口句柄超时', 'be_window_failed'],
    ['获取窗口句柄失败: 窗口已关闭', 'be_window_closed'],
    ['宿主窗口创建失败', 'be_window_failed'], ['libmpv 宿主窗口创建失败: {}', 'be_window_failed'], ['启动窗口线程失败', 'be_window_failed'],
    ['窗口线程异常退出', 'be_window_failed'], ['CreateWindowExW 失败: {}', 'be_window_failed'],
    ['导航失败: {}', 'be_navigate_failed'],
    ['等待响应超时', 'be_timeout'],
    ['管道已关闭', 'be_pipe_closed'],
    ['程序正在退出', 'be_quitting'],
    ['文件不存在: {}', 'be_file_missing'],
    ['文件夹不存在: {}', 'be_folder_missing'],
    ['目标文件夹不存在: {}', 'be_target_missing'],
    ['目标文件夹不在壁纸库内', 'be_target_outside'], ['目标位置不在壁纸库目录内', 'be_target_outside'],
    ['文件夹不在壁纸库内', 'be_folder_outside'], ['目录不在壁纸库内', 'be_folder_outside'],
    ['壁纸不在壁纸库目录内', 'be_wallpaper_outside'],
    ['目标已存在同名文件夹', 'be_folder_exists'],
    ['目标文件夹已有同名文件', 'be_file_exists'],
    ['同名文件或文件夹已存在', 'be_name_taken'],
    ['不能移动到它自己的子文件夹里', 'be_into_itself'],
    ['库根目录不能被移动', 'be_root_move'],
    ['库根目录不能在这里删除', 'be_root_delete'],
    ['文件夹名称不能为空', 'be_name_empty'],
    ['文件夹名称不能以 . 开头', 'be_name_dot'],
    ['文件夹名称不能包含路径分隔符', 'be_name_separator'],
    ['文件夹名称为 Windows 保留名', 'be_name_reserved'],
    ['文件夹最多支持 {} 层', 'be_too_deep'],
    ['目标文件夹层级超出扫描范围（最多 {} 层）', 'be_target_too_deep'],
    ['改名失败: {}', 'be_rename_failed'],
    ['删除文件夹 {}', 'be_delete_failed'],
    ['移动目录 {} -> {}', 'be_move_failed'],
    ['布局条目过多: {}（上限 {}）', 'be_layout_too_many'],
    ['创建目录失败: {}', 'be_mkdir_failed'],
    ['创建文件失败: {}', 'be_write_failed'], ['写入文件失败: {}', 'be_write_failed'],
    ['未找到要更新的壁纸', 'be_not_found'],
    ['缺少旧壁纸路径', 'be_no_old_path'],
    ['不支持的文件类型', 'be_file_type'],
    ['入口网页不存在', 'be_entry_missing'], ['入口文件缺失: {}', 'be_entry_missing'],
    ['入口文件不是网页', 'be_entry_not_page'],
    ['非法 entry: {}', 'be_bad_entry'],
    ['已取消', 'be_canceled'],
    ['仅支持 http/https 地址: {}', 'be_http_only'],
    ['地址为空', 'be_url_empty'],
    ['地址缺少主机名', 'be_url_no_host'],
    ['地址无效: {}', 'be_url_invalid'],
    ['非法皮肤 id: {}', 'be_skin_id'],
    ['读取 skin.json 失败: {}', 'be_skin_read'],
    ['解析 skin.json 失败: {}', 'be_skin_parse'],
    ['缺少皮肤名称', 'be_skin_name'],
    ['未知皮肤类型: {}', 'be_skin_type'],
    ['皮肤文件夹 {} 与清单 id {} 不一致', 'be_skin_folder'],
    ['不兼容的清单版本 {}（需要 {}）', 'be_skin_compat'],
    ['未配置更新地址', 'be_no_update_source'],
    ['未配置 mpv 下载源（Update.mpvUrl）', 'be_no_mpv_feed'],
    ['更新通道已关闭', 'be_updates_off'],
    ['不允许的更新源地址: {}', 'be_source_refused'],
    ['请求更新清单失败: {}', 'be_manifest_fetch'], ['更新清单请求失败: {}', 'be_manifest_fetch'],
    ['解析更新清单失败: {}', 'be_manifest_bad'], ['更新清单缺少 version / url 字段', 'be_manifest_bad'], ['清单缺少下载地址', 'be_manifest_bad'],
    ['更新清单中没有本平台的安装包: {}', 'be_no_platform_installer'],
    ['没有已下载的更新', 'be_no_download'], ['安装包不存在，请重新下载', 'be_no_download'],
    ['请先检查更新', 'be_check_first'], ['更新信息与检查结果不一致，请先检查更新', 'be_check_first'],
    ['正在下载更新', 'be_downloading'],
    ['下载安装包失败: {}', 'be_installer_download'], ['保存安装包失败: {}', 'be_installer_download'],
    ['安装包校验失败，请重新下载', 'be_checksum'], ['安装包校验失败: sha256 应为 {}，实际为 {}', 'be_checksum'],
    ['mpv 压缩包校验失败: sha256 不一致', 'be_checksum'], ['界面更新包校验失败: sha256 不一致', 'be_checksum'],
    ['下载的文件大小与 release 信息不符: 收到 {} 字节，应为 {} 字节', 'be_checksum'],
    ['启动安装程序失败: {}', 'be_install_failed'], ['写入安装脚本失败: {}', 'be_install_failed'], ['定位程序失败: {}', 'be_install_failed'],
    ['版本号不能用作文件名: {}', 'be_bad_version'], ['界面版本号不能用作目录名: {}', 'be_bad_version'],
    ['本地缓存中不存在界面版本 {}', 'be_ui_version_missing'],
    ['下载界面更新失败: {}', 'be_ui_download'],
    ['读取更新包失败: {}', 'be_unpack'], ['打开更新包失败: {}', 'be_unpack'], ['解压失败: {}', 'be_unpack'],
    ['解压文件失败: {}', 'be_unpack'], ['解压任务失败: {}', 'be_unpack'], ['更新包过大: {}', 'be_unpack'],
    ['更新包包含非法路径: {}', 'be_package_unsafe'], ['更新包包含链接或特殊文件: {}', 'be_package_unsafe'],
    ['更新包缺少入口文件 {}', 'be_package_entry'],
    ['写入版本缓存失败: {}', 'be_ui_switch'], ['写入清单失败: {}', 'be_ui_switch'], ['备份当前界面失败: {}', 'be_ui_switch'],
    ['切换界面版本失败: {}', 'be_ui_switch'],
    ['界面更新正在进行，请稍后再试', 'be_ui_busy'],
    ['mpv 正在下载中', 'be_mpv_downloading'],
    ['mpv 已存在，无需下载', 'be_mpv_present'],
    ['最新 release 中未找到 mpv-x86_64 下载包', 'be_mpv_package'], ['压缩包中未找到 mpv', 'be_mpv_package'],
    ['读取 release 信息失败', 'be_release_info'], ['解析 release 信息失败', 'be_release_info'],
    ['播放器下载只允许 https 地址: {}', 'be_https_only'],
    ['缺少 {}', 'be_missing'],
  ];

  let compiled = null;
  function table() {
    if (!compiled) {
      compiled = ROWS.map(([text, key, parts]) => {
        const pieces = text.split('{}').map((p) => p.replace(/[.*+?^${}()|[\]\\]/g, '\\$&'));
        // Every part but the last takes as little as it can; the last takes the rest.
        const body = pieces.map((p, i) => (i === 0 ? p : (i === pieces.length - 1 ? '([\\s\\S]*)' : '([\\s\\S]*?)') + p)).join('');
        return { re: new RegExp('^' + body + '$'), key, parts };
      });
    }
    return compiled;
  }

  // The text as `say(key, params)` words it (params {a}, {b}, … for the parts), or the text
  // itself when no row knows it.
  function describe(text, say, depth) {
    const level = depth || 0;
    if (!text || level > 4) return text;
    const again = (part) => describe(part, say, level + 1);
    for (const row of table()) {
      const m = row.re.exec(text);
      if (!m) continue;
      const raw = m.slice(1);
      const vals = row.parts ? row.parts(raw, again) : raw.map(again);
      const params = {};
      vals.forEach((v, i) => { params[String.fromCharCode(97 + i)] = v; });
      return say(row.key, params);
    }
    if (text.includes('; ')) return text.split('; ').map(again).join('; ');
    return text;
  }

  root.TW_FAILURE_TEXTS = Object.freeze({ rows: ROWS, describe });
})(typeof window !== 'undefined' ? window : globalThis);
