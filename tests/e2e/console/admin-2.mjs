// The console's organization pages in headless chromium against the fake organization server:
// settings (features, retention, members' computers, the personal workspace turned business,
// deletion), billing through the test checkout, usage with its chart, the audit log with its
// check and an export read back, and single sign-on, domains, branding, API keys with webhooks
// and the helpdesk integration, each with a role that may not. Screenshots go to
// out/screenshots/console/admin-2/.
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { adminSetup, confirmNext, PASSWORD } from './admin-setup.mjs';
import { assert, runCases } from './lib.mjs';

const { shots, server, t, base, shot, account, organization, signIn, browser, stop } = await adminSetup('admin-2');

// Another member's page in a context of its own; closed by the caller.
async function asMember(context, email) {
  const other = await context.browser().newContext({ viewport: { width: 1100, height: 760 } });
  const page = await other.newPage();
  await signIn(page, email);
  return { page, close: () => other.close() };
}

const navLink = (page, key) => page.getByRole('navigation', { name: t('nav.primary') }).getByRole('link', { name: t(key), exact: true });

const cases = {
  async 'settings: features, retention, members\u2019 computers; a technician reads only; the owner deletes the organization'(page, context) {
    const org = await organization('set@example.com', [['tech1@example.com', 'technician', 'Tom Tech']]);
    await server.control('orgSettings', { organizationId: org, memberComputers: 'off', computerSound: false });
    await signIn(page, 'set@example.com');
    await page.goto(`${base}/settings`);
    await page.getByText(t('billing.plan.trial')).waitFor();
    // recording's two sub-switches only while recording is on
    const recording = page.getByRole('checkbox', { name: t('settings.sessionRecording') });
    assert(!(await recording.isChecked()), 'recording starts off');
    assert((await page.getByRole('checkbox', { name: t('settings.recordingWatermark') }).count()) === 0, 'no watermark switch while recording is off');
    await recording.check();
    await page.getByRole('checkbox', { name: t('settings.recordingWatermark') }).waitFor();
    await page.getByRole('checkbox', { name: t('settings.recordEverySession') }).check();
    await page.getByRole('checkbox', { name: t('settings.computerSound') }).waitFor();
    // retention out of range is refused without a request; in range it is saved
    const retention = page.getByLabel(t('settings.chatRetention'));
    assert((await retention.inputValue()) === '90', 'retention shows 90 by default');
    await retention.fill('6');
    await page.getByRole('button', { name: t('settings.save'), exact: true }).click();
    await page.getByText(t('settings.chatRetentionInvalid')).waitFor();
    await retention.fill('365');
    await page.getByRole('button', { name: t('settings.save'), exact: true }).click();
    await page.getByText(t('settings.saved')).first().waitFor();
    // members' computers
    await page.getByRole('radio', { name: t('settings.memberComputers.approval') }).check();
    await page.getByRole('radio', { name: t('settings.memberComputers.approval') }).and(page.locator(':checked')).waitFor();
    // the name, which the shell shows after the session is refreshed
    await page.getByLabel(t('settings.business.name')).fill('Acme <b>Help</b>');
    await page.getByRole('button', { name: t('settings.rename') }).click();
    await page.getByText('Acme <b>Help</b>').first().waitFor();
    await shot(page, 'settings');

    // a technician sees the name and that they can't change it
    const tech = await asMember(context, 'tech1@example.com');
    await tech.page.goto(`${base}/settings`);
    await tech.page.getByText(t('settings.readOnly')).waitFor();
    assert((await tech.page.getByRole('checkbox').count()) === 0, 'no switches for a technician');
    assert((await tech.page.getByRole('button', { name: t('orgDelete.button') }).count()) === 0, 'no deletion for a technician');
    await tech.page.screenshot({ path: path.join(shots, 'settings-technician.png'), fullPage: true });
    await tech.close();

    // deletion: the name typed, the confirmation answered no sends nothing, yes deletes
    const deleteForm = page.getByRole('form', { name: t('orgDelete.title') });
    await deleteForm.getByLabel(t('orgDelete.typeName', { name: 'Acme <b>Help</b>' })).fill('Acme <b>Help</b>');
    await deleteForm.getByLabel(t('form.password')).fill(PASSWORD);
    let asked = confirmNext(page, t('orgDelete.confirm', { name: 'Acme <b>Help</b>' }), false);
    await deleteForm.getByRole('button', { name: t('orgDelete.button') }).click();
    await asked;
    asked = confirmNext(page, t('orgDelete.confirm', { name: 'Acme <b>Help</b>' }));
    await deleteForm.getByRole('button', { name: t('orgDelete.button') }).click();
    await asked;
    // the owner had no other membership: signed out with the notice
    await page.getByText(t('orgDelete.deleted')).waitFor();
    await shot(page, 'settings-deleted');
  },

  async 'settings: a personal workspace becomes a business'(page) {
    await account('solo@example.com', { role: 'owner', kind: 'personal', organizationName: 'Sam Solo', displayName: 'Sam Solo' });
    await signIn(page, 'solo@example.com');
    await page.goto(`${base}/settings`);
    const form = page.getByRole('form', { name: t('settings.business.title') });
    await form.getByText(t('settings.business.trial')).waitFor();
    await page.getByRole('checkbox', { name: t('settings.clipboardSyncPersonal') }).waitFor();
    await form.getByRole('button', { name: t('settings.business.button') }).click();
    await form.getByText(t('settings.business.nameNeeded')).waitFor();
    await form.getByLabel(t('settings.business.name')).fill('  Solo Fixers  ');
    await form.getByLabel(t('form.password')).fill(PASSWORD);
    await shot(page, 'settings-personal');
    const asked = confirmNext(page, t('settings.business.confirm', { name: 'Solo Fixers' }));
    await form.getByRole('button', { name: t('settings.business.button') }).click();
    await asked;
    await page.getByText(t('settings.business.done', { name: 'Solo Fixers' })).waitFor();
    await navLink(page, 'nav.members').waitFor();
  },

  async 'billing: a plan through the test checkout; a technician may not'(page, context) {
    const org = await organization('bill@example.com', [['tech2@example.com', 'technician', 'Tina Tech'], ['adm2@example.com', 'admin', 'Ann Admin']]);
    await server.control('billing', { organizationId: org, billing: { devicesMax: 10 } });
    await server.control('devices', { organizationId: org, devices: [{ name: 'FRONT-DESK' }, { name: 'BACK-OFFICE' }] });
    await signIn(page, 'bill@example.com');
    await page.goto(`${base}/settings/billing`);
    await page.getByText(t('billing.trialEnds', { date: '' }).slice(0, 12)).waitFor();
    await page.getByRole('img', { name: new RegExp(t('billing.computers')) }).waitFor();
    const seats = page.getByLabel(t('billing.seats'));
    assert((await seats.inputValue()) === '3', `seats start at those in use: ${await seats.inputValue()}`);
    for (const bad of ['2.5', '0', '10001']) {
      await seats.fill(bad);
      await page.getByText(t('billing.seatsInvalid')).waitFor();
      assert(await page.getByRole('button', { name: t('billing.continue') }).isDisabled(), `no submit with ${bad} seats`);
    }
    await page.getByRole('radio', { name: t('billing.plan.business') }).check();
    await page.getByRole('radio', { name: t('billing.interval.year'), exact: true }).check();
    await seats.fill('3');
    await page.getByText(t('billing.totalYear', { total: '1,152' })).waitFor();
    // fewer seats than in use: the plan is too small
    await seats.fill('1');
    await page.getByRole('button', { name: t('billing.continue') }).click();
    await page.getByText(t('billing.overItem.seats')).waitFor();
    await seats.fill('3');
    assert((await page.getByText(t('billing.over')).count()) === 0, 'a change drops the question');
    await shot(page, 'billing');
    await page.getByRole('button', { name: t('billing.continue') }).click();
    await page.waitForURL(/\/billing\/stand-in\?checkout=/);
    await page.getByText(t('billing.standIn.what', { plan: t('billing.plan.business'), seats: 3, interval: t('billing.interval.year') })).waitFor();
    await shot(page, 'billing-stand-in');
    await page.getByRole('button', { name: t('billing.standIn.pay') }).click();
    await page.waitForURL(`${base}/settings/billing`);
    await page.getByText(t('billing.seatsOf', { used: 3, of: 3 })).waitFor();
    await page.getByText(t('billing.interval.year')).first().waitFor();
    await shot(page, 'billing-paid');
    // a broken checkout link
    await page.goto(`${base}/billing/stand-in?checkout=bm90LWpzb24.x`);
    await page.getByText(t('billing.standIn.noLink')).waitFor();

    // an admin sees billing but may not choose a plan; a technician is refused
    const admin = await asMember(context, 'adm2@example.com');
    await admin.page.goto(`${base}/settings/billing`);
    await admin.page.getByText(t('billing.planLabel')).first().waitFor();
    assert((await admin.page.getByRole('button', { name: t('billing.continue') }).count()) === 0, 'no plan form for an admin');
    await admin.close();
    const tech = await asMember(context, 'tech2@example.com');
    assert((await navLink(tech.page, 'nav.billing').count()) === 0, 'no billing link for a technician');
    await tech.page.goto(`${base}/settings/billing`);
    await tech.page.getByText(t('error.forbidden')).waitFor();
    await tech.page.screenshot({ path: path.join(shots, 'billing-technician.png'), fullPage: true });
    await tech.close();
  },

  async 'usage: thirty days with the chart and totals; a bad range loads nothing; a technician may not'(page, context) {
    await organization('use@example.com', [['tech3@example.com', 'technician', 'Ted Tech']]);
    await signIn(page, 'use@example.com');
    await page.goto(`${base}/usage`);
    await page.locator('table.usage tbody tr').nth(29).waitFor();
    assert((await page.locator('table.usage tbody tr').count()) === 30, 'thirty days');
    await page.locator('.chart canvas').first().waitFor();
    await page.getByText(t('usage.relayedHint')).waitFor();
    await shot(page, 'usage');
    await page.getByLabel(t('usage.from')).fill('2026-12-31');
    await page.getByLabel(t('usage.to')).fill('2026-01-01');
    await page.getByText(t('usage.badRange')).waitFor();
    assert((await page.locator('table.usage').count()) === 0, 'no table for a bad range');

    const tech = await asMember(context, 'tech3@example.com');
    await tech.page.goto(`${base}/usage`);
    await tech.page.getByText(t('error.forbidden')).waitFor();
    await tech.close();
  },

  async 'audit: fifty events then more, the check, an export in two parts read back, actors as text'(page, context) {
    const org = await organization('aud@example.com', [['tech4@example.com', 'technician', 'Tia Tech']]);
    await server.control('auditEvents', { organizationId: org, events: [{ actorKind: 'user', actorName: '<img src=x onerror=alert(1)>' }, { actorKind: 'api_key', actorName: 'CI' }, { actorKind: 'device', actorName: null }] });
    await server.control('auditEvents', { organizationId: org, count: 57 });
    await server.control('orgSettings', { organizationId: org, exportPartRows: 40, auditPurged: 4 });
    await signIn(page, 'aud@example.com');
    await page.goto(`${base}/audit`);
    const rows = page.locator('table.audit tbody tr');
    await rows.nth(49).waitFor();
    assert((await rows.count()) === 50, `first page: ${await rows.count()}`);
    await page.getByRole('button', { name: t('audit.more') }).click();
    await rows.nth(59).waitFor();
    assert((await page.getByRole('button', { name: t('audit.more') }).count()) === 0, 'no more after the last page');
    await page.getByRole('cell', { name: '<img src=x onerror=alert(1)>' }).waitFor();
    await page.getByRole('cell', { name: t('audit.apiKey', { name: 'CI' }) }).waitFor();
    await page.getByRole('cell', { name: t('audit.removedComputer') }).waitFor();
    assert((await page.locator('table.audit img').count()) === 0, 'server text stays text');
    await page.getByRole('button', { name: t('audit.verify') }).click();
    await page.getByText(t('audit.intactPurged', { count: 60, purged: 4 })).waitFor();
    // a range of 32 days is refused
    const form = page.getByRole('form', { name: t('audit.export.title') });
    const day = (offset) => new Date(Date.now() + offset * 86400000).toISOString().slice(0, 10);
    await form.getByLabel(t('audit.export.from')).fill(day(-31));
    await form.getByRole('button', { name: t('audit.export.submit') }).click();
    await form.getByText(t('audit.export.tooLong', { days: 31 })).waitFor();
    await form.getByLabel(t('audit.export.from')).fill(day(-30));
    let download = page.waitForEvent('download');
    await form.getByRole('button', { name: t('audit.export.submit') }).click();
    const first = await download;
    const firstLines = readFileSync(await first.path(), 'utf8').trim().split('\n').map((l) => JSON.parse(l));
    await form.getByText(t('audit.export.partial', { count: 40 })).waitFor();
    download = page.waitForEvent('download');
    await form.getByRole('button', { name: t('audit.export.next') }).click();
    const second = await download;
    const secondLines = readFileSync(await second.path(), 'utf8').trim().split('\n').map((l) => JSON.parse(l));
    await form.getByText(t('audit.export.done', { count: 20 })).waitFor();
    const ids = [...firstLines, ...secondLines].map((e) => Number(e.id));
    assert(ids.length === 60 && new Set(ids).size === 60, `the two parts hold every event once: ${ids.length}`);
    assert(first.suggestedFilename().endsWith('.jsonl') && first.suggestedFilename() !== second.suggestedFilename(), `file names ${first.suggestedFilename()} ${second.suggestedFilename()}`);
    assert(firstLines[0].actorName === '<img src=x onerror=alert(1)>', 'the export keeps the text as it was');
    await shot(page, 'audit');

    const tech = await asMember(context, 'tech4@example.com');
    await tech.page.goto(`${base}/audit`);
    await tech.page.getByText(t('error.forbidden')).waitFor();
    await tech.close();
  },

  async 'single sign-on: OIDC kept secret, SCIM token shown once, groups in order, an identity unlinked'(page, context) {
    const org = await organization('sso@example.com', [['adm5@example.com', 'admin', 'Ada Admin']]);
    await server.control('integrations', {
      organizationId: org,
      identities: [{ userId: 'u-1', displayName: 'Olive Owner', email: 'sso@example.com', lastUsedAt: '2026-12-01T09:00:00Z' }],
      groups: [
        { id: 'g1', displayName: 'Helpdesk', members: 4, role: 'technician', orgRoleId: null },
        { id: 'g2', displayName: 'IT admins', members: 2, role: 'admin', orgRoleId: null },
        { id: 'g3', displayName: 'Everyone', members: 40, role: null, orgRoleId: null },
      ],
    });
    const calls = [];
    page.on('request', (r) => r.url().includes('/sso/connection') && r.method() === 'POST' && calls.push(r.postDataJSON()));
    await signIn(page, 'sso@example.com');
    await page.goto(`${base}/settings/sso`);
    const form = page.getByRole('form', { name: t('sso.connection.title') });
    await form.getByLabel(t('sso.connection.issuer')).fill('https://idp.example.com');
    await form.getByLabel(t('sso.connection.clientId')).fill('velmarquin');
    await form.getByLabel(t('sso.connection.clientSecret')).fill('s3cret-value');
    await form.getByRole('checkbox', { name: t('sso.connection.enabled') }).check();
    await form.getByRole('button', { name: t('sso.connection.save') }).click();
    await page.getByRole('heading', { name: t('sso.linked.title') }).waitFor();
    await page.getByText(t('sso.connection.saved')).waitFor();
    // saved again with the same issuer and client: the secret field may stay empty and is not sent
    await form.getByText(t('sso.connection.clientSecretKept')).waitFor();
    assert((await form.getByLabel(t('sso.connection.clientSecret')).inputValue()) === '', 'the secret field is empty after saving');
    await form.getByRole('checkbox', { name: t('sso.connection.required') }).check();
    await form.getByRole('button', { name: t('sso.connection.save') }).click();
    await form.getByText(t('sso.connection.clientSecretKept')).waitFor();
    assert(calls.length === 2 && calls[0].clientSecret === 's3cret-value' && !('clientSecret' in calls[1]) && calls[1].required === true, `connection bodies: ${JSON.stringify(calls)}`);

    // a SCIM token is shown once
    const scim = page.getByRole('region', { name: t('sso.scim.title') });
    await scim.getByLabel(t('sso.scim.label')).fill('Okta');
    await scim.getByRole('button', { name: t('sso.scim.make') }).click();
    const token = await scim.getByRole('textbox', { name: t('sso.scim.madeTitle') }).inputValue();
    assert(token.startsWith('scim_'), `token ${token}`);
    await shot(page, 'sso');
    await scim.getByRole('button', { name: t('security.codesSaved') }).click();
    await scim.getByText('Okta').waitFor();
    assert(!(await page.content()).includes(token), 'the token left the page once dismissed');

    // groups: the first mapped has no up, the last mapped no down
    const groups = page.getByRole('region', { name: t('sso.groups.title') });
    assert((await groups.getByRole('button', { name: t('sso.groups.up', { group: 'Helpdesk' }) }).count()) === 0, 'the first cannot move up');
    assert((await groups.getByRole('button', { name: t('sso.groups.down', { group: 'IT admins' }) }).count()) === 0, 'the last mapped cannot move down');
    await groups.getByRole('button', { name: t('sso.groups.down', { group: 'Helpdesk' }) }).click();
    await groups.getByRole('button', { name: t('sso.groups.up', { group: 'Helpdesk' }) }).waitFor();
    await groups.getByRole('combobox', { name: t('sso.groups.role', { group: 'Everyone' }) }).selectOption('viewer');
    await groups.getByRole('button', { name: t('sso.groups.down', { group: 'Helpdesk' }) }).waitFor();

    // unlink with its confirmation
    const asked = confirmNext(page, t('sso.linked.confirm', { email: 'sso@example.com' }));
    await page.getByRole('region', { name: t('sso.linked.title') }).getByRole('button', { name: t('sso.linked.unlink') }).click();
    await asked;
    await page.getByText(t('sso.linked.none')).waitFor();
    await shot(page, 'sso-saved');

    // an admin may not manage single sign-on
    const admin = await asMember(context, 'adm5@example.com');
    assert((await navLink(admin.page, 'nav.sso').count()) === 0, 'no sign-on link for an admin');
    await admin.page.goto(`${base}/settings/sso`);
    await admin.page.getByText(t('error.forbidden')).waitFor();
    await admin.close();
  },

  async 'domains: proven, pending with its error, removal asked first; branding with its preview and logo'(page) {
    await organization('dom@example.com');
    await signIn(page, 'dom@example.com');
    await page.goto(`${base}/settings/branding`);
    await page.getByText(t('branding.noDomain')).waitFor();
    await page.getByRole('link', { name: t('branding.noDomainLink') }).click();
    const add = page.getByRole('form', { name: t('sso.domain.add') });
    for (const d of ['help.proven.test', 'mail.example.org']) {
      await add.getByLabel(t('sso.domain.label')).fill(d);
      await add.getByRole('button', { name: t('sso.domain.add') }).click();
      await page.getByText(d, { exact: true }).waitFor();
    }
    const row = (d) => page.locator('li.domain', { hasText: d });
    await row('help.proven.test').getByRole('button', { name: t('sso.domain.check') }).click();
    await row('help.proven.test').getByText(t('sso.check.proven')).waitFor();
    await row('mail.example.org').getByRole('button', { name: t('sso.domain.check') }).click();
    await row('mail.example.org').getByText(t('sso.check.notFound')).waitFor();
    await shot(page, 'domains');
    let asked = confirmNext(page, t('sso.domain.confirmRemove', { domain: 'mail.example.org' }), false);
    await row('mail.example.org').getByRole('button', { name: t('sso.domain.remove', { domain: 'mail.example.org' }) }).click();
    await asked;
    await page.reload();
    await row('mail.example.org').waitFor();
    asked = confirmNext(page, t('sso.domain.confirmRemove', { domain: 'mail.example.org' }));
    await row('mail.example.org').getByRole('button', { name: t('sso.domain.remove', { domain: 'mail.example.org' }) }).click();
    await asked;
    await row('mail.example.org').waitFor({ state: 'detached' });

    await page.goto(`${base}/settings/branding`);
    const form = page.getByRole('form', { name: t('branding.form') });
    await form.getByLabel(t('branding.name')).fill('Acme Help');
    assert((await form.getByLabel(t('branding.domain')).inputValue()) !== '', 'the only domain is chosen');
    await form.getByRole('checkbox', { name: t('branding.useAccent') }).check();
    await form.getByLabel(t('branding.accent'), { exact: true }).fill('#ffff00');
    await form.getByLabel(t('branding.welcome')).fill('We fix it <i>fast</i>');
    const header = page.locator('.brand-header');
    assert((await header.evaluate((e) => getComputedStyle(e).color)) === 'rgb(0, 0, 0)', 'black text on yellow');
    await page.getByText(t('branding.provenBy', { domain: 'help.proven.test' })).waitFor();
    await form.getByRole('button', { name: t('branding.save') }).click();
    await page.getByText(t('branding.shown')).waitFor();
    await page.getByText(t('branding.saved')).waitFor();
    // a logo over 48 KB is refused without a request; a small PNG is saved and shown
    const big = Buffer.alloc(49153, 1);
    let logoPosts = 0;
    page.on('request', (r) => r.url().endsWith('/branding/logo') && r.method() === 'POST' && logoPosts++);
    await page.locator('input[type=file]').setInputFiles({ name: 'big.png', mimeType: 'image/png', buffer: big });
    await page.getByText(t('branding.logoTooBig')).waitFor();
    assert(logoPosts === 0, 'no request for a logo that is too big');
    const png = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64');
    await page.locator('input[type=file]').setInputFiles({ name: 'logo.png', mimeType: 'image/png', buffer: png });
    await page.getByRole('img', { name: t('branding.logoAlt') }).waitFor();
    await shot(page, 'branding');
  },

  async 'API keys and webhooks: each secret shown once, removal asked first, deliveries resent; a technician may not'(page, context) {
    const org = await organization('api@example.com', [['tech6@example.com', 'technician', 'Tad Tech']]);
    await signIn(page, 'api@example.com');
    await page.goto(`${base}/settings/api`);
    const keyForm = page.getByRole('form', { name: t('api.new') });
    await keyForm.getByLabel(t('api.name')).fill('Ticket sync');
    assert(await keyForm.getByRole('button', { name: t('api.make') }).isDisabled(), 'no key without a scope');
    await keyForm.getByRole('checkbox', { name: t('api.scope.sessions:read') }).check();
    await keyForm.getByLabel(t('api.expiresLabel')).fill('2099-12-31');
    await keyForm.getByRole('button', { name: t('api.make') }).click();
    const key = await page.getByRole('textbox', { name: t('api.madeTitle') }).inputValue();
    assert(key.startsWith('vqk_'), `key ${key}`);
    await page.getByText(t('api.madeHelp')).waitFor();

    const hookForm = page.getByRole('form', { name: t('webhooks.new') });
    await hookForm.getByLabel(t('webhooks.url')).fill('https://hooks.example.com/vq');
    await hookForm.getByRole('checkbox', { name: t('webhooks.event.session.ended') }).check();
    await hookForm.getByRole('button', { name: t('webhooks.add') }).click();
    const secret = await page.getByRole('textbox', { name: t('webhooks.secretTitle') }).inputValue();
    assert(secret.startsWith('whsec_'), `secret ${secret}`);
    await shot(page, 'api');
    // neither survives a reload
    await page.reload();
    await page.getByText('Ticket sync').waitFor();
    const html = await page.content();
    assert(!html.includes(key) && !html.includes(secret), 'the key and the secret are not shown again');

    await server.control('integrations', {
      organizationId: org,
      deliveries: { 'https://hooks.example.com/vq': [{ id: 'd1', createdAt: '2026-12-10T10:00:00Z', eventType: 'session.ended', status: 'failed', attempts: 5, lastStatus: 500 }] },
      failing: 'https://hooks.example.com/vq',
    });
    await page.reload();
    await page.getByText(t('webhooks.failing', { since: '' }).slice(0, 10)).waitFor();
    await page.getByRole('button', { name: t('webhooks.deliveries') }).click();
    await page.getByText(`${t('webhooks.status.failed', { attempts: 5 })} (500)`).waitFor();
    await page.getByRole('button', { name: t('webhooks.resend') }).click();
    await page.getByText(t('webhooks.status.pending', { attempts: 0 })).waitFor();
    await page.getByRole('button', { name: t('webhooks.switchOff') }).click();
    await page.getByText(t('webhooks.off'), { exact: true }).waitFor();
    let asked = confirmNext(page, t('webhooks.rotateConfirm'));
    await page.getByRole('button', { name: t('webhooks.rotate') }).click();
    await asked;
    const rotated = await page.getByRole('textbox', { name: t('webhooks.secretTitle') }).inputValue();
    assert(rotated.startsWith('whsec_') && rotated !== secret, 'a new secret');
    await shot(page, 'api-webhooks');
    await page.getByRole('button', { name: t('security.codesSaved') }).click();
    asked = confirmNext(page, t('api.revokeConfirm', { name: 'Ticket sync' }));
    await page.getByRole('button', { name: t('api.revoke') }).click();
    await asked;
    await page.getByText(t('api.none')).waitFor();

    const tech = await asMember(context, 'tech6@example.com');
    assert((await navLink(tech.page, 'nav.api').count()) === 0, 'no API link for a technician');
    await tech.page.goto(`${base}/settings/api`);
    await tech.page.getByText(t('error.forbidden')).first().waitFor();
    await tech.close();
  },

  async 'integrations: the Zendesk account, its state, switched off, a link removed, the integration removed'(page) {
    const org = await organization('zen@example.com');
    await signIn(page, 'zen@example.com');
    await page.goto(`${base}/settings/integrations`);
    const form = page.getByRole('form', { name: t('integrations.zendesk.form') });
    await form.getByLabel(t('integrations.zendesk.account')).fill('acme.zendesk.com');
    await form.getByLabel(t('integrations.zendesk.appId')).fill('12 345');
    await form.getByRole('button', { name: t('integrations.zendesk.save') }).click();
    await page.getByText(t('integrations.zendesk.waiting')).waitFor();
    await server.control('integrations', {
      organizationId: org,
      zendesk: { accountHost: 'acme.zendesk.com', appId: '12345', enabled: true, installationId: 'inst-1', links: [{ id: 'l1', member: 'Olive Owner', email: 'zen@example.com', zendeskUserId: '998877' }] },
    });
    await page.reload();
    await page.getByText(t('integrations.zendesk.working')).waitFor();
    await page.getByText(t('integrations.zendesk.link', { member: 'Olive Owner', email: 'zen@example.com', user: '998877' })).waitFor();
    await shot(page, 'integrations');
    await page.getByRole('button', { name: t('integrations.zendesk.switchOff') }).click();
    await page.getByText(t('integrations.zendesk.off'), { exact: true }).waitFor();
    let asked = confirmNext(page, t('integrations.zendesk.unlinkConfirm', { member: 'Olive Owner' }));
    await page.getByRole('button', { name: t('integrations.zendesk.unlink', { member: 'Olive Owner' }) }).click();
    await asked;
    await page.getByText(t('integrations.zendesk.noLinks')).waitFor();
    asked = confirmNext(page, t('integrations.zendesk.removeConfirm'));
    await page.getByRole('button', { name: t('integrations.zendesk.remove') }).click();
    await asked;
    await page.getByText(t('integrations.zendesk.state')).waitFor({ state: 'detached' });
  },
};

const started = Date.now();
const { total, failed } = await runCases(browser, cases, shots, () => server.control('reset', {}));
await stop();
console.log(`console administration 2: ${total - failed} passed, ${failed} failed in ${((Date.now() - started) / 1000).toFixed(1)} s`);
process.exit(failed ? 1 : 0);
