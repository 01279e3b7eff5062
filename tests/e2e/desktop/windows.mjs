// The desktop app's indicator bar, screen frames and kill hotkey in a real session: its own
// Xvfb with a window manager, and a compositor unless --no-compositor is given (as on many
// desktops, where a translucent window would be drawn opaque), the fake organization server, the program
// Velmarquin driven through Qt WebEngine's DevTools port, and chromium pages playing
// technicians. Runs inside a private network namespace (tests/e2e/rtc/netns.sh); screenshots go
// to the folder given.
//
//   node --experimental-websocket desktop/windows.mjs <Velmarquin> <vq-input-probe> <shots> [--no-compositor]
//
// The person's input is xdotool (XTEST from a program that is not the session's injector); the
// technician's input is the session's injector, driven from a viewer page over WebRTC.
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { checkGroups, freePort, listPages, PageSession, sleep, waitFor } from '../shell/cdp.mjs';
import { launchBrowser, openViewer, startOrgServer, startViewerHost, startXvfb, waitForColour } from '../session/lib.mjs';

const [program, probeBinary, shots, ...flags] = process.argv.slice(2);
if (!program || !probeBinary || !shots || flags.some((f) => f !== '--no-compositor')) {
  throw new Error('usage: windows.mjs <Velmarquin> <vq-input-probe> <shots> [--no-compositor]');
}
const compositor = !flags.includes('--no-compositor');
mkdirSync(shots, { recursive: true });

const W = 1280;
const H = 800;
const SHARE = [0xc2, 0x41, 0x0c];  // the bar's background and the frames' colour
const WHITE = [0xff, 0xff, 0xff];  // the probe's window
const FRAME = 4;  // the frame's width
const BLACK = [0, 0, 0];
// Two places inside the frame where only the desktop shows, and the colour each had before
// the frame came (the root window's, as the window manager or the compositor paints it).
const INSIDE = [[W - FRAME - 20, 40], [640, H - FRAME - 20]];
let desktop = [];
const near = (a, b, tolerance = 40) => a.every((v, i) => Math.abs(v - b[i]) <= tolerance);

const parts = [];  // stopped in reverse order at the end
const stopAll = async () => {
  for (const stop of parts.splice(0).reverse()) {
    try { await stop(); } catch {}
  }
};
process.on('SIGTERM', async () => { await stopAll(); process.exit(1); });

const xvfb = await startXvfb({ width: W, height: H });
parts.push(() => xvfb.stop());
const display = xvfb.display;
const xenv = { ...process.env, DISPLAY: display };
const x = (tool, args) => execFileSync(tool, args, { env: xenv, encoding: 'utf8' });

function daemon(command, args, env = xenv) {
  const child = spawn(command, args, { env, stdio: ['ignore', 'ignore', 'pipe'] });
  child.stderrText = '';
  child.stderr.on('data', (d) => { child.stderrText = (child.stderrText + d).slice(-20000); });
  parts.push(async () => {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGTERM');
      await Promise.race([new Promise((r) => child.once('exit', r)), sleep(3000)]);
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    }
  });
  return child;
}

// A window manager keeps the bar above the others; a compositor, where one runs, blends
// translucent windows. The frames must look the same either way.
daemon('openbox', ['--sm-disable']);
if (compositor) daemon('xcompmgr', []);
// The desktop's own colour, once the window manager has painted the root window its grey
// (a compositor paints its own grey over it).
await waitFor('the window manager', () => x('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK']).includes('window id'), 10000);
await sleep(300);
x('xsetroot', ['-solid', '#3060a0']);
console.log(`     ${compositor ? 'with' : 'without'} a compositing manager`);
// A strip along the left edge that reports the input it gets, under where the frame will be.
const strip = await (async () => {
  const proc = spawn(probeBinary, ['40x800+0+0'], { env: xenv, stdio: ['pipe', 'pipe', 'pipe'] });
  const events = [];
  let text = '';
  proc.stdout.on('data', (d) => {
    text += d;
    for (let i = text.indexOf('\n'); i >= 0; i = text.indexOf('\n')) {
      try { events.push(JSON.parse(text.slice(0, i))); } catch {}
      text = text.slice(i + 1);
    }
  });
  proc.stdin.on('error', () => {});
  parts.push(async () => { proc.kill(); });
  const ready = await waitFor('the probe strip', () => events.find((e) => e.type === 'ready'), 10000);
  return { events, window: ready.window };
})();

// The colour of one pixel of the display, as [r, g, b].
function pixel(px, py) {
  const raw = execFileSync('ffmpeg', ['-loglevel', 'error', '-f', 'x11grab', '-video_size', '1x1',
    '-i', `${display}+${px},${py}`, '-frames:v', '1', '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-'], { env: xenv });
  return [...raw.subarray(0, 3)];
}

function screenshot(name) {
  const file = join(shots, `${name}.png`);
  execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'x11grab', '-video_size', `${W}x${H}`, '-i', display,
    '-frames:v', '1', file], { env: xenv });
  console.log(`     screenshot: ${file}`);
}

// The outer geometry of the visible windows with exactly this title.
function windowsNamed(title) {
  let ids = [];
  try {
    ids = x('xdotool', ['search', '--onlyvisible', '--name', `^${title}$`]).trim().split('\n').filter(Boolean);
  } catch { return []; }
  return ids.map((id) => {
    const info = x('xwininfo', ['-id', id]);
    const num = (label) => Number(new RegExp(`${label}:\\s+(-?\\d+)`).exec(info)[1]);
    return { id, x: num('Absolute upper-left X'), y: num('Absolute upper-left Y'), width: num('Width'), height: num('Height') };
  });
}

const pointer = () => {
  const m = /x:(\d+) y:(\d+)/.exec(x('xdotool', ['getmouselocation']));
  return [Number(m[1]), Number(m[2])];
};

// ---- the organization, the app and a technician ----

const server = await startOrgServer();
parts.push(() => server.stop());
const info = await server.control('info');
const code = String(Math.floor(1e9 + Math.random() * 9e9)).slice(0, 10);
const session = await server.control('session', { code });
const host = await startViewerHost();
parts.push(() => host.stop());
const browser = await launchBrowser();
parts.push(() => browser.close());

const work = mkdtempSync(join(tmpdir(), 'vq-desktop-windows-'));
const runtime = join(work, 'runtime');
mkdirSync(runtime, { mode: 0o700 });
mkdirSync(join(work, 'home'));
const port = await freePort();
const app = daemon(program, [], {
  ...xenv,
  HOME: join(work, 'home'),
  XDG_RUNTIME_DIR: runtime,
  QT_QPA_PLATFORM: 'xcb',
  VQ_API_URL: server.baseUrl,
  VQ_SIGNAL_URL: server.signalUrl,
  VQ_GRANT_KEY: `${info.keyId}:${info.publicKey}`,
  QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
  // Chromium's sandbox cannot run as root; tests only.
  ...(process.getuid() === 0 ? { QTWEBENGINE_CHROMIUM_FLAGS: '--no-sandbox' } : {}),
});
const appEnded = new Promise((r) => app.once('exit', (code, signal) => r({ code, signal })));

async function page(path, ms = 20000) {
  const target = await waitFor(`a page at ${path}`, async () => {
    try {
      return (await listPages(port)).find((t) => new URL(t.url).pathname === path);
    } catch { return null; }
  }, ms);
  return PageSession.open(target.webSocketDebuggerUrl);
}
const hasPage = async (path) => (await listPages(port)).some((t) => new URL(t.url).pathname === path);

const checks = checkGroups();
const group = checks.group;
let failedHard = false;
try {
  const main = await page('/index.html');
  await waitFor('the page API', () => main.eval('typeof window.vqShell === "object"'));
  const view = async () => (await main.settle(`vqShell.invoke('get_view', {})`)).value;

  // The person asks for help with the code; a technician joins and is let in with control.
  assert.deepEqual(await main.settle(`vqShell.invoke('get_help', {})`), { ok: true, value: null });
  assert.deepEqual(await main.settle(`vqShell.invoke('submit_code', { code: '${code}' })`), { ok: true, value: null });
  const technician = async (name) => {
    const t = await server.control('technician', { sessionId: session.sessionId, displayName: name });
    const viewer = await openViewer(browser, host, name);
    parts.push(() => viewer.close());
    viewer.participantId = t.participantId;
    await viewer.start({ signalUrl: server.signalUrl, sessionId: session.sessionId, token: t.token, commitment: 'right' });
    await viewer.inbox.wait((m) => m.type === 'authenticated', `${name} authenticated`, 15000);
    return viewer;
  };
  const alex = await technician('Alex');
  await waitFor('Alex asking', async () => (await view()).requests.some((p) => p.id === alex.participantId), 20000);
  assert.equal((await view()).indicator, false);
  desktop = INSIDE.map(([px, py]) => pixel(px, py));
  assert.ok(desktop.every((c) => !near(c, BLACK)), `the desktop before the frame: ${JSON.stringify(desktop)}`);
  assert.deepEqual(await main.settle(`vqShell.invoke('decide', { participantId: '${alex.participantId}', allow: true, control: true })`),
    { ok: true, value: null });

  let indicator;
  await group('the bar appears at the top of the shared display with the hotkey; the frame round it', async () => {
    indicator = await page('/indicator.html');
    await page('/border.html');
    assert.equal((await view()).hotkey, 'Ctrl+Alt+Shift+X');
    const [bar] = await waitFor('the bar placed', () => {
      const found = windowsNamed('Velmarquin session');
      return found.length === 1 && found[0].width === 640 ? found : null;
    }, 10000);
    assert.deepEqual([bar.x, bar.y, bar.width, bar.height], [(W - 640) / 2, 6, 640, 44]);
    // No title bar and no handle from the window manager (at most a thin border).
    const extents = /=\s*(\d+), (\d+), (\d+), (\d+)/.exec(x('xprop', ['-id', bar.id, '_NET_FRAME_EXTENTS']));
    assert.ok(extents && [1, 2, 3, 4].every((i) => Number(extents[i]) <= 1), `frame extents: ${extents && extents[0]}`);
    await waitFor('the bar painted', () => near(pixel(324, 10), SHARE), 10000);
    await waitFor('the keys shown', () => indicator.eval(`document.getElementById('keys').textContent === 'Ctrl+Alt+Shift+X'`), 5000);
    // Only one frame: no display is shown in a window of its own.
    assert.equal((await listPages(port)).filter((t) => t.url.endsWith('/border.html')).length, 1);
  });

  await group('the bar stays above a window raised over it', async () => {
    const uncovered = pixel(100, 30);
    const cover = daemon('xmessage', ['-geometry', `${W}x160+0+0`, '-name', 'cover', 'a window over the bar']);
    await waitFor('the covering window', () => x('xdotool', ['search', '--onlyvisible', '--class', 'xmessage']).trim(), 10000)
      .catch(() => waitFor('the covering window', () => x('xdotool', ['search', '--onlyvisible', '--name', 'xmessage']).trim(), 5000));
    // Beside the bar the cover shows (once drawn); on the bar the bar does.
    await waitFor('the cover drawn beside the bar', () => !near(pixel(100, 30), uncovered, 8), 10000).catch(() => {});
    assert.ok(!near(pixel(100, 30), SHARE), `beside the bar: ${pixel(100, 30)}`);
    await waitFor('the bar above the cover', () => near(pixel(324, 10), SHARE), 10000).catch(() => {});
    assert.ok(near(pixel(324, 10), SHARE), `on the bar: ${pixel(324, 10)}`);
    screenshot('indicator-open');
    cover.kill();
  });

  await group('the frame is drawn round the display and lets clicks through to the window below', async () => {
    await waitFor('the frame painted', () => near(pixel(1, 400), SHARE), 10000);
    assert.ok(near(pixel(1, H - 2), SHARE), `bottom left: ${pixel(1, H - 2)}`);
    assert.ok(near(pixel(W - 2, 400), SHARE), `right edge: ${pixel(W - 2, 400)}`);
    assert.ok(near(pixel(20, 400), WHITE), `inside the frame the probe shows: ${pixel(20, 400)}`);
    // The frame is only its edge: just inside it, and in the middle of the screen, the desktop.
    assert.ok(near(pixel(FRAME - 1, 400), SHARE), `the frame's inner column: ${pixel(FRAME - 1, 400)}`);
    assert.ok(near(pixel(FRAME + 1, 400), WHITE), `just inside the frame: ${pixel(FRAME + 1, 400)}`);
    INSIDE.forEach(([px, py], i) => assert.ok(near(pixel(px, py), desktop[i], 8), `the desktop inside the frame at ${px},${py}: ${pixel(px, py)}, was ${desktop[i]}`));
    screenshot('borders');
    if (!compositor) {
      // A compositing manager that comes during the session changes nothing a person sees.
      // Each look lasts until the display shows what it should (or 10 s: a busy computer may
      // take a moment to redraw), then says what it shows.
      const withLate = () => near(pixel(1, 400), SHARE) && near(pixel(FRAME + 1, 400), WHITE) && !near(pixel(...INSIDE[1]), BLACK);
      const late = daemon('xcompmgr', []);
      await waitFor('the compositor come late', () => late.exitCode !== null || withLate(), 10000).catch(() => {});
      assert.equal(late.exitCode, null, `xcompmgr ended: ${late.stderrText}`);
      assert.ok(withLate(), `with a compositor come late: ${pixel(1, 400)} ${pixel(FRAME + 1, 400)} ${pixel(...INSIDE[1])}`);
      late.kill('SIGTERM');
      await new Promise((r) => (late.exitCode !== null || late.signalCode !== null ? r() : late.once('exit', r)));
      const afterLate = () => near(pixel(1, 400), SHARE) && !near(pixel(...INSIDE[1]), BLACK);
      await waitFor('the display after the compositor went', afterLate, 10000).catch(() => {});
      assert.ok(afterLate(), `after the compositor went: ${pixel(1, 400)} ${pixel(...INSIDE[1])}`);
    }
    const before = strip.events.length;
    x('xdotool', ['mousemove', '1', '400', 'click', '1']);
    const press = await waitFor('the click on the probe', () => strip.events.slice(before).find((e) => e.type === 'button' && e.down), 5000);
    assert.deepEqual([press.x, press.y], [1, 400]);
  });

  // The centre of an element of a page, on the screen (the window's place from the X server).
  const onScreen = async (session, title, selector) => {
    const [w] = windowsNamed(title);
    const r = await session.eval(`(() => { const r = document.querySelector(${JSON.stringify(selector)}).getBoundingClientRect();
      return [r.left + r.width / 2, r.top + r.height / 2]; })()`);
    return [Math.round(w.x + r[0]), Math.round(w.y + r[1])];
  };

  await group('Hide (clicked by the person) folds the bar to an arrow and hides the frame; the arrow unfolds it', async () => {
    const [hx, hy] = await onScreen(indicator, 'Velmarquin session', '#hide');
    x('xdotool', ['mousemove', String(hx), String(hy), 'click', '1']);
    const [small] = await waitFor('the folded bar', () => {
      const found = windowsNamed('Velmarquin session');
      return found.length === 1 && found[0].width === 44 ? found : null;
    }, 10000);
    assert.deepEqual([small.x, small.y, small.width, small.height], [(W - 44) / 2, 6, 44, 22]);
    await waitFor('the frame hidden', () => !near(pixel(1, 400), SHARE), 5000);
    assert.equal(await indicator.eval(`document.body.classList.contains('folded')`), true);
    await sleep(300);
    screenshot('indicator-folded');

    x('xdotool', ['mousemove', String(W / 2), '17', 'click', '1']);
    await waitFor('the open bar', () => {
      const found = windowsNamed('Velmarquin session');
      return found.length === 1 && found[0].width === 640;
    }, 10000);
    await waitFor('the frame back', () => near(pixel(1, 400), SHARE), 5000);
    assert.equal(await indicator.eval(`document.body.classList.contains('folded')`), false);
  });

  // Alex's viewer: connected, channels open, the lease taken by a first move.
  const position = (px, py) => ({ x: Math.round(px * 65535 / (W - 1)), y: Math.round(py * 65535 / (H - 1)), display: 0 });
  const moveTo = async (px, py) => {
    assert.notEqual(await alex.input('pointer', { case: 'pointerMove', value: { position: position(px, py) } }), null);
    await waitFor(`the pointer at ${px},${py}`, () => { const [a, b] = pointer(); return a === px && b === py; }, 5000);
  };
  let connected = false;
  await group('the technician connects and moves the pointer', async () => {
    await alex.inbox.wait((m) => m.type === 'connected', 'Alex connected', 20000);
    for (const label of ['pointer', 'input', 'control']) {
      await alex.inbox.wait((m) => m.type === 'channel' && m.label === label, `Alex's ${label} channel`, 10000);
    }
    await moveTo(700, 600);
    connected = true;
  });

  await group('the technician\'s picture shows the desktop inside the frame, not black', async () => {
    assert.ok(connected, 'no connection');
    await waitForColour(alex, [20 / W, 400 / H], WHITE, 10000);
    for (const [i, [px, py]] of INSIDE.entries()) await waitForColour(alex, [px / W, py / H], desktop[i], 5000);
  });

  await group('injected input clicking the consent button does not consent', async () => {
    assert.ok(connected, 'no connection');
    const blake = await technician('Blake');
    await waitFor('Blake asking', async () => (await view()).requests.some((p) => p.id === blake.participantId), 20000);
    const card = `[data-id="${blake.participantId}"] .request-allow`;
    await waitFor('the Allow button enabled', () => main.eval(`(() => { const b = document.querySelector(${JSON.stringify(card)}); return !!b && !b.disabled; })()`), 10000);
    await main.eval(`window.__presses = 0; document.addEventListener('pointerdown', () => window.__presses++, true);
      document.querySelector(${JSON.stringify(card)}).scrollIntoView({ block: 'center' }); true`);
    await sleep(300);
    const [ax, ay] = await onScreen(main, 'Velmarquin Ready Help', card);
    await moveTo(ax, ay);
    for (const down of [true, false]) {
      assert.notEqual(await alex.input('input', { case: 'pointerButton', value: { button: 1, down, position: position(ax, ay) } }), null);
    }
    // A later move arriving shows the press was handled.
    await moveTo(ax + 3, ay + 1);
    await sleep(500);
    assert.equal(await main.eval('window.__presses'), 0, 'the press reached the support window');
    const v = await view();
    assert.ok(v.requests.some((p) => p.id === blake.participantId), `Blake is no longer asking: ${JSON.stringify(v.requests)}`);
    assert.ok(!v.participants.some((p) => p.id === blake.participantId && p.allowed.view), 'Blake was let in');
    // The person's own click on the same spot does let Blake in, once the technician's input is
    // more than a second old (an answer within that second is refused, and the person answers
    // again).
    const letIn = async () => (await view()).participants.some((p) => p.id === blake.participantId && p.allowed.view);
    for (let tries = 0; tries < 5 && !(await letIn()); tries++) {
      await sleep(1100);
      x('xdotool', ['mousemove', String(ax), String(ay), 'click', '1']);
      await waitFor('Blake let in by the person', letIn, 2000).catch(() => {});
    }
    await waitFor('Blake let in by the person', letIn, 10000)
      .catch(async (e) => { throw new Error(`${e.message}: presses ${await main.eval('window.__presses')}, view ${JSON.stringify(await view())}`); });
    assert.ok(await main.eval('window.__presses') >= 1);
  });

  await group('the person chats while the technician only moves the pointer; a key of theirs within the second still refuses the line', async () => {
    assert.ok(connected, 'no connection');
    await sleep(1100);  // the technician's last click more than a second ago
    let moving = true;
    const mover = (async () => {
      for (let i = 0; moving; i++) {
        await alex.input('pointer', { case: 'pointerMove', value: { position: position(700 + (i % 2 ? 8 : -8), 600) } });
        await sleep(100);
      }
    })();
    // The person writes a line over a second, then presses Enter in the support window.
    const write = (text) => main.eval(`(async () => { const d = document.getElementById('chat-draft'); d.focus();
      for (const word of ${JSON.stringify(text)}.split(/(?<= )/)) { d.value += word; d.dispatchEvent(new InputEvent('input', { bubbles: true }));
        await new Promise((r) => setTimeout(r, 300)); }
      d.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true })); return true; })()`);
    const sentAsMine = (text) => async () => (await view()).chat.lines.some((l) => l.mine && !l.pending && l.text === text);
    const took = [];
    try {
      for (let n = 0; n < 3; n++) {
        const started = Date.now();
        await write(`ok thanks number ${n}`);
        await waitFor(`line ${n} sent as the person's`, sentAsMine(`ok thanks number ${n}`), 5000)
          .catch(async (e) => { throw new Error(`${e.message}: ${JSON.stringify(await main.eval(`document.getElementById('input-refused')?.textContent ?? null`))}`); });
        took.push(Date.now() - started);
      }
    } finally {
      moving = false;
      await mover;
    }
    console.log(`     the person's lines went out while the pointer moved: ${took.join(', ')} ms from the first word`);
    // Shift pressed and let go by the technician, then the person's Enter within the second.
    let refused = false;
    for (let attempt = 0; attempt < 5 && !refused; attempt++) {
      for (const down of [true, false]) assert.notEqual(await alex.input('input', { case: 'key', value: { usage: 0xe1, down } }), null);
      await moveTo(700, 601 + attempt);  // the key went before this move
      await main.eval(`(() => { const d = document.getElementById('chat-draft'); d.value = 'sent too soon';
        d.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true })); return true; })()`);
      refused = await waitFor('the line refused', () => main.eval(`document.getElementById('chat-draft').value === 'sent too soon'`), 2000)
        .then(() => true, () => false);
    }
    assert.ok(refused, 'a line sent right after the technician\'s key went out');
    await main.eval(`(() => { const d = document.getElementById('chat-draft'); d.value = ''; d.dispatchEvent(new InputEvent('input', { bubbles: true })); return true; })()`);
  });

  await group('the hotkey sent by the session\'s injector does not end the session', async () => {
    assert.ok(connected, 'no connection');
    // The keys go to a window that is not ours (the probe strip), so the injector sends them.
    x('xdotool', ['windowfocus', String(strip.window)]);
    await waitFor('the strip focused', () => x('xdotool', ['getwindowfocus']).trim() === String(strip.window), 5000);
    const before = strip.events.length;
    // Ctrl, Alt, Shift and X down, then up, as the technician's keys.
    for (const usage of [0xe0, 0xe2, 0xe1, 0x1b]) {
      assert.notEqual(await alex.input('input', { case: 'key', value: { usage, down: true } }), null, 'the input channel closed: the session ended');
    }
    for (const usage of [0x1b, 0xe1, 0xe2, 0xe0]) {
      assert.notEqual(await alex.input('input', { case: 'key', value: { usage, down: false } }), null, 'the input channel closed: the session ended');
    }
    await moveTo(640, 420);  // the keys went before this move
    // The modifiers reached the strip; the X went to the hotkey's grab, which let it pass.
    const keys = strip.events.slice(before).filter((e) => e.type === 'key' && e.down);
    assert.equal(keys.length, 3, `injected presses at the strip: ${JSON.stringify(keys)}`);
    assert.ok(keys.every((k) => k.injected));
    await sleep(800);
    const v = await view();
    assert.notEqual(v.phase, 'ended');
    assert.ok(v.participants.some((p) => p.id === alex.participantId));
    assert.equal((await server.control('sessions')).sessions.find((s) => s.sessionId === session.sessionId).ended, false);
  });

  await group('the person\'s hotkey ends the session; the bar and the frame go', async () => {
    x('xdotool', ['key', 'ctrl+alt+shift+x']);
    const v = await waitFor('the session ended', async () => { const v = await view(); return v.phase === 'ended' ? v : null; }, 10000);
    assert.equal(v.endedBy, 'you');
    await waitFor('the server told', async () => (await server.control('sessions')).sessions.find((s) => s.sessionId === session.sessionId).ended, 10000);
    await waitFor('the bar and the frame closed', async () => !(await hasPage('/indicator.html')) && !(await hasPage('/border.html')), 10000);
    assert.deepEqual(windowsNamed('Velmarquin session'), []);
    assert.equal(app.exitCode, null, 'the app is still running');
  });
} catch (e) {
  failedHard = true;
  console.log(`FAIL set-up\n     ${e.stack ?? e}\n--- app ---\n${app.stderrText.slice(-4000)}`);
} finally {
  if (checks.failures) console.log(`--- app ---\n${app.stderrText.slice(-4000)}`);
  await stopAll();
  await Promise.race([appEnded, sleep(3000)]);
}

if (failedHard || checks.failures) {
  console.log(`${checks.failures} group(s) failed`);
  process.exit(1);
}
console.log('desktop windows: all groups passed');
process.exit(0);
