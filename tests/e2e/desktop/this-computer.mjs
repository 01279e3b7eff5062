// This computer, added from the desktop app, reached by a technician and removed again: the
// support window's link opens the console's this-computer page, the technician signs in against
// the fake organization server (over HTTPS, the keyring on this run's session bus), confirms the
// consent form, and the app enrolls the computer for its user: the autostart entry appears, the
// reach agent (vq-reach) starts and the computer comes online; the app started again starts the
// agent again. With the person's display tools given (root, in a private network namespace):
// the app closed, a technician in headless chromium opens a session from the console's Computers
// page; the person is asked through the session bar's question (the ceiling chosen asks when
// someone is present) and allows; the picture shows the person's screen, a click and a key reach
// the input probe, a file lands in the person's download folder, and the person's End ends the
// session. Stopping it from the page deregisters it, and the entry, the reach folder and the
// agent go. With the step's stand-in logind (VQ_STAND_IN_LOGIND=1) the person then signs out and
// in again on a new display: the old login's agent ends, the new login's agent takes over, and a
// session reaches the person there. VQ_OPENS=N adds N more opens, each timed from Connect to the
// first picture.
//
// Usage (from tests/e2e, Node with WebSocket, on a session bus):
//   dbus-run-session -- node desktop/this-computer.mjs <Velmarquin> <shots>
//     [<vq-xpaint> <vq-input-probe> <built console>]
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { sleep, waitFor } from '../shell/cdp.mjs';
import { startXvfb } from '../session/lib.mjs';
import { clickOn, clickText, fillLabelled, pageShot, startApp, startedParts } from './road/app.mjs';
import { t } from './road/console.mjs';
import { startKeyring } from './road/desktop-services.mjs';
import { startTlsOrgServer } from './road/tls.mjs';
import { standInLogind } from './road/logind.mjs';
import { chromium } from 'playwright-core';
import { CHROMIUM_ARGS } from '../rtc/lib.mjs';
import { signIn } from '../console/technician.mjs';
import { startPainter } from '../session/lib.mjs';
import { screenShot, screenSize, startProbeWindow } from './road/app.mjs';
import {
  clickAndKey, connect, endedText, helperControl, pictureShowsPattern, sendFile, until,
} from '../unattended/console.mjs';
import { spread } from '../../../bench/stats.mjs';

const [program, shots, xpaint, probeBinary, consoleDir] = process.argv.slice(2);
const sessions = Boolean(xpaint && probeBinary && consoleDir);
const opens = sessions ? Number(process.env.VQ_OPENS ?? 0) : 0;
if (!program || !shots) {
  console.error('usage: node desktop/this-computer.mjs <Velmarquin> <shots>');
  process.exit(2);
}
mkdirSync(shots, { recursive: true });
const EMAIL = 'ada@example.com';
const PASSWORD = 'correct horse battery staple';
const ORG = 'Acme Support';

const { parts, keep, stopAll } = startedParts();
let app = null;
let shown = null;
const limitS = 200 + (sessions ? 80 : 0) + opens * 25;
const watchdog = setTimeout(async () => {
  console.error(`FAILED this computer: the whole run passed ${limitS} s\n${await diagnostics()}`);
  await stopAll();
  process.exit(1);
}, limitS * 1000);

async function diagnostics() {
  const out = [];
  if (shown) {
    const text = await Promise.race([shown.eval('location.href + "\\n" + document.body.innerText').catch(() => ''), sleep(3000).then(() => '(the page does not answer)')]);
    out.push(`--- the page ---\n${String(text).slice(0, 1500)}`);
  }
  if (app) {
    const look = `ss -xpn | grep -F 'pid=${display.proc.pid},' | awk '{print $8}' | while read peer; do ss -xpn | awk -v p="$peer" '$6 == p {print $NF}'; done | sort | uniq -c; ls -li ${runtime}/velmarquin; ps -eo pid,ppid,stat,wchan:24,args | grep -E '[V]elmarquin|[v]q-reach' | grep -v QtWebEngine | cut -c1-160; for t in /proc/${app.proc.pid}/task/*; do echo "$t $(cat $t/comm) $(cat $t/wchan)"; done`;
    out.push(`--- the app ${app.running() ? 'runs' : 'ended'}; agents: ${agentPids().join(' ') || 'none'} ---\n${(() => { try { return execFileSync('bash', ['-c', look], { encoding: 'utf8' }); } catch (e) { return e.message; } })()}`);
  }
  if (app) out.push(`--- Velmarquin and vq-reach ---\n${app.log().split('\n').filter((l) => !/^\s*\*|GpuControl|command_buffer/.test(l)).slice(-20).join('\n')}`);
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

// The user's folders: the autostart entry and the reach folder land here.
const user = mkdtempSync(path.join(tmpdir(), 'vq-this-computer-'));
keep('user folders', { stop: async () => rmSync(user, { recursive: true, force: true }) });
const entry = path.join(user, 'config', 'autostart', 'velmarquin-reach.desktop');
// The person's runtime folder stays the same across the app's runs, so that the agent one run
// started is the one the next run sees; their download folder is named in user-dirs.dirs.
const runtime = path.join(user, 'runtime');
mkdirSync(runtime, { mode: 0o700 });
const downloads = path.join(user, 'Downloads');
mkdirSync(path.join(user, 'config'));
writeFileSync(path.join(user, 'config', 'user-dirs.dirs'), `XDG_DOWNLOAD_DIR="${downloads}"\n`);
const control = path.join(runtime, 'helper-control');
execFileSync('mkfifo', ['-m', '0600', control]);
const reach = path.join(user, 'data', 'velmarquin', 'reach');
// This run's processes of that name (others of the machine's may come and go meanwhile).
const pidsOf = (args) => {
  let pids = [];
  try { pids = execFileSync('pgrep', args, { encoding: 'utf8' }).split('\n').filter(Boolean); } catch { return []; }
  const ours = (pid) => {
    try { return readFileSync(`/proc/${pid}/environ`, 'utf8').includes(`XDG_DATA_HOME=${path.join(user, 'data')}`); } catch { return false; }
  };
  return pids.filter(ours);
};
const agentPids = () => pidsOf(['-x', 'vq-reach']);
// The app ended, and what its web engine left behind: a lingering web-engine process can keep
// the display from answering the next program that connects.
async function stopApp() {
  await app.stop();
  parts.splice(parts.findIndex(([, part]) => part === appPart), 1);
  for (const pid of pidsOf(['-f', 'QtWebEngineProcess'])) {
    try { process.kill(Number(pid), 'SIGKILL'); } catch {}
  }
}
keep('reach agent', { stop: async () => { for (const pid of agentPids()) process.kill(Number(pid), 'SIGKILL'); } });
// A part stopped before the end, and forgotten.
async function drop(name) {
  const i = parts.findIndex(([n]) => n === name);
  if (i < 0) throw new Error(`no part ${name}`);
  const [[, part]] = parts.splice(i, 1);
  await part.stop();
}
// The reach agent as the autostart entry starts it at login, in the login's environment; with
// `outside`, on that display but outside any login (no session id).
function startAgent({ display: on = appOptions.display, outside = false } = {}) {
  const env = {
    ...process.env, DISPLAY: on, HOME: user, VQ_API_URL: server.baseUrl, VQ_SIGNAL_URL: server.signalUrl,
    VQ_GRANT_KEY: appOptions.grantKey, ...appOptions.env,
  };
  if (outside) delete env.XDG_SESSION_ID;
  const proc = spawn(path.join(path.dirname(program), 'vq-reach'), [], {
    env,
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let log = '';
  proc.stderr.on('data', (d) => { log = (log + d).slice(-16000); });
  return { pid: proc.pid, log: () => log, stop: async () => { if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGKILL'); } };
}

// The app is at times the display's only client: ended and started again, it must not meet the
// reset the server would make once its last client left (it would wait for its connection's
// answer in XOpenDisplay for ever).
let display = keep('display', await startXvfb({ width: 1280, height: 800, noReset: true }));
// With the step's stand-in logind the person's login is c1 on that display, and the agent
// belongs to it.
const logind = process.env.VQ_STAND_IN_LOGIND === '1' ? standInLogind() : null;
logind?.signIn('c1', display.display);
keep('keyring', await startKeyring());
const server = keep('server', await startTlsOrgServer(sessions ? ['--console-dir', consoleDir] : []));
process.env.VQ_DEV_CA_FILE = server.caFile;
const info = await server.control('info');
await server.control('account', { email: EMAIL, password: PASSWORD, displayName: 'Ada Lovelace', organizationName: ORG });
const appOptions = {
  display: display.display, server, grantKey: `${info.keyId}:${info.publicKey}`,
  chromiumFlags: ['--ignore-certificate-errors'],
  env: {
    XDG_CONFIG_HOME: path.join(user, 'config'), XDG_DATA_HOME: path.join(user, 'data'), XDG_CONFIG_DIRS: path.join(user, 'etc'),
    XDG_RUNTIME_DIR: runtime,
    // The session's windows take presses from the test (development builds).
    VQ_HELPER_CONTROL: control, VQ_HELPER_CONTROL_LOG: `${control}.log`,
    ...(logind ? { XDG_SESSION_ID: 'c1' } : {}),
  },
};
let appPart = keep('Velmarquin', app = await startApp(program, appOptions));
const enrolled = async () => (await server.control('devices/enrolled')).devices;

let page;
// The support window's "this computer" link, and the technician window it opens.
async function openFromSupportWindow() {
  const main = await app.page('/index.html');
  keep('support window link', { stop: async () => main.close() });
  await clickOn(main, '#this-computer', 20000);
  page = await app.page('/console/index.html');
  keep('technician window link', { stop: async () => page.close() });
  shown = page;
  return main;
}

await step('open', async () => {
  const main = await openFromSupportWindow();
  await fillLabelled(page, t('form.email'), EMAIL);
  await fillLabelled(page, t('form.password'), PASSWORD);
  await clickText(page, 'button', t('login.submit'));
  await waitFor('the console signed in', () => page.eval(`!!document.querySelector('nav')`), 20000);
  // Asked again once signed in, the window comes to the this-computer page.
  await clickOn(main, '#this-computer', 20000);
  const title = t('thisComputer.consentTitle', { org: ORG });
  const shown = () => page.eval(`document.body.innerText.includes(${JSON.stringify(title)})`);
  await waitFor('the consent form', shown, 20000);
  // The form may have been up for a while before this look (a slow sign-in): it is shown anew, and
  // looked at right away, so that "not at once" is checked from the moment it appears.
  // The app may still be bringing its window to the page it was asked for (a late step of the
  // sign-in on a busy computer): the overview is asked for again until the form is gone.
  await waitFor('the consent form gone', async () => {
    if (!(await shown())) return true;
    await page.eval(`location.hash = '#/'`);
    return false;
  }, 20000);
  await page.eval(`location.hash = '#/this-computer'`);
  await waitFor('the consent form again', shown, 20000);
  const allowDisabled = await page.eval(`[...document.querySelectorAll('button')].find((b) => b.textContent === ${JSON.stringify(t('thisComputer.allow'))}).disabled`);
  if (!allowDisabled) throw new Error('Allow was enabled at once');
  const file = await pageShot(page, path.join(shots, 'this-computer-consent.png'));
  return `the support window's link opened the page; signed in; the consent form for ${ORG}; ${file}`;
});

await step('add', async () => {
  const allow = JSON.stringify(t('thisComputer.allow'));
  await waitFor('Allow enabled', () => page.eval(`![...document.querySelectorAll('button')].find((b) => b.textContent === ${allow}).disabled`), 8000);
  await clickText(page, 'button', t('thisComputer.allow'));
  const done = t('thisComputer.done', { org: ORG });
  await waitFor('the added view', () => page.eval(`document.body.innerText.includes(${JSON.stringify(done)})`), 20000);
  if (!existsSync(entry)) throw new Error('no autostart entry');
  const text = readFileSync(entry, 'utf8');
  if (!text.includes(path.join(path.dirname(program), 'vq-reach')) || /Hidden=true/.test(text)) throw new Error(`the entry reads:\n${text}`);
  for (const name of ['device', 'reach.json', 'ceiling']) if (!existsSync(path.join(reach, name))) throw new Error(`no ${name} in the reach folder`);
  const record = JSON.parse(readFileSync(path.join(reach, 'reach.json'), 'utf8'));
  if (record.organizationName !== ORG || record.pending !== false) throw new Error(`reach.json: ${JSON.stringify(record)}`);
  const device = await waitFor('the computer online', async () => (await enrolled()).find((d) => d.online), 20000);
  if (agentPids().length !== 1) throw new Error(`${agentPids().length} reach agents run`);
  const status = await page.settle(`window.vqShell.invoke('this_computer_status', {})`);
  if (status.value?.state !== 'added' || status.value?.added?.running !== true || status.value?.added?.startup !== 'enabled') throw new Error(`status ${JSON.stringify(status)}`);
  const file = await pageShot(page, path.join(shots, 'this-computer-added.png'));
  return `enrolled as ${device.deviceId} (${device.name}), the autostart entry written, the reach agent online; ${file}`;
});

await step('restart', async () => {
  // The agent gone (as after a crash) and the app started again: the app starts it once more.
  for (const pid of agentPids()) process.kill(Number(pid), 'SIGKILL');
  await waitFor('the agent gone', () => agentPids().length === 0, 5000);
  // The server is told the computer is offline, so that only a new connection brings it back.
  for (const d of await enrolled()) await server.control('deviceState', { id: d.deviceId, online: false });
  shown = null;
  try { page.close(); } catch {}
  await stopApp();
  appPart = keep('Velmarquin', app = await startApp(program, appOptions));
  await waitFor('the reach agent started by the app', () => agentPids().length === 1, 30000);
  await waitFor('the computer online again', async () => (await enrolled()).some((d) => d.online), 20000);
  await openFromSupportWindow();
  const active = t('thisComputer.active', { org: ORG });
  await waitFor('the added view', () => page.eval(`document.body.innerText.includes(${JSON.stringify(active)})`), 30000);
  return 'the app started the reach agent again; the page shows this computer added';
});

// The app closed: the person's screen shows the painter's pattern, the input probe and, during a
// session, the session's own windows; the agent goes on by itself.
async function closeApp() {
  shown = null;
  try { page.close(); } catch {}
  await stopApp();
}
const helper = helperControl(control, `${control}.log`);
let person = null;
let tech = null;
let agentLog = null;  // the agent's lines of the app run that started it

// Connect on the Computers page, the question allowed at the computer, the picture: the session's
// id and the ms from Connect to the first picture.
async function open() {
  await tech.page.goto(`${server.baseUrl}/`);
  const { sessionId, clickedAt } = await connect(tech.page);
  await helper.press(102, { ms: 20000 });
  await person.painter.pattern();  // where the question was
  await pictureShowsPattern(tech.page, 45000);
  return { sessionId, ms: Date.now() - clickedAt };
}
const agentHas = (text) => agentLog().split('\n').some((l) => l.startsWith('vq-reach: ') && l.includes(text));

if (sessions) {
  await step('session', async () => {
    agentLog = app.log;
    await closeApp();
    const painter = keep('painter', await startPainter(xpaint, display.display));
    await painter.pattern();
    const screen = screenSize(display.display);
    const w = Math.round(screen.width * 0.18), h = Math.round(screen.height * 0.18);
    const probe = keep('probe', await startProbeWindow(probeBinary, display.display, `${w}x${h}+${Math.round(screen.width * 0.8)}+${Math.round(screen.height * 0.52)}`));
    person = { painter, probe, screen };
    const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: [...CHROMIUM_ARGS, '--ignore-certificate-errors'], timeout: 30000 });
    tech = keep('chromium', { page: await (await browser.newContext({ viewport: { width: 1280, height: 860 }, ignoreHTTPSErrors: true })).newPage(), stop: () => browser.close() });
    shown = null;
    // The organization lets technicians see, control and send files; the ceiling the person chose
    // (the offer's "ask if present") narrows it.
    const [device] = await enrolled();
    await server.control('devices/online', { deviceId: device.deviceId, policy: { consentMode: 'notify', allowView: true, allowControl: true, allowFileTransfer: true } });
    await until('the policy received', () => agentLog().split('\n').filter((l) => l === 'vq-reach: policy received').length >= 2, 10000);
    await signIn(tech.page, server.baseUrl, EMAIL, PASSWORD);
    const { sessionId, ms } = await open();
    for (const line of [`request session=${sessionId} mode=ask_if_present decision=ask present=yes`, `outcome session=${sessionId} joined view=yes control=yes`]) {
      if (!agentHas(line)) throw new Error(`the agent did not say "${line}":\n${agentLog().slice(-1500)}`);
    }
    return `asked at the computer and allowed; the pattern ${ms} ms after Connect`;
  });

  await step('input and file', async () => {
    const note = await clickAndKey(tech.page, person.probe, person.screen);
    await new Promise((r) => setTimeout(r, 800));
    const file = path.join(shots, 'this-computer-person-session.png');
    screenShot(display.display, file);
    await tech.page.screenshot({ path: path.join(shots, 'this-computer-console-session.png') });
    // The person is at the computer, so the file's question asks them (as the service's helper
    // does); they save it, and it lands in their download folder as the app saves files.
    const saved = path.join(downloads, 'Velmarquin', 'note.txt');
    const outgoing = path.join(mkdtempSync(path.join(user, 'outgoing-')), 'note.txt');
    writeFileSync(outgoing, 'from the technician\n');
    await sendFile(tech.page, outgoing);
    await helper.press(111, { ms: 20000 });
    await until('note.txt saved', () => { try { return readFileSync(saved, 'utf8') === 'from the technician\n'; } catch { return false; } }, 20000);
    return `${note}; the person saved ${saved}; ${file}`;
  });

  await step('end at the computer', async () => {
    const sessionId = new URL(tech.page.url()).pathname.split('/').pop();
    await helper.press(101, { ms: 10000 });
    await until('the agent\'s end of the session', () => agentHas(`session_ended session=${sessionId} by=end`), 10000);
    await tech.page.getByText(endedText('endReason.customer_ended')).first().waitFor({ timeout: 15000 });
    if (!agentHas('ten_minutes from=end')) throw new Error('no ten minutes after the end');
    return 'the session bar\'s End ended the session; the console says the person ended it';
  });

  if (opens > 0) {
    await step(`${opens} opens`, async () => {
      const samples = [];
      for (let i = 1; i <= opens; i++) {
        const { sessionId, ms } = await open();
        samples.push(ms);
        console.log(JSON.stringify({ open: i, session: sessionId, connect_to_picture_ms: ms }));
        await helper.press(101, { ms: 10000 });
        await until('the end', () => agentHas(`session_ended session=${sessionId} by=end`), 10000);
      }
      return JSON.stringify({ opens: samples.length, ...spread(samples) });
    });
  }

  if (logind) {
    await step('sign out and in', async () => {
      const old = agentPids();
      if (old.length !== 1) throw new Error(`${old.length} reach agents run before the sign-out`);
      const oldLog = agentLog;
      // The person signs out: the login is closing while the agent, one of its programs, still
      // runs. They sign in again at once on a new display, and the autostart entry starts the
      // new login's agent before the old one has noticed.
      logind.closing('c1');
      const oldDisplay = display;
      display = keep('new display', await startXvfb({ width: 1280, height: 800, noReset: true }));
      logind.signIn('c2', display.display);
      appOptions.display = display.display;
      appOptions.env.XDG_SESSION_ID = 'c2';
      const agent = keep('the new login\'s agent', startAgent());
      // The old agent ends with its login (still before its display goes), and logind forgets it.
      await waitFor('the old login\'s agent ended', () => !agentPids().includes(old[0]), 15000);
      await waitFor('the old agent\'s word that its login ended', () => oldLog().includes('vq-reach: the login this agent belongs to has ended'), 5000)
        .catch((e) => { throw new Error(`${e.message}; it said:\n${oldLog().slice(-1500)}`); });
      for (const name of ['probe', 'painter', 'display']) await drop(name);
      if (oldDisplay.proc.exitCode === null && oldDisplay.proc.signalCode === null) throw new Error('the old display still runs');
      logind.gone('c1');
      agentLog = agent.log;
      await waitFor('the new agent online', () => agentHas('online'), 40000);
      if (agentPids().join() !== String(agent.pid)) throw new Error(`agents ${agentPids()}, the new one ${agent.pid}`);
      // A request reaches the person on the new display: asked there and allowed, the picture
      // shows what is painted on it.
      const painter = keep('painter', await startPainter(xpaint, display.display));
      await painter.pattern();
      person = { ...person, painter, probe: null };
      const { sessionId, ms } = await open();
      for (const line of [`request session=${sessionId} mode=ask_if_present decision=ask present=yes`, `outcome session=${sessionId} joined view=yes control=yes`]) {
        if (!agentHas(line)) throw new Error(`the new agent did not say "${line}":\n${agentLog().slice(-1500)}`);
      }
      await helper.press(101, { ms: 10000 });
      await until('the end', () => agentHas(`session_ended session=${sessionId} by=end`), 10000);
      return `the old agent ended with its login; the new login's agent on ${display.display} took over, the pattern ${ms} ms after Connect`;
    });

    await step('an agent outside any login', async () => {
      // The person's login ends. An agent started outside any login (no session of its own, none
      // of the person's in front on the seat) on a display ends when that display goes.
      for (const pid of agentPids()) process.kill(Number(pid), 'SIGKILL');
      await waitFor('the agent gone', () => agentPids().length === 0, 5000);
      logind.closing('c2');
      logind.gone('c2');
      const own = await startXvfb({ width: 640, height: 480, noReset: true });
      const loose = startAgent({ display: own.display, outside: true });
      const said = (agent, text) => agent.log().split('\n').some((l) => l === `vq-reach: ${text}`);
      try {
        await waitFor('the agent outside any login online', () => said(loose, 'online'), 40000);
        if (!said(loose, 'started outside any login: it ends with its display, or gives way to the agent of a login')) throw new Error(`it did not say it is outside any login:\n${loose.log().slice(-1500)}`);
      } finally {
        await own.stop();
      }
      // Its last words may come in after it is gone.
      await waitFor('the agent ended with its display', () => !agentPids().includes(String(loose.pid)), 15000);
      await waitFor('its word that the display went', () => said(loose, 'the display this agent was started on has gone'), 5000)
        .catch((e) => { throw new Error(`${e.message}; it said:\n${loose.log().slice(-1500)}`); });

      // Another one on the person's display; the person signs in there again: the new login's
      // agent asks it to give way, it ends, and the new agent serves the computer.
      const second = keep('the agent outside any login', startAgent({ outside: true }));
      await waitFor('the second agent outside any login online', () => said(second, 'online'), 40000);
      logind.signIn('c3', display.display);
      appOptions.env.XDG_SESSION_ID = 'c3';
      const agent = keep('the third login\'s agent', startAgent());
      await waitFor('the agent outside any login gave way', () => !agentPids().includes(String(second.pid)), 15000);
      await waitFor('its word that the login\'s agent takes over', () => said(second, 'the agent of login c3 takes over'), 5000)
        .catch((e) => { throw new Error(`${e.message}; it said:\n${second.log().slice(-1500)}`); });
      agentLog = agent.log;
      await waitFor('the login\'s agent online', () => agentHas('online'), 40000);
      if (agentPids().join() !== String(agent.pid)) throw new Error(`agents ${agentPids()}, the login's ${agent.pid}`);
      const { sessionId, ms } = await open();
      if (!agentHas(`outcome session=${sessionId} joined view=yes control=yes`)) throw new Error(`the login's agent did not serve:\n${agentLog().slice(-1500)}`);
      await helper.press(101, { ms: 10000 });
      await until('the end', () => agentHas(`session_ended session=${sessionId} by=end`), 10000);
      return `one ended with its display; one gave way to the next login's agent, which served a session (the pattern ${ms} ms after Connect)`;
    });
  }
}

await step('stop', async () => {
  if (!app.running()) {
    // The app closed for the sessions: started again, it shows this computer added.
    appPart = keep('Velmarquin', app = await startApp(program, appOptions));
    await openFromSupportWindow();
    const active = t('thisComputer.active', { org: ORG });
    await waitFor('the added view', () => page.eval(`document.body.innerText.includes(${JSON.stringify(active)})`), 30000);
  }
  await page.eval('window.confirm = () => true; 0');
  await clickText(page, 'button', t('thisComputer.stop', { org: ORG }));
  const stopped = t('thisComputer.stopped', { org: ORG });
  await waitFor('the stopped view', () => page.eval(`document.body.innerText.includes(${JSON.stringify(stopped)})`), 30000);
  const devices = await enrolled();
  if (devices.some((d) => d.registered)) throw new Error(`still registered: ${JSON.stringify(devices)}`);
  if (existsSync(entry)) throw new Error('the autostart entry is still there');
  if (existsSync(reach)) throw new Error('the reach folder is still there');
  await waitFor('the reach agent ended', () => agentPids().length === 0, 5000);
  const status = await page.settle(`window.vqShell.invoke('this_computer_status', {})`);
  if (status.value?.state !== 'none') throw new Error(`status ${JSON.stringify(status)}`);
  const file = await pageShot(page, path.join(shots, 'this-computer-stopped.png'));
  return `deregistered; the entry, the reach folder and the agent are gone; ${file}`;
});

clearTimeout(watchdog);
await stopAll();
console.log('this computer: all steps passed');
process.exit(0);
