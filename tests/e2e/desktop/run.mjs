// Browser-level test of the desktop app `Velmarquin` itself: its real pages, command
// table and window rules, driven through Qt WebEngine's DevTools port, on a display of
// its own (the step script starts Xvfb and passes the folder for screenshots).
//
//   node --experimental-websocket desktop/run.mjs <Velmarquin> <vq-shell-testhost> <shots>
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, linkSync, mkdtempSync, readFileSync, writeFileSync, chmodSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { once } from 'node:events';
import { checkGroups, foreignServer, freePort, listPages, PageSession, sleep, waitFor } from '../shell/cdp.mjs';

const [program, testhost, shots] = process.argv.slice(2);
if (!program || !testhost || !shots) throw new Error('usage: run.mjs <Velmarquin> <vq-shell-testhost> <shots>');
mkdirSync(shots, { recursive: true });
const SETTLE = 800; // lets a refused load or a stray event show up before we look for it

const { server, hits, origin: foreign } = await foreignServer();
// The product's API host as the configuration names it (nothing listens there).
const apiPort = await freePort();
const apiUrl = `https://127.0.0.1:${apiPort}/api`;

// The user's browser: a stand-in that notes what it was asked to open.
const work = mkdtempSync(join(tmpdir(), 'vq-desktop-'));
const bin = join(work, 'bin');
mkdirSync(bin);
const opened = join(work, 'opened.txt');
writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\necho "$@" >> '${opened}'\n`);
chmodSync(join(bin, 'xdg-open'), 0o755);
const openedLines = () => (existsSync(opened) ? readFileSync(opened, 'utf8').trim().split('\n') : []);
// Web addresses handed to the browser, and local folders handed to the file manager.
const openedUrls = () => openedLines().filter((l) => l.startsWith('https:'));
const openedFolders = () => openedLines().filter((l) => !l.startsWith('https:'));

function start(path, debugPort, extraEnv = {}) {
  const child = spawn(path, [], {
    env: {
      ...process.env,
      PATH: `${bin}:${process.env.PATH}`,
      BROWSER: '',
      VQ_API_URL: apiUrl,
      VQ_SIGNAL_URL: `wss://127.0.0.1:${apiPort}/api/signal`,
      // The public key of the first test vector of RFC 8032.
      VQ_GRANT_KEY: 'k1:d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a',
      QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${debugPort}`,
      ...extraEnv,
    },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  child.stderrText = '';
  child.stderr.on('data', (d) => { child.stderrText += d; });
  child.ended = once(child, 'exit').then(([code, signal]) => ({ code, signal }));
  return child;
}

async function page(port, path) {
  const target = await waitFor(`a page at ${path}`, async () => {
    try {
      return (await listPages(port)).find((t) => new URL(t.url).pathname === path);
    } catch { return null; }
  });
  const session = await PageSession.open(target.webSocketDebuggerUrl);
  return session;
}

// The colour of one pixel of the display, as [r, g, b].
function pixel(x, y) {
  const raw = execFileSync('ffmpeg', ['-loglevel', 'error', '-f', 'x11grab', '-video_size', '1x1',
    '-i', `${process.env.DISPLAY}+${x},${y}`, '-frames:v', '1', '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-']);
  return [...raw.subarray(0, 3)];
}
const close = (a, b) => a.every((v, i) => Math.abs(v - b[i]) < 40);

// Asks a page to close its window. The answer may never come when the window (or the whole
// app) goes away first, so nobody waits for it.
function closeFromPage(page) {
  page.eval('setTimeout(() => window.close(), 0); true').catch(() => {});
}

function screenshot(name) {
  const file = join(shots, `${name}.png`);
  execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'x11grab', '-i', process.env.DISPLAY, '-frames:v', '1', file]);
  console.log(`     screenshot: ${file}`);
}

const checks = checkGroups();
const group = checks.group;

const children = [];
// A test that runs out of time is ended with SIGTERM: the programs it started go with it.
process.on('SIGTERM', () => {
  for (const c of children) if (c.exitCode === null && c.signalCode === null) c.kill('SIGKILL');
  process.exit(1);
});
try {
  const port = await freePort();
  const app = start(program, port);
  children.push(app);
  const main = await page(port, '/index.html');
  await waitFor('the page API', () => main.eval('typeof window.vqShell === "object"'));
  await waitFor('the page to be drawn', () => main.eval(`document.readyState === 'complete' &&
    getComputedStyle(document.getElementById('give-help')).backgroundColor !== 'rgba(0, 0, 0, 0)'`));
  await sleep(300);
  screenshot('support-window');

  await group('the support window calls its commands; others are refused before any body runs', async () => {
    assert.equal(await main.eval(`document.title`), 'Velmarquin');
    assert.equal(await main.eval(`document.getElementById('give-help').textContent`), 'Give help');
    // The customer side answers with the person's View: the start screen before "Get help".
    const view = await main.settle(`vqShell.invoke('get_view', {})`);
    assert.equal(view.ok, true);
    assert.equal(view.value.phase, 'start');
    assert.deepEqual(view.value.participants, []);
    // The receive folder is made when missing and handed to the file manager.
    assert.deepEqual(await main.settle(`vqShell.invoke('file_open_folder', {})`), { ok: true, value: null });
    await waitFor('the file manager to be asked', () => openedFolders().length > 0, 5000);
    assert.ok(openedFolders()[0].endsWith('/Velmarquin'), openedFolders()[0]);
    const cases = [
      ['auth_login', 'not allowed'], ['fold_indicator', 'not allowed'], ['app_config', 'not allowed'],
      ['Get_view', 'not found'], ['get_view ', 'not found'], ['nope', 'not found'],
    ];
    for (const [name, why] of cases) {
      assert.deepEqual(await main.settle(`vqShell.invoke(${JSON.stringify(name)}, {})`), { ok: false, error: why }, name);
    }
  });

  await group('the policy blocks inline scripts and foreign connections, and admits the product host', async () => {
    await main.eval(`window.__violations = [];
      document.addEventListener('securitypolicyviolation', (e) => window.__violations.push({ d: e.effectiveDirective, u: e.blockedURI }));
      true`);
    const ran = await main.eval(`(() => { const s = document.createElement('script');
      s.textContent = 'window.__inlineRan = true'; document.head.append(s); return window.__inlineRan === true; })()`);
    assert.equal(ran, false, 'an inline script ran');
    const fetched = await main.settle(`fetch('${foreign}/data').then((r) => r.status)`);
    assert.equal(fetched.ok, false, 'a foreign fetch got through');
    const ws = await main.eval(`new Promise((r) => { try { const s = new WebSocket('ws://127.0.0.1:${server.address().port}/');
      s.onerror = () => r('error'); s.onopen = () => r('open'); } catch (e) { r('refused'); } })`);
    assert.notEqual(ws, 'open');
    // The product host is only refused by the network (nothing listens), not by the policy.
    await main.settle(`fetch('https://127.0.0.1:${apiPort}/api/x')`);
    await sleep(SETTLE);
    const violations = await main.eval('window.__violations');
    assert.ok(violations.some((v) => v.d === 'script-src-elem' || v.d === 'script-src'), JSON.stringify(violations));
    assert.ok(violations.some((v) => v.d === 'connect-src' && v.u.startsWith(foreign)), JSON.stringify(violations));
    assert.ok(!violations.some((v) => v.u.includes(`:${apiPort}`)), `the product host was blocked: ${JSON.stringify(violations)}`);
    assert.deepEqual(hits, []);
  });

  await group('a page cannot leave the app or open a window', async () => {
    const before = (await listPages(port)).length;
    assert.equal(await main.eval(`window.open('${foreign}/popup') === null`), true);
    await main.eval(`location.href = '${foreign}/away'; true`);
    await sleep(SETTLE);
    assert.equal(await main.eval('location.href'), 'vq://localhost/index.html');
    assert.equal((await listPages(port)).length, before);
    assert.deepEqual(hits, []);
  });

  await group('the notices open in their own window, which may call nothing', async () => {
    await main.eval(`document.getElementById('notices').click(); true`);
    const notices = await page(port, '/third-party-notices.txt');
    // (The window's first document is an empty one, complete at once: the notices' own is waited for.)
    // Some megabytes of text, which a busy computer takes a while to load (12 to 20 s were seen
    // beside a load of 50 on 8 cores): waited for as long as the page gets on with it, and
    // failed once it has shown no progress for 20 s. Each look reads the text where it is (no
    // layout, nothing sent back but a few values).
    const asked = Date.now();
    let state = null;
    let progressed = Date.now();
    let names = null;
    while (!names) {
      const now = await notices.eval(`(() => { const complete = location.pathname === '/third-party-notices.txt' &&
        document.readyState === 'complete'; const t = document.body ? document.body.textContent : '';
        return { path: location.pathname, ready: document.readyState, length: t.length,
          names: complete ? { webengine: t.includes('libqt6webenginecore6'), ssl: t.includes('libssl3') } : null }; })()`)
        .catch((e) => ({ error: e.message }));
      if (now.names) { names = now.names; break; }
      if (JSON.stringify(now) !== JSON.stringify(state)) { state = now; progressed = Date.now(); }
      if (Date.now() - progressed > 20000) throw new Error(`no progress of the notices for 20 s: ${JSON.stringify(state)} after ${Date.now() - asked} ms`);
      await sleep(250);
    }
    console.log(`     the notices shown after ${Date.now() - asked} ms`);
    assert.deepEqual(names, { webengine: true, ssl: true });
    const hasBridge = await notices.eval('typeof window.vqShell === "object"');
    if (hasBridge) {
      assert.deepEqual(await notices.settle(`vqShell.invoke('get_view', {})`), { ok: false, error: 'not allowed' });
      assert.deepEqual(await notices.settle(`vqShell.listen('view', () => {})`), { ok: false, error: 'not allowed' });
    }
    await sleep(300);
    screenshot('notices-window');
    // Asked again: still one window.
    await main.eval(`document.getElementById('notices').click(); true`);
    await sleep(SETTLE);
    assert.equal((await listPages(port)).filter((t) => t.url.endsWith('/third-party-notices.txt')).length, 1);
    await notices.eval('window.close(); true');  // the notices may not close themselves; the user can
    notices.close();
  });

  await group('the privacy policy opens in the user\'s browser', async () => {
    assert.deepEqual(await main.settle(`vqShell.invoke('open_privacy', {})`), { ok: true, value: null });
    await waitFor('the browser to be asked', () => openedUrls().length > 0, 5000);
    assert.deepEqual(openedUrls(), ['https://velmarquin.example/legal/privacy/']);
  });

  let technician;
  await group('give help opens the console window and hides the support window', async () => {
    await main.eval(`document.getElementById('give-help').click(); true`);
    technician = await page(port, '/console/index.html');
    await waitFor('the console page API', () => technician.eval('typeof window.vqShell === "object"'));
    await waitFor('the support window to hide', () => main.eval(`document.visibilityState === 'hidden'`), 5000);
    await waitFor('the console to be drawn', () => technician.eval(`document.readyState === 'complete' && !!document.querySelector('h1')`));
    await sleep(300);
    screenshot('technician-window');
    // The console may call console commands and listen, but not the support window's.
    assert.deepEqual(await technician.settle(`vqShell.invoke('app_config', {})`),
      { ok: true, value: { apiUrl, signalUrl: `wss://127.0.0.1:${apiPort}/api/signal` } });
    assert.equal((await technician.settle(`vqShell.listen('update-ready', () => {})`)).ok, true);
    const pagesBefore = (await listPages(port)).length;
    for (const name of ['give_help', 'open_privacy', 'get_view', 'submit_code']) {
      assert.deepEqual(await technician.settle(`vqShell.invoke('${name}', {})`), { ok: false, error: 'not allowed' }, name);
    }
    await sleep(SETTLE);
    assert.equal((await listPages(port)).length, pagesBefore, 'a refused give_help opened a window');
    assert.equal(openedUrls().length, 1, 'a refused open_privacy reached the browser');
    // Asked again from the support window: still one console.
    assert.deepEqual(await main.settle(`vqShell.invoke('give_help', {})`), { ok: true, value: null });
    assert.equal((await listPages(port)).filter((t) => t.url.includes('/console/')).length, 1);
  });

  await group('a second start hands over to the first and ends within the limit', async () => {
    await technician.eval(`window.__focusedAgain = false; window.addEventListener('focus', () => { window.__focusedAgain = true; }); true`);
    const began = Date.now();
    const second = start(program, await freePort());
    children.push(second);
    const { code } = await second.ended;
    const took = Date.now() - began;
    console.log(`     second start ended with ${code} after ${took} ms`);
    assert.equal(code, 0, second.stderrText);
    assert.ok(took < 3000 + 2000, `the hand-over took ${took} ms`);
    assert.equal(app.exitCode, null, 'the first instance is still running');
    // The console, not the support window, came forward.
    assert.equal(await main.eval(`document.visibilityState`), 'hidden');
  });

  await group('a copy named with a support code runs as an instance of its own', async () => {
    const copy = join(work, 'Velmarquin-123 456 7890 (2)');
    linkSync(program, copy);
    const otherPort = await freePort();
    const other = start(copy, otherPort);
    children.push(other);
    // Its own support window shows (one that handed over would end without one).
    const result = await Promise.race([other.ended, page(otherPort, '/index.html').then((p) => { p.close(); return 'running'; })]);
    assert.equal(result, 'running', `it ended: ${JSON.stringify(result)} ${other.stderrText}`);
    other.kill('SIGTERM');
    await other.ended;
  });

  await group('closing the console ends the app with status 0', async () => {
    closeFromPage(technician);
    const { code } = await Promise.race([app.ended, sleep(10000).then(() => ({ code: 'still running' }))]);
    assert.equal(code, 0);
  });

  await group('closing the support window ends an app without a session at once', async () => {
    const p2 = await freePort();
    const again = start(program, p2);
    children.push(again);
    const m = await page(p2, '/index.html');
    await waitFor('the page API', () => m.eval('typeof window.vqShell === "object"'));
    closeFromPage(m);
    const { code } = await Promise.race([again.ended, sleep(10000).then(() => ({ code: 'still running' }))]);
    assert.equal(code, 0);
  });

  await group('window kinds: an indicator above other windows, a click-through border', async () => {
    const kinds = spawn(testhost, ['kinds'], { stdio: ['pipe', 'pipe', 'ignore'] });
    children.push(kinds);
    let out = '';
    kinds.stdout.on('data', (d) => { out += d; });
    await waitFor('the kinds scene', () => out.includes('READY'));
    // Where the normal window and the one kept on top overlap, the one on top shows,
    // although the normal window took the focus last; the border's red frame is drawn
    // over everything while the desktop shows through its middle. Looked at until the
    // window manager and the compositor have drawn them all (a busy computer takes longer).
    const places = [['on top', 700, 500, [0xf0, 0xb4, 0x05]], ['overlap', 450, 380, [0xf0, 0xb4, 0x05]],
      ['border', 22, 400, [0xdc, 0x14, 0x28]]];
    let seen = [];
    const drawn = () => {
      seen = places.map(([, x, y]) => pixel(x, y));
      return places.every(([, , , want], i) => close(seen[i], want));
    };
    await waitFor('the window kinds drawn', drawn, 30000).catch(() => {});
    screenshot('window-kinds');
    places.forEach(([what, , , want], i) => assert.ok(close(seen[i], want), `${what}: ${seen[i]}`));
    kinds.stdin.write('exit 0\n');
    await once(kinds, 'exit');
  });
} finally {
  for (const c of children) if (c.exitCode === null && c.signalCode === null) c.kill('SIGKILL');
  server.close();
}

if (checks.failures) {
  console.log(`${checks.failures} group(s) failed`);
  process.exit(1);
}
console.log('desktop app: all groups passed');
process.exit(0);
