// Browser test of the peer transport. Usage: node transport/run.mjs <vq-transport-e2e-peer>
// Runs inside the private network namespace of rtc/netns.sh (root). The computer's side runs in a
// namespace of its own behind a veth pair (10.77.1.1 there, 10.77.1.2 here), so that its datagrams
// leave by a route as on a real machine and its address can change.
// Chromium plays the technician (page.html): it commits to its certificate, answers the offers,
// and both sides must show the same six digits; then channels, media, a forged record, windows,
// loss, an address change, a wrong commitment and the removal of a peer.
import { spawn, execFileSync } from 'node:child_process';
import { createInterface } from 'node:readline';
import { randomBytes } from 'node:crypto';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import net from 'node:net';
import { fileURLToPath } from 'node:url';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { CHROMIUM_ARGS, Inbox, assert } from '../rtc/lib.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const [peerBinary] = process.argv.slice(2);
if (!peerBinary) { console.error('usage: run.mjs <vq-transport-e2e-peer>'); process.exit(2); }

// VQ_TRANSPORT_RELAY=udp|tcp|tls: both sides use relays only, through a TURN server (Debian's
// coturn) on this side of the link; the computer reaches it over the named transport, the page
// over UDP.
const relayMode = process.env.VQ_TRANSPORT_RELAY || null;
const turnHost = '10.77.1.2';
let relayArg = [];
let turnFolder = null;
if (relayMode) {
  turnFolder = mkdtempSync(path.join(tmpdir(), 'vq-turn-'));
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-keyout', path.join(turnFolder, 'key.pem'), '-out', path.join(turnFolder, 'cert.pem'), '-days', '1',
    '-subj', '/CN=' + turnHost, '-addext', 'subjectAltName=IP:' + turnHost], { stdio: 'ignore' });
  const url = relayMode === 'tls' ? `turns:${turnHost}:5349` : `turn:${turnHost}:3478` + (relayMode === 'tcp' ? '?transport=tcp' : '');
  relayArg = [JSON.stringify({ url, username: 'user', credential: 'pass', caFile: path.join(turnFolder, 'cert.pem') })];
}

// The computer's namespace: the program waits for its address, then starts.
const ours = '10.77.1.1';
const proc = spawn('unshare', ['-n', 'sh', '-c',
  `until ip -4 addr show dev vq-t-b 2>/dev/null | grep -q ${ours}; do sleep 0.05; done; exec "$0" ${ours} "$@"`, peerBinary, ...relayArg],
  { stdio: ['pipe', 'pipe', 'inherit'] });
const inside = (...args) => execFileSync('nsenter', ['-t', String(proc.pid), '-n', ...args]);
await sleep(200);
execFileSync('ip', ['link', 'add', 'vq-t-a', 'type', 'veth', 'peer', 'name', 'vq-t-b']);
execFileSync('ip', ['link', 'set', 'vq-t-b', 'netns', String(proc.pid)]);
execFileSync('ip', ['addr', 'add', '10.77.1.2/24', 'dev', 'vq-t-a']);
execFileSync('ip', ['link', 'set', 'vq-t-a', 'up']);
// A new address in the same subnet stays when the old one is deleted.
inside('sh', '-c', 'echo 1 > /proc/sys/net/ipv4/conf/vq-t-b/promote_secondaries');
inside('ip', 'link', 'set', 'lo', 'up');
inside('ip', 'link', 'set', 'vq-t-b', 'up');
inside('ip', 'addr', 'add', `${ours}/24`, 'dev', 'vq-t-b');
inside('ip', 'route', 'add', 'default', 'via', '10.77.1.2', 'dev', 'vq-t-b');
let turn = null;
if (relayMode) {
  turn = spawn('/usr/bin/turnserver', ['-n', `--listening-ip=${turnHost}`, `--relay-ip=${turnHost}`,
    '--listening-port=3478', '--tls-listening-port=5349', `--cert=${path.join(turnFolder, 'cert.pem')}`,
    `--pkey=${path.join(turnFolder, 'key.pem')}`, '--lt-cred-mech', '--user=user:pass', '--realm=example.org',
    '--no-cli', '--no-dtls', '--min-port=49152', '--max-port=49400', `--userdb=${path.join(turnFolder, 'turndb')}`,
    '--log-file=stdout', '--no-stdout-log'], { stdio: 'ignore' });
  const up = (port) => new Promise((resolve) => {
    const s = net.connect(port, turnHost, () => { s.destroy(); resolve(true); });
    s.on('error', () => resolve(false));
  });
  let ready = false;
  for (let i = 0; i < 100 && !ready; i++) { ready = (await up(3478)) && (await up(5349)); if (!ready) await sleep(50); }
  assert(ready, 'the TURN server listens');
}
const peer = new Inbox('computer');
createInterface({ input: proc.stdout }).on('line', (line) => { try { peer.push(JSON.parse(line)); } catch {} });
const send = (msg) => proc.stdin.write(JSON.stringify(msg) + '\n');

const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS, timeout: 30000 });
const page = await browser.newPage();
const tech = new Inbox('page');
page.on('pageerror', (e) => console.error('page error:', e.message));
await page.exposeFunction('report', (msg) => tech.push(msg));
await page.goto('file://' + path.join(here, 'page.html'));
if (relayMode) {
  await page.evaluate((host) => {
    window.rtcConfig = { iceServers: [{ urls: `turn:${host}:3478`, username: 'user', credential: 'pass' }], iceTransportPolicy: 'relay' };
  }, turnHost);
}
const viewer = (name, fn, ...args) => page.evaluate(([n, f, a]) => window.viewer(n)[f](...a), [name, fn, args]);

// Candidates both ways while the test runs.
const forward = setInterval(() => {
  for (const c of tech.take((m) => m.type === 'candidate')) send({ type: 'candidate', peer: c.viewer, candidate: c.candidate });
  for (const c of peer.take((m) => m.type === 'local-candidate')) viewer(c.peer, 'addCandidate', c.candidate).catch(() => {});
}, 20);

async function answerNextOffer(name) {
  const offer = await peer.wait((m) => m.type === 'offer' && m.peer === name, `offer for ${name}`);
  send({ type: 'answer', peer: name, sdp: await viewer(name, 'offer', offer.sdp) });
}

async function inbound(name, pred, what, ms = 20000) {
  const end = Date.now() + ms;
  let last = [];
  while (Date.now() < end) {
    last = await viewer(name, 'inbound');
    const hit = last.find(pred);
    if (hit) return hit;
    await sleep(200);
  }
  throw new Error(`timed out waiting for ${what}: ${JSON.stringify(last)}`);
}

// The engine's part of the check: a request, and the commitment accepted only when it answers it.
async function addCommitted(name, wrong = false) {
  const request = randomBytes(16).toString('hex');
  const text = await viewer(name, 'checkRequest', request, wrong);
  const [part, digest] = text.split(':');
  assert(part === request && /^[0-9a-f]{64}$/.test(digest), 'commitment text ' + text);
  send({ type: 'add', peer: name, commitment: digest });
}

const steps = [];
const step = (name, fn) => steps.push([name, fn]);
let failed = 0;

step('check code', async () => {
  await peer.wait((m) => m.type === 'ready', 'the computer');
  await addCommitted('tech-1');
  await answerNextOffer('tech-1');
  const ours = await peer.wait((m) => m.type === 'check-code' && m.peer === 'tech-1', 'CheckCode');
  await peer.wait((m) => m.type === 'connected' && m.peer === 'tech-1', 'PeerConnected');
  await peer.wait((m) => m.type === 'key-frame-request', 'KeyFrameRequest');
  const theirs = await tech.wait((m) => m.type === 'check' && m.viewer === 'tech-1', 'the page\'s check');
  assert(theirs.state === 'code' && /^\d{6}$/.test(theirs.code), 'page code ' + JSON.stringify(theirs));
  assert(ours.code === theirs.code, `same six digits: ${ours.code} / ${theirs.code}`);
  console.log(`  both sides show ${ours.code.slice(0, 3)} ${ours.code.slice(3)}`);
});

step('channels and inboxes', async () => {
  const labels = ['pointer', 'input', 'control', 'clipboard', 'files', 'previews', 'cursor'];
  for (const label of labels) {
    const ch = await tech.wait((m) => m.type === 'channel' && m.label === label, `channel ${label}`);
    const lossy = label === 'pointer' || label === 'previews';
    assert(ch.ordered === !lossy && (lossy ? ch.maxRetransmits === 0 : ch.maxRetransmits === null), `${label} options ${JSON.stringify(ch)}`);
  }
  await peer.wait((m) => m.type === 'control-up', 'ControlChannelUp');
  await peer.wait((m) => m.type === 'files-up', 'FilesChannelUp');
  const sends = [['input', 256], ['input', 257], ['input', 10, false], ['pointer', 12], ['clipboard', 32832], ['clipboard', 32833],
                 ['files', 32832], ['files', 32833], ['control', 5], ['previews', 5], ['cursor', 5]];
  for (const [label, size, binary] of sends) assert(await viewer('tech-1', 'send', label, size, binary !== false), 'sent on ' + label);
  await sleep(300);
  assert(await viewer('tech-1', 'send', 'input', 7), 'marker');
  await peer.wait((m) => m.type === 'inbox' && m.box === 'input' && m.size === 7, 'the marker');
  await sleep(300);
  const got = peer.take((m) => m.type === 'inbox').map((m) => `${m.box}:${m.size}`).sort();
  const want = ['clipboard:32832', 'files:32832', 'input:12', 'input:256'].sort();
  assert(JSON.stringify(got) === JSON.stringify(want), `inbox items ${JSON.stringify(got)}`);
  // And the other way: one peer's control channel, the cursor broadcast.
  send({ type: 'control', peer: 'tech-1', size: 9 });
  send({ type: 'cursor', size: 11 });
  await tech.wait((m) => m.type === 'message' && m.label === 'control' && m.size === 9, 'a control message');
  await tech.wait((m) => m.type === 'message' && m.label === 'cursor' && m.size === 11, 'a cursor shape');
});

step('screen and sound', async () => {
  send({ type: 'screen', peers: ['tech-1'] });
  send({ type: 'audio' });
  const video = await inbound('tech-1', (s) => s.kind === 'video' && s.mid === '0' && s.framesDecoded >= 20, '20 decoded screen frames');
  assert(/H264/i.test(video.codec), 'codec ' + video.codec);
  const sound = await inbound('tech-1', (s) => s.kind === 'audio' && s.totalSamplesReceived > 0, 'Opus samples');
  console.log(`  ${video.framesDecoded} frames decoded (${video.codec}), ${sound.totalSamplesReceived} sound samples (${sound.codec})`);
});

// A datagram with the page's address and port as its source, sent from a raw socket (we are root
// in the namespace). The kernel fills in the IP checksum; a UDP checksum of zero means none.
function forge(from, fromPort, to, toPort, payloadHex) {
  const script = `
import socket, struct, sys
src, sport, dst, dport, payload = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), bytes.fromhex(sys.argv[5])
udp = struct.pack('!HHHH', sport, dport, 8 + len(payload), 0) + payload
ip = struct.pack('!BBHHHBBH4s4s', 0x45, 0, 20 + len(udp), 0, 0, 64, 17, 0, socket.inet_aton(src), socket.inet_aton(dst))
s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
s.sendto(ip + udp, (dst, 0))
`;
  execFileSync('python3', ['-c', script, from, String(fromPort), to, String(toPort), payloadHex]);
}

step('a forged DTLS record from the page\'s address changes nothing', async () => {
  const pair = await viewer('tech-1', 'selectedPair');
  assert(pair && pair.localAddress && pair.localPort && pair.remoteAddress && pair.remotePort, 'candidate pair ' + JSON.stringify(pair));
  const before = await inbound('tech-1', (s) => s.kind === 'video' && s.mid === '0', 'screen stats');
  const lifecycle = (m) => m.peer === 'tech-1' && ['check-code', 'connected', 'disconnected', 'closed'].includes(m.type);
  peer.take(lifecycle);
  // An alert of epoch 1 two bytes long: shorter than any AEAD overhead, and no key needed.
  forge(pair.localAddress, pair.localPort, pair.remoteAddress, pair.remotePort, '15fefd000100000000123400020228');
  const after = await inbound('tech-1', (s) => s.kind === 'video' && s.mid === '0' && s.framesDecoded >= before.framesDecoded + 30,
    'frames after the forged record', 15000).catch(() => null);
  const seen = peer.items.filter(lifecycle);
  assert(seen.length === 0, 'the computer kept its connection, yet: ' + JSON.stringify(seen));
  assert(after, 'the picture goes on');
  assert(await viewer('tech-1', 'state') === 'connected', 'the same connection');
  console.log(`  ${pair.localAddress}:${pair.localPort} -> ${pair.remoteAddress}:${pair.remotePort}; frames ${before.framesDecoded} -> ${after.framesDecoded}`);
});

if (relayMode) step('relayed path', async () => {
  const pair = await viewer('tech-1', 'selectedPair');
  assert(pair && pair.local === 'relay' && pair.remote === 'relay', 'candidate pair ' + JSON.stringify(pair));
  console.log(`  page ${pair.local} (${pair.relayProtocol}) <-> computer ${pair.remote} over ${relayMode}`);
});

step('window track', async () => {
  send({ type: 'window-count', peer: 'tech-1', count: 1 });
  await answerNextOffer('tech-1');
  const mids = await peer.wait((m) => m.type === 'window-mids' && m.peer === 'tech-1', 'WindowMids');
  const mid = mids.mids[0].mid;
  const track = await tech.wait((m) => m.type === 'track' && m.mid === mid, 'the window track');
  assert(track.streams[0] === 'window-0', 'stream id ' + JSON.stringify(track));
  send({ type: 'window-slot', peer: 'tech-1', slot: 0, window: 7 });
  send({ type: 'window' });
  const w = await inbound('tech-1', (s) => s.kind === 'video' && s.mid === mid && s.framesDecoded >= 5, 'window frames');
  console.log(`  window track ${mid}: ${w.framesDecoded} frames decoded`);
  send({ type: 'window', on: false });
});

step('loss lowers the target, recovery raises it', async () => {
  await sleep(3000);
  peer.take((m) => m.type === 'target-bitrate');
  send({ type: 'stats' });
  const before = Number((await peer.wait((m) => m.type === 'stats', 'stats')).target);
  assert(before > 0, 'a target before the loss');
  // A token bucket on the computer's way out drops what passes 300 kbit/s.
  inside('tc', 'qdisc', 'add', 'dev', 'vq-t-b', 'root', 'tbf', 'rate', '300kbit', 'burst', '8kb', 'latency', '30ms');
  let low;
  try {
    low = await peer.wait((m) => m.type === 'target-bitrate' && m.bitrate < before * 0.6, `a target under ${before * 0.6}`, 25000);
  } finally {
    inside('tc', 'qdisc', 'del', 'dev', 'vq-t-b', 'root');
  }
  const high = await peer.wait((m) => m.type === 'target-bitrate' && m.bitrate > low.bitrate * 1.5, `a target above ${low.bitrate * 1.5}`, 30000);
  console.log(`  target ${before} -> ${low.bitrate} under loss -> ${high.bitrate} after`);
});

step('address change restarts ICE and the picture goes on', async () => {
  await tech.wait((m) => m.type === 'pc-state' && m.state === 'connected' && m.viewer === 'tech-1', 'connected', 100).catch(() => {});
  const before = await inbound('tech-1', (s) => s.kind === 'video' && s.mid === '0', 'screen stats');
  peer.take((m) => m.type === 'connected' || m.type === 'disconnected' || (m.type === 'offer' && m.peer === 'tech-1'));
  // The computer's address moves from 10.77.1.1 to 10.77.1.3.
  inside('ip', 'addr', 'add', '10.77.1.3/24', 'dev', 'vq-t-b');
  inside('ip', 'addr', 'del', `${ours}/24`, 'dev', 'vq-t-b');
  try {
    execFileSync('nsenter', ['-t', String(proc.pid), '-n', 'ip', 'route', 'add', 'default', 'via', '10.77.1.2', 'dev', 'vq-t-b'], { stdio: 'ignore' });
  } catch { /* kept with the promoted address */ }
  send({ type: 'addresses', list: ['10.77.1.3'] });
  await peer.wait((m) => m.type === 'disconnected' && m.peer === 'tech-1', 'PeerDisconnected');
  // The engine carries every offer to the console, which answers each.
  const answering = setInterval(() => {
    for (const o of peer.take((m) => m.type === 'offer' && m.peer === 'tech-1'))
      viewer('tech-1', 'offer', o.sdp).then((sdp) => send({ type: 'answer', peer: 'tech-1', sdp })).catch(() => {});
  }, 20);
  await peer.wait((m) => m.type === 'connected' && m.peer === 'tech-1', 'PeerConnected again', 20000).catch(async (e) => {
    send({ type: 'stats' });
    console.log('  computer:', JSON.stringify(await peer.wait((m) => m.type === 'stats', 'stats')), 'page:', JSON.stringify(tech.log.slice(-8)));
    throw e;
  }).finally(() => clearInterval(answering));
  const after = await inbound('tech-1', (s) => s.kind === 'video' && s.mid === '0' && s.framesDecoded >= before.framesDecoded + 30, 'frames after the change');
  assert(await viewer('tech-1', 'state') === 'connected', 'the same connection');
  console.log(`  frames ${before.framesDecoded} -> ${after.framesDecoded} across the address change`);
});

step('a wrong commitment is refused', async () => {
  await addCommitted('tech-2', true);
  await answerNextOffer('tech-2');
  const closed = await peer.wait((m) => m.type === 'closed' && m.peer === 'tech-2', 'PeerClosed');
  assert(closed.reason === 'check commitment mismatch', 'reason ' + closed.reason);
  assert(!peer.items.some((m) => m.type === 'check-code' && m.peer === 'tech-2'), 'no code for tech-2');
});

step('RemovePeer closes the page\'s channels', async () => {
  send({ type: 'screen', peers: [], on: false });
  send({ type: 'audio', on: false });
  send({ type: 'remove', peer: 'tech-1' });
  const closed = await peer.wait((m) => m.type === 'closed' && m.peer === 'tech-1', 'PeerClosed');
  assert(closed.reason === 'removed', 'reason ' + closed.reason);
  await peer.wait((m) => m.type === 'files-gone' && m.peer === 'tech-1', 'PeerGone for the file thread');
  const seen = new Set();
  while (seen.size < 7) seen.add((await tech.wait((m) => m.type === 'channel-closed' && m.viewer === 'tech-1', 'channels closing', 15000)).label);
});

// VQ_TRANSPORT_STEPS (comma-separated names) runs the first step and the named ones only.
// Through a relay the picture, the sound and the channels are what matter.
const only = process.env.VQ_TRANSPORT_STEPS ? process.env.VQ_TRANSPORT_STEPS.split(',')
  : relayMode ? ['relayed path', 'channels and inboxes', 'screen and sound'] : null;
try {
  for (const [name, fn] of steps.filter(([n], i) => !only || i === 0 || only.includes(n))) {
    const started = Date.now();
    try {
      await fn();
      console.log(`ok transport/${name} (${Date.now() - started} ms)`);
    } catch (e) {
      failed++;
      console.log(`FAILED transport/${name}: ${e.stack || e}`);
      break;  // later steps build on earlier ones
    }
  }
} finally {
  clearInterval(forward);
  await browser.close();
  try { send({ type: 'quit' }); } catch {}
  await new Promise((r) => { proc.once('exit', r); setTimeout(r, 3000); });
  proc.kill('SIGKILL');
  if (turn) turn.kill('SIGKILL');
  if (turnFolder) rmSync(turnFolder, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
