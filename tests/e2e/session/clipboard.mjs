// Clipboard sharing end to end: the technician's page and another X client on the shared
// display exchange text and PNG images through the sharing program.
// Usage (root, from tests/e2e): rtc/netns.sh node session/clipboard.mjs <vq-share> <vq-xclip-peer>
//
//   text in        the page copies text: the other client pastes it (UTF-8 and Latin-1)
//   image in       the page copies a PNG of about 2 MB: the other client pastes the same file,
//                  sent to it in INCR pieces, and a bitmap form
//   lease          the page takes the input lease with a pointer move; it lapses when quiet
//   text out       the other client copies text: it reaches the page, the last lease holder
//   image out      the other client copies a PNG of about 2 MB in INCR pieces: the page gets it
//   too large      text over 1 MiB and a PNG over 8 MiB from the page are not written; a PNG over
//                  8 MiB and text over the read limit on the display are not sent
//   not the holder a second technician's item is refused while the first holds the lease, and
//                  local copies go to the holder alone
import { createHash } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { assert, diagnostics, sleep, startClipboardPeer, startStack } from './lib.mjs';

const [share, peerBinary] = process.argv.slice(2);
if (!share || !peerBinary) {
  console.error('usage: node session/clipboard.mjs <vq-share> <vq-xclip-peer>');
  process.exit(2);
}

const started = Date.now();
const watchdog = setTimeout(() => {
  console.error(`FAILED clipboard: the whole run passed 200 s\n${diagnostics(stack)}`);
  process.exit(1);
}, 200_000);

const files = mkdtempSync(path.join(tmpdir(), 'vq-clipboard-'));
const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

const startPeer = (display) => startClipboardPeer(peerBinary, display);

let stack = null;
let peer = null;
let ada = null; // the technician who drives
const steps = [];
const step = (name, fn) => steps.push([name, fn]);

// Pastes `target` until it shows what `ok` accepts; the last paste.
async function pasteUntil(target, ok, what, ms = 8000, out = undefined) {
  const until = Date.now() + ms;
  let last = null;
  while (Date.now() < until) {
    last = await peer.paste(target, out);
    if (ok(last)) return last;
    await sleep(150);
  }
  throw new Error(`the X client did not paste ${what} within ${ms} ms (last ${JSON.stringify({ ...last, text: last?.text?.slice(0, 80) })})`);
}

// What the page received next, within `ms`.
const received = (viewer, pred, what, ms = 10000) => viewer.inbox.wait((m) => m.type === 'clipboard' && pred(m), what, ms);

step('text in', async () => {
  const text = 'h\u00e9llo \u2713 from the page';
  await ada.page.evaluate((t) => window.sendClipboard({ kind: 'text', text: t }), text);
  const utf8 = await pasteUntil('UTF8_STRING', (p) => p.ok && p.text === text, 'the text as UTF8_STRING');
  const latinFile = path.join(files, 'latin1.txt');
  const latin1 = await peer.paste('STRING', latinFile);
  const expected = Buffer.from('h\u00e9llo ? from the page', 'latin1');
  assert(latin1.ok && readFileSync(latinFile).equals(expected), `STRING is Latin-1 with "?" for the rest: ${JSON.stringify(latin1)}`);
  return `UTF8_STRING ${JSON.stringify(utf8.text)}, STRING ${JSON.stringify(expected.toString('latin1'))}`;
});

step('image in', async () => {
  const png = await ada.page.evaluate(() => window.makePng({ width: 720, height: 720, noise: true }));
  assert(png.size > 1_500_000, `a large PNG made: ${png.size} bytes`);
  const sent = await ada.page.evaluate((b) => window.sendClipboard({ kind: 'png', base64: b }), png.base64);
  const out = path.join(files, 'in.png');
  const pasted = await pasteUntil('image/png', (p) => p.ok && p.size === png.size, 'the PNG', 15000, out);
  assert(sha256(readFileSync(out)) === png.sha256, 'the pasted PNG is the page\'s file');
  assert(pasted.inPieces, 'a PNG of that size comes in INCR pieces');
  const bmp = await peer.paste('image/bmp', path.join(files, 'in.bmp'));
  assert(bmp.ok && bmp.size === 14 + 40 + 720 * 720 * 4, `the bitmap form: ${JSON.stringify(bmp)}`);
  return `${png.size} bytes (item ${sent.item}) pasted in INCR pieces, same SHA-256; image/bmp ${bmp.size} bytes`;
});

// A pointer move on the display's corner.
const move = (viewer, x = 4, y = 4) => viewer.input('pointer', { case: 'pointerMove', value: { position: { x, y, display: 1 } } });
const holder = (viewer, id) => viewer.inbox.wait((m) => m.type === 'control' && m.event && m.event.lease && (m.event.lease.holderParticipantId || '') === id,
  `a Lease event naming ${JSON.stringify(id)}`, 10000);

step('lease', async () => {
  if (!(await ada.page.evaluate(() => typeof window.sendInput === 'function')))
    throw new Error('the page cannot send input (window.sendInput is missing)');
  ada.inbox.drop((m) => m.type === 'control');
  const sent = await move(ada);
  assert(sent !== null, 'the pointer channel is open');
  await holder(ada, ada.participantId);
  // Quiet for 750 ms with nothing held: the lease is free again, and Ada is its last holder.
  await holder(ada, '');
  return 'the page took the lease with a pointer move, and it lapsed after the quiet time';
});

step('text out', async () => {
  const text = 'from the computer \u00e9\u2713';
  await peer.copy({ UTF8_STRING: { text } });
  const item = await received(ada, (m) => m.kind === 'text', 'the computer\'s text');
  assert(item.text === text, `the page got ${JSON.stringify(item.text)}`);
  return `item ${item.item}: ${JSON.stringify(item.text)}`;
});

step('image out', async () => {
  const png = await ada.page.evaluate(() => window.makePng({ width: 720, height: 720, noise: true }));
  const file = path.join(files, 'out.png');
  writeFileSync(file, Buffer.from(png.base64, 'base64'));
  await peer.copy({ 'image/png': { file } }, 64 * 1024);
  const item = await received(ada, (m) => m.kind === 'png', 'the computer\'s PNG', 20000);
  assert(item.sha256 === png.sha256 && item.size === png.size, `the page got the same file: ${JSON.stringify(item)}`);
  const status = await peer.status();
  assert(status.servedInPieces >= 1, `the X client sent it in INCR pieces: ${JSON.stringify(status)}`);
  return `${png.size} bytes in ${item.chunks} chunks (item ${item.item}), read from the X client in INCR pieces`;
});

step('too large', async () => {
  // From the page: nothing is written; the display keeps what it had.
  await peer.copy({ UTF8_STRING: { text: 'kept' } });
  await pasteUntil('UTF8_STRING', (p) => p.ok && p.text === 'kept', '"kept"');
  await ada.page.evaluate(() => window.sendClipboard({ kind: 'text', fill: 1_048_577 }));
  await ada.page.evaluate(() => window.sendClipboard({ kind: 'png', fill: 8_388_609 }));
  await ada.page.evaluate(() => window.sendClipboard({ kind: 'text', text: 'after the large ones' }));
  await pasteUntil('UTF8_STRING', (p) => p.ok && p.text === 'after the large ones', 'the small text after them', 20000);
  // From the display: not sent, and the next item's number shows that nothing went between.
  const before = ada.inbox.log.filter((m) => m.type === 'clipboard').length;
  const lastItem = Math.max(0, ...ada.inbox.log.filter((m) => m.type === 'clipboard').map((m) => m.item));
  const big = path.join(files, 'big.png');
  writeFileSync(big, Buffer.alloc(8_388_609, 0x50));
  await peer.copy({ 'image/png': { file: big } });
  await sleep(1500);
  await peer.copy({ UTF8_STRING: { text: 'x'.repeat(349_526) } });
  await sleep(1500);
  await peer.copy({ UTF8_STRING: { text: 'small again' } });
  const item = await received(ada, (m) => m.text === 'small again', 'the small text');
  const between = ada.inbox.log.filter((m) => m.type === 'clipboard').slice(before);
  assert(between.length === 1, `only the small text reached the page: ${JSON.stringify(between.map((m) => ({ item: m.item, kind: m.kind, size: m.size })))}`);
  assert(item.item === lastItem + 1, `no item number was used in between (${lastItem} then ${item.item})`);
  return 'text of 1 MiB + 1 and a PNG of 8 MiB + 1 not written; a PNG of 8 MiB + 1 and 349,526 characters not sent';
});

step('not the holder', async () => {
  const bo = await stack.technician('Bo', 'right');
  await bo.inbox.wait((m) => m.type === 'connected', 'Bo\'s connection', 15000);
  await bo.inbox.wait((m) => m.type === 'channel' && m.label === 'clipboard', 'Bo\'s clipboard channel', 10000);
  await peer.copy({ UTF8_STRING: { text: 'before Bo' } });
  await pasteUntil('UTF8_STRING', (p) => p.ok && p.text === 'before Bo', '"before Bo"');
  // Ada holds a button down: the lease stays hers however quiet she is.
  ada.inbox.drop((m) => m.type === 'control');
  await ada.input('input', { case: 'pointerButton', value: { button: 1, down: true, position: { x: 4, y: 4, display: 1 } } });
  await holder(ada, ada.participantId);
  try {
    await bo.page.evaluate(() => window.sendClipboard({ kind: 'text', text: 'from Bo' }));
    await sleep(1500);
    const p = await peer.paste('UTF8_STRING');
    assert(p.ok && p.text === 'before Bo', `Bo's item was not written: the display has ${JSON.stringify(p.text)}`);
    // Ada's own item still is.
    await ada.page.evaluate(() => window.sendClipboard({ kind: 'text', text: 'from Ada' }));
    await pasteUntil('UTF8_STRING', (q) => q.ok && q.text === 'from Ada', '"from Ada"');
  } finally {
    await ada.input('input', { case: 'pointerButton', value: { button: 1, down: false, position: { x: 4, y: 4, display: 1 } } });
  }
  // A local copy goes to Ada, not to Bo.
  await peer.copy({ UTF8_STRING: { text: 'for the holder' } });
  await received(ada, (m) => m.text === 'for the holder', 'the copy at Ada\'s page');
  await sleep(500);
  assert(!bo.inbox.log.some((m) => m.type === 'clipboard'), 'Bo got no clipboard item');
  return 'Bo\'s item refused while Ada held the lease; Ada\'s written; the local copy went to Ada alone';
});

let failed = 0;
try {
  stack = await startStack({ share, painter: null, log: (t) => console.log(`  ${t}`) });
  peer = await startPeer(stack.display);
  stack.parts.push(['X client', peer]);
  ada = await stack.technician('Ada', 'right');
  await ada.inbox.wait((m) => m.type === 'connected', 'the connection', 15000);
  for (let i = 0; i < 100 && !(await ada.page.evaluate(() => !!window.viewerState())); i++) await sleep(50);
  console.log(`  session ${stack.session.sessionId}, set up in ${Date.now() - started} ms`);
  await sleep(500); // the data channels open right after the connection
  let skipRest = false;
  for (const [name, fn] of steps) {
    if (skipRest) {
      console.log(`skipped clipboard/${name}`);
      continue;
    }
    const t0 = Date.now();
    try {
      const summary = await fn();
      console.log(`ok clipboard/${name} (${Date.now() - t0} ms)${summary ? ': ' + summary : ''}`);
    } catch (e) {
      failed++;
      console.log(`FAILED clipboard/${name}: ${e.message}\n${diagnostics(stack)}`);
      if (name === 'lease') skipRest = true; // what follows needs the lease
    }
  }
} catch (e) {
  failed++;
  console.log(`FAILED clipboard/set-up: ${e.message}\n${diagnostics(stack)}`);
} finally {
  if (stack) await stack.stop();
  rmSync(files, { recursive: true, force: true });
  clearTimeout(watchdog);
}
console.log(`clipboard: ${failed ? 'FAILED' : 'passed'} in ${((Date.now() - started) / 1000).toFixed(1)} s`);
process.exit(failed ? 1 : 0);
