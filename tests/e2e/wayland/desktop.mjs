// A GNOME Wayland desktop without a screen for the tests and the latency bench: PipeWire,
// WirePlumber and Mutter (headless, with virtual monitors; scripts/lib-wayland.sh starts them) on
// the session bus this process runs in (started under dbus-run-session), in a private
// XDG_RUNTIME_DIR; and a Wayland client
// (vq-wayland-client) that paints, reports input and uses the clipboard.
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { createInterface } from 'node:readline';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Inbox, sleep } from '../session/lib.mjs';

class Tail {
  constructor(n = 40) { this.n = n; this.lines = []; }
  push(line) { this.lines.push(line); if (this.lines.length > this.n) this.lines.shift(); }
  text() { return this.lines.join('\n'); }
}

function daemon(name, command, args, env) {
  const proc = spawn(command, args, { stdio: ['ignore', 'pipe', 'pipe'], env });
  const tail = new Tail();
  for (const s of [proc.stdout, proc.stderr]) createInterface({ input: s }).on('line', (l) => tail.push(l));
  proc.once('error', (e) => tail.push(`cannot start ${command}: ${e.message}`));
  return { name, proc, tail };
}

async function stopDaemon(d) {
  if (!d || d.proc.exitCode !== null || d.proc.signalCode !== null) return;
  d.proc.kill('SIGTERM');
  const ended = await Promise.race([new Promise((r) => d.proc.once('exit', () => r(true))), sleep(2000).then(() => false)]);
  if (!ended) d.proc.kill('SIGKILL');
}

async function until(what, ok, ms, parts) {
  const started = Date.now();
  while (Date.now() - started < ms) {
    if (ok()) return;
    for (const p of parts) if (p.proc.exitCode !== null) throw new Error(`${p.name} ended before ${what}:\n${p.tail.text()}`);
    await sleep(50);
  }
  throw new Error(`no ${what} within ${ms} ms\n${parts.map((p) => `--- ${p.name} ---\n${p.tail.text()}`).join('\n')}`);
}

// The environment variables a program of the desktop's session gets.
export function sessionEnv(desktop) {
  return { XDG_RUNTIME_DIR: desktop.runtime, WAYLAND_DISPLAY: desktop.socket, XDG_SESSION_TYPE: 'wayland' };
}

const libWayland = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../scripts/lib-wayland.sh');

const alive = (pid) => { try { process.kill(pid, 0); return true; } catch { return false; } };

// GNOME's compositor with one virtual monitor per size ('1280x800'), side by side, no Xwayland:
// the steps' one starter (scripts/lib-wayland.sh) on this process's session bus. `parts`: the
// daemons as {name, pid}.
export async function startGnome({ monitors = ['1280x800'] } = {}) {
  if (!process.env.DBUS_SESSION_BUS_ADDRESS) throw new Error('run under dbus-run-session');
  const runtime = mkdtempSync(path.join(tmpdir(), 'vq-wayland-'));
  chmodSync(runtime, 0o700);
  const log = path.join(runtime, 'desktop.log');
  const socket = 'vq-gnome-0';
  const script = 'source "$1"; shift; vq_wayland_start "$@"; code=$?; echo "pids ${VQ_WAYLAND_PIDS[*]}"; exit $code';
  const env = { ...process.env, VQ_WAYLAND_DIR: runtime, VQ_WAYLAND_NAME: socket, VQ_WAYLAND_NO_TRAP: '1', VQ_WAYLAND_NO_X11: '1',
    VQ_WAYLAND_LOG: log };
  delete env.VQ_WAYLAND_AS;
  delete env.VQ_WAYLAND_OWN_BUS;
  const r = spawnSync('bash', ['-c', script, 'lib-wayland', libWayland, ...monitors], { env, encoding: 'utf8', timeout: 40000 });
  const pids = (/^pids (.*)$/m.exec(r.stdout ?? '')?.[1] ?? '').split(' ').filter(Boolean).map(Number);
  const parts = pids.map((pid, i) => ({ name: ['pipewire', 'wireplumber', 'mutter'][i] ?? `daemon ${i}`, pid }));
  const stop = async () => {
    for (const p of [...parts].reverse()) {
      if (!alive(p.pid)) continue;
      process.kill(p.pid, 'SIGTERM');
      for (let i = 0; i < 40 && alive(p.pid); i++) await sleep(50);
      if (alive(p.pid)) process.kill(p.pid, 'SIGKILL');
    }
    rmSync(runtime, { recursive: true, force: true });
  };
  if (r.status !== 0) {
    const said = `${r.stderr ?? ''}${r.error ? r.error.message : ''}`;
    const tail = existsSync(log) ? readFileSync(log, 'utf8').split('\n').slice(-30).join('\n') : '';
    await stop();
    throw new Error(`GNOME did not start: ${said}\n${tail}`);
  }
  return { runtime, socket, parts, stop };
}

// Another Wayland compositor, one without GNOME's remote desktop interfaces.
export async function startWeston() {
  const runtime = mkdtempSync(path.join(tmpdir(), 'vq-weston-'));
  chmodSync(runtime, 0o700);
  const env = { ...process.env, XDG_RUNTIME_DIR: runtime };
  const socket = 'vq-weston-0';
  const parts = [daemon('weston', 'weston', ['--backend=headless-backend.so', `--socket=${socket}`, '--idle-time=0'], env)];
  await until('the weston socket', () => existsSync(path.join(runtime, socket)), 10000, parts);
  return {
    runtime, socket, parts,
    stop: async () => {
      await stopDaemon(parts[0]);
      rmSync(runtime, { recursive: true, force: true });
    },
  };
}

// The Wayland client, full screen on the primary monitor: pattern(), fill(), copyText(),
// copyImage(file), paste(); input arrives in `inbox` as {type: motion | button | wheel | key}.
// `paintOnce`: each picture painted once, without the client's later second painting (a bench's
// frame counts).
export async function startClient(binary, desktop, { paintOnce = false } = {}) {
  const env = { ...process.env, ...sessionEnv(desktop), QT_QPA_PLATFORM: 'wayland' };
  delete env.DISPLAY;
  const proc = spawn(binary, paintOnce ? ['--paint-once'] : [], { stdio: ['pipe', 'pipe', 'pipe'], env });
  const inbox = new Inbox('Wayland client');
  const tail = new Tail();
  createInterface({ input: proc.stdout }).on('line', (line) => {
    try { inbox.push(JSON.parse(line)); } catch { tail.push(line); }
  });
  createInterface({ input: proc.stderr }).on('line', (l) => tail.push(l));
  proc.once('error', (e) => inbox.push({ type: 'spawn-error', message: e.message }));
  proc.stdin.on('error', () => {});
  const ready = await inbox.wait((m) => m.type === 'ready' || m.type === 'spawn-error', 'the Wayland client ready', 10000)
    .catch((e) => { throw new Error(`${e.message}\n${tail.text()}`); });
  if (ready.type !== 'ready') throw new Error(`cannot start ${binary}: ${ready.message}`);
  let queue = Promise.resolve();
  const ask = (line, answer, ms = 5000) => {
    const done = queue.then(() => {
      proc.stdin.write(line + '\n');
      return inbox.wait((m) => m.type === answer || m.type === 'error', `${answer} after "${line.slice(0, 40)}"`, ms);
    });
    queue = done.catch(() => {});
    return done;
  };
  return {
    proc, inbox, tail, width: ready.width, height: ready.height,
    pattern: () => ask('pattern', 'painted'),
    fill: (x, y, w, h, rgbHex) => ask(`fill ${Math.round(x)} ${Math.round(y)} ${Math.round(w)} ${Math.round(h)} ${rgbHex}`, 'painted'),
    copyText: (text) => ask(`copy-text ${text}`, 'copied'),
    copyImage: (file) => ask(`copy-image ${file}`, 'copied'),
    paste: () => ask('paste', 'pasted', 10000),
    stop: () => stopDaemon({ proc }),
  };
}
