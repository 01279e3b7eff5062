// The technician's side of the road: the built console in chromium, driven as a technician uses
// it (sign in, a new session from the Sessions page, the session's page with the picture).
import { loadCatalog } from '../../console/lib.mjs';
import { near, sleep } from '../../session/lib.mjs';

const catalog = await loadCatalog();
export const t = (key, vars) => catalog.catalogText(key, vars);

export async function signIn(page, base, email, password) {
  await page.goto(`${base}/login`);
  await page.getByLabel(t('form.email')).fill(email);
  await page.getByLabel(t('form.password')).fill(password);
  await page.getByRole('button', { name: t('login.submit') }).click();
  await page.getByRole('navigation', { name: t('nav.primary') }).waitFor({ timeout: 20000 });
}

// New session on the Sessions page: the code its panel shows (digits only) and the session's row.
export async function newSession(page) {
  await page.getByRole('link', { name: t('nav.sessions') }).click();
  await page.getByRole('heading', { name: t('sessions.title') }).waitFor();
  await page.getByRole('button', { name: t('sessions.new') }).click();
  const panel = page.locator('.code-panel');
  await panel.getByRole('heading', { name: t('sessions.codeTitle') }).waitFor({ timeout: 15000 });
  const shown = (await panel.locator('.session-code').textContent()).trim();
  const code = shown.replace(/\s/g, '');
  if (!/^\d{10}$/.test(code)) throw new Error(`the code panel shows "${shown}"`);
  return { shown, code, panel };
}

// In the page: the colour of the picture at normalized points, or null before a frame.
export function sampleScript(points) {
  const video = document.querySelector('.screen video');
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

// In the page: where a normalized point of the letter-boxed picture is on the page.
export function aimScript([s, u]) {
  const video = document.querySelector('.screen video');
  const r = video.getBoundingClientRect();
  const scale = Math.min(r.width / video.videoWidth, r.height / video.videoHeight);
  const w = video.videoWidth * scale, h = video.videoHeight * scale;
  return { x: r.left + (r.width - w) / 2 + s * w, y: r.top + (r.height - h) / 2 + u * h };
}

// Waits until the picture shows `rgb` at every normalized point of `at`; the ms it took.
export async function waitForColours(evaluate, at, rgb, ms = 30000) {
  const started = Date.now();
  let last = null;
  while (Date.now() - started < ms) {
    last = await evaluate(sampleScript, at).catch(() => null);
    if (last && last.every((c, i) => near(c, Array.isArray(rgb[0]) ? rgb[i] : rgb))) return Date.now() - started;
    await sleep(150);
  }
  throw new Error(`the picture did not show ${JSON.stringify(rgb)} at ${JSON.stringify(at)} within ${ms} ms (last ${JSON.stringify(last)})`);
}
