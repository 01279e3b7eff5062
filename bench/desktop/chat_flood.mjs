// A chat flood against the person's support window: the desktop app `Velmarquin` joins a session
// of the fake organization server with a code, and the server then sends it a burst of 2 kB chat
// lines as fast as it can. Measured per run:
//   - drawn: from the burst leaving the server to the support window showing its end state
//     (the last line taken drawn, and every other line either in the log or in the count of
//     lines dropped), on the page's own clock after two animation frames;
//   - peak memory of the app's processes (the program and every QtWebEngine process under it),
//     as the sum of their RSS and of their PSS, sampled every 250 ms from just before the burst
//     to 3 s after it was drawn, next to the same sums just before the burst.
// Runs (pick with arguments; all by default):
//   server-600       600 lines, each from another sender the session does not list
//   server-2000      2,000 lines, likewise
//   technician-300   300 lines carrying the identity of a technician the session lists, as the
//                    server relays a technician's lines (sent through the server's control API,
//                    not through a console of the technician's own)
//   listed-1000      1,000 lines from 50 technicians the session lists, 20 each: as many as the
//                    log holds, all within each sender's allowance, so that every line is drawn
// A run that is not drawn within 180 s says so. No thresholds: it measures, it does not judge.
//
//   node --experimental-websocket bench/desktop/chat_flood.mjs build/components/vq-app/Velmarquin [run...]
//
// Needs Debian's xvfb, the packages of scripts/deps/shell.apt and `npm ci` in tests/org-server.
// As root, Chromium's sandbox is switched off, as in the tests.
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startApp } from '../../tests/e2e/desktop/road/app.mjs';
import { sleep, waitFor } from '../../tests/e2e/shell/cdp.mjs';
import { startOrgServer, startXvfb } from '../../tests/e2e/session/lib.mjs';

const RUNS = {
  'server-600': { lines: 600, technicians: 0 },
  'server-2000': { lines: 2000, technicians: 0 },
  'technician-300': { lines: 300, technicians: 1 },
  'listed-1000': { lines: 1000, technicians: 50 },
};
const LINE_BYTES = 2048;
const DRAW_LIMIT_MS = 180_000;

const [program, ...picked] = process.argv.slice(2);
if (!program || picked.some((name) => !RUNS[name])) {
  console.error(`usage: chat_flood.mjs <Velmarquin> [${Object.keys(RUNS).join('|')}...]`);
  process.exit(2);
}
const names = picked.length ? picked : Object.keys(RUNS);
// With VQ_SHOTS set, a picture of the support window once the burst is drawn goes there.
const shots = process.env.VQ_SHOTS ?? null;
if (shots) mkdirSync(shots, { recursive: true });

// ---- memory of a process tree ----

function children(pid) {
  const out = [];
  let tasks = [];
  try { tasks = readdirSync(`/proc/${pid}/task`); } catch { return out; }
  for (const task of tasks) {
    try {
      for (const child of readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8').trim().split(/\s+/)) {
        if (child) out.push(Number(child));
      }
    } catch { /* gone */ }
  }
  return out;
}

function treeMemory(root) {
  let rss = 0;
  let pss = 0;
  let processes = 0;
  const seen = new Set();
  const walk = (pid) => {
    if (seen.has(pid)) return;
    seen.add(pid);
    try {
      const status = readFileSync(`/proc/${pid}/status`, 'utf8');
      rss += Number(/VmRSS:\s+(\d+)/.exec(status)?.[1] ?? 0) * 1024;
      const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
      pss += Number(/^Pss:\s+(\d+)/m.exec(rollup)?.[1] ?? 0) * 1024;
      processes += 1;
    } catch { /* gone */ }
    for (const child of children(pid)) walk(child);
  };
  walk(root);
  return { rss, pss, processes };
}

const mib = (bytes) => `${(bytes / 1048576).toFixed(0)} MiB`;

// ---- one run ----

const server = await startOrgServer();
const info = await server.control('info');
const xvfb = await startXvfb({ width: 1280, height: 800 });

function lineText(i) {
  const head = `line ${i} `;
  return head + 'x'.repeat(LINE_BYTES - head.length);
}

async function oneRun(name, { lines, technicians }) {
  const code = String(Math.floor(1e9 + Math.random() * 9e9)).slice(0, 10);
  const session = await server.control('session', { code });
  const app = await startApp(program, { display: xvfb.display, server, grantKey: `${info.keyId}:${info.publicKey}` });
  try {
    const page = await app.page('/index.html', { ms: 30000 });
    await waitFor('the page API', () => page.eval('typeof window.vqShell === "object"'));
    const view = async () => (await page.settle(`vqShell.invoke('get_view', {})`)).value;
    await page.settle(`vqShell.invoke('get_help', {})`);
    await page.settle(`vqShell.invoke('submit_code', { code: '${code}' })`);
    await waitFor('the session', async () => (await view())?.phase === 'session', 30000);

    const senders = [];
    for (let k = 0; k < technicians; k++) {
      const t = await server.control('technician', { sessionId: session.sessionId, displayName: `Tess ${k + 1}` });
      senders.push(t.participantId);
    }
    // The session's next snapshot lists the technicians.
    if (technicians) await sleep(1500);
    const actions = [];
    for (let i = 0; i < lines; i++) {
      actions.push({
        send: {
          chatMessage: {
            id: `flood-${String(i).padStart(6, '0')}`,
            senderParticipantId: senders.length ? senders[i % senders.length] : `forged-${i}`,
            senderName: senders.length ? `Tess ${(i % senders.length) + 1}` : `Sender ${i}`,
            senderKind: 'PARTICIPANT_KIND_TECHNICIAN',
            text: lineText(i),
            sentAtMs: String(Date.now()),
          },
        },
      });
    }
    await sleep(2000);  // the page settled after the session began
    const before = treeMemory(app.proc.pid);
    let peak = { ...before };
    const sample = () => {
      const m = treeMemory(app.proc.pid);
      peak = { rss: Math.max(peak.rss, m.rss), pss: Math.max(peak.pss, m.pss), processes: Math.max(peak.processes, m.processes) };
    };
    const sampler = setInterval(sample, 250);

    const began = Date.now();
    // The control API takes at most 1 MiB a call: the burst goes in calls of 200 lines, one
    // right after the other.
    for (let i = 0; i < actions.length; i += 200) await server.control('push', { actions: actions.slice(i, i + 200) });
    // The page's end state: the newest flood line taken is drawn, and each line is either in the
    // log or counted as dropped.
    const probe = `(() => {
      const log = document.getElementById('chat-log');
      const texts = [...log.querySelectorAll('.chat-text')].map((e) => e.textContent.slice(0, 16));
      const flood = texts.filter((t) => t.startsWith('line '));
      const last = flood.length ? Number(flood[flood.length - 1].split(' ')[1]) : -1;
      const dropped = Number(document.getElementById('chat-dropped')?.dataset.count ?? 0);
      return { shown: flood.length, last, dropped };
    })()`;
    let drawnAt = null;
    let state = null;
    while (Date.now() - began < DRAW_LIMIT_MS) {
      state = await Promise.race([page.eval(probe).catch(() => null), sleep(5000).then(() => null)]);
      if (state && (state.last === lines - 1 || state.shown + state.dropped >= lines)) {
        const painted = await Promise.race([
          page.eval('new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(performance.timeOrigin + performance.now()))))'),
          sleep(DRAW_LIMIT_MS).then(() => null),
        ]);
        if (painted) drawnAt = painted;
        break;
      }
      await sleep(100);
    }
    if (shots && drawnAt !== null) {
      await page.eval(`document.getElementById('chat-box').scrollIntoView({ block: 'end' }); true`);
      const { data } = await page.send('Page.captureScreenshot', { format: 'png' });
      writeFileSync(join(shots, `chat-flood-${name}.png`), Buffer.from(data, 'base64'));
    }
    const settleUntil = Date.now() + 3000;
    while (Date.now() < settleUntil) { sample(); await sleep(250); }
    clearInterval(sampler);
    page.close();
    const drawn = drawnAt === null ? `not drawn within ${DRAW_LIMIT_MS / 1000} s` : `drawn after ${(drawnAt - began).toFixed(0)} ms`;
    const seen = state ? `${state.shown} lines in the log, ${state.dropped} counted as dropped` : 'the page did not answer';
    console.log(`${name}: ${drawn}; ${seen}`);
    console.log(`  memory before ${mib(before.rss)} RSS / ${mib(before.pss)} PSS (${before.processes} processes), ` +
      `peak ${mib(peak.rss)} RSS / ${mib(peak.pss)} PSS (${peak.processes} processes)`);
    return { name, drawnMs: drawnAt === null ? null : drawnAt - began, before, peak, state };
  } catch (e) {
    console.log(`${name}: failed: ${e.message}\n${app.log().split('\n').slice(-10).join('\n')}`);
    return null;
  } finally {
    await app.stop();
  }
}

try {
  for (const name of names) await oneRun(name, RUNS[name]);
} finally {
  await xvfb.stop();
  await server.stop();
}
process.exit(0);
