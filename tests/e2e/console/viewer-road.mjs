// The console's session viewer on the remaining roads end to end, against the sharing program
// (vq-share) on a virtual X display, the fake organization server serving the built console and
// a technician signed in to it in headless chromium.
// Usage (root, from tests/e2e):
//   rtc/netns.sh node console/viewer-road.mjs <vq-share> <vq-xpaint> <vq-input-probe>
//
//   recording   the technician records: the page asks until the person allows it, then records;
//               after Stop the file (written through a stand-in save picker: headless chromium
//               has none) is read by ffprobe: longer than 1 s, the shared display's size
//   person end  the person ends the session at the computer: the page says why
//   relay       a personal account's code session through Debian's coturn: the computer and the
//               page both restricted to relayed candidates; picture and input still work
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import {
  PATTERN, assert, launchBrowser, near, repoRoot, sleep, startOrgServer, startPainter, startProbe, startXvfb,
} from '../session/lib.mjs';
import { consoleDir, loadCatalog } from './lib.mjs';
import { openSession as openConsoleSession } from './computer.mjs';
import { startRun } from './harness.mjs';
import { signIn, waitForPattern } from './technician.mjs';
import { installSavePicker } from './road/picker.mjs';
import { startTurn } from './road/turn.mjs';

const [share, xpaint, probeBinary] = process.argv.slice(2);
if (!share || !xpaint || !probeBinary) {
  console.error('usage: node console/viewer-road.mjs <vq-share> <vq-xpaint> <vq-input-probe>');
  process.exit(2);
}

const WIDTH = 1280;
const HEIGHT = 720;
const PASSWORD = 'correct horse battery staple';
const TURN_HOST = '10.77.0.2'; // the far end of the namespace's veth pair (tests/e2e/rtc/netns.sh)
const shots = path.join(repoRoot, 'out', 'screenshots', 'console', 'viewer-road');
mkdirSync(shots, { recursive: true });
const temp = mkdtempSync(path.join(tmpdir(), 'vq-viewer-road-'));
const catalog = await loadCatalog();
const t = (key, vars) => catalog.catalogText(key, vars);
const tp = (key, vars) => catalog.personalTextFor(true, key, vars);

let computer = null;
let page = null;
const pageLog = [];

async function diagnostics() {
  const out = [];
  if (computer) out.push(`--- computer (events) ---\n${computer.inbox.log.filter((m) => m.type !== 'view').slice(-15).map((m) => JSON.stringify(m)).join('\n')}`,
    `--- computer (other output) ---\n${computer.tail.text()}`,
    `--- computer (last view) ---\n${JSON.stringify(lastView(computer))}`,
    `--- computer (control questions) ---\n${computer.inbox.log.filter((m) => m.type === 'view').map((m) => JSON.stringify(m.view.seeFirst)).filter((x, i, a) => x !== a[i - 1]).join('\n')}`);
  out.push(`--- pages ---\n${pageLog.slice(-20).join('\n')}`);
  if (page && !page.isClosed()) out.push(`--- the page's text ---\n${(await page.locator('body').innerText().catch(() => '')).slice(0, 2000)}`);
  return out.join('\n');
}

const { keep, step, failure, finish } = startRun({
  name: 'viewer-road', limitMs: 170_000, shots, diagnostics, page: () => page, cleanup: () => rmSync(temp, { recursive: true, force: true }),
});

async function technicianPage(browser, base, email, name, { picker } = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  keep(`${name}'s context`, { stop: () => context.close() });
  const saved = picker ? await installSavePicker(context, picker) : null;
  const p = await context.newPage();
  p.on('pageerror', (e) => pageLog.push(`${name} page error: ${e.message}`));
  p.on('console', (m) => { if (m.type() === 'error') pageLog.push(`${name} console: ${m.text()}`); });
  p.on('dialog', (d) => void d.accept());
  await signIn(p, base, email, PASSWORD);
  return { context, page: p, saved };
}

// A session for a new sharing program on `display`; the program becomes the current computer.
async function openSession(server, display, { personal = false } = {}) {
  const opened = await openConsoleSession(server, { share, display, keep, personal });
  computer = opened.computer;
  return opened;
}

const lastView = (c) => [...c.inbox.log].reverse().find((m) => m.type === 'view')?.view;

try {
  const xvfb = keep('xvfb', await startXvfb({ width: WIDTH, height: HEIGHT }));
  const painter = keep('painter', await startPainter(xpaint, xvfb.display));
  await painter.pattern();
  const server = keep('server', await startOrgServer(['--console-dir', path.join(consoleDir, 'dist')]));
  const base = server.baseUrl;
  await server.control('account', { email: 'ada@example.com', password: PASSWORD, displayName: 'Ada Lovelace', organizationName: 'Acme Support' });
  await server.control('account', { email: 'pat@example.com', password: PASSWORD, displayName: 'Pat Person', kind: 'personal' });
  const browser = await launchBrowser();
  keep('browser', { stop: () => browser.close() });

  // ---- a business session: recording, then the person ends it ----
  const first = await openSession(server, xvfb.display);
  const recordings = path.join(temp, 'recordings');
  mkdirSync(recordings);
  const ada = await technicianPage(browser, base, 'ada@example.com', 'Ada', { picker: (name) => path.join(recordings, path.basename(name)) });
  page = ada.page;
  await page.goto(`${base}/sessions/${first.id}`);
  await waitForPattern(page);
  await page.getByRole('button', { name: t('viewer.normal') }).click();
  await page.locator('.viewer-page .screen').waitFor({ timeout: 5000 });

  await step('recording', async () => {
    const panel = page.getByRole('region', { name: t('recording.heading') });
    await panel.getByRole('button', { name: t('recording.record'), exact: true }).click({ timeout: 15000 });
    // Asked: the computer shows the question; the page waits for the answer.
    const asked = await first.computer.inbox.wait((m) => m.type === 'view' && m.view.recording?.asking, 'the computer asking the person', 10000);
    await panel.getByText(t('recording.asking')).waitFor({ timeout: 5000 });
    await sleep(1500);
    assert(await panel.getByText(t('recording.asking')).isVisible(), 'the page still asks while the person has not answered');
    assert(ada.saved.picked().every((p) => p.bytes === 0), 'nothing is written before the person allows it');
    first.computer.send({ type: 'command', name: 'recording_answer', args: { by: asked.view.recording.asking.id, allow: true } });
    await panel.getByRole('button', { name: t('recording.stop') }).waitFor({ timeout: 10000 });
    // a few seconds of a changing picture
    for (let i = 0; i < 8; i++) {
      await painter.fill(WIDTH / 2, 0, WIDTH / 2, HEIGHT / 2, i % 2 ? '00ff00' : 'ff00ff');
      await sleep(400);
    }
    await page.screenshot({ path: path.join(shots, 'recording.png') });
    await panel.getByRole('button', { name: t('recording.stop') }).click();
    await panel.getByRole('button', { name: t('recording.record'), exact: true }).waitFor({ timeout: 10000 });
    const started = Date.now();
    while (!ada.saved.picked().some((p) => p.closed) && Date.now() - started < 10000) await sleep(100);
    const picks = ada.saved.picked();
    assert(picks.length === 1, `one file picked: ${JSON.stringify(picks.map((p) => p.name))}`);
    const [pick] = picks;
    assert(pick.closed && !pick.aborted, `the recording's file was closed, not discarded: ${JSON.stringify(pick)}`);
    assert(/^Velmarquin session \d{4}-\d{2}-\d{2} \d{2}-\d{2}\.(mp4|webm)$/.test(pick.name), `the suggested name: ${pick.name}`);
    assert(statSync(pick.file).size === pick.bytes && pick.bytes > 0, `the file holds what was written (${pick.bytes} bytes)`);
    const probed = JSON.parse(execFileSync('ffprobe', ['-v', 'error', '-show_streams', '-show_format', '-count_frames',
      '-of', 'json', pick.file], { encoding: 'utf8' }));
    const video = probed.streams.find((s) => s.codec_type === 'video');
    assert(video, `a video stream in the file: ${JSON.stringify(probed.streams)}`);
    assert(video.width === WIDTH && video.height === HEIGHT, `the video is ${video.width}x${video.height}, the display ${WIDTH}x${HEIGHT}`);
    // A recorder's file may carry no duration in its header: the frames' own times tell it then.
    let duration = Number(probed.format.duration);
    if (!(duration > 0)) {
      const times = execFileSync('ffprobe', ['-v', 'error', '-select_streams', 'v:0', '-show_entries', 'frame=pts_time',
        '-of', 'csv=p=0', pick.file], { encoding: 'utf8' }).split('\n').map(Number).filter((n) => Number.isFinite(n));
      duration = times.length ? Math.max(...times) - Math.min(...times) : 0;
    }
    assert(duration > 1, `the recording lasts ${duration} s`);
    return `asked, allowed, ${pick.bytes} bytes of ${probed.format.format_name} (${video.codec_name} ${video.width}x${video.height}, ${duration.toFixed(1)} s, ${video.nb_read_frames} frames)`;
  });

  await step('person end', async () => {
    first.computer.send({ type: 'command', name: 'end_session', args: {} });
    const expected = t('view.ended', { reason: t('endReason.customer_ended') });
    await page.getByText(expected).first().waitFor({ timeout: 10000 });
    const ended = await first.computer.inbox.wait((m) => m.type === 'ended', 'the computer ended', 10000);
    await page.screenshot({ path: path.join(shots, 'person-ended.png'), fullPage: true });
    return `the page says "${expected}"; the computer said ${JSON.stringify(ended)}`;
  });
  await first.computer.stop();

  // ---- a personal account's code session through a relay only ----
  await step('relay', async () => {
    const turn = keep('turn', await startTurn(TURN_HOST));
    const ice = { iceServers: { servers: [{ urls: [turn.url], username: turn.username, credential: turn.credential }], expiresIn: 3600 } };
    // Every following signalling connection hears of the relay right after it authenticated.
    await server.control('signal', { scripts: Array.from({ length: 8 }, () => ({ authenticate: [{ authenticated: {} }, { send: ice }] })) });
    const second = await openSession(server, xvfb.display, { personal: true });
    const pat = await technicianPage(browser, base, 'pat@example.com', 'Pat');
    page = pat.page;
    // What the page's connection uses and gathers, seen from inside.
    await page.addInitScript(() => {
      window.__vqPeers = [];
      const Native = window.RTCPeerConnection;
      window.RTCPeerConnection = function (config) {
        const pc = new Native(config);
        window.__vqPeers.push({ pc, policy: config?.iceTransportPolicy ?? 'all' });
        return pc;
      };
      window.RTCPeerConnection.prototype = Native.prototype;
    });
    await page.goto(`${base}/sessions/${second.id}`);
    // A personal account's session lets the other person see first; control comes after.
    const request = await second.computer.inbox.wait((m) => m.type === 'view' && m.view.requests?.length > 0, 'the page asking the person', 15000);
    const me = request.view.requests[0].id;
    second.computer.send({ type: 'command', name: 'decide', args: { participantId: me, allow: true, control: false } });
    const ms = await waitForPattern(page).catch(async (e) => {
      const peers = await page.evaluate(async () => Promise.all(window.__vqPeers.map(async ({ pc, policy }) => {
        const stats = [];
        (await pc.getStats()).forEach((s) => { if (s.type.includes('candidate')) stats.push(`${s.type} ${s.candidateType ?? ''} ${s.address ?? ''}:${s.port ?? ''} ${s.state ?? ''}`); });
        return { policy, config: pc.getConfiguration(), ice: pc.iceConnectionState, gathering: pc.iceGatheringState, stats };
      })));
      throw new Error(`${e.message}\nthe page's peers: ${JSON.stringify(peers, null, 1)}`);
    });
    const seen = await page.evaluate(async () => {
      const out = [];
      for (const { pc, policy } of window.__vqPeers) {
        const stats = await pc.getStats();
        let pair = null;
        const candidates = new Map();
        stats.forEach((s) => {
          if (s.type === 'local-candidate' || s.type === 'remote-candidate') candidates.set(s.id, s);
          if (s.type === 'transport' && s.selectedCandidatePairId) pair = stats.get(s.selectedCandidatePairId);
        });
        if (!pair) stats.forEach((s) => { if (s.type === 'candidate-pair' && s.nominated && s.state === 'succeeded') pair = s; });
        out.push({
          policy,
          local: pair ? candidates.get(pair.localCandidateId)?.candidateType : null,
          remote: pair ? candidates.get(pair.remoteCandidateId)?.candidateType : null,
          localTypes: [...candidates.values()].filter((c) => c.type === 'local-candidate').map((c) => c.candidateType),
          remoteTypes: [...candidates.values()].filter((c) => c.type === 'remote-candidate').map((c) => c.candidateType),
        });
      }
      return out;
    });
    const live = seen.filter((s) => s.local);
    assert(live.length >= 1, `a connected peer on the page: ${JSON.stringify(seen)}`);
    for (const s of live) {
      assert(s.policy === 'relay', `the page's peer is restricted to relays: ${JSON.stringify(s)}`);
      assert(s.local === 'relay' && s.localTypes.every((c) => c === 'relay'), `the page gathers and uses relayed candidates only: ${JSON.stringify(s)}`);
      // The computer offers its relayed candidates only; the page may learn the relay's address of
      // the computer's checks as peer-reflexive.
      assert(s.remoteTypes.every((c) => c === 'relay' || c === 'prflx'), `the computer offered relayed candidates only: ${JSON.stringify(s)}`);
    }

    // input through the relay: the person lets the technician control (seeing first, as a
    // personal session asks), then a key typed on the picture reaches the X server
    const probe = keep('probe', await startProbe(probeBinary, xvfb.display));
    await page.getByRole('button', { name: t('viewer.normal') }).click();
    // the picture is a region until the person lets the technician control, then an application
    const screen = page.locator('.viewer-page .screen');
    await screen.waitFor({ timeout: 10000 });
    assert(await screen.getAttribute('aria-label') === tp('view.screen'), 'the screen is named for a personal session');
    await page.getByRole('button', { name: t('view.askControl') }).click();
    await page.getByText(t('view.askWaiting')).waitFor({ timeout: 5000 });
    // The fake server does not pass the page's question on to the computer: the person offers
    // control at the computer instead (a personal session asks them to look first), then says yes.
    let key = null;
    for (let attempt = 0; attempt < 12 && !key; attempt++) {
      second.computer.send({ type: 'command', name: 'decide', args: { participantId: me, allow: true, control: true } });
      second.computer.send({ type: 'command', name: 'guest_answer', args: { allow: true } });
      await page.getByRole('application', { name: tp('view.screen') }).waitFor({ timeout: 1500 }).catch(() => {});
      await screen.click();
      await page.keyboard.press('KeyR');
      key = await probe.inbox.wait((m) => m.type === 'key' && m.down && m.text === 'r', 'the R key on the computer', 1500).catch(() => null);
    }
    assert(key && key.injected, `the R key arrived injected: ${JSON.stringify(key)}`);
    await page.screenshot({ path: path.join(shots, 'relay.png') });
    await page.keyboard.press('Control+Alt+Shift+KeyQ');
    await probe.stop();
    await page.getByRole('button', { name: t('view.end') }).click();
    await second.computer.inbox.wait((m) => m.type === 'ended' || m.type === 'exit', 'the computer ended', 10000);
    return `the pattern after ${ms} ms through ${turn.url}; page ${JSON.stringify(live)}; the key "r" arrived injected`;
  });

} catch (e) {
  await failure('viewer-road', e);
}
await finish((passed) => `viewer-road: ${passed.length} cases passed (${passed.join(', ')})`);
