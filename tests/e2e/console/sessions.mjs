// The console's Sessions, transcript and Overview pages in headless chromium against the
// fake organization server: the list with its statuses and actions, a new session's code
// panel, ending a session, the chat transcript of an ended session, and the Overview's
// Start. Screenshots go to out/screenshots/console/sessions/.
import path from 'node:path';
import { assert, runCases } from './lib.mjs';
import { adminSetup } from './admin-setup.mjs';

const { shots, server, t, browser, base, account, signIn, stop } = await adminSetup('sessions');

const rows = (page) => page.locator('table.sessions tbody tr');
const statusOf = (s, reason) => (reason ? `${t(`status.${s}`)} (${t(`endReason.${reason}`)})` : t(`status.${s}`));

async function rowTexts(page) {
  return rows(page).evaluateAll((trs) => trs.map((tr) => [...tr.querySelectorAll('td')].map((td) => td.textContent.trim())));
}

async function seed(email) {
  const at = (h) => `2026-03-02T${String(h).padStart(2, '0')}:00:00Z`;
  await server.control('sessionRecord', { id: 'ended-with-chat', email, status: 'ended', endedReason: 'customer_ended', createdAt: at(8), participants: 2,
    messages: [
      { senderKind: 'customer', senderName: 'Casey Customer', text: 'Hello, my printer\nstopped working.' },
      { senderKind: 'technician', senderName: 'Ada Lovelace', text: 'Let me have a look.' },
      { senderKind: 'customer', senderName: 'Casey Customer', text: '<b>Thanks</b> — that fixed it!' },
    ] });
  await server.control('sessionRecord', { id: 'ended-quiet', email, status: 'ended', endedReason: 'code_expired', createdAt: at(7), participants: 1 });
  await server.control('sessionRecord', { id: 'ended-long', email, status: 'ended', endedReason: 'technician_ended', createdAt: at(6), participants: 2, messageCount: 1200 });
  await server.control('sessionRecord', { id: 'active-other', email, status: 'active', createdAt: at(10), participants: 2, deletedCreator: true });
  await server.control('sessionRecord', { id: 'unattended-other', email, status: 'active', mode: 'unattended', createdAt: at(9), participants: 2, createdByName: 'Grace Hopper' });
}

const cases = {
  async 'the list shows open sessions first, then all with their end reasons'(page) {
    await account('list@example.com', { role: 'technician' });
    await seed('list@example.com');
    await signIn(page, 'list@example.com');
    await page.getByRole('link', { name: t('nav.sessions') }).click();
    await page.getByRole('heading', { name: t('sessions.title') }).waitFor();
    await rows(page).first().waitFor();
    let texts = await rowTexts(page);
    assert(texts.length === 2, `open rows: ${JSON.stringify(texts)}`);
    assert(texts[0][1] === t('audit.deletedUser') && texts[0][2] === statusOf('active'), `deleted creator row: ${texts[0]}`);
    assert(texts[1][1] === 'Grace Hopper', `unattended row: ${texts[1]}`);
    // an unattended session started by someone else offers no Open; a technician may not end others' sessions
    assert((await rows(page).nth(1).getByRole('button', { name: t('sessions.open') }).count()) === 0, 'no Open on an unattended session of another member');
    assert((await rows(page).nth(0).getByRole('button', { name: t('sessions.open') }).count()) === 1, 'Open on an attended open session');
    assert((await rows(page).nth(0).getByRole('button', { name: t('sessions.end') }).count()) === 0, 'no End without end_any');
    await page.screenshot({ path: path.join(shots, 'list-open.png'), fullPage: true });

    await page.getByLabel(t('sessions.openOnly')).uncheck();
    await page.waitForFunction(() => document.querySelectorAll('table.sessions tbody tr').length === 5);
    texts = await rowTexts(page);
    const byStatus = texts.map((r) => r[2]);
    assert(byStatus.includes(statusOf('ended', 'customer_ended')) && byStatus.includes(statusOf('ended', 'code_expired')), `statuses: ${byStatus}`);
    const quiet = rows(page).filter({ hasText: t('endReason.code_expired') });
    assert((await quiet.getByRole('link', { name: t('sessions.readChat') }).count()) === 0, 'no Read chat without messages');
    await page.screenshot({ path: path.join(shots, 'list-all.png'), fullPage: true });
  },

  async 'names the console did not write are cleaned, capped and never widen the page'(page) {
    await account('names@example.com', { role: 'technician' });
    const hostile = 'Micro\u200Bsoft Support\u202E deifirev ' + 'W'.repeat(3000);
    await server.control('sessionRecord', { id: 'hostile-name', email: 'names@example.com', status: 'active', mode: 'unattended', createdAt: '2026-03-02T10:00:00Z', participants: 2, createdByName: hostile,
      messages: [{ senderKind: 'customer', senderName: hostile, text: 'hello' }] });
    await server.control('sessionRecord', { id: 'hostile-name-ended', email: 'names@example.com', status: 'ended', endedReason: 'customer_ended', createdAt: '2026-03-02T09:00:00Z', participants: 2,
      messages: [{ senderKind: 'customer', senderName: hostile, text: 'hello' }] });
    await signIn(page, 'names@example.com');
    await page.setViewportSize({ width: 800, height: 700 });
    await page.goto(`${base}/sessions`);
    await rows(page).first().waitFor();
    const shown = (await rowTexts(page))[0][1];
    const expected = 'Micro\uFFFDsoft Support deifirev ' + 'W'.repeat(35) + '\u2026';
    assert(shown === expected, `the creator shown as ${JSON.stringify(shown)}`);
    const wide = () => page.evaluate(() => document.documentElement.scrollWidth > document.documentElement.clientWidth);
    assert(!(await wide()), 'the sessions page scrolls sideways');
    await page.screenshot({ path: path.join(shots, 'names.png'), fullPage: true });
    await page.goto(`${base}/sessions/hostile-name-ended/chat`);
    const sender = page.locator('.transcript strong').first();
    await sender.waitFor();
    assert((await sender.textContent()) === expected, `the sender shown as ${await sender.textContent()}`);
    assert(!(await wide()), 'the transcript scrolls sideways');
    await page.screenshot({ path: path.join(shots, 'names-transcript.png'), fullPage: true });
  },

  async 'a new session shows its code panel; ending it removes the panel'(page) {
    await account('new@example.com');
    await signIn(page, 'new@example.com');
    await page.goto(`${base}/sessions`);
    await page.getByText(t('sessions.none')).waitFor();
    await page.getByRole('button', { name: t('sessions.new') }).click();
    const panel = page.locator('.code-panel');
    await panel.getByRole('heading', { name: t('sessions.codeTitle') }).waitFor();
    const shown = (await panel.locator('.session-code').textContent()).trim();
    assert(/^\d{3} \d{3} \d{4}$/.test(shown), `code: ${shown}`);
    const code = shown.replace(/ /g, '');
    // read digit by digit: the shown groups are hidden from screen readers, a twin reads the digits
    assert(await panel.locator('.session-code').getAttribute('aria-hidden') === 'true', 'the shown code is hidden from screen readers');
    const spoken = (await panel.locator('.session-code-spoken').textContent()).trim();
    assert(spoken === code.split('').join(' '), `spoken code: ${spoken}`);
    const link = await panel.getByLabel(t('sessions.joinLink')).inputValue();
    assert(link === `${base}/join#code=${code}`, `join link: ${link}`);
    const [before, after] = t('sessions.codeHelp', { url: `${base}/join`, time: '\u0000' }).split('\u0000');
    const help = (await panel.locator('p', { hasText: before }).textContent()).trim();
    assert(help.startsWith(before) && help.endsWith(after) && help.length > before.length + after.length, `help: ${help}`);
    await rows(page).first().waitFor();
    const texts = await rowTexts(page);
    assert(texts.length === 1 && texts[0][1] === 'Ada Lovelace' && texts[0][2] === statusOf('waiting_for_customer'), `row: ${texts}`);
    await page.screenshot({ path: path.join(shots, 'code-panel.png'), fullPage: true });

    page.once('dialog', (dialog) => {
      assert(dialog.message() === t('sessions.confirmEnd'), `confirmation: ${dialog.message()}`);
      void dialog.accept();
    });
    await rows(page).first().getByRole('button', { name: t('sessions.end') }).click();
    await page.getByText(t('sessions.ended')).waitFor();
    await page.getByText(t('sessions.none')).waitFor();
    assert((await panel.count()) === 0, 'the code panel went away with its session');
    await page.screenshot({ path: path.join(shots, 'ended.png'), fullPage: true });
    await page.getByLabel(t('sessions.openOnly')).uncheck();
    await rows(page).first().waitFor();
    assert((await rowTexts(page))[0][2] === statusOf('ended', 'technician_ended'), 'listed as ended by a technician');
  },

  async 'the transcript of an ended session lists its messages as text'(page) {
    await account('chat@example.com');
    await seed('chat@example.com');
    await signIn(page, 'chat@example.com');
    await page.goto(`${base}/sessions`);
    await page.getByLabel(t('sessions.openOnly')).uncheck();
    await page.waitForFunction(() => document.querySelectorAll('table.sessions tbody tr').length === 5);
    await rows(page).filter({ hasText: t('endReason.customer_ended') }).getByRole('link', { name: t('sessions.readChat') }).click();
    await page.getByRole('heading', { name: t('transcript.title') }).waitFor();
    await page.locator('.transcript li').first().waitFor();
    const lines = await page.locator('.transcript li').evaluateAll((lis) => lis.map((li) => ({
      who: li.querySelector('strong').textContent, text: li.querySelector('.transcript-text').textContent, customer: li.classList.contains('from-customer'),
    })));
    assert(lines.length === 3, `lines: ${JSON.stringify(lines)}`);
    assert(lines[0].customer && !lines[1].customer && lines[0].text === 'Hello, my printer\nstopped working.', `first lines: ${JSON.stringify(lines)}`);
    assert(lines[2].text === '<b>Thanks</b> — that fixed it!' && (await page.locator('.transcript b').count()) === 0, 'markup shows as text');
    assert((await page.getByText(t('transcript.newestOnly', { count: 1000 })).count()) === 0, 'no newest-only note for three lines');
    await page.screenshot({ path: path.join(shots, 'transcript.png'), fullPage: true });

    await page.goto(`${base}/sessions/ended-long/chat`);
    await page.getByText(t('transcript.newestOnly', { count: 1000 })).waitFor();
    assert((await page.locator('.transcript li').count()) === 1000, 'the newest 1000 lines');
    await page.goto(`${base}/sessions/ended-quiet/chat`);
    await page.getByText(t('transcript.none')).waitFor();
    await page.getByRole('link', { name: t('transcript.back') }).click();
    await page.waitForURL(`${base}/sessions`);
  },

  async "the Overview's Start creates one session, and a reload does not create another"(page) {
    await account('start@example.com');
    await signIn(page, 'start@example.com');
    await page.getByRole('heading', { name: t('overview.helpTitle') }).waitFor();
    await page.getByText(t('overview.step2', { url: `${base}/join` })).waitFor();
    await page.getByText(t('overview.role', { role: t('role.owner'), org: 'Acme Support' })).waitFor();
    // The technician app's block: our installer script, and the command that checks it.
    const download = page.getByRole('link', { name: t('techApp.download') });
    assert((await download.getAttribute('download')) === 'Velmarquin-setup.run', 'the installer is saved as our script');
    await page.getByText(t('techApp.check')).click();
    await page.getByText(`cd ~/Downloads && echo '${'ab'.repeat(32)}  Velmarquin-setup.run' | sha256sum --check`).waitFor();
    await page.screenshot({ path: path.join(shots, 'overview.png'), fullPage: true });
    await page.getByRole('button', { name: t('overview.start') }).click();
    await page.waitForURL(`${base}/sessions`);
    await page.locator('.code-panel .session-code').waitFor();
    await rows(page).first().waitFor();
    await page.reload();
    await page.getByRole('heading', { name: t('sessions.title') }).waitFor();
    await rows(page).first().waitFor();
    assert((await rows(page).count()) === 1, 'one session after the reload');
    assert((await page.locator('.code-panel').count()) === 0, 'the code panel does not come back');
  },
};

const started = Date.now();
const { total, failed } = await runCases(browser, cases, shots, () => server.control('reset', {}));
await stop();
console.log(`console sessions: ${total - failed} passed, ${failed} failed in ${((Date.now() - started) / 1000).toFixed(1)} s`);
process.exit(failed ? 1 : 0);
