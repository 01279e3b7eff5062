// The unattended road on GNOME Wayland for `scripts/run --unattended --wayland`, on the person's
// computer that inside.sh makes with VQ_UA_WAYLAND=1 (wayland.sh: Mutter headless as the person,
// XWayland for the helper's windows): a Wayland client paints the test pattern over the person's
// monitor; the technician signs in to the console, presses Connect on the enrolled computer (its
// policy "never ask" starts the session without a question), sees the person's monitor with the
// helper's bar, clicks and types in the picture (the Wayland client reports both), sends a file
// (saved in the person's ~/Downloads/Velmarquin, owned by them), and the person ends the session
// with the bar's End. Screenshots of the console and of the person's monitor with the bar, as the
// console shows it, go to the folder given; the output names them, then the service's decision
// log.
//
// Usage (from inside.sh): node unattended/wayland-demo.mjs <vq-wayland-client> <folder>
import { mkdirSync, statSync } from 'node:fs';
import path from 'node:path';
import { aimScript } from '../console/technician.mjs';
import { startClient } from '../wayland/desktop.mjs';
import {
  barPixels, connect, decisionLog, endedText, fromEnvironment, helperControl, pictureShowsPattern, sendFileSaved, sleep, technician,
  until,
} from './console.mjs';

const [clientBinary, outDir] = process.argv.slice(2);
if (!clientBinary || !outDir) {
  console.error('usage: node unattended/wayland-demo.mjs <vq-wayland-client> <folder>');
  process.exit(2);
}
const out = path.resolve(outDir);
mkdirSync(out, { recursive: true });
const ua = fromEnvironment();
const runtime = process.env.VQ_UA_RUNTIME, socket = process.env.VQ_UA_WAYLAND;
if (!runtime || !socket) throw new Error('VQ_UA_RUNTIME and VQ_UA_WAYLAND are not set: run this through inside.sh with VQ_UA_WAYLAND=1');
const helper = helperControl(ua.control, ua.controlLog);
const say = (line) => console.log(line);
const exits = () => decisionLog(ua.data).split('\n').filter((l) => / helper_exited /.test(l)).length;
let client = null;
let tech = null;
let status = 0;
try {
  client = await startClient(clientBinary, { runtime, socket });
  await client.pattern();
  say(`the person's desktop: GNOME on Wayland ${socket} (headless), XWayland ${ua.display}; a Wayland client shows the test pattern`);
  tech = await technician(ua);
  say(`technician: signed in to the console at ${ua.base}/ as ${ua.email}`);
  const { sessionId, clickedAt } = await connect(tech.page);
  say(`technician: Connect on the computer; session ${sessionId}`);
  await pictureShowsPattern(tech.page, 45000);
  say(`technician: the picture shows the person's monitor, ${Date.now() - clickedAt} ms after Connect`);
  await until('the helper\'s bar in the picture', async () => (await barPixels(tech.page, 28 / 800)) > 300, 15000);
  say('technician: the helper\'s bar shows at the top of the person\'s monitor');
  await sleep(500);
  const monitorShot = path.join(out, 'person-monitor-bar.png');
  await tech.page.locator('.screen video').screenshot({ path: monitorShot });

  const aim = await tech.page.evaluate(aimScript, [0.6, 0.6]);
  await tech.page.mouse.click(aim.x, aim.y);
  const press = await client.inbox.wait((m) => m.type === 'button' && m.down, 'the click on the person\'s monitor', 10000);
  await tech.page.keyboard.press('KeyV');
  await client.inbox.wait((m) => m.type === 'key' && m.down && m.text === 'v', 'the V key on the person\'s monitor', 10000);
  say(`person's monitor: the click at (${press.x}, ${press.y}) and the key "v" arrived from the session`);

  const saved = await sendFileSaved(tech.page, {
    work: ua.work, name: 'notes.txt', text: 'Sent from the console\n', saved: path.join(ua.home, 'Downloads', 'Velmarquin', 'notes.txt'),
  });
  const owner = statSync(saved);
  say(`person's computer: ${saved} saved, owned by ${owner.uid}:${owner.gid} (the person)`);

  await sleep(1000);
  const consoleShot = path.join(out, 'console-session.png');
  await tech.page.locator('.files').scrollIntoViewIfNeeded();
  await tech.page.screenshot({ path: consoleShot });

  const before = exits();
  await helper.press(101, { ms: 10000 });
  await until('the helper\'s end', () => exits() > before, 10000);
  await tech.page.getByText(endedText('endReason.customer_ended')).first().waitFor({ timeout: 15000 });
  say('person: End on the bar; the helper has ended and the console says the person ended the session');
  const endedShot = path.join(out, 'console-ended.png');
  await tech.page.screenshot({ path: endedShot });
  say('');
  say(`screenshots in ${out}:`);
  say(`  the console's session page with the picture and the file: ${consoleShot}`);
  say(`  the person's monitor with the helper's bar, as the console shows it: ${monitorShot}`);
  say(`  the console after the person's End: ${endedShot}`);
  say('');
  say(`--- the service's decision log ---\n${decisionLog(ua.data).trim()}`);
} catch (e) {
  console.error(`unattended road on Wayland failed: ${e.stack || e.message}`);
  if (tech) await tech.page.screenshot({ path: path.join(out, 'failed-console.png') }).catch(() => {});
  console.error(`--- decision log ---\n${decisionLog(ua.data)}`);
  status = 1;
}
if (tech) await tech.stop().catch(() => {});
if (client) await client.stop().catch(() => {});
process.exit(status);
