// The person's side of the road on a GNOME Wayland desktop (scripts/lib-wayland.sh started it and
// exported its session's variables): the input probe is a full-screen Wayland client with a white
// box painted on it, and pictures of the person's monitors come from the desktop's screen cast
// (vq-mutter-shot), since an X screenshot of Xwayland shows no Wayland window.
import { execFileSync } from 'node:child_process';
import { readFileSync, renameSync } from 'node:fs';
import { startClient } from '../../wayland/desktop.mjs';
import { aimScript } from './console.mjs';

export const onWayland = () => !!process.env.WAYLAND_DISPLAY;

// The session's desktop as wayland/desktop.mjs names it.
const sessionDesktop = () => ({ runtime: process.env.XDG_RUNTIME_DIR, socket: process.env.WAYLAND_DISPLAY });

// A full-screen Wayland window, dark grey with a white box at `box` ({x, y, width, height}, in the
// monitor's pixels); the same shape as the X input probe: inbox, where(), focus(), stop().
export async function startWaylandProbe(binary, box) {
  const client = await startClient(binary, sessionDesktop());
  await client.fill(0, 0, client.width, client.height, '303030');
  await client.fill(box.x, box.y, box.width, box.height, 'ffffff');
  return {
    inbox: client.inbox,
    where: () => box,
    focus: () => {},  // a click gives a Wayland window the keyboard
    stop: client.stop,
    screen: { width: client.width, height: client.height },
  };
}

// A click on the probe's box at `middle` of the console's picture, then the V key; both as the
// Wayland client received them. Nothing else gives input on a headless desktop, so what arrives
// came from the session.
export async function clickAndKeyOnWaylandProbe(page, probe, middle) {
  const aim = await page.evaluate(aimScript, middle);
  await page.mouse.click(aim.x, aim.y);
  const press = await probe.inbox.wait((m) => m.type === 'button' && m.down, 'the click on the person\'s screen', 10000);
  const box = probe.where();
  if (press.button !== 1 || press.x < box.x || press.y < box.y || press.x >= box.x + box.width || press.y >= box.y + box.height)
    throw new Error(`the click landed outside the probe's box ${JSON.stringify(box)}: ${JSON.stringify(press)}`);
  await page.keyboard.press('KeyV');
  const key = await probe.inbox.wait((m) => m.type === 'key' && m.down && m.text === 'v', 'the V key on the person\'s screen', 10000);
  return { press, key };
}

// The primary monitor (display 1) as the screen cast shows it, saved as `file`.
export function monitorShot(shotBinary, file) {
  const prefix = file.replace(/\.png$/, '');
  execFileSync(shotBinary, [prefix], { stdio: ['ignore', 'ignore', 'pipe'], timeout: 20000 });
  renameSync(`${prefix}-1.png`, file);
  return file;
}

// The colours [r, g, b] of a PNG file at `points` ([x, y] in pixels), decoded by the browser.
export async function pixelsOf(context, file, points) {
  const page = await context.newPage();
  try {
    const data = readFileSync(file).toString('base64');
    return await page.evaluate(async ({ data, points }) => {
      const image = new Image();
      image.src = `data:image/png;base64,${data}`;
      await image.decode();
      const canvas = document.createElement('canvas');
      canvas.width = image.width;
      canvas.height = image.height;
      const g = canvas.getContext('2d');
      g.drawImage(image, 0, 0);
      return points.map(([x, y]) => [...g.getImageData(x, y, 1, 1).data.slice(0, 3)]);
    }, { data, points });
  } finally {
    await page.close();
  }
}

const pause = (ms) => new Promise((r) => setTimeout(r, ms));

// The compositor does not say which window a technician's press lands on, so the support
// window's answers that give a technician more, and the person's chat lines, are refused within
// a second of the technician's key, button, wheel turn or text. Pointer motion alone presses
// nothing: while the technician moves the pointer over the probe without pause, an Allow
// (`decide`, the same grant the technician already has) and the person's chat line sent by the
// support window go through, each right after a motion arrived; a click of the technician's
// refuses the Allow within the second, and once they are still it goes through again.
// `participantId`: the technician as the View names them. Returns the refusal and how long the
// answers took while the pointer moved.
export async function answersWhileThePointerMoves(consolePage, main, probe, middle, participantId) {
  const aim = await consolePage.evaluate(aimScript, middle);
  const allow = `window.vqShell.invoke('decide', ${JSON.stringify({ participantId, allow: true, control: true })})`;
  const chat = (n) => `window.vqShell.invoke('send_chat', { text: 'ok thanks ${n}', typedForMs: 300 })`;
  // The technician's last click and key more than a second ago.
  await pause(1500);
  let moving = true;
  const mover = (async () => {
    for (let i = 0; moving; i++) {
      await consolePage.mouse.move(aim.x + (i % 2 ? 8 : -8), aim.y);
      await pause(100);
    }
  })();
  const took = [];
  try {
    for (let attempt = 0; attempt < 5; attempt++) {
      probe.inbox.drop((m) => m.type === 'motion');
      await probe.inbox.wait((m) => m.type === 'motion', 'the technician\'s pointer on the person\'s screen', 10000);
      const started = Date.now();
      const r = await main.settle(allow);
      if (!r.ok) throw new Error(`Allow refused while the technician only moved the pointer (${r.error})`);
      const c = await main.settle(chat(attempt));
      if (!c.ok) throw new Error(`the person's chat line refused while the technician only moved the pointer (${c.error})`);
      took.push(Date.now() - started);
    }
  } finally {
    moving = false;
    await mover;
  }
  // A click of the technician's: each try right after it arrived (a machine stalled past a
  // second gets another).
  let refused = null;
  for (let attempt = 0; attempt < 5 && !refused; attempt++) {
    probe.inbox.drop((m) => m.type === 'button');
    await consolePage.mouse.click(aim.x, aim.y);
    await probe.inbox.wait((m) => m.type === 'button' && !m.down, 'the technician\'s click on the person\'s screen', 10000);
    const r = await main.settle(allow);
    if (!r.ok) refused = String(r.error);
  }
  if (!refused || !refused.startsWith('refused:')) throw new Error(`Allow went through right after the technician's click (${refused})`);
  for (const started = Date.now(); Date.now() - started < 15000; await pause(300)) {
    const r = await main.settle(allow);
    if (r.ok) return { refused, took };
  }
  throw new Error('Allow stays refused after the technician stopped');
}

// A key the technician holds is in play however long it is held (its repeats are the display
// server's, no injections): Shift held on the person's screen for more than a second with the
// pointer still, an Allow from the support window is refused; once the key is up and a second
// has passed it goes through.
export async function allowWaitsForAHeldKey(consolePage, main, probe, participantId) {
  const allow = `window.vqShell.invoke('decide', ${JSON.stringify({ participantId, allow: true, control: true })})`;
  probe.inbox.drop((m) => m.type === 'key');
  await consolePage.keyboard.down('ShiftLeft');
  let refused = null;
  try {
    await probe.inbox.wait((m) => m.type === 'key' && m.down, 'the held Shift on the person\'s screen', 10000);
    await pause(1500);
    const r = await main.settle(allow);
    if (!r.ok) refused = String(r.error);
  } finally {
    await consolePage.keyboard.up('ShiftLeft');
  }
  if (!refused || !refused.startsWith('refused:')) throw new Error(`Allow went through while the technician held a key (${refused})`);
  await probe.inbox.wait((m) => m.type === 'key' && !m.down, 'the Shift released on the person\'s screen', 10000);
  for (const started = Date.now(); Date.now() - started < 15000; await pause(300)) {
    const r = await main.settle(allow);
    if (r.ok) return refused;
  }
  throw new Error('Allow stays refused after the technician let go of the key');
}
