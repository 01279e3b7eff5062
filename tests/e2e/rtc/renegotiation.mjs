// Renegotiation adds a second video track ("window-0") without dropping the first, and an ICE
// restart keeps media flowing.
import { withNegotiatedPair, assert } from './lib.mjs';

async function videoStats(page) {
  const stats = await page.page.evaluate(() => window.rtc.inboundVideo());
  return stats.filter((s) => s.kind === 'video');
}

async function waitFor(page, pred, what, ms = 15000) {
  const until = Date.now() + ms;
  let last;
  while (Date.now() < until) {
    last = await videoStats(page);
    if (pred(last)) return last;
    await new Promise((r) => setTimeout(r, 200));
  }
  throw new Error(`timed out waiting for ${what}; last stats ${JSON.stringify(last)}`);
}

const decoded = (stats, mid) => (stats.find((s) => s.mid === mid) || {}).framesDecoded || 0;

export async function run(peerBinary) {
  await withNegotiatedPair(peerBinary, async ({ peer, page, offer: first }) => {
    await peer.inbox.wait((m) => m.type === 'connected', 'connected');
    peer.send({ type: 'video', width: 640, height: 360 });
    await waitFor(page, (s) => decoded(s, '0') >= 20, 'screen frames');

    // Renegotiation: a window track.
    peer.send({ type: 'add-window' });
    const second = await peer.inbox.wait((m) => m.type === 'offer', 'renegotiation offer');
    assert(second.mid === '3', 'the window media gets mid 3');
    const fp = (sdp) => /a=fingerprint:(\S+ \S+)/.exec(sdp)[1];
    const ufrag = (sdp) => /a=ice-ufrag:(\S+)/.exec(sdp)[1];
    assert(fp(second.sdp) === fp(first.sdp), 'same certificate');
    assert(ufrag(second.sdp) === ufrag(first.sdp), 'same ICE credentials');
    const answer = await page.page.evaluate((sdp) => window.rtc.answer(sdp), second.sdp);
    peer.send({ type: 'answer', sdp: answer });
    const track = await page.inbox.wait((m) => m.type === 'track' && m.streams.includes('window-0'), 'window-0 track');
    assert(track.mid === '3', 'window track on mid 3');
    peer.send({ type: 'video-mids', mids: ['0', '3'] });
    const before = await videoStats(page);
    const both = await waitFor(page, (s) => decoded(s, '3') >= 20 && decoded(s, '0') >= decoded(before, '0') + 20, 'both tracks decoding');
    console.log(`  renegotiation: window-0 decodes (${decoded(both, '3')} frames) while the screen goes on (${decoded(both, '0')})`);

    // ICE restart.
    peer.inbox.drop((m) => m.type === 'ice');
    peer.send({ type: 'restart' });
    const third = await peer.inbox.wait((m) => m.type === 'offer', 'restart offer');
    assert(ufrag(third.sdp) !== ufrag(first.sdp), 'new ICE credentials');
    const restartAnswer = await page.page.evaluate((sdp) => window.rtc.answer(sdp), third.sdp);
    peer.send({ type: 'answer', sdp: restartAnswer });
    await peer.inbox.wait((m) => m.type === 'ice' && m.state === 1, 'ICE checking again');
    await peer.inbox.wait((m) => m.type === 'ice' && m.state === 2, 'ICE connected again');
    const atRestart = await videoStats(page);
    const after = await waitFor(page, (s) => decoded(s, '0') >= decoded(atRestart, '0') + 30 && decoded(s, '3') >= decoded(atRestart, '3') + 30, 'media after the restart');
    console.log(`  ICE restart: new credentials, checks again, media flows (${decoded(after, '0')} / ${decoded(after, '3')} frames)`);

    // A restart that drops our candidates: the offer has none, and they are announced again
    // after the answer.
    peer.inbox.drop((m) => m.type === 'ice');
    peer.send({ type: 'restart', discard: true });
    const fourth = await peer.inbox.wait((m) => m.type === 'offer', 'second restart offer');
    assert(!fourth.sdp.includes('a=candidate:'), 'no candidates in the offer');
    const fourthAnswer = await page.page.evaluate((sdp) => window.rtc.answer(sdp), fourth.sdp);
    peer.send({ type: 'answer', sdp: fourthAnswer });
    const again = await peer.inbox.wait((m) => m.type === 'local-candidate', 'candidate announced again');
    await page.page.evaluate((c) => window.rtc.addCandidate(c), again.candidate);
    await peer.inbox.wait((m) => m.type === 'ice' && m.state === 2, 'ICE connected after the second restart');
    const atSecond = await videoStats(page);
    await waitFor(page, (s) => decoded(s, '0') >= decoded(atSecond, '0') + 30, 'media after the second restart');
    console.log('  restart without candidates: re-announced after the answer, media flows');
  });
}
