// The pieces of a whole session on one machine, shared by the session test (run.mjs), the latency
// bench (bench/session) and the demo: a virtual display, the painter that draws on it, the fake
// organization server, the sharing program, and chromium pages playing technicians.
import { spawn } from 'node:child_process';
import { createServer } from 'node:http';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import path from 'node:path';
import * as esbuild from 'esbuild';
import { chromium } from 'playwright-core';
import { CHROMIUM_ARGS, Inbox, assert } from '../rtc/lib.mjs';

export { Inbox, assert };

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '..', '..', '..');
const orgServerDir = path.join(repoRoot, 'tests', 'org-server');

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The test pattern's colours by quadrant, and where to look for them (normalized).
export const PATTERN = [
  { name: 'top-left', at: [0.25, 0.25], rgb: [0xff, 0, 0] },
  { name: 'top-right', at: [0.75, 0.25], rgb: [0, 0xff, 0] },
  { name: 'bottom-left', at: [0.25, 0.75], rgb: [0, 0, 0xff] },
  { name: 'bottom-right', at: [0.75, 0.75], rgb: [0xff, 0xff, 0xff] },
];

export const hexRgb = (text) => [0, 2, 4].map((i) => parseInt(text.slice(i, i + 2), 16));
export const near = (a, b, tolerance = 40) => !!a && a.every((v, i) => Math.abs(v - b[i]) <= tolerance);
// "123 456" and "123456" are the same code.
export const sameCode = (a, b) => typeof a === 'string' && typeof b === 'string' && a.replace(/\s/g, '') === b.replace(/\s/g, '');

// Keeps the last lines a child wrote, for failure messages.
class Tail {
  constructor(n = 60) { this.n = n; this.lines = []; }
  push(line) { this.lines.push(line); if (this.lines.length > this.n) this.lines.shift(); }
  text() { return this.lines.join('\n'); }
}

function exited(proc) {
  if (proc.exitCode !== null || proc.signalCode !== null) return Promise.resolve({ code: proc.exitCode, signal: proc.signalCode });
  return new Promise((resolve) => proc.once('exit', (code, signal) => resolve({ code, signal })));
}

async function exitWithin(proc, ms) {
  const t = sleep(ms).then(() => null);
  return Promise.race([exited(proc), t]);
}

async function stopProcess(proc, ms = 2000) {
  if (!proc || proc.exitCode !== null || proc.signalCode !== null) return;
  try { proc.stdin?.end(); } catch {}
  if (await exitWithin(proc, ms)) return;
  proc.kill('SIGTERM');
  if (await exitWithin(proc, 1000)) return;
  proc.kill('SIGKILL');
  await exited(proc);
}

// JSON lines of a child's standard output into an inbox; other lines are kept for messages.
function readJsonLines(proc, inbox, tail) {
  createInterface({ input: proc.stdout }).on('line', (line) => {
    try {
      const msg = JSON.parse(line);
      if (msg && typeof msg === 'object') { inbox.push(msg); return; }
    } catch {}
    tail.push('stdout: ' + line);
  });
  if (proc.stderr) createInterface({ input: proc.stderr }).on('line', (line) => tail.push(line));
}

// ---- the virtual display ----

// Xvfb on a display it picks itself (-displayfd tells the number once it accepts clients).
// noReset: the server keeps going when its last client leaves, instead of resetting itself; a
// program that connects while such a reset is under way may never be answered.
export async function startXvfb({ width = 1280, height = 720, noReset = false } = {}) {
  const proc = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${width}x${height}x24`, '-nolisten', 'tcp', ...(noReset ? ['-noreset'] : [])],
    { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
  const tail = new Tail();
  createInterface({ input: proc.stderr }).on('line', (l) => tail.push(l));
  const number = await new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error('Xvfb did not start within 10 s:\n' + tail.text())), 10000);
    proc.once('error', (e) => { clearTimeout(timer); reject(new Error(`cannot start Xvfb (${e.message}); it is in the Debian package xvfb`)); });
    proc.once('exit', (code) => { clearTimeout(timer); reject(new Error(`Xvfb exited (${code}):\n${tail.text()}`)); });
    proc.stdio[3].on('data', (d) => {
      text += d.toString();
      if (text.includes('\n')) { clearTimeout(timer); resolve(text.trim()); }
    });
  });
  proc.removeAllListeners('exit');
  return { display: ':' + number, proc, stop: () => stopProcess(proc, 0) };
}

// ---- the painter ----

// The painter draws on the display: `pattern`, `fill X Y W H RRGGBB`; each answers
// {"type":"painted","at":<epoch ms>} once the X server has done it.
export async function startPainter(binary, display) {
  const proc = spawn(binary, [], { stdio: ['pipe', 'pipe', 'pipe'], env: { ...process.env, DISPLAY: display } });
  const inbox = new Inbox('painter');
  const tail = new Tail();
  readJsonLines(proc, inbox, tail);
  proc.once('error', (e) => inbox.push({ type: 'spawn-error', message: e.message }));
  const ready = await inbox.wait((m) => m.type === 'ready' || m.type === 'spawn-error', 'the painter ready', 10000)
    .catch((e) => { throw new Error(`${e.message}\n${tail.text()}`); });
  if (ready.type === 'spawn-error') throw new Error(`cannot start the painter ${binary}: ${ready.message}`);
  let queue = Promise.resolve();
  const command = (line) => {
    const done = queue.then(async () => {
      proc.stdin.write(line + '\n');
      return inbox.wait((m) => m.type === 'painted', `painted after "${line}"`, 5000);
    });
    queue = done.catch(() => {});
    return done;
  };
  return {
    proc, inbox, width: ready.width, height: ready.height, tail,
    pattern: () => command('pattern'),
    fill: (x, y, w, h, rgbHex) => command(`fill ${Math.round(x)} ${Math.round(y)} ${Math.round(w)} ${Math.round(h)} ${rgbHex}`),
    stop: () => stopProcess(proc),
  };
}

// ---- the input probe ----

// A client window over the whole display that reports the input it receives (vq-input-probe):
// JSON lines {type: 'motion' | 'button' | 'key', ..., injected, at} after {type: 'ready'}.
export async function startProbe(binary, display) {
  const proc = spawn(binary, [], { stdio: ['pipe', 'pipe', 'pipe'], env: { ...process.env, DISPLAY: display } });
  const inbox = new Inbox('probe');
  const tail = new Tail();
  readJsonLines(proc, inbox, tail);
  proc.once('error', (e) => inbox.push({ type: 'spawn-error', message: e.message }));
  proc.stdin.on('error', () => {});
  const ready = await inbox.wait((m) => m.type === 'ready' || m.type === 'spawn-error', 'the probe ready', 10000)
    .catch((e) => { throw new Error(`${e.message}\n${tail.text()}`); });
  if (ready.type === 'spawn-error') throw new Error(`cannot start the probe ${binary}: ${ready.message}`);
  return {
    proc, inbox, tail, width: ready.width, height: ready.height, window: ready.window,
    stop: () => stopProcess(proc),
  };
}

// ---- the fake organization server ----

export async function startOrgServer(extraArgs = []) {
  if (!existsSync(path.join(orgServerDir, 'node_modules', 'tsx'))) {
    throw new Error(`the fake organization server is not installed: run npm ci in ${orgServerDir}`);
  }
  const proc = spawn(process.execPath, ['--import', 'tsx', 'src/main.ts', '--port', '0', ...extraArgs],
    { cwd: orgServerDir, stdio: ['pipe', 'pipe', 'pipe'] });
  const inbox = new Inbox('org-server');
  const tail = new Tail();
  readJsonLines(proc, inbox, tail);
  const first = await inbox.wait((m) => typeof m.baseUrl === 'string', 'the server\'s address', 20000)
    .catch((e) => { throw new Error(`${e.message}\n${tail.text()}`); });
  const control = async (command, body = {}) => {
    const res = await fetch(`${first.baseUrl}/_control/${command}`, { method: 'POST', body: JSON.stringify(body) });
    const answer = await res.json().catch(() => null);
    if (!res.ok) throw new Error(`control ${command} answered ${res.status}: ${JSON.stringify(answer)}`);
    return answer;
  };
  return { proc, baseUrl: first.baseUrl, signalUrl: first.signalUrl, idpUrl: first.idpUrl, control, tail, stop: () => stopProcess(proc) };
}

// ---- the sharing program ----

// Its standard output: JSON lines (ready, consented, checkCode, checkCodeRemoved, displays,
// ended, error); it ends on {"type":"quit"} or at the end of its input.
export async function startShare(binary, { code, server, grantKey, display, args = [] }) {
  const env = { ...process.env, VQ_API_URL: server.baseUrl, VQ_SIGNAL_URL: server.signalUrl, VQ_GRANT_KEY: grantKey, DISPLAY: display };
  const proc = spawn(binary, ['--code', code, '--consent', 'control', ...args], { stdio: ['pipe', 'pipe', 'pipe'], env });
  const inbox = new Inbox('computer');
  const tail = new Tail(120);
  readJsonLines(proc, inbox, tail);
  proc.once('error', (e) => inbox.push({ type: 'spawn-error', message: e.message }));
  proc.once('exit', (code, signal) => inbox.push({ type: 'exit', code, signal }));
  proc.stdin.on('error', () => {});
  return {
    proc, inbox, tail,
    send: (msg) => { try { proc.stdin.write(JSON.stringify(msg) + '\n'); } catch {} },
    running: () => proc.exitCode === null && proc.signalCode === null,
    // Asks it to quit; the exit status, or null when it did not end within `ms`.
    async quit(ms = 5000) {
      try { proc.stdin.write('{"type":"quit"}\n'); } catch {}
      return exitWithin(proc, ms);
    },
    stop: () => stopProcess(proc),
  };
}

// ---- the technician's pages ----

// Bundles viewer.mjs (with the generated messages) in memory and serves it with page.html on
// 127.0.0.1, a secure context for crypto.subtle and WebRTC.
export async function startViewerHost() {
  let bundle;
  try {
    const built = await esbuild.build({
      entryPoints: [path.join(here, 'viewer.mjs')],
      bundle: true, write: false, format: 'iife', platform: 'browser', target: 'chrome110',
      // The generated messages and the viewer share the org server's one copy of the runtime.
      nodePaths: [path.join(orgServerDir, 'node_modules')],
      logLevel: 'silent',
    });
    bundle = built.outputFiles[0].contents;
  } catch (e) {
    throw new Error(`cannot bundle the viewer (is npm ci done in tests/e2e and tests/org-server?): ${e.message}`);
  }
  const html = readFileSync(path.join(here, 'page.html'));
  const http = createServer((req, res) => {
    const p = (req.url || '/').split('?')[0];
    if (p === '/' || p === '/index.html') res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' }).end(html);
    else if (p === '/viewer.js') res.writeHead(200, { 'content-type': 'text/javascript; charset=utf-8' }).end(bundle);
    else res.writeHead(404).end();
  });
  await new Promise((resolve) => http.listen(0, '127.0.0.1', resolve));
  const stop = () => new Promise((r) => { http.closeAllConnections(); http.close(() => r()); });
  return { url: `http://127.0.0.1:${http.address().port}/`, stop };
}

export async function launchBrowser() {
  if (!existsSync('/usr/bin/chromium')) throw new Error('/usr/bin/chromium is missing: it is in the Debian package chromium');
  return chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS, timeout: 30000 });
}

// One technician: its own page (and browser context), reporting into its own inbox.
export async function openViewer(browser, host, name, { viewport = { width: 1280, height: 720 } } = {}) {
  const page = await browser.newPage({ viewport });
  const inbox = new Inbox(name);
  page.on('pageerror', (e) => inbox.push({ type: 'pageError', message: e.message }));
  await page.exposeFunction('report', (msg) => inbox.push(msg));
  await page.goto(host.url);
  const closedPage = () => page.isClosed();
  return {
    name, page, inbox,
    start: (options) => page.evaluate((o) => window.startViewer(o), options),
    sample: (points) => page.evaluate((p) => window.sampleVideo(p), points),
    watch: (spec) => page.evaluate((s) => window.watchPixel(s), spec),
    flood: (spec) => page.evaluate((s) => window.flood(s), spec),
    state: () => page.evaluate(() => window.viewerState()),
    buffered: () => page.evaluate(() => window.signalBuffered()),
    input: (channel, event) => page.evaluate((a) => window.sendInput(a), { channel, event }),
    sampleWindow: (mid, points) => page.evaluate((a) => window.sampleWindow(a), { mid, points }),
    close: async () => { if (!closedPage()) await page.close(); },
  };
}

// Polls the page until the point shows `rgb`; returns ms taken, or throws with the last sample.
export async function waitForColour(viewer, at, rgb, ms = 5000, tolerance = 40) {
  const started = Date.now();
  let last = null;
  while (Date.now() - started < ms) {
    last = await viewer.sample([at]);
    if (last && near(last[0], rgb, tolerance)) return Date.now() - started;
    await sleep(100);
  }
  throw new Error(`${viewer.name}: the picture at ${JSON.stringify(at)} did not show ${JSON.stringify(rgb)} within ${ms} ms (last ${JSON.stringify(last && last[0])})`);
}

// ---- the whole set-up ----

// Display (own Xvfb unless `display` is given), painter with the pattern (unless `painter` is
// null), server, a session with a code, the sharing program admitted to it (with `shareArgs`
// after its own), and a browser for technicians.
export async function startStack({ share, painter, display = null, serverArgs = [], shareArgs = [], log = () => {} }) {
  const stack = { parts: [], pages: [] };
  const keep = (name, part) => { stack.parts.push([name, part]); return part; };
  stack.stop = async () => {
    for (const p of stack.pages.splice(0)) await p.close().catch(() => {});
    for (const [name, part] of stack.parts.splice(0).reverse()) {
      try { await part.stop(); } catch (e) { console.error(`stopping ${name}: ${e.message}`); }
    }
  };
  try {
    if (!display) {
      stack.xvfb = keep('xvfb', await startXvfb());
      display = stack.xvfb.display;
    }
    stack.display = display;
    log(`display ${display}`);
    if (painter) {
      stack.painter = keep('painter', await startPainter(painter, display));
      await stack.painter.pattern();
    }
    stack.server = keep('server', await startOrgServer(serverArgs));
    const info = await stack.server.control('info');
    stack.grantKey = `${info.keyId}:${info.publicKey}`;
    stack.code = String(Math.floor(1e9 + Math.random() * 9e9)).slice(0, 10);
    stack.session = await stack.server.control('session', { code: stack.code });
    stack.host = keep('host', await startViewerHost());
    const browser = await launchBrowser();
    stack.browser = browser;
    keep('browser', { stop: () => browser.close() });
    stack.share = keep('share', await startShare(share, { code: stack.code, server: stack.server, grantKey: stack.grantKey, display, args: shareArgs }));
    const ready = await stack.share.inbox.wait((m) => ['ready', 'error', 'exit', 'spawn-error'].includes(m.type), 'the computer ready', 20000)
      .catch((e) => { throw new Error(`${e.message}\n--- computer's output ---\n${stack.share.tail.text()}`); });
    if (ready.type !== 'ready') throw new Error(`the computer did not get ready: ${JSON.stringify(ready)}\n${stack.share.tail.text()}`);
    assert(ready.sessionId === stack.session.sessionId, `the computer joined ${ready.sessionId}, not ${stack.session.sessionId}`);
    assert(ready.participantId === stack.session.participantId, `the computer is ${ready.participantId}, not ${stack.session.participantId}`);
  } catch (e) {
    await stack.stop();
    throw e;
  }

  // A technician of the session on a page of its own, authenticated.
  stack.technician = async (name, commitment, { viewport } = {}) => {
    const t = await stack.server.control('technician', { sessionId: stack.session.sessionId, displayName: name });
    const viewer = await openViewer(stack.browser, stack.host, name, { viewport });
    stack.pages.push(viewer);
    viewer.participantId = t.participantId;
    await viewer.start({ signalUrl: stack.server.signalUrl, sessionId: stack.session.sessionId, token: t.token, commitment });
    const auth = await viewer.inbox.wait((m) => m.type === 'authenticated', `${name} authenticated`, 10000);
    assert(auth.participantId === t.participantId, `${name} authenticated as ${auth.participantId}`);
    return viewer;
  };
  return stack;
}

// The computer's last words, for failure messages.
export function diagnostics(stack) {
  if (!stack) return '';
  const parts = [];
  if (stack.share) parts.push(`--- computer (events) ---\n${stack.share.inbox.log.slice(-15).map((m) => JSON.stringify(m)).join('\n')}`,
    `--- computer (other output) ---\n${stack.share.tail.text()}`);
  for (const p of stack.pages) parts.push(`--- ${p.name} ---\n${p.inbox.log.slice(-10).map((m) => JSON.stringify(m)).join('\n')}`);
  return parts.join('\n');
}

// A folder of this run holding the computer's download folder (named to it through
// xdg-user-dirs: the sharing program started afterwards inherits XDG_CONFIG_HOME), a folder for
// files to send, and where received files land.
export function transferFolders(prefix) {
  const temp = mkdtempSync(path.join(tmpdir(), prefix));
  const downloads = path.join(temp, 'downloads');
  const outgoing = path.join(temp, 'outgoing');
  const config = path.join(temp, 'config');
  for (const dir of [downloads, outgoing, config]) mkdirSync(dir);
  writeFileSync(path.join(config, 'user-dirs.dirs'), `XDG_DOWNLOAD_DIR="${downloads}"\n`);
  process.env.XDG_CONFIG_HOME = config;
  return { temp, downloads, outgoing, received: path.join(downloads, 'Velmarquin') };
}

// Another X client on the display (vq-xclip-peer) that copies and pastes on the person's side:
// one JSON line in, one out, one command at a time.
export async function startClipboardPeer(binary, display) {
  const proc = spawn(binary, [], { stdio: ['pipe', 'pipe', 'inherit'], env: { ...process.env, DISPLAY: display } });
  const inbox = new Inbox('X client');
  createInterface({ input: proc.stdout }).on('line', (line) => {
    try { inbox.push(JSON.parse(line)); } catch { /* not ours */ }
  });
  proc.once('error', (e) => inbox.push({ type: 'error', message: e.message }));
  await inbox.wait((m) => m.type === 'ready' || m.type === 'error', 'the X client ready', 5000);
  let queue = Promise.resolve();
  const ask = (command, answer) => {
    const done = queue.then(() => {
      proc.stdin.write(JSON.stringify(command) + '\n');
      return inbox.wait((m) => m.type === answer || m.type === 'error', answer, 20000);
    });
    queue = done.catch(() => {});
    return done;
  };
  return {
    copy: (items, incrAbove) => ask({ cmd: 'copy', items, ...(incrAbove ? { incrAbove } : {}) }, 'copied'),
    paste: (target, out) => ask({ cmd: 'paste', target, ...(out ? { out } : {}) }, 'pasted'),
    status: () => ask({ cmd: 'status' }, 'status'),
    stop: async () => { proc.stdin.end(); await sleep(100); proc.kill(); },
  };
}

// Runs a test's steps in order, one line each as "<prefix>/<name>"; a failed step is printed with
// the stack's diagnostics, and when `needed(name)` says the later steps depend on it they are
// skipped. The number of failed steps.
export async function runSteps(prefix, steps, stack, needed = () => false) {
  let failed = 0;
  let skipRest = false;
  for (const [name, fn] of steps) {
    if (skipRest) {
      console.log(`skipped ${prefix}/${name}`);
      continue;
    }
    const t0 = Date.now();
    try {
      const summary = await fn();
      console.log(`ok ${prefix}/${name} (${Date.now() - t0} ms)${summary ? ': ' + summary : ''}`);
    } catch (e) {
      failed++;
      console.log(`FAILED ${prefix}/${name}: ${e.message}\n${diagnostics(stack)}`);
      if (needed(name)) skipRest = true;
    }
  }
  return failed;
}
