// File transfer end to end: the technician's page and the sharing program (standing in for the
// person, who answers as this test says) exchange files over the "files" data channel.
// Usage (root, from tests/e2e): rtc/netns.sh node session/files.mjs <vq-share>
//
//   ability          the page hears that it may send files; the computer lists it
//   to the computer  50 MB from the page (VQ_FILES_UP_MB), accepted after the offer was shown for a second: the
//                    saved file has the page's SHA-256 and no part file is left
//   to the page      a file from the computer (VQ_FILES_BACK_MB, default 2 MiB; the transport
//                    paces file data to half the bandwidth the video leaves, about 80 KiB/s on a
//                    still screen, so 50 MB takes minutes): the page gets the same bytes
//   declined         the person declines: the page hears DECLINED
//   corrupted        one byte changed on the way: FAILED, nothing saved, no part file
//   page cancels     the page gives up part way: nothing saved, no part file
//   person cancels   the person stops a file going to the page: the page hears CANCELLED
//   hostile name     "../../../escape.sh" is saved as escape.sh in the receive folder, a program
//   records          the server got a record of every transfer that ended
import { createHash, randomBytes } from 'node:crypto';
import { readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { assert, diagnostics, runSteps, sleep, startStack, transferFolders } from './lib.mjs';

const [share] = process.argv.slice(2);
if (!share) {
  console.error('usage: node session/files.mjs <vq-share>');
  process.exit(2);
}

const started = Date.now();
const watchdog = setTimeout(() => {
  console.error(`FAILED files: the whole run passed 220 s\n${diagnostics(stack)}`);
  process.exit(1);
}, 220_000);

const { temp, downloads, outgoing, received: folder } = transferFolders('vq-files-');

const MB = 1024 * 1024;
const UP = Number(process.env.VQ_FILES_UP_MB || 50) * MB;
const BACK = Number(process.env.VQ_FILES_BACK_MB || 2) * MB;
const mib = (n) => `${(n / MB).toFixed(n % MB ? 1 : 0)} MiB`;
const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');
const list = (dir) => { try { return readdirSync(dir).sort(); } catch { return []; } };
const partFiles = () => list(folder).filter((n) => n.endsWith('.vqpart'));
const rate = (bytes, ms) => `${(bytes / MB / (ms / 1000)).toFixed(1)} MiB/s`;

let stack = null;
let ada = null;
const records = [];
const steps = [];
const step = (name, fn) => steps.push([name, fn]);

// The computer's view: the offer it asks the person about, by name.
const asking = (name, ms = 15000) => stack.share.inbox.wait((m) => m.type === 'files' && m.asking && m.asking.name === name,
  `the computer asking about ${name}`, ms).then((m) => m.asking);
// A finished transfer the computer recorded.
const recorded = (pred, what, ms = 10000) => stack.share.inbox.wait((m) => m.type === 'fileRecord' && pred(m), what, ms)
  .then((r) => { records.push(r); return r; });
// The person's answer; an acceptance counts once the offer has been shown for a second.
async function answer(key, save) {
  if (save) await sleep(1200);
  stack.share.send({ type: 'fileAnswer', key, save });
}
// A file from the page, answered by the person; the page's result.
async function fromPage(spec, save = true) {
  const result = ada.page.evaluate((s) => window.sendFile(s), spec);
  result.catch(() => {});
  const ask = await asking(spec.expectName ?? spec.name);
  delete spec.expectName;
  await answer(ask.key, save);
  return { ask, result: await result };
}

step('ability', async () => {
  await ada.inbox.wait((m) => m.type === 'fileAbility' && m.allowed === true, 'ability true on the page', 10000);
  await stack.share.inbox.wait((m) => m.type === 'files' && m.canSendTo.includes(ada.participantId), 'the page among canSendTo', 10000);
  return 'the page may send files, and the computer may send to it';
});

step('to the computer', async () => {
  const { ask, result } = await fromPage({ name: 'upload.dat', size: UP });
  assert(ask.size === UP && ask.program === false, `the offer as the person sees it: ${JSON.stringify(ask)}`);
  assert(result.outcome === 'received', `the page's file was not received: ${JSON.stringify(result)}`);
  const saved = path.join(folder, 'upload.dat');
  assert(statSync(saved).size === UP, `saved ${statSync(saved).size} bytes`);
  assert(sha256(readFileSync(saved)) === result.sha256, 'the saved file has the page\'s SHA-256');
  assert(partFiles().length === 0, `part files left: ${partFiles()}`);
  const r = await recorded((m) => m.direction === 'toCustomer' && m.outcome === 'delivered', 'the delivered record');
  assert(r.bytes === UP && r.participant === ada.participantId, `the record: ${JSON.stringify(r)}`);
  return `${mib(UP)} byte-identical in ${result.ms.toFixed(0)} ms (${rate(UP, result.ms)})`;
});

step('to the page', async () => {
  const bytes = randomBytes(BACK);
  const file = path.join(outgoing, 'report.dat');
  writeFileSync(file, bytes);
  await ada.page.evaluate(() => window.fileAnswers(true));
  stack.share.send({ type: 'fileSend', to: ada.participantId, path: file });
  const offer = await ada.inbox.wait((m) => m.type === 'fileOffer', 'the offer on the page', 10000);
  assert(offer.name === 'report.dat' && offer.size === BACK, `the offer: ${JSON.stringify(offer)}`);
  const got = await ada.inbox.wait((m) => m.type === 'fileIn', 'the whole file on the page', 150000);
  assert(got.ok && got.received === BACK, `the page's check: ${JSON.stringify(got)}`);
  assert(got.sha256 === sha256(bytes), 'the page got the same bytes');
  const r = await recorded((m) => m.direction === 'fromCustomer' && m.outcome === 'delivered', 'the delivered record');
  assert(r.bytes === BACK, `the record: ${JSON.stringify(r)}`);
  return `${mib(BACK)} byte-identical in ${got.ms.toFixed(0)} ms (${rate(BACK, got.ms)}), ${got.chunks} chunks`;
});

step('declined', async () => {
  const { result } = await fromPage({ name: 'nope.txt', size: 1000 }, false);
  assert(result.outcome === 'rejected' && result.reason === 'DECLINED', `the page heard ${JSON.stringify(result)}`);
  await recorded((m) => m.outcome === 'declined', 'the declined record');
  assert(!list(folder).includes('nope.txt'), 'nothing saved');
  return 'the page heard DECLINED';
});

step('corrupted', async () => {
  const { result } = await fromPage({ name: 'broken.dat', size: 3 * MB, corruptAt: 1_234_567 });
  assert(result.outcome === 'rejected' && result.reason === 'FAILED', `the page heard ${JSON.stringify(result)}`);
  const r = await recorded((m) => m.outcome === 'failed', 'the failed record');
  assert(!list(folder).includes('broken.dat') && partFiles().length === 0, `left in the folder: ${list(folder)}`);
  return `FAILED after ${r.bytes} bytes; neither the file nor a part file is left`;
});

step('page cancels', async () => {
  const { result } = await fromPage({ name: 'gone.dat', size: 20 * MB, cancelAfter: 2 * MB });
  assert(result.outcome === 'cancelled', `the page's result: ${JSON.stringify(result)}`);
  const r = await recorded((m) => m.outcome === 'cancelled' && m.direction === 'toCustomer', 'the cancelled record');
  await sleep(200);
  assert(!list(folder).includes('gone.dat') && partFiles().length === 0, `left in the folder: ${list(folder)}`);
  return `cancelled after ${r.bytes} bytes; nothing left`;
});

step('person cancels', async () => {
  const file = path.join(outgoing, 'stopped.dat');
  writeFileSync(file, randomBytes(30 * MB));
  ada.inbox.drop((m) => m.type === 'fileOffer' || m.type === 'fileCancelled');
  stack.share.send({ type: 'fileSend', to: ada.participantId, path: file });
  const line = await stack.share.inbox.wait((m) => m.type === 'files' &&
    m.transfers.some((l) => l.name === 'stopped.dat' && l.state === 'moving' && l.done > 0), 'the file moving', 20000);
  const key = line.transfers.find((l) => l.name === 'stopped.dat').key;
  stack.share.send({ type: 'fileCancel', key });
  const cancelled = await ada.inbox.wait((m) => m.type === 'fileCancelled', 'the cancel on the page', 10000);
  assert(cancelled.reason === 'CANCELLED', `the page heard ${JSON.stringify(cancelled)}`);
  await recorded((m) => m.outcome === 'cancelled' && m.direction === 'fromCustomer', 'the cancelled record');
  return `the page heard CANCELLED after ${cancelled.received} bytes`;
});

step('hostile name', async () => {
  const { ask, result } = await fromPage({ name: '../../../escape.sh', expectName: 'escape.sh', size: 1000 });
  assert(ask.program === true, 'a shell script is shown as a program');
  assert(result.outcome === 'received', `the page's result: ${JSON.stringify(result)}`);
  assert(sha256(readFileSync(path.join(folder, 'escape.sh'))) === result.sha256, 'saved in the receive folder');
  assert((statSync(path.join(folder, 'escape.sh')).mode & 0o111) === 0, 'never executable');
  assert(JSON.stringify(list(downloads)) === '["Velmarquin"]', `the download folder holds ${list(downloads)}`);
  assert(JSON.stringify(list(temp)) === '["config","downloads","outgoing"]', `the run's folder holds ${list(temp)}`);
  return 'saved as escape.sh inside the receive folder, flagged as a program';
});

step('records', async () => {
  await recorded((m) => m.direction === 'toCustomer' && m.outcome === 'delivered' && m.bytes === 1000, 'the last record');
  const want = records.length;
  let got = 0;
  for (let i = 0; i < 30 && got < want; i++) {
    const received = await stack.server.control('received');
    got = received.connections.flatMap((c) => c.envelopes).filter((e) => e && e.fileTransferRecord).length;
    if (got < want) await sleep(200);
  }
  assert(got >= want, `the server got ${got} file records, the computer made ${want}`);
  return `${got} records at the server`;
});

let failed = 0;
try {
  stack = await startStack({ share, painter: null, log: (t) => console.log(`  ${t}`) });
  ada = await stack.technician('Ada', 'right');
  await ada.inbox.wait((m) => m.type === 'connected', 'the connection', 15000);
  console.log(`  session ${stack.session.sessionId}, set up in ${Date.now() - started} ms`);
  failed += await runSteps('files', steps, stack, (name) => name === 'ability'); // nothing moves without it
} catch (e) {
  failed++;
  console.log(`FAILED files/set-up: ${e.message}\n${diagnostics(stack)}`);
} finally {
  if (stack) await stack.stop();
  rmSync(temp, { recursive: true, force: true });
  clearTimeout(watchdog);
}
console.log(`files: ${failed ? 'FAILED' : 'passed'} in ${((Date.now() - started) / 1000).toFixed(1)} s`);
process.exit(failed ? 1 : 0);
