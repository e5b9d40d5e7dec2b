// Time from the main page's navigation to the library grid painted, for a library of 10,000
// wallpapers, and how scrolling through it keeps up. Printed beside the time of the
// get_wallpapers answer from the same run. Run: node bench/ui/grid_bench.mjs [url]
// Without a url the skin is opened from disk in demo mode with 10,000 sample wallpapers.
import { pathToFileURL, fileURLToPath } from 'node:url';
import { dirname, join } from 'node:path';
import { Browser } from '../../tests/js/support/browser.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const url = process.argv[2] || pathToFileURL(join(here, '..', '..', 'ui', 'skins', 'fluent', 'index.html')).href + '?demo=10000';

const b = await Browser.launch({ width: 1280, height: 800 });
try {
  const runs = [];
  for (let i = 0; i < 3; i++) {
    await b.navigate(url);
    await b.waitFor("performance.getEntriesByName('tw-grid-painted').length > 0", 60000);
    runs.push(await b.eval(`({ painted: performance.getEntriesByName('tw-grid-painted')[0].startTime,
      call: TwCore.state.libraryCallMs, items: TwCore.state.wallpapers.length })`));
  }
  // Scroll the grid one screen a frame, 120 screens from the top; the frame times tell whether
  // drawing keeps up.
  const scroll = await b.eval(`new Promise((resolve) => {
    const g = document.getElementById('grid');
    const frames = [];
    let last = performance.now();
    const step = () => {
      const now = performance.now();
      frames.push(now - last);
      last = now;
      if (frames.length > 120 || g.scrollTop + g.clientHeight >= g.scrollHeight - 2) {
        frames.sort((a, b) => a - b);
        resolve({ frames: frames.length, median: frames[Math.floor(frames.length / 2)], worst: frames[frames.length - 1],
          cards: document.querySelectorAll('.card').length });
        return;
      }
      g.scrollTop += g.clientHeight;
      requestAnimationFrame(step);
    };
    requestAnimationFrame(step);
  })`);
  const best = runs.reduce((a, r) => (r.painted < a.painted ? r : a));
  console.log(`library items: ${best.items}`);
  for (const r of runs) console.log(`navigation to grid painted: ${r.painted.toFixed(1)} ms   get_wallpapers answered in: ${r.call.toFixed(1)} ms`);
  console.log(`goal: grid painted under 1000 ms -> ${best.painted < 1000 ? 'met' : 'NOT met'} (best ${best.painted.toFixed(1)} ms)`);
  console.log(`scrolling ${scroll.frames} screens: median frame ${scroll.median.toFixed(1)} ms, worst ${scroll.worst.toFixed(1)} ms, cards in the page ${scroll.cards}`);
} finally {
  await b.close();
}
