// A private X server and a Chromium driven over the DevTools pipe, for the page tests. Every
// process started here is ended by its id in close().
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const CHROMIUM = process.env.TW_CHROMIUM || '/usr/bin/chromium';

function deadline(ms, what) {
  let timer;
  const p = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error('timed out: ' + what)), ms); });
  return { p, clear: () => clearTimeout(timer) };
}

async function startXvfb(width, height) {
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${width}x${height}x24`, '-nolisten', 'tcp', '-nolisten', 'unix-abstract'],
    { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
  const d = deadline(30000, 'Xvfb display number');
  const display = await Promise.race([d.p, new Promise((resolve, reject) => {
    let text = '';
    xvfb.stdio[3].on('data', (b) => { text += b; if (text.includes('\n')) resolve(':' + text.trim()); });
    xvfb.on('exit', (code) => reject(new Error('Xvfb exited ' + code)));
  })]);
  d.clear();
  return { xvfb, display };
}

export class Browser {
  static async launch({ width = 1280, height = 800 } = {}) {
    const b = new Browser();
    b.home = mkdtempSync(join(tmpdir(), 'tw-page-'));
    mkdirSync(join(b.home, 'profile'));
    const { xvfb, display } = await startXvfb(width, height);
    b.xvfb = xvfb;
    b.display = display;
    const args = ['--remote-debugging-pipe', '--user-data-dir=' + join(b.home, 'profile'), '--no-first-run',
      '--no-default-browser-check', '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--disable-gpu', '--password-store=basic', '--window-position=0,0', `--window-size=${width},${height}`,
      '--test-type', '--disable-features=Translate', '--lang=en-US', '--force-device-scale-factor=1', '--kiosk', 'about:blank'];
    if (process.getuid && process.getuid() === 0) args.unshift('--no-sandbox');
    b.proc = spawn(CHROMIUM, args, {
      stdio: ['ignore', 'ignore', 'ignore', 'pipe', 'pipe'],
      env: Object.assign({}, process.env, { DISPLAY: display, HOME: b.home, XDG_CONFIG_HOME: join(b.home, 'config') }),
    });
    b.nextId = 1;
    b.pending = new Map();
    b.handlers = [];
    let buf = Buffer.alloc(0);
    b.proc.stdio[4].on('data', (chunk) => {
      buf = Buffer.concat([buf, chunk]);
      let i;
      while ((i = buf.indexOf(0)) >= 0) {
        const msg = JSON.parse(buf.subarray(0, i).toString('utf8'));
        buf = buf.subarray(i + 1);
        if (msg.id && b.pending.has(msg.id)) {
          const { resolve, reject } = b.pending.get(msg.id);
          b.pending.delete(msg.id);
          if (msg.error) reject(new Error(JSON.stringify(msg.error))); else resolve(msg.result);
        } else if (msg.method) {
          for (const h of b.handlers) h(msg);
        }
      }
    });
    const targets = await b.send('Target.getTargets');
    const page = targets.targetInfos.find((t) => t.type === 'page');
    const { sessionId } = await b.send('Target.attachToTarget', { targetId: page.targetId, flatten: true });
    b.session = sessionId;
    b.errors = [];
    b.onEvent((m) => {
      if (m.sessionId !== b.session) return;
      if (m.method === 'Runtime.exceptionThrown') {
        const d = m.params.exceptionDetails;
        b.errors.push('exception: ' + ((d.exception && d.exception.description) || d.text));
      } else if (m.method === 'Runtime.consoleAPICalled' && (m.params.type === 'error' || m.params.type === 'assert')) {
        b.errors.push('console.' + m.params.type + ': ' + m.params.args.map((a) => a.value !== undefined ? a.value : a.description).join(' '));
      } else if (m.method === 'Log.entryAdded' && m.params.entry.level === 'error') {
        b.errors.push('log: ' + m.params.entry.text + ' ' + (m.params.entry.url || ''));
      }
    });
    await b.cmd('Runtime.enable');
    await b.cmd('Log.enable');
    await b.cmd('Page.enable');
    return b;
  }

  onEvent(h) { this.handlers.push(h); }

  send(method, params, sessionId) {
    const id = this.nextId++;
    const msg = { id, method, params: params || {} };
    if (sessionId) msg.sessionId = sessionId;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      this.proc.stdio[3].write(JSON.stringify(msg) + '\0');
    });
  }

  cmd(method, params) { return this.send(method, params, this.session); }

  async navigate(url) {
    const loaded = new Promise((resolve) => {
      const h = (m) => { if (m.sessionId === this.session && m.method === 'Page.loadEventFired') { this.handlers = this.handlers.filter((x) => x !== h); resolve(); } };
      this.onEvent(h);
    });
    await this.cmd('Page.navigate', { url });
    const d = deadline(60000, 'load of ' + url);
    await Promise.race([loaded, d.p]);
    d.clear();
  }

  async eval(expression) {
    const r = await this.cmd('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true });
    if (r.exceptionDetails) throw new Error('evaluate failed: ' + (r.exceptionDetails.exception ? r.exceptionDetails.exception.description : r.exceptionDetails.text));
    return r.result.value;
  }

  // Waits until `expression` is truthy in the page, or fails after `ms`.
  async waitFor(expression, ms = 30000) {
    const end = Date.now() + ms;
    for (;;) {
      let v = null;
      try { v = await this.eval(expression); } catch (e) { v = null; }
      if (v) return v;
      if (Date.now() > end) throw new Error('condition never held: ' + expression);
      await new Promise((r) => setTimeout(r, 50));
    }
  }

  // Clicks the centre of the first element matching `selector` with real mouse events.
  async click(selector, opts = {}) {
    const box = await this.waitFor(`(() => { const e = document.querySelector(${JSON.stringify(selector)}); if (!e) return null;
      e.scrollIntoView({block: 'nearest'}); const r = e.getBoundingClientRect(); return r.width && r.height ? {x: r.left + r.width / 2, y: r.top + r.height / 2} : null; })()`);
    const base = { x: box.x, y: box.y, button: opts.button || 'left', clickCount: opts.count || 1 };
    await this.cmd('Input.dispatchMouseEvent', Object.assign({ type: 'mouseMoved' }, base));
    for (let i = 1; i <= (opts.count || 1); i++) {
      await this.cmd('Input.dispatchMouseEvent', Object.assign({}, base, { type: 'mousePressed', clickCount: i }));
      await this.cmd('Input.dispatchMouseEvent', Object.assign({}, base, { type: 'mouseReleased', clickCount: i }));
    }
  }

  async type(text) {
    for (const ch of text) await this.cmd('Input.dispatchKeyEvent', { type: 'char', text: ch });
  }

  async key(key, code, keyCode) {
    await this.cmd('Input.dispatchKeyEvent', { type: 'rawKeyDown', key, code: code || key, windowsVirtualKeyCode: keyCode || 0 });
    await this.cmd('Input.dispatchKeyEvent', { type: 'keyUp', key, code: code || key, windowsVirtualKeyCode: keyCode || 0 });
  }

  // A picture of the whole X screen, as the person in front of it would see it.
  screenshot(path) {
    execFileSync('import', ['-display', this.display, '-window', 'root', path]);
  }

  async close() {
    try { if (this.proc && this.proc.exitCode === null) { this.proc.kill('SIGTERM'); await waitExit(this.proc, 10000); } } catch (e) { /* already gone */ }
    try { if (this.xvfb && this.xvfb.exitCode === null) { this.xvfb.kill('SIGTERM'); await waitExit(this.xvfb, 10000); } } catch (e) { /* already gone */ }
    rmSync(this.home, { recursive: true, force: true });
  }
}

function waitExit(proc, ms) {
  return new Promise((resolve) => {
    if (proc.exitCode !== null || proc.signalCode !== null) { resolve(); return; }
    const t = setTimeout(() => { try { proc.kill('SIGKILL'); } catch (e) { /* gone */ } resolve(); }, ms);
    proc.on('exit', () => { clearTimeout(t); resolve(); });
  });
}
