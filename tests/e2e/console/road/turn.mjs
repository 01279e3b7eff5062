// Debian's coturn on an address of the private network namespace, with one long-term user.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import net from 'node:net';
import path from 'node:path';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function startTurn(host, { username = 'user', credential = 'pass', port = 3478 } = {}) {
  const folder = mkdtempSync(path.join(tmpdir(), 'vq-road-turn-'));
  const proc = spawn('/usr/bin/turnserver', ['-n', `--listening-ip=${host}`, `--relay-ip=${host}`,
    `--listening-port=${port}`, '--no-tls', '--no-dtls', '--lt-cred-mech', `--user=${username}:${credential}`,
    '--realm=example.org', '--no-cli', '--min-port=49152', '--max-port=49400',
    `--userdb=${path.join(folder, 'turndb')}`, '--log-file=stdout', '--no-stdout-log'], { stdio: 'ignore' });
  let failed = null;
  proc.once('error', (e) => { failed = `cannot start coturn (${e.message}); it is in the Debian package coturn`; });
  const up = () => new Promise((resolve) => {
    const s = net.connect(port, host, () => { s.destroy(); resolve(true); });
    s.on('error', () => resolve(false));
  });
  let ready = false;
  for (let i = 0; i < 100 && !ready && !failed; i++) { ready = await up(); if (!ready) await sleep(50); }
  if (!ready) {
    proc.kill();
    rmSync(folder, { recursive: true, force: true });
    throw new Error(failed ?? `the TURN server did not listen on ${host}:${port}`);
  }
  return {
    url: `turn:${host}:${port}`, username, credential,
    stop: async () => {
      proc.kill('SIGTERM');
      await new Promise((r) => (proc.exitCode !== null ? r() : proc.once('exit', r)));
      rmSync(folder, { recursive: true, force: true });
    },
  };
}
