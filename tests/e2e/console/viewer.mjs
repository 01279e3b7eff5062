// The console's session viewer end to end: a technician signs in to the built console in
// headless chromium and opens a session the fake organization server made for the sharing
// program (vq-share) on a virtual X display.
// Usage (root, from tests/e2e): rtc/netns.sh node console/viewer.mjs <vq-share> <vq-xpaint> <vq-input-probe>
//
//   check     the page and the computer show the same check code
//   picture   the picture shows the painter's pattern (filled layout, its session panel taking
//             the focus and closing on Escape, then the page layout); screenshots of each go to
//             out/screenshots/console/viewer/
//   input     a click, a move and a key on the picture arrive on the person's X server where
//             they were aimed (the input probe reports them as injected)
//   keyboard  axe over the live page and filled layouts; the focus kept across their swap; Tab reaches the picture without taking
//             control and goes on past it, Enter takes control, Ctrl+Alt+Shift+Q gives it back
//   wrong     a second technician whose commitment is altered on its way: refused, no picture,
//             no checked code
//   end       the first technician ends the session: the page says why, the computer ends
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import {
  PATTERN, assert, near, repoRoot, sleep, startOrgServer, startPainter, startProbe, startXvfb, launchBrowser,
} from '../session/lib.mjs';
import { consoleDir, loadCatalog } from './lib.mjs';
import { openSession } from './computer.mjs';
import { startRun } from './harness.mjs';
import { aimScript, sampleVideo, signIn, waitForPattern } from './technician.mjs';
import { axeViolations } from '../a11y/axe.mjs';

const [share, xpaint, probeBinary] = process.argv.slice(2);
if (!share || !xpaint || !probeBinary) {
  console.error('usage: node console/viewer.mjs <vq-share> <vq-xpaint> <vq-input-probe>');
  process.exit(2);
}

const shots = path.join(repoRoot, 'out', 'screenshots', 'console', 'viewer');
mkdirSync(shots, { recursive: true });
const PASSWORD = 'correct horse battery staple';
const catalog = await loadCatalog();
const t = (key, vars) => catalog.catalogText(key, vars);

let computer = null;
let mainPage = null;
const pageLog = [];

async function diagnostics() {
  const out = [];
  if (computer) out.push(`--- computer (events) ---\n${computer.inbox.log.slice(-15).map((m) => JSON.stringify(m)).join('\n')}`,
    `--- computer (other output) ---\n${computer.tail.text()}`);
  out.push(`--- pages ---\n${pageLog.slice(-20).join('\n')}`);
  if (mainPage && !mainPage.isClosed()) out.push(`--- the page's text ---\n${(await mainPage.locator('body').innerText().catch(() => '')).slice(0, 2000)}`);
  return out.join('\n');
}

const { keep, step, failure, finish } = startRun({ name: 'viewer', limitMs: 170_000, shots, diagnostics, page: () => mainPage });

// The pixel a position of 0..65535 lands on, as the computer maps it.
const pixel = (v, size) => Math.floor((v * (size - 1) + 32767) / 65535);

async function technicianPage(browser, base, email, name) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  page.on('pageerror', (e) => pageLog.push(`${name} page error: ${e.message}`));
  page.on('console', (m) => { if (m.type() === 'error') pageLog.push(`${name} console: ${m.text()}`); });
  page.on('dialog', (d) => void d.accept());
  await signIn(page, base, email, PASSWORD);
  return { context, page };
}

// The second technician's name hides characters and is far too long: pages show it cleaned and capped.
const BO = 'Bo\u200B Wrong\u202E ' + 'Z'.repeat(300);
const BO_SHOWN = 'Bo Wrong ' + 'Z'.repeat(54) + '\u2026';

try {
  const xvfb = keep('xvfb', await startXvfb({ width: 1280, height: 720 }));
  const painter = keep('painter', await startPainter(xpaint, xvfb.display));
  await painter.pattern();
  const server = keep('server', await startOrgServer(['--console-dir', path.join(consoleDir, 'dist')]));
  const base = server.baseUrl;
  await server.control('account', { email: 'ada@example.com', password: PASSWORD, displayName: 'Ada Lovelace', organizationName: 'Acme Support' });
  await server.control('account', { email: 'bo@example.com', password: PASSWORD, displayName: BO, organizationName: 'Acme Support' });
  const opened = await openSession(server, { share, display: xvfb.display, keep });
  const { id } = opened;
  computer = opened.computer;

  const browser = await launchBrowser();
  keep('browser', { stop: () => browser.close() });
  const ada = await technicianPage(browser, base, 'ada@example.com', 'Ada');
  const page = ada.page;
  mainPage = page;

  await step('check', async () => {
    await page.goto(`${base}/sessions/${id}`);
    const shown = page.locator('.check-code [data-code]');
    await shown.waitFor({ timeout: 30000 });
    const ours = await shown.getAttribute('data-code');
    const theirs = await computer.inbox.wait((m) => m.type === 'checkCode' && m.committed === true, 'the computer\'s checked code', 10000);
    assert(String(theirs.code).replace(/\s/g, '') === ours, `the codes differ: page ${ours}, computer ${JSON.stringify(theirs)}`);
    const text = (await shown.textContent()) ?? '';
    assert(text === t('view.checkCode', { code: `${ours.slice(0, 3)} ${ours.slice(3)}` }), `the code's text: "${text}"`);
    return `page and computer show ${ours}`;
  });

  await step('picture', async () => {
    const ms = await waitForPattern(page);
    await page.locator('.viewer-shell').waitFor({ timeout: 5000 });
    await page.getByRole('toolbar', { name: t('viewer.toolbar') }).waitFor();
    await sleep(300);
    await page.screenshot({ path: path.join(shots, 'filled.png') });
    await page.getByRole('button', { name: t('viewer.session'), exact: true }).click();
    await page.getByRole('button', { name: t('viewer.closeSession') }).waitFor();
    assert(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')) === t('viewer.closeSession'), 'the open panel has the focus');
    await page.screenshot({ path: path.join(shots, 'filled-session-panel.png') });
    await page.keyboard.press('Escape');
    await page.getByRole('button', { name: t('viewer.closeSession') }).waitFor({ state: 'hidden' });
    await page.getByRole('button', { name: t('viewer.normal') }).click();
    await page.locator('.viewer-page .screen').waitFor({ timeout: 5000 });
    await waitForPattern(page, 5000);
    await sleep(300);
    await page.screenshot({ path: path.join(shots, 'page.png'), fullPage: true });
    // one quadrant repainted shows through
    await painter.fill(0, 0, painter.width / 2, painter.height / 2, 'ffff00');
    const started = Date.now();
    let seen = false;
    while (!seen && Date.now() - started < 5000) {
      const s = await page.evaluate(sampleVideo, { points: [PATTERN[0].at] });
      seen = !!s && near(s[0], [255, 255, 0]);
      if (!seen) await sleep(100);
    }
    assert(seen, 'a repainted quadrant shows in the picture');
    return `the pattern after ${ms} ms in the filled layout, again in the page layout; a repaint seen`;
  });

  await step('input', async () => {
    const probe = keep('probe', await startProbe(probeBinary, xvfb.display));
    const screen = page.getByRole('application', { name: t('view.screen') });
    await screen.waitFor({ timeout: 10000 });
    const W = probe.width, H = probe.height;
    const within = (a, b) => Math.abs(a - b) <= 1;

    const first = await page.evaluate(aimScript, [0.25, 0.75]);
    await page.mouse.click(first.x, first.y);
    const press = await probe.inbox.wait((m) => m.type === 'button' && m.down, 'the click pressed on the computer', 8000);
    await probe.inbox.wait((m) => m.type === 'button' && !m.down, 'the click released on the computer', 5000);
    assert(press.injected && press.button === 1, `an injected left press: ${JSON.stringify(press)}`);
    assert(within(press.x, pixel(first.px, W)) && within(press.y, pixel(first.py, H)),
      `pressed at (${press.x}, ${press.y}), aimed at (${pixel(first.px, W)}, ${pixel(first.py, H)})`);
    assert(await screen.evaluate((el) => el.classList.contains('capturing')), 'the screen captures after the click');

    const second = await page.evaluate(aimScript, [0.6, 0.3]);
    await page.mouse.move(second.x, second.y, { steps: 4 });
    const moved = await probe.inbox.wait((m) => m.type === 'motion' && within(m.x, pixel(second.px, W)) && within(m.y, pixel(second.py, H)),
      `a motion to (${pixel(second.px, W)}, ${pixel(second.py, H)})`, 5000);
    assert(moved.injected, 'the motion came from the injector');

    await page.keyboard.press('KeyA');
    const key = await probe.inbox.wait((m) => m.type === 'key' && m.down && m.text === 'a', 'the A key on the computer', 5000);
    await probe.inbox.wait((m) => m.type === 'key' && !m.down && m.keycode === key.keycode, 'the A key released', 5000);
    await page.keyboard.press('Control+Alt+Shift+KeyQ');
    await page.waitForFunction(() => !document.querySelector('.screen')?.classList.contains('capturing'), null, { timeout: 3000 });
    await probe.stop();
    return `click at (${press.x}, ${press.y}), move to (${moved.x}, ${moved.y}), key "a" arrived injected; Ctrl+Alt+Shift+Q ended control`;
  });

  await step('keyboard', async () => {
    const failing = [];
    failing.push(...(await axeViolations(page, 'live viewer, page layout')).failing);
    // The layouts swap under the focus (by keyboard): it stays on the page, on the new layout's
    // first place, never the page itself.
    const focusNow = () => page.evaluate(() => {
      const e = document.activeElement;
      if (!e || e === document.body) return 'body';
      const first = document.querySelector('.viewer-toolbar button:not(:disabled)');
      return e === first ? 'the toolbar\'s first control' : `${e.tagName.toLowerCase()}${e.closest('.viewer-page') ? ' in the page layout' : ''}`;
    });
    await page.getByRole('button', { name: t('viewer.fill') }).focus();
    await page.keyboard.press('Enter');
    await page.getByRole('toolbar', { name: t('viewer.toolbar') }).waitFor();
    const inFilled = await focusNow();
    failing.push(...(await axeViolations(page, 'live viewer, filled layout')).failing);
    await page.getByRole('button', { name: t('viewer.normal') }).focus();
    await page.keyboard.press('Enter');
    await page.locator('.viewer-page .screen').waitFor({ timeout: 5000 });
    const inPage = await focusNow();
    assert(inFilled === 'the toolbar\'s first control' && inPage === 'h1 in the page layout', `the focus after the swaps: ${inFilled}, then ${inPage}`);
    assert(failing.length === 0, failing.join('\n  '));

    const state = () => page.evaluate(() => {
      const screen = document.querySelector('.screen');
      return { onScreen: document.activeElement === screen, capturing: screen.classList.contains('capturing') };
    });
    // Walking the page: the picture gets the focus only, and the next Tab goes on past it.
    await page.getByRole('button', { name: t('viewer.fill') }).focus();
    await page.keyboard.press('Tab');
    let s = await state();
    assert(s.onScreen && !s.capturing, `Tab to the picture: ${JSON.stringify(s)}`);
    await page.keyboard.press('Tab');
    s = await state();
    assert(!s.onScreen && !s.capturing, `Tab past the picture: ${JSON.stringify(s)}`);
    // Back, then Enter: control, until Ctrl+Alt+Shift+Q gives it back with the focus kept.
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelector('.screen')?.classList.contains('capturing'), null, { timeout: 3000 });
    await page.keyboard.press('Control+Alt+Shift+KeyQ');
    await page.waitForFunction(() => !document.querySelector('.screen')?.classList.contains('capturing'), null, { timeout: 3000 });
    s = await state();
    assert(s.onScreen, `after Ctrl+Alt+Shift+Q: ${JSON.stringify(s)}`);
    await page.keyboard.press('Tab');
    assert(!(await state()).onScreen, 'Tab after giving control back');
    return 'no serious axe findings in either layout; Tab passes the picture, Enter takes control, Ctrl+Alt+Shift+Q gives it back';
  });

  await step('wrong', async () => {
    const bo = await technicianPage(browser, base, 'bo@example.com', 'Bo');
    keep('bo', { stop: () => bo.context.close() });
    let altered = 0;
    // Every check commitment the page sends is changed in its last digit on the way.
    await bo.page.routeWebSocket(/\/api\/signal$/, (ws) => {
      const server = ws.connectToServer();
      ws.onMessage((message) => {
        if (typeof message === 'string') return server.send(message);
        const text = message.toString('latin1');
        const m = /[0-9a-f]{32}:[0-9a-f]{64}/.exec(text);
        if (!m) return server.send(message);
        const at = m.index + m[0].length - 1;
        const copy = Buffer.from(message);
        copy[at] = text[at] === '0' ? 0x31 : 0x30;
        altered++;
        server.send(copy);
      });
      server.onMessage((message) => ws.send(message));
    });
    await bo.page.goto(`${base}/sessions/${id}`);
    const started = Date.now();
    while (altered === 0 && Date.now() - started < 20000) await sleep(100);
    assert(altered > 0, 'the page sent a check commitment');
    const view = await server.control('sessions');
    const boId = view.sessions.find((s) => s.sessionId === id).participants.find((p) => p.displayName === BO).participantId;
    await sleep(8000);
    const codes = computer.inbox.log.filter((m) => m.type === 'checkCode' && m.participant === boId && m.committed);
    assert(codes.length === 0, `no checked code for the refused page: ${JSON.stringify(codes)}`);
    const picture = await bo.page.evaluate(sampleVideo, { points: [[0.5, 0.5]] });
    assert(picture === null, 'no picture reaches the refused page');
    assert(await bo.page.locator('.check-code [data-code]').count() === 0, 'the refused page shows no check code');
    const messages = await bo.page.locator('.screen-message').allTextContents();
    // The first page lists Bo by the cleaned name, and the long name does not widen it.
    const listed = page.locator('.participants li', { hasText: 'Bo Wrong' });
    await listed.waitFor({ timeout: 5000 });
    const shownName = (await listed.textContent()) ?? '';
    assert(shownName.startsWith(BO_SHOWN), `Bo listed as ${JSON.stringify(shownName)}`);
    assert(!(await page.evaluate(() => document.documentElement.scrollWidth > document.documentElement.clientWidth)), 'the page scrolls sideways');
    await page.locator('.participants').screenshot({ path: path.join(shots, 'participants.png') });
    await bo.context.close();
    return `${altered} altered commitment(s): refused, no picture, no code in 8 s; the page says ${JSON.stringify(messages)}`;
  });

  await step('end', async () => {
    await page.getByRole('button', { name: t('view.end') }).click();
    const expected = t('view.ended', { reason: t('endReason.technician_ended') });
    await page.getByText(expected).first().waitFor({ timeout: 10000 });
    const ended = await computer.inbox.wait((m) => m.type === 'ended' || m.type === 'exit', 'the computer ended', 10000);
    // End went with the live layout: the focus is on the page's heading, not the page itself.
    await page.waitForFunction(() => document.activeElement?.tagName === 'H1', null, { timeout: 3000 })
      .catch(async () => { throw new Error(`after End the focus is on ${await page.evaluate(() => document.activeElement?.tagName)}`); });
    await page.screenshot({ path: path.join(shots, 'ended.png'), fullPage: true });
    return `the page says "${expected}"; the computer said ${JSON.stringify(ended)}`;
  });
} catch (e) {
  await failure('viewer', e);
}
await finish((passed) => `viewer: ${passed.length} steps passed`);
