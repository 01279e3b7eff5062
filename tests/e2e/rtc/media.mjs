// The other media: AV1 video and Opus sound decoded by chromium.
import { startPeer, startBrowser, negotiate, assert } from './lib.mjs';
import { waitForVideo } from './video.mjs';

async function waitForAudio(page, pred, what, ms = 15000) {
  const until = Date.now() + ms;
  let last;
  while (Date.now() < until) {
    const stats = await page.page.evaluate(() => window.rtc.inboundVideo());
    last = stats.find((s) => s.kind === 'audio');
    if (last && pred(last)) return last;
    await new Promise((r) => setTimeout(r, 200));
  }
  throw new Error(`timed out waiting for ${what}; last stats ${JSON.stringify(last)}`);
}

export async function run(peerBinary) {
  const peer = await startPeer(peerBinary);
  const page = await startBrowser();
  try {
    const { stopForwarding } = await negotiate(peer, page);
    await peer.inbox.wait((m) => m.type === 'connected', 'connected');
    const track = await page.inbox.wait((m) => m.type === 'track' && m.kind === 'audio', 'audio track');
    assert(track.streams.includes('sound'), 'the audio track belongs to the stream "sound"');
    peer.send({ type: 'video', codec: 'av1', width: 640, height: 360 });
    peer.send({ type: 'audio' });
    const v = await waitForVideo(page, (s) => s.framesDecoded >= 30, '30 decoded AV1 frames', 20000);
    assert(v.codec === 'video/AV1', 'codec AV1, got ' + v.codec);
    assert(v.frameWidth === 640 && v.frameHeight === 360, `frame size 640x360, got ${v.frameWidth}x${v.frameHeight}`);
    const a = await waitForAudio(page, (s) => s.packetsReceived >= 50 && s.totalSamplesReceived > 0, 'Opus packets');
    assert(a.codec === 'audio/opus', 'codec opus, got ' + a.codec);
    console.log(`  ${v.framesDecoded} AV1 frames at ${v.frameWidth}x${v.frameHeight}; ${a.packetsReceived} Opus packets, ${a.totalSamplesReceived} samples`);
    stopForwarding();
    const errors = peer.inbox.log.filter((m) => m.type === 'error');
    assert(errors.length === 0, 'no errors from our side: ' + JSON.stringify(errors));
  } finally {
    await page.browser.close();
    await peer.stop();
  }
}
