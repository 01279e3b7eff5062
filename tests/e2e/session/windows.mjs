// Display previews and window tracks end to end, on an X server with two monitors side by side
// (Xorg with the dummy video driver, two RandR outputs of 1024x768: display 1 at the left,
// painted red, display 2 at the right, painted green).
// Usage (root, from tests/e2e): rtc/netns.sh node session/windows.mjs <vq-share> <vq-xpaint>
//
//   previews   the page asks for previews and gets JPEGs of the display the main picture does
//              not show (320x240, green); the main picture switches to display 2 and the
//              previews then show display 1 (red); the main picture switches back
//   window     the page opens display 2 as a window: its Windows event names the track, a second
//              video track arrives and shows green while the main picture stays red; vq-share
//              runs a thread "vq-window-2"
//   close      the page closes it: the Windows event lists no track and the thread is gone
// then the computer must quit cleanly.
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { assert, diagnostics, near, sleep, startPainter, startStack, waitForColour } from './lib.mjs';

export const MONITOR = { width: 1024, height: 768 };
export const COLOURS = { 1: 'c02020', 2: '20c040' };
// Window tracks need a target of 2 Mbit/s or more. Without a bandwidth estimate on this link the
// transport keeps reporting its start value less its overhead (1.9 Mbit/s from 2 Mbit/s), so the
// computer starts the link at 4 Mbit/s.
export const SHARE_ARGS = ['--initial-bitrate', '4000000'];
export const rgbOf = (hex) => [0, 2, 4].map((i) => parseInt(hex.slice(i, i + 2), 16));

const XORG_CONF = `Section "ServerFlags"
  Option "DontVTSwitch" "true"
  Option "AutoAddDevices" "false"
  Option "AutoAddGPU" "false"
EndSection
Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 65536
EndSection
Section "Monitor"
  Identifier "monitor"
  HorizSync 5.0 - 1000.0
  VertRefresh 5.0 - 200.0
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Modes "1024x768"
    Virtual 2048 768
  EndSubSection
EndSection
`;

function run(cmd, args, env) {
  return new Promise((resolve, reject) => {
    const p = spawn(cmd, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    p.stdout.on('data', (d) => { out += d; });
    p.stderr.on('data', (d) => { out += d; });
    p.once('error', reject);
    p.once('exit', (code) => (code === 0 ? resolve(out) : reject(new Error(`${cmd} ${args.join(' ')} exited ${code}: ${out}`))));
  });
}

// Xorg on a display number it picks itself, with the dummy driver's first two outputs side by
// side; needs root (the packages xserver-xorg-core and xserver-xorg-video-dummy).
export async function startTwoMonitors() {
  const dir = mkdtempSync(path.join(tmpdir(), 'vq-xorg-'));
  writeFileSync(path.join(dir, 'xorg.conf'), XORG_CONF);
  const proc = spawn('Xorg', ['-noreset', '-nolisten', 'tcp', '-config', path.join(dir, 'xorg.conf'), '-configdir', dir,
    '-logfile', path.join(dir, 'xorg.log'), '-novtswitch', '-sharevts', '-displayfd', '3'],
  { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
  let errText = '';
  proc.stderr.on('data', (d) => { errText += d; });
  const stop = async () => {
    if (proc.exitCode === null && proc.signalCode === null) {
      proc.kill('SIGTERM');
      await Promise.race([new Promise((r) => proc.once('exit', r)), sleep(3000)]);
      if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGKILL');
    }
    rmSync(dir, { recursive: true, force: true });
  };
  try {
    const number = await new Promise((resolve, reject) => {
      let text = '';
      const timer = setTimeout(() => reject(new Error('Xorg did not start within 15 s')), 15000);
      proc.once('error', (e) => { clearTimeout(timer); reject(new Error(`cannot start Xorg (${e.message}); it is in the Debian packages xserver-xorg-core and xserver-xorg-video-dummy`)); });
      proc.once('exit', (code) => { clearTimeout(timer); reject(new Error(`Xorg exited (${code})`)); });
      proc.stdio[3].on('data', (d) => {
        text += d.toString();
        if (text.includes('\n')) { clearTimeout(timer); resolve(text.trim()); }
      });
    }).catch((e) => {
      let log = '';
      try { log = readFileSync(path.join(dir, 'xorg.log'), 'utf8').split('\n').filter((l) => l.includes('(EE)')).join('\n'); } catch {}
      throw new Error(`${e.message}\n${errText}\n${log}`);
    });
    proc.removeAllListeners('exit');
    const display = ':' + number;
    const env = { ...process.env, DISPLAY: display };
    const { width, height } = MONITOR;
    await run('xrandr', ['--addmode', 'DUMMY1', `${width}x${height}`], env);
    await run('xrandr', ['--fb', `${2 * width}x${height}`, '--output', 'DUMMY0', '--mode', `${width}x${height}`, '--pos', '0x0',
      '--primary', '--output', 'DUMMY1', '--mode', `${width}x${height}`, '--pos', `${width}x0`], env);
    const monitors = await run('xrandr', ['--listmonitors'], env);
    if (!/Monitors: 2/.test(monitors)) throw new Error(`the X server does not report two monitors:\n${monitors}`);
    return { display, proc, stop };
  } catch (e) {
    await stop();
    throw e;
  }
}

// Paints each monitor in its colour.
export async function paintMonitors(painter) {
  await painter.fill(0, 0, MONITOR.width, MONITOR.height, COLOURS[1]);
  await painter.fill(MONITOR.width, 0, MONITOR.width, MONITOR.height, COLOURS[2]);
}

// The names of vq-share's threads.
export function threadNames(pid) {
  const names = [];
  for (const task of readdirSync(`/proc/${pid}/task`)) {
    try { names.push(readFileSync(`/proc/${pid}/task/${task}/comm`, 'utf8').trim()); } catch {}
  }
  return names;
}

// A technician connected with its input and control channels, showing the main picture.
export async function technician(stack, name) {
  const t = await stack.technician(name, 'right');
  await t.inbox.wait((m) => m.type === 'connected', `${name} connected`, 15000);
  for (const label of ['input', 'control', 'previews']) await t.inbox.wait((m) => m.type === 'channel' && m.label === label, `${name}'s ${label} channel`, 10000);
  await t.inbox.wait((m) => m.type === 'frame', `${name}'s first frame`, 10000);
  return t;
}

export async function send(t, event) {
  const at = await t.input('input', event);
  assert(at !== null, `${t.name}: the input channel is open`);
}

// The next Windows event that satisfies `pred`.
export const windowsEvent = async (t, pred, what, ms = 10000) =>
  (await t.inbox.wait((m) => m.type === 'control' && m.event && m.event.windows !== undefined && pred(m.event.windows), what, ms)).event.windows;

// Windows may be opened once the link has been fast for 2 s: the newest Windows event says so.
export async function windowsUsable(t, ms = 40000) {
  const started = Date.now();
  let last = null;
  while (Date.now() - started < ms) {
    const events = t.inbox.log.filter((m) => m.type === 'control' && m.event && m.event.windows !== undefined);
    last = events.length ? events[events.length - 1].event.windows : null;
    if (last && last.available === true && !last.slow) return last;
    await sleep(100);
  }
  throw new Error(`${t.name}: windows not usable within ${ms} ms (last ${JSON.stringify(last)})`);
}

const main = async () => {
  const [share, xpaint] = process.argv.slice(2);
  if (!share || !xpaint) {
    console.error('usage: node session/windows.mjs <vq-share> <vq-xpaint>');
    process.exit(2);
  }
  const started = Date.now();
  let stack = null;
  let xorg = null;
  const watchdog = setTimeout(() => {
    console.error(`FAILED windows: the whole run passed 170 s\n${diagnostics(stack)}`);
    process.exit(1);
  }, 170_000);
  const red = rgbOf(COLOURS[1]);
  const green = rgbOf(COLOURS[2]);
  let t = null;
  let mid = null;
  let painter = null;

  const steps = [
    ['previews', async () => {
      t = await technician(stack, 'Ada');
      await waitForColour(t, [0.25, 0.25], red, 10000);
      await send(t, { case: 'setPreviews', value: { on: true } });
      // The first preview waits for the link's first bitrate estimate, later on a busy machine.
      const p2 = await t.inbox.wait((m) => m.type === 'preview' && m.display === 2, 'a preview of display 2', 30000);
      assert(!p2.error, `the preview decodes: ${p2.error}`);
      assert(p2.width === 320 && p2.height === 240, `preview size ${p2.width}x${p2.height}`);
      assert(p2.decoded[0] === 320 && p2.decoded[1] === 240, `decoded size ${p2.decoded}`);
      assert(near(p2.rgb, green, 24), `display 2's preview shows ${p2.rgb}, not green`);
      assert(!t.inbox.log.some((m) => m.type === 'preview' && m.display === 1), 'no preview of the display the main picture shows');
      await send(t, { case: 'selectDisplay', value: { id: 2 } });
      await waitForColour(t, [0.25, 0.25], green, 10000);
      const p1 = await t.inbox.wait((m) => m.type === 'preview' && m.display === 1, 'a preview of display 1', 30000);
      assert(near(p1.rgb, red, 24) && p1.width === 320 && p1.height === 240, `display 1's preview: ${JSON.stringify(p1)}`);
      await send(t, { case: 'setPreviews', value: { on: false } });
      await send(t, { case: 'selectDisplay', value: { id: 1 } });
      await waitForColour(t, [0.25, 0.25], red, 10000);
      return `display 2 ${p2.bytes} bytes ${p2.rgb}, display 1 ${p1.bytes} bytes ${p1.rgb}`;
    }],
    ['window', async () => {
      await windowsUsable(t);
      t.inbox.drop((m) => m.type === 'control');
      await send(t, { case: 'openWindow', value: { display: 2 } });
      const w = await windowsEvent(t, (x) => (x.tracks || []).some((tr) => tr.display === 2) || x.refused, 'a Windows event with display 2', 15000);
      assert(!w.refused, `the window was refused: ${JSON.stringify(w.refused)}`);
      mid = w.tracks.find((tr) => tr.display === 2).mid;
      await t.inbox.wait((m) => m.type === 'windowTrack' && m.mid === mid, `the window track ${mid}`, 10000);
      const t0 = Date.now();
      let last = null;
      while (Date.now() - t0 < 10000) {
        last = await t.sampleWindow(mid, [[0.5, 0.5], [0.1, 0.1], [0.9, 0.9]]);
        if (last && last.every((c) => near(c, green, 30))) break;
        await sleep(100);
      }
      assert(last && last.every((c) => near(c, green, 30)), `the window shows ${JSON.stringify(last)}, not green`);
      const mainNow = await t.sample([[0.25, 0.25]]); // the pointer sits at the middle of display 1
      assert(near(mainNow[0], red, 30), `the main picture shows ${mainNow[0]} beside the window, not red`);
      const names = threadNames(stack.share.proc.pid);
      assert(names.includes('vq-window-2'), `vq-share's threads: ${names.join(' ')}`);
      return `track ${mid} in ${Date.now() - t0} ms`;
    }],
    ['close', async () => {
      t.inbox.drop((m) => m.type === 'control');
      await send(t, { case: 'closeWindow', value: { display: 2 } });
      await windowsEvent(t, (x) => !(x.tracks || []).some((tr) => tr.display === 2), 'a Windows event without display 2');
      const t0 = Date.now();
      while (Date.now() - t0 < 5000 && threadNames(stack.share.proc.pid).includes('vq-window-2')) await sleep(50);
      const names = threadNames(stack.share.proc.pid);
      assert(!names.includes('vq-window-2'), `vq-window-2 still runs: ${names.join(' ')}`);
      return `thread gone after ${Date.now() - t0} ms`;
    }],
    ['quit', async () => {
      const status = await stack.share.quit(8000);
      assert(status && status.code === 0, `vq-share ended with ${JSON.stringify(status)}`);
    }],
  ];

  let failed = 0;
  try {
    xorg = await startTwoMonitors();
    stack = await startStack({ share, painter: null, display: xorg.display, shareArgs: SHARE_ARGS, log: (x) => console.log(`  ${x}`) });
    painter = await startPainter(xpaint, xorg.display);
    stack.parts.push(['painter', painter]);
    await paintMonitors(painter);
    console.log(`  session ${stack.session.sessionId} on ${xorg.display} (Xorg, dummy driver, two monitors), set up in ${Date.now() - started} ms`);
    for (const [name, fn] of steps) {
      const t0 = Date.now();
      try {
        const summary = await fn();
        console.log(`ok windows/${name} (${Date.now() - t0} ms)${summary ? ': ' + summary : ''}`);
      } catch (e) {
        failed++;
        console.log(`FAILED windows/${name}: ${e.message}\n${diagnostics(stack)}`);
        break; // each step needs the one before
      }
    }
  } catch (e) {
    failed++;
    console.log(`FAILED windows/set-up: ${e.message}\n${diagnostics(stack)}`);
  } finally {
    if (stack) await stack.stop();
    if (xorg) await xorg.stop();
    clearTimeout(watchdog);
  }
  console.log(`windows: ${failed ? 'FAILED' : 'passed'} in ${((Date.now() - started) / 1000).toFixed(1)} s`);
  process.exit(failed ? 1 : 0);
};

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) await main();
