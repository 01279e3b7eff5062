// Glass-to-glass latency of a session on one machine: from the painter's change on the virtual
// display to the technician's page showing it.
// Usage (root, from tests/e2e):
//   rtc/netns.sh node ../../bench/session/latency.mjs <vq-share> <vq-xpaint> [count] [WxH] [--busy]
// WxH is the virtual display's size (default 1280x720); --busy keeps half the cores busy with
// stress-ng (Debian package stress-ng) while it measures.
import { spawn } from 'node:child_process';
import { availableParallelism, loadavg } from 'node:os';
import { PATTERN, diagnostics, sleep, startStack, startXvfb } from '../../tests/e2e/session/lib.mjs';

const args = process.argv.slice(2);
const busy = args.includes('--busy');
const [share, painter, countText, sizeText] = args.filter((a) => a !== '--busy');
const count = countText === undefined ? 60 : Number(countText);
const [width, height] = (sizeText || '1280x720').split('x').map(Number);
if (!share || !painter || !Number.isInteger(count) || count < 1 || !(width > 0) || !(height > 0)) {
  console.error('usage: node latency.mjs <vq-share> <vq-xpaint> [count, default 60] [WxH, default 1280x720] [--busy]');
  process.exit(2);
}

const SIZE = 64;
const COLOURS = [['ffff00', [0xff, 0xff, 0]], ['00ffff', [0, 0xff, 0xff]]];

// The nearest-rank percentile of sorted values.
const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil((p / 100) * sorted.length) - 1))];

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
  if (busy) {
    const workers = Math.max(1, Math.floor(availableParallelism() / 2));
    const stress = spawn('stress-ng', ['--cpu', String(workers), '--timeout', '0'], { stdio: 'ignore' });
    stress.once('error', (e) => console.error(`cannot start stress-ng (${e.message}); it is in the Debian package stress-ng`));
    stack.parts.push(['stress-ng', { stop: async () => { stress.kill('SIGTERM'); await sleep(200); } }]);
    await sleep(2000); // the workers at full speed
  }
  const load = [];

  const samples = [];
  let missed = 0;
  for (let i = 0; i < count; i++) {
    const [hex, rgb] = COLOURS[i % 2];
    const id = await viewer.watch({ x: quadrant.at[0], y: quadrant.at[1], rgb, tolerance: 40 });
    const painted = await stack.painter.fill(x, y, SIZE, SIZE, hex);
    const seen = await viewer.inbox.wait((m) => m.type === 'seen' && m.id === id, `change ${i + 1} on the page`, 5000).catch(() => null);
    if (seen) samples.push(seen.at - painted.at);
    else missed++;
    if (i % 10 === 0) load.push(loadavg()[0]);
    await sleep(100 + Math.random() * 100); // not in step with the capture
  }
  const sorted = [...samples].sort((a, b) => a - b);
  const result = {
    bench: 'session-latency',
    size: `${width}x${height}`,
    busy,
    load1: Math.round((load.reduce((a, b) => a + b, 0) / load.length) * 100) / 100,
    samples: samples.length,
    missed,
    median_ms: sorted.length ? percentile(sorted, 50) : null,
    p95_ms: sorted.length ? percentile(sorted, 95) : null,
    min_ms: sorted.length ? sorted[0] : null,
    max_ms: sorted.length ? sorted[sorted.length - 1] : null,
  };
  console.log(JSON.stringify(result));
  console.log(`painted -> seen on the page (${result.size}${busy ? ', half the cores busy' : ''}, load ${result.load1}): ` +
              `median ${result.median_ms} ms, p95 ${result.p95_ms} ms over ${samples.length} changes of ` +
              `${SIZE}x${SIZE} px${missed ? `, ${missed} never seen within 5 s` : ''}`);
  await stack.share.quit(5000);
} catch (e) {
  console.error(`bench failed: ${e.message}\n${diagnostics(stack)}`);
  status = 1;
} finally {
  if (stack) await stack.stop();
}
process.exit(status);
