// WallpaperClient: how a skin page talks to TirvaneWallpaper. Load it in the page's head as
// <script src="/_sdk/client.js"></script>; it sets window.WallpaperClient = {api, shell, win, types, on,
// describeError}.
//
// Every api and shell method answers {error, data} and never throws: error is null on success,
// else the rejection (the program's error text); data is the answer, or the method's failure
// value. Opened in a plain browser (no program around the page) no call is made and methods
// answer {error: "no client", data: null} unless a fallback below says otherwise.
//
// WallpaperClient.describeError(text, lang) answers a promise of the program's failure text in
// that language (the official skin's wording); a text it does not know comes back unchanged.
//
// Set window.WallpaperClientConfig = {skipAutoRefresh: true} before loading to keep the page
// from reloading when the program asks pages to ("refresh-page").
(function (root) {
  'use strict';
  if (!root || root.WallpaperClient) return;

  const bridge = () => root.__TW__;
  const isRunningInClient = () => !!root && !!root.__TW__;
  const skipAutoRefresh = () => !!(root.WallpaperClientConfig && root.WallpaperClientConfig.skipAutoRefresh);
  const reply = (error, data) => ({error, data});
  const noClient = () => reply('no client', null);
  const openTab = (url) => {
    try {
      if (root.open) root.open(url, '_blank');
    } catch (e) {
      console.error(e);
    }
  };
  const orNull = (v) => (v === undefined ? null : v);

  // failure: the data of a rejected call (a function, so every reply gets its own object).
  // outside: the reply in a plain browser. empty: the data when the answer is missing.
  function wrap(command, toArgs, options) {
    const o = options || {};
    return async function (...params) {
      if (!isRunningInClient()) return o.outside ? o.outside(...params) : noClient();
      try {
        const answer = await bridge().invoke(command, toArgs(...params));
        if (o.action) return reply(null, null);
        if ((answer === undefined || answer === null) && o.empty) return reply(null, o.empty());
        return reply(null, orNull(answer));
      } catch (e) {
        console.error(e);
        return reply(e, o.failure ? o.failure() : null);
      }
    };
  }
  const none = () => ({});
  const keys = (...names) => (...values) => {
    const args = {};
    names.forEach((name, i) => {
      args[name] = values[i];
    });
    return args;
  };
  const falseValue = () => false;
  const emptyList = () => [];
  const emptyObject = () => ({});
  const value = (command, toArgs, options) => wrap(command, toArgs || none, options);
  const action = (command, toArgs, options) => wrap(command, toArgs || none, Object.assign({action: true}, options));
  const outsideTrue = () => reply(null, true);

  const unlisteners = [];
  async function keep(event, handler) {
    const stop = await bridge().listen(event, handler);
    unlisteners.push(stop);
    return stop;
  }
  const reload = () => root.location.reload();

  const api = {
    // Values.
    getConfig: value('get_config', keys('key')),
    getWallpapers: value('get_wallpapers'),
    getScreens: value('get_screens'),
    getScreenCoverage: value('get_screen_coverage'),
    getDesktopSession: value('get_desktop_session'),
    showWallpaper: value('show_wallpaper', keys('wallpaper'), {failure: falseValue}),
    getPlayingStatus: value('get_playing_status'),
    getVersion: value('get_version', none, {outside: () => reply(null, 'browser')}),
    uploadToTmp: value('upload_to_tmp', keys('fileName', 'content')),
    copyToTmp: value('copy_to_tmp', keys('srcPath')),
    webFolderStat: value('web_folder_stat', keys('srcDir')),
    copyWebFolderToTmp: value('copy_web_folder_to_tmp', keys('srcDir')),
    createWallpaperNew: value('create_wallpaper_new', keys('wallpaper'), {failure: falseValue, outside: outsideTrue}),
    createWallpaperFolder: value(
      'create_web_wallpaper_folder',
      (o) => {
        const options = o || {};
        return {entry: options.entry, title: options.title, setting: options.setting || null};
      },
      {failure: falseValue, outside: outsideTrue},
    ),
    updateWallpaperNew: value('update_wallpaper_new', keys('wallpaper', 'oldFileUrl'), {
      failure: falseValue,
      outside: outsideTrue,
    }),
    deleteWallpaper: value('delete_wallpaper', keys('wallpaper'), {failure: falseValue, outside: outsideTrue}),
    listFolders: value('list_folders', keys('dir'), {failure: emptyList}),
    createFolder: value('create_folder', keys('parent', 'name')),
    moveWallpaper: value('move_wallpaper', keys('filePath', 'targetDir')),
    getFolderLayout: value('get_folder_layout', keys('dir'), {failure: emptyObject}),
    saveFolderLayout: value('save_folder_layout', keys('dir', 'layout'), {failure: falseValue}),
    moveFolder: value('move_folder', keys('source', 'targetDir')),
    deleteFolder: value('delete_folder', keys('dir'), {failure: falseValue}),
    setWallpaperSetting: value('set_wallpaper_setting', keys('setting', 'wallpaper'), {
      failure: falseValue,
      outside: outsideTrue,
    }),
    getWallpaperTime: value('get_wallpaper_time', keys('screenIndex')),
    downloadWallpaper: value('download_wallpaper', keys('coverUrl', 'wallpaperUrl', 'meta'), {
      failure: falseValue,
      outside: () => reply(null, false),
    }),
    getDownloadItemStatus: value('get_download_item_status', keys('id')),
    getDownloadStatus: value('get_download_status'),
    getDownloadHistory: value('get_download_history'),
    openStoreReview: value('open_store_review', keys('defaultUrl'), {
      outside: (url) => {
        openTab(url);
        return reply(null, true);
      },
    }),
    getMpvStatus: value('get_mpv_status'),
    getCalendar: value('get_calendar'),
    saveCalendar: value('save_calendar', (doc) => ({doc: {doc}}), {outside: () => reply(null, null)}),
    getCalendarPreview: value('get_calendar_preview', keys('year')),
    getCalendarNow: value('get_calendar_now'),
    validateCalendar: value('validate_calendar', (doc) => ({doc: {doc}}), {
      failure: emptyList,
      empty: emptyList,
      outside: () => reply(null, []),
    }),
    listSkins: value('list_skins'),
    setActiveSkin: value('set_active_skin', keys('id'), {failure: falseValue}),
    uiUpdateStatus: value('ui_update_status'),
    uiUpdateCheck: value('ui_update_check', (url) => ({url: orNull(url)})),
    uiUpdateApply: value('ui_update_apply', (url) => ({url: orNull(url)})),
    uiUpdateVersions: value('ui_update_versions', none, {
      failure: emptyList,
      empty: emptyList,
      outside: () => reply(null, []),
    }),
    appUpdateCheck: value('app_update_check'),
    appUpdateState: value('app_update_state'),

    // Actions.
    setConfig: action('set_config', keys('key', 'value')),
    pauseWallpaper: action('pause_wallpaper', keys('screenIndex')),
    resumeWallpaper: action('resume_wallpaper', keys('screenIndex')),
    stopWallpaper: action('stop_wallpaper', keys('screenIndex')),
    setVolume: action('set_volume', keys('volume', 'screenIndex')),
    setProgress: action('set_progress', keys('progress', 'screenIndex')),
    openUrl: action('open_url', keys('url'), {
      outside: (url) => {
        openTab(url);
        return reply(null, null);
      },
    }),
    explore: action('explore', keys('path')),
    cancelDownloadWallpaper: action('cancel_download_wallpaper', keys('id')),
    clearDownloadHistory: action('clear_download_history'),
    removeDownloadHistoryItem: action('remove_download_history_item', keys('id')),
    openLogFolder: action('open_log_folder'),
    exitApp: action('exit_app'),
    setCommunityWebview: action(
      'set_community_webview',
      (o) => {
        const options = o || {};
        return {
          visible: options.visible,
          x: options.x,
          y: options.y,
          width: options.width,
          height: options.height,
          url: options.url || null,
        };
      },
      {outside: () => reply(null, null)},
    ),
    downloadMpv: action('download_mpv'),
    cancelDownloadMpv: action('cancel_download_mpv'),
    openMpvFolder: action('open_mpv_folder'),
    openSkinsFolder: action('open_skins_folder'),
    uiUpdateRestore: action('ui_update_restore'),
    uiUpdateSelect: action('ui_update_select', keys('version')),
    appUpdateDownload: action('app_update_download', (info) => ({info: orNull(info)})),
    appUpdateInstall: action('app_update_install'),
    // These commands read screenIndex, not wallpaper: every call steps every screen.
    playNextInPlaylist: action('play_next_in_playlist', keys('screenIndex')),
    playPrevInPlaylist: action('play_prev_in_playlist', keys('screenIndex')),
    // The program has no such command: inside it every call answers the not-found text.
    openCommunityWindow: action('open_community_window', keys('url'), {
      outside: (url) => {
        openTab(url);
        return reply(null, null);
      },
    }),

    // Others.
    async getRealThemeMode() {
      if (!isRunningInClient()) return 'system';
      try {
        const mode = await bridge().invoke('get_real_theme_mode', {});
        return typeof mode === 'string' ? mode : 'system';
      } catch (e) {
        console.error(e);
        return 'system';
      }
    },
    async initEvents() {
      if (!isRunningInClient() || skipAutoRefresh()) return;
      await keep('refresh-page', reload);
    },
    onRefreshPage: (callback) => keep('refresh-page', callback),
    onMpvDownloadEvent: (callback) => keep('mpv-download-event', (e) => callback(e.payload)),
    onUiUpdateEvent: (callback) => keep('ui-update-event', (e) => callback(e.payload)),
    onAppUpdateEvent: (callback) => keep('app-update-event', (e) => callback(e.payload)),
    isRunningInClient,
    unlisteners,
  };

  const shell = {
    showFolderDialog: value('show_folder_dialog'),
    showFileDialog: value('show_file_dialog', (filters, title) => ({title: orNull(title), filters: orNull(filters)})),
    hideLoading() {
      if (!isRunningInClient()) return;
      bridge()
        .invoke('hide_loading', {})
        .catch((e) => console.error(e));
    },
    isRunningInClient,
  };

  const windowOp = (name) => () => {
    const b = bridge();
    return b ? b.window[name]() : Promise.reject('no client');
  };
  const win = {
    minimize: windowOp('minimize'),
    toggleMaximize: windowOp('toggleMaximize'),
    close: windowOp('close'),
    startDragging: windowOp('startDragging'),
  };

  // Name to number and number (as a key) back to name.
  function twoWay(names) {
    const out = {};
    for (const [name, n] of Object.entries(names)) {
      out[name] = n;
      out[n] = name;
    }
    return Object.freeze(out);
  }
  const fileTypes = {
    img: ['.jpg', '.jpeg', '.bmp', '.png', '.jfif', '.avif'],
    video: ['.mp4', '.flv', '.blv', '.avi', '.mov', '.webm', '.mkv'],
    web: ['.html', '.htm'],
    app: ['.exe'],
    animated: ['.gif', '.webp'],
    playlist: ['.playlist'],
  };
  const isPlaylist = (meta) => !!meta && meta.type === 6;
  const typeWords = {1: 'img', 2: 'animated_img', 3: 'video', 4: 'web', 6: 'playlist'};
  const types = Object.freeze({
    WallpaperType: twoWay({NotSupported: 0, Img: 1, AnimatedImg: 2, Video: 3, Web: 4, Exe: 5, Playlist: 6}),
    Fit: twoWay({Center: 0, Tile: 1, Stretch: 2, Fit: 3, Fill: 4, Span: 5}),
    VideoPlayer: twoWay({Default_Player: 0, MPV_Player: 1, System_Player: 2, Libmpv_Player: 3}),
    PlayMode: twoWay({Order: 0, Random: 1, Timer: 2}),
    WallpaperCoveredBehavior: twoWay({None: 0, Pause: 1, Stop: 2}),
    defaultSetting: () => ({
      enableMouseEvent: true,
      hardwareDecoding: true,
      isPanScan: true,
      videoPlayer: 0,
      playMode: 0,
      fit: 4,
      keepWallpaper: true,
    }),
    getFileType(path) {
      if (!path) return null;
      const text = String(path);
      const dot = text.lastIndexOf('.');
      const ext = (dot < 0 ? text : text.slice(dot)).toLowerCase();
      for (const [kind, exts] of Object.entries(fileTypes)) if (exts.includes(ext)) return kind;
      return null;
    },
    isPlaylist,
    isSame(a, b) {
      if (!a || !a.fileUrl || !b) return false;
      if (isPlaylist(a.meta)) return (a.meta.wallpapers || []).some((w) => w && w.fileUrl === b.fileUrl);
      return a.fileUrl === b.fileUrl;
    },
    findPlayingWallpaper(w) {
      if (!w || !isPlaylist(w.meta)) return w;
      const items = w.meta.wallpapers || [];
      if (!items.length) return w;
      return items[(w.meta.playIndex || 0) % items.length];
    },
    findWallpaperByFileUrl(w, url) {
      if (!w || !url) return null;
      if (w.fileUrl === url) return w;
      if (isPlaylist(w.meta)) return (w.meta.wallpapers || []).find((x) => x && x.fileUrl === url) || null;
      return null;
    },
    getWallpaperTypeString(i18n, type) {
      const word = typeWords[type];
      if (!word) return '';
      return i18n && i18n.local ? i18n.local[`wallpaper_type_${word}`] : '';
    },
  });

  async function on(event, callback) {
    return bridge().listen(event, (e) => callback(e.payload));
  }

  // The program's failure texts in the person's language, worded by the official skin's own text
  // tables, which the program serves under /_sdk/texts/ and which are loaded on the first use.
  const LANGS = ['zh', 'en', 'ru', 'es', 'ja', 'de', 'fr', 'pt-BR', 'zh-Hant'];
  function langOf(code) {
    const c = String(code || '').trim().replace(/_/g, '-').toLowerCase();
    const exact = LANGS.find((l) => l.toLowerCase() === c);
    if (exact) return exact;
    if (c === 'zh-tw' || c === 'zh-hk' || c === 'zh-mo') return 'zh-Hant';
    const base = LANGS.find((l) => l === c.split('-')[0]);
    return base || 'en';
  }
  const loaded = {};
  function loadScript(src) {
    if (!loaded[src]) {
      loaded[src] = new Promise((resolve, reject) => {
        const s = root.document.createElement('script');
        s.src = src;
        s.onload = resolve;
        s.onerror = () => reject(new Error('cannot load ' + src));
        root.document.head.appendChild(s);
      });
    }
    return loaded[src];
  }
  async function describeError(error, lang) {
    const text =
      error === null || error === undefined ? '' : typeof error === 'string' ? error : String(error.message || error);
    if (!text || !root.document) return text;
    const code = langOf(lang);
    try {
      if (!root.TW_FAILURE_TEXTS) await loadScript('/_sdk/texts/errors.js');
      for (const l of code === 'en' ? ['en'] : ['en', code])
        if (!(root.TW_TEXTS && root.TW_TEXTS[l])) await loadScript('/_sdk/texts/' + l + '.js');
    } catch (e) {
      return text;  // outside the program: the text as it came
    }
    const tables = root.TW_TEXTS || {};
    const say = (key, params) => {
      const s = (tables[code] && tables[code][key]) || (tables.en && tables.en[key]) || key;
      return s.replace(/\{(\w+)\}/g, (m, k) => (params[k] === undefined ? m : String(params[k])));
    };
    return root.TW_FAILURE_TEXTS.describe(text, say);
  }

  root.WallpaperClient = {api, shell, win, types, on, describeError};

  if (isRunningInClient() && !skipAutoRefresh()) {
    Promise.resolve()
      .then(() => bridge().listen('refresh-page', reload))
      .catch(() => {});
  }
})(typeof window !== 'undefined' ? window : undefined);
