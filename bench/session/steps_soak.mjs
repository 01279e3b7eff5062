// A long session whose picture steps: the sharing program's memory while the processor it runs on
// is taken from it in bursts, so that its picture shrinks when encoding cannot keep up and grows
// back when it can.
// Usage (root, from tests/e2e):
//   rtc/netns.sh node ../../bench/session/steps_soak.mjs <vq-share> <vq-xpaint> [minutes, default 45]
//       [WxH, default 1280x800] [--core N] [--on S] [--off S] [--workers N] [--region WxH]
// The sharing program is pinned to core N (default 0) with all its threads; stress-ng (Debian
// package stress-ng) runs `workers` (default 3) busy workers pinned to the same core for `on`
// seconds (default 30), then none for `off` seconds (default 30), resting first. The display shows
// a moving region of scrolling colour bars, new 30 times a second, at its top left (`--region`, default the whole
// display) over the painter's pattern; one technician page watches the picture.
// Every minute: the sharing program's resident size and the 1-minute load. At the end, from the
// sharing program's frame trace: the picture's steps (a change of width between two frames sent),
// key frames, frames a second with and without the load, and the resident size's growth per hour
// from the fifth minute on (least squares), beside the first and last samples.
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { diagnostics, sleep, startStack, startXvfb } from '../../tests/e2e/session/lib.mjs';
import { openBenchTechnician } from './frame_watch.mjs';
import { ensureGstreamer } from './gst_anchor.mjs';

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const at = args.indexOf(name);
  return at >= 0 ? Number(args.splice(at, 2)[1]) : fallback;
};
const core = option('--core', 0);
const onSeconds = option('--on', 30);
const offSeconds = option('--off', 30);
const workers = option('--workers', 3);
const regionAt = args.indexOf('--region');
const regionText = regionAt >= 0 ? args.splice(regionAt, 2)[1] : null;
const [share, painter, minutesText, sizeText] = args.filter((a) => !a.startsWith('--'));
const minutes = minutesText === undefined ? 45 : Number(minutesText);
const [width, height] = (sizeText || '1280x800').split('x').map(Number);
const [regionW, regionH] = (regionText || `${width}x${height}`).split('x').map(Number);
if (!share || !painter || !(minutes > 0) || !(width > 0) || !(height > 0) || !(regionW > 0) || !(regionH > 0) ||
    ![core, onSeconds, offSeconds, workers].every((v) => Number.isInteger(v) && v >= 0)) {
  console.error('usage: node steps_soak.mjs <vq-share> <vq-xpaint> [minutes] [WxH] [--core N] [--on S] [--off S] [--workers N] [--region WxH]');
  process.exit(2);
}

const traceDir = mkdtempSync(path.join(tmpdir(), 'vq-soak-'));
// Kept where VQ_FRAME_TRACE names a file.
const tracePath = process.env.VQ_FRAME_TRACE || path.join(traceDir, 'frames.jsonl');
process.env.VQ_FRAME_TRACE = tracePath;

const residentMb = (pid) => {
  const line = readFileSync(`/proc/${pid}/status`, 'utf8').split('\n').find((l) => l.startsWith('VmRSS:'));
  return Number(line.split(/\s+/)[1]) / 1024;
};
const threadsOf = (pid) => Number(readFileSync(`/proc/${pid}/status`, 'utf8').match(/^Threads:\s+(\d+)/m)[1]);
const tenth = (v) => Math.round(v * 10) / 10;

// Least squares slope of (minute, MB) in MB an hour.
function perHour(points) {
  if (points.length < 2) return null;
  const n = points.length;
  const mx = points.reduce((a, p) => a + p[0], 0) / n;
  const my = points.reduce((a, p) => a + p[1], 0) / n;
  const sxy = points.reduce((a, p) => a + (p[0] - mx) * (p[1] - my), 0);
  const sxx = points.reduce((a, p) => a + (p[0] - mx) ** 2, 0);
  return sxx ? (sxy / sxx) * 60 : null;
}

// A moving region (colour bars scrolling 8 pixels a frame, 30 frames a second) at the display's
// top left: work for the encoder in every pixel, but few bits, so that only the work moves the
// picture's size (noise would hold it small for its bit rate alone).
function startMoving(display) {
  const proc = spawn('gst-launch-1.0', ['-q', 'videotestsrc', 'is-live=true', 'pattern=smpte', 'horizontal-speed=8',
    '!', `video/x-raw,width=${regionW},height=${regionH},framerate=30/1`, '!', 'videoconvert', '!', 'ximagesink', 'sync=false'],
  { stdio: ['ignore', 'ignore', 'pipe'], env: { ...process.env, DISPLAY: display } });
  let stopping = false;
  const tail = [];
  createInterface({ input: proc.stderr }).on('line', (l) => tail.push(l));
  proc.once('exit', (code, signal) => { if (!stopping) console.error(`the moving region ended (${code ?? signal}): ${tail.join(' | ')}`); });
  return { stop: async () => { stopping = true; proc.kill('SIGTERM'); await sleep(200); } };
}

let stack = null;
let status = 0;
let stress = null;
try {
  ensureGstreamer();  // the moving region's player
  const xvfb = await startXvfb({ width, height });
  stack = await startStack({ share, painter, display: xvfb.display });
  stack.parts.unshift(['xvfb', xvfb]);
  // Nobody types or moves the pointer for the whole run: the X server's screen saver would start
  // after 10 minutes, and the sharing program takes it for a locked screen and stops the picture.
  // Set while the painter is connected: a server whose last client leaves starts over, and with
  // it its settings.
  execFileSync('xset', ['-display', xvfb.display, 's', 'off'], { stdio: 'ignore' });
  stack.parts.push(['moving region', startMoving(xvfb.display)]);
  const viewer = await openBenchTechnician(stack, 'Soak technician');
  const pid = stack.share.proc.pid;
  execFileSync('taskset', ['-a', '-p', '-c', String(core), String(pid)], { stdio: 'ignore' });
  stack.parts.push(['stress-ng', { stop: async () => { if (stress) stress.kill('SIGTERM'); await sleep(300); } }]);

  const startedAt = Date.now();
  const endAt = startedAt + minutes * 60000;
  const loaded = []; // [from, to] of each burst
  const samples = [];
  const sample = () => {
    samples.push({ minute: (Date.now() - startedAt) / 60000, resident_mb: tenth(residentMb(pid)), threads: threadsOf(pid), load1: loadavg()[0] });
  };
  sample();
  let nextSample = startedAt + 60000;
  const waitUntil = async (t) => {
    while (Date.now() < t) {
      if (!stack.share.running()) throw new Error('the sharing program ended');
      if (Date.now() >= nextSample) { sample(); nextSample += 60000; }
      await sleep(Math.min(1000, Math.max(0, t - Date.now())));
    }
  };
  while (Date.now() < endAt) {
    await waitUntil(Math.min(endAt, Date.now() + offSeconds * 1000));
    if (Date.now() >= endAt || workers === 0 || onSeconds === 0) continue;
    const seconds = Math.min(onSeconds, Math.ceil((endAt - Date.now()) / 1000));
    stress = spawn('stress-ng', ['--cpu', String(workers), '--taskset', String(core), '--timeout', `${seconds}s`], { stdio: 'ignore' });
    stress.once('error', (e) => console.error(`cannot start stress-ng (${e.message}); it is in the Debian package stress-ng`));
    const from = Date.now();
    await waitUntil(from + seconds * 1000);
    loaded.push([from, Date.now()]);
    stress.kill('SIGTERM');
    stress = null;
  }
  sample();
  // The picture kept reaching the technician: frames the page's video element was given.
  const shown = await viewer.page.evaluate(() => {
    const q = document.querySelector('#screen').getVideoPlaybackQuality();
    return { frames: q.totalVideoFrames, dropped: q.droppedVideoFrames };
  }).catch(() => null);

  const frames = readFileSync(tracePath, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)).filter((f) => f.sent >= startedAt);
  const steps = [];
  for (let i = 1; i < frames.length; i++) {
    if (frames[i].width !== frames[i - 1].width) steps.push({ minute: tenth((frames[i].sent - startedAt) / 60000), from: frames[i - 1].width, to: frames[i].width });
  }
  const underLoad = (t) => loaded.some(([a, b]) => t >= a && t < b);
  const loadedMs = loaded.reduce((a, [f, t]) => a + (t - f), 0);
  const allMs = frames.length ? frames[frames.length - 1].sent - startedAt : 0;
  const byWidth = {};
  for (const f of frames) byWidth[f.width] = (byWidth[f.width] || 0) + 1;
  const later = samples.filter((s) => s.minute >= 5).map((s) => [s.minute, s.resident_mb]);
  const fifth = samples.find((s) => s.minute >= 5);
  const last = samples[samples.length - 1];
  const result = {
    bench: 'session-steps-soak',
    size: `${width}x${height}`,
    region: `${regionW}x${regionH}`,
    minutes,
    core, workers, on_s: onSeconds, off_s: offSeconds,
    load1: { least: Math.min(...samples.map((s) => s.load1)), most: Math.max(...samples.map((s) => s.load1)) },
    uptime: execFileSync('uptime', { encoding: 'utf8' }).trim(),
    steps: { down: steps.filter((s) => s.to < s.from).length, up: steps.filter((s) => s.to > s.from).length, at: steps },
    key_frames: frames.filter((f) => f.key).length,
    frames_by_width: byWidth,
    frames_per_second: {
      under_load: loadedMs ? tenth(frames.filter((f) => underLoad(f.sent)).length / (loadedMs / 1000)) : null,
      without: allMs - loadedMs > 0 ? tenth(frames.filter((f) => !underLoad(f.sent)).length / ((allMs - loadedMs) / 1000)) : null,
    },
    resident_mb: { start: samples[0].resident_mb, at_5_min: fifth ? fifth.resident_mb : null, end: last.resident_mb,
                   growth_per_hour_from_5_min: later.length >= 2 ? tenth(perHour(later)) : null },
    threads: { start: samples[0].threads, end: last.threads, most: Math.max(...samples.map((s) => s.threads)) },
    technician_page: shown,
    samples,
  };
  console.log(JSON.stringify(result));
  console.log(`${result.size}, ${minutes} min, ${workers} workers on core ${core} ${onSeconds} s on / ${offSeconds} s off, ` +
    `load ${result.load1.least}-${result.load1.most}: steps ${result.steps.down} down, ${result.steps.up} up; key frames ${result.key_frames}; ` +
    `frames/s ${result.frames_per_second.under_load} under load, ${result.frames_per_second.without} without; ` +
    `resident ${result.resident_mb.start} -> ${result.resident_mb.at_5_min} (5 min) -> ${result.resident_mb.end} MB, ` +
    `${result.resident_mb.growth_per_hour_from_5_min} MB/h from the fifth minute; threads ${result.threads.start} -> ${result.threads.end}`);
  await stack.share.quit(5000);
} catch (e) {
  console.error(`bench failed: ${e.message}\n${diagnostics(stack)}`);
  status = 1;
} finally {
  if (stack) await stack.stop();
  rmSync(traceDir, { recursive: true, force: true });
}
process.exit(status);
