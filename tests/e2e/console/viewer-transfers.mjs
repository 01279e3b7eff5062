// The console's session viewer exchanging clipboard, files and chat with the sharing program
// (vq-share) end to end: a technician signed in to the built console in headless chromium opens
// a session the fake organization server made for vq-share on a virtual X display.
// Usage (root, from tests/e2e):
//   rtc/netns.sh node console/viewer-transfers.mjs <vq-share> <vq-xpaint> <vq-xclip-peer>
//
//   picture        the page shows the computer's picture (the set-up of every case below)
//   chat           a line typed on the page reaches the person; the person's line shows on the page
//   clipboard      text and a PNG copied on the page reach another X client on the display; text
//                  and a PNG that client copies reach the page's clipboard
//   file up        a file chosen on the page (VQ_TRANSFER_UP_MB, default 50 MB) is saved on the
//                  computer with the same SHA-256
//   file down      a file the computer sends (VQ_TRANSFER_DOWN_MB, default 50 MB) is saved by the
//                  page (its download, the browser having no save picker here) with the same
//                  SHA-256
import { createHash, randomBytes } from 'node:crypto';
import { mkdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import {
  assert, launchBrowser, repoRoot, sleep, startClipboardPeer, startOrgServer, startPainter, startXvfb, transferFolders,
} from '../session/lib.mjs';
import { consoleDir, loadCatalog } from './lib.mjs';
import { openSession } from './computer.mjs';
import { startRun } from './harness.mjs';
import { signIn } from './technician.mjs';

const [share, xpaint, xclipPeer] = process.argv.slice(2);
if (!share || !xpaint || !xclipPeer) {
  console.error('usage: node console/viewer-transfers.mjs <vq-share> <vq-xpaint> <vq-xclip-peer>');
  process.exit(2);
}

const MB = 1_000_000;
const UP = Math.round(Number(process.env.VQ_TRANSFER_UP_MB || 50) * MB);
// The computer sends file data at half of what its target leaves beside the video (well under
// 1 Mbit/s on a still screen), so the file down is small.
const DOWN = Math.round(Number(process.env.VQ_TRANSFER_DOWN_MB || 4) * MB);
const PASSWORD = 'correct horse battery staple';
const shots = path.join(repoRoot, 'out', 'screenshots', 'console', 'viewer-transfers');
mkdirSync(shots, { recursive: true });
const catalog = await loadCatalog();
const t = (key, vars) => catalog.catalogText(key, vars);
const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

// The computer's download folder comes from xdg-user-dirs: a folder of this run.
const { temp, outgoing, received } = transferFolders('vq-viewer-transfers-');

let computer = null;
let page = null;
const pageLog = [];

async function diagnostics() {
  const out = [];
  if (computer) out.push(`--- computer (events) ---\n${computer.inbox.log.filter((m) => m.type !== 'view').slice(-15).map((m) => JSON.stringify(m)).join('\n')}`,
    `--- computer (other output) ---\n${computer.tail.text()}`);
  out.push(`--- page ---\n${pageLog.slice(-20).join('\n')}`);
  if (page) out.push(`--- the page's text ---\n${(await page.locator('body').innerText().catch(() => '')).slice(0, 2000)}`);
  return out.join('\n');
}


// A small PNG made by the page's canvas: the same bytes on both sides.
async function pngFromPage(seed) {
  const b64 = await page.evaluate(async (s) => {
    const c = new OffscreenCanvas(64, 48);
    const g = c.getContext('2d');
    g.fillStyle = `rgb(${s % 256}, 80, 160)`;
    g.fillRect(0, 0, 64, 48);
    g.fillStyle = '#fff';
    g.fillRect(8, 8, 16 + (s % 20), 16);
    const bytes = new Uint8Array(await (await c.convertToBlob({ type: 'image/png' })).arrayBuffer());
    let text = '';
    for (const b of bytes) text += String.fromCharCode(b);
    return btoa(text);
  }, seed);
  return Buffer.from(b64, 'base64');
}

// Whether two PNG files show the same pixels (the browser re-encodes clipboard images).
async function samePixels(a, b) {
  return page.evaluate(async ([x, y]) => {
    const pixels = async (b64) => {
      const bitmap = await createImageBitmap(new Blob([Uint8Array.from(atob(b64), (c) => c.charCodeAt(0))], { type: 'image/png' }));
      const c = new OffscreenCanvas(bitmap.width, bitmap.height);
      const g = c.getContext('2d');
      g.drawImage(bitmap, 0, 0);
      return { w: bitmap.width, h: bitmap.height, data: g.getImageData(0, 0, bitmap.width, bitmap.height).data };
    };
    const [p, q] = [await pixels(x), await pixels(y)];
    if (p.w !== q.w || p.h !== q.h) return false;
    for (let i = 0; i < p.data.length; i++) if (p.data[i] !== q.data[i]) return false;
    return true;
  }, [a.toString('base64'), b.toString('base64')]);
}

const screen = () => page.getByRole('application', { name: t('view.screen') });

// Focus on the picture with control: a click in its middle takes the input lease too.
async function focusScreen() {
  await screen().click();
  await page.waitForFunction(() => document.querySelector('.screen')?.classList.contains('capturing'), null, { timeout: 5000 });
}

async function blurScreen() {
  if (await page.evaluate(() => document.querySelector('.screen')?.classList.contains('capturing'))) {
    await page.keyboard.press('Control+Alt+Shift+KeyQ');
  }
  await page.evaluate(() => document.activeElement?.blur?.());
}

async function pasteUntil(peer, target, ok, what, ms = 10000, out = undefined) {
  const until = Date.now() + ms;
  let last = null;
  while (Date.now() < until) {
    last = await peer.paste(target, out);
    if (ok(last)) return last;
    await sleep(200);
  }
  throw new Error(`the X client did not paste ${what} within ${ms} ms (last ${JSON.stringify({ ...last, text: last?.text?.slice(0, 80) })})`);
}

// The computer's clipboard reaches only the technician who holds the input lease, which
// lapses after a short quiet time: `holdLease` keeps the pointer moving over the picture
// while waiting.
async function pageClipboard(kind, ok, what, ms = 10000, holdLease = false) {
  const until = Date.now() + ms;
  let last = null;
  let step = 0;
  while (Date.now() < until) {
    if (holdLease) {
      const box = await screen().boundingBox();
      if (box) await page.mouse.move(box.x + box.width / 2 + (step++ % 2 ? 4 : -4), box.y + box.height / 2);
    }
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    last = await page.evaluate(async (k) => {
      try {
        const items = await navigator.clipboard.read();
        for (const item of items) {
          if (k === 'text' && item.types.includes('text/plain')) return await (await item.getType('text/plain')).text();
          if (k === 'png' && item.types.includes('image/png')) {
            const bytes = new Uint8Array(await (await item.getType('image/png')).arrayBuffer());
            let text = '';
            for (const b of bytes) text += String.fromCharCode(b);
            return btoa(text);
          }
        }
      } catch (e) { return `error: ${e.message}`; }
      return null;
    }, kind);
    if (ok(last)) return last;
    await sleep(200);
  }
  throw new Error(`the page's clipboard did not get ${what} within ${ms} ms (last ${String(last).slice(0, 80)})`);
}

const { keep, step, failure, finish } = startRun({
  name: 'viewer-transfers', limitMs: 230_000, shots, diagnostics, page: () => page, keepGoing: true, cleanup: () => rmSync(temp, { recursive: true, force: true }),
});

try {
  const xvfb = keep('xvfb', await startXvfb({ width: 1280, height: 720 }));
  const painter = keep('painter', await startPainter(xpaint, xvfb.display));
  await painter.pattern();
  const server = keep('server', await startOrgServer(['--console-dir', path.join(consoleDir, 'dist')]));
  const base = server.baseUrl;
  await server.control('account', { email: 'ada@example.com', password: PASSWORD, displayName: 'Ada Lovelace', organizationName: 'Acme Support' });
  const opened = await openSession(server, { share, display: xvfb.display, keep, holder: 'ada@example.com' });
  const { id } = opened;
  computer = opened.computer;
  const peer = keep('xclip', await startClipboardPeer(xclipPeer, xvfb.display));

  const browser = await launchBrowser();
  keep('browser', { stop: () => browser.close() });
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, acceptDownloads: true, permissions: ['clipboard-read', 'clipboard-write'] });
  // No save picker: a file from the computer is offered as a download, which the test reads.
  await context.addInitScript(() => { delete window.showSaveFilePicker; });
  page = await context.newPage();
  page.on('pageerror', (e) => pageLog.push(`page error: ${e.message}`));
  page.on('console', (m) => { if (m.type() === 'error') pageLog.push(`console: ${m.text()}`); });
  page.on('dialog', (d) => void d.accept());
  await signIn(page, base, 'ada@example.com', PASSWORD);

  let picture = false;
  await step('picture', async () => {
    await page.goto(`${base}/sessions/${id}`);
    await screen().waitFor({ timeout: 40000 });
    // the page layout shows the side panels (files and chat) beside the picture
    const normal = page.getByRole('button', { name: t('viewer.normal') });
    if (await normal.count()) await normal.click();
    await screen().waitFor({ timeout: 5000 });
    picture = true;
    return 'the picture is up and may be controlled';
  });
  if (!picture) throw new Error('no picture: nothing else can run');

  await step('chat', async () => {
    const box = page.getByPlaceholder(t('chat.placeholder'));
    if (!(await box.count())) {
      const open = page.getByRole('button', { name: t('viewer.chat') });
      if (await open.count()) await open.first().click();
    }
    await box.waitFor({ timeout: 10000 });
    await box.fill('Hello from the console ✓');
    await box.press('Enter');
    await computer.inbox.wait((m) => m.type === 'view' && m.view?.chat?.lines?.some((l) => l.text === 'Hello from the console ✓' && !l.pending),
      'the line at the computer', 10000);
    computer.send({ type: 'command', name: 'send_chat', args: { text: 'Hi, the printer again' } });
    await page.locator('.chat-line', { hasText: 'Hi, the printer again' }).waitFor({ timeout: 10000 });
    const mine = await page.locator('.chat-line.mine', { hasText: 'Hello from the console ✓' }).count();
    assert(mine === 1, 'the own line is listed once, as own');
    await page.screenshot({ path: path.join(shots, 'chat.png'), fullPage: true });
    return 'a line each way';
  });

  await step('clipboard', async () => {
    // the page's text and image reach the other X client
    await blurScreen();
    await page.evaluate((text) => navigator.clipboard.writeText(text), 'Copied in the console — ünïcode');
    await focusScreen();
    await pasteUntil(peer, 'UTF8_STRING', (m) => m?.ok && m.text === 'Copied in the console — ünïcode', 'the page\'s text');
    const png = await pngFromPage(7);
    await blurScreen();
    await page.evaluate(async (b64) => {
      const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
      await navigator.clipboard.write([new ClipboardItem({ 'image/png': new Blob([bytes], { type: 'image/png' }) })]);
    }, png.toString('base64'));
    // the browser stores images re-encoded: the page sends what its clipboard holds
    const held = Buffer.from(await pageClipboard('png', (v) => v !== null && !String(v).startsWith('error'), 'the PNG just written'), 'base64');
    await focusScreen();
    const out = path.join(temp, 'pasted.png');
    await pasteUntil(peer, 'image/png', (m) => m?.ok && m.size === held.length && sha256(readFileSync(out)) === sha256(held), 'the page\'s PNG', 10000, out);
    assert(await samePixels(readFileSync(out), png), 'the pasted PNG shows the page\'s picture');

    // the other client's text and image reach the page's clipboard
    await peer.copy({ UTF8_STRING: { text: 'Copied on the computer ✓' } });
    await pageClipboard('text', (v) => v === 'Copied on the computer ✓', 'the computer\'s text', 10000, true);
    const theirs = await pngFromPage(99);
    const file = path.join(temp, 'theirs.png');
    writeFileSync(file, theirs);
    await peer.copy({ 'image/png': { file } });
    const got = await pageClipboard('png', (v) => v !== null && !String(v).startsWith('error') && v !== held.toString('base64'), 'the computer\'s PNG', 10000, true);
    assert(await samePixels(Buffer.from(got, 'base64'), theirs), 'the page\'s clipboard shows the computer\'s picture');
    return 'text and a PNG each way';
  });

  await step('file up', async () => {
    const bytes = randomBytes(UP);
    const file = path.join(outgoing, 'upload.dat');
    writeFileSync(file, bytes);
    const started = Date.now();
    await page.locator('.files input[type=file]').setInputFiles(file);
    const asked = await computer.inbox.wait((m) => m.type === 'files' && m.asking && m.asking.name === 'upload.dat', 'the computer asking', 15000);
    await sleep(1200); // an answer counts once the question was shown for a second
    computer.send({ type: 'fileAnswer', key: asked.asking.key, save: true });
    await page.locator('.file-row', { hasText: 'upload.dat' }).filter({ hasText: t('files.row.outDone', { who: t('files.who') }) }).waitFor({ timeout: 120000 });
    const saved = path.join(received, 'upload.dat');
    assert(statSync(saved).size === UP, `saved ${statSync(saved).size} bytes`);
    assert(sha256(readFileSync(saved)) === sha256(bytes), 'the saved file has the same SHA-256');
    await page.screenshot({ path: path.join(shots, 'file-up.png'), fullPage: true });
    return `${UP} bytes, same SHA-256, in ${Date.now() - started} ms`;
  });

  await step('file down', async () => {
    const bytes = randomBytes(DOWN);
    const file = path.join(outgoing, 'report.dat');
    writeFileSync(file, bytes);
    const view = await server.control('sessions');
    const me = view.sessions.find((s) => s.sessionId === id).participants.find((p) => p.displayName === 'Ada Lovelace').participantId;
    const started = Date.now();
    computer.send({ type: 'fileSend', to: me, path: file });
    const row = page.locator('.file-row', { hasText: 'report.dat' });
    await row.getByRole('button', { name: t('files.save') }).waitFor({ timeout: 15000 });
    const download = page.waitForEvent('download', { timeout: 180000 });
    await row.getByRole('button', { name: t('files.save') }).click();
    const got = await download;
    assert(got.suggestedFilename() === 'report.dat', `the download's name: ${got.suggestedFilename()}`);
    const where = path.join(temp, 'downloaded.dat');
    await got.saveAs(where);
    assert(sha256(readFileSync(where)) === sha256(bytes), 'the page saved the same bytes');
    await page.locator('.file-row', { hasText: 'report.dat' }).filter({ hasText: t('files.row.inDone', { who: t('files.who') }) }).waitFor({ timeout: 5000 });
    await page.locator('.files').scrollIntoViewIfNeeded();
    await page.screenshot({ path: path.join(shots, 'files.png'), fullPage: true });
    return `${DOWN} bytes, same SHA-256, in ${Date.now() - started} ms`;
  });
} catch (e) {
  await failure('viewer-transfers', e);
}
await finish((passed, failed) => `viewer-transfers: ${passed.length} passed, ${failed} failed`);
