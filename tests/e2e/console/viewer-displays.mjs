// The console's session viewer with two monitors, the computer's sound and the privacy screen,
// end to end against the sharing program (vq-share) on Xorg with the dummy driver (two
// monitors of 1024x768 side by side: display 1 painted red, display 2 green), a PulseAudio
// server of this run playing a 1 kHz tone, the fake organization server serving the built
// console and a technician signed in to it in headless chromium.
// Usage (root, from tests/e2e):
//   rtc/netns.sh node console/viewer-displays.mjs <vq-share> <vq-xpaint>
//
//   previews        the console lists a preview of display 2 only (the main picture shows
//                   display 1): a decoded 320x240 image, green
//   display switch  Display 2 in the console's picker: the picture turns green, the computer
//                   shows display 2, the preview is now display 1's (red); back to display 1
//   monitor window  display 2 opened as a window from its preview: the pop-up shows green beside
//                   the red main picture and the computer runs "vq-window-2"; the technician
//                   closes the pop-up: the thread ends
//   sound           the technician asks through the sound panel, the person allows: the computer
//                   records its output, the page's sound element plays the stream in which an
//                   analyser finds 1 kHz; the console's Mute mutes the element; Stop sound: the
//                   computer stops recording
//   privacy screen  the sharing program has no privacy cover: it announces none, and the
//                   console offers no privacy screen (no panel, no Hide, no chip)
// Screenshots go to out/screenshots/console/displays/.
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { assert, launchBrowser, near, repoRoot, sleep, startOrgServer, startPainter } from '../session/lib.mjs';
import { COLOURS, MONITOR, SHARE_ARGS, paintMonitors, rgbOf, startTwoMonitors, threadNames } from '../session/windows.mjs';
import { consoleDir, loadCatalog } from './lib.mjs';
import { openSession } from './computer.mjs';
import { startRun } from './harness.mjs';
import { signIn } from './technician.mjs';
import { TONE_HZ, startPulse } from '../session/pulse.mjs';
import { samplePreview, sampleVideo, soundHeard, watchControlEvents } from './displays/page.mjs';

const [share, xpaint] = process.argv.slice(2);
if (!share || !xpaint) {
  console.error('usage: node console/viewer-displays.mjs <vq-share> <vq-xpaint>');
  process.exit(2);
}

const PASSWORD = 'correct horse battery staple';
const RED = rgbOf(COLOURS[1]);
const GREEN = rgbOf(COLOURS[2]);
const shots = path.join(repoRoot, 'out', 'screenshots', 'console', 'displays');
mkdirSync(shots, { recursive: true });
const catalog = await loadCatalog();
const t = (key, vars) => catalog.catalogText(key, vars);

let computer = null;
let page = null;
const pageLog = [];

const views = () => (computer ? computer.inbox.log.filter((m) => m.type === 'view').map((m) => m.view) : []);
const lastView = () => views().at(-1);

async function diagnostics() {
  const out = [];
  if (computer) {
    out.push(`--- computer (events) ---\n${computer.inbox.log.filter((m) => m.type !== 'view').slice(-15).map((m) => JSON.stringify(m)).join('\n')}`,
      `--- computer (other output) ---\n${computer.tail.text()}`,
      `--- computer (last view: monitors, sound) ---\n${JSON.stringify({ monitors: lastView()?.monitors, sound: lastView()?.sound })}`);
  }
  out.push(`--- pages ---\n${pageLog.slice(-20).join('\n')}`);
  if (page && !page.isClosed()) out.push(`--- the page's text ---\n${(await page.locator('body').innerText().catch(() => '')).slice(0, 2000)}`);
  return out.join('\n');
}

const { keep, step, failure, finish } = startRun({
  name: 'viewer-displays', limitMs: 170_000, shots, diagnostics, page: () => page,
});

// Polls `probe` until it returns something truthy; throws with the last value otherwise.
async function until(probe, what, ms) {
  const started = Date.now();
  let last;
  while (Date.now() - started < ms) {
    last = await probe();
    if (last) return { value: last, ms: Date.now() - started };
    await sleep(100);
  }
  throw new Error(`${what} not within ${ms} ms (last ${JSON.stringify(last)})`);
}

const mainShows = (p, rgb, ms = 10000) => until(async () => {
  const s = await p.evaluate(sampleVideo, { points: [[0.25, 0.25], [0.75, 0.75]] });
  return s && s.every((c) => near(c, rgb, 30)) ? s : null;
}, `the main picture showing ${rgb}`, ms);

const previewShows = (p, label, rgb, ms = 20000) => until(async () => {
  const s = await p.evaluate(samplePreview, label);
  return s && near(s.rgb, rgb, 30) ? s : null;
}, `"${label}" showing ${rgb}`, ms);

const previewLabels = (p) => p.locator('.display-previews button[aria-label]').evaluateAll((bs) => bs.map((b) => b.getAttribute('aria-label')));
const computerShows = (id, ms = 10000) => computer.inbox.wait((m) => m.type === 'view' && m.view.monitors?.shown?.id === id,
  `the computer showing display ${id}`, ms);

try {
  const pulse = keep('pulse', await startPulse());
  const xorg = keep('xorg', await startTwoMonitors());
  const painter = keep('painter', await startPainter(xpaint, xorg.display));
  await paintMonitors(painter);
  const server = keep('server', await startOrgServer(['--console-dir', path.join(consoleDir, 'dist')]));
  await server.control('account', { email: 'ada@example.com', password: PASSWORD, displayName: 'Ada Lovelace', organizationName: 'Acme Support' });
  const opened = await openSession(server, { share, display: xorg.display, keep, args: SHARE_ARGS });
  const { id } = opened;
  computer = opened.computer;

  const browser = await launchBrowser();
  keep('browser', { stop: () => browser.close() });
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  keep('context', { stop: () => context.close() });
  await context.addInitScript(watchControlEvents);
  page = await context.newPage();
  page.on('pageerror', (e) => pageLog.push(`page error: ${e.message}`));
  page.on('console', (m) => { if (m.type() === 'error') pageLog.push(`console: ${m.text()}`); });
  page.on('dialog', (d) => void d.accept());
  await signIn(page, server.baseUrl, 'ada@example.com', PASSWORD);
  await page.goto(`${server.baseUrl}/sessions/${id}`);
  const first = await mainShows(page, RED, 30000);
  await page.getByRole('button', { name: t('viewer.normal') }).click();
  await page.locator('.viewer-page .screen').waitFor({ timeout: 5000 });
  // the page checked the connection as usual (the control-event watch leaves it alone)
  const shownCode = page.locator('.check-code [data-code]');
  await shownCode.waitFor({ timeout: 10000 });
  const checked = await computer.inbox.wait((m) => m.type === 'checkCode' && m.committed === true, 'the computer\'s checked code', 10000);
  assert(String(checked.code).replace(/\s/g, '') === await shownCode.getAttribute('data-code'), 'the page and the computer show the same check code');
  console.log(`  session ${id} on ${xorg.display} (two monitors); the picture after ${first.ms} ms; check code ${checked.code}`);

  const previews = page.getByRole('region', { name: t('view.previews') });
  const of2 = t('view.previewOf', { id: 2 });
  const of1 = t('view.previewOfMain', { id: 1 });

  await step('previews', async () => {
    await previews.waitFor({ timeout: 10000 });
    const { value: p2, ms } = await previewShows(page, of2, GREEN);
    assert(p2.width === 320 && p2.height === 240, `display 2's preview decodes to ${p2.width}x${p2.height}`);
    assert(p2.url.startsWith('blob:'), `the preview is an object URL: ${p2.url}`);
    const labels = await previewLabels(page);
    assert(labels.includes(of2) && !labels.includes(of1), `previews listed: ${JSON.stringify(labels)}`);
    assert(await previews.getByRole('button', { name: t('view.previewsHide') }).isVisible(), 'the toggle offers to hide the previews');
    assert(lastView().monitors.previews === true, `the computer says previews run: ${JSON.stringify(lastView().monitors)}`);
    await page.screenshot({ path: path.join(shots, 'previews.png'), fullPage: true });
    return `display 2's preview ${p2.width}x${p2.height} ${JSON.stringify(p2.rgb)} after ${ms} ms; none of display 1 (shown)`;
  });

  await step('display switch', async () => {
    const picker = page.getByRole('group', { name: t('view.displays') });
    const d1 = picker.getByRole('button', { name: t('view.displayMain', { id: 1 }), exact: true });
    const d2 = picker.getByRole('button', { name: t('view.display', { id: 2 }), exact: true });
    assert(await d1.getAttribute('aria-pressed') === 'true', 'display 1 is pressed at first');
    await d2.click();
    const green = await mainShows(page, GREEN);
    await computerShows(2);
    await page.waitForFunction((el) => el.getAttribute('aria-pressed') === 'true', await d2.elementHandle(), { timeout: 5000 });
    const { value: p1, ms: p1ms } = await previewShows(page, of1, RED);
    assert(!(await previewLabels(page)).includes(of2), 'no preview of the display now shown');
    await page.screenshot({ path: path.join(shots, 'display-2.png'), fullPage: true });
    await d1.click();
    const red = await mainShows(page, RED);
    await computerShows(1);
    await previewShows(page, of2, GREEN);
    assert(await d1.getAttribute('aria-pressed') === 'true', 'display 1 is pressed again');
    return `green after ${green.ms} ms, display 1's preview ${JSON.stringify(p1.rgb)} after ${p1ms} ms more; red again after ${red.ms} ms`;
  });

  await step('monitor window', async () => {
    const opener = previews.getByRole('button', { name: t('view.openWindowOf', { id: 2 }) });
    await opener.waitFor({ timeout: 40000 }); // offered once the link is fast enough for windows
    const [popup] = await Promise.all([context.waitForEvent('page', { timeout: 10000 }), opener.click()]);
    await popup.waitForLoadState('domcontentloaded');
    const { value: inWindow, ms } = await until(async () => {
      const s = await popup.evaluate(sampleVideo, { selector: 'video', points: [[0.5, 0.5], [0.1, 0.1], [0.9, 0.9]] });
      return s && s.every((c) => near(c, GREEN, 30)) ? s : null;
    }, 'the monitor window showing display 2 (green)', 15000);
    const size = await popup.evaluate(() => { const v = document.querySelector('video'); return [v.videoWidth, v.videoHeight]; });
    assert(size[0] === MONITOR.width && size[1] === MONITOR.height, `the window's picture is ${size}`);
    assert(await popup.title() === t('view.windowTitle', { id: 2 }), `the window's title: ${await popup.title()}`);
    await mainShows(page, RED, 3000);
    assert(await opener.getAttribute('aria-pressed') === 'true', 'the open button is pressed while the window is open');
    const names = threadNames(computer.proc.pid);
    assert(names.includes('vq-window-2'), `vq-share's threads: ${names.join(' ')}`);
    await page.screenshot({ path: path.join(shots, 'window-open.png'), fullPage: true });
    await popup.screenshot({ path: path.join(shots, 'window-display-2.png') });
    // the technician closes the window by hand
    await popup.close();
    const gone = await until(() => !threadNames(computer.proc.pid).includes('vq-window-2'), 'vq-window-2 ending', 8000);
    await page.waitForFunction((el) => el.getAttribute('aria-pressed') === 'false', await opener.elementHandle(), { timeout: 3000 });
    await mainShows(page, RED, 3000);
    return `green ${JSON.stringify(inWindow[0])} in the window after ${ms} ms beside the red picture; closed: vq-window-2 gone after ${gone.ms} ms`;
  });

  await step('sound', async () => {
    const panel = page.getByRole('region', { name: t('sound.heading') });
    const hear = panel.getByRole('button', { name: t('sound.hear') });
    await hear.waitFor({ timeout: 10000 });
    assert(pulse.recordings().length === 0, `the computer records before anyone asked: ${pulse.recordings()}`);
    const before = await page.evaluate(soundHeard);
    assert(before.element && !before.playing, `the page plays sound nobody allowed: ${JSON.stringify(before)}`);
    await hear.click();
    const asked = await computer.inbox.wait((m) => m.type === 'view' && m.view.sound?.asking, 'the person asked about sound', 10000);
    await panel.getByText(t('sound.asking')).waitFor({ timeout: 5000 });
    computer.send({ type: 'command', name: 'sound_answer', args: { by: asked.view.sound.asking.id, allow: true } });
    await panel.getByText(t('sound.now')).waitFor({ timeout: 10000 });
    const granted = await computer.inbox.wait((m) => m.type === 'view' && m.view.sound?.granted?.length > 0, 'the computer: the technician hears', 5000);
    assert(JSON.stringify(granted.view.sound.granted) === JSON.stringify(['Ada Lovelace']), `the computer's listeners: ${JSON.stringify(granted.view.sound)}`);
    await until(() => JSON.stringify(pulse.recordings()) === '["speakers.monitor"]', 'the computer recording speakers.monitor', 5000);
    const { value: heard, ms } = await until(async () => {
      const s = await page.evaluate(soundHeard);
      return s.playing && !s.muted && s.volume === 1 && Math.abs(s.hz - TONE_HZ) <= 2 * s.bin && s.db > -40 ? s : null;
    }, `a ${TONE_HZ} Hz peak in what the page plays`, 10000);
    // the filled layout's strip says the sound is on
    await page.getByRole('button', { name: t('viewer.fill') }).click();
    await page.getByText(t('viewer.soundOn'), { exact: true }).waitFor({ timeout: 5000 });
    await mainShows(page, RED, 5000);
    await page.screenshot({ path: path.join(shots, 'sound-filled.png') });
    await page.getByRole('button', { name: t('viewer.normal') }).click();
    await page.locator('.viewer-page .screen').waitFor({ timeout: 5000 });
    await mainShows(page, RED, 5000);
    // the console's own Mute silences the element, unmuting brings it back
    await panel.getByLabel(t('sound.mute')).check();
    await panel.getByText(t('sound.muted')).waitFor({ timeout: 3000 });
    assert((await page.evaluate(soundHeard)).muted, 'Mute mutes the sound element');
    await page.screenshot({ path: path.join(shots, 'sound-muted.png'), fullPage: true });
    await panel.getByLabel(t('sound.mute')).uncheck();
    assert(!(await page.evaluate(soundHeard)).muted, 'unmuting unmutes the sound element');
    await page.screenshot({ path: path.join(shots, 'sound-on.png'), fullPage: true });
    await panel.getByRole('button', { name: t('sound.stop') }).click();
    await until(() => pulse.recordings().length === 0, 'the computer no longer recording', 5000);
    await computer.inbox.wait((m) => m.type === 'view' && m.view.sound && m.view.sound.granted.length === 0 && !m.view.sound.asking,
      'the computer: nobody hears', 5000);
    await hear.waitFor({ timeout: 5000 });
    assert(await panel.getByRole('status').count() === 0, 'no note after the technician stopped it');
    const after = await page.evaluate(soundHeard);
    assert(!after.playing, `the page still plays sound after Stop: ${JSON.stringify(after)}`);
    return `asked as ${asked.view.sound.asking.name}; ${heard.hz.toFixed(1)} Hz at ${heard.db.toFixed(1)} dB after ${ms} ms; muted and back; stopped: the recording closed`;
  });

  await step('privacy screen', async () => {
    // The desktop app's sharing program has no privacy cover: it never offers one.
    const kinds = await page.evaluate(() => window.__vqControl);
    assert((kinds.displays ?? 0) > 0 && (kinds.sound ?? 0) > 0, `control events counted: ${JSON.stringify(kinds)}`);
    assert(!kinds.privacy, `the computer sent privacy events: ${JSON.stringify(kinds)}`);
    assert(views().every((v) => v.privacy === undefined), 'the computer\'s view has no privacy screen');
    assert(await page.getByRole('region', { name: t('privacy.heading') }).count() === 0, 'a privacy panel in the page layout');
    assert(await page.getByRole('button', { name: t('privacy.hide') }).count() === 0, 'a Hide button in the page layout');
    await page.getByRole('button', { name: t('viewer.fill') }).click();
    await mainShows(page, RED, 5000);
    await page.getByRole('button', { name: t('viewer.session'), exact: true }).click();
    await page.getByRole('button', { name: t('viewer.closeSession') }).waitFor({ timeout: 5000 });
    await page.getByRole('region', { name: t('sound.heading') }).waitFor({ timeout: 5000 });
    assert(await page.getByRole('region', { name: t('privacy.heading') }).count() === 0, 'a privacy panel in the session panel');
    assert(await page.getByText(t('viewer.privacyOn'), { exact: true }).count() === 0, 'a privacy chip');
    await page.screenshot({ path: path.join(shots, 'session-panel.png') });
    await page.keyboard.press('Escape');
    return `control events ${JSON.stringify(kinds)}: none about privacy; no privacy panel, button or chip in either layout`;
  });

  await page.getByRole('button', { name: t('view.end') }).click();
  await computer.inbox.wait((m) => m.type === 'ended' || m.type === 'exit', 'the computer ended', 10000);
} catch (e) {
  await failure('viewer-displays', e);
}
await finish((passed) => `viewer-displays: ${passed.length} cases passed (${passed.join(', ')})`);
