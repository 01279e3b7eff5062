// The technician's side of the road: the built console in chromium, driven as a technician uses
// it (sign in, a new session from the Sessions page, the session's page with the picture).
import { loadCatalog } from '../../console/lib.mjs';
export { aimScript, clickAndKeyOnProbe, signIn, waitForColours } from '../../console/technician.mjs';

const catalog = await loadCatalog();
export const t = (key, vars) => catalog.catalogText(key, vars);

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
