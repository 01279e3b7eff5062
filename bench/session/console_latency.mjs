// Glass-to-glass latency through the console's session viewer and through the session test
// page, in the same run: one computer (vq-share) shares one virtual display with two technicians,
// a signed-in console page (web/console, its session viewer) and the test page
// (tests/e2e/session/page.html with viewer.mjs). Changes of the painter are watched alternately
// on one page and then the other, as latency.mjs does for the test page alone: painted -> the
// presentation time of the first video frame on the page that shows it (a 2x2 block copied from
// that frame), with the older figure (the page's clock after a canvas read of the frame) beside it.
// Usage (root, from tests/e2e):
//   rtc/netns.sh node ../../bench/session/console_latency.mjs <vq-share> <vq-xpaint> [count per page] [WxH]
import { execFileSync } from 'node:child_process';
import { loadavg } from 'node:os';
import path from 'node:path';
import { Inbox, PATTERN, diagnostics, near, sleep, startStack, startXvfb } from '../../tests/e2e/session/lib.mjs';
import { consoleDir, loadCatalog } from '../../tests/e2e/console/lib.mjs';
import { spread } from '../stats.mjs';
import { answersPlayoutDelay, installFrameWatch, keepAnswers, openBenchTechnician } from './frame_watch.mjs';

const [share, painter, countText, sizeText] = process.argv.slice(2);
const count = countText === undefined ? 40 : Number(countText);
const [width, height] = (sizeText || '1280x720').split('x').map(Number);
if (!share || !painter || !Number.isInteger(count) || count < 1 || !(width > 0) || !(height > 0)) {
  console.error('usage: node console_latency.mjs <vq-share> <vq-xpaint> [count per page, default 40] [WxH, default 1280x720]');
  process.exit(2);
}

const SIZE = 64;
// Three colours in turn: each change differs from the last, and each page sees every colour.
const COLOURS = [['ffff00', [0xff, 0xff, 0]], ['00ffff', [0, 0xff, 0xff]], ['ff00ff', [0xff, 0, 0xff]]];
const PASSWORD = 'correct horse battery staple';
const tenth = (v) => (v === null ? null : Math.round(v * 10) / 10);

// In the console page: reports {type: 'seen', id, at} on the first video frame whose pixel at
// the normalized point shows `rgb`, as the test page's own watcher does; gives up after `ms`.
function watchConsolePixel({ id, x, y, rgb, tolerance, ms }) {
  const until = performance.now() + ms;
  const video = document.querySelector('.screen video');
  const canvas = document.createElement('canvas');
  canvas.width = canvas.height = 1;
  const ctx = canvas.getContext('2d', { willReadFrequently: true });
  const onFrame = () => {
    const w = video.videoWidth, h = video.videoHeight;
    if (w && h) {
      const px = Math.min(w - 1, Math.round(x * w)), py = Math.min(h - 1, Math.round(y * h));
      ctx.drawImage(video, px, py, 1, 1, 0, 0, 1, 1);
      const d = ctx.getImageData(0, 0, 1, 1).data;
      if ([d[0], d[1], d[2]].every((v, i) => Math.abs(v - rgb[i]) <= tolerance)) {
        window.reportSeen({ type: 'seen', id, at: Date.now() });
        return;
      }
    }
    if (performance.now() < until) video.requestVideoFrameCallback(onFrame);
  };
  video.requestVideoFrameCallback(onFrame);
}

let stack = null;
let status = 0;
try {
  const catalog = await loadCatalog();
  const t = (key) => catalog.catalogText(key);
  const xvfb = await startXvfb({ width, height });
  stack = await startStack({ share, painter, display: xvfb.display, serverArgs: ['--console-dir', path.join(consoleDir, 'dist')] });
  stack.parts.unshift(['xvfb', xvfb]);
  const id = stack.session.sessionId;
  const server = stack.server;

  // the test page
  const testPage = await openBenchTechnician(stack, 'Bench technician');

  // the console page, signed in to an organization that holds the session as active
  await server.control('account', { email: 'bench@example.com', password: PASSWORD, displayName: 'Bench Console', organizationName: 'Acme Support' });
  await server.control('sessionRecord', { id, email: 'bench@example.com', status: 'active' });
  const context = await stack.browser.newContext({ viewport: { width: 1280, height: 800 } });
  stack.parts.push(['console context', { stop: () => context.close() }]);
  await context.addInitScript(keepAnswers);
  const consoleInbox = new Inbox('console page');
  await context.exposeFunction('reportSeen', (m) => consoleInbox.push(m));
  const page = await context.newPage();
  const base = server.baseUrl;
  await page.goto(`${base}/login`);
  await page.getByLabel(t('form.email')).fill('bench@example.com');
  await page.getByLabel(t('form.password')).fill(PASSWORD);
  await page.getByRole('button', { name: t('login.submit') }).click();
  await page.getByRole('navigation', { name: t('nav.primary') }).waitFor({ timeout: 15000 });
  await page.goto(`${base}/sessions/${id}`);
  const started = Date.now();
  for (;;) {
    const s = await page.evaluate((at) => {
      const v = document.querySelector('.screen video');
      if (!v || !v.videoWidth) return null;
      const c = document.createElement('canvas');
      c.width = v.videoWidth; c.height = v.videoHeight;
      const g = c.getContext('2d');
      g.drawImage(v, 0, 0);
      const d = g.getImageData(Math.round(at[0] * c.width), Math.round(at[1] * c.height), 1, 1).data;
      return [d[0], d[1], d[2]];
    }, PATTERN[3].at).catch(() => null);
    if (s && near(s, PATTERN[3].rgb)) break;
    if (Date.now() - started > 30000) throw new Error('the console page shows no picture');
    await sleep(200);
  }

  const quadrant = PATTERN[0];
  const x = quadrant.at[0] * stack.painter.width - SIZE / 2;
  const y = quadrant.at[1] * stack.painter.height - SIZE / 2;
  await sleep(1000); // past the first frames
  await page.evaluate(installFrameWatch, { selector: '.screen video', reporter: 'reportSeen' });
  const ways = {
    console: {
      page, samples: [], old: [], missed: 0, oldMissed: 0,
      watch: async (spec, n) => { await page.evaluate(watchConsolePixel, { ...spec, id: n, ms: 5000 }); return n; },
      inbox: consoleInbox,
    },
    'test page': { page: testPage.page, samples: [], old: [], missed: 0, oldMissed: 0, watch: (spec) => testPage.watch(spec), inbox: testPage.inbox },
  };
  const order = Object.keys(ways);
  const load = [];
  for (let i = 0; i < 2 * count; i++) {
    const way = ways[order[i % 2]];
    const [hex, rgb] = COLOURS[i % 3];
    const spec = { x: quadrant.at[0], y: quadrant.at[1], rgb, tolerance: 40 };
    const watchId = await way.watch(spec, i);
    const frameId = await way.page.evaluate((s) => window.frameWatch.watch(s), { ...spec, ms: 5000 });
    const painted = await stack.painter.fill(x, y, SIZE, SIZE, hex);
    const [seen, shown] = await Promise.all([
      way.inbox.wait((m) => m.type === 'seen' && m.id === watchId, `change ${i + 1} on the ${order[i % 2]} (canvas read)`, 5000).catch(() => null),
      way.inbox.wait((m) => m.type === 'shown' && m.id === frameId, `change ${i + 1} on the ${order[i % 2]}`, 5000).catch(() => null),
    ]);
    if (shown) way.samples.push(shown.presented - painted.at);
    else way.missed++;
    if (seen) way.old.push(seen.at - painted.at);
    else way.oldMissed++;
    if (i % 10 === 0) load.push(loadavg()[0]);
    await sleep(100 + Math.random() * 100); // not in step with the capture
  }
  const uptime = execFileSync('uptime', { encoding: 'utf8' }).trim();
  const summary = {};
  for (const [name, way] of Object.entries(ways)) {
    summary[name] = {
      playout_delay_answered: await way.page.evaluate(answersPlayoutDelay),
      samples: way.samples.length, missed: way.missed, ...spread(way.samples, tenth),
      old_method: { samples: way.old.length, missed: way.oldMissed, ...spread(way.old, tenth) },
    };
  }
  const load1 = Math.round((load.reduce((a, b) => a + b, 0) / load.length) * 100) / 100;
  const c = summary.console.median_ms, p = summary['test page'].median_ms;
  const consoleNotWorse = c !== null && p !== null ? c <= p : null;
  console.log(JSON.stringify({ bench: 'session-console-latency', size: `${width}x${height}`, load1, uptime,
    method: 'painted -> presentationTime of the first frame showing the change (2x2 block copied from the frame)', ...summary, console_not_worse: consoleNotWorse }));
  for (const [name, s] of Object.entries(summary)) {
    console.log(`${name.padEnd(9)}: painted -> shown median ${s.median_ms} ms, p95 ${s.p95_ms} ms over ${s.samples} changes of ` +
      `${SIZE}x${SIZE} px${s.missed ? `, ${s.missed} never seen within 5 s` : ''}; old method (canvas read-back) ` +
      `${s.old_method.median_ms} / ${s.old_method.p95_ms} ms; answer ${s.playout_delay_answered ? 'takes' : 'leaves out'} the playout-delay extension`);
  }
  console.log(`console median ${consoleNotWorse === null ? 'not comparable with' : consoleNotWorse ? 'not worse than' : 'worse than'} the test page's; load ${load1} (${width}x${height}); ${uptime}`);
  await stack.share.quit(5000);
} catch (e) {
  console.error(`bench failed: ${e.message}\n${diagnostics(stack)}`);
  status = 1;
} finally {
  if (stack) await stack.stop();
}
process.exit(status);
