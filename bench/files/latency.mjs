// Screen latency while a file goes from the computer to the technician, for both rules of how
// file data shares the link with the video (VQ_FILE_RATE_RULE of the sharing program): "half"
// (half of what the target leaves beside the video, at least 64 kbit/s) and "room" (unpaced
// while the video uses at most half of the target). Each pair runs both rules back to back, in
// alternating order, each in a fresh session of the same run.
// Usage (root, from tests/e2e):
//   rtc/netns.sh node ../../bench/files/latency.mjs <vq-share> <vq-xpaint> [pairs, default 3] [--link=MBIT] [--mb=N]
// --link (default 20) shapes the namespace's loopback, which carries both peers' traffic, to MBIT
// Mbit/s with a 100 ms queue (tc tbf), as a narrow link would; --link=0 leaves it unshaped. Only
// inside the private namespace of rtc/netns.sh. --mb is the file's size (default 50); --limit-s how
// long a transfer is waited for (default 600); --first the number of the first pair (its parity
// sets which rule goes first).
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { randomBytes } from 'node:crypto';
import path from 'node:path';
import { PATTERN, diagnostics, sleep, startStack } from '../../tests/e2e/session/lib.mjs';
import { spread } from '../stats.mjs';

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const a = args.find((x) => x.startsWith(`--${name}=`));
  return a ? Number(a.slice(name.length + 3)) : fallback;
};
const [share, painter, pairsText] = args.filter((a) => !a.startsWith('--'));
const pairs = pairsText === undefined ? 3 : Number(pairsText);
const linkMbit = option('link', 20);
const SIZE = option('mb', 50) * 1024 * 1024;
if (!share || !painter || !Number.isInteger(pairs) || pairs < 1 || !(linkMbit >= 0) || !(SIZE > 0)) {
  console.error('usage: node latency.mjs <vq-share> <vq-xpaint> [pairs] [--link=MBIT, default 20, 0: unshaped] [--mb=N, default 50]');
  process.exit(2);
}
const IDLE_CHANGES = 40;        // before the transfer
const DURING_CHANGES = 80;      // at most, while the transfer runs
const TRANSFER_LIMIT_MS = option("limit-s", 600) * 1000;
const SQUARE = 64;
const COLOURS = [['ffff00', [0xff, 0xff, 0]], ['00ffff', [0, 0xff, 0xff]]];

if (linkMbit > 0) {
  if (process.env.VQ_IN_NETNS !== '1') {
    console.error('--link shapes the loopback: run inside rtc/netns.sh (or pass --link=0)');
    process.exit(2);
  }
  // The burst covers one loopback packet (64 KiB MTU); the queue holds 100 ms at the link's rate.
  execFileSync('tc', ['qdisc', 'replace', 'dev', 'lo', 'root', 'tbf', 'rate', `${linkMbit}mbit`, 'burst', '70kb', 'latency', '100ms']);
}

const round1 = (v) => (v === null ? null : Math.round(v * 10) / 10);

// `count` changes of a square on the screen, each timed from the painter's drawing to the page
// showing it; stops early when `stop()` says so. Missed: not seen within 5 s.
async function changes(stack, viewer, count, stop = () => false) {
  const quadrant = PATTERN[0];
  const x = quadrant.at[0] * stack.painter.width - SQUARE / 2;
  const y = quadrant.at[1] * stack.painter.height - SQUARE / 2;
  const samples = [];
  let missed = 0;
  for (let i = 0; i < count && !stop(); i++) {
    const [hex, rgb] = COLOURS[i % 2];
    const id = await viewer.watch({ x: quadrant.at[0], y: quadrant.at[1], rgb, tolerance: 40 });
    const painted = await stack.painter.fill(x, y, SQUARE, SQUARE, hex);
    const seen = await viewer.inbox.wait((m) => m.type === 'seen' && m.id === id, `change ${i + 1}`, 5000).catch(() => null);
    if (seen) samples.push(seen.at - painted.at);
    else missed++;
    await sleep(100 + Math.random() * 100); // not in step with the capture
  }
  return { samples: samples.length, missed, ...spread(samples, round1) };
}

async function measure(pair, rule, temp) {
  process.env.VQ_FILE_RATE_RULE = rule;
  const load = [loadavg()[0]];
  // Each run on a virtual display of its own (the stack's), so that nothing of the last run stays.
  let stack = null;
  try {
    stack = await startStack({ share, painter });
    const viewer = await stack.technician('Bench technician', 'right');
    await viewer.inbox.wait((m) => m.type === 'frame', 'the first frame', 20000);
    await viewer.page.evaluate(() => window.fileAnswers(true));
    await sleep(1500); // past the first frames and key-frame requests
    const idle = await changes(stack, viewer, IDLE_CHANGES);
    load.push(loadavg()[0]);

    const file = path.join(temp, `${rule}-${pair}.dat`);
    writeFileSync(file, randomBytes(SIZE));
    let finished = null;
    const done = viewer.inbox.wait((m) => m.type === 'fileIn', 'the file on the page', TRANSFER_LIMIT_MS)
      .then((m) => { finished = m; return m; }, () => null);
    stack.share.send({ type: 'fileSend', to: viewer.participantId, path: file });
    // From the first bytes on the page.
    const startBy = Date.now() + 20000;
    while (!finished && Date.now() < startBy) {
      const progress = await viewer.page.evaluate(() => window.fileProgress());
      if (progress.some((p) => p.received > 0)) break;
      await sleep(20);
    }
    const during = await changes(stack, viewer, DURING_CHANGES, () => finished !== null);
    load.push(loadavg()[0]);
    const got = await done;
    let transfer;
    if (got) {
      transfer = { ok: got.ok && got.received === SIZE, ms: Math.round(got.ms), mbit_s: round1((SIZE * 8) / 1e6 / (got.ms / 1000)) };
    } else {
      const progress = await viewer.page.evaluate(() => window.fileProgress());
      const received = progress.reduce((a, p) => a + p.received, 0);
      transfer = { ok: false, unfinished_after_ms: TRANSFER_LIMIT_MS, received };
    }
    const result = {
      bench: 'files-latency', pair, rule, link_mbit: linkMbit || null, mb: SIZE / 1024 / 1024,
      load1: round1(load.reduce((a, b) => a + b, 0) / load.length), idle, during, transfer,
    };
    console.log(JSON.stringify(result));
    await stack.share.quit(5000);
    return result;
  } catch (e) {
    console.error(`run failed (${rule}, pair ${pair}): ${e.message}\n${diagnostics(stack)}`);
    return null;
  } finally {
    if (stack) await stack.stop();
  }
}

const temp = mkdtempSync(path.join(tmpdir(), 'vq-files-latency-'));
const first = option('first', 1);
const results = [];
try {
  for (let pair = first; pair < first + pairs; pair++) {
    const order = pair % 2 ? ['room', 'half'] : ['half', 'room'];
    for (const rule of order) {
      const r = await measure(pair, rule, temp);
      if (r) results.push(r);
    }
  }
  const median = (values) => {
    const s = values.filter((v) => v !== null && v !== undefined).sort((a, b) => a - b);
    return s.length ? s[Math.floor((s.length - 1) / 2)] : null;
  };
  for (const rule of ['room', 'half']) {
    const of = results.filter((r) => r.rule === rule);
    if (!of.length) continue;
    console.log(`${rule}: idle median/p95 ${median(of.map((r) => r.idle.median_ms))} / ${median(of.map((r) => r.idle.p95_ms))} ms; ` +
                `during the transfer ${median(of.map((r) => r.during.median_ms))} / ${median(of.map((r) => r.during.p95_ms))} ms ` +
                `(missed ${of.reduce((a, r) => a + r.during.missed, 0)}); transfer ${of.map((r) => (r.transfer.ms ? `${r.transfer.ms} ms` : 'unfinished')).join(', ')} ` +
                `(medians over ${of.length} runs, link ${linkMbit ? `${linkMbit} Mbit/s` : 'unshaped'})`);
  }
} finally {
  rmSync(temp, { recursive: true, force: true });
}
process.exit(results.length === pairs * 2 ? 0 : 1);
