// The desktop app `Velmarquin` as the road's programs drive it: started on a display against the
// fake organization server with its DevTools port open, its pages found by path and driven over
// that port (shell/cdp.mjs), clicks given as a person's mouse would give them.
import { spawn, execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { Inbox } from '../../rtc/lib.mjs';
import { freePort, listPages, PageSession, sleep, waitFor } from '../../shell/cdp.mjs';

// Starts the app with a home of its own; `stop()` ends it (TERM, then KILL) and removes the home.
// `env` adds to (or overrides) the app's environment.
// What a run started, to be stopped in the reverse order however the run ends: `keep(name, part)`
// notes a part with a stop() and gives it back; `stopAll()` stops each, saying what failed.
export function startedParts() {
  const parts = [];
  const keep = (name, part) => { parts.push([name, part]); return part; };
  async function stopAll() {
    for (const [name, part] of parts.splice(0).reverse()) {
      try { await part.stop(); } catch (e) { console.error(`stopping ${name}: ${e.message}`); }
    }
  }
  return { parts, keep, stopAll };
}

export async function startApp(program, { display, server, grantKey, chromiumFlags = [], env: extraEnv = {} }) {
  const home = mkdtempSync(path.join(tmpdir(), 'vq-road-app-'));
  const runtime = path.join(home, 'runtime');
  mkdirSync(runtime, { mode: 0o700 });
  const debugPort = await freePort();
  // Chromium's sandbox cannot run as root; the road runs as root for its network namespace.
  const flags = [...(process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : []), ...chromiumFlags];
  const env = {
    ...process.env,
    DISPLAY: display,
    HOME: home,
    XDG_RUNTIME_DIR: runtime,
    QT_QPA_PLATFORM: 'xcb',
    VQ_API_URL: server.baseUrl,
    VQ_SIGNAL_URL: server.signalUrl,
    VQ_GRANT_KEY: grantKey,
    QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${debugPort}`,
    ...extraEnv,
  };
  if (flags.length) env.QTWEBENGINE_CHROMIUM_FLAGS = flags.join(' ');
  else delete env.QTWEBENGINE_CHROMIUM_FLAGS;
  const proc = spawn(program, [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  proc.stderr.on('data', (d) => { log = (log + d).slice(-16000); });
  const exited = new Promise((resolve) => proc.once('exit', (code, signal) => resolve({ code, signal })));
  const running = () => proc.exitCode === null && proc.signalCode === null;

  // The first page whose path (and, when given, hash) matches, attached.
  const page = async (pathname, { hash, ms = 60000 } = {}) => {
    const target = await waitFor(`the app's page ${pathname}${hash ? hash : ''}`, async () => {
      if (!running()) throw new Error(`Velmarquin ended: ${JSON.stringify(await exited)}`);
      const pages = await listPages(debugPort).catch(() => []);
      return pages.find((t) => {
        const u = new URL(t.url);
        return u.pathname === pathname && (!hash || u.hash.startsWith(hash));
      });
    }, ms);
    return PageSession.open(target.webSocketDebuggerUrl);
  };

  return {
    proc, debugPort, exited, running, page, home,
    pages: () => listPages(debugPort),
    log: () => log,
    async stop() {
      if (running()) {
        proc.kill('SIGTERM');
        if (!(await Promise.race([exited, sleep(5000).then(() => null)]))) proc.kill('SIGKILL');
        await exited;
      }
      rmSync(home, { recursive: true, force: true });
    },
  };
}

// Where an element of the page is (its middle), once it is there, enabled and drawn.
export async function centreOf(page, selector, ms = 30000) {
  return waitFor(`${selector} on the page`, () => page.eval(`(() => {
    const e = document.querySelector(${JSON.stringify(selector)});
    if (!e || e.disabled || e.getClientRects().length === 0) return null;
    e.scrollIntoView({ block: 'center' });
    const r = e.getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
  })()`), ms);
}

// A left click at a point of the page, as a mouse gives it.
export async function clickAt(page, { x, y }) {
  for (const type of ['mouseMoved', 'mousePressed', 'mouseReleased']) {
    await page.send('Input.dispatchMouseEvent', { type, x, y, button: 'left', buttons: type === 'mousePressed' ? 1 : 0, clickCount: type === 'mouseMoved' ? 0 : 1 });
  }
}

export async function clickOn(page, selector, ms) {
  await clickAt(page, await centreOf(page, selector, ms));
}

// Clicks what quits the app. The app may be gone before its page answers the click, and then no
// answer ever comes: the app's exit ends the wait as well. Gives the exit, or null when the app
// still runs `ms` after the click.
export async function clickToQuit(app, page, selector, ms = 5000) {
  await Promise.race([clickOn(page, selector), app.exited]);
  return Promise.race([app.exited, sleep(ms).then(() => null)]);
}

// One key pressed and released, as the keyboard gives it to the page.
export async function pressKey(page, { key, code, keyCode }) {
  const text = key.length === 1 ? key : undefined;
  await page.send('Input.dispatchKeyEvent', { type: 'keyDown', key, code, windowsVirtualKeyCode: keyCode, nativeVirtualKeyCode: keyCode, text, unmodifiedText: text });
  await page.send('Input.dispatchKeyEvent', { type: 'keyUp', key, code, windowsVirtualKeyCode: keyCode, nativeVirtualKeyCode: keyCode });
}

export async function pageShot(page, file) {
  const { data } = await page.send('Page.captureScreenshot', { format: 'png' });
  writeFileSync(file, Buffer.from(data, 'base64'));
  return file;
}

// The whole X display as a picture.
export function screenShot(display, file) {
  execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'x11grab', '-i', display, '-frames:v', '1', file]);
  return file;
}

export const visible = (page, id) => page.eval(`(() => { const e = document.getElementById(${JSON.stringify(id)}); return !!e && !e.hidden; })()`);

// The input probe (vq-input-probe) as a small window of the person's display: it reports, as JSON
// lines, the input it receives and whether the session's injector gave it. `where()` tells where
// the window is on the screen now (a window manager may have moved it).
export async function startProbeWindow(binary, display, geometry) {
  const env = { ...process.env, DISPLAY: display };
  const proc = spawn(binary, [geometry], { env, stdio: ['pipe', 'pipe', 'pipe'] });
  const inbox = new Inbox('probe');
  let text = '';
  let errors = '';
  proc.stdout.on('data', (d) => {
    text += d;
    for (let i = text.indexOf('\n'); i >= 0; i = text.indexOf('\n')) {
      try { inbox.push(JSON.parse(text.slice(0, i))); } catch {}
      text = text.slice(i + 1);
    }
  });
  proc.stderr.on('data', (d) => { errors = (errors + d).slice(-4000); });
  proc.stdin.on('error', () => {});
  proc.once('error', (e) => inbox.push({ type: 'spawn-error', message: e.message }));
  const ready = await inbox.wait((m) => m.type === 'ready' || m.type === 'spawn-error', 'the input probe ready', 10000)
    .catch((e) => { throw new Error(`${e.message}\n${errors}`); });
  if (ready.type === 'spawn-error') throw new Error(`cannot start the input probe ${binary}: ${ready.message}`);
  const where = () => {
    const info = execFileSync('xwininfo', ['-id', String(ready.window)], { env, encoding: 'utf8' });
    const num = (label) => Number(new RegExp(`${label}:\\s+(-?\\d+)`).exec(info)[1]);
    return { x: num('Absolute upper-left X'), y: num('Absolute upper-left Y'), width: num('Width'), height: num('Height') };
  };
  return {
    proc, inbox, where, window: ready.window,
    focus: () => execFileSync('xdotool', ['windowfocus', '--sync', String(ready.window)], { env, stdio: 'ignore', timeout: 5000 }),
    // The key codes the display holds down now.
    async held() {
      inbox.take((m) => m.type === 'held');
      proc.stdin.write('held\n');
      const answer = await inbox.wait((m) => m.type === 'held', 'the keys held down', 5000);
      if (answer.error) throw new Error(`the input probe: ${answer.error}`);
      return answer.keycodes;
    },
    async stop() {
      if (proc.exitCode !== null || proc.signalCode !== null) return;
      proc.stdin.end();
      if (!(await Promise.race([new Promise((r) => proc.once('exit', () => r(true))), sleep(2000).then(() => null)]))) proc.kill('SIGKILL');
    },
  };
}

// The size of an X display's screen.
export function screenSize(display) {
  const info = execFileSync('xwininfo', ['-root'], { env: { ...process.env, DISPLAY: display }, encoding: 'utf8' });
  return { width: Number(/Width:\s+(\d+)/.exec(info)[1]), height: Number(/Height:\s+(\d+)/.exec(info)[1]) };
}

// The middle of the first element matching `selector` whose text is exactly `text`.
export async function centreOfText(page, selector, text, ms = 30000) {
  return waitFor(`"${text}" (${selector}) on the page`, () => page.eval(`(() => {
    const e = [...document.querySelectorAll(${JSON.stringify(selector)})].find((x) => x.textContent.trim() === ${JSON.stringify(text)});
    if (!e || e.disabled || e.getClientRects().length === 0) return null;
    e.scrollIntoView({ block: 'center' });
    const r = e.getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
  })()`), ms);
}

export async function clickText(page, selector, text, ms) {
  await clickAt(page, await centreOfText(page, selector, text, ms));
}

// Types into the form field labelled `label`, as the keyboard would.
export async function fillLabelled(page, label, value, ms = 30000) {
  await waitFor(`the field "${label}"`, () => page.eval(`(() => {
    const l = [...document.querySelectorAll('label')].find((x) => x.textContent.trim() === ${JSON.stringify(label)});
    const input = l && (l.control || document.getElementById(l.htmlFor));
    if (!input || input.disabled) return false;
    input.focus();
    input.select();
    return document.activeElement === input;
  })()`), ms);
  await page.send('Input.insertText', { text: value });
}

// Evaluates a function of this module's callers in the page, with one JSON argument.
export const evaluateIn = (page) => (fn, arg) => page.eval(`(${fn.toString()})(${JSON.stringify(arg)})`);
