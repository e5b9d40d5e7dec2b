// The community pages still speak the old host-object bridge (window.chrome.webview.hostObjects
// with PascalCase methods). This script imitates it in documents of the trusted hub origins (the
// shim) and runs the relayed calls in documents that carry the framework's page internals (the
// receiver). Remote documents never call commands themselves.
(function () {
  'use strict';
  if (window.__WP_COMPAT__) return;
  window.__WP_COMPAT__ = true;

  const ALLOWED_ORIGINS = /*HUB_ORIGINS*/[];

  const internals = () => window.__TW__;
  const allowed = (origin) => ALLOWED_ORIGINS.indexOf(origin) >= 0;
  const docOrigin = () => {
    const o = location.origin;
    return o && o !== 'null' ? o : location.protocol + '//' + location.host;
  };
  const errorText = (e) => {
    if (e === undefined || e === null) return '';
    if (typeof e === 'string') return e;
    if (typeof e.message === 'string') return e.message;
    try { return JSON.stringify(e); } catch (x) { return String(e); }
  };

  // Argument conversions of the old bridge.
  const s = (v) => (v === undefined || v === null ? null : v);
  const p = (v) => {
    if (typeof v !== 'string') return v;
    try { return JSON.parse(v); } catch (e) { return v; }
  };
  const int10 = (v, fallback) => {
    const n = parseInt(v, 10);
    return Number.isNaN(n) ? fallback : n;
  };
  const float = (v) => {
    const n = parseFloat(v);
    return Number.isNaN(n) ? 0 : n;
  };

  const cmd = (command, build, json) => ({command, build, json: !!json});
  const JSON_TEXT = true, AS_IS = false;
  const TABLE = {
    GetConfig: cmd('get_config', (a) => ({key: a[0]}), JSON_TEXT),
    SetConfig: cmd('set_config', (a) => ({key: a[0], value: p(a[1])}), AS_IS),
    GetWallpapers: cmd('get_wallpapers', null, JSON_TEXT),
    GetScreens: cmd('get_screens', null, JSON_TEXT),
    GetPlayingStatus: cmd('get_playing_status', null, JSON_TEXT),
    ShowWallpaper: cmd('show_wallpaper', (a) => ({wallpaper: p(a[0])}), JSON_TEXT),
    PauseWallpaper: cmd('pause_wallpaper', (a) => ({screenIndex: s(a[0])}), AS_IS),
    ResumeWallpaper: cmd('resume_wallpaper', (a) => ({screenIndex: s(a[0])}), AS_IS),
    StopWallpaper: cmd('stop_wallpaper', (a) => ({screenIndex: s(a[0])}), AS_IS),
    PlayNextInPlaylist: cmd('play_next_in_playlist', (a) => ({wallpaper: p(a[0])}), AS_IS),
    PlayPrevInPlaylist: cmd('play_prev_in_playlist', (a) => ({wallpaper: p(a[0])}), AS_IS),
    SetVolume: cmd('set_volume', (a) => ({volume: int10(a[0], 0), screenIndex: int10(a[1], null)}), AS_IS),
    GetWallpaperTime: cmd('get_wallpaper_time', (a) => ({screenIndex: s(a[0])}), JSON_TEXT),
    SetProgress: cmd('set_progress', (a) => ({progress: float(a[0]), screenIndex: s(a[1])}), AS_IS),
    GetVersion: cmd('get_version', null, AS_IS),
    GetRealThemeMode: cmd('get_real_theme_mode', null, AS_IS),
    OpenUrl: cmd('open_url', (a) => ({url: a[0]}), AS_IS),
    Explore: cmd('explore', (a) => ({path: a[0]}), AS_IS),
    OpenLogFolder: cmd('open_log_folder', null, AS_IS),
    OpenStoreReview: cmd('open_store_review', (a) => ({defaultUrl: a[0]}), JSON_TEXT),
    UploadToTmp: cmd('upload_to_tmp', (a) => ({fileName: a[0], content: a[1]}), AS_IS),
    CreateWallpaperNew: cmd('create_wallpaper_new', (a) => ({wallpaper: p(a[0])}), JSON_TEXT),
    UpdateWallpaperNew: cmd('update_wallpaper_new', (a) => ({wallpaper: p(a[0]), oldFileUrl: a[1]}), JSON_TEXT),
    UpdateWallpaper: {fixed: true},
    DeleteWallpaper: cmd('delete_wallpaper', (a) => ({wallpaper: p(a[0])}), JSON_TEXT),
    SetWallpaperSetting: cmd('set_wallpaper_setting', (a) => ({setting: p(a[0]), wallpaper: p(a[1])}), JSON_TEXT),
    DownloadWallpaper: cmd('download_wallpaper',
      (a) => ({coverUrl: a[0] === undefined || a[0] === null || a[0] === '' ? null : a[0], wallpaperUrl: a[1], meta: p(a[2])}),
      JSON_TEXT),
    CancelDownloadWallpaper: cmd('cancel_download_wallpaper', (a) => ({id: a[0]}), JSON_TEXT),
    GetDownloadItemStatus: cmd('get_download_item_status', (a) => ({id: a[0]}), JSON_TEXT),
    GetDonwloadStatus: cmd('get_download_status', null, JSON_TEXT),
    GetDownloadStatus: cmd('get_download_status', null, JSON_TEXT),
    ShowShell: cmd('show_shell', (a) => ({path: s(a[0])}), AS_IS),
    ShowFolderDialog: cmd('show_folder_dialog', null, AS_IS),
    HideLoading: cmd('hide_loading', null, AS_IS),
    CloseWindow: cmd('close_window', null, AS_IS),
  };
  try {
    Object.defineProperty(window, '__WP_METHOD_TABLE__', {value: TABLE, configurable: false, enumerable: false});
  } catch (e) { /* a second copy keeps the first table */ }

  function runCall(method, args) {
    const entry = Object.prototype.hasOwnProperty.call(TABLE, method) ? TABLE[method] : null;
    if (!entry) return Promise.reject(new Error('WP compat: unknown method ' + method));
    if ('fixed' in entry) return Promise.resolve(entry.fixed);
    const tw = internals();
    if (!tw) return Promise.reject(new Error('WP compat: no page internals'));
    const a = Array.isArray(args) ? args : [];
    let call;
    try { call = tw.invoke(entry.command, entry.build ? entry.build(a) : {}); } catch (e) { return Promise.reject(e); }
    return Promise.resolve(call).then((r) => (entry.json ? JSON.stringify(r === undefined ? null : r) : r));
  }

  // ---- receiver ---------------------------------------------------------------------------
  function currentLabel(withWindow) {
    try {
      const m = internals().metadata;
      const web = m && m.currentWebview && m.currentWebview.label;
      if (web) return web;
      if (withWindow && m && m.currentWindow && m.currentWindow.label) return m.currentWindow.label;
    } catch (e) { /* no metadata */ }
    return '';
  }

  function forward(name, payload) {
    const msg = {__wpRelay: 3, name, detail: payload === undefined ? 'null' : JSON.stringify(payload)};
    try { window.dispatchEvent(new MessageEvent('message', {data: msg, origin: docOrigin()})); } catch (e) { /* ignored */ }
    // Each child frame gets the event only when it shows one of the trusted origins.
    for (let i = 0; i < window.frames.length; i++) {
      for (const origin of ALLOWED_ORIGINS) {
        try { window.frames[i].postMessage(msg, origin); } catch (e) { /* ignored */ }
      }
    }
    try {
      Promise.resolve(internals().emitTo('community', '__wp_forward', {name, detail: msg.detail})).catch(() => {});
    } catch (e) { /* ignored */ }
  }

  function listenTo(event, handler) {
    const tw = internals();
    try { Promise.resolve(tw.listen(event, handler)).catch(() => {}); } catch (e) { /* ignored */ }
  }

  function installReceiver() {
    if (window.__WP_RECEIVER__) return;
    if (!internals()) {
      setTimeout(installReceiver, 100);
      return;
    }
    window.__WP_RECEIVER__ = true;
    // The community view gets its events forwarded from the main window; a forwarder of its
    // own would deliver each one twice.
    if (currentLabel(false) === 'community') return;

    window.addEventListener('message', (ev) => {
      const d = ev.data;
      if (!d || typeof d !== 'object' || d.__wpRelay !== 1) return;
      if (!allowed(ev.origin)) return;
      const source = ev.source, origin = ev.origin, id = d.id;
      const answer = (msg) => { try { source.postMessage(msg, origin); } catch (e) { /* ignored */ } };
      runCall(String(d.method), d.args).then(
        (data) => answer({__wpRelay: 2, id, ok: true, data}),
        (e) => answer({__wpRelay: 2, id, ok: false, error: errorText(e)}));
    });

    listenTo('refresh-page', () => forward('RefreshPageEvent', undefined));
    listenTo('download-status-changed', (e) => forward('DownloadStatusChangedEvent', e && e.payload));

    if (currentLabel(true) === 'main') {
      listenTo('__wp_bridge_call', (e) => {
        // Only the community view's hub documents may run calls through the main page.
        if (!e || e.source !== 'community' || !allowed(e.origin)) return;
        const d = e.payload;
        if (!d || typeof d !== 'object' || !d.method) return;
        const reply = (msg) => {
          try { Promise.resolve(internals().emitTo('community', '__wp_bridge_result', msg)).catch(() => {}); } catch (x) { /* ignored */ }
        };
        runCall(String(d.method), d.args).then(
          (data) => reply({id: d.id, ok: true, data}),
          (err) => reply({id: d.id, ok: false, error: errorText(err)}));
      });
    }
  }

  // ---- shim -------------------------------------------------------------------------------
  function installShim() {
    if (window.__WP_SHIM__) return;
    window.__WP_SHIM__ = true;
    const isTop = window.parent === window;
    const listeners = new Map();
    const pending = new Map();
    let seq = 0;
    let topTimer = null;

    function settle(id, ok, data, error) {
      const req = pending.get(id);
      if (!req) return;
      pending.delete(id);
      clearTimeout(req.timer);
      if (ok) req.resolve(data);
      else req.reject(new Error(error ? String(error) : 'relay error'));
    }
    function fire(name, detail) {
      const list = listeners.get(name);
      if (!list) return;
      for (const cb of list.slice()) {
        try { cb({detail, data: detail}); } catch (e) { /* a listener's failure is its own */ }
      }
    }
    function installTopBridge() {
      if (window.__WP_TOP_BRIDGE__) return;
      const tw = internals();
      if (!tw) {
        if (!topTimer) topTimer = setTimeout(() => { topTimer = null; installTopBridge(); }, 100);
        return;
      }
      window.__WP_TOP_BRIDGE__ = true;
      listenTo('__wp_bridge_result', (e) => {
        if (!e || e.source !== 'main') return;
        const d = e.payload || {};
        settle(d.id, !!d.ok, d.data, d.error);
      });
      listenTo('__wp_forward', (e) => {
        const d = (e && e.payload) || {};
        fire(d.name, d.detail);
      });
    }
    function relay(method, args) {
      return new Promise((resolve, reject) => {
        const id = ++seq;
        const drop = (e) => {
          const req = pending.get(id);
          if (!req) return;
          pending.delete(id);
          clearTimeout(req.timer);
          reject(e instanceof Error ? e : new Error(errorText(e)));
        };
        const timer = setTimeout(() => drop(new Error('WP compat: relay timeout for ' + method)), 60000);
        pending.set(id, {resolve, reject, timer});
        const tw = internals();
        if (isTop && tw) {
          installTopBridge();
          try {
            Promise.resolve(tw.emitTo('main', '__wp_bridge_call', {id, method, args})).catch(drop);
          } catch (e) {
            drop(e);
          }
        } else {
          try { window.parent.postMessage({__wpRelay: 1, id, method, args}, '*'); } catch (e) { /* times out */ }
        }
      });
    }

    window.addEventListener('message', (ev) => {
      const d = ev.data;
      if (!d || typeof d !== 'object') return;
      // Answers and events come from the parent's receiver or from this document itself.
      if (ev.source !== null && ev.source !== window && ev.source !== window.parent) return;
      if (d.__wpRelay === 2) settle(d.id, !!d.ok, d.data, d.error);
      else if (d.__wpRelay === 3) fire(d.name, d.detail);
    });
    if (isTop) installTopBridge();

    function addListener(name, cb) {
      if (typeof cb !== 'function') return;
      if (!listeners.has(name)) listeners.set(name, []);
      listeners.get(name).push(cb);
    }
    function removeListener(name, cb) {
      const list = listeners.get(name);
      if (!list) return;
      const at = list.indexOf(cb);
      if (at >= 0) list.splice(at, 1);
    }
    const bridge = new Proxy({}, {
      get(target, prop) {
        if (prop === 'addEventListener') return addListener;
        if (prop === 'removeEventListener') return removeListener;
        if (typeof prop === 'string' && /^[A-Z]/.test(prop)) return (...args) => relay(prop, args);
        return undefined;
      },
    });
    const pair = {api: bridge, shell: bridge};
    try {
      if (!window.chrome) window.chrome = {};
      if (!window.chrome.webview) window.chrome.webview = {};
      window.chrome.webview.hostObjects = pair;
    } catch (e) { /* replaced below */ }
    let ok = false;
    try { ok = window.chrome.webview.hostObjects.api === bridge; } catch (e) { ok = false; }
    if (!ok) {
      try {
        Object.defineProperty(window, 'chrome', {value: {webview: {hostObjects: pair}}, writable: true, configurable: true});
      } catch (e) { /* the shim stays out */ }
    }

    if (!isTop) {
      const postTitle = () => {
        try { window.parent.postMessage({__wpRelay: 4, title: document.title}, '*'); } catch (e) { /* ignored */ }
      };
      const watchTitle = () => {
        postTitle();
        if (document.head) new MutationObserver(postTitle).observe(document.head, {childList: true, subtree: true, characterData: true});
      };
      if (document.readyState === 'complete') watchTitle();
      else window.addEventListener('load', watchTitle);
      window.addEventListener('keydown', (e) => {
        if (e.key === 'Escape' && !e.defaultPrevented) {
          try { window.parent.postMessage({__wpRelay: 5, key: 'Escape'}, '*'); } catch (x) { /* ignored */ }
        }
      });
    }
  }

  // ---- set-up -----------------------------------------------------------------------------
  if (internals()) installReceiver();
  if (allowed(docOrigin())) installShim();
  if (window.top === window && !window.__WP_RECEIVER__) {
    if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', installReceiver);
    else installReceiver();
  }
})();
