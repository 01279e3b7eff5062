// Input latency of a session on one machine: from the technician's page sending a pointer move
// on the data channel to the X event at a client window of the shared display.
// Usage (root, from tests/e2e):
//   rtc/netns.sh node ../../bench/input/latency.mjs <vq-share> <vq-input-probe> [count]
import { diagnostics, sleep, startProbe, startStack } from '../../tests/e2e/session/lib.mjs';
import { spread } from '../stats.mjs';

const [share, probeBinary, countText] = process.argv.slice(2);
const count = countText === undefined ? 200 : Number(countText);
if (!share || !probeBinary || !Number.isInteger(count) || count < 1 || count > 500) {
  console.error('usage: node latency.mjs <vq-share> <vq-input-probe> [count, 1 to 500, default 200]');
  process.exit(2);
}

// The pixel a position of 0..65535 lands on.
const pixel = (v, size) => Math.floor((v * (size - 1) + 32767) / 65535);

let stack = null;
let status = 0;
try {
  stack = await startStack({ share, painter: null });
  const probe = await startProbe(probeBinary, stack.display);
  stack.parts.push(['probe', probe]);
  const viewer = await stack.technician('Bench technician', 'right');
  await viewer.inbox.wait((m) => m.type === 'connected', 'the connection', 20000);
  await viewer.inbox.wait((m) => m.type === 'channel' && m.label === 'pointer', 'the pointer channel', 10000);
  await sleep(500);

  const samples = [];
  let missed = 0;
  const y = 30000;
  for (let i = 0; i < count; i++) {
    // Every move goes to a pixel of its own, so that its event is told from the others.
    const x = 1000 + Math.floor((i * 63000) / count);
    const want = pixel(x, probe.width);
    const sent = await viewer.input('pointer', { case: 'pointerMove', value: { position: { x, y, display: 0 } } });
    if (sent === null) throw new Error('the pointer channel closed');
    const seen = await probe.inbox.wait((m) => m.type === 'motion' && m.x === want, `move ${i + 1} at the probe`, 2000).catch(() => null);
    if (seen) samples.push(seen.at - sent);
    else missed++;
    await sleep(20 + Math.random() * 20);
  }
  const round = (v) => (v === null ? null : Math.round(v * 1000) / 1000);
  const result = { bench: 'input-latency', samples: samples.length, missed, ...spread(samples, round) };
  console.log(JSON.stringify(result));
  console.log(`page sends a move -> X event at the client: median ${result.median_ms} ms, p95 ${result.p95_ms} ms ` +
              `over ${samples.length} moves${missed ? `, ${missed} never seen within 2 s` : ''}`);
  await stack.share.quit(5000);
} catch (e) {
  console.error(`bench failed: ${e.message}\n${diagnostics(stack)}`);
  status = 1;
} finally {
  if (stack) await stack.stop();
}
process.exit(status);
