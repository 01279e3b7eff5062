// A stand-in logind: the session and seat files the real sd-login reads, written on the tmpfs the
// step mounted at /run/systemd in a mount namespace of its own (root only). Each login is an X11
// session of this process's user on seat0.
import { mkdirSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { userInfo } from 'node:os';
import path from 'node:path';

const ROOT = '/run/systemd';

// Atomically, as logind replaces its files.
function put(file, text) {
  writeFileSync(`${file}.new`, text);
  renameSync(`${file}.new`, file);
}

export function standInLogind() {
  for (const dir of ['sessions', 'seats', 'users']) mkdirSync(path.join(ROOT, dir), { recursive: true });
  const uid = process.getuid();
  const logins = new Map();  // id -> display
  let front = null;  // the login active on seat0
  const session = (id, state) => put(path.join(ROOT, 'sessions', id), [
    `UID=${uid}`, `USER=${userInfo().username}`, `ACTIVE=${state === 'active' ? 1 : 0}`, 'IS_DISPLAY=1', `STATE=${state}`, 'REMOTE=0',
    'TYPE=x11', 'CLASS=user', 'SEAT=seat0', `DISPLAY=${logins.get(id)}`, '',
  ].join('\n'));
  const seat = () => put(path.join(ROOT, 'seats', 'seat0'), [
    'IS_SEAT0=1', 'CAN_MULTI_SESSION=1', 'CAN_TTY=1', 'CAN_GRAPHICAL=1', `ACTIVE=${front ?? ''}`,
    `ACTIVE_UID=${front ? uid : ''}`, `SESSIONS=${[...logins.keys()].join(' ')}`, '',
  ].join('\n'));
  return {
    // The person signs in on `display`: the login is active, in front on seat0.
    signIn(id, display) {
      logins.set(id, display);
      front = id;
      session(id, 'active');
      seat();
    },
    // The person signed out while programs of the login still run: it is closing.
    closing(id) {
      if (front === id) front = null;
      session(id, 'closing');
      seat();
    },
    // The login's last program ended: logind forgets it.
    gone(id) {
      logins.delete(id);
      if (front === id) front = null;
      rmSync(path.join(ROOT, 'sessions', id), { force: true });
      seat();
    },
  };
}
