// Change-to-shown latency and CPU per frame of a session on both desktops in one run: first on
// a virtual X display (Xvfb, vq-xpaint), then on a GNOME Wayland desktop without a screen
// (Mutter headless, PipeWire; the Wayland client paints), each at the same size and with the
// same changes as latency.mjs (a 64x64 square filled in three colours in turn).
// Usage (root, from tests/e2e):
//   rtc/netns.sh dbus-run-session -- node ../../bench/session/wayland_latency.mjs <vq-share> \
//       <vq-xpaint> <vq-wayland-client> [count] [WxH]
// A change is timed by the presentation time of the first frame showing it (frame_watch.mjs).
// The desktop's part, painted -> captured, is timed to the first frame out of the capture that
// shows the change: the sharing program's frame trace gives the colour of each captured picture
// at the square's centre (VQ_FRAME_TRACE_PROBE), and a frame shows a change when that colour is
// the change's (each change differs from the one before it).
// CPU per frame: the sharing program's user + system time over the measured changes divided by
// the frames it sent then (its frame trace); on Wayland the compositor's and PipeWire's time
// over the same span is given beside it, since they copy each picture into the stream.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import path from 'node:path';
import { PATTERN, diagnostics, near, sleep, startStack, startXvfb } from '../../tests/e2e/session/lib.mjs';
import { sessionEnv, startClient, startGnome } from '../../tests/e2e/wayland/desktop.mjs';
import { openBenchTechnician } from './frame_watch.mjs';
import { spread } from '../stats.mjs';

const [share, xpaint, waylandClient, countText, sizeText] = process.argv.slice(2);
const count = countText === undefined ? 60 : Number(countText);
const [width, height] = (sizeText || '1280x720').split('x').map(Number);
if (!share || !xpaint || !waylandClient || !Number.isInteger(count) || count < 1 || !(width > 0) || !(height > 0)) {
  console.error('usage: node wayland_latency.mjs <vq-share> <vq-xpaint> <vq-wayland-client> [count, default 60] [WxH, default 1280x720]');
  process.exit(2);
}

const SIZE = 64;
const COLOURS = [['ffff00', [0xff, 0xff, 0]], ['00ffff', [0, 0xff, 0xff]], ['ff00ff', [0xff, 0, 0xff]]];
const TICKS = 100; // clock ticks a second (USER_HZ)
const tenth = (v) => (v === null ? null : Math.round(v * 10) / 10);

// User + system CPU time of a process in ms.
function cpuMs(pid) {
  try {
    const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
    return ((Number(fields[11]) + Number(fields[12])) * 1000) / TICKS;
  } catch {
    return 0;
  }
}

function traceFrames(file) {
  try {
    return readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
  } catch {
    return [];
  }
}

// The changes on one stack; `painter.fill` answers with the time the picture was drawn.
async function measure(stack, painter, helpers, traceFile) {
  const viewer = await openBenchTechnician(stack, 'Bench technician', {});
  const quadrant = PATTERN[0];
  const x = quadrant.at[0] * painter.width - SIZE / 2;
  const y = quadrant.at[1] * painter.height - SIZE / 2;
  await sleep(1000); // past the first frames
  const pid = stack.share.proc.pid;
  const cpu0 = cpuMs(pid);
  const helpers0 = helpers.map((p) => cpuMs(p));
  const frames0 = traceFrames(traceFile).length;
  const load = [];
  const samples = [];
  const painted = []; // {at, rgb}
  let missed = 0;
  for (let i = 0; i < count; i++) {
    const [hex, rgb] = COLOURS[i % COLOURS.length];
    const id = await viewer.page.evaluate((s) => window.frameWatch.watch(s), { x: quadrant.at[0], y: quadrant.at[1], rgb, tolerance: 40, ms: 5000 });
    const done = await painter.fill(x, y, SIZE, SIZE, hex);
    painted.push({ at: done.at, rgb });
    const shown = await viewer.inbox.wait((m) => m.type === 'shown' && m.id === id, `change ${i + 1}`, 5000).catch(() => null);
    if (shown) samples.push(shown.presented - done.at);
    else missed++;
    if (i % 10 === 0) load.push(loadavg()[0]);
    await sleep(100 + Math.random() * 100); // not in step with the capture
  }
  const trace = traceFrames(traceFile);
  const frames = trace.length - frames0;
  // Painted -> the first frame out of the capture that shows the change: the desktop's part
  // (compositor, stream, reading and conversion) of the whole. It is looked for among the frames
  // captured since the change before was painted. Beside it, for comparison, the first frame
  // captured after the paint whatever it shows (`to_first_frame_after`).
  const captured = [];
  const firstAfter = [];
  let unpaired = 0;
  for (let i = 0; i < painted.length; i++) {
    const { at, rgb } = painted[i];
    const since = i ? painted[i - 1].at : 0;
    const f = trace.find((t) => t.captured >= since && t.probe && near(t.probe, rgb));
    if (f) captured.push(f.captured - at);
    else unpaired++;
    const next = trace.find((t) => t.captured >= at);
    if (next) firstAfter.push(next.captured - at);
  }
  const cpu = cpuMs(pid) - cpu0;
  const helperCpu = helpers.reduce((sum, p, i) => sum + cpuMs(p) - helpers0[i], 0);
  return {
    samples: samples.length, missed, ...spread(samples, tenth),
    to_captured: { ...spread(captured, tenth), unpaired },
    to_first_frame_after: spread(firstAfter, tenth),
    frames_sent: frames,
    cpu_ms_per_frame: frames ? tenth(cpu / frames) : null,
    ...(helpers.length ? { compositor_cpu_ms_per_frame: frames ? tenth(helperCpu / frames) : null } : {}),
    load1: Math.round((load.reduce((a, b) => a + b, 0) / load.length) * 100) / 100,
  };
}

const traceDir = mkdtempSync(path.join(tmpdir(), 'vq-wayland-latency-'));
process.env.VQ_FRAME_TRACE_PROBE = PATTERN[0].at.join(',');
let stack = null;
let status = 0;
const result = { bench: 'session-latency-x11-and-wayland', size: `${width}x${height}`, changes: count };
try {
  // X11.
  process.env.VQ_FRAME_TRACE = path.join(traceDir, 'x11.jsonl');
  const xvfb = await startXvfb({ width, height });
  stack = await startStack({ share, painter: xpaint, display: xvfb.display });
  stack.parts.unshift(['xvfb', xvfb]);
  result.x11 = await measure(stack, stack.painter, [], process.env.VQ_FRAME_TRACE);
  await stack.share.quit(5000);
  await stack.stop();
  stack = null;

  // GNOME on Wayland.
  process.env.VQ_FRAME_TRACE = path.join(traceDir, 'wayland.jsonl');
  const desktop = await startGnome({ monitors: [`${width}x${height}`] });
  const client = await startClient(waylandClient, desktop, { paintOnce: true });
  await client.pattern();
  const saved = { ...process.env };
  Object.assign(process.env, sessionEnv(desktop));
  try {
    stack = await startStack({ share, painter: null, display: ':none' });
  } finally {
    for (const k of Object.keys(process.env)) if (!(k in saved)) delete process.env[k];
    Object.assign(process.env, saved);
  }
  stack.parts.unshift(['desktop', desktop], ['client', client]);
  const helpers = desktop.parts.filter((p) => p.name !== 'wireplumber').map((p) => p.pid);
  result.wayland = await measure(stack, client, helpers, process.env.VQ_FRAME_TRACE);
  await stack.share.quit(5000);
  result.wayland_median_over_x11 = result.x11.median_ms ? Math.round((result.wayland.median_ms / result.x11.median_ms) * 100) / 100 : null;
  result.uptime = execFileSync('uptime', { encoding: 'utf8' }).trim();
  console.log(JSON.stringify(result));
  for (const k of ['x11', 'wayland']) {
    const f = result[k];
    console.log(`${k}, ${result.size}, load ${f.load1}: painted -> shown median ${f.median_ms} ms, p95 ${f.p95_ms} ms over ${f.samples} changes` +
      `${f.missed ? ` (${f.missed} never seen within 5 s)` : ''}; to the captured frame showing it ${f.to_captured.median_ms} / ${f.to_captured.p95_ms} ms` +
      `${f.to_captured.unpaired ? ` (${f.to_captured.unpaired} without one)` : ''} (the first frame after the paint: ${f.to_first_frame_after.median_ms} / ${f.to_first_frame_after.p95_ms} ms);` +
      ` ${f.frames_sent} frames, ${f.cpu_ms_per_frame} ms CPU a frame` +
      `${f.compositor_cpu_ms_per_frame !== undefined ? ` (+ ${f.compositor_cpu_ms_per_frame} ms in the compositor and PipeWire)` : ''}`);
  }
  console.log(`Wayland median / X11 median: ${result.wayland_median_over_x11}`);
} catch (e) {
  console.error(`bench failed: ${e.message}\n${diagnostics(stack)}`);
  status = 1;
} finally {
  if (stack) await stack.stop();
  rmSync(traceDir, { recursive: true, force: true });
}
process.exit(status);
