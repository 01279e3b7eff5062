// The technician's side of the road: the built console in chromium, driven as a technician uses
// it (sign in, a new session from the Sessions page, the session's page with the picture).
import { existsSync, mkdirSync } from 'node:fs';
import path from 'node:path';
import { loadCatalog } from '../../console/lib.mjs';
export { aimScript, clickAndKeyOnProbe, signIn, waitForColours } from '../../console/technician.mjs';

const catalog = await loadCatalog();
export const t = (key, vars) => catalog.catalogText(key, vars);

// The technician's account on the fake organization server.
export const TECHNICIAN = { email: 'tess@acme.example', password: 'help-me-help-you' };
export async function createTechnician(server) {
  await server.control('account', { ...TECHNICIAN, displayName: 'Tess Technician', organizationName: 'Acme Support' });
}

// The folder for the road's pictures (made when missing), after checking that the console is built
// in `consoleDir`; exits with 2 and says so when it is not.
export function picturesFolder(consoleDir, outDir) {
  if (!existsSync(path.join(consoleDir, 'index.html'))) {
    console.error(`the console is not built in ${consoleDir}`);
    process.exit(2);
  }
  const out = path.resolve(outDir);
  mkdirSync(out, { recursive: true });
  return out;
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
