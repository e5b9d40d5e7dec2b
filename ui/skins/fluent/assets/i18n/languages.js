// The interface's languages, in the order the language list shows them, each named in its own
// language. A language is its file <code>.js beside this one (a translated copy of en.js; a key
// left out reads in English) and its line below. This script loads every file, English first,
// before the engine runs; the engine reads the list as window.TW_LANGS.
(function (root) {
  'use strict';
  const langs = [
    { code: 'zh', name: '简体中文' },
    { code: 'en', name: 'English' },
    { code: 'ru', name: 'Русский' },
    { code: 'es', name: 'Español' },
    { code: 'zh-Hant', name: '繁體中文' },
    { code: 'ja', name: '日本語' },
    { code: 'de', name: 'Deutsch' },
    { code: 'fr', name: 'Français' },
    { code: 'pt-BR', name: 'Português (Brasil)' },
  ];
  root.TW_LANGS = langs;
  const doc = root.document;
  const self = doc && doc.currentScript;
  if (!self) return;
  // Relative to this file, so both pages (the skin's and the built-in one) load the same way.
  const base = self.src.slice(0, self.src.lastIndexOf('/') + 1);
  const codes = ['en'].concat(langs.map((l) => l.code).filter((c) => c !== 'en'));
  // Written while the page is parsed, so each file runs before the next script of the page.
  for (const c of codes) doc.write('<script src="' + base + encodeURIComponent(c) + '.js"></' + 'script>');
})(typeof window !== 'undefined' ? window : globalThis);
