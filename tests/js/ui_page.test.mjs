// The official skin and the built-in page in real Chromium, opened from disk (demo mode) and
// driven with mouse and keyboard over the DevTools pipe. Any page error fails the test.
// Screenshots are written when TW_SCREENSHOT_DIR names a folder.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { dirname, join } from 'node:path';
import { Browser } from './support/browser.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const uiDir = join(here, '..', '..', 'ui');
const skinUrl = pathToFileURL(join(uiDir, 'skins', 'fluent', 'index.html')).href;
const builtinUrl = pathToFileURL(join(uiDir, 'index.html')).href;
const shots = process.env.TW_SCREENSHOT_DIR || '';
if (shots) mkdirSync(shots, { recursive: true });

let b;
before(async () => { b = await Browser.launch({ width: 1280, height: 800 }); });
after(async () => { if (b) await b.close(); });

// Opened from disk, the page script of the program is not there; that one failed load is expected.
function pageErrors() {
  return b.errors.filter((e) => !/_sdk\/client\.js/.test(e));
}

function shot(name) { if (shots) b.screenshot(join(shots, name + '.png')); }

async function open(url) {
  b.errors.length = 0;
  await b.navigate(url);
  await b.waitFor("document.body.getAttribute('data-ready') === 'true' && document.querySelectorAll('.card').length > 0");
}

const text = (sel) => `(document.querySelector(${JSON.stringify(sel)}) || {}).textContent`;
const cardByTitle = (title) => `.card[aria-label^=${JSON.stringify(title + ',')}]`;

// Sets a <select> the way the keyboard would and lets the page hear it.
async function choose(sel, value) {
  await b.eval(`(() => { const e = document.querySelector(${JSON.stringify(sel)}); e.focus(); e.value = ${JSON.stringify(value)};
    e.dispatchEvent(new Event('change', {bubbles: true})); return true; })()`);
}

test('demo mode: the skin opened from disk shows the sample library with covers and badges', async () => {
  await open(skinUrl);
  const info = await b.eval(`({
    cards: document.querySelectorAll('.card').length,
    covers: [...document.querySelectorAll('.card .cover img')].filter((i) => i.complete && i.naturalWidth > 0).length,
    badges: [...document.querySelectorAll('.card .badge')].map((e) => e.textContent),
    demo: !!document.getElementById('demo-badge'),
    mode: document.documentElement.getAttribute('data-mode'),
  })`);
  assert.equal(info.cards, 9);
  assert.ok(info.covers >= 6, 'covers painted: ' + info.covers);
  for (const kind of ['Video', 'Image', 'Web', 'Playlist']) assert.ok(info.badges.includes(kind), kind);
  assert.ok(info.demo);
  assert.equal(info.mode, 'light');
  await b.waitFor(`document.querySelectorAll('.card .cover img').length === [...document.querySelectorAll('.card .cover img')].filter((i) => i.complete).length`);
  shot('skin-library-light-en');
  assert.deepEqual(pageErrors(), []);
});

test('search by typing narrows the grid and clearing it brings everything back', async () => {
  await open(skinUrl);
  await b.click('#search');
  await b.type('koi');
  await b.waitFor("document.querySelectorAll('.card').length === 1");
  assert.equal(await b.eval(text('.card .card-title')), 'Koi pond');
  for (let i = 0; i < 3; i++) await b.key('Backspace', 'Backspace', 8);
  await b.waitFor("document.querySelectorAll('.card').length === 9");
  assert.deepEqual(pageErrors(), []);
});

test('play on screen 2, pause, set the volume and stop from the player bar', async () => {
  await open(skinUrl);
  await choose('#screen-select', '1');
  await b.click(cardByTitle('Aurora over the fjord'), { count: 2 });
  await b.waitFor(`${text('#now-title')} === 'Aurora over the fjord'`);
  assert.match(await b.eval(text('#now-sub')), /Playing/);
  await b.click('.nav-item[data-nav="playing"]');
  await b.waitFor("document.querySelectorAll('.monitor').length === 2");
  const mon = await b.eval(`[...document.querySelectorAll('.monitor')].map((m) => ({screen: m.dataset.screen, sub: m.querySelector('.monitor-sub').textContent, sel: m.classList.contains('selected')}))`);
  assert.deepEqual(mon.map((m) => m.sel), [false, true]);
  assert.equal(mon[1].sub, 'Aurora over the fjord');
  assert.equal(mon[0].sub, 'Nothing playing');
  shot('skin-playing-light-en');
  await b.click('#btn-pause');
  await b.waitFor(`/Paused/.test(${text('#now-sub')})`);
  // A click at the left quarter of the volume slider sets about 25.
  const r = await b.eval(`(() => { const r = document.querySelector('#volume').getBoundingClientRect(); return {x: r.left + r.width * 0.25, y: r.top + r.height / 2}; })()`);
  for (const type of ['mouseMoved', 'mousePressed', 'mouseReleased']) await b.cmd('Input.dispatchMouseEvent', { type, x: r.x, y: r.y, button: 'left', clickCount: 1 });
  await b.waitFor('TwCore.state.status && TwCore.state.status.volume > 15 && TwCore.state.status.volume < 35');
  await b.click('#btn-stop');
  await b.waitFor(`${text('#now-title')} === 'Nothing playing'`);
  assert.deepEqual(pageErrors(), []);
});

test('deleting a wallpaper asks first, naming it; cancel keeps it, delete removes it', async () => {
  await open(skinUrl);
  const card = cardByTitle('Desert dunes');
  await b.click(card, { button: 'right' });
  await b.click('.menu-item[data-menu="delete"]');
  await b.waitFor(`/Desert dunes/.test(${text('.dialog-body')})`);
  await b.click('[data-action="cancel"]');
  await b.waitFor("!document.querySelector('.overlay')");
  assert.ok(await b.eval(`!!document.querySelector(${JSON.stringify(card)})`));
  await b.click(card, { button: 'right' });
  await b.click('.menu-item[data-menu="delete"]');
  await b.click('[data-action="delete"]');
  await b.waitFor(`!document.querySelector(${JSON.stringify(card)}) && document.querySelectorAll('.card').length === 8`);
  assert.deepEqual(pageErrors(), []);
});

test('a new folder is made from the command bar and a wallpaper moved into it', async () => {
  await open(skinUrl);
  await b.click('#cmd-new-folder');
  await b.waitFor("document.activeElement && document.activeElement.id === 'prompt-input'");
  await b.type('Cities');
  await b.key('Enter', 'Enter', 13);
  await b.waitFor(`[...document.querySelectorAll('.tree-item')].some((e) => e.textContent === 'Cities')`);
  await b.click(cardByTitle('Rain in the city'), { button: 'right' });
  await b.click('.menu-item[data-menu="move"]');
  await b.waitFor("!!document.querySelector('#folder-choice')");
  await choose('#folder-choice', await b.eval(`[...document.querySelectorAll('#folder-choice option')].find((o) => o.value.endsWith('/Cities')).value`));
  await b.click('[data-action="ok"]');
  await b.waitFor("!document.querySelector('.overlay')");
  await b.click('.tree-item[data-dir$="/Cities"]');
  await b.waitFor("document.querySelectorAll('.card').length === 1");
  assert.equal(await b.eval(text('.card .card-title')), 'Rain in the city');
  assert.deepEqual(pageErrors(), []);
});

test('editing a title is saved and shown in the grid', async () => {
  await open(skinUrl);
  await b.click(cardByTitle('Koi pond'), { button: 'right' });
  await b.click('.menu-item[data-menu="edit"]');
  await b.waitFor("document.activeElement && document.activeElement.id === 'edit-title'");
  await b.eval("document.getElementById('edit-title').select(), true");
  await b.type('Koi at dusk');
  await b.click('[data-action="save"]');
  await b.waitFor(`!!document.querySelector(${JSON.stringify(cardByTitle('Koi at dusk'))})`);
  assert.deepEqual(pageErrors(), []);
});

// A list rebuilt while it is open closes under the pointer: the player bar's updates (each
// progress tick, each status) keep the screen list's entries as they are.
test('the player bar keeps its screen list across its updates', async () => {
  await open(skinUrl);
  const kept = await b.eval(`(async () => {
    const sel = document.querySelector('#screen-select');
    const first = sel.options[0];
    for (let i = 1; i <= 3; i++) TwCore.set({ status: Object.assign({}, TwCore.state.status), progress: { position: i, duration: 10 } });
    await new Promise((r) => requestAnimationFrame(r));
    return { same: sel.options[0] === first, n: sel.options.length, screens: TwCore.state.screens.length };
  })()`);
  assert.ok(kept.same, 'the entries are not built again');
  assert.equal(kept.n, kept.screens);
  assert.deepEqual(pageErrors(), []);
});

test('a new language draws Settings again with the language list still focused', async () => {
  await open(skinUrl);
  await b.click('.nav-item[data-nav="settings"]');
  await b.waitFor("!!document.querySelector('#set-lang')");
  await choose('#set-lang', 'de');
  await b.waitFor(`${text('.nav-item[data-nav="settings"] span')} === 'Einstellungen'`);
  assert.equal(await b.eval("document.activeElement && document.activeElement.id"), 'set-lang');
  assert.equal(await b.eval("document.querySelector('#set-lang').value"), 'de');
  await choose('#set-lang', 'en');
  await b.waitFor(`${text('.nav-item[data-nav="settings"] span')} === 'Settings'`);
  assert.equal(await b.eval("document.activeElement && document.activeElement.id"), 'set-lang');
  assert.deepEqual(pageErrors(), []);
});

test('the language changes every text: Japanese, then English again', async () => {
  await open(skinUrl);
  await b.click('.nav-item[data-nav="settings"]');
  await b.waitFor("!!document.querySelector('#set-lang')");
  await choose('#set-lang', 'ja');
  await b.waitFor(`${text('.nav-item[data-nav="library"] span')} === 'ライブラリ'`);
  assert.equal(await b.eval(text('.tab[data-tab="appearance"]')), '外観');
  await b.click('.nav-item[data-nav="library"]');
  await b.waitFor("document.querySelectorAll('.card').length > 0");
  assert.equal(await b.eval(text('#cmd-import span')), 'インポート');
  shot('skin-library-light-ja');
  await b.click('.nav-item[data-nav="settings"]');
  await choose('#set-lang', 'en');
  await b.waitFor(`${text('.nav-item[data-nav="library"] span')} === 'Library'`);
  assert.deepEqual(pageErrors(), []);
});

test('dark mode changes the palette', async () => {
  await open(skinUrl);
  const bg = () => b.eval("getComputedStyle(document.querySelector('.card-box, .card')).backgroundColor");
  const light = await bg();
  await b.click('.nav-item[data-nav="settings"]');
  await b.click('.tab[data-tab="appearance"]');
  await b.waitFor("!!document.querySelector('#set-mode')");
  await choose('#set-mode', 'dark');
  await b.waitFor("document.documentElement.getAttribute('data-mode') === 'dark'");
  assert.notEqual(await bg(), light);
  await b.waitFor("document.querySelectorAll('.skin').length >= 2");
  shot('skin-settings-dark-en');
  await b.click('.nav-item[data-nav="library"]');
  await b.waitFor("document.querySelectorAll('.card').length > 0");
  shot('skin-library-dark-en');
  assert.deepEqual(pageErrors(), []);
});

test('the calendar editor shows validation messages and saves a valid rule', async () => {
  await open(skinUrl);
  await b.click('.nav-item[data-nav="calendar"]');
  await b.waitFor("!!document.querySelector('#cal-add-weekly')");
  await b.click('#cal-add-weekly');
  await b.waitFor("!!document.querySelector('#cal-w1-add-seg')");
  await b.click('#cal-w1-add-seg');
  await b.click('#cal-w1-start-0');
  await b.eval("document.getElementById('cal-w1-start-0').select(), true");
  await b.type('25:00');
  await b.click('#cal-save');
  await b.waitFor(`/bad time/.test(${text('#cal-errors')})`);
  await b.eval("document.getElementById('cal-w1-start-0').select(), true");
  await b.click('#cal-w1-start-0');
  await b.eval("document.getElementById('cal-w1-start-0').select(), true");
  await b.type('07:30');
  await b.click('#cal-save');
  await b.waitFor(`${text('#cal-errors')} === '' && TwCore.state.calendar.weekly.length === 2`);
  assert.equal(await b.eval('TwCore.state.calendar.weekly[1].segments[0].start'), '07:30');
  await b.waitFor("document.querySelectorAll('#cal-year .month').length === 12");
  shot('skin-calendar-light-en');
  assert.deepEqual(pageErrors(), []);
});

test('downloads show progress and can be canceled; clearing the history asks first', async () => {
  await open(skinUrl);
  await b.click('.nav-item[data-nav="downloads"]');
  await b.waitFor("document.querySelectorAll('.dl-row .bar-fill').length === 1");
  await b.click('.dl-row[data-id="demo-dl"] .btn');
  // A cancel reads as a cancel, without a button, until the entry leaves the list.
  await b.waitFor(`/^Canceled ·/.test(${text('.dl-row[data-id="demo-dl"] .dl-state')})`);
  assert.equal(await b.eval("document.querySelectorAll('.dl-row[data-id=\"demo-dl\"] .btn, .dl-row[data-id=\"demo-dl\"] .dl-reason').length"), 0);
  await b.waitFor("!document.querySelector('.dl-row[data-id=\"demo-dl\"]')");
  await b.click('#clear-history');
  await b.waitFor(`/download history/.test(${text('.dialog-body')})`);
  await b.click('[data-action="delete"]');
  await b.waitFor("!document.querySelector('#clear-history')");
  await b.click('#dl-url');
  await b.type('ftp://nope');
  await b.click('#dl-start');
  await b.waitFor(`/http:\\/\\//.test(${text('.toast.error')})`);
  assert.deepEqual(pageErrors(), []);
});

test('a failed download says why, in the language of the page, with the server\'s words below', async () => {
  await open(skinUrl);
  await b.click('.nav-item[data-nav="downloads"]');
  await b.click('#dl-url');
  await b.type('https://hub.example/files/missing.mp4');
  await b.click('#dl-title');
  await b.type('Night city');
  await b.click('#dl-start');
  const row = '#downloads-active .dl-row.failed';
  await b.waitFor(`/^The server refused the file ·/.test(${text(row + ' .dl-state')})`);
  assert.match(await b.eval(text(row + ' .dl-reason')), /^HTTP status 404 Not Found for url \(https:\/\/hub\.example\/files\/missing\.mp4\)$/);
  assert.equal(await b.eval(`document.querySelectorAll('${row} .btn, ${row} .bar').length`), 0);
  shot('skin-download-failed-light-en');
  await b.eval("(TwCore.applyLang('de'), true)");
  await b.waitFor(`/^Der Server hat die Datei verweigert ·/.test(${text(row + ' .dl-state')})`);
  await b.eval("(TwCore.applyLang('en'), true)");
  assert.deepEqual(pageErrors(), []);
});

test('a dropped file that is no media is refused by name and nothing is imported', async () => {
  await open(skinUrl);
  const before = await b.eval('TwCore.state.wallpapers.length');
  await b.click('.nav-item[data-nav="add"]');
  await b.waitFor("!!document.querySelector('#dropzone')");
  await b.eval(`(() => { const dt = new DataTransfer(); dt.items.add(new File(['shopping list'], 'notes.txt', { type: 'text/plain' }));
    document.querySelector('#dropzone').dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true })); return true; })()`);
  await b.waitFor(`/notes\\.txt is not a video, image, web page or playlist/.test(${text('.toast.error')})`);
  assert.equal(await b.eval('TwCore.state.wallpapers.length'), before);
  assert.equal(await b.eval("document.querySelectorAll('.toast.ok').length"), 0);
  assert.deepEqual(pageErrors(), []);
});

test('the built-in page loads from the same sources and plays', async () => {
  await open(builtinUrl);
  assert.equal(await b.eval('document.querySelectorAll(".card").length'), 9);
  assert.equal(await b.eval("document.body.classList.contains('plain')"), true);
  await b.click(cardByTitle('Koi pond'), { count: 2 });
  await b.waitFor(`${text('#now-title')} === 'Koi pond'`);
  shot('builtin-library-light-en');
  await b.click('#btn-stop');
  await b.waitFor(`${text('#now-title')} === 'Nothing playing'`);
  assert.deepEqual(pageErrors(), []);
});

test('a play the program gave up on is told in a toast in the person\'s language', async () => {
  await open(skinUrl);
  const failed = "({failed: [{screen: 1, title: 'Koi pond', error: '媒体无法播放: media error code=4'}]})";
  await b.eval(`(TwCore.demo.emit('playing-status-changed', ${failed}), true)`);
  await b.waitFor(`/“Koi pond” could not be played on screen 2/.test(${text('#toasts .toast.error')})`);
  shot('skin-play-failed-en');
  await b.eval("(TwCore.applyLang('ja'), true)");
  await b.eval(`(TwCore.demo.emit('playing-status-changed', ${failed}), true)`);
  await b.waitFor(`[...document.querySelectorAll('#toasts .toast.error')].some((t) => /画面 2 で「Koi pond」を再生できませんでした/.test(t.textContent))`);
  // A plain status change says nothing.
  const before = await b.eval("document.querySelectorAll('#toasts .toast').length");
  await b.eval("(TwCore.demo.emit('playing-status-changed', null), true)");
  assert.equal(await b.eval("document.querySelectorAll('#toasts .toast').length"), before);
  await b.eval("(TwCore.applyLang('en'), true)");
  assert.deepEqual(pageErrors(), []);
});

test('a wallpaper deleted out of playlists and the calendar is told in the person\'s language; a move tells nothing', async () => {
  await open(skinUrl);
  const lost = `({filePath: '/demo/koi.mp4', newPath: null, folder: false, title: 'Koi pond',
    playlists: [{filePath: '/demo/a.playlist', title: 'Morning', removed: 1, empty: false},
                {filePath: '/demo/b.playlist', title: 'Night', removed: 1, empty: true}],
    calendar: {moved: [], lost: ['Weekdays']}})`;
  await b.eval(`(TwCore.demo.emit('wallpaper-references-changed', ${lost}), true)`);
  await b.waitFor(`[...document.querySelectorAll('#toasts .toast')].some((t) => t.textContent ===
    '“Koi pond” was removed from the playlists “Morning”, “Night (empty)”. “Koi pond” was removed from the calendar: “Weekdays”.')`);
  shot('skin-references-lost-en');
  await b.eval("(TwCore.applyLang('ja'), true)");
  await b.eval(`(TwCore.demo.emit('wallpaper-references-changed', ${lost}), true)`);
  await b.waitFor(`[...document.querySelectorAll('#toasts .toast')].some((t) => t.textContent.startsWith('「Koi pond」をプレイリスト “Morning”, “Night (空)” から外しました。'))`);
  await b.eval("(TwCore.applyLang('en'), true)");
  const before = await b.eval("document.querySelectorAll('#toasts .toast').length");
  await b.eval(`(TwCore.demo.emit('wallpaper-references-changed', {filePath: '/demo/koi.mp4', newPath: '/demo/x/koi.mp4', folder: false,
    title: null, playlists: [{filePath: '/demo/a.playlist', title: 'Morning', removed: 0, empty: false}], calendar: {moved: ['Weekdays'], lost: []}}), true)`);
  assert.equal(await b.eval("document.querySelectorAll('#toasts .toast').length"), before);
  assert.deepEqual(pageErrors(), []);
});

test('a route or a deep link from the program opens its view', async () => {
  await open(skinUrl);
  await b.eval("(TwCore.demo.emit('navigate', {path: '/settings/appearance'}), true)");
  await b.waitFor(`document.querySelector('.nav-item.active').dataset.nav === 'settings' && !!document.querySelector('.tab.active[data-tab="appearance"]')`);
  await b.eval("(TwCore.demo.emit('navigate', {target: 'murawell4://downloads'}), true)");
  await b.waitFor(`document.querySelector('.nav-item.active').dataset.nav === 'downloads'`);
  await b.eval("(TwCore.demo.emit('navigate', {target: 'murawell4://no/such/place'}), true)");
  assert.equal(await b.eval("document.querySelector('.nav-item.active').dataset.nav"), 'downloads');
  assert.deepEqual(pageErrors(), []);
});

test('a library of 10,000 wallpapers keeps only the visible cards in the page', async () => {
  await open(skinUrl + '?demo=10000');
  assert.equal(await b.eval('TwCore.state.wallpapers.length'), 10000);
  const drawn = await b.eval("document.querySelectorAll('.card').length");
  assert.ok(drawn > 0 && drawn < 100, 'cards drawn: ' + drawn);
  await b.eval("(document.getElementById('grid').scrollTop = 1e9, true)");
  await b.waitFor("[...document.querySelectorAll('.card')].some((c) => Number(c.dataset.index) > 9900)");
  assert.ok(await b.eval("document.querySelectorAll('.card').length") < 100);
  assert.deepEqual(pageErrors(), []);
});

test('a grid scrolled a screen a frame leaves out the covers until it rests, then every card shows its own', async () => {
  await open(skinUrl + '?demo=10000');
  // Each frame counts the cards that the last scroll drew without their cover, then scrolls on.
  const waiting = await b.eval(`new Promise((done) => {
    const g = document.getElementById('grid');
    let frames = 0, waiting = 0;
    const step = () => {
      if (frames > 0) waiting += [...g.querySelectorAll('.card')].filter((c) => c.twCover && !c.querySelector('.cover img')).length;
      if (++frames > 20) { done(waiting); return; }
      g.scrollTop += g.clientHeight;
      requestAnimationFrame(step);
    };
    requestAnimationFrame(step);
  })`);
  assert.ok(waiting > 0, 'cards drawn while the grid moved waited for their covers');
  await b.waitFor(`[...document.querySelectorAll('#grid .card')].every((c) => {
    const img = c.querySelector('.cover img');
    return !c.twCover || (img && img.getAttribute('src') === c.twCover && img.complete && img.naturalWidth > 0);
  })`);
  assert.deepEqual(pageErrors(), []);
});

test('"New playlist" in the library opens its dialog and makes the playlist', async () => {
  await open(skinUrl);
  await b.click('#cmd-playlist');
  await b.waitFor("document.activeElement && document.activeElement.id === 'playlist-name'");
  assert.equal(await b.eval("document.querySelectorAll('.overlay .pick input:checked').length"), 0, 'nothing ticked');
  await b.eval("document.getElementById('playlist-name').select(), true");
  await b.type('Night');
  await b.click('.overlay .pick:nth-child(1) input');
  await b.click('.overlay .pick:nth-child(2) input');
  await b.click('[data-action="ok"]');
  await b.waitFor(`!!document.querySelector(${JSON.stringify(cardByTitle('Night'))})`);
  assert.equal(await b.eval("TwCore.state.wallpapers.find((w) => w.meta.title === 'Night').meta.wallpapers.length"), 2);
  assert.deepEqual(pageErrors(), []);
});

test('settings and summaries read in the chosen language, the program\'s texts too', async () => {
  await open(skinUrl);
  await b.click('#search');
  await b.type('koi');
  await b.waitFor(`${text('#crumbs .count')} === '1 item'`);
  await b.click('.nav-item[data-nav="settings"]');
  await b.click('.tab[data-tab="appearance"]');
  await b.waitFor("document.querySelectorAll('.skin').length === 3");
  const skins = await b.eval("[...document.querySelectorAll('.skin')].map((e) => e.textContent).join('|')");
  assert.match(skins, /Mica Fluent 1\.0\.18/);
  assert.match(skins, /The skin has no name/);
  assert.doesNotMatch(skins, /\p{Script=Han}/u, skins);
  await b.click('.tab[data-tab="update"]');
  await b.waitFor(`/no update found yet/.test(${text('#app-update-state')})`);
  await b.click('.card-box .row-actions .btn');
  await b.waitFor(`/No update source is configured/.test(${text('#toasts')})`);
  await b.click('.tab[data-tab="mpv"]');
  await b.waitFor("!!document.querySelector('#mpv-state')");
  assert.doesNotMatch(await b.eval(text('#settings-body')), /null/);
  await b.click('.nav-item[data-nav="calendar"]');
  await b.waitFor(`/→ Koi pond$/.test(${text('#cal-now')})`);
  await b.click('.nav-item[data-nav="settings"]');
  await b.click('.tab[data-tab="general"]');
  await choose('#set-lang', 'de');
  await b.click('.tab[data-tab="appearance"]');
  await b.waitFor(`/Der Skin hat keinen Namen/.test(${text('#skins')})`);
  shot('skin-settings-skins-de');
  await b.click('.tab[data-tab="general"]');
  await choose('#set-lang', 'en');
  assert.deepEqual(pageErrors(), []);
});

test('demo mode: the community page says the community opens inside the program, on both pages', async () => {
  for (const url of [skinUrl, builtinUrl]) {
    await open(url);
    await b.click('.nav-item[data-nav="community"]');
    await b.waitFor("(document.querySelector('#community-state') || {dataset: {}}).dataset.state === 'demo'");
    assert.match(await b.eval(text('#community-state')), /opens inside the program/);
    assert.equal(await b.eval(text('.nav-item[data-nav="community"] span')), 'Community');
    assert.deepEqual(pageErrors(), []);
  }
});
