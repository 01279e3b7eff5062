// The latency bench's anchor: a GStreamer webrtcbin sender (gst_sender.py) of the same virtual
// display, watched by a chromium page of the same browser with the same frame watcher. The page is
// the session test page with its viewer left unstarted: a plain RTCPeerConnection plays the
// sender's track in its video element (#screen, the same size and place as on a technician's page).
// Signalling is direct: the sender's JSON lines on its standard input and output, the page's
// through page.evaluate and its exposed report function.
import { execFileSync, spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { createInterface } from 'node:readline';
import path from 'node:path';
import { Inbox, openViewer } from '../../tests/e2e/session/lib.mjs';
import { installFrameWatch, zeroJitterBuffer } from './frame_watch.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

// Debian's GStreamer packages the sender needs (gstreamer.apt), installed when missing. The bench
// runs inside a network namespace without a way out (rtc/netns.sh), so apt-get runs in the
// namespace of the process that started it (netns.sh execs into the bench, so that is the parent).
export function ensureGstreamer() {
  const wanted = readFileSync(path.join(here, 'gstreamer.apt'), 'utf8').split('\n').map((l) => l.trim()).filter((l) => l && !l.startsWith('#'));
  const missing = wanted.filter((p) => {
    try {
      return !execFileSync('dpkg-query', ['-W', '-f=${Status}', p], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).includes('install ok installed');
    } catch {
      return true;
    }
  });
  if (!missing.length) return;
  console.error(`installing ${missing.join(' ')}`);
  const apt = ['apt-get', 'install', '-y', '--no-install-recommends', ...missing];
  const [cmd, ...rest] = process.env.VQ_IN_NETNS === '1' ? ['nsenter', `--net=/proc/${process.ppid}/ns/net`, ...apt] : apt;
  try {
    execFileSync(cmd, rest, { stdio: ['ignore', 2, 2], env: { ...process.env, DEBIAN_FRONTEND: 'noninteractive' } });
  } catch (e) {
    throw new Error(`cannot install ${missing.join(' ')} (${e.message}); install them with apt-get and run again`);
  }
}

// In the page: the receiving side. Its candidates go to window.anchorCandidate, its first frame
// to window.report. (The Chromium anchor's page is the same.)
export function installAnchorPeer() {
  const pc = new RTCPeerConnection();
  window.anchorPeer = pc;
  pc.addEventListener('icecandidate', (e) => {
    if (e.candidate && e.candidate.candidate) window.anchorCandidate({ mline: e.candidate.sdpMLineIndex, candidate: e.candidate.candidate });
  });
  pc.addEventListener('track', (e) => {
    const video = document.querySelector('#screen');
    video.srcObject = e.streams[0] || new MediaStream([e.track]);
    video.play().catch(() => {});
    video.requestVideoFrameCallback(() => window.report({ type: 'frame' }));
  });
  window.anchorOffer = async (sdp) => {
    await pc.setRemoteDescription({ type: 'offer', sdp });
    await pc.setLocalDescription(await pc.createAnswer());
    return pc.localDescription.sdp;
  };
}

// The sender on `display` and its page, ready once the first frame showed; `viewer` is shaped as
// openBenchTechnician's (page, inbox, close) without the older canvas watcher.
// `launcher` stands for /usr/bin/python3 (a wrapper that puts it into a cgroup of its own, shaped_link.mjs);
// `nack` has it answer NACKs with retransmissions.
export async function openGstAnchor(stack, display, { fps = 60, bitrate = 2000, threads = 4, launcher = null, nack = false } = {}) {
  const viewer = await openViewer(stack.browser, stack.host, 'GStreamer anchor');
  stack.pages.push(viewer);
  // Debian's python3, whose modules the GStreamer packages are.
  const senderArgs = [path.join(here, 'gst_sender.py'), display, '--fps', String(fps), '--bitrate', String(bitrate), '--threads', String(threads), ...(nack ? ['--nack'] : [])];
  const sender = spawn(launcher || '/usr/bin/python3', senderArgs, { stdio: ['pipe', 'pipe', 'pipe'] });
  const send = (m) => { if (sender.exitCode === null) sender.stdin.write(JSON.stringify(m) + '\n'); };
  await viewer.page.exposeFunction('anchorCandidate', (c) => send({ type: 'candidate', ...c }));
  await viewer.page.evaluate(zeroJitterBuffer);
  await viewer.page.evaluate(installAnchorPeer);
  // The sender's candidates go to the page once the page has its offer.
  let offered;
  const pageHasOffer = new Promise((r) => { offered = r; });
  const out = new Inbox('GStreamer sender');
  const tail = [];
  createInterface({ input: sender.stdout }).on('line', (l) => {
    let m;
    try { m = JSON.parse(l); } catch { tail.push(l); return; }
    if (m.type === 'candidate') {
      pageHasOffer.then(() => viewer.page.evaluate((c) => window.anchorPeer.addIceCandidate({ candidate: c.candidate, sdpMLineIndex: c.mline }), m)).catch(() => {});
    } else {
      out.push(m);
    }
  });
  createInterface({ input: sender.stderr }).on('line', (l) => { tail.push(l); if (tail.length > 40) tail.shift(); });
  sender.once('exit', (code, signal) => out.push({ type: 'exit', code, signal }));
  stack.parts.push(['GStreamer sender', { stop: async () => {
    if (sender.exitCode !== null || sender.signalCode !== null) return;
    const gone = new Promise((r) => sender.once('exit', r));
    sender.stdin.end();
    const t = setTimeout(() => sender.kill('SIGKILL'), 3000);
    await gone;
    clearTimeout(t);
  } }]);
  try {
    const offer = await out.wait((m) => ['offer', 'error', 'exit'].includes(m.type), 'the offer', 15000);
    if (offer.type !== 'offer') throw new Error(`no offer: ${JSON.stringify(offer)}`);
    const answer = await viewer.page.evaluate((sdp) => window.anchorOffer(sdp), offer.sdp);
    offered();
    send({ type: 'answer', sdp: answer });
    await viewer.inbox.wait((m) => m.type === 'frame', 'the first frame from GStreamer', 20000);
  } catch (e) {
    throw new Error(`${e.message}\n--- GStreamer sender ---\n${tail.join('\n')}`);
  }
  await viewer.page.evaluate(installFrameWatch, { selector: '#screen', reporter: 'report' });
  return { ...viewer, sender };
}
