// The skin engine: state, texts, the calls to the program and a demo back end for pages opened
// outside it. The layout (app.js) only reads the state and calls the actions here.
(function (root) {
  'use strict';

  // ----------------------------------------------------------------------------------------------
  // Texts. English is complete and is the fallback for any key another language lacks.
  // The languages offered, as assets/i18n/languages.js lists them, and their texts, one file per
  // language (assets/i18n/<code>.js) that it loads before this script; a language file missing
  // or short falls back on English key by key.
  const LANGS = Array.isArray(root.TW_LANGS) && root.TW_LANGS.length
    ? root.TW_LANGS : [{ code: 'en', name: 'English' }];
  const TEXTS = root.TW_TEXTS || {};
  if (!TEXTS.en) TEXTS.en = {};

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
    let lang = state.lang;
    let s = (TEXTS[lang] && TEXTS[lang][key]);
    if (s === undefined) { s = TEXTS.en && TEXTS.en[key]; lang = 'en'; }
    if (s === undefined) s = key;
    if (params) {
      s = plural(s, params, lang);
      s = s.replace(/\{(\w+)\}/g, (m, k) => (params[k] === undefined ? m : String(params[k])));
    }
    return s;
  }

  // "{n, plural, one {# item} other {# items}}": the form that the text's language uses for n.
  const PLURAL = /\{(\w+), plural,((?:\s*\w+\s*\{[^{}]*\})+)\s*\}/g;
  function plural(s, params, lang) {
    return s.replace(PLURAL, (m, k, forms) => {
      if (params[k] === undefined) return m;
      const n = Number(params[k]);
      const by = {};
      for (const f of forms.matchAll(/(\w+)\s*\{([^{}]*)\}/g)) by[f[1]] = f[2];
      let kind = 'other';
      try { kind = new Intl.PluralRules(lang).select(n); } catch (e) { /* 'other' */ }
      const form = by[kind] !== undefined ? by[kind] : (by.other || '');
      return form.replace(/#/g, String(params[k]));
    });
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
    playFailed: null,        // the last plays the program gave up on: [{screen, title, error}]
    referencesLost: null,    // the last wallpaper deleted out of playlists or the calendar: {name, playlists, calendar}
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
    desktopSession: null,    // what the session's desktop means for wallpapers (the first-start notice)
    uiUpdate: null,
    uiVersions: [],
    appUpdate: null,
    appProgress: null,       // the last "progress" of the application update's download
    uiProgress: null,        // the last "ui-update-event" of an interface update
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
    getDesktopSession: ['get_desktop_session', [], null],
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
    appUpdateDownload: ['app_update_download', ['info'], null, true],
    appUpdateInstall: ['app_update_install', [], null, true],
    uiUpdateApply: ['ui_update_apply', ['url'], null],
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
    getCommunityUrl: ['get_community_url', [], null],
    reloadCommunityWebview: ['reload_community_webview', [], null, true],
  };
  // Methods whose argument object is not the plain key list.
  const SPECIAL = {
    saveCalendar: (doc) => ['save_calendar', { doc: { doc } }, null],
    validateCalendar: (doc) => ['validate_calendar', { doc: { doc } }, []],
    createWallpaperFolder: (o) => ['create_web_wallpaper_folder',
      { entry: o && o.entry, title: o && o.title, setting: (o && o.setting) || null }, false],
    getCustomSkinDoc: () => ['get_custom_skin_doc', {}, null],
    setCommunityWebview: (o) => ['set_community_webview', { visible: !!(o && o.visible), x: (o && o.x) || 0, y: (o && o.y) || 0,
      width: (o && o.width) || 0, height: (o && o.height) || 0, url: (o && o.url) || null }, null],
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

  const BY_SCREEN_INDEX = new Set(['playNextInPlaylist', 'playPrevInPlaylist']);
  async function call(method, ...args) {
    try {
      if (state.transport === 'client') {
        const api = client().api;
        // The client's playlist steps send their argument under a key the program does not
        // read (every screen would step): the bridge sends the selected screen as screenIndex.
        if (method === 'getCustomSkinDoc' || BY_SCREEN_INDEX.has(method) || typeof api[method] !== 'function') {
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

  // The program's failure texts and their message keys (assets/errors.js, loaded before this
  // script), shared with every skin through the page client's describeError.
  const FAILURES = root.TW_FAILURE_TEXTS || { rows: [], describe: (text) => text };
  const BACKEND_TEXTS = FAILURES.rows;

  // A failure as the person reads it: a known text of the program in the page's language,
  // anything else as it came.
  function message(e) {
    return FAILURES.describe(errorText(e), t);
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
    Appearance: { theme: 'zinc', mode: 'system', skin: 'fluent' },
    Wallpaper: { directories: [], coveredBehavior: 1, defaultVideoPlayer: 2, keepWallpaper: false },
    Update: { uiUrl: '', uiAuto: true, uiActive: false, appUrl: '', appChannel: 'stable', appAutoDownload: true, mpvUrl: '' },
  };

  async function loadSection(key) {
    const r = await call('getConfig', key);
    const value = r.error || !r.data || typeof r.data !== 'object' ? null : r.data;
    const merged = Object.assign({}, SECTION_DEFAULTS[key], value || {});
    set({ config: Object.assign({}, state.config, { [key]: merged }) });
    return { error: r.error, data: merged };
  }

  // The notice about this session's desktop that the person has not closed yet: 'wayland' (no
  // wallpaper can be placed), 'other-desktop' (its icons hide where one plays), or null.
  function desktopNotice() {
    const d = state.desktopSession;
    if (!d) return null;
    const kind = d.wayland ? 'wayland' : d.otherDesktop ? 'other-desktop' : null;
    const closed = (state.config.General && state.config.General.dismissedNotices) || [];
    return kind && !closed.includes(kind) ? kind : null;
  }
  function dismissDesktopNotice(kind) {
    const closed = (state.config.General && state.config.General.dismissedNotices) || [];
    return saveSection('General', { dismissedNotices: closed.includes(kind) ? closed : closed.concat([kind]) });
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
    // Slot and title are worked out once a wallpaper, not once a comparison. A collator costs
    // milliseconds to make, in the first frame among others: none is made for nothing to compare.
    const keyed = list.map((w) => ({ w, slot: slot(w), title: titleOf(w) }));
    const cmp = keyed.length > 1 ? collator(state.lang).compare : null;
    if (cmp) keyed.sort((a, b) => {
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

  // The wallpapers that deleting `dir` takes along: those the library lists in it or below.
  function wallpapersUnder(dir) {
    const base = String(dir || '').replace(/[\\/]+$/, '');
    if (!base) return 0;
    return state.wallpapers.filter((w) => {
      const p = String(w.filePath || '');
      return p.startsWith(base + '/') || p.startsWith(base + '\\');
    }).length;
  }

  // A move or deletion the program followed into playlists and the calendar. A deletion that
  // took items away is kept for the interface to tell; either way the changed records are read again.
  function onReferencesChanged(p) {
    if (!p || typeof p !== 'object') return;
    const playlists = Array.isArray(p.playlists) ? p.playlists : [];
    const lost = (p.calendar && Array.isArray(p.calendar.lost)) ? p.calendar.lost : [];
    if (p.newPath === null && (playlists.some((x) => x.removed > 0) || lost.length)) {
      const known = state.wallpapers.find((w) => samePath(w.filePath, p.filePath));
      set({ referencesLost: {
        name: p.title || (known ? titleOf(known) : baseName(p.filePath)),
        playlists: playlists.filter((x) => x.removed > 0).map((x) => ({ title: x.title, empty: !!x.empty })),
        calendar: lost,
      } });
    }
    loadLibrary();
    if (state.calendar) loadCalendar();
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
  // Extensions of the kinds the library lists; anything else would be copied in and never shown.
  const IMPORTABLE = /\.(jpe?g|bmp|png|jfif|avif|gif|webp|mp4|flv|blv|avi|mov|webm|mkv|html?|playlist|group)$/i;
  // Image formats a person may take for supported ones: named as such, not as "no media".
  const UNSUPPORTED_IMAGE = /\.(svgz?|tiff?|heic|heif)$/i;
  function notImportable(name) {
    const text = String(name || '');
    if (IMPORTABLE.test(text)) return null;
    const other = UNSUPPORTED_IMAGE.exec(text);
    if (other) return { error: t('err_format_unsupported', { name: baseName(name), format: other[1].toUpperCase() }), data: null };
    return { error: t('err_not_media', { name: baseName(name) }), data: null };
  }

  async function importPath(path) {
    const refused = notImportable(path);
    if (refused) return refused;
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
    const refused = notImportable(file.name);
    if (refused) return refused;
    const buf = new Uint8Array(await file.arrayBuffer());
    const tmp = await call('uploadToTmp', file.name, toBase64(buf));
    if (tmp.error) return { error: errorText(tmp.error), data: null };
    return createFromTmp(tmp.data, file.name);
  }

  async function createFromTmp(fileUrl, name) {
    const title = String(name || '').replace(/\.[^.]*$/, '');
    const w = { fileUrl, coverUrl: null, meta: { title, description: '', wallpapers: [] }, setting: defaultSetting() };
    const r = await call('createWallpaperNew', w);
    // The program names the temporary copy; the person knows the file by its own name.
    if (r.error && /^文件内容不是/.test(errorText(r.error))) return { error: t('err_not_media_content', { name: baseName(name) }), data: null };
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

  // Only the answer to the latest request is shown (see ticket). A status the program built
  // before it had taken the person's last volume still carries the old one: the slider would jump
  // back, and a click where it jumped to would change nothing.
  let heldVolume = null;  // { volume, audioScreenIndex, asked }: statuses asked up to `asked` predate it
  async function refreshStatus() {
    const current = ticket('status');
    const asked = latest.status;
    const r = await call('getPlayingStatus');
    if (r.error || !r.data || !current()) return r;
    const held = heldVolume;
    if (held && asked > held.asked) heldVolume = null;
    set({ status: held && asked <= held.asked ? withVolume(r.data, held) : r.data });
    return r;
  }
  function withVolume(status, held) {
    return Object.assign({}, status, { volume: held.volume, audioScreenIndex: held.audioScreenIndex });
  }

  function playingOn(screenIndex) {
    const list = (state.status && state.status.wallpapers) || [];
    return list.find((w) => w.runningInfo && (w.runningInfo.screenIndexes || []).includes(screenIndex)) || null;
  }

  // How a screen shows its wallpaper: 'paused' by the person, 'covered' when a window covers it
  // and the covered-screen setting pauses it, else 'playing'; null when nothing plays there.
  function screenState(screenIndex) {
    const w = playingOn(screenIndex);
    if (!w) return null;
    if (w.runningInfo && w.runningInfo.isPaused) return 'paused';
    const covered = (state.status && state.status.coveredScreens) || [];
    const rule = state.config.Wallpaper && state.config.Wallpaper.coveredBehavior;
    if (covered.includes(screenIndex) && (rule === undefined || Number(rule) === 1)) return 'covered';
    return 'playing';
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
    const screen = screenIndex === undefined ? state.selectedScreen : screenIndex;
    const audio = screen >= -1 ? screen : state.status ? state.status.audioScreenIndex : undefined;
    // Held until the program has answered; every status asked before then is told this volume.
    const held = { volume: v, audioScreenIndex: audio, asked: Infinity };
    heldVolume = held;
    // Shown at once: the bar is drawn again from the status on every progress tick.
    if (state.status) set({ status: withVolume(state.status, held) });
    const r = await call('setVolume', v, screen);
    if (heldVolume === held) {
      if (r.error) heldVolume = null;
      else held.asked = latest.status || 0;
    }
    await refreshStatus();  // refused too: the program's own volume shows again
    return r.error ? { error: errorText(r.error), data: null } : r;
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
      // A position is a video's alone: an image or a page shows none.
      if (!item || typeOf(item) !== WallpaperType.Video) { if (state.progress) set({ progress: null }); }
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

  // A notice holds one entry (progress, its end, its leaving the table) or the whole table (a
  // submit): entries are merged by id. An entry that ended asks for the table, which no longer
  // lists the ones that have left it.
  function onDownloadStatus(p) {
    const items = (p && Array.isArray(p.items) ? p.items : []).filter((i) => i && typeof i.id === 'string');
    // Every event carries the whole list, as getDownloadStatus answers it.
    const before = new Map(state.downloads.map((d) => [d.id, d]));
    set({ downloads: items.slice().sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0)) });
    if (items.some((i) => i.isDownloadCompleted && !(before.get(i.id) || {}).isDownloadCompleted)) {
      loadLibrary();
      call('getDownloadHistory').then((h) => { if (!h.error && Array.isArray(h.data)) set({ history: h.data }); });
    }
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
    await loadAppUpdate();
  }

  async function loadAppUpdate() {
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
    const ds = await call('getDesktopSession');
    set({ version: v.data || '', desktopSession: ds.error ? null : ds.data });
    await Promise.all([library, loadScreens(), refreshStatus(), loadFolders('')]);
    hideLoading();
    listen('playing-status-changed', (p) => {
      if (p && Array.isArray(p.failed) && p.failed.length) set({ playFailed: p.failed });
      refreshStatus();
      // A calendar switch is announced this way too: its "now" follows.
      if (state.calendarNow) call('getCalendarNow').then((n) => { if (!n.error) set({ calendarNow: n.data }); });
    });
    listen('wallpaper-references-changed', onReferencesChanged);
    listen('download-status-changed', onDownloadStatus);
    listen('appearance-changed', async () => { await loadSection('Appearance'); await applyMode(state.config.Appearance.mode); });
    // The event says what the desktop now uses; asking again could race a second change.
    listen('system-theme-changed', async (p) => {
      if (state.config.Appearance.mode !== 'system') return;
      await applyMode(p && (p.mode === 'light' || p.mode === 'dark') ? p.mode : 'system');
    });
    listen('skins-changed', () => loadSkins());
    // Files made, removed or renamed on disk in a library folder (or the folders changed).
    // Only folders still listed under their parent are read again, parents first: one removed
    // on disk is dropped, never asked for.
    listen('library-changed', async () => {
      loadLibrary();
      const listed = new Set((await loadFolders('')).data);
      const open = Object.keys(state.folders).filter((d) => d).sort((a, b) => a.length - b.length);
      for (const d of open) {
        if (!listed.has(d)) continue;
        for (const k of (await loadFolders(d)).data) listed.add(k);
      }
    });
    listen('mpv-download-event', (p) => {
      set({ mpvProgress: p || null });
      if (p && (p.state === 'done' || p.state === 'error')) loadMpv();
    });
    // The download's progress is kept apart: the program's state answers no percentage.
    listen('app-update-event', (p) => {
      if (p && p.state === 'progress') { set({ appProgress: p }); return; }
      set({ appProgress: null });
      loadAppUpdate();
    });
    listen('ui-update-event', (p) => set({ uiProgress: p || null }));
    // The page does not reload on "refresh-page" (the skin asks the client not to); it reads the
    // library and the settings again instead, which keeps the view and its scroll position.
    listen('refresh-page', () => refresh());
    // A restore that ended before the listeners were in place announced itself unheard.
    refreshStatus();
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
        isDownloading: true, isDownloadCompleted: false, IsCanceled: false, reason: null, reasonCode: null }];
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
        { id: 'fluent', name: '云母 Fluent', version: '1.0.18', author: 'TirvaneMan', description: 'Windows 11 · Mica 云母质感 —— 左侧导航窗格、亚克力浮层、ContentDialog 与 Win11 开关', type: 'app', entry: 'index.html', builtin: false, valid: true, invalidReason: null },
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
      for (const d of db.downloads.slice()) {
        if (d.endedAt) {
          if (Date.now() - d.endedAt < 10000) continue;  // listed a while after its end, as in the program
          db.downloads = db.downloads.filter((x) => x !== d);
          emit('download-status-changed', { items: db.downloads.map(demoStatus) });
          continue;
        } else if (d.url && /missing/.test(d.url)) {
          // The demo's server knows no such file.
          demoEnd(d, 'HTTP status 404 Not Found for url (' + d.url + ')', 'http-status');
        } else if (d.percent < 99) {
          d.percent = Math.min(99, d.percent + 3);
          d.receivedBytes = Math.round(d.totalBytes * d.percent / 100);
        } else continue;
        emit('download-status-changed', { items: db.downloads.map(demoStatus) });
      }
    }

    function demoStatus(d) {
      const s = Object.assign({}, d);
      delete s.url; delete s.endedAt;
      return s;
    }
    function demoEnd(d, reason, reasonCode) {
      Object.assign(d, { isDownloading: false, IsCanceled: true, reason, reasonCode, endedAt: Date.now() });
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
      getDesktopSession: () => ok({ wayland: false, otherDesktop: false, otherDesktopProgram: '' }),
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
      getDownloadStatus: () => ok({ items: db.downloads.map(demoStatus) }),
      getDownloadHistory: () => ok(copy(db.history)),
      cancelDownloadWallpaper: (id) => {
        const d = db.downloads.find((x) => x.id === id && x.isDownloading);
        if (d) {
          demoEnd(d, 'canceled', 'canceled');
          emit('download-status-changed', { items: db.downloads.map(demoStatus) });
        }
        return ok();
      },
      clearDownloadHistory: () => { db.history = []; return ok(); },
      removeDownloadHistoryItem: (id) => { db.history = db.history.filter((h) => h.id !== id); return ok(); },
      downloadWallpaper: (coverUrl, url, meta) => {
        db.downloads.push({ id: meta.id, desc: meta.title, percent: 0, totalBytes: 0, receivedBytes: 0, isDownloading: true,
          isDownloadCompleted: false, IsCanceled: false, reason: null, reasonCode: null, url });
        emit('download-status-changed', { items: db.downloads.map(demoStatus) });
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
      appUpdateDownload: () => fail('请先检查更新'), appUpdateInstall: () => fail('没有已下载的更新'),
      uiUpdateApply: () => fail('未配置更新地址'),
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
    typeOf, typeKey, titleOf, keyOf, isPlaylist, playingItem, playingOn, screenState, parseRect, parentDir, baseName, samePath,
    defaultSetting, errorText, message, BACKEND_TEXTS, call, listen, start, refresh, hideLoading, fileDialog, folderDialog,
    loadSection, saveSection, applyLang, applyMode, desktopNotice, dismissDesktopNotice,
    loadLibrary, libraryRoots, loadFolders, loadLayout, saveLayout, visibleWallpapers, gridWindow, saveDetails, deleteWallpaper,
    moveWallpaper, createFolder, moveFolder, deleteFolder, wallpapersUnder, onReferencesChanged, importPath, importFile, importWebFolder, createPlaylist,
    loadScreens, refreshStatus, play, control, setVolume, seek, pollProgress, startProgress, stopProgress,
    loadDownloads, cancelDownload, clearHistory, removeHistoryItem, download, loadMpv, loadSkins, activateSkin,
    loadUpdates, loadAppUpdate, loadCalendar, validateCalendar, saveCalendar, loadPreview, emptyCalendar,
    meta: root.SKIN_META || { id: 'default', brand: 'TirvaneWallpaper', version: '', mode: 'light' },
    demo,
  };
})(typeof window !== 'undefined' ? window : globalThis);
