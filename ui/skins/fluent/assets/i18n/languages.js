// The interface's languages, in the order the language list shows them, each named in its own
// language. A language is its file <code>.js beside this one (a translated copy of en.js; a key
// left out reads in English), its line below and its script tag in the pages, English first,
// before the engine: listed in the page, every file is asked for with the page's other scripts
// instead of one round trip later. The engine reads the list as window.TW_LANGS.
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
})(typeof window !== 'undefined' ? window : globalThis);
