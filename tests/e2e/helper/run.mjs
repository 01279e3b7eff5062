// The session helper's picture in a technician's browser: the test service end
// (vq-helper-step-service) joins an unattended session of the fake organization server as the
// device and relays the helper's signals; the technician's page (session/viewer.mjs) must see
// the painter's pattern on the person's display, and a later helper whose gate names no viewer
// must offer that page nothing. With the privacy screen on (vq-helper-privacy-step, the same
// helper with the privacy right for the viewers), the person's X screen shows the cover while
// the page's decoded picture still shows the pattern beneath it.
// Usage (root, inside 82-helper's namespaces, with the person's console session active):
//   DISPLAY=:N XAUTHORITY=<the person's cookie> node helper/run.mjs <step-service> <vq-helper> <vq-xpaint> <vq-helper-privacy-step>
import { execFileSync, spawn } from 'node:child_process';
import { createPrivateKey, createPublicKey, randomBytes } from 'node:crypto';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { createInterface } from 'node:readline';
import {
  Inbox, PATTERN, assert, hexRgb, launchBrowser, near, openViewer, repoRoot, runSteps, sleep, startOrgServer, startPainter,
  startViewerHost, waitForColour,
} from '../session/lib.mjs';

const [service, helper, xpaint, privacyHelper] = process.argv.slice(2);
if (!service || !helper || !xpaint || !privacyHelper || !process.env.DISPLAY) {
  console.error('usage: DISPLAY=:N XAUTHORITY=... node helper/run.mjs <step-service> <vq-helper> <vq-xpaint> <vq-helper-privacy-step>');
  process.exit(2);
}
const shots = path.join(repoRoot, 'out', 'screenshots', 'helper');
mkdirSync(shots, { recursive: true });

const watchdog = setTimeout(() => {
  console.error('FAILED helper-browser: the whole run passed 150 s');
  process.exit(1);
}, 150_000);

// The device's key: a seed for the service end, the public key for the server.
function deviceKey() {
  const seed = randomBytes(32);
  const pkcs8 = Buffer.concat([Buffer.from('302e020100300506032b657004220420', 'hex'), seed]);
  const spki = createPublicKey(createPrivateKey({ key: pkcs8, format: 'der', type: 'pkcs8' })).export({ format: 'der', type: 'spki' });
  return { seed: seed.toString('hex'), publicKey: Buffer.from(spki.subarray(spki.length - 32)).toString('hex') };
}

// The service end: its lines ("signal <id>", "started <pid> <session>", "event <n>",
// "relayed <from>", "exited <pid> <code>", "failed ...") as {type, args}.
function startService(seconds, viewers, env, program = helper) {
  const args = [program, String(seconds), ...(viewers.length ? [viewers.join(',')] : [])];
  const proc = spawn(service, args, { stdio: ['pipe', 'pipe', 'pipe'], env: { ...process.env, ...env } });
  const inbox = new Inbox('service');
  const lines = [];
  const take = (line) => {
    lines.push(line);
    if (lines.length > 200) lines.shift();
    const [type, ...rest] = line.split(' ');
    inbox.push({ type, args: rest });
  };
  createInterface({ input: proc.stdout }).on('line', take);
  createInterface({ input: proc.stderr }).on('line', (l) => lines.push('stderr: ' + l));
  proc.stdin.on('error', () => {});
  const ended = new Promise((r) => proc.once('exit', (code) => r(code)));
  return {
    inbox, lines, ended,
    say: (line) => { try { proc.stdin.write(line + '\n'); } catch {} },
    stop: async () => {
      try { proc.stdin.end(); } catch {}
      if (await Promise.race([ended.then(() => true), sleep(5000).then(() => false)])) return;
      proc.kill('SIGTERM');
      await ended;
    },
  };
}

const parts = [];
const keep = (part) => { parts.push(part); return part; };
let services = [];
const said = () => services.map((s, i) => `--- service ${i + 1} ---\n${s.lines.slice(-25).join('\n')}`).join('\n');

const painter = keep(await startPainter(xpaint, process.env.DISPLAY));
await painter.pattern();
const server = keep(await startOrgServer());
const host = keep(await startViewerHost());
const browser = await launchBrowser();
keep({ stop: () => browser.close() });
const key = deviceKey();
const deviceId = 'helper-step-' + randomBytes(4).toString('hex');
const session = await server.control('deviceSession', { deviceId, publicKey: key.publicKey });
const deviceEnv = {
  VQ_STEP_SIGNAL_URL: server.signalUrl, VQ_STEP_SESSION_ID: session.sessionId, VQ_STEP_DEVICE_ID: deviceId,
  VQ_STEP_DEVICE_SEED: key.seed,
};

// A technician's page of the session, authenticated and waiting for the computer.
async function technician(name) {
  const t = await server.control('technician', { sessionId: session.sessionId, displayName: name });
  const viewer = await openViewer(browser, host, name, { viewport: { width: 1024, height: 768 } });
  keep({ stop: () => viewer.close() });
  await viewer.start({ signalUrl: server.signalUrl, sessionId: session.sessionId, token: t.token, commitment: 'right' });
  const auth = await viewer.inbox.wait((m) => m.type === 'authenticated', `${name} authenticated`, 10000);
  assert(auth.participantId === t.participantId, `${name} authenticated as ${auth.participantId}`);
  viewer.participantId = t.participantId;
  return viewer;
}

const steps = [];
const step = (name, fn) => steps.push([name, fn]);

step('picture', async () => {
  const t = await technician('Tess (viewer)');
  const svc = startService(60, [t.participantId], deviceEnv);
  services.push(svc);
  try {
    const joined = await svc.inbox.wait((m) => m.type === 'signal' || m.type === 'failed', 'the device in the session', 20000);
    assert(joined.type === 'signal' && joined.args[0] === session.participantId, `the device joined as ${joined.args.join(' ')}`);
    const started = await svc.inbox.wait((m) => m.type === 'started', 'a helper', 20000);
    const asked = await t.inbox.wait((m) => m.type === 'checkRequest', 'the helper\'s check request', 20000);
    assert(asked.from === session.participantId, `the check request came from ${asked.from}`);
    await t.inbox.wait((m) => m.type === 'connected', 'the connection', 20000);
    // The helper took the page's commitment: the page can show the check code.
    const check = await t.inbox.wait((m) => m.type === 'check', 'the page\'s check code', 10000);
    assert(/^\d{6}$/.test(check.code ?? ''), `the page shows a check code: ${JSON.stringify(check)}`);
    const frame = await t.inbox.wait((m) => m.type === 'frame', 'the first frame', 15000);
    for (const q of PATTERN) await waitForColour(t, q.at, q.rgb, 8000);
    await t.page.screenshot({ path: path.join(shots, 'viewer.png') });
    // The picture is live: a fill on the person's display reaches the page.
    const r = { x: painter.width * 0.75 - 100, y: painter.height * 0.75 - 100 };
    await painter.fill(r.x, r.y, 200, 200, 'ffff00');
    const seen = await waitForColour(t, PATTERN[3].at, hexRgb('ffff00'), 8000);
    await t.page.screenshot({ path: path.join(shots, 'viewer-filled.png') });
    await painter.pattern();
    const relayed = svc.inbox.log.filter((m) => m.type === 'relayed' && m.args[0] === t.participantId).length;
    assert(relayed > 0, 'the page\'s signals reached the helper through the service');
    svc.say('stop');
    const pid = started.args[0];
    await svc.inbox.wait((m) => m.type === 'exited' && m.args[0] === pid, 'the helper\'s end', 10000);
    const code = svc.inbox.log.find((m) => m.type === 'exited' && m.args[0] === pid).args[1];
    assert(code === '0', `the helper ended with ${code}`);
    return `helper ${pid} in ${started.args[1]}, check code ${check.code}, first frame ${frame.width}x${frame.height}, pattern right, a fill seen after ${seen} ms, ${relayed} signal(s) relayed to the helper`;
  } finally {
    await svc.stop();
    await t.close();
  }
});

step('no view', async () => {
  const t = await technician('Vic (not a viewer)');
  const svc = startService(14, [], deviceEnv);
  services.push(svc);
  try {
    await svc.inbox.wait((m) => m.type === 'signal' || m.type === 'failed', 'the device in the session', 20000);
    await svc.inbox.wait((m) => m.type === 'started', 'a helper', 20000);
    await sleep(8000);
    const got = t.inbox.log.filter((m) => ['checkRequest', 'offer', 'frame'].includes(m.type));
    assert(got.length === 0, `the page got ${JSON.stringify(got)} from a helper whose gate names no viewer`);
    assert(!svc.inbox.log.some((m) => m.type === 'event' && m.args[0] === '1'), 'the helper sent a signal');
    return 'no check request, offer or picture in 8 s';
  } finally {
    await svc.stop();
    await t.close();
  }
});

// The person's X screen (the root window's image, as the person sees it).
const COVER = hexRgb('16181d');
const BAR = hexRgb('c2410c');
function xPixel(x, y) {
  const raw = execFileSync('ffmpeg', ['-loglevel', 'error', '-f', 'x11grab', '-video_size', '1x1', '-i',
    `${process.env.DISPLAY}+${x},${y}`, '-frames:v', '1', '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-']);
  return [...raw.subarray(0, 3)];
}
function xRow(y) {
  const raw = execFileSync('ffmpeg', ['-loglevel', 'error', '-f', 'x11grab', '-video_size', `${painter.width}x1`, '-i',
    `${process.env.DISPLAY}+0,${y}`, '-frames:v', '1', '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-']);
  return Array.from({ length: painter.width }, (_, i) => [...raw.subarray(3 * i, 3 * i + 3)]);
}
function xScreenshot(name) {
  execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'x11grab', '-video_size', `${painter.width}x${painter.height}`,
    '-i', process.env.DISPLAY, '-frames:v', '1', path.join(shots, name)]);
}
// The privacy prompt's place on the person's screen: the helper's top-level window titled
// "Velmarquin", 460x160 (no window manager here, so its place is its own).
function privacyPrompt() {
  const tree = execFileSync('xwininfo', ['-root', '-tree'], { encoding: 'utf8' });
  const line = tree.split('\n').find((l) => l.includes('"Velmarquin":') && / 460x160\+/.test(l));
  const m = line && / 460x160[+-]-?\d+[+-]-?\d+\s+\+(-?\d+)\+(-?\d+)/.exec(line);
  return m ? { x: Number(m[1]), y: Number(m[2]) } : null;
}
async function until(what, check, ms) {
  const started = Date.now();
  for (;;) {
    const value = check();
    if (value) return value;
    if (Date.now() - started > ms) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

// A window of the desktop with the pattern (the picture under a cover is made of the windows;
// what is drawn on the root window itself is not in it); fill(...) recolours a part of it.
async function patternWindow() {
  const proc = spawn(privacyHelper, ['--pattern-window'], { stdio: ['pipe', 'pipe', 'inherit'] });
  const inbox = new Inbox('pattern window');
  createInterface({ input: proc.stdout }).on('line', (line) => inbox.push({ type: line.split(' ')[0] }));
  await inbox.wait((m) => m.type === 'ready', 'the pattern window', 10000);
  return {
    fill: async (x, y, w, h, rgbHex) => {
      proc.stdin.write(`fill ${Math.round(x)} ${Math.round(y)} ${Math.round(w)} ${Math.round(h)} ${rgbHex}\n`);
      await inbox.wait((m) => m.type === 'painted', 'the fill', 5000);
    },
    stop: () => { proc.stdin.end(); proc.kill(); },
  };
}

step('privacy screen', async () => {
  const desktop = await patternWindow();
  const t = await technician('Pat (privacy)');
  const svc = startService(60, [t.participantId], deviceEnv, privacyHelper);
  services.push(svc);
  const privacy = (m) => m.type === 'control' && m.event?.privacy;
  try {
    const started = await svc.inbox.wait((m) => m.type === 'started', 'a helper', 20000);
    await t.inbox.wait((m) => m.type === 'frame', 'the first frame', 25000);
    for (const q of PATTERN) await waitForColour(t, q.at, q.rgb, 8000);
    const offered = await t.inbox.wait((m) => privacy(m) && m.event.privacy.available, 'the privacy screen offered', 10000);
    // The person has been at the computer (the display is fresh), so the helper asks them.
    await t.inbox.wait((m) => m.type === 'channel' && m.label === 'input', 'the input channel', 10000);
    assert(await t.input('input', { case: 'setPrivacy', value: { on: true } }), 'the input channel is not open');
    await t.inbox.wait((m) => privacy(m) && m.event.privacy.asking, 'the ask', 10000);
    const prompt = await until('the privacy prompt on the person\'s screen', privacyPrompt, 10000);
    await sleep(1500);  // its Allow is enabled after being seen for a moment
    xScreenshot('privacy-prompt.png');
    // A quick click (held 20 ms): press and release fall in one round of the helper's feature
    // state, with the answer; that click is the answer, not the person's use that lifts the cover.
    // On a busy computer the prompt may be drawn later than it is mapped, and its Allow still
    // waiting when the click comes: the person clicks again while the prompt is still up.
    const isOn = (m) => privacy(m) && m.event.privacy.on;
    for (let clicks = 1; ; ++clicks) {
      execFileSync(privacyHelper, ['--person-click', String(prompt.x + 16 + 60), String(prompt.y + 80 + 15), '20']);
      const on = await t.inbox.wait(isOn, 'the privacy screen on', 3000).catch(() => null);
      if (on) break;
      if (clicks >= 4 || !privacyPrompt()) {
        await t.inbox.wait(isOn, 'the privacy screen on', 10000);
        break;
      }
    }
    await sleep(1000);
    // The person sees the cover at every quadrant; the technician's decoded picture shows the
    // pattern beneath it.
    for (const q of PATTERN) {
      const [x, y] = [Math.round(q.at[0] * painter.width), Math.round(q.at[1] * painter.height)];
      const seen = xPixel(x, y);
      assert(near(seen, COVER, 8), `the X screen at ${q.name} shows ${seen}, not the cover`);
    }
    xScreenshot('privacy-cover-x-screen.png');
    for (const q of PATTERN) await waitForColour(t, q.at, q.rgb, 5000, 24);
    // The session bar stays above the cover for the person, and is in the picture as on any
    // desktop (only the cover is left out of it).
    const barX = xRow(11).findIndex((p) => near(p, BAR, 24));
    assert(barX >= 0, 'no session bar on the X screen above the cover');
    await waitForColour(t, [(barX + 3) / painter.width, 11 / painter.height], BAR, 5000, 24);
    await t.page.screenshot({ path: path.join(shots, 'privacy-cover-viewer.png') });
    // Still live under the cover: a fill on the desktop reaches the page, not the person's eyes.
    await desktop.fill(painter.width * 0.25 - 50, painter.height * 0.75 - 50, 100, 100, 'ffff00');
    const filled = await waitForColour(t, PATTERN[2].at, hexRgb('ffff00'), 8000);
    assert(near(xPixel(painter.width * 0.25, painter.height * 0.75), COVER, 8), 'the fill showed through the cover');
    await t.page.screenshot({ path: path.join(shots, 'privacy-cover-viewer-filled.png') });
    const onAt = t.inbox.log.findIndex((m) => privacy(m) && m.event.privacy.on);
    assert(!t.inbox.log.slice(onAt).some((m) => privacy(m) && !m.event.privacy.on), 'the cover went off by itself');
    svc.say('stop');
    const pid = started.args[0];
    await svc.inbox.wait((m) => m.type === 'exited' && m.args[0] === pid, 'the helper\'s end', 10000);
    return `offered ${offered.event.privacy.available}, the person allowed with their own click, the cover on the X screen at all four quadrants while the page shows the pattern, the bar above the cover at x ${barX} and in the picture, a fill under the cover seen after ${filled} ms`;
  } finally {
    await svc.stop();
    await t.close();
    desktop.stop();
  }
});

let failed = 0;
try {
  failed = await runSteps('helper-browser', steps, null);
} finally {
  if (failed) console.log(said());
  for (const p of parts.reverse()) await p.stop().catch(() => {});
  clearTimeout(watchdog);
}
process.exit(failed ? 1 : 0);
