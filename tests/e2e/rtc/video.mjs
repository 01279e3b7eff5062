// An H.264 stream from our stack (libx264, constrained baseline, Annex-B) decoded by chromium.
import { withNegotiatedPair, waitForInbound, assert } from './lib.mjs';

export const waitForVideo = (page, pred, what, ms) => waitForInbound(page, 'video', pred, what, ms);

export async function run(peerBinary) {
  await withNegotiatedPair(peerBinary, async ({ peer, page }) => {
    await peer.inbox.wait((m) => m.type === 'connected', 'connected');
    const track = await page.inbox.wait((m) => m.type === 'track' && m.kind === 'video', 'video track');
    assert(track.streams.includes('screen'), 'the video track belongs to the stream "screen"');
    peer.send({ type: 'video', width: 640, height: 360 });
    const v = await waitForVideo(page, (s) => s.framesDecoded >= 30, '30 decoded frames');
    assert(v.codec === 'video/H264', 'codec H264, got ' + v.codec);
    assert(v.frameWidth === 640 && v.frameHeight === 360, `frame size 640x360, got ${v.frameWidth}x${v.frameHeight}`);
    assert(v.mid === '0', 'the screen media');
    console.log(`  ${v.framesDecoded} H.264 frames decoded at ${v.frameWidth}x${v.frameHeight}`);
  });
}
