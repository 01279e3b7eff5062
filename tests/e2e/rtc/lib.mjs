// Shared pieces of the stack's browser tests: the offering peer (a C++ program speaking JSON
// lines), Debian chromium driven by playwright-core, and waiting with bounded times.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import path from 'node:path';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));

export const CHROMIUM_ARGS = [
  '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
  '--disable-sync', '--no-first-run', '--allow-loopback-in-peer-connection',
  '--disable-features=WebRtcHideLocalIpsWithMdns', '--autoplay-policy=no-user-gesture-required',
];

// A queue of JSON messages with waiting for the first one that matches.
export class Inbox {
  constructor(name) { this.name = name; this.items = []; this.waiters = []; this.log = []; }
  push(msg) {
    this.log.push(msg);
    for (const w of this.waiters) if (!w.done && w.pred(msg)) { w.done = true; w.resolve(msg); return; }
    this.items.push(msg);
  }
  wait(pred, what, ms = 15000) {
    const i = this.items.findIndex(pred);
    if (i >= 0) return Promise.resolve(this.items.splice(i, 1)[0]);
    return new Promise((resolve, reject) => {
      const w = { pred, resolve, done: false };
      this.waiters.push(w);
      setTimeout(() => {
        if (!w.done) { w.done = true; reject(new Error(`${this.name}: timed out waiting for ${what}; last: ${JSON.stringify(this.log.slice(-5))}`)); }
      }, ms);
    });
  }
  drop(pred) { this.items = this.items.filter((m) => !pred(m)); }
  // Removes and returns the waiting messages that match.
  take(pred) { const out = this.items.filter(pred); this.drop(pred); return out; }
}

export async function startPeer(peerBinary, args = []) {
  const proc = spawn(peerBinary, ['10.77.0.1', ...args], { stdio: ['pipe', 'pipe', 'inherit'] });
  const inbox = new Inbox('peer');
  createInterface({ input: proc.stdout }).on('line', (line) => {
    try { inbox.push(JSON.parse(line)); } catch { /* not ours */ }
  });
  return {
    proc, inbox,
    send(msg) { proc.stdin.write(JSON.stringify(msg) + '\n'); },
    async stop() { try { proc.stdin.write('{"type":"quit"}\n'); } catch {} await new Promise((r) => { proc.once('exit', r); setTimeout(r, 2000); }); proc.kill('SIGKILL'); },
  };
}

export async function startBrowser() {
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS, timeout: 30000 });
  const page = await browser.newPage();
  const inbox = new Inbox('page');
  page.on('pageerror', (e) => console.error('page error:', e.message));
  await page.exposeFunction('report', (msg) => inbox.push(msg));
  await page.goto('file://' + path.join(here, 'page.html'));
  return { browser, page, inbox };
}

// Offer from the peer, answer from the page, candidates both ways (the page's as they come).
export async function negotiate(peer, page) {
  const offer = await peer.inbox.wait((m) => m.type === 'offer', 'offer');
  const answer = await page.page.evaluate((sdp) => window.rtc.answer(sdp), offer.sdp);
  peer.send({ type: 'answer', sdp: answer });
  page.inbox.log.length = 0;
  const forward = setInterval(() => {
    for (const c of page.inbox.items.filter((m) => m.type === 'candidate')) peer.send(c);
    page.inbox.drop((m) => m.type === 'candidate');
  }, 20);
  return { offer, answer, stopForwarding: () => clearInterval(forward) };
}

// Our peer and a page, negotiated; `body` runs with both, then the candidate forwarding stops and
// (unless told otherwise) our side must have reported no error. Both are closed at the end.
export async function withNegotiatedPair(peerBinary, body, { checkErrors = true } = {}) {
  const peer = await startPeer(peerBinary);
  const page = await startBrowser();
  try {
    const { offer, answer, stopForwarding } = await negotiate(peer, page);
    await body({ peer, page, offer, answer });
    stopForwarding();
    if (checkErrors) {
      const errors = peer.inbox.log.filter((m) => m.type === 'error');
      assert(errors.length === 0, 'no errors from our side: ' + JSON.stringify(errors));
    }
  } finally {
    await page.browser.close();
    await peer.stop();
  }
}

// The page's inbound stats of one kind ('video' or 'audio') once `pred` holds.
export async function waitForInbound(page, kind, pred, what, ms = 15000) {
  const until = Date.now() + ms;
  let last;
  while (Date.now() < until) {
    const stats = await page.page.evaluate(() => window.rtc.inboundVideo());
    last = stats.find((s) => s.kind === kind);
    if (last && pred(last)) return last;
    await new Promise((r) => setTimeout(r, 200));
  }
  throw new Error(`timed out waiting for ${what}; last stats ${JSON.stringify(last)}`);
}

export function fingerprintOf(sdp) {
  const m = /a=fingerprint:(\S+) (\S+)/.exec(sdp);
  return m ? { algorithm: m[1], value: m[2].toUpperCase() } : null;
}

export function assert(cond, text) {
  if (!cond) throw new Error('assertion failed: ' + text);
}

export async function withTimeout(promise, ms, what) {
  let t;
  const timeout = new Promise((_, reject) => { t = setTimeout(() => reject(new Error('timed out: ' + what)), ms); });
  try { return await Promise.race([promise, timeout]); } finally { clearTimeout(t); }
}
