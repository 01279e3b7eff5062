// The unattended road on a GNOME Wayland desktop, run by scripts/test.d/58-wayland-unattended on
// the computer that inside.sh makes with VQ_UA_WAYLAND=1 (wayland.sh: Mutter headless as the
// person, XWayland for the helper's windows): the real vq-service --console starts the real
// vq-helper into that session, the technician connects from the Computers page ("never ask"):
//   - the helper runs as the person with the session's Wayland, bus and XWayland environment;
//   - the console shows the Wayland client's pattern, and the helper's bar on the person's
//     monitor (the compositor's picture holds the XWayland windows, so the technician sees what
//     the person sees: screenshots under the folder given);
//   - a click and a key given in the console reach the Wayland client;
//   - a file lands in ~/Downloads/Velmarquin as the person;
//   - the person's End on the bar ends the session.
//
// Usage: node unattended/wayland.mjs <vq-wayland-client> <screenshots folder>
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, statSync } from 'node:fs';
import path from 'node:path';
import { startRun } from '../console/harness.mjs';
import { aimScript } from '../console/technician.mjs';
import { startClient } from '../wayland/desktop.mjs';
import {
  barPixels, connect, decisionLog, endedText, fileTail, fromEnvironment, helperControl, pictureShowsPattern, roadDiagnostics,
  sendFileSaved, sleep, technician, until,
} from './console.mjs';

const [clientBinary, shots] = process.argv.slice(2);
if (!clientBinary || !shots) {
  console.error('usage: node unattended/wayland.mjs <vq-wayland-client> <screenshots folder>');
  process.exit(2);
}
mkdirSync(shots, { recursive: true });
const ua = fromEnvironment();
const runtime = process.env.VQ_UA_RUNTIME, socket = process.env.VQ_UA_WAYLAND;
if (!runtime || !socket) throw new Error('VQ_UA_RUNTIME and VQ_UA_WAYLAND are not set: run this through inside.sh with VQ_UA_WAYLAND=1');
const helper = helperControl(ua.control, ua.controlLog);
const log = () => decisionLog(ua.data);
const logLines = (pattern) => log().split('\n').filter((l) => pattern.test(l));

// The screen and the helper's windows as XWayland has them.
function xwaylandWindows() {
  const env = { ...process.env, DISPLAY: ua.display, XAUTHORITY: ua.xauth };
  try {
    return [['xrandr'], ['xwininfo', '-root', '-tree']].map(([c, ...args]) => execFileSync(c, args, { env, encoding: 'utf8', timeout: 5000 }))
      .join('\n').split('\n').filter((l) => /Velmarquin|vq-helper|current|connected/.test(l)).slice(0, 20).join('\n');
  } catch (e) { return e.message; }
}

let page = null;
const run = startRun({
  name: 'the unattended road on Wayland',
  limitMs: 110000,
  shots,
  page: () => page,
  diagnostics: async () => [
    ...roadDiagnostics(ua, helper),
    `--- XWayland ---\n${xwaylandWindows()}`,
    `--- Mutter ---\n${fileTail(path.join(ua.work, 'mutter.log'), 15)}`,
  ].join('\n'),
});

// The person's side: a Wayland client painting the pattern over the monitor and reporting input.
const client = run.keep('the Wayland client', await startClient(clientBinary, { runtime, socket }));
await client.pattern();
const tech = run.keep('chromium', await technician(ua));
page = tech.page;

let session = null;
let helperPid = null;
await run.step('the service starts the helper into the Wayland session as the person', async () => {
  session = await connect(page);
  await until('the helper started', () => logLines(/ helper_started pid=\d+/).length > 0, 20000);
  helperPid = logLines(/ helper_started pid=\d+/).pop().match(/pid=(\d+)/)[1];
  const status = readFileSync(`/proc/${helperPid}/status`, 'utf8');
  if (!new RegExp(`^Uid:\\s+${ua.uid}\\s+${ua.uid}\\s+${ua.uid}\\s+${ua.uid}$`, 'm').test(status)) throw new Error(`not the person: ${status.match(/^Uid:.*$/m)}`);
  const env = readFileSync(`/proc/${helperPid}/environ`, 'utf8').split('\0');
  const want = [`WAYLAND_DISPLAY=${socket}`, `XDG_RUNTIME_DIR=${runtime}`, `DBUS_SESSION_BUS_ADDRESS=${process.env.VQ_UA_BUS}`,
    `DISPLAY=${ua.display}`, `XAUTHORITY=${ua.xauth}`, 'XDG_SESSION_TYPE=wayland'];
  const missing = want.filter((w) => !env.includes(w));
  if (missing.length) throw new Error(`the helper's environment lacks ${missing.join(', ')}: ${env.join(' ')}`);
  return `helper ${helperPid} as ${ua.uid} with ${want.map((w) => w.split('=')[0]).join(', ')}`;
});

await run.step('the console shows the person\'s monitor with the helper\'s bar on it', async () => {
  const ms = await pictureShowsPattern(page, 40000);
  // The bar: 44 px high, 6 px below the top of the monitor, centred.
  let width = 0;
  await until('the bar in the picture', async () => (width = await barPixels(page, 28 / 800)) > 300, 15000);
  await sleep(500);
  await page.locator('.screen video').screenshot({ path: path.join(shots, 'person-monitor-bar.png') });
  await page.screenshot({ path: path.join(shots, 'console-session.png') });
  return `pattern after ${ms} ms; a bar ${width} px wide at the top`;
});

await run.step('a click and a key given in the console reach the Wayland client', async () => {
  client.inbox.take(() => true);
  const aim = await page.evaluate(aimScript, [0.6, 0.6]);
  await page.mouse.click(aim.x, aim.y);
  const press = await client.inbox.wait((m) => m.type === 'button' && m.down, 'the click on the person\'s monitor', 10000);
  const x = Math.round(0.6 * client.width), y = Math.round(0.6 * client.height);
  if (Math.abs(press.x - x) > 3 || Math.abs(press.y - y) > 3) throw new Error(`the click landed at (${press.x}, ${press.y}), not near (${x}, ${y})`);
  await page.keyboard.press('KeyV');
  await client.inbox.wait((m) => m.type === 'key' && m.down && m.text === 'v', 'the V key on the person\'s monitor', 10000);
  return `click at (${press.x}, ${press.y}) and key "v"`;
});

await run.step('a file sent from the console lands in ~/Downloads/Velmarquin as the person', async () => {
  const saved = await sendFileSaved(page, { work: ua.work, name: 'wayland.txt', text: 'to a Wayland desktop\n',
    saved: path.join(ua.home, 'Downloads', 'Velmarquin', 'wayland.txt') });
  const s = statSync(saved);
  if (s.uid !== ua.uid) throw new Error(`${saved} belongs to ${s.uid}`);
  return saved;
});

await run.step('the person\'s End on the bar ends the session', async () => {
  const exits = logLines(/ helper_exited /).length;
  await helper.press(101, { ms: 10000 });
  await until('the helper\'s end', () => logLines(/ helper_exited /).length > exits, 10000);
  await page.getByText(endedText('endReason.customer_ended')).first().waitFor({ timeout: 15000 });
  const ended = logLines(new RegExp(`session_ended session=${session.sessionId}`))[0] ?? '';
  if (!/by=person/.test(ended)) throw new Error(`session_ended: ${ended}`);
  return 'helper gone, the console says the person ended it';
});

await run.finish((passed, failed) => `unattended road on Wayland: ${passed.length} steps passed, ${failed} failed`);
