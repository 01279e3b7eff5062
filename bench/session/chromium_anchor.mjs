// The second anchor of the shaped-link bench: what a person would use instead, Chromium sharing its
// own screen. A headful chromium on the bench's display captures the entire screen with
// getDisplayMedia (chosen by --auto-select-desktop-capture-source; with
// --use-fake-ui-for-media-stream the capture fails, "Could not start video source") and sends it
// to a page of the bench's browser, the same receiving page as the GStreamer anchor's, with the
// same frame watcher. Signalling is direct, through the two pages.
import { createRequire } from 'node:module';
import { CHROMIUM_ARGS } from '../../tests/e2e/rtc/lib.mjs';
import { openViewer } from '../../tests/e2e/session/lib.mjs';
import { installFrameWatch, zeroJitterBuffer } from './frame_watch.mjs';
import { installAnchorPeer } from './gst_anchor.mjs';

// playwright-core is installed with the browser tests (tests/e2e).
const { chromium } = createRequire(new URL('../../tests/e2e/package.json', import.meta.url))('playwright-core');

// In the sending page: capture the screen and offer it. Candidates go to window.senderCandidate.
async function startScreenSender({ fps }) {
  const stream = await navigator.mediaDevices.getDisplayMedia({ video: { frameRate: fps }, audio: false });
  const pc = new RTCPeerConnection();
  window.senderPeer = pc;
  pc.addEventListener('icecandidate', (e) => {
    if (e.candidate && e.candidate.candidate) window.senderCandidate({ mline: e.candidate.sdpMLineIndex, candidate: e.candidate.candidate });
  });
  const [track] = stream.getVideoTracks();
  // A screen: sharpness before smoothness, as a person sharing a screen would have it.
  track.contentHint = 'detail';
  pc.addTrack(track, stream);
  await pc.setLocalDescription(await pc.createOffer());
  const settings = track.getSettings();
  return { sdp: pc.localDescription.sdp, width: settings.width, height: settings.height };
}

// launcher: the chromium binary or a wrapper standing for it (its cgroup, shaped_link.mjs).
export async function openChromiumAnchor(stack, display, { fps = 60, launcher = '/usr/bin/chromium' } = {}) {
  const sender = await chromium.launch({
    executablePath: launcher,
    headless: false,
    args: [...CHROMIUM_ARGS, '--auto-select-desktop-capture-source=Entire screen', '--window-position=1500,0', '--window-size=400,300'],
    env: { ...process.env, DISPLAY: display },
    timeout: 30000,
  });
  stack.parts.push(['Chromium sender', { stop: () => sender.close() }]);
  const senderPage = await sender.newPage();
  await senderPage.goto(stack.host.url);
  const viewer = await openViewer(stack.browser, stack.host, 'Chromium anchor');
  stack.pages.push(viewer);
  await viewer.page.exposeFunction('anchorCandidate', (c) => senderPage.evaluate((x) => window.senderPeer.addIceCandidate({ candidate: x.candidate, sdpMLineIndex: x.mline }), c).catch(() => {}));
  let answered;
  const hasAnswer = new Promise((r) => { answered = r; });
  await senderPage.exposeFunction('senderCandidate', (c) => hasAnswer.then(() => viewer.page.evaluate((x) => window.anchorPeer.addIceCandidate({ candidate: x.candidate, sdpMLineIndex: x.mline }), c)).catch(() => {}));
  await viewer.page.evaluate(zeroJitterBuffer);
  await viewer.page.evaluate(installAnchorPeer);
  const offer = await senderPage.evaluate(startScreenSender, { fps });
  const answer = await viewer.page.evaluate((sdp) => window.anchorOffer(sdp), offer.sdp);
  await senderPage.evaluate((sdp) => window.senderPeer.setRemoteDescription({ type: 'answer', sdp }), answer);
  answered();
  await viewer.inbox.wait((m) => m.type === 'frame', 'the first frame from Chromium', 20000);
  await viewer.page.evaluate(installFrameWatch, { selector: '#screen', reporter: 'report' });
  return { ...viewer, sender, senderPage, captured: `${offer.width}x${offer.height}` };
}
