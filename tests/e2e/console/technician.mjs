// The technician's page in the built console, as the end-to-end tests drive it: signing in, and
// the session's picture sampled and aimed at. The functions named *Video and aim* run in the
// page (playwright passes their source), so each stands alone.
import { PATTERN, near, sleep } from '../session/lib.mjs';
import { loadCatalog } from './lib.mjs';

const catalog = await loadCatalog();
const t = (key, vars) => catalog.catalogText(key, vars);

export async function signIn(page, base, email, password) {
  await page.goto(`${base}/login`);
  await page.getByLabel(t('form.email')).fill(email);
  await page.getByLabel(t('form.password')).fill(password);
  await page.getByRole('button', { name: t('login.submit') }).click();
  await page.getByRole('navigation', { name: t('nav.primary') }).waitFor({ timeout: 20000 });
}

// In the page: the colour of a picture (the session's main one unless a selector is given) at
// normalized points, or null before a frame.
export function sampleVideo({ selector, points }) {
  const video = document.querySelector(selector || '.screen video');
  if (!video || !video.videoWidth || video.hidden) return null;
  const w = video.videoWidth, h = video.videoHeight;
  const canvas = document.createElement('canvas');
  canvas.width = w;
  canvas.height = h;
  const ctx = canvas.getContext('2d', { willReadFrequently: true });
  ctx.drawImage(video, 0, 0, w, h);
  return points.map(([x, y]) => {
    const d = ctx.getImageData(Math.min(w - 1, Math.round(x * w)), Math.min(h - 1, Math.round(y * h)), 1, 1).data;
    return [d[0], d[1], d[2]];
  });
}

// In the page: where a normalized point of the letter-boxed picture is on the page, and the
// position 0..65535 the page will send for it.
export function aimScript([s, u]) {
  const video = document.querySelector('.screen video');
  const r = video.getBoundingClientRect();
  const scale = Math.min(r.width / video.videoWidth, r.height / video.videoHeight);
  const w = video.videoWidth * scale, h = video.videoHeight * scale;
  const left = r.left + (r.width - w) / 2, top = r.top + (r.height - h) / 2;
  const x = left + s * w, y = top + u * h;
  return { x, y, px: Math.round(((x - left) / w) * 65535), py: Math.round(((y - top) / h) * 65535) };
}

// Waits until the picture shows `rgb` (one colour, or one for each point) at every normalized
// point of `at`; the ms it took. `evaluate(fn, arg)` runs fn in the page.
export async function waitForColours(evaluate, at, rgb, ms = 30000) {
  const started = Date.now();
  let last = null;
  while (Date.now() - started < ms) {
    last = await evaluate(sampleVideo, { points: at }).catch(() => null);
    if (last && last.every((c, i) => near(c, Array.isArray(rgb[0]) ? rgb[i] : rgb))) return Date.now() - started;
    await sleep(150);
  }
  throw new Error(`the picture did not show ${JSON.stringify(rgb)} at ${JSON.stringify(at)} within ${ms} ms (last ${JSON.stringify(last)})`);
}

// Waits until the picture shows the painter's pattern; the ms it took.
export const waitForPattern = (page, ms = 20000) =>
  waitForColours((fn, arg) => page.evaluate(fn, arg), PATTERN.map((q) => q.at), PATTERN.map((q) => q.rgb), ms);

// A click on the input probe's window (vq-input-probe, see desktop/road/app.mjs) at `middle` of
// the console's picture (normalized), then the V key: both must reach the probe as input the
// session injected. The probe is an override-redirect window, which no window manager gives the
// keyboard focus on a click: the person's side does. The probe's reports of both.
export async function clickAndKeyOnProbe(page, probe, middle) {
  const aim = await page.evaluate(aimScript, middle);
  await page.mouse.click(aim.x, aim.y);
  const press = await probe.inbox.wait((m) => m.type === 'button' && m.down, 'the click on the person\'s screen', 10000);
  if (!press.injected) throw new Error(`the click did not come from the session: ${JSON.stringify(press)}`);
  probe.focus();
  await page.keyboard.press('KeyV');
  const key = await probe.inbox.wait((m) => m.type === 'key' && m.down && m.text === 'v', 'the V key on the person\'s screen', 10000);
  if (!key.injected) throw new Error(`the key did not come from the session: ${JSON.stringify(key)}`);
  return { press, key };
}
