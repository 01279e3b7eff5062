// The desktop app updating itself, as a person's installed copy does: the app installed by its
// installer (version N) runs as that person on a virtual display; its technician window is
// opened, which starts the updater; the update server offers a signed N+1; once the app has
// staged it, the console's apply_update starts the installer and the app ends; the installer
// replaces the programs and starts the app again, and the copy running afterwards is N+1. With a tampered N+1 nothing is staged and N keeps running.
//
// Usage (root, from tests/e2e, Node with WebSocket):
//   node desktop/update-road.mjs <case: good|tampered> <uid> <home> <display> <served-log>
//        <expected version afterwards>
// The app's environment (VQ_UPDATE_URL, VQ_UPDATE_KEY, VQ_DEV_CA_FILE, VQ_API_URL) comes from
// this process's. The update server writes "served <name>" lines to <served-log>.
import { spawn, execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, readFileSync, readdirSync, readlinkSync } from 'node:fs';
import path from 'node:path';
import { freePort, listPages, PageSession, sleep, waitFor } from '../shell/cdp.mjs';
import { clickOn } from './road/app.mjs';

const [which, uidText, home, display, servedLog, expected] = process.argv.slice(2);
const uid = Number(uidText);
const program = path.join(home, '.local/share/velmarquin/app/Velmarquin');
const dataFolder = path.join(home, '.local/share/velmarquin');
const stampTool = path.resolve(import.meta.dirname, '../../../packaging/desktop/stamp-version');

const port = await freePort();
const env = {
  PATH: process.env.PATH, DISPLAY: display, HOME: home, XDG_RUNTIME_DIR: path.join(home, 'runtime'),
  QT_QPA_PLATFORM: 'xcb', QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
  VQ_API_URL: process.env.VQ_API_URL, VQ_UPDATE_URL: process.env.VQ_UPDATE_URL,
  VQ_UPDATE_KEY: process.env.VQ_UPDATE_KEY, VQ_DEV_CA_FILE: process.env.VQ_DEV_CA_FILE,
  // the installer's tar and sha256sum
  LANG: 'C.UTF-8',
};
const app = spawn(program, [], { env, uid, gid: uid, cwd: home, stdio: ['ignore', 'ignore', 'pipe'] });
let log = '';
app.stderr.on('data', (d) => { log = (log + d).slice(-8000); });
const exited = new Promise((resolve) => app.once('exit', (code, signal) => resolve({ code, signal })));

// The processes of the person running the installed program, with the version their file carries.
function runningCopies() {
  const out = [];
  for (const pid of readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    let exe;
    try { exe = readlinkSync(`/proc/${pid}/exe`); } catch { continue; }
    if (exe !== program && exe !== `${program} (deleted)`) continue;
    const version = execFileSync(stampTool, ['--read', `/proc/${pid}/exe`]).toString().trim();
    out.push({ pid: Number(pid), version, deleted: exe.endsWith('(deleted)') });
  }
  return out;
}

async function page(pathname) {
  const target = await waitFor(`the app's page ${pathname}`, async () =>
    (await listPages(port).catch(() => [])).find((t) => new URL(t.url).pathname === pathname), 60000);
  return PageSession.open(target.webSocketDebuggerUrl);
}

// "Give help" opens the technician window, which starts the updater.
async function openConsole() {
  const main = await page('/index.html');
  await clickOn(main, '#give-help');
  main.close();
  return page('/console/index.html');
}

const served = (name) => existsSync(servedLog) && readFileSync(servedLog, 'utf8').split('\n').includes(`served ${name}`);
// The staged installers on disk with a digest of each: a refused download leaves them as they were.
const updatesFolder = path.join(dataFolder, 'updates');
const folderText = () => (existsSync(updatesFolder) ? readdirSync(updatesFolder).sort().map((f) =>
  `${f}:${createHash('sha256').update(readFileSync(path.join(updatesFolder, f))).digest('hex')}`).join(' ') : '(none)');
const updatesBefore = folderText();
const fail = async (what) => {
  let processes = '';
  try { processes = execFileSync('ps', ['-u', String(uid), '-o', 'pid,etime,args']).toString(); } catch {}
  console.error(`FAILED update road (${which}): ${what}\n--- the person's processes ---\n${processes}` +
    `--- installed: ${execFileSync(stampTool, ['--read', program]).toString().trim()}\n` +
    `--- Velmarquin ---\n${log.split('\n').slice(-15).join('\n')}`);
  for (const c of runningCopies()) process.kill(c.pid, 'SIGKILL');
  process.exit(1);
};

let stage = 'the start';
setTimeout(() => void fail(`the run passed 120 s (waiting for ${stage})`), 120_000).unref();

try {
  const before = runningCopies();
  if (before.length !== 1 || before[0].version === expected && which === 'good') await fail(`before: ${JSON.stringify(before)}`);
  const running = before[0].version;
  stage = 'the technician window';
  let consolePage = await openConsole();
  stage = 'the update';
  if (which === 'good') {
    const staged = await waitFor('the update staged', async () => {
      const r = await consolePage.settle(`window.vqShell.invoke('update_ready', {})`);
      stage = `the update (update_ready answers ${JSON.stringify(r)})`;
      return r.ok && typeof r.value === 'string' ? r.value : null;
    }, 60000);
    if (staged !== expected) await fail(`update_ready answered ${staged}`);
    // The app answers true and ends; its answer may be lost with its page.
    stage = 'apply_update';
    const applied = await Promise.race([consolePage.settle(`window.vqShell.invoke('apply_update', {})`), exited.then(() => ({ ok: true, value: 'ended' }))]);
    if (!applied.ok || (applied.value !== true && applied.value !== 'ended')) await fail(`apply_update answered ${JSON.stringify(applied)}`);
    stage = 'the app to end';
    const end = await Promise.race([exited, sleep(20000).then(() => null)]);
    if (!end || end.code !== 0) await fail(`the app did not end with 0: ${JSON.stringify(end)}`);
    // The installer starts the new copy; it is the only one and it carries N+1.
    stage = 'the new copy';
    const after = await waitFor('the new copy running', () => {
      const copies = runningCopies();
      return copies.length === 1 && copies[0].pid !== before[0].pid ? copies : null;
    }, 60000);
    if (after[0].version !== expected || after[0].deleted) await fail(`running afterwards: ${JSON.stringify(after)}`);
    process.kill(after[0].pid, 'SIGTERM');
    console.log(`update road: ${running} staged, started and replaced by ${after[0].version}, which runs`);
  } else {
    await waitFor('the tampered installer downloaded', () => served('artifact'), 60000);
    // The download is checked right after it arrives; give the check a moment.
    await sleep(1500);
    const ready = await consolePage.settle(`window.vqShell.invoke('update_ready', {})`);
    const applied = await consolePage.settle(`window.vqShell.invoke('apply_update', {})`);
    if (!ready.ok || ready.value !== null || !applied.ok || applied.value !== false) await fail(`staged anyway: ${JSON.stringify({ ready, applied })}`);
    if (folderText() !== updatesBefore) await fail(`the updates folder changed: ${updatesBefore} -> ${folderText()}`);
    const after = runningCopies();
    if (after.length !== 1 || after[0].pid !== before[0].pid || after[0].version !== expected) await fail(`running afterwards: ${JSON.stringify(after)}`);
    consolePage.close();
    process.kill(after[0].pid, 'SIGTERM');
    console.log(`update road: a tampered update was refused; ${after[0].version} keeps running`);
  }
  await Promise.race([exited, sleep(5000)]);
  process.exit(0);
} catch (e) {
  await fail(e.message);
}
