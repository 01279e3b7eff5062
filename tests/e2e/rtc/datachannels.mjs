// ICE, DTLS and data channels between our offering peer and chromium as the answering peer.
import { withNegotiatedPair, fingerprintOf, assert } from './lib.mjs';

export async function run(peerBinary) {
  await withNegotiatedPair(peerBinary, async ({ peer, page, offer, answer }) => {
    const connected = await peer.inbox.wait((m) => m.type === 'connected', 'DTLS connected');
    await page.inbox.wait((m) => m.type === 'pc-state' && m.state === 'connected', 'page connected');

    // Both sides see the same fingerprints, and they match the SDP.
    const certs = await page.page.evaluate(() => window.rtc.certificates());
    const offered = fingerprintOf(offer.sdp), answered = fingerprintOf(answer);
    assert(offered.algorithm === 'sha-256', 'offer uses sha-256');
    assert(connected.local_fp === offered.value, 'our local fingerprint is the offered one');
    assert(connected.remote_fp === answered.value, 'our view of the page certificate matches the answer');
    assert(certs.remote.toUpperCase() === offered.value, 'page sees our offered certificate');
    assert(certs.local.toUpperCase() === answered.value, 'page certificate is the answered one');
    console.log('  fingerprints match on both sides');

    // The seven channels open with their properties.
    const want = {
      pointer: { ordered: false, maxRetransmits: 0 }, input: { ordered: true, maxRetransmits: null },
      control: { ordered: true, maxRetransmits: null }, clipboard: { ordered: true, maxRetransmits: null },
      files: { ordered: true, maxRetransmits: null }, previews: { ordered: false, maxRetransmits: 0 },
      cursor: { ordered: true, maxRetransmits: null },
    };
    for (const [label, props] of Object.entries(want)) {
      const ch = await page.inbox.wait((m) => m.type === 'channel' && m.label === label, `channel ${label} on the page`);
      assert(ch.ordered === props.ordered, `${label} ordered=${props.ordered}`);
      assert(ch.maxRetransmits === props.maxRetransmits, `${label} maxRetransmits=${props.maxRetransmits} (got ${ch.maxRetransmits})`);
      assert(ch.id % 2 === 1, `${label} has an odd stream id (DTLS server)`);
      await peer.inbox.wait((m) => m.type === 'open' && m.label === label, `channel ${label} open on our side`);
    }
    console.log('  seven channels open with their ordering and retransmission limits');

    // Messages of 1 byte, 16 KiB and 64 KiB both ways, binary and text.
    for (const size of [1, 16384, 65536]) {
      await page.page.evaluate(([l, n]) => window.rtc.send(l, n), ['files', size]);
      const got = await peer.inbox.wait((m) => m.type === 'message' && m.label === 'files' && m.size === size, `${size} bytes to us`);
      assert(got.binary && got.intact, `${size}-byte message to us intact`);
      peer.send({ type: 'send', label: 'control', size });
      const back = await page.inbox.wait((m) => m.type === 'message' && m.label === 'control' && m.size === size, `${size} bytes to the page`);
      assert(back.binary && back.intact, `${size}-byte message to the page intact`);
    }
    peer.send({ type: 'send', label: 'cursor', size: 0 });
    const empty = await page.inbox.wait((m) => m.type === 'message' && m.label === 'cursor', 'empty message');
    assert(empty.size === 0 && empty.binary, 'empty binary message arrives empty');
    peer.send({ type: 'send', label: 'cursor', size: 5, binary: false });
    const text = await page.inbox.wait((m) => m.type === 'message' && m.label === 'cursor', 'text message');
    assert(!text.binary && text.size === 5, 'text message arrives as text');
    console.log('  1 B, 16 KiB and 64 KiB messages pass both ways intact; empty and text messages keep their kind');

    // Closing is seen by the other side, in both directions.
    peer.send({ type: 'close', label: 'clipboard' });
    await page.inbox.wait((m) => m.type === 'channel-closed' && m.label === 'clipboard', 'page sees our close');
    await peer.inbox.wait((m) => m.type === 'closed' && m.label === 'clipboard', 'our close completes');
    await page.page.evaluate(() => window.rtc.close('input'));
    await peer.inbox.wait((m) => m.type === 'closed' && m.label === 'input', 'we see the page close');
    // The other channels still work.
    peer.send({ type: 'send', label: 'control', size: 100 });
    await page.inbox.wait((m) => m.type === 'message' && m.label === 'control' && m.size === 100, 'control after closes');
    console.log('  channel closes are seen on both sides; other channels keep working');
  });
}
