// A whole session on a GNOME Wayland desktop without a screen: the sharing program shows the
// compositor's monitors to a technician played by a chromium page, injects its input and shares
// the clipboard through the compositor's remote-desktop session; a Wayland client paints, reports
// input and copies and pastes on the person's side.
// Usage (root, from tests/e2e):
//   rtc/netns.sh dbus-run-session -- node wayland/run.mjs <vq-share> <vq-wayland-client>
//
//   picture      the page sees the client's test pattern on the primary monitor
//   input        a move, a click, a key and text arrive at the client at the right place
//   displays     two monitors: Displays lists both; previews show the other one; the main
//                picture switches to monitor 2 and back
//   clipboard    text and a PNG from the page reach the client; the client's text and PNG
//                reach the page
//   quit         the computer ends cleanly
//   unsupported  on another compositor (weston) the computer names the desktop and says that
//                screen sharing there is not supported yet; no picture reaches the page
import { mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { PATTERN, assert, diagnostics, near, runSteps, sleep, startStack, waitForColour } from '../session/lib.mjs';
import { sessionEnv, startClient, startGnome, startWeston } from './desktop.mjs';

const [share, clientBinary] = process.argv.slice(2);
if (!share || !clientBinary) {
  console.error('usage: node wayland/run.mjs <vq-share> <vq-wayland-client>');
  process.exit(2);
}

const started = Date.now();
let stack = null;
let desktop = null;
let client = null;
let ada = null;
const watchdog = setTimeout(() => {
  console.error(`FAILED wayland: the whole run passed 150 s\n${diagnostics(stack)}`);
  process.exit(1);
}, 150_000);

const files = mkdtempSync(path.join(tmpdir(), 'vq-wayland-files-'));
const RED = [0xff, 0, 0];
// The pixel a position of 0..65535 lands on, as the computer maps it.
const pixel = (v, size) => Math.floor((v * (size - 1) + 32767) / 65535);
const fromClient = (pred, what, ms = 5000) => client.inbox.wait(pred, what, ms);

async function send(channel, event) {
  const at = await ada.input(channel, event);
  assert(at !== null, `the ${channel} channel is open`);
}

const steps = [
  ['picture', async () => {
    ada = await stack.technician('Ada', 'right');
    await ada.inbox.wait((m) => m.type === 'connected', 'the connection', 15000);
    for (const label of ['pointer', 'input', 'control', 'clipboard', 'previews'])
      await ada.inbox.wait((m) => m.type === 'channel' && m.label === label, `the ${label} channel`, 10000);
    const frame = await ada.inbox.wait((m) => m.type === 'frame', 'the first frame', 10000);
    const W = client.width, H = client.height;
    const scaled = [1, 0.75, 0.5].some((s) => Math.abs(frame.width - W * s) <= 2 && Math.abs(frame.height - H * s) <= 2);
    assert(scaled, `first frame ${frame.width}x${frame.height} for a ${W}x${H} monitor`);
    for (const q of PATTERN) await waitForColour(ada, q.at, q.rgb, 8000);
    await client.fill(W * 0.25 - 100, H * 0.25 - 100, 200, 200, 'ffff00');
    const seen = await waitForColour(ada, PATTERN[0].at, [0xff, 0xff, 0], 10000);
    const shot = path.join(files, 'page.png');
    await ada.page.screenshot({ path: shot });
    return `first frame ${frame.width}x${frame.height}, pattern right, a fill seen after ${seen} ms; the page: ${shot}`;
  }],
  ['input', async () => {
    const W = client.width, H = client.height;
    const x = 16384, y = 49152;
    await send('pointer', { case: 'pointerMove', value: { position: { x, y, display: 0 } } });
    await fromClient((m) => m.type === 'motion' && m.x === pixel(x, W) && m.y === pixel(y, H), `a motion to (${pixel(x, W)}, ${pixel(y, H)})`);
    await send('input', { case: 'pointerButton', value: { button: 1, down: true, position: { x, y, display: 0 } } });
    await send('input', { case: 'pointerButton', value: { button: 1, down: false, position: { x, y, display: 0 } } });
    const press = await fromClient((m) => m.type === 'button' && m.down, 'a button press');
    const release = await fromClient((m) => m.type === 'button' && !m.down, 'a button release');
    assert(press.button === 1 && release.button === 1, `the left button: ${JSON.stringify([press, release])}`);
    assert(press.x === pixel(x, W) && press.y === pixel(y, H), `pressed where the pointer went: ${JSON.stringify(press)}`);
    await send('input', { case: 'wheel', value: { dx: 0, dy: 240, position: { x, y, display: 0 } } });
    const wheel = await fromClient((m) => m.type === 'wheel', 'the wheel');
    assert(wheel.dy < 0, `the wheel turned down: ${JSON.stringify(wheel)}`);
    await send('input', { case: 'key', value: { usage: 0x04, down: true } });
    await send('input', { case: 'key', value: { usage: 0x04, down: false } });
    const keyDown = await fromClient((m) => m.type === 'key' && m.down, 'the A key pressed');
    const keyUp = await fromClient((m) => m.type === 'key' && !m.down, 'the A key released');
    assert(keyDown.keycode === 30 && keyDown.text === 'a' && keyUp.keycode === 30, `the A key (evdev 30) types a: ${JSON.stringify([keyDown, keyUp])}`);
    // A character without a key in the layout (ж on a US keyboard) is left out; the rest arrives.
    const text = 'Zq7 \u0436x!';
    const typed = 'Zq7 x!';
    await send('input', { case: 'text', value: { text } });
    const chars = [];
    while (chars.length < [...typed].length)
      chars.push((await fromClient((m) => m.type === 'key' && m.down && m.text !== '', `the typed text (so far "${chars.join('')}")`)).text);
    assert(chars.join('') === typed, `the text arrives as typed: "${chars.join('')}"`);
    return `move, click at (${press.x}, ${press.y}), wheel, key and "${typed}" of "${text}" arrived`;
  }],
  ['displays', async () => {
    const painted = await client.fill(0, 0, client.width, client.height, 'ff0000');
    await waitForColour(ada, [0.5, 0.5], RED, 10000).catch((e) => { throw new Error(`${e.message} (painted at ${painted.at})`); });
    const displays = await ada.inbox.wait((m) => m.type === 'control' && m.event?.displays && (m.event.displays.displays || []).length === 2,
      'a Displays event listing two monitors', 10000);
    const list = displays.event.displays.displays;
    await send('input', { case: 'setPreviews', value: { on: true } });
    const p2 = await ada.inbox.wait((m) => m.type === 'preview' && m.display === 2, 'a preview of monitor 2', 30000);
    assert(!p2.error && p2.width === 320 && p2.height === 240, `monitor 2's preview (1024x768 as 320x240): ${JSON.stringify(p2)}`);
    assert(!near(p2.rgb, RED, 60), `monitor 2's preview shows its own picture, not the client's: ${p2.rgb}`);
    await send('input', { case: 'selectDisplay', value: { id: 2 } });
    // The page's video takes monitor 2's shape (1024x768, or scaled down alike).
    const videoSize = () => ada.page.evaluate(() => { const v = document.querySelector('#screen'); return [v.videoWidth, v.videoHeight]; });
    let size = await videoSize();
    for (const t0 = Date.now(); Date.now() - t0 < 10000 && !(size[1] && Math.abs(size[0] / size[1] - 1024 / 768) < 0.02); await sleep(100)) size = await videoSize();
    assert(size[1] && Math.abs(size[0] / size[1] - 1024 / 768) < 0.02, `the main picture shows monitor 2: the video is ${size[0]}x${size[1]}`);
    const [here] = await ada.sample([[0.5, 0.5]]);
    assert(!near(here, RED, 60), `the main picture shows monitor 2, not the client's red: ${here}`);
    const p1 = await ada.inbox.wait((m) => m.type === 'preview' && m.display === 1, 'a preview of monitor 1', 30000);
    assert(near(p1.rgb, RED, 40) && p1.width === 320 && p1.height === 200, `monitor 1's preview is red, 320x200: ${JSON.stringify(p1)}`);
    await send('input', { case: 'setPreviews', value: { on: false } });
    await send('input', { case: 'selectDisplay', value: { id: 1 } });
    await waitForColour(ada, [0.5, 0.5], RED, 10000);
    return `${list.map((d) => `${d.id}: ${d.width}x${d.height}`).join(', ')}; previews ${p2.bytes} and ${p1.bytes} bytes; switched to ${size[0]}x${size[1]} and back`;
  }],
  ['clipboard', async () => {
    // Pasting on Wayland needs the client focused: the click of the input step gave it focus.
    const text = 'h\u00e9llo \u2713 from the page';
    await ada.page.evaluate((t) => window.sendClipboard({ kind: 'text', text: t }), text);
    let pasted = null;
    for (const t0 = Date.now(); Date.now() - t0 < 8000; await sleep(200)) {
      pasted = await client.paste();
      if (pasted.text === text) break;
    }
    assert(pasted?.text === text, `the client pasted the page's text: ${JSON.stringify(pasted)}`);

    const png = await ada.page.evaluate(() => window.makePng({ width: 64, height: 48 }));
    await ada.page.evaluate((b) => window.sendClipboard({ kind: 'png', base64: b }), png.base64);
    for (const t0 = Date.now(); Date.now() - t0 < 8000; await sleep(200)) {
      pasted = await client.paste();
      if (pasted.png) break;
    }
    assert(pasted?.png, `the client pasted an image: ${JSON.stringify(pasted).slice(0, 200)}`);
    const got = Buffer.from(pasted.png, 'base64');
    assert(got.readUInt32BE(16) === 64 && got.readUInt32BE(20) === 48, `the pasted image is 64x48: ${got.readUInt32BE(16)}x${got.readUInt32BE(20)}`);

    ada.inbox.drop((m) => m.type === 'clipboard');
    // Items go to the last holder of the lease: Ada, since her moves.
    const out = 'from the Wayland client \u00e9';
    await client.copyText(out);
    const item = await ada.inbox.wait((m) => m.type === 'clipboard' && m.kind === 'text', 'the client\'s text', 10000);
    assert(item.text === out, `the page got ${JSON.stringify(item.text)}`);
    // A Wayland client's copy counts only with an input event newer than its last copy's: a
    // key of the technician's gives it one, as the person's Ctrl+C would. The compositor still
    // turns a copy down now and then (it then puts back the text it kept): the client copies
    // again after another key.
    const other = await ada.page.evaluate(() => window.makePng({ width: 40, height: 30, noise: true }));
    const file = path.join(files, 'out.png');
    writeFileSync(file, Buffer.from(other.base64, 'base64'));
    let image = null;
    for (let attempt = 0; attempt < 3 && !image; attempt++) {
      client.inbox.drop((m) => m.type === 'key');
      await send('input', { case: 'key', value: { usage: 0xE1, down: true } });
      await send('input', { case: 'key', value: { usage: 0xE1, down: false } });
      await fromClient((m) => m.type === 'key' && !m.down && m.keycode === 42, 'the Shift key');
      await client.copyImage(file);
      image = await ada.inbox.wait((m) => m.type === 'clipboard' && m.kind === 'png', 'the client\'s PNG', 5000).catch(() => null);
    }
    assert(image, 'the client\'s PNG reached the page');
    assert(image.size > 0, `the page got a PNG: ${JSON.stringify(image)}`);
    return `text both ways, a 64x48 PNG to the client, a 40x30 PNG from it (the page got ${image.size} bytes)`;
  }],
  ['quit', async () => {
    const exit = await stack.share.quit(5000);
    assert(exit !== null && exit.code === 0, `the computer exited with status 0, not ${JSON.stringify(exit)}`);
    return 'exit status 0';
  }],
];

async function unsupported() {
  const weston = await startWeston();
  const saved = { ...process.env };
  Object.assign(process.env, sessionEnv(weston));
  delete process.env.XDG_CURRENT_DESKTOP;
  let other = null;
  try {
    other = await startStack({ share, painter: null, display: ':none' });
    const t = await other.technician('Bo', 'right');
    const said = 'weston: screen sharing on this desktop is not supported yet';
    for (const t0 = Date.now(); Date.now() - t0 < 15000 && !other.share.tail.lines.some((l) => l.includes(said)); await sleep(100));
    assert(other.share.tail.lines.some((l) => l.includes(said)), `the computer says "${said}": ${other.share.tail.text()}`);
    await sleep(2000);
    assert(!t.inbox.log.some((m) => m.type === 'frame'), 'no picture reaches the page');
    const exit = await other.share.quit(5000);
    assert(exit !== null && exit.code === 0, `the computer exited with status 0, not ${JSON.stringify(exit)}`);
    return `"${said}", no picture`;
  } finally {
    if (other) await other.stop();
    await weston.stop();
    for (const k of Object.keys(process.env)) if (!(k in saved)) delete process.env[k];
    Object.assign(process.env, saved);
  }
}

let failed = 0;
const castLines = [];
try {
  desktop = await startGnome({ monitors: ['1280x800', '1024x768'] });
  client = await startClient(clientBinary, desktop);
  await client.pattern();
  const saved = { ...process.env };
  Object.assign(process.env, sessionEnv(desktop));
  stack = await startStack({ share, painter: null, display: ':none', log: (t) => console.log(`  ${t}`) });
  for (const k of Object.keys(process.env)) if (!(k in saved)) delete process.env[k];
  Object.assign(process.env, saved);
  stack.parts.push(['client', client], ['desktop', desktop]);
  // What the computer says of its screen cast (recoveries of a stream that went silent).
  const push = stack.share.tail.push.bind(stack.share.tail);
  stack.share.tail.push = (line) => {
    if (/screen cast|screen capture|not shared for now/.test(line)) castLines.push(line);
    push(line);
  };
  console.log(`  session ${stack.session.sessionId}, client ${client.width}x${client.height}, set up in ${Date.now() - started} ms`);
  failed += await runSteps('wayland', steps, stack, () => true);
} catch (e) {
  failed++;
  console.log(`FAILED wayland/set-up: ${e.message}\n${diagnostics(stack)}`);
} finally {
  if (stack) await stack.stop();
  else {
    await client?.stop();
    await desktop?.stop();
  }
}
if (castLines.length) console.log(`  the computer on its screen cast:\n${castLines.map((l) => `    ${l}`).join('\n')}`);
{
  const t0 = Date.now();
  try {
    const summary = await unsupported();
    console.log(`ok wayland/unsupported (${Date.now() - t0} ms): ${summary}`);
  } catch (e) {
    failed++;
    console.log(`FAILED wayland/unsupported: ${e.message}`);
  }
}
clearTimeout(watchdog);
console.log(`wayland: ${failed ? 'FAILED' : 'passed'} in ${((Date.now() - started) / 1000).toFixed(1)} s`);
process.exit(failed ? 1 : 0);
