// What the console's browser tests against the fake server alone share (the administration
// pages, the sessions pages): the fake server, the catalog and the browser started once,
// accounts and organizations seeded through the control API, signing in, and answering the
// page's confirm() questions.
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { launch, loadCatalog, makeCertificate, repoRoot, startOrgServer } from './lib.mjs';
import { signIn as signInAt } from './technician.mjs';

export const PASSWORD = 'correct horse battery staple';

// Starts everything a run needs; screenshots go to out/screenshots/console/<name>/.
export async function adminSetup(name) {
  const shots = path.join(repoRoot, 'out', 'screenshots', 'console', name);
  mkdirSync(shots, { recursive: true });
  const cert = makeCertificate();
  const server = await startOrgServer({ idpCert: cert.cert, idpKey: cert.key });
  const catalog = await loadCatalog();
  const t = (key, vars) => catalog.catalogText(key, vars);
  const browser = await launch();
  const base = server.origin;
  const shot = (page, file) => page.screenshot({ path: path.join(shots, `${file}.png`), fullPage: true });

  async function account(email, extra = {}) {
    return server.control('account', { email, password: PASSWORD, displayName: 'Ada Lovelace', organizationName: 'Acme Support', ...extra });
  }

  // An organization with an owner and the other members given as [email, role, name].
  async function organization(owner, others = []) {
    const { organizationIds: [organizationId] } = await account(owner, { role: 'owner', displayName: 'Olive Owner' });
    const membership = (role) => [{ organizationId, organizationName: 'Acme Support', kind: 'business', role }];
    for (const [email, role, displayName] of others) await account(email, { displayName, memberships: membership(role) });
    return organizationId;
  }

  // Signs in with the seeded password and waits for the console's start page.
  async function signIn(page, email) {
    await signInAt(page, base, email, PASSWORD);
    await page.waitForURL(`${base}/`);
  }

  async function stop() {
    await browser.close();
    await server.stop();
    cert.remove();
  }

  return { shots, server, t, browser, base, shot, account, organization, signIn, stop };
}

// Answers the next confirm() after checking its text; resolves with the text shown.
export function confirmNext(page, text, accept = true) {
  return new Promise((resolve) => {
    page.once('dialog', (dialog) => {
      const shown = dialog.message();
      void (accept ? dialog.accept() : dialog.dismiss());
      if (shown !== text) console.log(`  unexpected confirmation: ${shown}`);
      resolve(shown);
    });
  });
}
