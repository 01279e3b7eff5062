// Remote control end to end: technicians played by chromium pages send pointer, wheel, key and
// text messages over the data channels; the sharing program injects them into a virtual X
// display, where a client window (the input probe) reports what it receives.
// Usage (root, from tests/e2e): rtc/netns.sh node session/input.mjs <vq-share> <vq-input-probe>
//
//   drive     one technician moves, clicks, scrolls, presses a key and types text: each arrives
//             at the probe as injected input at the right pixel or with the right key symbol;
//             it holds the lease, and the computer's cursor reaches its page as shape and position
//   ignored   a second technician, while the first keeps driving: none of its input arrives
//   lease     the first one stops: after the quiet time the second one's input arrives, and
//             both pages hear that the lease moved
// then the computer must quit cleanly; then, in a session of its own where the person allows
// viewing only:
//   view only a technician without control: none of its input arrives, it never gets the lease
import { assert, diagnostics, sleep, startProbe, startStack } from './lib.mjs';

const [share, probeBinary] = process.argv.slice(2);
if (!share || !probeBinary) {
  console.error('usage: node session/input.mjs <vq-share> <vq-input-probe>');
  process.exit(2);
}

const started = Date.now();
let stack = null;
let probe = null;
const watchdog = setTimeout(() => {
  console.error(`FAILED input: the whole run passed 200 s\n${diagnostics(stack)}`);
  process.exit(1);
}, 200_000);

const steps = [];
const step = (name, fn) => steps.push([name, fn]);
let first = null;
let second = null;

// The pixel a position of 0..65535 lands on, as the computer maps it.
const pixel = (v, size) => Math.floor((v * (size - 1) + 32767) / 65535);
const position = (x, y) => ({ x, y, display: 0 });

// A technician connected, with the pointer, input and control channels open.
async function technician(name) {
  const t = await stack.technician(name, 'right');
  await t.inbox.wait((m) => m.type === 'connected', `${name} connected`, 15000);
  for (const label of ['pointer', 'input', 'control']) await t.inbox.wait((m) => m.type === 'channel' && m.label === label, `${name}'s ${label} channel`, 10000);
  return t;
}

async function send(t, channel, event) {
  const at = await t.input(channel, event);
  assert(at !== null, `${t.name}: the ${channel} channel is open`);
  return at;
}

const fromProbe = (pred, what, ms = 5000) => probe.inbox.wait(pred, what, ms);
const leaseOf = (t, holder, what, ms = 5000) =>
  t.inbox.wait((m) => m.type === 'control' && m.event && m.event.lease !== undefined && (m.event.lease.holderParticipantId ?? '') === holder, what, ms);

step('drive', async () => {
  const t = first = await technician('Ada');
  await send(t, 'input', { case: 'setCursor', value: { local: true } });
  const W = probe.width, H = probe.height;

  const x = 16384, y = 49152;
  await send(t, 'pointer', { case: 'pointerMove', value: { position: position(x, y) } });
  const moved = await fromProbe((m) => m.type === 'motion' && m.x === pixel(x, W) && m.y === pixel(y, H), `a motion to (${pixel(x, W)}, ${pixel(y, H)})`);
  assert(moved.injected, `the motion came from the XTEST device: ${JSON.stringify(moved)}`);
  await leaseOf(t, t.participantId, 'Lease {Ada}');

  await send(t, 'input', { case: 'pointerButton', value: { button: 1, down: true, position: position(x, y) } });
  await send(t, 'input', { case: 'pointerButton', value: { button: 1, down: false, position: position(x, y) } });
  const press = await fromProbe((m) => m.type === 'button' && m.down, 'a button press');
  const release = await fromProbe((m) => m.type === 'button' && !m.down, 'a button release');
  assert(press.button === 1 && release.button === 1, `the left button: ${JSON.stringify([press, release])}`);
  assert(press.x === pixel(x, W) && press.y === pixel(y, H), `pressed where the pointer went: ${JSON.stringify(press)}`);

  await send(t, 'input', { case: 'wheel', value: { dx: 0, dy: 240, position: position(x, y) } });
  const wheel = [];
  for (let i = 0; i < 4; i++) wheel.push(await fromProbe((m) => m.type === 'button', 'wheel clicks'));
  assert(wheel.every((m) => m.button === 5), `two notches down are two clicks of button 5: ${JSON.stringify(wheel)}`);

  await send(t, 'input', { case: 'key', value: { usage: 0x04, down: true } });
  await send(t, 'input', { case: 'key', value: { usage: 0x04, down: false } });
  const keyDown = await fromProbe((m) => m.type === 'key' && m.down, 'the A key pressed');
  const keyUp = await fromProbe((m) => m.type === 'key' && !m.down, 'the A key released');
  assert(keyDown.text === 'a' && keyUp.keycode === keyDown.keycode && keyDown.injected, `the A key types a: ${JSON.stringify([keyDown, keyUp])}`);

  const text = 'Zq7 ж€';
  await send(t, 'input', { case: 'text', value: { text } });
  const chars = [];
  while (chars.length < [...text].length) {
    // Shift presses come with the capitals; only the characters count.
    chars.push((await fromProbe((m) => m.type === 'key' && m.down && m.text !== '', `the typed text (so far "${chars.join('')}")`)).text);
  }
  assert(chars.join('') === text, `the text arrives as typed: "${chars.join('')}"`);

  // The computer's cursor: drawn by the page from its shape and position while it drives.
  const shape = await t.inbox.wait((m) => m.type === 'cursorShape' && !m.inPicture && !m.hidden && m.rgba > 0, 'a cursor shape for the page to draw', 10000);
  await send(t, 'pointer', { case: 'pointerMove', value: { position: position(40000, 30000) } });
  const atMsg = await t.inbox.wait((m) => m.type === 'cursorAt' && Math.abs(m.x - 40000) < 200 && Math.abs(m.y - 30000) < 200, 'the cursor\'s position after a move', 5000);
  return `move, click, wheel, key and text arrived as injected input; cursor ${shape.width}x${shape.height} drawn by the page, at (${atMsg.x}, ${atMsg.y})`;
});

step('ignored', async () => {
  const t = second = await technician('Bo');
  await send(t, 'input', { case: 'setCursor', value: { local: true } });
  const W = probe.width;
  const bx = 60000;
  // Ada keeps driving while Bo tries.
  let adaMoves = 0;
  for (let i = 0; i < 12; i++) {
    await send(first, 'pointer', { case: 'pointerMove', value: { position: position(2000 + i * 1000, 20000) } });
    adaMoves++;
    await send(t, 'pointer', { case: 'pointerMove', value: { position: position(bx, 20000 + i) } });
    await send(t, 'input', { case: 'key', value: { usage: 0x05, down: true } });
    await send(t, 'input', { case: 'key', value: { usage: 0x05, down: false } });
    await sleep(100);
  }
  await sleep(300);
  const fromBo = probe.inbox.log.filter((m) => (m.type === 'motion' && m.x === pixel(bx, W)) || (m.type === 'key' && m.text === 'b'));
  assert(fromBo.length === 0, `nothing of Bo's arrives while Ada holds the lease: ${JSON.stringify(fromBo.slice(0, 3))}`);
  const fromAda = probe.inbox.log.filter((m) => m.type === 'motion' && m.y === pixel(20000, probe.height));
  assert(fromAda.length >= adaMoves - 1, `Ada's moves arrive (${fromAda.length} of ${adaMoves})`);
  await leaseOf(t, first.participantId, 'Lease {Ada} on Bo\'s page');
  return `${fromAda.length} of Ada's moves arrived, none of Bo's; Bo's page was told Ada holds the lease`;
});

step('lease', async () => {
  const t = second;
  const W = probe.width;
  await sleep(1000); // Ada quiet for longer than 750 ms
  const bx = 50000;
  const sent = Date.now();
  await send(t, 'pointer', { case: 'pointerMove', value: { position: position(bx, 10000) } });
  await fromProbe((m) => m.type === 'motion' && m.x === pixel(bx, W), 'Bo\'s move once Ada went quiet');
  await send(t, 'input', { case: 'key', value: { usage: 0x05, down: true } });
  await send(t, 'input', { case: 'key', value: { usage: 0x05, down: false } });
  await fromProbe((m) => m.type === 'key' && m.down && m.text === 'b', 'Bo\'s key');
  await leaseOf(t, t.participantId, 'Lease {Bo} on Bo\'s page');
  await leaseOf(first, t.participantId, 'Lease {Bo} on Ada\'s page');
  // Ada is now the one ignored.
  await send(first, 'pointer', { case: 'pointerMove', value: { position: position(100, 100) } });
  await sleep(300);
  const fromAda = probe.inbox.log.filter((m) => m.type === 'motion' && m.x === pixel(100, W) && m.at >= sent);
  assert(fromAda.length === 0, 'Ada\'s move is ignored while Bo holds the lease');
  return 'Bo took the lease after the quiet time; both pages heard it; Ada is ignored now';
});

step('quit', async () => {
  const exit = await stack.share.quit(5000);
  assert(exit !== null, 'the computer ended within 5 s of quit');
  assert(exit.code === 0, `the computer exited with status 0, not ${JSON.stringify(exit)}`);
  return 'exit status 0';
});

step('view only', async () => {
  // A session of its own: the person allows viewing only.
  const viewOnly = await startStack({ share, painter: null, shareArgs: ['--consent', 'view'] });
  try {
    const viewProbe = await startProbe(probeBinary, viewOnly.display);
    viewOnly.parts.push(['probe', viewProbe]);
    const t = await viewOnly.technician('Cy (view only)', 'right');
    await t.inbox.wait((m) => m.type === 'connected', 'Cy connected', 15000);
    for (const label of ['pointer', 'input', 'control']) await t.inbox.wait((m) => m.type === 'channel' && m.label === label, `Cy's ${label} channel`, 10000);
    await t.inbox.wait((m) => m.type === 'frame', 'Cy sees the screen', 10000);
    for (let i = 0; i < 5; i++) {
      await send(t, 'pointer', { case: 'pointerMove', value: { position: position(10000 + i * 5000, 10000) } });
      await send(t, 'input', { case: 'pointerButton', value: { button: 1, down: true, position: position(10000, 10000) } });
      await send(t, 'input', { case: 'pointerButton', value: { button: 1, down: false, position: position(10000, 10000) } });
      await send(t, 'input', { case: 'key', value: { usage: 0x06, down: true } });
      await send(t, 'input', { case: 'key', value: { usage: 0x06, down: false } });
      await send(t, 'input', { case: 'text', value: { text: 'cy' } });
      await sleep(100);
    }
    await sleep(500);
    const arrived = viewProbe.inbox.log.filter((m) => m.type !== 'ready');
    assert(arrived.length === 0, `nothing of a view-only technician's input arrives: ${JSON.stringify(arrived.slice(0, 3))}`);
    const leases = t.inbox.log.filter((m) => m.type === 'control' && m.event && m.event.lease && m.event.lease.holderParticipantId === t.participantId);
    assert(leases.length === 0, 'a view-only technician never holds the lease');
    const exit = await viewOnly.share.quit(5000);
    assert(exit !== null && exit.code === 0, `the computer exited with status 0, not ${JSON.stringify(exit)}`);
    return 'its moves, clicks, keys and text were all ignored';
  } finally {
    await viewOnly.stop();
  }
});

let failed = 0;
try {
  stack = await startStack({ share, painter: null, log: (t) => console.log(`  ${t}`) });
  probe = await startProbe(probeBinary, stack.display);
  stack.parts.push(['probe', probe]);
  console.log(`  session ${stack.session.sessionId}, probe ${probe.width}x${probe.height}, set up in ${Date.now() - started} ms`);
  for (const [name, fn] of steps) {
    const t0 = Date.now();
    try {
      const summary = await fn();
      console.log(`ok input/${name} (${Date.now() - t0} ms)${summary ? ': ' + summary : ''}`);
    } catch (e) {
      failed++;
      console.log(`FAILED input/${name}: ${e.message}\n${diagnostics(stack)}\n--- probe ---\n${probe ? probe.inbox.log.slice(-10).map((m) => JSON.stringify(m)).join('\n') : ''}`);
      break; // each step needs the one before
    }
  }
} catch (e) {
  failed++;
  console.log(`FAILED input/set-up: ${e.message}`);
} finally {
  if (stack) await stack.stop();
  clearTimeout(watchdog);
}
console.log(`input: ${failed ? 'FAILED' : 'passed'} in ${((Date.now() - started) / 1000).toFixed(1)} s`);
process.exit(failed ? 1 : 0);
