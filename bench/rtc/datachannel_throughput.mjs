// Data-channel throughput on loopback, in one run: our stack to chromium, and chromium to chromium.
// Usage (inside the test network namespace):
//   node datachannel_throughput.mjs <vq-rtc-e2e-peer>
//   node datachannel_throughput.mjs --transport <vq-transport-bulk-peer> [runs]
// The second form puts the real transport (its driver and receiver threads, file data queued and
// paced as the file thread sends it) on our side, both directions, each run beside chromium.
import { readFileSync, readdirSync } from 'node:fs';
import { loadavg } from 'node:os';
import { startPeer, startBrowser, negotiate } from '../../tests/e2e/rtc/lib.mjs';

const SIZE = 65536;
// The transport takes messages of at most 32,832 bytes on "files" (a file chunk of 32 KiB and its
// header) and drops larger ones: towards it the bench sends 32 KiB messages, and chromium's own
// transfer is timed with those too.
const UP_SIZE = 32768;
const COUNT = 1024;  // 64 MiB
const total = SIZE * COUNT;
const transportMode = process.argv[2] === '--transport';
const peerBinary = process.argv[transportMode ? 3 : 2];
const runs = transportMode ? Number(process.argv[4] || 1) : 1;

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
// The namespace's UDP counters (/proc/net/snmp): datagrams dropped at a full receive buffer show
// as loss to SCTP although nothing was lost on the wire.
function udpCounters() {
  const lines = readFileSync('/proc/net/snmp', 'utf8').split('\n').filter((l) => l.startsWith('Udp:'));
  const names = lines[0].split(/\s+/).slice(1);
  const values = lines[1].split(/\s+/).slice(1).map(Number);
  return Object.fromEntries(names.map((n, i) => [n, values[i]]));
}
function udpDelta(before) {
  const after = udpCounters();
  return Object.fromEntries(Object.entries(after).map(([k, v]) => [k, v - before[k]]).filter(([, v]) => v !== 0));
}

function printCpu(what, before, after, ms) {
  const rows = [...after].map(([k, v]) => [k, v - (before.get(k) || 0)]).filter(([, v]) => v > 0);
  rows.sort((a, b) => b[1] - a[1]);
  console.log(`${what}: CPU per thread (% of one core over ${ms.toFixed(0)} ms)`);
  for (const [k, v] of rows.slice(0, 12)) console.log(`  ${(v * 10 / ms * 100).toFixed(0).padStart(4)} %  ${k}`);
}

if (transportMode) {
  // The file rule that leaves file data unpaced while the link has room (development builds): the
  // shipped rule gives files half of what the video leaves, which measures the rule, not the link.
  process.env.VQ_FILE_RATE_RULE = 'room';
}
const peer = await startPeer(peerBinary);
const page = await startBrowser();
try {
  if (transportMode) await throughTransport();
  else await throughTestPeer();
} finally {
  await page.browser.close();
  await peer.stop();
}

// Our side through the test peer's own loop (vq-rtc-e2e-peer): computer -> page, then chromium ->
// chromium, with the peer's SCTP counters.
async function throughTestPeer() {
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
}

// Our side through the transport: computer -> page and page -> computer on the "files" channel,
// then chromium -> chromium in the page, `runs` times; one line per run and a summary.
async function throughTransport() {
  const offer = await peer.inbox.wait((m) => m.type === 'offer', 'offer');
  peer.send({ type: 'answer', sdp: await page.page.evaluate((sdp) => window.rtc.answer(sdp), offer.sdp) });
  // The transport offers again when it restarts ICE; the page answers as a viewer would.
  let restarts = 0;
  const forward = setInterval(() => {
    for (const o of peer.inbox.take((m) => m.type === 'offer')) {
      restarts++;
      page.page.evaluate((sdp) => window.rtc.answer(sdp), o.sdp).then((sdp) => peer.send({ type: 'answer', sdp })).catch(() => {});
    }
    for (const c of page.inbox.take((m) => m.type === 'candidate'))
      peer.send({ type: 'candidate', candidate: JSON.stringify({ candidate: c.candidate, sdpMid: '0', sdpMLineIndex: 0 }) });
    for (const c of peer.inbox.take((m) => m.type === 'local-candidate'))
      page.page.evaluate((text) => pc.addIceCandidate(JSON.parse(text)), c.candidate).catch(() => {});
  }, 20);
  await peer.inbox.wait((m) => m.type === 'connected', 'connected');
  await peer.inbox.wait((m) => m.type === 'files-up', 'files channel');
  await page.inbox.wait((m) => m.type === 'channel' && m.label === 'files', 'files channel on the page');
  const mbps = (ms) => total * 8 / 1e6 / (ms / 1000);
  const rows = [];
  for (let run = 1; run <= runs; run++) {
    const load = loadavg()[0];
    const roots = [process.pid];
    const cpu0 = threadTimes && cpuByThread(roots);
    await page.page.evaluate(([label, n]) => window.rtc.expectBulk(label, n), ['files', total]);
    let udp = udpCounters();
    let start = Date.now();
    peer.send({ type: 'bulk', size: SIZE, count: COUNT });
    await page.inbox.wait((m) => m.type === 'bulk-done', 'bulk transfer to the page', 120000);
    const down = Date.now() - start;
    peer.send({ type: 'stats' });
    const st = await peer.inbox.wait((m) => m.type === 'stats', 'stats');
    console.error(`run ${run}: to the page ${down} ms, ${restarts} restarts so far, ${JSON.stringify(st)}, udp ${JSON.stringify(udpDelta(udp))}`);
    const cpu1 = threadTimes && cpuByThread(roots);
    peer.send({ type: 'expect', bytes: total });
    udp = udpCounters();
    start = Date.now();
    await page.page.evaluate(([label, n, size]) => new Promise((resolve) => {
      const ch = channels[label];
      const payload = new Uint8Array(size).fill(0x5a);
      ch.bufferedAmountLowThreshold = 512 * 1024;
      let sent = 0;
      const pump = () => {
        while (sent < n && ch.bufferedAmount < 1024 * 1024) { ch.send(payload); sent += size; }
        if (sent < n) ch.onbufferedamountlow = pump; else { ch.onbufferedamountlow = null; resolve(); }
      };
      pump();
    }), ['files', total, UP_SIZE]);
    await peer.inbox.wait((m) => m.type === 'bulk-received', 'bulk transfer to the computer', 120000);
    const up = Date.now() - start;
    console.error(`run ${run}: to the computer ${up} ms, ${restarts} restarts so far, udp ${JSON.stringify(udpDelta(udp))}`);
    const cpu2 = threadTimes && cpuByThread(roots);
    udp = udpCounters();
    const theirs = await page.page.evaluate(([n, s]) => window.rtc.localTransfer(n, s), [total, SIZE]);
    console.error(`run ${run}: chromium to chromium, udp ${JSON.stringify(udpDelta(udp))}`);
    const cpu3 = threadTimes && cpuByThread(roots);
    const theirs32 = await page.page.evaluate(([n, s]) => window.rtc.localTransfer(n, s), [total, UP_SIZE]);
    const row = { run, load1: Number(((load + loadavg()[0]) / 2).toFixed(2)), ours_down_mbit_s: Math.round(mbps(down)),
                  ours_up_32k_mbit_s: Math.round(mbps(up)), chromium_mbit_s: Math.round(mbps(theirs)),
                  chromium_32k_mbit_s: Math.round(mbps(theirs32)), ratio_down: Number((theirs / down).toFixed(2)),
                  ratio_up: Number((theirs32 / up).toFixed(2)), restarts };
    rows.push(row);
    console.log(JSON.stringify(row));
    if (threadTimes) {
      printCpu('transport -> chromium', cpu0, cpu1, down);
      printCpu('chromium -> transport', cpu1, cpu2, up);
      printCpu('chromium -> chromium (includes setting up the two connections)', cpu2, cpu3, theirs);
    }
  }
  clearInterval(forward);
  const med = (k) => { const v = rows.map((r) => r[k]).sort((a, b) => a - b); return v[Math.floor(v.length / 2)]; };
  console.log(`through the transport, ${runs} run(s), 64 MiB in 64 KiB messages: median ratio down ${med('ratio_down')}, ` +
              `up ${med('ratio_up')} (ours / chromium's rate; load ${rows.map((r) => r.load1).join(', ')})`);
}
