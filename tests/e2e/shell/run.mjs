// Browser-level test of the desktop shell (components/vq-shell): drives the pages of
// vq-shell-testhost through the DevTools protocol and checks the command bridge,
// its permission table, pushed events, the navigation guards and the policy.
//
//   node --experimental-websocket shell/run.mjs <vq-shell-testhost>
// Needs a display (the step script starts Xvfb) and, as root, Chromium's sandbox off.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { checkGroups, foreignServer, freePort, listPages, PageSession, sleep, waitFor } from './cdp.mjs';

const host = process.argv[2];
if (!host) throw new Error('usage: run.mjs <vq-shell-testhost>');
const SETTLE = 800; // lets a refused load or a stray event show up before we look for it

const { server, hits, origin: foreign } = await foreignServer();

const debugPort = await freePort();
const child = spawn(host, ['bridge'], {
  env: { ...process.env, QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${debugPort}` },
  stdio: ['pipe', 'pipe', 'inherit'],
});
const lines = [];
let buffered = '';
child.stdout.on('data', (d) => {
  buffered += d;
  let i;
  while ((i = buffered.indexOf('\n')) >= 0) {
    lines.push(buffered.slice(0, i));
    buffered = buffered.slice(i + 1);
  }
});
const exited = once(child, 'exit');

const handled = (command, label) => lines.filter((l) => l.startsWith(`HANDLED ${command} ${label} `));
const command = (line) => child.stdin.write(`${line}\n`);

const checks = checkGroups();
const group = checks.group;

const pages = {};
try {
  await waitFor('the host to start', () => lines.includes('READY'));
  const labels = ['main', 'session-abc', 'session-idle', 'notices', 'inline', 'indicator'];
  const targets = await waitFor('every window', async () => {
    try {
      const list = await listPages(debugPort);
      const found = Object.fromEntries(
        list.map((t) => [new URL(t.url).searchParams.get('w'), t]).filter(([w]) => w));
      return labels.every((l) => found[l]) ? found : null;
    } catch { return null; }
  });
  for (const label of labels) {
    pages[label] = await PageSession.open(targets[label].webSocketDebuggerUrl);
    if (label !== 'inline') {
      await waitFor(`the page API in ${label}`, () => pages[label].eval('typeof window.vqShell === "object"'));
    }
  }
  const pageCount = async () => (await listPages(debugPort)).length;
  const initialPages = await pageCount();

  await group('app pages are a secure context with crypto.subtle and WebRTC', async () => {
    assert.deepEqual(await pages.main.eval(`({ secure: window.isSecureContext, subtle: typeof crypto.subtle?.digest,
      rtc: typeof RTCPeerConnection, origin: location.origin })`),
      { secure: true, subtle: 'function', rtc: 'function', origin: 'vq://localhost' });
    const digest = await pages.main.eval(`crypto.subtle.digest('SHA-256', new TextEncoder().encode('abc'))
      .then((d) => [...new Uint8Array(d)].slice(0, 4))`);
    assert.deepEqual(digest, [0xba, 0x78, 0x16, 0xbf]);
  });

  await group('a permitted command reaches the handler with the calling window and answers', async () => {
    const r = await pages.main.settle(`vqShell.invoke('echo', { a: 1, s: 'x' })`);
    assert.deepEqual(r, { ok: true, value: { window: 'main', args: { a: 1, s: 'x' } } });
    const s = await pages['session-abc'].settle(`vqShell.invoke('echo')`);
    assert.deepEqual(s, { ok: true, value: { window: 'session-abc', args: {} } });
    assert.equal(handled('echo', 'main').length, 1);
  });

  await group('refused calls never reach the handler', async () => {
    const cases = [
      ['notices', 'echo', 'not allowed'],
      ['session-abc', 'main_only', 'not allowed'],
      ['session-idle', 'fail', 'not allowed'],
      ['main', 'Echo', 'not found'],
      ['main', 'echo ', 'not found'],
      ['main', 'nope', 'not found'],
      ['notices', 'nope', 'not found'],
    ];
    for (const [label, name, why] of cases) {
      const r = await pages[label].settle(`vqShell.invoke(${JSON.stringify(name)}, {})`);
      assert.deepEqual(r, { ok: false, error: why }, `${name} from ${label}`);
      assert.equal(handled(name, label).length, 0, `handler ran for ${name} from ${label}`);
    }
    // Arguments must be an object.
    const r = await pages.main.settle(`vqShell.invoke('echo', [1, 2])`);
    assert.deepEqual(r, { ok: false, error: 'invalid arguments' });
    assert.equal(handled('echo', 'main').length, 1);
  });

  await group('the handler answers exactly once, from any thread, or declines', async () => {
    const cases = [
      ['fail', { ok: false, error: { code: 'failed' } }],
      ['later', { ok: true, value: 'from another thread' }],
      ['drop', { ok: false, error: null }],
      ['twice', { ok: true, value: 1 }],
      ['declined', { ok: false, error: 'not found' }],
    ];
    for (const [name, expected] of cases) {
      assert.deepEqual(await pages.main.settle(`vqShell.invoke('${name}')`), expected, name);
      assert.equal(handled(name, 'main').length, 1, name);
    }
  });

  await group('events reach only listening, permitted windows', async () => {
    await pages.main.eval(`vqShell.listen('tick', record).then(() => true)`);
    await pages['session-abc'].eval(`vqShell.listen('tick', record).then(() => true)`);
    assert.deepEqual(await pages.notices.settle(`vqShell.listen('tick', record)`),
      { ok: false, error: 'not allowed' });
    // Below the page API: whatever the native side pushes to these two pages.
    for (const label of ['notices', 'session-idle']) {
      await pages[label].eval(`new Promise((resolve) => new QWebChannel(qt.webChannelTransport, (c) => {
        window.raw = []; c.objects.vqBridge.event.connect((n, j) => window.raw.push(n)); resolve(true); }))`);
    }
    command('emit tick * {"n":1}');
    for (const label of ['main', 'session-abc']) {
      await waitFor(`tick in ${label}`, () => pages[label].eval('received.length === 1'));
      assert.deepEqual(await pages[label].eval('received'), [{ event: 'tick', payload: { n: 1 } }]);
    }
    await pages['session-abc'].eval(`vqShell.unlisten('tick', record).then(() => true)`);
    command('emit tick main,session-abc,notices,session-idle {"n":2}');
    await waitFor('the second tick in main', () => pages.main.eval('received.length === 2'));
    await sleep(SETTLE);
    assert.equal(await pages['session-abc'].eval('received.length'), 1);
    for (const label of ['notices', 'session-idle']) {
      assert.deepEqual(await pages[label].eval('raw'), [], label);
    }
    // Only the windows named.
    await pages['session-abc'].eval(`vqShell.listen('tock', record).then(() => true)`);
    await pages.main.eval(`vqShell.listen('tock', record).then(() => true)`);
    command('emit tock session-abc "only you"');
    await waitFor('tock in session-abc', () => pages['session-abc'].eval('received.length === 2'));
    assert.deepEqual(await pages['session-abc'].eval('received[1]'), { event: 'tock', payload: 'only you' });
    await sleep(SETTLE);
    assert.equal(await pages.main.eval('received.length'), 2);
  });

  await group('the policy arrives as a response header and blocks inline code', async () => {
    const page = pages.inline;
    assert.equal(await page.eval('window.inlineRan === undefined'), true);
    assert.equal(await page.eval('getComputedStyle(document.body).backgroundColor'), 'rgba(0, 0, 0, 0)');
    const v = await page.eval('violations');
    assert.ok(v.some((x) => x.directive === 'script-src-elem' && x.blocked === 'inline'), JSON.stringify(v));
    assert.ok(v.some((x) => x.directive === 'style-src-elem' && x.blocked === 'inline'), JSON.stringify(v));
    // Reload while watching the network: the HTML response carries the header.
    await page.send('Network.enable');
    const responses = [];
    page.on((m) => { if (m.method === 'Network.responseReceived') responses.push(m.params.response); });
    await page.send('Page.reload');
    const doc = await waitFor('the page response', () => responses.find((r) => r.url.includes('inline.html')));
    const headers = Object.fromEntries(Object.entries(doc.headers).map(([k, x]) => [k.toLowerCase(), x]));
    assert.match(headers['content-security-policy'] ?? '', /script-src 'self'/);
    assert.match(headers['content-security-policy'], /default-src 'none'/);
    assert.match(headers['content-type'], /^text\/html/);
    await waitFor('the reloaded page', () => page.eval('document.readyState === "complete"'));
    assert.equal(await page.eval('window.inlineRan === undefined'), true);
    console.log(`     content-security-policy: ${headers['content-security-policy']}`);
  });

  await group('the policy blocks foreign hosts', async () => {
    const r = await pages.main.settle(`fetch('${foreign}/connect')`);
    assert.equal(r.ok, false);
    await pages.main.eval(`(() => { const s = document.createElement('script');
      s.src = '${foreign}/script.js'; document.head.append(s);
      const i = document.createElement('img'); i.src = '${foreign}/img.png'; document.body.append(i);
      try { new WebSocket('${foreign.replace('http', 'ws')}/ws'); } catch (e) {} return true; })()`);
    await sleep(SETTLE);
    const v = await pages.main.eval('violations');
    for (const directive of ['connect-src', 'script-src-elem', 'img-src']) {
      assert.ok(v.some((x) => x.directive === directive && x.blocked.startsWith(foreign.replace('http', ''))
        || (x.directive === directive && x.blocked.includes('127.0.0.1'))), `${directive}: ${JSON.stringify(v)}`);
    }
    // The app's own files are allowed where 'self' is.
    assert.equal(await pages.main.eval(`new Promise((resolve) => { const s = document.createElement('script');
      s.src = 'page.js'; s.onload = () => resolve(true); s.onerror = () => resolve(false); document.head.append(s); })`), true);
    assert.deepEqual(hits, []);
  });

  await group('pages cannot leave the app origin or open windows', async () => {
    const loads = () => lines.filter((l) => l === 'LOAD-STARTED main').length;
    await pages.main.eval(`window.marker = 'still here'; true`);
    for (const target of [`${foreign}/navigate`, 'data:text/html,<p>x</p>', 'file:///etc/hostname',
      'vq://other/page.html']) {
      await pages.main.eval(`location.href = ${JSON.stringify(target)}; true`);
      await sleep(SETTLE);
      assert.equal(await pages.main.eval('window.marker'), 'still here', target);
    }
    await pages.main.eval(`document.getElementById('remote').href = '${foreign}/link';
      document.getElementById('remote').click(); true`);
    assert.equal(await pages.main.eval(`window.open('${foreign}/open') === null`), true);
    assert.equal(await pages.main.eval(`window.open('page.html?w=popup') === null`), true);
    // With a user gesture the request reaches the shell, which denies it.
    const gesture = await pages.main.send('Runtime.evaluate', { userGesture: true, returnByValue: true,
      expression: `window.popup = window.open('page.html?w=gesture'); document.getElementById('blank').click(); true` });
    assert.equal(gesture.result.value, true);
    // The window without the navigation filter still loads no foreign page.
    await pages.indicator.eval(`location.href = '${foreign}/unfiltered'; true`);
    await sleep(SETTLE);
    assert.equal(await pages.main.eval('window.marker'), 'still here');
    assert.equal(await pages.main.eval('location.href'), 'vq://localhost/page.html?w=main');
    assert.equal(await pageCount(), initialPages);
    assert.equal(await pages.main.eval('window.popup === null || window.popup.closed'), true);
    assert.deepEqual(hits, []);
    // about:blank is committed without asking the filter: the window goes back to its page.
    const quietly = (expression) => pages.main.eval(expression).catch(() => null);
    const beforeBlank = loads();
    await pages.main.eval(`location.href = 'about:blank'; true`);
    await waitFor('a load after about:blank', () => loads() > beforeBlank);
    await waitFor('main back on its page', () => quietly(`location.href === 'vq://localhost/page.html?w=main'
      && document.readyState === 'complete' && typeof window.vqShell === 'object'`));
    // A navigation within the app's origin goes ahead, and the load hook sees it.
    const before = loads();
    await pages.main.eval(`location.href = 'vq://localhost/page.html?w=main&again=1'; true`);
    await waitFor('another load of main', () => loads() > before);
    await waitFor('main on the new page', () => quietly(`location.search === '?w=main&again=1'`));
  });

  await group('a missing embedded file is not found', async () => {
    const r = await pages['session-abc'].eval(`new Promise((resolve) => { const s = document.createElement('script');
      s.src = 'missing.js'; s.onload = () => resolve('loaded'); s.onerror = () => resolve('error'); document.head.append(s); })`);
    assert.equal(r, 'error');
  });

  await group('native handle and monitors', async () => {
    command('info session-abc');
    const line = await waitFor('info', () => lines.find((l) => l.startsWith('INFO session-abc')));
    assert.match(line, /handle=[1-9][0-9]*/);
    assert.match(line, /monitor=0,0,1280x800@1/);
  });
  await group('the app may keep a window that is asked to close, and hears of focus changes', async () => {
    command('keep notices');
    await waitFor('keeping', () => lines.includes('KEEPING notices'));
    command('close notices');
    const line = await waitFor('close', () => lines.find((l) => l.startsWith('CLOSED notices')));
    assert.equal(line, 'CLOSED notices no still-there=yes');
    assert.ok(lines.includes('WINDOW notices close-requested'), 'the handler was asked');
    assert.ok((await listPages(debugPort)).some((t) => t.url.includes('w=notices')), 'its page is still there');
    const before = lines.length;
    command('focus session-abc');
    await waitFor('session-abc focused', () => lines.slice(before).includes('WINDOW session-abc focused'));
    command('focus main');
    await waitFor('main focused', () => lines.slice(before).includes('WINDOW main focused'));
    await waitFor('session-abc unfocused', () => lines.slice(before).includes('WINDOW session-abc unfocused'));
  });
  await group('a closed window is gone', async () => {
    command('close session-idle');
    const line = await waitFor('close', () => lines.find((l) => l.startsWith('CLOSED session-idle')));
    assert.equal(line, 'CLOSED session-idle yes still-there=no');
    assert.ok(lines.includes('WINDOW session-idle close-requested'), 'the handler was asked and let it close');
    await waitFor('its page to go', async () =>
      !(await listPages(debugPort)).some((t) => t.url.includes('w=session-idle')));
    command('close session-idle');
    assert.equal(await waitFor('second close', () => lines.find((l) => l.startsWith('CLOSED session-idle no'))),
      'CLOSED session-idle no still-there=no');
  });
} finally {
  for (const p of Object.values(pages)) p.close();
  command('exit 7');
  const [code] = await Promise.race([exited, sleep(15000).then(() => { child.kill('SIGKILL'); return [null]; })]);
  if (code !== 7) {
    checks.failures++;
    console.log(`FAIL the host ends with the code given to exit(): got ${code}`);
  } else {
    console.log('ok   the host ends with the code given to exit()');
  }
  server.close();
}
console.log(checks.failures === 0 ? 'shell browser test: all passed' : `shell browser test: ${checks.failures} failed`);
process.exit(checks.failures === 0 ? 0 : 1);
