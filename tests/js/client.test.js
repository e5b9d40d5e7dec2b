// The page client script against a fake page bridge: replies, failure values, the departures
// from the naming rule, the fallbacks of a plain browser, events and the automatic reload.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

// Values made inside the page's realm compare by their JSON form.
const plain = (x) => (x === undefined ? undefined : JSON.parse(JSON.stringify(x)));
const eq = (actual, expected, message) => assert.deepStrictEqual(plain(actual), plain(expected), message);

const source = fs.readFileSync(path.join(__dirname, '../../ui/sdk/client.js'), 'utf8');

// A page: a window with (or without) the bridge, a console that records errors, and a
// location whose reloads are counted. `answers` maps a command to a value or to {reject: x}.
function page({bridge = true, answers = {}, config} = {}) {
  const calls = [];
  const listeners = [];
  const errors = [];
  const opened = [];
  const win = {
    location: {reloads: 0, reload() { this.reloads++; }},
    open: (url, target) => opened.push([url, target]),
  };
  if (config) win.WallpaperClientConfig = config;
  if (bridge) {
    win.__TW__ = {
      invoke: async (cmd, args) => {
        calls.push({cmd, args: JSON.parse(JSON.stringify(args))});
        const a = Object.prototype.hasOwnProperty.call(answers, cmd) ? answers[cmd] : null;
        if (a && typeof a === 'object' && 'reject' in a) throw a.reject;
        return a;
      },
      listen: async (event, handler) => {
        const entry = {event, handler, stopped: false};
        listeners.push(entry);
        return () => { entry.stopped = true; };
      },
      window: {
        minimize: async () => 'minimized',
        toggleMaximize: async () => 'toggled',
        close: () => Promise.reject('window main not found'),
        startDragging: async () => 'dragging',
      },
    };
  }
  const context = vm.createContext({window: win, console: {error: (e) => errors.push(e), log() {}}, Promise});
  vm.runInContext(source, context);
  const fire = (event, payload) => {
    for (const l of listeners) if (l.event === event && !l.stopped) l.handler({event, id: 1, payload});
  };
  return {client: win.WallpaperClient, calls, listeners, errors, opened, win, fire};
}

const settle = () => new Promise((r) => setImmediate(r));

test('value and action methods answer {error, data} with the argument objects of the table', async () => {
  const p = page({answers: {get_version: '4.0.1-alpha.4', get_wallpapers: [{fileUrl: 'u'}], set_volume: null}});
  const {api} = p.client;
  eq(await api.getVersion(), {error: null, data: '4.0.1-alpha.4'});
  eq(await api.getWallpapers(), {error: null, data: [{fileUrl: 'u'}]});
  eq(await api.setVolume(40, 1), {error: null, data: null});
  eq(await api.setProgress(30), {error: null, data: null});
  await api.setWallpaperSetting({fit: 4}, {fileUrl: 'w'});
  await api.downloadWallpaper('c', 'w', {title: 't'});
  await api.updateWallpaperNew({fileUrl: 'n'}, 'old');
  await api.uploadToTmp('a b.png', 'QUJD');
  await api.getWallpaperTime(0);
  const sent = Object.fromEntries(p.calls.map((c) => [c.cmd, c.args]));
  eq(sent.set_volume, {volume: 40, screenIndex: 1});
  eq(sent.set_progress, {progress: 30}, 'a missing parameter is left out');
  eq(sent.set_wallpaper_setting, {setting: {fit: 4}, wallpaper: {fileUrl: 'w'}});
  eq(sent.download_wallpaper, {coverUrl: 'c', wallpaperUrl: 'w', meta: {title: 't'}});
  eq(sent.update_wallpaper_new, {wallpaper: {fileUrl: 'n'}, oldFileUrl: 'old'});
  eq(sent.upload_to_tmp, {fileName: 'a b.png', content: 'QUJD'});
  eq(sent.get_wallpaper_time, {screenIndex: 0});
  assert.equal(p.errors.length, 0);
});

test('departures from the naming rule', async () => {
  const p = page({answers: {validate_calendar: null, ui_update_versions: undefined, get_download_item_status: undefined}});
  const {api, shell} = p.client;
  await api.createWallpaperFolder({entry: 'web-1/index.html', title: 'T', other: 1});
  await api.setCommunityWebview({visible: true, x: 1, y: 2, width: 3, height: 4});
  await api.saveCalendar({enabled: true});
  eq(await api.validateCalendar({enabled: false}), {error: null, data: []});
  eq(await api.uiUpdateVersions(), {error: null, data: []});
  eq(await api.getDownloadItemStatus('x'), {error: null, data: null});
  await shell.showFileDialog(['mp4', 'webm'], 'Pick');
  await shell.showFileDialog();
  await api.uiUpdateCheck();
  await api.uiUpdateApply('https://u');
  await api.appUpdateDownload();
  await api.playNextInPlaylist(2);
  await api.playPrevInPlaylist();
  const args = p.calls.map((c) => [c.cmd, c.args]);
  eq(args, [
    ['create_web_wallpaper_folder', {entry: 'web-1/index.html', title: 'T', setting: null}],
    ['set_community_webview', {visible: true, x: 1, y: 2, width: 3, height: 4, url: null}],
    ['save_calendar', {doc: {doc: {enabled: true}}}],
    ['validate_calendar', {doc: {doc: {enabled: false}}}],
    ['ui_update_versions', {}],
    ['get_download_item_status', {id: 'x'}],
    ['show_file_dialog', {title: 'Pick', filters: ['mp4', 'webm']}],
    ['show_file_dialog', {title: null, filters: null}],
    ['ui_update_check', {url: null}],
    ['ui_update_apply', {url: 'https://u'}],
    ['app_update_download', {info: null}],
    ['play_next_in_playlist', {screenIndex: 2}],
    ['play_prev_in_playlist', {}],
  ]);
});

test('a rejected call answers the error and the failure value, and logs it', async () => {
  const reject = {reject: 'boom'};
  const failures = {
    showWallpaper: false, createWallpaperNew: false, createWallpaperFolder: false, updateWallpaperNew: false,
    deleteWallpaper: false, saveFolderLayout: false, deleteFolder: false, setWallpaperSetting: false,
    downloadWallpaper: false, setActiveSkin: false, listFolders: [], validateCalendar: [], uiUpdateVersions: [],
    getFolderLayout: {}, getWallpapers: null, getConfig: null, moveFolder: null, setVolume: null, explore: null,
    getVersion: null,
  };
  const answers = new Proxy({}, {has: () => true, get: () => reject, getOwnPropertyDescriptor: () => ({value: reject, configurable: true, enumerable: true})});
  const p = page({answers});
  for (const [method, data] of Object.entries(failures)) {
    const r = await p.client.api[method]();
    eq(r, {error: 'boom', data}, method);
  }
  assert.equal(p.errors.length, Object.keys(failures).length);
  // Two failures never share one object.
  const a = await p.client.api.getFolderLayout('/x');
  const b = await p.client.api.getFolderLayout('/x');
  assert.notEqual(a.data, b.data);
  eq(await p.client.shell.showFolderDialog(), {error: 'boom', data: null});
  assert.equal(await p.client.api.getRealThemeMode(), 'system');
  const notFound = page({answers: {open_community_window: {reject: 'Command open_community_window not found'}}});
  eq(await notFound.client.api.openCommunityWindow('https://x'),
    {error: 'Command open_community_window not found', data: null});
});

test('in a plain browser nothing is called and the fallbacks answer', async () => {
  const p = page({bridge: false});
  const {api, shell} = p.client;
  assert.equal(api.isRunningInClient(), false);
  assert.equal(shell.isRunningInClient(), false);
  eq(await api.getVersion(), {error: null, data: 'browser'});
  eq(await api.getWallpapers(), {error: 'no client', data: null});
  eq(await api.setVolume(3), {error: 'no client', data: null});
  assert.equal(await api.getRealThemeMode(), 'system');
  for (const m of ['createWallpaperNew', 'createWallpaperFolder', 'updateWallpaperNew', 'deleteWallpaper',
    'setWallpaperSetting']) eq(await api[m]({}), {error: null, data: true}, m);
  eq(await api.downloadWallpaper('c', 'w', {}), {error: null, data: false});
  eq(await api.setCommunityWebview({}), {error: null, data: null});
  eq(await api.saveCalendar({}), {error: null, data: null});
  eq(await api.validateCalendar({}), {error: null, data: []});
  eq(await api.uiUpdateVersions(), {error: null, data: []});
  eq(await api.openUrl('https://a'), {error: null, data: null});
  eq(await api.openStoreReview('https://b'), {error: null, data: true});
  eq(await api.openCommunityWindow('https://c'), {error: null, data: null});
  eq(p.opened, [['https://a', '_blank'], ['https://b', '_blank'], ['https://c', '_blank']]);
  assert.equal(shell.hideLoading(), undefined);
  await assert.rejects(p.client.on('x', () => {}), 'on needs the bridge');
  await api.initEvents();
  eq(api.unlisteners, []);
});

test('hideLoading is not awaited and logs a failure', async () => {
  const p = page({answers: {hide_loading: {reject: 'no splash'}}});
  assert.equal(p.client.shell.hideLoading(), undefined);
  await settle();
  eq(p.calls, [{cmd: 'hide_loading', args: {}}]);
  eq(p.errors, ['no splash']);
});

test('refresh-page reloads the page unless skipAutoRefresh is set', async () => {
  const p = page();
  await settle();
  p.fire('refresh-page', null);
  assert.equal(p.win.location.reloads, 1);
  eq(p.client.api.unlisteners, [], 'the load-time subscription is not kept');
  await p.client.api.initEvents();
  assert.equal(p.client.api.unlisteners.length, 1);

  const skip = page({config: {skipAutoRefresh: true}});
  await settle();
  const heard = [];
  await skip.client.on('refresh-page', (payload) => heard.push(payload));
  const records = [];
  await skip.client.api.onRefreshPage((e) => records.push(e));
  await skip.client.api.initEvents();
  skip.fire('refresh-page', {why: 'skin'});
  assert.equal(skip.win.location.reloads, 0);
  eq(heard, [{why: 'skin'}], 'on still hears it');
  assert.equal(records[0].event, 'refresh-page', 'onRefreshPage gets the whole record');
  assert.equal(skip.client.api.unlisteners.length, 1, 'initEvents keeps nothing when skipping');
});

test('event helpers pass payloads and keep their stop functions', async () => {
  const p = page();
  const got = [];
  await p.client.api.onMpvDownloadEvent((x) => got.push(['mpv', x]));
  await p.client.api.onUiUpdateEvent((x) => got.push(['ui', x]));
  await p.client.api.onAppUpdateEvent((x) => got.push(['app', x]));
  p.fire('mpv-download-event', 1);
  p.fire('ui-update-event', 2);
  p.fire('app-update-event', 3);
  eq(got, [['mpv', 1], ['ui', 2], ['app', 3]]);
  assert.equal(p.client.api.unlisteners.length, 3);
  p.client.api.unlisteners.forEach((stop) => stop());
  p.fire('mpv-download-event', 4);
  assert.equal(got.length, 3);
  const stop = await p.client.on('playing-status-changed', (x) => got.push(['status', x]));
  p.fire('playing-status-changed', null);
  eq(got[3], ['status', null]);
  assert.equal(typeof stop, 'function');
});

test('window operations hand back the framework promise', async () => {
  const {win} = page().client;
  assert.equal(await win.minimize(), 'minimized');
  assert.equal(await win.toggleMaximize(), 'toggled');
  assert.equal(await win.startDragging(), 'dragging');
  await assert.rejects(win.close(), (e) => e === 'window main not found');
});

test('types: two-way enums, fresh default settings and the helpers', () => {
  const {types} = page().client;
  assert.equal(types.WallpaperType.Video, 3);
  assert.equal(types.WallpaperType[3], 'Video');
  assert.equal(types.VideoPlayer.Libmpv_Player, 3);
  assert.equal(types.Fit[4], 'Fill');
  assert.equal(types.WallpaperCoveredBehavior.Stop, 2);
  assert.equal(types.PlayMode[2], 'Timer');
  const a = types.defaultSetting(), b = types.defaultSetting();
  assert.notEqual(a, b);
  eq(a, {enableMouseEvent: true, hardwareDecoding: true, isPanScan: true, videoPlayer: 0, playMode: 0,
    fit: 4, keepWallpaper: true});
  const fileTypes = [['/x/A.MP4', 'video'], ['a.webp', 'animated'], ['noext', null], ['', null], [undefined, null],
    ['x.jpeg', 'img'], ['p.html', 'web'], ['a.exe', 'app'], ['l.playlist', 'playlist'], ['l.group', null],
    ['.mkv', 'video']];
  for (const [p, t] of fileTypes) assert.equal(types.getFileType(p), t, String(p));
  const items = [{fileUrl: 'a'}, {fileUrl: 'b'}, {fileUrl: 'c'}];
  const list = {fileUrl: 'l', meta: {type: 6, playIndex: 5, wallpapers: items}};
  assert.equal(types.findPlayingWallpaper(list), items[2]);
  assert.equal(types.findPlayingWallpaper({meta: {type: 6, wallpapers: []}}).meta.type, 6);
  assert.equal(types.isSame(list, {fileUrl: 'b'}), true);
  assert.equal(types.isSame({fileUrl: 'x'}, {fileUrl: 'x'}), true);
  assert.equal(types.isSame({}, {fileUrl: 'x'}), false);
  assert.equal(types.findWallpaperByFileUrl(list, 'c'), items[2]);
  assert.equal(types.findWallpaperByFileUrl(list, 'l'), list);
  assert.equal(types.findWallpaperByFileUrl({fileUrl: 'x'}, 'y'), null);
  assert.equal(types.isPlaylist({type: 6}), true);
  const i18n = {local: {wallpaper_type_video: 'Video', wallpaper_type_animated_img: 'GIF'}};
  assert.equal(types.getWallpaperTypeString(i18n, 3), 'Video');
  assert.equal(types.getWallpaperTypeString(i18n, 2), 'GIF');
  assert.equal(types.getWallpaperTypeString(i18n, 5), '');
  assert.throws(() => { 'use strict'; types.WallpaperType.Video = 9; });
});

// The author's guide's own skeleton, opened from disk in real Chromium: "/_sdk/client.js" is
// then file:///_sdk/client.js and loads nothing, and a page that does load the client has no
// bridge. Both must run the demo mode without an exception.
const guide = fs.readFileSync(path.join(__dirname, '../../ui/sdk/skin-guide.md'), 'utf8');
function guideBlock(lang, start) {
  const fence = '```' + lang + '\n';
  for (let at = guide.indexOf(fence); at >= 0; at = guide.indexOf(fence, at + 1)) {
    const body = at + fence.length;
    if (guide.startsWith(start, body)) return guide.slice(body, guide.indexOf('```', body));
  }
  throw new Error('the guide has no ' + lang + ' block starting with ' + start);
}

// The guide's lists of what each {error, data} call answers outside the program and on failure,
// against what the client really answers for every such method.
test('the guide names every call whose answer outside the program or on failure is not the plain one', async () => {
  const lines = guide.split('\n');
  const from = lines.findIndex((l) => l.startsWith('- Outside the program'));
  assert.ok(from >= 0, 'the guide has the outside list');
  const exceptions = [];
  for (let i = from + 1; i < lines.length && lines[i].startsWith('  - '); i++) exceptions.push(lines[i]);
  assert.ok(exceptions.length >= 4, 'the outside list has its exceptions');
  const named = (text, m) => text.includes('`' + m + '`') || text.includes('`' + m + '(');
  const failureLine = lines.find((l) => l.startsWith('- On failure `data` is'));
  assert.ok(failureLine, 'the guide has the failure line');
  const failureLists = Object.fromEntries(failureLine.split(';').map((part) => {
    const m = part.match(/(false|`\[\]`|`\{\}`|null) for (.*)/);
    return [m[1].replace(/`/g, ''), m[2]];
  }));
  assert.equal(failureLists.null.trim().replace(/\.$/, ''), 'the rest');
  const word = (data) => (data === null ? 'null' : Array.isArray(data) && data.length === 0 ? '[]' : JSON.stringify(data));

  const outside = page({bridge: false}).client.api;
  const failing = page();
  failing.win.__TW__.invoke = async () => { throw 'boom'; };
  const notReplies = ['getRealThemeMode', 'initEvents', 'isRunningInClient', 'onRefreshPage', 'onMpvDownloadEvent',
    'onUiUpdateEvent', 'onAppUpdateEvent'];
  const methods = Object.keys(outside).filter((m) => typeof outside[m] === 'function' && !notReplies.includes(m));
  assert.ok(methods.length > 60, 'every api method is looked at');
  for (const m of methods) {
    const r = plain(await outside[m]());
    const where = exceptions.filter((l) => named(l, m));
    if (r.error === 'no client') {
      eq(r.data, null, m);
      eq(where, [], `${m} answers "no client" outside, the guide lists it as an exception`);
    } else {
      assert.equal(r.error, null, m);
      assert.equal(where.length, 1, `${m} answers data ${word(r.data)} outside: the guide names it once`);
      const value = where[0].slice(where[0].lastIndexOf(': `data` ') + ': `data` '.length).replace(/;$|\.$/, '');
      assert.equal(value.replace(/`/g, ''), word(r.data), `${m} outside`);
    }
    const f = plain(await failing.client.api[m]());
    assert.equal(f.error, 'boom', m);
    for (const [value, list] of Object.entries(failureLists)) {
      if (value === 'null') continue;
      assert.equal(named(list, m), word(f.data) === value, `${m} gives ${word(f.data)} on failure; the guide's ${value} list`);
    }
  }
  for (const m of ['createFolder', 'deleteFolder', 'moveFolder', 'setConfig', 'setActiveSkin', 'setVolume'])
    assert.ok(named(lines[from], m), `the outside line names ${m} among the "no client" calls`);
});

test('the guide skeleton and the client run their demo mode from file:// in Chromium', async () => {
  const {execFileSync} = require('node:child_process');
  const os = require('node:os');
  const {Browser} = await import('./support/browser.mjs');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-skin-disk-'));
  const html = guideBlock('html', '<!doctype html>');
  const files = {
    'skin.json': guideBlock('json', '{'), 'index.html': html, 'style.css': guideBlock('css', 'body'),
    'app.js': guideBlock('js', '(async function'), 'client.js': source,
    // The same page with a copy of the client beside it.
    'with-client.html': html.replace('"/_sdk/client.js"', '"client.js"'),
  };
  assert.notEqual(files['with-client.html'], html);
  for (const [name, text] of Object.entries(files)) fs.writeFileSync(path.join(dir, name), text);
  const b = await Browser.launch({width: 900, height: 600});
  try {
    // A real pointer click on the X server, at the centre of the element.
    const click = async (selector) => {
      const at = await b.waitFor(`(() => { const e = document.querySelector(${JSON.stringify(selector)});
        if (!e) return null; const r = e.getBoundingClientRect();
        return {x: Math.round(window.screenX + r.left + r.width / 2),
                y: Math.round(window.screenY + window.outerHeight - window.innerHeight + r.top + r.height / 2)}; })()`);
      execFileSync('xdotool', ['mousemove', String(at.x), String(at.y), 'click', '1'],
        {env: Object.assign({}, process.env, {DISPLAY: b.display})});
    };
    const pages = [['index.html', 'undefined'], ['with-client.html', 'object']];
    for (const [page, client] of pages) {
      b.errors.length = 0;
      await b.navigate('file://' + path.join(dir, page));
      await b.waitFor('document.body.dataset.count === "1"');
      assert.equal(await b.eval('typeof window.WallpaperClient'), client, page);
      assert.equal(await b.eval('document.getElementById("status").textContent'), 'demo mode', page);
      assert.match(await b.eval('document.getElementById("list").textContent'), /^Demo wallpaper/, page);
      // A click that reaches a loaded browser before it takes input is lost: pressed again.
      for (let tries = 1; ; tries++) {
        await click('#list button');
        try {
          await b.waitFor('document.getElementById("status").textContent === "demo mode: screen 0"', 5000);
          break;
        } catch (e) {
          if (tries >= 6) throw e;
        }
      }
      b.screenshot(path.join(dir, page + '.png'));
      const unexpected = b.errors.filter((e) => !(page === 'index.html' && e.includes('file:///_sdk/client.js')));
      assert.deepEqual(unexpected, [], page);
    }
    // The client's plain-browser answers in the real browser.
    const answers = await b.eval(`(async () => {
      const c = window.WallpaperClient;
      const win = await c.win.close().then(() => 'resolved', (e) => e);
      return JSON.stringify([await c.api.getVersion(), await c.api.getWallpapers(), await c.api.getRealThemeMode(),
        c.shell.hideLoading(), await c.api.initEvents(), win]);
    })()`);
    eq(JSON.parse(answers), [{error: null, data: 'browser'}, {error: 'no client', data: null}, 'system', null, null,
      'no client']);
    assert.deepEqual(b.errors, []);
    if (process.env.TW_KEEP_SCREENSHOTS) for (const page of ['index.html', 'with-client.html'])
      fs.copyFileSync(path.join(dir, page + '.png'), path.join(process.env.TW_KEEP_SCREENSHOTS, 'skin-disk-' + page + '.png'));
  } finally {
    await b.close();
    fs.rmSync(dir, {recursive: true, force: true});
  }
});
