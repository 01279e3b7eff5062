// The technician's and the person's sides of the unattended road, as the step, `scripts/run
// --unattended` and the bench drive them: the console in headless chromium (signed in, the
// Computers page's Connect, the session's picture, a click and a key in it, a file sent), the
// person's display (the painter's pattern and the input probe) and the helper's test control,
// which presses its buttons by id. The person's computer itself is set up by setup.sh; its
// values come here through the environment (see `fromEnvironment`).
import { closeSync, constants, mkdtempSync, openSync, readdirSync, readFileSync, writeFileSync, writeSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { CHROMIUM_ARGS } from '../rtc/lib.mjs';
import { chromium } from 'playwright-core';
import { loadCatalog } from '../console/lib.mjs';
import { aimScript, clickAndKeyOnProbe, signIn, waitForPattern } from '../console/technician.mjs';
import { screenShot, screenSize, startProbeWindow } from '../desktop/road/app.mjs';
import { startPainter, sleep } from '../session/lib.mjs';

const catalog = await loadCatalog();
export const t = (key, vars) => catalog.catalogText(key, vars);
export { sleep, screenShot };

// What setup.sh made, from the variables the steps export.
export function fromEnvironment(env = process.env) {
  const need = (name) => {
    if (!env[name]) throw new Error(`${name} is not set: run this from a step that sources tests/e2e/unattended/setup.sh`);
    return env[name];
  };
  return {
    base: need('VQ_UA_BASE'),
    email: need('VQ_UA_EMAIL'),
    password: need('VQ_UA_PASSWORD'),
    display: need('VQ_UA_DISPLAY'),
    xauth: need('VQ_UA_XAUTH'),
    home: need('VQ_UA_HOME'),
    uid: Number(need('VQ_UA_UID')),
    data: need('VQ_UA_DATA'),
    device: need('VQ_UA_DEVICE'),
    control: need('VQ_UA_CONTROL'),
    controlLog: need('VQ_UA_CONTROL_LOG'),
    work: need('VQ_UA_WORK'),
  };
}

// The fake server's control calls.
export function serverControl(base) {
  return async (command, body = {}) => {
    const res = await fetch(`${base}/_control/${command}`, { method: 'POST', body: JSON.stringify(body) });
    const answer = await res.json().catch(() => null);
    if (!res.ok) throw new Error(`control ${command} answered ${res.status}: ${JSON.stringify(answer)}`);
    return answer;
  };
}

// The person's display: the painter's pattern over the whole screen and the input probe's small
// window (white) away from the points where the pattern is looked for.
export async function personDisplay({ display, xauth }, { xpaint, probe: probeBinary }) {
  process.env.XAUTHORITY = xauth;  // the children reach the person's display with their cookie
  const painter = await startPainter(xpaint, display);
  await painter.pattern();
  const screen = screenSize(display);
  const w = Math.round(screen.width * 0.18), h = Math.round(screen.height * 0.18);
  const probe = await startProbeWindow(probeBinary, display, `${w}x${h}+${Math.round(screen.width * 0.8)}+${Math.round(screen.height * 0.52)}`);
  return {
    painter, probe, screen,
    async stop() { await probe.stop(); await painter.stop(); },
  };
}

// Headless chromium with the technician signed in to the console.
export async function technician({ base, email, password }) {
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS, timeout: 30000 });
  const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('dialog', (d) => void d.accept());
  await signIn(page, base, email, password);
  return { browser, page, errors, stop: () => browser.close() };
}

// The Computers page, then Connect on the computer: the session's id once its page is open, and
// when Connect was clicked (ms since the epoch).
export async function connect(page) {
  await page.getByRole('link', { name: t('nav.devices') }).first().click();
  const button = page.getByRole('button', { name: t('devices.connect') }).first();
  await button.waitFor({ timeout: 15000 });
  for (let i = 0; i < 100 && await button.isDisabled(); i++) await sleep(100);  // until the list says online
  const clickedAt = Date.now();
  await button.click();
  await page.waitForURL(/\/sessions\/[^/]+$/, { timeout: 15000 });
  return { sessionId: new URL(page.url()).pathname.split('/').pop(), clickedAt };
}

export const pictureShowsPattern = (page, ms = 30000) => waitForPattern(page, ms);

// A click and a key on the input probe's window in the console's picture (both injected by the
// session); what arrived.
export async function clickAndKey(page, probe, screen) {
  probe.inbox.take(() => true);
  const box = probe.where();
  const middle = [(box.x + box.width / 2) / screen.width, (box.y + box.height / 2) / screen.height];
  const { press } = await clickAndKeyOnProbe(page, probe, middle);
  return `click at (${press.x}, ${press.y}) and key "v"`;
}

// Clicks on the input probe's window in the console's picture until a click the session
// injected arrives there (each try waits 300 ms for it); the ms it took. For input coming back
// after the helper was started again.
export async function clickArrives(page, probe, screen, ms = 20000) {
  const box = probe.where();
  const middle = [(box.x + box.width / 2) / screen.width, (box.y + box.height / 2) / screen.height];
  const started = Date.now();
  while (Date.now() - started < ms) {
    probe.inbox.take(() => true);
    const aim = await page.evaluate(aimScript, middle).catch(() => null);
    if (aim) await page.mouse.click(aim.x, aim.y).catch(() => {});
    const press = await probe.inbox.wait((m) => m.type === 'button' && m.down, 'a click', 300).catch(() => null);
    if (press?.injected) return Date.now() - started;
  }
  throw new Error(`no click from the console reached the person's screen within ${ms} ms`);
}

// The pid of the helper started last, from the decision log.
export function lastHelperPid(data) {
  const started = decisionLog(data).split('\n').filter((l) => / helper_started pid=\d+/.test(l));
  return started.length ? Number(/ helper_started pid=(\d+)/.exec(started[started.length - 1])[1]) : undefined;
}

// A file sent from the session page's files panel (in the Session side panel of the full view).
export async function sendFile(page, file) {
  const chooser = page.locator('.files input[type=file]');
  if (await chooser.count() === 0) {
    await page.getByRole('button', { name: t('viewer.session'), exact: true }).click();
    await chooser.waitFor({ state: 'attached', timeout: 10000 });
  }
  await chooser.setInputFiles(file);
}

// A file of `text` named `name` sent from the console; resolves once the person's computer holds
// it, with that text, at `saved`.
export async function sendFileSaved(page, { work, name, text, saved }) {
  const file = path.join(mkdtempSync(path.join(work, 'outgoing-')), name);
  writeFileSync(file, text);
  await sendFile(page, file);
  await until(`${name} saved as ${path.basename(saved)}`, () => { try { return readFileSync(saved, 'utf8') === text; } catch { return false; } }, 20000);
  return saved;
}

// How many pixels of a row of the session's picture (y a fraction of its height) have the
// colour of the helper's bar.
export async function barPixels(page, y) {
  return page.evaluate(({ y: row }) => {
    const video = document.querySelector('.screen video');
    if (!video || !video.videoWidth) return 0;
    const canvas = document.createElement('canvas');
    canvas.width = video.videoWidth;
    canvas.height = video.videoHeight;
    const ctx = canvas.getContext('2d', { willReadFrequently: true });
    ctx.drawImage(video, 0, 0);
    const d = ctx.getImageData(0, Math.round(row * video.videoHeight), video.videoWidth, 1).data;
    let n = 0;
    for (let i = 0; i < d.length; i += 4) if (Math.abs(d[i] - 0xc2) < 40 && Math.abs(d[i + 1] - 0x41) < 40 && Math.abs(d[i + 2] - 0x0c) < 40) n++;
    return n;
  }, { y });
}

// Text of the session page's end notice for an end reason's key (endReason.*).
// The console says it twice, over the picture and in the status region a screen reader hears, so
// a wait for it takes the first.
export const endedText = (reasonKey) => t('view.ended', { reason: t(reasonKey) });

// The helper's development control: "press <id>" on its FIFO (written only while a helper reads
// it) until its log answers "pressed <id>" (accept buttons start disabled for a moment); the ms
// it took.
export function helperControl(fifo, log) {
  const lines = () => { try { return readFileSync(log, 'utf8').split('\n').filter(Boolean); } catch { return []; } };
  const write = (line) => {
    let fd;
    try { fd = openSync(fifo, constants.O_WRONLY | constants.O_NONBLOCK); } catch { return false; }  // no helper reads it
    try { writeSync(fd, line + '\n'); return true; } catch { return false; } finally { closeSync(fd); }
  };
  return {
    lines,
    async press(id, { ms = 30000 } = {}) {
      const started = Date.now();
      let last = 'nothing';
      while (Date.now() - started < ms) {
        const before = lines().length;
        if (write(`press ${id}`)) {
          for (let i = 0; i < 20 && lines().length === before; i++) await sleep(50);
          last = lines().slice(before).join(', ') || 'no answer';
          if (last.includes(`pressed ${id}`)) return Date.now() - started;
        }
        await sleep(200);
      }
      throw new Error(`the helper's button ${id} was not pressed within ${ms} ms (last answer: ${last})`);
    },
  };
}

// The ids of the windows shown on the person's display now.
export function shownWindows(display) {
  try {
    return execFileSync('xdotool', ['search', '--onlyvisible', '--name', ''], { env: { ...process.env, DISPLAY: display }, encoding: 'utf8', timeout: 5000 })
      .split('\n').filter(Boolean);
  } catch { return []; }  // none found
}

// The last `n` lines of a file; empty when it cannot be read.
export function fileTail(file, n) {
  try { return readFileSync(file, 'utf8').split('\n').slice(-n).join('\n'); } catch { return ''; }
}

// What a failed step of the road shows first: the end of the decision log, the helper's control
// log and the service's output.
export function roadDiagnostics(ua, helper) {
  return [
    `--- decision log ---\n${decisionLog(ua.data).split('\n').slice(-25).join('\n')}`,
    `--- helper control ---\n${helper.lines().slice(-10).join('\n')}`,
    `--- service ---\n${fileTail(path.join(ua.work, 'service.out'), 25)}`,
  ];
}

// The decision log (every day's file, oldest first).
export function decisionLog(data) {
  const dir = path.join(data, 'logs');
  let names = [];
  try { names = readdirSync(dir).filter((f) => /^decisions-.*\.log$/.test(f)).sort(); } catch {}
  return names.map((f) => readFileSync(path.join(dir, f), 'utf8')).join('');
}

// Waits until `test()` is true; throws `what` after `ms`.
export async function until(what, test, ms = 15000) {
  const started = Date.now();
  while (Date.now() - started < ms) {
    if (await test()) return Date.now() - started;
    await sleep(100);
  }
  throw new Error(`${what}: not within ${ms} ms`);
}
