// One attended session on a Wayland desktop whose screen this system cannot share (weston; the
// step starts it with scripts/lib-wayland.sh and exports its session's variables): the fake
// organization server serving the console, the desktop app `Velmarquin` as the person (its
// windows on weston's Xwayland), the console in headless chromium as the technician. The code is
// typed and the person allows the technician in; nothing may claim that the screen is shared:
//   - the support window says why it is not shared and what the person can do, from the start
//     and after Allow, and lists the technician as connected, not as seeing the screen;
//   - no indicator bar opens;
//   - the console says that the computer cannot share its screen and why, and shows no picture.
// The technician ends the session; the app quits. Pictures of both sides go to the folder given.
//
// Usage (from tests/e2e, root, inside rtc/netns.sh with weston's variables set):
//   node desktop/weston.mjs <Velmarquin> <console folder> <folder for the pictures>
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { sleep, waitFor } from '../shell/cdp.mjs';
import { CHROMIUM_ARGS } from '../rtc/lib.mjs';
import { startOrgServer } from '../session/lib.mjs';
import { clickOn, clickToQuit, pageShot, startApp, visible } from './road/app.mjs';
import { createTechnician, newSession, picturesFolder, signIn, t, TECHNICIAN } from './road/console.mjs';

const [program, consoleDir, outDir] = process.argv.slice(2);
if (!program || !consoleDir || !outDir || !process.env.WAYLAND_DISPLAY || !process.env.DISPLAY) {
  console.error('usage (on weston): node desktop/weston.mjs <Velmarquin> <console folder> <folder>');
  process.exit(2);
}
const out = picturesFolder(consoleDir, outDir);
const say = (line) => console.log(line);
const { email: EMAIL, password: PASSWORD } = TECHNICIAN;

// The support window's texts, as the page has them.
const webDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../web');
const source = readFileSync(path.join(webDir, 'strings.js'), 'utf8');
const { strings } = await import(`data:text/javascript;base64,${Buffer.from(source).toString('base64')}`);
const failure = strings.shareFailure;
const PERSON_SAYS = [failure.heading, failure.unsupportedDesktop('weston'), failure.todo.unsupportedDesktop, failure.safe];
const TECHNICIAN_SEES = t('view.cannotShare.unsupportedDesktop', { desktop: 'weston', said: '' });

const parts = [];
const keep = (name, stop) => parts.push([name, stop]);
async function stopAll() {
  for (const [name, stop] of parts.splice(0).reverse()) {
    try { await stop(); } catch (e) { console.error(`stopping ${name}: ${e.message}`); }
  }
}

const started = Date.now();
let status = 0;
let app = null;
let consolePage = null;
try {
  say(`the person's desktop: weston on Wayland ${process.env.WAYLAND_DISPLAY}, the app's windows on Xwayland ${process.env.DISPLAY} (headless)`);
  const server = await startOrgServer(['--console-dir', path.resolve(consoleDir)]);
  keep('server', server.stop);
  const info = await server.control('info');
  await createTechnician(server);

  app = await startApp(program, { display: process.env.DISPLAY, server, grantKey: `${info.keyId}:${info.publicKey}`,
    env: { XDG_RUNTIME_DIR: process.env.XDG_RUNTIME_DIR } });
  keep('Velmarquin', app.stop);
  const main = await app.page('/index.html');
  keep('support window link', async () => main.close());
  await waitFor('the start screen', () => visible(main, 'start'), 30000);

  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS, timeout: 30000 });
  keep('browser', () => browser.close());
  const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
  consolePage = await context.newPage();
  const pageErrors = [];
  consolePage.on('pageerror', (e) => pageErrors.push(e.message));
  consolePage.on('dialog', (d) => void d.accept());
  await signIn(consolePage, server.baseUrl, EMAIL, PASSWORD);
  const { code } = await newSession(consolePage);

  await clickOn(main, '#get-help');
  await waitFor('the code screen', () => visible(main, 'enter-code'), 15000);
  await clickOn(main, '#code-input');
  await main.send('Input.insertText', { text: code });
  await clickOn(main, '#code-submit');
  await waitFor('the session screen', () => visible(main, 'session'), 30000);
  const text = () => main.eval(`document.getElementById('session').innerText.replace(/\\s+/g, ' ')`);
  const says = async (what) => {
    const seen = await text();
    const missing = what.filter((x) => !seen.includes(x));
    if (missing.length) throw new Error(`the support window does not say ${JSON.stringify(missing)}: ${seen}`);
  };
  await waitFor('the reason on the support window', () => visible(main, 'share-failure'), 10000);
  await says(PERSON_SAYS);
  say('person: connected; the support window says the screen is not shared, why, and what to do');

  const row = consolePage.locator('table.sessions tbody tr').first();
  await row.getByRole('button', { name: t('sessions.open') }).click();
  await consolePage.waitForURL(/\/sessions\/[^/]+$/, { timeout: 15000 });
  await waitFor('the request card', () => main.eval(`!!document.querySelector('#requests .request')`), 30000);
  await clickOn(main, '#requests .request input[value=control]');
  await clickOn(main, '#requests .request .request-allow');
  say('person: Allow clicked (seeing and control)');

  // Both sides, in their own words.
  await consolePage.getByText(TECHNICIAN_SEES).first().waitFor({ timeout: 20000 });
  say(`technician: "${TECHNICIAN_SEES}"`);
  await waitFor('the technician listed as connected', () => main.eval(`!!document.querySelector('#people-list .person-state')`), 10000);
  await says([...PERSON_SAYS, failure.connected]);
  const seen = await text();
  for (const claim of [strings.participants.canView, strings.participants.canControl]) {
    if (seen.includes(claim)) throw new Error(`the support window claims "${claim}": ${seen}`);
  }
  const bar = (await app.pages()).find((p) => new URL(p.url).pathname === '/indicator.html');
  if (bar) throw new Error('an indicator bar opened though nothing is shared');
  const shown = await consolePage.evaluate(() => { const v = document.querySelector('.screen video'); return !!v && !v.hidden && v.videoWidth > 0; });
  if (shown) throw new Error('the console shows a picture');
  say(`person: "${failure.connected}"; no indicator bar`);

  await sleep(300);
  const support = await pageShot(main, path.join(out, 'support-window.png'));
  const sessionShot = path.join(out, 'console-session.png');
  await consolePage.screenshot({ path: sessionShot });
  if (pageErrors.length) throw new Error(`the console's page failed: ${pageErrors.join('; ')}`);

  await consolePage.getByRole('button', { name: t('view.end') }).click();
  await consolePage.getByText(t('view.ended', { reason: t('endReason.technician_ended') })).first().waitFor({ timeout: 15000 });
  await waitFor('the ended screen', () => visible(main, 'ended'), 15000);
  const exit = await clickToQuit(app, main, '#ended-close');
  if (!exit || exit.code !== 0) throw new Error(`Velmarquin did not end cleanly: ${exit ? JSON.stringify(exit) : 'still running after 5 s'}`);
  say(`the session ended; the app quit (${Math.round((Date.now() - started) / 1000)} s)`);
  say(`the support window: ${support}`);
  say(`the console's session page: ${sessionShot}`);
} catch (e) {
  console.error(`weston road failed: ${e.stack || e.message}`);
  if (consolePage) {
    await consolePage.screenshot({ path: path.join(out, 'failed-console.png') }).catch(() => {});
    console.error(`--- the console's page ---\n${(await consolePage.locator('body').innerText().catch(() => '')).slice(0, 1500)}`);
  }
  status = 1;
}
if (status !== 0 && app) console.error(`--- Velmarquin ---\n${app.log().split('\n').slice(-25).join('\n')}`);
await stopAll();
process.exit(status);
