// The console's session viewer inside the desktop app: "Give help" opens the technician window
// with the built-in console; a technician signs in there against the fake organization server,
// starts a new session and opens it, and the sharing program (vq-share) joins with that code on
// a virtual X display of its own that shows the painter's pattern. The app runs on another
// virtual display and is driven over its DevTools port (shell/cdp.mjs).
//
// The app's native sign-in commands and open_session are not built yet: a stand-in in the
// technician window's page answers them (road/standin.mjs), and the fake organization server
// admits the page's origin to its API (CORS). Everything else goes through the app's own bridge;
// the viewer, the WebRTC connection, the picture and the input are the real ones.
//
//   sign in    the technician window signs in (through the stand-in) and shows the console
//   session    a new session's code, the sharing program joined with it, the session opened
//   connect    the session page and the computer show the same checked code
//   picture    the picture shows the painter's pattern; screenshots of the technician's windows
//   key        a click and one key given in the picture reach the person's X server from the
//              session's injector (vq-input-probe reports them)
//
// Usage (root, from tests/e2e, Node with WebSocket):
//   rtc/netns.sh node desktop/technician.mjs <Velmarquin> <vq-share> <vq-xpaint> <vq-input-probe> <shots>
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { sleep, waitFor } from '../shell/cdp.mjs';
import { PATTERN, startPainter, startProbe, startShare, startXvfb } from '../session/lib.mjs';
import {
  clickAt, clickOn, clickText, evaluateIn, fillLabelled, pageShot, screenShot, startApp,
} from './road/app.mjs';
import { aimScript, t, waitForColours } from './road/console.mjs';
import { installStandin, standinAnswered } from './road/standin.mjs';
import { startTlsOrgServer } from './road/tls.mjs';

const [program, share, xpaint, probeBinary, shots] = process.argv.slice(2);
if (!program || !share || !xpaint || !probeBinary || !shots) {
  console.error('usage: node desktop/technician.mjs <Velmarquin> <vq-share> <vq-xpaint> <vq-input-probe> <shots>');
  process.exit(2);
}
mkdirSync(shots, { recursive: true });
const EMAIL = 'ada@example.com';
const PASSWORD = 'correct horse battery staple';

const parts = [];
const keep = (name, part) => { parts.push([name, part]); return part; };
async function stopAll() {
  for (const [name, part] of parts.splice(0).reverse()) {
    try { await part.stop(); } catch (e) { console.error(`stopping ${name}: ${e.message}`); }
  }
}

let app = null;
let computer = null;
let shown = null;  // the page the technician looks at now
const watchdog = setTimeout(async () => {
  console.error(`FAILED technician: the whole run passed 110 s\n${await diagnostics()}`);
  await stopAll();
  process.exit(1);
}, 110_000);

async function diagnostics() {
  const out = [];
  if (computer) out.push(`--- computer (events) ---\n${computer.inbox.log.slice(-12).map((m) => JSON.stringify(m)).join('\n')}`,
    `--- computer (other output) ---\n${computer.tail.text().split('\n').slice(-15).join('\n')}`);
  if (shown) out.push(`--- the technician's page ---\n${String(await shown.eval('location.href + "\\n" + document.body.innerText').catch(() => '')).slice(0, 1500)}`);
  if (app) out.push(`--- Velmarquin ---\n${app.log().split('\n').filter((l) => !/^\s*\*|GpuControl|command_buffer/.test(l)).slice(-15).join('\n')}`);
  return out.join('\n');
}

async function step(name, fn) {
  const started = Date.now();
  try {
    const note = await fn();
    console.log(`ok   ${name} (${Date.now() - started} ms): ${note}`);
  } catch (e) {
    if (shown) await pageShot(shown, path.join(shots, `failed-${name.replace(/\W+/g, '-')}.png`)).catch(() => {});
    console.error(`FAIL ${name}: ${e.stack || e.message}\n${await diagnostics()}`);
    clearTimeout(watchdog);
    await stopAll();
    process.exit(1);
  }
}

// The technician's computer, and the person's with the pattern.
const own = keep('technician display', await startXvfb({ width: 1280, height: 800 }));
const person = keep('person display', await startXvfb({ width: 1280, height: 720 }));
const painter = keep('painter', await startPainter(xpaint, person.display));
await painter.pattern();
// Over HTTPS: the app admits its API host to the console only as https and wss. The sharing
// program and the app's native side trust the run's certificate through the development setting.
const server = keep('server', await startTlsOrgServer());
process.env.VQ_DEV_CA_FILE = server.caFile;
const info = await server.control('info');
await server.control('account', { email: EMAIL, password: PASSWORD, displayName: 'Ada Lovelace', organizationName: 'Acme Support' });
app = keep('Velmarquin', await startApp(program, {
  display: own.display, server, grantKey: `${info.keyId}:${info.publicKey}`,
  // plain addresses in the private network namespace, a picture that plays without a gesture,
  // and the run's certificate, which the web engine does not take from the development setting
  chromiumFlags: ['--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns',
    '--autoplay-policy=no-user-gesture-required', '--ignore-certificate-errors'],
}));

let consolePage;
await step('sign in', async () => {
  const main = await app.page('/index.html');
  keep('support window link', { stop: async () => main.close() });
  await clickOn(main, '#give-help');
  consolePage = await app.page('/console/index.html');
  keep('technician window link', { stop: async () => consolePage.close() });
  shown = consolePage;
  await installStandin(consolePage);
  await fillLabelled(consolePage, t('form.email'), EMAIL);
  await fillLabelled(consolePage, t('form.password'), PASSWORD);
  await clickText(consolePage, 'button', t('login.submit'));
  const signedIn = () => consolePage.eval(`!!document.querySelector('nav[aria-label=${JSON.stringify(t('nav.primary'))}]')`);
  // Now and then the first sign-in through the stand-in ends in the page's general error (not
  // understood yet; the stand-in and its cross-origin calls are the test's, not the app's):
  // that is said, and the person's second try is taken.
  const first = await waitFor('the console\'s navigation or its error', async () => (await signedIn()) ? 'in'
    : (await consolePage.eval(`document.body.innerText.includes(${JSON.stringify(t('error.unknown_error'))})`)) ? 'error' : null, 15000)
    .catch(() => null);
  if (first === 'error') {
    console.log('     the first sign-in showed the general error; signing in again');
    await clickText(consolePage, 'button', t('login.submit'));
  }
  await waitFor('the console\'s navigation', signedIn, 15000)
    .catch(async (e) => {
      // What the sign-in command the page uses answers.
      const answer = await consolePage.settle(`window.vqShell.invoke('auth_login', { email: ${JSON.stringify(EMAIL)}, password: ${JSON.stringify(PASSWORD)}, organizationId: null })`);
      throw new Error(`${e.message}; auth_login answers ${JSON.stringify(answer)}`);
    });
  // The app's own bridge still answers the rest: its server settings for the console.
  const config = await consolePage.settle(`window.vqShell.invoke('app_config', {})`);
  if (!config.ok || config.value?.apiUrl !== server.baseUrl) throw new Error(`app_config answers ${JSON.stringify(config)}`);
  return `signed in as ${EMAIL} (the stand-in answered ${(await standinAnswered(consolePage)).join(', ')})`;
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
  await clickText(consolePage, 'table.sessions tbody tr button', t('sessions.open'));
  // The session opens in a window of its own (or, where the app has none, in this one).
  const target = await waitFor('the session\'s page', async () => (await app.pages()).find((p) => {
    const u = new URL(p.url);
    return u.pathname === '/console/index.html' && /^#\/sessions\/[^/?]+$/.test(u.hash);
  }), 15000);
  sessionId = decodeURIComponent(new URL(target.url).hash.slice('#/sessions/'.length));
  if (sessionId !== ready.sessionId) throw new Error(`the page opened ${sessionId}, the computer joined ${ready.sessionId}`);
  sessionPage = await app.page('/console/index.html', { hash: `#/sessions/${target.url.split('#/sessions/')[1]}` });
  keep('session window link', { stop: async () => sessionPage.close() });
  shown = sessionPage;
  const answered = await standinAnswered(sessionPage);
  if (!answered.includes('open_session')) throw new Error(`the page was not opened through open_session (the stand-in answered ${answered.join(', ')})`);
  return `code ${text}, the computer joined session ${sessionId}, its page is open`;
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

await step('key', async () => {
  // A window over the person's whole display that reports the input it receives.
  const probe = keep('probe', await startProbe(probeBinary, person.display));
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

clearTimeout(watchdog);
await stopAll();
console.log('desktop technician: all steps passed');
process.exit(0);
