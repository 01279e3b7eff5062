// A PulseAudio server of the test's own: a null sink "speakers" as the default output with a
// 1 kHz tone playing into it for as long as the server runs. Everything this process starts
// afterwards (the sharing program) finds it through PULSE_SERVER. `pactl` runs pactl against it;
// `recordings` names the source each recording stream reads.
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { sleep } from './lib.mjs';

export const TONE_HZ = 1000;

export async function startPulse() {
  const temp = mkdtempSync(path.join(tmpdir(), 'vq-sound-'));
  const socket = path.join(temp, 'native');
  const server = `unix:${socket}`;
  const pactl = (...args) => execFileSync('pactl', ['--server', server, ...args], { encoding: 'utf8' });
  writeFileSync(path.join(temp, 'server.pa'), [
    `load-module module-native-protocol-unix auth-anonymous=1 socket=${socket}`,
    'load-module module-null-sink sink_name=speakers',
    'set-default-sink speakers', ''].join('\n'));
  const env = { PATH: process.env.PATH, HOME: temp, XDG_RUNTIME_DIR: temp, XDG_CONFIG_HOME: temp };
  const pulse = spawn('pulseaudio', ['--daemonize=no', '--exit-idle-time=-1', '-n', '-F', path.join(temp, 'server.pa'),
    '--use-pid-file=no', '--system=false', '--disable-shm=yes', '--log-target=stderr', '--log-level=error'],
  { env, stdio: ['ignore', 'ignore', 'inherit'] });
  let failed = null;
  pulse.once('error', (e) => { failed = e; });
  let stopping = false;
  let player = null;
  const stop = async () => {
    stopping = true;
    if (player) player.kill('SIGKILL');
    if (pulse.exitCode === null && pulse.signalCode === null) {
      pulse.kill('SIGKILL');
      await new Promise((r) => pulse.once('exit', r));
    }
    rmSync(temp, { recursive: true, force: true });
  };
  const t0 = Date.now();
  while (!existsSync(socket)) {
    if (failed || Date.now() - t0 > 10000) {
      await stop();
      throw new Error(`PulseAudio did not start${failed ? `: ${failed.message} (the Debian package pulseaudio)` : ' within 10 s'}`);
    }
    await sleep(50);
  }
  process.env.PULSE_SERVER = server;
  const wav = path.join(temp, 'tone.wav');
  execFileSync('sox', ['-n', '-r', '48000', '-c', '2', '-b', '16', wav, 'synth', '30', 'sine', String(TONE_HZ), 'vol', '0.5']);
  const play = () => {
    if (stopping) return;
    player = spawn('paplay', ['--server', server, wav], { stdio: 'ignore' });
    player.once('exit', () => play());
  };
  play();
  // The sources that recording streams read now, by name (the sharing program's recording).
  const recordings = () => {
    const names = new Map(pactl('list', 'short', 'sources').trim().split('\n').filter(Boolean)
      .map((l) => l.split('\t')).map((f) => [f[0], f[1]]));
    return pactl('list', 'short', 'source-outputs').trim().split('\n').filter(Boolean)
      .map((l) => l.split('\t')[1]).map((i) => names.get(i) ?? i);
  };
  return { server, pactl, recordings, stop };
}
