// One attended session with the real desktop app, as the person sees it: the fake organization
// server, `Velmarquin` on the display, the session code typed into its support window, a
// technician's viewer asking to join, and the person's consent given with the page's own Allow
// button. Then screenshots of the support window, the indicator bar, the whole display and the
// viewer's picture. With a real DISPLAY everything stays up for a person to use until Ctrl+C;
// on a virtual display it ends the session from the page and quits.
//
// Usage (from tests/e2e, inside rtc/netns.sh, Node with WebSocket):
//   node desktop/demo.mjs <Velmarquin> <folder for the pictures>
import { spawn, execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { CHROMIUM_ARGS } from '../rtc/lib.mjs';
import { freePort, listPages, PageSession, sleep, waitFor } from '../shell/cdp.mjs';
import { openViewer, startOrgServer, startViewerHost, startXvfb } from '../session/lib.mjs';

const [program, outDir] = process.argv.slice(2);
if (!program || !outDir) {
  console.error('usage: node desktop/demo.mjs <Velmarquin> <folder>');
  process.exit(2);
}
const out = path.resolve(outDir);
mkdirSync(out, { recursive: true });
const realDisplay = process.env.DISPLAY || null;
const say = (line) => console.log(line);

const parts = [];
const keep = (name, stop) => parts.push([name, stop]);
async function stopAll() {
  for (const [name, stop] of parts.splice(0).reverse()) {
    try { await stop(); } catch (e) { console.error(`stopping ${name}: ${e.message}`); }
  }
}

// A mouse click at the middle of an element of the page, as a person would click it.
async function clickOn(page, selector) {
  const box = await waitFor(`${selector} on the page`, () => page.eval(`(() => {
    const e = document.querySelector(${JSON.stringify(selector)});
    if (!e || e.disabled || e.getClientRects().length === 0) return null;
    e.scrollIntoView({ block: 'center' });
    const r = e.getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
  })()`), 30000);
  for (const type of ['mouseMoved', 'mousePressed', 'mouseReleased']) {
    await page.send('Input.dispatchMouseEvent', { type, x: box.x, y: box.y, button: 'left', clickCount: type === 'mouseMoved' ? 0 : 1 });
  }
}

async function pageShot(page, file) {
  const { data } = await page.send('Page.captureScreenshot', { format: 'png' });
  writeFileSync(file, Buffer.from(data, 'base64'));
  return file;
}

function screenShot(display, file) {
  execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'x11grab', '-i', display, '-frames:v', '1', file]);
  return file;
}

const visible = (page, id) => page.eval(`(() => { const e = document.getElementById('${id}'); return !!e && !e.hidden; })()`);

let status = 0;
try {
  // The display: the one named, or a virtual one with a window manager and a compositor.
  let display = realDisplay;
  if (!display) {
    const xvfb = await startXvfb({ width: 1280, height: 800 });
    keep('xvfb', xvfb.stop);
    display = xvfb.display;
    // A window manager keeps the bar above other windows; a compositor blends the translucent
    // screen frame, which would otherwise hide the whole screen behind black.
    for (const [name, args] of [['openbox', ['--sm-disable']], ['xcompmgr', []]]) {
      const child = spawn(name, args, { env: { ...process.env, DISPLAY: display }, stdio: 'ignore' });
      child.on('error', () => say(`${name} is missing: windows may look wrong`));
      keep(name, async () => { child.kill('SIGTERM'); });
    }
    await sleep(500);
  }
  say(`display ${display}${realDisplay ? '' : ' (virtual)'}`);

  const server = await startOrgServer();
  keep('server', server.stop);
  const info = await server.control('info');
  const code = String(1_000_000_000 + Math.floor(Math.random() * 8_999_999_999)).slice(0, 10);
  const session = await server.control('session', { code });
  say(`organization server ${server.baseUrl}; session code ${code}`);

  // The desktop app, as the person starts it.
  const home = mkdtempSync(path.join(tmpdir(), 'vq-demo-'));
  keep('home', async () => rmSync(home, { recursive: true, force: true }));
  const runtime = path.join(home, 'runtime');
  mkdirSync(runtime, { mode: 0o700 });
  const debugPort = await freePort();
  const env = {
    ...process.env,
    DISPLAY: display,
    HOME: home,
    XDG_RUNTIME_DIR: runtime,
    QT_QPA_PLATFORM: 'xcb',
    VQ_API_URL: server.baseUrl,
    VQ_SIGNAL_URL: server.signalUrl,
    VQ_GRANT_KEY: `${info.keyId}:${info.publicKey}`,
    QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${debugPort}`,
  };
  // Chromium's sandbox cannot run as root; the demo runs as root for its network namespace.
  if (process.getuid && process.getuid() === 0) env.QTWEBENGINE_CHROMIUM_FLAGS = '--no-sandbox';
  const app = spawn(program, [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let appLog = '';
  app.stderr.on('data', (d) => { appLog = (appLog + d).slice(-8000); });
  const appExit = new Promise((resolve) => app.once('exit', (c, s) => resolve({ code: c, signal: s })));
  keep('Velmarquin', async () => {
    if (app.exitCode !== null || app.signalCode !== null) return;
    app.kill('SIGTERM');
    if (!(await Promise.race([appExit, sleep(5000).then(() => null)]))) app.kill('SIGKILL');
  });

  const target = await waitFor('the support window', async () => {
    try { return (await listPages(debugPort)).find((t) => new URL(t.url).pathname === '/index.html'); } catch { return null; }
  }, 60000);
  const main = await PageSession.open(target.webSocketDebuggerUrl);
  keep('support window link', async () => main.close());
  await waitFor('the start screen', () => visible(main, 'start'), 30000);
  say('support window: start screen');

  // Get help, then the code typed into the code box and Connect.
  await clickOn(main, '#get-help');
  await waitFor('the code screen', () => visible(main, 'enter-code'), 15000);
  await clickOn(main, '#code-input');
  await main.send('Input.insertText', { text: code });
  await clickOn(main, '#code-submit');
  say('support window: code typed and sent');
  await waitFor('the session screen', () => visible(main, 'session'), 30000)
    .catch(async (e) => { throw new Error(`${e.message}; the page shows: ${await main.eval('document.body.innerText')}`); });
  say('support window: connected, waiting for the technician');

  // The technician's viewer joins and asks.
  const host = await startViewerHost();
  keep('viewer host', host.stop);
  // On a real display the viewer is a window there. Inside the network namespace chromium finds
  // the X server only by its socket file, so a local display is named by that ("unix:0").
  const browserEnv = { ...process.env };
  if (realDisplay && realDisplay.startsWith(':')) browserEnv.DISPLAY = `unix${realDisplay}`;
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: !realDisplay, args: CHROMIUM_ARGS,
    env: browserEnv, timeout: 30000 });
  keep('browser', () => browser.close());
  const technician = await server.control('technician', { sessionId: session.sessionId, displayName: 'Tess Technician' });
  // On a real display a smaller viewer window leaves the support window in sight.
  const viewer = await openViewer(browser, host, 'technician', realDisplay ? { viewport: { width: 800, height: 500 } } : {});
  await viewer.start({ signalUrl: server.signalUrl, sessionId: session.sessionId, token: technician.token, commitment: 'right' });
  await viewer.inbox.wait((m) => m.type === 'authenticated', 'the technician authenticated', 15000);
  say('technician: joined and asks to see the screen');

  // The person reads the request and allows seeing and control with the page's Allow button.
  await waitFor('the request card', () => main.eval(`!!document.querySelector('#requests .request')`), 30000);
  const request = await pageShot(main, path.join(out, 'support-request.png'));
  await clickOn(main, '#requests .request input[value=control]');
  await clickOn(main, '#requests .request .request-allow');
  say('support window: Allow clicked');

  const frame = await viewer.inbox.wait((m) => m.type === 'frame', 'the first frame of the picture', 45000);
  await sleep(realDisplay ? 1500 : 2500);
  const check = await viewer.inbox.wait((m) => m.type === 'check', 'the check code', 5000).catch(() => null);
  await main.eval(`document.getElementById('screens').scrollTop = 0; true`);
  await sleep(200);
  const support = await pageShot(main, path.join(out, 'support-window.png'));
  let indicator = null;
  const bar = (await listPages(debugPort)).find((t) => new URL(t.url).pathname === '/indicator.html');
  if (bar) {
    const barPage = await PageSession.open(bar.webSocketDebuggerUrl);
    indicator = await pageShot(barPage, path.join(out, 'indicator.png'));
    barPage.close();
  }
  const screen = screenShot(display, path.join(out, 'screen.png'));
  const picture = path.join(out, 'viewer.png');
  await viewer.page.screenshot({ path: picture });

  say('');
  say(`the technician's picture (${frame.width}x${frame.height} video): ${picture}`);
  say(`the support window asking: ${request}`);
  say(`the support window in the session: ${support}`);
  say(indicator ? `the indicator bar: ${indicator}` : 'the indicator bar: no indicator window was open');
  say(`the whole display: ${screen}`);
  say(`check code on the technician's page: ${check ? check.code ?? 'none' : 'not reported'}`);

  if (realDisplay) {
    say('');
    say(`The session runs on ${realDisplay}: the support window is yours to use (chat, end, report).`);
    say('The technician\'s viewer is the chromium window showing this screen; it runs inside the');
    say('private network namespace of this job, so it is opened here and not by address.');
    say('Press Ctrl+C to end everything.');
    await new Promise((resolve) => {
      process.once('SIGINT', resolve);
      process.once('SIGTERM', resolve);
      appExit.then(resolve);
    });
  } else {
    // The person ends the session from the page, then closes the window.
    await clickOn(main, '#end-button');
    await waitFor('the ended screen', () => visible(main, 'ended'), 15000);
    say(`the support window after End session: ${await pageShot(main, path.join(out, 'support-ended.png'))}`);
    await clickOn(main, '#ended-close');
    const exit = await Promise.race([appExit, sleep(5000).then(() => null)]);
    if (!exit || exit.code !== 0) {
      console.error(`Velmarquin did not end cleanly: ${exit ? JSON.stringify(exit) : 'still running after 5 s'}`);
      status = 1;
    }
  }
  if (status !== 0) console.error(appLog.split('\n').slice(-20).join('\n'));
} catch (e) {
  console.error(`demo failed: ${e.message}`);
  status = 1;
} finally {
  await stopAll();
}
process.exit(status);
