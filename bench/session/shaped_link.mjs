// Latency and rate of three senders of the same screen over shaped links, side by side in one run:
// ours, a GStreamer webrtcbin sender (NACK/RTX on) and Chromium sharing its screen with
// getDisplayMedia, each on a link of its own with the same shape (shaping.mjs). Changes are painted
// on the display and watched in turn on each sender's page, as in latency.mjs.
// Usage (root, from tests/e2e):
//   rtc/netns.sh node ../../bench/session/shaped_link.mjs <vq-share> <vq-xpaint> <vq-bench-delay-queue>
//       <condition> [count per sender, default 30] [WxH, default 1920x1080] [--senders ours,gstreamer,chromium]
//       [--screenshot FILE.png] [--detail] [--busy[=N]]
// --busy keeps N cores (default half of them) busy with stress-ng (Debian package stress-ng) for
// the whole run, bounded by stress-ng's own timeout as well; the JSON line carries the 1-minute
// load beside the figures as always.
// Conditions:
//   clean      no shaping, still screen
//   delay      40 ms each way, still screen
//   loss       3 % random loss and 40 ms each way, still screen
//   router     3 Mbit/s with a router's queue (250 ms), a moving 640x360 region
//   drop       20 Mbit/s falling to 2 Mbit/s (router queue 250 ms) a third into the changes, moving region
//   local      3 Mbit/s with the queue on this machine (HTB on lo's egress), moving region
//   fast       20 Mbit/s router queue, moving region
//   shallow    20 Mbit/s with a router's queue of 30 ms (75 kB), 20 ms each way, moving region
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, existsSync } from 'node:fs';
import { availableParallelism, loadavg, tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { PATTERN, diagnostics, sleep, startStack, startXvfb } from '../../tests/e2e/session/lib.mjs';
import { openBenchTechnician } from './frame_watch.mjs';
import { ensureGstreamer, openGstAnchor } from './gst_anchor.mjs';
import { openChromiumAnchor } from './chromium_anchor.mjs';
import { Shaping } from './shaping.mjs';
import { percentile, spread } from '../stats.mjs';

const CONDITIONS = {
  clean: {},
  delay: { delayMs: 40 },
  loss: { delayMs: 40, lossPct: 3 },
  router: { rateBps: 3e6, queue: 'router', queueMs: 250, moving: true },
  drop: { rateBps: 20e6, queue: 'router', queueMs: 250, moving: true, dropTo: 2e6 },
  local: { rateBps: 3e6, queue: 'local', queueMs: 2000, moving: true },
  fast: { rateBps: 20e6, queue: 'router', queueMs: 250, moving: true },
  shallow: { rateBps: 20e6, queue: 'router', queueMs: 30, delayMs: 20, moving: true },
};

const args = process.argv.slice(2);
const shotAt = args.indexOf('--screenshot');
const shotFile = shotAt >= 0 ? args.splice(shotAt, 2)[1] : null;
const sendersAt = args.indexOf('--senders');
const senders = sendersAt >= 0 ? args.splice(sendersAt, 2)[1].split(',') : ['ours', 'gstreamer', 'chromium'];
const busyArg = args.find((a) => a === '--busy' || a.startsWith('--busy='));
const busyWorkers = busyArg === undefined ? 0 : busyArg.includes('=') ? Number(busyArg.split('=')[1]) : Math.max(1, Math.floor(availableParallelism() / 2));
const [share, painter, delayQueue, conditionName, countText, sizeText] = args.filter((a) => !a.startsWith('--'));
const condition = CONDITIONS[conditionName];
const count = countText === undefined ? 30 : Number(countText);
const [width, height] = (sizeText || '1920x1080').split('x').map(Number);
if (!share || !painter || !delayQueue || !condition || !Number.isInteger(count) || count < 1 || !senders.includes('ours') ||
    !Number.isInteger(busyWorkers) || busyWorkers < 0 ||
    senders.some((s) => !['ours', 'gstreamer', 'chromium'].includes(s))) {
  console.error('usage: node shaped_link.mjs <vq-share> <vq-xpaint> <vq-bench-delay-queue> <clean|delay|loss|router|drop|local|fast|shallow> [count] [WxH] [--senders ours,gstreamer,chromium] [--busy[=N]]');
  process.exit(2);
}

const SIZE = 64;
const GST_SETTINGS = { fps: 60, bitrate: 2000, threads: Math.min(4, Math.max(1, Math.floor(availableParallelism() / 2))) };
const COLOURS = [['ffff00', [0xff, 0xff, 0]], ['00ffff', [0, 0xff, 0xff]], ['ff00ff', [0xff, 0, 0xff]]];
const SETTLE_MS = 15000;
const tenth = (v) => (v === null || v === undefined ? null : Math.round(v * 10) / 10);

const traceDir = mkdtempSync(path.join(tmpdir(), 'vq-shaped-'));
const tracePath = process.env.VQ_FRAME_TRACE || path.join(traceDir, 'frames.jsonl');
process.env.VQ_FRAME_TRACE = tracePath;
// Our transport's (kept where VQ_RATE_TRACE names a file) estimates (development builds), one line each.
const ratePath = process.env.VQ_RATE_TRACE || path.join(traceDir, 'rates.jsonl');
process.env.VQ_RATE_TRACE = ratePath;
// The colour at the change square's centre in every frame ours captures: a change's frame is the
// first that shows its colour, not the first captured after the painter's answer (the capture can
// read the square before that answer reaches us: the painter is stamped after its own round trip).
process.env.VQ_FRAME_TRACE_PROBE = PATTERN[2].at.join(',');
const readLines = (file) => {
  try {
    return readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
  } catch {
    return [];
  }
};
const readTrace = () => readLines(tracePath);

// In a receiving page: the longest time between two presented frames since the last call (and
// when it ended, on the wall clock), the gaps over 500 ms so far (freezes), and the key frames
// decoded, NACKs sent, retransmissions received, PLIs sent and packets lost so far (from the
// page's peer connection when it can be found). Every gap over STILL_MS is kept as well (from and
// to on the wall clock), so that a freeze of one picture can be set beside the others': the
// pictures of one browser that stand still together are the browser's stall, not a sender's.
const STILL_MS = 250;
function installGapWatch(stillMs) {
  const video = document.querySelector('#screen');
  const g = { last: null, longest: 0, endsAt: null, freezes: 0, stills: [] };
  window.gapWatch = g;
  const tick = (now, meta) => {
    if (g.last !== null && meta.presentationTime - g.last > 500) g.freezes++;
    if (g.last !== null && meta.presentationTime - g.last > stillMs && g.stills.length < 5000)
      g.stills.push({ from: performance.timeOrigin + g.last, to: performance.timeOrigin + meta.presentationTime });
    if (g.last !== null && meta.presentationTime - g.last > g.longest) {
      g.longest = meta.presentationTime - g.last;
      g.endsAt = performance.timeOrigin + meta.presentationTime;
    }
    g.last = meta.presentationTime;
    video.requestVideoFrameCallback(tick);
  };
  video.requestVideoFrameCallback(tick);
}
async function readGaps() {
  const g = window.gapWatch;
  const longest = g.longest;
  const endsAt = g.endsAt === null ? null : Math.round(g.endsAt);
  g.longest = 0;
  g.endsAt = null;
  let keyFrames = null;
  let repair = null;
  const pc = window.anchorPeer || window.benchPeer;
  if (pc) {
    (await pc.getStats()).forEach((r) => {
      if (r.type === 'inbound-rtp' && r.kind === 'video') {
        keyFrames = r.keyFramesDecoded;
        repair = { nacks: r.nackCount ?? null, retransmissions: r.retransmittedPacketsReceived ?? null, plis: r.pliCount ?? null, lost: r.packetsLost ?? null };
      }
    });
  }
  return { longest, endsAt, keyFrames, freezes: g.freezes, repair };
}

// The moving region: 640x360 of noise, new every frame (more than any of the links carries), in a
// window at the top left of the display.
function startMoving(display) {
  const proc = spawn('gst-launch-1.0', ['-q', 'videotestsrc', 'is-live=true', 'pattern=snow',
    '!', 'video/x-raw,width=640,height=360,framerate=30/1', '!', 'videoconvert', '!', 'ximagesink', 'sync=false'],
  { stdio: ['ignore', 'ignore', 'pipe'], env: { ...process.env, DISPLAY: display } });
  const tail = [];
  createInterface({ input: proc.stderr }).on('line', (l) => tail.push(l));
  proc.once('exit', (code, signal) => { if (!stopping) console.error(`the moving region ended (${code ?? signal}): ${tail.join(' | ')}`); });
  let stopping = false;
  return { stop: async () => { stopping = true; proc.kill('SIGTERM'); await sleep(200); } };
}

// What the display shows, as a PNG (ffmpeg's x11grab).
function screenshot(display, file) {
  execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'x11grab', '-video_size', `${width}x${height}`, '-i', display, '-frames:v', '1', file]);
}

// Our frames a second and the estimate's median and least (after the drop, from 5 s after it).
function ourRates(frames, rates, startedAt, droppedAt) {
  const from = droppedAt === null ? startedAt : droppedAt + 5000;
  const sent = frames.filter((f) => f.sent >= startedAt);
  const seconds = sent.length ? (sent[sent.length - 1].sent - sent[0].sent) / 1000 : 0;
  const estimates = rates.filter((r) => r.at >= from).map((r) => r.estimate).sort((a, b) => a - b);
  // The transport's own: how long packets had waited in its pacer, and how late its thread woke.
  const measured = rates.filter((r) => r.at >= startedAt && r.pacer_ms !== undefined);
  const quantiles = (key) => {
    const v = measured.map((r) => r[key]).sort((a, b) => a - b);
    return v.length ? { median: tenth(percentile(v, 50)), p95: tenth(percentile(v, 95)), most: tenth(v[v.length - 1]) } : null;
  };
  // The picture's widths (its scale) and how many frames went out at each.
  const widths = {};
  for (const f of sent) if (f.width) widths[f.width] = (widths[f.width] || 0) + 1;
  return {
    frames_per_second: seconds > 0 ? Math.round((sent.length / seconds) * 10) / 10 : null,
    frames_by_width: widths,
    estimate_kbps: estimates.length ? { median: Math.round(percentile(estimates, 50) / 1000), least: Math.round(estimates[0] / 1000) } : null,
    pacer_wait_ms: quantiles('pacer_ms'),
    wake_late_ms: quantiles('wake_late_ms'),
    wake_late_most_ms: quantiles('wake_late_most_ms'),
  };
}

// Where ours' time went, per change (the first frame captured after the paint): painted to handed
// to the transport (`sharing_program`), to the frame's last packet on the page (`to_browser`:
// pacer, link, loss repair) and to its composition (`decode`).
const near = (a, b) => a.every((v, i) => Math.abs(v - b[i]) <= 40);
function ourStages(changes, frames) {
  const out = { sharing_program: [], to_browser: [], decode: [] };
  for (const c of changes) {
    // Among the frames captured since the change before (any sender's) was painted, the first that
    // shows this change's colour; a trace without probes falls back to the first frame after.
    const probed = frames.some((x) => x.probe);
    const f = probed ? frames.find((x) => x.captured >= c.since && x.probe && near(x.probe, c.rgb))
      : frames.find((x) => x.captured >= c.painted);
    if (!f) continue;
    out.sharing_program.push(f.sent - c.painted);
    if (c.shown && c.shown.receive !== null) {
      out.to_browser.push(c.shown.receive - f.sent);
      out.decode.push(c.shown.presented - c.shown.receive);
    }
    if (process.argv.includes('--detail')) {
      // The frame's own steps, from the paint: the capture call that returned it, its hand-over
      // to the encoder and the encoder's answer; and the frame sent just before it (a re-send of
      // the still picture in the way shows here).
      const since = (v) => (v === undefined ? null : tenth(v - c.painted));
      const before = frames.filter((x) => x.sent < f.sent).pop();
      console.error(JSON.stringify({ painted: Math.round(c.painted), sent: tenth(f.sent - c.painted), bytes: f.bytes, key: f.key,
        capture_called: since(f.capture_called), captured: since(f.captured), capture_work: f.capture_work === undefined ? null : tenth(f.capture_work), fed: since(f.fed), encoded: since(f.encoded),
        previous_sent: before ? since(before.sent) : null,
        received: c.shown && c.shown.receive !== null ? tenth(c.shown.receive - c.painted) : null, shown: c.shown ? tenth(c.shown.presented - c.painted) : null }));
    }
  }
  const summary = {};
  for (const [k, v] of Object.entries(out)) {
    const sorted = v.sort((a, b) => a - b);
    summary[k] = sorted.length ? { median: tenth(percentile(sorted, 50)), p95: tenth(percentile(sorted, 95)) } : null;
  }
  return summary;
}

let stack = null;
let shaping = null;
let status = 0;
try {
  if (!existsSync(delayQueue)) throw new Error(`${delayQueue} is missing: it builds when libnetfilter-queue-dev is installed (shaping.apt)`);
  if (senders.includes('gstreamer') || condition.moving) ensureGstreamer();
  shaping = new Shaping(senders, { delayQueue });
  const xvfb = await startXvfb({ width, height });
  stack = await startStack({ share: shaping.wrapper('ours', share), painter, display: xvfb.display });
  stack.parts.unshift(['xvfb', xvfb]);
  if (condition.moving) stack.parts.push(['moving region', startMoving(xvfb.display)]);
  const ways = [{ name: 'ours', viewer: await openBenchTechnician(stack, 'Bench technician', { zeroJitter: true }), changes: [] }];
  if (senders.includes('gstreamer'))
    ways.push({ name: 'gstreamer', viewer: await openGstAnchor(stack, xvfb.display, { ...GST_SETTINGS, launcher: shaping.wrapper('gstreamer', '/usr/bin/python3'), nack: true }), changes: [] });
  if (senders.includes('chromium'))
    ways.push({ name: 'chromium', viewer: await openChromiumAnchor(stack, xvfb.display, { fps: 60, launcher: shaping.wrapper('chromium', '/usr/bin/chromium') }), changes: [] });
  for (const way of ways) await way.viewer.page.evaluate(installGapWatch, STILL_MS);

  if (busyWorkers > 0) {
    // Bounded twice: stopped with the stack, and by its own timeout should this script die.
    const seconds = Math.ceil(SETTLE_MS / 1000 + count * ways.length * 6 + 60);
    const stress = spawn('stress-ng', ['--cpu', String(busyWorkers), '--timeout', `${seconds}s`], { stdio: 'ignore' });
    stress.once('error', (e) => console.error(`cannot start stress-ng (${e.message}); it is in the Debian package stress-ng`));
    stack.parts.push(['stress-ng', { stop: async () => { stress.kill('SIGTERM'); await sleep(300); } }]);
  }
  await shaping.apply(condition);
  await sleep(SETTLE_MS);
  if (shotFile) screenshot(xvfb.display, shotFile);

  // The change square, away from the moving region and the Chromium sender's window.
  const quadrant = PATTERN[2];
  const x = quadrant.at[0] * stack.painter.width - SIZE / 2;
  const y = quadrant.at[1] * stack.painter.height - SIZE / 2;

  // The gaps so far are those of the start and of the shaping's arrival (a link narrowed under
  // a running sender): kept apart from the measured ones.
  const settlingGaps = {};
  for (const way of ways) settlingGaps[way.name] = await way.viewer.page.evaluate(readGaps).catch(() => null);

  // Once a second: what each sender sent, the longest picture gap and key frames on each page.
  const samples = [];
  let sampling = true;
  const startedAt = Date.now();
  // The rate is over the time between two counts as they were read: on a loaded computer the
  // pages' answers and the counts themselves take a second and more, and a second's bytes taken
  // for the bytes of one second read 1.5-2 times the link.
  const sampler = (async () => {
    let before = shaping.bytesSent();
    let beforeAt = Date.now();
    while (sampling) {
      await sleep(1000);
      const now = shaping.bytesSent();
      const nowAt = Date.now();
      const seconds = Math.max(nowAt - beforeAt, 1) / 1000;
      const gaps = {};
      for (const way of ways) gaps[way.name] = await way.viewer.page.evaluate(readGaps).catch(() => null);
      samples.push({ at: nowAt - startedAt, seconds, rate: Object.fromEntries(Object.keys(now).map((k) => [k, ((now[k] - before[k]) * 8) / seconds])), gaps, load: loadavg()[0] });
      before = now;
      beforeAt = nowAt;
    }
  })();

  // Every 20 ms: what each sender's router queue holds, in ms of the link's rate at the time.
  const queueMs = Object.fromEntries(ways.map((w) => [w.name, []]));
  let linkNow = condition.rateBps || null;
  const queueSampler = (async () => {
    if (condition.queue !== 'router') return;
    while (sampling) {
      await sleep(20);
      const held = await shaping.queueBacklogs();
      for (const [name, bytes] of Object.entries(held)) if (bytes !== null && linkNow) queueMs[name].push((bytes * 8 * 1000) / linkNow);
    }
  })();

  let droppedAt = null;
  let lastPainted = startedAt;
  for (let i = 0; i < count * ways.length; i++) {
    if (condition.dropTo && droppedAt === null && i >= Math.floor((count * ways.length) / 3)) {
      // Ours' link is changed first; the others' follow within the call (100-300 ms on a busy
      // computer), so the drop is when it begins.
      droppedAt = Date.now();
      shaping.setRate({ ...condition, rateBps: condition.dropTo });
      linkNow = condition.dropTo;
    }
    const way = ways[i % ways.length];
    const [hex, rgb] = COLOURS[i % COLOURS.length];
    const id = await way.viewer.page.evaluate((s) => window.frameWatch.watch(s), { x: quadrant.at[0], y: quadrant.at[1], rgb, tolerance: 40, ms: 5000 });
    const painted = await stack.painter.fill(x, y, SIZE, SIZE, hex);
    const shown = await way.viewer.inbox.wait((m) => m.type === 'shown' && m.id === id, `change ${i + 1} on ${way.name}`, 5000).catch(() => null);
    way.changes.push({ painted: painted.at, shown, since: lastPainted, rgb });
    lastPainted = painted.at;
    await sleep(150 + Math.random() * 150); // not in step with the capture
  }
  sampling = false;
  await sampler;
  await queueSampler;

  // Each page's pictures that stood still; a freeze of one while another picture of the same
  // browser stood still for STILL_MS or more of it is the browser's.
  const stills = {};
  for (const way of ways) stills[way.name] = await way.viewer.page.evaluate(() => window.gapWatch.stills).catch(() => []);
  const freezesOf = (name) => stills[name].filter((g) => g.to - g.from > 500 && g.to >= startedAt).map((g) => ({
    at_s: tenth((g.from - startedAt) / 1000),
    ms: Math.round(g.to - g.from),
    others_still: ways.map((w) => w.name).filter((other) => other !== name &&
      stills[other].some((o) => Math.min(o.to, g.to) - Math.max(o.from, g.from) >= STILL_MS)),
  }));

  const frames = readTrace();
  const linkBps = condition.dropTo || condition.rateBps || null;
  const figures = {};
  for (const way of ways) {
    const latencies = (changes) => changes.filter((c) => c.shown).map((c) => c.shown.presented - c.painted);
    const rates = samples.map((s) => s.rate[way.name]);
    const after = droppedAt === null ? samples : samples.filter((s) => s.at + startedAt >= droppedAt + 5000);
    const spanned = after.reduce((a, s) => a + s.seconds, 0);
    const meanRate = spanned > 0 ? after.reduce((a, s) => a + s.rate[way.name] * s.seconds, 0) / spanned : null;
    const gaps = samples.map((s) => s.gaps[way.name]).filter(Boolean);
    figures[way.name] = {
      samples: way.changes.filter((c) => c.shown).length,
      missed: way.changes.filter((c) => !c.shown).length,
      ...spread(latencies(way.changes), tenth),
      ...(droppedAt !== null ? {
        first_2s_after_drop: spread(latencies(way.changes.filter((c) => c.painted >= droppedAt && c.painted < droppedAt + 2000)), tenth),
        from_2s_after_drop: spread(latencies(way.changes.filter((c) => c.painted >= droppedAt + 2000)), tenth),
      } : {}),
      mean_rate_kbps: meanRate === null ? null : Math.round(meanRate / 1000),
      rate_share_of_link: linkBps && meanRate !== null ? Math.round((meanRate / linkBps) * 100) / 100 : null,
      lowest_second_kbps: rates.length ? Math.round(Math.min(...(droppedAt === null ? rates : after.map((s) => s.rate[way.name]))) / 1000) : null,
      longest_picture_gap_ms: gaps.length ? Math.round(Math.max(...gaps.map((g) => g.longest))) : null,
      longest_picture_gap_settling_ms: settlingGaps[way.name] ? Math.round(settlingGaps[way.name].longest) : null,
      key_frames: way.name === 'ours' ? frames.filter((f) => f.key && f.sent >= startedAt).length : (gaps.length ? gaps[gaps.length - 1].keyFrames : null),
      // Gaps over 500 ms between presented frames while measuring, and the page's repairs over
      // the same time (NACKs it sent, retransmissions it received, PLIs, packets lost).
      freezes_over_500ms: gaps.length && settlingGaps[way.name] ? gaps[gaps.length - 1].freezes - settlingGaps[way.name].freezes : null,
      // Each freeze (from the start of measuring), and the other pictures of the browser that
      // stood still with it.
      freezes: freezesOf(way.name),
      repair: gaps.length && gaps[gaps.length - 1].repair && settlingGaps[way.name] && settlingGaps[way.name].repair
        ? Object.fromEntries(Object.entries(gaps[gaps.length - 1].repair).map(([k, v]) => [k, v === null || settlingGaps[way.name].repair[k] === null ? null : v - settlingGaps[way.name].repair[k]]))
        : null,
      router_queue_ms: queueMs[way.name].length ? (() => {
        const q = queueMs[way.name].slice().sort((a, b) => a - b);
        return { median: tenth(percentile(q, 50)), p95: tenth(percentile(q, 95)), most: tenth(q[q.length - 1]), samples: q.length };
      })() : null,
      ...(way.name === 'ours' ? { ...ourRates(frames, readLines(ratePath), startedAt, droppedAt), stages: ourStages(way.changes, frames) } : {}),
    };
  }
  const loads = samples.map((s) => s.load);
  const result = {
    bench: 'session-shaped-link',
    condition: conditionName,
    shape: condition,
    size: `${width}x${height}`,
    busy_workers: busyWorkers,
    load1: Math.round((loads.reduce((a, b) => a + b, 0) / Math.max(1, loads.length)) * 100) / 100,
    uptime: execFileSync('uptime', { encoding: 'utf8' }).trim(),
    queue_drops: shaping.queueDrops(),
    method: 'painted -> presentationTime of the first frame showing the change; rates: each sender\'s UDP before the link, per second',
    senders: figures,
    per_second: process.argv.includes('--detail') ? samples : undefined,
    started_at: startedAt,
    dropped_at: droppedAt,
  };
  console.log(JSON.stringify(result));
  for (const [name, f] of Object.entries(figures)) {
    console.log(`${name}, ${conditionName}, load ${result.load1}: median ${f.median_ms} ms, p95 ${f.p95_ms} ms, max ${f.max_ms} ms over ${f.samples} changes` +
      `${f.missed ? ` (${f.missed} never seen within 5 s)` : ''}; rate ${f.mean_rate_kbps} kbit/s${f.rate_share_of_link !== null ? ` (${f.rate_share_of_link} of the link)` : ''}, ` +
      `lowest second ${f.lowest_second_kbps}; longest picture gap ${f.longest_picture_gap_ms} ms (${f.longest_picture_gap_settling_ms} while settling); key frames ${f.key_frames}` +
      `; freezes over 500 ms ${f.freezes_over_500ms}` +
      (f.freezes.length ? ` (${f.freezes.filter((z) => z.others_still.length).length} while another picture of the browser stood still too)` : '') +
      `; repair ${JSON.stringify(f.repair)}` +
      (f.router_queue_ms ? `; router queue median ${f.router_queue_ms.median} p95 ${f.router_queue_ms.p95} most ${f.router_queue_ms.most} ms` : '') +
      (f.estimate_kbps ? `; ${f.frames_per_second} frames/s (by width ${JSON.stringify(f.frames_by_width)}), estimate median ${f.estimate_kbps.median} least ${f.estimate_kbps.least} kbit/s` : '') +
      (f.stages ? `; stages ${JSON.stringify(f.stages)}; pacer wait ${JSON.stringify(f.pacer_wait_ms)}, wake late ${JSON.stringify(f.wake_late_ms)} most ${JSON.stringify(f.wake_late_most_ms)}` : '') +
      (f.first_2s_after_drop ? `; first 2 s after the drop p95 ${f.first_2s_after_drop.p95_ms}, later ${f.from_2s_after_drop.median_ms} / ${f.from_2s_after_drop.p95_ms}` : ''));
  }
  await stack.share.quit(5000);
} catch (e) {
  console.error(`bench failed: ${e.message}\n${diagnostics(stack)}`);
  status = 1;
} finally {
  if (stack) await stack.stop();
  if (shaping) await shaping.close();
  rmSync(traceDir, { recursive: true, force: true });
}
process.exit(status);
