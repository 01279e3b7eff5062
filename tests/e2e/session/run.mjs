// A whole session on one machine: the sharing program shows a virtual display to technicians
// played by chromium pages, through the fake organization server.
// Usage (root, from tests/e2e): rtc/netns.sh node session/run.mjs <vq-share> <vq-xpaint>
//
// Each technician has a page of its own, one after the other:
//   right  commits to its certificate: both sides show the same code, and the picture is right
//   none   never answers the check: admitted about 5 s after the request, without a code
//   wrong  commits to another certificate: refused, no picture
//   gone / flood  one vanishes at once, one sends 3000 broken signals, and one arriving behind them
//                 still connects within 2 s; the first still sees updates
//   big flood     1000 signals of 40 kB: the computer's memory stays bounded
//   oversized     one signal over the protocol's 64 KiB: not relayed, nobody loses a connection
//   lost          the server drops the computer's connection: it comes back, the session goes on
// then the computer must quit cleanly.
import { readFileSync } from 'node:fs';
import { PATTERN, assert, diagnostics, hexRgb, near, sameCode, sleep, startStack, waitForColour } from './lib.mjs';

const [share, painter] = process.argv.slice(2);
if (!share || !painter) {
  console.error('usage: node session/run.mjs <vq-share> <vq-xpaint>');
  process.exit(2);
}

const started = Date.now();
const watchdog = setTimeout(() => {
  console.error(`FAILED session: the whole run passed 200 s\n${diagnostics(stack)}`);
  process.exit(1);
}, 200_000);

let stack = null;
const steps = [];
const step = (name, fn) => steps.push([name, fn]);
let first = null; // the 'right' technician, kept to the end

// A rectangle of `size` px centred in a quadrant of the display.
function centred(quadrant, size) {
  const w = stack.painter.width, h = stack.painter.height;
  return { x: quadrant.at[0] * w - size / 2, y: quadrant.at[1] * h - size / 2, w: size, h: size };
}

async function fillAndSee(viewer, quadrant, rgbHex, ms = 5000) {
  const r = centred(quadrant, 200);
  await stack.painter.fill(r.x, r.y, r.w, r.h, rgbHex);
  return waitForColour(viewer, quadrant.at, hexRgb(rgbHex), ms);
}

const computerSaid = (pred) => stack.share.inbox.log.filter(pred);

step('right', async () => {
  const t = first = await stack.technician('Ada (right)', 'right');
  const id = t.participantId;
  await t.inbox.wait((m) => m.type === 'checkRequest', 'a check request', 15000);
  await t.inbox.wait((m) => m.type === 'connected', 'the connection', 15000);
  const theirs = await t.inbox.wait((m) => m.type === 'check', 'the page\'s check code', 10000);
  const ours = await stack.share.inbox.wait((m) => m.type === 'checkCode' && m.participant === id && m.code, 'the computer\'s check code', 10000);
  assert(ours.committed === true, `the computer took the commitment: ${JSON.stringify(ours)}`);
  assert(/^\d{6}$/.test(theirs.code ?? ''), `the page shows a code: ${JSON.stringify(theirs)}`);
  assert(sameCode(ours.code, theirs.code), `same code on both sides: computer ${ours.code}, page ${theirs.code}`);

  const frame = await t.inbox.wait((m) => m.type === 'frame', 'the first frame', 10000);
  const W = stack.painter.width, H = stack.painter.height;
  const scaled = [1, 0.75, 0.5].some((s) => Math.abs(frame.width - W * s) <= 2 && Math.abs(frame.height - H * s) <= 2);
  assert(scaled, `first frame ${frame.width}x${frame.height} for a ${W}x${H} display`);
  // The picture settles on the pattern (the first frames of a stream may be coarse).
  for (const q of PATTERN) await waitForColour(t, q.at, q.rgb, 5000);
  const seen = await fillAndSee(t, PATTERN[0], 'ffff00');
  const displays = await t.inbox.wait((m) => m.type === 'control' && m.event && m.event.displays, 'a Displays control event', 10000);
  const list = displays.event.displays.displays || [];
  assert(list.length >= 1, `Displays lists the display: ${JSON.stringify(displays.event)}`);
  return `codes ${ours.code} = ${theirs.code}, first frame ${frame.width}x${frame.height}, pattern right, a fill seen after ${seen} ms, ${list.length} display(s)`;
});

step('none', async () => {
  const t = await stack.technician('Bo (none)', 'none');
  const id = t.participantId;
  try {
    const asked = await t.inbox.wait((m) => m.type === 'checkRequest', 'a check request', 15000);
    const offer = await t.inbox.wait((m) => m.type === 'offer', 'the offer without a commitment', 12000);
    const waited = offer.at - asked.at;
    assert(waited >= 4500, `the computer waited for the commitment: the offer came ${waited} ms after the request`);
    const code = await stack.share.inbox.wait((m) => m.type === 'checkCode' && m.participant === id, 'the computer\'s check code', 15000);
    assert(code.committed === false, `no commitment is reported: ${JSON.stringify(code)}`);
    const page = await t.inbox.wait((m) => m.type === 'check', 'the page\'s check', 10000);
    assert(page.code === null, `the page shows no code without a commitment: ${JSON.stringify(page)}`);
    await t.inbox.wait((m) => m.type === 'frame', 'a frame', 10000);
    await waitForColour(t, PATTERN[3].at, PATTERN[3].rgb, 5000);
    return `offer ${waited} ms after the request, code ${JSON.stringify(code.code)} unchecked, video flows`;
  } finally {
    await t.close();
  }
});

step('wrong', async () => {
  const t = await stack.technician('Cy (wrong)', 'wrong');
  const id = t.participantId;
  try {
    await t.inbox.wait((m) => m.type === 'committed', 'the wrong commitment sent', 15000);
    const offer = await t.inbox.wait((m) => m.type === 'offer', 'the offer', 10000);
    // The computer closes the peer: it says so (when a code was shown), and it asks again only
    // after closing (about 3 s later).
    const removed = stack.share.inbox.wait((m) => m.type === 'checkCodeRemoved' && m.participant === id, 'checkCodeRemoved', 8000).then(() => true, () => false);
    const askedAgain = t.inbox.wait((m) => m.type === 'checkRequest' && m.at > offer.at, 'a new check request', 8000).then((m) => m.at - offer.at, () => null);
    const rest = 8000 - (Date.now() - offer.at);
    if (rest > 0) await sleep(rest);
    const [wasRemoved, again] = [await removed, await askedAgain];
    assert(!t.inbox.log.some((m) => m.type === 'frame'), 'no picture reaches the refused page');
    assert(!t.inbox.log.some((m) => m.type === 'connected'), 'the refused page never connects');
    const codes = computerSaid((m) => m.type === 'checkCode' && m.participant === id && m.committed);
    assert(codes.length === 0, `no checked code for the refused page: ${JSON.stringify(codes)}`);
    assert(wasRemoved || again !== null, 'the computer closed the refused peer (checkCodeRemoved, or a new check request)');
    return `refused, no picture in 8 s${wasRemoved ? ', checkCodeRemoved' : ''}${again !== null ? `, asked again ${again} ms after the offer` : ''}`;
  } finally {
    await stack.server.control('revoke', { sessionId: stack.session.sessionId, participantId: id }).catch(() => {});
    await t.close();
  }
});

// The computer's resident memory in MiB (it runs in this process's PID namespace).
function residentMiB(pid) {
  const m = /VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Number(m[1]) / 1024 : NaN;
}

// The first technician still sees the picture change, and kept its connection.
async function firstStillSees(quadrant, rgbHex) {
  const seen = await fillAndSee(first, quadrant, rgbHex);
  const dropped = first.inbox.log.filter((m) => m.type === 'closed');
  assert(dropped.length === 0, `the first technician kept its connection: ${JSON.stringify(dropped)}`);
  return seen;
}

step('gone, flood and a newcomer', async () => {
  const gone = await stack.technician('Di (gone)', 'right');
  await gone.close();
  const flooder = await stack.technician('Ed (flood)', 'right');
  try {
    const t0 = Date.now();
    const sent = await flooder.flood({ to: stack.session.participantId, count: 3000 });
    const floodMs = Date.now() - t0;
    assert(sent === 3000, `3000 broken signals sent (${sent})`);
    // A technician who arrives right behind the flood is not held up by it.
    const newcomer = await stack.technician('Fay (after the flood)', 'right');
    const t1 = Date.now();
    await newcomer.inbox.wait((m) => m.type === 'connected', 'the newcomer\'s connection', 15000);
    const connectMs = Date.now() - t1;
    assert(connectMs < 2000, `the newcomer connected ${connectMs} ms after it authenticated (at most 2000)`);
    await newcomer.inbox.wait((m) => m.type === 'frame', 'the newcomer\'s first frame', 10000);
    await newcomer.close();
    assert(stack.share.running(), 'the computer still runs');
    const seen = await firstStillSees(PATTERN[1], 'ff00ff');
    return `3000 signals sent in ${floodMs} ms; a newcomer connected ${connectMs} ms after authenticating; the first technician saw a new fill after ${seen} ms`;
  } finally {
    await flooder.close();
  }
});

step('a flood of big signals', async () => {
  const flooder = await stack.technician('Gus (big flood)', 'right');
  try {
    const before = residentMiB(stack.share.proc.pid);
    let peak = before;
    const sample = () => { peak = Math.max(peak, residentMiB(stack.share.proc.pid)); };
    const t0 = Date.now();
    const sent = await flooder.flood({ to: stack.session.participantId, count: 1000, size: 40000 });
    assert(sent === 1000, `1000 signals of 40 kB sent (${sent})`);
    // Until the page's socket has sent it all, then a while for the computer to read it.
    while (await flooder.buffered() > 0) { sample(); await sleep(100); }
    const sentMs = Date.now() - t0;
    for (let i = 0; i < 10; i++) { sample(); await sleep(200); }
    const after = residentMiB(stack.share.proc.pid);
    assert(stack.share.running(), 'the computer still runs');
    assert(peak - before < 16, `the computer's memory stays bounded: ${before.toFixed(0)} MiB before, up to ${peak.toFixed(0)} MiB during`);
    const seen = await firstStillSees(PATTERN[2], '00ffff');
    return `sent in ${sentMs} ms; resident memory ${before.toFixed(0)} MiB before, at most ${peak.toFixed(0)} MiB during, ${after.toFixed(0)} MiB after; a new fill seen after ${seen} ms`;
  } finally {
    await flooder.close();
  }
});

step('an oversized signal', async () => {
  const hostile = await stack.technician('Hal (oversized)', 'right');
  try {
    const sent = await hostile.flood({ to: stack.session.participantId, count: 1, size: 66000 });
    assert(sent === 1, 'one signal of 66,000 bytes sent');
    await sleep(1500);
    const lost = computerSaid((m) => m.type === 'reconnecting' || m.type === 'error');
    assert(lost.length === 0, `the computer kept its signalling connection: ${JSON.stringify(lost)}`);
    assert(stack.share.running(), 'the computer still runs');
    const seen = await firstStillSees(PATTERN[3], '808000');
    return `not relayed; the computer kept its connection, and a new fill was seen after ${seen} ms`;
  } finally {
    await hostile.close();
  }
});

step('a lost signalling connection', async () => {
  // The server drops the computer's connection: it comes back, and the session goes on.
  const received = await stack.server.control('received');
  const ours = received.connections.filter((c) => c.envelopes.some((e) => e.authenticate && e.authenticate.agentToken));
  assert(ours.length >= 1, 'the computer\'s connection is known to the server');
  const t0 = Date.now();
  await stack.server.control('push', { connection: ours[ours.length - 1].index, actions: [{ drop: true }] });
  await stack.share.inbox.wait((m) => m.type === 'reconnecting', 'the computer noticing the loss', 10000);
  await stack.share.inbox.wait((m) => m.type === 'reconnected', 'the computer back', 15000);
  const backMs = Date.now() - t0;
  assert(stack.share.running(), 'the computer still runs');
  const seen = await firstStillSees(PATTERN[0], '00ff80');
  // Signals flow again: a technician arriving now connects.
  const late = await stack.technician('Ivy (after the loss)', 'right');
  try {
    await late.inbox.wait((m) => m.type === 'connected', 'a late technician\'s connection', 15000);
  } finally {
    await late.close();
  }
  return `back after ${backMs} ms; the first technician saw a new fill after ${seen} ms; a later technician connected`;
});

step('quit', async () => {
  const errors = computerSaid((m) => m.type === 'error');
  if (errors.length) console.log(`  the computer reported: ${errors.map((e) => e.message).join('; ')}`);
  const exit = await stack.share.quit(5000);
  assert(exit !== null, 'the computer ended within 5 s of quit');
  assert(exit.code === 0, `the computer exited with status 0, not ${JSON.stringify(exit)}`);
  return 'exit status 0';
});

let failed = 0;
try {
  stack = await startStack({ share, painter, log: (t) => console.log(`  ${t}`) });
  console.log(`  session ${stack.session.sessionId}, set up in ${Date.now() - started} ms`);
  for (const [name, fn] of steps) {
    const t0 = Date.now();
    try {
      const summary = await fn();
      console.log(`ok session/${name} (${Date.now() - t0} ms)${summary ? ': ' + summary : ''}`);
    } catch (e) {
      failed++;
      console.log(`FAILED session/${name}: ${e.message}\n${diagnostics(stack)}`);
      if (name === 'right') break; // the others need its picture
    }
  }
} catch (e) {
  failed++;
  console.log(`FAILED session/set-up: ${e.message}`);
} finally {
  if (stack) await stack.stop();
  clearTimeout(watchdog);
}
console.log(`session: ${failed ? 'FAILED' : 'passed'} in ${((Date.now() - started) / 1000).toFixed(1)} s`);
process.exit(failed ? 1 : 0);
