// Glass-to-glass latency of a session on one machine: from the painter's change on the virtual
// display to the technician's page showing it.
// Usage (root, from tests/e2e):
//   rtc/netns.sh node ../../bench/session/latency.mjs <vq-share> <vq-xpaint> [count] [WxH] [--busy] [--detail]
// WxH is the virtual display's size (default 1280x720); --busy keeps half the cores busy with
// stress-ng (Debian package stress-ng) while it measures; --detail prints every change's stages
// on stderr.
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { availableParallelism, loadavg, tmpdir } from 'node:os';
import path from 'node:path';
import { PATTERN, diagnostics, sleep, startStack, startXvfb } from '../../tests/e2e/session/lib.mjs';
import { percentile, spread } from '../stats.mjs';

const args = process.argv.slice(2);
const busy = args.includes('--busy');
const detail = args.includes('--detail');
const [share, painter, countText, sizeText] = args.filter((a) => !a.startsWith('--'));
const count = countText === undefined ? 60 : Number(countText);
const [width, height] = (sizeText || '1280x720').split('x').map(Number);
if (!share || !painter || !Number.isInteger(count) || count < 1 || !(width > 0) || !(height > 0)) {
  console.error('usage: node latency.mjs <vq-share> <vq-xpaint> [count, default 60] [WxH, default 1280x720] [--busy] [--detail]');
  process.exit(2);
}

const SIZE = 64;
const COLOURS = [['ffff00', [0xff, 0xff, 0]], ['00ffff', [0, 0xff, 0xff]]];


// Where the time of each change went. The sharing program writes one line per frame it sends
// (VQ_FRAME_TRACE: when the capture call began and returned, when the encoder got the frame and
// gave it back, when it went to the transport); the page records when the last packet of each
// shown frame arrived (requestVideoFrameCallback's receiveTime). A change is matched to the first
// frame captured after it was painted.
const traceDir = mkdtempSync(path.join(tmpdir(), 'vq-latency-'));
const tracePath = path.join(traceDir, 'frames.jsonl');
process.env.VQ_FRAME_TRACE = tracePath;

function readTrace() {
  try {
    return readFileSync(tracePath, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
  } catch {
    return [];
  }
}

function stagesOf(changes, frames, shown) {
  const out = { capture_wait: [], capture: [], feed_wait: [], encode: [], to_transport: [], sharing_program: [], to_browser: [], decode: [], show: [] };
  for (const c of changes) {
    const f = frames.find((x) => x.captured >= c.painted);
    if (!f) continue;
    if (f.capture_called !== undefined) out.capture_wait.push(Math.max(0, f.capture_called - c.painted));
    out.capture.push(f.captured - c.painted);
    out.sharing_program.push(f.sent - c.painted);
    if (f.fed !== undefined && f.fed >= f.captured - 1) {
      out.feed_wait.push(f.fed - f.captured);
      out.encode.push(f.encoded - f.fed);
      out.to_transport.push(f.sent - f.encoded);
    }
    let best = null;
    for (const v of shown) if (!best || Math.abs(v.at - c.seen) < Math.abs(best.at - c.seen)) best = v;
    const matched = best && best.receive !== null && Math.abs(best.at - c.seen) < 50;
    if (matched) {
      out.to_browser.push(best.receive - f.sent);
      out.decode.push(best.presented - best.receive);
      out.show.push(c.seen - best.presented);
    }
    if (detail) {
      const r = (v) => (v === undefined || v === null ? null : Math.round((v - c.painted) * 10) / 10);
      const before = frames[frames.indexOf(f) - 1];
      console.error(JSON.stringify({ total: c.seen - c.painted, captured: r(f.captured), fed: r(f.fed), encoded: r(f.encoded),
        sent: r(f.sent), received: matched ? r(best.receive) : null, presented: matched ? r(best.presented) : null, bytes: f.bytes, key: f.key,
        previous_frame_ms_before: before ? Math.round(c.painted - before.sent) : null }));
    }
  }
  const summary = {};
  for (const [k, v] of Object.entries(out)) {
    if (!v.length) continue;
    const sorted = v.sort((a, b) => a - b);
    summary[k] = { median: Math.round(percentile(sorted, 50) * 10) / 10, p95: Math.round(percentile(sorted, 95) * 10) / 10 };
  }
  return summary;
}

let stack = null;
let status = 0;
try {
  const xvfb = await startXvfb({ width, height });
  stack = await startStack({ share, painter, display: xvfb.display });
  stack.parts.unshift(['xvfb', xvfb]);
  const viewer = await stack.technician('Bench technician', 'right');
  await viewer.inbox.wait((m) => m.type === 'frame', 'the first frame', 20000);
  const quadrant = PATTERN[0];
  const x = quadrant.at[0] * stack.painter.width - SIZE / 2;
  const y = quadrant.at[1] * stack.painter.height - SIZE / 2;
  await sleep(1000); // past the first frames
  await viewer.page.evaluate(() => {
    const video = document.getElementById('screen');
    window.benchShown = [];
    const each = (now, m) => {
      const t = (v) => (v === undefined ? null : performance.timeOrigin + v);
      window.benchShown.push({ at: Date.now(), receive: t(m.receiveTime), presented: t(m.presentationTime), rtp: m.rtpTimestamp ?? null });
      if (window.benchShown.length > 5000) window.benchShown.shift();
      video.requestVideoFrameCallback(each);
    };
    video.requestVideoFrameCallback(each);
  });
  if (busy) {
    const workers = Math.max(1, Math.floor(availableParallelism() / 2));
    const stress = spawn('stress-ng', ['--cpu', String(workers), '--timeout', '0'], { stdio: 'ignore' });
    stress.once('error', (e) => console.error(`cannot start stress-ng (${e.message}); it is in the Debian package stress-ng`));
    stack.parts.push(['stress-ng', { stop: async () => { stress.kill('SIGTERM'); await sleep(200); } }]);
    await sleep(2000); // the workers at full speed
  }
  const load = [];

  const samples = [];
  const changes = [];
  let missed = 0;
  for (let i = 0; i < count; i++) {
    const [hex, rgb] = COLOURS[i % 2];
    const id = await viewer.watch({ x: quadrant.at[0], y: quadrant.at[1], rgb, tolerance: 40 });
    const painted = await stack.painter.fill(x, y, SIZE, SIZE, hex);
    const seen = await viewer.inbox.wait((m) => m.type === 'seen' && m.id === id, `change ${i + 1} on the page`, 5000).catch(() => null);
    if (seen) {
      samples.push(seen.at - painted.at);
      changes.push({ painted: painted.at, seen: seen.at });
    }
    else missed++;
    if (i % 10 === 0) load.push(loadavg()[0]);
    await sleep(100 + Math.random() * 100); // not in step with the capture
  }
  const shown = await viewer.page.evaluate(() => window.benchShown);
  const stages = stagesOf(changes, readTrace(), shown);
  const result = {
    bench: 'session-latency',
    size: `${width}x${height}`,
    busy,
    load1: Math.round((load.reduce((a, b) => a + b, 0) / load.length) * 100) / 100,
    samples: samples.length,
    missed,
    ...spread(samples),
    over_100_ms: samples.filter((v) => v > 100).length,
    stages,
  };
  console.log(JSON.stringify(result));
  console.log(`painted -> seen on the page (${result.size}${busy ? ', half the cores busy' : ''}, load ${result.load1}): ` +
              `median ${result.median_ms} ms, p95 ${result.p95_ms} ms over ${samples.length} changes of ` +
              `${SIZE}x${SIZE} px${missed ? `, ${missed} never seen within 5 s` : ''}`);
  console.log('stages (median / p95 ms): ' +
              Object.entries(stages).map(([k, v]) => `${k} ${v.median} / ${v.p95}`).join(', '));
  await stack.share.quit(5000);
} catch (e) {
  console.error(`bench failed: ${e.message}\n${diagnostics(stack)}`);
  status = 1;
} finally {
  if (stack) await stack.stop();
  rmSync(traceDir, { recursive: true, force: true });
}
process.exit(status);
