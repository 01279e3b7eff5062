// The other media: AV1 video and Opus sound decoded by chromium.
import { withNegotiatedPair, waitForInbound, assert } from './lib.mjs';
import { waitForVideo } from './video.mjs';

export async function run(peerBinary) {
  await withNegotiatedPair(peerBinary, async ({ peer, page }) => {
    await peer.inbox.wait((m) => m.type === 'connected', 'connected');
    const track = await page.inbox.wait((m) => m.type === 'track' && m.kind === 'audio', 'audio track');
    assert(track.streams.includes('sound'), 'the audio track belongs to the stream "sound"');
    peer.send({ type: 'video', codec: 'av1', width: 640, height: 360 });
    peer.send({ type: 'audio' });
    const v = await waitForVideo(page, (s) => s.framesDecoded >= 30, '30 decoded AV1 frames', 20000);
    assert(v.codec === 'video/AV1', 'codec AV1, got ' + v.codec);
    assert(v.frameWidth === 640 && v.frameHeight === 360, `frame size 640x360, got ${v.frameWidth}x${v.frameHeight}`);
    const a = await waitForInbound(page, 'audio', (s) => s.packetsReceived >= 50 && s.totalSamplesReceived > 0, 'Opus packets');
    assert(a.codec === 'audio/opus', 'codec opus, got ' + a.codec);
    console.log(`  ${v.framesDecoded} AV1 frames at ${v.frameWidth}x${v.frameHeight}; ${a.packetsReceived} Opus packets, ${a.totalSamplesReceived} samples`);
  });
}
