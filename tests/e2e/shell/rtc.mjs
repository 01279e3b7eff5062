// A window of the desktop shell receives H.264 video from our own stack: the peer of
// the stack's browser tests offers, a page of vq-shell-testhost answers (as the
// console's viewer does inside the app) and decodes the stream.
//
//   rtc/netns.sh node --experimental-websocket shell/rtc.mjs <vq-shell-testhost> <vq-rtc-e2e-peer>
// Inside the private network namespace; DISPLAY must name an X server.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { startPeer } from '../rtc/lib.mjs';
import { freePort, listPages, PageSession, sleep, waitFor } from './cdp.mjs';

const [host, peerBinary] = process.argv.slice(2);
if (!host || !peerBinary) throw new Error('usage: rtc.mjs <vq-shell-testhost> <vq-rtc-e2e-peer>');

const debugPort = await freePort();

const flags = [process.env.QTWEBENGINE_CHROMIUM_FLAGS ?? '', '--allow-loopback-in-peer-connection',
  '--disable-features=WebRtcHideLocalIpsWithMdns', '--autoplay-policy=no-user-gesture-required'].join(' ');
const child = spawn(host, ['rtc'], {
  env: { ...process.env, QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${debugPort}`, QTWEBENGINE_CHROMIUM_FLAGS: flags },
  stdio: ['pipe', 'ignore', 'inherit'],
});
const peer = await startPeer(peerBinary);
let page;
let ok = false;
try {
  const target = await waitFor('the viewer window', async () => {
    try { return (await listPages(debugPort)).find((t) => t.url.includes('w=viewer')); } catch { return null; }
  });
  page = await PageSession.open(target.webSocketDebuggerUrl);
  await waitFor('the viewer page', () => page.eval(`typeof window.rtc === 'object'`));

  const offer = await peer.inbox.wait((m) => m.type === 'offer', 'offer');
  const answer = await page.eval(`window.rtc.answer(${JSON.stringify(offer.sdp)})`);
  peer.send({ type: 'answer', sdp: answer });
  const forward = setInterval(async () => {
    try {
      for (const candidate of await page.eval('window.rtc.takeCandidates()')) peer.send({ type: 'candidate', candidate });
    } catch { /* page going away */ }
  }, 50);
  await peer.inbox.wait((m) => m.type === 'connected', 'connected', 20000);
  peer.send({ type: 'video', width: 640, height: 360 });
  const v = await waitFor('30 decoded frames', async () => {
    const stats = await page.eval('window.rtc.inboundVideo()');
    return stats && stats.framesDecoded >= 30 ? stats : null;
  });
  clearInterval(forward);
  assert.equal(v.codec, 'video/H264');
  assert.equal(v.frameWidth, 640);
  assert.equal(v.frameHeight, 360);
  // The page's video element shows the stream.
  const shown = await waitFor('the video element to play', () => page.eval(`(() => {
    const v = document.getElementById('screen');
    return v.readyState >= 2 && v.videoWidth > 0 ? { width: v.videoWidth, height: v.videoHeight } : null; })()`),
    10000).catch(async (e) => { throw new Error(`${e.message}: ${JSON.stringify(await page.eval(`(() => {
      const v = document.getElementById('screen'); return { readyState: v.readyState, paused: v.paused,
      src: !!v.srcObject, error: v.error && v.error.message }; })()`))}`); });
  assert.deepEqual(shown, { width: 640, height: 360 });
  console.log(`ok   a shell window decodes H.264 from our stack (${v.framesDecoded} frames, ${v.frameWidth}x${v.frameHeight})`);
  if (process.env.VQ_SHELL_SCREENSHOT) {
    const shot = spawn('import', ['-window', 'root', process.env.VQ_SHELL_SCREENSHOT], { stdio: 'inherit' });
    await once(shot, 'exit');
  }
  ok = true;
} catch (e) {
  console.log(`FAIL a shell window decodes H.264 from our stack\n     ${e.stack ?? e}`);
} finally {
  page?.close();
  await peer.stop();
  child.stdin.write('exit 0\n');
  await Promise.race([once(child, 'exit'), sleep(10000).then(() => child.kill('SIGKILL'))]);
}
process.exit(ok ? 0 : 1);
