// The console's session viewer inside the desktop app: "Give help" opens the technician window
// with the built-in console; a technician signs in there against the fake organization server,
// starts a new session and opens it, and the sharing program (vq-share) joins with that code on
// a virtual X display of its own that shows the painter's pattern. The app runs on another
// virtual display with a window manager and is driven over its DevTools port (shell/cdp.mjs);
// the test runs on a session bus of its own (dbus-run-session) with a Secret Service, a
// notification service and a browser stood in (road/desktop-services.mjs).
//
//   sign in    the technician window signs in through the app; the refresh token is in the keyring
//   restart    the app started again finds the sign-in there: the console opens signed in
//   session    a new session's code, the sharing program joined with it, the session opened in a
//              window of its own (open_session)
//   connect    the session page and the computer show the same checked code
//   picture    the picture shows the painter's pattern; screenshots of the technician's windows
//   key        a click and one key given in the picture reach the person's X server from the
//              session's injector (vq-input-probe reports them)
//   notify     a notification from the session window reaches the desktop's notification service
//   alt-tab    Alt+Tab pressed on the technician's display reaches the person while the window
//              captures the keyboard, and the window manager takes it when capture is off
//   recording  recordings written by the app into the chosen folder and read back by ffprobe,
//              one of them cut by closing the session window
//   sso        signed out, and in again through single sign-on: the browser, the stand-in
//              identity provider and back to the app's loopback listener
//
// Usage (root, from tests/e2e, Node with WebSocket, on a session bus):
//   rtc/netns.sh dbus-run-session -- node desktop/technician.mjs <Velmarquin> <vq-share> <vq-xpaint>
//     <vq-input-probe> <vq-fake-notifications> <shots>
import { execFile, execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { promisify } from 'node:util';
import path from 'node:path';
import { sleep, waitFor } from '../shell/cdp.mjs';
import { PATTERN, startPainter, startProbe, startShare, startXvfb } from '../session/lib.mjs';
import {
  clickAt, clickOn, clickText, evaluateIn, fillLabelled, pageShot, screenShot, startApp, startedParts,
} from './road/app.mjs';
import { aimScript, t, waitForColours } from './road/console.mjs';
import { startKeyring, startNotifications, standInBrowser } from './road/desktop-services.mjs';
import { makeCertificate } from '../console/lib.mjs';
import { startTlsOrgServer } from './road/tls.mjs';

const [program, share, xpaint, probeBinary, notificationsBinary, shots] = process.argv.slice(2);
if (!program || !share || !xpaint || !probeBinary || !notificationsBinary || !shots) {
  console.error('usage: node desktop/technician.mjs <Velmarquin> <vq-share> <vq-xpaint> <vq-input-probe> <vq-fake-notifications> <shots>');
  process.exit(2);
}
mkdirSync(shots, { recursive: true });
const EMAIL = 'ada@example.com';
const PASSWORD = 'correct horse battery staple';
const SSO_EMAIL = 'grace@example.com';
const exec = promisify(execFile);

const { parts, keep, stopAll } = startedParts();

let app = null;
let computer = null;
let shown = null;  // the page the technician looks at now
let stage = '';  // what the running step waits for now, named when the run takes too long
const watchdog = setTimeout(async () => {
  console.error(`FAILED technician: the whole run passed 200 s (waiting for: ${stage || 'nothing named'})\n${await diagnostics()}`);
  await stopAll();
  process.exit(1);
}, 200_000);

async function diagnostics() {
  const out = [];
  try { out.push(`--- the technician's display: ${screenShot(own.display, path.join(shots, 'failed-display.png'))}`); } catch {}
  if (computer) out.push(`--- computer (events) ---\n${computer.inbox.log.slice(-12).map((m) => JSON.stringify(m)).join('\n')}`,
    `--- computer (other output) ---\n${computer.tail.text().split('\n').slice(-15).join('\n')}`);
  if (shown) {
    const text = await Promise.race([shown.eval('location.href + "\\n" + document.body.innerText').catch(() => ''), sleep(3000).then(() => '(the page does not answer)')]);
    out.push(`--- the technician's page ---\n${String(text).slice(0, 1500)}`);
  }
  if (app) out.push(`--- Velmarquin ---\n${app.log().split('\n').filter((l) => !/^\s*\*|GpuControl|command_buffer/.test(l)).slice(-15).join('\n')}`);
  return out.join('\n');
}

async function step(name, fn) {
  const started = Date.now();
  try {
    const note = await fn();
    console.log(`ok   ${name} (${Date.now() - started} ms): ${note}`);
  } catch (e) {
    if (shown) await Promise.race([pageShot(shown, path.join(shots, `failed-${name.replace(/\W+/g, '-')}.png`)).catch(() => {}), sleep(3000)]);
    console.error(`FAIL ${name}: ${e.stack || e.message}\n${await diagnostics()}`);
    clearTimeout(watchdog);
    await stopAll();
    process.exit(1);
  }
}

// The technician's computer with a window manager (it takes Alt+Tab for itself), and the
// person's with the pattern.
const own = keep('technician display', await startXvfb({ width: 1280, height: 800 }));
const wm = spawn('openbox', ['--sm-disable'], { env: { ...process.env, DISPLAY: own.display }, stdio: 'ignore' });
keep('window manager', { stop: async () => { wm.kill('SIGTERM'); } });
const person = keep('person display', await startXvfb({ width: 1280, height: 720 }));
const painter = keep('painter', await startPainter(xpaint, person.display));
await painter.pattern();
// The desktop's services on this run's session bus.
const keyring = keep('keyring', await startKeyring());
const notifications = keep('notifications', await startNotifications(notificationsBinary));
const browser = keep('browser', standInBrowser());
// Over HTTPS: the app admits its API host to the console only as https and wss. The sharing
// program and the app's native side trust the run's certificate through the development setting.
// The stand-in identity provider listens over HTTPS of its own.
const idpCert = makeCertificate();
keep('provider certificate', { stop: async () => idpCert.remove() });
const server = keep('server', await startTlsOrgServer(['--idp-tls-cert', idpCert.cert, '--idp-tls-key', idpCert.key]));
process.env.VQ_DEV_CA_FILE = server.caFile;
const info = await server.control('info');
await server.control('account', { email: EMAIL, password: PASSWORD, displayName: 'Ada Lovelace', organizationName: 'Acme Support' });
await server.control('account', { email: SSO_EMAIL, password: PASSWORD, displayName: 'Grace Hopper', organizationName: 'Acme Support', sso: { outcome: 'session' } });
const target = { target: `Velmarquin/desktop-session/${server.baseUrl}` };
const appOptions = {
  display: own.display, server, grantKey: `${info.keyId}:${info.publicKey}`,
  // plain addresses in the private network namespace, a picture that plays without a gesture,
  // and the run's certificate, which the web engine does not take from the development setting
  chromiumFlags: ['--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns',
    '--autoplay-policy=no-user-gesture-required', '--ignore-certificate-errors'],
  env: { PATH: `${browser.bin}:${process.env.PATH}`, BROWSER: '' },
};

let appPart = null;
async function openApp() {
  app = await startApp(program, appOptions);
  appPart = keep('Velmarquin', app);
  const main = await app.page('/index.html');
  await clickOn(main, '#give-help');
  await main.close();
  const page = await app.page('/console/index.html');
  keep('technician window link', { stop: async () => page.close() });
  shown = page;
  return page;
}
const signedIn = (page) => page.eval(`!!document.querySelector('nav[aria-label=${JSON.stringify(t('nav.primary'))}]')`);

let consolePage;
let firstToken;
await step('sign in', async () => {
  consolePage = await openApp();
  await fillLabelled(consolePage, t('form.email'), EMAIL);
  await fillLabelled(consolePage, t('form.password'), PASSWORD);
  await clickText(consolePage, 'button', t('login.submit'));
  await waitFor('the console\'s navigation', () => signedIn(consolePage), 20000);
  firstToken = await waitFor('the refresh token in the keyring', () => keyring.lookup(target), 5000);
  // The page itself never holds the refresh token.
  const storage = await consolePage.eval(`JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage })`);
  if (storage.includes(firstToken)) throw new Error('the refresh token is in the page\'s storage');
  const config = await consolePage.settle(`window.vqShell.invoke('app_config', {})`);
  if (!config.ok || config.value?.apiUrl !== server.baseUrl) throw new Error(`app_config answers ${JSON.stringify(config)}`);
  return `signed in as ${EMAIL}; the keyring holds the refresh token (${firstToken.length} characters)`;
});

await step('restart', async () => {
  shown = null;
  try { consolePage.close(); } catch {}
  await app.stop();
  parts.splice(parts.findIndex(([, part]) => part === appPart), 1);
  consolePage = await openApp();
  await waitFor('the console signed in by itself', () => signedIn(consolePage), 20000);
  const rotated = await keyring.lookup(target);
  if (!rotated || rotated === firstToken) throw new Error('the refresh token was not rotated on the way in');
  const file = await pageShot(consolePage, path.join(shots, 'technician-signed-in.png'));
  return `the app started again opened the console signed in (the token was rotated); ${file}`;
});

let code;
let sessionPage;
let sessionId;
await step('session', async () => {
  await clickText(consolePage, 'nav a', t('nav.sessions'));
  await clickText(consolePage, 'button', t('sessions.new'));
  const text = await waitFor('the code panel', () => consolePage.eval(`document.querySelector('.code-panel .session-code')?.textContent.trim()`), 15000);
  code = text.replace(/\s/g, '');
  if (!/^\d{10}$/.test(code)) throw new Error(`the code panel shows "${text}"`);
  computer = keep('share', await startShare(share, { code, server, grantKey: `${info.keyId}:${info.publicKey}`, display: person.display }));
  const ready = await computer.inbox.wait((m) => ['ready', 'error', 'exit', 'spawn-error'].includes(m.type), 'the computer ready', 20000);
  if (ready.type !== 'ready') throw new Error(`the computer did not join: ${JSON.stringify(ready)}`);
  const consoleUrl = await consolePage.eval('location.href');
  await clickText(consolePage, 'table.sessions tbody tr button', t('sessions.open'));
  // The session opens in a window of its own; the console stays where it was.
  const opened = await waitFor('the session\'s window', async () => (await app.pages()).find((p) => {
    const u = new URL(p.url);
    return u.pathname === '/console/index.html' && /^#\/sessions\/[^/?]+$/.test(u.hash);
  }), 15000);
  sessionId = decodeURIComponent(new URL(opened.url).hash.slice('#/sessions/'.length));
  if (sessionId !== ready.sessionId) throw new Error(`the window opened ${sessionId}, the computer joined ${ready.sessionId}`);
  if ((await consolePage.eval('location.href')) !== consoleUrl) throw new Error('the console window left its page');
  sessionPage = await app.page('/console/index.html', { hash: `#/sessions/${opened.url.split('#/sessions/')[1]}` });
  keep('session window link', { stop: async () => sessionPage.close() });
  shown = sessionPage;
  const title = await sessionPage.eval('document.title');
  // Asked again, the same window comes forward rather than a second one.
  const again = await consolePage.settle(`window.vqShell.invoke('open_session', { sessionId: ${JSON.stringify(sessionId.toUpperCase())} })`);
  const windows = (await app.pages()).filter((p) => p.url.includes(`#/sessions/${sessionId}`)).length;
  if (!again.ok || windows !== 1) throw new Error(`open_session again answered ${JSON.stringify(again)} with ${windows} windows`);
  return `code ${text}, the computer joined session ${sessionId}, its window is open ("${title}")`;
});

await step('connect', async () => {
  const ours = await waitFor('the page\'s check code', () => sessionPage.eval(`document.querySelector('.check-code [data-code]')?.getAttribute('data-code')`), 30000);
  const theirs = await computer.inbox.wait((m) => m.type === 'checkCode' && m.committed === true, 'the computer\'s checked code', 15000);
  if (String(theirs.code).replace(/\s/g, '') !== ours) throw new Error(`the codes differ: page ${ours}, computer ${JSON.stringify(theirs)}`);
  return `page and computer show ${ours}`;
});

await step('picture', async () => {
  const ms = await waitForColours(evaluateIn(sessionPage), PATTERN.map((q) => q.at), PATTERN.map((q) => q.rgb), 30000);
  await sleep(300);
  const file = await pageShot(sessionPage, path.join(shots, 'technician-session.png'));
  const whole = screenShot(own.display, path.join(shots, 'technician-display.png'));
  console.log(`     screenshots: ${file} ${whole}`);
  return `the painter's pattern in the picture after ${ms} ms`;
});

let probe;
await step('key', async () => {
  // A window over the person's whole display that reports the input it receives.
  probe = keep('probe', await startProbe(probeBinary, person.display));
  const at = [0.3, 0.6];
  const aim = await evaluateIn(sessionPage)(aimScript, at);
  await clickAt(sessionPage, aim);
  const press = await probe.inbox.wait((m) => m.type === 'button' && m.down, 'the click on the person\'s screen', 10000);
  if (!press.injected || press.button !== 1) throw new Error(`not an injected left press: ${JSON.stringify(press)}`);
  const expected = [Math.round(at[0] * (probe.width - 1)), Math.round(at[1] * (probe.height - 1))];
  if (Math.abs(press.x - expected[0]) > 2 || Math.abs(press.y - expected[1]) > 2) {
    throw new Error(`pressed at (${press.x}, ${press.y}), aimed at (${expected})`);
  }
  await waitFor('the picture capturing the keyboard', () => sessionPage.eval(`!!document.querySelector('.screen.capturing')`), 5000);
  for (const type of ['keyDown', 'keyUp']) {
    await sessionPage.send('Input.dispatchKeyEvent', { type, key: 'k', code: 'KeyK', windowsVirtualKeyCode: 75, ...(type === 'keyDown' ? { text: 'k', unmodifiedText: 'k' } : {}) });
  }
  const key = await probe.inbox.wait((m) => m.type === 'key' && m.down, 'the key on the person\'s screen', 10000);
  if (!key.injected || key.text !== 'k') throw new Error(`not an injected "k": ${JSON.stringify(key)}`);
  await probe.inbox.wait((m) => m.type === 'key' && !m.down && m.keycode === key.keycode, 'the key released', 5000);
  return `click at (${press.x}, ${press.y}) and key "${key.text}" arrived from the session's injector`;
});

await step('notify', async () => {
  const refused = await consolePage.settle(`window.vqShell.invoke('notify', { alert: 'Customer_joined' })`);
  if (refused.ok) throw new Error('an alert that is not one of the two was shown');
  const answer = await sessionPage.settle(`window.vqShell.invoke('notify', { alert: 'customer_joined' })`);
  if (!answer.ok) throw new Error(`notify answered ${JSON.stringify(answer)}`);
  const seen = await notifications.inbox.wait((m) => m.type === 'notification' && m.summary === 'A customer joined', 'the notification', 5000);
  if (seen.body !== 'Your customer is connected. Open the session window to continue.') throw new Error(`the notification says ${JSON.stringify(seen)}`);
  return `the notification service was given "${seen.summary}": "${seen.body}"`;
});

const TAB = 0xff09;
// Every call is bounded: a call left waiting on the window manager would hold the whole run.
const xdotool = (...args) => execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: own.display }, timeout: 5000 });
const focusedName = () => {
  try { return String(xdotool('getwindowfocus', 'getwindowname')).trim(); } catch { return ''; }
};
// Brings the session window to the front and waits until it has the focus (a window the window
// manager keeps behind others is not drawn, and its page does not answer). The window manager is
// asked first; where it does not follow, the window is raised and given the focus directly.
const sessionWindowInFront = () => waitFor('the session window in front', async () => {
  if (focusedName() === 'Velmarquin session') return true;
  let id = '';
  try { id = String(xdotool('search', '--name', '^Velmarquin session$')).trim().split('\n')[0]; } catch {}
  if (!id) return false;
  try { xdotool('windowactivate', id); } catch {}
  await sleep(300);
  if (focusedName() === 'Velmarquin session') return true;
  try { xdotool('windowraise', id); xdotool('windowfocus', id); } catch {}
  await sleep(300);
  return focusedName() === 'Velmarquin session';
}, 10000);
// The session window in front and its page answering: a page kept behind another window may not
// answer until its window is in front again, so both are asked again until the page answers.
const sessionPageInFront = () => waitFor('the session page answering in front', async () => {
  await sessionWindowInFront().catch(() => {});
  return Promise.race([sessionPage.eval('true').catch(() => false), sleep(2000).then(() => false)]);
}, 30000);
await step('alt-tab', async () => {
  const focused = String(xdotool('getwindowfocus', 'getwindowname')).trim();
  if (focused !== 'Velmarquin session') throw new Error(`the focused window is "${focused}"`);
  await waitFor('the picture capturing the keyboard', () => sessionPage.eval(`!!document.querySelector('.screen.capturing')`), 5000);
  probe.inbox.items.length = 0;
  xdotool('keydown', 'alt', 'key', 'Tab', 'keyup', 'alt');
  const tab = await probe.inbox.wait((m) => m.type === 'key' && m.down && m.keysym === TAB, 'Alt+Tab on the person\'s screen', 10000);
  if (!tab.injected) throw new Error(`not injected: ${JSON.stringify(tab)}`);
  const shot = screenShot(own.display, path.join(shots, 'technician-alt-tab.png'));
  // Capture off (as the viewer asks when its picture loses the focus): the window manager takes it.
  const off = await sessionPage.settle(`window.vqShell.invoke('keyboard_capture', { on: false })`);
  if (!off.ok || off.value !== false) throw new Error(`keyboard_capture off answered ${JSON.stringify(off)}`);
  await sleep(300);
  probe.inbox.items.length = 0;
  xdotool('keydown', 'alt', 'key', 'Tab', 'keyup', 'alt');
  await sleep(1500);
  const leaked = probe.inbox.items.find((m) => m.type === 'key' && m.keysym === TAB);
  if (leaked) throw new Error(`Tab reached the person with capture off: ${JSON.stringify(leaked)}`);
  // The window manager went on to the console window: the session window is brought back.
  const moved = String(xdotool('getwindowfocus', 'getwindowname')).trim();
  await sessionWindowInFront();
  return `Alt+Tab arrived with capture on (${shot}) and not with capture off: the window manager went on to "${moved}"`;
});

// Records the session's picture for `ms` through the app's recording commands, as the viewer's
// recorder hands them its chunks; `close` false leaves the recording open.
const RECORD = `async (ms, close) => {
  const video = document.querySelector('video');
  const stream = video.captureStream ? video.captureStream() : video.srcObject;
  const bridge = window.vqShell;
  const created = await bridge.invoke('recording_create', { extension: 'webm' });
  const recorder = new MediaRecorder(stream, { mimeType: 'video/webm;codecs=vp8' });
  let writing = Promise.resolve();
  let chunks = 0;
  let bytes = 0;
  recorder.ondataavailable = (e) => {
    writing = writing.then(async () => {
      const body = new Uint8Array(await e.data.arrayBuffer());
      if (body.length === 0) return;
      await bridge.invoke('recording_write', {}, { body, headers: { 'vq-recording': String(created.id) } });
      chunks += 1;
      bytes += body.length;
    });
  };
  recorder.start(250);
  await new Promise((r) => setTimeout(r, ms));
  // A busy machine may be slow with the first pictures: wait for a few kilobytes a while longer.
  for (let i = 0; i < 50 && bytes < 4096; i++) { await writing; await new Promise((r) => setTimeout(r, 200)); }
  if (!close) { await writing; return { ...created, chunks, bytes }; }
  await new Promise((r) => { recorder.onstop = r; recorder.stop(); });
  await writing;
  await bridge.invoke('recording_close', { id: created.id });
  return { ...created, chunks, bytes };
}`;

const ffprobe = async (file) => JSON.parse((await exec('ffprobe', ['-v', 'error', '-show_streams', '-show_format', '-of', 'json', file])).stdout);
// A page call that must answer within `ms`; a call left unanswered fails with what was asked.
const within = (what, call, ms) => Promise.race([call, sleep(ms).then(() => {
  throw new Error(`${what}: no answer within ${ms} ms (the focused window is "${focusedName()}")`);
})]);
await step('recording', async () => {
  stage = 'the session page in front';
  await sessionPageInFront();
  const folder = path.join(app.home, 'Recordings');
  mkdirSync(folder, { recursive: true });
  mkdirSync(path.join(app.home, '.config', 'velmarquin'), { recursive: true });
  writeFileSync(path.join(app.home, '.config', 'velmarquin', 'recordings.json'), JSON.stringify({ folder }));
  const saved = await within('recordings_folder', sessionPage.settle(`window.vqShell.invoke('recordings_folder', {})`), 15000);
  if (saved.value !== folder) throw new Error(`recordings_folder answers ${JSON.stringify(saved)}`);
  // Every byte value crosses the bridge as it is.
  const exact = await within('a raw chunk', sessionPage.settle(`(async () => {
    const body = new Uint8Array(300000).map((_, i) => (i * 7 + (i >> 8)) & 255);
    const created = await window.vqShell.invoke('recording_create', { extension: 'webm' });
    await window.vqShell.invoke('recording_write', {}, { body, headers: { 'vq-recording': String(created.id) } });
    await window.vqShell.invoke('recording_close', { id: created.id });
    return created;
  })()`), 30000);
  if (!exact.ok) throw new Error(`a raw chunk: ${JSON.stringify(exact)}`);
  const got = readFileSync(path.join(folder, exact.value.name));
  const bad = got.length !== 300000 ? -1 : got.findIndex((b, i) => b !== ((i * 7 + (i >> 8)) & 255));
  if (bad !== -1) throw new Error(`the raw chunk arrived as ${got.length} bytes (first difference at ${bad})`);
  rmSync(path.join(folder, exact.value.name));
  // A picture that moves: the probe's window goes and the painter keeps repainting a square.
  stage = 'the input probe to stop';
  await probe.stop();
  let painting = true;
  const paint = (async () => {
    for (let i = 0; painting; i++) {
      await painter.fill(100, 100, 300, 200, i % 2 ? 'ff00ff' : '00ffff').catch(() => {});
      await sleep(100);
    }
  })();
  keep('painting', { stop: async () => { painting = false; await paint; } });
  const whole = await within('the whole recording', sessionPage.settle(`(${RECORD})(2500, true)`), 40000);
  if (!whole.ok) throw new Error(`recording failed: ${JSON.stringify(whole)}`);
  stage = 'ffprobe of the whole recording';
  const first = await ffprobe(path.join(folder, whole.value.name));
  const video = first.streams.find((st) => st.codec_type === 'video');
  if (!video || video.width <= 0) throw new Error(`ffprobe sees ${JSON.stringify(first)}`);
  // The second is still open when its window closes: the app finishes the file.
  const cut = await within('the cut recording', sessionPage.settle(`(${RECORD})(2000, false)`), 40000);
  if (!cut.ok || cut.value.chunks < 1) throw new Error(`the second recording: ${JSON.stringify(cut)}`);
  stage = 'the session window to close';
  // The page may go before it answers: the close is not waited for, only the window's going.
  await Promise.race([sessionPage.eval('window.close()').catch(() => {}), sleep(2000)]);
  await waitFor('the session window closed', async () => !(await app.pages()).some((p) => p.url.includes(`#/sessions/${sessionId}`)), 10000);
  shown = consolePage;
  stage = 'the cut recording';
  const cutFile = path.join(folder, cut.value.name);
  let why = '';
  const second = await waitFor('the cut recording readable', async () => {
    try { return await ffprobe(cutFile); } catch (e) { why = e.message; return null; }
  }, 5000).catch((e) => { throw new Error(`${e.message}: ${why}; ${readdirSync(folder).map((f) => `${f} ${statSync(path.join(folder, f)).size}`).join(', ')}`); });
  const cutVideo = second.streams.find((st) => st.codec_type === 'video');
  if (!cutVideo) throw new Error(`ffprobe sees no picture in the cut recording: ${JSON.stringify(second)}`);
  const files = readdirSync(folder);
  return `${files.join(', ')}: ${video.codec_name} ${video.width}x${video.height} (${whole.value.chunks} chunks); cut one ${cutVideo.codec_name} (${cut.value.chunks} chunks)`;
});

await step('sso', async () => {
  const out = await consolePage.settle(`window.vqShell.invoke('auth_logout', {})`);
  if (!out.ok || (await keyring.lookup(target)) !== null) throw new Error(`logout answered ${JSON.stringify(out)} and the keyring still holds a token`);
  const answer = await consolePage.settle(`window.vqShell.invoke('auth_sso', { email: ${JSON.stringify(SSO_EMAIL)} })`);
  if (!answer.ok || answer.value?.user?.email !== SSO_EMAIL || 'refreshToken' in answer.value) throw new Error(`auth_sso answered ${JSON.stringify(answer)}`);
  const opened = browser.opened();
  if (!opened.some((u) => u.startsWith(`${server.idpUrl}/idp/authorize?`))) throw new Error(`the browser was given ${JSON.stringify(opened)}`);
  const token = await keyring.lookup(target);
  if (!token) throw new Error('no refresh token in the keyring after single sign-on');
  const refreshed = await consolePage.settle(`window.vqShell.invoke('auth_refresh', {})`);
  if (refreshed.value?.user?.email !== SSO_EMAIL) throw new Error(`auth_refresh answers ${JSON.stringify(refreshed)}`);
  return `signed in as ${SSO_EMAIL} through the stand-in identity provider (the browser was given ${opened.length} address(es))`;
});

clearTimeout(watchdog);
await stopAll();
console.log('desktop technician: all steps passed');
process.exit(0);
