// Start-up time of the desktop app: from starting the program to the support window's
// first painted frame, over several cold starts on a virtual display of its own.
//
//   node --experimental-websocket bench/desktop/startup.mjs <Velmarquin> [starts=10]
//
// The first frame is the page's second animation frame after its load finished (the
// first one after layout has been handed to the compositor), read on the page's own
// clock (performance.timeOrigin + now) and compared with the moment of the spawn.
// The DevTools port that reads it is polled every 10 ms; it adds no work to the start
// itself. Run as root, Chromium's sandbox is switched off (as in the tests).
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { freePort, listPages, PageSession, sleep } from '../../tests/e2e/shell/cdp.mjs';

const [program, countText] = process.argv.slice(2);
if (!program) {
  console.error('usage: startup.mjs <Velmarquin> [starts=10]');
  process.exit(2);
}
const starts = Number(countText ?? 10);
const work = mkdtempSync(join(tmpdir(), 'vq-startup-'));

const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x800x24', '-nolisten', 'tcp'],
  { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
let display = '';
xvfb.stdio[3].on('data', (d) => { display += d; });
for (let i = 0; i < 100 && !display.includes('\n'); i++) await sleep(50);
display = `:${display.trim()}`;

const env = { ...process.env, DISPLAY: display, QT_QPA_PLATFORM: 'xcb' };
if (process.getuid?.() === 0) env.QTWEBENGINE_CHROMIUM_FLAGS = '--no-sandbox';

async function oneStart(i) {
  const runtime = join(work, `runtime-${i}`);
  mkdirSync(runtime, { mode: 0o700 });
  const port = await freePort();
  const began = Date.now();
  const app = spawn(program, [], {
    env: { ...env, XDG_RUNTIME_DIR: runtime, HOME: work, QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}` },
    stdio: 'ignore',
  });
  let target = null;
  while (!target) {
    try { target = (await listPages(port)).find((t) => t.url.endsWith('/index.html')); } catch { /* not yet */ }
    if (!target) await sleep(10);
  }
  const pageSeen = Date.now() - began;
  const page = await PageSession.open(target.webSocketDebuggerUrl);
  // The page may still be replacing its first, empty document: ask again then.
  let painted = null;
  while (painted === null) {
    try {
      painted = await page.eval(`new Promise((resolve) => {
        const frame = () => requestAnimationFrame(() => requestAnimationFrame(() => resolve(performance.timeOrigin + performance.now())));
        if (document.readyState === 'complete' && location.pathname === '/index.html') frame();
        else addEventListener('load', frame, { once: true });
      })`);
    } catch (e) {
      if (!/context/i.test(String(e.message))) throw e;
      await sleep(10);
    }
  }
  page.close();
  app.kill('SIGTERM');
  await new Promise((r) => app.once('exit', r));
  return { firstFrame: painted - began, pageSeen };
}

const results = [];
try {
  await oneStart('warm-up');  // fills the page cache with the program's files
  for (let i = 0; i < starts; i++) {
    const r = await oneStart(i);
    results.push(r);
    console.log(`start ${i + 1}: first frame after ${r.firstFrame.toFixed(0)} ms (page listed after ${r.pageSeen} ms)`);
  }
} finally {
  xvfb.kill();
  rmSync(work, { recursive: true, force: true });
}
const sorted = results.map((r) => r.firstFrame).sort((a, b) => a - b);
const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
console.log(`first painted support window: median ${at(0.5).toFixed(0)} ms, min ${sorted[0].toFixed(0)} ms, ` +
  `max ${sorted[sorted.length - 1].toFixed(0)} ms over ${sorted.length} starts`);
