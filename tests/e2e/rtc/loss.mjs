// Loss between the two peers (a drop filter and a rate policer on our outgoing RTP):
// NACKs answered by RTX, a picture that recovers, PLI reported as a key-frame request, and a
// bandwidth estimate that falls under a rate cap and recovers once it is lifted.
import { withNegotiatedPair, assert } from './lib.mjs';
import { waitForVideo } from './video.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function run(peerBinary) {
  await withNegotiatedPair(peerBinary, async ({ peer, page }) => {
    await peer.inbox.wait((m) => m.type === 'connected', 'connected');
    peer.send({ type: 'video', width: 640, height: 360 });
    await waitForVideo(page, (s) => s.framesDecoded >= 20, '20 decoded frames');

    // 5 % random loss: the browser NACKs, we resend with RTX, frames keep being decoded.
    peer.send({ type: 'drop', percent: 5 });
    const before = await waitForVideo(page, () => true, 'stats');
    await sleep(3000);
    const during = await waitForVideo(page, (s) => s.nackCount > 0, 'NACKs from the browser');
    peer.send({ type: 'drop', percent: 0 });
    peer.send({ type: 'stats', mid: '0' });
    const ours = await peer.inbox.wait((m) => m.type === 'stats', 'our send statistics');
    assert(ours.resent > 0, 'retransmitted bytes counted: ' + JSON.stringify(ours));
    const after = await waitForVideo(page, (s) => s.framesDecoded >= during.framesDecoded + 30, 'picture goes on after loss');
    assert(during.framesDecoded - before.framesDecoded >= 30, `frames decoded under 5 % loss: ${during.framesDecoded - before.framesDecoded} in 3 s`);
    console.log(`  5 % loss: ${during.nackCount} NACKs, ${ours.resent} bytes resent with RTX, ${after.framesDecoded} frames decoded`);

    // A blackout that retransmission cannot repair (retransmissions are lost too): a key frame is
    // asked for, by the browser (PLI or FIR) or by our side once the feedback shows its repairs
    // lost, and the picture recovers with it.
    peer.inbox.drop((m) => m.type === 'keyframe-request');
    peer.send({ type: 'drop', percent: 100, rtx: true });
    await sleep(1000);
    peer.send({ type: 'drop', percent: 0, rtx: true });
    const request = await peer.inbox.wait((m) => m.type === 'keyframe-request', 'key-frame request after the blackout', 15000);
    assert(request.mid === '0', 'the request names the screen media');
    peer.send({ type: 'drop', percent: 0 });
    const recovered = await waitForVideo(page, (s) => s.framesDecoded >= after.framesDecoded + 30 && s.keyFramesDecoded > after.keyFramesDecoded, 'picture recovers after the key frame');
    console.log(`  blackout: key-frame request (browser's PLI/FIR ${recovered.pliCount}/${recovered.firCount}), ${recovered.keyFramesDecoded - after.keyFramesDecoded} key frame(s) decoded; picture recovered`);

    // Rate cap of 400 kbit/s under a 1.5 Mbit/s stream: the estimate falls under the cap, then recovers.
    const initial = (await peer.inbox.wait((m) => m.type === 'bwe', 'an estimate')).bitrate;
    peer.send({ type: 'cap', kbps: 400 });
    const low = await peer.inbox.wait((m) => m.type === 'bwe' && m.bitrate < 400000, 'estimate under the 400 kbit/s cap', 15000);
    peer.send({ type: 'cap', kbps: 0 });
    const high = await peer.inbox.wait((m) => m.type === 'bwe' && m.bitrate >= 800000, 'estimate back above 800 kbit/s', 20000);
    console.log(`  estimate ${initial} -> ${low.bitrate} under the cap -> ${high.bitrate} after it`);
  }, { checkErrors: false });
}
