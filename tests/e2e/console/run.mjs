// The technician console in headless chromium against the fake organization server:
// sign-in with a password, a second factor and a passkey, the refusals' texts, the
// refresh of an expired access token, sign-out, single sign-on on the web, sign-up with a terms
// refusal, the e-mailed confirmation and password-reset links, and the
// signalling client. Screenshots go to out/screenshots/console/.
import { createPrivateKey, generateKeyPairSync, randomBytes } from 'node:crypto';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { assert, bundle, launch, loadCatalog, makeCertificate, repoRoot, runCases, sleep, startOrgServer } from './lib.mjs';

const shots = path.join(repoRoot, 'out', 'screenshots', 'console');
mkdirSync(shots, { recursive: true });

const cert = makeCertificate();
const server = await startOrgServer({ idpCert: cert.cert, idpKey: cert.key });
const catalog = await loadCatalog();
const t = (key, vars) => catalog.catalogText(key, vars);
const browser = await launch();
const harness = await bundle('signal-harness.ts');
const base = server.origin;

const PASSWORD = 'correct horse battery staple';

async function account(email, extra = {}) {
  return server.control('account', { email, password: PASSWORD, displayName: 'Ada Lovelace', organizationName: 'Acme Support', ...extra });
}

async function signIn(page, email, password = PASSWORD) {
  await page.goto(`${base}/login`);
  await page.getByLabel(t('form.email')).fill(email);
  await page.getByLabel(t('form.password')).fill(password);
  await page.getByRole('button', { name: t('login.submit') }).click();
}

async function signedIn(page) {
  await page.getByRole('navigation', { name: t('nav.primary') }).waitFor();
  await page.waitForURL(`${base}/`);
}

// Runs `steps` with the bot check in test mode (a fixed token, no frame), then the frame again.
async function withTestBotCheck(steps) {
  await server.control('console', { botCheck: 'test' });
  try {
    await steps();
  } finally {
    await server.control('console', { botCheck: 'turnstile' });
  }
}

async function alertText(page) {
  const alert = page.getByRole('alert');
  await alert.waitFor();
  return (await alert.textContent()).trim();
}

const cases = {
  async 'password sign-in shows the signed-in layout'(page) {
    await account('ada@example.com');
    await page.goto(`${base}/login`);
    await page.getByRole('heading', { name: t('login.title') }).waitFor();
    await page.screenshot({ path: path.join(shots, 'sign-in.png'), fullPage: true });
    await signIn(page, 'ada@example.com');
    await signedIn(page);
    assert((await page.locator('.org-name').textContent()) === 'Acme Support', 'the organization name in the top bar');
    const links = await page.getByRole('navigation', { name: t('nav.primary') }).getByRole('link').allTextContents();
    assert(links[0] === t('nav.overview') && links.includes(t('nav.members')) && links.at(-1) === t('nav.security'), `links: ${links}`);
    await page.screenshot({ path: path.join(shots, 'signed-in.png'), fullPage: true });
  },

  async 'a wrong password shows the catalog text and no session'(page) {
    await account('bob@example.com');
    await signIn(page, 'bob@example.com', 'wrong password!');
    const text = await alertText(page);
    assert(text === catalog.errorText('invalid_credentials'), `alert: ${text}`);
    assert(page.url() === `${base}/login`, 'still on the sign-in page');
    await page.screenshot({ path: path.join(shots, 'wrong-password.png'), fullPage: true });
  },

  async 'a locked account and too many attempts show their texts'(page) {
    await account('locked@example.com', { locked: true });
    await signIn(page, 'locked@example.com');
    assert((await alertText(page)) === catalog.errorText('account_disabled'), 'locked account text');

    await account('many@example.com');
    await signIn(page, 'many@example.com', 'wrong 1');
    for (let i = 2; i <= 5; i++) {
      await page.getByLabel(t('form.password')).fill(`wrong ${i}`);
      await page.getByRole('button', { name: t('login.submit') }).click();
      await page.getByRole('button', { name: t('login.submit') }).waitFor();
    }
    await page.getByLabel(t('form.password')).fill(PASSWORD);
    await page.getByRole('button', { name: t('login.submit') }).click();
    await page.getByText(catalog.errorText('rate_limited')).waitFor();
    await page.screenshot({ path: path.join(shots, 'rate-limited.png'), fullPage: true });
  },

  async 'a second factor: a wrong code, then the right one'(page) {
    await account('cara@example.com', { totpCode: '246810', recoveryCodes: ['rec-one'] });
    await signIn(page, 'cara@example.com');
    await page.getByRole('heading', { name: t('login.mfaTitle') }).waitFor();
    await page.getByLabel(t('form.code')).fill('111111');
    await page.getByRole('button', { name: t('login.verify') }).click();
    assert((await alertText(page)) === catalog.errorText('invalid_code'), 'wrong code text');
    await page.getByLabel(t('form.code')).fill('246810');
    await page.getByRole('button', { name: t('login.verify') }).click();
    await signedIn(page);
  },

  async 'a recovery code signs in once'(page) {
    await account('dan@example.com', { totpCode: '246810', recoveryCodes: ['rec-one'] });
    await signIn(page, 'dan@example.com');
    await page.getByRole('button', { name: t('login.useRecovery') }).click();
    await page.getByLabel(t('form.recoveryCode')).fill('rec-one');
    await page.getByRole('button', { name: t('login.verify') }).click();
    await signedIn(page);
  },

  async 'an expired access token is refreshed by cookie and the call goes through'(page) {
    const { organizationIds } = await account('eve@example.com');
    await signIn(page, 'eve@example.com');
    await signedIn(page);
    const { token } = await server.control('invite', { organizationId: 'org-beta', organizationName: 'Beta Works', role: 'technician' });
    await server.control('expire');
    await page.goto(`${base}/accept-invite#org=org-beta&token=${token}`);
    // a reload: the page starts with no access token and gets one by cookie
    await page.getByText(t('invite.signedInAs', { email: 'eve@example.com' })).waitFor();
    assert(!page.url().includes('#'), 'the invitation token left the address bar');
    await server.control('expire');
    await page.getByRole('button', { name: t('invite.accept') }).click();
    await page.getByText(t('invite.accepted', { org: 'Beta Works', role: t('role.technician') })).waitFor();
    const { http } = await server.control('received');
    const calls = http.filter((r) => r.path.startsWith('/api/invites') || r.path.startsWith('/api/auth/refresh')).map((r) => r.path);
    // refused as expired, refreshed once, accepted, then the session re-read for the new membership
    const refresh = '/api/auth/refresh?organizationId=' + organizationIds[0];
    assert(JSON.stringify(calls.slice(-4)) === JSON.stringify(['/api/invites/accept', refresh, '/api/invites/accept', refresh]), `calls: ${calls}`);
    // and the member stays signed in across a reload
    await page.goto(`${base}/`);
    await signedIn(page);
  },

  async 'signing out ends the session for good'(page) {
    await account('fay@example.com');
    await signIn(page, 'fay@example.com');
    await signedIn(page);
    await page.getByRole('button', { name: t('nav.signOut') }).click();
    await page.waitForURL(`${base}/login`);
    await page.goto(`${base}/settings`);
    await page.waitForURL(`${base}/login`);
    await page.getByRole('heading', { name: t('login.title') }).waitFor();
  },

  async 'a passkey second factor with a virtual authenticator'(page, context) {
    const { privateKey, publicKey } = generateKeyPairSync('ec', { namedCurve: 'P-256' });
    const credentialId = randomBytes(16);
    await account('gus@example.com', {
      passkey: { credentialId: credentialId.toString('base64url'), publicKeySpki: publicKey.export({ format: 'der', type: 'spki' }).toString('base64') },
      recoveryCodes: ['rec-one'],
    });
    const cdp = await context.newCDPSession(page);
    await cdp.send('WebAuthn.enable');
    const { authenticatorId } = await cdp.send('WebAuthn.addVirtualAuthenticator', {
      options: { protocol: 'ctap2', transport: 'internal', hasResidentKey: true, hasUserVerification: true, isUserVerified: true, automaticPresenceSimulation: true },
    });
    await cdp.send('WebAuthn.addCredential', {
      authenticatorId,
      credential: {
        credentialId: credentialId.toString('base64'),
        isResidentCredential: false,
        rpId: 'localhost',
        privateKey: createPrivateKey(privateKey.export({ format: 'pem', type: 'pkcs8' })).export({ format: 'der', type: 'pkcs8' }).toString('base64'),
        signCount: 0,
      },
    });
    await signIn(page, 'gus@example.com');
    await page.getByText(t('login.passkeyHelp')).waitFor();
    await page.getByRole('button', { name: t('login.usePasskey') }).click();
    await signedIn(page);
    const { credentials } = await cdp.send('WebAuthn.getCredentials', { authenticatorId });
    assert(credentials[0].signCount > 0, 'the authenticator signed');
  },

  async 'single sign-on on the web through the identity provider'(page) {
    await account('hal@sso.example', { password: '', sso: { required: true, outcome: 'session' } });
    await page.goto(`${base}/login`);
    await page.getByLabel(t('form.email')).fill('hal@sso.example');
    await page.getByText(t('login.ssoRequired')).waitFor();
    await page.getByRole('button', { name: t('login.sso') }).click();
    await page.waitForURL((url) => url.href.startsWith(server.idpUrl));
    await page.locator('#approve').click();
    await signedIn(page);
    assert(!page.url().includes('code='), 'the one-time code left the address bar');
  },

  async 'single sign-on refuses to leave for a plain address'(page) {
    await account('ivy@sso.example', { sso: { required: false, outcome: 'session' } });
    await server.control('http', { path: '/api/auth/sso/start', replies: [{ body: { url: 'http://idp.invalid/authorize' } }] });
    await page.goto(`${base}/login`);
    await page.getByLabel(t('form.email')).fill('ivy@sso.example');
    await page.getByText(t('login.ssoHelp')).waitFor();
    await page.getByRole('button', { name: t('login.sso') }).click();
    assert((await alertText(page)) === catalog.errorText('sso_provider_unavailable'), 'provider unavailable text');
    assert(page.url() === `${base}/login`, 'stayed on the page');
  },

  async 'the support form waits for the bot check frame and a message that is not blank'(page) {
    await page.goto(`${base}/support`);
    const send = page.getByRole('button', { name: t('support.submit') });
    await page.getByLabel(t('support.email')).fill('lee@example.com');
    await page.getByLabel(t('support.topic')).selectOption('billing');
    await page.getByLabel(t('support.message')).fill('   ');
    await page.frameLocator('iframe.bot-check').locator('#check').click();
    await page.frameLocator('iframe.bot-check').locator('#done').waitFor();
    assert(await send.isDisabled(), 'a blank message keeps the form closed');
    await page.getByLabel(t('support.message')).fill('My invoice <b>is</b> wrong');
    await page.getByLabel(t('support.reference')).fill('  INV-7  ');
    await send.click();
    await page.getByText(t('support.sent', { email: 'lee@example.com' })).waitFor();
    const { support } = await server.control('outbox');
    assert(JSON.stringify(support.at(-1)) === JSON.stringify({ email: 'lee@example.com', topic: 'billing', message: 'My invoice <b>is</b> wrong', reference: 'INV-7' }),
      `request: ${JSON.stringify(support.at(-1))}`);
  },

  async 'sign-up: a terms refusal unticks the box and the next try agrees to the new version'(page) {
    await server.control('http', { path: '/api/auth/signup', replies: [
      { status: 409, body: { error: 'terms_changed', current: '2026-02-01' } }, { status: 201, body: {} }] });
    await page.goto(`${base}/signup?for=me`);
    const terms = page.getByLabel(t('terms.agree'));
    const botCheck = async () => {
      await page.frameLocator('iframe.bot-check').locator('#check').click();
      await page.frameLocator('iframe.bot-check').locator('#done').waitFor();
    };
    await page.getByLabel(t('form.displayName')).fill('Nia Newcomer');
    await page.getByLabel(t('form.email')).fill('nia@example.com');
    await page.getByLabel(t('form.password')).fill(PASSWORD);
    await terms.check();
    await botCheck();
    await page.getByRole('button', { name: t('signup.submit') }).click();
    assert((await alertText(page)) === catalog.errorText('terms_changed'), 'the terms refusal is shown');
    assert(!(await terms.isChecked()), 'the box is unticked for the new terms');
    await terms.check();
    await botCheck();
    await page.getByRole('button', { name: t('signup.submit') }).click();
    await page.getByText(t('signup.sent', { email: 'nia@example.com' })).waitFor();
    const { http } = await server.control('received');
    const sent = http.filter((r) => r.method === 'POST' && r.path === '/api/auth/signup').map((r) => JSON.parse(r.body).termsVersion);
    assert(JSON.stringify(sent.slice(-2)) === JSON.stringify(['2025-01-01', '2026-02-01']), `terms versions sent: ${sent}`);
  },

  async 'sign-up, the e-mailed link confirms the address, then the account signs in'(page) {
    await withTestBotCheck(async () => {
    await page.goto(`${base}/signup?for=business`);
    await page.getByLabel(t('form.displayName')).fill('Omar Owner');
    await page.getByLabel(t('form.orgName')).fill('Omar Repairs');
    await page.getByLabel(t('form.email')).fill('omar@example.com');
    await page.getByLabel(t('form.password')).fill('a first password');
    await page.getByLabel(t('terms.agree')).check();
    await page.getByRole('button', { name: t('signup.submit') }).click();
    await page.getByText(t('signup.sent', { email: 'omar@example.com' })).waitFor();
    const { mails } = await server.control('outbox');
    const mail = mails.find((m) => m.kind === 'verify' && m.to === 'omar@example.com');
    assert(mail?.token, `the confirmation mail: ${JSON.stringify(mails)}`);
    await page.goto(`${base}/verify-email#token=${mail.token}`);
    await page.getByLabel(t('form.password')).fill(PASSWORD);
    assert(!page.url().includes('#token='), 'the token left the address bar');
    const submit = page.getByRole('button', { name: t('verify.submit') });
    assert(await submit.isDisabled(), 'the terms must be agreed to first');
    await page.getByLabel(t('terms.agree')).check();
    await submit.click();
    await page.getByText(t('verify.done')).waitFor();
    await signIn(page, 'omar@example.com');
    await signedIn(page);
    });
  },

  async 'a forgotten password: the request, then the link sets a new one and the old one stops working'(page) {
    await account('pam@example.com');
    await withTestBotCheck(async () => {
    await page.goto(`${base}/forgot-password`);
    await page.getByLabel(t('form.email')).fill('pam@example.com');
    await page.getByRole('button', { name: t('forgot.submit') }).click();
    await page.getByText(t('forgot.sent', { email: 'pam@example.com' })).waitFor();
    const { mails } = await server.control('outbox');
    assert(mails.some((m) => m.kind === 'reset' && m.to === 'pam@example.com'), 'the reset mail went out');
    const { token } = await server.control('link', { kind: 'reset', email: 'pam@example.com' });
    await page.goto(`${base}/reset-password#token=${token}`);
    await page.getByRole('textbox', { name: t('form.newPassword') }).fill('a brand new password');
    await page.getByRole('button', { name: t('reset.submit') }).click();
    await page.getByText(t('reset.done')).waitFor();
    await signIn(page, 'pam@example.com');
    assert((await alertText(page)) === catalog.errorText('invalid_credentials'), 'the old password no longer works');
    await signIn(page, 'pam@example.com', 'a brand new password');
    await signedIn(page);
    });
  },

  async 'a session page loads the viewer bundle; styles set through the DOM pass the policy'(page) {
    await account('kit@example.com');
    await signIn(page, 'kit@example.com');
    await signedIn(page);
    const chunks = [];
    page.on('request', (r) => chunks.push(new URL(r.url()).pathname));
    await page.goto(`${base}/sessions/abc-123`);
    await page.getByRole('region', { name: t('view.screen') }).waitFor();
    assert(chunks.includes('/sessions/assets/session-view-page.js'), `requests: ${chunks}`);
    // What React does with a style prop (the style object, by script) is allowed under
    // style-src 'self'; a style attribute written as markup is not.
    const widths = await page.evaluate(() => {
      const byScript = document.createElement('div');
      byScript.style.width = '42px';
      const asMarkup = document.createElement('div');
      asMarkup.setAttribute('style', 'width: 43px');
      document.body.append(byScript, asMarkup);
      const result = [getComputedStyle(byScript).width, getComputedStyle(asMarkup).width === '43px'];
      byScript.remove();
      asMarkup.remove();
      return result;
    });
    assert(widths[0] === '42px' && widths[1] === false, `widths: ${widths}`);
    await page.waitForFunction(() => window.__cspViolations.some((v) => v.startsWith('style-src')));
    await page.evaluate(() => { window.__cspViolations = window.__cspViolations.filter((v) => !v.startsWith('style-src')); });
  },

  async 'the signalling client connects, renews, reconnects and stops when refused'(page) {
    await server.control('reset'); // connections of earlier cases' session pages are forgotten
    await account('joe@example.com');
    await signIn(page, 'joe@example.com');
    await signedIn(page);
    const { sessionId } = await server.control('session', {});
    // first connection: a token that lives 2 s, so it is renewed after 1.6 s
    await server.control('signal', { scripts: [{ authenticate: [{ authenticated: { expiresIn: 2 } }] }, {}, {}, {}] });
    await page.route(`${base}/_harness/**`, (route) => {
      const script = route.request().url().endsWith('.js');
      route.fulfill({
        status: 200,
        contentType: script ? 'text/javascript' : 'text/html',
        headers: { 'content-security-policy': "default-src 'none'; script-src 'self'; connect-src 'self' ws://localhost:*" },
        body: script ? harness : '<!doctype html><meta charset="utf-8"><script src="/_harness/signal.js"></script>',
      });
    });
    await page.goto(`${base}/_harness/signal.html`);
    await page.evaluate(([url, id]) => window.startSignal(url, id), [`ws://localhost:${server.port}/api/signal`, sessionId]);
    const states = () => page.evaluate(() => window.harnessLog.filter((e) => e.type === 'state').map((e) => e.state));
    const waitFor = async (what, check) => {
      for (let i = 0; i < 200; i++) {
        if (await check()) return;
        await sleep(100);
      }
      throw new Error(`waited in vain for ${what}; log: ${JSON.stringify(await page.evaluate(() => window.harnessLog))}; ` +
        `server: ${JSON.stringify((await server.control('received')).connections.slice(0, 2))}`);
    };
    const received = async () => (await server.control('received')).connections;
    const kinds = (conn) => conn.envelopes.map((e) => Object.keys(e).find((k) => k !== 'seq'));

    await waitFor('connected', async () => (await states()).includes('connected'));
    await waitFor('a renewal', async () => kinds((await received())[0]).includes('reauthenticate'));
    const first = (await received())[0].envelopes;
    const auth = first.find((e) => e.authenticate).authenticate;
    const renewal = first.find((e) => e.reauthenticate).reauthenticate;
    assert(first[0].hello.clientKind === 'CLIENT_KIND_CONSOLE' && first[0].hello.clientVersion === 'console', 'hello as a console');
    assert(auth.consoleAccessToken && auth.sessionId === sessionId, 'authenticated with the access token');
    assert(renewal.consoleAccessToken && renewal.consoleAccessToken !== auth.consoleAccessToken, 'renewed with a fresh token');

    // the server drops the connection: the client comes back, resuming
    await server.control('push', { actions: [{ drop: true }] });
    await waitFor('a second connection', async () => (await received()).length === 2 && kinds((await received())[1]).includes('authenticate'));
    const again = (await received())[1].envelopes;
    assert(again[0].seq === '1', 'seq starts again at 1');
    assert(Number(again.find((e) => e.authenticate).authenticate.lastReceivedSeq) > 0, 'resumes after the last envelope seen');
    await waitFor('connected again', async () => (await states()).filter((s) => s === 'connected').length === 2);

    // 4401 (the token was refused) is tried again with a fresh token; 4403 ends the client
    await server.control('push', { actions: [{ close: 4401 }] });
    await waitFor('a third connection', async () => (await states()).filter((s) => s === 'connected').length === 3);
    await server.control('push', { actions: [{ close: 4403 }] });
    await waitFor('closed', async () => (await states()).at(-1) === 'closed');
    const log = await page.evaluate(() => window.harnessLog);
    assert(log.some((e) => e.type === 'refused' && e.code === 4403), 'refused(4403)');
    await sleep(2000); // longer than any first retry delay
    assert((await received()).length === 3, 'no connection after the refusal');
  },
};

const started = Date.now();
// VQ_CONSOLE_CASE=<part of a name> runs only the matching cases.
const { total, failed } = await runCases(browser, cases, shots);
await browser.close();
await server.stop();
cert.remove();
console.log(`console: ${total - failed} passed, ${failed} failed in ${((Date.now() - started) / 1000).toFixed(1)} s`);
process.exit(failed ? 1 : 0);
