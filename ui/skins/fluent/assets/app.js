// The layout: navigation pane, command bar, views, player bar, dialogs. Everything it knows comes
// from the engine's state; everything it does goes through the engine's actions.
(function (root) {
  'use strict';
  const C = root.TwCore;
  const S = C.state;
  const t = C.t;
  const doc = root.document;

  // ----------------------------------------------------------------------------------------------
  // Small DOM helpers.
  function h(tag, attrs, ...children) {
    const el = doc.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) {
      if (v === null || v === undefined || v === false) continue;
      if (k === 'class') el.className = v;
      else if (k === 'text') el.textContent = v;
      else if (k.startsWith('on') && typeof v === 'function') el.addEventListener(k.slice(2), v);
      else if (k === 'value') el.value = v;
      else if (k === 'checked') el.checked = !!v;
      else if (k === 'style' && typeof v === 'object') Object.assign(el.style, v);
      else el.setAttribute(k, v === true ? '' : v);
    }
    for (const c of children.flat()) {
      if (c === null || c === undefined || c === false) continue;
      el.appendChild(typeof c === 'string' || typeof c === 'number' ? doc.createTextNode(String(c)) : c);
    }
    return el;
  }
  const $ = (sel) => doc.querySelector(sel);
  const ICONS = {
    library: 'M4 4h7v7H4zM13 4h7v7h-7zM4 13h7v7H4zM13 13h7v7h-7z',
    playing: 'M3 5h18v11H3zM8 20h8M12 16v4',
    add: 'M12 5v14M5 12h14',
    calendar: 'M4 6h16v14H4zM4 10h16M8 3v5M16 3v5',
    downloads: 'M12 4v11M7 10l5 5 5-5M5 20h14',
    settings: 'M12 8a4 4 0 1 0 0 8 4 4 0 0 0 0-8zM12 2v3M12 19v3M2 12h3M19 12h3M4.9 4.9l2.1 2.1M17 17l2.1 2.1M4.9 19.1L7 17M17 7l2.1-2.1',
    about: 'M12 3a9 9 0 1 0 0 18 9 9 0 0 0 0-18zM12 11v6M12 7v1',
    community: 'M12 3a9 9 0 1 0 0 18 9 9 0 0 0 0-18zM3 12h18M12 3c3.5 3.5 3.5 14.5 0 18M12 3c-3.5 3.5-3.5 14.5 0 18',
    play: 'M7 4l13 8-13 8z', pause: 'M7 4h4v16H7zM14 4h4v16h-4z', stop: 'M6 6h12v12H6z',
    prev: 'M6 5v14M19 5L9 12l10 7z', next: 'M18 5v14M5 5l10 7-10 7z',
    sound: 'M4 9h4l5-4v14l-5-4H4zM16 9a4 4 0 0 1 0 6', mute: 'M4 9h4l5-4v14l-5-4H4zM16 9l5 6M21 9l-5 6',
    folder: 'M3 6h6l2 2h10v11H3z', search: 'M10 4a6 6 0 1 0 0 12 6 6 0 0 0 0-12zM15 15l5 5',
    more: 'M5 12h.01M12 12h.01M19 12h.01', close: 'M6 6l12 12M18 6L6 18',
  };
  function icon(name) {
    const ns = 'http://www.w3.org/2000/svg';
    const svg = doc.createElementNS(ns, 'svg');
    svg.setAttribute('viewBox', '0 0 24 24');
    svg.setAttribute('class', 'icon');
    svg.setAttribute('aria-hidden', 'true');
    const p = doc.createElementNS(ns, 'path');
    p.setAttribute('d', ICONS[name] || '');
    svg.appendChild(p);
    return svg;
  }

  // ----------------------------------------------------------------------------------------------
  // Messages, dialogs and menus.
  function toast(text, kind) {
    const box = $('#toasts');
    const el = h('div', { class: 'toast ' + (kind || 'info'), role: kind === 'error' ? 'alert' : 'status' }, text);
    box.appendChild(el);
    // Quick actions in a row would stack toasts over the content: the newest few stay.
    while (box.children.length > 4) box.firstElementChild.remove();
    root.setTimeout(() => el.remove(), kind === 'error' ? 8000 : 3500);
  }
  // Shows the outcome of an action: its error near the top, or a short confirmation.
  function report(r, okKey) {
    if (r && r.error) { toast(t('err_prefix') + ' ' + C.message(r.error), 'error'); return false; }
    if (okKey) toast(t(okKey), 'ok');
    return true;
  }

  let dialogStack = [];
  function openDialog(title, body, buttons, opts) {
    return new Promise((resolve) => {
      const prevFocus = doc.activeElement;
      const close = (value) => {
        overlay.remove();
        dialogStack = dialogStack.filter((d) => d !== overlay);
        if (prevFocus && prevFocus.focus) prevFocus.focus();
        resolve(value);
      };
      const footer = h('div', { class: 'dialog-actions' }, buttons.map((b) =>
        h('button', { class: 'btn ' + (b.kind || ''), 'data-action': b.id, onclick: async () => {
          if (b.run) { const keep = await b.run(); if (keep === false) return; }
          close(b.id);
        } }, b.label)));
      const dialog = h('div', { class: 'dialog ' + ((opts && opts.wide) ? 'wide' : ''), role: 'dialog', 'aria-modal': 'true', 'aria-label': title },
        h('h2', { class: 'dialog-title' }, title), h('div', { class: 'dialog-body' }, body), footer);
      const overlay = h('div', { class: 'overlay', onmousedown: (e) => { if (e.target === overlay) close(null); } }, dialog);
      overlay._close = close;
      doc.body.appendChild(overlay);
      dialogStack.push(overlay);
      const first = dialog.querySelector('input, select, textarea') || footer.querySelector('.primary') || footer.querySelector('button');
      if (first) first.focus();
    });
  }

  // `count`: the wallpapers a folder takes along.
  async function confirmDelete(what, count, notes) {
    const body = count ? t('confirm_delete_folder_body', { name: what, n: count }) : t('confirm_delete_body', { name: what });
    const r = await openDialog(t('confirm_delete_title'), h('div', {}, h('p', {}, body), ...(notes || []).map((n) => h('p', { class: 'delete-note' }, n))),
      [{ id: 'cancel', label: t('cancel') }, { id: 'delete', label: t('delete'), kind: 'danger' }]);
    return r === 'delete';
  }

  async function prompt(title, label, initial) {
    const input = h('input', { class: 'input', type: 'text', value: initial || '', 'aria-label': label, id: 'prompt-input' });
    input.addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); input.closest('.dialog').querySelector('[data-action=ok]').click(); } });
    const r = await openDialog(title, h('label', { class: 'field' }, h('span', {}, label), input),
      [{ id: 'cancel', label: t('cancel') }, { id: 'ok', label: t('ok'), kind: 'primary' }]);
    return r === 'ok' ? input.value.trim() : null;
  }

  function closeMenus() { for (const m of doc.querySelectorAll('.menu')) m.remove(); }
  function openMenu(x, y, items) {
    closeMenus();
    const menu = h('div', { class: 'menu', role: 'menu', style: { left: x + 'px', top: y + 'px' } },
      items.map((it) => it === '-' ? h('div', { class: 'menu-sep' }) :
        h('button', { class: 'menu-item ' + (it.danger ? 'danger' : ''), role: 'menuitem', 'data-menu': it.id || null, onclick: () => { closeMenus(); it.run(); } }, it.label)));
    doc.body.appendChild(menu);
    const r = menu.getBoundingClientRect();
    if (r.right > root.innerWidth) menu.style.left = Math.max(0, root.innerWidth - r.width - 8) + 'px';
    if (r.bottom > root.innerHeight) menu.style.top = Math.max(0, root.innerHeight - r.height - 8) + 'px';
    const first = menu.querySelector('button');
    if (first) first.focus();
  }

  // ----------------------------------------------------------------------------------------------
  // Shell: navigation, title bar, command bar.
  const VIEWS = ['library', 'playing', 'add', 'calendar', 'downloads', 'community', 'settings', 'about'];
  let view = 'library';

  function buildShell() {
    const app = $('#app');
    app.innerHTML = '';
    const nav = h('nav', { class: 'nav', 'aria-label': 'navigation' },
      h('div', { class: 'brand' }, h('img', { class: 'logo', src: logoUrl(), alt: '' }), h('span', { class: 'brand-name' }, C.meta.brand || 'TirvaneWallpaper')),
      VIEWS.map((v) => h('button', { class: 'nav-item', 'data-nav': v, onclick: () => show(v) }, icon(v), h('span', { 'data-t': 'nav_' + v }))),
      S.transport === 'demo' ? h('div', { class: 'demo-badge', id: 'demo-badge', 'data-t': 'demo_mode' }) : null);
    const titlebar = h('div', { class: 'titlebar', onmousedown: (e) => { if (e.target === titlebar && winOp('startDragging')); } },
      h('span', { class: 'title', id: 'view-title' }),
      h('div', { class: 'win-buttons' },
        h('button', { class: 'win-btn', 'data-tl': 'win_minimize', onclick: () => winOp('minimize') }, '–'),
        h('button', { class: 'win-btn', 'data-tl': 'win_maximize', onclick: () => winOp('toggleMaximize') }, '□'),
        h('button', { class: 'win-btn close', 'data-tl': 'win_close', onclick: closeWindow }, '✕')));
    const main = h('main', { class: 'main' }, titlebar, h('div', { class: 'content', id: 'content' }), buildPlayerBar());
    app.append(nav, main);
    applyTexts();
  }

  // What this session's desktop does to wallpapers, above the content until the person closes it.
  function drawDesktopNotice() {
    const old = $('#desktop-notice');
    if (old) old.remove();
    const kind = C.desktopNotice();
    const content = $('#content');
    if (!kind || !content) return;
    const d = C.state.desktopSession || {};
    const text = kind === 'wayland' ? t('notice_wayland')
      : d.otherDesktopProgram ? t('notice_other_desktop', { program: d.otherDesktopProgram }) : t('notice_other_desktop_unnamed');
    const close = h('button', { class: 'btn', 'data-action': 'dismiss-notice', onclick: async () => {
      close.disabled = true;
      const r = await C.dismissDesktopNotice(kind);
      if (r.error) { close.disabled = false; toast(r.error, 'error'); }
    } }, t('notice_dismiss'));
    content.parentNode.insertBefore(h('div', { class: 'desktop-notice', id: 'desktop-notice', role: 'status', 'data-kind': kind },
      h('span', { class: 'desktop-notice-text' }, text), close), content);
  }

  function logoUrl() {
    return (C.meta && C.meta.logo) || 'assets/logo.png';
  }

  function winOp(name) {
    const w = root.WallpaperClient && root.WallpaperClient.win;
    if (w && typeof w[name] === 'function') { Promise.resolve().then(() => w[name]()).catch(() => {}); return; }
    if (root.__TW__ && root.__TW__.window && root.__TW__.window[name]) root.__TW__.window[name]().catch(() => {});
  }
  // The close button asks the window to close, which the program turns into hiding it to the
  // tray (the close_window command would only end the splash screen).
  function closeWindow() { winOp('close'); }

  function applyTexts() {
    for (const el of doc.querySelectorAll('[data-t]')) el.textContent = t(el.getAttribute('data-t'));
    for (const el of doc.querySelectorAll('[data-tl]')) { el.setAttribute('aria-label', t(el.getAttribute('data-tl'))); el.title = t(el.getAttribute('data-tl')); }
    for (const el of doc.querySelectorAll('[data-tp]')) el.setAttribute('placeholder', t(el.getAttribute('data-tp')));
    const title = $('#view-title');
    if (title) title.textContent = t('nav_' + view);
    doc.title = (C.meta.brand || 'TirvaneWallpaper') + ' · ' + t('nav_' + view);
  }

  function show(v) {
    if (!VIEWS.includes(v)) v = 'library';
    view = v;
    if (v !== 'community') leaveCommunity();
    for (const b of doc.querySelectorAll('.nav-item')) {
      b.classList.toggle('active', b.getAttribute('data-nav') === v);
      if (b.getAttribute('data-nav') === v) b.setAttribute('aria-current', 'page'); else b.removeAttribute('aria-current');
    }
    renderView();
    applyTexts();
  }

  // What a view does once its page is in the document (where it can measure itself): at once,
  // so the first frame has it, and never for a page another view has replaced meanwhile.
  let mountWork = [];
  function whenMounted(f) { mountWork.push(f); }

  function renderView() {
    grid.detach();
    const content = $('#content');
    // A redraw (a new language) keeps the control a person is on: the same id is focused again.
    const focused = content.contains(doc.activeElement) && doc.activeElement.id ? doc.activeElement.id : null;
    content.innerHTML = '';
    content.className = 'content view-' + view;
    const fn = { library: viewLibrary, playing: viewPlaying, add: viewAdd, calendar: viewCalendar, downloads: viewDownloads, community: viewCommunity, settings: viewSettings, about: viewAbout }[view];
    mountWork = [];
    content.appendChild(fn());
    for (const f of mountWork.splice(0)) f();
    const again = focused && doc.getElementById(focused);
    if (again && content.contains(again)) again.focus({ preventScroll: true });
  }

  // ----------------------------------------------------------------------------------------------
  // Library: folder tree, command bar, virtual grid.
  const expanded = new Set();

  function commandBar() {
    const search = h('input', { class: 'input search', type: 'search', id: 'search', 'data-tp': 'search_placeholder', 'aria-label': t('search_placeholder'),
      value: S.search, oninput: (e) => { C.set({ search: e.target.value }); } });
    return h('div', { class: 'commandbar' },
      h('button', { class: 'btn primary', id: 'cmd-import', onclick: importByPicker }, icon('add'), h('span', { 'data-t': 'cmd_import' })),
      h('button', { class: 'btn', id: 'cmd-web', onclick: importWebByPicker }, h('span', { 'data-t': 'cmd_import_web' })),
      h('button', { class: 'btn', id: 'cmd-new-folder', onclick: newFolder }, icon('folder'), h('span', { 'data-t': 'cmd_new_folder' })),
      h('button', { class: 'btn', id: 'cmd-playlist', onclick: () => newPlaylist() }, h('span', { 'data-t': 'cmd_playlist' })),
      h('div', { class: 'spacer' }),
      h('div', { class: 'search-box' }, icon('search'), search));
  }

  function viewLibrary() {
    const tree = h('div', { class: 'tree', id: 'tree', role: 'tree', 'aria-label': t('folders') });
    const crumbs = h('div', { class: 'crumbs', id: 'crumbs' });
    const gridEl = h('div', { class: 'grid-scroll', id: 'grid', tabindex: '0', role: 'grid', 'aria-label': t('nav_library') });
    const page = h('div', { class: 'library' }, commandBar(),
      h('div', { class: 'library-body' }, tree, h('div', { class: 'library-main' }, crumbs, gridEl)));
    whenMounted(() => { renderTree(); renderCrumbs(); grid.attach(gridEl); });
    gridEl.addEventListener('dragover', (e) => { e.preventDefault(); gridEl.classList.add('drop'); });
    gridEl.addEventListener('dragleave', () => gridEl.classList.remove('drop'));
    gridEl.addEventListener('drop', (e) => { e.preventDefault(); gridEl.classList.remove('drop'); importDropped(e.dataTransfer.files); });
    return page;
  }

  function renderCrumbs() {
    const el = $('#crumbs');
    if (!el) return;
    el.innerHTML = '';
    const count = C.visibleWallpapers().length;
    el.append(h('button', { class: 'crumb', onclick: () => selectDir('') }, t('all_wallpapers')));
    if (S.currentDir) el.append(h('span', { class: 'sep' }, '›'), h('span', { class: 'crumb current' }, C.baseName(S.currentDir)));
    el.append(h('span', { class: 'count' }, t('item_count', { n: count })));
  }

  // The tree asks for a folder's sub-folders once; the answer re-renders it through the state.
  // Asking on every render sent one request per open folder for each answer that came back.
  const treeAsked = new Set();
  let treeQueued = false;
  function queueTree() {
    if (treeQueued) return;
    treeQueued = true;
    root.requestAnimationFrame(() => { treeQueued = false; if (view === 'library') renderTree(); });
  }

  function renderTree() {
    const el = $('#tree');
    if (!el) return;
    el.innerHTML = '';
    el.append(h('button', { class: 'tree-item ' + (S.currentDir ? '' : 'active'), role: 'treeitem', onclick: () => selectDir('') }, t('all_wallpapers')));
    const roots = (S.folders[''] && S.folders[''].length) ? S.folders[''] : C.libraryRoots();
    const add = (dir, depth) => {
      const kids = S.folders[dir];
      const open = expanded.has(dir) || depth === 0;
      const row = h('div', { class: 'tree-row', style: { paddingLeft: (8 + depth * 14) + 'px' } },
        h('button', { class: 'twisty', 'aria-label': t(open ? 'collapse' : 'expand'), onclick: () => toggle(dir) }, kids && !kids.length ? '' : (open ? '▾' : '▸')),
        h('button', { class: 'tree-item ' + (C.samePath(dir, S.currentDir) ? 'active' : ''), role: 'treeitem', 'data-dir': dir, title: dir,
          onclick: () => selectDir(dir), oncontextmenu: (e) => { e.preventDefault(); folderMenu(dir, depth, e.clientX, e.clientY); } },
        icon('folder'), h('span', {}, C.baseName(dir) || dir)));
      el.append(row);
      if (open) {
        if (kids) for (const k of kids) add(k, depth + 1);
        else if (!treeAsked.has(dir)) { treeAsked.add(dir); C.loadFolders(dir); }
      }
    };
    for (const r of roots) add(r, 0);
  }

  function toggle(dir) {
    if (expanded.has(dir)) expanded.delete(dir); else expanded.add(dir);
    renderTree();
  }

  async function selectDir(dir) {
    C.set({ currentDir: dir });
    if (dir && !S.layouts[dir]) await C.loadLayout(dir);
    renderTree();
    renderCrumbs();
    grid.refresh();
  }

  function folderMenu(dir, depth, x, y) {
    const items = [
      { id: 'new-folder', label: t('cmd_new_folder'), run: () => newFolder(dir) },
    ];
    if (depth > 0) {
      items.push({ id: 'rename', label: t('rename'), run: () => renameFolder(dir) });
      items.push({ id: 'move', label: t('move_to'), run: () => moveFolderTo(dir) });
      items.push('-', { id: 'delete', label: t('delete'), danger: true, run: () => deleteFolder(dir) });
    }
    items.push('-', { id: 'explore', label: t('open_in_files'), run: () => C.call('explore', dir) });
    openMenu(x, y, items);
  }

  async function newFolder(parentArg) {
    const parent = typeof parentArg === 'string' ? parentArg : (S.currentDir || C.libraryRoots()[0] || '');
    const name = await prompt(t('cmd_new_folder'), t('folder_name'), '');
    if (!name) return;
    const r = await C.createFolder(parent, name);
    if (report(r, 'folder_created')) { expanded.add(parent); renderTree(); }
  }

  // There is no rename command: a folder is renamed by making the new one, moving every
  // sub-folder and wallpaper into it, then removing the old one. The delete removes whatever is
  // still inside, so it runs only once nothing at all is left there, files the library does not
  // list included.
  const inDir = (w, dir) => C.samePath(w.dir || C.parentDir(w.filePath), dir);
  async function renameFolder(dir) {
    const name = await prompt(t('rename'), t('folder_name'), C.baseName(dir));
    if (!name || name === C.baseName(dir)) return;
    const parent = C.parentDir(dir);
    const made = await C.createFolder(parent, name);
    if (!report(made)) return;
    const target = made.data;
    const kids = await C.loadFolders(dir);
    if (!report(kids)) return;
    for (const k of kids.data) if (!report(await C.moveFolder(k, target))) return;
    for (const w of S.wallpapers.filter((x) => inDir(x, dir))) if (!report(await C.moveWallpaper(w, target))) return;
    const left = await C.loadFolders(dir);
    const listed = await C.loadLibrary();
    const files = await C.call('webFolderStat', dir);
    if (left.error || listed.error || files.error || left.data.length || S.wallpapers.some((x) => inDir(x, dir)) ||
        !files.data || files.data.fileCount > 0) {
      toast(t('rename_kept_old'), 'error');
      renderTree();
      return;
    }
    const r = await C.deleteFolder(dir);
    if (report(r, 'folder_renamed')) { if (C.samePath(S.currentDir, dir)) selectDir(target); renderTree(); }
  }

  // The library folders the program reads now: the configured ones, or the default one.
  function foldersInUse() {
    return (S.folders[''] && S.folders[''].length) ? S.folders[''] : C.libraryRoots();
  }

  function allFolders() {
    const out = [];
    const walk = (d, depth) => { out.push({ dir: d, depth }); for (const k of S.folders[d] || []) walk(k, depth + 1); };
    for (const r of ((S.folders[''] && S.folders[''].length) ? S.folders[''] : C.libraryRoots())) walk(r, 0);
    return out;
  }

  async function chooseFolder(title, exclude) {
    // Fresh lists: a folder made a moment ago (or outside the program) is offered too.
    await C.loadFolders('');
    for (const r of C.libraryRoots()) await C.loadFolders(r);
    const select = h('select', { class: 'input', id: 'folder-choice', 'aria-label': t('target_folder') },
      allFolders().filter((f) => !exclude || !(C.samePath(f.dir, exclude) || f.dir.startsWith(exclude + '/')))
        .map((f) => h('option', { value: f.dir }, '\u00a0'.repeat(f.depth * 3) + (C.baseName(f.dir) || f.dir))));
    const r = await openDialog(title, h('label', { class: 'field' }, h('span', {}, t('target_folder')), select),
      [{ id: 'cancel', label: t('cancel') }, { id: 'ok', label: t('move'), kind: 'primary' }]);
    return r === 'ok' ? select.value : null;
  }

  async function moveFolderTo(dir) {
    const target = await chooseFolder(t('move_to'), dir);
    if (!target) return;
    const r = await C.moveFolder(dir, target);
    if (report(r, 'moved')) { expanded.add(target); renderTree(); renderCrumbs(); grid.refresh(); }
  }

  async function deleteFolder(dir) {
    if (!(await confirmDelete(C.baseName(dir), C.wallpapersUnder(dir)))) return;
    const r = await C.deleteFolder(dir);
    if (report(r, 'deleted')) { renderTree(); renderCrumbs(); grid.refresh(); }
  }

  async function importByPicker() {
    const filters = ['mp4', 'webm', 'mkv', 'mov', 'avi', 'jpg', 'jpeg', 'png', 'bmp', 'gif', 'webp', 'html', 'htm'];
    const p = await C.fileDialog(filters, t('cmd_import'));
    if (!report(p) || !p.data) return;
    busy(true);
    const r = await C.importPath(p.data);
    busy(false);
    report(r, 'imported');
  }

  async function importWebByPicker() {
    const p = await C.folderDialog();
    if (!report(p) || !p.data) return;
    busy(true);
    const r = await C.importWebFolder(p.data);
    busy(false);
    report(r, 'imported');
  }

  // Every acceptable file is imported; the refused ones are named together at the end.
  async function importDropped(files) {
    const list = Array.from(files || []);
    if (list.length <= 1) {
      for (const f of list) { busy(true); const r = await C.importFile(f); busy(false); report(r, 'imported'); }
      return;
    }
    const refused = [];
    let done = 0;
    busy(true);
    for (const f of list) {
      const r = await C.importFile(f);
      if (!r || !r.error) { done++; continue; }
      const text = C.message(r.error);
      refused.push(text.includes(f.name) ? text : f.name + ': ' + text);
    }
    busy(false);
    if (done) toast(t('imported_n', { n: done }), 'ok');
    if (refused.length) toast(t('import_refused', { n: refused.length }) + ' ' + refused.join(' '), 'error');
  }

  function busy(on) { doc.body.classList.toggle('busy', !!on); }

  async function newPlaylist(initial) {
    const chosen = new Set((Array.isArray(initial) ? initial : []).map(C.keyOf));
    const name = h('input', { class: 'input', id: 'playlist-name', type: 'text', value: t('new_playlist'), 'aria-label': t('title') });
    const list = h('div', { class: 'pick-list' }, S.wallpapers.filter((w) => !C.isPlaylist(w)).slice(0, 500).map((w) =>
      h('label', { class: 'pick' }, h('input', { type: 'checkbox', checked: chosen.has(C.keyOf(w)), onchange: (e) => { if (e.target.checked) chosen.add(C.keyOf(w)); else chosen.delete(C.keyOf(w)); } }), C.titleOf(w))));
    const r = await openDialog(t('cmd_playlist'), h('div', {}, h('label', { class: 'field' }, h('span', {}, t('title')), name), list),
      [{ id: 'cancel', label: t('cancel') }, { id: 'ok', label: t('create'), kind: 'primary' }], { wide: true });
    if (r !== 'ok') return;
    const items = S.wallpapers.filter((w) => chosen.has(C.keyOf(w)));
    if (!items.length) { toast(t('playlist_empty'), 'error'); return; }
    report(await C.createPlaylist(name.value.trim() || t('new_playlist'), items), 'playlist_created');
  }

  // The virtual grid: only the rows on screen (and one more above and below) are in the page. A
  // card that scrolls out is kept and filled with the next wallpaper that scrolls in, so a scroll
  // step builds nothing, and the view's height comes from the resize observer, never from a
  // layout read in the scroll handler.
  const grid = (function () {
    let painted = false;
    let el = null, inner = null, items = [], cols = 1, cardW = 200, cardH = 170, gap = 12, viewH = 0, viewW = 0;
    let unsub = null, unsubStatus = null, ro = null, empty = null;
    const drawn = new Map();   // index -> card in the page
    const spare = [];          // cards out of the page, ready to be filled again
    // While the grid moves fast (over four screens a second), cards take their covers only once
    // it slows: a dozen new pictures a frame cost the frames that scrolling needs. A slower
    // scroll shows them at once.
    let moving = false, restTimer = 0, lastTop = 0, lastAt = 0;
    function onScroll() {
      const now = root.performance.now(), top = el.scrollTop;
      const fast = Math.abs(top - lastTop) * 250 > (viewH || 600) * Math.max(now - lastAt, 1);
      lastTop = top;
      lastAt = now;
      if (fast) {
        moving = true;
        clearTimeout(restTimer);
        restTimer = setTimeout(() => { moving = false; for (const n of drawn.values()) showCover(n); }, 120);
      }
      draw();
    }
    function attach(container) {
      el = container;
      inner = h('div', { class: 'grid-inner' });
      el.appendChild(inner);
      el.addEventListener('scroll', onScroll, { passive: true });
      el.addEventListener('keydown', onKey);
      viewW = el.clientWidth; viewH = el.clientHeight;
      if (root.ResizeObserver) {
        ro = new root.ResizeObserver((entries) => {
          const r = entries[entries.length - 1].contentRect;
          if (Math.round(r.width) === viewW && Math.round(r.height) === viewH) return;
          viewW = Math.round(r.width); viewH = Math.round(r.height);
          layout();
        });
        ro.observe(el);
      }
      unsub = C.subscribe(['wallpapers', 'search', 'lang', 'layouts'], () => refresh());
      // The playing status changes which cards carry the live badge, not which cards there are.
      unsubStatus = C.subscribe('status', () => { for (const [i, n] of drawn) fill(n, items[i], i); });
      refresh();
    }
    function detach() {
      clearTimeout(restTimer);
      moving = false;
      if (unsub) unsub();
      if (unsubStatus) unsubStatus();
      if (ro) ro.disconnect();
      unsub = unsubStatus = ro = null; el = null; empty = null;
      drawn.clear();
      spare.length = 0;
    }
    function release(i) {
      const n = drawn.get(i);
      drawn.delete(i);
      n.remove();
      spare.push(n);
    }
    function refresh() {
      if (!el) return;
      items = C.visibleWallpapers();
      for (const i of Array.from(drawn.keys())) release(i);
      if (empty) { empty.remove(); empty = null; }
      renderCrumbs();
      layout();
      if (!items.length) {
        inner.style.height = '0px';
        empty = h('div', { class: 'empty', id: 'empty' },
          h('p', {}, S.libraryError ? t('err_prefix') + ' ' + C.message(S.libraryError) : (S.search ? t('no_match') : t('empty_library'))),
          S.search ? null : h('p', { class: 'muted' }, t('library_folders') + ': ' + (foldersInUse().join(', ') || '—')),
          S.search ? null : h('button', { class: 'btn primary', onclick: importByPicker }, t('cmd_import')));
        inner.appendChild(empty);
      }
    }
    function layout() {
      if (!el) return;
      // Columns of at least 180 px that share the width; the cover keeps 16:9.
      const w = Math.max(180, (viewW || el.clientWidth) - 24);
      cols = Math.max(1, Math.floor((w + gap) / (180 + gap)));
      cardW = Math.floor((w - (cols - 1) * gap) / cols);
      cardH = Math.round(cardW * 9 / 16) + 46;
      const rows = Math.ceil(items.length / cols);
      inner.style.height = (rows * (cardH + gap) + 24) + 'px';
      for (const i of Array.from(drawn.keys())) release(i);
      draw();
    }
    function draw() {
      if (!el || !items.length) return;
      const win = C.gridWindow(el.scrollTop, viewH || 600, cardH + gap, cols, items.length, 1);
      for (const i of Array.from(drawn.keys())) if (i < win.from || i >= win.to) release(i);
      let frag = null;
      for (let i = win.from; i < win.to; i++) {
        if (drawn.has(i)) continue;
        const n = spare.pop() || makeCard();
        fill(n, items[i], i);
        n.style.width = cardW + 'px';
        n.style.height = cardH + 'px';
        n.style.transform = `translate(${12 + (i % cols) * (cardW + gap)}px, ${12 + Math.floor(i / cols) * (cardH + gap)}px)`;
        drawn.set(i, n);
        (frag || (frag = doc.createDocumentFragment())).appendChild(n);
      }
      if (frag) inner.appendChild(frag);
      // The first paint of a filled grid, for the benchmark and for anyone profiling start-up.
      if (!painted && drawn.size && root.performance && root.performance.mark) {
        painted = true;
        root.requestAnimationFrame(() => root.performance.mark('tw-grid-painted'));
      }
    }
    function onKey(e) {
      const cardEl = doc.activeElement && doc.activeElement.closest && doc.activeElement.closest('.card');
      if (!cardEl) return;
      const i = Number(cardEl.getAttribute('data-index'));
      const w = items[i];
      const move = { ArrowRight: 1, ArrowLeft: -1, ArrowDown: cols, ArrowUp: -cols }[e.key];
      if (move) {
        e.preventDefault();
        const j = Math.max(0, Math.min(items.length - 1, i + move));
        const height = viewH || el.clientHeight;
        el.scrollTop = Math.max(0, Math.min(el.scrollTop, Math.floor(j / cols) * (cardH + gap)));
        if (Math.floor(j / cols) * (cardH + gap) + cardH > el.scrollTop + height) el.scrollTop = Math.floor(j / cols) * (cardH + gap) + cardH - height + 24;
        draw();
        const n = drawn.get(j);
        if (n) n.focus();
      } else if (e.key === 'Enter') { e.preventDefault(); playOn(w); }
      else if (e.key === 'Delete') { e.preventDefault(); deleteWallpaper(w); }
      else if (e.key === 'ContextMenu') { const r = cardEl.getBoundingClientRect(); e.preventDefault(); cardMenu(w, r.left + 20, r.top + 20); }
    }
    return { attach, detach, refresh, count: () => drawn.size, cols: () => cols, moving: () => moving };
  })();

  function isPlayingAnywhere(w) {
    return ((S.status && S.status.wallpapers) || []).some((p) => C.samePath(p.filePath, w.filePath) && p.filePath);
  }
  // Shown on every screen it is on, and paused on each (by the person or because covered).
  function pausedEverywhere(w) {
    const on = ((S.status && S.status.wallpapers) || []).filter((p) => C.samePath(p.filePath, w.filePath) && p.filePath);
    const screens = on.flatMap((p) => (p.runningInfo && p.runningInfo.screenIndexes) || []);
    return screens.length > 0 && screens.every((i) => C.screenState(i) !== 'playing');
  }

  let pathIndex = { list: null, map: new Map() };
  function libraryByPath() {
    if (pathIndex.list !== S.wallpapers) pathIndex = { list: S.wallpapers, map: new Map(S.wallpapers.map((x) => [x.filePath, x])) };
    return pathIndex.map;
  }

  function coverUrlOf(w) {
    let url = w.coverUrl;
    // A playlist shows the cover of its first item that is still in the library, as the library
    // has it now: an item moved or deleted since keeps an address that no longer answers.
    if (!url && C.isPlaylist(w)) {
      const byPath = libraryByPath();
      const first = ((w.meta && w.meta.wallpapers) || []).map((x) => byPath.get(x.filePath)).find((x) => x && x.coverUrl);
      url = first && first.coverUrl;
    }
    return url;
  }

  function coverOf(w) {
    const el = h('div', { class: 'cover ph' }, h('span', { class: 'ph-icon' }, C.typeKey(w) === 'video' ? '▶' : C.typeKey(w) === 'web' ? '⌘' : C.typeKey(w) === 'playlist' ? '☰' : '▣'));
    const url = coverUrlOf(w);
    if (url) {
      const img = h('img', { alt: '', loading: 'lazy', decoding: 'async', draggable: 'false' });
      img.addEventListener('load', () => el.classList.remove('ph'));
      img.addEventListener('error', () => img.remove());
      img.src = url;
      el.appendChild(img);
    }
    return el;
  }

  // A grid card, built once: its handlers act on the wallpaper it shows now (`fill` sets it).
  function makeCard() {
    const el = h('div', { class: 'card', tabindex: '0', role: 'gridcell',
      ondblclick: () => playOn(el.twItem),
      oncontextmenu: (e) => { e.preventDefault(); cardMenu(el.twItem, e.clientX, e.clientY); } });
    const cover = h('div', { class: 'cover ph' }, h('span', { class: 'ph-icon' }));
    const img = h('img', { alt: '', decoding: 'async', draggable: 'false' });
    // Events of a cover the card showed before are late news; only the current address counts.
    img.addEventListener('load', () => { if (img.getAttribute('src') === el.twCover) cover.classList.remove('ph'); });
    img.addEventListener('error', () => { if (img.getAttribute('src') === el.twCover) img.remove(); });
    const badge = h('span', { class: 'badge' });
    const live = h('span', { class: 'badge live' });
    const title = h('span', { class: 'card-title' });
    el.append(cover, badge,
      h('div', { class: 'card-foot' }, title,
        h('button', { class: 'icon-btn card-more', onclick: (e) => { e.stopPropagation(); const r = e.currentTarget.getBoundingClientRect(); cardMenu(el.twItem, r.left, r.bottom); } }, icon('more'))),
      h('button', { class: 'card-play', onclick: (e) => { e.stopPropagation(); playOn(el.twItem); } }, icon('play')));
    el.twParts = { cover, img, icon: cover.firstChild, badge, live, title, more: el.querySelector('.card-more'), play: el.querySelector('.card-play') };
    el.twItem = null;
    el.twCover = null;
    return el;
  }

  function fill(el, w, i) {
    const p = el.twParts;
    const playing = isPlayingAnywhere(w);
    const kind = C.typeKey(w);
    const name = C.titleOf(w);
    el.twItem = w;
    el.className = 'card' + (playing ? ' playing' : '');
    el.setAttribute('data-index', i);
    el.setAttribute('data-file', w.fileName || '');
    el.setAttribute('aria-label', name + ', ' + t('type_' + kind));
    p.icon.textContent = kind === 'video' ? '▶' : kind === 'web' ? '⌘' : kind === 'playlist' ? '☰' : '▣';
    p.badge.className = 'badge type-' + kind;
    // A playlist whose items were all deleted stays, and says so.
    const empty = C.isPlaylist(w) && !((w.meta && w.meta.wallpapers) || []).length;
    p.badge.textContent = t('type_' + kind) + (empty ? ' · ' + t('playlist_no_items') : '');
    p.live.textContent = t(playing && pausedEverywhere(w) ? 'paused' : 'now_playing');
    if (playing && !p.live.isConnected) p.badge.after(p.live);
    else if (!playing) p.live.remove();
    p.title.textContent = name;
    p.title.title = name;
    p.more.setAttribute('aria-label', t('more'));
    p.play.setAttribute('aria-label', t('play'));
    const url = coverUrlOf(w) || null;
    if (url !== el.twCover) {
      el.twCover = url;
      p.cover.classList.add('ph');
      if (url && !grid.moving()) {
        showCover(el);
      } else {
        p.img.removeAttribute('src');
        p.img.remove();
      }
    }
  }

  // The card's cover, once it is to be shown (the card's address may have been set meanwhile).
  function showCover(el) {
    const p = el.twParts;
    if (!el.twCover || p.img.getAttribute('src') === el.twCover) return;
    p.img.src = el.twCover;
    if (!p.img.isConnected) p.cover.appendChild(p.img);
    if (p.img.complete && p.img.naturalWidth > 0) p.cover.classList.remove('ph');
  }

  function cardMenu(w, x, y) {
    const screens = S.screens.map((s) => ({ label: t('play_on', { name: screenName(s) }), run: () => playOn(w, [s.index]) }));
    openMenu(x, y, [
      { label: t('play'), run: () => playOn(w) },
      ...screens,
      S.screens.length > 1 ? { label: t('play_all_screens'), run: () => playOn(w, S.screens.map((s) => s.index)) } : null,
      '-',
      { id: 'edit', label: t('edit'), run: () => editDetails(w) },
      { id: 'move', label: t('move_to'), run: () => moveWallpaperTo(w) },
      { label: t('open_in_files'), run: () => C.call('explore', w.filePath) },
      '-',
      { id: 'delete', label: t('delete'), danger: true, run: () => deleteWallpaper(w) },
    ].filter(Boolean));
  }

  async function playOn(w, screens) {
    const r = await C.play(w, screens);
    report(r);
  }

  async function moveWallpaperTo(w) {
    const target = await chooseFolder(t('move_to'));
    if (!target) return;
    report(await C.moveWallpaper(w, target), 'moved');
  }

  // What else a delete takes: the play on the screens that show it, its place in playlists.
  function deleteNotes(w) {
    const notes = [];
    const screens = ((S.status && S.status.wallpapers) || []).filter((p) => p.filePath && C.samePath(p.filePath, w.filePath))
      .flatMap((p) => (p.runningInfo && p.runningInfo.screenIndexes) || []);
    if (screens.length) notes.push(t('delete_plays_now', { screens: screens.map((i) => i + 1).join(', ') }));
    const lists = S.wallpapers.filter((p) => C.isPlaylist(p) && !C.samePath(p.filePath, w.filePath) &&
      ((p.meta && p.meta.wallpapers) || []).some((x) => x.filePath && C.samePath(x.filePath, w.filePath)));
    if (lists.length) notes.push(t('delete_in_playlists', { names: lists.map((p) => '“' + C.titleOf(p) + '”').join(', ') }));
    return notes;
  }

  async function deleteWallpaper(w) {
    if (!(await confirmDelete(C.titleOf(w), 0, deleteNotes(w)))) return;
    report(await C.deleteWallpaper(w), 'deleted');
  }

  async function editDetails(w) {
    const title = h('input', { class: 'input', id: 'edit-title', type: 'text', value: C.titleOf(w), 'aria-label': t('title') });
    const desc = h('textarea', { class: 'input', id: 'edit-description', rows: '3', 'aria-label': t('description') });
    desc.value = (w.meta && w.meta.description) || '';
    const st = Object.assign(C.defaultSetting(), w.setting || {});
    const fit = select('edit-fit', [[0, 'fit_center'], [1, 'fit_tile'], [2, 'fit_stretch'], [3, 'fit_fit'], [4, 'fit_fill'], [5, 'fit_span']], st.fit);
    const player = select('edit-player', [[0, 'player_default'], [1, 'player_mpv'], [2, 'player_system'], [3, 'player_libmpv']], st.videoPlayer);
    const mouse = switchEl('edit-mouse', st.enableMouseEvent);
    const hw = switchEl('edit-hw', st.hardwareDecoding);
    let items = C.isPlaylist(w) ? ((w.meta && w.meta.wallpapers) || []).slice() : null;
    const itemList = h('ol', { class: 'playlist-items' });
    const drawItems = () => {
      itemList.innerHTML = '';
      items.forEach((it, i) => itemList.append(h('li', { draggable: 'true',
        ondragstart: (e) => e.dataTransfer.setData('text/plain', String(i)),
        ondragover: (e) => e.preventDefault(),
        ondrop: (e) => { e.preventDefault(); const from = Number(e.dataTransfer.getData('text/plain')); const [m] = items.splice(from, 1); items.splice(i, 0, m); drawItems(); } },
      h('span', {}, C.titleOf(it)),
      h('button', { class: 'icon-btn', 'aria-label': t('move_up'), onclick: () => { if (i > 0) { [items[i - 1], items[i]] = [items[i], items[i - 1]]; drawItems(); } } }, '↑'),
      h('button', { class: 'icon-btn', 'aria-label': t('remove'), onclick: () => { items.splice(i, 1); drawItems(); } }, '✕'))));
    };
    if (items) drawItems();
    const body = h('div', { class: 'details' },
      h('div', { class: 'details-cover' }, coverOf(w), h('p', { class: 'muted path' }, w.filePath || '')),
      h('div', { class: 'details-form' },
        h('label', { class: 'field' }, h('span', {}, t('title')), title),
        h('label', { class: 'field' }, h('span', {}, t('description')), desc),
        items ? h('div', { class: 'field' }, h('span', {}, t('playlist_items')), itemList) : null,
        h('h3', {}, t('own_settings')),
        row(t('fit'), fit), C.typeOf(w) === C.WallpaperType.Video ? row(t('video_player'), player) : null,
        row(t('mouse_events'), mouse), C.typeOf(w) === C.WallpaperType.Video ? row(t('hw_decoding'), hw) : null));
    await openDialog(t('details'), body, [
      { id: 'cancel', label: t('cancel') },
      { id: 'save', label: t('save'), kind: 'primary', run: async () => {
        const meta = { title: title.value.trim(), description: desc.value };
        if (items) meta.wallpapers = items;
        const setting = { fit: Number(fit.value), videoPlayer: Number(player.value), enableMouseEvent: mouse.checked, hardwareDecoding: hw.checked };
        const r = await C.saveDetails(w, { meta, setting });
        return report(r, 'saved');
      } },
    ], { wide: true });
  }

  // ----------------------------------------------------------------------------------------------
  // Player bar and the monitor layout.
  function screenName(s) {
    if (!s) return '';
    return t('screen_n', { n: s.index + 1 }) + (s.deviceName ? ' · ' + s.deviceName : '') + (s.primary ? ' ★' : '');
  }

  function buildPlayerBar() {
    const bar = h('div', { class: 'playerbar', id: 'playerbar', role: 'region', 'data-tl': 'player' });
    const sel = h('select', { class: 'input screen-select', id: 'screen-select', 'data-tl': 'screen', onchange: (e) => { C.set({ selectedScreen: Number(e.target.value), progress: null }); C.pollProgress(); } });
    const nowTitle = h('div', { class: 'now' }, h('div', { class: 'now-title', id: 'now-title' }), h('div', { class: 'now-sub muted', id: 'now-sub' }));
    const btn = (id, ic, tl, fn) => h('button', { class: 'icon-btn', id, 'data-tl': tl, onclick: fn }, icon(ic));
    const playPause = btn('btn-pause', 'pause', 'pause', async () => {
      const w = C.playingOn(S.selectedScreen);
      if (!w) return;
      report(await C.control(w.runningInfo.isPaused ? 'resumeWallpaper' : 'pauseWallpaper'));
    });
    const controls = h('div', { class: 'controls' },
      btn('btn-prev', 'prev', 'previous', async () => report(await C.control('playPrevInPlaylist'))),
      playPause,
      btn('btn-stop', 'stop', 'stop', async () => report(await C.control('stopWallpaper'))),
      btn('btn-next', 'next', 'next', async () => report(await C.control('playNextInPlaylist'))));
    const progress = h('input', { type: 'range', class: 'progress', id: 'progress', min: '0', max: '1000', value: '0', 'data-tl': 'progress',
      onchange: async (e) => report(await C.seek(Number(e.target.value) / 1000)) });
    const time = h('span', { class: 'time muted', id: 'time' }, '');
    const sound = btn('btn-sound', 'sound', 'sound_here', async () => report(await C.setVolume(S.status ? S.status.volume : 50, S.selectedScreen)));
    const vol = h('input', { type: 'range', class: 'volume', id: 'volume', min: '0', max: '100', value: '50', 'data-tl': 'volume',
      onchange: async (e) => report(await C.setVolume(Number(e.target.value), S.selectedScreen)) });
    bar.append(sel, nowTitle, controls, h('div', { class: 'seek' }, progress, time), sound, vol);
    const update = () => {
      // The list is built again only when its entries change: a rebuild (each progress tick)
      // would close the list a person has open.
      const prev = sel.value;
      const entries = S.screens.map((s) => [String(s.index), screenName(s)]);
      const key = JSON.stringify(entries);
      if (sel.dataset.entries !== key) {
        sel.dataset.entries = key;
        sel.replaceChildren(...entries.map(([v, name]) => h('option', { value: v }, name)));
      }
      if (sel.value !== String(S.selectedScreen)) {
        sel.value = String(S.selectedScreen);
        if (sel.value === '' && prev) sel.value = prev;
      }
      const w = C.playingOn(S.selectedScreen);
      const item = w && C.playingItem(w);
      const shown = C.screenState(S.selectedScreen);
      $('#now-title').textContent = w ? C.titleOf(item) : t('nothing_playing');
      $('#now-sub').textContent = w ? (C.isPlaylist(w) ? C.titleOf(w) + ' · ' : '') + t(shown === 'covered' ? 'paused_covered' : shown) : '';
      playPause.replaceChildren(icon(w && w.runningInfo.isPaused ? 'play' : 'pause'));
      playPause.setAttribute('data-tl', w && w.runningInfo.isPaused ? 'resume' : 'pause');
      for (const b of [playPause, $('#btn-stop')]) b.disabled = !w;
      const isList = !!(w && C.isPlaylist(w));
      $('#btn-prev').disabled = !isList; $('#btn-next').disabled = !isList;
      const st = S.status || {};
      if (doc.activeElement !== vol) vol.value = String(st.volume === undefined ? 50 : st.volume);
      const hasSound = st.audioScreenIndex === S.selectedScreen;
      sound.replaceChildren(icon(hasSound ? 'sound' : 'mute'));
      sound.classList.toggle('on', hasSound);
      const p = S.progress;
      // Only a video has a position to show.
      progress.parentElement.hidden = !(item && C.typeOf(item) === C.WallpaperType.Video);
      progress.disabled = !(p && p.duration);
      if (doc.activeElement !== progress) progress.value = p && p.duration ? String(Math.round(p.position / p.duration * 1000)) : '0';
      time.textContent = p && p.duration ? C.formatTime(p.position) + ' / ' + C.formatTime(p.duration) : '';
      applyTexts();
    };
    C.subscribe(['screens', 'status', 'selectedScreen', 'progress', 'lang', 'config'], () => { if ($('#playerbar')) update(); });
    root.requestAnimationFrame(update);
    return bar;
  }

  function monitorLayout(onPick) {
    const rects = S.screens.map((s) => ({ s, r: C.parseRect(s.bounds) })).filter((x) => x.r);
    const box = h('div', { class: 'monitors', id: 'monitors' });
    if (!rects.length) { box.append(h('p', { class: 'muted' }, t('no_screens'))); return box; }
    const minX = Math.min(...rects.map((x) => x.r.x)), minY = Math.min(...rects.map((x) => x.r.y));
    const maxX = Math.max(...rects.map((x) => x.r.x + x.r.w)), maxY = Math.max(...rects.map((x) => x.r.y + x.r.h));
    const scale = Math.min(640 / (maxX - minX), 260 / (maxY - minY));
    box.style.width = Math.round((maxX - minX) * scale) + 'px';
    box.style.height = Math.round((maxY - minY) * scale) + 'px';
    const covered = (S.status && S.status.coveredScreens) || [];
    for (const { s, r } of rects) {
      const w = C.playingOn(s.index);
      const mon = h('button', { class: 'monitor' + (s.index === S.selectedScreen ? ' selected' : '') + (covered.includes(s.index) ? ' covered' : ''),
        'data-screen': s.index, 'aria-pressed': String(s.index === S.selectedScreen), 'aria-label': screenName(s),
        style: { left: Math.round((r.x - minX) * scale) + 'px', top: Math.round((r.y - minY) * scale) + 'px', width: Math.round(r.w * scale) - 6 + 'px', height: Math.round(r.h * scale) - 6 + 'px' },
        onclick: () => { C.set({ selectedScreen: s.index, progress: null }); if (onPick) onPick(s.index); } },
      w ? coverOf(C.playingItem(w)) : null,
      h('span', { class: 'monitor-label' }, String(s.index + 1) + (s.primary ? ' ★' : '')),
      h('span', { class: 'monitor-sub' }, (w ? C.titleOf(C.playingItem(w)) : t('nothing_playing')) + (covered.includes(s.index) ? ' · ' + t('covered') : '')));
      box.append(mon);
    }
    return box;
  }

  function viewPlaying() {
    const wrap = h('div', { class: 'page' });
    const draw = () => {
      wrap.innerHTML = '';
      wrap.append(h('div', { class: 'card-box' }, h('h2', {}, t('monitor_layout')), monitorLayout(draw),
        h('p', { class: 'muted' }, t('pick_screen_hint'))));
      const list = (S.status && S.status.wallpapers) || [];
      const rows = S.screens.map((s) => {
        const w = C.playingOn(s.index);
        return h('div', { class: 'setting-row' }, h('div', {}, h('div', { class: 'row-title' }, screenName(s)), h('div', { class: 'muted' }, w ? C.titleOf(C.playingItem(w)) + (w.runningInfo.isPaused ? ' · ' + t('paused') : '') : t('nothing_playing'))),
          h('div', { class: 'row-actions' },
            w ? h('button', { class: 'btn', onclick: async () => report(await C.control(w.runningInfo.isPaused ? 'resumeWallpaper' : 'pauseWallpaper', s.index)) }, t(w.runningInfo.isPaused ? 'resume' : 'pause')) : null,
            w ? h('button', { class: 'btn', onclick: async () => report(await C.control('stopWallpaper', s.index)) }, t('stop')) : null));
      });
      wrap.append(h('div', { class: 'card-box' }, h('h2', {}, t('screens')), rows, list.length ? null : h('p', { class: 'muted' }, t('nothing_playing_hint'))));
    };
    const unsub = C.subscribe(['screens', 'status', 'selectedScreen', 'lang'], () => { if (wrap.isConnected) draw(); else unsub(); });
    draw();
    return wrap;
  }

  // ----------------------------------------------------------------------------------------------
  // Add: import, web folder, playlist, download by address.
  function viewAdd() {
    const drop = h('div', { class: 'dropzone', id: 'dropzone', tabindex: '0', onclick: importByPicker,
      onkeydown: (e) => { if (e.key === 'Enter') importByPicker(); },
      ondragover: (e) => { e.preventDefault(); drop.classList.add('drop'); }, ondragleave: () => drop.classList.remove('drop'),
      ondrop: (e) => { e.preventDefault(); drop.classList.remove('drop'); importDropped(e.dataTransfer.files); } },
    h('div', { class: 'drop-title' }, t('drop_here')), h('div', { class: 'muted' }, t('drop_hint')));
    const file = h('input', { type: 'file', id: 'file-input', multiple: true, class: 'hidden', onchange: (e) => importDropped(e.target.files) });
    return h('div', { class: 'page' },
      h('div', { class: 'card-box' }, h('h2', {}, t('cmd_import')), drop, file,
        h('div', { class: 'row-actions' },
          h('button', { class: 'btn primary', id: 'add-pick', onclick: importByPicker }, t('pick_file')),
          h('button', { class: 'btn', id: 'add-upload', onclick: () => file.click() }, t('upload_file')),
          h('button', { class: 'btn', id: 'add-web', onclick: importWebByPicker }, t('cmd_import_web')),
          h('button', { class: 'btn', id: 'add-playlist', onclick: () => newPlaylist() }, t('cmd_playlist')),
          h('button', { class: 'btn', id: 'add-folder', onclick: () => newFolder() }, t('cmd_new_folder')))),
      downloadForm());
  }

  function downloadForm() {
    const url = h('input', { class: 'input', id: 'dl-url', type: 'url', placeholder: 'https://…', 'aria-label': t('address') });
    const title = h('input', { class: 'input', id: 'dl-title', type: 'text', 'aria-label': t('title'), 'data-tp': 'title' });
    return h('div', { class: 'card-box' }, h('h2', {}, t('download_from_web')),
      h('div', { class: 'form-row' }, url, title,
        h('button', { class: 'btn primary', id: 'dl-start', onclick: async () => {
          const u = url.value.trim();
          if (!/^https?:\/\//i.test(u)) { toast(t('err_bad_url'), 'error'); url.focus(); return; }
          if (report(await C.download(u, title.value.trim()), 'download_started')) { url.value = ''; title.value = ''; }
        } }, t('download'))));
  }

  // ----------------------------------------------------------------------------------------------
  // Downloads.
  // How a download stands: its progress, or how it ended and why (the program's own reasons in
  // the person's language, the server's or system's words below).
  function downloadState(d) {
    if (d.isDownloadCompleted) return { text: t('completed') };
    if (!d.IsCanceled && d.isDownloading) return { text: Math.round(Number(d.percent) || 0) + '%' };
    const key = 'dl_reason_' + String(d.reasonCode || '').replace(/-/g, '_');
    const text = d.reasonCode && t(key) !== key ? t(key) : t('canceled');
    const failed = d.reasonCode !== 'canceled';
    return { text, failed, ended: true, detail: failed && d.reason ? String(d.reason) : '' };
  }

  function downloadRow(d) {
    const st = downloadState(d);
    const bytes = C.formatBytes(d.receivedBytes) + (d.totalBytes ? ' / ' + C.formatBytes(d.totalBytes) : '');
    return h('div', { class: 'dl-row' + (st.failed ? ' failed' : ''), 'data-id': d.id },
      h('div', { class: 'dl-info' }, h('div', { class: 'row-title' }, d.desc || d.id),
        st.ended ? null : h('div', { class: 'bar' }, h('div', { class: 'bar-fill', style: { width: Math.max(0, Math.min(100, Number(d.percent) || 0)) + '%' } })),
        h('div', { class: 'dl-state ' + (st.failed ? 'error-text' : 'muted') }, st.text + ' · ' + bytes),
        st.detail ? h('div', { class: 'dl-reason muted' }, st.detail) : null),
      d.isDownloading ? h('button', { class: 'btn', onclick: async () => report(await C.cancelDownload(d.id)) }, t('cancel')) : null);
  }

  function viewDownloads() {
    // The form is made once: a progress event redraws the lists, never what is being typed.
    const slotActive = h('div', {});
    const slotHistory = h('div', {});
    const wrap = h('div', { class: 'page' }, slotActive, downloadForm(), slotHistory);
    const draw = () => {
      const active = h('div', { class: 'card-box', id: 'downloads-active' }, h('h2', {}, t('downloads_active')),
        S.downloads.length ? S.downloads.map(downloadRow) : h('p', { class: 'muted' }, t('no_downloads')));
      const hist = h('div', { class: 'card-box', id: 'history' }, h('div', { class: 'box-head' }, h('h2', {}, t('history')),
        S.history.length ? h('button', { class: 'btn', id: 'clear-history', onclick: async () => {
          if (await confirmDelete(t('history_all'))) report(await C.clearHistory(), 'deleted');
        } }, t('clear_history')) : null),
      S.history.length ? S.history.map((it) => h('div', { class: 'dl-row' },
        h('div', { class: 'dl-info' }, h('div', { class: 'row-title' }, it.title || it.desc || it.id), h('div', { class: 'muted' }, C.formatDate(it.completedAt))),
        h('button', { class: 'btn', onclick: async () => { if (await confirmDelete(it.title || it.id)) report(await C.removeHistoryItem(it.id)); } }, t('remove'))))
        : h('p', { class: 'muted' }, t('no_history')));
      slotActive.replaceChildren(active);
      slotHistory.replaceChildren(hist);
    };
    const unsub = C.subscribe(['downloads', 'history', 'lang'], () => { if (wrap.isConnected) draw(); else unsub(); });
    C.loadDownloads();
    draw();
    return wrap;
  }

  // ----------------------------------------------------------------------------------------------
  // Calendar: weekly and yearly rules and single days, each with all-day or timed wallpapers.
  function wallpaperChoice(ref, onChange, id) {
    const sel = h('select', { class: 'input', id, 'aria-label': t('wallpaper') },
      h('option', { value: '' }, '—'),
      S.wallpapers.map((w) => h('option', { value: w.filePath || '' }, C.titleOf(w))));
    sel.value = (ref && ref.filePath) || '';
    if (ref && ref.filePath && sel.value !== ref.filePath) { sel.append(h('option', { value: ref.filePath }, C.baseName(ref.filePath))); sel.value = ref.filePath; }
    sel.addEventListener('change', () => onChange(sel.value ? { filePath: sel.value, dir: null, fileName: null } : null));
    return sel;
  }

  // A wallpaper named by its path: its title as the library shows it, else its file name.
  function wallpaperName(path) {
    const w = S.wallpapers.find((x) => x.filePath && C.samePath(x.filePath, path));
    return w ? C.titleOf(w) : C.baseName(path);
  }

  // A time of day as HH:MM: "730", "0730", "7.30" and "7:30" read as 07:30 once the field is
  // left; anything else stays as typed, marked, for the check to name.
  function timeField(value, id, label, onValue) {
    const el = h('input', { class: 'input time-in', type: 'text', value, id, 'aria-label': label, placeholder: t('time_format'),
      inputmode: 'numeric', maxlength: '5', title: t('time_format'),
      oninput: (e) => { onValue(e.target.value); },
      onchange: (e) => {
        const m = /^(\d{1,2})[:.h]?(\d{2})$/.exec(e.target.value.trim());
        if (m) e.target.value = m[1].padStart(2, '0') + ':' + m[2];
        const ok = /^([01]\d|2[0-3]):[0-5]\d$/.test(e.target.value);
        e.target.classList.toggle('invalid', !ok);
        e.target.setAttribute('aria-invalid', String(!ok));
        onValue(e.target.value);
      } });
    return el;
  }

  // The order of day, month and year in the language of the page.
  function dateOrder() {
    const lang = S.lang || 'en';
    if (lang === 'en') return ['month', 'day', 'year'];
    if (lang === 'ja' || lang.startsWith('zh')) return ['year', 'month', 'day'];
    return ['day', 'month', 'year'];
  }
  // A calendar date "YYYY-MM-DD" as three number fields in the language's order.
  function dateFields(value, id, onValue) {
    const [y, m, d] = String(value || '').split('-').map(Number);
    const parts = { year: y || new Date().getFullYear(), month: m || 1, day: d || 1 };
    const limits = { year: ['1900', '2999'], month: ['1', '12'], day: ['1', '31'] };
    const two = (n) => String(n).padStart(2, '0');
    return h('span', { class: 'date-fields', id }, dateOrder().map((k) => h('input', {
      class: 'input num' + (k === 'year' ? ' year' : ''), type: 'number', min: limits[k][0], max: limits[k][1], value: parts[k],
      'data-part': k, 'aria-label': t(k), oninput: (e) => {
        parts[k] = Number(e.target.value);
        onValue(String(parts.year).padStart(4, '0') + '-' + two(parts.month) + '-' + two(parts.day));
      } })));
  }

  function segmentsEditor(rule, redraw, prefix) {
    const list = h('div', { class: 'segments' });
    (rule.segments || []).forEach((s, i) => {
      const start = timeField(s.start, prefix + '-start-' + i, t('start'), (v) => { s.start = v; });
      const end = timeField(s.end, prefix + '-end-' + i, t('end'), (v) => { s.end = v; });
      list.append(h('div', { class: 'segment' }, start, '–', end, wallpaperChoice(s.wallpaper, (v) => { s.wallpaper = v; }, prefix + '-wp-' + i),
        h('button', { class: 'icon-btn', 'aria-label': t('remove'), onclick: () => { rule.segments.splice(i, 1); redraw(); } }, '✕')));
    });
    list.append(h('button', { class: 'btn small', id: prefix + '-add-seg', onclick: () => { (rule.segments = rule.segments || []).push({ start: '08:00', end: '18:00', wallpaper: null }); redraw(); } }, t('add_time')));
    return list;
  }

  // The local calendar date (toISOString would give the UTC one, a day off near midnight).
  function localDate(d) {
    const two = (n) => String(n).padStart(2, '0');
    return d.getFullYear() + '-' + two(d.getMonth() + 1) + '-' + two(d.getDate());
  }

  let calDoc = null;
  function viewCalendar() {
    const wrap = h('div', { class: 'page' });
    const errors = h('div', { class: 'errors', id: 'cal-errors', role: 'alert' });
    const nowBox = h('div', { class: 'muted', id: 'cal-now' });
    const preview = h('div', { class: 'year', id: 'cal-year' });
    let year = new Date().getFullYear();
    const draw = () => {
      wrap.innerHTML = '';
      if (!calDoc) { wrap.append(h('p', { class: 'muted' }, t('loading'))); return; }
      const d = calDoc;
      const weekly = h('div', { class: 'card-box' }, h('div', { class: 'box-head' }, h('h2', {}, t('cal_weekly')),
        h('button', { class: 'btn', id: 'cal-add-weekly', onclick: () => { d.weekly.push({ id: 'w' + Date.now().toString(36), name: t('new_rule'), enabled: true, weekdays: [1, 2, 3, 4, 5], allDay: null, segments: [] }); draw(); } }, t('add_rule'))),
      d.weekly.map((r, i) => h('div', { class: 'rule' },
        h('div', { class: 'rule-head' }, switchEl('cal-w-en-' + i, r.enabled, (v) => { r.enabled = v; }),
          h('input', { class: 'input', id: 'cal-w-name-' + i, value: r.name, 'aria-label': t('name'), oninput: (e) => { r.name = e.target.value; } }),
          h('button', { class: 'icon-btn', 'aria-label': t('delete'), onclick: async () => { if (await confirmDelete(r.name || r.id)) { d.weekly.splice(i, 1); draw(); } } }, '✕')),
        // The document counts 0 = Sunday ... 6 = Saturday; the chips run Monday to Sunday.
        h('div', { class: 'weekdays' }, [1, 2, 3, 4, 5, 6, 0].map((n) => h('label', { class: 'chip' },
          h('input', { type: 'checkbox', 'data-weekday': n, checked: r.weekdays.includes(n), onchange: (e) => { r.weekdays = e.target.checked ? [...new Set(r.weekdays.concat(n))].sort((a, b) => a - b) : r.weekdays.filter((x) => x !== n); } }), t('wd_' + (n || 7))))),
        row(t('all_day'), wallpaperChoice(r.allDay, (v) => { r.allDay = v; }, 'cal-w-all-' + i)),
        segmentsEditor(r, draw, 'cal-w' + i))));
      const yearly = h('div', { class: 'card-box' }, h('div', { class: 'box-head' }, h('h2', {}, t('cal_yearly')),
        h('button', { class: 'btn', id: 'cal-add-yearly', onclick: () => { d.yearly.push({ id: 'y' + Date.now().toString(36), name: t('new_rule'), enabled: true, date: { kind: 'solar', month: 1, day: 1 }, allDay: null, segments: [] }); draw(); } }, t('add_rule'))),
      d.yearly.map((r, i) => {
        const date = r.date || { kind: 'solar', month: 1, day: 1 };
        r.date = date;
        const kind = select('cal-y-kind-' + i, [['solar', 'solar'], ['lunar', 'lunar']], date.kind, (v) => { date.kind = v; if (v === 'lunar') date.leap = !!date.leap; else delete date.leap; });
        return h('div', { class: 'rule' },
          h('div', { class: 'rule-head' }, switchEl('cal-y-en-' + i, r.enabled, (v) => { r.enabled = v; }),
            h('input', { class: 'input', id: 'cal-y-name-' + i, value: r.name, 'aria-label': t('name'), oninput: (e) => { r.name = e.target.value; } }),
            h('button', { class: 'icon-btn', 'aria-label': t('delete'), onclick: async () => { if (await confirmDelete(r.name || r.id)) { d.yearly.splice(i, 1); draw(); } } }, '✕')),
          h('div', { class: 'form-row' }, kind, ...dateOrder().filter((k) => k !== 'year').map((k) => k === 'month'
            ? h('input', { class: 'input num', type: 'number', min: '1', max: '12', value: date.month, 'data-part': 'month', 'aria-label': t('month'), oninput: (e) => { date.month = Number(e.target.value); } })
            : h('input', { class: 'input num', type: 'number', min: '1', max: '31', value: date.day, 'data-part': 'day', 'aria-label': t('day'), oninput: (e) => { date.day = Number(e.target.value); } }))),
          row(t('all_day'), wallpaperChoice(r.allDay, (v) => { r.allDay = v; }, 'cal-y-all-' + i)),
          segmentsEditor(r, draw, 'cal-y' + i));
      }));
      const days = h('div', { class: 'card-box' }, h('div', { class: 'box-head' }, h('h2', {}, t('cal_days')),
        h('button', { class: 'btn', id: 'cal-add-day', onclick: () => { d.days.push({ date: localDate(new Date()), enabled: true, allDay: null, segments: [] }); draw(); } }, t('add_day'))),
      d.days.map((r, i) => h('div', { class: 'rule' },
        h('div', { class: 'rule-head' }, switchEl('cal-d-en-' + i, r.enabled, (v) => { r.enabled = v; }),
          dateFields(r.date, 'cal-d-date-' + i, (v) => { r.date = v; }),
          h('button', { class: 'icon-btn', 'aria-label': t('delete'), onclick: () => { d.days.splice(i, 1); draw(); } }, '✕')),
        row(t('all_day'), wallpaperChoice(r.allDay, (v) => { r.allDay = v; }, 'cal-d-all-' + i)),
        segmentsEditor(r, draw, 'cal-d' + i))));
      const head = h('div', { class: 'card-box' }, h('div', { class: 'box-head' },
        h('div', {}, h('h2', {}, t('nav_calendar')), nowBox),
        h('div', { class: 'row-actions' }, switchEl('cal-enabled', d.enabled, (v) => { d.enabled = v; }), h('span', {}, t('cal_enabled')),
          h('button', { class: 'btn', id: 'cal-validate', onclick: async () => { const r = await C.validateCalendar(d); showErrors(r.error ? [r.error] : r.data, true); } }, t('validate')),
          h('button', { class: 'btn primary', id: 'cal-save', onclick: save }, t('save')))), errors);
      const pv = h('div', { class: 'card-box' }, h('div', { class: 'box-head' }, h('h2', {}, t('cal_preview')),
        h('div', { class: 'row-actions' }, h('button', { class: 'btn', 'aria-label': t('previous'), onclick: () => { year--; loadYear(); } }, '‹'), h('span', { id: 'cal-year-label' }, String(year)),
          h('button', { class: 'btn', 'aria-label': t('next'), onclick: () => { year++; loadYear(); } }, '›'))), preview);
      wrap.append(head, weekly, yearly, days, pv);
      drawNow();
      drawYear();
    };
    const showErrors = (list, okToo) => {
      errors.innerHTML = '';
      if (list && list.length) errors.append(h('ul', {}, list.map((e) => h('li', {}, C.message(e)))));
      else if (okToo) errors.append(h('p', { class: 'ok-text' }, t('cal_valid')));
    };
    const drawNow = () => {
      const n = S.calendarNow;
      nowBox.textContent = n ? t('cal_now', { date: n.date, time: n.time }) + ' · ' + (n.enabled ? (n.source ? t('cal_src_' + n.source.kind) + (n.source.name ? ' “' + n.source.name + '”' : '') + (n.filePath ? ' → ' + wallpaperName(n.filePath) : '') : t('cal_none')) : t('cal_off')) : '';
    };
    const drawYear = () => {
      preview.innerHTML = '';
      const p = S.calendarPreview;
      const label = $('#cal-year-label');
      if (label) label.textContent = String(year);
      if (!p || !p.days) return;
      const months = [];
      for (const day of p.days) {
        const m = Number(day.date.slice(5, 7)) - 1;
        (months[m] = months[m] || []).push(day);
      }
      months.forEach((list, m) => {
        const first = new Date(year, m, 1).getDay() || 7;
        const cells = [];
        for (let i = 1; i < first; i++) cells.push(h('span', { class: 'd blank' }));
        for (const day of list) {
          const kind = day.source ? day.source.kind : '';
          cells.push(h('span', { class: 'd ' + (kind ? 'k-' + kind : ''), title: day.date + (day.source ? ' · ' + (day.source.name || t('cal_src_' + kind)) : '') + (day.lunar ? ' · ' + day.lunar : '') + (day.festivals.length ? ' · ' + day.festivals.join(', ') : '') }, String(Number(day.date.slice(8)))));
        }
        preview.append(h('div', { class: 'month' }, h('div', { class: 'month-name' }, new Intl.DateTimeFormat(S.lang, { month: 'long' }).format(new Date(year, m, 1))), h('div', { class: 'days' }, cells)));
      });
      preview.append(h('div', { class: 'legend' }, ['weekly', 'yearly', 'day'].map((k) => h('span', {}, h('span', { class: 'd k-' + k }), ' ' + t('cal_src_' + k)))));
    };
    const loadYear = async () => { await C.loadPreview(year); drawYear(); };
    const save = async () => {
      const r = await C.saveCalendar(calDoc);
      if (r.error) { showErrors(String(r.error).split('\n')); toast(t('err_prefix') + ' ' + t('cal_invalid'), 'error'); return; }
      showErrors([]);
      toast(t('saved'), 'ok');
      // The stored copy (with the ids the program gave) is edited from now on, so the editor
      // is drawn again on it: the old controls would change a document no later save sends.
      calDoc = JSON.parse(JSON.stringify(S.calendar));
      for (const k of ['days', 'yearly', 'weekly']) calDoc[k] = calDoc[k] || [];
      draw();
      loadYear();
    };
    const unsub = C.subscribe(['calendarNow', 'lang'], () => { if (wrap.isConnected) drawNow(); else unsub(); });
    C.loadCalendar().then(() => {
      calDoc = JSON.parse(JSON.stringify(S.calendar || C.emptyCalendar()));
      for (const k of ['days', 'yearly', 'weekly']) calDoc[k] = calDoc[k] || [];
      draw();
      showErrors(S.calendarErrors);
      loadYear();
    });
    draw();
    return wrap;
  }

  // ----------------------------------------------------------------------------------------------
  // Settings: one page per section, cards of related controls, each change saved when made.
  function row(label, control, hint) {
    return h('div', { class: 'setting-row' }, h('div', {}, h('div', { class: 'row-title' }, label), hint ? h('div', { class: 'muted' }, hint) : null), control);
  }
  function switchEl(id, on, onChange) {
    const input = h('input', { type: 'checkbox', role: 'switch', id, checked: on, class: 'switch-input' });
    if (onChange) input.addEventListener('change', () => onChange(input.checked, input));
    const el = h('label', { class: 'switch', for: id }, input, h('span', { class: 'switch-track' }, h('span', { class: 'switch-thumb' })));
    Object.defineProperty(el, 'checked', { get: () => input.checked });
    return el;
  }
  function select(id, options, value, onChange) {
    const el = h('select', { class: 'input', id }, options.map(([v, key]) => h('option', { value: String(v) }, key.startsWith('#') ? key.slice(1) : t(key))));
    el.value = String(value);
    if (onChange) el.addEventListener('change', () => onChange(el.value, el));
    return el;
  }

  // Saves one key of a section; a failure is shown and the control goes back to the stored value.
  async function saveKey(section, key, value, control) {
    const r = await C.saveSection(section, { [key]: value });
    if (!report(r, 'saved') && control) {
      const stored = S.config[section][key];
      if (control.type === 'checkbox') control.checked = !!stored; else control.value = String(stored);
    }
    return r;
  }

  let settingsTab = 'general';
  function viewSettings() {
    const tabs = ['general', 'appearance', 'wallpaper', 'update', 'mpv', 'about'];
    const body = h('div', { class: 'settings-body', id: 'settings-body' });
    const bar = h('div', { class: 'tabs', role: 'tablist' }, tabs.map((k) => h('button', { class: 'tab' + (k === settingsTab ? ' active' : ''), role: 'tab', 'data-tab': k, 'aria-selected': String(k === settingsTab),
      onclick: () => { settingsTab = k; renderView(); applyTexts(); } }, t('set_' + k))));
    const fn = { general: setGeneral, appearance: setAppearance, wallpaper: setWallpaper, update: setUpdate, mpv: setMpv, about: viewAboutBody }[settingsTab];
    body.append(fn());
    return h('div', { class: 'page' }, bar, body);
  }

  function setGeneral() {
    const g = S.config.General;
    const lang = select('set-lang', C.LANGS.map((l) => [l.code, '#' + l.name]), C.normLang(g.currentLan), (v, el) => saveKey('General', 'currentLan', v, el));
    return h('div', {},
      h('div', { class: 'card-box' }, h('h2', {}, t('language')), row(t('language'), lang, t('language_hint'))),
      h('div', { class: 'card-box' }, h('h2', {}, t('startup')),
        row(t('autostart'), switchEl('set-autostart', g.autoStart, (v, el) => saveKey('General', 'autoStart', v, el))),
        row(t('autostart_headless'), switchEl('set-headless', g.autoStartHeadless, (v, el) => saveKey('General', 'autoStartHeadless', v, el)), t('autostart_headless_hint')),
        row(t('hide_window'), switchEl('set-hide', g.hideWindow, (v, el) => saveKey('General', 'hideWindow', v, el)), t('hide_window_hint'))));
  }

  function setAppearance() {
    const a = S.config.Appearance;
    const mode = select('set-mode', [['light', 'mode_light'], ['dark', 'mode_dark'], ['system', 'mode_system']], a.mode, (v, el) => saveKey('Appearance', 'mode', v, el));
    const theme = select('set-theme', [['zinc', 'theme_zinc'], ['blue', 'theme_blue'], ['green', 'theme_green'], ['rose', 'theme_rose']], a.theme, (v, el) => saveKey('Appearance', 'theme', v, el).then(applyTheme));
    const skins = h('div', { class: 'skins', id: 'skins' });
    const drawSkins = () => {
      skins.innerHTML = '';
      const list = [{ id: 'default', name: t('builtin_ui'), version: '', author: '', description: t('builtin_ui_hint'), valid: true }].concat(S.skins);
      for (const s of list) {
        const active = (S.config.Appearance.skin || 'fluent') === s.id;
        skins.append(h('div', { class: 'skin' + (active ? ' active' : '') + (s.valid ? '' : ' invalid') },
          h('div', {}, h('div', { class: 'row-title' }, skinText(s, 'name') + (s.version ? ' ' + s.version : '')),
            h('div', { class: 'muted' }, [s.author, skinText(s, 'description')].filter(Boolean).join(' · ')),
            s.valid ? null : h('div', { class: 'error-text' }, t('skin_invalid') + ': ' + C.message(s.invalidReason || ''))),
          active ? h('span', { class: 'badge live' }, t('active')) :
            h('button', { class: 'btn', disabled: !s.valid, 'data-skin': s.id, onclick: async () => { if (report(await C.activateSkin(s.id), 'skin_applied')) drawSkins(); } }, t('activate'))));
      }
    };
    C.loadSkins().then(drawSkins);
    drawSkins();
    return h('div', {},
      h('div', { class: 'card-box' }, h('h2', {}, t('look')), row(t('mode'), mode, t('mode_hint')), row(t('theme'), theme)),
      h('div', { class: 'card-box' }, h('div', { class: 'box-head' }, h('h2', {}, t('skins')),
        h('div', { class: 'row-actions' },
          h('button', { class: 'btn', onclick: async () => report(await C.call('openSkinsFolder')) }, t('open_skins_folder')),
          h('button', { class: 'btn', id: 'skin-guide', onclick: showSkinGuide }, t('skin_guide')))), skins));
  }

  // The official skin's manifest keeps its stored Chinese name and description; the list says
  // them in the page's language as long as they are the stored ones.
  const OFFICIAL_SKIN = { id: 'fluent', name: '云母 Fluent', description: 'Windows 11 · Mica 云母质感 —— 左侧导航窗格、亚克力浮层、ContentDialog 与 Win11 开关' };
  function skinText(s, field) {
    const official = s.id === OFFICIAL_SKIN.id && s[field] === OFFICIAL_SKIN[field];
    return official ? t('skin_fluent_' + field) : (s[field] || '');
  }

  async function showSkinGuide() {
    const r = await C.call('getCustomSkinDoc');
    if (!report(r)) return;
    const text = h('textarea', { class: 'input guide', readonly: true, rows: '18', 'aria-label': t('skin_guide') });
    text.value = r.data || '';
    await openDialog(t('skin_guide'), h('div', {}, h('p', { class: 'muted' }, t('skin_guide_hint')), text), [
      { id: 'copy', label: t('copy'), run: async () => { try { await root.navigator.clipboard.writeText(text.value); toast(t('copied'), 'ok'); } catch (e) { text.select(); } return false; } },
      { id: 'close', label: t('close'), kind: 'primary' }], { wide: true });
  }

  function applyTheme() { doc.documentElement.setAttribute('data-theme', (S.config.Appearance && S.config.Appearance.theme) || 'zinc'); }

  function setWallpaper() {
    const w = S.config.Wallpaper;
    const covered = select('set-covered', [[0, 'covered_none'], [1, 'covered_pause'], [2, 'covered_stop']], w.coveredBehavior, (v, el) => saveKey('Wallpaper', 'coveredBehavior', Number(v), el));
    const player = select('set-player', [[1, 'player_mpv'], [2, 'player_system'], [3, 'player_libmpv'], [0, 'player_auto']], w.defaultVideoPlayer, (v, el) => saveKey('Wallpaper', 'defaultVideoPlayer', Number(v), el));
    const dirs = h('div', { class: 'dirs', id: 'dirs' });
    const drawDirs = () => {
      dirs.innerHTML = '';
      const list = S.config.Wallpaper.directories || [];
      if (!list.length) dirs.append(h('p', { class: 'muted', id: 'default-dir' }, t('default_library_in_use', { dirs: foldersInUse().join(', ') || '—' })));
      list.forEach((d, i) => dirs.append(h('div', { class: 'setting-row' }, h('span', { class: 'path' }, d),
        h('div', { class: 'row-actions' }, h('button', { class: 'btn', onclick: () => C.call('explore', d) }, t('open_in_files')),
          h('button', { class: 'btn', onclick: async () => {
            if (!(await confirmRemoveDir(d))) return;
            const next = list.filter((_, j) => j !== i);
            if (report(await C.saveSection('Wallpaper', { directories: next }), 'saved')) { drawDirs(); await C.loadFolders(''); C.loadLibrary(); }
          } }, t('remove'))))));
    };
    drawDirs();
    return h('div', {},
      h('div', { class: 'card-box' }, h('h2', {}, t('playback')),
        row(t('covered_behavior'), covered, t('covered_hint')), row(t('default_player'), player),
        row(t('keep_wallpaper'), switchEl('set-keep', w.keepWallpaper, (v, el) => saveKey('Wallpaper', 'keepWallpaper', v, el)), t('keep_wallpaper_hint'))),
      h('div', { class: 'card-box' }, h('div', { class: 'box-head' }, h('h2', {}, t('library_folders')),
        h('button', { class: 'btn', id: 'add-dir', onclick: async () => {
          const p = await C.folderDialog();
          if (!report(p) || !p.data) return;
          const list = (S.config.Wallpaper.directories || []).slice();
          if (list.some((d) => C.samePath(d, p.data))) return;
          // A first folder replaces the default one: said before it happens, with the choice
          // to keep the default folder in the list.
          if (!list.length) {
            const defaults = foldersInUse().filter((d) => !C.samePath(d, p.data));
            if (defaults.length) {
              const r = await openDialog(t('add_folder'), h('p', {}, t('replace_default_body', { name: p.data, dirs: defaults.join(', ') })),
                [{ id: 'cancel', label: t('cancel') }, { id: 'replace', label: t('replace_default') }, { id: 'keep', label: t('keep_default'), kind: 'primary' }]);
              if (r !== 'keep' && r !== 'replace') return;
              if (r === 'keep') list.push(...defaults);
            }
          }
          if (report(await C.saveSection('Wallpaper', { directories: list.concat(p.data) }), 'saved')) { await C.loadFolders(''); drawDirs(); C.loadLibrary(); }
        } }, t('add_folder'))), dirs));
  }

  async function confirmRemoveDir(d) {
    const r = await openDialog(t('remove_folder_title'), h('p', {}, t('remove_folder_body', { name: d })),
      [{ id: 'cancel', label: t('cancel') }, { id: 'ok', label: t('remove'), kind: 'danger' }]);
    return r === 'ok';
  }

  function setUpdate() {
    const u = S.config.Update;
    const channel = select('set-channel', [['stable', 'channel_stable'], ['preview', 'channel_preview'], ['off', 'channel_off']], u.appChannel, (v, el) => saveKey('Update', 'appChannel', v, el));
    const field = (id, key, label) => h('input', { class: 'input', id, type: 'url', value: u[key] || '', 'aria-label': t(label), onchange: (e) => saveKey('Update', key, e.target.value.trim(), e.target) });
    const info = h('div', { class: 'muted', id: 'update-info' });
    const versions = h('div', { class: 'versions' });
    const appBox = h('div', { id: 'app-update' });
    const uiBox = h('div', { id: 'ui-update' });
    const draw = () => {
      const s = S.uiUpdate || {};
      info.textContent = t('ui_installed', { v: s.installedVersion || '—' }) + ' · ' + t('app_version', { v: s.appVersion || S.version || '—' });
      versions.innerHTML = '';
      for (const v of S.uiVersions) versions.append(h('div', { class: 'setting-row' }, h('span', {}, v.version + (v.date ? ' · ' + v.date : '')),
        v.active ? h('span', { class: 'badge live' }, t('active')) : h('button', { class: 'btn', onclick: async () => { if (report(await C.call('uiUpdateSelect', v.version), 'saved')) C.loadUpdates().then(draw); } }, t('activate'))));
      drawAppUpdate(appBox);
      drawUiApply(uiBox);
    };
    const unsub = C.subscribe(['appUpdate', 'appProgress', 'uiProgress', 'lang'], () => {
      if (!appBox.isConnected) { unsub(); return; }
      drawAppUpdate(appBox);
      drawUiApply(uiBox);
    });
    C.loadUpdates().then(draw);
    draw();
    return h('div', {},
      h('div', { class: 'card-box' }, h('h2', {}, t('app_updates')),
        row(t('channel'), channel), row(t('app_url'), field('set-app-url', 'appUrl', 'app_url'), t('app_url_hint')),
        row(t('app_auto_download'), switchEl('set-app-auto', u.appAutoDownload, (v, el) => saveKey('Update', 'appAutoDownload', v, el))),
        appBox),
      h('div', { class: 'card-box' }, h('h2', {}, t('ui_updates')), info,
        row(t('ui_auto'), switchEl('set-ui-auto', u.uiAuto, (v, el) => saveKey('Update', 'uiAuto', v, el))),
        row(t('ui_url'), field('set-ui-url', 'uiUrl', 'ui_url'), t('ui_url_hint')),
        uiBox,
        h('div', { class: 'row-actions' },
          h('button', { class: 'btn', id: 'ui-check', onclick: async () => { const r = await C.call('uiUpdateCheck', S.config.Update.uiUrl || null); if (report(r)) toast(r.data ? t('update_found', { v: r.data.version || '' }) : t('up_to_date'), 'ok'); } }, t('check_now')),
          h('button', { class: 'btn primary', id: 'ui-apply', onclick: applyUiUpdate }, t('ui_apply')),
          h('button', { class: 'btn', onclick: async () => { if (report(await C.call('uiUpdateRestore'), 'saved')) C.loadUpdates().then(draw); } }, t('ui_restore'))),
        versions));
  }

  // A download's bar with its percentage and sizes.
  function progressBar(id, p) {
    const percent = Math.max(0, Math.min(100, Number(p && p.percent) || 0));
    const size = (n) => (Number(n) < 1048576 ? Math.round(Number(n) / 1024) + ' KB' : (Number(n) / 1048576).toFixed(1) + ' MB');
    const sizes = p && p.totalBytes ? ' · ' + size(p.receivedBytes) + ' / ' + size(p.totalBytes) : '';
    return h('div', { id, class: 'progress' }, h('div', { class: 'bar' }, h('div', { class: 'bar-fill', style: { width: percent + '%' } })),
      h('div', { class: 'muted progress-text' }, t('downloading_percent', { p: Math.round(percent) }) + sizes));
  }

  // The application update: what the program knows of it and the step it offers next.
  function drawAppUpdate(box) {
    const a = S.appUpdate || {};
    const p = S.appProgress;
    const version = a.info && a.info.version;
    const downloading = a.phase === 'downloading' || !!p;
    const phase = downloading ? t('phase_downloading') : a.phase ? t('phase_' + a.phase) : '';
    const named = a.phase === 'downloaded' ? a.downloadedVersion : version;
    box.innerHTML = '';
    box.append(...[
      h('p', { class: 'muted', id: 'app-update-state' }, phase + (named ? ' · ' + t('update_version', { v: named }) : '')),
      downloading ? progressBar('app-progress', p) : null,
      !downloading && a.phase === 'error' && a.error ? h('p', { class: 'error-text', id: 'app-update-error' }, C.message(a.error)) : null,
      h('div', { class: 'row-actions' },
        h('button', { class: 'btn', id: 'app-check', disabled: downloading, onclick: checkAppUpdate }, t('check_now')),
        version && a.phase !== 'downloaded' ? h('button', { class: 'btn primary', id: 'app-download', disabled: downloading, onclick: downloadAppUpdate }, t('download')) : null,
        a.phase === 'downloaded' ? h('button', { class: 'btn primary', id: 'app-install', onclick: installAppUpdate }, t('app_install')) : null)].filter(Boolean));
  }

  async function checkAppUpdate() {
    const r = await C.call('appUpdateCheck');
    await C.loadAppUpdate();
    if (report(r)) toast(r.data ? t('update_found', { v: r.data.version || '' }) : t(noAppUpdateKey()), 'ok');
  }

  // The program downloads the update its own check found; the events draw the progress.
  async function downloadAppUpdate() {
    const r = await C.call('appUpdateDownload', null);
    await C.loadAppUpdate();
    report(r, 'update_downloaded');
  }

  // The install ends the program: the installer runs after it and starts it again.
  async function installAppUpdate() {
    const a = S.appUpdate || {};
    const answer = await openDialog(t('app_install'), h('p', {}, t('app_install_body', { v: a.downloadedVersion || '' })),
      [{ id: 'cancel', label: t('cancel') }, { id: 'ok', label: t('app_install'), kind: 'primary' }]);
    if (answer !== 'ok') return;
    const r = await C.call('appUpdateInstall');
    if (!report(r)) C.loadAppUpdate();
  }

  // The interface update's progress and its failure: the events tell the download's, the
  // answer of Apply also those before it (the manifest).
  let uiApplyError = null;
  function drawUiApply(box) {
    const p = S.uiProgress;
    const error = uiApplyError || (p && p.state === 'error' ? p.message : null);
    box.innerHTML = '';
    if (p && p.state === 'progress' && !uiApplyError) box.append(progressBar('ui-progress', p));
    if (error) box.append(h('p', { class: 'error-text', id: 'ui-update-error' }, C.message(error)));
  }

  // On success the program loads the new interface into this window.
  async function applyUiUpdate() {
    uiApplyError = null;
    const button = doc.getElementById('ui-apply');
    if (button) button.disabled = true;
    const r = await C.call('uiUpdateApply', S.config.Update.uiUrl || null);
    if (button) button.disabled = false;
    if (r.error) uiApplyError = r.error;
    const box = doc.getElementById('ui-update');
    if (box) drawUiApply(box);
    if (report(r)) toast(t('ui_applied', { v: r.data || '' }), 'ok');
  }

  // The program's check answers "nothing" also when it did not look: say why.
  function noAppUpdateKey() {
    const u = S.config.Update || {};
    if (u.appChannel === 'off') return 'be_updates_off';
    if (!String(u.appUrl || '').trim()) return 'be_no_update_source';
    return 'up_to_date';
  }

  function setMpv() {
    const box = h('div', { class: 'card-box' });
    const draw = () => {
      box.innerHTML = '';
      const m = S.mpv || {};
      const p = S.mpvProgress;
      const feed = h('input', { class: 'input', id: 'set-mpv-url', type: 'url', value: (S.config.Update || {}).mpvUrl || '', 'aria-label': t('mpv_feed'),
        onchange: async (e) => { if (!(await saveKey('Update', 'mpvUrl', e.target.value.trim(), e.target)).error) C.loadMpv(); } });
      box.append(...[h('h2', {}, t('mpv_title')),
        row(t('mpv_program'), h('span', { class: m.available ? 'ok-text' : 'muted', id: 'mpv-state' }, m.available ? t('installed') + (m.path ? ' · ' + m.path : '') : t('not_installed'))),
        row(t('mpv_system'), h('span', { class: m.systemPath ? 'ok-text' : 'muted', id: 'mpv-system' }, m.systemPath || t('not_installed'))),
        row(t('libmpv'), h('span', { class: m.libmpvAvailable ? 'ok-text' : 'muted' }, m.libmpvAvailable ? t('available') : t('not_available'))),
        row(t('mpv_feed'), feed),
        m.feedConfigured === false ? h('p', { class: 'muted', id: 'mpv-no-feed' }, t('mpv_no_feed')) : null,
        p && p.state === 'progress' ? h('div', { class: 'bar' }, h('div', { class: 'bar-fill', style: { width: (Number(p.percent) || 0) + '%' } })) : null,
        p && p.state === 'error' ? h('p', { class: 'error-text' }, C.message(p.message)) : null,
        h('div', { class: 'row-actions' },
          m.downloading || (p && p.state === 'progress')
            ? h('button', { class: 'btn', onclick: async () => report(await C.call('cancelDownloadMpv')) }, t('cancel'))
            : h('button', { class: 'btn primary', id: 'mpv-download', disabled: m.feedConfigured === false, onclick: async () => report(await C.call('downloadMpv')) }, m.available ? t('mpv_redownload') : t('download')),
          h('button', { class: 'btn', onclick: async () => report(await C.call('openMpvFolder')) }, t('open_in_files')))].filter(Boolean));
    };
    const unsub = C.subscribe(['mpv', 'mpvProgress', 'lang'], () => { if (box.isConnected) draw(); else unsub(); });
    C.loadMpv();
    draw();
    return box;
  }

  const PROJECT_PAGE = 'https://github.com/tirvane/tirvane-wallpaper';
  function viewAboutBody() {
    return h('div', { class: 'card-box about' },
      h('img', { class: 'logo big', src: logoUrl(), alt: '' }),
      h('h2', {}, C.meta.brand || 'TirvaneWallpaper'),
      h('p', { id: 'about-version' }, t('app_version', { v: S.version || '—' }) + (C.meta.version ? ' · ' + t('skin_version', { v: C.meta.version }) : '')),
      h('p', { class: 'muted' }, t('about_text')),
      h('p', { id: 'about-link' }, t('project_page') + ': ', h('span', { class: 'path' }, PROJECT_PAGE), ' ',
        h('button', { class: 'btn', onclick: async () => report(await C.call('openUrl', PROJECT_PAGE)) }, t('open_link'))),
      h('div', { class: 'row-actions' },
        h('button', { class: 'btn', onclick: async () => report(await C.call('openLogFolder')) }, t('open_logs')),
        h('button', { class: 'btn danger', onclick: async () => { if ((await openDialog(t('quit'), h('p', {}, t('quit_body')), [{ id: 'cancel', label: t('cancel') }, { id: 'ok', label: t('quit'), kind: 'danger' }])) === 'ok') C.call('exitApp'); } }, t('quit'))));
  }
  function viewAbout() { return h('div', { class: 'page' }, viewAboutBody()); }

  // ----------------------------------------------------------------------------------------------
  // Community: the program's own web view laid over a placeholder that fills the content area.
  // It follows the placeholder while the page shows and is hidden on every other view; when the
  // site cannot be loaded it is hidden and the placeholder says so. One call at a time, each
  // sending the state at the moment it goes, so a late answer never shows a hidden view.
  const community = { box: null, observer: null, url: null, state: 'loading', reason: '', busy: null, again: false,
    bounds: { x: 0, y: 0, width: 1, height: 1 } };

  function viewCommunity() {
    const box = h('div', { class: 'community', id: 'community', style: 'position:relative;width:100%;height:100%;display:flex;align-items:center;justify-content:center' });
    community.box = box;
    if (community.observer) community.observer.disconnect();
    community.observer = new ResizeObserver(() => syncCommunity());
    community.observer.observe(box);
    drawCommunity();
    return box;
  }

  function drawCommunity() {
    const box = community.box;
    if (!box) return;
    const st = S.transport === 'demo' ? 'demo' : community.state;
    const retry = h('button', { class: 'btn primary', id: 'community-retry', onclick: retryCommunity }, t('community_retry'));
    const body = {
      loading: [h('p', { class: 'muted' }, t('community_loading'))],
      ready: [],
      demo: [h('p', {}, t('community_demo'))],
      failed: [h('h2', {}, t('community_unreachable')), h('p', { class: 'muted' }, t('community_unreachable_body')),
        community.reason ? h('p', { class: 'muted', id: 'community-reason' }, community.reason) : null, retry],
      error: [h('h2', {}, t('community_error')), h('p', { class: 'muted', id: 'community-reason' }, community.reason), retry],
    }[st];
    box.replaceChildren(h('div', { class: 'empty', id: 'community-state', 'data-state': st }, body));
  }

  function syncCommunity() {
    if (community.busy) { community.again = true; return community.busy; }
    community.busy = (async () => {
      do { community.again = false; await sendCommunity(); } while (community.again);
      community.busy = null;
    })();
    return community.busy;
  }

  async function sendCommunity() {
    if (S.transport === 'demo') return;
    const box = community.box;
    const shown = view === 'community' && !!box && box.isConnected;
    if (shown && !community.url) {
      const r = await C.call('getCommunityUrl');
      if (r.error || !r.data) { setCommunity('error', C.errorText(r.error)); return; }
      community.url = r.data;
    }
    const visible = shown && (community.state === 'loading' || community.state === 'ready');
    // Hidden, it keeps its last place: the browser inside keeps the size it had when hidden.
    if (shown) { const r = box.getBoundingClientRect(); community.bounds = { x: r.left, y: r.top, width: r.width, height: r.height }; }
    const b = community.bounds;
    const r = await C.call('setCommunityWebview', { visible, x: b.x, y: b.y, width: b.width, height: b.height, url: community.url });
    if (r.error && visible) setCommunity('error', C.errorText(r.error));
  }

  function setCommunity(state, reason) {
    community.state = state;
    community.reason = reason || '';
    drawCommunity();
    syncCommunity();
  }

  async function retryCommunity() {
    const before = community.state;
    setCommunity('loading');
    // After a failed load the view exists and loads its address again, shown first so the new
    // page paints into it; after a refused first mount there is none yet, and the placement
    // mounts it.
    await syncCommunity();
    if (before === 'failed') {
      const r = await C.call('reloadCommunityWebview');
      if (r.error) setCommunity('error', C.errorText(r.error));
    }
  }

  function leaveCommunity() {
    if (community.observer) community.observer.disconnect();
    community.observer = null;
    community.box = null;
    syncCommunity();
  }

  function listenCommunity() {
    C.listen('community-loaded', () => { if (community.state !== 'error') setCommunity('ready'); });
    C.listen('community-load-failed', (p) => setCommunity('failed', (p && p.reason) || ''));
    C.listen('hub-session-changed', () => {
      if (view !== 'community') return;
      toast(t('community_session_changed'), 'info');
      syncCommunity();
    });
    // The placeholder can move without changing its size (the window, the navigation).
    root.addEventListener('resize', () => { if (view === 'community') syncCommunity(); });
  }

  // ----------------------------------------------------------------------------------------------
  // Start.
  function keys(e) {
    if (e.key === 'Escape') {
      if (doc.querySelector('.menu')) { closeMenus(); return; }
      const top = dialogStack[dialogStack.length - 1];
      if (top) top._close(null);
    }
  }

  async function main() {
    doc.addEventListener('keydown', keys);
    doc.addEventListener('mousedown', (e) => { if (!e.target.closest('.menu')) closeMenus(); });
    root.addEventListener('blur', closeMenus);
    buildShell();
    show('library');
    await C.start();
    applyTheme();
    buildShell();
    show(view);
    drawDesktopNotice();
    C.subscribe(['lang', 'config', 'desktopSession'], drawDesktopNotice);
    C.subscribe('lang', () => { applyTexts(); if (view !== 'library') renderView(); });
    C.subscribe(['wallpapers', 'folders'], () => { if (view === 'library') queueTree(); });
    C.subscribe('playFailed', (s) => {
      for (const f of s.playFailed || []) toast(t('play_failed', { title: f.title || '', n: (Number(f.screen) || 0) + 1 }), 'error');
    });
    C.subscribe('referencesLost', (s) => {
      const l = s.referencesLost;
      if (!l) return;
      const quoted = (list) => list.map((x) => '“' + x + '”').join(', ');
      const parts = [];
      if (l.playlists.length) parts.push(t('lost_from_playlists', { name: l.name, n: l.playlists.length,
        names: quoted(l.playlists.map((x) => x.title + (x.empty ? ' (' + t('playlist_no_items') + ')' : ''))) }));
      if (l.calendar.length) parts.push(t('lost_from_calendar', { name: l.name, names: quoted(l.calendar) }));
      toast(parts.join(' '), 'info');
    });
    root.addEventListener('hashchange', () => show(root.location.hash.slice(1)));
    listenCommunity();
    // A route from the program ({path}) or a deep link ({target}): the first known view or
    // settings page named in it is shown.
    C.listen('navigate', (p) => {
      const raw = String((p && (p.path || p.target)) || '');
      const parts = raw.replace(/^[a-z][a-z0-9+.-]*:\/\//i, '').split(/[/?#&=]+/).filter(Boolean).map((x) => x.toLowerCase());
      const tab = parts.find((x) => ['general', 'appearance', 'wallpaper', 'update', 'mpv'].includes(x));
      const v = parts.find((x) => VIEWS.includes(x)) || (tab ? 'settings' : null);
      if (tab) settingsTab = tab;
      if (v) show(v);
    });
    if (root.location.hash) show(root.location.hash.slice(1));
    doc.body.setAttribute('data-ready', 'true');
  }

  root.TwApp = { show, grid, toast };
  if (doc.readyState === 'loading') doc.addEventListener('DOMContentLoaded', () => main().catch((e) => console.error(e)));
  else main().catch((e) => console.error(e));
})(window);
