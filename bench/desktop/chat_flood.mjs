// A chat flood against the person's support window: the desktop app `Velmarquin` joins a session
// of the fake organization server with a code, and the server then sends it a burst of 2 kB chat
// lines as fast as it can. Measured per run:
//   - drawn: from the burst leaving the server to the support window showing its end state
//     (a line sent after the flood in this computer's own name, which no flood from others
//     holds back, drawn), on the page's own clock after two animation frames;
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
//   listed-paced     200 listed technicians, each at its own allowance for 60 s: 20 lines at
//                    once, then one a second (16,000 lines)
//   long-lines       60 KiB lines from 50 listed technicians, 20 each (1,000 lines, 60 MiB)
// While a run floods and settles, the page's longest gap between two animation frames is kept
// (by the page itself), and every 2 s a probe asks for an animation frame and counts it missed
// when none comes within 5 s: the window answering or not.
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
  'listed-paced': { lines: 16000, technicians: 200, pace: { burst: 20 } },
  'long-lines': { lines: 1000, technicians: 50, lineBytes: 60 * 1024 },
};
const LINE_BYTES = 2048;
// The control API takes at most 1 MiB a call.
const CALL_BYTES = 900 * 1024;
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

function lineText(i, bytes) {
  const head = `line ${i} `;
  return head + 'x'.repeat(bytes - head.length);
}

// The actions in calls of at most CALL_BYTES of text, one right after the other.
async function pushAll(actions) {
  let call = [];
  let bytes = 0;
  for (const action of actions) {
    const size = action.send.chatMessage.text.length + 256;
    if (call.length && bytes + size > CALL_BYTES) {
      await server.control('push', { actions: call });
      call = [];
      bytes = 0;
    }
    call.push(action);
    bytes += size;
  }
  if (call.length) await server.control('push', { actions: call });
}

// In the page: the longest time between two animation frames since it was set going.
const FRAME_WATCH = `(() => {
  window.vqFrames = { last: performance.now(), longest: 0 };
  const tick = (t) => {
    const w = window.vqFrames;
    w.longest = Math.max(w.longest, t - w.last);
    w.last = t;
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
  return true;
})()`;

async function oneRun(name, { lines, technicians, pace = null, lineBytes = LINE_BYTES }) {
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
            text: lineText(i, lineBytes),
            sentAtMs: String(Date.now()),
          },
        },
      });
    }
    // Last, a line in this computer's own name, which no flood from others holds back: once it
    // is drawn, the app has taken or dropped every line before it.
    actions.push({
      send: {
        chatMessage: {
          id: 'zz-flood-end',
          senderParticipantId: session.participantId,
          senderName: 'Me',
          senderKind: 'PARTICIPANT_KIND_CUSTOMER',
          text: 'flood end',
          sentAtMs: String(Date.now()),
        },
      },
    });
    await sleep(2000);  // the page settled after the session began
    const before = treeMemory(app.proc.pid);
    let peak = { ...before };
    const sample = () => {
      const m = treeMemory(app.proc.pid);
      peak = { rss: Math.max(peak.rss, m.rss), pss: Math.max(peak.pss, m.pss), processes: Math.max(peak.processes, m.processes) };
    };
    const sampler = setInterval(sample, 250);
    await page.eval(FRAME_WATCH);
    // Every 2 s: does the page give an animation frame within 5 s?
    const probes = { sent: 0, missed: 0, longest: 0 };
    let probing = true;
    const prober = (async () => {
      while (probing) {
        probes.sent += 1;
        const asked = Date.now();
        const answered = await Promise.race([
          page.eval('new Promise((r) => requestAnimationFrame(() => r(true)))').catch(() => false),
          sleep(5000).then(() => false),
        ]);
        probes.longest = Math.max(probes.longest, Date.now() - asked);
        if (!answered) probes.missed += 1;
        await sleep(2000);
      }
    })();

    const began = Date.now();
    if (!pace) {
      await pushAll(actions);
    } else {
      // Each sender's burst at once, then one line from each a second.
      const burst = technicians * pace.burst;
      await pushAll(actions.slice(0, burst));
      for (let second = 1; burst + (second - 1) * technicians < actions.length; second++) {
        const due = began + second * 1000;
        if (Date.now() < due) await sleep(due - Date.now());
        await pushAll(actions.slice(burst + (second - 1) * technicians, burst + second * technicians));
      }
    }
    // The page's end state: the line after the flood is drawn.
    const probe = `(() => {
      const log = document.getElementById('chat-log');
      const texts = [...log.querySelectorAll('.chat-text')].map((e) => e.textContent.slice(0, 16));
      const flood = texts.filter((t) => t.startsWith('line '));
      const last = flood.length ? Number(flood[flood.length - 1].split(' ')[1]) : -1;
      const dropped = Number(document.getElementById('chat-dropped')?.dataset.count ?? 0);
      return { shown: flood.length, last, dropped, end: texts.includes('flood end') };
    })()`;
    let drawnAt = null;
    let state = null;
    while (Date.now() - began < DRAW_LIMIT_MS) {
      state = await Promise.race([page.eval(probe).catch(() => null), sleep(5000).then(() => null)]);
      if (state && state.end) {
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
    probing = false;
    await prober;
    const longest = await Promise.race([page.eval('window.vqFrames.longest').catch(() => null), sleep(DRAW_LIMIT_MS).then(() => null)]);
    page.close();
    const drawn = drawnAt === null ? `not drawn within ${DRAW_LIMIT_MS / 1000} s` : `drawn after ${(drawnAt - began).toFixed(0)} ms`;
    const seen = state ? `${state.shown} lines in the log, ${state.dropped} counted as dropped` : 'the page did not answer';
    console.log(`${name}: ${drawn}; ${seen}`);
    console.log(`  memory before ${mib(before.rss)} RSS / ${mib(before.pss)} PSS (${before.processes} processes), ` +
      `peak ${mib(peak.rss)} RSS / ${mib(peak.pss)} PSS (${peak.processes} processes)`);
    console.log(`  longest frame gap ${longest === null ? 'unknown (the page did not answer)' : `${longest.toFixed(0)} ms`}; ` +
      `${probes.missed} of ${probes.sent} probes without a frame within 5 s; longest wait for one ${probes.longest} ms` +
      `${probes.missed ? ' (5000: none came)' : ''}`);
    return { name, drawnMs: drawnAt === null ? null : drawnAt - began, before, peak, state, longest, probes };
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
