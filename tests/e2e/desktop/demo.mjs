// The whole road of one attended session on this machine, with the real programs on both sides:
// the fake organization server serving the technician console, the desktop app `Velmarquin` as
// the person on the display, and the console in headless chromium as the technician. The
// technician signs in and starts a new session from the Sessions page; its code is typed into
// the person's support window; the technician opens the session and the person allows it with
// the support window's Allow button; the picture shows in the console, and a click and a key
// given in the console's picture arrive at a small window of the person's display (the input
// probe, which reports what it receives). Screenshots of both sides go to the folder given.
// With a real DISPLAY everything stays up until Ctrl+C and the console's address is printed for
// the user's own browser; on a virtual display the technician ends the session (on the headless
// Wayland desktop the person, with a click on the bar's End) and the app quits.
// On a GNOME Wayland desktop (WAYLAND_DISPLAY set; VQ_WAYLAND_HEADLESS=1 for the headless one of
// scripts/lib-wayland.sh) the app's windows run on Xwayland, the probe is a full-screen Wayland
// client (vq-wayland-client) and the pictures of the person's monitor come from its screen cast
// (vq-mutter-shot); there the road also checks that the indicator bar and the screen frame are
// drawn above the Wayland window, and that the person is told there is no kill hotkey.
//
// Usage (from tests/e2e, Node with WebSocket; inside rtc/netns.sh unless DISPLAY names a display):
//   node desktop/demo.mjs <Velmarquin> <vq-input-probe> <console folder> <folder for the pictures>
//   node desktop/demo.mjs <Velmarquin> <vq-wayland-client> <console folder> <folder> <vq-mutter-shot>
import { execFileSync, spawn } from 'node:child_process';
import path from 'node:path';
import { PageSession, sleep, waitFor } from '../shell/cdp.mjs';
import { chromium } from 'playwright-core';
import { CHROMIUM_ARGS } from '../rtc/lib.mjs';
import { startOrgServer, startXvfb } from '../session/lib.mjs';
import {
  centreOf, clickOn, clickToQuit, pageShot, screenShot, screenSize, startApp, startProbeWindow, visible,
} from './road/app.mjs';
import { clickAndKeyOnProbe, createTechnician, newSession, picturesFolder, signIn, t, TECHNICIAN, waitForColours } from './road/console.mjs';
import { allowWaitsForAHeldKey, answersWhileThePointerMoves, clickAndKeyOnWaylandProbe, monitorShot, onWayland, pixelsOf, startWaylandProbe } from './road/wayland.mjs';
import { near } from '../session/lib.mjs';

const [program, probeBinary, consoleDir, outDir, shotBinary] = process.argv.slice(2);
if (!program || !probeBinary || !consoleDir || !outDir) {
  console.error('usage: node desktop/demo.mjs <Velmarquin> <vq-input-probe> <console folder> <folder>');
  process.exit(2);
}
const out = picturesFolder(consoleDir, outDir);
const wayland = onWayland();
if (wayland && !shotBinary) {
  console.error('on a Wayland desktop: node desktop/demo.mjs <Velmarquin> <vq-wayland-client> <console> <folder> <vq-mutter-shot>');
  process.exit(2);
}
const headlessWayland = wayland && process.env.VQ_WAYLAND_HEADLESS === '1';
const realDisplay = headlessWayland ? null : process.env.DISPLAY || null;
const say = (line) => console.log(line);
const { email: EMAIL, password: PASSWORD } = TECHNICIAN;
const WHITE = [0xff, 0xff, 0xff];  // the probe's window

// The share colour of the indicator bar and the screen frame.
const SHARE = [0xc2, 0x41, 0x0c];
// In a picture of the primary monitor (1280 x 800, scale 1): the bar's background near its left
// end (640 x 44, centred, 6 pixels below the top) and the frame's 4 pixels on all four sides.
// Pictures are taken (by `take`, which gives the file) until one shows both, for up to 20 s: the
// compositor may need a moment to draw them on a busy computer. Gives that picture's file.
async function checkOverlays(context, take, when) {
  const places = { bar: [[323, 9], [323, 47]], frame: [[1, 400], [1278, 400], [640, 1], [640, 798]] };
  const deadline = Date.now() + 20000;
  let file;
  for (;;) {
    file = take();
    let problem = null;
    for (const [what, points] of Object.entries(places)) {
      const seen = await pixelsOf(context, file, points);
      if (!seen.every((c) => near(c, SHARE))) {
        problem = `the ${what} is not drawn ${when} (${file}): ${JSON.stringify(seen)} at ${JSON.stringify(points)}`;
        break;
      }
    }
    if (!problem) break;
    if (Date.now() > deadline) throw new Error(problem);
    await sleep(200);
  }
  say(`person's monitor ${when}: the bar and the frame are drawn above the Wayland window (${file})`);
  return file;
}

const parts = [];
const keep = (name, stop) => parts.push([name, stop]);
// Each part gets 10 s to stop: one that hangs is named, and the rest still stop.
async function stopAll() {
  for (const [name, stop] of parts.splice(0).reverse()) {
    try {
      const stopped = await Promise.race([Promise.resolve(stop()).then(() => true), sleep(10000).then(() => false)]);
      if (!stopped) console.error(`stopping ${name}: still not stopped after 10 s`);
    } catch (e) { console.error(`stopping ${name}: ${e.message}`); }
  }
}

let status = 0;
let app = null;
let consolePage = null;
try {
  // The person's display: the one named, or a virtual one with a window manager (it keeps
  // the bar above other windows) and no compositing manager, as on many desktops.
  let display = wayland ? process.env.DISPLAY : realDisplay;
  if (!display) {
    const xvfb = await startXvfb({ width: 1280, height: 800 });
    keep('xvfb', xvfb.stop);
    display = xvfb.display;
    for (const [name, args] of [['openbox', ['--sm-disable']]]) {
      const child = spawn(name, args, { env: { ...process.env, DISPLAY: display }, stdio: 'ignore' });
      child.on('error', () => say(`${name} is missing: windows may look wrong`));
      keep(name, async () => { child.kill('SIGTERM'); });
    }
    await sleep(500);
  }
  say(wayland ? `the person's desktop: GNOME on Wayland ${process.env.WAYLAND_DISPLAY}, the app's windows on Xwayland ${display}${realDisplay ? '' : ' (headless)'}`
    : `the person's display: ${display}${realDisplay ? '' : ' (virtual)'}`);

  const server = await startOrgServer(['--console-dir', path.resolve(consoleDir)]);
  keep('server', server.stop);
  const info = await server.control('info');
  await createTechnician(server);
  say(`organization server and console: ${server.baseUrl}/`);

  // A small window on the person's display that reports the keys and clicks it receives.
  const probe = wayland ? await startWaylandProbe(probeBinary, { x: 900, y: 500, width: 340, height: 240 })
    : await startProbeWindow(probeBinary, display, '400x240+840+520');
  keep('probe', probe.stop);

  // The desktop app, as the person starts it; on Wayland in the desktop's session, whose runtime
  // folder holds the compositor's and PipeWire's sockets.
  const sessionEnv = wayland ? { XDG_RUNTIME_DIR: process.env.XDG_RUNTIME_DIR } : {};
  app = await startApp(program, { display, server, grantKey: `${info.keyId}:${info.publicKey}`, env: sessionEnv });
  keep('Velmarquin', app.stop);
  const main = await app.page('/index.html');
  keep('support window link', async () => main.close());
  await waitFor('the start screen', () => visible(main, 'start'), 30000);
  say('person: the support window shows its start screen');

  // The technician signs in to the console and starts a new session.
  // Ctrl+C is the road's to handle: it ends every part in order, the browser among them.
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS, timeout: 30000,
    handleSIGINT: false, handleSIGTERM: false, handleSIGHUP: false });
  keep('browser', () => browser.close());
  const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
  consolePage = await context.newPage();
  const pageErrors = [];
  consolePage.on('pageerror', (e) => pageErrors.push(e.message));
  consolePage.on('dialog', (d) => void d.accept());
  await signIn(consolePage, server.baseUrl, EMAIL, PASSWORD);
  const { shown, code } = await newSession(consolePage);
  const codeShot = path.join(out, 'console-code.png');
  await consolePage.screenshot({ path: codeShot });
  say(`technician: signed in, new session, the code panel shows ${shown}`);

  // The person clicks Get help and types the code the technician reads out.
  await clickOn(main, '#get-help');
  await waitFor('the code screen', () => visible(main, 'enter-code'), 15000);
  await clickOn(main, '#code-input');
  await main.send('Input.insertText', { text: code });
  await clickOn(main, '#code-submit');
  await waitFor('the session screen', () => visible(main, 'session'), 30000)
    .catch(async (e) => { throw new Error(`${e.message}; the page shows: ${await main.eval('document.body.innerText')}`); });
  say('person: code typed, connected; waiting for the technician');

  // The technician opens the session from its row; the page asks the person to join.
  const row = consolePage.locator('table.sessions tbody tr').first();
  await row.getByRole('button', { name: t('sessions.open') }).click();
  await consolePage.waitForURL(/\/sessions\/[^/]+$/, { timeout: 15000 });
  say('technician: session opened');

  await waitFor('the request card', () => main.eval(`!!document.querySelector('#requests .request')`), 30000);
  const request = await pageShot(main, path.join(out, 'support-request.png'));
  await clickOn(main, '#requests .request input[value=control]');
  await clickOn(main, '#requests .request .request-allow');
  say('person: Allow clicked (seeing and control)');

  // The picture: the person's screen, with the probe's white window where it is.
  const screen = wayland ? probe.screen : screenSize(display);
  const box = probe.where();
  const middle = [(box.x + box.width / 2) / screen.width, (box.y + box.height / 2) / screen.height];
  const ms = await waitForColours((fn, arg) => consolePage.evaluate(fn, arg), [middle], WHITE, 45000);
  const size = await consolePage.evaluate(() => { const v = document.querySelector('.screen video'); return `${v.videoWidth}x${v.videoHeight}`; });
  say(`technician: the picture (${size}) shows the person's screen, ${ms} ms after it was awaited`);

  // Both sides show the same check code for the technician.
  const ours = await consolePage.locator('.check-code [data-code]').getAttribute('data-code', { timeout: 10000 });
  const theirs = await waitFor('the check code on the support window', async () => {
    const m = /Check code (\d{3}) ?(\d{3})/.exec(await main.eval('document.body.innerText'));
    return m && m[1] + m[2];
  }, 10000);
  if (ours !== theirs) throw new Error(`the check codes differ: console ${ours}, support window ${theirs}`);
  say(`both sides: check code ${ours.slice(0, 3)} ${ours.slice(3)}`);

  // On Wayland: what the person sees now, the support window above the Wayland window and the
  // bar and frame above both; the person is told that there is no kill hotkey here.
  let allowedShot = null;
  if (wayland) {
    allowedShot = await checkOverlays(context, () => monitorShot(shotBinary, path.join(out, 'screen-allowed.png')),
      'with the support window in front');
    const line = await main.eval(`(() => { const e = document.getElementById('hotkey-line'); return e && !e.hidden ? { text: e.textContent, warn: e.classList.contains('warn') } : null; })()`);
    if (!line || !line.warn) throw new Error(`the support window offers a kill hotkey on Wayland: ${JSON.stringify(line)}`);
    say(`person: the support window says "${line.text}"`);
  }

  // A click on the probe's window in the picture, then a key.
  const { press, key } = wayland ? await clickAndKeyOnWaylandProbe(consolePage, probe, middle)
    : await clickAndKeyOnProbe(consolePage, probe, middle);
  await probe.inbox.wait((m) => m.type === 'key' && !m.down && m.keycode === key.keycode, 'the V key released', 5000);
  say(`person's screen: the click at (${press.x}, ${press.y}) and the key "v" arrived from the session`);
  if (wayland) {
    // The technician's presses may land on the support window here: its Allow waits until the
    // technician's input has been still for a moment.
    const technician = await main.eval(`window.vqShell.invoke('get_view', {}).then((v) => v.participants[0]?.id ?? null)`);
    const { refused, took } = await answersWhileThePointerMoves(consolePage, main, probe, middle, technician);
    say(`support window: Allow and the person's chat line taken while the technician moved the pointer without pause (${took.join(', ')} ms each), Allow refused right after their click ("${refused}") and taken once they stopped`);
    await allowWaitsForAHeldKey(consolePage, main, probe, technician);
    say('support window: Allow refused while the technician held a key still, taken once they let go');
  }

  await sleep(realDisplay ? 800 : 1500);
  const support = await pageShot(main, path.join(out, 'support-window.png'));
  let indicator = null;
  let barEnd = null;  // the middle of the bar's End in the bar window
  const bar = (await app.pages()).find((p) => new URL(p.url).pathname === '/indicator.html');
  if (bar) {
    const barPage = await PageSession.open(bar.webSocketDebuggerUrl);
    indicator = await pageShot(barPage, path.join(out, 'indicator.png'));
    barEnd = await centreOf(barPage, '#end', 5000).catch(() => null);
    barPage.close();
  }
  const sessionShot = path.join(out, 'console-session.png');
  await consolePage.screenshot({ path: sessionShot });
  // The click gave the full-screen Wayland window the focus: the bar and the frame stay above it.
  const displayShot = wayland
    ? await checkOverlays(context, () => monitorShot(shotBinary, path.join(out, 'screen.png')), 'with the Wayland window focused')
    : screenShot(display, path.join(out, 'screen.png'));
  // On a real display the probe's blank window has done its part.
  if (realDisplay) await probe.stop();
  if (pageErrors.length) throw new Error(`the console's page failed: ${pageErrors.join('; ')}`);

  say('');
  say(`the console's code panel: ${codeShot}`);
  say(`the console's session page with the picture: ${sessionShot}`);
  say(`the support window asking: ${request}`);
  say(`the support window in the session: ${support}`);
  say(indicator ? `the indicator bar: ${indicator}` : 'the indicator bar: no indicator window was open');
  if (allowedShot) say(`the person's monitor after Allow: ${allowedShot}`);
  say(`the person's whole display: ${displayShot}`);

  if (realDisplay) {
    say('');
    say(`The session runs on ${realDisplay}: the support window is yours to use (chat, end, report).`);
    say(`The console is at ${server.baseUrl}/ for your own browser on this machine:`);
    say(`  sign in as ${EMAIL} with the password ${PASSWORD};`);
    say('  Sessions lists the running session: Open joins it (the person is asked again).');
    say('Press Ctrl+C to end everything.');
    await new Promise((resolve) => {
      process.once('SIGINT', resolve);
      process.once('SIGTERM', resolve);
      app.exited.then(resolve);
    });
  } else {
    if (wayland) {
      // The person ends it with their own pointer on the bar's End, through the compositor,
      // while the Wayland window has the focus (the bar: 640 x 44 centred 6 pixels below the top).
      if (!barEnd) throw new Error('the indicator bar has no End button');
      const at = [Math.round(320 + barEnd.x), Math.round(6 + barEnd.y)];
      execFileSync(path.join(path.dirname(shotBinary), 'vq-mutter-click'), at.map(String), { stdio: ['ignore', 'ignore', 'pipe'], timeout: 10000 });
      await consolePage.getByText(t('view.ended', { reason: t('endReason.customer_ended') })).first().waitFor({ timeout: 15000 });
      await waitFor('the ended screen', () => visible(main, 'ended'), 15000);
      say(`person: the bar's End clicked at (${at.join(', ')}); the session ended for both sides`);
    } else {
      // The technician ends the session; the person's window says so and is closed.
      await consolePage.getByRole('button', { name: t('view.end') }).click();
      await consolePage.getByText(t('view.ended', { reason: t('endReason.technician_ended') })).first().waitFor({ timeout: 15000 });
      await waitFor('the ended screen', () => visible(main, 'ended'), 15000);
    }
    say(`the support window after the end: ${await pageShot(main, path.join(out, 'support-ended.png'))}`);
    say(`the console after the end: ${await consolePage.screenshot({ path: path.join(out, 'console-ended.png') }).then(() => path.join(out, 'console-ended.png'))}`);
    const exit = await clickToQuit(app, main, '#ended-close');
    if (!exit || exit.code !== 0) {
      console.error(`Velmarquin did not end cleanly: ${exit ? JSON.stringify(exit) : 'still running after 5 s'}`);
      status = 1;
    }
  }
} catch (e) {
  console.error(`demo failed: ${e.stack || e.message}`);
  if (consolePage) {
    await consolePage.screenshot({ path: path.join(out, 'failed-console.png') }).catch(() => {});
    console.error(`--- the console's page ---\n${(await consolePage.locator('body').innerText().catch(() => '')).slice(0, 1500)}`);
  }
  status = 1;
}
if (status !== 0 && app) console.error(`--- Velmarquin ---\n${app.log().split('\n').slice(-25).join('\n')}`);
await stopAll();
process.exit(status);
