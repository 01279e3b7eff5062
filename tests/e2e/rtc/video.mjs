// An H.264 stream from our stack (libx264, constrained baseline, Annex-B) decoded by chromium.
import { startPeer, startBrowser, negotiate, assert } from './lib.mjs';

export async function waitForVideo(page, pred, what, ms = 15000) {
  const until = Date.now() + ms;
  let last;
  while (Date.now() < until) {
    const stats = await page.page.evaluate(() => window.rtc.inboundVideo());
    last = stats.find((s) => s.kind === 'video');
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
    const track = await page.inbox.wait((m) => m.type === 'track' && m.kind === 'video', 'video track');
    assert(track.streams.includes('screen'), 'the video track belongs to the stream "screen"');
    peer.send({ type: 'video', width: 640, height: 360 });
    const v = await waitForVideo(page, (s) => s.framesDecoded >= 30, '30 decoded frames');
    assert(v.codec === 'video/H264', 'codec H264, got ' + v.codec);
    assert(v.frameWidth === 640 && v.frameHeight === 360, `frame size 640x360, got ${v.frameWidth}x${v.frameHeight}`);
    assert(v.mid === '0', 'the screen media');
    console.log(`  ${v.framesDecoded} H.264 frames decoded at ${v.frameWidth}x${v.frameHeight}`);
    stopForwarding();
    const errors = peer.inbox.log.filter((m) => m.type === 'error');
    assert(errors.length === 0, 'no errors from our side: ' + JSON.stringify(errors));
  } finally {
    await page.browser.close();
    await peer.stop();
  }
}
