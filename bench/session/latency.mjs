// Glass-to-glass latency of a session on one machine: from the painter's change on the virtual
// display to the technician's page showing it.
// Usage (root, from tests/e2e):
//   rtc/netns.sh node ../../bench/session/latency.mjs <vq-share> <vq-xpaint> [count] [WxH] [--busy] [--detail]
//       [--compare-playout-delay | --anchor gstreamer]
// WxH is the virtual display's size (default 1280x720); --busy keeps half the cores busy with
// stress-ng (Debian package stress-ng) while it measures; --detail prints every change's stages
// on stderr; --compare-playout-delay watches the changes alternately on two pages, one whose
// answer takes the playout-delay header extension and one whose answer leaves it out;
// --anchor gstreamer watches them alternately on our page and on a page fed by a GStreamer
// webrtcbin sender of the same display (gst_anchor.mjs), both receivers without jitter buffering.
// A change is timed by the presentation time of the first frame that shows it (read from a 2x2
// block of that frame); the older figure, the page's clock once its canvas read of the frame
// found the colour, is given beside it from the same changes.
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { availableParallelism, loadavg, tmpdir } from 'node:os';
import path from 'node:path';
import { PATTERN, diagnostics, sleep, startStack, startXvfb } from '../../tests/e2e/session/lib.mjs';
import { answersPlayoutDelay, openBenchTechnician } from './frame_watch.mjs';
import { ensureGstreamer, openGstAnchor } from './gst_anchor.mjs';
import { percentile, spread } from '../stats.mjs';

const args = process.argv.slice(2);
const busy = args.includes('--busy');
const detail = args.includes('--detail');
const compare = args.includes('--compare-playout-delay');
const anchorAt = args.indexOf('--anchor');
const anchor = anchorAt >= 0 ? args.splice(anchorAt, 2)[1] : null;
const [share, painter, countText, sizeText] = args.filter((a) => !a.startsWith('--'));
const count = countText === undefined ? 60 : Number(countText);
const [width, height] = (sizeText || '1280x720').split('x').map(Number);
if (!share || !painter || !Number.isInteger(count) || count < 1 || !(width > 0) || !(height > 0) || (anchor !== null && anchor !== 'gstreamer') || (anchor && compare)) {
  console.error('usage: node latency.mjs <vq-share> <vq-xpaint> [count, default 60] [WxH, default 1280x720] [--busy] [--detail] [--compare-playout-delay | --anchor gstreamer]');
  process.exit(2);
}

const SIZE = 64;
// The anchor's encoder as close to ours as x264enc allows (ultrafast, zerolatency, sliced threads,
// the main picture's first bitrate and frame rate, no periodic key frames, baseline).
const GST_SETTINGS = { fps: 60, bitrate: 2000, threads: Math.min(4, Math.max(1, Math.floor(availableParallelism() / 2))) };
// Three colours in turn: each change differs from the last, whichever page watches it.
const COLOURS = [['ffff00', [0xff, 0xff, 0]], ['00ffff', [0, 0xff, 0xff]], ['ff00ff', [0xff, 0, 0xff]]];


// Where the time of each change went. The sharing program writes one line per frame it sends
// (VQ_FRAME_TRACE: when the capture call began and returned, when the encoder got the frame and
// gave it back, when it went to the transport); the page's frame callback gives, for the frame
// that first showed the change, when its last packet arrived (receiveTime) and when it went to the
// compositor (presentationTime). A change is matched to the first frame captured after it was
// painted.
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

const tenth = (v) => (v === null ? null : Math.round(v * 10) / 10);

function stagesOf(changes, frames) {
  const out = { capture_wait: [], capture: [], feed_wait: [], encode: [], to_transport: [], sharing_program: [], to_browser: [], decode: [], read_back: [] };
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
    const s = c.shown;
    if (s && s.receive !== null) {
      out.to_browser.push(s.receive - f.sent);
      out.decode.push(s.presented - s.receive);
    }
    if (s && c.seen !== null) out.read_back.push(c.seen - s.presented);
    if (detail) {
      const r = (v) => (v === undefined || v === null ? null : tenth(v - c.painted));
      const before = frames[frames.indexOf(f) - 1];
      console.error(JSON.stringify({ page: c.way, shown: s ? r(s.presented) : null, expected: s ? r(s.expected) : null, callback: s ? r(s.callback) : null,
        clock_offset: s ? s.clock_offset : null, old_method: r(c.seen), captured: r(f.captured), fed: r(f.fed),
        encoded: r(f.encoded), sent: r(f.sent), received: s ? r(s.receive) : null, bytes: f.bytes, key: f.key,
        previous_frame_ms_before: before ? Math.round(c.painted - before.sent) : null }));
    }
  }
  const summary = {};
  for (const [k, v] of Object.entries(out)) {
    if (!v.length) continue;
    const sorted = v.sort((a, b) => a - b);
    summary[k] = { median: tenth(percentile(sorted, 50)), p95: tenth(percentile(sorted, 95)) };
  }
  return summary;
}

// One page's figures: painted -> the first frame showing the change (its presentation time, the
// headline figure), -> its expected display time, and by the older method.
function figuresOf(way, frames) {
  const shown = way.changes.filter((c) => c.shown);
  const seen = way.changes.filter((c) => c.seen !== null);
  const methods = {};
  for (const c of shown) methods[c.shown.method] = (methods[c.shown.method] || 0) + 1;
  const reads = shown.map((c) => c.shown.read_ms).sort((a, b) => a - b);
  return {
    playout_delay_answered: way.answered,
    samples: shown.length,
    missed: way.changes.length - shown.length,
    ...spread(shown.map((c) => c.shown.presented - c.painted), tenth),
    over_100_ms: shown.filter((c) => c.shown.presented - c.painted > 100).length,
    displayed: spread(shown.filter((c) => c.shown.expected !== null).map((c) => c.shown.expected - c.painted), tenth),
    // Painted -> the last packet of the frame on the page (receiveTime): sender and network; the
    // rest to `shown` is the browser's.
    received: spread(shown.filter((c) => c.shown.receive !== null).map((c) => c.shown.receive - c.painted), tenth),
    old_method: { samples: seen.length, missed: way.changes.length - seen.length, ...spread(seen.map((c) => c.seen - c.painted), tenth) },
    read: { methods, median_ms: reads.length ? percentile(reads, 50) : null, p95_ms: reads.length ? percentile(reads, 95) : null,
            late_callbacks_passed_over: shown.length ? shown[shown.length - 1].shown.passed_over : 0 },
    // The frame trace is the sharing program's: the anchor's frames have none.
    ...(way.traced === false ? {} : { stages: stagesOf(way.changes, frames) }),
  };
}

let stack = null;
let status = 0;
try {
  if (anchor) ensureGstreamer();
  const xvfb = await startXvfb({ width, height });
  stack = await startStack({ share, painter, display: xvfb.display });
  stack.parts.unshift(['xvfb', xvfb]);
  const ways = [{ name: compare ? 'with playout delay' : anchor ? 'ours' : 'page',
                  viewer: await openBenchTechnician(stack, 'Bench technician', { zeroJitter: Boolean(anchor) }), changes: [] }];
  if (compare) ways.push({ name: 'without playout delay', viewer: await openBenchTechnician(stack, 'Bench technician 2', { dropPlayoutDelay: true }), changes: [] });
  if (anchor) ways.push({ name: 'gstreamer', viewer: await openGstAnchor(stack, xvfb.display, GST_SETTINGS), changes: [], traced: false });
  for (const way of ways) way.answered = await way.viewer.page.evaluate(answersPlayoutDelay);
  const quadrant = PATTERN[0];
  const x = quadrant.at[0] * stack.painter.width - SIZE / 2;
  const y = quadrant.at[1] * stack.painter.height - SIZE / 2;
  await sleep(1000); // past the first frames
  if (busy) {
    const workers = Math.max(1, Math.floor(availableParallelism() / 2));
    const stress = spawn('stress-ng', ['--cpu', String(workers), '--timeout', '0'], { stdio: 'ignore' });
    stress.once('error', (e) => console.error(`cannot start stress-ng (${e.message}); it is in the Debian package stress-ng`));
    stack.parts.push(['stress-ng', { stop: async () => { stress.kill('SIGTERM'); await sleep(200); } }]);
    await sleep(2000); // the workers at full speed
  }
  const load = [];

  for (let i = 0; i < count * ways.length; i++) {
    const way = ways[i % ways.length];
    const [hex, rgb] = COLOURS[i % COLOURS.length];
    const spec = { x: quadrant.at[0], y: quadrant.at[1], rgb, tolerance: 40 };
    const oldId = await way.viewer.watch(spec);
    const newId = await way.viewer.page.evaluate((s) => window.frameWatch.watch(s), { ...spec, ms: 5000 });
    const painted = await stack.painter.fill(x, y, SIZE, SIZE, hex);
    const inbox = way.viewer.inbox;
    const [seen, shown] = await Promise.all([
      inbox.wait((m) => m.type === 'seen' && m.id === oldId, `change ${i + 1} on ${way.name} (canvas read)`, 5000).catch(() => null),
      inbox.wait((m) => m.type === 'shown' && m.id === newId, `change ${i + 1} on ${way.name}`, 5000).catch(() => null),
    ]);
    way.changes.push({ way: way.name, painted: painted.at, seen: seen ? seen.at : null, shown });
    if (i % 10 === 0) load.push(loadavg()[0]);
    await sleep(100 + Math.random() * 100); // not in step with the capture
  }
  const frames = readTrace();
  const figures = Object.fromEntries(ways.map((w) => [w.name, figuresOf(w, frames)]));
  const result = {
    bench: 'session-latency',
    size: `${width}x${height}`,
    busy,
    load1: Math.round((load.reduce((a, b) => a + b, 0) / load.length) * 100) / 100,
    uptime: execFileSync('uptime', { encoding: 'utf8' }).trim(),
    method: 'painted -> presentationTime of the first frame showing the change (2x2 block copied from the frame)',
    ...(compare || anchor ? { pages: figures } : figures.page),
    ...(anchor ? { anchor: { sender: 'gstreamer webrtcbin', x264: GST_SETTINGS, ours_median_below: figures.ours.median_ms < figures.gstreamer.median_ms,
                             ours_p95_below: figures.ours.p95_ms < figures.gstreamer.p95_ms } } : {}),
  };
  console.log(JSON.stringify(result));
  for (const [name, f] of Object.entries(figures)) {
    const label = compare ? `${name} (answer ${f.playout_delay_answered ? 'takes' : 'leaves out'} the extension)` : anchor ? name : 'page';
    console.log(`${label}, ${result.size}${busy ? ', half the cores busy' : ''}, load ${result.load1}: painted -> shown ` +
                `median ${f.median_ms} ms, p95 ${f.p95_ms} ms (expected display ${f.displayed.median_ms} / ${f.displayed.p95_ms}) over ${f.samples} changes of ` +
                `${SIZE}x${SIZE} px${f.missed ? `, ${f.missed} never seen within 5 s` : ''}; old method (canvas read-back) ` +
                `${f.old_method.median_ms} / ${f.old_method.p95_ms} ms; last packet on the page ${f.received.median_ms} / ${f.received.p95_ms} ms; ` +
                `read ${JSON.stringify(f.read.methods)} median ${f.read.median_ms} ms`);
    if (f.stages) console.log('  stages (median / p95 ms): ' + Object.entries(f.stages).map(([k, v]) => `${k} ${v.median} / ${v.p95}`).join(', '));
  }
  await stack.share.quit(5000);
} catch (e) {
  console.error(`bench failed: ${e.message}\n${diagnostics(stack)}`);
  status = 1;
} finally {
  if (stack) await stack.stop();
  rmSync(traceDir, { recursive: true, force: true });
}
process.exit(status);
