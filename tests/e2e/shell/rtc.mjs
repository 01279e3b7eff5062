// A window of the desktop shell receives H.264 video from our own stack: the peer of
// the stack's browser tests offers, a page of vq-shell-testhost answers (as the
// console's viewer does inside the app) and decodes the stream. With --app, the host is
// the desktop app Velmarquin itself: its support window opens the "technician" window,
// and the receiving side is put into that window's console page.
//
//   rtc/netns.sh node --experimental-websocket shell/rtc.mjs [--app] <host> <vq-rtc-e2e-peer>
// Inside the private network namespace; DISPLAY must name an X server.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { startPeer } from '../rtc/lib.mjs';
import { freePort, listPages, PageSession, sleep, waitFor } from './cdp.mjs';

import { readFileSync } from 'node:fs';

const args = process.argv.slice(2);
const inApp = args[0] === '--app';
const [host, peerBinary] = inApp ? args.slice(1) : args;
if (!host || !peerBinary) throw new Error('usage: rtc.mjs [--app] <host> <vq-rtc-e2e-peer>');
const what = inApp ? 'the desktop app\'s technician window' : 'a shell window';

const debugPort = await freePort();

const flags = [process.env.QTWEBENGINE_CHROMIUM_FLAGS ?? '', '--allow-loopback-in-peer-connection',
  '--disable-features=WebRtcHideLocalIpsWithMdns', '--autoplay-policy=no-user-gesture-required'].join(' ');
const child = spawn(host, inApp ? [] : ['rtc'], {
  env: { ...process.env, QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${debugPort}`, QTWEBENGINE_CHROMIUM_FLAGS: flags },
  stdio: ['pipe', 'ignore', 'inherit'],
});

// The app's console page: its support window asks for it, then the receiving side of the
// test page goes into it with a video element to show the stream in.
async function technicianPage() {
  // The app's first window can take a while on a busy machine: its web engine starts first.
  const find = (path) => waitFor(`a page at ${path}`, async () => {
    try { return (await listPages(debugPort)).find((t) => new URL(t.url).pathname === path); } catch { return null; }
  }, 45000);
  const main = await PageSession.open((await find('/index.html')).webSocketDebuggerUrl);
  await waitFor('the support window', () => main.eval(`typeof window.vqShell === 'object'`));
  await main.eval(`window.vqShell.invoke('give_help', {})`);
  main.close();
  const consolePage = await PageSession.open((await find('/console/index.html')).webSocketDebuggerUrl);
  const receiver = readFileSync(new URL('../../../components/vq-shell/testhost/pages/rtc.js', import.meta.url), 'utf8');
  // The window's first, empty document may still be there: wait for the console's own.
  await waitFor('the console page', () => consolePage.eval(`document.readyState === 'complete' && !!document.body &&
    location.pathname === '/console/index.html'`).catch(() => false));
  await consolePage.eval(`(() => { const v = document.createElement('video'); v.id = 'screen';
    v.autoplay = v.muted = v.playsInline = true; v.style.width = '100%'; document.body.append(v); })();
    ${receiver}; true`);
  return consolePage;
}
const peer = await startPeer(peerBinary);
let page;
let ok = false;
try {
  if (inApp) {
    page = await technicianPage();
  } else {
    const target = await waitFor('the viewer window', async () => {
      try { return (await listPages(debugPort)).find((t) => t.url.includes('w=viewer')); } catch { return null; }
    });
    page = await PageSession.open(target.webSocketDebuggerUrl);
  }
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
  console.log(`ok   ${what} decodes H.264 from our stack (${v.framesDecoded} frames, ${v.frameWidth}x${v.frameHeight})`);
  if (process.env.VQ_SHELL_SCREENSHOT) {
    const shot = spawn('import', ['-window', 'root', process.env.VQ_SHELL_SCREENSHOT], { stdio: 'inherit' });
    await once(shot, 'exit');
  }
  ok = true;
} catch (e) {
  console.log(`FAIL ${what} decodes H.264 from our stack\n     ${e.stack ?? e}`);
} finally {
  page?.close();
  await peer.stop();
  if (inApp) child.kill('SIGTERM'); else child.stdin.write('exit 0\n');
  await Promise.race([once(child, 'exit'), sleep(10000).then(() => child.kill('SIGKILL'))]);
}
process.exit(ok ? 0 : 1);
