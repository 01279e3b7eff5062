// What an idle session costs: one technician connected to a still screen. Measures the CPU time
// (user and system, from /proc/<pid>/stat) of the sharing program and of the X server over
// windows of 30 s, and the sharing program's resident memory at the end of each window.
// Usage (root, from tests/e2e):
//   rtc/netns.sh node ../../bench/session/idle.mjs <vq-share> <vq-xpaint> [runs, default 3] [seconds, default 30]
import { readFileSync, readdirSync } from 'node:fs';
import { loadavg } from 'node:os';
import { diagnostics, sleep, startStack, startXvfb } from '../../tests/e2e/session/lib.mjs';

const [share, painter, runsText, secondsText] = process.argv.slice(2);
const runs = runsText === undefined ? 3 : Number(runsText);
const seconds = secondsText === undefined ? 30 : Number(secondsText);
if (!share || !painter || !Number.isInteger(runs) || runs < 1 || !(seconds > 0)) {
  console.error('usage: node idle.mjs <vq-share> <vq-xpaint> [runs, default 3] [seconds, default 30]');
  process.exit(2);
}

const TICKS = 100; // USER_HZ of Linux on every architecture we run on

// utime and stime in ticks, and the resident set in kB.
function usage(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' '); // fields from the 3rd on
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const rss = Number((/VmRSS:\s+(\d+)/.exec(status) || [0, 0])[1]);
  return { user: Number(fields[11]), system: Number(fields[12]), rss };
}

// Wake-ups (voluntary and involuntary context switches) and CPU ticks of every thread, by
// thread name.
function threads(pid) {
  const out = {};
  for (const tid of readdirSafe(`/proc/${pid}/task`)) {
    try {
      const name = readFileSync(`/proc/${pid}/task/${tid}/comm`, 'utf8').trim();
      const status = readFileSync(`/proc/${pid}/task/${tid}/status`, 'utf8');
      const stat = readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8');
      const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      const v = Number((/\bvoluntary_ctxt_switches:\s+(\d+)/.exec(status) || [0, 0])[1]);
      const n = Number((/nonvoluntary_ctxt_switches:\s+(\d+)/.exec(status) || [0, 0])[1]);
      // schedstat's first field: nanoseconds on a processor, far finer than the ticks of stat.
      const ns = Number(readFileSync(`/proc/${pid}/task/${tid}/schedstat`, 'utf8').split(' ')[0]);
      const t = out[name] || (out[name] = { wakeups: 0, ticks: 0, ns: 0 });
      t.wakeups += v + n;
      t.ticks += Number(f[11]) + Number(f[12]);
      t.ns += ns;
    } catch {}
  }
  return out;
}
// Resident memory by kind of mapping, in kB, from /proc/<pid>/smaps: the main heap, anonymous
// mappings (other threads' malloc arenas, large allocations, thread stacks), shared memory (the
// capture's segments, memfd), and each library and file.
function residentByMapping(pid) {
  const out = {};
  let name = null;
  try {
    for (const line of readFileSync(`/proc/${pid}/smaps`, 'utf8').split('\n')) {
      const head = /^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$/.exec(line);
      if (head) {
        const path = head[1].trim();
        name = !path ? 'anonymous' : path.startsWith('/SYSV') || path.startsWith('/memfd:') || path.startsWith('/dev/shm')
          ? 'shared memory' : path.startsWith('/') ? path.replace(/^.*\//, '') : path;
        continue;
      }
      const rss = /^Rss:\s+(\d+) kB/.exec(line);
      if (rss && name) out[name] = (out[name] || 0) + Number(rss[1]);
    }
  } catch {}
  return Object.fromEntries(Object.entries(out).filter(([, kb]) => kb >= 512).sort((a, b) => b[1] - a[1]));
}
// Anonymous mappings of 64 MiB-aligned reservations are glibc's per-thread malloc arenas; counts
// the resident part of the mappings whose size is a heap's (64 MiB) and the number of them.
function arenas(pid) {
  let count = 0, kb = 0, inHeap = false;
  try {
    for (const line of readFileSync(`/proc/${pid}/smaps`, 'utf8').split('\n')) {
      const head = /^([0-9a-f]+)-([0-9a-f]+) (\S+) \S+ \S+ \S+\s*(.*)$/.exec(line);
      if (head) {
        const start = BigInt('0x' + head[1]);
        // An arena's heap starts on a 64 MiB boundary: its usable part and the reserved rest
        // after it are two mappings.
        inHeap = !head[4].trim() && start % (64n << 20n) === 0n && head[3].startsWith('rw');
        if (inHeap) count++;
        continue;
      }
      const rss = /^Rss:\s+(\d+) kB/.exec(line);
      if (rss && inHeap) kb += Number(rss[1]);
    }
  } catch {}
  return { count, resident_mb: Math.round(kb / 102.4) / 10 };
}
function readdirSafe(dir) {
  try { return readdirSync(dir); } catch { return []; }
}

const percent = (ticks, s) => Math.round((ticks / TICKS / s) * 1000) / 10;

let stack = null;
let status = 0;
try {
  const xvfb = await startXvfb({ width: 1280, height: 720 });
  stack = await startStack({ share, painter, display: xvfb.display });
  stack.parts.unshift(['xvfb', xvfb]);
  const viewer = await stack.technician('Idle technician', 'right');
  await viewer.inbox.wait((m) => m.type === 'frame', 'the first frame', 20000);
  await sleep(5000); // past the first frames and the still picture's re-sends

  const results = [];
  for (let r = 0; r < runs; r++) {
    const load = loadavg()[0];
    const s0 = usage(stack.share.proc.pid), x0 = usage(xvfb.proc.pid), w0 = threads(stack.share.proc.pid);
    await sleep(seconds * 1000);
    const s1 = usage(stack.share.proc.pid), x1 = usage(xvfb.proc.pid), w1 = threads(stack.share.proc.pid);
    const wakeups = {}, thread_pct = {};
    let ns = 0;
    for (const [name, t] of Object.entries(w1)) {
      const before = w0[name] || { wakeups: 0, ticks: 0, ns: 0 };
      const per = Math.round((t.wakeups - before.wakeups) / seconds);
      if (per > 0) wakeups[name] = per;
      ns += t.ns - before.ns;
      // Hundredths of a percent of one core, from the processor time in nanoseconds.
      const p = Math.round(((t.ns - before.ns) / 1e9 / seconds) * 10000) / 100;
      if (p > 0) thread_pct[name] = p;
    }
    const run = {
      share_user_pct: percent(s1.user - s0.user, seconds),
      share_system_pct: percent(s1.system - s0.system, seconds),
      share_pct: percent(s1.user - s0.user + s1.system - s0.system, seconds),
      // The same from the threads' processor time in nanoseconds (threads that ended during the
      // window are missing; an idle session starts and ends none).
      share_exact_pct: Math.round((ns / 1e9 / seconds) * 10000) / 100,
      share_rss_mb: Math.round(s1.rss / 1024),
      share_rss_kb_by_mapping: residentByMapping(stack.share.proc.pid),
      share_malloc_arenas: arenas(stack.share.proc.pid),
      xserver_pct: percent(x1.user - x0.user + x1.system - x0.system, seconds),
      share_wakeups_per_s: wakeups,
      share_thread_pct: thread_pct,
      load1: load,
    };
    results.push(run);
    console.log(JSON.stringify({ bench: 'session-idle', run: r + 1, seconds, ...run }));
  }
  for (const [i, r] of results.entries())
    console.log(`run ${i + 1}: sharing program ${r.share_pct}% of one core (user ${r.share_user_pct}%, system ` +
                `${r.share_system_pct}%; ${r.share_exact_pct}% by the threads' exact time), RSS ${r.share_rss_mb} MB ` +
                `(${r.share_malloc_arenas.count} malloc arenas, ${r.share_malloc_arenas.resident_mb} MB of them); X server ${r.xserver_pct}%; load ${r.load1.toFixed(2)}`);
  await stack.share.quit(5000);
} catch (e) {
  console.error(`bench failed: ${e.message}\n${diagnostics(stack)}`);
  status = 1;
} finally {
  if (stack) await stack.stop();
}
process.exit(status);
