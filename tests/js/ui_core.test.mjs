// The skin engine (ui/skins/fluent/assets/core.js) in a fake window: texts, state, the three ways
// of calling the program and the demo back end.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import vm from 'node:vm';
import { fileURLToPath } from 'node:url';
import { dirname, join } from 'node:path';

const here = dirname(fileURLToPath(import.meta.url));
const assets = join(here, '..', '..', 'ui', 'skins', 'fluent', 'assets');
const coreSrc = readFileSync(join(assets, 'core.js'), 'utf8');
const errorsSrc = readFileSync(join(assets, 'errors.js'), 'utf8');
// Every language file of the folder (the list of languages aside), English first, loaded after
// the list and before the engine as the pages do.
const listSrc = readFileSync(join(assets, 'i18n', 'languages.js'), 'utf8');
const langCodes = readdirSync(join(assets, 'i18n')).filter((f) => f.endsWith('.js') && f !== 'languages.js')
  .map((f) => f.slice(0, -3)).sort((a, b) => (a === 'en' ? -1 : b === 'en' ? 1 : a.localeCompare(b)));
const langSrcs = langCodes.map((c) => readFileSync(join(assets, 'i18n', c + '.js'), 'utf8'));
const appSrc = readFileSync(join(assets, 'app.js'), 'utf8');

// Values made in the page's realm, compared as plain data.
const plain = (v) => JSON.parse(JSON.stringify(v));

// A fresh window with the engine loaded; timers are recorded, never run.
function load(extra = {}, langs = langSrcs) {
  const win = {
    console: { log() {}, warn() {}, error() {} },
    Promise, JSON, Math, Date, Intl, URLSearchParams, Uint8Array, Object, Array, String, Number, Set, Map, isNaN,
    encodeURIComponent, decodeURIComponent,
    btoa: (s) => Buffer.from(s, 'binary').toString('base64'),
    setInterval: () => 0, clearInterval: () => {}, setTimeout, clearTimeout,
    location: { search: '' },
    navigator: { language: 'en-US' },
  };
  Object.assign(win, extra);
  win.window = win;
  vm.createContext(win);
  vm.runInContext(listSrc, win);
  for (const src of langs) vm.runInContext(src, win);
  vm.runInContext(errorsSrc, win);
  vm.runInContext(coreSrc, win);
  return win.TwCore;
}

// A page client double: every api method records its call and answers from `answers`.
function fakeClient(answers = {}, calls = []) {
  const api = new Proxy({}, {
    get(_, name) {
      if (name === 'isRunningInClient') return () => true;
      if (name === 'getRealThemeMode') return async () => 'dark';
      return async (...args) => {
        calls.push([name, args]);
        const a = answers[name];
        if (typeof a === 'function') return a(...args);
        if (a !== undefined) return a;
        return { error: null, data: null };
      };
    },
  });
  let hidden = 0;
  return {
    calls,
    hidden: () => hidden,
    client: { api, shell: { hideLoading: () => { hidden++; }, isRunningInClient: () => true }, on: async () => () => {} },
  };
}

test('every language file is listed, every listed language has its file and exactly the English keys', () => {
  const C = load();
  const en = Object.keys(C.TEXTS.en).sort();
  assert.ok(langCodes.length >= 9 && langCodes[0] === 'en');
  assert.deepEqual(plain(C.LANGS.map((l) => l.code).sort()), [...langCodes].sort(), 'languages.js lists the files of i18n/');
  const names = C.LANGS.map((l) => l.name);
  assert.equal(new Set(names).size, names.length, 'each language has a name of its own');
  for (const n of names) assert.ok(typeof n === 'string' && n.trim() !== '');
  for (const { code } of C.LANGS) {
    assert.ok(C.TEXTS[code], 'texts for ' + code);
    assert.deepEqual(Object.keys(C.TEXTS[code]).sort(), en, 'keys of ' + code);
    for (const k of en) assert.notEqual(C.TEXTS[code][k].trim(), '', `${code}.${k} is empty`);
  }
});

test('every text the layout and the engine ask for exists in English', () => {
  const C = load();
  const used = new Set();
  for (const src of [appSrc, coreSrc]) {
    for (const m of src.matchAll(/\bt\('([a-z0-9_]+)'/g)) used.add(m[1]);
    for (const m of src.matchAll(/'data-t[lp]?': '([a-z0-9_]+)'/g)) used.add(m[1]);
    for (const m of src.matchAll(/report\((?:await [^;]*?\)|[a-z]+), '([a-z0-9_]+)'\)/g)) used.add(m[1]);
  }
  // Keys built from a prefix: every value the prefix is joined with.
  const built = ['nav_library', 'nav_playing', 'nav_add', 'nav_calendar', 'nav_downloads', 'nav_community', 'nav_settings', 'nav_about',
    'set_general', 'set_appearance', 'set_wallpaper', 'set_update', 'set_mpv', 'set_about',
    'type_img', 'type_animated_img', 'type_video', 'type_web', 'type_app', 'type_playlist', 'type_unknown',
    'cal_src_weekly', 'cal_src_yearly', 'cal_src_day', 'wd_1', 'wd_7', 'playing', 'paused', 'resume', 'pause',
    'expand', 'collapse', 'mode_light', 'mode_dark', 'mode_system', 'covered_none', 'covered_stop', 'fit_span',
    'player_libmpv', 'channel_off', 'theme_rose', 'solar', 'lunar', 'skin_fluent_name', 'skin_fluent_description',
    'phase_idle', 'phase_available', 'phase_downloading', 'phase_downloaded', 'phase_error'];
  for (const k of built) used.add(k);
  const missing = [...used].filter((k) => !k.endsWith('_') && !(k in C.TEXTS.en));
  assert.deepEqual(missing, []);
});

test('both pages load the list and every language file it names, English first, before the engine', () => {
  const win = { document: {} };
  win.window = win;
  vm.runInContext(listSrc, vm.createContext(win));
  const want = ['en', ...plain(win.TW_LANGS).map((l) => l.code).filter((c) => c !== 'en')];
  for (const [page, prefix] of [['skins/fluent/index.html', 'assets/'], ['index.html', 'skins/fluent/assets/']]) {
    const html = readFileSync(join(here, '..', '..', 'ui', page), 'utf8');
    const at = (src) => html.indexOf(`<script src="${prefix}${src}"></script>`);
    assert.ok(at('i18n/languages.js') > 0, `${page} loads the list`);
    // All in the page itself, so the browser asks for them with its other scripts.
    assert.deepEqual(html.match(/i18n\/[^"]*/g), ['i18n/languages.js', ...want.map((c) => `i18n/${c}.js`)],
      `${page} names the list, then each language of it once, English first`);
    assert.ok(want.every((c) => at(`i18n/${c}.js`) < at('core.js')), `${page} loads the texts before the engine`);
    assert.ok(at('errors.js') > 0 && at('errors.js') < at('core.js'), `${page} loads the failure table before the engine`);
  }
});

test('a language whose file is missing reads in English', () => {
  const C = load({}, [langSrcs[0]]);
  C.applyLang('de');
  assert.equal(C.t('nav_library'), 'Library');
});

test('a text missing in a language falls back to English, an unknown key to itself', () => {
  const C = load();
  delete C.TEXTS.ja.cmd_import;
  C.applyLang('ja');
  assert.equal(C.t('nav_library'), 'ライブラリ');
  assert.equal(C.t('cmd_import'), 'Import');
  assert.equal(C.t('no_such_key'), 'no_such_key');
  assert.equal(C.t('item_count', { n: 3 }), '3 件');
  assert.equal(C.t('confirm_delete_body', {}), '「{name}」を削除します。元に戻せません。');
});

test('language codes are normalised to the nine known ones', () => {
  const C = load();
  const cases = [['zh', 'zh'], ['zh-CN', 'zh'], ['zh-TW', 'zh-Hant'], ['zh-hant', 'zh-Hant'], ['pt', 'pt-BR'], ['pt-br', 'pt-BR'],
    ['ja-JP', 'ja'], ['DE', 'de'], ['fr_CA', 'fr'], ['xx', 'en'], ['', 'en'], [null, 'en']];
  for (const [input, want] of cases) assert.equal(C.normLang(input), want, String(input));
});

test('subscribers hear each change once, with the changed keys, and stop after unsubscribing', () => {
  const C = load();
  const heard = [];
  const off = C.subscribe(['search', 'currentDir'], (s, changed) => heard.push(plain(changed)));
  C.set({ search: 'a', currentDir: '/x' });
  C.set({ search: 'a' });            // unchanged: nobody is told
  C.set({ selectedScreen: 3 });      // not subscribed
  off();
  C.set({ search: 'b' });
  assert.deepEqual(heard, [['search', 'currentDir']]);
  assert.equal(C.state.search, 'b');
});

test('opened outside the program the demo answers with a sample library, screens and playback', async () => {
  const C = load();
  await C.start();
  assert.equal(C.state.transport, 'demo');
  const types = C.state.wallpapers.map((w) => w.meta.type);
  assert.ok(types.filter((t) => t === 3).length >= 3, 'three videos');
  assert.ok(types.includes(1) && types.includes(4) && types.includes(6), 'an image, a web page and a playlist');
  assert.equal(C.state.screens.length, 2);
  const video = C.state.wallpapers.find((w) => w.meta.type === 3);
  assert.equal((await C.play(video, [1])).error, null);
  assert.equal(C.titleOf(C.playingOn(1)), C.titleOf(video));
  assert.equal(C.playingOn(0), null);
  await C.control('pauseWallpaper', 1);
  assert.equal(C.playingOn(1).runningInfo.isPaused, true);
  await C.control('stopWallpaper', 1);
  assert.equal(C.playingOn(1), null);
});

test('the demo library supports folders: create, move, delete', async () => {
  const C = load();
  await C.start();
  const root = C.libraryRoots()[0];
  const made = await C.createFolder(root, 'Cities');
  assert.equal(made.error, null);
  assert.ok(C.state.folders[root].includes(root + '/Cities'));
  assert.match((await C.createFolder(root, 'Cities')).error, /已存在/);
  const moved = await C.moveFolder(root + '/Cities', root + '/Nature');
  assert.equal(moved.data, root + '/Nature/Cities');
  assert.ok(C.state.folders[root + '/Nature'].includes(root + '/Nature/Cities'));
  const before = C.state.wallpapers.length;
  await C.deleteFolder(root + '/Nature');
  assert.ok(!C.state.folders[root].includes(root + '/Nature'));
  assert.ok(C.state.wallpapers.length < before, 'the wallpapers of the folder are gone');
});

test('an older folder or library answer that arrives last never overwrites a newer one', async () => {
  const pending = [];
  const later = (name) => () => new Promise((resolve) => pending.push({ name, resolve }));
  const f = fakeClient({ listFolders: later('folders'), getWallpapers: later('library') });
  const C = load({ WallpaperClient: f.client, __TW__: {} });
  C.set({ transport: 'client' });
  const older = C.loadFolders('/lib');
  const newer = C.loadFolders('/lib');
  const oldList = C.loadLibrary();
  const newList = C.loadLibrary();
  await new Promise((r) => setTimeout(r, 0));
  assert.equal(pending.length, 4);
  pending[1].resolve({ error: null, data: ['/lib/A', '/lib/B'] });
  pending[3].resolve({ error: null, data: [{ fileName: 'new.png', filePath: '/lib/new.png' }] });
  await Promise.all([newer, newList]);
  pending[0].resolve({ error: null, data: ['/lib/A'] });
  pending[2].resolve({ error: null, data: [] });
  assert.deepEqual(plain((await older).data), ['/lib/A'], 'the caller still gets its own answer');
  await oldList;
  assert.deepEqual(plain(C.state.folders['/lib']), ['/lib/A', '/lib/B']);
  assert.deepEqual(plain(C.state.wallpapers.map((w) => w.fileName)), ['new.png']);
});

// The program's answers, held until the test lets each one go, in the order it chooses.
function heldAnswers(names) {
  const pending = [];
  const answers = {};
  for (const name of names) answers[name] = (...args) => new Promise((resolve) => pending.push({ name, args, resolve }));
  const next = async (name) => {
    for (let i = 0; i < 20; i++) {
      const at = pending.findIndex((p) => p.name === name);
      if (at >= 0) return pending.splice(at, 1)[0];
      await new Promise((r) => setTimeout(r, 0));
    }
    throw new Error('no ' + name + ' was asked');
  };
  return { answers, pending, next };
}
const playingStatus = (volume, audioScreenIndex) => ({ error: null, data: { screens: [], wallpapers: [], volume, audioScreenIndex, coveredScreens: [] } });

test('an older status answer that arrives last never overwrites a newer one', async () => {
  const h = heldAnswers(['getPlayingStatus']);
  const C = load({ WallpaperClient: fakeClient(h.answers).client, __TW__: {} });
  C.set({ transport: 'client' });
  const older = C.refreshStatus(), newer = C.refreshStatus();
  const [first, second] = [await h.next('getPlayingStatus'), await h.next('getPlayingStatus')];
  second.resolve(playingStatus(50, 1));
  await newer;
  first.resolve(playingStatus(10, 0));
  assert.equal((await older).data.volume, 10, 'the caller still gets its own answer');
  assert.deepEqual([C.state.status.volume, C.state.status.audioScreenIndex], [50, 1]);
});

// A person moves the slider while a status the program built before is on its way.
test('a volume set in the page stays shown against every status asked before the program took it', async () => {
  const h = heldAnswers(['getPlayingStatus', 'setVolume']);
  const C = load({ WallpaperClient: fakeClient(h.answers).client, __TW__: {} });
  C.set({ transport: 'client', selectedScreen: 1, status: playingStatus(37, 0).data });
  const shown = () => [C.state.status.volume, C.state.status.audioScreenIndex];
  const early = C.refreshStatus();
  const setting = C.setVolume(10);
  const stale = await h.next('getPlayingStatus');
  const sent = await h.next('setVolume');
  assert.deepEqual(plain(sent.args), [10, 1]);
  assert.deepEqual(shown(), [10, 1], 'shown at once');
  stale.resolve(playingStatus(37, 0));
  await early;
  assert.deepEqual(shown(), [10, 1], 'a status from before the change');
  // Asked while the change travels, answered after it: built before the program took it.
  const crossing = C.refreshStatus();
  const crossed = await h.next('getPlayingStatus');
  sent.resolve({ error: null, data: null });
  const own = await h.next('getPlayingStatus');
  crossed.resolve(playingStatus(37, 0));
  await crossing;
  assert.deepEqual(shown(), [10, 1], 'a status asked before the program answered');
  own.resolve(playingStatus(10, 1));
  await setting;
  assert.deepEqual(shown(), [10, 1]);
  // From then on the program's volume is shown, whoever changed it.
  const later = C.refreshStatus();
  (await h.next('getPlayingStatus')).resolve(playingStatus(64, 1));
  await later;
  assert.deepEqual(shown(), [64, 1]);
  // A volume the program refuses is not kept.
  const refused = C.setVolume(90);
  (await h.next('setVolume')).resolve({ error: 'busy', data: null });
  (await h.next('getPlayingStatus')).resolve(playingStatus(64, 1));
  assert.ok((await refused).error);
  assert.deepEqual(shown(), [64, 1], 'refused');
});

test('a larger demo library is made on request for the grid benchmark', async () => {
  const C = load({ location: { search: '?demo=10000' } });
  await C.start();
  assert.equal(C.state.wallpapers.length, 10000);
});

test('a settings change writes the whole section, merged into the last read copy', async () => {
  const general = { autoStart: true, hideWindow: false, autoStartHeadless: false, currentLan: 'zh' };
  const f = fakeClient({ getConfig: (key) => ({ error: null, data: key === 'General' ? general : null }), getWallpapers: { error: null, data: [] } });
  const C = load({ WallpaperClient: f.client, __TW__: {} });
  await C.start();
  assert.equal(C.state.transport, 'client');
  assert.equal(C.state.lang, 'zh');
  const r = await C.saveSection('General', { currentLan: 'ja' });
  assert.equal(r.error, null);
  const sent = f.calls.filter(([n]) => n === 'setConfig').pop()[1];
  assert.deepEqual(plain(sent), ['General', { autoStart: true, hideWindow: false, autoStartHeadless: false, currentLan: 'ja' }]);
  assert.equal(C.state.lang, 'ja');
});

test('a failed save is reported and leaves the stored section and language alone', async () => {
  const f = fakeClient({ setConfig: { error: 'disk full', data: null } });
  const C = load({ WallpaperClient: f.client, __TW__: {} });
  await C.start();
  const before = JSON.stringify(C.state.config.General);
  const r = await C.saveSection('General', { currentLan: 'de' });
  assert.equal(r.error, 'disk full');
  assert.equal(JSON.stringify(C.state.config.General), before);
  assert.equal(C.state.lang, 'en');
});

test('the splash is hidden once, however often the engine starts', async () => {
  const f = fakeClient();
  const C = load({ WallpaperClient: f.client, __TW__: {} });
  await Promise.all([C.start(), C.start()]);
  C.hideLoading();
  assert.equal(f.hidden(), 1);
});

test('the mode "system" follows the program\'s answer; light and dark are taken as they are', async () => {
  const attrs = {};
  const document = { documentElement: { setAttribute: (k, v) => { attrs[k] = v; }, lang: '' } };
  const f = fakeClient({ getConfig: (key) => ({ error: null, data: key === 'Appearance' ? { theme: 'zinc', mode: 'system', skin: 'fluent' } : null }) });
  const C = load({ WallpaperClient: f.client, __TW__: {}, document });
  await C.start();
  assert.equal(attrs['data-mode'], 'dark');
  await C.applyMode('light');
  assert.equal(attrs['data-mode'], 'light');
});

test('with only the bare bridge, commands are invoked by name with their documented arguments', async () => {
  const invoked = [];
  const bridge = {
    invoke: async (cmd, args) => {
      invoked.push([cmd, args]);
      if (cmd === 'delete_wallpaper') throw '缺少壁纸路径';
      if (cmd === 'get_wallpapers') return [];
      return null;
    },
    listen: async () => () => {},
  };
  const C = load({ __TW__: bridge });
  await C.start();
  assert.equal(C.state.transport, 'bridge');
  await C.call('saveCalendar', { enabled: true, days: [], yearly: [], weekly: [] });
  await C.call('createWallpaperFolder', { entry: 'web-1/index.html', title: 'Clock' });
  await C.call('setVolume', 40, 1);
  await C.call('setCommunityWebview', { visible: true, x: 220, y: 40.5, width: 800, height: 600, url: 'https://hub.tirvane.cn/' });
  await C.call('getCommunityUrl');
  await C.call('reloadCommunityWebview');
  const del = await C.call('deleteWallpaper', { filePath: '/x' });
  const by = (name) => invoked.find(([c]) => c === name)[1];
  assert.deepEqual(plain(by('save_calendar')), { doc: { doc: { enabled: true, days: [], yearly: [], weekly: [] } } });
  assert.deepEqual(plain(by('create_web_wallpaper_folder')), { entry: 'web-1/index.html', title: 'Clock', setting: null });
  assert.deepEqual(plain(by('set_volume')), { volume: 40, screenIndex: 1 });
  assert.deepEqual(plain(by('set_community_webview')), { visible: true, x: 220, y: 40.5, width: 800, height: 600, url: 'https://hub.tirvane.cn/' });
  assert.deepEqual(plain(by('get_community_url')), {});
  assert.deepEqual(plain(by('reload_community_webview')), {});
  assert.deepEqual(plain(del), { error: '缺少壁纸路径', data: false });
  assert.ok(invoked.some(([c]) => c === 'hide_loading'));
});

test('play sends the chosen screens in runningInfo and never changes the library record', async () => {
  const f = fakeClient({ showWallpaper: { error: null, data: true } });
  const C = load({ WallpaperClient: f.client, __TW__: {} });
  await C.start();
  const w = { filePath: '/lib/a.mp4', fileUrl: 'http://media.localhost/a', meta: { type: 3, title: 'a' } };
  await C.play(w, [1]);
  const sent = f.calls.find(([n]) => n === 'showWallpaper')[1][0];
  assert.deepEqual(plain(sent.runningInfo), { screenIndexes: [1], isPaused: false });
  assert.equal(w.runningInfo, undefined);
});

test('the grid shows the current folder, filtered by title, in the saved layout order', async () => {
  const C = load();
  const mk = (dir, name, title) => ({ dir, fileName: name, filePath: dir + '/' + name, meta: { title, type: 1 } });
  C.set({ wallpapers: [mk('/a', 'x.png', 'Zebra'), mk('/a', 'y.png', 'Apple'), mk('/a', 'z.png', 'Mango'), mk('/b', 'w.png', 'Apple tree')] });
  assert.deepEqual(plain(C.visibleWallpapers().map(C.titleOf)), ['Apple', 'Apple tree', 'Mango', 'Zebra']);
  C.set({ search: 'APP' });
  assert.deepEqual(plain(C.visibleWallpapers().map(C.titleOf)), ['Apple', 'Apple tree']);
  C.set({ search: '', currentDir: '/a', layouts: { '/a': { 'z.png': { c: 0, r: 0 }, 'x.png': { c: 1, r: 0 } } } });
  assert.deepEqual(plain(C.visibleWallpapers().map(C.titleOf)), ['Mango', 'Zebra', 'Apple']);
});

test('the shown list is kept while its inputs stay and made again when one changes', () => {
  const C = load();
  const mk = (name, title) => ({ dir: '/a', fileName: name, filePath: '/a/' + name, meta: { title, type: 1 } });
  C.set({ wallpapers: [mk('x.png', 'b'), mk('y.png', 'a')] });
  const first = C.visibleWallpapers();
  C.set({ status: { wallpapers: [] }, progress: null });
  assert.equal(C.visibleWallpapers(), first, 'a change of another key keeps the same list');
  C.set({ wallpapers: [mk('x.png', 'b'), mk('y.png', 'a'), mk('z.png', 'c')] });
  assert.deepEqual(plain(C.visibleWallpapers().map(C.titleOf)), ['a', 'b', 'c']);
  C.set({ search: 'c' });
  assert.deepEqual(plain(C.visibleWallpapers().map(C.titleOf)), ['c']);
  C.set({ search: '' });
  C.set({ lang: 'zh' });
  assert.equal(C.visibleWallpapers().length, 3);
});

test('the virtual grid keeps the rows that meet the view and one more on each side', () => {
  const C = load();
  // [top, height, row height, columns, items, extra] -> [first row, last row, first item, end]
  const cases = [
    [[0, 600, 150, 4, 10000, 1], [0, 5, 0, 24]],        // the top: nothing above to keep
    [[1500, 600, 150, 4, 10000, 1], [9, 15, 36, 64]],   // mid-way, rows 10..14 in view
    [[1520, 600, 150, 4, 10000, 0], [10, 14, 40, 60]],  // a row cut at the top still counts
    [[1e9, 600, 150, 4, 10, 1], [2, 2, 8, 10]],         // past the end: the last row, never beyond
    [[0, 600, 150, 3, 7, 1], [0, 2, 0, 7]],             // a short last row ends at the last item
    [[-40, 600, 150, 4, 100, 0], [0, 4, 0, 20]],        // an overscroll above the top
    [[0, 600, 150, 4, 0, 1], [0, -1, 0, 0]],            // nothing to show
    [[0, 600, 0, 4, 10, 1], [0, -1, 0, 0]],             // no layout yet
    [[0, 600, 150, 0, 10, 1], [0, 5, 0, 6]],            // no columns yet: one
  ];
  for (const [args, [first, last, from, to]] of cases) {
    assert.deepEqual(plain(C.gridWindow(...args)), { first, last, from, to }, JSON.stringify(args));
  }
});

test('a folder delete counts the listed wallpapers in it and below, and no others', () => {
  const C = load();
  C.set({ wallpapers: [{ filePath: '/lib/A/x.mp4' }, { filePath: '/lib/A/b/y.png' }, { filePath: '/lib/A/p/index.html' },
    { filePath: '/lib/AB/z.mp4' }, { filePath: '/lib/a.mp4' }, { fileUrl: 'http://media.localhost/tmp/q.mp4' }] });
  assert.equal(C.wallpapersUnder('/lib/A'), 3);
  assert.equal(C.wallpapersUnder('/lib/A/'), 3);
  assert.equal(C.wallpapersUnder('/lib/AB'), 1);
  assert.equal(C.wallpapersUnder('/lib/C'), 0);
  assert.equal(C.wallpapersUnder(''), 0);
});

test('a deletion that took items from playlists or the calendar is kept for the interface; the records are read again', async () => {
  const f = fakeClient({ getWallpapers: { error: null, data: [{ filePath: '/lib/k.mp4', meta: { title: 'Koi' } }] } });
  const C = load({ WallpaperClient: f.client, __TW__: {} });
  await C.start();
  C.set({ calendar: { enabled: true, days: [], yearly: [], weekly: [] } });
  f.calls.length = 0;
  C.onReferencesChanged({ filePath: '/lib/k.mp4', newPath: null, title: null,
    playlists: [{ title: 'Mix', removed: 1, empty: true }, { title: 'Other', removed: 0, empty: false }], calendar: { moved: [], lost: ['w1'] } });
  assert.deepEqual(plain(C.state.referencesLost), { name: 'Koi', playlists: [{ title: 'Mix', empty: true }], calendar: ['w1'] });
  await new Promise((r) => setTimeout(r, 0));
  const asked = f.calls.map(([name]) => name);
  assert.ok(asked.includes('getWallpapers') && asked.includes('getCalendar'), asked.join());
  C.set({ referencesLost: null });
  C.onReferencesChanged({ filePath: '/lib/k.mp4', newPath: '/lib/t/k.mp4', playlists: [{ title: 'Mix', removed: 0 }], calendar: { moved: ['w1'], lost: [] } });
  assert.equal(C.state.referencesLost, null, 'a move is no loss');
});

test('a calendar with errors is not saved and the messages are kept', async () => {
  const f = fakeClient({ validateCalendar: { error: null, data: ['weekly rule "w1": bad time 25:00'] } });
  const C = load({ WallpaperClient: f.client, __TW__: {} });
  await C.start();
  const r = await C.saveCalendar({ enabled: true, days: [], yearly: [], weekly: [] });
  assert.match(r.error, /bad time/);
  assert.deepEqual(plain(C.state.calendarErrors), ['weekly rule "w1": bad time 25:00']);
  assert.ok(!f.calls.some(([n]) => n === 'saveCalendar'));
});

test('sizes and times are formatted for people', () => {
  const C = load();
  assert.equal(C.formatBytes(0), '0 B');
  assert.equal(C.formatBytes(1536), '1.5 KB');
  assert.equal(C.formatTime(75), '1:15');
  assert.equal(C.formatTime(3725), '1:02:05');
  assert.deepEqual(plain(C.parseRect('-1920, 0, 1920, 1080')), { x: -1920, y: 0, w: 1920, h: 1080 });
  assert.equal(C.parseRect('1, 2, x, 4'), null);
});

test('counts read in the plural form of the language', () => {
  const C = load();
  // [language, n, text]
  const cases = [['en', 1, '1 item'], ['en', 0, '0 items'], ['en', 2, '2 items'], ['de', 1, '1 Eintrag'], ['de', 5, '5 Einträge'],
    ['fr', 0, '0 élément'], ['fr', 2, '2 éléments'], ['ru', 1, '1 элемент'], ['ru', 3, '3 элемента'], ['ru', 5, '5 элементов'],
    ['ru', 21, '21 элемент'], ['ja', 1, '1 件'], ['pt-BR', 1, '1 item'], ['pt-BR', 4, '4 itens']];
  for (const [lang, n, want] of cases) {
    C.applyLang(lang);
    assert.equal(C.t('item_count', { n }), want, lang + ' ' + n);
  }
  // A language without the text takes the English one with the English forms.
  delete C.TEXTS.de.item_count;
  C.applyLang('de');
  assert.equal(C.t('item_count', { n: 1 }), '1 item');
});

test('the program\'s failure texts read in the chosen language; unknown texts stay as they are', () => {
  const C = load();
  // [language, the program's text, what the page shows]
  const cases = [
    ['en', '目标文件夹不存在: /home/me/Gone', 'The target folder does not exist: /home/me/Gone'],
    ['en', '不兼容的清单版本 3（需要 4）', 'Made for another version of the program (manifest version 3, needs 4)'],
    ['de', '同名文件或文件夹已存在', 'Eine Datei oder ein Ordner dieses Namens existiert schon'],
    ['en', '屏幕 0: 无可用视频播放引擎; 屏幕 1: 启动 mpv 失败: No such file or directory (os error 2)',
      'Screen 1: No video player is available; Screen 2: mpv could not be started: No such file or directory (os error 2)'],
    ['ja', '未配置更新地址', '更新元が設定されていません'],
    ['en', '缺少 wallpaper', 'wallpaper is missing'],
    ['de', '文件内容不是视频：clip.mp4', 'Der Inhalt der Datei passt nicht zu ihrer Art (Video): clip.mp4'],
    ['en', 'set option hwdec=auto 失败: unsupported', 'The player did not accept the setting hwdec=auto: unsupported'],
    ['en', '压缩包中未找到 mpv', 'The download holds no mpv player for this computer'],
    ['en', 'unknown config key: Sound', 'unknown config key: Sound'],
    ['fr', '某个新的错误', '某个新的错误'],
    ['en', '', ''],
  ];
  for (const [lang, text, want] of cases) {
    C.applyLang(lang);
    assert.equal(C.message(text), want, lang + ': ' + text);
  }
  C.applyLang('en');
  assert.equal(C.message({ message: '已取消' }), 'Canceled', 'an error object by its message');
});

// The program's own sources, for the texts it fails with.
const repo = join(here, '..', '..');
function sourceFiles(dir) {
  const out = [];
  for (const e of readdirSync(join(repo, dir), { withFileTypes: true })) {
    const rel = dir + '/' + e.name;
    if (e.isDirectory()) out.push(...sourceFiles(rel));
    else if (/\.(cpp|hpp)$/.test(e.name)) out.push(rel);
  }
  return out;
}

// The string literals of a C++ source, each with the code of its statement before it; comments,
// character literals and raw strings (scripts, markup) are passed over.
function cppLiterals(src) {
  const out = [];
  let code = '';
  let i = 0;
  while (i < src.length) {
    const c = src[i];
    if (c === '/' && src[i + 1] === '/') { while (i < src.length && src[i] !== '\n') i++; continue; }
    if (c === '/' && src[i + 1] === '*') { i = src.indexOf('*/', i + 2) + 2; if (i < 2) break; continue; }
    if (c === 'R' && src[i + 1] === '"' && !/\w/.test(src[i - 1] || '')) {
      const open = src.indexOf('(', i);
      const close = ')' + src.slice(i + 2, open) + '"';
      i = src.indexOf(close, open) + close.length;
      code += '""';
      continue;
    }
    if (c === '\'' && !/[0-9a-fA-F]/.test(src[i - 1] || '')) {
      i++;
      while (i < src.length && src[i] !== '\'') i += src[i] === '\\' ? 2 : 1;
      i++;
      code += "' '";
      continue;
    }
    if (c === '"') {
      let j = i + 1;
      let text = '';
      while (j < src.length && src[j] !== '"') {
        if (src[j] === '\\') { text += ({ n: '\n', t: '\t' })[src[j + 1]] ?? src[j + 1]; j += 2; } else text += src[j++];
      }
      const start = Math.max(code.lastIndexOf(';'), code.lastIndexOf('{'), code.lastIndexOf('}')) + 1;
      out.push({ text, statement: code.slice(start), line: src.slice(0, i).split('\n').length });
      code += '""';
      i = j + 1;
      continue;
    }
    code += c;
    i++;
  }
  return out;
}

// Chinese texts of the sources that never reach a page: [file, text (a pattern), where they go].
const NOT_FOR_PAGES = [
  ['app/startup/cli.cpp', /[\s\S]/, 'the command line\'s usage'],
  ['app/control/control_client.cpp', /[\s\S]/, 'the command-line client prints to the terminal'],
  ['app/control/cli_texts.cpp', /[\s\S]/, 'the command line\'s texts in each language'],
  ['app/windows/tray.cpp', /[\s\S]/, 'the tray menu, one set of labels per language'],
  ['app/commands/calendar_commands.cpp', /^闰?(正月|[二三四五六七八九十冬腊]月|初[一二三四五六七八九十]|十[一二三四五六七八九]|二十|廿[一二三四五六七八九]|三十)$/,
    'the lunar calendar\'s month and day names'],
  ['app/windows/main_window.cpp', /^Tirvane壁纸$/, 'a window title'],
  ['app/hub/hub_windows.cpp', /^(Tirvane壁纸|账号登录)$/, 'window titles'],
  ['app/players/internal_player.cpp', /^</, 'the page a web wallpaper shows when it cannot load'],
  ['app/players/internal_player.cpp', /不支持跨启动接管$/, 'a player not taken over at start is played afresh'],
  ['core/libmpv/engine.cpp', /不支持跨启动接管$/, 'a player not taken over at start is played afresh'],
  ['core/mpv/engine.cpp', /^mpv 快照反序列化失败$/, 'a player not taken over at start is played afresh'],
  ['core/mpv/engine.cpp', /^--title=/, 'mpv\'s window title'],
];

test('every Chinese text the program fails with has a row in the failure table', () => {
  const C = load();
  C.applyLang('en');
  const logCall = /\b(?:w?log|lg)::(?:trace|debug|info|warn|error)\s*\(/;
  const missing = [];
  let seen = 0;
  for (const file of ['app', 'core', 'base', 'platform'].flatMap(sourceFiles)) {
    for (const { text, statement, line } of cppLiterals(readFileSync(join(repo, file), 'utf8'))) {
      if (!/[\u3400-\u9fff]/.test(text) || logCall.test(statement)) continue;
      if (NOT_FOR_PAGES.some(([f, re]) => f === file && re.test(text))) continue;
      seen++;
      // The text as the program sends it, each replacement field filled.
      const sent = text.replace(/\{\{|\}\}|\{[^{}]*\}/g, (m) => (m === '{{' ? '{' : m === '}}' ? '}' : 'x'));
      if (C.message(sent) === sent) missing.push(`${file}:${line}: ${text}`);
    }
  }
  assert.ok(seen > 100, `only ${seen} texts found: the sources were not read`);
  assert.deepEqual(missing, [], 'texts the page would show untranslated');
});

test('every row of the failure table has its text in every language, with no part left unfilled or dropped', () => {
  const C = load();
  const fields = (s) => [...new Set([...s.matchAll(/\{(\w+)\}/g)].map((m) => m[1]))].sort();
  for (const [text, key] of C.BACKEND_TEXTS) {
    const parts = text.split('{}').length - 1;
    for (const { code } of C.LANGS) {
      const s = C.TEXTS[code][key];
      assert.ok(s, `${code}.${key} for ${text}`);
      for (const m of s.matchAll(/\{(\w+)\}/g)) {
        assert.ok(m[1].length === 1 && m[1].charCodeAt(0) - 97 < parts, `${code}.${key} asks for {${m[1]}}, ${text} gives ${parts}`);
      }
      // A translation that leaves out a part (a path, the reason) hides what the English says.
      assert.deepEqual(fields(s), fields(C.TEXTS.en[key]), `${code}.${key} shows other parts than English`);
    }
  }
});

test('with the mode "system" the palette follows the desktop\'s theme events; a chosen mode ignores them', async () => {
  const attrs = {};
  const document = { documentElement: { setAttribute: (k, v) => { attrs[k] = v; }, lang: '' } };
  const listeners = new Map();
  let mode = 'system';
  const f = fakeClient({ getConfig: (key) => ({ error: null, data: key === 'Appearance' ? { theme: 'zinc', mode, skin: 'fluent' } : null }) });
  f.client.on = async (name, cb) => { listeners.set(name, cb); return () => listeners.delete(name); };
  const C = load({ WallpaperClient: f.client, __TW__: {}, document });
  await C.start();
  assert.equal(attrs['data-mode'], 'dark', 'the program\'s answer at start');
  await listeners.get('system-theme-changed')({ mode: 'light' });
  assert.equal(attrs['data-mode'], 'light');
  await listeners.get('system-theme-changed')({ mode: 'dark' });
  assert.equal(attrs['data-mode'], 'dark');
  mode = 'light';
  await listeners.get('appearance-changed')(null);
  assert.equal(attrs['data-mode'], 'light');
  await listeners.get('system-theme-changed')({ mode: 'dark' });
  assert.equal(attrs['data-mode'], 'light', 'a chosen mode stays');
});

test('a screen reads as paused by the person, paused because covered, or playing, and an image has no position', async () => {
  const C = load();
  const video = { filePath: '/v.mp4', meta: { type: 3 }, runningInfo: { screenIndexes: [0], isPaused: false } };
  const image = { filePath: '/i.png', meta: { type: 1 }, runningInfo: { screenIndexes: [1], isPaused: true } };
  C.set({ status: { wallpapers: [video, image], coveredScreens: [0] } });
  C.set({ config: Object.assign({}, C.state.config, { Wallpaper: { coveredBehavior: 1 } }) });
  assert.deepEqual([C.screenState(0), C.screenState(1), C.screenState(2)], ['covered', 'paused', null]);
  C.set({ config: Object.assign({}, C.state.config, { Wallpaper: { coveredBehavior: 0 } }) });
  assert.equal(C.screenState(0), 'playing', 'a covered screen that keeps playing plays');
  // A position left from a video goes once the selected screen shows an image.
  C.set({ selectedScreen: 1, progress: { duration: 10, position: 4 } });
  await C.pollProgress();
  assert.equal(C.state.progress, null);
});

test('a playlist step from the player bar goes to the selected screen alone', async () => {
  const f = fakeClient();
  const invoked = [];
  const C = load({ WallpaperClient: f.client, __TW__: { invoke: async (cmd, args) => { invoked.push([cmd, plain(args)]); return null; } } });
  C.set({ transport: 'client', selectedScreen: 1 });
  await C.control('playNextInPlaylist');
  await C.control('playPrevInPlaylist');
  await C.control('pauseWallpaper');
  assert.deepEqual(invoked, [['play_next_in_playlist', { screenIndex: 1 }], ['play_prev_in_playlist', { screenIndex: 1 }]]);
  assert.deepEqual(f.calls.filter(([m]) => m === 'pauseWallpaper').map(([, a]) => a), [[1]]);
});
