// The console's administration pages in headless chromium against the fake organization
// server: the security page (authenticator app with recovery codes, a passkey made by the
// DevTools virtual authenticator, signed-in browsers, the account's name and the public data
// page), members and roles (role changes, invitations, removal, custom roles, what an admin
// and a technician may not do) and computers (order and search, approval, the signed policy
// under a person's ceiling, wake, removal that the signalling side then refuses, enrollment
// tokens with the tagged installer, groups, the invitation page, opening a session, and the
// technician's and viewer's narrower pages). Screenshots go to out/screenshots/console/admin/.
import { createHmac } from 'node:crypto';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { adminSetup, confirmNext, PASSWORD } from './admin-setup.mjs';
import { assert, runCases, sleep } from './lib.mjs';

const { shots, server, t, base, shot, account, organization, signIn, browser, stop } = await adminSetup('admin');

// The authenticator code of a base32 secret now (RFC 6238).
function totp(secret) {
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
  let bits = '';
  for (const c of secret) bits += alphabet.indexOf(c).toString(2).padStart(5, '0');
  const key = Buffer.from(bits.match(/.{8}/g).map((b) => parseInt(b, 2)));
  const counter = Buffer.alloc(8);
  counter.writeBigUInt64BE(BigInt(Math.floor(Date.now() / 30000)));
  const mac = createHmac('sha1', key).update(counter).digest();
  const o = mac[mac.length - 1] & 15;
  return String((mac.readUInt32BE(o) & 0x7fffffff) % 1000000).padStart(6, '0');
}

async function virtualAuthenticator(page, context) {
  const cdp = await context.newCDPSession(page);
  await cdp.send('WebAuthn.enable');
  const { authenticatorId } = await cdp.send('WebAuthn.addVirtualAuthenticator', {
    options: { protocol: 'ctap2', transport: 'internal', hasResidentKey: true, hasUserVerification: true, isUserVerified: true, automaticPresenceSimulation: true },
  });
  return { cdp, authenticatorId };
}

const deviceRows = (page) => page.locator('table.devices tbody tr[data-device]');

const cases = {
  async 'security: authenticator app with recovery codes, a passkey, signed-in browsers and the name'(page, context) {
    await organization('sec@example.com');
    await server.control('signedIn', { email: 'sec@example.com', client: 'web', userAgent: 'Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0', ip: '203.0.113.7' });
    await server.control('signedIn', { email: 'sec@example.com', client: 'desktop', userAgent: 'Velmarquin/1.4.2', ip: '198.51.100.20' });
    await signIn(page, 'sec@example.com');
    // an owner without a second factor sees the banner on the overview
    await page.getByText(t('overview.mfaNeeded')).waitFor();
    await shot(page, 'overview-banner');
    await page.getByRole('link', { name: t('overview.mfaGo') }).click();
    await page.getByText(t('security.mfaOff')).waitFor();
    await shot(page, 'security-off');

    await page.getByRole('button', { name: t('security.enable') }).click();
    await page.getByRole('img', { name: t('security.qrLabel') }).waitFor();
    const secret = (await page.locator('code.secret').textContent()).trim();
    // a wrong code is refused with its text and the form stays filled
    await page.getByLabel(t('form.code')).fill('000000');
    await page.getByRole('button', { name: t('security.confirm') }).click();
    await page.getByText(t('error.new_code_invalid')).waitFor();
    await page.getByLabel(t('form.code')).fill(totp(secret));
    await shot(page, 'security-setup');
    await page.getByRole('button', { name: t('security.confirm') }).click();
    await page.getByRole('heading', { name: t('security.codesTitle') }).waitFor();
    const codes = await page.locator('ol.codes code').allTextContents();
    assert(codes.length === 10, `recovery codes: ${codes}`);
    await shot(page, 'security-recovery-codes');
    await page.getByRole('button', { name: t('security.codesSaved') }).click();
    await page.getByText(t('security.mfaOn', { remaining: 10 })).waitFor();
    // this session signed in without the new factor
    await page.getByText(t('security.signInAgain')).waitFor();

    // a passkey from the virtual authenticator, proven with a recovery code
    const { cdp, authenticatorId } = await virtualAuthenticator(page, context);
    await page.getByRole('button', { name: t('passkeys.add') }).click();
    const addForm = page.locator('form:has(#passkey-add)');
    await addForm.getByLabel(t('passkeys.nameLabel')).fill('Work <b>laptop</b>');
    await addForm.getByLabel(t('form.codeOrRecovery')).fill(codes[0]);
    await page.getByRole('button', { name: t('passkeys.create') }).click();
    await page.getByText(t('passkeys.addedNotice', { name: 'Work <b>laptop</b>' })).waitFor();
    const { credentials } = await cdp.send('WebAuthn.getCredentials', { authenticatorId });
    assert(credentials.length === 1, 'the authenticator holds the new passkey');
    assert((await page.locator('table.passkeys b').count()) === 0, 'a passkey name stays text');
    // rename, then removal asks for the password
    await page.getByRole('button', { name: t('passkeys.renameLabel', { name: 'Work <b>laptop</b>' }) }).click();
    await page.getByLabel(t('passkeys.newName', { name: 'Work <b>laptop</b>' })).fill('Work laptop');
    await page.getByRole('button', { name: t('passkeys.save'), exact: true }).click();
    await page.getByText(t('passkeys.renamed', { name: 'Work laptop' })).waitFor();
    await shot(page, 'security-passkeys');
    await page.getByRole('button', { name: t('passkeys.removeLabel', { name: 'Work laptop' }) }).click();
    await page.locator('form', { hasText: t('passkeys.removeConfirm', { name: 'Work laptop' }) }).getByLabel(t('form.password')).fill('wrong password');
    await page.getByRole('button', { name: t('passkeys.removeSubmit') }).click();
    await page.getByText(t('error.invalid_credentials')).waitFor();
    assert((await page.locator('table.passkeys tbody tr').count()) === 1, 'a refused removal keeps the passkey');
    await page.locator('form', { hasText: t('passkeys.removeConfirm', { name: 'Work laptop' }) }).getByLabel(t('form.password')).fill(PASSWORD);
    await page.getByRole('button', { name: t('passkeys.removeSubmit') }).click();
    await page.getByText(t('passkeys.removed', { name: 'Work laptop' })).waitFor();

    // signed-in browsers: the current one, Firefox on Linux and the app; one is signed out after asking
    const signedIn = page.locator('table.signed-in');
    await signedIn.getByText('Firefox on Linux').waitFor();
    await signedIn.getByText(t('signedIn.appOn', { os: 'Windows' })).waitFor();
    await signedIn.getByText(t('signedIn.thisDevice')).waitFor();
    const firefox = t('signedIn.browserOn', { browser: 'Firefox', os: 'Linux' });
    confirmNext(page, t('signedIn.confirmSignOut', { device: firefox }), false);
    await page.getByRole('button', { name: t('signedIn.signOutLabel', { device: firefox }) }).click();
    await sleep(300);
    assert((await signedIn.locator('tbody tr').count()) === 3, 'a dismissed confirmation signs nobody out');
    confirmNext(page, t('signedIn.confirmSignOut', { device: firefox }));
    await page.getByRole('button', { name: t('signedIn.signOutLabel', { device: firefox }) }).click();
    await page.getByText(t('signedIn.signedOut', { device: firefox })).waitFor();
    await page.waitForFunction(() => document.querySelectorAll('table.signed-in tbody tr').length === 2);
    confirmNext(page, t('signedIn.confirmSignOutOthers'));
    await page.getByRole('button', { name: t('signedIn.signOutOthers') }).click();
    await page.getByText(t('signedIn.signedOutOthers', { count: 1 })).waitFor();
    await page.getByText(t('signedIn.onlyThis')).waitFor();

    // the account's name
    await page.getByRole('form', { name: t('yourData.name') }).getByLabel(t('yourData.name')).fill('Olive Q. Owner');
    await page.getByRole('button', { name: t('yourData.saveName') }).click();
    await page.getByText(t('yourData.nameChanged')).waitFor();
    await shot(page, 'security-on');
  },

  async 'your data: the public page exports with credentials and refuses a wrong password'(page) {
    await organization('data@example.com');
    await page.goto(`${base}/your-data`);
    await page.getByText(t('yourData.publicHelp')).waitFor();
    await page.getByLabel(t('form.email')).fill('data@example.com');
    await page.getByLabel(t('form.password')).fill('not it');
    await page.getByRole('button', { name: t('yourData.download') }).click();
    await page.getByText(t('error.invalid_credentials')).waitFor();
    await page.getByLabel(t('form.password')).fill(PASSWORD);
    const download = page.waitForEvent('download');
    await page.getByRole('button', { name: t('yourData.download') }).click();
    const file = await download;
    assert(file.suggestedFilename() === 'velmarquin-my-data.json', `file name: ${file.suggestedFilename()}`);
    const saved = JSON.parse(readFileSync(await file.path(), 'utf8'));
    assert(saved.account.email === 'data@example.com', 'the export names the account');
    await page.getByText(t('yourData.downloaded')).waitFor();
    await shot(page, 'your-data');
  },

  async 'members: an owner changes a role, invites, revokes and removes after confirming'(page) {
    await organization('owner@example.com', [['tech@example.com', 'technician', 'Tom Tech'], ['adm@example.com', 'admin', 'Ann Admin']]);
    await signIn(page, 'owner@example.com');
    await page.getByRole('link', { name: t('nav.members') }).click();
    const tom = page.locator('tr[data-member="tech@example.com"]');
    await tom.waitFor();
    assert((await page.locator('tr[data-member="owner@example.com"] select').count()) === 0, 'no selector on one\'s own row');
    await tom.getByRole('combobox').selectOption('viewer');
    await page.getByText(t('members.roleChanged')).waitFor();
    assert((await tom.getByRole('combobox').inputValue()) === 'viewer', 'the new role shows');
    await page.getByLabel(t('form.email')).fill('new@example.com');
    await page.getByRole('button', { name: t('members.invite') }).click();
    await page.getByText(t('members.inviteSent', { email: 'new@example.com' })).waitFor();
    await page.locator('table.invites').getByText('new@example.com').waitFor();
    await page.getByLabel(t('form.email')).fill('tech@example.com');
    await page.getByRole('button', { name: t('members.invite') }).click();
    await page.getByText(t('error.already_member')).waitFor();
    await shot(page, 'members-owner');
    await page.locator('table.invites').getByRole('button', { name: t('members.revoke') }).click();
    await page.getByText(t('members.revoked')).waitFor();
    await page.getByText(t('members.none')).waitFor();
    confirmNext(page, t('members.confirmRemove', { name: 'Tom Tech' }), false);
    await tom.getByRole('button', { name: t('members.remove') }).click();
    await sleep(300);
    assert((await tom.count()) === 1, 'a dismissed confirmation removes nobody');
    confirmNext(page, t('members.confirmRemove', { name: 'Tom Tech' }));
    await tom.getByRole('button', { name: t('members.remove') }).click();
    await page.getByText(t('members.removed')).waitFor();
    await tom.waitFor({ state: 'detached' });
  },

  async 'members: an admin cannot re-role an owner or make one; a technician only reads'(page, context) {
    await organization('own2@example.com', [['adm2@example.com', 'admin', 'Ann Admin'], ['tec2@example.com', 'technician', 'Tom Tech']]);
    await signIn(page, 'adm2@example.com');
    await page.goto(`${base}/members`);
    const owner = page.locator('tr[data-member="own2@example.com"]');
    await owner.waitFor();
    assert((await owner.locator('select').count()) === 0, 'no role selector on an owner\'s row');
    assert((await owner.getByRole('button', { name: t('members.remove') }).count()) === 0, 'no removal of an owner');
    const choices = await page.locator('tr[data-member="tec2@example.com"] select option').allTextContents();
    assert(!choices.includes(t('role.owner')), `an admin offers no owner: ${choices}`);
    // the server refuses what the page does not offer: making someone an owner, re-roling an owner
    const refused = await page.evaluate(async () => {
      const { accessToken } = await (await fetch('/api/auth/refresh', { method: 'POST' })).json();
      const headers = { 'content-type': 'application/json', authorization: `Bearer ${accessToken}` };
      const { members } = await (await fetch('/api/orgs/current/members', { headers })).json();
      const id = (email) => members.find((m) => m.email === email).userId;
      const patch = async (email, role) => {
        const r = await fetch(`/api/orgs/current/members/${id(email)}`, { method: 'PATCH', headers, body: JSON.stringify({ role }) });
        return `${r.status} ${(await r.json()).error}`;
      };
      return [await patch('tec2@example.com', 'owner'), await patch('own2@example.com', 'viewer')];
    });
    assert(refused[0] === '403 owner_only' && refused[1] === '403 owner_only', `refusals: ${refused}`);
    await page.reload();
    await owner.waitFor();
    await shot(page, 'members-admin');

    const techPage = await context.newPage();
    await signIn(techPage, 'tec2@example.com');
    await techPage.goto(`${base}/members`);
    await techPage.locator('tr[data-member="own2@example.com"]').waitFor();
    assert((await techPage.locator('table.members select').count()) === 0, 'a technician changes no roles');
    assert((await techPage.getByRole('button', { name: t('members.invite') }).count()) === 0, 'a technician invites nobody');
    await techPage.goto(`${base}/roles`);
    await techPage.getByText(t('roles.notAllowed')).waitFor();
    await techPage.screenshot({ path: path.join(shots, 'roles-technician.png'), fullPage: true });
    await techPage.goto(`${base}/members`);
    await techPage.locator('tr[data-member="own2@example.com"]').waitFor();
    await techPage.screenshot({ path: path.join(shots, 'members-technician.png'), fullPage: true });
    await techPage.close();
  },

  async 'roles: ticking pulls in what a permission needs; a held role cannot be deleted'(page) {
    await organization('roles@example.com', [['held@example.com', 'technician', 'Hal Held']]);
    await signIn(page, 'roles@example.com');
    await page.goto(`${base}/roles`);
    await page.getByText(t('roles.none')).waitFor();
    await page.getByRole('button', { name: t('roles.add') }).click();
    await page.getByLabel(t('roles.name')).fill('Helpdesk');
    await page.getByLabel(t('roles.description')).fill('   ');
    await page.getByRole('button', { name: t('settings.save') }).click();
    await page.getByText(t('roles.chooseOne')).waitFor();
    await page.getByLabel('Send and receive files').check();
    for (const needed of ['Use the mouse and keyboard', 'Join sessions']) assert(await page.getByLabel(needed).isChecked(), `${needed} ticked with files`);
    await page.getByLabel('Join sessions').uncheck();
    for (const gone of ['Use the mouse and keyboard', 'Send and receive files']) assert(!(await page.getByLabel(gone).isChecked()), `${gone} unticked with join`);
    await page.getByLabel('Send and receive files').check();
    await shot(page, 'roles-editor');
    await page.getByRole('button', { name: t('settings.save') }).click();
    await page.getByText(t('roles.saved')).waitFor();
    await page.getByText(t('roles.holders', { count: 0 })).waitFor();
    // the new role is offered on the members page; once held it cannot be deleted
    await page.goto(`${base}/members`);
    const hal = page.locator('tr[data-member="held@example.com"]');
    await hal.getByRole('combobox').selectOption({ label: 'Helpdesk' });
    await page.getByText(t('members.roleChanged')).waitFor();
    await page.goto(`${base}/roles`);
    await page.getByText(t('roles.holders', { count: 1 })).waitFor();
    assert(await page.getByRole('button', { name: t('roles.delete', { name: 'Helpdesk' }) }).isDisabled(), 'a held role cannot be deleted');
    await page.getByText(t('roles.inUse')).waitFor();
    await shot(page, 'roles');
  },

  async 'devices: order, search, approval, signed policy under a ceiling, wake, removal and a session'(page) {
    const org = await organization('dev@example.com');
    const { ids } = await server.control('devices', {
      organizationId: org,
      devices: [
        { name: 'Zeta-PC', online: true, osVersion: 'Windows 11 Pro 23H2', windowsUser: 'ACME\\zeta', addedBy: { name: 'Olive Owner', email: 'dev@example.com', former: false } },
        { name: 'Alpha-Laptop', online: false, wakeable: true, lastSeenAt: '2026-03-01T07:00:00Z' },
        { name: 'Beta-Kiosk', status: 'pending', online: true },
        { name: 'Gamma-Home', online: true, reach: 'signed_in', consentMode: 'ask_if_present', allowControl: false, allowSecureDesktop: false, ceiling: { consentMode: 'ask_if_present', allowView: true, allowControl: true, allowSecureDesktop: false, allowFileTransfer: false }, addedBy: { name: 'Gus Home', email: 'gus@example.com', former: false } },
      ],
    });
    const [zeta, alpha, , gamma] = ids;
    await signIn(page, 'dev@example.com');
    await page.getByRole('link', { name: t('nav.devices') }).click();
    await deviceRows(page).first().waitFor();
    const order = await deviceRows(page).evaluateAll((rows) => rows.map((r) => r.dataset.device));
    assert(JSON.stringify(order) === JSON.stringify(['Gamma-Home', 'Zeta-PC', 'Beta-Kiosk', 'Alpha-Laptop']), `order: ${order}`);
    await page.getByText(t('devices.counts', { online: 2, offline: 2 })).waitFor();
    await shot(page, 'devices-owner');
    await page.getByLabel(t('devices.search')).fill('nothing-like-this');
    await page.getByText(t('devices.noMatch', { query: 'nothing-like-this' })).waitFor();
    await page.getByLabel(t('devices.search')).fill('gus@');
    await page.waitForFunction(() => document.querySelectorAll('table.devices tbody tr[data-device]').length === 1);
    await page.getByLabel(t('devices.search')).fill('');

    // approval
    await page.locator('tr[data-device="Beta-Kiosk"]').getByRole('button', { name: t('devices.approve') }).click();
    await page.getByText(t('devices.approved', { name: 'Beta-Kiosk' })).waitFor();

    // the policy editor under the person's ceiling offers only stricter modes and no privacy, recording or sound
    await page.locator('tr[data-device="Gamma-Home"]').getByRole('button', { name: t('devices.changePolicy') }).click();
    const editor = page.getByRole('form', { name: t('devices.policyFor', { name: 'Gamma-Home' }) });
    const modes = await editor.getByRole('combobox').locator('option').allTextContents();
    assert(JSON.stringify(modes) === JSON.stringify([t('devices.mode.ask_if_present'), t('devices.mode.always_ask')]), `modes: ${modes}`);
    for (const key of ['devices.allowPrivacyScreen', 'devices.allowRecording', 'devices.allowSound', 'devices.allowSecureDesktop', 'devices.allowFileTransfer']) {
      assert(await editor.getByLabel(t(key)).isDisabled(), `${key} cannot be ticked under this ceiling`);
    }
    await editor.getByText(t('devices.filesNotInvited')).waitFor();
    await editor.getByLabel(t('devices.allowControl')).check();
    await editor.getByRole('combobox').selectOption('always_ask');
    await shot(page, 'devices-policy');
    await editor.getByRole('button', { name: t('devices.savePolicy') }).click();
    await page.getByText(t('devices.policySaved')).waitFor();
    const signed = await server.control('deviceState', { id: gamma });
    const policy = JSON.parse(Buffer.from(signed.signedPolicy.payload, 'base64').toString('utf8'));
    assert(policy.consentMode === 'always_ask' && policy.allowControl === true && policy.allowSound === false, `signed policy: ${JSON.stringify(policy)}`);
    await page.locator('tr[data-device="Gamma-Home"]').getByText(`${t('devices.mode.always_ask')} · ${t('devices.viewAndControl')}`).waitFor();

    // wake: another computer sends it, then the computer comes online
    await page.locator('tr[data-device="Alpha-Laptop"]').getByRole('button', { name: t('wake.button') }).click();
    await page.getByText(t('wake.sent', { name: 'Alpha-Laptop' })).waitFor({ timeout: 10000 });
    await page.getByText(t('wake.back', { name: 'Alpha-Laptop' })).waitFor({ timeout: 15000 });
    await page.locator('tr[data-device="Alpha-Laptop"]').getByText(t('devices.online')).waitFor();

    // removal asks first; a removed computer is refused by the signalling side
    confirmNext(page, t('devices.confirmRemove', { name: 'Alpha-Laptop' }), false);
    await page.locator('tr[data-device="Alpha-Laptop"]').getByRole('button', { name: t('devices.remove') }).click();
    await sleep(300);
    assert((await server.control('deviceRemoved', { id: alpha })).removed === false, 'a dismissed confirmation removes nothing');
    confirmNext(page, t('devices.confirmRemove', { name: 'Alpha-Laptop' }));
    await page.locator('tr[data-device="Alpha-Laptop"]').getByRole('button', { name: t('devices.remove') }).click();
    await page.getByText(t('devices.removed')).waitFor();
    await page.locator('tr[data-device="Alpha-Laptop"]').waitFor({ state: 'detached' });
    assert((await server.control('deviceRemoved', { id: alpha })).removed === true, 'the signalling side refuses the removed computer');

    // a session on an online computer opens the viewer's page
    await page.locator('tr[data-device="Zeta-PC"]').getByRole('button', { name: t('devices.connect') }).click();
    await page.waitForURL(/\/sessions\/[0-9a-f-]{36}$/);
    const state = await server.control('deviceState', { id: zeta });
    assert(state.device.lastConnection?.by?.email === 'dev@example.com', 'the connection is recorded on the computer');
  },

  async 'devices: an enrollment token with the tagged installer, groups, an invitation and its page'(page, context) {
    const org = await organization('enr@example.com');
    await server.control('devices', { organizationId: org, devices: [{ name: 'Desk-1', online: true }] });
    await signIn(page, 'enr@example.com');
    await page.goto(`${base}/devices`);
    await deviceRows(page).first().waitFor();
    // a group, and the computer put into it
    await page.getByLabel(t('groups.name')).fill('Front office');
    await page.getByRole('button', { name: t('groups.add') }).click();
    await page.getByText(t('groups.count', { count: 0 })).waitFor();
    await page.getByLabel(t('groups.moveDevice', { name: 'Desk-1' })).selectOption({ label: 'Front office' });
    await page.getByText(t('groups.count', { count: 1 })).waitFor();
    // the token: maximum uses clamped, shown once, the installer carries it
    const tokenForm = page.getByRole('form', { name: t('devices.createToken') });
    await tokenForm.getByLabel(t('devices.tokenLabel')).fill('Branch laptops');
    await page.getByLabel(t('devices.maxUses')).fill('20000');
    await page.getByRole('button', { name: t('devices.createToken') }).click();
    await page.getByRole('button', { name: t('devices.downloadInstaller') }).waitFor();
    assert((await page.getByLabel(t('devices.maxUses')).inputValue()) === '10000', 'maximum uses clamped to 10,000');
    const download = page.waitForEvent('download');
    await page.getByRole('button', { name: t('devices.downloadInstaller') }).click();
    const file = await download;
    const bytes = readFileSync(await file.path());
    // the installer the build made (the step names it), saved under its name with the tag after it
    const built = readFileSync(process.env.VQ_UNATTENDED_INSTALLER);
    const tail = bytes.subarray(built.length).toString('utf8');
    assert(file.suggestedFilename() === 'Velmarquin-Unattended-setup.run' && bytes.subarray(0, built.length).equals(built) &&
      /^VQTAG1:vqe_[A-Za-z0-9_-]{43}$/.test(tail), `tagged installer: ${file.suggestedFilename()} ${tail}`);
    await page.locator('details summary', { hasText: t('devices.forIt') }).click();
    await page.locator('pre.command', { hasText: `--install --token-file vq-token` }).waitFor();
    await page.locator('table.tokens').getByText('Branch laptops').waitFor();
    await page.locator('table.tokens').getByText('0/10000').waitFor();
    await shot(page, 'devices-enroll');
    // an invitation, and the public page it leads to
    const inviteForm = page.locator('section[aria-labelledby="device-invite"] form');
    await inviteForm.getByLabel(t('devices.inviteLabel')).fill('Gus at home');
    await page.getByLabel(t('devices.inviteEmail')).fill('gus@example.com');
    await page.getByRole('button', { name: t('devices.sendInvite') }).click();
    await page.getByText(t('devices.inviteSent', { email: 'gus@example.com' })).waitFor();
    const link = await page.getByLabel(t('devices.inviteTitle')).inputValue();
    assert(link.startsWith(`${base}/get#t=vqe_`), `invitation link: ${link}`);
    const guest = await context.newPage();
    await guest.goto(link);
    await guest.getByText(t('get.asks', { org: 'Acme Support' })).waitFor();
    assert(!guest.url().includes('#t='), 'the token left the address bar');
    await guest.getByText(t('get.verified')).waitFor();
    await guest.screenshot({ path: path.join(shots, 'get.png'), fullPage: true });
    await guest.reload();
    await guest.getByText(t('get.gone')).waitFor();
    await guest.close();
    // revoking the token
    await page.locator('table.tokens tr', { hasText: 'Branch laptops' }).getByRole('button', { name: t('devices.revoke') }).click();
    await page.locator('table.tokens tr', { hasText: 'Branch laptops' }).getByText(t('devices.revoked')).waitFor();
    // the update setting
    await page.getByLabel(t('updates.hold')).check();
    await page.getByText(t('updates.saved')).waitFor();
  },

  async 'devices: a technician connects but manages nothing; a viewer is refused'(page, context) {
    const org = await organization('own3@example.com', [['tec3@example.com', 'technician', 'Tom Tech'], ['vie3@example.com', 'viewer', 'Vic Viewer']]);
    await server.control('devices', { organizationId: org, devices: [{ name: 'Shop-PC', online: true }, { name: 'Old-PC', online: false }] });
    await signIn(page, 'tec3@example.com');
    await page.goto(`${base}/devices`);
    const shop = page.locator('tr[data-device="Shop-PC"]');
    await shop.waitFor();
    assert(await shop.getByRole('button', { name: t('devices.connect') }).isEnabled(), 'Connect on an online computer');
    assert(await page.locator('tr[data-device="Old-PC"]').getByRole('button', { name: t('devices.connect') }).isDisabled(), 'no Connect while offline');
    for (const key of ['devices.changePolicy', 'devices.remove']) assert((await page.getByRole('button', { name: t(key) }).count()) === 0, `${key} hidden from a technician`);
    assert((await page.getByRole('heading', { name: t('devices.enroll') }).count()) === 0, 'no enrollment for a technician');
    // the server refuses what the page hides
    const status = await page.evaluate(async () => {
      const { accessToken } = await (await fetch('/api/auth/refresh', { method: 'POST' })).json();
      const list = await (await fetch('/api/devices', { headers: { authorization: `Bearer ${accessToken}` } })).json();
      const r = await fetch(`/api/devices/${list.devices[0].id}/remove`, { method: 'POST', headers: { authorization: `Bearer ${accessToken}` } });
      return [r.status, (await r.json()).error];
    });
    assert(status[0] === 403 && status[1] === 'forbidden', `a technician's removal: ${status}`);
    await page.reload();
    await shop.waitFor();
    await shot(page, 'devices-technician');

    const viewer = await context.browser().newContext({ viewport: { width: 1100, height: 760 } });
    const vp = await viewer.newPage();
    await signIn(vp, 'vie3@example.com');
    await vp.goto(`${base}/devices`);
    await vp.getByText(t('devices.notAllowed')).waitFor();
    await vp.screenshot({ path: path.join(shots, 'devices-viewer.png'), fullPage: true });
    await viewer.close();
  },

  async 'link: a code in the address only says where the member came from; a viewer may not add computers'(page, context) {
    await organization('link@example.com', [['vie4@example.com', 'viewer', 'Vic Viewer']]);
    await signIn(page, 'link@example.com');
    await page.goto(`${base}/link#code=ABC`);
    await page.getByText(t('link.fromLink')).waitFor();
    assert((await page.getByRole('textbox', { name: t('link.code'), exact: true }).inputValue()) === '', 'the code field starts empty');
    assert(!page.url().includes('code='), 'the code left the address bar');
    await shot(page, 'link');
    const viewer = await context.browser().newContext({ viewport: { width: 1100, height: 760 } });
    const vp = await viewer.newPage();
    await signIn(vp, 'vie4@example.com');
    await vp.goto(`${base}/link`);
    await vp.getByText(t('link.notAllowed', { org: 'Acme Support' })).waitFor();
    await viewer.close();
  },
};

const started = Date.now();
const { total, failed } = await runCases(browser, cases, shots, () => server.control('reset', {}));
await stop();
console.log(`console administration: ${total - failed} passed, ${failed} failed in ${((Date.now() - started) / 1000).toFixed(1)} s`);
process.exit(failed ? 1 : 0);
