// Data-channel throughput on loopback, in one run: our stack to chromium, and chromium to chromium.
// Usage (inside the test network namespace): node datachannel_throughput.mjs <vq-rtc-e2e-peer>
import { readFileSync, readdirSync } from 'node:fs';
import { loadavg } from 'node:os';
import { startPeer, startBrowser, negotiate } from '../../tests/e2e/rtc/lib.mjs';

const SIZE = 65536;
const COUNT = 1024;  // 64 MiB
const total = SIZE * COUNT;
const peerBinary = process.argv[2];

// With VQ_BENCH_THREADS=1: CPU time of each thread of chromium and of our peer during each of the
// two transfers, from /proc (process type from the command line, thread name from comm).
const threadTimes = process.env.VQ_BENCH_THREADS === '1';
function processesUnder(root) {
  const children = new Map();
  for (const pid of readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
      const ppid = stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1];
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(pid);
    } catch { /* gone */ }
  }
  const out = [];
  const walk = (pid) => { out.push(pid); for (const c of children.get(pid) || []) walk(c); };
  walk(String(root));
  return out;
}
function cpuByThread(roots) {
  const times = new Map();
  for (const root of roots) {
    for (const pid of processesUnder(root)) {
      let kind;
      try {
        const cmd = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split(/[\0 ]/);  // a zygote's children rewrite it with spaces
        const type = (cmd.find((a) => a.startsWith('--type=')) || '--type=browser').slice(7);
        const sub = (cmd.find((a) => a.startsWith('--utility-sub-type=')) || '').slice(19);
        kind = pid === String(peer.proc.pid) ? 'our-peer' : pid === String(process.pid) ? 'node' : sub ? `${type}:${sub}` : type;
        for (const tid of readdirSync(`/proc/${pid}/task`)) {
          const stat = readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8');
          const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
          const name = readFileSync(`/proc/${pid}/task/${tid}/comm`, 'utf8').trim();
          const key = `${kind} ${name}`;
          times.set(key, (times.get(key) || 0) + Number(f[11]) + Number(f[12]));
        }
      } catch { /* gone */ }
    }
  }
  return times;
}
function printCpu(what, before, after, ms) {
  const rows = [...after].map(([k, v]) => [k, v - (before.get(k) || 0)]).filter(([, v]) => v > 0);
  rows.sort((a, b) => b[1] - a[1]);
  console.log(`${what}: CPU per thread (% of one core over ${ms.toFixed(0)} ms)`);
  for (const [k, v] of rows.slice(0, 12)) console.log(`  ${(v * 10 / ms * 100).toFixed(0).padStart(4)} %  ${k}`);
}

const peer = await startPeer(peerBinary);
const page = await startBrowser();
try {
  const { stopForwarding } = await negotiate(peer, page);
  await peer.inbox.wait((m) => m.type === 'connected', 'connected');
  await peer.inbox.wait((m) => m.type === 'open' && m.label === 'files', 'files channel');
  await page.inbox.wait((m) => m.type === 'channel' && m.label === 'files', 'files channel on the page');
  await page.page.evaluate(([label, n]) => window.rtc.expectBulk(label, n), ['files', total]);
  peer.send({ type: 'transport-stats' });
  const counters0 = await peer.inbox.wait((m) => m.type === 'transport-stats', 'transport counters');
  const roots = [process.pid];  // this script, and under it chromium and our peer
  const cpu0 = threadTimes && cpuByThread(roots);
  const start = Date.now();
  peer.send({ type: 'bulk', label: 'files', size: SIZE, count: COUNT });
  await page.inbox.wait((m) => m.type === 'bulk-done', 'bulk transfer', 120000);
  const ours = Date.now() - start;
  const cpu1 = threadTimes && cpuByThread(roots);
  // Our side's counters for the transfer (UDP socket and SCTP association).
  peer.send({ type: 'transport-stats' });
  const counters = await peer.inbox.wait((m) => m.type === 'transport-stats', 'transport counters');
  stopForwarding();
  const cpu2 = threadTimes && cpuByThread(roots);
  const theirs = await page.page.evaluate(([n, s]) => window.rtc.localTransfer(n, s), [total, SIZE]);
  const cpu3 = threadTimes && cpuByThread(roots);
  const mbps = (ms) => (total * 8 / 1e6 / (ms / 1000)).toFixed(0);
  console.log(`64 MiB in 64 KiB messages: ours -> chromium ${ours} ms (${mbps(ours)} Mbit/s); ` +
              `chromium -> chromium ${theirs.toFixed(0)} ms (${mbps(theirs)} Mbit/s); ratio ${(theirs / ours).toFixed(2)}; ` +
              `load ${loadavg()[0].toFixed(1)}`);
  for (const [k, v] of Object.entries(counters)) if (typeof v === 'number') counters[k] = v - counters0[k];
  delete counters.type;
  console.log('our side during the transfer:', JSON.stringify(counters));
  if (threadTimes) {
    printCpu('ours -> chromium', cpu0, cpu1, ours);
    printCpu('chromium -> chromium (includes setting up the two connections)', cpu2, cpu3, theirs);
  }
} finally {
  await page.browser.close();
  await peer.stop();
}
