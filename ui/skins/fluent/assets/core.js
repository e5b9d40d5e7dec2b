// The skin engine: state, texts, the calls to the program and a demo back end for pages opened
// outside it. The layout (app.js) only reads the state and calls the actions here.
(function (root) {
  'use strict';

  // ----------------------------------------------------------------------------------------------
  // Texts. English is complete and is the fallback for any key another language lacks.
  const LANGS = [
    { code: 'zh', name: '简体中文' }, { code: 'en', name: 'English' }, { code: 'ru', name: 'Русский' },
    { code: 'es', name: 'Español' }, { code: 'zh-Hant', name: '繁體中文' }, { code: 'ja', name: '日本語' },
    { code: 'de', name: 'Deutsch' }, { code: 'fr', name: 'Français' }, { code: 'pt-BR', name: 'Português (Brasil)' },
  ];
  // The texts of the nine languages, one table per language, keys in the same order.
  const TEXTS = {
    "en": {
      nav_library: "Library",
      nav_playing: "Now playing",
      nav_add: "Add",
      nav_calendar: "Calendar",
      nav_downloads: "Downloads",
      nav_settings: "Settings",
      nav_about: "About",
      demo_mode: "Demo mode: sample data, nothing is saved",
      win_minimize: "Minimize",
      win_maximize: "Maximize",
      win_close: "Close",
      player: "Player",
      screen: "Screen",
      screens: "Screens",
      screen_n: "Screen {n}",
      progress: "Progress",
      volume: "Volume",
      sound_here: "Play sound on this screen",
      cmd_import: "Import",
      cmd_import_web: "Web folder",
      cmd_new_folder: "New folder",
      cmd_playlist: "New playlist",
      search_placeholder: "Search by title",
      folders: "Folders",
      all_wallpapers: "All wallpapers",
      item_count: "{n} items",
      expand: "Expand",
      collapse: "Collapse",
      rename: "Rename",
      move: "Move",
      move_to: "Move to…",
      move_up: "Move up",
      delete: "Delete",
      remove: "Remove",
      edit: "Edit details",
      open_in_files: "Show in file manager",
      folder_name: "Folder name",
      target_folder: "Target folder",
      folder_created: "Folder created",
      folder_renamed: "Folder renamed",
      rename_kept_old: "The old folder still holds items, so it was kept",
      moved: "Moved",
      deleted: "Deleted",
      imported: "Imported into the library",
      saved: "Saved",
      confirm_delete_title: "Delete?",
      confirm_delete_body: "“{name}” will be deleted. This cannot be undone.",
      cancel: "Cancel",
      ok: "OK",
      create: "Create",
      save: "Save",
      close: "Close",
      copy: "Copy",
      copied: "Copied",
      more: "More",
      play: "Play",
      play_on: "Play on {name}",
      play_all_screens: "Play on all screens",
      pause: "Pause",
      resume: "Resume",
      stop: "Stop",
      previous: "Previous",
      next: "Next",
      playing: "Playing",
      paused: "Paused",
      now_playing: "Playing",
      nothing_playing: "Nothing playing",
      nothing_playing_hint: "Choose a wallpaper in the library and press Play.",
      monitor_layout: "Monitor layout",
      pick_screen_hint: "Click a monitor to control it from the player bar.",
      no_screens: "No monitor was found.",
      covered: "covered",
      type_img: "Image",
      type_animated_img: "Animation",
      type_video: "Video",
      type_web: "Web",
      type_app: "App",
      type_playlist: "Playlist",
      type_unknown: "Other",
      empty_library: "Your library is empty. Import a video, an image or a web page to begin.",
      no_match: "No wallpaper matches this search.",
      library_folders: "Library folders",
      new_playlist: "New playlist",
      playlist_empty: "Choose at least one wallpaper for the playlist.",
      playlist_created: "Playlist created",
      playlist_items: "Playlist items (drag to reorder)",
      title: "Title",
      description: "Description",
      details: "Wallpaper details",
      own_settings: "This wallpaper's settings",
      fit: "Fit",
      fit_center: "Center",
      fit_tile: "Tile",
      fit_stretch: "Stretch",
      fit_fit: "Fit",
      fit_fill: "Fill",
      fit_span: "Span",
      video_player: "Video player",
      player_default: "Use the default",
      player_auto: "Automatic",
      player_mpv: "mpv program",
      player_system: "System player",
      player_libmpv: "Built-in libmpv",
      mouse_events: "Mouse interaction",
      hw_decoding: "Hardware decoding",
      drop_here: "Drop files here",
      drop_hint: "Videos, images, animations and web pages; or click to choose a file.",
      pick_file: "Choose a file…",
      upload_file: "Upload from this computer…",
      download_from_web: "Download from the web",
      address: "Address",
      download: "Download",
      download_started: "Download started",
      downloads_active: "Active downloads",
      no_downloads: "No download is running.",
      history: "History",
      history_all: "the whole download history",
      clear_history: "Clear history",
      no_history: "Nothing downloaded yet.",
      canceled: "Canceled or failed",
      completed: "Completed",
      err_prefix: "Failed:",
      err_bad_url: "Enter an address that starts with http:// or https://.",
      err_no_entry: "The folder holds no web page (.html).",
      loading: "Loading…",
      cal_weekly: "Weekly rules",
      cal_yearly: "Yearly dates",
      cal_days: "Single days",
      cal_enabled: "Calendar on",
      cal_preview: "Year preview",
      cal_valid: "The calendar is valid.",
      cal_invalid: "the calendar has errors",
      cal_now: "Now {date} {time}",
      cal_none: "no rule applies",
      cal_off: "the calendar is off",
      cal_src_weekly: "Weekly rule",
      cal_src_yearly: "Yearly date",
      cal_src_day: "Single day",
      validate: "Check",
      add_rule: "Add rule",
      add_day: "Add day",
      add_time: "Add time range",
      new_rule: "New rule",
      name: "Name",
      all_day: "All day",
      start: "Start",
      end: "End",
      date: "Date",
      month: "Month",
      day: "Day",
      solar: "Solar date",
      lunar: "Lunar date",
      wallpaper: "Wallpaper",
      wd_1: "Mon",
      wd_2: "Tue",
      wd_3: "Wed",
      wd_4: "Thu",
      wd_5: "Fri",
      wd_6: "Sat",
      wd_7: "Sun",
      set_general: "General",
      set_appearance: "Appearance",
      set_wallpaper: "Wallpaper",
      set_update: "Update",
      set_mpv: "mpv component",
      set_about: "About",
      language: "Language",
      language_hint: "Texts missing in a language are shown in English.",
      startup: "Start-up",
      autostart: "Start when I sign in",
      autostart_headless: "Start without any window",
      autostart_headless_hint: "Only the wallpapers and the tray icon, when started at sign-in.",
      hide_window: "Hide the window at launch",
      hide_window_hint: "The program stays in the tray and on the desktop.",
      look: "Look",
      mode: "Mode",
      mode_hint: "System follows the light or dark setting of the desktop.",
      mode_light: "Light",
      mode_dark: "Dark",
      mode_system: "System",
      theme: "Accent colour",
      theme_zinc: "Zinc",
      theme_blue: "Blue",
      theme_green: "Green",
      theme_rose: "Rose",
      skins: "Skins",
      builtin_ui: "Built-in interface",
      builtin_ui_hint: "The plain interface stored in the program.",
      skin_invalid: "Cannot be used",
      skin_applied: "Skin applied; the window reloads.",
      activate: "Use",
      active: "In use",
      open_skins_folder: "Open skins folder",
      skin_guide: "Skin author's guide",
      skin_guide_hint: "Paste the whole text to an AI assistant to have a skin made for you.",
      playback: "Playback",
      covered_behavior: "When a screen is covered",
      covered_hint: "Saves power while a window fills the screen.",
      covered_none: "Keep playing",
      covered_pause: "Pause",
      covered_stop: "Stop",
      default_player: "Default video player",
      keep_wallpaper: "Restore wallpapers at the next start",
      keep_wallpaper_hint: "Keeps what plays when the program exits.",
      add_folder: "Add folder…",
      default_library: "No folder chosen: the default library folder is used.",
      remove_folder_title: "Remove library folder?",
      remove_folder_body: "“{name}” is no longer shown in the library. Its files stay on disk.",
      app_updates: "Program updates",
      channel: "Update channel",
      channel_stable: "Stable",
      channel_preview: "Preview",
      channel_off: "Off",
      app_auto_download: "Download updates automatically",
      check_now: "Check now",
      update_found: "Version {v} is available.",
      up_to_date: "You are up to date.",
      ui_updates: "Interface updates",
      ui_auto: "Update the interface automatically",
      ui_url: "Interface manifest address",
      ui_url_hint: "Empty follows the update channel.",
      ui_installed: "Interface {v}",
      ui_restore: "Use the built-in interface",
      app_version: "Version {v}",
      skin_version: "skin {v}",
      mpv_title: "mpv player component",
      mpv_program: "mpv program",
      libmpv: "libmpv library",
      installed: "Installed",
      not_installed: "Not installed",
      available: "Available",
      not_available: "Not available",
      mpv_redownload: "Download again",
      about_text: "Live wallpapers for the desktop: videos, images and web pages behind your icons.",
      open_logs: "Open log folder",
      quit: "Quit",
      quit_body: "Quit the program? Wallpapers stop playing.",
    },
    "zh": {
      nav_library: "壁纸库",
      nav_playing: "正在播放",
      nav_add: "添加",
      nav_calendar: "日历",
      nav_downloads: "下载",
      nav_settings: "设置",
      nav_about: "关于",
      demo_mode: "演示模式：示例数据，不会保存任何内容",
      win_minimize: "最小化",
      win_maximize: "最大化",
      win_close: "关闭",
      player: "播放器",
      screen: "屏幕",
      screens: "屏幕",
      screen_n: "屏幕 {n}",
      progress: "播放进度",
      volume: "音量",
      sound_here: "在此屏幕播放声音",
      cmd_import: "导入",
      cmd_import_web: "网页文件夹",
      cmd_new_folder: "新建文件夹",
      cmd_playlist: "新建播放列表",
      search_placeholder: "按标题搜索",
      folders: "文件夹",
      all_wallpapers: "全部壁纸",
      item_count: "{n} 项",
      expand: "展开",
      collapse: "收起",
      rename: "重命名",
      move: "移动",
      move_to: "移动到…",
      move_up: "上移",
      delete: "删除",
      remove: "移除",
      edit: "编辑详情",
      open_in_files: "在文件管理器中显示",
      folder_name: "文件夹名称",
      target_folder: "目标文件夹",
      folder_created: "文件夹已创建",
      folder_renamed: "文件夹已重命名",
      rename_kept_old: "旧文件夹中仍有内容，已保留",
      moved: "已移动",
      deleted: "已删除",
      imported: "已导入壁纸库",
      saved: "已保存",
      confirm_delete_title: "确认删除？",
      confirm_delete_body: "将删除“{name}”，此操作无法撤销。",
      cancel: "取消",
      ok: "确定",
      create: "创建",
      save: "保存",
      close: "关闭",
      copy: "复制",
      copied: "已复制",
      more: "更多",
      play: "播放",
      play_on: "在{name}上播放",
      play_all_screens: "在所有屏幕上播放",
      pause: "暂停",
      resume: "继续",
      stop: "停止",
      previous: "上一个",
      next: "下一个",
      playing: "播放中",
      paused: "已暂停",
      now_playing: "播放中",
      nothing_playing: "未在播放",
      nothing_playing_hint: "在壁纸库中选择一张壁纸，然后点击播放。",
      monitor_layout: "显示器布局",
      pick_screen_hint: "点击一台显示器，即可在播放栏中控制它。",
      no_screens: "未找到显示器。",
      covered: "被遮挡",
      type_img: "图片",
      type_animated_img: "动图",
      type_video: "视频",
      type_web: "网页",
      type_app: "应用",
      type_playlist: "播放列表",
      type_unknown: "其他",
      empty_library: "壁纸库还是空的。导入一个视频、图片或网页即可开始。",
      no_match: "没有符合搜索条件的壁纸。",
      library_folders: "壁纸库文件夹",
      new_playlist: "新建播放列表",
      playlist_empty: "请至少为播放列表选择一张壁纸。",
      playlist_created: "播放列表已创建",
      playlist_items: "播放列表内容（拖动以调整顺序）",
      title: "标题",
      description: "描述",
      details: "壁纸详情",
      own_settings: "此壁纸的设置",
      fit: "填充方式",
      fit_center: "居中",
      fit_tile: "平铺",
      fit_stretch: "拉伸",
      fit_fit: "适应",
      fit_fill: "填充",
      fit_span: "跨区",
      video_player: "视频播放器",
      player_default: "使用默认设置",
      player_auto: "自动",
      player_mpv: "mpv 程序",
      player_system: "系统播放器",
      player_libmpv: "内置 libmpv",
      mouse_events: "鼠标交互",
      hw_decoding: "硬件解码",
      drop_here: "将文件拖放到这里",
      drop_hint: "支持视频、图片、动图和网页；也可以点击选择文件。",
      pick_file: "选择文件…",
      upload_file: "从这台电脑上传…",
      download_from_web: "从网络下载",
      address: "地址",
      download: "下载",
      download_started: "已开始下载",
      downloads_active: "正在下载",
      no_downloads: "当前没有下载任务。",
      history: "下载记录",
      history_all: "全部下载记录",
      clear_history: "清空记录",
      no_history: "还没有下载过内容。",
      canceled: "已取消或失败",
      completed: "已完成",
      err_prefix: "操作失败：",
      err_bad_url: "请输入以 http:// 或 https:// 开头的地址。",
      err_no_entry: "该文件夹中没有网页（.html）。",
      loading: "正在加载…",
      cal_weekly: "每周规则",
      cal_yearly: "每年日期",
      cal_days: "指定日期",
      cal_enabled: "启用日历",
      cal_preview: "全年预览",
      cal_valid: "日历设置有效。",
      cal_invalid: "日历设置有误",
      cal_now: "现在 {date} {time}",
      cal_none: "没有适用的规则",
      cal_off: "日历未启用",
      cal_src_weekly: "每周规则",
      cal_src_yearly: "每年日期",
      cal_src_day: "指定日期",
      validate: "检查",
      add_rule: "添加规则",
      add_day: "添加日期",
      add_time: "添加时间段",
      new_rule: "新规则",
      name: "名称",
      all_day: "全天",
      start: "开始",
      end: "结束",
      date: "日期",
      month: "月",
      day: "日",
      solar: "公历",
      lunar: "农历",
      wallpaper: "壁纸",
      wd_1: "周一",
      wd_2: "周二",
      wd_3: "周三",
      wd_4: "周四",
      wd_5: "周五",
      wd_6: "周六",
      wd_7: "周日",
      set_general: "常规",
      set_appearance: "外观",
      set_wallpaper: "壁纸",
      set_update: "更新",
      set_mpv: "mpv 组件",
      set_about: "关于",
      language: "语言",
      language_hint: "某种语言缺少的文字将以英文显示。",
      startup: "启动",
      autostart: "登录时自动启动",
      autostart_headless: "启动时不显示任何窗口",
      autostart_headless_hint: "登录自动启动时，只运行壁纸和托盘图标。",
      hide_window: "启动时隐藏主窗口",
      hide_window_hint: "程序驻留在托盘和桌面上。",
      look: "外观",
      mode: "显示模式",
      mode_hint: "“跟随系统”会随桌面的浅色或深色设置切换。",
      mode_light: "浅色",
      mode_dark: "深色",
      mode_system: "跟随系统",
      theme: "强调色",
      theme_zinc: "锌灰",
      theme_blue: "蓝色",
      theme_green: "绿色",
      theme_rose: "玫红",
      skins: "皮肤",
      builtin_ui: "内置界面",
      builtin_ui_hint: "程序自带的简洁界面。",
      skin_invalid: "无法使用",
      skin_applied: "皮肤已应用，窗口将重新加载。",
      activate: "使用",
      active: "使用中",
      open_skins_folder: "打开皮肤文件夹",
      skin_guide: "皮肤制作指南",
      skin_guide_hint: "把全文粘贴给 AI 助手，就能让它为你制作皮肤。",
      playback: "播放",
      covered_behavior: "屏幕被遮挡时",
      covered_hint: "窗口占满屏幕时可以节省电量。",
      covered_none: "继续播放",
      covered_pause: "暂停",
      covered_stop: "停止",
      default_player: "默认视频播放器",
      keep_wallpaper: "下次启动时恢复壁纸",
      keep_wallpaper_hint: "退出程序时记住正在播放的壁纸。",
      add_folder: "添加文件夹…",
      default_library: "未选择文件夹：使用默认的壁纸库文件夹。",
      remove_folder_title: "移除壁纸库文件夹？",
      remove_folder_body: "“{name}”将不再显示在壁纸库中，磁盘上的文件会保留。",
      app_updates: "程序更新",
      channel: "更新通道",
      channel_stable: "稳定版",
      channel_preview: "预览版",
      channel_off: "关闭",
      app_auto_download: "自动下载更新",
      check_now: "立即检查",
      update_found: "有新版本 {v} 可用。",
      up_to_date: "已是最新版本。",
      ui_updates: "界面更新",
      ui_auto: "自动更新界面",
      ui_url: "界面清单地址",
      ui_url_hint: "留空则跟随更新通道。",
      ui_installed: "界面 {v}",
      ui_restore: "使用内置界面",
      app_version: "版本 {v}",
      skin_version: "皮肤 {v}",
      mpv_title: "mpv 播放组件",
      mpv_program: "mpv 程序",
      libmpv: "libmpv 库",
      installed: "已安装",
      not_installed: "未安装",
      available: "可用",
      not_available: "不可用",
      mpv_redownload: "重新下载",
      about_text: "桌面动态壁纸：在图标后面播放视频、图片和网页。",
      open_logs: "打开日志文件夹",
      quit: "退出",
      quit_body: "确定退出程序吗？壁纸将停止播放。",
    },
    "zh-Hant": {
      nav_library: "桌布庫",
      nav_playing: "正在播放",
      nav_add: "新增",
      nav_calendar: "行事曆",
      nav_downloads: "下載",
      nav_settings: "設定",
      nav_about: "關於",
      demo_mode: "示範模式：範例資料，不會儲存任何內容",
      win_minimize: "最小化",
      win_maximize: "最大化",
      win_close: "關閉",
      player: "播放器",
      screen: "螢幕",
      screens: "螢幕",
      screen_n: "螢幕 {n}",
      progress: "播放進度",
      volume: "音量",
      sound_here: "在此螢幕播放聲音",
      cmd_import: "匯入",
      cmd_import_web: "網頁資料夾",
      cmd_new_folder: "新增資料夾",
      cmd_playlist: "新增播放清單",
      search_placeholder: "依標題搜尋",
      folders: "資料夾",
      all_wallpapers: "全部桌布",
      item_count: "{n} 項",
      expand: "展開",
      collapse: "收合",
      rename: "重新命名",
      move: "移動",
      move_to: "移動到…",
      move_up: "上移",
      delete: "刪除",
      remove: "移除",
      edit: "編輯詳細資料",
      open_in_files: "在檔案管理員中顯示",
      folder_name: "資料夾名稱",
      target_folder: "目標資料夾",
      folder_created: "已建立資料夾",
      folder_renamed: "已重新命名資料夾",
      rename_kept_old: "舊資料夾中仍有內容，已保留",
      moved: "已移動",
      deleted: "已刪除",
      imported: "已匯入桌布庫",
      saved: "已儲存",
      confirm_delete_title: "確定刪除？",
      confirm_delete_body: "將刪除「{name}」，此操作無法復原。",
      cancel: "取消",
      ok: "確定",
      create: "建立",
      save: "儲存",
      close: "關閉",
      copy: "複製",
      copied: "已複製",
      more: "更多",
      play: "播放",
      play_on: "在{name}上播放",
      play_all_screens: "在所有螢幕上播放",
      pause: "暫停",
      resume: "繼續",
      stop: "停止",
      previous: "上一個",
      next: "下一個",
      playing: "播放中",
      paused: "已暫停",
      now_playing: "播放中",
      nothing_playing: "未在播放",
      nothing_playing_hint: "在桌布庫中選擇一張桌布，然後按播放。",
      monitor_layout: "顯示器配置",
      pick_screen_hint: "按一下顯示器，即可在播放列中控制它。",
      no_screens: "找不到顯示器。",
      covered: "被遮蔽",
      type_img: "圖片",
      type_animated_img: "動畫",
      type_video: "影片",
      type_web: "網頁",
      type_app: "應用程式",
      type_playlist: "播放清單",
      type_unknown: "其他",
      empty_library: "桌布庫是空的。匯入影片、圖片或網頁即可開始。",
      no_match: "沒有符合搜尋的桌布。",
      library_folders: "桌布庫資料夾",
      new_playlist: "新增播放清單",
      playlist_empty: "請為播放清單至少選擇一張桌布。",
      playlist_created: "已建立播放清單",
      playlist_items: "播放清單項目（拖曳以調整順序）",
      title: "標題",
      description: "描述",
      details: "桌布詳細資料",
      own_settings: "此桌布的設定",
      fit: "填滿方式",
      fit_center: "置中",
      fit_tile: "並排",
      fit_stretch: "延展",
      fit_fit: "符合",
      fit_fill: "填滿",
      fit_span: "跨螢幕",
      video_player: "影片播放器",
      player_default: "使用預設",
      player_auto: "自動",
      player_mpv: "mpv 程式",
      player_system: "系統播放器",
      player_libmpv: "內建 libmpv",
      mouse_events: "滑鼠互動",
      hw_decoding: "硬體解碼",
      drop_here: "將檔案拖放到這裡",
      drop_hint: "支援影片、圖片、動畫與網頁；也可以按一下選擇檔案。",
      pick_file: "選擇檔案…",
      upload_file: "從這台電腦上傳…",
      download_from_web: "從網路下載",
      address: "網址",
      download: "下載",
      download_started: "已開始下載",
      downloads_active: "正在下載",
      no_downloads: "目前沒有下載工作。",
      history: "下載記錄",
      history_all: "全部下載記錄",
      clear_history: "清除記錄",
      no_history: "尚未下載任何內容。",
      canceled: "已取消或失敗",
      completed: "已完成",
      err_prefix: "操作失敗：",
      err_bad_url: "請輸入以 http:// 或 https:// 開頭的網址。",
      err_no_entry: "此資料夾中沒有網頁（.html）。",
      loading: "載入中…",
      cal_weekly: "每週規則",
      cal_yearly: "每年日期",
      cal_days: "指定日期",
      cal_enabled: "啟用行事曆",
      cal_preview: "全年預覽",
      cal_valid: "行事曆設定有效。",
      cal_invalid: "行事曆設定有誤",
      cal_now: "現在 {date} {time}",
      cal_none: "沒有適用的規則",
      cal_off: "行事曆未啟用",
      cal_src_weekly: "每週規則",
      cal_src_yearly: "每年日期",
      cal_src_day: "指定日期",
      validate: "檢查",
      add_rule: "新增規則",
      add_day: "新增日期",
      add_time: "新增時段",
      new_rule: "新規則",
      name: "名稱",
      all_day: "整天",
      start: "開始",
      end: "結束",
      date: "日期",
      month: "月",
      day: "日",
      solar: "國曆",
      lunar: "農曆",
      wallpaper: "桌布",
      wd_1: "週一",
      wd_2: "週二",
      wd_3: "週三",
      wd_4: "週四",
      wd_5: "週五",
      wd_6: "週六",
      wd_7: "週日",
      set_general: "一般",
      set_appearance: "外觀",
      set_wallpaper: "桌布",
      set_update: "更新",
      set_mpv: "mpv 元件",
      set_about: "關於",
      language: "語言",
      language_hint: "缺少翻譯的文字會以英文顯示。",
      startup: "啟動",
      autostart: "登入時自動啟動",
      autostart_headless: "啟動時不顯示任何視窗",
      autostart_headless_hint: "登入自動啟動時，只執行桌布與系統匣圖示。",
      hide_window: "啟動時隱藏主視窗",
      hide_window_hint: "程式會留在系統匣與桌面上。",
      look: "外觀",
      mode: "顯示模式",
      mode_hint: "「跟隨系統」會依桌面的淺色或深色設定切換。",
      mode_light: "淺色",
      mode_dark: "深色",
      mode_system: "跟隨系統",
      theme: "強調色",
      theme_zinc: "鋅灰",
      theme_blue: "藍色",
      theme_green: "綠色",
      theme_rose: "玫紅",
      skins: "外觀主題",
      builtin_ui: "內建介面",
      builtin_ui_hint: "程式內建的簡潔介面。",
      skin_invalid: "無法使用",
      skin_applied: "已套用外觀主題，視窗將重新載入。",
      activate: "使用",
      active: "使用中",
      open_skins_folder: "開啟外觀主題資料夾",
      skin_guide: "外觀主題製作指南",
      skin_guide_hint: "將全文貼給 AI 助理，就能請它為你製作外觀主題。",
      playback: "播放",
      covered_behavior: "螢幕被遮蔽時",
      covered_hint: "視窗佔滿螢幕時可節省電力。",
      covered_none: "繼續播放",
      covered_pause: "暫停",
      covered_stop: "停止",
      default_player: "預設影片播放器",
      keep_wallpaper: "下次啟動時還原桌布",
      keep_wallpaper_hint: "結束程式時記住正在播放的桌布。",
      add_folder: "新增資料夾…",
      default_library: "未選擇資料夾：使用預設的桌布庫資料夾。",
      remove_folder_title: "移除桌布庫資料夾？",
      remove_folder_body: "「{name}」將不再顯示於桌布庫，磁碟上的檔案會保留。",
      app_updates: "程式更新",
      channel: "更新頻道",
      channel_stable: "穩定版",
      channel_preview: "預覽版",
      channel_off: "關閉",
      app_auto_download: "自動下載更新",
      check_now: "立即檢查",
      update_found: "有新版本 {v} 可用。",
      up_to_date: "已是最新版本。",
      ui_updates: "介面更新",
      ui_auto: "自動更新介面",
      ui_url: "介面清單網址",
      ui_url_hint: "留白則跟隨更新頻道。",
      ui_installed: "介面 {v}",
      ui_restore: "使用內建介面",
      app_version: "版本 {v}",
      skin_version: "外觀主題 {v}",
      mpv_title: "mpv 播放元件",
      mpv_program: "mpv 程式",
      libmpv: "libmpv 程式庫",
      installed: "已安裝",
      not_installed: "未安裝",
      available: "可用",
      not_available: "不可用",
      mpv_redownload: "重新下載",
      about_text: "桌面動態桌布：在圖示後方播放影片、圖片與網頁。",
      open_logs: "開啟記錄資料夾",
      quit: "結束",
      quit_body: "確定結束程式嗎？桌布將停止播放。",
    },
    "ja": {
      nav_library: "ライブラリ",
      nav_playing: "再生中",
      nav_add: "追加",
      nav_calendar: "カレンダー",
      nav_downloads: "ダウンロード",
      nav_settings: "設定",
      nav_about: "情報",
      demo_mode: "デモモード：サンプルデータで、何も保存されません",
      win_minimize: "最小化",
      win_maximize: "最大化",
      win_close: "閉じる",
      player: "プレーヤー",
      screen: "画面",
      screens: "画面",
      screen_n: "画面 {n}",
      progress: "再生位置",
      volume: "音量",
      sound_here: "この画面で音を鳴らす",
      cmd_import: "インポート",
      cmd_import_web: "Web フォルダー",
      cmd_new_folder: "新しいフォルダー",
      cmd_playlist: "新しいプレイリスト",
      search_placeholder: "タイトルで検索",
      folders: "フォルダー",
      all_wallpapers: "すべての壁紙",
      item_count: "{n} 件",
      expand: "展開",
      collapse: "折りたたむ",
      rename: "名前を変更",
      move: "移動",
      move_to: "移動先…",
      move_up: "上へ",
      delete: "削除",
      remove: "取り除く",
      edit: "詳細を編集",
      open_in_files: "ファイルマネージャーで表示",
      folder_name: "フォルダー名",
      target_folder: "移動先フォルダー",
      folder_created: "フォルダーを作成しました",
      folder_renamed: "フォルダー名を変更しました",
      rename_kept_old: "元のフォルダーにまだ項目があるため、残しました",
      moved: "移動しました",
      deleted: "削除しました",
      imported: "ライブラリにインポートしました",
      saved: "保存しました",
      confirm_delete_title: "削除しますか？",
      confirm_delete_body: "「{name}」を削除します。元に戻せません。",
      cancel: "キャンセル",
      ok: "OK",
      create: "作成",
      save: "保存",
      close: "閉じる",
      copy: "コピー",
      copied: "コピーしました",
      more: "その他",
      play: "再生",
      play_on: "{name} で再生",
      play_all_screens: "すべての画面で再生",
      pause: "一時停止",
      resume: "再開",
      stop: "停止",
      previous: "前へ",
      next: "次へ",
      playing: "再生中",
      paused: "一時停止中",
      now_playing: "再生中",
      nothing_playing: "再生していません",
      nothing_playing_hint: "ライブラリで壁紙を選び、再生を押してください。",
      monitor_layout: "モニターの配置",
      pick_screen_hint: "モニターをクリックすると、プレーヤーバーで操作できます。",
      no_screens: "モニターが見つかりません。",
      covered: "隠れています",
      type_img: "画像",
      type_animated_img: "アニメーション",
      type_video: "動画",
      type_web: "Web",
      type_app: "アプリ",
      type_playlist: "プレイリスト",
      type_unknown: "その他",
      empty_library: "ライブラリは空です。動画、画像、Web ページをインポートして始めましょう。",
      no_match: "検索に一致する壁紙はありません。",
      library_folders: "ライブラリのフォルダー",
      new_playlist: "新しいプレイリスト",
      playlist_empty: "プレイリストに壁紙を一つ以上選んでください。",
      playlist_created: "プレイリストを作成しました",
      playlist_items: "プレイリストの項目（ドラッグで並べ替え）",
      title: "タイトル",
      description: "説明",
      details: "壁紙の詳細",
      own_settings: "この壁紙の設定",
      fit: "表示方法",
      fit_center: "中央",
      fit_tile: "並べて表示",
      fit_stretch: "拡大",
      fit_fit: "ページ幅に合わせる",
      fit_fill: "画面に合わせる",
      fit_span: "スパン",
      video_player: "動画プレーヤー",
      player_default: "既定の設定を使う",
      player_auto: "自動",
      player_mpv: "mpv プログラム",
      player_system: "システムのプレーヤー",
      player_libmpv: "内蔵 libmpv",
      mouse_events: "マウス操作",
      hw_decoding: "ハードウェアデコード",
      drop_here: "ここにファイルをドロップ",
      drop_hint: "動画、画像、アニメーション、Web ページ。クリックして選ぶこともできます。",
      pick_file: "ファイルを選択…",
      upload_file: "このコンピューターからアップロード…",
      download_from_web: "Web からダウンロード",
      address: "アドレス",
      download: "ダウンロード",
      download_started: "ダウンロードを開始しました",
      downloads_active: "ダウンロード中",
      no_downloads: "実行中のダウンロードはありません。",
      history: "履歴",
      history_all: "ダウンロード履歴すべて",
      clear_history: "履歴を消去",
      no_history: "まだ何もダウンロードしていません。",
      canceled: "キャンセルまたは失敗",
      completed: "完了",
      err_prefix: "失敗しました：",
      err_bad_url: "http:// または https:// で始まるアドレスを入力してください。",
      err_no_entry: "このフォルダーには Web ページ（.html）がありません。",
      loading: "読み込み中…",
      cal_weekly: "毎週のルール",
      cal_yearly: "毎年の日付",
      cal_days: "特定の日",
      cal_enabled: "カレンダーを使う",
      cal_preview: "年間プレビュー",
      cal_valid: "カレンダーは有効です。",
      cal_invalid: "カレンダーに誤りがあります",
      cal_now: "現在 {date} {time}",
      cal_none: "該当するルールはありません",
      cal_off: "カレンダーはオフです",
      cal_src_weekly: "毎週のルール",
      cal_src_yearly: "毎年の日付",
      cal_src_day: "特定の日",
      validate: "確認",
      add_rule: "ルールを追加",
      add_day: "日を追加",
      add_time: "時間帯を追加",
      new_rule: "新しいルール",
      name: "名前",
      all_day: "終日",
      start: "開始",
      end: "終了",
      date: "日付",
      month: "月",
      day: "日",
      solar: "新暦",
      lunar: "旧暦",
      wallpaper: "壁紙",
      wd_1: "月",
      wd_2: "火",
      wd_3: "水",
      wd_4: "木",
      wd_5: "金",
      wd_6: "土",
      wd_7: "日",
      set_general: "一般",
      set_appearance: "外観",
      set_wallpaper: "壁紙",
      set_update: "更新",
      set_mpv: "mpv コンポーネント",
      set_about: "情報",
      language: "言語",
      language_hint: "翻訳のない文字は英語で表示されます。",
      startup: "起動",
      autostart: "サインイン時に起動",
      autostart_headless: "ウィンドウを表示せずに起動",
      autostart_headless_hint: "サインイン時の起動では、壁紙とトレイアイコンだけになります。",
      hide_window: "起動時にウィンドウを隠す",
      hide_window_hint: "プログラムはトレイとデスクトップに残ります。",
      look: "見た目",
      mode: "モード",
      mode_hint: "「システム」はデスクトップのライト／ダーク設定に従います。",
      mode_light: "ライト",
      mode_dark: "ダーク",
      mode_system: "システム",
      theme: "アクセントカラー",
      theme_zinc: "ジンク",
      theme_blue: "ブルー",
      theme_green: "グリーン",
      theme_rose: "ローズ",
      skins: "スキン",
      builtin_ui: "内蔵インターフェース",
      builtin_ui_hint: "プログラムに内蔵されたシンプルな画面です。",
      skin_invalid: "使用できません",
      skin_applied: "スキンを適用しました。ウィンドウを再読み込みします。",
      activate: "使用",
      active: "使用中",
      open_skins_folder: "スキンフォルダーを開く",
      skin_guide: "スキン作成ガイド",
      skin_guide_hint: "全文を AI アシスタントに貼り付けると、スキンを作ってもらえます。",
      playback: "再生",
      covered_behavior: "画面が隠れたとき",
      covered_hint: "ウィンドウが画面を覆っている間、電力を節約します。",
      covered_none: "再生を続ける",
      covered_pause: "一時停止",
      covered_stop: "停止",
      default_player: "既定の動画プレーヤー",
      keep_wallpaper: "次回起動時に壁紙を復元",
      keep_wallpaper_hint: "終了時に再生中の壁紙を記憶します。",
      add_folder: "フォルダーを追加…",
      default_library: "フォルダーが未選択のため、既定のライブラリフォルダーを使います。",
      remove_folder_title: "ライブラリフォルダーを外しますか？",
      remove_folder_body: "「{name}」はライブラリに表示されなくなります。ファイルはディスクに残ります。",
      app_updates: "プログラムの更新",
      channel: "更新チャンネル",
      channel_stable: "安定版",
      channel_preview: "プレビュー版",
      channel_off: "オフ",
      app_auto_download: "更新を自動でダウンロード",
      check_now: "今すぐ確認",
      update_found: "バージョン {v} が利用できます。",
      up_to_date: "最新の状態です。",
      ui_updates: "インターフェースの更新",
      ui_auto: "インターフェースを自動更新",
      ui_url: "インターフェースのマニフェスト URL",
      ui_url_hint: "空欄の場合は更新チャンネルに従います。",
      ui_installed: "インターフェース {v}",
      ui_restore: "内蔵インターフェースを使う",
      app_version: "バージョン {v}",
      skin_version: "スキン {v}",
      mpv_title: "mpv プレーヤーコンポーネント",
      mpv_program: "mpv プログラム",
      libmpv: "libmpv ライブラリ",
      installed: "インストール済み",
      not_installed: "未インストール",
      available: "利用可能",
      not_available: "利用不可",
      mpv_redownload: "再ダウンロード",
      about_text: "デスクトップのライブ壁紙：アイコンの後ろで動画、画像、Web ページを再生します。",
      open_logs: "ログフォルダーを開く",
      quit: "終了",
      quit_body: "プログラムを終了しますか？壁紙の再生は止まります。",
    },
    "de": {
      nav_library: "Bibliothek",
      nav_playing: "Wiedergabe",
      nav_add: "Hinzufügen",
      nav_calendar: "Kalender",
      nav_downloads: "Downloads",
      nav_settings: "Einstellungen",
      nav_about: "Info",
      demo_mode: "Demo-Modus: Beispieldaten, nichts wird gespeichert",
      win_minimize: "Minimieren",
      win_maximize: "Maximieren",
      win_close: "Schließen",
      player: "Player",
      screen: "Bildschirm",
      screens: "Bildschirme",
      screen_n: "Bildschirm {n}",
      progress: "Fortschritt",
      volume: "Lautstärke",
      sound_here: "Ton auf diesem Bildschirm",
      cmd_import: "Importieren",
      cmd_import_web: "Web-Ordner",
      cmd_new_folder: "Neuer Ordner",
      cmd_playlist: "Neue Playlist",
      search_placeholder: "Nach Titel suchen",
      folders: "Ordner",
      all_wallpapers: "Alle Hintergründe",
      item_count: "{n} Einträge",
      expand: "Aufklappen",
      collapse: "Zuklappen",
      rename: "Umbenennen",
      move: "Verschieben",
      move_to: "Verschieben nach…",
      move_up: "Nach oben",
      delete: "Löschen",
      remove: "Entfernen",
      edit: "Details bearbeiten",
      open_in_files: "Im Dateimanager zeigen",
      folder_name: "Ordnername",
      target_folder: "Zielordner",
      folder_created: "Ordner erstellt",
      folder_renamed: "Ordner umbenannt",
      rename_kept_old: "Der alte Ordner enthält noch Elemente und wurde behalten",
      moved: "Verschoben",
      deleted: "Gelöscht",
      imported: "In die Bibliothek importiert",
      saved: "Gespeichert",
      confirm_delete_title: "Löschen?",
      confirm_delete_body: "„{name}“ wird gelöscht. Das kann nicht rückgängig gemacht werden.",
      cancel: "Abbrechen",
      ok: "OK",
      create: "Erstellen",
      save: "Speichern",
      close: "Schließen",
      copy: "Kopieren",
      copied: "Kopiert",
      more: "Mehr",
      play: "Abspielen",
      play_on: "Auf {name} abspielen",
      play_all_screens: "Auf allen Bildschirmen abspielen",
      pause: "Pause",
      resume: "Fortsetzen",
      stop: "Stopp",
      previous: "Zurück",
      next: "Weiter",
      playing: "Läuft",
      paused: "Pausiert",
      now_playing: "Läuft",
      nothing_playing: "Nichts läuft",
      nothing_playing_hint: "Wähle einen Hintergrund in der Bibliothek und drücke Abspielen.",
      monitor_layout: "Monitoranordnung",
      pick_screen_hint: "Klicke auf einen Monitor, um ihn in der Wiedergabeleiste zu steuern.",
      no_screens: "Kein Monitor gefunden.",
      covered: "verdeckt",
      type_img: "Bild",
      type_animated_img: "Animation",
      type_video: "Video",
      type_web: "Web",
      type_app: "App",
      type_playlist: "Playlist",
      type_unknown: "Andere",
      empty_library: "Die Bibliothek ist leer. Importiere ein Video, ein Bild oder eine Webseite.",
      no_match: "Kein Hintergrund passt zur Suche.",
      library_folders: "Bibliotheksordner",
      new_playlist: "Neue Playlist",
      playlist_empty: "Wähle mindestens einen Hintergrund für die Playlist.",
      playlist_created: "Playlist erstellt",
      playlist_items: "Einträge der Playlist (ziehen zum Ordnen)",
      title: "Titel",
      description: "Beschreibung",
      details: "Details des Hintergrunds",
      own_settings: "Einstellungen dieses Hintergrunds",
      fit: "Anpassung",
      fit_center: "Zentriert",
      fit_tile: "Kacheln",
      fit_stretch: "Strecken",
      fit_fit: "Einpassen",
      fit_fill: "Füllen",
      fit_span: "Über Bildschirme",
      video_player: "Videoplayer",
      player_default: "Standard verwenden",
      player_auto: "Automatisch",
      player_mpv: "mpv-Programm",
      player_system: "System-Player",
      player_libmpv: "Eingebautes libmpv",
      mouse_events: "Mausinteraktion",
      hw_decoding: "Hardware-Dekodierung",
      drop_here: "Dateien hier ablegen",
      drop_hint: "Videos, Bilder, Animationen und Webseiten; oder klicken, um eine Datei zu wählen.",
      pick_file: "Datei wählen…",
      upload_file: "Von diesem Computer hochladen…",
      download_from_web: "Aus dem Web laden",
      address: "Adresse",
      download: "Herunterladen",
      download_started: "Download gestartet",
      downloads_active: "Laufende Downloads",
      no_downloads: "Kein Download läuft.",
      history: "Verlauf",
      history_all: "den gesamten Download-Verlauf",
      clear_history: "Verlauf leeren",
      no_history: "Noch nichts heruntergeladen.",
      canceled: "Abgebrochen oder fehlgeschlagen",
      completed: "Fertig",
      err_prefix: "Fehlgeschlagen:",
      err_bad_url: "Gib eine Adresse ein, die mit http:// oder https:// beginnt.",
      err_no_entry: "Der Ordner enthält keine Webseite (.html).",
      loading: "Wird geladen…",
      cal_weekly: "Wöchentliche Regeln",
      cal_yearly: "Jährliche Daten",
      cal_days: "Einzelne Tage",
      cal_enabled: "Kalender an",
      cal_preview: "Jahresvorschau",
      cal_valid: "Der Kalender ist gültig.",
      cal_invalid: "der Kalender hat Fehler",
      cal_now: "Jetzt {date} {time}",
      cal_none: "keine Regel greift",
      cal_off: "der Kalender ist aus",
      cal_src_weekly: "Wöchentliche Regel",
      cal_src_yearly: "Jährliches Datum",
      cal_src_day: "Einzelner Tag",
      validate: "Prüfen",
      add_rule: "Regel hinzufügen",
      add_day: "Tag hinzufügen",
      add_time: "Zeitraum hinzufügen",
      new_rule: "Neue Regel",
      name: "Name",
      all_day: "Ganztägig",
      start: "Beginn",
      end: "Ende",
      date: "Datum",
      month: "Monat",
      day: "Tag",
      solar: "Sonnendatum",
      lunar: "Mondkalender",
      wallpaper: "Hintergrund",
      wd_1: "Mo",
      wd_2: "Di",
      wd_3: "Mi",
      wd_4: "Do",
      wd_5: "Fr",
      wd_6: "Sa",
      wd_7: "So",
      set_general: "Allgemein",
      set_appearance: "Darstellung",
      set_wallpaper: "Hintergrund",
      set_update: "Updates",
      set_mpv: "mpv-Komponente",
      set_about: "Info",
      language: "Sprache",
      language_hint: "Fehlende Texte werden auf Englisch gezeigt.",
      startup: "Start",
      autostart: "Bei der Anmeldung starten",
      autostart_headless: "Ohne Fenster starten",
      autostart_headless_hint: "Beim Start nach der Anmeldung nur Hintergründe und Tray-Symbol.",
      hide_window: "Fenster beim Start verbergen",
      hide_window_hint: "Das Programm bleibt im Tray und auf dem Desktop.",
      look: "Aussehen",
      mode: "Modus",
      mode_hint: "System folgt der hellen oder dunklen Einstellung des Desktops.",
      mode_light: "Hell",
      mode_dark: "Dunkel",
      mode_system: "System",
      theme: "Akzentfarbe",
      theme_zinc: "Zink",
      theme_blue: "Blau",
      theme_green: "Grün",
      theme_rose: "Rosé",
      skins: "Skins",
      builtin_ui: "Eingebaute Oberfläche",
      builtin_ui_hint: "Die schlichte Oberfläche im Programm.",
      skin_invalid: "Nicht verwendbar",
      skin_applied: "Skin angewendet; das Fenster lädt neu.",
      activate: "Verwenden",
      active: "Aktiv",
      open_skins_folder: "Skin-Ordner öffnen",
      skin_guide: "Anleitung für Skin-Autoren",
      skin_guide_hint: "Füge den ganzen Text in einen KI-Assistenten ein, um einen Skin machen zu lassen.",
      playback: "Wiedergabe",
      covered_behavior: "Wenn ein Bildschirm verdeckt ist",
      covered_hint: "Spart Energie, solange ein Fenster den Bildschirm füllt.",
      covered_none: "Weiter abspielen",
      covered_pause: "Pausieren",
      covered_stop: "Stoppen",
      default_player: "Standard-Videoplayer",
      keep_wallpaper: "Hintergründe beim nächsten Start wiederherstellen",
      keep_wallpaper_hint: "Merkt sich beim Beenden, was läuft.",
      add_folder: "Ordner hinzufügen…",
      default_library: "Kein Ordner gewählt: der Standard-Bibliotheksordner wird verwendet.",
      remove_folder_title: "Bibliotheksordner entfernen?",
      remove_folder_body: "„{name}“ wird nicht mehr in der Bibliothek gezeigt. Die Dateien bleiben erhalten.",
      app_updates: "Programm-Updates",
      channel: "Update-Kanal",
      channel_stable: "Stabil",
      channel_preview: "Vorschau",
      channel_off: "Aus",
      app_auto_download: "Updates automatisch laden",
      check_now: "Jetzt prüfen",
      update_found: "Version {v} ist verfügbar.",
      up_to_date: "Alles aktuell.",
      ui_updates: "Oberflächen-Updates",
      ui_auto: "Oberfläche automatisch aktualisieren",
      ui_url: "Adresse des Oberflächen-Manifests",
      ui_url_hint: "Leer folgt dem Update-Kanal.",
      ui_installed: "Oberfläche {v}",
      ui_restore: "Eingebaute Oberfläche verwenden",
      app_version: "Version {v}",
      skin_version: "Skin {v}",
      mpv_title: "mpv-Player-Komponente",
      mpv_program: "mpv-Programm",
      libmpv: "libmpv-Bibliothek",
      installed: "Installiert",
      not_installed: "Nicht installiert",
      available: "Verfügbar",
      not_available: "Nicht verfügbar",
      mpv_redownload: "Erneut herunterladen",
      about_text: "Live-Hintergründe für den Desktop: Videos, Bilder und Webseiten hinter den Symbolen.",
      open_logs: "Protokollordner öffnen",
      quit: "Beenden",
      quit_body: "Programm beenden? Die Hintergründe stoppen.",
    },
    "fr": {
      nav_library: "Bibliothèque",
      nav_playing: "En lecture",
      nav_add: "Ajouter",
      nav_calendar: "Calendrier",
      nav_downloads: "Téléchargements",
      nav_settings: "Paramètres",
      nav_about: "À propos",
      demo_mode: "Mode démo : données d'exemple, rien n'est enregistré",
      win_minimize: "Réduire",
      win_maximize: "Agrandir",
      win_close: "Fermer",
      player: "Lecteur",
      screen: "Écran",
      screens: "Écrans",
      screen_n: "Écran {n}",
      progress: "Progression",
      volume: "Volume",
      sound_here: "Jouer le son sur cet écran",
      cmd_import: "Importer",
      cmd_import_web: "Dossier web",
      cmd_new_folder: "Nouveau dossier",
      cmd_playlist: "Nouvelle playlist",
      search_placeholder: "Rechercher par titre",
      folders: "Dossiers",
      all_wallpapers: "Tous les fonds",
      item_count: "{n} éléments",
      expand: "Déplier",
      collapse: "Replier",
      rename: "Renommer",
      move: "Déplacer",
      move_to: "Déplacer vers…",
      move_up: "Monter",
      delete: "Supprimer",
      remove: "Retirer",
      edit: "Modifier les détails",
      open_in_files: "Afficher dans le gestionnaire de fichiers",
      folder_name: "Nom du dossier",
      target_folder: "Dossier cible",
      folder_created: "Dossier créé",
      folder_renamed: "Dossier renommé",
      rename_kept_old: "L'ancien dossier contient encore des éléments ; il a été conservé",
      moved: "Déplacé",
      deleted: "Supprimé",
      imported: "Importé dans la bibliothèque",
      saved: "Enregistré",
      confirm_delete_title: "Supprimer ?",
      confirm_delete_body: "« {name} » sera supprimé. Cette action est définitive.",
      cancel: "Annuler",
      ok: "OK",
      create: "Créer",
      save: "Enregistrer",
      close: "Fermer",
      copy: "Copier",
      copied: "Copié",
      more: "Plus",
      play: "Lire",
      play_on: "Lire sur {name}",
      play_all_screens: "Lire sur tous les écrans",
      pause: "Pause",
      resume: "Reprendre",
      stop: "Arrêter",
      previous: "Précédent",
      next: "Suivant",
      playing: "En lecture",
      paused: "En pause",
      now_playing: "En lecture",
      nothing_playing: "Rien en lecture",
      nothing_playing_hint: "Choisissez un fond dans la bibliothèque et appuyez sur Lire.",
      monitor_layout: "Disposition des écrans",
      pick_screen_hint: "Cliquez sur un écran pour le piloter depuis la barre de lecture.",
      no_screens: "Aucun écran trouvé.",
      covered: "masqué",
      type_img: "Image",
      type_animated_img: "Animation",
      type_video: "Vidéo",
      type_web: "Web",
      type_app: "Appli",
      type_playlist: "Playlist",
      type_unknown: "Autre",
      empty_library: "La bibliothèque est vide. Importez une vidéo, une image ou une page web.",
      no_match: "Aucun fond ne correspond à la recherche.",
      library_folders: "Dossiers de la bibliothèque",
      new_playlist: "Nouvelle playlist",
      playlist_empty: "Choisissez au moins un fond pour la playlist.",
      playlist_created: "Playlist créée",
      playlist_items: "Éléments de la playlist (glisser pour réordonner)",
      title: "Titre",
      description: "Description",
      details: "Détails du fond",
      own_settings: "Réglages de ce fond",
      fit: "Ajustement",
      fit_center: "Centré",
      fit_tile: "Mosaïque",
      fit_stretch: "Étiré",
      fit_fit: "Ajusté",
      fit_fill: "Remplir",
      fit_span: "Étendu",
      video_player: "Lecteur vidéo",
      player_default: "Utiliser le réglage par défaut",
      player_auto: "Automatique",
      player_mpv: "Programme mpv",
      player_system: "Lecteur du système",
      player_libmpv: "libmpv intégré",
      mouse_events: "Interaction souris",
      hw_decoding: "Décodage matériel",
      drop_here: "Déposez des fichiers ici",
      drop_hint: "Vidéos, images, animations et pages web ; ou cliquez pour choisir un fichier.",
      pick_file: "Choisir un fichier…",
      upload_file: "Envoyer depuis cet ordinateur…",
      download_from_web: "Télécharger depuis le web",
      address: "Adresse",
      download: "Télécharger",
      download_started: "Téléchargement lancé",
      downloads_active: "Téléchargements en cours",
      no_downloads: "Aucun téléchargement en cours.",
      history: "Historique",
      history_all: "tout l'historique des téléchargements",
      clear_history: "Vider l'historique",
      no_history: "Rien n'a encore été téléchargé.",
      canceled: "Annulé ou échoué",
      completed: "Terminé",
      err_prefix: "Échec :",
      err_bad_url: "Saisissez une adresse commençant par http:// ou https://.",
      err_no_entry: "Le dossier ne contient aucune page web (.html).",
      loading: "Chargement…",
      cal_weekly: "Règles hebdomadaires",
      cal_yearly: "Dates annuelles",
      cal_days: "Jours précis",
      cal_enabled: "Calendrier activé",
      cal_preview: "Aperçu de l'année",
      cal_valid: "Le calendrier est valide.",
      cal_invalid: "le calendrier contient des erreurs",
      cal_now: "Maintenant {date} {time}",
      cal_none: "aucune règle ne s'applique",
      cal_off: "le calendrier est désactivé",
      cal_src_weekly: "Règle hebdomadaire",
      cal_src_yearly: "Date annuelle",
      cal_src_day: "Jour précis",
      validate: "Vérifier",
      add_rule: "Ajouter une règle",
      add_day: "Ajouter un jour",
      add_time: "Ajouter une plage horaire",
      new_rule: "Nouvelle règle",
      name: "Nom",
      all_day: "Toute la journée",
      start: "Début",
      end: "Fin",
      date: "Date",
      month: "Mois",
      day: "Jour",
      solar: "Date solaire",
      lunar: "Date lunaire",
      wallpaper: "Fond d'écran",
      wd_1: "Lun",
      wd_2: "Mar",
      wd_3: "Mer",
      wd_4: "Jeu",
      wd_5: "Ven",
      wd_6: "Sam",
      wd_7: "Dim",
      set_general: "Général",
      set_appearance: "Apparence",
      set_wallpaper: "Fond d'écran",
      set_update: "Mises à jour",
      set_mpv: "Composant mpv",
      set_about: "À propos",
      language: "Langue",
      language_hint: "Les textes manquants s'affichent en anglais.",
      startup: "Démarrage",
      autostart: "Démarrer à l'ouverture de session",
      autostart_headless: "Démarrer sans fenêtre",
      autostart_headless_hint: "Au démarrage automatique, seulement les fonds et l'icône de la barre.",
      hide_window: "Masquer la fenêtre au lancement",
      hide_window_hint: "Le programme reste dans la barre et sur le bureau.",
      look: "Aspect",
      mode: "Mode",
      mode_hint: "Système suit le réglage clair ou sombre du bureau.",
      mode_light: "Clair",
      mode_dark: "Sombre",
      mode_system: "Système",
      theme: "Couleur d'accent",
      theme_zinc: "Zinc",
      theme_blue: "Bleu",
      theme_green: "Vert",
      theme_rose: "Rose",
      skins: "Thèmes",
      builtin_ui: "Interface intégrée",
      builtin_ui_hint: "L'interface simple incluse dans le programme.",
      skin_invalid: "Inutilisable",
      skin_applied: "Thème appliqué ; la fenêtre se recharge.",
      activate: "Utiliser",
      active: "Actif",
      open_skins_folder: "Ouvrir le dossier des thèmes",
      skin_guide: "Guide de création de thèmes",
      skin_guide_hint: "Collez tout le texte dans un assistant IA pour faire créer un thème.",
      playback: "Lecture",
      covered_behavior: "Quand un écran est masqué",
      covered_hint: "Économise de l'énergie quand une fenêtre remplit l'écran.",
      covered_none: "Continuer la lecture",
      covered_pause: "Mettre en pause",
      covered_stop: "Arrêter",
      default_player: "Lecteur vidéo par défaut",
      keep_wallpaper: "Restaurer les fonds au prochain démarrage",
      keep_wallpaper_hint: "Mémorise ce qui joue à la fermeture.",
      add_folder: "Ajouter un dossier…",
      default_library: "Aucun dossier choisi : le dossier par défaut est utilisé.",
      remove_folder_title: "Retirer le dossier de la bibliothèque ?",
      remove_folder_body: "« {name} » ne sera plus affiché. Les fichiers restent sur le disque.",
      app_updates: "Mises à jour du programme",
      channel: "Canal de mise à jour",
      channel_stable: "Stable",
      channel_preview: "Aperçu",
      channel_off: "Désactivé",
      app_auto_download: "Télécharger les mises à jour automatiquement",
      check_now: "Vérifier maintenant",
      update_found: "La version {v} est disponible.",
      up_to_date: "Vous êtes à jour.",
      ui_updates: "Mises à jour de l'interface",
      ui_auto: "Mettre à jour l'interface automatiquement",
      ui_url: "Adresse du manifeste de l'interface",
      ui_url_hint: "Vide : suit le canal de mise à jour.",
      ui_installed: "Interface {v}",
      ui_restore: "Utiliser l'interface intégrée",
      app_version: "Version {v}",
      skin_version: "thème {v}",
      mpv_title: "Composant lecteur mpv",
      mpv_program: "Programme mpv",
      libmpv: "Bibliothèque libmpv",
      installed: "Installé",
      not_installed: "Non installé",
      available: "Disponible",
      not_available: "Indisponible",
      mpv_redownload: "Télécharger à nouveau",
      about_text: "Fonds d'écran animés : vidéos, images et pages web derrière vos icônes.",
      open_logs: "Ouvrir le dossier des journaux",
      quit: "Quitter",
      quit_body: "Quitter le programme ? Les fonds s'arrêtent.",
    },
    "es": {
      nav_library: "Biblioteca",
      nav_playing: "Reproduciendo",
      nav_add: "Añadir",
      nav_calendar: "Calendario",
      nav_downloads: "Descargas",
      nav_settings: "Ajustes",
      nav_about: "Acerca de",
      demo_mode: "Modo demo: datos de ejemplo, no se guarda nada",
      win_minimize: "Minimizar",
      win_maximize: "Maximizar",
      win_close: "Cerrar",
      player: "Reproductor",
      screen: "Pantalla",
      screens: "Pantallas",
      screen_n: "Pantalla {n}",
      progress: "Progreso",
      volume: "Volumen",
      sound_here: "Sonido en esta pantalla",
      cmd_import: "Importar",
      cmd_import_web: "Carpeta web",
      cmd_new_folder: "Nueva carpeta",
      cmd_playlist: "Nueva lista",
      search_placeholder: "Buscar por título",
      folders: "Carpetas",
      all_wallpapers: "Todos los fondos",
      item_count: "{n} elementos",
      expand: "Expandir",
      collapse: "Contraer",
      rename: "Renombrar",
      move: "Mover",
      move_to: "Mover a…",
      move_up: "Subir",
      delete: "Eliminar",
      remove: "Quitar",
      edit: "Editar detalles",
      open_in_files: "Mostrar en el gestor de archivos",
      folder_name: "Nombre de la carpeta",
      target_folder: "Carpeta de destino",
      folder_created: "Carpeta creada",
      folder_renamed: "Carpeta renombrada",
      rename_kept_old: "La carpeta anterior aún contiene elementos; se ha conservado",
      moved: "Movido",
      deleted: "Eliminado",
      imported: "Importado a la biblioteca",
      saved: "Guardado",
      confirm_delete_title: "¿Eliminar?",
      confirm_delete_body: "Se eliminará «{name}». No se puede deshacer.",
      cancel: "Cancelar",
      ok: "Aceptar",
      create: "Crear",
      save: "Guardar",
      close: "Cerrar",
      copy: "Copiar",
      copied: "Copiado",
      more: "Más",
      play: "Reproducir",
      play_on: "Reproducir en {name}",
      play_all_screens: "Reproducir en todas las pantallas",
      pause: "Pausa",
      resume: "Reanudar",
      stop: "Detener",
      previous: "Anterior",
      next: "Siguiente",
      playing: "Reproduciendo",
      paused: "En pausa",
      now_playing: "Reproduciendo",
      nothing_playing: "Nada en reproducción",
      nothing_playing_hint: "Elige un fondo en la biblioteca y pulsa Reproducir.",
      monitor_layout: "Disposición de monitores",
      pick_screen_hint: "Haz clic en un monitor para controlarlo desde la barra.",
      no_screens: "No se encontró ningún monitor.",
      covered: "tapada",
      type_img: "Imagen",
      type_animated_img: "Animación",
      type_video: "Vídeo",
      type_web: "Web",
      type_app: "App",
      type_playlist: "Lista",
      type_unknown: "Otro",
      empty_library: "La biblioteca está vacía. Importa un vídeo, una imagen o una página web.",
      no_match: "Ningún fondo coincide con la búsqueda.",
      library_folders: "Carpetas de la biblioteca",
      new_playlist: "Nueva lista",
      playlist_empty: "Elige al menos un fondo para la lista.",
      playlist_created: "Lista creada",
      playlist_items: "Elementos de la lista (arrastra para ordenar)",
      title: "Título",
      description: "Descripción",
      details: "Detalles del fondo",
      own_settings: "Ajustes de este fondo",
      fit: "Ajuste",
      fit_center: "Centrar",
      fit_tile: "Mosaico",
      fit_stretch: "Estirar",
      fit_fit: "Ajustar",
      fit_fill: "Rellenar",
      fit_span: "Expandir",
      video_player: "Reproductor de vídeo",
      player_default: "Usar el predeterminado",
      player_auto: "Automático",
      player_mpv: "Programa mpv",
      player_system: "Reproductor del sistema",
      player_libmpv: "libmpv integrado",
      mouse_events: "Interacción con el ratón",
      hw_decoding: "Decodificación por hardware",
      drop_here: "Suelta archivos aquí",
      drop_hint: "Vídeos, imágenes, animaciones y páginas web; o haz clic para elegir un archivo.",
      pick_file: "Elegir archivo…",
      upload_file: "Subir desde este equipo…",
      download_from_web: "Descargar de la web",
      address: "Dirección",
      download: "Descargar",
      download_started: "Descarga iniciada",
      downloads_active: "Descargas activas",
      no_downloads: "No hay descargas en curso.",
      history: "Historial",
      history_all: "todo el historial de descargas",
      clear_history: "Borrar historial",
      no_history: "Aún no se ha descargado nada.",
      canceled: "Cancelada o fallida",
      completed: "Completada",
      err_prefix: "Error:",
      err_bad_url: "Escribe una dirección que empiece por http:// o https://.",
      err_no_entry: "La carpeta no contiene ninguna página web (.html).",
      loading: "Cargando…",
      cal_weekly: "Reglas semanales",
      cal_yearly: "Fechas anuales",
      cal_days: "Días concretos",
      cal_enabled: "Calendario activado",
      cal_preview: "Vista del año",
      cal_valid: "El calendario es válido.",
      cal_invalid: "el calendario tiene errores",
      cal_now: "Ahora {date} {time}",
      cal_none: "no se aplica ninguna regla",
      cal_off: "el calendario está desactivado",
      cal_src_weekly: "Regla semanal",
      cal_src_yearly: "Fecha anual",
      cal_src_day: "Día concreto",
      validate: "Comprobar",
      add_rule: "Añadir regla",
      add_day: "Añadir día",
      add_time: "Añadir franja horaria",
      new_rule: "Nueva regla",
      name: "Nombre",
      all_day: "Todo el día",
      start: "Inicio",
      end: "Fin",
      date: "Fecha",
      month: "Mes",
      day: "Día",
      solar: "Fecha solar",
      lunar: "Fecha lunar",
      wallpaper: "Fondo",
      wd_1: "Lun",
      wd_2: "Mar",
      wd_3: "Mié",
      wd_4: "Jue",
      wd_5: "Vie",
      wd_6: "Sáb",
      wd_7: "Dom",
      set_general: "General",
      set_appearance: "Apariencia",
      set_wallpaper: "Fondo",
      set_update: "Actualizaciones",
      set_mpv: "Componente mpv",
      set_about: "Acerca de",
      language: "Idioma",
      language_hint: "Los textos que faltan se muestran en inglés.",
      startup: "Inicio",
      autostart: "Iniciar al iniciar sesión",
      autostart_headless: "Iniciar sin ventanas",
      autostart_headless_hint: "Al iniciar sesión, solo los fondos y el icono de la bandeja.",
      hide_window: "Ocultar la ventana al abrir",
      hide_window_hint: "El programa queda en la bandeja y en el escritorio.",
      look: "Aspecto",
      mode: "Modo",
      mode_hint: "Sistema sigue el ajuste claro u oscuro del escritorio.",
      mode_light: "Claro",
      mode_dark: "Oscuro",
      mode_system: "Sistema",
      theme: "Color de acento",
      theme_zinc: "Zinc",
      theme_blue: "Azul",
      theme_green: "Verde",
      theme_rose: "Rosa",
      skins: "Temas",
      builtin_ui: "Interfaz integrada",
      builtin_ui_hint: "La interfaz sencilla incluida en el programa.",
      skin_invalid: "No se puede usar",
      skin_applied: "Tema aplicado; la ventana se recarga.",
      activate: "Usar",
      active: "En uso",
      open_skins_folder: "Abrir carpeta de temas",
      skin_guide: "Guía para crear temas",
      skin_guide_hint: "Pega todo el texto en un asistente de IA para que te cree un tema.",
      playback: "Reproducción",
      covered_behavior: "Cuando una pantalla está tapada",
      covered_hint: "Ahorra energía mientras una ventana llena la pantalla.",
      covered_none: "Seguir reproduciendo",
      covered_pause: "Pausar",
      covered_stop: "Detener",
      default_player: "Reproductor de vídeo predeterminado",
      keep_wallpaper: "Restaurar fondos en el próximo inicio",
      keep_wallpaper_hint: "Recuerda lo que se reproduce al salir.",
      add_folder: "Añadir carpeta…",
      default_library: "Sin carpeta elegida: se usa la carpeta predeterminada.",
      remove_folder_title: "¿Quitar la carpeta de la biblioteca?",
      remove_folder_body: "«{name}» dejará de mostrarse. Los archivos siguen en el disco.",
      app_updates: "Actualizaciones del programa",
      channel: "Canal de actualización",
      channel_stable: "Estable",
      channel_preview: "Vista previa",
      channel_off: "Desactivado",
      app_auto_download: "Descargar actualizaciones automáticamente",
      check_now: "Comprobar ahora",
      update_found: "La versión {v} está disponible.",
      up_to_date: "Está actualizado.",
      ui_updates: "Actualizaciones de la interfaz",
      ui_auto: "Actualizar la interfaz automáticamente",
      ui_url: "Dirección del manifiesto de la interfaz",
      ui_url_hint: "Vacío sigue el canal de actualización.",
      ui_installed: "Interfaz {v}",
      ui_restore: "Usar la interfaz integrada",
      app_version: "Versión {v}",
      skin_version: "tema {v}",
      mpv_title: "Componente reproductor mpv",
      mpv_program: "Programa mpv",
      libmpv: "Biblioteca libmpv",
      installed: "Instalado",
      not_installed: "No instalado",
      available: "Disponible",
      not_available: "No disponible",
      mpv_redownload: "Descargar de nuevo",
      about_text: "Fondos animados para el escritorio: vídeos, imágenes y páginas web detrás de los iconos.",
      open_logs: "Abrir carpeta de registros",
      quit: "Salir",
      quit_body: "¿Salir del programa? Los fondos se detienen.",
    },
    "ru": {
      nav_library: "Библиотека",
      nav_playing: "Сейчас играет",
      nav_add: "Добавить",
      nav_calendar: "Календарь",
      nav_downloads: "Загрузки",
      nav_settings: "Настройки",
      nav_about: "О программе",
      demo_mode: "Демо-режим: пример данных, ничего не сохраняется",
      win_minimize: "Свернуть",
      win_maximize: "Развернуть",
      win_close: "Закрыть",
      player: "Плеер",
      screen: "Экран",
      screens: "Экраны",
      screen_n: "Экран {n}",
      progress: "Позиция",
      volume: "Громкость",
      sound_here: "Звук на этом экране",
      cmd_import: "Импорт",
      cmd_import_web: "Веб-папка",
      cmd_new_folder: "Новая папка",
      cmd_playlist: "Новый плейлист",
      search_placeholder: "Поиск по названию",
      folders: "Папки",
      all_wallpapers: "Все обои",
      item_count: "Элементов: {n}",
      expand: "Развернуть",
      collapse: "Свернуть",
      rename: "Переименовать",
      move: "Переместить",
      move_to: "Переместить в…",
      move_up: "Выше",
      delete: "Удалить",
      remove: "Убрать",
      edit: "Изменить сведения",
      open_in_files: "Показать в файловом менеджере",
      folder_name: "Имя папки",
      target_folder: "Папка назначения",
      folder_created: "Папка создана",
      folder_renamed: "Папка переименована",
      rename_kept_old: "В старой папке ещё есть элементы, она сохранена",
      moved: "Перемещено",
      deleted: "Удалено",
      imported: "Импортировано в библиотеку",
      saved: "Сохранено",
      confirm_delete_title: "Удалить?",
      confirm_delete_body: "«{name}» будет удалено. Это нельзя отменить.",
      cancel: "Отмена",
      ok: "ОК",
      create: "Создать",
      save: "Сохранить",
      close: "Закрыть",
      copy: "Копировать",
      copied: "Скопировано",
      more: "Ещё",
      play: "Воспроизвести",
      play_on: "Воспроизвести на: {name}",
      play_all_screens: "Воспроизвести на всех экранах",
      pause: "Пауза",
      resume: "Продолжить",
      stop: "Стоп",
      previous: "Назад",
      next: "Вперёд",
      playing: "Играет",
      paused: "На паузе",
      now_playing: "Играет",
      nothing_playing: "Ничего не играет",
      nothing_playing_hint: "Выберите обои в библиотеке и нажмите «Воспроизвести».",
      monitor_layout: "Расположение мониторов",
      pick_screen_hint: "Нажмите на монитор, чтобы управлять им из панели плеера.",
      no_screens: "Мониторы не найдены.",
      covered: "закрыт",
      type_img: "Изображение",
      type_animated_img: "Анимация",
      type_video: "Видео",
      type_web: "Веб",
      type_app: "Приложение",
      type_playlist: "Плейлист",
      type_unknown: "Другое",
      empty_library: "Библиотека пуста. Импортируйте видео, изображение или веб-страницу.",
      no_match: "Нет обоев, подходящих под поиск.",
      library_folders: "Папки библиотеки",
      new_playlist: "Новый плейлист",
      playlist_empty: "Выберите хотя бы одни обои для плейлиста.",
      playlist_created: "Плейлист создан",
      playlist_items: "Элементы плейлиста (перетащите для порядка)",
      title: "Название",
      description: "Описание",
      details: "Сведения об обоях",
      own_settings: "Настройки этих обоев",
      fit: "Размещение",
      fit_center: "По центру",
      fit_tile: "Замостить",
      fit_stretch: "Растянуть",
      fit_fit: "Вписать",
      fit_fill: "Заполнить",
      fit_span: "Расширить",
      video_player: "Видеоплеер",
      player_default: "По умолчанию",
      player_auto: "Автоматически",
      player_mpv: "Программа mpv",
      player_system: "Системный плеер",
      player_libmpv: "Встроенный libmpv",
      mouse_events: "Взаимодействие с мышью",
      hw_decoding: "Аппаратное декодирование",
      drop_here: "Перетащите файлы сюда",
      drop_hint: "Видео, изображения, анимации и веб-страницы; или нажмите, чтобы выбрать файл.",
      pick_file: "Выбрать файл…",
      upload_file: "Загрузить с этого компьютера…",
      download_from_web: "Скачать из сети",
      address: "Адрес",
      download: "Скачать",
      download_started: "Загрузка начата",
      downloads_active: "Активные загрузки",
      no_downloads: "Нет активных загрузок.",
      history: "История",
      history_all: "всю историю загрузок",
      clear_history: "Очистить историю",
      no_history: "Пока ничего не скачано.",
      canceled: "Отменено или ошибка",
      completed: "Готово",
      err_prefix: "Ошибка:",
      err_bad_url: "Введите адрес, начинающийся с http:// или https://.",
      err_no_entry: "В папке нет веб-страницы (.html).",
      loading: "Загрузка…",
      cal_weekly: "Еженедельные правила",
      cal_yearly: "Ежегодные даты",
      cal_days: "Отдельные дни",
      cal_enabled: "Календарь включён",
      cal_preview: "Обзор года",
      cal_valid: "Календарь корректен.",
      cal_invalid: "в календаре есть ошибки",
      cal_now: "Сейчас {date} {time}",
      cal_none: "ни одно правило не действует",
      cal_off: "календарь выключен",
      cal_src_weekly: "Еженедельное правило",
      cal_src_yearly: "Ежегодная дата",
      cal_src_day: "Отдельный день",
      validate: "Проверить",
      add_rule: "Добавить правило",
      add_day: "Добавить день",
      add_time: "Добавить интервал",
      new_rule: "Новое правило",
      name: "Имя",
      all_day: "Весь день",
      start: "Начало",
      end: "Конец",
      date: "Дата",
      month: "Месяц",
      day: "День",
      solar: "Солнечная дата",
      lunar: "Лунная дата",
      wallpaper: "Обои",
      wd_1: "Пн",
      wd_2: "Вт",
      wd_3: "Ср",
      wd_4: "Чт",
      wd_5: "Пт",
      wd_6: "Сб",
      wd_7: "Вс",
      set_general: "Общие",
      set_appearance: "Оформление",
      set_wallpaper: "Обои",
      set_update: "Обновления",
      set_mpv: "Компонент mpv",
      set_about: "О программе",
      language: "Язык",
      language_hint: "Недостающие тексты показываются по-английски.",
      startup: "Запуск",
      autostart: "Запускать при входе в систему",
      autostart_headless: "Запускать без окон",
      autostart_headless_hint: "При автозапуске только обои и значок в трее.",
      hide_window: "Скрывать окно при запуске",
      hide_window_hint: "Программа остаётся в трее и на рабочем столе.",
      look: "Вид",
      mode: "Режим",
      mode_hint: "«Системный» следует светлой или тёмной теме рабочего стола.",
      mode_light: "Светлый",
      mode_dark: "Тёмный",
      mode_system: "Системный",
      theme: "Акцентный цвет",
      theme_zinc: "Цинк",
      theme_blue: "Синий",
      theme_green: "Зелёный",
      theme_rose: "Розовый",
      skins: "Скины",
      builtin_ui: "Встроенный интерфейс",
      builtin_ui_hint: "Простой интерфейс, встроенный в программу.",
      skin_invalid: "Нельзя использовать",
      skin_applied: "Скин применён; окно перезагрузится.",
      activate: "Использовать",
      active: "Используется",
      open_skins_folder: "Открыть папку скинов",
      skin_guide: "Руководство по созданию скинов",
      skin_guide_hint: "Вставьте весь текст в ИИ-ассистента, чтобы он сделал скин для вас.",
      playback: "Воспроизведение",
      covered_behavior: "Когда экран закрыт",
      covered_hint: "Экономит энергию, пока окно занимает экран.",
      covered_none: "Продолжать",
      covered_pause: "Пауза",
      covered_stop: "Стоп",
      default_player: "Видеоплеер по умолчанию",
      keep_wallpaper: "Восстанавливать обои при следующем запуске",
      keep_wallpaper_hint: "Запоминает, что играло при выходе.",
      add_folder: "Добавить папку…",
      default_library: "Папка не выбрана: используется папка по умолчанию.",
      remove_folder_title: "Убрать папку из библиотеки?",
      remove_folder_body: "«{name}» больше не будет показана. Файлы останутся на диске.",
      app_updates: "Обновления программы",
      channel: "Канал обновлений",
      channel_stable: "Стабильный",
      channel_preview: "Предварительный",
      channel_off: "Выключен",
      app_auto_download: "Скачивать обновления автоматически",
      check_now: "Проверить сейчас",
      update_found: "Доступна версия {v}.",
      up_to_date: "Установлена последняя версия.",
      ui_updates: "Обновления интерфейса",
      ui_auto: "Обновлять интерфейс автоматически",
      ui_url: "Адрес манифеста интерфейса",
      ui_url_hint: "Пусто — по каналу обновлений.",
      ui_installed: "Интерфейс {v}",
      ui_restore: "Использовать встроенный интерфейс",
      app_version: "Версия {v}",
      skin_version: "скин {v}",
      mpv_title: "Компонент плеера mpv",
      mpv_program: "Программа mpv",
      libmpv: "Библиотека libmpv",
      installed: "Установлено",
      not_installed: "Не установлено",
      available: "Доступно",
      not_available: "Недоступно",
      mpv_redownload: "Скачать заново",
      about_text: "Живые обои для рабочего стола: видео, изображения и веб-страницы за значками.",
      open_logs: "Открыть папку журналов",
      quit: "Выход",
      quit_body: "Выйти из программы? Обои остановятся.",
    },
    "pt-BR": {
      nav_library: "Biblioteca",
      nav_playing: "Tocando agora",
      nav_add: "Adicionar",
      nav_calendar: "Calendário",
      nav_downloads: "Downloads",
      nav_settings: "Configurações",
      nav_about: "Sobre",
      demo_mode: "Modo demonstração: dados de exemplo, nada é salvo",
      win_minimize: "Minimizar",
      win_maximize: "Maximizar",
      win_close: "Fechar",
      player: "Player",
      screen: "Tela",
      screens: "Telas",
      screen_n: "Tela {n}",
      progress: "Progresso",
      volume: "Volume",
      sound_here: "Som nesta tela",
      cmd_import: "Importar",
      cmd_import_web: "Pasta web",
      cmd_new_folder: "Nova pasta",
      cmd_playlist: "Nova playlist",
      search_placeholder: "Buscar por título",
      folders: "Pastas",
      all_wallpapers: "Todos os papéis de parede",
      item_count: "{n} itens",
      expand: "Expandir",
      collapse: "Recolher",
      rename: "Renomear",
      move: "Mover",
      move_to: "Mover para…",
      move_up: "Subir",
      delete: "Excluir",
      remove: "Remover",
      edit: "Editar detalhes",
      open_in_files: "Mostrar no gerenciador de arquivos",
      folder_name: "Nome da pasta",
      target_folder: "Pasta de destino",
      folder_created: "Pasta criada",
      folder_renamed: "Pasta renomeada",
      rename_kept_old: "A pasta antiga ainda contém itens e foi mantida",
      moved: "Movido",
      deleted: "Excluído",
      imported: "Importado para a biblioteca",
      saved: "Salvo",
      confirm_delete_title: "Excluir?",
      confirm_delete_body: "“{name}” será excluído. Não é possível desfazer.",
      cancel: "Cancelar",
      ok: "OK",
      create: "Criar",
      save: "Salvar",
      close: "Fechar",
      copy: "Copiar",
      copied: "Copiado",
      more: "Mais",
      play: "Reproduzir",
      play_on: "Reproduzir em {name}",
      play_all_screens: "Reproduzir em todas as telas",
      pause: "Pausar",
      resume: "Continuar",
      stop: "Parar",
      previous: "Anterior",
      next: "Próximo",
      playing: "Tocando",
      paused: "Pausado",
      now_playing: "Tocando",
      nothing_playing: "Nada tocando",
      nothing_playing_hint: "Escolha um papel de parede na biblioteca e toque em Reproduzir.",
      monitor_layout: "Disposição dos monitores",
      pick_screen_hint: "Clique em um monitor para controlá-lo pela barra do player.",
      no_screens: "Nenhum monitor encontrado.",
      covered: "coberta",
      type_img: "Imagem",
      type_animated_img: "Animação",
      type_video: "Vídeo",
      type_web: "Web",
      type_app: "App",
      type_playlist: "Playlist",
      type_unknown: "Outro",
      empty_library: "A biblioteca está vazia. Importe um vídeo, uma imagem ou uma página web.",
      no_match: "Nenhum papel de parede corresponde à busca.",
      library_folders: "Pastas da biblioteca",
      new_playlist: "Nova playlist",
      playlist_empty: "Escolha pelo menos um papel de parede para a playlist.",
      playlist_created: "Playlist criada",
      playlist_items: "Itens da playlist (arraste para ordenar)",
      title: "Título",
      description: "Descrição",
      details: "Detalhes do papel de parede",
      own_settings: "Configurações deste papel de parede",
      fit: "Ajuste",
      fit_center: "Centralizar",
      fit_tile: "Lado a lado",
      fit_stretch: "Esticar",
      fit_fit: "Ajustar",
      fit_fill: "Preencher",
      fit_span: "Estender",
      video_player: "Player de vídeo",
      player_default: "Usar o padrão",
      player_auto: "Automático",
      player_mpv: "Programa mpv",
      player_system: "Player do sistema",
      player_libmpv: "libmpv embutido",
      mouse_events: "Interação com o mouse",
      hw_decoding: "Decodificação por hardware",
      drop_here: "Solte arquivos aqui",
      drop_hint: "Vídeos, imagens, animações e páginas web; ou clique para escolher um arquivo.",
      pick_file: "Escolher arquivo…",
      upload_file: "Enviar deste computador…",
      download_from_web: "Baixar da web",
      address: "Endereço",
      download: "Baixar",
      download_started: "Download iniciado",
      downloads_active: "Downloads ativos",
      no_downloads: "Nenhum download em andamento.",
      history: "Histórico",
      history_all: "todo o histórico de downloads",
      clear_history: "Limpar histórico",
      no_history: "Nada foi baixado ainda.",
      canceled: "Cancelado ou falhou",
      completed: "Concluído",
      err_prefix: "Falhou:",
      err_bad_url: "Digite um endereço que comece com http:// ou https://.",
      err_no_entry: "A pasta não tem página web (.html).",
      loading: "Carregando…",
      cal_weekly: "Regras semanais",
      cal_yearly: "Datas anuais",
      cal_days: "Dias específicos",
      cal_enabled: "Calendário ligado",
      cal_preview: "Prévia do ano",
      cal_valid: "O calendário é válido.",
      cal_invalid: "o calendário tem erros",
      cal_now: "Agora {date} {time}",
      cal_none: "nenhuma regra se aplica",
      cal_off: "o calendário está desligado",
      cal_src_weekly: "Regra semanal",
      cal_src_yearly: "Data anual",
      cal_src_day: "Dia específico",
      validate: "Verificar",
      add_rule: "Adicionar regra",
      add_day: "Adicionar dia",
      add_time: "Adicionar horário",
      new_rule: "Nova regra",
      name: "Nome",
      all_day: "Dia inteiro",
      start: "Início",
      end: "Fim",
      date: "Data",
      month: "Mês",
      day: "Dia",
      solar: "Data solar",
      lunar: "Data lunar",
      wallpaper: "Papel de parede",
      wd_1: "Seg",
      wd_2: "Ter",
      wd_3: "Qua",
      wd_4: "Qui",
      wd_5: "Sex",
      wd_6: "Sáb",
      wd_7: "Dom",
      set_general: "Geral",
      set_appearance: "Aparência",
      set_wallpaper: "Papel de parede",
      set_update: "Atualizações",
      set_mpv: "Componente mpv",
      set_about: "Sobre",
      language: "Idioma",
      language_hint: "Textos que faltam aparecem em inglês.",
      startup: "Inicialização",
      autostart: "Iniciar ao entrar na sessão",
      autostart_headless: "Iniciar sem janelas",
      autostart_headless_hint: "Ao iniciar com a sessão, só os papéis de parede e o ícone da bandeja.",
      hide_window: "Ocultar a janela ao abrir",
      hide_window_hint: "O programa fica na bandeja e na área de trabalho.",
      look: "Visual",
      mode: "Modo",
      mode_hint: "Sistema segue a configuração clara ou escura da área de trabalho.",
      mode_light: "Claro",
      mode_dark: "Escuro",
      mode_system: "Sistema",
      theme: "Cor de destaque",
      theme_zinc: "Zinco",
      theme_blue: "Azul",
      theme_green: "Verde",
      theme_rose: "Rosa",
      skins: "Skins",
      builtin_ui: "Interface embutida",
      builtin_ui_hint: "A interface simples que vem no programa.",
      skin_invalid: "Não pode ser usada",
      skin_applied: "Skin aplicada; a janela recarrega.",
      activate: "Usar",
      active: "Em uso",
      open_skins_folder: "Abrir pasta de skins",
      skin_guide: "Guia para criar skins",
      skin_guide_hint: "Cole o texto inteiro em um assistente de IA para ter uma skin feita para você.",
      playback: "Reprodução",
      covered_behavior: "Quando uma tela está coberta",
      covered_hint: "Economiza energia enquanto uma janela ocupa a tela.",
      covered_none: "Continuar tocando",
      covered_pause: "Pausar",
      covered_stop: "Parar",
      default_player: "Player de vídeo padrão",
      keep_wallpaper: "Restaurar papéis de parede ao iniciar",
      keep_wallpaper_hint: "Lembra o que está tocando ao sair.",
      add_folder: "Adicionar pasta…",
      default_library: "Nenhuma pasta escolhida: a pasta padrão é usada.",
      remove_folder_title: "Remover pasta da biblioteca?",
      remove_folder_body: "“{name}” não aparecerá mais na biblioteca. Os arquivos continuam no disco.",
      app_updates: "Atualizações do programa",
      channel: "Canal de atualização",
      channel_stable: "Estável",
      channel_preview: "Prévia",
      channel_off: "Desligado",
      app_auto_download: "Baixar atualizações automaticamente",
      check_now: "Verificar agora",
      update_found: "A versão {v} está disponível.",
      up_to_date: "Tudo atualizado.",
      ui_updates: "Atualizações da interface",
      ui_auto: "Atualizar a interface automaticamente",
      ui_url: "Endereço do manifesto da interface",
      ui_url_hint: "Vazio segue o canal de atualização.",
      ui_installed: "Interface {v}",
      ui_restore: "Usar a interface embutida",
      app_version: "Versão {v}",
      skin_version: "skin {v}",
      mpv_title: "Componente de player mpv",
      mpv_program: "Programa mpv",
      libmpv: "Biblioteca libmpv",
      installed: "Instalado",
      not_installed: "Não instalado",
      available: "Disponível",
      not_available: "Indisponível",
      mpv_redownload: "Baixar novamente",
      about_text: "Papéis de parede animados: vídeos, imagens e páginas web atrás dos ícones.",
      open_logs: "Abrir pasta de logs",
      quit: "Sair",
      quit_body: "Sair do programa? Os papéis de parede param.",
    },
  };

  function normLang(code) {
    if (!code) return 'en';
    const c = String(code).trim();
    for (const l of LANGS) if (l.code.toLowerCase() === c.toLowerCase()) return l.code;
    const lower = c.toLowerCase();
    if (lower === 'zh-tw' || lower === 'zh-hk' || lower === 'zh-mo') return 'zh-Hant';
    if (lower.startsWith('zh')) return 'zh';
    if (lower.startsWith('pt')) return 'pt-BR';
    const base = lower.split(/[-_]/)[0];
    for (const l of LANGS) if (l.code === base) return l.code;
    return 'en';
  }

  function t(key, params) {
    const lang = state.lang;
    let s = (TEXTS[lang] && TEXTS[lang][key]);
    if (s === undefined) s = TEXTS.en && TEXTS.en[key];
    if (s === undefined) s = key;
    if (params) s = s.replace(/\{(\w+)\}/g, (m, k) => (params[k] === undefined ? m : String(params[k])));
    return s;
  }

  function formatBytes(n) {
    const v = Number(n) || 0;
    const units = ['B', 'KB', 'MB', 'GB', 'TB'];
    let i = 0, x = v;
    while (x >= 1024 && i < units.length - 1) { x /= 1024; i++; }
    const num = new Intl.NumberFormat(state.lang, { maximumFractionDigits: i ? 1 : 0 }).format(x);
    return num + ' ' + units[i];
  }

  function formatTime(seconds) {
    const s = Math.max(0, Math.floor(Number(seconds) || 0));
    const h = Math.floor(s / 3600), m = Math.floor((s % 3600) / 60), r = s % 60;
    const two = (n) => String(n).padStart(2, '0');
    return h ? h + ':' + two(m) + ':' + two(r) : m + ':' + two(r);
  }

  // A date text, or milliseconds since 1970 as the download history keeps them.
  function formatDate(text) {
    if (text === null || text === undefined || text === '') return '';
    const d = new Date(typeof text === 'string' && /^\d+$/.test(text) ? Number(text) : text);
    if (isNaN(d.getTime())) return String(text);
    return new Intl.DateTimeFormat(state.lang, { dateStyle: 'medium', timeStyle: 'short' }).format(d);
  }

  // ----------------------------------------------------------------------------------------------
  // Shared enums and record helpers (the page client has the same; the engine must not need it).
  const WallpaperType = { NotSupported: 0, Img: 1, AnimatedImg: 2, Video: 3, Web: 4, Exe: 5, Playlist: 6 };
  const TYPE_KEYS = { 1: 'img', 2: 'animated_img', 3: 'video', 4: 'web', 5: 'app', 6: 'playlist' };
  const defaultSetting = () => ({
    enableMouseEvent: true, hardwareDecoding: true, isPanScan: true, videoPlayer: 0, playMode: 0, fit: 4,
    keepWallpaper: true,
  });

  function typeOf(w) { return (w && w.meta && Number(w.meta.type)) || 0; }
  function typeKey(w) { return TYPE_KEYS[typeOf(w)] || 'unknown'; }
  function titleOf(w) {
    if (!w) return '';
    const m = w.meta || {};
    if (m.title && String(m.title).trim()) return String(m.title);
    return w.fileName || '';
  }
  function keyOf(w) { return (w && (w.filePath || w.fileUrl || (w.meta && w.meta.id))) || ''; }
  function isPlaylist(w) { return typeOf(w) === WallpaperType.Playlist; }
  function sameWallpaper(a, b) {
    if (!a || !b) return false;
    if (a.filePath && b.filePath) return a.filePath === b.filePath;
    return !!a.fileUrl && a.fileUrl === b.fileUrl;
  }
  function parseRect(text) {
    const parts = String(text || '').split(',').map((p) => parseInt(p.trim(), 10));
    if (parts.length !== 4 || parts.some((n) => isNaN(n))) return null;
    return { x: parts[0], y: parts[1], w: parts[2], h: parts[3] };
  }
  function parentDir(p) {
    const s = String(p || '').replace(/[\\/]+$/, '');
    const i = Math.max(s.lastIndexOf('/'), s.lastIndexOf('\\'));
    return i > 0 ? s.slice(0, i) : s;
  }
  function baseName(p) {
    const s = String(p || '').replace(/[\\/]+$/, '');
    const i = Math.max(s.lastIndexOf('/'), s.lastIndexOf('\\'));
    return i >= 0 ? s.slice(i + 1) : s;
  }
  function samePath(a, b) {
    const norm = (p) => String(p || '').replace(/\\/g, '/').replace(/\/+$/, '');
    return norm(a) === norm(b);
  }

  // ----------------------------------------------------------------------------------------------
  // State: one object, changed only through `set`, with subscriptions by key.
  const state = {
    transport: 'demo',       // 'client' (WallpaperClient), 'bridge' (the bare page bridge) or 'demo'
    lang: 'en',
    mode: 'light',           // the palette in use: 'light' or 'dark'
    config: { General: null, Appearance: null, Wallpaper: null, Update: null },
    wallpapers: [],
    libraryLoaded: false,
    libraryCallMs: null,     // how long the last get_wallpapers answer took
    libraryError: null,
    folders: {},             // dir -> list of sub-folder paths
    layouts: {},             // dir -> {name: {c, r}}
    currentDir: '',          // '' shows every folder
    search: '',
    screens: [],
    coverage: [],
    status: null,
    selectedScreen: 0,
    progress: null,          // {duration, position} of the selected screen
    downloads: [],
    history: [],
    skins: [],
    mpv: null,
    mpvProgress: null,
    calendar: null,
    calendarErrors: [],
    calendarNow: null,
    calendarPreview: null,
    version: '',
    uiUpdate: null,
    uiVersions: [],
    appUpdate: null,
  };
  const subs = new Map();

  function subscribe(keys, fn) {
    const list = Array.isArray(keys) ? keys : [keys];
    for (const k of list) {
      if (!subs.has(k)) subs.set(k, new Set());
      subs.get(k).add(fn);
    }
    return () => { for (const k of list) subs.get(k).delete(fn); };
  }

  function set(patch) {
    const changed = [];
    for (const k of Object.keys(patch)) {
      if (state[k] !== patch[k]) { state[k] = patch[k]; changed.push(k); }
    }
    const called = new Set();
    for (const k of changed.concat(changed.length ? ['*'] : [])) {
      const s = subs.get(k);
      if (!s) continue;
      for (const fn of Array.from(s)) {
        if (called.has(fn)) continue;
        called.add(fn);
        try { fn(state, changed); } catch (e) { console.error(e); }
      }
    }
  }

  // ----------------------------------------------------------------------------------------------
  // Calls. Every call answers {error, data} and never throws. Inside the program the page client
  // (`WallpaperClient`) is used; when only the bare bridge is there (the built-in page without the
  // client script), the command is invoked directly; outside the program the demo answers.
  // method -> [command, argument keys, value on failure]
  const COMMANDS = {
    getConfig: ['get_config', ['key'], null], setConfig: ['set_config', ['key', 'value'], null, true],
    getWallpapers: ['get_wallpapers', [], null], getScreens: ['get_screens', [], null],
    getScreenCoverage: ['get_screen_coverage', [], null], showWallpaper: ['show_wallpaper', ['wallpaper'], false],
    getPlayingStatus: ['get_playing_status', [], null], getVersion: ['get_version', [], null],
    uploadToTmp: ['upload_to_tmp', ['fileName', 'content'], null], copyToTmp: ['copy_to_tmp', ['srcPath'], null],
    webFolderStat: ['web_folder_stat', ['srcDir'], null], copyWebFolderToTmp: ['copy_web_folder_to_tmp', ['srcDir'], null],
    createWallpaperNew: ['create_wallpaper_new', ['wallpaper'], false],
    updateWallpaperNew: ['update_wallpaper_new', ['wallpaper', 'oldFileUrl'], false],
    deleteWallpaper: ['delete_wallpaper', ['wallpaper'], false], listFolders: ['list_folders', ['dir'], []],
    createFolder: ['create_folder', ['parent', 'name'], null], moveWallpaper: ['move_wallpaper', ['filePath', 'targetDir'], null],
    getFolderLayout: ['get_folder_layout', ['dir'], {}], saveFolderLayout: ['save_folder_layout', ['dir', 'layout'], false],
    moveFolder: ['move_folder', ['source', 'targetDir'], null], deleteFolder: ['delete_folder', ['dir'], false],
    setWallpaperSetting: ['set_wallpaper_setting', ['setting', 'wallpaper'], false],
    getWallpaperTime: ['get_wallpaper_time', ['screenIndex'], null],
    downloadWallpaper: ['download_wallpaper', ['coverUrl', 'wallpaperUrl', 'meta'], false],
    getDownloadStatus: ['get_download_status', [], null], getDownloadHistory: ['get_download_history', [], null],
    getMpvStatus: ['get_mpv_status', [], null], getCalendar: ['get_calendar', [], null],
    getCalendarPreview: ['get_calendar_preview', ['year'], null], getCalendarNow: ['get_calendar_now', [], null],
    listSkins: ['list_skins', [], null], setActiveSkin: ['set_active_skin', ['id'], false],
    uiUpdateStatus: ['ui_update_status', [], null], uiUpdateVersions: ['ui_update_versions', [], []],
    uiUpdateCheck: ['ui_update_check', ['url'], null], appUpdateCheck: ['app_update_check', [], null],
    appUpdateState: ['app_update_state', [], null],
    pauseWallpaper: ['pause_wallpaper', ['screenIndex'], null, true],
    resumeWallpaper: ['resume_wallpaper', ['screenIndex'], null, true],
    stopWallpaper: ['stop_wallpaper', ['screenIndex'], null, true],
    playNextInPlaylist: ['play_next_in_playlist', ['screenIndex'], null, true],
    playPrevInPlaylist: ['play_prev_in_playlist', ['screenIndex'], null, true],
    setVolume: ['set_volume', ['volume', 'screenIndex'], null, true],
    setProgress: ['set_progress', ['progress', 'screenIndex'], null, true],
    openUrl: ['open_url', ['url'], null, true], explore: ['explore', ['path'], null, true],
    cancelDownloadWallpaper: ['cancel_download_wallpaper', ['id'], null, true],
    clearDownloadHistory: ['clear_download_history', [], null, true],
    removeDownloadHistoryItem: ['remove_download_history_item', ['id'], null, true],
    openLogFolder: ['open_log_folder', [], null, true], downloadMpv: ['download_mpv', [], null, true],
    cancelDownloadMpv: ['cancel_download_mpv', [], null, true], openMpvFolder: ['open_mpv_folder', [], null, true],
    openSkinsFolder: ['open_skins_folder', [], null, true], uiUpdateSelect: ['ui_update_select', ['version'], null, true],
    uiUpdateRestore: ['ui_update_restore', [], null, true],
  };
  // Methods whose argument object is not the plain key list.
  const SPECIAL = {
    saveCalendar: (doc) => ['save_calendar', { doc: { doc } }, null],
    validateCalendar: (doc) => ['validate_calendar', { doc: { doc } }, []],
    createWallpaperFolder: (o) => ['create_web_wallpaper_folder',
      { entry: o && o.entry, title: o && o.title, setting: (o && o.setting) || null }, false],
    getCustomSkinDoc: () => ['get_custom_skin_doc', {}, null],
  };

  function client() { return root.WallpaperClient; }
  function bridge() { return root.__TW__; }

  function detectTransport() {
    const c = client();
    if (c && c.api && typeof c.api.getWallpapers === 'function') {
      let inside = true;
      try { inside = typeof c.api.isRunningInClient === 'function' ? !!c.api.isRunningInClient() : !!bridge(); } catch (e) { inside = false; }
      if (inside) return 'client';
    }
    const b = bridge();
    if (b && typeof b.invoke === 'function') return 'bridge';
    return 'demo';
  }

  async function viaBridge(method, args) {
    let cmd, argObj, fail;
    if (SPECIAL[method]) {
      [cmd, argObj, fail] = SPECIAL[method](...args);
    } else if (COMMANDS[method]) {
      const row = COMMANDS[method];
      cmd = row[0]; fail = row[2];
      argObj = {};
      row[1].forEach((k, i) => { if (args[i] !== undefined) argObj[k] = args[i]; });
    } else {
      return { error: 'unknown method ' + method, data: null };
    }
    try {
      const v = await bridge().invoke(cmd, argObj);
      const action = COMMANDS[method] && COMMANDS[method][3];
      return { error: null, data: action ? null : (v === undefined ? null : v) };
    } catch (e) {
      console.warn(method, e);
      return { error: e === undefined || e === null ? 'error' : e, data: fail };
    }
  }

  async function call(method, ...args) {
    try {
      if (state.transport === 'client') {
        const api = client().api;
        if (method === 'getCustomSkinDoc' || typeof api[method] !== 'function') {
          if (bridge()) return await viaBridge(method, args);
          return { error: 'no client', data: null };
        }
        const r = await api[method](...args);
        if (r && typeof r === 'object' && 'error' in r) return r;
        return { error: null, data: r === undefined ? null : r };
      }
      if (state.transport === 'bridge') return await viaBridge(method, args);
      return await demo.call(method, args);
    } catch (e) {
      return { error: String(e && e.message ? e.message : e), data: null };
    }
  }

  function errorText(e) {
    if (e === null || e === undefined) return '';
    if (typeof e === 'string') return e;
    if (e && typeof e.message === 'string') return e.message;
    try { return JSON.stringify(e); } catch (x) { return String(e); }
  }

  // Events from the program; in the demo the local emitter.
  async function listen(event, cb) {
    try {
      if (state.transport === 'client' && typeof client().on === 'function') return await client().on(event, cb);
      if (state.transport !== 'demo' && bridge() && bridge().listen) return await bridge().listen(event, (e) => cb(e && 'payload' in e ? e.payload : e));
    } catch (e) {
      console.warn('listen', event, errorText(e));
      return () => {};
    }
    return demo.listen(event, cb);
  }

  let loadingHidden = false;
  function hideLoading() {
    if (loadingHidden) return;
    loadingHidden = true;
    if (state.transport === 'client' && client().shell && client().shell.hideLoading) {
      try { client().shell.hideLoading(); } catch (e) { console.warn('hideLoading', e); }
    } else if (state.transport === 'bridge') {
      bridge().invoke('hide_loading', {}).catch((e) => console.warn('hide_loading', e));
    }
  }

  async function fileDialog(filters, title) {
    if (state.transport === 'client' && client().shell && client().shell.showFileDialog) return client().shell.showFileDialog(filters, title);
    if (state.transport === 'bridge') {
      try { return { error: null, data: (await bridge().invoke('show_file_dialog', { title: title || null, filters: filters || null })) || null }; } catch (e) { return { error: e, data: null }; }
    }
    return { error: null, data: demo.pickedFile() };
  }

  async function folderDialog() {
    if (state.transport === 'client' && client().shell && client().shell.showFolderDialog) return client().shell.showFolderDialog();
    if (state.transport === 'bridge') {
      try { return { error: null, data: (await bridge().invoke('show_folder_dialog', {})) || null }; } catch (e) { return { error: e, data: null }; }
    }
    return { error: null, data: demo.pickedFolder() };
  }

  async function realThemeMode() {
    if (state.transport === 'client' && client().api.getRealThemeMode) {
      try { return await client().api.getRealThemeMode(); } catch (e) { return 'system'; }
    }
    if (state.transport === 'bridge') {
      try { return await bridge().invoke('get_real_theme_mode', {}); } catch (e) { return 'system'; }
    }
    return root.matchMedia && root.matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'light';
  }

  // ----------------------------------------------------------------------------------------------
  // Configuration: sections are read and written whole; a change merges into the last read copy.
  const SECTION_DEFAULTS = {
    General: { autoStart: false, hideWindow: false, autoStartHeadless: false, currentLan: 'en' },
    Appearance: { theme: 'zinc', mode: 'dark', skin: 'fluent' },
    Wallpaper: { directories: [], coveredBehavior: 1, defaultVideoPlayer: 2, keepWallpaper: false },
    Update: { uiUrl: '', uiAuto: true, uiActive: false, appUrl: '', appChannel: 'stable', appAutoDownload: true },
  };

  async function loadSection(key) {
    const r = await call('getConfig', key);
    const value = r.error || !r.data || typeof r.data !== 'object' ? null : r.data;
    const merged = Object.assign({}, SECTION_DEFAULTS[key], value || {});
    set({ config: Object.assign({}, state.config, { [key]: merged }) });
    return { error: r.error, data: merged };
  }

  async function saveSection(key, patch) {
    const next = Object.assign({}, SECTION_DEFAULTS[key], state.config[key] || {}, patch);
    const r = await call('setConfig', key, next);
    if (r.error) return { error: errorText(r.error), data: null };
    set({ config: Object.assign({}, state.config, { [key]: next }) });
    if (key === 'General' && 'currentLan' in patch) applyLang(next.currentLan);
    if (key === 'Appearance') await applyMode(next.mode);
    return { error: null, data: next };
  }

  function applyLang(code) {
    const lang = normLang(code);
    set({ lang });
    if (root.document && root.document.documentElement) root.document.documentElement.lang = lang;
  }

  async function applyMode(mode) {
    let m = mode === 'light' || mode === 'dark' ? mode : await realThemeMode();
    if (m !== 'light' && m !== 'dark') m = root.matchMedia && root.matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'light';
    set({ mode: m });
    if (root.document && root.document.documentElement) root.document.documentElement.setAttribute('data-mode', m);
    return m;
  }

  // ----------------------------------------------------------------------------------------------
  // Library.
  // Answers can arrive out of order (the program runs commands side by side): only the answer to
  // the latest request of a kind is kept, so an older listing never overwrites a newer one.
  const latest = {};
  function ticket(kind) { latest[kind] = (latest[kind] || 0) + 1; const n = latest[kind]; return () => latest[kind] === n; }

  async function loadLibrary() {
    const clock = root.performance || Date;
    const t0 = clock.now();
    const current = ticket('library');
    const r = await call('getWallpapers');
    if (!current()) return r.error ? r : { error: null, data: Array.isArray(r.data) ? r.data : [] };
    set({ libraryCallMs: clock.now() - t0 });
    if (root.performance && root.performance.mark) root.performance.mark('tw-library-answer');
    if (r.error) {
      set({ libraryError: errorText(r.error), libraryLoaded: true });
      return r;
    }
    const list = Array.isArray(r.data) ? r.data : [];
    set({ wallpapers: list, libraryLoaded: true, libraryError: null });
    if (root.performance && root.performance.mark) root.performance.mark('tw-library-set');
    return { error: null, data: list };
  }

  function libraryRoots() {
    const dirs = (state.config.Wallpaper && state.config.Wallpaper.directories) || [];
    if (dirs.length) return dirs.slice();
    const seen = [];
    for (const w of state.wallpapers) {
      const d = w.dir || parentDir(w.filePath);
      if (d && !seen.some((s) => samePath(s, d) || String(d).startsWith(s + '/') || String(d).startsWith(s + '\\'))) seen.push(d);
    }
    return seen;
  }

  async function loadFolders(dir) {
    const current = ticket('folders:' + dir);
    const r = await call('listFolders', dir);
    const list = Array.isArray(r.data) ? r.data : [];
    if (current()) set({ folders: Object.assign({}, state.folders, { [dir]: list }) });
    return { error: r.error, data: list };
  }

  async function loadLayout(dir) {
    const r = await call('getFolderLayout', dir);
    const layout = r.data && typeof r.data === 'object' ? r.data : {};
    set({ layouts: Object.assign({}, state.layouts, { [dir]: layout }) });
    return layout;
  }

  async function saveLayout(dir, orderedNames, columns) {
    const layout = {};
    orderedNames.forEach((n, i) => { layout[n] = { c: i % columns, r: Math.floor(i / columns) }; });
    const r = await call('saveFolderLayout', dir, layout);
    if (!r.error) set({ layouts: Object.assign({}, state.layouts, { [dir]: layout }) });
    return r;
  }

  // The wallpapers shown: those of the current folder (all when none is chosen), filtered by the
  // search text, in the folder's saved grid order and then by title. The grid asks for it on every
  // change of state, so the answer is kept until one of its inputs changes; callers never change it.
  let visibleMemo = null;
  const collators = new Map();
  function collator(lang) {
    if (!collators.has(lang)) {
      let c;
      try { c = new Intl.Collator(lang); } catch (e) { c = new Intl.Collator('en'); }
      collators.set(lang, c);
    }
    return collators.get(lang);
  }
  function visibleWallpapers() {
    const m = visibleMemo;
    if (m && m.wallpapers === state.wallpapers && m.search === state.search && m.currentDir === state.currentDir &&
        m.layouts === state.layouts && m.lang === state.lang) return m.list;
    const q = state.search.trim().toLowerCase();
    let list = state.wallpapers;
    if (state.currentDir) list = list.filter((w) => samePath(w.dir || parentDir(w.filePath), state.currentDir));
    if (q) list = list.filter((w) => titleOf(w).toLowerCase().includes(q) || String(w.fileName || '').toLowerCase().includes(q));
    const layout = state.currentDir ? state.layouts[state.currentDir] : null;
    const slot = (w) => {
      const s = layout && layout[w.fileName];
      return s ? (Number(s.r) || 0) * 100000 + (Number(s.c) || 0) : Infinity;
    };
    // Slot and title are worked out once a wallpaper, not once a comparison.
    const cmp = collator(state.lang).compare;
    const keyed = list.map((w) => ({ w, slot: slot(w), title: titleOf(w) }));
    keyed.sort((a, b) => {
      const d = a.slot - b.slot;
      if (d && !isNaN(d)) return d;
      return cmp(a.title, b.title);
    });
    const out = keyed.map((k) => k.w);
    visibleMemo = { wallpapers: state.wallpapers, search: state.search, currentDir: state.currentDir, layouts: state.layouts, lang: state.lang, list: out };
    return out;
  }

  // The part of a virtual grid to have in the page: the rows that meet the view from `top` down
  // `height` pixels, `extra` more above and below, as rows [first, last] and items [from, to).
  function gridWindow(top, height, rowHeight, cols, count, extra) {
    const n = Math.max(0, Math.floor(count) || 0);
    const c = Math.max(1, Math.floor(cols) || 1);
    const more = Math.max(0, Math.floor(extra) || 0);
    if (!n || !(rowHeight > 0)) return { first: 0, last: -1, from: 0, to: 0 };
    const rows = Math.ceil(n / c);
    const y = Math.max(0, Number(top) || 0);
    const first = Math.min(rows - 1, Math.max(0, Math.floor(y / rowHeight) - more));
    const last = Math.min(rows - 1, Math.floor((y + Math.max(0, Number(height) || 0)) / rowHeight) + more);
    return { first, last, from: first * c, to: Math.min(n, (last + 1) * c) };
  }

  async function saveDetails(w, changes) {
    const next = JSON.parse(JSON.stringify(w));
    next.meta = Object.assign({}, next.meta || {}, changes.meta || {});
    const r = await call('updateWallpaperNew', next, w.fileUrl || w.filePath);
    if (r.error) return { error: errorText(r.error), data: null };
    if (changes.setting) {
      const s = await call('setWallpaperSetting', Object.assign(defaultSetting(), w.setting || {}, changes.setting), next);
      if (s.error) return { error: errorText(s.error), data: null };
    }
    await loadLibrary();
    return { error: null, data: true };
  }

  async function deleteWallpaper(w) {
    const r = await call('deleteWallpaper', w);
    if (r.error) return { error: errorText(r.error), data: null };
    await loadLibrary();
    await refreshStatus();
    return r;
  }

  async function moveWallpaper(w, targetDir) {
    const r = await call('moveWallpaper', w.filePath, targetDir);
    if (r.error) return { error: errorText(r.error), data: null };
    await loadLibrary();
    return r;
  }

  async function reloadFolders(dirs) {
    for (const d of dirs) if (d) await loadFolders(d);
    await loadFolders('');
  }

  async function createFolder(parent, name) {
    const r = await call('createFolder', parent, name);
    if (r.error) return { error: errorText(r.error), data: null };
    await reloadFolders([parent]);
    return r;
  }

  async function moveFolder(source, targetDir) {
    const r = await call('moveFolder', source, targetDir);
    if (r.error) return { error: errorText(r.error), data: null };
    if (samePath(state.currentDir, source)) set({ currentDir: r.data || '' });
    await reloadFolders([parentDir(source), targetDir]);
    await loadLibrary();
    return r;
  }

  async function deleteFolder(dir) {
    const r = await call('deleteFolder', dir);
    if (r.error) return { error: errorText(r.error), data: null };
    if (samePath(state.currentDir, dir)) set({ currentDir: '' });
    await reloadFolders([parentDir(dir)]);
    await loadLibrary();
    await refreshStatus();
    return r;
  }

  // Imports: a path from the picker is copied into the temporary folder, a dropped file is
  // uploaded as Base64; both then become a library item.
  async function importPath(path) {
    const tmp = await call('copyToTmp', path);
    if (tmp.error) return { error: errorText(tmp.error), data: null };
    return createFromTmp(tmp.data, baseName(path));
  }

  function toBase64(bytes) {
    let s = '';
    const chunk = 0x8000;
    for (let i = 0; i < bytes.length; i += chunk) s += String.fromCharCode.apply(null, bytes.subarray(i, i + chunk));
    return root.btoa ? root.btoa(s) : Buffer.from(s, 'binary').toString('base64');
  }

  async function importFile(file) {
    const buf = new Uint8Array(await file.arrayBuffer());
    const tmp = await call('uploadToTmp', file.name, toBase64(buf));
    if (tmp.error) return { error: errorText(tmp.error), data: null };
    return createFromTmp(tmp.data, file.name);
  }

  async function createFromTmp(fileUrl, name) {
    const title = String(name || '').replace(/\.[^.]*$/, '');
    const w = { fileUrl, coverUrl: null, meta: { title, description: '', wallpapers: [] }, setting: defaultSetting() };
    const r = await call('createWallpaperNew', w);
    if (r.error) return { error: errorText(r.error), data: null };
    await loadLibrary();
    return { error: null, data: true };
  }

  async function importWebFolder(dir) {
    const stat = await call('webFolderStat', dir);
    if (stat.error) return { error: errorText(stat.error), data: null };
    if (!stat.data || !stat.data.entryRel) return { error: t('err_no_entry'), data: null };
    const name = await call('copyWebFolderToTmp', dir);
    if (name.error) return { error: errorText(name.error), data: null };
    const r = await call('createWallpaperFolder', { entry: name.data + '/' + stat.data.entryRel, title: baseName(dir), setting: null });
    if (r.error) return { error: errorText(r.error), data: null };
    await loadLibrary();
    return { error: null, data: true };
  }

  async function createPlaylist(title, items) {
    const safe = String(title || 'playlist').replace(/[^\p{L}\p{N}_-]+/gu, '_') || 'playlist';
    const tmp = await call('uploadToTmp', safe + '.playlist', '');
    if (tmp.error) return { error: errorText(tmp.error), data: null };
    const w = {
      fileUrl: tmp.data, coverUrl: null, setting: defaultSetting(),
      meta: { title, description: '', type: WallpaperType.Playlist, playIndex: 0, wallpapers: items },
    };
    const r = await call('createWallpaperNew', w);
    if (r.error) return { error: errorText(r.error), data: null };
    await loadLibrary();
    return { error: null, data: true };
  }

  // ----------------------------------------------------------------------------------------------
  // Playback. The status follows "playing-status-changed"; the progress of a playing video on the
  // chosen screen is asked for once a second, since no event carries it.
  async function loadScreens() {
    const r = await call('getScreens');
    const screens = Array.isArray(r.data) ? r.data : [];
    const patch = { screens };
    if (!screens.some((s) => s.index === state.selectedScreen) && screens.length) {
      const p = screens.find((s) => s.primary) || screens[0];
      patch.selectedScreen = p.index;
    }
    set(patch);
    return r;
  }

  async function refreshStatus() {
    const r = await call('getPlayingStatus');
    if (!r.error && r.data) set({ status: r.data });
    return r;
  }

  function playingOn(screenIndex) {
    const list = (state.status && state.status.wallpapers) || [];
    return list.find((w) => w.runningInfo && (w.runningInfo.screenIndexes || []).includes(screenIndex)) || null;
  }

  function playingItem(w) {
    if (!isPlaylist(w)) return w;
    const items = (w.meta && w.meta.wallpapers) || [];
    if (!items.length) return w;
    return items[((w.meta.playIndex || 0) % items.length + items.length) % items.length];
  }

  async function play(w, screens) {
    const rec = JSON.parse(JSON.stringify(w));
    rec.runningInfo = { screenIndexes: screens && screens.length ? screens : [state.selectedScreen], isPaused: false };
    const r = await call('showWallpaper', rec);
    if (r.error) return { error: errorText(r.error), data: null };
    await refreshStatus();
    return r;
  }

  async function control(method, screenIndex) {
    const idx = screenIndex === undefined ? state.selectedScreen : screenIndex;
    const r = await call(method, idx);
    if (r.error) return { error: errorText(r.error), data: null };
    await refreshStatus();
    if (method === 'stopWallpaper') set({ progress: null });
    return r;
  }

  async function setVolume(volume, screenIndex) {
    const v = Math.max(0, Math.min(100, Math.round(Number(volume) || 0)));
    const r = await call('setVolume', v, screenIndex === undefined ? state.selectedScreen : screenIndex);
    if (r.error) return { error: errorText(r.error), data: null };
    await refreshStatus();
    return r;
  }

  async function seek(fraction) {
    const p = state.progress;
    if (!p || !p.duration) return { error: null, data: null };
    const position = Math.max(0, Math.min(1, fraction)) * p.duration;
    const r = await call('setProgress', position, state.selectedScreen);
    if (r.error) return { error: errorText(r.error), data: null };
    set({ progress: { duration: p.duration, position } });
    return r;
  }

  let progressTimer = null;
  async function pollProgress() {
    const w = playingOn(state.selectedScreen);
    const item = w && playingItem(w);
    if (!item || typeOf(item) !== WallpaperType.Video || (w.runningInfo && w.runningInfo.isPaused)) {
      if (!item) set({ progress: null });
      return;
    }
    const r = await call('getWallpaperTime', state.selectedScreen);
    if (!r.error && r.data) set({ progress: { duration: Number(r.data.duration) || 0, position: Number(r.data.position) || 0 } });
  }
  function startProgress() {
    if (progressTimer || !root.setInterval) return;
    progressTimer = root.setInterval(pollProgress, 1000);
  }
  function stopProgress() { if (progressTimer) { root.clearInterval(progressTimer); progressTimer = null; } }

  // ----------------------------------------------------------------------------------------------
  // Downloads, mpv, skins, updates and the calendar.
  async function loadDownloads() {
    const r = await call('getDownloadStatus');
    if (!r.error && r.data) set({ downloads: r.data.items || [] });
    const h = await call('getDownloadHistory');
    if (!h.error && Array.isArray(h.data)) set({ history: h.data });
    return r;
  }

  async function cancelDownload(id) {
    const r = await call('cancelDownloadWallpaper', id);
    return r.error ? { error: errorText(r.error), data: null } : r;
  }

  async function clearHistory() {
    const r = await call('clearDownloadHistory');
    if (!r.error) set({ history: [] });
    return r.error ? { error: errorText(r.error), data: null } : r;
  }

  async function removeHistoryItem(id) {
    const r = await call('removeDownloadHistoryItem', id);
    if (!r.error) set({ history: state.history.filter((h) => h.id !== id) });
    return r.error ? { error: errorText(r.error), data: null } : r;
  }

  async function download(url, title, coverUrl) {
    const meta = { id: 'dl-' + Date.now().toString(36), title: title || baseName(url), description: '', wallpapers: [] };
    const r = await call('downloadWallpaper', coverUrl || null, url, meta);
    if (r.error) return { error: errorText(r.error), data: null };
    await loadDownloads();
    return r;
  }

  async function loadMpv() {
    const r = await call('getMpvStatus');
    if (!r.error && r.data) set({ mpv: r.data });
    return r;
  }

  async function loadSkins() {
    const r = await call('listSkins');
    if (!r.error && Array.isArray(r.data)) set({ skins: r.data });
    return r;
  }

  async function activateSkin(id) {
    const r = await call('setActiveSkin', id);
    if (r.error) return { error: errorText(r.error), data: null };
    set({ config: Object.assign({}, state.config, { Appearance: Object.assign({}, state.config.Appearance, { skin: id }) }) });
    return r;
  }

  async function loadUpdates() {
    const s = await call('uiUpdateStatus');
    if (!s.error) set({ uiUpdate: s.data });
    const v = await call('uiUpdateVersions');
    if (!v.error && Array.isArray(v.data)) set({ uiVersions: v.data });
    const a = await call('appUpdateState');
    if (!a.error) set({ appUpdate: a.data });
  }

  function emptyCalendar() { return { enabled: false, days: [], yearly: [], weekly: [] }; }

  async function loadCalendar() {
    const r = await call('getCalendar');
    const doc = r.data && r.data.doc ? r.data.doc : emptyCalendar();
    set({ calendar: doc, calendarErrors: (r.data && r.data.invalid) || [] });
    const n = await call('getCalendarNow');
    if (!n.error) set({ calendarNow: n.data });
    return r;
  }

  async function validateCalendar(doc) {
    const r = await call('validateCalendar', doc);
    const errors = Array.isArray(r.data) ? r.data : [];
    set({ calendarErrors: r.error ? [errorText(r.error)] : errors });
    return { error: r.error ? errorText(r.error) : null, data: errors };
  }

  async function saveCalendar(doc) {
    const v = await validateCalendar(doc);
    if (v.error) return v;
    if (v.data.length) return { error: v.data.join('\n'), data: null };
    const r = await call('saveCalendar', doc);
    if (r.error) return { error: errorText(r.error), data: null };
    set({ calendar: (r.data && r.data.doc) || doc });
    const n = await call('getCalendarNow');
    if (!n.error) set({ calendarNow: n.data });
    return { error: null, data: true };
  }

  async function loadPreview(year) {
    const r = await call('getCalendarPreview', year);
    if (!r.error) set({ calendarPreview: r.data });
    return r;
  }

  // ----------------------------------------------------------------------------------------------
  // Start: read the settings, apply language and palette, load the library and the screens, then
  // hide the splash once. Events keep the state current afterwards.
  let started = null;
  function start() {
    if (!started) started = doStart();
    return started;
  }

  async function doStart() {
    set({ transport: detectTransport() });
    if (state.transport === 'demo') demo.install(root);
    // The library is the slowest answer and needs none of the settings: it is asked for first, so
    // it travels while the settings, the palette and the version are read.
    const library = loadLibrary();
    await Promise.all(['General', 'Appearance', 'Wallpaper', 'Update'].map(loadSection));
    applyLang(state.config.General.currentLan);
    await applyMode(state.config.Appearance.mode);
    const v = await call('getVersion');
    set({ version: v.data || '' });
    await Promise.all([library, loadScreens(), refreshStatus(), loadFolders('')]);
    hideLoading();
    listen('playing-status-changed', () => { refreshStatus(); });
    listen('download-status-changed', (p) => {
      const items = (p && p.items) || [];
      const finished = items.some((i) => i.isDownloadCompleted) || state.downloads.length > items.length;
      set({ downloads: items });
      if (finished) { loadLibrary(); call('getDownloadHistory').then((h) => { if (!h.error && Array.isArray(h.data)) set({ history: h.data }); }); }
    });
    listen('appearance-changed', async () => { await loadSection('Appearance'); await applyMode(state.config.Appearance.mode); });
    listen('system-theme-changed', async () => { if (state.config.Appearance.mode === 'system') await applyMode('system'); });
    listen('skins-changed', () => loadSkins());
    listen('mpv-download-event', (p) => {
      set({ mpvProgress: p || null });
      if (p && (p.state === 'done' || p.state === 'error')) loadMpv();
    });
    // The page does not reload on "refresh-page" (the skin asks the client not to); it reads the
    // library and the settings again instead, which keeps the view and its scroll position.
    listen('refresh-page', () => refresh());
    startProgress();
    return state;
  }

  async function refresh() {
    await Promise.all(['General', 'Appearance', 'Wallpaper', 'Update'].map(loadSection));
    applyLang(state.config.General.currentLan);
    await applyMode(state.config.Appearance.mode);
    await Promise.all([loadLibrary(), loadScreens(), refreshStatus(), loadFolders('')]);
  }

  // ----------------------------------------------------------------------------------------------
  // Demo: sample data and a small in-memory back end, so the page works when opened from disk.
  const demo = (function () {
    const listeners = new Map();
    const db = {};
    let installed = false;

    function svgCover(hue, label) {
      const svg = `<svg xmlns="http://www.w3.org/2000/svg" width="320" height="180" viewBox="0 0 320 180">` +
        `<defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="hsl(${hue},70%,55%)"/>` +
        `<stop offset="1" stop-color="hsl(${(hue + 60) % 360},70%,30%)"/></linearGradient></defs>` +
        `<rect width="320" height="180" fill="url(#g)"/><circle cx="250" cy="50" r="26" fill="rgba(255,255,255,.35)"/>` +
        `<path d="M0 150 L90 90 L160 140 L230 100 L320 150 L320 180 L0 180Z" fill="rgba(0,0,0,.25)"/>` +
        `<title>${label}</title></svg>`;
      return 'data:image/svg+xml,' + encodeURIComponent(svg);
    }

    function item(dir, fileName, type, title, hue, extra) {
      const filePath = dir + '/' + fileName;
      return Object.assign({
        dir, fileName, filePath, fileUrl: 'demo://' + filePath, coverUrl: hue === null ? null : svgCover(hue, fileName),
        coverPath: null,
        meta: { id: 'demo-' + fileName, title, description: '', cover: null, author: null, authorID: null,
          createTime: '2025-05-01T08:00:00+08:00', updateTime: '2025-05-01T08:00:00+08:00', type, playIndex: 0, wallpapers: [] },
        setting: defaultSetting(),
      }, extra || {});
    }

    function sampleLibrary(count) {
      const root = '/home/demo/Wallpapers';
      const list = [
        item(root, 'aurora.mp4', 3, 'Aurora over the fjord', 190),
        item(root, 'rain-city.mp4', 3, 'Rain in the city', 220),
        item(root, 'koi-pond.webm', 3, 'Koi pond', 150),
        item(root, 'mountains.jpg', 1, 'Misty mountains', 100),
        item(root, 'desert.png', 1, 'Desert dunes', 30),
        item(root, 'clock/index.html', 4, 'Analog clock', null, { dir: root + '/clock' }),
        item(root + '/Nature', 'forest.mp4', 3, 'Forest light', 120),
        item(root + '/Nature', 'sea.gif', 2, 'Sea waves', 200),
      ];
      const pl = item(root, 'evening.playlist', 6, 'Evening mix', 280);
      pl.meta.wallpapers = [list[0], list[2], list[3]].map((w) => JSON.parse(JSON.stringify(w)));
      list.push(pl);
      // A large library shares a few covers, as thumbnails of one folder often look alike.
      const covers = [];
      for (let h = 0; h < 12; h++) covers.push(svgCover(h * 30, 'bulk'));
      for (let i = list.length; i < count; i++) {
        const type = [3, 1, 4, 2][i % 4];
        const ext = { 3: '.mp4', 1: '.jpg', 4: '.html', 2: '.gif' }[type];
        const w = item(root + '/Bulk', 'item-' + i + ext, type, 'Wallpaper ' + i, null);
        w.coverUrl = covers[i % covers.length];
        list.push(w);
      }
      return list;
    }

    function install(r) {
      if (installed) return;
      installed = true;
      const params = new URLSearchParams((r.location && r.location.search) || '');
      const count = Math.max(0, Math.min(100000, parseInt(params.get('demo') || '0', 10) || 0));
      db.config = JSON.parse(JSON.stringify(SECTION_DEFAULTS));
      db.config.General.currentLan = normLang(params.get('lang') || (r.navigator && r.navigator.language) || 'en');
      db.config.Appearance.mode = params.get('mode') || 'light';
      db.config.Wallpaper.directories = ['/home/demo/Wallpapers'];
      db.wallpapers = sampleLibrary(count);
      db.folders = { '/home/demo/Wallpapers': ['/home/demo/Wallpapers/Nature'], '/home/demo/Wallpapers/Nature': [] };
      if (count > 9) db.folders['/home/demo/Wallpapers'].unshift('/home/demo/Wallpapers/Bulk');
      db.layouts = {};
      db.screens = [
        { index: 0, bitsPerPixel: 32, bounds: '0, 0, 1920, 1080', deviceName: 'DP-1', primary: true, workingArea: '0, 0, 1920, 1040' },
        { index: 1, bitsPerPixel: 32, bounds: '1920, 0, 1280, 1024', deviceName: 'HDMI-1', primary: false, workingArea: '1920, 0, 1280, 1024' },
      ];
      db.playing = {};   // screen -> {w, paused, position}
      db.volume = 60;
      db.audio = 0;
      db.downloads = [{ id: 'demo-dl', desc: 'Snowfall 4K', percent: 42, totalBytes: 52428800, receivedBytes: 22020096,
        isDownloading: true, isDownloadCompleted: false, IsCanceled: false }];
      db.history = [{ id: 'demo-old', title: 'Lighthouse', filePath: '/home/demo/Wallpapers/lighthouse.mp4', coverPath: null,
        totalBytes: 31457280, completedAt: Date.UTC(2025, 3, 20, 10, 0),
        coverUrl: svgCover(40, 'lighthouse.mp4'), fileUrl: 'demo:///home/demo/Wallpapers/lighthouse.mp4' }];
      db.calendar = {
        enabled: true,
        days: [],
        yearly: [{ id: 'y1', name: 'Spring Festival', enabled: true, date: { kind: 'lunar', month: 1, day: 1, leap: false },
          allDay: { filePath: '/home/demo/Wallpapers/aurora.mp4', dir: null, fileName: null }, segments: [] }],
        weekly: [{ id: 'w1', name: 'Weekend', enabled: true, weekdays: [6, 0], allDay: null,
          segments: [{ start: '08:00', end: '20:00', wallpaper: { filePath: '/home/demo/Wallpapers/koi-pond.webm', dir: null, fileName: null } }] }],
      };
      db.skins = [
        { id: 'fluent', name: '云母 Fluent', version: '1.0.18', author: 'TirvaneMan', description: 'Windows 11 · Mica', type: 'app', entry: 'index.html', builtin: false, valid: true, invalidReason: null },
        { id: 'broken', name: 'broken', version: '', author: '', description: '', type: 'app', entry: '', builtin: false, valid: false, invalidReason: '缺少皮肤名称' },
      ];
      db.picks = [];
      db.tick = r.setInterval ? r.setInterval(advance, 1000) : null;
    }

    function advance() {
      for (const k of Object.keys(db.playing)) {
        const p = db.playing[k];
        if (!p.paused) p.position = (p.position + 1) % 30;
      }
      const d = db.downloads[0];
      if (d && d.isDownloading && d.percent < 99) {
        d.percent = Math.min(99, d.percent + 3);
        d.receivedBytes = Math.round(d.totalBytes * d.percent / 100);
        emit('download-status-changed', { items: db.downloads.map((x) => Object.assign({}, x)) });
      }
    }

    function emit(event, payload) {
      const set = listeners.get(event);
      if (set) for (const cb of Array.from(set)) { try { cb(payload); } catch (e) { console.error(e); } }
    }

    function listen(event, cb) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(cb);
      return Promise.resolve(() => listeners.get(event).delete(cb));
    }

    function status() {
      const wallpapers = [];
      for (const k of Object.keys(db.playing).sort()) {
        const p = db.playing[k];
        wallpapers.push(Object.assign(JSON.parse(JSON.stringify(p.w)), { runningInfo: { screenIndexes: [Number(k)], isPaused: p.paused } }));
      }
      return { screens: db.screens, wallpapers, volume: db.volume, audioScreenIndex: db.audio, coveredScreens: [] };
    }

    const ok = (data) => ({ error: null, data: data === undefined ? null : data });
    const fail = (error, data) => ({ error, data: data === undefined ? null : data });
    const copy = (v) => JSON.parse(JSON.stringify(v));
    const changed = () => emit('playing-status-changed', null);

    const handlers = {
      getConfig: (key) => (db.config[key] ? ok(copy(db.config[key])) : fail('unknown key: ' + key)),
      setConfig: (key, value) => {
        if (!db.config[key]) return fail('unknown key: ' + key);
        db.config[key] = copy(value);
        if (key === 'Appearance') emit('appearance-changed', null);
        return ok();
      },
      getVersion: () => ok('demo'),
      getWallpapers: () => ok(db.wallpapers.map((w) => Object.assign({}, w))),
      getScreens: () => ok(copy(db.screens)),
      getScreenCoverage: () => ok(db.screens.map((s) => ({ screenIndex: s.index, percent: 0, covered: false }))),
      getPlayingStatus: () => ok(status()),
      showWallpaper: (w) => {
        const screens = (w.runningInfo && w.runningInfo.screenIndexes) || [];
        for (const s of (screens.length ? screens : db.screens.map((x) => x.index))) db.playing[s] = { w: copy(w), paused: false, position: 0 };
        changed();
        return ok(true);
      },
      pauseWallpaper: (i) => { forScreens(i, (p) => { p.paused = true; }); changed(); return ok(); },
      resumeWallpaper: (i) => { forScreens(i, (p) => { p.paused = false; }); changed(); return ok(); },
      stopWallpaper: (i) => { for (const k of Object.keys(db.playing)) if (i === undefined || i === null || Number(k) === i) delete db.playing[k]; changed(); return ok(); },
      playNextInPlaylist: (i) => step(i, 1), playPrevInPlaylist: (i) => step(i, -1),
      setVolume: (v, i) => { db.volume = v; if (i !== undefined && i !== null) db.audio = i; changed(); return ok(); },
      setProgress: (p, i) => { forScreens(i, (x) => { x.position = p; }); return ok(); },
      getWallpaperTime: (i) => { const p = db.playing[i]; return p ? ok({ duration: 30, position: p.position }) : fail('no wallpaper on screen'); },
      listFolders: (dir) => ok(dir ? copy(db.folders[dir] || []) : copy(db.config.Wallpaper.directories)),
      createFolder: (parent, name) => {
        if (!name || /[\\/]/.test(name)) return fail('invalid folder name', null);
        const p = parent + '/' + name;
        if (!db.folders[parent]) db.folders[parent] = [];
        if (db.folders[parent].includes(p)) return fail('同名文件或文件夹已存在');
        db.folders[parent].push(p);
        db.folders[p] = [];
        return ok(p);
      },
      moveFolder: (source, target) => {
        const name = baseName(source);
        const dest = target + '/' + name;
        if (samePath(parentDir(source), target)) return fail('目标已存在同名文件夹');
        if (dest.startsWith(source + '/') || samePath(target, source)) return fail('不能移动到它自己的子文件夹里');
        const renamed = {};
        for (const k of Object.keys(db.folders)) {
          const nk = k === source || k.startsWith(source + '/') ? dest + k.slice(source.length) : k;
          renamed[nk] = db.folders[k].map((p) => (p === source || p.startsWith(source + '/') ? dest + p.slice(source.length) : p)).filter((p) => p !== dest || nk !== parentDir(source));
        }
        renamed[parentDir(source)] = (renamed[parentDir(source)] || []).filter((p) => p !== dest);
        (renamed[target] = renamed[target] || []).push(dest);
        db.folders = renamed;
        for (const w of db.wallpapers) if (w.dir === source || w.dir.startsWith(source + '/')) { w.dir = dest + w.dir.slice(source.length); w.filePath = w.dir + '/' + w.fileName; }
        return ok(dest);
      },
      deleteFolder: (dir) => {
        for (const k of Object.keys(db.folders)) {
          if (k === dir || k.startsWith(dir + '/')) delete db.folders[k];
          else db.folders[k] = db.folders[k].filter((p) => p !== dir);
        }
        db.wallpapers = db.wallpapers.filter((w) => !(w.dir === dir || w.dir.startsWith(dir + '/')));
        return ok(true);
      },
      getFolderLayout: (dir) => ok(copy(db.layouts[dir] || {})),
      saveFolderLayout: (dir, layout) => { db.layouts[dir] = copy(layout); return ok(true); },
      moveWallpaper: (filePath, targetDir) => {
        const w = db.wallpapers.find((x) => x.filePath === filePath);
        if (!w) return fail('文件不存在: ' + filePath);
        w.dir = targetDir; w.filePath = targetDir + '/' + w.fileName;
        return ok(w.filePath);
      },
      deleteWallpaper: (w) => {
        for (const k of Object.keys(db.playing)) if (sameWallpaper(db.playing[k].w, w)) delete db.playing[k];
        db.wallpapers = db.wallpapers.filter((x) => !sameWallpaper(x, w));
        changed();
        return ok(true);
      },
      updateWallpaperNew: (w, old) => {
        const x = db.wallpapers.find((y) => y.fileUrl === old || y.filePath === old);
        if (!x) return fail('未找到要更新的壁纸', false);
        x.meta = Object.assign(x.meta, { title: w.meta.title, description: w.meta.description, wallpapers: w.meta.wallpapers, playIndex: w.meta.playIndex });
        return ok(true);
      },
      setWallpaperSetting: (s, w) => { const x = db.wallpapers.find((y) => sameWallpaper(y, w)); if (x) x.setting = copy(s); return ok(true); },
      uploadToTmp: (name) => ok('http://media.localhost/tmp/' + encodeURIComponent(name)),
      copyToTmp: (p) => ok('http://media.localhost/tmp/' + encodeURIComponent(baseName(p))),
      webFolderStat: () => ok({ totalSize: 2048, fileCount: 3, entryRel: 'index.html' }),
      copyWebFolderToTmp: () => ok('web-demo'),
      createWallpaperNew: (w) => {
        const name = decodeURIComponent(String(w.fileUrl).split('/').pop());
        const ext = (name.match(/\.[^.]+$/) || [''])[0].toLowerCase();
        const type = (w.meta && w.meta.type) || ({ '.mp4': 3, '.webm': 3, '.mkv': 3, '.jpg': 1, '.png': 1, '.jpeg': 1, '.gif': 2, '.webp': 2, '.html': 4 }[ext] || 1);
        const dir = db.config.Wallpaper.directories[0];
        const x = item(dir, name, type, (w.meta && w.meta.title) || name, (db.wallpapers.length * 53) % 360);
        if (w.meta && w.meta.wallpapers) x.meta.wallpapers = copy(w.meta.wallpapers);
        db.wallpapers.push(x);
        return ok(true);
      },
      createWallpaperFolder: (o) => {
        const dir = db.config.Wallpaper.directories[0] + '/web-' + db.wallpapers.length;
        db.wallpapers.push(item(dir, 'index.html', 4, o.title || 'web', null));
        return ok(true);
      },
      getDownloadStatus: () => ok({ items: copy(db.downloads) }),
      getDownloadHistory: () => ok(copy(db.history)),
      cancelDownloadWallpaper: (id) => {
        const d = db.downloads.find((x) => x.id === id);
        if (d) { d.isDownloading = false; d.IsCanceled = true; }
        db.downloads = db.downloads.filter((x) => x.id !== id);
        emit('download-status-changed', { items: copy(db.downloads) });
        return ok();
      },
      clearDownloadHistory: () => { db.history = []; return ok(); },
      removeDownloadHistoryItem: (id) => { db.history = db.history.filter((h) => h.id !== id); return ok(); },
      downloadWallpaper: (coverUrl, url, meta) => {
        db.downloads.push({ id: meta.id, desc: meta.title, percent: 0, totalBytes: 0, receivedBytes: 0, isDownloading: true, isDownloadCompleted: false, IsCanceled: false });
        emit('download-status-changed', { items: copy(db.downloads) });
        return ok(true);
      },
      getMpvStatus: () => ok({ available: false, path: null, downloading: false, libmpvAvailable: true }),
      downloadMpv: () => { emit('mpv-download-event', { state: 'progress', percent: 10, receivedBytes: 1048576, totalBytes: 10485760 }); return ok(); },
      cancelDownloadMpv: () => { emit('mpv-download-event', { state: 'error', message: 'canceled' }); return ok(); },
      openMpvFolder: () => ok(), openLogFolder: () => ok(), openSkinsFolder: () => ok(), explore: () => ok(),
      openUrl: (url) => { if (root.open) root.open(url, '_blank'); return ok(); },
      listSkins: () => ok(copy(db.skins)),
      setActiveSkin: (id) => {
        if (id !== 'default' && !db.skins.some((s) => s.id === id && s.valid)) return fail('读取 skin.json 失败: not found', false);
        db.config.Appearance.skin = id;
        return ok(true);
      },
      getCustomSkinDoc: () => ok('# Making a skin\n\nA skin is a folder in `skins/<id>/` with a `skin.json` and an entry page.\n' +
        'Load `/_sdk/client.js` and call `WallpaperClient.shell.hideLoading()` once the page is ready.'),
      uiUpdateStatus: () => ok({ uiUrl: '', uiAuto: true, uiActive: false, installedVersion: null, installedAt: null, appVersion: 'demo', resolvedUrl: '', urlFollowsChannel: true }),
      uiUpdateVersions: () => ok([]),
      uiUpdateCheck: () => ok(null),
      uiUpdateSelect: () => ok(), uiUpdateRestore: () => ok(),
      appUpdateCheck: () => ok(null),
      appUpdateState: () => ok({ channel: 'stable', autoDownload: true, phase: 'idle', percent: 0, info: null, error: null, downloadedVersion: null }),
      getCalendar: () => ok({ doc: copy(db.calendar), invalid: [] }),
      validateCalendar: (doc) => ok(validateDemoCalendar(doc)),
      saveCalendar: (doc) => { const e = validateDemoCalendar(doc); if (e.length) return fail(e.join('\n')); db.calendar = copy(doc); return ok({ doc: copy(doc), invalid: [] }); },
      getCalendarNow: () => {
        const d = new Date();
        const two = (n) => String(n).padStart(2, '0');
        return ok({ date: d.getFullYear() + '-' + two(d.getMonth() + 1) + '-' + two(d.getDate()), time: two(d.getHours()) + ':' + two(d.getMinutes()),
          enabled: db.calendar.enabled, source: db.calendar.enabled ? { kind: 'weekly', id: 'w1', name: 'Weekend' } : null,
          filePath: db.calendar.enabled ? '/home/demo/Wallpapers/koi-pond.webm' : null, info: null });
      },
      getCalendarPreview: (year) => {
        const days = [];
        const two = (n) => String(n).padStart(2, '0');
        for (let d = new Date(Date.UTC(year, 0, 1)); d.getUTCFullYear() === year; d = new Date(d.getTime() + 86400000)) {
          const wd = d.getUTCDay();
          const weekly = db.calendar.enabled && db.calendar.weekly.find((w) => w.enabled && w.weekdays.includes(wd));
          days.push({ date: year + '-' + two(d.getUTCMonth() + 1) + '-' + two(d.getUTCDate()), source: weekly ? { kind: 'weekly', id: weekly.id, name: weekly.name } : null,
            filePath: weekly ? '/home/demo/Wallpapers/koi-pond.webm' : null, segmentCount: weekly ? 1 : 0, festivals: [], wallpapers: [], lunar: '' });
        }
        return ok({ days, previews: {} });
      },
    };

    function validateDemoCalendar(doc) {
      const errors = [];
      const hhmm = /^([01]?\d|2[0-4]):[0-5]\d$/;
      const rules = [].concat(doc.yearly || [], doc.weekly || []);
      for (const r of rules) {
        for (const s of r.segments || []) {
          if (!hhmm.test(s.start || '') || !hhmm.test(s.end || '')) errors.push((r.name || r.id) + ': bad time ' + s.start + '-' + s.end);
        }
      }
      for (const w of doc.weekly || []) if (!(w.weekdays || []).length) errors.push((w.name || w.id) + ': no weekday');
      return errors;
    }

    function forScreens(i, fn) {
      for (const k of Object.keys(db.playing)) if (i === undefined || i === null || Number(k) === i) fn(db.playing[k]);
    }

    function step(i, dir) {
      forScreens(i, (p) => {
        if (!isPlaylist(p.w)) return;
        const n = p.w.meta.wallpapers.length || 1;
        p.w.meta.playIndex = (((p.w.meta.playIndex || 0) + dir) % n + n) % n;
      });
      changed();
      return ok();
    }

    async function callDemo(method, args) {
      const h = handlers[method];
      if (!h) return { error: 'no client', data: null };
      return h(...args);
    }

    return {
      call: callDemo, listen, install, emit,
      pickedFile: () => (db.picks && db.picks.length ? db.picks.shift() : '/home/demo/Downloads/sunset.mp4'),
      pickedFolder: () => '/home/demo/Downloads/my-site',
      db,
    };
  })();

  root.TwCore = {
    LANGS, TEXTS, WallpaperType, state, subscribe, set, t, normLang, formatBytes, formatTime, formatDate,
    typeOf, typeKey, titleOf, keyOf, isPlaylist, playingItem, playingOn, parseRect, parentDir, baseName, samePath,
    defaultSetting, errorText, call, listen, start, refresh, hideLoading, fileDialog, folderDialog,
    loadSection, saveSection, applyLang, applyMode,
    loadLibrary, libraryRoots, loadFolders, loadLayout, saveLayout, visibleWallpapers, gridWindow, saveDetails, deleteWallpaper,
    moveWallpaper, createFolder, moveFolder, deleteFolder, importPath, importFile, importWebFolder, createPlaylist,
    loadScreens, refreshStatus, play, control, setVolume, seek, pollProgress, startProgress, stopProgress,
    loadDownloads, cancelDownload, clearHistory, removeHistoryItem, download, loadMpv, loadSkins, activateSkin,
    loadUpdates, loadCalendar, validateCalendar, saveCalendar, loadPreview, emptyCalendar,
    meta: root.SKIN_META || { id: 'default', brand: 'TirvaneWallpaper', version: '', mode: 'light' },
    demo,
  };
})(typeof window !== 'undefined' ? window : globalThis);
