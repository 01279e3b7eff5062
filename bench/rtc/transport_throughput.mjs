// Data-channel throughput through our real transport (vq-transport: its driver, the files
// channel and the file pacing, as the sharing program sends file data) to chromium, against
// chromium to chromium, in one run; pairs alternate their order.
// Usage (inside the test network namespace, from tests/e2e):
//   rtc/netns.sh node ../../bench/rtc/transport_throughput.mjs <vq-transport-e2e-peer> [pairs, default 3]
import { loadavg } from 'node:os';
import { fileURLToPath } from 'node:url';
import path from 'node:path';
import { startPeer, startBrowser } from '../../tests/e2e/rtc/lib.mjs';

const SIZE = 65536;
// 16 MiB by default (VQ_BENCH_COUNT messages): a 64 MiB transfer through the transport page lost the page.
const COUNT = Number(process.env.VQ_BENCH_COUNT || 256);
const total = SIZE * COUNT;
const [peerBinary, pairsText] = process.argv.slice(2);
const pairs = pairsText === undefined ? 3 : Number(pairsText);
if (!peerBinary || !Number.isInteger(pairs) || pairs < 1) {
  console.error('usage: node transport_throughput.mjs <vq-transport-e2e-peer> [pairs]');
  process.exit(2);
}
const transportPage = 'file://' + path.join(path.dirname(fileURLToPath(import.meta.url)), '../../tests/e2e/transport/page.html');
const mbps = (ms) => total * 8 / 1e6 / (ms / 1000);

// The technician's page of the transport's browser test, in the anchor's browser.
const anchor = await startBrowser();
const page = await anchor.browser.newPage();
await page.exposeFunction('report', (msg) => anchor.inbox.push({ ...msg, from: 'transport-page' }));
await page.goto(transportPage);
const viewer = (fn, ...args) => page.evaluate(([f, a]) => window.viewer('tech-1')[f](...a), [fn, args]);

const peer = await startPeer(peerBinary);
const results = [];
try {
  await peer.inbox.wait((m) => m.type === 'ready', 'the transport');
  peer.send({ type: 'add', peer: 'tech-1' });
  const offer = await peer.inbox.wait((m) => m.type === 'offer' && m.peer === 'tech-1', 'the offer');
  peer.send({ type: 'answer', peer: 'tech-1', sdp: await viewer('offer', offer.sdp) });
  const forward = setInterval(() => {
    for (const c of anchor.inbox.take((m) => m.type === 'candidate' && m.from === 'transport-page'))
      peer.send({ type: 'candidate', peer: 'tech-1', candidate: c.candidate });
    for (const c of peer.inbox.take((m) => m.type === 'local-candidate')) viewer('addCandidate', c.candidate).catch(() => {});
  }, 20);
  await peer.inbox.wait((m) => m.type === 'connected', 'connected');
  await peer.inbox.wait((m) => m.type === 'files-up', 'the files channel');
  await anchor.inbox.wait((m) => m.type === 'channel' && m.label === 'files' && m.from === 'transport-page', 'the files channel on the page');

  // One transfer through our transport: the page counts what arrives on its files channel.
  const ours = async () => {
    await page.evaluate((n) => {
      const ch = window.viewer('tech-1').channels.files;
      window.bulkReceived = 0;
      window.bulkDone = new Promise((resolve) => {
        ch.onmessage = (m) => { window.bulkReceived += m.data.byteLength || 0; if (window.bulkReceived >= n) resolve(); };
      });
    }, total);
    const start = Date.now();
    peer.send({ type: 'bulk', peer: 'tech-1', size: SIZE, count: COUNT });
    const done = await page.evaluate((ms) => Promise.race([window.bulkDone.then(() => true),
                                                          new Promise((r) => setTimeout(() => r(false), ms))]), 120000);
    if (!done) {
      const got = await page.evaluate(() => window.bulkReceived);
      peer.send({ type: 'stats' });
      const stats = await peer.inbox.wait((m) => m.type === 'stats', 'the transport\'s counters');
      throw new Error(`the transfer through the transport stalled at ${got} of ${total} bytes; ${JSON.stringify(stats)}`);
    }
    return Date.now() - start;
  };
  const theirs = () => anchor.page.evaluate(([n, s]) => window.rtc.localTransfer(n, s), [total, SIZE]);

  for (let i = 0; i < pairs; i++) {
    const load = loadavg()[0];
    let a, b;
    if (i % 2 === 0) { a = await ours(); b = await theirs(); } else { b = await theirs(); a = await ours(); }
    const r = { pair: i + 1, ours_ms: a, chromium_ms: Math.round(b), ours_mbps: Math.round(mbps(a)),
                chromium_mbps: Math.round(mbps(b)), ratio: Math.round((b / a) * 100) / 100, load1: load, first: i % 2 === 0 ? 'ours' : 'chromium' };
    results.push(r);
    console.log(JSON.stringify({ bench: 'transport-datachannel', ...r }));
  }
  clearInterval(forward);
  peer.send({ type: 'stats' });
  const stats = await peer.inbox.wait((m) => m.type === 'stats', 'the transport\'s counters');
  for (const r of results)
    console.log(`pair ${r.pair} (${r.first} first): ${total / 1048576} MiB in ${SIZE / 1024} KiB messages, ours -> chromium ${r.ours_ms} ms ` +
                `(${r.ours_mbps} Mbit/s), chromium -> chromium ${r.chromium_ms} ms (${r.chromium_mbps} Mbit/s), ` +
                `ratio ${r.ratio}; load ${r.load1.toFixed(1)}`);
  console.log('transport counters:', JSON.stringify(stats));
} finally {
  await anchor.browser.close();
  await peer.stop();
}
