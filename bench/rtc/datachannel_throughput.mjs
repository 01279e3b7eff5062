// Data-channel throughput on loopback, in one run: our stack to chromium, and chromium to chromium.
// Usage (inside the test network namespace): node datachannel_throughput.mjs <vq-rtc-e2e-peer>
import { startPeer, startBrowser, negotiate } from '../../tests/e2e/rtc/lib.mjs';

const SIZE = 65536;
const COUNT = 1024;  // 64 MiB
const total = SIZE * COUNT;
const peerBinary = process.argv[2];

const peer = await startPeer(peerBinary);
const page = await startBrowser();
try {
  const { stopForwarding } = await negotiate(peer, page);
  await peer.inbox.wait((m) => m.type === 'connected', 'connected');
  await peer.inbox.wait((m) => m.type === 'open' && m.label === 'files', 'files channel');
  await page.inbox.wait((m) => m.type === 'channel' && m.label === 'files', 'files channel on the page');
  await page.page.evaluate(([label, n]) => window.rtc.expectBulk(label, n), ['files', total]);
  const start = Date.now();
  peer.send({ type: 'bulk', label: 'files', size: SIZE, count: COUNT });
  await page.inbox.wait((m) => m.type === 'bulk-done', 'bulk transfer', 120000);
  const ours = Date.now() - start;
  stopForwarding();
  const theirs = await page.page.evaluate(([n, s]) => window.rtc.localTransfer(n, s), [total, SIZE]);
  const mbps = (ms) => (total * 8 / 1e6 / (ms / 1000)).toFixed(0);
  console.log(`64 MiB in 64 KiB messages: ours -> chromium ${ours} ms (${mbps(ours)} Mbit/s); ` +
              `chromium -> chromium ${theirs.toFixed(0)} ms (${mbps(theirs)} Mbit/s); ratio ${(theirs / ours).toFixed(2)}`);
} finally {
  await page.browser.close();
  await peer.stop();
}
