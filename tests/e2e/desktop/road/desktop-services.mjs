// What a technician's desktop offers the app besides its display, stood in for the desktop
// tests on the session bus the test runs on (dbus-run-session): a Secret Service (gnome-keyring,
// unlocked with a password of the run), a notification service (vq-fake-notifications) that
// reports what it was given, and a browser (an xdg-open on PATH) that notes each address and
// goes through the stand-in identity provider's page as a person pressing "Continue" would.
import { execFile, spawn } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { Inbox } from '../../rtc/lib.mjs';
import { sleep, waitFor } from '../../shell/cdp.mjs';

const run = promisify(execFile);

function needBus() {
  if (!process.env.DBUS_SESSION_BUS_ADDRESS) throw new Error('no session bus: run the test under dbus-run-session');
}

const hasOwner = async (name) => {
  try {
    const { stdout } = await run('gdbus', ['call', '--session', '--dest', 'org.freedesktop.DBus', '--object-path', '/org/freedesktop/DBus',
      '--method', 'org.freedesktop.DBus.NameHasOwner', name]);
    return stdout.includes('true');
  } catch {
    return false;
  }
};

// gnome-keyring's Secret Service with a keyring of its own; `lookup(attributes)` reads an item
// as the app stored it (nothing: null).
export async function startKeyring() {
  needBus();
  const home = mkdtempSync(path.join(tmpdir(), 'vq-keyring-'));
  const env = { ...process.env, HOME: home, XDG_DATA_HOME: path.join(home, 'data'), XDG_RUNTIME_DIR: path.join(home, 'run') };
  mkdirSync(env.XDG_RUNTIME_DIR, { mode: 0o700 });
  const proc = spawn('gnome-keyring-daemon', ['--foreground', '--unlock', '--components=secrets'], { env, stdio: ['pipe', 'ignore', 'pipe'] });
  let log = '';
  proc.stderr.on('data', (d) => { log = (log + d).slice(-4000); });
  proc.stdin.end('keyring-of-the-run');
  await waitFor('the Secret Service on the session bus', async () => (proc.exitCode !== null ? Promise.reject(new Error(`gnome-keyring-daemon ended: ${log}`)) : hasOwner('org.freedesktop.secrets')), 10000);
  return {
    async lookup(attributes) {
      try {
        const { stdout } = await run('secret-tool', ['lookup', ...Object.entries(attributes).flat()]);
        return stdout;
      } catch {
        return null;
      }
    },
    async stop() {
      proc.kill('SIGTERM');
      await sleep(100);
      rmSync(home, { recursive: true, force: true });
    },
  };
}

// The notification service: `inbox` gets {app, summary, body} per notification.
export async function startNotifications(binary) {
  needBus();
  const proc = spawn(binary, [], { stdio: ['ignore', 'pipe', 'pipe'] });
  const inbox = new Inbox('notifications');
  let text = '';
  let errors = '';
  proc.stderr.on('data', (d) => { errors += d; });
  proc.stdout.on('data', (d) => {
    text += d;
    for (let i = text.indexOf('\n'); i >= 0; i = text.indexOf('\n')) {
      const line = text.slice(0, i);
      text = text.slice(i + 1);
      if (line === 'ready') inbox.push({ type: 'ready' });
      else try { inbox.push({ type: 'notification', ...JSON.parse(line) }); } catch {}
    }
  });
  await inbox.wait((m) => m.type === 'ready', 'the notification service ready', 10000).catch((e) => { throw new Error(`${e.message}: ${errors}`); });
  return { inbox, stop: async () => { proc.kill('SIGTERM'); } };
}

// The user's browser: a folder to put first on the app's PATH. Each address is noted; the
// stand-in identity provider's sign-in page is passed with "Continue", and the redirect that
// follows is fetched (to the app's loopback listener).
export function standInBrowser() {
  const work = mkdtempSync(path.join(tmpdir(), 'vq-browser-'));
  const bin = path.join(work, 'bin');
  mkdirSync(bin);
  const opened = path.join(work, 'opened.txt');
  writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh
echo "$1" >> '${opened}'
case "$1" in
  https://*/idp/authorize\\?*)
    next=$(printf '%s' "$1" | sed 's#/idp/authorize?#/idp/approve?#')
    (curl -sk -o /dev/null --max-redirs 1 -L "$next" >> '${opened}.log' 2>&1 &) ;;
esac
exit 0
`);
  chmodSync(path.join(bin, 'xdg-open'), 0o755);
  return {
    bin,
    opened: () => (existsSync(opened) ? readFileSync(opened, 'utf8').trim().split('\n') : []),
    stop: async () => rmSync(work, { recursive: true, force: true }),
  };
}
