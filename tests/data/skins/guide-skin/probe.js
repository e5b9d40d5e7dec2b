// What a skin built from the author's guide does with the guide's examples: import a file, save
// a day of the calendar, word a failed play in the person's language, and say what went wrong
// on its console. The test calls window.guideSkin and reads what it reports.
(function () {
  const client = window.WallpaperClient;
  const api = client.api;
  const status = document.getElementById('status');
  const failures = [];

  client.on('playing-status-changed', async (payload) => {
    if (!payload || !payload.failed) return;
    const lang = ((await api.getConfig('General')).data || {}).currentLan || 'en';
    for (const f of payload.failed) {
      const text = await client.describeError(f.error, lang);
      failures.push({ screen: f.screen, error: f.error, errorCode: f.errorCode, text });
      status.textContent = text;
    }
  });

  window.guideSkin = {
    failures,
    importFromDisk: () => importFromDisk(api, client.shell),
    playToday: (w) => playToday(api, w),
    async findInLibrary(filePath) {
      const list = (await api.getWallpapers()).data || [];
      return list.find((w) => w.filePath === filePath) || null;
    },
    async showOnScreen(w, screen) {
      w.runningInfo = { screenIndexes: [screen], isPaused: false };
      return api.showWallpaper(w);
    },
    floodConsole() {
      console.warn('guide-skin long ' + 'x'.repeat(5000));
      for (let i = 0; i < 60; i++) console.log('guide-skin burst ' + i);
    },
    async failOnPurpose() {
      console.error('guide-skin fails on purpose', 42);
      try {
        await fetch('http://no-such-host.invalid/feed.json');
        return 'fetched';
      } catch (e) {
        return String(e && e.message);
      }
    },
  };
  client.shell.hideLoading();
  document.body.dataset.ready = 'true';
})();
