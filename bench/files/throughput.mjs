// File-transfer throughput over the "files" data channel, against Chromium-to-Chromium throughput
// of a file of the same size in the same chunks, in the same run. The session set-up of
// tests/e2e/session (virtual display, fake organization server, the sharing program answering
// for the person, chromium as the technician's page); the receive folder is a folder of this run.
// Usage (root, from tests/e2e):
//   rtc/netns.sh node ../../bench/files/throughput.mjs <vq-share> [runs]
// Sizes: VQ_FILES_UP_MB (page to computer, default 50), VQ_FILES_BACK_MB (computer to page,
// default 4). Prints one JSON line per measurement and a summary; no thresholds.
import { createHash, randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { sleep, startStack } from '../../tests/e2e/session/lib.mjs';

const [share, runsArg] = process.argv.slice(2);
if (!share) {
  console.error('usage: node throughput.mjs <vq-share> [runs]');
  process.exit(2);
}
const runs = Number(runsArg || 3);
const MB = 1024 * 1024;
const UP = Number(process.env.VQ_FILES_UP_MB || 50) * MB;
const BACK = Number(process.env.VQ_FILES_BACK_MB || 4) * MB;
const CHUNK = 32768;

const temp = mkdtempSync(path.join(tmpdir(), 'vq-files-bench-'));
const config = path.join(temp, 'config');
const downloads = path.join(temp, 'downloads');
mkdirSync(config);
mkdirSync(downloads);
writeFileSync(path.join(config, 'user-dirs.dirs'), `XDG_DOWNLOAD_DIR="${downloads}"\n`);
process.env.XDG_CONFIG_HOME = config;
const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');
const mbps = (bytes, ms) => (bytes * 8 / 1e6 / (ms / 1000));

// Chromium to Chromium in the page: two peer connections, one reliable ordered channel, the same
// number of bytes in chunks of 32 KiB with at most 1 MiB buffered; the receiver checks the SHA-256.
async function chromiumToChromium(page, size) {
  return page.evaluate(async ([total, chunk]) => {
    const bytes = new Uint8Array(total);
    for (let i = 0; i < total; i += 65536) crypto.getRandomValues(bytes.subarray(i, i + 65536));
    const hex = (b) => [...new Uint8Array(b)].map((x) => x.toString(16).padStart(2, '0')).join('');
    const want = hex(await crypto.subtle.digest('SHA-256', bytes));
    const a = new RTCPeerConnection(), b = new RTCPeerConnection();
    a.onicecandidate = (e) => e.candidate && b.addIceCandidate(e.candidate);
    b.onicecandidate = (e) => e.candidate && a.addIceCandidate(e.candidate);
    const ch = a.createDataChannel('files');
    ch.binaryType = 'arraybuffer';
    const done = new Promise((resolve) => {
      b.ondatachannel = (e) => {
        const parts = [];
        let received = 0;
        e.channel.binaryType = 'arraybuffer';
        e.channel.onmessage = async (m) => {
          parts.push(new Uint8Array(m.data));
          received += m.data.byteLength;
          if (received < total) return;
          const end = performance.now();
          const all = new Uint8Array(total);
          let o = 0;
          for (const p of parts) { all.set(p, o); o += p.length; }
          resolve({ end, ok: hex(await crypto.subtle.digest('SHA-256', all)) === want });
        };
      };
    });
    await a.setLocalDescription();
    await b.setRemoteDescription(a.localDescription);
    await b.setLocalDescription();
    await a.setRemoteDescription(b.localDescription);
    await new Promise((r) => { ch.onopen = r; });
    ch.bufferedAmountLowThreshold = 512 * 1024;
    const start = performance.now();
    let sent = 0;
    const pump = () => {
      while (sent < total && ch.bufferedAmount < 1024 * 1024) {
        ch.send(bytes.subarray(sent, Math.min(total, sent + chunk)));
        sent += chunk;
      }
      if (sent < total) ch.onbufferedamountlow = pump;
    };
    pump();
    const { end, ok } = await done;
    a.close();
    b.close();
    return { ms: end - start, ok };
  }, [size, CHUNK]);
}

const stack = await startStack({ share, painter: null });
const lines = [];
const note = (o) => { lines.push(o); console.log(JSON.stringify(o)); };
try {
  const ada = await stack.technician('Ada', 'right');
  await ada.inbox.wait((m) => m.type === 'fileAbility' && m.allowed, 'the page may send files', 20000);
  await ada.page.evaluate(() => window.fileAnswers(true));
  for (let run = 1; run <= runs; run++) {
    // Page to computer, accepted by the person once the offer has been shown for a second.
    const name = `up-${run}.dat`;
    const result = ada.page.evaluate((s) => window.sendFile(s), { name, size: UP });
    const ask = await stack.share.inbox.wait((m) => m.type === 'files' && m.asking && m.asking.name === name, 'the offer', 20000);
    await sleep(1200);
    stack.share.send({ type: 'fileAnswer', key: ask.asking.key, save: true });
    const up = await result;
    const saved = readFileSync(path.join(downloads, 'Velmarquin', name));
    const upOk = up.outcome === 'received' && sha256(saved) === up.sha256;
    rmSync(path.join(downloads, 'Velmarquin', name));
    const upRef = await chromiumToChromium(ada.page, UP);
    note({ run, direction: 'page to computer', bytes: UP, ms: Math.round(up.ms), mbit_s: +mbps(UP, up.ms).toFixed(1), ok: upOk,
           chromium_ms: Math.round(upRef.ms), chromium_mbit_s: +mbps(UP, upRef.ms).toFixed(1), ratio: +(upRef.ms / up.ms).toFixed(2) });

    // Computer to page.
    const bytes = randomBytes(BACK);
    const file = path.join(temp, `back-${run}.dat`);
    writeFileSync(file, bytes);
    stack.share.send({ type: 'fileSend', to: ada.participantId, path: file });
    const got = await ada.inbox.wait((m) => m.type === 'fileIn', 'the file on the page', 900000);
    const backRef = await chromiumToChromium(ada.page, BACK);
    note({ run, direction: 'computer to page', bytes: BACK, ms: Math.round(got.ms), mbit_s: +mbps(BACK, got.ms).toFixed(2),
           ok: got.ok && got.sha256 === sha256(bytes), chromium_ms: Math.round(backRef.ms),
           chromium_mbit_s: +mbps(BACK, backRef.ms).toFixed(1), ratio: +(backRef.ms / got.ms).toFixed(3) });
  }
  for (const direction of ['page to computer', 'computer to page']) {
    const of = lines.filter((l) => l.direction === direction);
    console.log(`${direction}: ${of.map((l) => `${l.mbit_s} Mbit/s (chromium ${l.chromium_mbit_s}, ratio ${l.ratio})`).join('; ')}`);
  }
} finally {
  await stack.stop();
  rmSync(temp, { recursive: true, force: true });
}
process.exit(0);
