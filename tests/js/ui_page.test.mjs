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
